// The engine instance's core and its thread: creating, iterating and
// destroying the liblinphone core, the command queue, listeners, and the
// handle table shared by every kind of handle.

#include "telephony/engine/instance.h"

#include "platform/gbk.h"
#include "telephony/engine/desktop_sound_card.h"
#include "telephony/engine/keep_alive.h"
#include "telephony/engine/udp_port.h"

#include <linphone/logging.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string_view>

namespace velkor::tel::engine {

namespace fs = std::filesystem;

namespace {

// The loop comes round at least this often during calls (the meters' levels;
// the core is iterated every kCallIterateInterval of them), less often while
// idle, and least once quiet (no call, no registration under way, nothing
// asked or heard for kQuietAfter): SIP arriving on the socket and commands
// wake the loop and iterate the core at once either way, and what the core
// sends then has its retransmissions on time.
constexpr auto kIterateInterval = std::chrono::milliseconds(40);
constexpr auto kCallIterateInterval = std::chrono::milliseconds(100);
constexpr auto kIdleIterateInterval = std::chrono::milliseconds(200);
constexpr auto kQuietIterateInterval = std::chrono::milliseconds(1000);
constexpr auto kQuietAfter = std::chrono::seconds(3);
// Longest wait of a shutdown for calls to end and the core to stop.
constexpr auto kShutdownWait = std::chrono::milliseconds(3000);
// Time for the SIP stack's deferred frees of released calls and conferences.
constexpr auto kDeferredFreeWait = std::chrono::milliseconds(50);

// The program's settings: the defaults, with the SIP stack's log on stderr
// when VELKOR_ENGINE_LOG is set (to anything but empty or "0").
EngineSettings programSettings()
{
    EngineSettings s;
    const char* log = std::getenv("VELKOR_ENGINE_LOG");
    s.verboseLog = log && *log && std::string_view(log) != "0";
    return s;
}

std::mutex g_settingsMutex;
EngineSettings g_settings = programSettings();

std::mutex g_handleMutex;
std::map<uint32_t, std::shared_ptr<Instance>> g_owner;
uint32_t g_nextHandle = 1;

} // namespace

std::string utf8(const char* gbkText) { return gbkText ? gbk::toUtf8(gbkText).text : std::string(); }

std::string gbkOf(const char* utf8Text) { return utf8Text ? gbk::fromUtf8(utf8Text).text : std::string(); }

std::string localPath(const char* gbkPath)
{
    std::string p = utf8(gbkPath); // after conversion no 0x5C is part of a character
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

uint32_t newHandle(std::shared_ptr<Instance> owner)
{
    std::lock_guard lock(g_handleMutex);
    const uint32_t h = g_nextHandle++;
    if (g_nextHandle == 0)
        g_nextHandle = 1;
    g_owner[h] = std::move(owner);
    return h;
}

std::shared_ptr<Instance> ownerOf(uint32_t h)
{
    if (h == 0)
        return nullptr;
    std::lock_guard lock(g_handleMutex);
    auto it = g_owner.find(h);
    return it == g_owner.end() ? nullptr : it->second;
}

void releaseHandle(uint32_t h)
{
    std::lock_guard lock(g_handleMutex);
    g_owner.erase(h);
}

std::string engineDataDir()
{
    const fs::path base = fs::temp_directory_path() / ("velkor-linphone-" + std::to_string(getuid()));
    std::error_code ec;
    fs::create_directories(base, ec);
    return base.string() + "/";
}

std::string noPluginsDir() { return engineDataDir() + "no-plugins/"; }

EngineSettings currentSettings()
{
    std::lock_guard lock(g_settingsMutex);
    return g_settings;
}

Instance* Instance::of(LinphoneCore* core)
{
    auto* self = static_cast<Instance*>(linphone_core_cbs_get_user_data(linphone_core_get_current_callbacks(core)));
    if (self)
        self->assertEngineThread();
    return self;
}

// Starts the thread and the core; false when the core could not start.
bool Instance::start(int udpPort, int rtpPort, int maxCalls, const std::string& bindAddress)
{
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0)
        return false;
    std::promise<bool> started;
    auto result = started.get_future();
    thread_ = std::thread([this, udpPort, rtpPort, maxCalls, bindAddress, &started] {
        threadId_ = std::this_thread::get_id();
        const bool ok = createCore(udpPort, rtpPort, maxCalls, bindAddress);
        started.set_value(ok);
        if (ok)
            loop();
        destroyCore();
    });
    const bool ok = result.get();
    if (!ok) {
        thread_.join();
        close(wakeFd_);
        wakeFd_ = -1;
    }
    return ok;
}

void Instance::shutdown()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable())
        thread_.join();
    if (wakeFd_ >= 0)
        close(wakeFd_);
    wakeFd_ = -1;
}

