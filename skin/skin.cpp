/*
 * A flag set by start gates all skinning. load finds a style sheet file with findSkinFile and
 * applies it to the whole application. skinWindow tags a window with a "skin" property and, for
 * ui::Dialog windows, installs a Painter that paints a gradient background and the fixed texts
 * listed for that dialog id. stop clears the flag and the application style sheet. While the flag
 * is clear, load and skinWindow do nothing and installed painters let paint events pass untouched.
 */
#include "skin/skin.h"

#include "platform/ui/dialog.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStandardPaths>
#include <QWidget>

#include <vector>

namespace velkor::skin {

namespace {

// Set only by start and cleared by stop. A Painter installed earlier stays on its window after
// stop but no longer paints.
bool g_started = false;

// Texts the skin paints on a window's background, in dialog units.
struct Decoration {
    // Matched against the id given to skinWindow; entries for other dialogs are skipped.
    int dialogId;
    int x, y, w, h;
    const char* text; // UTF-8
    bool banner;      // large title text
};

// A function-local static, built once on the first call whatever the flag.
const std::vector<Decoration>& decorations()
{
    static const std::vector<Decoration> d = {
        {102, 0, 14, 254, 28, "Velkor 网络电话", true}, {102, 30, 74, 30, 10, "帐 号:", false},
        {102, 30, 94, 30, 10, "密 码:", false},         {131, 0, 8, 200, 22, "Velkor 网络电话", true},
        {131, 14, 65, 38, 8, "帐号:", false},           {131, 108, 65, 38, 8, "余额:", false},
    };
    return d;
}

// Paints the window background: a header band and the decorations of its dialog.
class Painter : public QObject {
public:
    // Parented to the window, so the filter is deleted with it.
    Painter(QWidget* w, int dialogId) : QObject(w), dialogId_(dialogId) {}

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() != QEvent::Paint || !g_started)
            return false;
        // skinWindow installs a Painter only on windows for which qobject_cast to ui::Dialog
        // succeeded, and this cast relies on that.
        auto* w = static_cast<ui::Dialog*>(o);
        QPainter p(w);
        p.setRenderHint(QPainter::Antialiasing);
        const QRect all = w->rect();
        QLinearGradient bg(0, 0, 0, all.height());
        bg.setColorAt(0, QColor(0xEE, 0xF4, 0xFB));
        bg.setColorAt(1, QColor(0xD5, 0xE3, 0xF3));
        // The background is filled on every paint event, even a partial one; only the decorations
        // below are limited by the region.
        p.fillRect(all, bg);
        // A small update (a text cursor blinking) draws only what it touches.
        const QRegion region = static_cast<QPaintEvent*>(e)->region();
        for (const auto& d : decorations()) {
            if (d.dialogId != dialogId_)
                continue;
            // With r at top 40 and height 20, the test below checks y 20 to 79 across the full
            // width, so an update outside that band skips the entry.
            const QRect r = w->mapDialogRect(d.x, d.y, d.w, d.h);
            // (the band across the window, with room for glyphs over the rectangle's edges)
            if (!region.intersects(QRect(0, r.top() - r.height(), all.width(), 3 * r.height())))
                continue;
            // A banner draws a full-width band at the decoration's height and centres its text in
            // bold at three fifths of that height, e.g. 20 px gives 12 px.
            if (d.banner) {
                QLinearGradient band(0, r.top(), 0, r.bottom());
                band.setColorAt(0, QColor(0x2F, 0x6E, 0xBA));
                band.setColorAt(1, QColor(0x1B, 0x4F, 0x93));
                p.fillRect(QRect(0, r.top(), all.width(), r.height()), band);
                QFont f = w->font();
                f.setPixelSize(r.height() * 3 / 5);
                f.setBold(true);
                p.setFont(f);
                p.setPen(Qt::white);
                p.drawText(r, Qt::AlignCenter, QString::fromUtf8(d.text));
            } else {
                p.setFont(w->font());
                p.setPen(QColor(0x1B, 0x3A, 0x66));
                p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8(d.text));
            }
        }
        return false; // the window paints nothing of its own over it
    }

private:
    int dialogId_;
};

// Tries an absolute name as given (empty if absent), then the current directory, the application
// directory and ../share/velkor beside it. Otherwise it returns a :/skin/ resource path without
// checking it, so a missing resource shows up as the open failing in load.
QString findSkinFile(const QString& name)
{
    if (QFileInfo(name).isAbsolute())
        return QFile::exists(name) ? name : QString();
    QStringList places{QDir::currentPath(), QCoreApplication::applicationDirPath(),
                       QCoreApplication::applicationDirPath() + QStringLiteral("/../share/velkor")};
    for (const auto& dir : places) {
        const QString path = dir + QLatin1Char('/') + name;
        if (QFile::exists(path))
            return path;
    }
    return QStringLiteral(":/skin/") + name;
}

} // namespace

void start() { g_started = true; }

bool started() { return g_started; }

// The second argument is ignored. A file that can't be opened leaves the current style sheet in
// place.
void load(const std::string& fileName, int)
{
    if (!g_started || !qApp)
        return;
    QFile f(findSkinFile(QString::fromStdString(fileName)));
    if (!f.open(QIODevice::ReadOnly))
        return;
    qApp->setStyleSheet(QString::fromUtf8(f.readAll()));
}

void skinWindow(QWidget* window, int dialogId)
{
    if (!g_started)
        return;
    // Gives style sheets a per-dialog value to match, e.g. id 102 gives "d102"; widgets that are
    // not dialogs get only this property.
    window->setProperty("skin", QStringLiteral("d%1").arg(dialogId));
    if (qobject_cast<ui::Dialog*>(window))
        window->installEventFilter(new Painter(window, dialogId));
}

void stop()
{
    if (!g_started)
        return;
    // The flag is cleared before the style sheet, so installed painters stop drawing; a second
    // stop does nothing.
    g_started = false;
    if (qApp)
        qApp->setStyleSheet(QString());
}

} // namespace velkor::skin
