/*
 * Tracks the deadlines behind the keep-alive probe and a line's recovery. Each method moves a few
 * time points from the `now` it is given, and next() or poll() tells the caller what is due.
 * KeepAliveProbe matches answers by Call-ID and counts misses. LineRecovery turns a lost server, a
 * failure or a network change into refresh and failure deadlines, and WatchTime::max() marks a
 * deadline that is not set.
 */
#include "telephony/engine/line_watch.h"

namespace velkor::tel::engine {

void KeepAliveProbe::sent(WatchTime now, const std::string& callId)
{
    callId_ = callId;
    sentAt_ = now;
    pending_ = true;
    next_ = now + (misses_ > 0 ? t_.doubtInterval : t_.interval);
}

bool KeepAliveProbe::answered(const std::string& callId)
{
    // missed() leaves callId_ set, so an answer arriving after its miss was counted still matches
    // and resets the count.
    if (callId_.empty() || callId != callId_)
        return false;
    pending_ = false;
    misses_ = 0;
    callId_.clear();
    return true;
}

bool KeepAliveProbe::missed(WatchTime now)
{
    if (!pending_ || now < sentAt_ + t_.answerWait)
        return false;
    pending_ = false;
    ++misses_;
    // Brings the next probe forward to the doubt interval, for example from 30 s to 10 s after
    // sending with the defaults.
    next_ = std::min(next_, sentAt_ + t_.doubtInterval);
    // The check is == and not >=, so the loss is reported only on the miss that reaches the
    // threshold.
    return misses_ == t_.missesForLoss;
}

void LineRecovery::registered(WatchTime)
{
    down_ = false;
    refreshAt_ = failureAt_ = WatchTime::max();
    retryDelay_ = milliseconds(0);
}

void LineRecovery::failed(WatchTime now, bool retry)
{
    down_ = true;
    failureAt_ = WatchTime::max();
    if (!retry) {
        refreshAt_ = WatchTime::max();
        return;
    }
    if (refreshAt_ == WatchTime::max()) {
        // The retry is scheduled only if none is pending. With the defaults, successive retries
        // come after 5, 10, 20, 40 and then 60 s.
        retryDelay_ = retryDelay_.count() == 0 ? t_.retryFirst : std::min(retryDelay_ * 2, t_.retryMax);
        refreshAt_ = now + retryDelay_;
    }
}

void LineRecovery::stop()
{
    down_ = false;
    refreshAt_ = failureAt_ = WatchTime::max();
    retryDelay_ = milliseconds(0);
}

void LineRecovery::serverLost(WatchTime now)
{
    // Leaving a line that is already down alone keeps its backoff from being reset to an immediate
    // refresh.
    if (down_)
        return; // retrying already
    refreshAt_ = now;
    failureAt_ = now + t_.refreshWait;
}

void LineRecovery::serverAnswered(WatchTime now)
{
    if (down_)
        refreshAt_ = std::min(refreshAt_, now);
}

void LineRecovery::networkChanged(WatchTime now)
{
    // Changes come in bursts: the refresh follows the last of them.
    refreshAt_ = now + t_.settle;
    // A line that is down has already been reported, so it gets no new failure deadline.
    if (!down_)
        failureAt_ = refreshAt_ + t_.refreshWait;
}

LineRecovery::Action LineRecovery::poll(WatchTime now)
{
    // Failure is checked before refresh: the line is reported down and its first retry comes
    // retryFirst later.
    if (now >= failureAt_) {
        failureAt_ = WatchTime::max();
        down_ = true;
        retryDelay_ = t_.retryFirst;
        refreshAt_ = now + retryDelay_;
        return Action::ReportFailure;
    }
    if (now >= refreshAt_) {
        refreshAt_ = WatchTime::max();
        if (down_) { // the next try, should this one get no answer at all
            retryDelay_ = retryDelay_.count() == 0 ? t_.retryFirst : std::min(retryDelay_ * 2, t_.retryMax);
            refreshAt_ = now + retryDelay_;
        }
        return Action::Refresh;
    }
    return Action::None;
}

WatchTime LineRecovery::next() const { return std::min(refreshAt_, failureAt_); }

} // namespace velkor::tel::engine
