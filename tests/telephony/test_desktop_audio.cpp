// Calls on the desktop's sound server: our engine with a private PulseAudio
// server as the desktop (null sinks as speakers, a source fed by a test's
// player as the microphone), the local service's far end writing down what it
// hears. Device lists and names, the chosen device carrying the call, devices
// that disappear, a server that goes away and comes back, the meters, mutes,
// the microphone level and the recording of both directions.
#include "tests/telephony/desktop_fixture.h"

#include "platform/gbk.h"
#include "telephony/sipx_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

using namespace velkor;
using namespace velkor::local;
using namespace velkor::local::test;
using namespace std::chrono_literals;
using velkor::test::PulsePlayer;
using velkor::test::PulseRecorder;
using velkor::test::PulseServer;
namespace sig = velkor::test::signal;

using namespace velkor::test::desktop;

// ---- device lists -----------------------------------------------------------------

// A desktop as a user sees it: HDMI is the default output, two identical
// headsets, a Chinese desktop's built-in card, a headset microphone.
const std::string kManyDevices =
    "load-module module-null-sink sink_name=builtin sink_properties=device.description=\"" +
    std::string("内置音频\\ 模拟立体声") +
    "\"\n"
    "load-module module-null-sink sink_name=hdmi sink_properties=device.description=\"HDMI\\ Audio\"\n"
    "load-module module-null-sink sink_name=usb1 sink_properties=device.description=\"USB\\ Headset\"\n"
    "load-module module-null-sink sink_name=usb2 sink_properties=device.description=\"USB\\ Headset\"\n"
    "load-module module-remap-source master=builtin.monitor source_name=builtin_mic "
    "source_properties=device.description=\"" +
    std::string("内置音频\\ 模拟立体声") +
    "\"\n"
    "load-module module-sine-source source_name=headset_mic source_properties=device.description=\"Headset\\ "
    "Microphone\"\n"
    "set-default-sink hdmi\n"
    "set-default-source headset_mic\n";

TEST(DesktopDevices, ListsNameTheDesktopsDevicesDefaultFirstAndSelectByThoseNames)
{
    PulseServer pulse(kManyDevices);
    if (!pulse.running())
        GTEST_SKIP() << "no PulseAudio server could be started here: " << pulse.error();
    tel::EngineSettings s;
    s.systemMediaPorts = true;
    tel::setEngineSettings(s);

    const std::string builtin = gbk::lit("内置音频 模拟立体声");
    const std::vector<std::string> outputs = {"HDMI Audio", builtin, "USB Headset", "USB Headset (2)"};
    const std::vector<std::string> inputs = {"Headset Microphone", builtin};
    // Before a session: what "*" stands for is device 0.
    EXPECT_EQ(tel::sipxOutputDeviceNames(0), outputs);
    EXPECT_EQ(tel::sipxInputDeviceNames(0), inputs);

    SIPX_INST inst = 0;
    ASSERT_EQ(sipxInitialize(&inst, freeUdpPort(), -1, -1, freeRtpPort(), 64, "sipx", "127.0.0.1", 0),
              SIPX_RESULT_SUCCESS);
    EXPECT_EQ(tel::sipxOutputDeviceNames(inst), outputs) << "monitors and the null card are no devices here";
    EXPECT_EQ(tel::sipxInputDeviceNames(inst), inputs);
    for (const auto& name : outputs)
        EXPECT_EQ(sipxAudioSetOutputDevice(inst, name.c_str(), 0), SIPX_RESULT_SUCCESS) << name;
    for (const auto& name : inputs)
        EXPECT_EQ(sipxAudioSetInputDevice(inst, name.c_str(), 0), SIPX_RESULT_SUCCESS) << name;
    EXPECT_EQ(sipxAudioSetOutputDevice(inst, "ALSA Unknown: default device", 0), SIPX_RESULT_FAILURE);

    // Read afresh each time: a device plugged in, one unplugged (the server
    // then picks another default, which comes first).
    const int bluetooth =
        pulse.loadModule("module-null-sink", "sink_name=bt sink_properties=device.description=\"BT\\ Speaker\"");
    ASSERT_GE(bluetooth, 0);
    EXPECT_EQ(tel::sipxOutputDeviceNames(inst),
              (std::vector<std::string>{"HDMI Audio", builtin, "USB Headset", "USB Headset (2)", "BT Speaker"}));
    ASSERT_TRUE(pulse.pactl({"set-default-sink", "usb2"}));
    EXPECT_EQ(tel::sipxOutputDeviceNames(inst),
              (std::vector<std::string>{"USB Headset (2)", builtin, "HDMI Audio", "USB Headset", "BT Speaker"}))
        << "the default first, the others in the server's order; a repeated name stays with its device";
    ASSERT_TRUE(pulse.unloadModule(bluetooth));
    EXPECT_EQ(tel::sipxOutputDeviceNames(0),
              (std::vector<std::string>{"USB Headset (2)", builtin, "HDMI Audio", "USB Headset"}));
    sipxUnInitialize(inst, 1);
}

