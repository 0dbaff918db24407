// The desktop's sound server: PulseAudio, or PipeWire's pulse server, reached
// with libpulse on a threaded main loop of its own per connection.
//
// A connection never starts a server (no autospawn) and never waits longer
// than the time it is given: a desktop without a server, or whose server has
// gone or hangs, costs a caller at most that time.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor::pulse {

class Link {
public:
    // Connects to the server the environment names (PULSE_SERVER, else the
    // user's own); nullptr when none is ready within `timeout`.
    static std::shared_ptr<Link> connect(const std::string& clientName, std::chrono::milliseconds timeout);

    // One connection for the whole process, made again when the server went
    // away (or the environment names another): the current one while it is
    // still ready, else a new one; nullptr when none can be made. A caller in
    // a hurry (a media thread) gets nullptr at once for a second after a
    // failed attempt.
    static std::shared_ptr<Link> shared(std::chrono::milliseconds timeout, bool inAHurry = false);

    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The connection is still ready (the server has not gone); any thread.
    bool ready() const;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // Holds the main loop's lock: libpulse objects of this link are touched
    // only while it is held (the callbacks run with it held).
    class Lock {
    public:
        explicit Lock(const Link& link) : loop_(link.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // Waits (lock not held) until the operation is done or cancelled, at most
    // until `deadline` (then it is cancelled); true when it completed. Takes
    // the operation's reference.
    bool finish(pa_operation* op, std::chrono::steady_clock::time_point deadline);

private:
    Link() = default;

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::string server_; // PULSE_SERVER when it connected
};

struct Device {
    std::string name;        // the server's name of it (unique per kind)
    std::string description; // what the desktop shows a user (UTF-8)
    uint32_t index = 0;
};

struct Devices {
    std::vector<Device> sinks;   // playback, the server's default first
    std::vector<Device> sources; // capture (no monitors), the server's default first
    std::string defaultSink;     // names; empty when the server has none
    std::string defaultSource;
};

// The server's devices; nothing when it does not answer by `timeout`.
std::optional<Devices> listDevices(Link& link, std::chrono::milliseconds timeout);

} // namespace velkor::pulse
