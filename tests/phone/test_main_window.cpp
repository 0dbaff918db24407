/*
 * Tests the main phone window against a fake telephony engine, a virtual clock and recording
 * seams. The MainWindow fixture builds the window from a hand-over with a fixed account and a
 * balance query that counts its calls, and its helpers type into the number box, click controls,
 * fire engine call events at the current main call and drain the event loop. Assertions read the
 * fake's recorded call texts and the seams' sounds, message boxes and URLs. NumberBox adds history
 * picking and reads back the dialled number. A plain test binds a real UDP socket to check the
 * start-failure causes.
 */
#include "phone/main_window.h"
#include "phone/start_failure.h"

#include "audio/mixer_memory.h"
#include "platform/gbk.h"
#include "platform/ui/shell.h"
#include "platform/ui/text.h"
#include "platform/ui/virtual_clock.h"
#include "service/address.h"
#include "tests/support/window_fixture.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QProgressBar>
#include <QSlider>
#include <QTest>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

using namespace velkor;
using namespace velkor::phone;
using gbk::lit;
using test::drain;

namespace {

// The fixture owns the window in w, so TearDown can destroy it at a chosen point.
struct MainWindow : test::WindowTest {
    // Atomic because the balance query is counted on the balance worker's thread while the test
    // reads the count on the main thread.
    std::atomic<int> balanceQueries{0};
    // Every balance query answers with this value, and waitForBalance waits until the balance text
    // shows it.
    std::string nextBalance = "7.77";
    std::unique_ptr<CDial> w;

