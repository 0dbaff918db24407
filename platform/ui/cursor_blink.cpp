/*
 * Stops text cursors blinking after a spell with no key, mouse-button, focus or input-method
 * event, and starts blinking again on the next such event. One watch, owned by the application,
 * filters all of its events. A single-shot timer sets the flash time to 0, and each such event
 * restores the flash time read when the watch was made and restarts the timer.
 */
#include "platform/ui/cursor_blink.h"

#include <QApplication>
#include <QEvent>
#include <QStyleHints>
#include <QTimer>

namespace velkor::ui {
namespace {

class CursorBlinkWatch : public QObject {
public:
    CursorBlinkWatch(std::chrono::milliseconds after, QObject* parent)
        : QObject(parent),
          flashTime_(QGuiApplication::styleHints()->cursorFlashTime())
    {
        idle_.setSingleShot(true);
        idle_.setInterval(after);
        connect(&idle_, &QTimer::timeout, this, [] { QApplication::setCursorFlashTime(0); });
        idle_.start();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        switch (e->type()) {
        case QEvent::KeyPress:
        case QEvent::MouseButtonPress:
        case QEvent::FocusIn:
        case QEvent::InputMethod:
            // A flash time of 0 read when the watch was made means blinking was already off, so it
            // stays off.
            if (QApplication::cursorFlashTime() == 0 && flashTime_ > 0)
                QApplication::setCursorFlashTime(flashTime_);
            idle_.start();
            break;
        default: break;
        }
        return QObject::eventFilter(watched, e);
    }

private:
    const int flashTime_;
    QTimer idle_;
};

} // namespace

void stopCursorBlinkWhenIdle(std::chrono::milliseconds after)
{
    static CursorBlinkWatch* watch = nullptr;
    if (watch || !qApp)
        return;
    watch = new CursorBlinkWatch(after, qApp);
    qApp->installEventFilter(watch);
}

} // namespace velkor::ui
