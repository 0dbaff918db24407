// The three voice-processing switches measured on what the far end hears,
// each off and then on, in calls through a private PulseAudio server:
// - echo cancellation (mode 2): a room where the speaker's sound comes back
//   into the microphone (a loopback with ~50 ms delay at -6 dB) while the far
//   end speaks (espeak-ng); the echo it hears back is the figure;
// - noise reduction: a microphone with speech and steady noise between the
//   words; the noise in the pauses is the figure;
// - automatic gain: a quiet talker; the level of the words is the figure.
// The figures are printed (and kept as test properties).
#include "tests/telephony/desktop_fixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

using namespace velkor;
using namespace velkor::test::desktop;
using velkor::test::PulsePlayer;

namespace {

// Speech from espeak-ng (8 kHz); empty when it cannot be made.
sig::Samples speech(const std::string& text, int wordsPerMinute = 150)
{
    const std::string wav =
        (std::filesystem::temp_directory_path() / ("velkor-speech-" + std::to_string(getpid()) + ".wav")).string();
    const std::string cmd =
        "espeak-ng -v en-us -s " + std::to_string(wordsPerMinute) + " -w '" + wav + "' '" + text + "' >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    std::optional<sig::Samples> s;
    if (status == 0)
        s = local::readWav8k(wav);
    std::remove(wav.c_str());
    return s.value_or(sig::Samples{});
}

const char* kText = "The quick brown fox jumps over the lazy dog. Please speak now, and you will hear your own voice. "
                    "This line records every key you press, and it charges your account by the minute.";

sig::Samples scaled(sig::Samples s, double peakDbfs)
{
    int16_t peak = 1;
    for (int16_t v : s)
        peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(v)));
    const double k = sig::amplitudeOf(peakDbfs) / peak;
    for (auto& v : s)
        v = static_cast<int16_t>(std::lround(v * k));
    return s;
}

// Levels (dBFS) of the 50 ms frames of a stretch, sorted.
std::vector<double> frameLevels(const sig::Samples& s, size_t from, size_t to)
{
    std::vector<double> out;
    for (size_t i = from; i + 400 <= std::min(to, s.size()); i += 400)
        out.push_back(sig::dbfs(s, i, i + 400));
    std::sort(out.begin(), out.end());
    return out;
}

double percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return -120.0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

} // namespace

// ---- echo cancellation ------------------------------------------------------------

// The far end's part: its speech (peaks at -6 dBFS), then 4 s of silence in
// which only the near end talks (a 440 Hz tone).
const sig::Samples& farSpeech()
{
    static const sig::Samples s = [] {
        const sig::Samples words = scaled(speech(kText), -6);
        return sig::join({words, sig::silence(300ms), words});
    }();
    return s;
}
constexpr size_t kQuietTail = 8000 * 6;

struct EchoRoom : DesktopAudio {
    EchoRoom() : DesktopAudio(kDesktop, sig::join({farSpeech(), sig::silence(6000ms)})) {}

    void SetUp() override
    {
        DesktopAudio::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_GT(farSpeech().size(), 8000u * 10) << "espeak-ng made no speech";
        // The room: the speaker's sound comes back into the microphone 50 ms
        // later, 6 dB weaker (a loopback at a steady rate).
        const int loop = pulse.loadModule("module-loopback",
                                          "source=speaker.monitor sink=room latency_msec=50 "
                                          "adjust_time=0 source_dont_move=true sink_dont_move=true");
        ASSERT_GE(loop, 0);
        std::optional<velkor::test::PulseServer::StreamInfo> stream;
        ASSERT_TRUE(eventually(
            [&] { return (stream = pulse.findStream(true, "Owner Module", std::to_string(loop))).has_value(); }, 5s));
        ASSERT_TRUE(pulse.pactl({"set-sink-input-volume", std::to_string(stream->index), "0.501"})); // -6 dB
    }

