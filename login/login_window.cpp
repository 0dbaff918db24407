/*
 * The login dialog: its controls come from one shared static template, and the constructor binds
 * each command to a handler before setUp fills the account box and reads the stored device names.
 * Pressing login checks the two texts, starts the progress animation and runs the verifier on a
 * detached thread whose results reach the window through ui::sendTo or ui::runOn. A verified
 * account arrives as kWmAccountVerified, whose handler remembers the account, hides the window,
 * names "*" devices and runs the main window with a HandOver. g_workers counts verification
 * threads that have not yet ended.
 */
#include "login/login_window.h"

#include "platform/gbk.h"
#include "platform/ui/seams.h"
#include "platform/ui/shell.h"
#include "platform/ui/text.h"
#include "platform/ui/ui_thread.h"
#include "resources/cues.h"
#include "resources/images.h"
#include "service/address.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>

#include <atomic>
#include <thread>

namespace velkor::login {

using gbk::lit;

namespace {

// Raised on the UI thread before each verification thread starts and lowered as that thread's last
// step; workersRunning reads it for every window at once.
std::atomic<int> g_workers{0};

} // namespace

const ui::DialogTemplate& CTellanDlg::dialogTemplate()
{
    using ui::Kind;
    // Built on the first call only, so every CTellanDlg shares this one template.
    static const ui::DialogTemplate t{
        kDialogId,
        "Velkor1.10",
        254,
        175,
        {
            {kAccountBox, Kind::ComboBoxEx, "", 62, 72, 119, 85, 0, lit("帐号")},
            {kPasswordBox, Kind::Edit, "", 62, 92, 119, 13, ui::kPassword, lit("密码")},
            {kSaveAccount, Kind::CheckBox, lit("保存帐号"), 65, 110, 48, 10},
            {kSavePassword, Kind::CheckBox, lit("保存密码"), 113, 110, 48, 10},
            {kLoginButton, Kind::PushButton, "", 65, 135, 51, 18, 0, lit("登录")},
            {kExitButton, Kind::PushButton, "", 121, 135, 51, 18, 0, lit("退出")},
            {kRegisterButton, Kind::PushButton, "", 185, 72, 59, 13, 0, lit("注册新帐号(打开网页)")},
            {kPasswordPageButton, Kind::PushButton, "", 185, 93, 59, 13, 0, lit("找回密码(打开网页)")},
            {kDeleteButton, Kind::PushButton, "", 157, 109, 88, 13, 0, lit("删除此帐号(不再记住)")},
            {kStatusLine, Kind::Static, "", 53, 162, 132, 9, ui::kCentered},
            {kProgressPicture, Kind::Picture, "", 72, 123, 96, 9, ui::kHidden},
        },
    };
    return t;
}

CTellanDlg::CTellanDlg(Verifier verifier, MainWindowRunner runMain, AboutRunner runAbout, FirstDeviceName firstDevice)
    : ui::Dialog(dialogTemplate()),
      verifier_(std::move(verifier)),
      runMain_(std::move(runMain)),
      runAbout_(std::move(runAbout)),
      firstDevice_(std::move(firstDevice))
{
    onCommand(kLoginButton, [this] { onLogin(); });
    onCommand(kExitButton, [this] {
        // A quit request: ends the modal run once the current handler has returned.
        QMetaObject::invokeMethod(
            this, [this] { endDialog(0); }, Qt::QueuedConnection);
    });
    onCommand(kRegisterButton, [this] { openPage(service::page::registration); });
    onCommand(kPasswordPageButton, [this] { openPage(service::page::password); });
    onCommand(
        kAccountBox, [this] { onAccountSelected(); }, kSelChange);
    // Only the password box is written back: the helper judges the whole form, and the clicked
    // account box keeps whatever state the click gave it.
    onCommand(kSaveAccount, [this] {
        settings::LoginForm f{isChecked(kSaveAccount), isChecked(kSavePassword), itemText(kPasswordBox)};
        settings::uncheckPasswordIfAccountUnchecked(f);
        setChecked(kSavePassword, f.savePassword);
    });
    // The mirror of the account rule: only the account box is written back from the helper's form.
    onCommand(kSavePassword, [this] {
        settings::LoginForm f{isChecked(kSaveAccount), isChecked(kSavePassword), itemText(kPasswordBox)};
        settings::checkAccountIfPasswordChecked(f);
        setChecked(kSaveAccount, f.saveAccount);
    });
    onCommand(kDeleteButton, [this] { onDelete(); });
    onMessage(ui::kWmAccountVerified, [this] { return onAccountVerified(); });
    // Runs after every handler is bound, so the filled controls already have their commands
    // attached.
    setUp();
}

CTellanDlg::~CTellanDlg() = default;

void CTellanDlg::setUp()
{
    // The window menu: the about item after a separator.
    menu_ = new QMenu(this);
    menu_->addSeparator();
    const std::string about = lit("关于Velkor");
    if (!about.empty())
        menu_->addAction(ui::toQ(about), this, [this] {
            if (runAbout_)
                runAbout_(this);
        });
    setWindowIcon(programIcon());
    // QLineEdit counts characters, not GBK bytes, so this limit differs from the byte lengths
    // checked in onLogin.
    controlAs<QLineEdit>(kPasswordBox)->setMaxLength(25);
    // The frame and the bitmap start as the first timer tick from frame 1 would leave them.
    frame_ = 1;
    showFrame(157);
    fillAccountBox();
    // The names as stored; "*" (device 0 of its kind) is named at the hand-over,
    // when the engine that lists the devices has been loaded.
    const settings::AudioDevices devices = settings::readStoredAudioDevices();
    playDevice_ = devices.playback;
    recordDevice_ = devices.recording;
    // Replaced as a whole when verification succeeds.
    account_.balance = "0";
}

void CTellanDlg::fillAccountBox()
{
    const settings::AccountBoxFill fill = settings::readAccountBox();
    auto* box = controlAs<QComboBox>(kAccountBox);
    box->clear();
    for (const auto& item : fill.items)
        box->addItem(ui::toQ(item));
    // With selected -1, Qt clears the selection and the edit text is cleared explicitly below.
    box->setCurrentIndex(fill.selected);
    if (fill.selected < 0)
        box->setEditText(QString());
    applyForm(fill.form);
}

void CTellanDlg::applyForm(const settings::LoginForm& form)
{
    setChecked(kSaveAccount, form.saveAccount);
    setChecked(kSavePassword, form.savePassword);
    setItemText(kPasswordBox, form.password);
}

void CTellanDlg::onAccountSelected()
{
    settings::LoginForm form{isChecked(kSaveAccount), isChecked(kSavePassword), itemText(kPasswordBox)};
    // The form is applied only when the helper reports a stored account for the selected text.
    if (settings::applySelectedAccount(itemText(kAccountBox), form))
        applyForm(form);
}

void CTellanDlg::onDelete()
{
    const std::string text = itemText(kAccountBox);
    // An empty box forgets nothing and leaves the list as it is.
    if (text.empty())
        return;
    settings::forgetAccount(text);
    // Refilled so the list and the check boxes reflect what remains stored.
    fillAccountBox();
}

void CTellanDlg::rememberAccount()
{
    // The texts at this moment: the verified ones unless edited meanwhile.
    settings::rememberLogin(itemText(kAccountBox), itemText(kPasswordBox), isChecked(kSaveAccount),
                            isChecked(kSavePassword), networkName_);
}

void CTellanDlg::contextMenuEvent(QContextMenuEvent* event) { menu_->exec(event->globalPos()); }

bool CTellanDlg::preTranslateKey(QKeyEvent* event)
{
    // Neither Enter nor Esc closes the window or presses a button.
    return isEnterOrEscape(event);
}

void CTellanDlg::onLogin()
{
    setItemText(kStatusLine, "");
    // Overwritten on each attempt; the worker gets its own copy at the thread's start.
    account_.accountId = itemText(kAccountBox);
    account_.password = itemText(kPasswordBox);

    // Lengths count GBK bytes: a Chinese character counts two.
    const char* problem = nullptr;
    // The first failing check wins: account "abc" (3 bytes) with an empty password reports the
    // account, not the password.
    if (account_.accountId.empty())
        problem = "请输入帐号!";
    else if (account_.accountId.size() < 4)
        problem = "请输入正确帐号!";
    else if (account_.password.empty())
        problem = "请输入密码!";
    else if (account_.password.size() < 4)
        problem = "请输入正确密码!";
    // On a refusal no timer starts and the login button stays enabled.
    if (problem) {
        ui::playSound(cues::kWarning);
        setItemText(kStatusLine, lit(problem));
        return;
    }

    // Each of these four steps is undone by backToIdle.
    setTimer(kAnimationTimer, kAnimationMs);
    enableItem(kLoginButton, false);
    showItem(kProgressPicture, true);
    setItemText(kStatusLine, lit("正在验证帐号!"));

    // The exchange runs on a thread of its own; its effects reach this window on
    // the user-interface thread in order, and never a window that is gone.
    const ui::WindowRef<CTellanDlg> self = ref<CTellanDlg>();
    ++g_workers;
    // Copies of the verifier and the request, so the thread never reads the window's members while
    // the user edits.
    std::thread([self, verifier = verifier_, request = account_] {
        service::VerifyResult r = verifier(request);
        switch (r.outcome) {
        case service::VerifyOutcome::Ok:
            // Hand over and wait: the handler returns when the main window has closed.
            ui::sendTo(self, [&r](CTellanDlg* d) {
                d->statusWord_ = r.statusWord;
                d->account_ = r.account;
                // Runs onAccountVerified, which runs the main window; only after that does this
                // thread continue and lower g_workers.
                d->deliverMessage(ui::kWmAccountVerified);
            });
            break;
        // Only the status word changes: the animation keeps running and login stays disabled.
        case service::VerifyOutcome::Unknown:
            ui::runOn(self, [word = r.statusWord](CTellanDlg* d) { d->statusWord_ = word; });
            break;
        default:
            // Played from the worker thread, before the window's update is queued.
            ui::playSound(cues::kWarning);
            ui::runOn(self, [word = r.statusWord, outcome = r.outcome](CTellanDlg* d) {
                d->statusWord_ = word;
                d->backToIdle(service::statusText(outcome));
            });
            break;
        }
        // After the switch, so on Ok the count drops only once the main window has closed.
        --g_workers;
    }).detach();
}

int CTellanDlg::workersRunning() { return g_workers.load(); }

void CTellanDlg::backToIdle(const std::string& statusText)
{
    setItemText(kStatusLine, statusText);
    enableItem(kLoginButton, true);
    showItem(kProgressPicture, false);
    killTimer(kAnimationTimer);
}

void CTellanDlg::onTimer(int)
{
    // Indexed by frame_ before the tick, which stays 1 to 3, so entry 0 is never read; from frame
    // 3 the frame wraps to 1 and the bitmap is kBitmapAfter[3].
    static constexpr int kBitmapAfter[] = {0, 157, 155, 158}; // by frame before the tick
    const int before = frame_;
    frame_ = before == 3 ? 1 : before + 1;
    showFrame(kBitmapAfter[before]);
}

void CTellanDlg::showFrame(int bitmap)
{
    auto* picture = controlAs<QLabel>(kProgressPicture);
    const QPixmap pm = QPixmap::fromImage(progressFrame(bitmap));
    picture->setPixmap(pm);
    // Records which bitmap is shown, for readers of the label's properties.
    picture->setProperty("bitmap", bitmap);
    // A null pixmap leaves the label at its previous size.
    if (!pm.isNull())
        picture->resize(pm.size()); // natural size
}

long CTellanDlg::onAccountVerified()
{
    backToIdle(lit("正在登陆服务器"));
    // Remembered before hiding, from the box texts at this moment.
    rememberAccount();
    hide();
    // Before the HandOver is built, so the main window receives resolved names instead of "*".
    nameFirstDevices();
    HandOver handOver{account_, playDevice_, recordDevice_};
    // Runs modally and returns when the main window closes; the handler then returns 1.
    if (runMain_)
        runMain_(*this, handOver);
    return 1;
}

void CTellanDlg::nameFirstDevices()
{
    // Playback asks for an output device, recording for an input; without firstDevice_ a "*"
    // becomes an empty name.
    for (auto [name, output] : {std::pair{&playDevice_, true}, std::pair{&recordDevice_, false}})
        if (*name == "*")
            *name = firstDevice_ ? firstDevice_(output) : std::string();
}

void CTellanDlg::openPage(std::string_view path)
{
    ui::playSound(cues::kClick);
    ui::openPage(this, service::pageUrl(path));
}

} // namespace velkor::login
