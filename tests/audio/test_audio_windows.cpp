// The audio device settings window and the sound-quality help window with the
// fake engine and settings files in a temporary working folder; and their
// opening from the main window's buttons.
#include "audio/audio_window.h"
#include "audio/help_window.h"

#include "phone/main_window.h"
#include "platform/gbk.h"
#include "platform/ui/text.h"
#include "tests/support/window_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>

using namespace velkor;
using audio::Caudio;
using audio::yuyin;
using gbk::lit;
using test::drain;

namespace {

// Audio.xml with "*" for both devices, kept as an exact string so that tests can compare the file
// after Cancel or a refused Apply and show that nothing was written.
const std::string kAudioXml = "<Audio>\r\n<Dirver playdev=\"*\" recodev=\"*\"/>\r\n</Audio>";
// Call.xml also holds a Call entry. Apply must rewrite only the a11, a22 and a33 attributes and
// leave that line as it is, which the Apply test checks by comparing the whole file.
const std::string kCallXml = "<CallLog>\r\n<Call dallnum=\"0123\" userr=\"80012345\" lx=\"a\"/>\r\n"
                             "<audio a11=\"0\" a22=\"0\" a33=\"0\"/>\r\n</CallLog>";

// Each test starts with both settings files in the working folder, fake device lists and a started
// session. The stored audio settings are Mic, Speakers and the switches 1, 0, 1.
struct AudioWindow : test::SessionWindowTest {
    std::unique_ptr<Caudio> w;

    void SetUp() override
    {
        SessionWindowTest::SetUp();
        write("Audio.xml", kAudioXml);
        write("Call.xml", kCallXml);
        // The output list holds "Speakers" twice and a lower-case "speakers". The preselection
        // test uses this to show that matching is case-sensitive and which duplicate wins.
        fake.setDevices({"Mic", lit("麦克风 (USB)"), "Line In"}, {"Speakers", "Headset", "speakers", "Speakers"});
        session.start();
        // The three numbers are read back as echo cancellation, noise reduction and automatic
        // gain, so the boxes open as on, off, on.
        session.audio = {"Mic", "Speakers", 1, 0, 1};
    }
    void TearDown() override
    {
        // The window is destroyed first, while the session it was built from still exists.
        w.reset();
        SessionWindowTest::TearDown();
    }
    void open()
    {
        // A new window is built on every call, so each opening reads the session's current values.
        // Tests that reopen reset w first.
        w = std::make_unique<Caudio>(session);
        w->show();
        // Engine calls made while opening are cleared, so callTexts afterwards holds only what
        // clicks cause.
        fake.clearCalls();
    }
    void click(int id) { QTest::mouseClick(w->control(id), Qt::LeftButton); }
    static QStringList items(const QComboBox* list)
    {
        QStringList l;
        for (int i = 0; i < list->count(); ++i)
            l << list->itemText(i);
        return l;
    }
};

TEST_F(AudioWindow, ListsTheDevicesInOrderAndPreselectsTheStoredNamesAndSwitches)
{
    open();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("音频设备设置"));
    EXPECT_EQ(w->itemText(Caudio::kApply), lit("应 用 "));
    EXPECT_EQ(w->itemText(Caudio::kCancel), lit("取 消"));
    EXPECT_EQ(items(w->outputList()), (QStringList{"Speakers", "Headset", "speakers", "Speakers"}));
    EXPECT_EQ(items(w->inputList()), (QStringList{"Mic", QStringLiteral("麦克风 (USB)"), "Line In"}));
    EXPECT_EQ(w->outputList()->currentIndex(), 3) << "exact match, case included; the last one wins";
    EXPECT_EQ(w->inputList()->currentIndex(), 0);
    EXPECT_TRUE(w->isChecked(Caudio::kEchoBox));
    EXPECT_FALSE(w->isChecked(Caudio::kNoiseBox));
    EXPECT_TRUE(w->isChecked(Caudio::kGainBox));
    // The first window closes here, so the next open builds from the changed session values.
    w.reset();

    // A Chinese name is matched by its GBK bytes; a name no longer present selects nothing.
    session.audio.inputDevice = lit("麦克风 (USB)");
    // "SPEAKERS" differs from the listed names only in case, so no entry matches and the list
    // opens with no selection.
    session.audio.outputDevice = "SPEAKERS";
    open();
    EXPECT_EQ(w->inputList()->currentIndex(), 1);
    EXPECT_EQ(w->outputList()->currentIndex(), -1);
    EXPECT_EQ(w->outputList()->currentText(), QString());
}

