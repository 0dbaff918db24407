#include "phone/main_window.h"

#include "audio/audio_window.h"
#include "audio/help_window.h"
#include "multiparty/multiparty_window.h"
#include "phone/browser.h"
#include "phone/dial_pad.h"
#include "phone/start_failure.h"
#include "platform/gbk.h"
#include "platform/ui/seams.h"
#include "platform/ui/shell.h"
#include "platform/ui/text.h"
#include "platform/ui/ui_thread.h"
#include "resources/cues.h"
#include "resources/images.h"
#include "service/address.h"
#include "service/dial_rules.h"
#include "settings/settings_files.h"
#include "telephony/sipx_api.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QSlider>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace velkor::phone {

using gbk::lit;

namespace {

constexpr const char* kAppName = "Velkor";
constexpr int kMeterTimerMs = 50;

// A meter's value for an energy: truncated towards zero, within 0 to 100.
int meterLevel(double energy) { return std::isnan(energy) ? 0 : int(std::clamp(std::trunc(energy), 0.0, 100.0)); }

// The meters' levels now (0 where the engine does not answer).
std::pair<int, int> outputAndInputLevels(SIPX_INST instance)
{
    double in = 0, out = 0;
    if (sipxAudioGetInputEnergy(instance, 1, &in) != SIPX_RESULT_SUCCESS)
        in = 0;
    if (sipxAudioGetOutputEnergy(instance, 1, &out) != SIPX_RESULT_SUCCESS)
        out = 0;
    return {meterLevel(out), meterLevel(in)};
}

// The meter timer's look, off the UI thread: due when a level moved, resting
// once the meters show 0 and no call's sound runs (the levels cannot move then;
// the engine wakes the timer when sound starts). The sound is asked first: the
// levels read after it are at least as new.
ui::Look meterLook(SIPX_INST instance, const std::pair<int, int>& shown)
{
    bool running = false;
    const bool known = tel::sipxApi().soundRunning(instance, &running) == SIPX_RESULT_SUCCESS;
    if (outputAndInputLevels(instance) != shown)
        return ui::Look::Due;
    return known && !running ? ui::Look::Rest : ui::Look::Nothing;
}

// The list images of the history: 1 for entries of kind "0", 2 for dialled numbers.
QIcon historyImage(int image)
{
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(image == 1 ? QColor(0x2F, 0x6E, 0xBA) : QColor(0x2E, 0x8B, 0x3A));
    // An arrow: pointing in for image 1, out (a dialled call) for image 2.
    const QPolygonF out{{3, 12}, {10, 5}, {7, 5}, {7, 3}, {13, 3}, {13, 9}, {11, 9}, {11, 7}, {4, 13}};
    QTransform t;
    if (image == 1)
        t.translate(16, 16).rotate(180);
    p.drawPolygon(t.map(out));
    return QIcon(pm);
}

// "%H:%M:%S" of a duration, the hours within a day.
std::string talkTime(std::int64_t seconds)
{
    if (seconds < 0)
        seconds = 0;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", int(seconds / 3600 % 24), int(seconds / 60 % 60),
                  int(seconds % 60));
    return buf;
}

} // namespace