// Runs f on the engine thread and returns its result.
SIPX_RESULT Instance::run(const std::function<SIPX_RESULT()>& f)
{
    if (std::this_thread::get_id() == threadId_)
        return f();
    std::packaged_task<SIPX_RESULT()> task(f);
    auto result = task.get_future();
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return SIPX_RESULT_INVALID_HANDLE;
        commands_.emplace_back([&task] { task(); });
    }
    wake();
    return result.get();
}

// bindAddress: the local address of the SIP and media sockets; empty or
// "0.0.0.0" binds every address.
bool Instance::createCore(int udpPort, int rtpPort, int maxCalls, const std::string& bindAddress)
{
    guardSecret_ = randomToken(24);
    peekBuffer_.assign(kMaxSipDatagram + 1, '\0');
    resolver_ = std::make_unique<Resolver>([this] {
        resolved_ = true;
        wake();
    });
    netWatch_ = std::make_unique<NetWatch>();
    settings_ = currentSettings();
    LinphoneFactory* factory = linphone_factory_get();
    static std::once_flag once;
    std::call_once(once, [&] {
        // Our own data folder (trailing '/' needed) and no plugins folder:
        // the video display plugin would pull a second Qt into the process.
        const std::string dir = engineDataDir();
        linphone_factory_set_data_dir(factory, dir.c_str());
        linphone_factory_set_config_dir(factory, dir.c_str());
        linphone_factory_set_download_dir(factory, dir.c_str());
        linphone_factory_set_msplugins_dir(factory, noPluginsDir().c_str());
    });
    // -1: the system picks a free port for each call's media.
    const int mediaPort = settings_.systemMediaPorts ? -1 : rtpPort;
    linphone_logging_service_set_log_level(linphone_logging_service_get(),
                                           settings_.verboseLog ? LinphoneLogLevelMessage : LinphoneLogLevelFatal);

    const std::string cfg = "[sip]\n" + (bindAddress.empty() ? std::string() : "bind_address=" + bindAddress + "\n") +
        "use_ipv6=0\n"
        "guess_hostname=1\n"
        "use_rfc2833=1\n"
        "use_info=0\n"
        "inc_timeout=180\n" +
        std::string(settings_.acceptDuplicateCalls ? "reject_duplicated_calls=0\n" : "") +
        "register_only_when_network_is_up=0\n"
        "auto_net_state_mon=0\n"
        "[rtp]\n"
        "audio_rtp_port=" +
        std::to_string(mediaPort) +
        "\n"
        // Media go back to where the far end's come from (behind a NAT that
        // is not where its SDP said).
        + std::string(settings_.symmetricRtp ? "symmetric=1\n" : "") +
        (bindAddress.empty() ? std::string() : "bind_address=" + bindAddress + "\n") +
        "[sound]\n"
        // No tones of the engine's own (call end, busy, call lost, on hold):
        // the window plays its sounds, and only tones asked for are played.
        "tone_indications=0\n"
        "echocancellation=0\n"
        "noisegate=0\n"
        "[storage]\n"
        "uri=:memory:\n"
        // No call history or ZRTP files: nothing of the engine is kept on
        // disk, and instances in other processes share no database.
        "call_logs_db_uri=null\n"
        "zrtp_secrets_db_uri=null\n"
        "[misc]\n"
        "max_calls=" +
        std::to_string(maxCalls) +
        "\n"
        "conference_server_enabled=0\n"
        "[video]\n"
        "capture=0\n"
        "display=0\n"
        "automatically_initiate=0\n"
        "automatically_accept=0\n"
        "[net]\n"
        "firewall_policy=0\n";
    LinphoneConfig* config = linphone_factory_create_config_from_string(factory, cfg.c_str());
    {
        // The sound cards are detected in setUpSoundCards (audio.cpp).
        SoundCardDetectionPause pause;
        core_ = linphone_factory_create_core_with_config_3(factory, config, nullptr);
    }
    linphone_config_unref(config);
    if (!core_)
        return false;

    LinphoneCoreCbs* cbs = linphone_factory_create_core_cbs(factory);
    linphone_core_cbs_set_user_data(cbs, this);
    linphone_core_cbs_set_call_state_changed(cbs, &Instance::onCallState);
    linphone_core_cbs_set_account_registration_state_changed(cbs, &Instance::onRegistration);
    linphone_core_cbs_set_message_received(cbs, &Instance::onMessage);
    linphone_core_cbs_set_dtmf_received(cbs, &Instance::onDtmf);
    linphone_core_cbs_set_conference_state_changed(cbs, &Instance::onConferenceState);
    linphone_core_add_callbacks(core_, cbs);
    linphone_core_cbs_unref(cbs);

    LinphoneTransports* tr = linphone_factory_create_transports(factory);
    linphone_transports_set_udp_port(tr, udpPort);
    linphone_transports_set_tcp_port(tr, 0);
    linphone_transports_set_tls_port(tr, 0);
    linphone_transports_set_dtls_port(tr, 0);
    linphone_core_set_transports(core_, tr);
    linphone_transports_unref(tr);
    linphone_core_enable_ipv6(core_, FALSE);
    linphone_core_set_audio_port(core_, mediaPort);
    linphone_core_set_ring(core_, nullptr);
    linphone_core_set_ringback(core_, nullptr);
    linphone_core_set_play_file(core_, nullptr);
    linphone_core_set_remote_ringback_tone(core_, nullptr);
    // Debian's liblinphone lacks a grammar its chat code needs and aborts the
    // process on any incoming SIP MESSAGE: refuse messages instead.
    linphone_core_disable_chat(core_, LinphoneReasonNotImplemented);
    if (settings_.sharedMediaResources)
        linphone_core_set_media_resource_mode(core_, LinphoneSharedMediaResources);
    linphone_core_set_use_rfc2833_for_dtmf(core_, TRUE);
    linphone_core_set_use_info_for_dtmf(core_, FALSE);
    linphone_core_enable_video_capture(core_, FALSE);
    linphone_core_enable_video_display(core_, FALSE);
    LinphoneVideoActivationPolicy* vp = linphone_factory_create_video_activation_policy(factory);
    linphone_video_activation_policy_set_automatically_initiate(vp, FALSE);
    linphone_video_activation_policy_set_automatically_accept(vp, FALSE);
    linphone_core_set_video_activation_policy(core_, vp);
    linphone_video_activation_policy_unref(vp);
    trimCodecs();

    if (linphone_core_start(core_) != 0)
        return false;
    // One NAT policy for the core and every line: STUN (our own answers,
    // engine/mapped_address.h) once a NAT shows.
    natPolicy_ = linphone_core_create_nat_policy(core_);
    linphone_core_set_nat_policy(core_, natPolicy_);
    setUpSoundCards();

    LinphoneTransports* used = linphone_core_get_transports_used(core_);
    const int port = used ? linphone_transports_get_udp_port(used) : 0;
    if (used)
        linphone_transports_unref(used);
    if (port != udpPort)
        return false;
    // The SIP stack binds with address reuse: a holder that allowed reuse
    // too (or one that bound the port since sipxInitialize looked) would
    // share our SIP traffic.
    if (udpSocketsOnPort(udpPort) > 1)
        return false;
    sipPort_ = udpPort;
    sipFd_ = findUdpSocket(udpPort);
    setCloseOnExec(sipFd_);
    updateGuard(); // from now on only the servers of lines are heard
    return true;
}

