#include "platform/ui/seams.h"

#include "platform/ui/shell.h"
#include "platform/ui/text.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>

#include <algorithm>

namespace velkor::ui {

namespace {

// A message box centred on its owner (on the screen while the owner is not
// shown), wide enough for its whole caption beside the title bar's buttons.
// It is centred again when its size changes once shown (a style sheet's fonts
// take effect only then).
class MessageBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent* event) override
    {
        if (auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
            const QFontMetrics title(QApplication::font("QMdiSubWindowTitleBar"));
            label->setMinimumWidth(std::max(label->minimumWidth(), title.horizontalAdvance(windowTitle()) + 120));
        }
        QMessageBox::showEvent(event);
        centre();
    }
    void resizeEvent(QResizeEvent* event) override
    {
        QMessageBox::resizeEvent(event);
        if (isVisible())
            centre();
    }

private:
    void centre()
    {
        QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
        QRect area;
        if (owner && owner->isVisible())
            area = owner->frameGeometry();
        else if (const QScreen* s = owner && owner->screen() ? owner->screen() : QGuiApplication::primaryScreen())
            area = s->availableGeometry();
        if (area.isEmpty())
            return;
        QRect r = frameGeometry();
        r.moveCenter(area.center());
        move(r.topLeft());
    }
};

int showBox(QWidget* owner, const std::string& text, const std::string& caption, unsigned flags)
{
    MessageBox box(owner);
    box.setWindowTitle(toQ(caption));
    box.setText(toQ(text));
    box.setIcon((flags & 0xF0) == kMbIconExclamation ? QMessageBox::Warning : QMessageBox::NoIcon);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return kIdOk;
}

Seams production()
{
    Seams s;
    s.calendarNow = [] { return std::time(nullptr); };
    s.messageBox = showBox;
    s.playSound = [](int) {};
    s.shellOpen = xdgOpen;
    return s;
}

} // namespace

Seams& seams()
{
    static Seams s = production();
    return s;
}

void resetSeams() { seams() = production(); }

int messageBox(QWidget* owner, const std::string& text, const std::string& caption, unsigned flags)
{
    return seams().messageBox(owner, text, caption, flags);
}

} // namespace velkor::ui