const ui::DialogTemplate& CDial::dialogTemplate()
{
    using ui::Kind;
    static const ui::DialogTemplate t = [] {
        ui::DialogTemplate d{
            kDialogId,
            "Velkor1.10",
            200,
            393,
            {
                {kNumberBox, Kind::ComboBoxEx, "", 42, 86, 121, 114, 0, lit("对方电话号码")},
                {kBackspace, Kind::PushButton, "", 163, 87, 23, 16, 0, lit("删除号码的最后一位")},
                {kAccountText, Kind::Static, "", 53, 65, 39, 8},
                {kBalanceText, Kind::Static, "", 147, 65, 39, 8},
                {kStatusLine, Kind::Static, "", 25, 115, 156, 8, ui::kCentered},
                {kDurationText, Kind::Static, "", 69, 132, 70, 8, ui::kCentered},
                {kQualityHelp, Kind::PushButton, "", 27, 143, 151, 12, ui::kHidden, lit("通话音质问题的帮助")},
                {kMultiParty, Kind::PushButton, "", 124, 156, 61, 14, 0, lit("多方通话")},
                {kPageUserLoginMa, Kind::PushButton, "", 34, 160, 35, 9, 0, lit("充值(打开网页)")},
                {kClearHistory, Kind::PushButton, "", 83, 160, 35, 9, 0, lit("清除通话记录")},
                {kPageAccount, Kind::PushButton, "", 21, 176, 38, 9, 0, lit("帐户信息(打开网页)")},
                {kPageCallback, Kind::PushButton, "", 63, 176, 38, 9, 0, lit("回拨(打开网页)")},
                {kPageUserLogin, Kind::PushButton, "", 105, 176, 38, 9, 0, lit("用户中心(打开网页)")},
                {kAudioSettings, Kind::PushButton, "", 146, 176, 38, 9, 0, lit("音频设备设置")},
                {kSpeakerSlider, Kind::VTrackbar, "", 17, 197, 20, 76, 0, lit("扬声器音量")},
                {kOutputMeter, Kind::VProgress, "", 37, 204, 6, 64, 0, lit("扬声器音量指示(对方的声音)")},
                {kInputMeter, Kind::VProgress, "", 161, 204, 6, 65, 0, lit("麦克风音量指示(您的声音)")},
                {kMicSlider, Kind::VTrackbar, "", 171, 197, 20, 76, 0, lit("麦克风音量")},
                {kSpeakerMute, Kind::CheckBox, "", 18, 271, 14, 12, 0, lit("扬声器静音")},
                {kMicMute, Kind::CheckBox, "", 172, 271, 16, 12, 0, lit("麦克风静音")},
                {kRecordBox, Kind::CheckBox, lit("录音"), 54, 276, 29, 10},
                {kRecordFolder, Kind::PushButton, "", 81, 277, 71, 9, 0, lit("打开录音文件夹")},
                {kCall, Kind::PushButton, "", 44, 290, 57, 21, 0, lit("呼叫")},
                {kHangUp, Kind::PushButton, "", 103, 290, 57, 21, 0, lit("挂断")},
                {kBrowser, Kind::Custom, "", 11, 322, 182, 70},
            },
        };
        const int xs[3] = {50, 86, 122};
        for (int i = 0; i < 12; ++i)
            d.controls.push_back({kDialKeys[i].control, Kind::PushButton, "", xs[i % 3], 201 + 18 * (i / 3), 31, 16, 0,
                                  lit("拨号键 ") + kDialKeys[i].character});
        return d;
    }();
    return t;
}

