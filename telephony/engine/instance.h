// The engine's instance: one thread per instance owns the liblinphone core;
// every other thread reaches it through a queued, waited-on command (run()).
// Private to the engine's files: core.cpp (the core, its thread and loop),
// lines.cpp, calls.cpp, conferences.cpp, audio.cpp and api.cpp (the sipx*
// entry points).
#pragma once

#include "telephony/engine.h"
#include "telephony/engine/line_watch.h"
#include "telephony/engine/mapped_address.h"
#include "telephony/engine/net_watch.h"
#include "telephony/engine/resolver.h"
#include "telephony/engine/sip_guard.h"
#include "telephony/engine/sip_uri.h"

#include <linphone/core.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velkor::tel::engine {

using Clock = std::chrono::steady_clock;

// Between queued RFC 2833 tones: two sent closer lose the first.
inline constexpr auto kTonePause = std::chrono::milliseconds(150);
// A keep-alive whose server's name is not known yet is tried again this soon.
inline constexpr auto kKeepAliveRetry = std::chrono::milliseconds(1000);
// Changes of the network come in bursts: they are looked at this much later.
inline constexpr auto kNetworkSettle = std::chrono::milliseconds(1000);
// Longest wait of a hang-up for the answer to the hold that came before it.
inline constexpr auto kHoldAnswerWait = std::chrono::milliseconds(2000);
// The BYE after an answered hold waits this much after the hold's ACK: a
// proxy's parallel workers could pass a BYE sent at once ahead of the ACK.
inline constexpr auto kByeAfterHoldAck = std::chrono::milliseconds(100);

// ---- texts ------------------------------------------------------------------------

// GBK (the program's texts) to UTF-8 (liblinphone's) and back; empty for null.
std::string utf8(const char* gbkText);
std::string gbkOf(const char* utf8Text);
// A path from the program: GBK, possibly written with '\' separators.
std::string localPath(const char* gbkPath);

// ---- handles ----------------------------------------------------------------------

class Instance;

// Handles of every kind share one counter; each names the instance that owns it.
uint32_t newHandle(std::shared_ptr<Instance> owner);
std::shared_ptr<Instance> ownerOf(uint32_t h);
void releaseHandle(uint32_t h);

// The settings the next instance starts with.
EngineSettings currentSettings();

// The SIP stack's data folder (with a trailing '/'), and the plugin folder
// it is given instead of the system's: mediastreamer's video display plugin
// would pull a second Qt into the process.
std::string engineDataDir();
std::string noPluginsDir();

// A sound device as the lists show it.
struct ListedDevice {
    std::string name; // the name a user knows (GBK), unique in its list
    std::string id;   // the engine's key of it
    std::string driver;
};

// The sound devices the system has, as an instance would list them, without
// an instance (the login window names device 0 before the session starts).
// reload: looked up afresh (else as last time).
std::vector<std::string> systemDeviceNames(bool input, bool reload);

// ---- records (engine thread only) -------------------------------------------------

struct LineRec {
    SIPX_LINE handle = 0;
    std::string identity;   // UTF-8 (ASCII in practice)
    std::string serverHost; // of the identity: the registrar
    int serverPort = 0;     // 0: none given
    LinphoneAccount* account = nullptr;
    bool enabled = false;      // to be registered
    bool reportedDown = false; // 24000 was the last line event reported
    LineRecovery recovery;
};

struct CallRec {
    SIPX_CALL handle = 0;
    SIPX_LINE line = 0;
    LinphoneCall* call = nullptr; // referenced while bound
    std::string tempRecordPath;
    std::string finalRecordPath; // set by RecordFileStart
    bool recordWanted = false;   // start once the streams run
    bool recording = false;
    bool alertingSent = false;
    bool connectedSent = false;
    bool endedSent = false;
    bool destroyed = false;
    Clock::time_point hangUpBy{}; // destroyed while a hold was under way: end it by then
    bool holdAnswered = false;    // that hold is answered (and ACKed)
    std::string peerHost;         // where the INVITE went (the dialled address)
    int peerPort = 0;
    std::string localIp;    // our address towards it when the call began
    std::deque<char> tones; // RFC 2833 tones waiting to be sent
    Clock::time_point lastTone{};
};

