/*
 * Exercises a template-driven Dialog: layout in dialog units, GBK text at the model side, command
 * and message dispatch by id, timers on a VirtualClock and on an off-thread look, modal runs, key
 * pre-translation, combo boxes and message-box placement. Probe records each onTimer call with the
 * virtual time, or -1 when no VirtualClock exists, and can swallow Return and Escape. Tests that
 * create a VirtualClock drive time only through advance() and deliverPending(). The real-time
 * tests pump Qt events and runPendingTasks through processEventsUntil and processEventsFor.
 */
#include "platform/ui/dialog.h"
#include "platform/ui/seams.h"
#include "platform/ui/text.h"
#include "platform/ui/virtual_clock.h"
#include "tests/support/seam_recorder.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

using namespace velkor;
using namespace velkor::ui;

namespace {

// Dialog id 7, 100 by 60 dialog units, then controls as id, kind, text, x, y, width, height and
// optional flags; control 13 carries kHidden, which the first test checks.
const DialogTemplate kTpl{
    7,
    "\xB2\xE2\xCA\xD4", // 测试
    100,
    60,
    {
        {10, Kind::PushButton, "", 4, 4, 40, 12},
        {11, Kind::CheckBox, "x", 4, 20, 40, 10},
        {12, Kind::Edit, "", 50, 4, 40, 12},
        {13, Kind::Static, "", 4, 40, 90, 8, kCentered | kHidden},
    },
};

// Dialog that records timer ticks and can swallow keys, so tests can see what the base class
// delivers.
class Probe : public Dialog {
public:
    Probe() : Dialog(kTpl) {}
    // Pairs of (virtual ms at the tick, or -1 under real time, timer id), in delivery order.
    std::vector<std::pair<std::int64_t, int>> fired;
    // Runs after the tick is recorded, so a handler that kills its own timer still leaves that
    // tick in fired.
    std::function<void(int)> onFire;
    // While true, Return and Escape are reported as handled, so neither reaches a control or the
    // base dialog's close-on-Escape.
    bool swallowEnter = true;

protected:
    void onTimer(int id) override
    {
        fired.push_back({VirtualClock::current() ? VirtualClock::current()->nowMs() : -1, id});
        if (onFire)
            onFire(id);
    }
    bool preTranslateKey(QKeyEvent* e) override
    {
        return swallowEnter && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Escape);
    }
};

} // namespace

// Each edge is rounded on its own, as x * cx / 4 to the nearest pixel. With cx = 7, control 12's
// left edge is (350 + 2) / 4 = 88 and its right edge at 90 units is (630 + 2) / 4 = 158, so its
// width is 70 px rather than a rounded 40 units.
TEST(Dialog, ControlsArePlacedInDialogUnitsFromTheFont)
{
    Probe d;
    const BaseUnits u = baseUnits(d.font());
    ASSERT_GT(u.cx, 0);
    ASSERT_GT(u.cy, 0);
    const QRect r = d.control(12)->geometry();
    EXPECT_EQ(r.x(), (50 * u.cx + 2) / 4);
    EXPECT_EQ(r.width(), (90 * u.cx + 2) / 4 - (50 * u.cx + 2) / 4);
    EXPECT_EQ(d.size(), d.mapDialogRect(0, 0, 100, 60).size());
    // Object names are made from the ids: "c" plus control id, "d" plus template id.
    EXPECT_EQ(d.control(10)->objectName(), "c10");
    EXPECT_EQ(d.objectName(), "d7");
    EXPECT_FALSE(d.control(13)->isVisibleTo(&d));
    EXPECT_EQ(d.control(99), nullptr);
    EXPECT_EQ(d.windowTitle(), QString::fromUtf8("测试"));
}

// setItemText takes GBK bytes and shows them as Unicode in the widget; itemText converts the
// widget's text back to the same bytes.
TEST(Dialog, TextsAreGbkAtTheModelSide)
{
    Probe d;
    d.setItemText(12,
                  "\xD6\xD0"
                  "a");
    EXPECT_EQ(d.controlAs<QLineEdit>(12)->text(), QString::fromUtf8("中a"));
    EXPECT_EQ(d.itemText(12),
              "\xD6\xD0"
              "a");
}

