/*
 * Builds a fixed-size Qt dialog from a template. Each position in dialog units is turned into
 * pixels through base units measured on the dialog font, and every control is kept in a map by ID
 * so callers can read, write, enable and show it by number. A user action on a control looks up
 * its handler by (control ID, notification code) only when it fires, and window messages look up
 * handlers by number, so handlers may be bound after construction. Each timer start uses one
 * source: the current virtual clock, a Qt timer mapped back to the ID, or a ticker whose ticks are
 * checked off the UI thread. The window filters key presses for itself and for every widget inside
 * its controls through preTranslateKey. A modal run is an event loop of its own that endDialog
 * exits.
 */
#include "platform/ui/dialog.h"

#include "platform/ui/seams.h"
#include "platform/ui/text.h"
#include "platform/ui/virtual_clock.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QEventLoop>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QThread>
#include <QTimerEvent>

#include <atomic>
#include <cmath>
#include <memory>

namespace velkor::ui {

namespace {

// Function-local static, empty until setCreationHook assigns one; the constructor skips the call
// while it is empty.
Dialog::CreationHook& creationHook()
{
    static Dialog::CreationHook hook;
    return hook;
}

// A check box toggles on a click anywhere in its rectangle, not only on its label.
class CheckBox : public QCheckBox {
public:
    using QCheckBox::QCheckBox;

protected:
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

} // namespace

BaseUnits baseUnits(const QFont& font)
{
    const QFontMetrics fm(font);
    const int sum = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The advance of the 52 letters divided by 26 is twice the average width, and adding 1 then
    // halving rounds it: a sum of 338 gives 13, then (13 + 1) / 2 = 7, an average of 6.5 rounded
    // up.
    return {(sum / 26 + 1) / 2, fm.height()};
}

QFont dialogFont()
{
    QFont f;
    // The families are tried in order, so the first one installed supplies the glyphs.
    f.setFamilies({QStringLiteral("SimSun"), QStringLiteral("宋体"), QStringLiteral("AR PL UMing CN"),
                   QStringLiteral("AR PL UMing TW"), QStringLiteral("Noto Sans CJK SC")});
    f.setPixelSize(12); // 9 pt at 96 dpi
    return f;
}

Dialog::Dialog(const DialogTemplate& tpl, QWidget* parent) : QDialog(parent), dialogId_(tpl.id)
{
    // Named d<id>, e.g. d101 for dialog 101; controls are named c<id> the same way.
    setObjectName(QStringLiteral("d%1").arg(tpl.id));
    // There is no maximize button, since the size is fixed below; a minimize button appears only
    // when the template asks for it.
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
        Qt::WindowCloseButtonHint;
    if (tpl.minimizeBox)
        flags |= Qt::WindowMinimizeButtonHint;
    setWindowFlags(flags);
    // The hook runs before the font is set and before any control exists, and only for skinned
    // templates.
    if (tpl.skinned && creationHook())
        creationHook()(this, dialogId_);
    setFont(dialogFont());
    // Measured on the dialog font just set, so every later mapDialogRect call, the window size
    // below included, uses that font.
    units_ = baseUnits(font());
    setWindowTitle(toQ(tpl.caption));
    setFixedSize(mapDialogRect(0, 0, tpl.w, tpl.h).size());
    // A control whose ID repeats an earlier one takes over its map entry; the earlier widget stays
    // on the window but can no longer be reached by ID.
    for (const auto& c : tpl.controls)
        controls_[c.id] = createControl(c);
    // The window filters its own events as well as its controls' events, so preTranslateKey also
    // sees keys sent to the window itself.
    installEventFilter(this);
}

Dialog::~Dialog()
{
    // The window's handlers are going: nothing the controls signal while the
    // base class tears them down (an edit losing the focus as the window
    // hides, a combo box then selecting the item its text names) reaches them.
    for (const auto& [id, c] : controls_)
        if (c)
            c->blockSignals(true);
    // Ends the lifeline that ref() references carry; posted messages and looked-at timer ticks
    // reach the window only through such references.
    lifeline_.end();
    // Virtual timers live in the clock rather than in a Qt timer, so each one is stopped there by
    // its ID.
    if (auto* clock = VirtualClock::current())
        for (const auto& [id, t] : timers_)
            clock->stop(this, id);
    timers_.clear(); // the ticks looked at off the UI thread stop here
}

void Dialog::setCreationHook(CreationHook hook) { creationHook() = std::move(hook); }

QRect Dialog::mapDialogRect(int x, int y, int w, int h) const
{
    // Rounds to the nearest pixel: x counts quarters of cx, y counts eighths of cy.
    auto px = [](int v, int unit, int div) { return static_cast<int>(std::lround(double(v) * unit / div)); };
    const int left = px(x, units_.cx, 4), top = px(y, units_.cy, 8);
    // Width and height are the rounded far edge minus the rounded near edge, so neighbouring
    // rectangles meet without gaps: with cx 6, x 1 and w 1 give left lround(1.5) = 2, right
    // lround(3.0) = 3, width 1.
    return QRect(left, top, px(x + w, units_.cx, 4) - left, px(y + h, units_.cy, 8) - top);
}

QWidget* Dialog::createControl(const ControlTemplate& c)
{
    QWidget* w = nullptr;
    const QString caption = toQ(c.caption);
    switch (c.kind) {
    case Kind::PushButton: {
        auto* b = new QPushButton(caption, this);
        // A focused auto-default button clicks on Enter; turning it off keeps Enter from pressing
        // any button.
        b->setAutoDefault(false);
        // The handler is looked up on each click by (ID, kClicked), so onCommand may bind or
        // replace it later; with none bound the click does nothing.
        connect(b, &QPushButton::clicked, this, [this, id = c.id] {
            if (auto it = commands_.find({id, kClicked}); it != commands_.end())
                it->second();
        });
        w = b;
        break;
    }
    case Kind::CheckBox: {
        auto* b = new CheckBox(caption, this);
        // clicked is emitted for the user's clicks, not for setChecked(), so setting the state
        // from code runs no handler.
        connect(b, &QCheckBox::clicked, this, [this, id = c.id] {
            if (auto it = commands_.find({id, kClicked}); it != commands_.end())
                it->second();
        });
        w = b;
        break;
    }
    case Kind::Edit: {
        auto* e = new QLineEdit(caption, this);
        if (c.style & kPassword)
            e->setEchoMode(QLineEdit::Password);
        // textEdited fires for typing only, not for setText or setItemText, so only the user's
        // edits reach a kEditChange handler.
        connect(e, &QLineEdit::textEdited, this, [this, id = c.id] {
            if (auto it = commands_.find({id, kEditChange}); it != commands_.end())
                it->second();
        });
        w = e;
        break;
    }
    case Kind::ComboBoxEx: {
        auto* cb = new QComboBox(this);
        // Made editable with an edit of its own: setEditable() would also
        // build the drop-down list (its pop-up, list view and scroll bars)
        // before the window is shown, where the box builds it when first
        // opened. The edit shows the window's font, as the list does: under a
        // style sheet the box's inner edit would keep the program's default.
        auto* inner = new QLineEdit(cb);
        inner->setPalette(cb->palette());
        inner->setFont(font());
        cb->setLineEdit(inner);
        cb->setInsertPolicy(QComboBox::NoInsert);
        cb->setMaxVisibleItems(10);
        // The text is exactly what was typed: no completion from the list
        // (inline or in a pop-up). Picking an item from the list fills it.
        cb->setCompleter(nullptr);
        // Nor does the box select the item a typed text names when the focus
        // leaves it: only picking from the list is a selection.
        if (cb->metaObject()->indexOfSlot("_q_editingFinished()") >= 0)
            QObject::disconnect(cb->lineEdit(), SIGNAL(editingFinished()), cb, SLOT(_q_editingFinished()));
        // An item stays selected (its image shown beside the text) only while
        // the text is that item's: typing, or setting another text, leaves the
        // box without a selection.
        connect(cb->lineEdit(), &QLineEdit::textChanged, cb, [cb](const QString& text) {
            // Returns at once while nothing is selected or the text still matches the selected
            // item, which also stops the nested call that setText below triggers.
            const int i = cb->currentIndex();
            if (i < 0 || cb->itemText(i) == text)
                return;
            QLineEdit* edit = cb->lineEdit();
            const int caret = edit->cursorPosition();
            // Blocks only the box's own signals, so dropping the selection emits no index change;
            // the edit's signals still fire.
            const QSignalBlocker block(cb);
            // Dropping the selection can clear the edit, so the typed text and the caret are put
            // back afterwards.
            cb->setCurrentIndex(-1);
            if (edit->text() != text)
                edit->setText(text);
            edit->setCursorPosition(caret);
        });
        // activated is emitted when the user picks from the list, not by setCurrentIndex, and maps
        // to kSelChange.
        connect(cb, &QComboBox::activated, this, [this, id = c.id](int) {
            if (auto it = commands_.find({id, kSelChange}); it != commands_.end())
                it->second();
        });
        w = cb;
        break;
    }
    case Kind::Static: {
        auto* l = new QLabel(caption, this);
        // kCentered wins over kRight when both are set; every label is centred vertically.
        l->setAlignment((c.style & kCentered)    ? Qt::AlignHCenter | Qt::AlignVCenter
                            : (c.style & kRight) ? Qt::AlignRight | Qt::AlignVCenter
                                                 : Qt::AlignLeft | Qt::AlignVCenter);
        w = l;
        break;
    }
    case Kind::Picture: {
        auto* l = new QLabel(this);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        w = l;
        break;
    }
    case Kind::VTrackbar: {
        auto* s = new QSlider(Qt::Vertical, this);
        s->setTickPosition(QSlider::NoTicks);
        w = s;
        break;
    }
    case Kind::VProgress: {
        auto* p = new QProgressBar(this);
        p->setOrientation(Qt::Vertical);
        p->setTextVisible(false);
        w = p;
        break;
    }
    case Kind::ListBox: w = new QListWidget(this); break;
    // An empty widget held by ID until replaceControl puts the window's own widget in its place.
    case Kind::Custom: w = new QWidget(this); break;
    }
    w->setObjectName(QStringLiteral("c%1").arg(c.id));
    if (!c.tip.empty()) {
        w->setToolTip(toQ(c.tip));
        w->setAccessibleName(toQ(c.tip));
    }
    w->setGeometry(mapDialogRect(c.x, c.y, c.w, c.h));
    if (c.kind == Kind::ComboBoxEx) // the template height includes the drop-down list
        w->resize(w->width(), std::max(w->sizeHint().height(), mapDialogRect(0, 0, 0, 14).height()));
    if (c.kind == Kind::Picture)
        w->resize(w->size()); // a bitmap shows at its natural size (set by setPixmap)
    if (c.style & kDisabled)
        w->setEnabled(false);
    if (c.style & kNoTabStop)
        w->setFocusPolicy(Qt::NoFocus);
    // A child set visible before its window is shown appears together with the window.
    w->setVisible(!(c.style & kHidden));
    // Filters the control and the children it already has; children added later are caught in
    // eventFilter.
    watch(w);
    return w;
}

void Dialog::watch(QWidget* w)
{
    w->installEventFilter(this);
    for (auto* child : w->findChildren<QWidget*>())
        child->installEventFilter(this);
}

QWidget* Dialog::control(int id) const
{
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second.data();
}

void Dialog::replaceControl(int id, QWidget* widget)
{
    QWidget* old = control(id);
    widget->setParent(this);
    widget->setObjectName(QStringLiteral("c%1").arg(id));
    // The new widget takes the placeholder's geometry and visibility; isVisibleTo is measured
    // against the window, so this holds before the window is shown. With no earlier control, the
    // widget keeps its own geometry.
    if (old) {
        widget->setGeometry(old->geometry());
        widget->setVisible(old->isVisibleTo(this));
        // deleteLater rather than delete, so the old widget may still be handling an event.
        old->deleteLater();
    }
    // Overwrites the QPointer to the old widget in the map.
    controls_[id] = widget;
    watch(widget);
}

void Dialog::setItemText(int id, const std::string& gbk)
{
    QWidget* w = control(id);
    const QString t = toQ(gbk);
    // Labels, edits, combo boxes and buttons are told apart by type; a missing ID (null) or any
    // other kind is a no-op. A combo box's text goes through its edit, so a text other than the
    // selected item's drops the selection.
    if (auto* l = qobject_cast<QLabel*>(w))
        l->setText(t);
    else if (auto* e = qobject_cast<QLineEdit*>(w))
        e->setText(t);
    else if (auto* cb = qobject_cast<QComboBox*>(w))
        cb->setEditText(t);
    else if (auto* b = qobject_cast<QAbstractButton*>(w))
        b->setText(t);
}

std::string Dialog::itemText(int id) const
{
    QWidget* w = control(id);
    // Returns an empty string for a missing ID or for a control without text, such as a slider or
    // a list.
    if (auto* l = qobject_cast<QLabel*>(w))
        return fromQ(l->text());
    if (auto* e = qobject_cast<QLineEdit*>(w))
        return fromQ(e->text());
    if (auto* cb = qobject_cast<QComboBox*>(w))
        return fromQ(cb->currentText());
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return fromQ(b->text());
    return {};
}

bool Dialog::isChecked(int id) const
{
    auto* b = qobject_cast<QAbstractButton*>(control(id));
    // False for a missing ID or for a control that is not a button.
    return b && b->isChecked();
}

void Dialog::setChecked(int id, bool on)
{
    if (auto* b = qobject_cast<QAbstractButton*>(control(id)))
        b->setChecked(on);
}

void Dialog::enableItem(int id, bool on)
{
    if (QWidget* w = control(id))
        w->setEnabled(on);
}

void Dialog::showItem(int id, bool on)
{
    if (QWidget* w = control(id))
        w->setVisible(on);
}

void Dialog::onCommand(int id, std::function<void()> handler, int notify)
{
    // A later call with the same ID and code replaces the earlier handler.
    commands_[{id, notify}] = std::move(handler);
}

void Dialog::onMessage(int number, std::function<long()> handler) { messages_[number] = std::move(handler); }

long Dialog::deliverMessage(int number)
{
    auto it = messages_.find(number);
    // 0 when no handler is bound for the number.
    return it == messages_.end() ? 0 : it->second();
}

void Dialog::postMessage(int number)
{
    runOn(ref(), [number](Dialog* d) { d->deliverMessage(number); });
}

long Dialog::sendMessage(const WindowRef<Dialog>& window, int number)
{
    long result = 0;
    // The lambda writes result on the UI thread while this thread waits, so capturing the local by
    // reference is enough.
    sendTo(window, [&](Dialog* d) { result = d->deliverMessage(number); });
    return result;
}

void Dialog::setTimer(int id, int intervalMs) { setTimer(id, intervalMs, nullptr); }

void Dialog::setTimer(int id, int intervalMs, std::function<Look()> look)
{
    // operator[] creates the entry on the first start; a running timer is restarted in place.
    Timer& t = timers_[id];
    t.interval = intervalMs;
    // A fresh generation on every start lets ticks queued for an earlier start be recognised as
    // stale.
    t.generation = ++timerGeneration_;
    t.ticker.cancel();
    if (t.qtId)
        qtToId_.remove(t.qtId), QObject::killTimer(t.qtId), t.qtId = 0;
    if (auto* clock = VirtualClock::current()) {
        // Under a virtual clock neither a Qt timer nor a ticker starts; qtId stays 0.
        clock->start(this, id, intervalMs);
        return;
    }
    if (!look) {
        // Qt's timer ID is mapped back to this ID for timerEvent.
        t.qtId = QObject::startTimer(intervalMs, Qt::PreciseTimer);
        qtToId_.insert(t.qtId, id);
        return;
    }
    // One tick at a time waits for the UI thread; a tick of a timer that has
    // been stopped or started again meanwhile is dropped.
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    t.ticker = Ticker::start(std::chrono::milliseconds(intervalMs), std::move(look),
                             [self = ref(), id, generation = t.generation, waiting] {
                                 // exchange returns the previous value, so while one tick is
                                 // queued every further tick is dropped instead of piling up.
                                 if (waiting->exchange(true))
                                     return;
                                 runOn(self, [id, generation, waiting](Dialog* d) {
                                     // Cleared before the generation check and onTimer, so a tick
                                     // arriving while the handler runs can queue the next one.
                                     waiting->store(false);
                                     auto it = d->timers_.find(id);
                                     // The lookup happens when the tick runs: a timer killed or
                                     // restarted after the tick was queued fails this check.
                                     if (it != d->timers_.end() && it->second.generation == generation)
                                         d->onTimer(id);
                                 });
                             });
}

Ticker::Waker Dialog::timerWaker(int id) const
{
    auto it = timers_.find(id);
    // Returns an empty waker when the ID has no timer.
    return it == timers_.end() ? Ticker::Waker() : it->second.ticker.waker();
}

void Dialog::killTimer(int id)
{
    auto it = timers_.find(id);
    if (it == timers_.end())
        return;
    // Stops the clock's entry as well as any Qt timer, whichever source the start used.
    if (auto* clock = VirtualClock::current())
        clock->stop(this, id);
    if (it->second.qtId) {
        qtToId_.remove(it->second.qtId);
        QObject::killTimer(it->second.qtId);
    }
    // Erasing makes timerActive false and makes the generation lookup fail, so ticks still queued
    // for this timer are dropped.
    timers_.erase(it);
}

bool Dialog::timerActive(int id) const { return timers_.count(id) != 0; }

int Dialog::timerInterval(int id) const
{
    auto it = timers_.find(id);
    return it == timers_.end() ? 0 : it->second.interval;
}

void Dialog::fireTimer(int id)
{
    // A tick arriving after killTimer finds no entry and is dropped.
    if (timerActive(id))
        onTimer(id);
}

void Dialog::timerEvent(QTimerEvent* e)
{
    auto it = qtToId_.find(e->timerId());
    // Qt timers not started through setTimer go on to the base class.
    if (it == qtToId_.end()) {
        QDialog::timerEvent(e);
        return;
    }
    fireTimer(it.value());
}

void Dialog::onTimer(int) {}

int Dialog::runModal()
{
    QEventLoop loop;
    // endDialog exits the loop through this pointer; it is cleared once the run returns.
    loop_ = &loop;
    result_ = 0;
    show();
    raise();
    activateWindow();
    // The return value is the result passed to endDialog.
    const int r = loop.exec(QEventLoop::DialogExec);
    loop_ = nullptr;
    return r;
}

void Dialog::endDialog(int result)
{
    result_ = result;
    setResult(result);
    hide();
    // Outside a modal run the result is only recorded and the window hidden.
    if (loop_)
        loop_->exit(result);
}

bool Dialog::preTranslateKey(QKeyEvent*) { return false; }

bool Dialog::isEnterOrEscape(const QKeyEvent* event)
{
    const int key = event->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

bool Dialog::eventFilter(QObject* watched, QEvent* e)
{
    if (e->type() == QEvent::KeyPress && preTranslateKey(static_cast<QKeyEvent*>(e)))
        return true;
    // Widgets added later inside a watched control are filtered too; the window's own new children
    // are left to createControl and replaceControl, which call watch.
    if (e->type() == QEvent::ChildAdded && watched != this) {
        if (auto* w = qobject_cast<QWidget*>(static_cast<QChildEvent*>(e)->child()))
            w->installEventFilter(this);
    }
    return QDialog::eventFilter(watched, e);
}

void Dialog::keyPressEvent(QKeyEvent* e)
{
    // A dialog closes with Esc (as a cancel); Enter presses no default button.
    if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        // close() goes through closeEvent, which ends a modal run with kIdCancel.
        close();
        return;
    }
    // Enter stops here, so QDialog's default-button handling never sees it.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)
        return;
    QDialog::keyPressEvent(e);
}

void Dialog::closeEvent(QCloseEvent* e)
{
    e->accept();
    // The title bar's close button and Esc both end the dialog with kIdCancel (2).
    endDialog(kIdCancel);
}

bool Dialog::event(QEvent* e) { return QDialog::event(e); }

} // namespace velkor::ui
