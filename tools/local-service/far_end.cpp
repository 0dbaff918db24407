/*
 * Plays the called telephone on a telephony engine instance. The engine's callback thread turns
 * call-state and digit events into Event copies and queues them under mutex_. One worker thread
 * drains that queue, keeps the table of calls and the answer and hang-up timers, and writes each
 * event line through say(). start() sets the engine settings, then creates the instance and the
 * worker. stop() sets closing_; the worker then hangs up every open call and waits up to two
 * seconds for their disconnects, so their talk time is still reported to the web server.
 */
#include "tools/local-service/far_end.h"

#include "platform/http.h"
#include "service/address.h"
#include "telephony/engine.h"
#include "tools/local-service/prompt.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace velkor::local {

using Clock = std::chrono::steady_clock;

std::string sipUserOf(const std::string& address)
{
    size_t from = address.find(':');
    from = from == std::string::npos ? 0 : from + 1;
    const size_t at = address.find('@', from);
    return at == std::string::npos ? std::string() : address.substr(from, at - from);
}

FarEnd::FarEnd(FarEndOptions options) : options_(std::move(options))
{
    // An empty prompt is replaced here, so the engine always has audio to play; the main program
    // relies on this when a given WAV file cannot be read.
    if (options_.prompt.empty())
        options_.prompt = beepPrompt();
}

FarEnd::~FarEnd() { stop(); }

bool FarEnd::start(std::string* error)
{
    // The event log is opened for appending before the engine starts, so a log that cannot be
    // written makes start() fail with nothing running.
    if (!options_.eventLog.empty()) {
        log_.open(options_.eventLog, std::ios::app);
        if (!log_) {
            if (error)
                *error = "cannot write " + options_.eventLog;
            return false;
        }
    }
    tel::EngineSettings s;
    s.nullSoundCardOnly = true; // never the machine's own speaker and microphone
    s.nullCapturePrompt = options_.prompt;
    s.nullCaptureEcho = true;
    s.nullSpeakerRecordFolder = options_.recordFolder;
    // The three calls of a three-party call come from one caller at once, and
    // all keep their audio.
    s.sharedMediaResources = true;
    s.acceptDuplicateCalls = true;
    // It answers whoever calls (on its own address only).
    s.openSipPort = true;
    s.takeIncomingCalls = true;
    // It sends its media where the caller's SDP says, as a provider that
    // trusts the SDP does.
    s.symmetricRtp = false;
    s.verboseLog = std::getenv("VELKOR_FAR_END_LOG") != nullptr; // the SIP stack's own log
    // The settings are handed over before sipxInitialize creates the instance.
    tel::setEngineSettings(s);
    const std::string bind = options_.host;
    if (sipxInitialize(&instance_, options_.sipPort, -1, -1, options_.rtpPort, 64, "farend", bind.c_str(), 0) !=
        SIPX_RESULT_SUCCESS) {
        // A failed start leaves instance_ at 0 and no worker, so stop() and the destructor then do
        // nothing.
        instance_ = 0;
        if (error)
            *error = "cannot start the engine on " + bind + ":" + std::to_string(options_.sipPort);
        return false;
    }
    sipxConfigSetUserAgentName(instance_, "Velkor far end", 0);
    // The listener is registered before the worker exists; events that arrive in between wait in
    // events_ until run() begins.
    sipxEventListenerAdd(instance_, &FarEnd::listener, this);
    worker_ = std::thread([this] { run(); });
    return true;
}

