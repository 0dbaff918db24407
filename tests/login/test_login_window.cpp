/*
 * Drives the login window with a scripted verifier in place of the network. The tests cover input
 * checks, the verifying state with its animated progress picture, the outcome texts and sounds,
 * the hand-over to a main-window runner, page buttons and the window menu. Each test builds the
 * window through make(), types into the two boxes and presses the login button. Verification then
 * runs on a worker, so the tests wait for the window to return to idle or for a hand-over.
 * SeamRecorder collects sounds, opened URLs and shell failures, and is cleared before each case so
 * that checks see only that case.
 */
#include "login/login_window.h"

#include "platform/gbk.h"
#include "platform/ui/shell.h"
#include "platform/ui/ui_thread.h"
#include "platform/ui/virtual_clock.h"
#include "service/address.h"
#include "tests/support/seam_recorder.h"
#include "tests/support/wait.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace velkor;
using velkor::test::waitFor;
using namespace velkor::login;
using gbk::lit;
using service::VerifyOutcome;

namespace {

// A verifier the test controls: records requests, answers with a scripted result,
// optionally held until released.
struct ScriptedVerifier {
    std::mutex m;
    std::condition_variable cv;
    // While true, every verifier call blocks after recording its request until release(). This
    // keeps the window verifying for as long as a test needs.
    bool hold = false;
    // Guarded by the mutex, since the requests are pushed from the worker thread.
    std::vector<service::ServiceAccount> requests;
    service::VerifyResult answer;
    // Atomic because it is bumped on the worker and read on the test thread. It is counted only
    // after the hold ends, so a call still held does not count.
    std::atomic<int> calls{0};

    CTellanDlg::Verifier fn()
    {
        return [this](const service::ServiceAccount& req) {
            std::unique_lock lock(m);
            requests.push_back(req);
            // The predicate covers spurious wakeups and a release() that came before the wait
            // began.
            cv.wait(lock, [this] { return !hold; });
            ++calls;
            service::VerifyResult r = answer;
            // The result takes the typed account and password from the request, so a hand-over
            // carries what was entered ("abcd"/"1234" in the hand-over test).
            r.account.accountId = req.accountId;
            r.account.password = req.password;
            return r;
        };
    }
    // The flag is set under the lock and the notify comes after unlocking. A waiter therefore
    // cannot miss the change.
    void release()
    {
        {
            std::lock_guard lock(m);
            hold = false;
        }
        cv.notify_all();
    }
};

struct LoginFixture : ::testing::Test {
    test::SeamRecorder seams;
    ScriptedVerifier verifier;
    std::vector<HandOver> handOvers;
    std::unique_ptr<CTellanDlg> dlg;

    // Without a runner, hand-overs are just recorded. A test passes its own runner to act while
    // the hand-over is in progress.
    void make(CTellanDlg::MainWindowRunner runner = {})
    {
        if (!runner)
            runner = [this](CTellanDlg&, const HandOver& h) { handOvers.push_back(h); };
        dlg = std::make_unique<CTellanDlg>(verifier.fn(), runner);
        dlg->show();
    }
    void type(const char* accountUtf8, const char* passwordUtf8)
    {
        dlg->setItemText(kAccountBox, lit(accountUtf8));
        dlg->setItemText(kPasswordBox, lit(passwordUtf8));
    }
    void pressLogin() { QTest::mouseClick(dlg->control(kLoginButton), Qt::LeftButton); }
    std::string status() const { return dlg->itemText(kStatusLine); }
    // This is the exact opposite of idle() on all three conditions. A window caught between the
    // two states fails both checks.
    bool verifying() const
    {
        return !dlg->control(kLoginButton)->isEnabled() && dlg->control(kProgressPicture)->isVisible() &&
            dlg->timerActive(kAnimationTimer);
    }
    bool idle() const
    {
        return dlg->control(kLoginButton)->isEnabled() && !dlg->control(kProgressPicture)->isVisible() &&
            !dlg->timerActive(kAnimationTimer);
    }
    int bitmap() const { return dlg->control(kProgressPicture)->property("bitmap").toInt(); }
};

} // namespace

