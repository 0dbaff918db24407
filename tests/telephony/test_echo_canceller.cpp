// The calls' echo canceller as a mediastreamer filter, driven tick by tick
// in a simulated room: what it hands the speaker comes back into the
// microphone later and weaker. No sound card and no real time: the room is
// a delay line over the filter's own speaker output.
#include "telephony/engine/echo_canceller.h"

#include <gtest/gtest.h>

#include <mediastreamer2/msfactory.h>
#include <mediastreamer2/msfilter.h>
#include <mediastreamer2/msqueue.h>
#include <mediastreamer2/msticker.h>
// (after msfilter.h, which it needs)
#include <mediastreamer2/flowcontrol.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

namespace {

using velkor::tel::kEchoCancellerFilter;
using Samples = std::vector<int16_t>;

double dbfs(const Samples& s, size_t from, size_t to)
{
    to = std::min(to, s.size());
    if (from >= to)
        return -120.0;
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += static_cast<double>(s[i]) * s[i];
    const double rms = std::sqrt(sum / static_cast<double>(to - from));
    return rms < 1e-3 ? -120.0 : 20.0 * std::log10(rms / 32768.0);
}

// Speech-like sound: voiced syllables (a pulse train of moving pitch through
// two formant resonators, with some breath) of 120-350 ms, gaps of 50-250 ms,
// peaks near -6 dBFS. The same for a seed.
Samples talk(int rate, double seconds, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const size_t n = static_cast<size_t>(seconds * rate);
    Samples out(n, 0);
    const double pi = std::acos(-1.0);
    size_t i = 0;
    while (i < n) {
        const size_t syllable = static_cast<size_t>((0.12 + 0.23 * u(rng)) * rate);
        const size_t gap = static_cast<size_t>((0.05 + 0.2 * u(rng)) * rate);
        const double pitch = 100 + 120 * u(rng), f1 = 300 + 600 * u(rng), f2 = 900 + 1800 * u(rng);
        const double amp = 0.3 + 0.7 * u(rng);
        // Two resonators (bandwidth ~100 Hz) in series.
        const double r = std::exp(-pi * 100.0 / rate);
        const double a1 = 2 * r * std::cos(2 * pi * f1 / rate), a2 = 2 * r * std::cos(2 * pi * f2 / rate);
        double y1 = 0, y1p = 0, y2 = 0, y2p = 0, phase = 0;
        for (size_t k = 0; k < syllable && i < n; ++k, ++i) {
            phase += (pitch * (1.0 + 0.2 * static_cast<double>(k) / static_cast<double>(syllable))) / rate;
            double x = phase >= 1.0 ? 1.0 : 0.0;
            phase -= std::floor(phase);
            x += 0.05 * (u(rng) - 0.5);
            const double v1 = x + a1 * y1 - r * r * y1p;
            y1p = y1, y1 = v1;
            const double v2 = v1 + a2 * y2 - r * r * y2p;
            y2p = y2, y2 = v2;
            const double env = std::sin(pi * static_cast<double>(k) / static_cast<double>(syllable));
            out[i] = static_cast<int16_t>(std::clamp(v2 * env * amp * 100.0, -32767.0, 32767.0));
        }
        i += gap;
    }
    int peak = 1;
    for (int16_t v : out)
        peak = std::max(peak, std::abs(static_cast<int>(v)));
    for (auto& v : out)
        v = static_cast<int16_t>(v * 16384 / peak);
    return out;
}

// The filter with its four queues, ticked by hand, and the room around it:
// the microphone hears what the filter gave the speaker `echoMs` earlier at
// `echoGain`, plus a reflection 7 ms later 12 dB weaker, plus the near end.
struct Room {
    explicit Room(int rate, int namedDelayMs = 160) : rate(rate)
    {
        factory = ms_factory_new();
        velkor::tel::registerEchoCanceller(factory);
        f = ms_factory_create_filter_from_name(factory, kEchoCancellerFilter);
        if (!f)
            return;
        setRateResult = ms_filter_call_method(f, MS_FILTER_SET_SAMPLE_RATE, &rate);
        ms_filter_call_method(f, MS_ECHO_CANCELLER_SET_DELAY, &namedDelayMs);
        for (int pin = 0; pin < 2; ++pin) {
            ms_queue_init(&in[pin]);
            ms_queue_init(&out[pin]);
            f->inputs[pin] = &in[pin];
            f->outputs[pin] = &out[pin];
        }
        ms_filter_add_notify_callback(f, &Room::onEvent, this, TRUE);
    }
    ~Room()
    {
        if (f) {
            if (started)
                ms_filter_postprocess(f);
            for (int pin = 0; pin < 2; ++pin) {
                ms_queue_flush(&in[pin]);
                ms_queue_flush(&out[pin]);
                f->inputs[pin] = f->outputs[pin] = nullptr;
            }
            ms_filter_destroy(f);
        }
        ms_factory_destroy(factory);
    }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    static void onEvent(void* self, MSFilter*, unsigned int id, void* arg)
    {
        if (id == MS_AUDIO_FLOW_CONTROL_DROP_EVENT)
            static_cast<Room*>(self)->dropAskedMs += static_cast<MSAudioFlowControlDropEvent*>(arg)->drop_ms;
    }

