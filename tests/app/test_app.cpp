/*
 * Exercises the program as a whole: one running copy per lock name, bringing its window to the
 * front, logging in and closing the main window, skinning, reading the first audio devices, a
 * fresh install's audio settings, quieting the engines' logs and Qt's Chinese translations. Tests
 * that touch telephony install a FakeSipx with ScopedSipxApi, so every sipx* call lands in the
 * fake and is checked afterwards through its recorded call texts. Modal windows are driven from
 * zero-delay timers that fire once their event loop runs, and each test waits for the login
 * window's workers to stop before its fake goes away. The translation test runs last because it
 * changes the process for good.
 */
#include "app/application.h"
#include "audio/audio_window.h"
#include "login/login_window.h"
#include "phone/main_window.h"
#include "platform/single_instance.h"
#include "platform/ui/virtual_clock.h"
#include "skin/skin.h"
#include "tests/support/fake_sipx.h"
#include "tests/support/seam_recorder.h"
#include "tests/support/wait.h"
#include "tests/support/window_fixture.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QResource>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace velkor;
using velkor::test::waitFor;

namespace {

// The process id keeps concurrently running test processes apart, and the random number keeps
// separate calls within one process apart, so no test meets a lock left by another.
QString uniqueLock()
{
    return QStringLiteral("velkor-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(std::rand());
}

// Accepts any account: the reply echoes the request back with outcome Ok and a balance of "8.88",
// so logging in succeeds without a service.
login::CTellanDlg::Verifier okVerifier()
{
    return [](const service::ServiceAccount& req) {
        service::VerifyResult r;
        r.outcome = service::VerifyOutcome::Ok;
        r.statusWord = "ok";
        r.account = req;
        r.account.balance = "8.88";
        return r;
    };
}

} // namespace

TEST(SingleInstance, ASecondCopyAsksTheFirstForTheFrontAndGivesUp)
{
    const QString name = uniqueLock();
    SingleInstance first(name);
    ASSERT_TRUE(first.acquire());
    int fronts = 0;
    first.setFrontRequestHandler([&] { ++fronts; });

    // The second copy runs in another process normally; the socket path is the same.
    bool secondGot = true;
    std::thread second([&] {
        SingleInstance other(name);
        secondGot = other.acquire();
    });
    // The first copy's handler counts the request; waitFor polls until the count reaches 1, and
    // only then is the thread joined.
    ASSERT_TRUE(waitFor([&] { return fronts == 1; }));
    second.join();
    // The second copy fails to acquire the lock, which is the signal for it to give up.
    EXPECT_FALSE(secondGot);
}

TEST(Application, FrontRequestRestoresAMinimisedLoginWindow)
{
    test::SeamRecorder seams;
    login::CTellanDlg login(okVerifier(), {});
    login.showMinimized();
    // The window only counts as minimised once the state has actually been applied, so the test
    // waits for it before asking for the front.
    ASSERT_TRUE(waitFor([&] { return login.isMinimized(); }));
    app::bringToFront();
    EXPECT_TRUE(waitFor([&] { return !login.isMinimized(); }));
}

// runModal blocks, so the whole login runs from a timer inside its loop. That timer fills in the
// account, clicks login and polls every 5 ms for the main window, named "d131", then closes it;
// closing it must end runModal.
TEST(Application, ClosingTheMainWindowEndsTheProgramWithoutShowingTheLoginWindowAgain)
{
    test::SeamRecorder seams;
    tel::FakeSipx fake;
    tel::ScopedSipxApi use(fake);
    login::CTellanDlg login(okVerifier(), phone::runMainWindow);
    bool mainSeen = false;
    bool loginHiddenUnderMain = false;
    QTimer::singleShot(0, &login, [&] {
        login.setItemText(login::kAccountBox, "abcd");
        login.setItemText(login::kPasswordBox, "1234");
        QTest::mouseClick(login.control(login::kLoginButton), Qt::LeftButton);
        // Close the main window once it shows.
        auto* poll = new QTimer(&login);
        QObject::connect(poll, &QTimer::timeout, [&, poll] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->objectName() == "d131" && w->isVisible()) {
                    mainSeen = true;
                    // The login window's visibility is recorded at the moment the main window
                    // shows, which proves the login window hides under it instead of staying open.
                    loginHiddenUnderMain = !login.isVisible();
                    poll->stop();
                    w->close();
                }
        });
        poll->start(5);
    });
    login.runModal();
    EXPECT_TRUE(mainSeen);
    EXPECT_TRUE(loginHiddenUnderMain);
    EXPECT_FALSE(login.isVisible());
    // Waits for the login window's worker threads to reach zero before the fake's call log is read
    // and the fake is destroyed.
    EXPECT_TRUE(waitFor([] { return login::CTellanDlg::workersRunning() == 0; }));
    EXPECT_EQ(fake.callTexts("sipxUnInitialize").size(), 1u) << "the session ended with the window";
}