TEST(DesktopDevices, WithoutAServerTheNullCardStandsIn)
{
    // A server named that is not there: no wait, no other server started.
    setenv("PULSE_SERVER", "unix:/nonexistent/velkor-test/native", 1);
    tel::EngineSettings s;
    s.systemMediaPorts = true;
    tel::setEngineSettings(s);
    const auto start = Clock::now();
    const auto outputs = tel::sipxOutputDeviceNames(0);
    SIPX_INST inst = 0;
    ASSERT_EQ(sipxInitialize(&inst, freeUdpPort(), -1, -1, freeRtpPort(), 64, "sipx", "127.0.0.1", 0),
              SIPX_RESULT_SUCCESS);
    const auto inputs = tel::sipxInputDeviceNames(inst);
    EXPECT_LT(Clock::now() - start, 3s);
    ASSERT_FALSE(outputs.empty());
    ASSERT_FALSE(inputs.empty());
    EXPECT_EQ(outputs.front(), "Null sound card");
    EXPECT_EQ(inputs.front(), "Null sound card");
    sipxUnInitialize(inst, 1);
    unsetenv("PULSE_SERVER");
}

// ---- a whole call -----------------------------------------------------------------

TEST_F(DesktopAudio, WholeCallHearsTheMicrophoneAndPlaysTheFarEndWithMetersMutesLevelAndRecording)
{
    PulsePlayer mic(pulse, "room", sig::tone(440, -10, 1000ms));
    PulseRecorder speaker(pulse, "speaker.monitor");
    ASSERT_TRUE(eventually([&] { return mic.connected() && speaker.connected(); }, 5s));
    auto c = caller();
    const SIPX_CALL call = c->call("0123");
    ASSERT_TRUE(c->waitCall(call, SIPX_CALLSTATE_CONNECTED));
    const std::string recording =
        (std::filesystem::temp_directory_path() / ("velkor-desktop-call-" + std::to_string(getpid()) + ".wav"))
            .string();
    ASSERT_EQ(sipxCallAudioRecordFileStart(call, recording.c_str()), SIPX_RESULT_SUCCESS);

    // The far end's 1 kHz reaches the speaker sink; the microphone's 440 Hz
    // reaches the far end; both meters move.
    ASSERT_TRUE(speaker.waitFor(1500ms));
    // Each judged by its steady level over the last 800 ms, and waited for.
    const auto steady = [&] { return steadyTone(heardLast(800ms), 440); };
    const auto atSpeakerNow = [&] { return steadyTone(speaker.last(800ms), 1000); };
    EXPECT_TRUE(eventually([&] { return atSpeakerNow() > -25.0; }, 2s));
    const double atSpeaker = atSpeakerNow();
    EXPECT_TRUE(eventually([&] { return steady() > -25.0; }, 3s));
    const double atFarEnd = steady();
    const double inputMeter = meterPeak(c->inst, true), outputMeter = meterPeak(c->inst, false);
    figure("far end's 1 kHz at the speaker sink (dBFS)", atSpeaker);
    figure("microphone's 440 Hz at the far end (dBFS)", atFarEnd);
    figure("input meter", inputMeter, "of 100");
    figure("output meter", outputMeter, "of 100");
    EXPECT_GT(atSpeaker, -25.0);
    EXPECT_GT(atFarEnd, -25.0);
    EXPECT_GT(inputMeter, 30.0);
    EXPECT_GT(outputMeter, 30.0);

    // The speaker muted: the sink gets silence, the output meter reads 0.
    ASSERT_EQ(sipxAudioMuteOutput(c->inst, 1), SIPX_RESULT_SUCCESS);
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(speaker.waitFor(600ms));
    EXPECT_LT(sig::dbfs(speaker.last(500ms)), -70.0);
    EXPECT_EQ(meter(c->inst, false), 0.0);
    ASSERT_EQ(sipxAudioMuteOutput(c->inst, 0), SIPX_RESULT_SUCCESS);

    // The microphone level: 49 of 98 is 6 dB less at the far end.
    std::this_thread::sleep_for(1000ms);
    const double full = steady();
    ASSERT_EQ(sipxAudioSetInputVolume(c->inst, 49), SIPX_RESULT_SUCCESS);
    std::this_thread::sleep_for(1200ms);
    const double half = steady();
    EXPECT_NEAR(full - half, 6.0, 1.5) << full << " dBFS at 98, " << half << " dBFS at 49";
    ASSERT_EQ(sipxAudioSetInputVolume(c->inst, 98), SIPX_RESULT_SUCCESS);

    // The microphone muted: the far end hears nothing, the input meter reads 0.
    ASSERT_EQ(sipxAudioMuteInput(c->inst, 1), SIPX_RESULT_SUCCESS);
    std::this_thread::sleep_for(1200ms);
    EXPECT_LT(sig::dbfs(heardLast(800ms)), -60.0);
    EXPECT_EQ(meter(c->inst, true), 0.0);
    ASSERT_EQ(sipxAudioMuteInput(c->inst, 0), SIPX_RESULT_SUCCESS);
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(eventually([&] { return steady() > -25.0; }, 3s)) << "heard again once unmuted";

    SIPX_CALL h = call;
    sipxCallDestroy(&h);
    ASSERT_TRUE(c->waitCall(call, SIPX_CALLSTATE_DISCONNECTED));
    sipxCallAudioRecordFileStop(call);
    // The recording holds both directions: our 440 Hz and the far end's 1 kHz.
    std::optional<sig::Samples> rec;
    ASSERT_TRUE(eventually([&] { return (rec = readWav8k(recording)).has_value(); }, 5s)) << recording;
    std::remove(recording.c_str());
    const sig::Samples firstSeconds(rec->begin(), rec->begin() + std::min<std::ptrdiff_t>(rec->size(), 8000 * 3));
    EXPECT_GT(sig::toneDbfs(firstSeconds, 440), -35.0);
    EXPECT_GT(sig::toneDbfs(firstSeconds, 1000), -35.0);
}