CDial::CDial(const login::HandOver& handOver, login::CTellanDlg* loginWindow, BalanceQuery balanceQuery)
    : ui::Dialog(dialogTemplate(), loginWindow),
      account_(handOver.account),
      login_(loginWindow),
      balanceQuery_(std::move(balanceQuery)),
      session_(*this, [ref = ref()](std::function<void()> task) {
          // Engine effects reach the window on the UI thread, never after it has gone.
          ui::postToUi([ref, task = std::move(task)] {
              if (ref.get())
                  task();
          });
      })
{
    if (!balanceQuery_)
        balanceQuery_ = [](const std::string& id, const std::string& pw) { return service::queryBalance(id, pw); };
    session_.audio.inputDevice = handOver.recordingDevice;
    session_.audio.outputDevice = handOver.playbackDevice;

    for (const DialKey& key : kDialKeys)
        onCommand(key.control, [this, &key] { onDialKey(key); });
    onCommand(kBackspace, [this] { onBackspace(); });
    onCommand(kClearHistory, [this] { onClearHistory(); });
    onCommand(kCall, [this] { placeCall(); });
    onCommand(kHangUp, [this] { onHangUp(); });
    onCommand(kPageAccount, [this] { openPage(service::page::account); });
    onCommand(kPageCallback, [this] { openPage(service::page::callback); });
    onCommand(kPageUserLogin, [this] { openPage(service::page::userLogin); });
    onCommand(kPageUserLoginMa, [this] { openPage(service::page::userLoginMa); });
    onCommand(kRecordBox, [this] { recordFlag_ = isChecked(kRecordBox) ? 1 : 0; });
    onCommand(kRecordFolder, [this] {
        if (!guard())
            return;
        ui::playSound(cues::kClick);
        ui::openFolder(ui::fromQ(QDir::currentPath()) + "/Record");
    });
    onCommand(kSpeakerMute, [this] { sipxAudioMuteOutput(session_.handles.instance, isChecked(kSpeakerMute)); });
    onCommand(kMicMute, [this] { sipxAudioMuteInput(session_.handles.instance, isChecked(kMicMute)); });
    connect(controlAs<QSlider>(kSpeakerSlider), &QSlider::valueChanged, this,
            [this](int position) { mixer_.SpeakerSliderMoved(position); });
    connect(controlAs<QSlider>(kMicSlider), &QSlider::valueChanged, this, [this](int position) {
        if (session_.handles.instance)
            sipxAudioSetInputVolume(session_.handles.instance, 99 - position);
    });
    // The secondary windows: guarded, and refused during a call where they would disturb it.
    onCommand(kAudioSettings, [this] {
        if (!guard() || inCall_)
            return;
        ui::playSound(cues::kClick);
        audio::Caudio window(session_, this);
        window.runModal();
    });
    onCommand(kMultiParty, [this] {
        if (!guard() || inCall_)
            return;
        ui::playSound(cues::kClick);
        // The window attaches itself to the session as its leg handler and detaches on closing.
        multiparty::cduoren1 window(
            session_, [this] { return account_.balance; }, this);
        window.runModal();
    });
    onCommand(kQualityHelp, [this] {
        if (!guard())
            return;
        audio::yuyin window(this);
        window.runModal();
        ui::playSound(cues::kClick);
    });
    onMessage(ui::kWmCallRinging, [this] { return onRinging(); });
    onMessage(ui::kWmCallConnected, [this] { return onConnected(); });
    onMessage(ui::kWmCallDisconnected, [this] { return onDisconnected(); });
    setUp();
}

CDial::~CDial()
{
    // Ends the session, then the program: the hidden login window closes.
    session_.end(inCall_ == 1);
    if (login_)
        login_->close();
}

void CDial::setUp()
{
    setWindowIcon(programIcon());
    auto* speaker = controlAs<QSlider>(kSpeakerSlider);
    auto* mic = controlAs<QSlider>(kMicSlider);
    // A vertical slider has its minimum at the top: the top is loudest.
    for (QSlider* s : {speaker, mic})
        s->setInvertedAppearance(true), s->setInvertedControls(true);
    speaker->setRange(0, 65535);
    mic->setRange(0, 100);

    const settings::VoiceFlags flags = settings::readVoiceFlags();
    session_.audio.echoCancellation = flags.echoCancellation;
    session_.audio.noiseReduction = flags.noiseReduction;
    session_.audio.automaticGain = flags.automaticGain;

    mixer_.OpenMainMixer();
    mixer_.FindMasterVolume();
    {
        const QSignalBlocker b1(speaker), b2(mic);
        speaker->setValue(audio::kSpeakerSliderStart);
        mic->setValue(0);
    }

    // The number box: Arial 20 bold (a metric-compatible face where Arial is missing).
    QFont numberFont;
    numberFont.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans")});
    numberFont.setPixelSize(20);
    numberFont.setBold(true);
    auto* box = controlAs<QComboBox>(kNumberBox);
    box->setFont(numberFont);
    box->lineEdit()->setFont(numberFont); // a style sheet does not pass fonts on to children
    // An opaque edit field: its blinking text cursor then repaints the field
    // alone, not the box and the window's background beneath it.
    box->lineEdit()->setAutoFillBackground(true);
    box->setIconSize(QSize(16, 16));
    box->resize(box->width(), std::max(box->height(), box->sizeHint().height()));
    mixer_.SetMasterVolume(audio::kStartMasterVolume);
    mixer_.SetSourceLineVolume(audio::MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, audio::MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT,
                               audio::kStartWaveOutVolume);

    inCall_ = 0;
    loadHistory();
    setItemText(kBalanceText, account_.balance);
    setItemText(kAccountText, account_.accountId);
    controlAs<QProgressBar>(kOutputMeter)->setRange(0, 100);
    controlAs<QProgressBar>(kInputMeter)->setRange(0, 100);
    // The meters fill their whole rectangle: a new level (20 times a second in
    // a call) repaints the meter alone, not the window's background beneath it.
    controlAs<QProgressBar>(kOutputMeter)->setAttribute(Qt::WA_OpaquePaintEvent);
    controlAs<QProgressBar>(kInputMeter)->setAttribute(Qt::WA_OpaquePaintEvent);
    controlAs<QProgressBar>(kOutputMeter)->setValue(0);
    controlAs<QProgressBar>(kInputMeter)->setValue(0);
    recordFlag_ = 0;

    session_.account = {account_.sipUser, account_.password, account_.sipServer, account_.sipServerHost,
                        account_.sipServerPort};
    session_.start();
    if (startFailed_)
        std::fprintf(stderr, "velkor: %s\n", startFailureCause(session_).c_str());
    if (session_.handles.instance)
        session_.configure();
    // The microphone becomes the recording input of every recording device.
    audioCtrl_.SelectRecordingSource(1, nullptr, nullptr);
    mute_.SetValue(0);

    browser_ = createBrowser(this);
    replaceControl(kBrowser, browser_);
    browser_->Navigate(service::pageUrl(service::page::advert));
}