TEST(Dialog, CommandsReachTheirHandlersByControlId)
{
    Probe d;
    std::vector<int> got;
    d.onCommand(10, [&] { got.push_back(10); });
    // 111 means the handler saw the box already checked, 110 unchecked.
    d.onCommand(11, [&] { got.push_back(d.isChecked(11) ? 111 : 110); });
    QTest::mouseClick(d.control(10), Qt::LeftButton);
    QTest::mouseClick(d.control(11), Qt::LeftButton); // toggles itself before the handler
    EXPECT_EQ(got, (std::vector<int>{10, 111}));
}

// Timer 1 (984 ms) is set at 0 and never restarted, so it keeps its first due time while timer 2
// restarts around it.
TEST(Dialog, TimersRunOnTheVirtualClockInOrder)
{
    VirtualClock clock;
    Probe d;
    d.setTimer(1, 984);
    d.setTimer(2, 50);
    clock.advance(100);
    EXPECT_EQ(d.fired, (std::vector<std::pair<std::int64_t, int>>{{50, 2}, {100, 2}}));

    d.fired.clear();
    // Restarting at 100 counts the period from now, so the only tick in the next 50 ms is at 150.
    d.setTimer(2, 50); // restart, not a second timer
    d.setTimer(2, 50);
    clock.advance(50);
    EXPECT_EQ(d.fired, (std::vector<std::pair<std::int64_t, int>>{{150, 2}}));

    // Stopping inside the handler ends the timer at once.
    d.fired.clear();
    d.onFire = [&](int id) { d.killTimer(id); };
    clock.advance(2000);
    // Timer 2 fires at 200 and kills itself; timer 1 still fires at its first due time, 984, and
    // kills itself too, so nothing more fires up to 2150.
    EXPECT_EQ(d.fired, (std::vector<std::pair<std::int64_t, int>>{{200, 2}, {984, 1}}));
    EXPECT_FALSE(d.timerActive(1));
    EXPECT_FALSE(d.timerActive(2));
}

// The calendar starts at the clock's argument and moves in whole seconds: 2500 ms adds 2, and the
// half second is dropped.
TEST(Dialog, CalendarFollowsTheVirtualClock)
{
    VirtualClock clock(1000);
    EXPECT_EQ(calendarNow(), 1000);
    clock.advance(2500);
    EXPECT_EQ(calendarNow(), 1002);
}

// Passes only if deleting the window cancels its timer; a tick due at 10 would otherwise reach
// freed memory.
TEST(Dialog, TimerOfADestroyedWindowNeverFires)
{
    VirtualClock clock;
    auto* d = new Probe;
    d->setTimer(1, 10);
    delete d;
    clock.advance(100); // must not touch the freed window
    SUCCEED();
}

// Runs the UI thread's events until `done` or 5 s.
bool processEventsUntil(const std::function<bool()>& done)
{
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < end;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Ticks produced by off-thread looks reach the window only once this runs, so every pump
        // loop calls it after Qt's events.
        runPendingTasks();
        if (done())
            return true;
    }
    // One last check after the deadline, so a condition that became true during the final pass
    // still counts.
    return done();
}

// Pumps for the whole span regardless, so a count checked afterwards shows that something did not
// happen.
void processEventsFor(std::chrono::milliseconds span)
{
    for (auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        runPendingTasks();
    }
}