// ---- the chosen device, and one that disappears -----------------------------------

// The desktop with a USB headset: its speaker and its microphone (which
// hears what plays into "headset_air"), beside the built-in speaker and
// microphone (the defaults).
const std::string kWithHeadset = kDesktop +
    "load-module module-null-sink sink_name=headset_air sink_properties=device.description=\"Headset\\ air\"\n"
    "load-module module-remap-source master=headset_air.monitor source_name=headset_mic "
    "source_properties=device.description=\"USB\\ Headset\"\n";

struct DesktopWithHeadset : DesktopAudio {
    DesktopWithHeadset() : DesktopAudio(kWithHeadset) {}

    int moduleOf(const std::string& name)
    {
        const auto list = pulse.pactl({"list", "short", "modules"});
        std::istringstream rows(list.value_or(""));
        for (std::string row; std::getline(rows, row);)
            if (row.find("_name=" + name + " ") != std::string::npos ||
                row.find("_name=" + name + "\t") != std::string::npos)
                return std::atoi(row.c_str());
        return -1;
    }
};

TEST_F(DesktopWithHeadset, TheChosenDevicesCarryTheCallAndAnUnpluggedHeadsetLeavesItOnTheDefaultOnes)
{
    PulsePlayer room(pulse, "room", sig::tone(440, -10, 1000ms));
    PulsePlayer headsetAir(pulse, "headset_air", sig::tone(700, -10, 1000ms));
    PulseRecorder builtin(pulse, "speaker.monitor");
    PulseRecorder headset(pulse, "headset.monitor");
    ASSERT_TRUE(eventually(
        [&] { return room.connected() && headsetAir.connected() && builtin.connected() && headset.connected(); }, 5s));
    auto c = caller();
    ASSERT_EQ(sipxAudioSetOutputDevice(c->inst, "USB Headset", 0), SIPX_RESULT_SUCCESS);
    ASSERT_EQ(sipxAudioSetInputDevice(c->inst, "USB Headset", 0), SIPX_RESULT_SUCCESS);
    const SIPX_CALL call = c->call("0123");
    ASSERT_TRUE(c->waitCall(call, SIPX_CALLSTATE_CONNECTED));

    ASSERT_TRUE(headset.waitFor(1500ms));
    EXPECT_TRUE(eventually([&] { return steadyTone(headset.last(800ms), 1000) > -25.0; }, 2s))
        << "the far end in the headset";
    EXPECT_LT(sig::dbfs(builtin.last(800ms)), -70.0) << "and not in the built-in speaker";
    EXPECT_TRUE(eventually([&] { return steadyTone(heardLast(800ms), 700) > -25.0; }, 2s))
        << "the headset's microphone at the far end";
    EXPECT_LT(sig::toneDbfs(heardLast(800ms), 440), -50.0);

    // Unplugged: the call goes on with the built-in speaker and microphone.
    ASSERT_TRUE(pulse.unloadModule(moduleOf("headset")));
    ASSERT_TRUE(pulse.unloadModule(moduleOf("headset_mic")));
    EXPECT_TRUE(eventually([&] { return sig::dbfs(builtin.last(500ms)) > -40.0; }))
        << "the far end now in the built-in speaker";
    EXPECT_TRUE(eventually([&] { return sig::toneDbfs(heardLast(500ms), 440) > -25.0; }))
        << "the built-in microphone at the far end";
    EXPECT_EQ(c->codes(call), (std::vector<int32_t>{SIPX_CALLSTATE_ALERTING, SIPX_CALLSTATE_CONNECTED}));
    SIPX_CALL h = call;
    sipxCallDestroy(&h);
    ASSERT_TRUE(c->waitCall(call, SIPX_CALLSTATE_DISCONNECTED));

    // The next call, the stored names still those of the headset: the default devices.
    EXPECT_EQ(sipxAudioSetOutputDevice(c->inst, "USB Headset", 0), SIPX_RESULT_FAILURE);
    EXPECT_EQ(sipxAudioSetInputDevice(c->inst, "USB Headset", 0), SIPX_RESULT_FAILURE);
    const SIPX_CALL next = c->call("0123");
    ASSERT_TRUE(c->waitCall(next, SIPX_CALLSTATE_CONNECTED));
    EXPECT_TRUE(eventually([&] { return sig::toneDbfs(builtin.last(500ms), 1000) > -25.0; }));
    EXPECT_TRUE(eventually([&] { return sig::toneDbfs(heardLast(500ms, 2), 440) > -25.0; }));
    h = next;
    sipxCallDestroy(&h);
    EXPECT_TRUE(c->waitCall(next, SIPX_CALLSTATE_DISCONNECTED));
}