// The account is checked first, then the password. Lengths count GBK bytes, with a Chinese
// character as 2: "中a" is 3 bytes and is refused, while "中文" is 4 and passes to the password
// check. Both "123" and "码1" are 3 bytes and are refused.
TEST_F(LoginFixture, InputChecksStopAtTheFirstFailureCountingGbkBytes)
{
    make();
    struct Case {
        const char* account;
        const char* password;
        const char* text;
    } cases[] = {
        {"", "", "请输入帐号!"},
        {"abc", "", "请输入正确帐号!"},       // the password is not looked at
        {"中a", "123456", "请输入正确帐号!"}, // 3 bytes
        {"中文", "", "请输入密码!"},          // 4 bytes pass
        {"abcd", "123", "请输入正确密码!"},
        {"abcd", "码1", "请输入正确密码!"},
    };
    for (const auto& c : cases) {
        seams.clear();
        type(c.account, c.password);
        pressLogin();
        EXPECT_EQ(status(), lit(c.text)) << c.account << "/" << c.password;
        EXPECT_EQ(seams.sounds(), std::vector<int>{151});
        EXPECT_TRUE(idle());
    }
    // No case gets as far as the verifier.
    EXPECT_EQ(verifier.calls, 0);
}

TEST_F(LoginFixture, PasswordBoxTakesAtMost25Characters)
{
    make();
    auto* box = dlg->controlAs<QLineEdit>(kPasswordBox);
    box->setFocus();
    // 26 characters are typed and only 25 are kept.
    QTest::keyClicks(box, QString(26, QLatin1Char('7')));
    EXPECT_EQ(box->text().size(), 25);
    EXPECT_EQ(box->echoMode(), QLineEdit::Password);
}

TEST_F(LoginFixture, EnterAndEscapeAreSwallowedEverywhere)
{
    make();
    type("abcd", "1234");
    // Return, Enter and Escape go to each control, and then Escape goes to the window itself. The
    // window must stay shown and idle, with no status text and no verification started.
    for (int id : {kAccountBox, kPasswordBox, kLoginButton, kSaveAccount}) {
        QTest::keyClick(dlg->control(id), Qt::Key_Return);
        QTest::keyClick(dlg->control(id), Qt::Key_Enter);
        QTest::keyClick(dlg->control(id), Qt::Key_Escape);
    }
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(idle());
    EXPECT_TRUE(status().empty());
    EXPECT_EQ(verifier.calls, 0);
}

TEST_F(LoginFixture, FailureOutcomesReportTheirTextWithTheWarningSoundAndReturnToIdle)
{
    make();
    struct Case {
        VerifyOutcome outcome;
        const char* word;
        const char* text;
    } cases[] = {
        {VerifyOutcome::WrongPassword, "error", "帐号密码验证错误"},
        {VerifyOutcome::Locked, "suoding", "帐号非法.被系统锁定"},
        {VerifyOutcome::Upgrade, "shengji", "版本已升级.请到网站更新"},
        {VerifyOutcome::NetworkFailure, "", "验证失败.网络问题"},
    };
    for (const auto& c : cases) {
        seams.clear();
        verifier.answer.outcome = c.outcome;
        verifier.answer.statusWord = c.word;
        type("abcd", "1234");
        pressLogin();
        // The press itself switches to the verifying text and state. The outcome appears only once
        // the worker's result has come back and the window is idle.
        EXPECT_EQ(status(), lit("正在验证帐号!"));
        EXPECT_TRUE(verifying());
        ASSERT_TRUE(waitFor([&] { return idle(); })) << c.word;
        EXPECT_EQ(status(), lit(c.text));
        EXPECT_EQ(seams.sounds(), std::vector<int>{151});
        // The raw status word from the result is kept; it is empty for a network failure.
        EXPECT_EQ(dlg->statusWord(), c.word);
    }
    EXPECT_TRUE(handOvers.empty());
}

// An Unknown outcome has no handling that ends the verifying state. The word is stored, but the
// window keeps animating and plays no sound.
TEST_F(LoginFixture, AnUnknownStatusWordLeavesTheWindowVerifying)
{
    make();
    verifier.answer.outcome = VerifyOutcome::Unknown;
    verifier.answer.statusWord = "ERROR";
    type("abcd", "1234");
    pressLogin();
    ASSERT_TRUE(waitFor([&] { return dlg->statusWord() == "ERROR"; }));
    EXPECT_TRUE(verifying());
    EXPECT_EQ(status(), lit("正在验证帐号!"));
    EXPECT_TRUE(seams.sounds().empty());
}

