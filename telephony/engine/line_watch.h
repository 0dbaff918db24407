// How the engine notices a SIP server that has gone and brings a line back:
// pure decisions on a clock the caller passes in (engine/lines.cpp applies
// them; the tests drive them with made-up times).
//
// KeepAliveProbe: the OPTIONS keep-alive to a server. One that gets no answer
// within answerWait is a miss; after a miss the next one goes sooner; three
// misses in a row mean the server is lost.
//
// LineRecovery: one line's registration. A lost server makes it refresh at
// once and, when that refresh is not answered within refreshWait, report the
// failure itself (the SIP stack's own transaction takes 32 s). While the line
// is down it tries again after 5 s, doubling up to 60 s; a keep-alive answer
// or a change of the network makes it try again at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

namespace velkor::tel::engine {

using WatchClock = std::chrono::steady_clock;
using WatchTime = WatchClock::time_point;
using std::chrono::milliseconds;

struct WatchTiming {
    milliseconds interval{30000};      // keep-alives while the server answers
    milliseconds answerWait{5000};     // an answer later than this is a miss
    milliseconds doubtInterval{10000}; // keep-alives after a miss
    int missesForLoss = 3;
    milliseconds refreshWait{10000}; // a refresh unanswered this long failed
    milliseconds retryFirst{5000};   // first retry of a line that is down
    milliseconds retryMax{60000};
    milliseconds settle{1000}; // after a change of the network
};

class KeepAliveProbe {
public:
    explicit KeepAliveProbe(const WatchTiming& t = {}) : t_(t) {}

    bool due(WatchTime now) const { return now >= next_; }
    WatchTime next() const { return pending_ ? std::min(next_, sentAt_ + t_.answerWait) : next_; }
    // A keep-alive with this Call-ID went out.
    void sent(WatchTime now, const std::string& callId);
    // An answer arrived; true when it answers the keep-alive in flight.
    bool answered(const std::string& callId);
    // Counts a keep-alive whose answer is overdue as a miss; true when that
    // miss makes the server lost (and the count starts again).
    bool missed(WatchTime now);
    // Probe soon (the network changed).
    void soon(WatchTime now) { next_ = std::min(next_, now + t_.settle); }
    // Retry later (nothing to send to yet).
    void later(WatchTime now, milliseconds wait) { next_ = now + wait; }
    int misses() const { return misses_; }

private:
    WatchTiming t_;
    WatchTime next_{};
    WatchTime sentAt_{};
    std::string callId_;
    bool pending_ = false;
    int misses_ = 0;
};

class LineRecovery {
public:
    enum class Action { None, Refresh, ReportFailure };

    explicit LineRecovery(const WatchTiming& t = {}) : t_(t) {}

    // Registration events of the SIP stack. A refusal that trying again does
    // not mend (a wrong password) is no reason to retry.
    void registered(WatchTime now);
    void failed(WatchTime now, bool retry = true);
    // The line is not to be registered (any more): nothing more to do.
    void stop();
    // The server counts as lost: refresh at once (poll() says so).
    void serverLost(WatchTime now);
    // A keep-alive was answered: a line that is down tries again at once.
    void serverAnswered(WatchTime now);
    // The machine's addresses or routes changed: refresh once they settle.
    void networkChanged(WatchTime now);
    // What to do now; a Refresh is done by the caller, a ReportFailure
    // reported (and the line counts as down from then on).
    Action poll(WatchTime now);
    WatchTime next() const;
    bool down() const { return down_; }

private:
    WatchTiming t_;
    bool down_ = false;
    WatchTime refreshAt_ = WatchTime::max(); // a refresh is due then
    WatchTime failureAt_ = WatchTime::max(); // the refresh counts as failed then
    milliseconds retryDelay_{0};
};

} // namespace velkor::tel::engine