    void TearDown() override
    {
        // The window is destroyed before the base fixture's teardown, so its shutdown still runs
        // while the base's state is in place.
        w.reset();
        WindowTest::TearDown();
    }
    // The balance argument becomes the account balance the window starts with; one test passes
    // "0.11" to reach the low-balance refusal.
    void open(const char* balance = "5")
    {
        login::HandOver h;
        h.account.accountId = "80012345";
        h.account.password = "pw12";
        h.account.sipUser = "7001";
        h.account.balance = balance;
        h.account.sipServer = "10.0.0.1:5060";
        h.account.sipServerHost = "10.0.0.1";
        h.account.sipServerPort = 5060;
        h.playbackDevice = "Speakers";
        h.recordingDevice = "Mic";
        // The third argument is the balance query: it checks that the credentials are those of the
        // hand-over, counts the query and answers Updated with nextBalance.
        w = std::make_unique<CDial>(h, nullptr, [this](const std::string& id, const std::string& pw) {
            EXPECT_EQ(id, "80012345");
            EXPECT_EQ(pw, "pw12");
            ++balanceQueries;
            service::BalanceResult r;
            r.outcome = service::BalanceOutcome::Updated;
            r.balance = nextBalance;
            return r;
        });
        w->show();
        // Draining lets the events queued by construction and show settle before a test asserts
        // anything.
        drain();
    }
    void fire(int32_t code)
    {
        // The event goes to whatever call is the session's main call at this moment, so after a
        // second placeCall it reaches the newer call.
        fake.fireCallEvent(w->session().handles.mainCall, code);
        drain();
    }
    void click(int id) { QTest::mouseClick(w->control(id), Qt::LeftButton); }
    void type(const char* number) { w->setItemText(kNumberBox, number); }
    std::string text(int id) const { return w->itemText(id); }
    // After the call is placed, the fake's recorded calls and the seams are cleared, so later
    // assertions see only what follows the placement.
    void placeCall(const char* number)
    {
        type(number);
        click(kCall);
        fake.clearCalls();
        seams.clear();
    }
    // Waits for the balance worker's answer to reach the window (a real thread).
    void waitForBalance(int queries)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((balanceQueries < queries || text(kBalanceText) != nextBalance) &&
               std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    std::vector<std::string> calls(const char* name) const { return fake.callTexts(name); }
};

// This is the warning box text expected whenever a line command is used before the line has
// registered.
const std::string kGuardText = lit("登陆服务器失败.禁止进行任何操作");

} // namespace

TEST_F(MainWindow, SetUpStartsAndConfiguresTheSessionAndShowsTheAccount)
{
    // Call.xml holds only an audio element, so the history starts empty.
    write("Call.xml", "<CallLog><audio a11=\"1\" a22=\"0\" a33=\"1\"/></CallLog>");
    open();
    EXPECT_EQ(text(kAccountText), "80012345");
    EXPECT_EQ(text(kBalanceText), "5");
    EXPECT_EQ(calls("sipxLineAdd").at(0), "sipxLineAdd(1, \"sip:7001@10.0.0.1:5060\", out, 0)");
    EXPECT_EQ(calls("sipxAudioSetAECMode").at(0), "sipxAudioSetAECMode(1, 2)");
    EXPECT_EQ(calls("sipxAudioSetAGCMode").at(0), "sipxAudioSetAGCMode(1, 1)");
    EXPECT_EQ(calls("sipxConfigKeepAliveAdd").at(0), "sipxConfigKeepAliveAdd(1, 0, 3, \"10.0.0.1\", 5060, 30)");
    EXPECT_EQ(calls("sipxAudioSetInputDevice").at(0), "sipxAudioSetInputDevice(1, \"Mic\", 0)");
    EXPECT_EQ(w->controlAs<QSlider>(kSpeakerSlider)->value(), 20000);
    EXPECT_FALSE(w->control(kQualityHelp)->isVisible());
    // No line event has been fired yet, so the window reports no registration.
    EXPECT_EQ(w->registered(), 0);
}

TEST_F(MainWindow, GuardRefusesLineCommandsBeforeRegistration)
{
    open();
    seams.clear();
    type("0123");
    // Each of the seven commands is expected to raise exactly one guard box; none may create a
    // call, open a URL, play a sound or change the typed number.
    for (int id : {kCall, kPageAccount, kBackspace, kClearHistory, kRecordFolder, kMultiParty, kAudioSettings})
        click(id);
    const auto boxes = seams.boxes();
    ASSERT_EQ(boxes.size(), 7u);
    EXPECT_EQ(boxes[0].text, kGuardText);
    EXPECT_EQ(boxes[0].caption, lit("警告!"));
    EXPECT_EQ(boxes[0].flags, ui::kMbIconExclamation);
    EXPECT_TRUE(calls("sipxCallCreate").empty());
    EXPECT_TRUE(seams.urls().empty());
    EXPECT_TRUE(seams.sounds().empty());
    EXPECT_EQ(text(kNumberBox), "0123");

    // Dial-pad keys warn, then act all the same.
    seams.clear();
    // Control 1012 is a dial-pad key that appends "5": it still shows the guard box, but then
    // plays its key sound and edits the number, giving "01235".
    click(1012);
    EXPECT_EQ(seams.boxes().size(), 1u);
    EXPECT_EQ(seams.sounds(), std::vector<int>{138});
    EXPECT_EQ(text(kNumberBox), "01235");
}

TEST_F(MainWindow, RefusedNumbersShowTheirVerdictWithTheWarningSound)
{
    open("0.11");
    registerLine();
    struct Case {
        const char* number;
        const char* text;
    } cases[] = {{"", "请输入对方电话号码"}, {"13912345678", "手机请在号码前加0"}, {"0123", "话费余额不足.请充值"}};
    for (const auto& c : cases) {
        seams.clear();
        type(c.number);
        click(kCall);
        EXPECT_EQ(text(kStatusLine), lit(c.text)) << c.number;
        // Every refusal plays the same warning sound and leaves the typed text untouched, and no
        // call is created in any case.
        EXPECT_EQ(seams.sounds(), std::vector<int>{151});
        EXPECT_EQ(text(kNumberBox), c.number);
    }
    EXPECT_TRUE(calls("sipxCallCreate").empty());
    EXPECT_EQ(w->inCall(), 0);
}

TEST_F(MainWindow, ACallIsPlacedRungAnsweredTimedAndEndedByTheFarEnd)
{
    // The CRLF layout matters because the file is compared byte for byte after the call.
    write("Call.xml", "<CallLog>\r\n<audio a11=\"0\" a22=\"0\" a33=\"0\"/>\r\n</CallLog>");
    open();
    registerLine();
    EXPECT_EQ(text(kStatusLine), lit("成功登陆.请输入呼叫号码"));
    fake.clearCalls();
    type("0123");
    click(kCall);
    // The new Call element goes first inside CallLog, ahead of the audio element, carrying the
    // number and the account id.
    EXPECT_EQ(read("Call.xml"),
              "<CallLog>\r\n<Call dallnum=\"0123\" userr=\"80012345\" lx=\"a\"/>\r\n"
              "<audio a11=\"0\" a22=\"0\" a33=\"0\"/>\r\n</CallLog>");
    EXPECT_EQ(w->controlAs<QComboBox>(kNumberBox)->count(), 1);
    // The handles are read from the fake, so the expected texts do not hard-code handle values.
    const std::string line = std::to_string(fake.lastLine()), call = std::to_string(fake.lastCall());
    // The exact order is input device, output device (both from the hand-over), call creation on
    // the line, and a connect to sip:<number>@<server>.
    EXPECT_EQ(fake.callTexts(),
              (std::vector<std::string>{
                  "sipxAudioSetInputDevice(1, \"Mic\", 0)",
                  "sipxAudioSetOutputDevice(1, \"Speakers\", 0)",
                  "sipxCallCreate(1, " + line + ", out)",
                  "sipxCallConnect(" + call + ", \"sip:0123@10.0.0.1:5060\", 0, null, 1, {24,1,1,1,1,0}, null)",
              }));
    EXPECT_EQ(text(kStatusLine), lit("正在呼叫:") + "0123");
    EXPECT_EQ(seams.sounds(), std::vector<int>{164});
    EXPECT_EQ(w->inCall(), 1);

    // A press while inCall() is 1 creates no second call, which the single sipxCallCreate
    // confirms.
    click(kCall); // a second press during the call does nothing
    EXPECT_EQ(calls("sipxCallCreate").size(), 1u);

    // Ringing shows the call-quality help button, and the disconnect below hides it again.
    fire(SIPX_CALLSTATE_ALERTING);
    EXPECT_EQ(text(kStatusLine), lit("对方正在震铃"));
    EXPECT_TRUE(w->control(kQualityHelp)->isVisible());

    fire(SIPX_CALLSTATE_CONNECTED);
    EXPECT_EQ(text(kStatusLine), lit("呼叫成功,开始通话"));
    // At 984 ms the duration may read either 0 or 1 second, depending on where the ticks fall, so
    // both are accepted.
    clock.advance(984);
    EXPECT_TRUE(text(kDurationText) == "00:00:00" || text(kDurationText) == "00:00:01") << text(kDurationText);
    // The total advance is 3601 s; with ticks at x.456 s the last one before the end is at
    // 3600.456 s, which shows 01:00:00.
    clock.advance(3601 * 1000 - 984); // the last tick is at 3600.456 s
    EXPECT_EQ(text(kDurationText), "01:00:00");

    seams.clear();
    fire(SIPX_CALLSTATE_DISCONNECTED);
    EXPECT_EQ(seams.sounds(), std::vector<int>{153});
    EXPECT_EQ(text(kStatusLine), lit("通话已经结束"));
    EXPECT_EQ(w->inCall(), 0);
    EXPECT_FALSE(w->control(kQualityHelp)->isVisible());
    // Three seconds after the far end hung up the balance is still unqueried; the fourth second
    // makes the 4 s wait that triggers exactly one query.
    clock.advance(3000);
    EXPECT_EQ(text(kDurationText), "01:00:00") << "the last talk time stays";
    EXPECT_EQ(text(kNumberBox), "0123");
    EXPECT_EQ(balanceQueries, 0);
    clock.advance(1000);
    waitForBalance(1);
    EXPECT_EQ(balanceQueries, 1);
    EXPECT_EQ(text(kBalanceText), "7.77");
    EXPECT_EQ(w->balance(), "7.77");
    // The expectation is that a call ended by the far end gets no sipxCallDestroy, unlike a
    // hang-up from the window.
    EXPECT_TRUE(calls("sipxCallDestroy").empty()) << "a call the far end ended is not destroyed";
}

TEST_F(MainWindow, HangUpClearsTheTexts)
{
    open();
    registerLine();
    placeCall("0123");
    const SIPX_CALL call = w->session().handles.mainCall;
    fire(SIPX_CALLSTATE_CONNECTED);
    clock.advance(2000);
    fake.clearCalls();
    click(kHangUp);
    // A hang-up holds the call, destroys it and then stops recording, in that order, and
    // afterwards clears the status, duration and number texts.
    EXPECT_EQ(fake.callTexts(),
              (std::vector<std::string>{
                  "sipxCallHold(" + std::to_string(call) + ", 1)",
                  "sipxCallDestroy(&" + std::to_string(call) + ")",
                  "sipxCallAudioRecordFileStop(0)",
              }));
    EXPECT_EQ(text(kStatusLine), "");
    EXPECT_EQ(text(kDurationText), "");
    EXPECT_EQ(text(kNumberBox), "");
    EXPECT_EQ(seams.sounds(), std::vector<int>{145});
    EXPECT_EQ(w->inCall(), 0);
    EXPECT_FALSE(w->timerActive(kCallTimer));
    // The balance query follows a hang-up after the same 4 s wait as a far-end end.
    clock.advance(4000);
    waitForBalance(1);
    EXPECT_EQ(balanceQueries, 1);
}

TEST_F(MainWindow, TwoCallEndsWithinFourSecondsGiveOneQuery)
{
    open();
    registerLine();
    placeCall("0123");
    fire(SIPX_CALLSTATE_DISCONNECTED); // the far end ends the first call at T
    clock.advance(1000);
    placeCall("0124");
    clock.advance(1000);
    fire(SIPX_CALLSTATE_DISCONNECTED); // and the second at T+2 s
    // The 4 s wait restarts at the second end, T+2 s, so at T+5.5 s only 3.5 s have passed and
    // nothing is queried; at T+6 s the one-shot timer fires once.
    clock.advance(3500);               // T+5.5 s: the wait began again at T+2 s
    EXPECT_TRUE(w->timerActive(kBalanceTimer));
    EXPECT_EQ(balanceQueries, 0);
    clock.advance(500);
    EXPECT_FALSE(w->timerActive(kBalanceTimer)) << "one-shot";
    waitForBalance(1);
    EXPECT_EQ(balanceQueries, 1);
    EXPECT_EQ(text(kBalanceText), "7.77");
}

TEST_F(MainWindow, DialPadSendsTonesDuringACallAndKeySoundsOtherwise)
{
    open();
    registerLine();
    // Without a call, a dial-pad key plays its key sound and sends no tone.
    click(1012);
    EXPECT_EQ(seams.sounds(), std::vector<int>{138});
    EXPECT_TRUE(calls("sipxCallStartTone").empty());

    placeCall("0123");
    const std::string call = std::to_string(w->session().handles.mainCall);
    // Two presses 50 ms apart each start a tone, but only one stop follows, 100 ms after the
    // second press: at 149 ms in total nothing has stopped, and at 150 ms one stop arrives.
    click(1012);
    clock.advance(50);
    click(1012);
    clock.advance(99);
    EXPECT_TRUE(calls("sipxCallStopTone").empty());
    clock.advance(1);
    // Key "5" sends tone 5; in a call no key sounds are played, yet the digits still reach the
    // box.
    EXPECT_EQ(calls("sipxCallStartTone"), (std::vector<std::string>(2, "sipxCallStartTone(" + call + ", 5, 1, 1)")));
    EXPECT_EQ(calls("sipxCallStopTone"), std::vector<std::string>{"sipxCallStopTone(" + call + ")"});
    EXPECT_TRUE(seams.sounds().empty());
    EXPECT_EQ(text(kNumberBox), "012355");

    // 1017 and 1019 are the "*" and "#" keys, which send tones 10 and 11 and append their
    // characters.
    click(1017);
    click(1019);
    clock.advance(100);
    EXPECT_EQ(calls("sipxCallStartTone").at(2), "sipxCallStartTone(" + call + ", 10, 1, 1)");
    EXPECT_EQ(calls("sipxCallStartTone").at(3), "sipxCallStartTone(" + call + ", 11, 1, 1)");
    EXPECT_EQ(text(kNumberBox), "012355*#");
}

TEST_F(MainWindow, KeyboardFilterPassesDigitsWithTheirSoundsAndSwallowsTheRest)
{
    open();
    registerLine();
    QWidget* edit = w->controlAs<QComboBox>(kNumberBox)->lineEdit();
    QApplication::setActiveWindow(w.get());
    edit->setFocus();
    // The focused widget is the combo box, the edit's focus proxy, and is kept for the Tab check
    // below.
    QWidget* focus = QApplication::focusWidget(); // the combo box, the edit's focus proxy
    ASSERT_NE(focus, nullptr);
    QTest::keyClicks(edit, "0a9");
    QTest::keyClick(edit, Qt::Key_Tab);
    QTest::keyClick(edit, Qt::Key_Asterisk, Qt::ShiftModifier); // Shift+8
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClick(edit, Qt::Key_Left);
    QTest::keyClick(edit, Qt::Key_1, Qt::KeypadModifier);
    QTest::keyClick(edit, Qt::Key_Escape);
    // Trace: "0a9" gives "09" with 'a' swallowed; Shift+8 adds "*" for "09*"; Backspace gives
    // "09"; Left puts the caret after 0; keypad 1 lands there for "019", with five sounds in all.
    EXPECT_EQ(text(kNumberBox), "019"); // the keypad 1 went in at the caret, moved left
    EXPECT_EQ(seams.sounds(), (std::vector<int>{143, 142, 141, 148, 134}));
    EXPECT_EQ(QApplication::focusWidget(), focus) << "Tab does not move the focus";
    EXPECT_TRUE(w->isVisible()) << "Escape does not close the window";
    EXPECT_TRUE(calls("sipxCallStartTone").empty());

    // Enter places the call: with an empty box, the empty verdict.
    seams.clear();
    // The box is emptied directly, so Return reaches the empty-number refusal.
    w->setItemText(kNumberBox, "");
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(text(kStatusLine), lit("请输入对方电话号码"));
    EXPECT_EQ(seams.sounds(), std::vector<int>{151});
}

TEST_F(MainWindow, HistoryShowsTheAccountsTwentyNewestAndClearsForEveryAccount)
{
    std::string xml = "<CallLog>\r\n";
    // The loop writes 25 entries for the account, 01124 down to 01100 with the newest first, plus
    // an entry for another account after each i divisible by 3 (i < 30 always holds here).
    for (int i = 24; i >= 0; --i) {
        xml += "<Call dallnum=\"01" + std::to_string(100 + i) + "\" userr=\"80012345\" lx=\"a\"/>\r\n";
        if (i % 3 == 0 && i < 30)
            xml += "<Call dallnum=\"0999\" userr=\"other\" lx=\"0\"/>\r\n";
    }
    xml += "<audio a11=\"1\" a22=\"1\" a33=\"1\"/>\r\n</CallLog>";
    write("Call.xml", xml);
    open();
    auto* box = w->controlAs<QComboBox>(kNumberBox);
    // Only the account's 20 newest entries are listed, 01124 through 01105; the other account's
    // entries are left out.
    ASSERT_EQ(box->count(), 20);
    EXPECT_EQ(box->itemText(0), "01124");
    EXPECT_EQ(box->itemText(19), "01105");

    registerLine();
    // Clearing removes every Call element, the other account's included, and keeps the audio
    // element.
    click(kClearHistory);
    EXPECT_EQ(box->count(), 0);
    EXPECT_EQ(read("Call.xml"), "<CallLog>\r\n<audio a11=\"1\" a22=\"1\" a33=\"1\"/>\r\n</CallLog>");
    EXPECT_EQ(seams.sounds(), std::vector<int>{148});
}

TEST_F(MainWindow, BackspaceDeletesAndClearsTheStatusOnTheLastCharacter)
{
    open();
    registerLine();
    type("0");
    // The status is set to "x" so the test can see that deleting the last character also clears
    // it.
    w->setItemText(kStatusLine, "x");
    click(kBackspace);
    EXPECT_EQ(text(kNumberBox), "");
    EXPECT_EQ(text(kStatusLine), "");
    EXPECT_EQ(seams.sounds(), std::vector<int>{148});
}

TEST_F(MainWindow, HangUpEndsACallEvenAfterTheLineLostItsRegistration)
{
    open();
    registerLine();
    placeCall("0123");
    // The line loses its registration while the call is still in progress.
    fake.fireLineEvent(fake.lastLine(), SIPX_LINESTATE_REGISTER_FAILED);
    drain();
    EXPECT_EQ(text(kStatusLine), lit("注册服务器失败"));
    seams.clear();
    click(kHangUp);
    // With a call in progress the hang-up skips the guard: no box, one destroy, the hang-up sound.
    EXPECT_TRUE(seams.boxes().empty());
    EXPECT_EQ(calls("sipxCallDestroy").size(), 1u);
    EXPECT_EQ(seams.sounds(), std::vector<int>{145});

    // With no call in progress the guard applies.
    seams.clear();
    click(kHangUp);
    EXPECT_EQ(seams.boxes().size(), 1u);
    EXPECT_EQ(calls("sipxCallDestroy").size(), 1u);
}

TEST_F(MainWindow, ServicePagesOpenAfterRegistration)
{
    // The base is restored at the end of the test so later tests see the default.
    service::setServiceBase("http://svc.example");
    open();
    registerLine();
    click(kPageAccount);
    click(kPageCallback);
    click(kPageUserLogin);
    click(kPageUserLoginMa);
    // Each page is the service base followed by its own fixed .php path, and each click plays the
    // same sound.
    EXPECT_EQ(seams.urls(),
              (std::vector<std::string>{"http://svc.example/acct.php", "http://svc.example/callback.php",
                                        "http://svc.example/userlogin.php", "http://svc.example/userloginma.php"}));
    EXPECT_EQ(seams.sounds(), (std::vector<int>(4, 148)));
    service::setServiceBase(VELKOR_SERVICE_BASE_DEFAULT);
}

TEST_F(MainWindow, ArmedRecordingStartsAtTheAnswerNamedByLocalTimeAndNumber)
{
    open();
    registerLine();
    placeCall("0123");
    fire(SIPX_CALLSTATE_CONNECTED); // not armed: nothing recorded
    // Arming after the answer leaves the current call unrecorded; only the next answer starts a
    // recording.
    click(kRecordBox);              // arms the next call only
    EXPECT_TRUE(calls("sipxCallAudioRecordFileStart").empty());
    click(kHangUp);

    placeCall("0123");
    fire(SIPX_CALLSTATE_CONNECTED);
    // The expected stamp is built from the same clock the window reads, formatted as year, month,
    // day, hour and minute.
    const std::time_t t = ui::calendarNow();
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d年%02d月%02d日%02d点%02d分", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min);
    // The file lies in the Record folder of the current directory and is named by the stamp
    // followed by the dialled number.
    const std::string path = ui::fromQ(QDir::currentPath()) + "/Record/" + lit(stamp) + "0123";
    EXPECT_EQ(calls("sipxCallAudioRecordFileStart"),
              std::vector<std::string>{"sipxCallAudioRecordFileStart(" + std::to_string(w->session().handles.mainCall) +
                                       ", \"" + path + ".wav\")"});
    EXPECT_TRUE(QDir(QStringLiteral("Record")).exists()) << "the folder is made when missing";

    // A second call in the same minute keeps the first file.
    write((gbk::toUtf8(path).text + ".wav").c_str(), "RIFF");
    click(kHangUp);
    placeCall("0123");
    fire(SIPX_CALLSTATE_CONNECTED);
    EXPECT_EQ(calls("sipxCallAudioRecordFileStart").back(),
              "sipxCallAudioRecordFileStart(" + std::to_string(w->session().handles.mainCall) + ", \"" + path +
                  "(2).wav\")");
}

TEST_F(MainWindow, MetersShowTruncatedEnergiesOnceRegistered)
{
    open();
    // Energies of 37.9 and 120.0 are expected to show as 37 (cut down) and 100, the meter's upper
    // bound.
    fake.setEnergies(37.9, 120.0);
    // 200 ms pass before registration and the meters stay at 0.
    clock.advance(200);
    EXPECT_EQ(w->controlAs<QProgressBar>(kInputMeter)->value(), 0) << "no meters before registration";
    registerLine();
    // The meters read the energies 50 ms after registration.
    clock.advance(50);
    EXPECT_EQ(w->controlAs<QProgressBar>(kInputMeter)->value(), 37);
    EXPECT_EQ(w->controlAs<QProgressBar>(kOutputMeter)->value(), 100);
}

TEST_F(MainWindow, EngineReportsShowTheirStatusSoundMetersAndTexts)
{
    open();
    fake.setEnergies(37.9, 0);
    struct Case {
        int32_t lineState;
        const char* status;
        int sound;
        int meterAt50ms; // the meters start with a registration only
    } cases[] = {
        {SIPX_LINESTATE_REGISTER_FAILED, "注册服务器失败", 151, 0},
        {SIPX_LINESTATE_REGISTERED, "成功登陆.请输入呼叫号码", 152, 37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        seams.clear();
        fake.fireLineEvent(fake.lastLine(), c.lineState);
        drain();
        EXPECT_EQ(text(kStatusLine), lit(c.status));
        EXPECT_EQ(seams.sounds(), std::vector<int>{c.sound});
        // After either line event the meter still reads 0 at 49 ms; at 50 ms it shows the energy
        // only when the event was a successful registration.
        clock.advance(49);
        EXPECT_EQ(w->controlAs<QProgressBar>(kInputMeter)->value(), 0);
        clock.advance(1);
        EXPECT_EQ(w->controlAs<QProgressBar>(kInputMeter)->value(), c.meterAt50ms);
    }

    // A text of the engine: a box on the main window, captioned with the program's name.
    seams.clear();
    // A text from the engine becomes a box on the main window, with the program name as caption.
    fake.fireText(lit("你好"));
    drain();
    ASSERT_EQ(seams.boxes().size(), 1u);
    EXPECT_EQ(seams.boxes()[0].text, lit("你好"));
    EXPECT_EQ(seams.boxes()[0].caption, "Velkor");
}

TEST_F(MainWindow, MicrophoneSliderAndMuteBoxesGoToTheEngine)
{
    open();
    fake.clearCalls();
    auto* mic = w->controlAs<QSlider>(kMicSlider);
    // Three positions give only two volume calls: position 1 sends 98 and position 100 sends -1,
    // so a higher position means a lower input volume.
    mic->setValue(0);
    mic->setValue(1);
    mic->setValue(100);
    // The mute boxes toggle: the first click on the microphone mutes it, the second unmutes it.
    click(kMicMute);
    click(kSpeakerMute);
    click(kMicMute);
    EXPECT_EQ(fake.callTexts(),
              (std::vector<std::string>{
                  "sipxAudioSetInputVolume(1, 98)",
                  "sipxAudioSetInputVolume(1, -1)", // the engine takes it as 0
                  "sipxAudioMuteInput(1, 1)",
                  "sipxAudioMuteOutput(1, 1)",
                  "sipxAudioMuteInput(1, 0)",
              }));
}

TEST_F(MainWindow, SpeakerSliderSetsMasterAndWaveOutputVolumes)
{
    using namespace velkor::audio;
    // The in-memory mixer has a speakers destination with a master volume control and a wave-out
    // source with a PCM volume control, each with two channels.
    auto mem = std::make_shared<MemoryMixer>();
    const unsigned dev = mem->addDevice();
    const auto speakers = mem->addDestination(dev, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, 2, "Speakers");
    const auto wave = mem->addSource(speakers, MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, 2, "Wave");
    MemoryMixer::NewControl volume;
    volume.name = "Master Volume";
    mem->addControl(speakers, volume);
    volume.name = "PCM Volume";
    mem->addControl(wave, volume);
    const std::uint32_t master = mem->controlId(speakers, MIXERCONTROL_CONTROLTYPE_VOLUME);
    const std::uint32_t waveVolume = mem->controlId(wave, MIXERCONTROL_CONTROLTYPE_VOLUME);
    using V = std::vector<std::uint32_t>;
    setMixerApi(mem);
    open();
    // The master starts at 45535, which is 65535 minus the speaker slider's starting 20000 seen in
    // the first test.
    EXPECT_EQ(mem->values(dev, master), (V{45535, 45535}));
    EXPECT_EQ(mem->values(dev, waveVolume), (V{55535, 55535}));
    auto* slider = w->controlAs<QSlider>(kSpeakerSlider);
    struct Case {
        int position;
        std::uint32_t volume;
    } cases[] = {{65535, 0}, {0, 65535}, {1000, 64535}};
    for (const auto& c : cases) {
        slider->setValue(c.position);
        EXPECT_EQ(mem->values(dev, master), (V{c.volume, c.volume})) << c.position;
        EXPECT_EQ(mem->values(dev, waveVolume), (V{c.volume, c.volume})) << c.position;
    }
    // The window is destroyed while mem is still the mixer API, and only then is the API cleared.
    w.reset();
    setMixerApi(nullptr);
}

TEST_F(MainWindow, ClosingDuringACallHoldsAndDestroysItAndEndsTheSession)
{
    open();
    registerLine();
    placeCall("0123");
    const std::string call = std::to_string(w->session().handles.mainCall);
    // With the meter timer stopped, nothing it does can come between the shutdown calls that are
    // checked by position.
    w->killTimer(kMeterTimer);
    w->close();
    w.reset();
    const auto texts = fake.callTexts();
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts[0], "sipxCallHold(" + call + ", 1)");
    EXPECT_EQ(texts[1], "sipxCallDestroy(&" + call + ")");
    // rfind with position 0 is a prefix test: the listener removal must be for instance 1.
    EXPECT_EQ(texts[2].rfind("sipxEventListenerRemove(1", 0), 0u);
    EXPECT_EQ(texts[3], "sipxLineRegister(" + std::to_string(fake.lastLine()) + ", 0)");
    EXPECT_EQ(texts[4], "sipxUnInitialize(1, 1)");
}

// ---------------------------------------------------------------------------
// What a user meets: the number typed is the number dialled, the history's
// image only for a number from the list, readable failures, named controls.

namespace {

// This fixture adds helpers for using the number box the way a person does.
struct NumberBox : MainWindow {
    QComboBox* box() const { return w->controlAs<QComboBox>(kNumberBox); }
    QLineEdit* edit() const { return box()->lineEdit(); }
    void focusNumberBox()
    {
        QApplication::setActiveWindow(w.get());
        edit()->setFocus();
    }
    // Picks a history entry the way a user does: opens the list, clicks the item.
    void pick(int row)
    {
        box()->showPopup();
        QAbstractItemView* view = box()->view();
        ASSERT_TRUE(view->isVisible());
        // The item is clicked at its centre, in the list's viewport coordinates.
        const QRect r = view->visualRect(view->model()->index(row, 0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, r.center());
        drain();
    }
    std::string dialled() const
    {
        const auto connects = calls("sipxCallConnect");
        if (connects.empty())
            return {};
        const std::string& c = connects.back();
        const auto from = c.find("\"sip:") + 5;
        return c.substr(from, c.find('@') - from);
    }
};

const char* kHistory = "<CallLog>\r\n<Call dallnum=\"0123456\" userr=\"80012345\" lx=\"a\"/>\r\n"
                       "<Call dallnum=\"0755\" userr=\"80012345\" lx=\"a\"/>\r\n"
                       "<audio a11=\"0\" a22=\"0\" a33=\"0\"/>\r\n</CallLog>";

} // namespace

TEST_F(NumberBox, TheNumberDialledIsTheNumberTypedWithNoCompletionFromTheHistory)
{
    write("Call.xml", kHistory);
    open();
    registerLine();
    focusNumberBox();
    QTest::keyClicks(edit(), "0123");
    EXPECT_EQ(text(kNumberBox), "0123");
    EXPECT_FALSE(edit()->hasSelectedText()) << "no completion selected after the typed digits";
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "no completion list";
    QTest::keyClick(edit(), Qt::Key_Return);
    EXPECT_EQ(dialled(), "0123");
    // The typed number, not a longer history entry that begins with it, is recorded first in
    // Call.xml.
    EXPECT_EQ(read("Call.xml").rfind("<CallLog>\r\n<Call dallnum=\"0123\" userr=\"80012345\" lx=\"a\"/>", 0), 0u);
    EXPECT_EQ(text(kStatusLine), lit("正在呼叫:") + "0123");

    // Typed after a hang-up, the prefix of a longer entry is still just the prefix;
    // backspacing over it leaves what is left, with nothing added.
    click(kHangUp);
    focusNumberBox();
    // "07" is a prefix of the entry "0755"; Backspace must leave "0", with no completion added.
    QTest::keyClicks(edit(), "07");
    QTest::keyClick(edit(), Qt::Key_Backspace);
    EXPECT_EQ(text(kNumberBox), "0");
    QTest::keyClicks(edit(), "7551");
    EXPECT_EQ(text(kNumberBox), "07551");
    click(kCall);
    EXPECT_EQ(dialled(), "07551");
}

TEST_F(NumberBox, PickingAnEntryFromTheListFillsTheBoxAndDialsIt)
{
    write("Call.xml", kHistory);
    open();
    registerLine();
    pick(0);
    EXPECT_EQ(text(kNumberBox), "0123456");
    focusNumberBox();
    QTest::keyClick(edit(), Qt::Key_Return);
    EXPECT_EQ(dialled(), "0123456");
}

TEST_F(NumberBox, TheHistoryImageShowsOnlyForANumberFromTheList)
{
    write("Call.xml", kHistory);
    open();
    registerLine();
    // An index of -1 means no list entry is current, so no history image shows.
    EXPECT_EQ(box()->currentIndex(), -1);
    pick(1);
    EXPECT_EQ(box()->currentIndex(), 1) << "an entry from the list shows its image";
    EXPECT_FALSE(box()->itemIcon(1).isNull());

    focusNumberBox();
    QTest::keyClicks(edit(), "9");
    // Picking row 1 gives "0755" with the caret at the end; typing 9 makes "07559" and drops the
    // current index.
    EXPECT_EQ(text(kNumberBox), "07559");
    EXPECT_EQ(box()->currentIndex(), -1) << "typed on: no image";
    EXPECT_EQ(edit()->cursorPosition(), 5) << "the caret stays after the typed digit";

    pick(0);
    click(kBackspace);
    EXPECT_EQ(box()->currentIndex(), -1) << "backspace button";
    pick(0);
    // After picking "0123456", dial-pad key 1012 appends "5", giving "01234565" with no current
    // entry.
    click(1012);
    EXPECT_EQ(text(kNumberBox), "01234565");
    EXPECT_EQ(box()->currentIndex(), -1) << "dial pad";

    // A call to a picked entry, then hang-up: the empty box has no image.
    pick(0);
    click(kCall);
    EXPECT_EQ(dialled(), "0123456");
    click(kHangUp);
    EXPECT_EQ(text(kNumberBox), "");
    EXPECT_EQ(box()->currentIndex(), -1);
    focusNumberBox();
    QTest::keyClicks(edit(), "01");
    EXPECT_EQ(box()->currentIndex(), -1);
    EXPECT_EQ(text(kNumberBox), "01");
}

TEST_F(MainWindow, AFailedStartShowsItsBoxOnTheShownWindowAndTellsTheCauseOnStandardError)
{
    struct Shown {
        std::string text, caption;
        QWidget* owner;
        bool ownerVisible;
    };
    std::vector<Shown> shown;
    // The seam records each box's owner and whether that owner was already visible when the box
    // appeared.
    ui::seams().messageBox = [&](QWidget* owner, const std::string& text, const std::string& caption, unsigned) {
        shown.push_back({text, caption, owner, owner && owner->isVisible()});
        return ui::kIdOk;
    };
    // The engine's initialisation fails, so the window's start fails during open.
    fake.setResult("sipxInitialize", SIPX_RESULT_FAILURE);
    testing::internal::CaptureStderr();
    open();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, lit("程序启动失败!"));
    EXPECT_EQ(shown[0].caption, "Velkor");
    EXPECT_EQ(shown[0].owner, w.get());
    EXPECT_TRUE(shown[0].ownerVisible) << "shown once the window is, to be centred on it";
    EXPECT_EQ(err.rfind("velkor: the SIP session could not start: ", 0), 0u) << err;
    // The cause is written as exactly one line on standard error.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Either cause is accepted because it depends on whether UDP port 14500 is already in use on
    // the machine running the test.
    EXPECT_TRUE(err.find("UDP port 14500 is in use") != std::string::npos ||
                err.find("the telephony engine did not start") != std::string::npos)
        << err;
}

TEST(StartFailure, NamesTheHolderOfTheSipPort)
{
    // A UDP socket is bound to loopback with port 0, and getsockname reads back the port the
    // system chose.
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);