// ---- the server goes away ---------------------------------------------------------

TEST_F(DesktopAudio, ACallOutlivesTheSoundServerAndComesBackToItsNextOne)
{
    auto room = std::make_unique<PulsePlayer>(pulse, "room", sig::tone(440, -10, 1000ms));
    ASSERT_TRUE(eventually([&] { return room->connected(); }, 5s));
    auto c = caller();
    const SIPX_CALL call = c->call("0123");
    ASSERT_TRUE(c->waitCall(call, SIPX_CALLSTATE_CONNECTED));
    EXPECT_TRUE(eventually([&] { return sig::toneDbfs(heardLast(500ms), 440) > -25.0; }));

    // Gone: the call goes on (the far end hears silence), the engine answers at once.
    room.reset();
    pulse.kill();
    const size_t before = heard().size();
    std::this_thread::sleep_for(2000ms);
    EXPECT_GT(heard().size(), before + 8000) << "the call's audio still flows";
    EXPECT_LT(sig::dbfs(heardLast(800ms)), -60.0);
    const auto asked = Clock::now();
    EXPECT_GE(meter(c->inst, true), 0.0);
    EXPECT_LT(Clock::now() - asked, 500ms);

    // Back (the server started again at its address): the call finds it again.
    ASSERT_TRUE(pulse.restart()) << pulse.error();
    PulsePlayer room2(pulse, "room", sig::tone(440, -10, 1000ms));
    PulseRecorder speaker(pulse, "speaker.monitor");
    EXPECT_TRUE(eventually([&] { return sig::toneDbfs(heardLast(500ms), 440) > -25.0; }));
    EXPECT_TRUE(eventually([&] { return sig::dbfs(speaker.last(500ms)) > -40.0; }));
    EXPECT_EQ(c->codes(call), (std::vector<int32_t>{SIPX_CALLSTATE_ALERTING, SIPX_CALLSTATE_CONNECTED}));

    // A call started while there is no server at all: it runs, on silence.
    pulse.kill();
    SIPX_CALL h = call;
    sipxCallDestroy(&h);
    ASSERT_TRUE(c->waitCall(call, SIPX_CALLSTATE_DISCONNECTED));
    const SIPX_CALL next = c->call("0123");
    ASSERT_TRUE(c->waitCall(next, SIPX_CALLSTATE_CONNECTED));
    EXPECT_TRUE(eventually([&] { return heard(2).size() > 8000; }));
    EXPECT_LT(sig::dbfs(heardLast(500ms, 2)), -60.0);
    h = next;
    sipxCallDestroy(&h);
    EXPECT_TRUE(c->waitCall(next, SIPX_CALLSTATE_DISCONNECTED));
}

