// The web engine view, in a module of its own that the client loads when the
// main window first needs it: the web engine's libraries are large, and loading
// them with the program would hold up the login window.
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>

#include <cstdio>
#include <cstring>

#include <sys/mman.h>

namespace {

bool endsWith(const char* s, const char* tail)
{
    const size_t n = std::strlen(s), k = std::strlen(tail);
    return n >= k && std::strcmp(s + n - k, tail) == 0;
}

// The web engine's library is some 150 MB, of which starting the engine and
// drawing the first page touch code all over: the kernel maps 64 KB around
// each touched page, so ~70 MB of it stays resident though little of it runs
// again for a static page. The font files (a CJK collection is ~20 MB) fare
// the same from the glyph look-ups of the windows and the page, whose glyphs
// are cached once drawn. Once the page has been drawn, their clean pages are
// handed back, and what is needed later comes back a page at a time as it
// runs (they are read at random from then on, without the 64 KB around).
void trimColdMappings()
{
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps)
        return;
    char line[512];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0, end = 0;
        char perms[8] = {};
        if (std::sscanf(line, "%lx-%lx %7s", &start, &end, perms) != 3 || perms[1] == 'w')
            continue;
        line[std::strcspn(line, "\n")] = '\0';
        const bool font = endsWith(line, ".ttc") || endsWith(line, ".ttf") || endsWith(line, ".otf");
        if (!font && !std::strstr(line, "/libQt6WebEngineCore.so"))
            continue;
        auto* at = reinterpret_cast<void*>(start);
        ::madvise(at, end - start, MADV_RANDOM);
        // Pages shared with another process, and changed ones, stay.
        ::madvise(at, end - start, MADV_PAGEOUT);
    }
    std::fclose(maps);
}

} // namespace

extern "C" {

// Called once before the first view: the page is drawn by the CPU into the
// widget (no OpenGL contexts, no software rasteriser's libraries).
__attribute__((visibility("default"))) void velkor_webview_init()
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

__attribute__((visibility("default"))) QWidget* velkor_webview_create(QWidget* parent)
{
    auto* view = new QWebEngineView(parent);
    QObject::connect(view, &QWebEngineView::loadFinished, view,
                     [view](bool) { QTimer::singleShot(3000, view, trimColdMappings); });
    return view;
}

__attribute__((visibility("default"))) void velkor_webview_load(QWidget* view, const char* utf8Url)
{
    static_cast<QWebEngineView*>(view)->load(QUrl(QString::fromUtf8(utf8Url)));
}

} // extern "C"