    const PortUse use = udpPortUse(port);
    EXPECT_TRUE(use.inUse);
    // The holder text names this very process by its pid.
    EXPECT_NE(use.holder.find("(pid " + std::to_string(::getpid()) + ")"), std::string::npos) << use.holder;

    test::SeamRecorder seams;
    tel::FakeSipx fake;
    tel::ScopedSipxApi use1{fake};
    tel::SessionHost host;
    tel::SipSession session(host, [](std::function<void()>) {});
    EXPECT_EQ(startFailureCause(session, port),
              "the SIP session could not start: UDP port " + std::to_string(port) + " is in use by " + use.holder);
    ::close(s);
    // Once the socket is closed the port is free, so the cause moves on to the engine checks.
    EXPECT_FALSE(udpPortUse(port).inUse);
    EXPECT_EQ(startFailureCause(session, port), "the SIP session could not start: the telephony engine did not start")
        << "the fake engine lists devices without an instance: it is there";
    // A failing output-device count is reported as an engine that could not be loaded.
    fake.setResult("sipxAudioGetNumOutputDevices", SIPX_RESULT_FAILURE);
    EXPECT_EQ(startFailureCause(session, port),
              "the SIP session could not start: the telephony engine (velkor-engine.so) could not be loaded");
    // With an instance set, the cause names the refused line's URI, built from the user and the
    // server.
    session.handles.instance = 1;
    session.account.sipUser = "7001";
    session.account.sipServer = "10.0.0.1:5060";
    EXPECT_EQ(startFailureCause(session, port),
              "the SIP session could not start: the engine refused the line "
              "sip:7001@10.0.0.1:5060");
    session.handles.instance = 0;
}

