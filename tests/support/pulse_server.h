// A private PulseAudio server for a test, and what a test does with it:
// its own folder (socket, runtime, state, configuration), the devices of the
// test's script, no system service touched, stopped when the object goes.
// While it lives, this process's libpulse clients reach it (PULSE_SERVER).
//
// PulseRecorder reads a source (a sink's monitor: what the sink plays) and
// PulsePlayer plays samples into a sink, each on a thread of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velkor::test {

class PulseServer {
public:
    // script: lines of a PulseAudio configuration script (load-module ...,
    // set-default-sink ...), run after the server's own socket is up.
    explicit PulseServer(const std::string& script);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Empty while it runs; else why it could not start.
    const std::string& error() const { return error_; }
    bool running() const { return error_.empty() && pid_ > 0; }
    // "unix:<folder>/native"
    const std::string& address() const { return address_; }

    // pactl against this server: its standard output, nullopt when it failed.
    std::optional<std::string> pactl(const std::vector<std::string>& args) const;
    // Loads a module; its index, or -1.
    int loadModule(const std::string& name, const std::string& arguments) const;
    bool unloadModule(int index) const;
    // The first sink input (playback stream), or source output, with a line
    // `key: value` or a property `key = "value"` in "pactl list": its index
    // and the name of the sink it plays to (the source it reads).
    struct StreamInfo {
        int index = -1;
        std::string device; // the sink's or source's name
    };
    std::optional<StreamInfo> findStream(bool playback, const std::string& key, const std::string& value) const;

    // Ends the server at once (a desktop whose sound server went away).
    void kill();
    // A new server at the same address with the same devices (the desktop's
    // server started again); false when it did not come up (see error()).
    bool restart();
    // What the server wrote.
    std::string log() const;

private:
    bool launch();

    std::string folder_;
    std::string address_;
    std::string error_;
    std::string previousServer_;
    bool hadPreviousServer_ = false;
    pid_t pid_ = -1;
};

class PulseRecorder {
public:
    PulseRecorder(const PulseServer& server, const std::string& source, int rate = 8000);
    ~PulseRecorder();
    PulseRecorder(const PulseRecorder&) = delete;
    PulseRecorder& operator=(const PulseRecorder&) = delete;

    // 16-bit mono samples read so far; or only those of the last `span`.
    std::vector<int16_t> samples() const;
    std::vector<int16_t> last(std::chrono::milliseconds span) const;
    // Waits until `span` more has been read than now; false after `timeout`.
    bool waitFor(std::chrono::milliseconds span, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool connected() const { return connected_; }
    int rate() const { return rate_; }

private:
    const int rate_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    mutable std::mutex mutex_;
    std::vector<int16_t> samples_;
    std::thread thread_;
};

class PulsePlayer {
public:
    // Plays `samples` (16-bit mono) into the sink, from the start again at the
    // end when `loop` is set.
    PulsePlayer(const PulseServer& server, const std::string& sink, std::vector<int16_t> samples, int rate = 8000,
                bool loop = true);
    ~PulsePlayer();
    PulsePlayer(const PulsePlayer&) = delete;
    PulsePlayer& operator=(const PulsePlayer&) = delete;

    // What plays from now on (from its start).
    void replace(std::vector<int16_t> samples);
    bool connected() const { return connected_; }

private:
    const int rate_;
    const bool loop_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::mutex mutex_;
    std::vector<int16_t> samples_;
    size_t position_ = 0;
    std::thread thread_;
};

} // namespace velkor::test