// ---- no tones of the engine's own -------------------------------------------------

// Only the window's own sounds and the call's audio reach the speaker: a busy
// number, a call the far end ends and one we end leave it silent afterwards.
TEST_F(DesktopAudio, EndsOfCallsSoundNoToneOfTheEngine)
{
    PulseRecorder speaker(pulse, "speaker.monitor");
    ASSERT_TRUE(eventually([&] { return speaker.connected(); }, 5s));
    auto c = caller();
    // What the speaker gets from 300 ms after an end (what was on its way
    // has played) to 2 s after it.
    const auto afterTheEnd = [&] {
        std::this_thread::sleep_for(300ms);
        const size_t from = speaker.samples().size();
        EXPECT_TRUE(speaker.waitFor(1700ms));
        const sig::Samples all = speaker.samples();
        return sig::dbfs(sig::Samples(all.begin() + static_cast<std::ptrdiff_t>(from), all.end()));
    };

    const SIPX_CALL busy = c->call(FarEndNumbers::busy);
    ASSERT_TRUE(c->waitCall(busy, SIPX_CALLSTATE_DISCONNECTED));
    EXPECT_LT(afterTheEnd(), -70.0) << "after a busy number";

    const SIPX_CALL theirs = c->call(FarEndNumbers::hangsUp);
    ASSERT_TRUE(c->waitCall(theirs, SIPX_CALLSTATE_CONNECTED));
    EXPECT_TRUE(eventually([&] { return steadyTone(speaker.last(800ms), 1000) > -25.0; }, 3s)) << "the call is heard";
    ASSERT_TRUE(c->waitCall(theirs, SIPX_CALLSTATE_DISCONNECTED));
    EXPECT_LT(afterTheEnd(), -70.0) << "after the far end hung up";

    const SIPX_CALL ours = c->call("0123");
    ASSERT_TRUE(c->waitCall(ours, SIPX_CALLSTATE_CONNECTED));
    EXPECT_TRUE(eventually([&] { return steadyTone(speaker.last(800ms), 1000) > -25.0; }, 3s)) << "the call is heard";
    SIPX_CALL h = ours;
    sipxCallDestroy(&h);
    ASSERT_TRUE(c->waitCall(ours, SIPX_CALLSTATE_DISCONNECTED));
    EXPECT_LT(afterTheEnd(), -70.0) << "after we hung up";
}