struct ConfRec {
    SIPX_CONF handle = 0;
    LinphoneConference* conference = nullptr;
    std::vector<SIPX_CALL> legs; // the calls added to it
    bool terminating = false;    // released and asked to end
    bool ended = false;          // deleted (or failed to end) in the core
};

struct KeepAlive {
    std::string host;
    int port = 0;
    KeepAliveProbe probe;
};

struct Listener {
    SIPX_EVENT_CALLBACK fn;
    void* user;
};

class Instance : public std::enable_shared_from_this<Instance> {
public:
    SIPX_INST handle = 0;

    // ---- thread and core (core.cpp) -----------------------------------------------

    // Starts the thread and the core; false when the core could not start.
    bool start(int udpPort, int rtpPort, int maxCalls, const std::string& bindAddress);
    void shutdown();
    bool onEngineThread() const { return std::this_thread::get_id() == threadId_; }
    // Runs f on the engine thread and returns its result.
    SIPX_RESULT run(const std::function<SIPX_RESULT()>& f);

    SIPX_RESULT setUserAgent(const std::string& name);
    SIPX_RESULT addListener(SIPX_EVENT_CALLBACK fn, void* user);
    SIPX_RESULT removeListener(SIPX_EVENT_CALLBACK fn, void* user);

    // ---- lines and registration (lines.cpp) ---------------------------------------

    SIPX_RESULT addLine(const std::string& identity, SIPX_LINE* out);
    SIPX_RESULT addCredential(SIPX_LINE h, const std::string& user, const std::string& password,
                              const std::string& realm);
    SIPX_RESULT registerLine(SIPX_LINE h, bool on);
    SIPX_RESULT addKeepAlive(const std::string& host, int port, int seconds);

    // ---- calls (calls.cpp) --------------------------------------------------------

    SIPX_RESULT createCall(SIPX_LINE line, SIPX_CALL* out);
    SIPX_RESULT connectCall(SIPX_CALL h, const std::string& address);
    SIPX_RESULT answerCall(SIPX_CALL h);
    SIPX_RESULT rejectCall(SIPX_CALL h, int code);
    // The remote (remote true) or local address of a call, empty when it has none.
    std::optional<std::string> callAddress(SIPX_CALL h, bool remote);
    SIPX_RESULT holdCall(SIPX_CALL h);
    SIPX_RESULT destroyCall(SIPX_CALL h);
    SIPX_RESULT startTone(SIPX_CALL h, int tone, bool local, bool remote);
    SIPX_RESULT stopTone(SIPX_CALL h);
    SIPX_RESULT recordStart(SIPX_CALL h, const std::string& path);
    SIPX_RESULT recordStop(SIPX_CALL h);

    // ---- conferences (conferences.cpp) --------------------------------------------

    SIPX_RESULT createConference(SIPX_CONF* out);
    SIPX_RESULT holdConference(SIPX_CONF h, bool hold);
    SIPX_RESULT addToConference(SIPX_CONF h, SIPX_LINE line, const std::string& address, SIPX_CALL* out);
    SIPX_RESULT destroyConference(SIPX_CONF h);

    // ---- audio and devices (audio.cpp) --------------------------------------------

    SIPX_RESULT setInputVolume(int level);
    SIPX_RESULT muteInput(bool mute);
    SIPX_RESULT muteOutput(bool mute);
    SIPX_RESULT setAgc(bool on);
    SIPX_RESULT setNoiseReduction(bool on);
    SIPX_RESULT setEchoCancellation(bool on);
    // name: GBK, as deviceNames() gives it.
    SIPX_RESULT setDevice(const std::string& name, bool input);
    // reload: the devices looked up afresh first.
    std::vector<std::string> deviceNames(bool input, bool reload);
    double energy(bool input);
    // The levels as of the engine thread's last iteration (or mute), readable
    // from any thread without waking the engine: the meters read them every
    // 50 ms, in and out of calls. While no call's sound runs both read 0, and
    // a meter may rest until soundStarted_ says the sound runs again.
    void publishEnergies();
    double publishedEnergy(bool input) const
    {
        return (input ? inputEnergy_ : outputEnergy_).load(std::memory_order_relaxed);
    }
    bool soundRunning() const { return soundRunning_.load(std::memory_order_acquire); }
    void onSoundStarted(std::function<void()> started) { soundStarted_ = std::move(started); }

private:
    // ---- core (core.cpp) ----------------------------------------------------------