void CDial::startFailed()
{
    startFailed_ = true;
    showMessage(lit("程序启动失败!"));
}

void CDial::showMessage(const std::string& gbk)
{
    // A box of the set-up waits until the window is shown, to be centred on it.
    if (!isVisible()) {
        pendingBoxes_.push_back(gbk);
        return;
    }
    ui::messageBox(this, gbk, kAppName, ui::kMbOk);
}

void CDial::showEvent(QShowEvent* event)
{
    ui::Dialog::showEvent(event);
    if (!pendingBoxes_.empty())
        ui::runOn(ref<CDial>(), [](CDial* d) {
            std::vector<std::string> boxes;
            boxes.swap(d->pendingBoxes_);
            for (const std::string& text : boxes)
                d->showMessage(text);
        });
}

void CDial::mainCallProgress(tel::CallProgress progress)
{
    // Handled as posted window messages, after what the window has queued already.
    switch (progress) {
    case tel::CallProgress::Ringing: postMessage(ui::kWmCallRinging); break;
    case tel::CallProgress::Connected: postMessage(ui::kWmCallConnected); break;
    case tel::CallProgress::Disconnected: postMessage(ui::kWmCallDisconnected); break;
    }
}

void CDial::registrationChanged(int flag)
{
    if (flag) {
        setItemText(kStatusLine, lit("成功登陆.请输入呼叫号码"));
        // Replaces a running meter timer. Its ticks are looked at off the UI
        // thread: only a tick that moves a meter wakes the window.
        const SIPX_INST instance = session_.handles.instance;
        setTimer(kMeterTimer, kMeterTimerMs, [instance, shown = shownLevels_] {
            return meterLook(instance, {shown->output.load(), shown->input.load()});
        });
        tel::sipxApi().onSoundStarted(instance, timerWaker(kMeterTimer));
        ui::playSound(cues::kLoggedIn);
    } else {
        setItemText(kStatusLine, lit("注册服务器失败"));
        ui::playSound(cues::kWarning);
    }
}

bool CDial::guard()
{
    if (session_.registered())
        return true;
    ui::messageBox(this, lit("登陆服务器失败.禁止进行任何操作"), lit("警告!"), ui::kMbIconExclamation);
    return false;
}

bool CDial::preTranslateKey(QKeyEvent* e)
{
    switch (e->key()) {
    case Qt::Key_Escape: return true;
    case Qt::Key_Return:
    case Qt::Key_Enter: placeCall(); return true;
    case Qt::Key_Backspace: ui::playSound(cues::kClick); return false;
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Delete: return false;
    default: break;
    }
    const int digit = digitOf(e);
    if (digit < 0)
        return true; // every other key is swallowed, Tab too
    ui::playSound(cues::keyCue(char('0' + digit)));
    return false;
}

