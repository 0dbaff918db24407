// Fixture of the tests of calls on the desktop's sound server: a private
// PulseAudio server as the desktop (null sinks as speakers, a source fed by
// the "room" sink as the microphone), the local service whose far end plays
// a prompt and writes down what it hears, and a caller on our engine with
// the desktop's devices.
#pragma once

#include "tests/local-service/service_fixture.h"
#include "tests/support/audio_signal.h"
#include "tests/support/pulse_server.h"

#include "tools/local-service/prompt.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace velkor::test::desktop {

using namespace std::chrono_literals;
using local::LocalService;
using local::LocalServiceOptions;
using local::test::Caller;
using local::test::CallerSound;
using local::test::IncomingCalls;
namespace sig = velkor::test::signal;

using Clock = std::chrono::steady_clock;

// A desktop: the built-in speaker (the default) and a USB headset; the
// microphone hears the "room", where the tests' player plays.
inline const std::string kDesktop =
    "load-module module-null-sink sink_name=speaker sink_properties=device.description=\"Built-in\\ Audio\\ Analog\\ "
    "Stereo\"\n"
    "load-module module-null-sink sink_name=headset sink_properties=device.description=\"USB\\ Headset\"\n"
    "load-module module-null-sink sink_name=room sink_properties=device.description=\"Room\"\n"
    "load-module module-remap-source master=room.monitor source_name=mic "
    "source_properties=device.description=\"Built-in\\ Audio\\ Analog\\ Stereo\"\n"
    "set-default-sink speaker\n"
    "set-default-source mic\n";

inline void writeWav8k(const std::string& path, const sig::Samples& s)
{
    std::ofstream f(path, std::ios::binary);
    auto put32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<uint32_t>(s.size() * 2);
    f.write("RIFF", 4);
    put32(36 + bytes);
    f.write("WAVEfmt ", 8);
    put32(16);
    put16(1);
    put16(1);
    put32(8000);
    put32(16000);
    put16(2);
    put16(16);
    f.write("data", 4);
    put32(bytes);
    f.write(reinterpret_cast<const char*>(s.data()), bytes);
}

// The service with the far end writing down what it hears and playing
// `prompt` (8 kHz) before it echoes.
inline LocalServiceOptions recordingService(const std::string& promptPath)
{
    LocalServiceOptions o = local::test::testOptions();
    o.recordFarEnd = true;
    o.prompt = promptPath;
    return o;
}

inline std::string promptFile(const sig::Samples& s)
{
    namespace fs = std::filesystem;
    static int n = 0;
    const std::string path =
        (fs::temp_directory_path() / ("velkor-prompt-" + std::to_string(getpid()) + "-" + std::to_string(++n) + ".wav"))
            .string();
    writeWav8k(path, s);
    return path;
}

// The far end's prompt of these tests: 4 s of 1 kHz.
inline const sig::Samples& farTone()
{
    static const sig::Samples s = sig::tone(1000, -10, 4000ms);
    return s;
}

class DesktopAudio : public ::testing::Test {
protected:
    explicit DesktopAudio(const std::string& script = kDesktop, sig::Samples prompt = farTone())
        : pulse(script),
          promptPath(promptFile(prompt)),
          service(recordingService(promptPath))
    {
    }
    ~DesktopAudio() override { std::remove(promptPath.c_str()); }

    void SetUp() override
    {
        if (!pulse.running())
            GTEST_SKIP() << "no PulseAudio server could be started here: " << pulse.error();
        std::string error;
        ASSERT_TRUE(service.start(&error)) << error;
    }
    void TearDown() override
    {
        if (HasFailure() && pulse.running())
            ADD_FAILURE() << "sound server log:\n" << pulse.log();
    }

    // A registered caller on the desktop's devices.
    std::unique_ptr<Caller> caller()
    {
        auto c = std::make_unique<Caller>(service, "7001", "1234",
                                          local::test::CallerOptions{.sound = CallerSound::Desktop});
        c->registerLine();
        EXPECT_TRUE(c->waitLine(SIPX_LINESTATE_REGISTERED));
        return c;
    }

    // What the far end heard in its n-th call so far (8 kHz).
    sig::Samples heard(int n = 1) const { return local::readWav8k(service.farEndHeard(n)).value_or(sig::Samples{}); }
    sig::Samples heardLast(std::chrono::milliseconds span, int n = 1) const
    {
        const sig::Samples all = heard(n);
        const size_t k = std::min(all.size(), static_cast<size_t>(span.count() * 8));
        return sig::Samples(all.end() - static_cast<std::ptrdiff_t>(k), all.end());
    }

    static double meter(SIPX_INST inst, bool input)
    {
        double e = -1;
        if (input)
            sipxAudioGetInputEnergy(inst, 1, &e);
        else
            sipxAudioGetOutputEnergy(inst, 1, &e);
        return e;
    }
    // The highest meter reading over `span` (it moves with the sound).
    static double meterPeak(SIPX_INST inst, bool input, std::chrono::milliseconds span = 600ms)
    {
        double best = 0;
        for (auto end = Clock::now() + span; Clock::now() < end; std::this_thread::sleep_for(50ms))
            best = std::max(best, meter(inst, input));
        return best;
    }

    static bool eventually(const std::function<bool()>& f, std::chrono::milliseconds timeout = 8s)
    {
        for (auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(100ms))
            if (f())
                return true;
        return f();
    }

    PulseServer pulse;
    std::string promptPath;
    LocalService service;
};

// The steady level (dBFS) of a tone in `s`: that of its loudest 200 ms (a
// dropout of the sound server on a busy machine fills a moment with silence).
inline double steadyTone(const sig::Samples& s, double frequency)
{
    double best = -120.0;
    for (size_t at = 0; at + 1600 <= s.size(); at += 1600)
        best = std::max(best, sig::toneDbfs(sig::Samples(s.begin() + at, s.begin() + at + 1600), frequency));
    return best;
}

// A measured figure: printed and kept as a test property.
inline void figure(const std::string& name, double value, const char* unit = "dB")
{
    std::printf("figure: %s = %.1f %s\n", name.c_str(), value, unit);
    ::testing::Test::RecordProperty(name, std::to_string(value));
}

} // namespace velkor::test::desktop