    // bindAddress: the local address of the SIP and media sockets; empty or
    // "0.0.0.0" binds every address.
    bool createCore(int udpPort, int rtpPort, int maxCalls, const std::string& bindAddress);
    void trimCodecs();
    // Ends the calls and conferences and lets go of them while the core still
    // runs, then stops and frees the core. A call or conference released after
    // the core stopped would cancel timers of a SIP stack already freed.
    void destroyCore();
    // Iterates the core until done() or the deadline.
    template <class Done> void iterateUntil(Done done, Clock::time_point deadline);
    bool allCallsReleased() const;
    void wake();
    void loop();
    bool socketStillOurs();
    std::chrono::milliseconds untilNextTimer();
    void emit(SIPX_EVENT_CATEGORY category, void* info);
    // The instance whose core calls back (engine thread only).
    static Instance* of(LinphoneCore* core);
    static void onMessage(LinphoneCore* core, LinphoneChatRoom*, LinphoneChatMessage* message);
    // Debug builds stop on engine state touched from another thread.
    void assertEngineThread() const { assert(onEngineThread()); }

    LineRec* findLine(SIPX_LINE h);
    CallRec* findCall(SIPX_CALL h);
    ConfRec* findConf(SIPX_CONF h);

    // ---- lines (lines.cpp) --------------------------------------------------------

    void sendKeepAlives();
    // The keep-alive an answer is for, if any: its line learns the server
    // answered. True when the datagram was that answer.
    bool keepAliveAnswered(const SipMessage& answer);
    // Missed keep-alives, refreshes, retries and reports of the lines.
    void watchLines();
    void reportLineFailure(LineRec& line, int32_t cause);
    // Behind a NAT (the server saw another address than ours), the SDP names
    // the address the server saw (engine/mapped_address.h).
    void learnPublicAddress(const LineRec& line);
    // The machine's addresses or routes changed: lines refresh, calls whose
    // address is gone end.
    void networkChanged();
    void endCallsWithoutTheirAddress();
    static void onRegistration(LinphoneCore* core, LinphoneAccount* account, LinphoneRegistrationState state,
                               const char*);
    void registration(LinphoneAccount* account, LinphoneRegistrationState state);

    // ---- calls (calls.cpp) --------------------------------------------------------

    void pumpTones();
    // Ends the calls destroyed while a hold, resume or update of theirs was
    // under way, once it has been answered (a BYE in the middle of it leaves
    // its 200 unacknowledged) or its time is up.
    void finishHangUps();
    static bool midUpdate(LinphoneCall* call);
    // No call, no line registering, and nothing asked or heard for a while.
    bool quiet(Clock::time_point now) const;
    // Where a call goes: its peer is heard, its own address noted.
    void notePeer(CallRec& rec, const PlainSipUri& address);
    LinphoneCallParams* callParams(CallRec& rec);
    static bool ended(LinphoneCall* call);
    // Hangs up: BYE, or CANCEL before an answer.
    //
    // liblinphone 5.1 crashes ending a conference leg whose dialog has no
    // complete contact address, which is the case for a leg placed on a line
    // that was never registered (the program places legs only on a registered
    // line). A talking leg that is held first (as the multi-party window does)
    // has left the conference and ends safely either way.
    static void endCall(LinphoneCall* call);
    // Marks the RTP and RTCP sockets of the call's streams close-on-exec, so
    // that a child process started during the call does not hold them.
    static void closeMediaSocketsOnExec(LinphoneCall* call);
    static bool running(LinphoneCall* call);
    void bind(CallRec& rec, LinphoneCall* call);
    void startRecordingIfRunning(CallRec& rec);
    // Moves the finished temporary recording to the name the program gave.
    void moveRecording(CallRec& rec);
    void finishRecording(CallRec& rec);
    void forgetCall(SIPX_CALL h);
    void sendCall(CallRec& rec, int32_t event, int32_t cause);
    void sendCallEnded(CallRec& rec, int32_t cause);
    CallRec* recOf(LinphoneCall* call);
    static void onCallState(LinphoneCore* core, LinphoneCall* call, LinphoneCallState state, const char*);
    void callState(LinphoneCall* call, LinphoneCallState state);
    static void onDtmf(LinphoneCore* core, LinphoneCall* call, int dtmf);