void FarEnd::stop()
{
    // Without a worker (start() never ran or failed) there is nothing to end; this also makes a
    // second stop(), or the destructor after stop(), do nothing.
    if (!worker_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    // Joining first lets the worker hang up and report the calls while the engine still runs; only
    // then are the listener and the instance removed.
    worker_.join();
    sipxEventListenerRemove(instance_, &FarEnd::listener, this);
    sipxUnInitialize(instance_, 1);
    instance_ = 0;
}

// Engine thread: copies what the worker needs and hands it over.
bool FarEnd::listener(SIPX_EVENT_CATEGORY category, void* info, void* user)
{
    auto* self = static_cast<FarEnd*>(user);
    // Kind 0 stands for a digit: a DTMF event keeps it, while call-state events overwrite it.
    Event e{0, 0, {}, {}, 0, false};
    if (category == SIPX_EVENT_CALLSTATE) {
        const auto* i = static_cast<const SIPX_CALLSTATE_INFO*>(info);
        e.kind = i->event;
        e.call = i->call;
        // Only the incoming event carries the addresses; later events are matched to their call by
        // the handle alone.
        if (e.kind == SIPX_CALLSTATE_INCOMING) {
            char buf[256];
            if (sipxCallGetRemoteID(e.call, buf, sizeof buf) == SIPX_RESULT_SUCCESS)
                e.from = buf;
            if (sipxCallGetLocalID(e.call, buf, sizeof buf) == SIPX_RESULT_SUCCESS)
                e.to = buf;
            // A busy telephone does not ring: refuse before the engine says it
            // rings. The refusal's own disconnect event comes during the
            // reject call, so the incoming event is queued first.
            if (sipUserOf(e.to) == self->options_.busyNumber) {
                e.refused = true;
                const SIPX_CALL call = e.call;
                self->queue(std::move(e));
                sipxCallReject(call, 486);
                return false;
            }
        } else if (e.kind != SIPX_CALLSTATE_CONNECTED && e.kind != SIPX_CALLSTATE_DISCONNECTED) {
            // Other call states are dropped, so the worker sees only incoming, connected and
            // disconnected calls.
            return false;
        }
    } else if (category == SIPX_EVENT_DTMF) {
        const auto* i = static_cast<const SIPX_DTMF_INFO*>(info);
        e.call = i->call;
        e.digit = i->digit;
    } else {
        // Other event categories are ignored; the listener returns false for every event.
        return false;
    }
    self->queue(std::move(e));
    return false;
}

void FarEnd::queue(Event e)
{
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }
    // The notify comes after the lock is released, so the woken worker does not block straight
    // away on the mutex.
    wake_.notify_all();
}

void FarEnd::run()
{
    // mutex_ is held only while the queue and timers are read. Events and due timers are handled
    // with it released, because handle() and fire() take it themselves and call into the engine,
    // whose listener takes it in queue().
    std::unique_lock lock(mutex_);
    Clock::time_point closeBy{};
    bool hungUpAll = false;
    for (;;) {
        // Runs once, when stop() asks. Pending answers and hang-ups are dropped, and every open
        // call is destroyed outside the lock, since each destroy leads to a disconnect event that
        // queue() must be able to lock for.
        if (closing_ && !hungUpAll) {
            hungUpAll = true;
            closeBy = Clock::now() + std::chrono::seconds(2);
            timers_.clear();
            std::vector<SIPX_CALL> open;
            for (const auto& [h, c] : calls_)
                open.push_back(h);
            lock.unlock();
            for (SIPX_CALL h : open)
                sipxCallDestroy(&h); // each still ends with its disconnect event
            lock.lock();
        }
        // After the hang-up, the worker ends once the disconnects have removed every call, or two
        // seconds later at the latest.
        if (hungUpAll && (calls_.empty() || Clock::now() >= closeBy))
            return;

        // With no timer the wait is capped at an hour; the predicate wakes it for any event and
        // for the first closing request.
        auto next = Clock::now() + std::chrono::hours(1);
        for (const auto& t : timers_)
            next = std::min(next, t.when);
        if (hungUpAll)
            next = std::min(next, closeBy);
        wake_.wait_until(lock, next, [&] { return !events_.empty() || (closing_ && !hungUpAll); });

        std::deque<Event> events;
        events.swap(events_);
        std::vector<Timer> due;
        const auto now = Clock::now();
        // Due timers are taken out of timers_ before they are handled, so each fires only once.
        for (auto it = timers_.begin(); it != timers_.end();) {
            if (it->when <= now) {
                due.push_back(*it);
                it = timers_.erase(it);
            } else {
                ++it;
            }
        }
        lock.unlock();
        for (const auto& e : events)
            handle(e);
        // A timer whose call disconnected earlier in the same round finds no call in fire() and
        // does nothing.
        for (const auto& t : due)
            fire(t);
        lock.lock();
    }
}