TEST_F(MainWindow, ServicePagesOpenInTheProgramsOwnWindowWhenTheDesktopHasNoBrowser)
{
    std::vector<std::pair<QWidget*, std::string>> pages;
    // The stub records the owner and URL of each page opened in the program's own window and
    // reports success.
    ui::setPageWindow([&](QWidget* owner, const std::string& url) {
        pages.emplace_back(owner, url);
        return true;
    });
    service::setServiceBase("http://svc.example");
    open();
    registerLine();
    click(kPageAccount);
    drain();
    EXPECT_TRUE(pages.empty()) << "the desktop's browser opened it";

    // With the shell failing, the fallback runs only after drain, because the shell's answer
    // arrives later.
    seams.failShell();
    click(kPageCallback);
    EXPECT_TRUE(pages.empty()) << "the shell answers later";
    drain();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].first, w.get());
    EXPECT_EQ(pages[0].second, "http://svc.example/callback.php");

    // A folder no file manager opens is told on standard error.
    testing::internal::CaptureStderr();
    // A folder that no file manager opens is reported on standard error and never goes to the page
    // window.
    click(kRecordFolder);
    drain();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("velkor: no file manager could open the folder ", 0), 0u) << err;
    EXPECT_NE(err.find("/Record\n"), std::string::npos) << err;
    EXPECT_EQ(pages.size(), 1u);

    // Without a page window of the program's own, the page's failure is told.
    ui::setPageWindow({});
    testing::internal::CaptureStderr();
    click(kPageUserLogin);
    drain();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "velkor: no web browser could open http://svc.example/userlogin.php\n");
    service::setServiceBase(VELKOR_SERVICE_BASE_DEFAULT);
}