void CDial::typeIntoNumberBox(const QString& text)
{
    // As if typed: at the caret, replacing a selection.
    controlAs<QComboBox>(kNumberBox)->lineEdit()->insert(text);
}

void CDial::onDialKey(const DialKey& key)
{
    if (!session_.registered())
        guard(); // warns, then the key acts all the same
    else if (!inCall_) {
        setItemText(kStatusLine, "");
        setItemText(kDurationText, "");
    }
    if (inCall_) {
        sipxCallStartTone(session_.handles.mainCall, key.tone, 1, 1);
        setTimer(kToneTimer, 100);
    }
    typeIntoNumberBox(QString(QLatin1Char(key.character)));
    if (!inCall_)
        ui::playSound(key.sound);
}

void CDial::onBackspace()
{
    if (!guard())
        return;
    const std::string before = itemText(kNumberBox);
    controlAs<QComboBox>(kNumberBox)->lineEdit()->backspace();
    ui::playSound(cues::kClick);
    if (before.size() < 2)
        setItemText(kStatusLine, "");
}

void CDial::loadHistory()
{
    auto* box = controlAs<QComboBox>(kNumberBox);
    const QString text = box->currentText(); // the edit text stays
    const QSignalBlocker block(box);
    box->clear();
    for (const settings::HistoryItem& item : settings::readHistory(account_.accountId))
        box->addItem(historyImage(item.image), ui::toQ(item.number));
    box->setCurrentIndex(-1);
    box->setEditText(text);
}

void CDial::onClearHistory()
{
    if (!guard())
        return;
    settings::clearHistory();
    loadHistory();
    ui::playSound(cues::kClick);
}

void CDial::placeCall()
{
    if (!guard() || inCall_)
        return;
    setItemText(kStatusLine, "");
    setItemText(kDurationText, "");
    number_ = itemText(kNumberBox);
    const service::Verdict verdict = service::numberVerdict(number_, account_.balance);
    if (verdict != service::Verdict::Accepted) {
        setItemText(kStatusLine, service::verdictText(verdict, number_));
        ui::playSound(cues::kWarning);
        return;
    }
    settings::addHistoryEntry(number_, account_.accountId);
    loadHistory();
    auto& h = session_.handles;
    sipxAudioSetInputDevice(h.instance, session_.audio.inputDevice.c_str(), 0);
    sipxAudioSetOutputDevice(h.instance, session_.audio.outputDevice.c_str(), 0);
    setItemText(kStatusLine, service::verdictText(verdict, number_));
    inCall_ = 1;
    sipxCallCreate(h.instance, h.line, &h.mainCall);
    const std::string address = session_.dialAddress(number_);
    sipxCallConnect(h.mainCall, address.c_str(), 0, nullptr, 1, &tel::kCallOptions, nullptr);
    if (!service::isServiceNumber(number_))
        ui::playSound(cues::kRingBack);
}

void CDial::onHangUp()
{
    // A call in progress can always be ended, even when the line has lost its
    // registration: it would go on costing money otherwise.
    if (!inCall_ && !guard())
        return;
    auto& h = session_.handles;
    sipxCallHold(h.mainCall, 1);
    sipxCallDestroy(&h.mainCall);
    setItemText(kStatusLine, "");
    setItemText(kDurationText, "");
    setItemText(kNumberBox, "");
    killTimer(kCallTimer);
    inCall_ = 0;
    showItem(kQualityHelp, false);
    sipxCallAudioRecordFileStop(h.mainCall);
    setTimer(kBalanceTimer, 4000);
    ui::playSound(cues::kHangUp);
}

long CDial::onRinging()
{
    showItem(kQualityHelp, true);
    inCall_ = 1;
    setItemText(kStatusLine, lit("对方正在震铃"));
    return 1;
}