// Each box click sends its new mode to the engine at once, as the recorded calls show. Neither the
// session flag nor Call.xml changes.
TEST_F(AudioWindow, CheckBoxesApplyTheirModesAtOnceAndStoreNothing)
{
    open();
    click(Caudio::kEchoBox); // off
    click(Caudio::kEchoBox); // on
    click(Caudio::kNoiseBox);
    click(Caudio::kNoiseBox);
    click(Caudio::kGainBox);
    EXPECT_EQ(fake.callTexts(),
              (std::vector<std::string>{
                  "sipxAudioSetAECMode(1, 0)",
                  "sipxAudioSetAECMode(1, 2)",
                  "sipxAudioSetNoiseReductionMode(1, 1)",
                  "sipxAudioSetNoiseReductionMode(1, 0)",
                  "sipxAudioSetAGCMode(1, 0)",
              }));
    EXPECT_EQ(session.audio.automaticGain, 1);
    EXPECT_EQ(read("Call.xml"), kCallXml);
}

TEST_F(AudioWindow, ApplyStoresBothFilesUpdatesTheMainWindowAndCloses)
{
    // A name containing "<" and ">" shows that Apply escapes it in the XML attribute.
    fake.setDevices({"Mic", lit("麦克风 (USB)")}, {"Speakers", lit("耳机 <1>")});
    open();
    w->outputList()->setCurrentIndex(1);
    w->inputList()->setCurrentIndex(1);
    click(Caudio::kNoiseBox);
    click(Caudio::kGainBox);
    // Drops the box clicks' engine calls, so the check below sees only what Apply sends.
    fake.clearCalls();
    click(Caudio::kApply);
    // Stored as UTF-8 (no declaration in the file), escaped.
    EXPECT_EQ(read("Audio.xml"),
              "<Audio>\r\n<Dirver playdev=\"耳机 &lt;1&gt;\" recodev=\"麦克风 (USB)\"/>\r\n</Audio>");
    EXPECT_EQ(read("Call.xml"),
              "<CallLog>\r\n<Call dallnum=\"0123\" userr=\"80012345\" lx=\"a\"/>\r\n"
              "<audio a11=\"1\" a22=\"1\" a33=\"0\"/>\r\n</CallLog>");
    EXPECT_EQ(session.audio.outputDevice, lit("耳机 <1>"));
    EXPECT_EQ(session.audio.inputDevice, lit("麦克风 (USB)"));
    EXPECT_EQ(
        (std::vector<int>{session.audio.echoCancellation, session.audio.noiseReduction, session.audio.automaticGain}),
        (std::vector<int>{1, 1, 0}));
    EXPECT_TRUE(fake.callTexts().empty()) << "the devices take effect with the next call";
    EXPECT_FALSE(w->isVisible());
}

// When the stored names are missing, both lists open unselected. Apply is refused while either
// list has no selection: nothing is stored and the window stays open.
TEST_F(AudioWindow, ApplyWithAnEmptyListStoresNothingAndStaysOpen)
{
    session.audio.outputDevice = "gone";
    session.audio.inputDevice = "gone too";
    open();
    click(Caudio::kEchoBox);
    click(Caudio::kApply);
    // The output is now selected but the input still is not, so this Apply is refused as well.
    w->outputList()->setCurrentIndex(0);
    click(Caudio::kApply);
    EXPECT_EQ(read("Audio.xml"), kAudioXml);
    EXPECT_EQ(read("Call.xml"), kCallXml);
    EXPECT_EQ(session.audio.outputDevice, "gone");
    // The echo box was clicked off, but the refused Apply left the session flag at 1.
    EXPECT_EQ(session.audio.echoCancellation, 1);
    EXPECT_TRUE(w->isVisible());

    // Index 2 is "Line In". With both lists selected, Apply goes through and stores the earlier
    // echo click as 0.
    w->inputList()->setCurrentIndex(2);
    click(Caudio::kApply);
    EXPECT_EQ(read("Audio.xml"), "<Audio>\r\n<Dirver playdev=\"Speakers\" recodev=\"Line In\"/>\r\n</Audio>");
    EXPECT_EQ(session.audio.echoCancellation, 0);
    EXPECT_FALSE(w->isVisible());
}

// Apply drops the first Dirver entry and appends a new one after the rest, so the second entry
// survives ahead of the new one.
TEST_F(AudioWindow, ApplyOnAFileWithTwoDirverKeepsTheSecondAndAddsTheNewOne)
{
    write("Audio.xml",
          "<Audio>\r\n<Dirver playdev=\"A\" recodev=\"a\"/>\r\n<Dirver playdev=\"B\" recodev=\"b\"/>\r\n</Audio>");
    open();
    click(Caudio::kApply);
    EXPECT_EQ(read("Audio.xml"),
              "<Audio>\r\n<Dirver playdev=\"B\" recodev=\"b\"/>\r\n"
              "<Dirver playdev=\"Speakers\" recodev=\"Mic\"/>\r\n</Audio>");
}