    void start()
    {
        ms_filter_preprocess(f, &ticker);
        started = true;
    }

    static mblk_t* block(const int16_t* s, size_t n)
    {
        mblk_t* m = allocb(n * 2, 0);
        std::memcpy(m->b_wptr, s, n * 2);
        m->b_wptr += n * 2;
        return m;
    }

    static void drain(MSQueue& q, Samples& to)
    {
        while (mblk_t* m = ms_queue_get(&q)) {
            const auto* p = reinterpret_cast<const int16_t*>(m->b_rptr);
            to.insert(to.end(), p, p + (m->b_wptr - m->b_rptr) / 2);
            freemsg(m);
        }
    }

    size_t tickSamples() const { return static_cast<size_t>(rate / 100); }

    // One 10 ms tick: `far` (the call's sound for the speaker) and the
    // microphone's next 10 ms in; the filter's outputs kept.
    void tick(const int16_t* far, size_t farSamples, const Samples& nearEnd)
    {
        const size_t n = tickSamples();
        Samples mic(n);
        const size_t echo = static_cast<size_t>(echoMs * rate / 1000);
        const size_t reflection = echo + static_cast<size_t>(7 * rate / 1000);
        for (size_t k = 0; k < n; ++k) {
            const size_t t = heardByMic.size() + k;
            double v = 0;
            if (t >= echo && t - echo < speaker.size())
                v += echoGain * speaker[t - echo];
            if (t >= reflection && t - reflection < speaker.size())
                v += echoGain / 4 * speaker[t - reflection];
            if (t < nearEnd.size())
                v += nearEnd[t];
            mic[k] = static_cast<int16_t>(std::clamp(v, -32767.0, 32767.0));
        }
        heardByMic.insert(heardByMic.end(), mic.begin(), mic.end());
        if (farSamples)
            ms_queue_put(&in[0], block(far, farSamples));
        ms_queue_put(&in[1], block(mic.data(), n));
        ticker.time += 10;
        ms_filter_process(f);
        drain(out[0], speaker);
        drain(out[1], toFarEnd);
    }

    // The far end's `far` through the speaker, 10 ms a tick, and the near
    // end talking `nearEnd` (both from the start of the call; silence after
    // their end), until the call is `totalSamples` long.
    void run(const Samples& far, const Samples& nearEnd, size_t totalSamples)
    {
        const size_t n = tickSamples();
        const Samples silence(n, 0);
        for (size_t at = heardByMic.size(); heardByMic.size() < totalSamples; at += n)
            tick(at + n <= far.size() ? far.data() + at : silence.data(), n, nearEnd);
    }

    // How much weaker the echo reaching the far end is than the echo in the
    // microphone, over the seconds [from, to) where the far end talks.
    double erle(double fromS, double toS) const
    {
        const auto a = static_cast<size_t>(fromS * rate), b = static_cast<size_t>(toS * rate);
        return dbfs(heardByMic, a, b) - dbfs(toFarEnd, a, b);
    }

