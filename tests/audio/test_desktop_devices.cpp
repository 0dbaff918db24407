// The audio settings window on a desktop: the real engine and a private
// PulseAudio server started by the test. The lists show the desktop's devices
// by the names the desktop gives them, the default first; "*" in Audio.xml is
// that first device; the names Apply stores select the same devices when the
// program starts again; every opening reads the devices afresh.
#include "app/application.h"
#include "audio/audio_window.h"
#include "platform/ui/text.h"
#include "platform/ui/ui_thread.h"
#include "settings/settings_files.h"
#include "telephony/engine.h"
#include "telephony/session.h"
#include "telephony/sipx.h"
#include "tests/support/free_port.h"
#include "tests/support/pulse_server.h"
#include "tests/support/seam_recorder.h"

#include <QComboBox>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

using namespace velkor;
using audio::Caudio;

namespace {

// HDMI is the default output: the server made it second.
const char* kDesktop =
    "load-module module-null-sink sink_name=builtin sink_properties=device.description=\"Built-in\\ Audio\\ Analog\\ "
    "Stereo\"\n"
    "load-module module-null-sink sink_name=hdmi sink_properties=device.description=\"HDMI\\ Audio\"\n"
    "load-module module-null-sink sink_name=usb sink_properties=device.description=\"USB\\ Headset\"\n"
    "load-module module-remap-source master=builtin.monitor source_name=builtin_mic "
    "source_properties=device.description=\"Built-in\\ Audio\\ Analog\\ Stereo\"\n"
    "load-module module-remap-source master=usb.monitor source_name=usb_mic "
    "source_properties=device.description=\"USB\\ Headset\"\n"
    "set-default-sink hdmi\n"
    "set-default-source builtin_mic\n";

QStringList items(const QComboBox* list)
{
    QStringList l;
    for (int i = 0; i < list->count(); ++i)
        l << list->itemText(i);
    return l;
}

std::string read(const char* name)
{
    std::stringstream ss;
    ss << std::ifstream(name, std::ios::binary).rdbuf();
    return ss.str();
}

struct DesktopDeviceWindow : ::testing::Test {
    test::PulseServer pulse{kDesktop};
    QTemporaryDir dir;
    QString savedDir = QDir::currentPath();
    test::SeamRecorder seams;
    tel::SessionHost host; // ignores what the session reports

    void SetUp() override
    {
        if (!pulse.running())
            GTEST_SKIP() << "no PulseAudio server could be started here: " << pulse.error();
        QDir::setCurrent(dir.path());
        std::ofstream("Audio.xml", std::ios::binary) << "<Audio>\r\n<Dirver playdev=\"*\" recodev=\"*\"/>\r\n</Audio>";
        std::ofstream("Call.xml", std::ios::binary)
            << "<CallLog>\r\n<audio a11=\"1\" a22=\"0\" a33=\"0\"/>\r\n</CallLog>";
        tel::EngineSettings s;
        s.systemMediaPorts = true;
        tel::setEngineSettings(s);
    }
    void TearDown() override { QDir::setCurrent(savedDir); }

    static SIPX_INST start()
    {
        SIPX_INST inst = 0;
        EXPECT_EQ(sipxInitialize(&inst, test::freeUdpPort(), -1, -1, test::freeUdpPort(), 64, "sipx", "127.0.0.1", 0),
                  SIPX_RESULT_SUCCESS);
        return inst;
    }
};

} // namespace

TEST_F(DesktopDeviceWindow, ShowsTheDesktopsDevicesAndStoresNamesThatSelectThemAgain)
{
    // The login window's reading of Audio.xml: "*" is the first device, by name.
    app::FirstDevices first;
    const settings::AudioDevices handedOver =
        settings::readAudioDevices([&] { return first.name(true); }, [&] { return first.name(false); });
    EXPECT_EQ(handedOver.playback, "HDMI Audio");
    EXPECT_EQ(handedOver.recording, "Built-in Audio Analog Stereo");

    const SIPX_INST inst = start();
    tel::SipSession session{host, [](std::function<void()> task) { ui::postToUi(std::move(task)); }};
    session.handles.instance = inst;
    session.audio.outputDevice = handedOver.playback;
    session.audio.inputDevice = handedOver.recording;
    {
        Caudio w(session);
        w.show();
        EXPECT_EQ(items(w.outputList()), (QStringList{"HDMI Audio", "Built-in Audio Analog Stereo", "USB Headset"}));
        EXPECT_EQ(items(w.inputList()), (QStringList{"Built-in Audio Analog Stereo", "USB Headset"}))
            << "no monitors, no null card";
        EXPECT_EQ(w.outputList()->currentIndex(), 0);
        EXPECT_EQ(w.inputList()->currentIndex(), 0);
        w.outputList()->setCurrentIndex(2);
        w.inputList()->setCurrentIndex(1);
        QTest::mouseClick(w.control(Caudio::kApply), Qt::LeftButton);
    }
    EXPECT_EQ(session.audio.outputDevice, "USB Headset");
    EXPECT_EQ(session.audio.inputDevice, "USB Headset");
    EXPECT_NE(read("Audio.xml").find("<Dirver playdev=\"USB Headset\" recodev=\"USB Headset\""), std::string::npos)
        << read("Audio.xml");

    // Each opening reads the devices afresh: one plugged in, one unplugged.
    const int bt =
        pulse.loadModule("module-null-sink", "sink_name=bt sink_properties=device.description=\"BT\\ Speaker\"");
    ASSERT_GE(bt, 0);
    {
        Caudio w(session);
        EXPECT_EQ(items(w.outputList()),
                  (QStringList{"HDMI Audio", "Built-in Audio Analog Stereo", "USB Headset", "BT Speaker"}));
        EXPECT_EQ(w.outputList()->currentIndex(), 2) << "the stored name preselected";
    }
    ASSERT_TRUE(pulse.unloadModule(bt));
    {
        Caudio w(session);
        EXPECT_EQ(items(w.outputList()), (QStringList{"HDMI Audio", "Built-in Audio Analog Stereo", "USB Headset"}));
    }
    sipxUnInitialize(inst, 1);

    // The next start: the stored names select those devices.
    const settings::AudioDevices stored =
        settings::readAudioDevices([&] { return first.name(true); }, [&] { return first.name(false); });
    EXPECT_EQ(stored.playback, "USB Headset");
    const SIPX_INST next = start();
    EXPECT_EQ(sipxAudioSetOutputDevice(next, stored.playback.c_str(), 0), SIPX_RESULT_SUCCESS);
    EXPECT_EQ(sipxAudioSetInputDevice(next, stored.recording.c_str(), 0), SIPX_RESULT_SUCCESS);
    sipxUnInitialize(next, 1);
}
