// The cue player on the desktop's sound server: a private PulseAudio server
// started by the test, the cue heard on its default device's monitor; a
// server that goes away in the middle of a cue, or is not there at all.
#include "platform/sound.h"
#include "resources/cues.h"
#include "tests/support/audio_signal.h"
#include "tests/support/pulse_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace velkor;
using namespace std::chrono_literals;
using sound::CuePlayer;
using test::PulseRecorder;
using test::PulseServer;
namespace sig = velkor::test::signal;

namespace {

using Clock = std::chrono::steady_clock;

// Two devices; the default is not the first one the server made.
const char* kDesktop =
    "load-module module-null-sink sink_name=hdmi sink_properties=device.description=\"HDMI\\ Audio\"\n"
    "load-module module-null-sink sink_name=speaker sink_properties=device.description=\"Built-in\\ Audio\"\n"
    "set-default-sink speaker\n";

#define START_SERVER(name)                                                                                             \
    PulseServer name(kDesktop);                                                                                        \
    if (!name.running())                                                                                               \
    GTEST_SKIP() << "no PulseAudio server could be started here: " << name.error()

} // namespace

TEST(DesktopCues, ACuePlaysOnTheDesktopsDefaultDevice)
{
    START_SERVER(pulse);
    PulseRecorder speaker(pulse, "speaker.monitor");
    PulseRecorder hdmi(pulse, "hdmi.monitor");
    ASSERT_TRUE(speaker.waitFor(200ms));
    ASSERT_TRUE(hdmi.waitFor(200ms));
    CuePlayer player;
    for (int n : {cues::kWarning, cues::kCallEnded, cues::kHangUp}) { // 22.05 kHz mono, 44.1 kHz stereo, 8-bit
        player.play(n);
        ASSERT_TRUE(player.waitIdle(5s));
    }
    ASSERT_TRUE(speaker.waitFor(300ms));
    const auto s = player.stats();
    EXPECT_EQ(s.completed, 3);
    EXPECT_EQ(s.noDevice, 0);
    EXPECT_EQ(s.failed, 0);
    EXPECT_GT(sig::dbfs(speaker.samples()), -40.0) << "heard on the default device";
    EXPECT_LT(sig::dbfs(hdmi.samples()), -90.0) << "and only there";
}

TEST(DesktopCues, AServerGoneInTheMiddleOfACueHoldsNothing)
{
    START_SERVER(pulse);
    CuePlayer player;
    player.play(cues::kRingBack); // four seconds
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(player.stats().started, 1);
    pulse.kill();
    // The cue ends (the device failed), and the next ones are quiet at once.
    EXPECT_TRUE(player.waitIdle(3s));
    const auto start = Clock::now();
    player.play(cues::kClick);
    player.play(cues::kWarning);
    EXPECT_TRUE(player.waitIdle(3s));
    EXPECT_LT(Clock::now() - start, 2s);
    const auto s = player.stats();
    EXPECT_EQ(s.completed + s.failed + s.interrupted, s.started);
    EXPECT_GE(s.noDevice, 1);
}

TEST(DesktopCues, WithoutAServerCuesAreSilentAndQuick)
{
    // A server named that is not there (and no sound card): nothing is
    // started, nothing waits.
    setenv("PULSE_SERVER", "unix:/nonexistent/velkor-test/native", 1);
    const auto start = Clock::now();
    {
        CuePlayer player;
        player.play(cues::kWarning);
        EXPECT_TRUE(player.waitIdle(3s));
        EXPECT_EQ(player.stats().started + player.stats().noDevice, 1);
    }
    EXPECT_LT(Clock::now() - start, 2s);
    unsetenv("PULSE_SERVER");
}