void Instance::trimCodecs()
{
    bctbx_list_t* types = linphone_core_get_audio_payload_types(core_);
    for (bctbx_list_t* it = types; it; it = it->next) {
        auto* pt = static_cast<LinphonePayloadType*>(it->data);
        const std::string mime = linphone_payload_type_get_mime_type(pt);
        const int rate = linphone_payload_type_get_clock_rate(pt);
        const bool keep = rate == 8000 && (mime == "PCMU" || mime == "PCMA" || mime == "telephone-event");
        linphone_payload_type_enable(pt, keep ? TRUE : FALSE);
    }
    bctbx_list_free_with_data(types, reinterpret_cast<bctbx_list_free_func>(linphone_payload_type_unref));
    types = linphone_core_get_video_payload_types(core_);
    for (bctbx_list_t* it = types; it; it = it->next)
        linphone_payload_type_enable(static_cast<LinphonePayloadType*>(it->data), FALSE);
    bctbx_list_free_with_data(types, reinterpret_cast<bctbx_list_free_func>(linphone_payload_type_unref));
}

// Iterates the core until done() or the deadline.
template <class Done> void Instance::iterateUntil(Done done, Clock::time_point deadline)
{
    while (!done() && Clock::now() < deadline) {
        iterate();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Ends the calls and conferences and lets go of them while the core still
// runs, then stops and frees the core. A call or conference released after
// the core stopped would cancel timers of a SIP stack already freed.
void Instance::destroyCore()
{
    if (!core_)
        return;
    const auto deadline = Clock::now() + kShutdownWait;
    // The calls end first; each conference is asked to end once its legs
    // are released (endRetiredConferences).
    while (!confs_.empty())
        retire(confs_.begin());
    // A call in the middle of a hold or resume ends once that is answered.
    iterateUntil(
        [this] {
            return std::none_of(calls_.begin(), calls_.end(),
                                [](const auto& c) { return c.second->call && midUpdate(c.second->call); });
        },
        std::min(deadline, Clock::now() + kHoldAnswerWait));
    std::vector<LinphoneCall*> live; // ending a call may call back into calls_
    for (auto& [h, rec] : calls_)
        if (rec->call && !ended(rec->call))
            live.push_back(linphone_call_ref(rec->call));
    for (LinphoneCall* call : live) {
        endCall(call);
        linphone_call_unref(call);
    }
    iterateUntil(
        [this] {
            endRetiredConferences();
            return allCallsReleased() && retiredConfs_.empty();
        },
        deadline);
    for (auto& conf : retiredConfs_) // those that did not end in time
        linphone_conference_unref(conf.conference);
    retiredConfs_.clear();
    for (auto& [h, rec] : calls_) {
        finishRecording(*rec);
        if (rec->call)
            linphone_call_unref(rec->call);
        releaseHandle(h);
    }
    calls_.clear();
    byCall_.clear();

    // What was let go of above is freed by tasks the SIP stack runs a
    // moment later; a core stopped before that keeps it for good.
    iterateUntil([] { return false; }, std::min(deadline, Clock::now() + kDeferredFreeWait));
    linphone_core_stop_async(core_);
    iterateUntil([this] { return linphone_core_get_global_state(core_) == LinphoneGlobalOff; }, deadline);
    if (linphone_core_get_global_state(core_) != LinphoneGlobalOff)
        linphone_core_stop(core_);
    for (auto& [h, line] : lines_) {
        linphone_account_unref(line.account);
        releaseHandle(h);
    }
    lines_.clear();
    if (natPolicy_)
        linphone_nat_policy_unref(natPolicy_);
    natPolicy_ = nullptr;
    linphone_core_unref(core_);
    core_ = nullptr;
    resolver_.reset();
    mapped_.reset();
    netWatch_.reset();
}

bool Instance::allCallsReleased() const
{
    return std::none_of(calls_.begin(), calls_.end(), [](const auto& c) { return c.second->call != nullptr; });
}

void Instance::wake()
{
    const uint64_t one = 1;
    if (wakeFd_ >= 0) [[maybe_unused]]
        auto n = ::write(wakeFd_, &one, sizeof one);
}

void Instance::loop()
{
    for (;;) {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(commands_);
            if (stopping_ && batch.empty())
                break;
        }
        if (!batch.empty())
            lastActivity_ = Clock::now();
        for (auto& c : batch)
            c();
        if (sipFd_ < 0 || !socketStillOurs()) { // the SIP stack opened a new socket
            sipFd_ = findUdpSocket(sipPort_);
            setCloseOnExec(sipFd_);
        }
        // In calls the loop comes round every kIterateInterval for the meters'
        // levels; the core itself needs iterating less often, and at once for
        // a command or SIP.
        const auto now = Clock::now();
        if (!batch.empty() || heardSip_ || now >= nextIterate_) {
            iterate();
            heardSip_ = false;
            nextIterate_ = now + kCallIterateInterval;
        }
        publishEnergies();
        watchLines();
        finishHangUps();
        endRetiredConferences();
        pumpTones();
        sendKeepAlives();

        // Sleep until a command comes, SIP arrives or the next iteration is due.
        pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {netWatch_->fd(), POLLIN, 0}, {sipFd_, POLLIN, 0}};
        const int n = sipFd_ >= 0 ? 3 : 2;
        {
            std::lock_guard lock(mutex_);
            if (!commands_.empty() || stopping_)
                continue;
        }
        const int timeout = static_cast<int>(untilNextTimer().count());
        if (poll(fds, n, std::max(timeout, 0)) > 0) {
            if (fds[0].revents & POLLIN) {
                uint64_t v;
                [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
            }
            if ((fds[1].revents & POLLIN) && netWatch_->changed())
                networkChanged();
            if (n > 2 && (fds[2].revents & POLLIN)) {
                lastActivity_ = Clock::now();
                heardSip_ = true;
            }
        }
    }
}

bool Instance::socketStillOurs()
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    return getsockname(sipFd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET &&
        ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) == sipPort_;
}

