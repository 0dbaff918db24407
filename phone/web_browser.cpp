#include "phone/web_browser.h"

#include "phone/browser.h"
#include "platform/gbk.h"
#include "platform/module.h"
#include "platform/ui/shell.h"
#include "platform/ui/text.h"

#include <QCoreApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace velkor::phone {

namespace {

QtMessageHandler g_previousHandler = nullptr;

// The web engine warns as it loads that no OpenGL contexts are shared with it,
// and as it starts that it found no OpenGL: both on purpose here (see
// module()), so they are only shown when the engine's logs are wanted.
void quietGlWarnings()
{
    if (ui::engineLogsWanted())
        return;
    g_previousHandler = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& m) {
        if (!m.contains(QLatin1String("AA_ShareOpenGLContexts")) &&
            !m.contains(QLatin1String("No suitable graphics backend found")))
            g_previousHandler(type, context, m);
    });
}

using InitFn = void (*)();
using CreateFn = QWidget* (*)(QWidget*);
using LoadFn = void (*)(QWidget*, const char*);

struct Module {
    CreateFn create = nullptr;
    LoadFn load = nullptr;
};

// Loads the web view module once (platform/module.h).
const Module& module()
{
    static const Module m = [] {
        Module r;
        // The page is drawn by the CPU (velkor_webview_init): without this the
        // web engine's library makes OpenGL contexts as it loads, which brings
        // in the GL libraries and a software rasteriser (some 60 MB) on a
        // desktop without GPU drivers. Only windows that ask for OpenGL use the
        // integration; the program's are plain raster windows.
        if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION"))
            ui::setOwnEnvironment("QT_XCB_GL_INTEGRATION", "none");
        // The advertisement is one small page: drawn by the CPU (no GPU
        // process), one renderer in the program's own process, low-end-device
        // mode. Flags already given come after these and win.
        const QByteArray given = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        QByteArray flags = "--disable-gpu --disable-gpu-compositing --enable-low-end-device-mode "
                           "--renderer-process-limit=1 --disable-features=BackForwardCache --single-process";
        ui::setOwnEnvironment("QTWEBENGINE_CHROMIUM_FLAGS",
                              (given.isEmpty() ? flags : flags + ' ' + given).toStdString());
        quietGlWarnings();
        const modules::Module lib = modules::load("velkor-webview.so", VELKOR_WEBVIEW_BUILD_PATH);
        r.create = modules::function<CreateFn>(lib, "velkor_webview_create");
        r.load = modules::function<LoadFn>(lib, "velkor_webview_load");
        const auto init = modules::function<InitFn>(lib, "velkor_webview_init");
        if (r.create && r.load && init)
            init();
        else
            r = {};
        return r;
    }();
    return m;
}

class WebBrowser : public CExplorer1 {
public:
    explicit WebBrowser(QWidget* parent) : CExplorer1(parent)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        if (module().create) {
            view_ = module().create(this);
            layout->addWidget(view_);
        }
    }
    // A page that cannot load shows the engine's own error page.
    void Navigate(const std::string& url) override
    {
        if (view_)
            module().load(view_, gbk::toUtf8(url).text.c_str());
    }

private:
    QWidget* view_ = nullptr;
};

// A web page in a window of the program's own, for a desktop without a web
// browser: owned by the window it was opened from, gone when closed.
class PageWindow : public QWidget {
public:
    PageWindow(QWidget* owner, QWidget* view, const std::string& url) : QWidget(owner, Qt::Window)
    {
        setAttribute(Qt::WA_DeleteOnClose);
        setWindowTitle(ui::toQ(url));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        view->setParent(this);
        layout->addWidget(view);
        // The page's own title once it has one (a signal of the view, connected by name).
        connect(view, SIGNAL(titleChanged(QString)), this, SLOT(setWindowTitle(QString)));
        const QRect screen = owner->screen()->availableGeometry();
        resize(std::min(1024, screen.width() * 9 / 10), std::min(768, screen.height() * 9 / 10));
        QRect r = frameGeometry();
        r.moveCenter(owner->isVisible() ? owner->frameGeometry().center() : screen.center());
        move(std::max(r.left(), screen.left()), std::max(r.top(), screen.top()));
        module().load(view, gbk::toUtf8(url).text.c_str());
    }
};

} // namespace

void useWebEngineBrowser()
{
    setBrowserFactory([](QWidget* parent) { return new WebBrowser(parent); });
    ui::setPageWindow([](QWidget* owner, const std::string& url) {
        if (!module().create)
            return false;
        auto* window = new PageWindow(owner, module().create(nullptr), url);
        window->show();
        window->raise();
        window->activateWindow();
        return true;
    });
}

} // namespace velkor::phone