TEST(Skin, GivesFacesToCaptionlessButtonsAndStopsHarmlessly)
{
    // Stopping before any start is a no-op and leaves the skin reported as not started.
    skin::stop(); // never started: nothing happens
    EXPECT_FALSE(skin::started());
    {
        login::CTellanDlg plain(okVerifier(), {});
        plain.control(login::kLoginButton)->ensurePolished();
        // Without a skin, the login button has no caption of its own.
        EXPECT_TRUE(plain.controlAs<QPushButton>(login::kLoginButton)->text().isEmpty());
    }

    // From here on, each new Dialog is passed to skinWindow as it is created, so the windows below
    // get the skin's captions.
    ui::Dialog::setCreationHook(skin::skinWindow);
    skin::start();
    skin::load("superxp.rss", 0);
    // The built-in skin is read before the login window appears: stored as it
    // is, it sets up no decompressor.
    EXPECT_EQ(QResource(QStringLiteral(":/skin/superxp.rss")).compressionAlgorithm(), QResource::NoCompression);
    {
        login::CTellanDlg skinned(okVerifier(), {});
        skinned.show();
        EXPECT_EQ(skinned.controlAs<QPushButton>(login::kLoginButton)->text(), QString::fromUtf8("登 录"));
        EXPECT_EQ(skinned.controlAs<QPushButton>(login::kExitButton)->text(), QString::fromUtf8("退 出"));
    }
    // A second stop does nothing, and clearing the hook afterwards leaves new dialogs unskinned;
    // the empty style sheet shows the skin's styling was removed.
    skin::stop();
    skin::stop();
    ui::Dialog::setCreationHook({});
    EXPECT_TRUE(qApp->styleSheet().isEmpty());
}

// ---------------------------------------------------------------------------
// What a user meets on a fresh install.