bool Instance::quiet(Clock::time_point now) const
{
    if (now - lastActivity_ < kQuietAfter || !calls_.empty())
        return false;
    return std::none_of(lines_.begin(), lines_.end(), [](const auto& l) {
        return l.second.enabled && l.second.account &&
            linphone_account_get_state(l.second.account) == LinphoneRegistrationProgress;
    });
}

std::chrono::milliseconds Instance::untilNextTimer()
{
    const auto now = Clock::now();
    const bool inCall = std::any_of(calls_.begin(), calls_.end(), [](const auto& c) { return c.second->call; });
    auto next = now + (inCall ? kIterateInterval : quiet(now) ? kQuietIterateInterval : kIdleIterateInterval);
    for (const auto& k : keepAlives_)
        next = std::min(next, k.probe.next());
    for (const auto& [h, line] : lines_)
        if (line.enabled)
            next = std::min(next, line.recovery.next());
    if (networkSettleAt_ != Clock::time_point{})
        next = std::min(next, networkSettleAt_);
    for (const auto& [h, rec] : calls_) {
        if (!rec->tones.empty())
            next = std::min(next, rec->lastTone + kTonePause);
        if (rec->hangUpBy != Clock::time_point{})
            next = std::min(next, rec->hangUpBy);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()) + std::chrono::milliseconds(1);
}