    // ---- conferences (conferences.cpp) --------------------------------------------

    // A local conference with us in it; its state changes reach onConferenceState.
    LinphoneConference* newConference();
    // The handle goes at once; the conference is freed in endRetiredConferences.
    void retire(std::map<SIPX_CONF, ConfRec>::iterator it);
    // A released conference is asked to end once the calls added to it are
    // released, and our reference goes once it has ended too. Releasing either
    // while a call of it is still being released now and then leaves
    // liblinphone's conference objects unfreed.
    void endRetiredConferences();
    static void onConferenceState(LinphoneCore* core, LinphoneConference* conference, LinphoneConferenceState state);

    // ---- the SIP port's guard (socket_guard.cpp) -------------------------------------

    // Sources heard and the kernel's filter, brought up to date when lines,
    // keep-alives or calls changed or a server's name was looked up.
    void updateGuard();
    // Consumes the datagrams at the head of the SIP socket that the stack
    // must not read, answering REFER and new INVITEs. The stack reads one
    // datagram per core iteration, so this runs before each.
    void guardSipSocket();
    // One core iteration behind the guard.
    void iterate();

    // ---- audio (audio.cpp) --------------------------------------------------------

    // The desktop's sound server's devices, else ALSA's where ALSA has a card
    // (it lists a "default" device even on a machine without one); the null
    // card for a kind without devices (or always, when the settings ask for
    // it). The default device of each kind is selected.
    void setUpSoundCards();
    template <class F> void forEachDevice(F f);
    // The devices of a kind, in the lists' order (the default first).
    std::vector<ListedDevice> listedDevices(bool input);
    void reloadDevices();
    void selectDevice(const std::string& id, bool input);

    // ---- state ----------------------------------------------------------------------

    std::thread thread_;
    std::thread::id threadId_;
    std::mutex mutex_;
    std::deque<std::function<void()>> commands_;
    bool stopping_ = false;
    int wakeFd_ = -1;

    // Engine thread only.
    EngineSettings settings_;
    LinphoneCore* core_ = nullptr;
    int sipPort_ = 0;
    int sipFd_ = -1;
    std::string userAgent_;
    std::map<SIPX_LINE, LineRec> lines_;
    std::map<SIPX_CALL, std::unique_ptr<CallRec>> calls_;
    std::unordered_map<LinphoneCall*, SIPX_CALL> byCall_;
    std::map<SIPX_CONF, ConfRec> confs_;
    std::vector<ConfRec> retiredConfs_; // released, not yet freed
    std::vector<KeepAlive> keepAlives_;
    std::vector<Listener> listeners_;
    CallRec* pendingCall_ = nullptr;
    bool inputMuted_ = false;
    bool outputMuted_ = false;
    GuardPolicy guard_;
    bool guardDirty_ = true;
    int filteredFd_ = -1;     // the socket the kernel filter is on
    std::string guardSecret_; // keys the tags of the guard's answers
    std::string peekBuffer_;
    std::unique_ptr<Resolver> resolver_;
    std::atomic<bool> resolved_{false}; // a lookup finished (resolver thread)
    std::atomic<double> inputEnergy_{0.0};
    std::atomic<double> outputEnergy_{0.0};
    std::atomic<bool> soundRunning_{false};
    std::function<void()> soundStarted_;
    std::unique_ptr<NetWatch> netWatch_;
    Clock::time_point networkSettleAt_{}; // calls are checked then
    Clock::time_point lastActivity_{};    // the last command or SIP datagram
    Clock::time_point nextIterate_{};     // of the core, in calls
    bool heardSip_ = false;               // the SIP socket woke the loop
    std::unique_ptr<MappedAddressResponder> mapped_;
    LinphoneNatPolicy* natPolicy_ = nullptr; // the core's and every line's
    std::string publicIp_;                   // as the server saw us, behind a NAT
};

} // namespace velkor::tel::engine
