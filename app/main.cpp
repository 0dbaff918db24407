#include "app/application.h"
#include "phone/web_browser.h"

#include <QApplication>
#include <unistd.h>

int main(int argc, char** argv)
{
    // The embedded browser's engine cannot run its renderer sandbox as root.
    // (Its shared OpenGL contexts are made when it first opens: web_browser.cpp.)
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --no-sandbox");
    velkor::app::quietEngineLogs();
    // Qt's own event dispatcher rather than GLib's main loop: less work at
    // every wake-up (the meters wake the window 20 times a second).
    if (qEnvironmentVariableIsEmpty("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velkor"));
    velkor::phone::useWebEngineBrowser();
    velkor::app::CTellanApp app;
    app.InitInstance();
    return app.ExitInstance();
}