    const int rate;
    MSFactory* factory = nullptr;
    MSFilter* f = nullptr;
    int setRateResult = -1;
    MSQueue in[2]{}, out[2]{};
    MSTicker ticker{};
    bool started = false;
    double echoMs = 180;
    double echoGain = 0.5; // -6 dB
    Samples speaker, heardByMic, toFarEnd;
    uint32_t dropAskedMs = 0;
};

// The echo of a far end talking, at each rate the filter takes, with the
// delay named by the sound card and the room's true delay: where the named
// delay puts the canceller's first look (from half of it to ~170 ms beyond
// at 8 kHz, ~100 ms at higher rates), the echo is gone within a few seconds;
// far from it, the canceller finds it by itself (after ~15 s of the call).
TEST(EchoCanceller, CancelsTheEchoAtEachRateAndDelay)
{
    struct Case {
        int rate;
        int namedMs;
        double echoMs;
        double fromS, toS;
    };
    for (const Case c : {Case{8000, 160, 100, 6, 20}, Case{8000, 160, 220, 6, 20}, Case{8000, 40, 60, 6, 20},
                         Case{16000, 160, 150, 6, 20}, Case{32000, 160, 150, 6, 20}, Case{48000, 160, 150, 6, 20},
                         Case{8000, 40, 450, 25, 40}, Case{16000, 40, 300, 25, 40}, Case{8000, 160, 30, 25, 40}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, named " + std::to_string(c.namedMs) + " ms, echo " +
                     std::to_string(c.echoMs) + " ms");
        Room room(c.rate, c.namedMs);
        ASSERT_NE(room.f, nullptr);
        ASSERT_EQ(room.setRateResult, 0);
        room.echoMs = c.echoMs;
        room.start();
        const Samples far = talk(c.rate, c.toS, 1);
        room.run(far, {}, far.size());
        const double erle = room.erle(c.fromS, c.toS);
        std::printf("%5d Hz, named %3d ms, echo after %3.0f ms: ERLE %.1f dB (%2.0f-%2.0f s)\n", c.rate, c.namedMs,
                    c.echoMs, erle, c.fromS, c.toS);
        EXPECT_GT(dbfs(room.heardByMic, c.fromS * c.rate, c.toS * c.rate), -40.0) << "there is an echo to cancel";
        EXPECT_GE(erle, 25.0);
    }
}

// The speaker gets exactly the call's sound, in order, one frame per frame of
// the microphone; the far end gets one frame per frame of the microphone.
TEST(EchoCanceller, HandsTheSpeakerTheCallsSoundUnchangedAtTheMicrophonesPace)
{
    Room room(8000);
    room.start();
    const Samples far = talk(8000, 3, 2);
    room.run(far, {}, far.size());
    ASSERT_EQ(room.toFarEnd.size(), far.size());
    ASSERT_EQ(room.speaker.size(), far.size());
    // The first tick's sound came before the microphone: there is nothing to
    // keep pace with yet, so it is not kept (the speaker starts with silence
    // for one frame and then plays everything after it in order).
    const size_t first = room.tickSamples();
    EXPECT_TRUE(std::all_of(room.speaker.begin(), room.speaker.begin() + static_cast<long>(first),
                            [](int16_t v) { return v == 0; }));
    EXPECT_TRUE(std::equal(room.speaker.begin() + static_cast<long>(first), room.speaker.end(),
                           far.begin() + static_cast<long>(first)));
}

// The call's sound arrives in other sizes than 10 ms, or a little late: the
// speaker hears it whole and in order, with silence only where it was late.
TEST(EchoCanceller, ReframesTheCallsSoundAndFillsLateStretchesWithSilence)
{
    Room room(8000);
    room.start();
    const Samples far = talk(8000, 2, 3);
    const size_t n = room.tickSamples();
    // Blocks of 20 ms every second tick, none in ticks 50-59 (late), then
    // the missed ones in one block.
    room.tick(nullptr, 0, {});
    size_t given = 0;
    for (int t = 1; given < far.size(); ++t) {
        size_t len = t == 60 ? 6 * 2 * n : t % 2 == 0 && (t < 50 || t > 60) ? 2 * n : 0;
        len = std::min(len, far.size() - given);
        room.tick(far.data() + given, len, {});
        given += len;
    }
    for (int t = 0; t < 100; ++t)
        room.tick(nullptr, 0, {});
    const Samples& heard = room.speaker;
    // Everything was played, in order, with silence between.
    Samples nonSilent;
    std::copy_if(heard.begin(), heard.end(), std::back_inserter(nonSilent), [](int16_t v) { return v != 0; });
    Samples expected;
    std::copy_if(far.begin(), far.end(), std::back_inserter(expected), [](int16_t v) { return v != 0; });
    EXPECT_EQ(nonSilent, expected);
    // Silence while it was late (ticks 50-59), and only then.
    EXPECT_TRUE(std::all_of(heard.begin() + static_cast<long>(50 * n), heard.begin() + static_cast<long>(60 * n),
                            [](int16_t v) { return v == 0; }));
    // One frame each way for each frame of the microphone.
    EXPECT_EQ(heard.size(), room.heardByMic.size());
    EXPECT_EQ(room.toFarEnd.size(), room.heardByMic.size());
}

// The call's sound comes faster than the microphone takes it (the two
// clocks drift): the filter asks for the surplus to be dropped ahead of it
// rather than letting the speaker fall further and further behind.
TEST(EchoCanceller, AsksForTheSurplusToBeDroppedWhenTheCallRunsAhead)
{
    Room room(8000);
    room.start();
    const Samples far = talk(8000, 12, 4);
    const size_t n = room.tickSamples();
    // 11 ms of sound every 10 ms tick.
    size_t at = 0;
    while (room.heardByMic.size() < 8000u * 11) {
        const size_t len = std::min(n + 8, far.size() - at);
        room.tick(far.data() + at, len, {});
        at += len;
    }
    EXPECT_GT(room.dropAskedMs, 0u);
}

// The near end talking alone after the far end stopped is not taken for
// echo; the echo of the far end, before, is gone.
TEST(EchoCanceller, KeepsTheNearEndTalkingAlone)
{
    Room room(8000);
    room.start();
    const Samples far = talk(8000, 12, 5);
    Samples nearEnd(8000 * 20, 0);
    const Samples words = talk(8000, 6, 6);
    for (size_t i = 0; i < words.size(); ++i)
        nearEnd[8000 * 13 + i] = static_cast<int16_t>(words[i] / 2);
    room.run(far, nearEnd, nearEnd.size());
    const double nearIn = dbfs(nearEnd, 8000 * 14, 8000 * 19);
    const double nearOut = dbfs(room.toFarEnd, 8000 * 14, 8000 * 19);
    std::printf("near end alone: %.1f dBFS in, %.1f dBFS out; ERLE before %.1f dB\n", nearIn, nearOut,
                room.erle(6, 12));
    EXPECT_NEAR(nearOut, nearIn, 3.0);
    EXPECT_GE(room.erle(6, 12), 25.0);
}

// The echo moves during the call, beyond where the canceller first looked
// (a sound server that ran dry plays everything later from then on): the
// canceller finds it again.
TEST(EchoCanceller, FindsTheEchoAgainAfterItsDelayMoves)
{
    Room room(8000);
    room.start();
    const Samples far = talk(8000, 40, 7);
    room.echoMs = 150;
    room.run(far, {}, 8000 * 10);
    room.echoMs = 330;
    room.run(far, {}, far.size());
    std::printf("echo moved 150 -> 330 ms at 10 s: ERLE %.1f dB before, %.1f dB after, %.1f dB from 30 s\n",
                room.erle(5, 10), room.erle(10, 15), room.erle(30, 40));
    EXPECT_GE(room.erle(5, 10), 25.0);
    EXPECT_GE(room.erle(30, 40), 25.0);
}

// Bypassed (echo cancellation switched off during a call), both directions
// pass unchanged; switched on again, it cancels again.
TEST(EchoCanceller, BypassPassesBothDirectionsAndCancelsAgainAfter)
{
    Room room(8000);
    room.start();
    const Samples far = talk(8000, 24, 8);
    bool_t on = TRUE, got = FALSE;
    room.run(far, {}, 8000 * 4);
    ASSERT_EQ(ms_filter_call_method(room.f, MS_ECHO_CANCELLER_SET_BYPASS_MODE, &on), 0);
    ASSERT_EQ(ms_filter_call_method(room.f, MS_ECHO_CANCELLER_GET_BYPASS_MODE, &got), 0);
    EXPECT_TRUE(got);
    const size_t from = room.heardByMic.size(), spokenFrom = room.speaker.size();
    room.run(far, {}, 8000 * 8);
    EXPECT_TRUE(std::equal(room.heardByMic.begin() + static_cast<long>(from), room.heardByMic.end(),
                           room.toFarEnd.begin() + static_cast<long>(from)));
    EXPECT_TRUE(std::equal(room.speaker.begin() + static_cast<long>(spokenFrom), room.speaker.end(),
                           far.begin() + static_cast<long>(spokenFrom)));
    bool_t off = FALSE;
    ASSERT_EQ(ms_filter_call_method(room.f, MS_ECHO_CANCELLER_SET_BYPASS_MODE, &off), 0);
    room.run(far, {}, far.size());
    std::printf("after a bypass: ERLE %.1f dB\n", room.erle(14, 24));
    EXPECT_GE(room.erle(14, 24), 25.0);
}

// Rates the canceller cannot take are refused and read back unchanged, so
// the stream does without it (or moves to one it takes); nothing is kept
// from one call to the next.
TEST(EchoCanceller, RefusesOtherRatesAndKeepsNoState)
{
    for (int rate : {11025, 22050, 44100, 0, -8000}) {
        Room room(8000);
        ASSERT_NE(room.f, nullptr);
        EXPECT_NE(ms_filter_call_method(room.f, MS_FILTER_SET_SAMPLE_RATE, &rate), 0) << rate;
        int now = 0;
        ms_filter_call_method(room.f, MS_FILTER_GET_SAMPLE_RATE, &now);
        EXPECT_EQ(now, 8000) << rate;
    }
    Room room(16000);
    char* state = reinterpret_cast<char*>(&room);
    ASSERT_EQ(ms_filter_call_method(room.f, MS_ECHO_CANCELLER_GET_STATE_STRING, &state), 0);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(ms_filter_call_method(room.f, MS_ECHO_CANCELLER_SET_STATE_STRING, const_cast<char*>("AAAA")), 0);
}

} // namespace