    // What the far end heard in a call with the echo canceller in `mode`:
    // its own speech coming back, then the near end alone.
    sig::Samples callWithEchoCancellation(Caller& c, int mode, int n)
    {
        PulsePlayer nearEnd(pulse, "room", {});
        EXPECT_EQ(sipxAudioSetAECMode(c.inst, mode), SIPX_RESULT_SUCCESS);
        const SIPX_CALL call = c.call("0123");
        EXPECT_TRUE(c.waitCall(call, SIPX_CALLSTATE_CONNECTED));
        const size_t speechEnd = farSpeech().size();
        EXPECT_TRUE(eventually([&] { return heard(n).size() >= speechEnd + 2400; }, 60s));
        nearEnd.replace(scaled(speech("Hello, this is the near end speaking. One two three four five six."), -10));
        EXPECT_TRUE(eventually([&] { return heard(n).size() >= speechEnd + kQuietTail; }, 10s));
        SIPX_CALL h = call;
        sipxCallDestroy(&h);
        EXPECT_TRUE(c.waitCall(call, SIPX_CALLSTATE_DISCONNECTED));
        sig::Samples s = heard(n);
        s.resize(std::min(s.size(), speechEnd + kQuietTail));
        return s;
    }
};

// ERLE of each second of the far end's speech (after the canceller's first
// seconds of learning): how much weaker the echo is with the canceller on.
std::vector<double> erlePerSecond(const sig::Samples& off, const sig::Samples& on, size_t from, size_t to)
{
    std::vector<double> out;
    for (size_t i = from; i + 8000 <= to; i += 8000)
        if (sig::dbfs(off, i, i + 8000) > -45.0) // the far end spoke in this second
            out.push_back(sig::dbfs(off, i, i + 8000) - sig::dbfs(on, i, i + 8000));
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(EchoRoom, EchoCancellationWeakensTheEchoTheFarEndHearsAndKeepsTheNearEnd)
{
    auto c = caller();
    const sig::Samples off = callWithEchoCancellation(*c, 0, 1);
    const sig::Samples on = callWithEchoCancellation(*c, 2, 2);
    ASSERT_EQ(off.size(), on.size());
    // The canceller's first 4 s are its learning; the rest of the far end's
    // speech is the figure.
    const size_t from = 8000 * 4, to = farSpeech().size();
    const double echoOff = sig::dbfs(off, from, to);
    const double echoOn = sig::dbfs(on, from, to);
    const std::vector<double> erle = erlePerSecond(off, on, from, to);
    ASSERT_GE(erle.size(), 10u);
    figure("echo heard back, canceller off (dBFS)", echoOff);
    figure("echo heard back, canceller on (dBFS)", echoOn);
    figure("ERLE, median of the seconds", percentile(erle, 0.5));
    figure("ERLE, worst second", erle.front());
    figure("ERLE, whole stretch", echoOff - echoOn);
    EXPECT_GT(echoOff, -36.0) << "the room returns the far end's speech: there is an echo to cancel";
    // The engine's canceller takes 30-40 dB off most seconds (a median of
    // 38 dB beside a whole test run of other work); a dropout of the sound
    // server (a late wake-up of the test's server now and then) shifts the
    // echo and costs a second or two. The bounds keep a wide margin for a
    // busy machine.
    EXPECT_GE(percentile(erle, 0.5), 20.0);
    EXPECT_GE(echoOff - echoOn, 15.0);

    // The near end alone is still heard with the canceller on.
    const auto nearEnd = [&](const sig::Samples& s) { return sig::dbfs(s, to + 8000 * 2, to + 8000 * 5); };
    figure("near end alone, canceller off (dBFS)", nearEnd(off));
    figure("near end alone, canceller on (dBFS)", nearEnd(on));
    EXPECT_GT(nearEnd(off), -35.0);
    EXPECT_GT(nearEnd(on), nearEnd(off) - 6.0);
}

// ---- noise reduction and automatic gain -------------------------------------------

// A talker in the room: words, then pauses; the far end is silent throughout.
struct Talker : DesktopAudio {
    Talker() : DesktopAudio(kDesktop, sig::silence(30000ms)) {}

    // Words (peaks at `peakDbfs`) and 1.5 s pauses, over steady noise.
    static sig::Samples talk(double peakDbfs, double noiseDbfs)
    {
        static const sig::Samples words = speech("Hello, this is the near end speaking. One two three four.");
        const sig::Samples voice = sig::join({scaled(words, peakDbfs), sig::silence(1500ms)});
        if (noiseDbfs <= -100)
            return voice;
        return sig::mix(voice, sig::noise(noiseDbfs, std::chrono::milliseconds(voice.size() / 8)));
    }

    // What the far end heard of the talker in a call, `setUp` applied first.
    sig::Samples call(Caller& c, const sig::Samples& talker, const std::function<void()>& setUp, int n)
    {
        PulsePlayer room(pulse, "room", talker);
        setUp();
        const SIPX_CALL call = c.call("0123");
        EXPECT_TRUE(c.waitCall(call, SIPX_CALLSTATE_CONNECTED));
        EXPECT_TRUE(eventually([&] { return heard(n).size() >= 8000u * 14; }, 60s));
        SIPX_CALL h = call;
        sipxCallDestroy(&h);
        EXPECT_TRUE(c.waitCall(call, SIPX_CALLSTATE_DISCONNECTED));
        const sig::Samples s = heard(n);
        if (s.size() < 8000u * 14)
            return {}; // the failure is reported above
        return sig::Samples(s.begin() + 8000 * 2, s.begin() + 8000 * 14);
    }
};

TEST_F(Talker, NoiseReductionSilencesTheNoiseBetweenTheWords)
{
    ASSERT_GT(talk(-10, -45).size(), 8000u * 3) << "espeak-ng made no speech";
    auto c = caller();
    const sig::Samples off = call(
        *c, talk(-10, -45), [&] { sipxAudioSetNoiseReductionMode(c->inst, 0); }, 1);
    const sig::Samples on = call(
        *c, talk(-10, -45), [&] { sipxAudioSetNoiseReductionMode(c->inst, 1); }, 2);
    const auto levelsOff = frameLevels(off, 0, off.size());
    const auto levelsOn = frameLevels(on, 0, on.size());
    figure("noise between the words, reduction off (dBFS)", percentile(levelsOff, 0.1));
    figure("noise between the words, reduction on (dBFS)", percentile(levelsOn, 0.1));
    figure("words, reduction off (dBFS)", percentile(levelsOff, 0.9));
    figure("words, reduction on (dBFS)", percentile(levelsOn, 0.9));
    EXPECT_NEAR(percentile(levelsOff, 0.1), -45.0, 4.0) << "the noise reaches the far end without reduction";
    EXPECT_LE(percentile(levelsOn, 0.1), percentile(levelsOff, 0.1) - 20.0);
    EXPECT_NEAR(percentile(levelsOn, 0.9), percentile(levelsOff, 0.9), 2.0) << "the words are kept";
}

// mediastreamer's gain control divides by (0.5 + the peak of each 10 ms):
// at most +6 dB for a very quiet talker, and -3.5 dB for a peak at full
// scale, which words reach only now and then.
TEST_F(Talker, AutomaticGainRaisesAQuietTalker)
{
    ASSERT_GT(talk(-30, -120).size(), 8000u * 3) << "espeak-ng made no speech";
    auto c = caller();
    const auto words = [](const sig::Samples& s) { return percentile(frameLevels(s, 0, s.size()), 0.9); };
    const double quietOff = words(call(
        *c, talk(-30, -120), [&] { sipxAudioSetAGCMode(c->inst, 0); }, 1));
    const double quietOn = words(call(
        *c, talk(-30, -120), [&] { sipxAudioSetAGCMode(c->inst, 1); }, 2));
    const double loudOff = words(call(
        *c, talk(-3, -120), [&] { sipxAudioSetAGCMode(c->inst, 0); }, 3));
    const double loudOn = words(call(
        *c, talk(-3, -120), [&] { sipxAudioSetAGCMode(c->inst, 1); }, 4));
    figure("quiet talker, gain off (dBFS)", quietOff);
    figure("quiet talker, gain on (dBFS)", quietOn);
    figure("loud talker, gain off (dBFS)", loudOff);
    figure("loud talker, gain on (dBFS)", loudOn);
    EXPECT_GE(quietOn - quietOff, 3.0);
    EXPECT_LE(loudOn - loudOff, 0.5) << "a loud talker is not raised";
}