namespace {

// Returns the file's bytes exactly, line endings included; a file that cannot be opened yields an
// empty string.
std::string readFile(const std::string& name)
{
    std::ifstream f(name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace

TEST(FirstDevices, AreReadOnceByWhicheverThreadAsksFirstAndNamedByTheEnginesList)
{
    tel::FakeSipx fake;
    tel::ScopedSipxApi use(fake);
    fake.setDevices({"Mic A", "Mic B"}, {"Speakers A", "Speakers B"});
    app::FirstDevices devices;
    std::thread preload([&] { devices.read(); }); // the program's engine-preloading thread
    // name(true) gives the output device and can run while the preload thread is still reading;
    // the first thread to ask does the read, and the other receives its result.
    EXPECT_EQ(devices.name(true), "Speakers A");  // the hand-over, on this thread
    preload.join();
    EXPECT_EQ(devices.name(false), "Mic A");
    // Exactly one enumeration is recorded, with instance 0, so the device list was read once,
    // before any engine instance existed.
    EXPECT_EQ(fake.callTexts("sipxAudioGetNumOutputDevices"),
              std::vector<std::string>{"sipxAudioGetNumOutputDevices(0, out)"})
        << "read once, without an engine instance";

    // A second fake with no devices: the names come back as empty strings instead of failing.
    tel::FakeSipx none;
    none.setDevices({}, {});
    tel::ScopedSipxApi useNone(none);
    app::FirstDevices nothing;
    EXPECT_EQ(nothing.name(true), "");
    EXPECT_EQ(nothing.name(false), "");
}

TEST(Application, AFreshInstallSelectsDevice0InTheAudioSettingsAndApplyStoresTheChoice)
{
    QTemporaryDir dir;
    const QString savedDir = QDir::currentPath();
    // The program reads and writes Login.xml, Audio.xml and Call.xml in the current directory, so
    // the test moves into a temporary one holding the packaged defaults. VELKOR_SOURCE_DIR must
    // point at the source tree.
    QDir::setCurrent(dir.path());
    const std::filesystem::path defaults =
        std::filesystem::path(std::getenv("VELKOR_SOURCE_DIR")) / "packaging/defaults";
    for (const char* f : {"Login.xml", "Audio.xml", "Call.xml"})
        std::filesystem::copy_file(defaults / f, f);
    // The shipped Audio.xml stores "*" rather than device names, so whatever ends up stored must
    // come from the engine's list.
    ASSERT_NE(readFile("Audio.xml").find("playdev=\"*\" recodev=\"*\""), std::string::npos);

    test::SeamRecorder seams;
    tel::FakeSipx fake;
    tel::ScopedSipxApi use(fake);
    fake.setDevices({"Mic A", "Mic B"}, {"Speakers A", "Speakers B"});
    ui::VirtualClock clock;
    app::FirstDevices devices;
    std::unique_ptr<phone::CDial> main;
    {
        // The login window as the program makes it, its main window shown without a modal run.
        auto login = app::makeLoginWindow(devices, okVerifier(), [&](login::CTellanDlg& l, const login::HandOver& h) {
            main = std::make_unique<phone::CDial>(h, &l);
            main->show();
        });
        login->show();
        // As in the program, the devices are read on a worker thread while the login window waits
        // for the user.
        std::thread preload([&] { devices.read(); });
        login->setItemText(login::kAccountBox, "demo1001");
        login->setItemText(login::kPasswordBox, "1234");
        QTest::mouseClick(login->control(login::kLoginButton), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return main != nullptr; }));
        preload.join();
        // Instance 1, the session the login started, is given the first name of each list.
        EXPECT_EQ(fake.callTexts("sipxAudioSetOutputDevice").at(0), "sipxAudioSetOutputDevice(1, \"Speakers A\", 0)");
        EXPECT_EQ(fake.callTexts("sipxAudioSetInputDevice").at(0), "sipxAudioSetInputDevice(1, \"Mic A\", 0)");
        // Registration is simulated by sending the line's registered event, and drain processes it
        // before the count is checked.
        fake.fireLineEvent(fake.lastLine(), SIPX_LINESTATE_REGISTERED);
        test::drain();
        ASSERT_EQ(main->registered(), 1);

        int outputIndex = -2, inputIndex = -2;
        bool opened = false;
        // The audio settings window runs modally once the button is clicked, so its checks and
        // clicks are queued beforehand and run inside its loop.
        QTimer::singleShot(0, main.get(), [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* a = qobject_cast<audio::Caudio*>(w); a && a->isVisible()) {
                    opened = true;
                    outputIndex = a->outputList()->currentIndex();
                    inputIndex = a->inputList()->currentIndex();
                    QTest::mouseClick(a->control(audio::Caudio::kEchoBox), Qt::LeftButton);
                    QTest::mouseClick(a->control(audio::Caudio::kApply), Qt::LeftButton);
                    if (a->isVisible())
                        a->close();
                }
        });
        QTest::mouseClick(main->control(phone::kAudioSettings), Qt::LeftButton);
        EXPECT_TRUE(opened);
        EXPECT_EQ(outputIndex, 0);
        EXPECT_EQ(inputIndex, 0);
        // Apply replaced the "*" entries with the names shown at index 0, written with CRLF line
        // endings.
        EXPECT_EQ(readFile("Audio.xml"), "<Audio>\r\n<Dirver playdev=\"Speakers A\" recodev=\"Mic A\"/>\r\n</Audio>");
        EXPECT_NE(readFile("Call.xml").find("<audio a11=\"1\" a22=\"0\" a33=\"0\"/>"), std::string::npos)
            << readFile("Call.xml");
        main.reset(); // closes the hidden login window
    }
    EXPECT_TRUE(waitFor([] { return login::CTellanDlg::workersRunning() == 0; }));
    QDir::setCurrent(savedDir);
}

TEST(Application, EngineLogsStayQuietUnlessTheVariableAsksForThem)
{
    const QByteArray savedFlags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    ::unsetenv("VELKOR_ENGINE_LOG");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--user-flag");
    // With VELKOR_ENGINE_LOG unset, the web engine's info log and the page's JavaScript warnings
    // are filtered out, other categories keep their warnings, and --log-level=3 is added after the
    // user's own Chromium flags.
    app::quietEngineLogs();
    EXPECT_FALSE(QLoggingCategory("qt.webenginecontext").isInfoEnabled()) << "the GL and parameter report";
    EXPECT_FALSE(QLoggingCategory("js").isWarningEnabled()) << "the advertisement page's console";
    EXPECT_TRUE(QLoggingCategory("qt.qpa.xcb").isWarningEnabled()) << "Qt's own warnings stay";
    EXPECT_EQ(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"), "--user-flag --log-level=3");

    // The filter rules are reset so the second call starts from Qt's defaults; with the variable
    // set, it changes neither the rules nor the flags.
    QLoggingCategory::setFilterRules(QString());
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--user-flag");
    ::setenv("VELKOR_ENGINE_LOG", "1", 1);
    app::quietEngineLogs();
    EXPECT_TRUE(QLoggingCategory("qt.webenginecontext").isInfoEnabled());
    EXPECT_EQ(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"), "--user-flag");
    ::unsetenv("VELKOR_ENGINE_LOG");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", savedFlags);
}

// Last: the translations stay installed for the rest of the process.
TEST(Application, MessageBoxButtonsReadInChinese)
{
    // Installs Qt's translations, after which the standard buttons carry their Chinese labels.
    ASSERT_TRUE(app::installQtTranslations());
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QString::fromUtf8("确定"));
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QString::fromUtf8("取消"));
}
