#include "app/application.h"

#include "app/about_box.h"
#include "login/login_window.h"
#include "phone/main_window.h"
#include "platform/single_instance.h"
#include "platform/sound.h"
#include "platform/ui/dialog.h"
#include "platform/ui/seams.h"
#include "platform/ui/shell.h"
#include "resources/resources.h"
#include "service/exchange.h"
#include "skin/skin.h"
#include "telephony/sipx_api.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QTimer>
#include <QTranslator>
#include <QWidget>

#include <thread>

namespace velkor::app {

namespace {
// The telephony engine's libraries load on a worker thread this long after the
// login window is up, so that they neither slow its showing nor the main
// window's opening after the login.
constexpr int kEnginePreloadDelayMs = 300;
} // namespace

void bringToFront()
{
    const QString caption = QString::fromLatin1(kMainCaption);
    // Of the windows with the caption, the owner (the login window) is preferred.
    QWidget* found = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowTitle() == caption && (!found || !w->parentWidget()))
            found = w;
    if (!found)
        return;
    if (found->isMinimized())
        found->showNormal();
    // Its last active pop-up: a visible window it owns (the main window), else itself.
    QWidget* target = found;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != found && w->isVisible() && w->parentWidget() == found)
            target = w;
    if (target->isMinimized())
        target->showNormal();
    target->raise();
    target->activateWindow();
}

void FirstDevices::read()
{
    std::call_once(once_, [this] {
        const std::vector<std::string> outputs = tel::sipxOutputDeviceNames(0);
        const std::vector<std::string> inputs = tel::sipxInputDeviceNames(0);
        output_ = outputs.empty() ? std::string() : outputs.front();
        input_ = inputs.empty() ? std::string() : inputs.front();
    });
}

std::string FirstDevices::name(bool output)
{
    read();
    return output ? output_ : input_;
}

std::unique_ptr<login::CTellanDlg> makeLoginWindow(FirstDevices& devices, login::CTellanDlg::Verifier verify,
                                                   login::CTellanDlg::MainWindowRunner runMain)
{
    return std::make_unique<login::CTellanDlg>(
        std::move(verify),
        [&devices, runMain = std::move(runMain)](login::CTellanDlg& login, const login::HandOver& handOver) {
            // The main window's engine session never starts while the names are
            // still being read on the preloading thread.
            devices.read();
            runMain(login, handOver);
        },
        runAboutBox, [&devices](bool output) { return devices.name(output); });
}

bool installQtTranslations()
{
    static QTranslator* translator = nullptr;
    if (translator)
        return true;
    auto* t = new QTranslator(qApp);
    if (!t->load(QStringLiteral(":/velkor/translations/qtbase_zh_CN.qm"))) {
        delete t;
        return false;
    }
    QCoreApplication::installTranslator(t);
    translator = t;
    return true;
}

void useDialogFontByDefault()
{
    // Also what keeps the first window to one font: under the skin's style
    // sheet a control lays out its text in the default font until it is
    // polished, which loaded a second font before the window was shown.
    QApplication::setFont(ui::dialogFont());
}

void quietEngineLogs()
{
    if (ui::engineLogsWanted())
        return;
    // The web engine's report of its GL set-up and its command line, and the
    // advertisement page's script console. (QT_LOGGING_RULES still overrides.)
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false\njs=false"));
    // Chromium's own log goes to standard error; only its fatal errors stay.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    flags += " --log-level=3";
    ui::setOwnEnvironment("QTWEBENGINE_CHROMIUM_FLAGS", flags.trimmed().toStdString());
}

bool CTellanApp::InitInstance()
{
    SingleInstance lock(lockName_);
    if (!lock.acquire())
        return false; // the running copy has been asked to come to the front
    lock.setFrontRequestHandler(bringToFront);

    initResources();
    installQtTranslations();
    useDialogFontByDefault();
    sound::CuePlayer cues;
    ui::seams().playSound = [&cues](int number) { cues.play(number); };

    ui::Dialog::setCreationHook(skin::skinWindow);
    skin::start();
    skin::load("superxp.rss", 0);

    FirstDevices firstDevices;
    const std::unique_ptr<login::CTellanDlg> loginWindow = makeLoginWindow(
        firstDevices, [](const service::ServiceAccount& request) { return service::verify(request); },
        phone::runMainWindow);
    std::thread preload;
    QTimer preloadTimer;
    preloadTimer.setSingleShot(true);
    QObject::connect(&preloadTimer, &QTimer::timeout, [&preload, &firstDevices] {
        preload = std::thread([&firstDevices] {
            tel::preloadSipxEngine();
            firstDevices.read(); // the names of device 0, for a "*" in Audio.xml
        });
    });
    preloadTimer.start(kEnginePreloadDelayMs);
    loginWindow->runModal();
    preloadTimer.stop();
    if (preload.joinable())
        preload.join();
    ui::seams().playSound = [](int) {};
    return false;
}

int CTellanApp::ExitInstance()
{
    skin::stop();
    return 0;
}

} // namespace velkor::app