TEST_F(LoginFixture, ProgressPictureCyclesAndContinuesWhereItStopped)
{
    // The animation timer runs on this virtual clock, so frames advance only through
    // clock.advance, one per 80 ms.
    ui::VirtualClock clock;
    make();
    verifier.hold = true;
    verifier.answer.outcome = VerifyOutcome::NetworkFailure;
    type("abcd", "1234");
    pressLogin();
    std::vector<int> frames;
    for (int i = 0; i < 4; ++i) {
        clock.advance(80);
        frames.push_back(bitmap());
    }
    // Four ticks give 157, 155, 158, 157. A fifth tick leaves the frame at 3.
    EXPECT_EQ(frames, (std::vector<int>{157, 155, 158, 157}));
    clock.advance(80); // frame 2 -> 3 shows 155
    verifier.release();
    ASSERT_TRUE(waitFor([&] { return idle(); }));
    // The frame index survives the return to idle.
    EXPECT_EQ(dlg->animationFrame(), 3);

    // A second press continues from frame 3: the next tick shows 158.
    pressLogin();
    clock.advance(80);
    EXPECT_EQ(bitmap(), 158);
    ASSERT_TRUE(waitFor([&] { return idle(); }));
}

TEST_F(LoginFixture, HandOverHidesTheWindowAndKeepsTheWorkerBlockedUntilTheMainWindowCloses)
{
    int workersDuringMain = -1;
    bool visibleDuringMain = true;
    // The runner runs a modal main window inside the hand-over. It records whether the login
    // window was visible and how many workers were running while that window was up.
    make([&](CTellanDlg& login, const HandOver& h) {
        handOvers.push_back(h);
        visibleDuringMain = login.isVisible();
        // The main window runs for a while; the worker that sent the hand-over waits.
        ui::Dialog main(ui::DialogTemplate{131, "Velkor1.10", 50, 50, {}}, &login);
        // After 20 ms the worker count is sampled, and then the main window closes, which lets the
        // runner return.
        QTimer::singleShot(20, &main, [&] {
            workersDuringMain = CTellanDlg::workersRunning();
            main.close();
        });
        main.runModal();
    });
    verifier.answer.outcome = VerifyOutcome::Ok;
    verifier.answer.statusWord = "ok";
    verifier.answer.account.sipUser = "7001";
    verifier.answer.account.balance = "12.50";
    verifier.answer.account.sipServer = "127.0.0.1:5060";
    type("abcd", "1234");
    pressLogin();
    ASSERT_TRUE(waitFor([&] { return !handOvers.empty(); }));
    // One worker is still running because it stays inside the runner until the main window has
    // closed.
    EXPECT_EQ(workersDuringMain, 1);
    EXPECT_FALSE(visibleDuringMain);
    EXPECT_EQ(handOvers[0].account.accountId, "abcd");
    EXPECT_EQ(handOvers[0].account.password, "1234");
    EXPECT_EQ(handOvers[0].account.sipUser, "7001");
    EXPECT_EQ(handOvers[0].account.balance, "12.50");
    // Once the runner returns, the worker ends and the login window comes back idle with the "ok"
    // word kept.
    ASSERT_TRUE(waitFor([] { return CTellanDlg::workersRunning() == 0; }));
    EXPECT_EQ(dlg->statusWord(), "ok");
    EXPECT_TRUE(idle());
    EXPECT_TRUE(seams.sounds().empty());
}

TEST_F(LoginFixture, PageButtonsOpenTheirPagesBeforeAndDuringAVerification)
{
    // A fixed service base makes the opened URLs predictable. The default is restored at the end
    // so later tests see it.
    service::setServiceBase("http://svc.example:81");
    make();
    QTest::mouseClick(dlg->control(kRegisterButton), Qt::LeftButton);
    verifier.hold = true;
    verifier.answer.outcome = VerifyOutcome::NetworkFailure;
    type("abcd", "1234");
    pressLogin();
    // Pressed while the held verifier keeps the window verifying: page buttons still work then.
    QTest::mouseClick(dlg->control(kPasswordPageButton), Qt::LeftButton);
    EXPECT_EQ(seams.urls(),
              (std::vector<std::string>{"http://svc.example:81/reguser.php", "http://svc.example:81/passwd.php"}));
    // Each opened page plays sound 148.
    EXPECT_EQ(seams.sounds(), (std::vector<int>{148, 148}));
    verifier.release();
    ASSERT_TRUE(waitFor([&] { return idle(); }));
    service::setServiceBase(VELKOR_SERVICE_BASE_DEFAULT);
}