// A timer whose ticks are looked at off the UI thread reaches the window only
// when its look says so, never piles up behind a busy UI thread, and is never
// looked at again once stopped or once its window has gone.
TEST(Dialog, TimerLookedAtOffTheUiThreadWakesTheWindowOnlyForDueTicks)
{
    auto d = std::make_unique<Probe>();
    std::atomic<bool> due{false};
    std::atomic<int> looks{0};
    // The third argument is a look run off the UI thread each 5 ms interval; only Look::Due turns
    // a look into an onTimer call.
    d->setTimer(3, 5, [&] {
        ++looks;
        return due ? Look::Due : Look::Nothing;
    });
    ASSERT_TRUE(processEventsUntil([&] { return looks >= 10; }));
    EXPECT_TRUE(d->fired.empty());

    due = true;
    ASSERT_TRUE(processEventsUntil([&] { return d->fired.size() >= 3; }));
    for (const auto& [at, id] : d->fired)
        EXPECT_EQ(id, 3);

    // A UI thread busy for 100 ms (20 ticks) gets one tick afterwards, not twenty.
    processEventsFor(std::chrono::milliseconds(30)); // nothing left queued
    d->fired.clear();
    // 100 ms at a 5 ms interval is 20 intervals with the UI thread blocked; fired.size() of 1
    // shows the due ticks were merged.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    QCoreApplication::processEvents();
    runPendingTasks();
    EXPECT_EQ(d->fired.size(), 1u);

    // After the kill, looks must stop and ticks already queued must be dropped, which the next two
    // checks confirm.
    d->killTimer(3);
    const int afterKill = looks;
    d->fired.clear();
    processEventsFor(std::chrono::milliseconds(30));
    EXPECT_EQ(looks, afterKill);
    EXPECT_TRUE(d->fired.empty()) << "a tick of a stopped timer was delivered";

    // Started again, then the window goes with ticks on their way to it.
    d->setTimer(3, 1, [&] {
        ++looks;
        return Look::Due;
    });
    ASSERT_TRUE(processEventsUntil([&] { return looks > afterKill + 3; }));
    d.reset();
    // Read right after destruction; no look may run after this point.
    const int afterDelete = looks;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    QCoreApplication::processEvents();
    runPendingTasks(); // the ticks on their way reach nothing
    EXPECT_EQ(looks, afterDelete);
}