void FarEnd::handle(const Event& e)
{
    if (e.kind == SIPX_CALLSTATE_INCOMING) {
        Call c;
        // Every incoming call, refused ones too, gets the next number from 1, so the numbers in
        // the lines follow the order of arrival.
        c.number = ++counter_;
        c.sipUser = sipUserOf(e.from);
        c.dialled = sipUserOf(e.to);
        const std::string n = std::to_string(c.number);
        say("call " + n + " incoming from " + c.sipUser + " to " + c.dialled);
        // A refused call still goes into calls_, so its disconnect ends it as "ended 0" with no
        // report.
        if (e.refused) {
            say("call " + n + " busy");
        } else {
            say("call " + n + " ringing");
            // The silent number gets no answer timer and rings until the caller gives up.
            if (c.dialled != options_.silentNumber) {
                std::lock_guard lock(mutex_);
                timers_.push_back({Clock::now() + options_.ringTime, e.call, true});
            }
        }
        calls_[e.call] = std::move(c);
        return;
    }
    auto it = calls_.find(e.call);
    // Events for unknown handles (already ended, or never seen incoming) are dropped.
    if (it == calls_.end())
        return;
    Call& c = it->second;
    const std::string n = std::to_string(c.number);
    if (e.kind == 0) {
        say("call " + n + " dtmf " + std::string(1, e.digit));
    } else if (e.kind == SIPX_CALLSTATE_CONNECTED) {
        c.answered = true;
        // A repeated connected event keeps the first answer time, which fire() normally set at the
        // answer.
        if (c.answeredAt == Clock::time_point{})
            c.answeredAt = Clock::now();
        say("call " + n + " answered");
        // Only the hang-up number arms a timer, which hangs up hangUpAfter after the answer.
        if (c.dialled == options_.hangUpNumber) {
            std::lock_guard lock(mutex_);
            timers_.push_back({Clock::now() + options_.hangUpAfter, e.call, false});
        }
    } else if (e.kind == SIPX_CALLSTATE_DISCONNECTED) {
        {
            std::lock_guard lock(mutex_);
            // The ended call's pending timers are removed, so none fires for a destroyed handle.
            std::erase_if(timers_, [&](const Timer& t) { return t.call == e.call; });
        }
        // Every started second counts.
        const auto ms = c.answered ? std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.answeredAt)
                                   : std::chrono::milliseconds(0);
        // Rounds up: 1001 ms gives 2 s, 1000 ms gives 1 s, and a call never answered gives 0.
        const int seconds = static_cast<int>((ms.count() + 999) / 1000);
        say("call " + n + " ended " + std::to_string(seconds));
        // Only answered calls are sent to the web server for charging.
        if (c.answered)
            report(c, seconds);
        SIPX_CALL h = e.call;
        sipxCallDestroy(&h);
        calls_.erase(it);
    }
}

void FarEnd::fire(const Timer& t)
{
    auto it = calls_.find(t.call);
    if (it == calls_.end())
        return;
    if (t.answer) {
        // Fails when the caller gave up meanwhile. The talk time counts from the
        // answer: the caller may hang up before the answer's ACK reaches us.
        if (sipxCallAnswer(t.call) == SIPX_RESULT_SUCCESS)
            it->second.answeredAt = Clock::now();
    } else {
        // The far end's own hang-up. Destroying the call leads to its disconnect event, and
        // handle() then reports the talk time.
        say("call " + std::to_string(it->second.number) + " hangup");
        SIPX_CALL h = t.call;
        sipxCallDestroy(&h);
    }
}

void FarEnd::report(const Call& c, int seconds)
{
    const std::string n = std::to_string(c.number);
    // Nothing is reported when no web base is given; the short timeouts keep a missing web server
    // from holding up the worker for long.
    if (options_.webBase.empty())
        return;
    http::Options o;
    o.connectTimeout = std::chrono::seconds(2);
    o.totalTimeout = std::chrono::seconds(3);
    const auto reply =
        http::getFirstLine(options_.webBase + "/callend?sipuser=" + service::percentEncode(c.sipUser) +
                               "&number=" + service::percentEncode(c.dialled) + "&seconds=" + std::to_string(seconds),
                           o);
    // A success line starts with "ok!" and holds an '@'; the text between them is told as the
    // balance, e.g. "ok!25.60@x" gives "25.60". Any other reply, or no reply, is told as a failed
    // charge.
    if (reply.ok && reply.status == 200 && reply.line.rfind("ok!", 0) == 0 && reply.line.find('@') != std::string::npos)
        say("call " + n + " charged " + reply.line.substr(3, reply.line.find('@') - 3));
    else
        say("call " + n + " charge failed");
}

void FarEnd::say(const std::string& line)
{
    // Each line is flushed at once, so a reader of the file sees every event while the far end is
    // still running.
    if (log_) {
        log_ << line << '\n';
        log_.flush();
    }
    if (output_)
        output_(line);
}

} // namespace velkor::local