TEST_F(LoginFixture, ExitButtonEndsTheModalRun)
{
    make();
    // With a zero delay, the click lands once runModal's event loop is running. The exit button
    // then ends that loop with the value 0.
    QTimer::singleShot(0, dlg.get(), [&] { QTest::mouseClick(dlg->control(kExitButton), Qt::LeftButton); });
    EXPECT_EQ(dlg->runModal(), 0);
}

TEST_F(LoginFixture, WindowMenuCarriesTheAboutItemAfterASeparator)
{
    int abouts = 0;
    // The window is built directly, with no main-window runner, and is never shown. Only the menu
    // and the about runner are under test.
    dlg = std::make_unique<CTellanDlg>(verifier.fn(), CTellanDlg::MainWindowRunner{}, [&](QWidget*) { ++abouts; });
    const auto actions = dlg->windowMenu()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_TRUE(actions[0]->isSeparator());
    EXPECT_EQ(actions[1]->text(), QString::fromUtf8("关于Velkor"));
    actions[1]->trigger();
    EXPECT_EQ(abouts, 1);
}

TEST_F(LoginFixture, PagesOpenInTheProgramsOwnWindowWhenTheDesktopHasNoBrowser)
{
    std::vector<std::pair<QWidget*, std::string>> pages;
    // The page-window hook records each request and reports success. It is reached only when
    // opening through the shell fails.
    ui::setPageWindow([&](QWidget* owner, const std::string& url) {
        pages.emplace_back(owner, url);
        return true;
    });
    service::setServiceBase("http://svc.example:81");
    make();
    // From here on, the shell fails to open pages, so the window must fall back to its own page
    // window.
    seams.failShell();
    QTest::mouseClick(dlg->control(kRegisterButton), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !pages.empty(); }));
    EXPECT_EQ(pages[0].first, dlg.get());
    EXPECT_EQ(pages[0].second, "http://svc.example:81/reguser.php");
    // The shell is tried first, so the URL appears in its record even though that attempt failed.
    EXPECT_EQ(seams.urls(), std::vector<std::string>{"http://svc.example:81/reguser.php"}) << "the browser came first";

    // The window is gone when the shell answers: no page window.
    QTest::mouseClick(dlg->control(kPasswordPageButton), Qt::LeftButton);
    // The window is destroyed before the shell's answer is processed. The pending task must then
    // open no page window for a window that has gone.
    dlg.reset();
    ui::runPendingTasks();
    EXPECT_EQ(pages.size(), 1u);
    // The hook and service base are reset so later tests use the defaults.
    ui::setPageWindow({});
    service::setServiceBase(VELKOR_SERVICE_BASE_DEFAULT);
}

TEST_F(LoginFixture, CaptionlessControlsSayWhatTheyAreInChinese)
{
    make();
    const std::vector<std::pair<int, const char*>> named = {
        {kAccountBox, "帐号"},
        {kPasswordBox, "密码"},
        {kLoginButton, "登录"},
        {kExitButton, "退出"},
        {kRegisterButton, "注册新帐号(打开网页)"},
        {kPasswordPageButton, "找回密码(打开网页)"},
        {kDeleteButton, "删除此帐号(不再记住)"},
    };
    // Each control with no caption gets the same Chinese name as both its tooltip and its
    // accessible name.
    for (const auto& [id, name] : named) {
        EXPECT_EQ(dlg->control(id)->toolTip(), QString::fromUtf8(name)) << id;
        EXPECT_EQ(dlg->control(id)->accessibleName(), QString::fromUtf8(name)) << id;
    }
    for (int id : {kLoginButton, kExitButton, kRegisterButton, kPasswordPageButton, kDeleteButton})
        EXPECT_EQ(dlg->itemText(id), "") << id << ": the captions stay empty (the skin gives the faces)";
    // The save-account box is the one control with a visible caption, and it has no tooltip.
    EXPECT_EQ(dlg->itemText(kSaveAccount), lit("保存帐号"));
    EXPECT_TRUE(dlg->control(kSaveAccount)->toolTip().isEmpty());
}