// Apply does not create missing files. The session still takes the new name and the window closes.
TEST_F(AudioWindow, ApplyWithoutTheFilesStillUpdatesTheMainWindow)
{
    QFile::remove("Audio.xml");
    QFile::remove("Call.xml");
    open();
    w->outputList()->setCurrentIndex(1);
    click(Caudio::kApply);
    EXPECT_FALSE(QFile::exists("Audio.xml"));
    EXPECT_FALSE(QFile::exists("Call.xml"));
    EXPECT_EQ(session.audio.outputDevice, "Headset");
    EXPECT_FALSE(w->isVisible());
}

// Cancel hides the window without storing anything. The engine keeps the mode the click set, and
// the next opening shows the session's flag (off) again.
TEST_F(AudioWindow, CancelAfterAClickKeepsTheModeInTheEngineButNotInTheFile)
{
    session.audio.echoCancellation = 0;
    open();
    click(Caudio::kEchoBox);
    click(Caudio::kCancel);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(fake.callTexts(), std::vector<std::string>{"sipxAudioSetAECMode(1, 2)"})
        << "nothing turns the engine's mode back";
    EXPECT_EQ(session.audio.echoCancellation, 0);
    EXPECT_EQ(read("Call.xml"), kCallXml);
    EXPECT_EQ(read("Audio.xml"), kAudioXml);
    w.reset();
    open();
    EXPECT_FALSE(w->isChecked(Caudio::kEchoBox)) << "the box opens from the main window's flag";
}

// Escape and Enter, on the window or a control, neither close it nor press a button.
template <class Window> bool survivesEscapeAndEnter(Window& w, QWidget* focus)
{
    // Set inside the timer while the modal loop runs. It records whether the window was still
    // shown and modal after all the keys.
    bool open = false;
    // The zero timer fires only once runModal has started its loop, so the keys reach a window
    // that is running modally.
    QTimer::singleShot(0, &w, [&] {
        QApplication::setActiveWindow(&w);
        if (focus)
            focus->setFocus();
        // Keys go first to the window itself, then to the focus control, or to the window a second
        // time when there is none.
        for (QWidget* target : {static_cast<QWidget*>(&w), focus ? focus : static_cast<QWidget*>(&w)}) {
            QTest::keyClick(target, Qt::Key_Escape);
            QTest::keyClick(target, Qt::Key_Return);
            QTest::keyClick(target, Qt::Key_Enter);
        }
        open = w.isVisible() && w.inModalRun();
        // Closing ends the modal run so that runModal below returns. If a key had already closed
        // the window, open is false.
        w.close();
    });
    w.runModal();
    return open && !w.isVisible();
}

TEST_F(AudioWindow, EscapeAndEnterDoNotCloseTheWindow)
{
    open();
    // Focus is on Apply, so Enter would press it if the window let Enter through.
    EXPECT_TRUE(survivesEscapeAndEnter(*w, w->control(Caudio::kApply)));
    EXPECT_EQ(read("Audio.xml"), kAudioXml) << "Enter did not press Apply";
}

// ---------------------------------------------------------------------------
// The sound-quality help window.

TEST(HelpWindow, ShowsSoundAdviceAndClosesOnlyWithTheCloseBox)
{
    yuyin w;
    EXPECT_EQ(w.windowTitle(), QStringLiteral("音质问题？"));
    // The expected size is the dialog-unit rectangle mapped by the window itself, so the check
    // holds at any font.
    EXPECT_EQ(w.size(), w.mapDialogRect(0, 0, 254, 261).size());
    // The window has no buttons at all; the helper below shows that the keys do not close it
    // either.
    EXPECT_TRUE(w.findChildren<QAbstractButton*>().isEmpty());
    const QString page = w.page()->text();
    for (const char* topic : {"麦克风", "扬声器", "回声", "网络", "耳机"})
        EXPECT_TRUE(page.contains(QString::fromUtf8(topic))) << topic;
    w.show();
    EXPECT_TRUE(survivesEscapeAndEnter(w, nullptr));
}

// ---------------------------------------------------------------------------
// Opening from the main window.