// A look that finds nothing can change rests the timer: no more looks (no
// wake-ups at all) until its waker runs, from any thread, even while the look
// that rests it is still running.
TEST(Dialog, ARestingLookedAtTimerIsLookedAtAgainOnlyOnceWoken)
{
    // Look::Rest stops the periodic looks until the waker from timerWaker is called; each wake
    // gets exactly one more look, which may rest again.
    Probe d;
    std::atomic<int> looks{0};
    std::atomic<bool> rest{true};
    std::atomic<bool> slowLook{false}, inLook{false};
    d.setTimer(3, 2, [&] {
        ++looks;
        if (slowLook.exchange(false)) {
            inLook = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return rest ? Look::Rest : Look::Due;
    });
    ASSERT_TRUE(processEventsUntil([&] { return looks == 1; }));
    // At a 2 ms interval, 40 ms would be about 20 looks if the timer were not resting.
    processEventsFor(std::chrono::milliseconds(40)); // 20 intervals
    EXPECT_EQ(looks, 1) << "a resting timer was looked at";

    const Ticker::Waker wake = d.timerWaker(3);
    // The waker is called from another thread to show that waking is not tied to the UI thread.
    std::thread([wake] { wake(); }).join();
    ASSERT_TRUE(processEventsUntil([&] { return looks == 2; }));
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_EQ(looks, 2);

    // Woken while the look that rests it runs: it is looked at again.
    slowLook = true;
    wake();
    ASSERT_TRUE(processEventsUntil([&] { return inLook.load(); }));
    std::thread([wake] { wake(); }).join();
    ASSERT_TRUE(processEventsUntil([&] { return looks >= 4; })) << "a wake during the look was lost";

    // With the look due, a single wake restarts the periodic looks and ticks reach onTimer again.
    rest = false;
    wake();
    ASSERT_TRUE(processEventsUntil([&] { return d.fired.size() >= 3; }));

    // The waker of a timer started again, or stopped, wakes nothing.
    rest = true;
    // Restarting id 3 replaces its look; the waker taken earlier belongs to the old timer and must
    // wake nothing.
    d.setTimer(3, 2, [&] {
        ++looks;
        return Look::Rest;
    });
    // The new look runs once and rests; restarted is taken after that settles.
    ASSERT_TRUE(processEventsUntil([&] { return looks >= 5; }));
    processEventsFor(std::chrono::milliseconds(10));
    const int restarted = looks;
    wake();
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_EQ(looks, restarted);
    d.killTimer(3);
    // A waker fetched for a killed timer is callable and does nothing.
    d.timerWaker(3)();
    processEventsFor(std::chrono::milliseconds(20));
    EXPECT_EQ(looks, restarted);
}

// Under a VirtualClock the look is bypassed: each period delivers a tick even though the look
// returns Rest.
TEST(Dialog, UnderTheVirtualClockEveryTickOfALookedAtTimerIsDelivered)
{
    VirtualClock clock;
    Probe d;
    d.setTimer(3, 50, [] { return Look::Rest; });
    clock.advance(100);
    EXPECT_EQ(d.fired, (std::vector<std::pair<std::int64_t, int>>{{50, 3}, {100, 3}}));
}

// Posts from another thread are only queued; nothing runs until deliverPending, and then in
// posting order.
TEST(Dialog, PostedMessagesArriveInOrderOnTheWindowsThread)
{
    Probe d;
    std::vector<int> got;
    for (int m : {kWmCallRinging, kWmCallConnected, kWmCallDisconnected})
        d.onMessage(m, [&got, m] {
            got.push_back(m);
            return 0L;
        });
    std::thread t([&] {
        d.postMessage(kWmCallRinging);
        d.postMessage(kWmCallConnected);
        d.postMessage(kWmCallDisconnected);
    });
    t.join();
    EXPECT_TRUE(got.empty());
    VirtualClock::deliverPending();
    // The posting order is ringing, connected, disconnected, so these values require those
    // constants to equal 5503, 5502 and 5501.
    EXPECT_EQ(got, (std::vector<int>{5503, 5502, 5501}));
}

// sendMessage blocks the calling thread until the UI thread has run the handler and returns the
// handler's result.
TEST(Dialog, SentMessageBlocksTheSenderUntilHandled)
{
    Probe d;
    std::atomic<bool> returned{false};
    long result = 0;
    d.onMessage(kWmAccountVerified, [&] {
        // The sender still waits while the handler runs (as long as a nested window would).
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        EXPECT_FALSE(returned.load());
        return 1L;
    });
    // The WindowRef is the handle another thread uses to send to the window.
    const WindowRef<Dialog> ref = d.ref();
    std::thread t([&] {
        result = Dialog::sendMessage(ref, kWmAccountVerified);
        returned = true;
    });
    // The UI thread must keep pumping events, otherwise the send never reaches the handler.
    while (!returned.load())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    t.join();
    EXPECT_EQ(result, 1);
}

// A post queued before deletion is dropped, and a send to the dead window returns 0 without
// blocking.
TEST(Dialog, MessagesToAWindowThatHasGoneReachNothing)
{
    auto* d = new Probe;
    int handled = 0;
    d->onMessage(kWmCallRinging, [&] { return long(++handled); });
    const WindowRef<Dialog> ref = d->ref();
    d->postMessage(kWmCallRinging);
    delete d;
    VirtualClock::deliverPending();
    // -1 is a sentinel: any result from sendMessage, including 0, ends the wait.
    std::atomic<long> sent{-1};
    std::thread t([&] { sent = Dialog::sendMessage(ref, kWmCallRinging); });
    while (sent == -1)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    t.join();
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(sent, 0);
}

// runModal runs a nested loop that survives hide() and ends on close() with kIdCancel; the
// zero-delay timers fire inside that loop.
TEST(Dialog, ModalRunOutlivesHidingAndEndsOnClose)
{
    Probe d;
    int step = 0;
    QTimer::singleShot(0, &d, [&] {
        d.hide(); // hiding does not end the run
        step = 1;
        QTimer::singleShot(0, &d, [&] {
            EXPECT_TRUE(d.inModalRun());
            step = 2;
            d.close();
        });
    });
    const int r = d.runModal();
    EXPECT_EQ(step, 2);
    EXPECT_EQ(r, kIdCancel);
    EXPECT_FALSE(d.inModalRun());
}

// preTranslateKey sees keys sent to any child control: Return on the focused button clicks
// nothing, Escape in the edit keeps the dialog open, and other keys pass through.
TEST(Dialog, KeyPreTranslationSwallowsKeysOfEveryControl)
{
    Probe d;
    d.show();
    int clicks = 0;
    d.onCommand(10, [&] { ++clicks; });
    d.control(10)->setFocus();
    QTest::keyClick(d.control(10), Qt::Key_Return);
    QTest::keyClick(d.control(12), Qt::Key_Escape);
    EXPECT_TRUE(d.isVisible());
    QTest::keyClick(d.control(12), Qt::Key_A);
    EXPECT_EQ(d.controlAs<QLineEdit>(12)->text(), "a");

    d.swallowEnter = false; // the base dialog closes on Esc
    QTest::keyClick(&d, Qt::Key_Escape);
    EXPECT_FALSE(d.isVisible());
    // Stays 0 because the earlier Return was swallowed before the button saw it.
    EXPECT_EQ(clicks, 0);
}

// The hook gets the window and the template id before any control exists; it starts true so only a
// hook call can clear it.
TEST(Dialog, CreationHookSeesTheWindowBeforeItsControls)
{
    int seen = -1;
    bool hadControls = true;
    Dialog::setCreationHook([&](QWidget* w, int id) {
        seen = id;
        hadControls = !w->findChildren<QPushButton*>().isEmpty();
    });
    Probe d;
    // Cleared at once so later dialogs in this process do not call it.
    Dialog::setCreationHook({});
    EXPECT_EQ(seen, 7);
    EXPECT_FALSE(hadControls);
}

namespace {

// Control 20 carries a tip after its flags; control 21 has none.
const DialogTemplate kComboTpl{
    8,
    "combo",
    100,
    60,
    {
        {20, Kind::ComboBoxEx, "", 4, 4, 80, 60, 0, "\xBA\xC5\xC2\xEB"}, // 号码
        {21, Kind::PushButton, "", 4, 40, 40, 12},
    },
};

} // namespace

// The tip becomes both toolTip and accessibleName, and the box has no completer. setItemText keeps
// the current index only when the text equals the selected item; any other text clears it to -1.
TEST(Dialog, AComboBoxNamedByItsTipHasNoCompletionAndTheSelectionFollowsTheText)
{
    Dialog d(kComboTpl);
    auto* box = d.controlAs<QComboBox>(20);
    EXPECT_EQ(box->toolTip(), QString::fromUtf8("号码"));
    EXPECT_EQ(box->accessibleName(), QString::fromUtf8("号码"));
    EXPECT_TRUE(d.control(21)->toolTip().isEmpty());
    EXPECT_EQ(box->completer(), nullptr);

    box->addItem(QStringLiteral("0123456"));
    box->addItem(QStringLiteral("0755"));
    box->setCurrentIndex(1);
    d.setItemText(20, "0755");
    EXPECT_EQ(box->currentIndex(), 1) << "the same text keeps the selection";
    d.setItemText(20, "075");
    EXPECT_EQ(box->currentIndex(), -1);
    EXPECT_EQ(d.itemText(20), "075");

    // A typed text that names an item is no selection, also when the focus leaves.
    int selections = 0;
    d.onCommand(
        20, [&selections] { ++selections; }, Dialog::kSelChange);
    d.show();
    QApplication::setActiveWindow(&d);
    box->lineEdit()->setFocus();
    // Typing 5 after "075" makes "0755", the text of item 1, yet the index stays -1 and no
    // kSelChange is counted.
    QTest::keyClick(box->lineEdit(), Qt::Key_5);
    EXPECT_EQ(d.itemText(20), "0755");
    d.control(21)->setFocus();
    EXPECT_FALSE(box->lineEdit()->hasFocus());
    EXPECT_EQ(box->currentIndex(), -1);
    EXPECT_EQ(selections, 0);
}

TEST(Dialog, AComboBoxTypesInTheWindowsFontUnderAStyleSheetAndBuildsItsListWhenOpened)
{
    // The program's skin is an application style sheet, under which a box's
    // inner edit does not inherit the window's font by itself.
    qApp->setStyleSheet(QStringLiteral("QLineEdit, QComboBox { border: 1px solid #7f9db9; }"));
    // Clears the application style sheet on scope exit, even when an ASSERT returns early.
    struct Unstyle {
        ~Unstyle() { qApp->setStyleSheet(QString()); }
    } unstyle;
    Dialog d(kComboTpl);
    auto* box = d.controlAs<QComboBox>(20);
    box->addItem(QStringLiteral("0123456"));
    box->addItem(QStringLiteral("0755"));
    // The popup view is built only by showPopup, checked again at 467.
    EXPECT_EQ(box->findChild<QAbstractItemView*>(), nullptr) << "the list is not built before it is needed";
    d.show();
    const QFont typed = box->lineEdit()->font();
    // The inner edit's requested families, pixel size and resolved family must match the dialog's
    // font under the style sheet.
    EXPECT_EQ(typed.families().join(',').toStdString(), d.font().families().join(',').toStdString());
    EXPECT_EQ(typed.pixelSize(), d.font().pixelSize());
    EXPECT_EQ(QFontInfo(typed).family().toStdString(), QFontInfo(d.font()).family().toStdString());

    box->showPopup();
    ASSERT_NE(box->findChild<QAbstractItemView*>(), nullptr);
    EXPECT_EQ(box->view()->model()->rowCount(), 2);
    box->hidePopup();
}

// Deleting the window while its combo edit has focus must not call the kSelChange handler; the box
// text equals an item with none selected.
TEST(Dialog, ClosingAWindowWhoseComboBoxHasTheFocusCallsNoHandlerOfTheGoneWindow)
{
    int handled = 0;
    {
        auto d = std::make_unique<Dialog>(kComboTpl);
        d->onCommand(
            20, [&handled] { ++handled; }, Dialog::kSelChange);
        auto* box = d->controlAs<QComboBox>(20);
        box->addItem(QStringLiteral("0123456"));
        box->setCurrentIndex(-1);
        d->setItemText(20, "0123456"); // typed: the text of an item, none selected
        d->show();
        QApplication::setActiveWindow(d.get());
        box->lineEdit()->setFocus();
        ASSERT_TRUE(box->lineEdit()->hasFocus());
        d.reset(); // the edit loses the focus as the window goes: Qt would select the item
    }
    EXPECT_EQ(handled, 0);
}

// messageBox centres on the owner's frame within 2 px and widens the box so the label is at least
// the caption's width in the title-bar font plus 120 px.
TEST(MessageBox, IsCentredOnItsOwnerAndWideEnoughForItsCaption)
{
    resetSeams();
    QWidget owner;
    owner.setGeometry(300, 200, 400, 500);
    owner.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
    QRect box;
    QString title, button;
    int labelWidth = 0;
    // The zero-delay timer runs inside messageBox's modal loop, records the box and accepts it so
    // the call returns kIdOk.
    QTimer::singleShot(0, &owner, [&] {
        auto* m = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(m, nullptr);
        box = m->frameGeometry();
        title = m->windowTitle();
        labelWidth = m->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))->width();
        m->accept();
    });
    EXPECT_EQ(messageBox(&owner, "\xB3\xCC\xD0\xF2\xC6\xF4\xB6\xAF\xCA\xA7\xB0\xDC!", "Velkor", kMbOk), kIdOk);
    EXPECT_EQ(title, QStringLiteral("Velkor"));
    EXPECT_LE(std::abs(box.center().x() - owner.frameGeometry().center().x()), 2) << box.x();
    EXPECT_LE(std::abs(box.center().y() - owner.frameGeometry().center().y()), 2) << box.y();
    const QFontMetrics titleFont(QApplication::font("QMdiSubWindowTitleBar"));
    EXPECT_GE(labelWidth, titleFont.horizontalAdvance(title) + 120);

    // A style sheet over the owner (as the skin's) sizes the box anew once shown: still centred.
    owner.setProperty("skin", "d1");
    qApp->setStyleSheet(
        QStringLiteral("*[skin] QPushButton { padding: 14px 30px; } *[skin] QLabel { font-size: 26px; }"));
    QRect styled;
    QTimer::singleShot(0, &owner, [&] {
        auto* m = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(m, nullptr);
        styled = m->frameGeometry();
        m->accept();
    });
    messageBox(&owner, "\xB3\xCC\xD0\xF2\xC6\xF4\xB6\xAF\xCA\xA7\xB0\xDC!", "Velkor", kMbOk);
    qApp->setStyleSheet(QString());
    EXPECT_GT(styled.height(), box.height());
    EXPECT_LE((styled.center() - owner.frameGeometry().center()).manhattanLength(), 4)
        << styled.x() << "," << styled.y();

    // An owner not shown yet: the middle of the screen, not its corner.
    QWidget hidden;
    // With an owner that was never shown, the box centres on the primary screen's available area
    // within 4 px.
    QTimer::singleShot(0, &owner, [&] {
        auto* m = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(m, nullptr);
        box = m->frameGeometry();
        m->accept();
    });
    messageBox(&hidden, "x", "Velkor", kMbOk);
    const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
    EXPECT_LE((box.center() - screenCentre).manhattanLength(), 4) << box.x() << "," << box.y();
}