TEST_F(MainWindow, CaptionlessControlsSayWhatTheyAreInChinese)
{
    open();
    const std::vector<std::pair<int, const char*>> named = {
        {kSpeakerSlider, "扬声器音量"},
        {kMicSlider, "麦克风音量"},
        {kOutputMeter, "扬声器音量指示(对方的声音)"},
        {kInputMeter, "麦克风音量指示(您的声音)"},
        {kSpeakerMute, "扬声器静音"},
        {kMicMute, "麦克风静音"},
        {kNumberBox, "对方电话号码"},
        {kBackspace, "删除号码的最后一位"},
        {kQualityHelp, "通话音质问题的帮助"},
        {kMultiParty, "多方通话"},
        {kPageUserLoginMa, "充值(打开网页)"},
        {kClearHistory, "清除通话记录"},
        {kPageAccount, "帐户信息(打开网页)"},
        {kPageCallback, "回拨(打开网页)"},
        {kPageUserLogin, "用户中心(打开网页)"},
        {kAudioSettings, "音频设备设置"},
        {kRecordFolder, "打开录音文件夹"},
        {kCall, "呼叫"},
        {kHangUp, "挂断"},
        {1008, "拨号键 1"},
        {1911, "拨号键 4"},
        {1017, "拨号键 *"},
        {1018, "拨号键 0"},
        {1019, "拨号键 #"},
    };
    // Each control's tooltip and accessible name must both equal its name; every control except
    // the number box, which holds the typed number, keeps an empty caption.
    for (const auto& [id, name] : named) {
        QWidget* c = w->control(id);
        EXPECT_EQ(c->toolTip(), QString::fromUtf8(name)) << id;
        EXPECT_EQ(c->accessibleName(), QString::fromUtf8(name)) << id;
        if (id != kNumberBox) {
            EXPECT_EQ(text(id), "") << id << ": the captions stay empty (the skin gives the faces)";
        }
    }
    EXPECT_EQ(text(kRecordBox), lit("录音"));
    EXPECT_TRUE(w->control(kRecordBox)->toolTip().isEmpty()) << "a control with a caption keeps just that";
}