struct MainWindowButtons : test::MainWindowButtonsTest {
    // The main window opens from a handover with Speakers and Mic as devices. Call.xml holds only
    // the flags 1, 1, 0, which the settings window reads.
    void SetUp() override
    {
        MainWindowButtonsTest::SetUp();
        write("Audio.xml", kAudioXml);
        write("Call.xml", "<CallLog>\r\n<audio a11=\"1\" a22=\"1\" a33=\"0\"/>\r\n</CallLog>");
        fake.setDevices({"Mic", "Line In"}, {"Speakers", "Headset"});
        login::HandOver h;
        h.account.accountId = "80012345";
        h.account.balance = "5";
        h.account.sipServer = "10.0.0.1:5060";
        h.playbackDevice = "Speakers";
        h.recordingDevice = "Mic";
        openMain(h);
    }
    void click(int id) { QTest::mouseClick(main->control(id), Qt::LeftButton); }
    // Runs `inside` on the window of type T once it runs modally, from a click on `button`.
    template <class T, class Fn> bool clickAndRun(int button, Fn inside)
    {
        bool found = false;
        // The zero timer is queued before the click and fires inside the modal loop the click
        // starts, where openWindow can find the window.
        QTimer::singleShot(0, main.get(), [&] {
            if (T* w = openWindow<T>()) {
                found = true;
                inside(*w);
                // Closes the window only if inside did not already hide it, as apply does.
                if (w->isVisible())
                    w->close();
            }
        });
        click(button);
        return found;
    }
    void placeCall()
    {
        main->setItemText(phone::kNumberBox, "0123");
        click(phone::kCall);
    }
};

// Before registration the button shows one message box and no window. During a call it does
// nothing: no box, no sound and no engine call.
TEST_F(MainWindowButtons, AudioSettingsAreGuardedAndRefusedDuringACall)
{
    click(phone::kAudioSettings);
    EXPECT_EQ(seams.boxes().size(), 1u);
    EXPECT_EQ(openWindow<Caudio>(), nullptr);

    registerLine();
    placeCall();
    // Earlier records are cleared, so the checks below count only the second click's effects.
    seams.clear();
    fake.clearCalls();
    click(phone::kAudioSettings);
    EXPECT_TRUE(seams.boxes().empty());
    EXPECT_TRUE(seams.sounds().empty());
    EXPECT_TRUE(fake.callTexts().empty());
}

TEST_F(MainWindowButtons, AudioSettingsApplyReachTheNextCall)
{
    registerLine();
    std::vector<int> sounds;
    // The sounds are captured while the window runs, so they show what the click played before the
    // window opened.
    const bool opened = clickAndRun<Caudio>(phone::kAudioSettings, [&](Caudio& w) {
        sounds = seams.sounds();
        EXPECT_EQ(QApplication::activeModalWidget(), &w);
        EXPECT_EQ(w.outputList()->currentIndex(), 0);
        EXPECT_EQ(w.inputList()->currentIndex(), 0);
        EXPECT_TRUE(w.isChecked(Caudio::kEchoBox)) << "the flags read from Call.xml";
        EXPECT_TRUE(w.isChecked(Caudio::kNoiseBox));
        EXPECT_FALSE(w.isChecked(Caudio::kGainBox));
        w.outputList()->setCurrentIndex(1);
        w.inputList()->setCurrentIndex(1);
        w.apply();
    });
    EXPECT_TRUE(opened);
    EXPECT_EQ(sounds, std::vector<int>{148});
    EXPECT_EQ(read("Audio.xml"), "<Audio>\r\n<Dirver playdev=\"Headset\" recodev=\"Line In\"/>\r\n</Audio>");
    fake.clearCalls();
    // The next call uses the stored names: the engine receives "Line In" and "Headset".
    placeCall();
    EXPECT_EQ(fake.callTexts("sipxAudioSetInputDevice"),
              std::vector<std::string>{"sipxAudioSetInputDevice(1, \"Line In\", 0)"});
    EXPECT_EQ(fake.callTexts("sipxAudioSetOutputDevice"),
              std::vector<std::string>{"sipxAudioSetOutputDevice(1, \"Headset\", 0)"});
}

TEST_F(MainWindowButtons, QualityHelpOpensDuringACallAndClicksAfterClosing)
{
    click(phone::kQualityHelp);
    EXPECT_EQ(seams.boxes().size(), 1u);
    EXPECT_TRUE(seams.sounds().empty());

    registerLine();
    placeCall();
    // The alerting event shows the help button; drain processes the queued events.
    fake.fireCallEvent(main->session().handles.mainCall, SIPX_CALLSTATE_ALERTING);
    drain();
    ASSERT_TRUE(main->control(phone::kQualityHelp)->isVisible());
    seams.clear();
    // Starts at -1, so an empty list afterwards proves the lambda ran and no sound was played
    // while the window was open.
    std::vector<int> soundsWhileOpen{-1};
    const bool opened = clickAndRun<yuyin>(phone::kQualityHelp, [&](yuyin& w) {
        soundsWhileOpen = seams.sounds();
        EXPECT_EQ(w.parentWidget(), main.get());
        EXPECT_EQ(QApplication::activeModalWidget(), &w);
    });
    EXPECT_TRUE(opened);
    EXPECT_TRUE(soundsWhileOpen.empty());
    // The one sound comes only after the help window closed.
    EXPECT_EQ(seams.sounds(), std::vector<int>{148});
    EXPECT_EQ(main->inCall(), 1) << "the call goes on";
}

} // namespace