void Instance::emit(SIPX_EVENT_CATEGORY category, void* info)
{
    const auto copy = listeners_; // a listener may add or remove listeners
    for (const auto& l : copy)
        l.fn(category, info, l.user);
}

SIPX_RESULT Instance::addListener(SIPX_EVENT_CALLBACK fn, void* user)
{
    listeners_.push_back({fn, user});
    return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT Instance::removeListener(SIPX_EVENT_CALLBACK fn, void* user)
{
    auto it = std::find_if(listeners_.begin(), listeners_.end(),
                           [&](const Listener& l) { return l.fn == fn && (user == nullptr || l.user == user); });
    if (it == listeners_.end())
        return SIPX_RESULT_FAILURE;
    listeners_.erase(it);
    return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT Instance::setUserAgent(const std::string& name)
{
    userAgent_ = name;
    linphone_core_set_user_agent(core_, name.c_str(), nullptr);
    return SIPX_RESULT_SUCCESS;
}

void Instance::onMessage(LinphoneCore* core, LinphoneChatRoom*, LinphoneChatMessage* message)
{
    Instance* self = of(core);
    const char* text = linphone_chat_message_get_utf8_text(message);
    if (!self || !text)
        return;
    const std::string g = gbkOf(text);
    SIPX_TEXT_INFO info{};
    info.size = sizeof info;
    info.line = self->lines_.empty() ? 0 : self->lines_.begin()->first;
    info.length = static_cast<uint32_t>(g.size());
    info.text = g.c_str();
    self->emit(SIPX_EVENT_TEXT, &info);
}

LineRec* Instance::findLine(SIPX_LINE h)
{
    assertEngineThread();
    auto it = lines_.find(h);
    return it == lines_.end() ? nullptr : &it->second;
}

CallRec* Instance::findCall(SIPX_CALL h)
{
    assertEngineThread();
    auto it = calls_.find(h);
    return it == calls_.end() ? nullptr : it->second.get();
}

ConfRec* Instance::findConf(SIPX_CONF h)
{
    assertEngineThread();
    auto it = confs_.find(h);
    return it == confs_.end() ? nullptr : &it->second;
}

} // namespace velkor::tel::engine

namespace velkor::tel {

void setEngineSettings(const EngineSettings& settings)
{
    std::lock_guard lock(engine::g_settingsMutex);
    engine::g_settings = settings;
}

EngineSettings engineSettings() { return engine::currentSettings(); }

} // namespace velkor::tel
