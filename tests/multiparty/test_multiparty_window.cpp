// The multi-party window with the fake engine: dial checks, leg events from the
// engine's thread, talk times on the virtual clock, hang-up and closing; and
// its opening from the main window's button.
#include "multiparty/multiparty_window.h"

#include "phone/main_window.h"
#include "platform/gbk.h"
#include "platform/ui/text.h"
#include "platform/ui/virtual_clock.h"
#include "tests/support/window_fixture.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>

using namespace velkor;
using namespace velkor::multiparty;
using gbk::lit;
using test::drain;

namespace {

struct MultiParty : test::SessionWindowTest {
    std::string balance = "5";
    std::unique_ptr<cduoren1> w;

    void SetUp() override
    {
        SessionWindowTest::SetUp();
        session.account.sipServer = "10.0.0.1:5060";
        session.start();
        w = std::make_unique<cduoren1>(session, [this] { return balance; });
        w->show();
        fake.clearCalls();
    }
    void TearDown() override
    {
        w.reset();
        SessionWindowTest::TearDown();
    }

    // Legs are numbered 1 to 3 and index kLegControls and the session's leg handles from 0.
    void type(int leg, const std::string& number) { w->setItemText(kLegControls[leg - 1].number, number); }
    void click(int id) { QTest::mouseClick(w->control(id), Qt::LeftButton); }
    void dial(int leg, const std::string& number)
    {
        type(leg, number);
        click(kLegControls[leg - 1].call);
    }
    std::string status(int leg) const { return w->itemText(kLegControls[leg - 1].status); }
    // A handle of 0 means the leg has no call.
    SIPX_CALL leg(int n) const { return session.handles.legs[static_cast<std::size_t>(n - 1)]; }
    void fire(int n, int32_t code)
    {
        // The event is queued on the engine's thread. drain() delivers it to the window before the
        // checks run.
        fake.fireCallEvent(leg(n), code);
        drain();
    }
    std::vector<std::string> calls(const char* name) const { return fake.callTexts(name); }
    // Handles appear as decimal text in the fake's recorded calls.
    static std::string h(SIPX_CALL handle) { return std::to_string(handle); }
};

TEST(TalkTime, ShowsHoursMinutesAndSecondsWithinADay)
{
    // The display wraps at a day: 86400 + 3600 seconds shows 01:00:00. A negative count shows all
    // zeros.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "00:00:00"},     {59, "00:00:59"},           {3600 + 61, "01:01:01"},
        {86399, "23:59:59"}, {86400 + 3600, "01:00:00"}, {-5, "00:00:00"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(talkTime(seconds), text) << seconds;
}

TEST_F(MultiParty, OpeningCreatesAConferenceAndLimitsTheNumbersTo17Bytes)
{
    const SIPX_CONF conf = session.handles.conference;
    ASSERT_NE(conf, 0u);
    w.reset();
    fake.clearCalls();
    w = std::make_unique<cduoren1>(session, [this] { return balance; });
    const SIPX_CONF second = session.handles.conference;
    EXPECT_NE(second, conf) << "a new conference at each opening";
    EXPECT_EQ(fake.callTexts(),
              (std::vector<std::string>{"sipxConferenceCreate(1, out)", "sipxConferenceHold(" + h(second) + ", 1)",
                                        "sipxConferenceUnhold(" + h(second) + ")"}));
    EXPECT_EQ(w->windowTitle(), QStringLiteral("多人通话模式(多方通话)"));
    EXPECT_EQ(w->itemText(kCall2), lit("呼 叫"));
    EXPECT_EQ(w->itemText(kHangUp2), lit("挂 断"));

    auto* edit = w->controlAs<QLineEdit>(kNumber1);
    EXPECT_TRUE(edit->font().bold());
    w->show();
    QApplication::setActiveWindow(w.get());
    edit->setFocus();
    // 20 digits are typed and only 17 are kept.
    QTest::keyClicks(edit, "01234567890123456789");
    EXPECT_EQ(w->itemText(kNumber1), "01234567890123456");
    // A Chinese character counts two bytes: eight of nine fit.
    edit->clear();
    // Nine characters committed through the input method make 18 bytes. The ninth would pass 17,
    // so eight (16 bytes) remain.
    for (QChar ch : QStringLiteral("一二三四五六七八九")) { // typed through the input method
        QInputMethodEvent e;
        e.setCommitString(ch);
        QApplication::sendEvent(edit, &e);
    }
    EXPECT_EQ(w->itemText(kNumber1), lit("一二三四五六七八"));
}

TEST_F(MultiParty, DialShowsTheRulesRefusalOrDialsTheLeg)
{
    // One case of each outcome; every case of the rules is in tests/service/test_dial_rules.cpp.
    struct Case {
        // The balance is checked before the number. An empty balance refuses even an empty number,
        // while a balance of 0.1 is enough to dial.
        const char* balance;
        std::string number;
        const char* status; // empty: dialled
    } cases[] = {
        {"", "", "话费不足"}, // the balance before the number
        {"0.1", "01234567", "号码错误"},
        {"5", "13912345678", "手机前加0"},
        {"0.1", "012345678", ""},
        {"5", "01234567890123456", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.balance) + " " + c.number);
        balance = c.balance;
        fake.clearCalls();
        seams.clear();
        dial(1, c.number);
        // A refused dial shows its status and plays sound 151. It makes no engine call and leaves
        // the leg not busy.
        if (*c.status) {
            EXPECT_EQ(status(1), lit(c.status));
            EXPECT_EQ(seams.sounds(), std::vector<int>{151});
            EXPECT_TRUE(fake.callTexts().empty());
            EXPECT_EQ(w->busy(1), 0);
            continue;
        }
        EXPECT_EQ(status(1), lit("正在呼叫"));
        EXPECT_EQ(seams.sounds(), std::vector<int>{149});
        EXPECT_EQ(w->busy(1), 1);
        EXPECT_EQ(fake.callTexts(),
                  std::vector<std::string>{"sipxConferenceAdd(" + h(session.handles.conference) + ", " +
                                           h(session.handles.line) + ", \"sip:" + c.number +
                                           "@10.0.0.1:5060\", out, 1, null, null, 1, {24,1,1,1,1,0})"});
        EXPECT_EQ(leg(1), fake.lastCall());
        // Hanging up frees leg 1 for the next case.
        click(kHangUp1);
    }
}

TEST_F(MultiParty, ABusyLegsCallButtonChangesNothing)
{
    dial(2, "012345678");
    fire(2, SIPX_CALLSTATE_ALERTING);
    EXPECT_EQ(status(2), lit("正在震铃"));
    fake.clearCalls();
    seams.clear();
    // A new number and then a zero balance change nothing while leg 2 is ringing. The busy check
    // comes before any dial rule.
    type(2, "1");
    click(kCall2);
    balance = "0";
    click(kCall2);
    EXPECT_EQ(status(2), lit("正在震铃"));
    EXPECT_TRUE(fake.callTexts().empty());
    EXPECT_TRUE(seams.sounds().empty());
    EXPECT_EQ(w->busy(2), 1);
}

TEST_F(MultiParty, LegEventsFromTheEngineThreadTakeEffectInOrderWithTheirOwnTalkTimes)
{
    dial(1, "011111111");
    dial(2, "022222222");
    dial(3, "033333333");
    const SIPX_CALL l1 = leg(1), l2 = leg(2), l3 = leg(3);
    seams.clear();
    // Queued on the engine's thread back to back; the window sees them in that order.
    fake.fireCallEvent(l1, SIPX_CALLSTATE_ALERTING);
    fake.fireCallEvent(l2, SIPX_CALLSTATE_ALERTING);
    fake.fireCallEvent(l1, SIPX_CALLSTATE_CONNECTED);
    fake.fireCallEvent(l3, SIPX_CALLSTATE_CONNECTED);
    fake.fireCallEvent(l3, SIPX_CALLSTATE_DISCONNECTED);
    drain();
    EXPECT_EQ(status(1), lit("开始通话"));
    EXPECT_EQ(status(2), lit("正在震铃"));
    EXPECT_EQ(status(3), lit("通话结束"));
    // The whole sequence gives just one sound, 153.
    EXPECT_EQ(seams.sounds(), std::vector<int>{153});
    EXPECT_EQ(w->connectTime(1), 1273000000);
    EXPECT_TRUE(w->timerActive(1));
    EXPECT_EQ(w->timerInterval(1), kTalkTimerMs);
    EXPECT_FALSE(w->timerActive(2));
    EXPECT_FALSE(w->timerActive(3));
    EXPECT_EQ((std::vector<int>{w->busy(1), w->busy(2), w->busy(3)}), (std::vector<int>{1, 1, 0}));

    // At 983 ms leg 1 still shows its connect text, because the first tick is at 984 ms.
    clock.advance(983);
    EXPECT_EQ(status(1), lit("开始通话")) << "the first tick comes after 984 ms";
    clock.advance(3000 - 983); // ticks at 984, 1968, 2952 ms
    // The ticks at 984, 1968 and 2952 ms end at a count of 2 seconds.
    EXPECT_EQ(status(1), "00:00:02");
    fire(2, SIPX_CALLSTATE_CONNECTED); // at 3 s
    // Leg 1 ticks at 3936 and 4920 ms and reaches 4 seconds. Leg 2, connected at 3000 ms, ticks at
    // 3984 and 4968 ms and reaches 1 second.
    clock.advance(1968);               // leg 1 ticks at 4920, leg 2 at 4968 ms
    EXPECT_EQ(status(1), "00:00:04");
    EXPECT_EQ(status(2), "00:00:01");
    EXPECT_EQ(status(3), lit("通话结束"));

    // The far end of leg 1 hangs up: the count stops.
    fire(1, SIPX_CALLSTATE_DISCONNECTED);
    EXPECT_EQ(status(1), lit("通话结束"));
    clock.advance(5000);
    EXPECT_EQ(status(1), lit("通话结束"));
    EXPECT_EQ(w->busy(1), 0);
    EXPECT_TRUE(calls("sipxCallDestroy").empty()) << "an ended leg is not destroyed by its event";
}

TEST_F(MultiParty, RedialingALegReleasesTheCallTheFarEndEnded)
{
    dial(1, "011111111");
    const SIPX_CALL first = leg(1);
    fire(1, SIPX_CALLSTATE_DISCONNECTED);
    fake.clearCalls();
    dial(1, "011111111");
    const auto texts = fake.callTexts();
    ASSERT_EQ(texts.size(), 2u);
    // Redialling first destroys the call the far end ended, then adds a new one, so the leg gets a
    // new handle.
    EXPECT_EQ(texts[0], "sipxCallDestroy(&" + h(first) + ")");
    EXPECT_EQ(texts[1].rfind("sipxConferenceAdd(", 0), 0u);
    EXPECT_NE(leg(1), first);
    EXPECT_EQ(status(1), lit("正在呼叫"));

    // A late event of the first call matches no leg any more.
    seams.clear();
    // The old handle no longer matches any leg, so its late event changes nothing.
    fake.fireCallEvent(first, SIPX_CALLSTATE_CONNECTED);
    drain();
    EXPECT_EQ(status(1), lit("正在呼叫"));
}

TEST_F(MultiParty, HangUpEndsTheLegInAnyState)
{
    dial(3, "033333333");
    fire(3, SIPX_CALLSTATE_CONNECTED);
    clock.advance(2000);
    const SIPX_CALL l3 = leg(3);
    fake.clearCalls();
    seams.clear();
    click(kHangUp3);
    // Hang-up holds and then destroys the call, clears the handle, status, busy flag and timer,
    // and plays sound 145.
    EXPECT_EQ(fake.callTexts(),
              (std::vector<std::string>{"sipxCallHold(" + h(l3) + ", 1)", "sipxCallDestroy(&" + h(l3) + ")"}));
    EXPECT_EQ(leg(3), 0u);
    EXPECT_EQ(status(3), "");
    EXPECT_EQ(w->busy(3), 0);
    EXPECT_FALSE(w->timerActive(3));
    EXPECT_EQ(seams.sounds(), std::vector<int>{145});

    // An idle leg: its status is cleared and the sound plays all the same.
    dial(1, "0123");
    EXPECT_EQ(status(1), lit("号码错误"));
    fake.clearCalls();
    seams.clear();
    click(kHangUp1);
    // With no call, hold and destroy still run with handle 0.
    EXPECT_EQ(fake.callTexts(), (std::vector<std::string>{"sipxCallHold(0, 1)", "sipxCallDestroy(&0)"}));
    EXPECT_EQ(status(1), "");
    EXPECT_EQ(seams.sounds(), std::vector<int>{145});
}

TEST_F(MultiParty, ClosingEndsEveryLegReleasesTheConferenceAndDetaches)
{
    dial(1, "011111111");
    dial(3, "033333333");
    fire(1, SIPX_CALLSTATE_CONNECTED);
    const SIPX_CALL l1 = leg(1), l3 = leg(3);
    const SIPX_CONF conf = session.handles.conference;
    // An event already on its way to the UI thread when the window closes.
    fake.fireCallEvent(l3, SIPX_CALLSTATE_CONNECTED);
    fake.clearCalls();
    seams.clear();
    w->close();
    w.reset();
    // Closing ends legs 1, 2 and 3 in order, including the empty leg 2 with handle 0, and then
    // destroys the conference.
    EXPECT_EQ(fake.callTexts(),
              (std::vector<std::string>{
                  "sipxCallHold(" + h(l1) + ", 1)",
                  "sipxCallDestroy(&" + h(l1) + ")",
                  "sipxCallHold(0, 1)",
                  "sipxCallDestroy(&0)",
                  "sipxCallHold(" + h(l3) + ", 1)",
                  "sipxCallDestroy(&" + h(l3) + ")",
                  "sipxConferenceDestroy(" + h(conf) + ")",
              }));
    EXPECT_EQ(session.handles.conference, 0u);
    // Every handle in the session is zeroed.
    EXPECT_EQ(session.handles.legs, (std::array<SIPX_CALL, 3>{0, 0, 0}));
    // Late events reach no handler (a window that has gone would be touched otherwise).
    drain();
    fake.fireCallEvent(l1, SIPX_CALLSTATE_DISCONNECTED);
    fake.fireCallEvent(0, SIPX_CALLSTATE_DISCONNECTED);
    drain();
    EXPECT_TRUE(seams.sounds().empty());
    // Even a slot that still named a call would lead to no window now.
    session.handles.legs[0] = l1;
    fake.fireCallEvent(l1, SIPX_CALLSTATE_DISCONNECTED);
    drain();
    EXPECT_TRUE(seams.sounds().empty());
    session.handles.legs[0] = 0;
}

TEST_F(MultiParty, EscapeAndEnterDoNotCloseTheWindowTheCloseBoxDoes)
{
    bool stillOpen = false;
    // The zero-delay timer runs the key presses inside the modal loop that runModal starts.
    // Visibility is sampled before the close ends that loop.
    QTimer::singleShot(0, w.get(), [&] {
        QApplication::setActiveWindow(w.get());
        auto* edit = w->control(kNumber2);
        edit->setFocus();
        type(2, "012345678");
        for (QWidget* target : {static_cast<QWidget*>(w.get()), edit}) {
            QTest::keyClick(target, Qt::Key_Escape);
            QTest::keyClick(target, Qt::Key_Return);
            QTest::keyClick(target, Qt::Key_Enter);
        }
        stillOpen = w->isVisible() && w->inModalRun();
        w->close();
    });
    w->runModal();
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(w->busy(2), 0) << "Enter pressed no call button";
    EXPECT_TRUE(fake.callTexts().empty());
}

// ---------------------------------------------------------------------------
// Opening from the main window's multi-party button.

struct MainWindowButton : test::MainWindowButtonsTest {
    void SetUp() override
    {
        MainWindowButtonsTest::SetUp();
        login::HandOver h;
        h.account.accountId = "80012345";
        h.account.balance = "0.50";
        h.account.sipServer = "10.0.0.1:5060";
        // The hand-over's balance of 0.50 is what the opened window's dial check will see.
        openMain(h);
    }
    void clickButton() { QTest::mouseClick(main->control(phone::kMultiParty), Qt::LeftButton); }
    static cduoren1* openWindow() { return MainWindowButtonsTest::openWindow<cduoren1>(); }
};

TEST_F(MainWindowButton, RefusesBeforeRegistrationAndDuringACall)
{
    clickButton();
    ASSERT_EQ(seams.boxes().size(), 1u);
    // Before registration the button shows a message box and plays no sound.
    EXPECT_EQ(seams.boxes()[0].text, lit("登陆服务器失败.禁止进行任何操作"));
    EXPECT_TRUE(seams.sounds().empty());

    registerLine();
    main->setItemText(phone::kNumberBox, "0123");
    QTest::mouseClick(main->control(phone::kCall), Qt::LeftButton);
    ASSERT_EQ(main->inCall(), 1);
    seams.clear();
    fake.clearCalls();
    // During a call the button does nothing at all: no box, no sound, no engine call.
    clickButton();
    EXPECT_TRUE(seams.boxes().empty());
    EXPECT_TRUE(seams.sounds().empty());
    EXPECT_TRUE(fake.callTexts().empty());
}

TEST_F(MainWindowButton, OpensModallyWithTheMainWindowsBalanceAndDetachesOnClosing)
{
    registerLine();
    std::vector<int> soundsOnOpening;
    std::string ringing, dialled;
    SIPX_CALL legCall = 0;
    // This runs inside the modal loop that clickButton starts. All checks on the open window
    // happen here, and the window is closed at the end to let clickButton return.
    QTimer::singleShot(0, main.get(), [&] {
        cduoren1* w = openWindow();
        if (!w) {
            ADD_FAILURE() << "no multi-party window";
            return;
        }
        EXPECT_EQ(w->parentWidget(), main.get());
        soundsOnOpening = seams.sounds();
        EXPECT_EQ(QApplication::activeModalWidget(), w);
        // The main window takes no input meanwhile (clicks as the window system
        // delivers them): no second window, no call.
        auto systemClick = [&](int id) {
            QWidget* button = main->control(id);
            // Clicking through the window handle goes through the window system's delivery, where
            // the modal window blocks input to the main window.
            QTest::mouseClick(main->windowHandle(), Qt::LeftButton, {},
                              button->mapTo(main.get(), button->rect().center()));
            drain();
        };
        // If a second window did open, its own modal loop would block. This timer closes it so the
        // test can go on and report the failure.
        QTimer::singleShot(0, main.get(), [w] { // were a second window to open, it would close here
            for (QWidget* t : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<cduoren1*>(t); d && d != w && d->isVisible()) {
                    ADD_FAILURE() << "a second multi-party window";
                    d->close();
                }
        });
        systemClick(phone::kMultiParty);
        main->setItemText(phone::kNumberBox, "0123456789");
        systemClick(phone::kCall);
        EXPECT_EQ(main->inCall(), 0);
        w->setItemText(kNumber2, "012345678");
        QTest::mouseClick(w->control(kCall2), Qt::LeftButton);
        dialled = w->itemText(kStatus2);
        // legs[1] is leg 2's call handle.
        legCall = main->session().handles.legs[1];
        fake.fireCallEvent(legCall, SIPX_CALLSTATE_ALERTING);
        drain();
        ringing = w->itemText(kStatus2);
        w->close();
    });
    clickButton();
    // Opening the window plays sound 148.
    EXPECT_EQ(soundsOnOpening, std::vector<int>{148});
    EXPECT_EQ(dialled, lit("正在呼叫")) << "the balance 0.50 is enough";
    EXPECT_EQ(ringing, lit("正在震铃"));
    // No multi-party window remains once it has closed.
    EXPECT_EQ(openWindow(), nullptr);
    EXPECT_EQ(fake.callTexts("sipxConferenceCreate").size(), 1u);
    EXPECT_EQ(fake.callTexts("sipxConferenceDestroy").size(), 1u);
    EXPECT_TRUE(fake.callTexts("sipxCallCreate").empty());
    // The destroy calls follow leg order, so index 1 is leg 2's call. Legs 1 and 3 had handle 0.
    EXPECT_EQ(fake.callTexts("sipxCallDestroy").at(1), "sipxCallDestroy(&" + std::to_string(legCall) + ")");
    EXPECT_EQ(main->session().handles.legs, (std::array<SIPX_CALL, 3>{0, 0, 0}));

    // A late event of the leg reaches nothing; the main window goes on.
    seams.clear();
    // The leg's late event reaches no window. The main window plays no sound and stays out of a
    // call.
    fake.fireCallEvent(legCall, SIPX_CALLSTATE_DISCONNECTED);
    drain();
    EXPECT_TRUE(seams.sounds().empty());
    EXPECT_EQ(main->inCall(), 0);
}

} // namespace
