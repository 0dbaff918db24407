#include "app/application.h"
#include "phone/web_browser.h"
#include "platform/ui/cursor_blink.h"
#include "platform/ui/shell.h"

#include <QApplication>
#include <fontconfig/fontconfig.h>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv)
{
    // The embedded browser's engine cannot run its renderer sandbox as root.
    // (The rest of its set-up is made when it first opens: web_browser.cpp. The
    // program's own environment settings are not passed on to the programs it
    // starts: platform/ui/shell.h.)
    if (::geteuid() == 0)
        velkor::ui::setOwnEnvironment("QTWEBENGINE_CHROMIUM_FLAGS",
                                      (qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --no-sandbox").toStdString());
    velkor::app::quietEngineLogs();
    // fontconfig reads its whole configuration (some sixty XML files here) at
    // the first text; a second core reads it while Qt connects to the display.
    std::thread fontConfiguration([] { FcInit(); });
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velkor"));
    velkor::ui::stopCursorBlinkWhenIdle();
    velkor::phone::useWebEngineBrowser();
    fontConfiguration.join(); // before the first window's text
    velkor::app::CTellanApp app;
    app.InitInstance();
    return app.ExitInstance();
}