long CDial::onConnected()
{
    setTimer(kCallTimer, 984);
    callStart_ = ui::calendarNow();
    setItemText(kStatusLine, lit("呼叫成功,开始通话"));
    inCall_ = 1;
    if (recordFlag_)
        startRecording();
    return 1;
}

long CDial::onDisconnected()
{
    ui::playSound(cues::kCallEnded);
    setItemText(kStatusLine, lit("通话已经结束"));
    killTimer(kCallTimer);
    inCall_ = 0;
    setTimer(kBalanceTimer, 4000);
    showItem(kQualityHelp, false);
    return 1;
}

void CDial::onTimer(int id)
{
    switch (id) {
    case kCallTimer: setItemText(kDurationText, talkTime(ui::calendarNow() - callStart_)); break;
    case kMeterTimer: {
        const auto [out, in] = outputAndInputLevels(session_.handles.instance);
        // A progress bar repaints itself at once on each change; both meters
        // are drawn in one paint instead.
        for (auto [id, level] : {std::pair{kOutputMeter, out}, std::pair{kInputMeter, in}}) {
            auto* bar = controlAs<QProgressBar>(id);
            if (bar->value() == level)
                continue;
            bar->setUpdatesEnabled(false);
            bar->setValue(level);
            bar->setUpdatesEnabled(true); // schedules its update
        }
        shownLevels_->output = out;
        shownLevels_->input = in;
        break;
    }
    case kToneTimer:
        sipxCallStopTone(session_.handles.mainCall);
        killTimer(kToneTimer);
        break;
    case kBalanceTimer:
        killTimer(kBalanceTimer);
        startBalanceQuery();
        break;
    default: break;
    }
}

void CDial::startBalanceQuery()
{
    // The answer reaches the window on the UI thread, and never a window that has closed.
    std::thread([self = ref<CDial>(), query = balanceQuery_, id = account_.accountId, pw = account_.password] {
        const service::BalanceResult r = query(id, pw);
        if (r.outcome == service::BalanceOutcome::NetworkFailure)
            return;
        ui::runOn(self, [r](CDial* d) {
            if (r.outcome == service::BalanceOutcome::Updated) {
                d->account_.balance = r.balance;
                d->setItemText(kBalanceText, r.balance);
            } else {
                d->setItemText(kBalanceText, ""); // the balance itself is kept
            }
        });
    }).detach();
}

void CDial::startRecording()
{
    // Record/<local answer time><number>.wav under the working folder. The
    // folder is made when missing, and an earlier recording is never replaced.
    const std::time_t t = callStart_;
    std::tm local{};
    localtime_r(&t, &local);
    char digits[5][16];
    std::snprintf(digits[0], 16, "%04d", local.tm_year + 1900);
    std::snprintf(digits[1], 16, "%02d", local.tm_mon + 1);
    std::snprintf(digits[2], 16, "%02d", local.tm_mday);
    std::snprintf(digits[3], 16, "%02d", local.tm_hour);
    std::snprintf(digits[4], 16, "%02d", local.tm_min);
    const std::string stamp = std::string(digits[0]) + lit("年") + digits[1] + lit("月") + digits[2] + lit("日") +
        digits[3] + lit("点") + digits[4] + lit("分");
    const std::string folder = ui::fromQ(QDir::currentPath()) + "/Record";
    QDir().mkpath(ui::toQ(folder));
    const std::string base = folder + "/" + stamp + number_;
    std::string path = base + ".wav";
    for (int n = 2; QFileInfo::exists(ui::toQ(path)); ++n)
        path = base + "(" + std::to_string(n) + ").wav";
    sipxCallAudioRecordFileStart(session_.handles.mainCall, path.c_str());
}

void CDial::openPage(std::string_view path)
{
    if (!guard())
        return;
    ui::playSound(cues::kClick);
    ui::openPage(this, service::pageUrl(path));
}

void CDial::closeEvent(QCloseEvent* event)
{
    hide();
    ui::Dialog::closeEvent(event);
}

void runMainWindow(login::CTellanDlg& login, const login::HandOver& handOver)
{
    CDial dial(handOver, &login);
    dial.runModal();
}

} // namespace velkor::phone
