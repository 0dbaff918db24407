#include "app/application.h"
#include "phone/web_browser.h"
#include "platform/ui/cursor_blink.h"
#include "platform/ui/shell.h"

#include <QApplication>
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
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velkor"));
    velkor::ui::stopCursorBlinkWhenIdle();
    velkor::phone::useWebEngineBrowser();
    velkor::app::CTellanApp app;
    app.InitInstance();
    return app.ExitInstance();
}
