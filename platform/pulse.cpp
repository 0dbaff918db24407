/*
 * Connects to the PulseAudio sound server on libpulse's threaded main loop, and lists the server's
 * playback and recording devices. Link::connect starts the loop and polls until the context is
 * ready. Link::shared keeps one such link for the program and replaces it when it stops being
 * ready or PULSE_SERVER changes. listDevices sends its requests under the link's lock, then waits
 * on each one with Link::finish. The loop thread runs the callbacks, so states are read under the
 * lock.
 */
#include "platform/pulse.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace velkor::pulse {

using Clock = std::chrono::steady_clock;

namespace {

std::string serverNamed()
{
    const char* s = std::getenv("PULSE_SERVER");
    return s ? s : "";
}

// The context's state callback wakes any thread waiting on the loop at each state change.
void signalLoop(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

// The default device first, the others in the server's order.
void defaultFirst(std::vector<Device>& devices, const std::string& name)
{
    const auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.name == name; });
    if (it != devices.end())
        std::rotate(devices.begin(), it, it + 1);
}

} // namespace

std::shared_ptr<Link> Link::connect(const std::string& clientName, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::shared_ptr<Link> link(new Link);
    link->server_ = serverNamed();
    link->loop_ = pa_threaded_mainloop_new();
    // Each early return drops the only reference, and the destructor frees whatever was made so
    // far.
    if (!link->loop_)
        return nullptr;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, clientName.c_str());
    link->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(link->loop_), clientName.c_str(), props);
    pa_proplist_free(props);
    if (!link->context_)
        return nullptr;
    pa_context_set_state_callback(link->context_, signalLoop, link->loop_);
    // No autospawn: a desktop starts its server with the session; a client
    // that spawned one would leave a server running behind it.
    if (pa_context_connect(link->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return nullptr;
    if (pa_threaded_mainloop_start(link->loop_) < 0)
        return nullptr;
    for (;;) {
        pa_context_state_t state;
        {
            Lock lock(*link);
            state = pa_context_get_state(link->context_);
        }
        if (state == PA_CONTEXT_READY)
            return link;
        // A failed or terminated context ends the wait at once instead of at the deadline.
        if (!PA_CONTEXT_IS_GOOD(state) || Clock::now() >= deadline)
            return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::shared_ptr<Link> Link::shared(std::chrono::milliseconds timeout, bool inAHurry)
{
    static std::mutex mutex;
    static std::shared_ptr<Link> current;
    static Clock::time_point lastFailure{};
    static bool failed = false;
    std::lock_guard lock(mutex);
    // PULSE_SERVER is compared with the value the link was made under, so a changed server name
    // makes a new connection.
    if (current && current->ready() && current->server_ == serverNamed())
        return current;
    current.reset(); // users of a dead connection keep it until they let go
    const auto now = Clock::now();
    // A hurried caller within one second of a failed attempt gets null without waiting again.
    // After a failure at t, a hurried call at t+0.5 s returns at once, while one at t+1.2 s tries
    // again. Other callers always try.
    if (inAHurry && failed && now - lastFailure < std::chrono::seconds(1))
        return nullptr;
    current = connect("Velkor", timeout);
    failed = !current;
    if (failed)
        lastFailure = now;
    return current;
}

Link::~Link()
{
    // As libpulse's own simple API ends a connection: the loop first.
    if (loop_)
        pa_threaded_mainloop_stop(loop_);
    // The loop thread has stopped by now, so the context is disconnected and released with no
    // callback running.
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_)
        pa_threaded_mainloop_free(loop_);
}

bool Link::ready() const
{
    Lock lock(*this);
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool Link::finish(pa_operation* op, Clock::time_point deadline)
{
    // A null operation means the request could not be sent, so it counts as not done.
    if (!op)
        return false;
    for (;;) {
        {
            Lock lock(*this);
            const pa_operation_state_t state = pa_operation_get_state(op);
            // The wait ends when the operation is no longer running, the deadline passes or the
            // connection is lost. Only a finished operation counts as done.
            if (state != PA_OPERATION_RUNNING || Clock::now() >= deadline ||
                pa_context_get_state(context_) != PA_CONTEXT_READY) {
                if (state == PA_OPERATION_RUNNING)
                    pa_operation_cancel(op); // its callback will not run any more
                // The request's reference is given back in every case, so the caller must not use
                // op afterwards.
                pa_operation_unref(op);
                return state == PA_OPERATION_DONE;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::optional<Devices> listDevices(Link& link, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    Devices out;
    pa_operation* server = nullptr;
    pa_operation* sinks = nullptr;
    pa_operation* sources = nullptr;
    {
        Link::Lock lock(link);
        // All three requests are sent under one hold of the lock. Their callbacks write into out
        // on the loop thread, and out stays valid because finish cancels any that are still
        // running before this function returns.
        server = pa_context_get_server_info(
            link.context(),
            [](pa_context*, const pa_server_info* i, void* user) {
                auto* d = static_cast<Devices*>(user);
                if (!i)
                    return;
                d->defaultSink = i->default_sink_name ? i->default_sink_name : "";
                d->defaultSource = i->default_source_name ? i->default_source_name : "";
            },
            &out);
        sinks = pa_context_get_sink_info_list(
            link.context(),
            [](pa_context*, const pa_sink_info* i, int eol, void* user) {
                // A nonzero eol marks the end of the list (or an error) and carries no device.
                if (eol != 0 || !i)
                    return;
                static_cast<Devices*>(user)->sinks.push_back(
                    {i->name ? i->name : "", i->description ? i->description : "", i->index});
            },
            &out);
        sources = pa_context_get_source_info_list(
            link.context(),
            [](pa_context*, const pa_source_info* i, int eol, void* user) {
                // A monitor is what a sink plays, not a microphone.
                if (eol != 0 || !i || i->monitor_of_sink != PA_INVALID_INDEX)
                    return;
                static_cast<Devices*>(user)->sources.push_back(
                    {i->name ? i->name : "", i->description ? i->description : "", i->index});
            },
            &out);
    }
    // Each operation is finished (or cancelled) whatever became of the others.
    const bool serverDone = link.finish(server, deadline);
    const bool sinksDone = link.finish(sinks, deadline);
    const bool sourcesDone = link.finish(sources, deadline);
    // A partial list is never returned: if any of the three answers is missing, the result is
    // nullopt.
    if (!serverDone || !sinksDone || !sourcesDone)
        return std::nullopt;
    defaultFirst(out.sinks, out.defaultSink);
    defaultFirst(out.sources, out.defaultSource);
    return out;
}

} // namespace velkor::pulse
