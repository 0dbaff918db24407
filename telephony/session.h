// The one SIP session of the main window and the dispatch of engine events.
//
// The main window owns a SipSession and implements SessionHost. Every effect
// of an engine event reaches the host on the UI thread: the listener, which
// runs on the engine thread, only copies the event and hands a task to the
// injected UI executor, so effects keep the order of the events and the
// engine thread never waits for the window (not even for a message box).
#pragma once

#include "telephony/sipx.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velkor::tel {

// The input volume the session sets at its start and at every registration.
inline constexpr int kDefaultInputVolume = 98;

// The options every outgoing call and conference leg is placed with.
inline constexpr SIPX_CALL_OPTIONS kCallOptions{24, 1, 1, 1, 1, 0};

// "sip:" + user + "@" + server: the line's identity and every dialled address.
std::string sipAddress(std::string_view user, std::string_view server);

// Runs a task on the UI thread, later, in the order tasks were handed over
// (for Qt: QMetaObject::invokeMethod(window, task, Qt::QueuedConnection)).
using UiExecutor = std::function<void(std::function<void()>)>;

// The progress of a call that the windows act on.
enum class CallProgress { Ringing, Connected, Disconnected };

// What the session reports to the main window, on the UI thread. The window
// decides what a report shows, sounds and starts. Every report is ignored
// unless overridden, so a SessionHost itself serves a window tested without
// the main window.
class SessionHost {
public:
    virtual ~SessionHost() = default;
    // The main call rings at the far end, was answered, or ended.
    virtual void mainCallProgress(CallProgress /*progress*/) {}
    // The line was registered (1) or its registration failed (0); the session's
    // registered() already reads the new flag.
    virtual void registrationChanged(int /*flag*/) {}
    // A step of start() failed; called from within start(), once at most.
    virtual void startFailed() {}
    // A text event of the engine (GBK).
    virtual void engineText(const std::string& /*gbk*/) {}
};

// The per-leg handlers of the multi-party window; leg is 1, 2 or 3. Called on
// the UI thread.
class LegHandlers {
public:
    virtual ~LegHandlers() = default;
    virtual void onLegRinging(int leg) = 0;
    virtual void onLegConnected(int leg) = 0;
    virtual void onLegDisconnected(int leg) = 0;
};

// Account data the session uses (copied from the verified account).
struct SessionAccount {
    std::string sipUser;
    std::string password;
    std::string sipServer;     // host:port
    std::string keepAliveHost; // host part of sipServer
    int keepAlivePort = 0;
};

// Audio settings of the session (from Call.xml, the audio window, Audio.xml).
struct SessionAudio {
    std::string inputDevice;
    std::string outputDevice;
    int echoCancellation = 0;
    int noiseReduction = 0;
    int automaticGain = 0;
};

// Handles of the session; 0 = none. The windows pass their addresses to the
// sipx* functions (sipxCallCreate(instance, line, &handles.mainCall), ...).
struct SessionHandles {
    SIPX_INST instance = 0;
    SIPX_LINE line = 0;
    SIPX_CALL mainCall = 0;
    SIPX_CONF conference = 0;
    std::array<SIPX_CALL, 3> legs{}; // leg-1 to leg-3 slots
};

class EventDispatch;

class SipSession {
public:
    SipSession(SessionHost& host, UiExecutor ui);
    ~SipSession(); // ends the session if end() was not called
    SipSession(const SipSession&) = delete;
    SipSession& operator=(const SipSession&) = delete;

    SessionAccount account;
    SessionAudio audio;
    SessionHandles handles;

    // "sip:" + SIP user + "@" + SIP server.
    std::string identity() const;
    // "sip:" + number + "@" + SIP server: the address a window dials.
    std::string dialAddress(std::string_view number) const;

    // Starts the instance, adds the listener and the line and asks for the
    // registration; each of the three failures is reported as startFailed().
    void start();
    // The configuration steps; nothing when the instance is 0.
    void configure();
    // Holds a call in progress, destroys the main call, removes the listener,
    // unregisters and uninitialises. The window then closes the login window.
    void end(bool callInProgress);

    // 1 while the line is registered (UI thread).
    int registered() const { return registered_; }

    // The multi-party window opened / closes. Detaching clears the reference
    // and the three leg slots, so no leg handler is reached without a window.
    void attachMultiParty(LegHandlers* window) { legs_ = window; }
    void detachMultiParty();

private:
    friend class EventDispatch;
    void callEvent(SIPX_CALL call, int32_t code);
    void lineEvent(int32_t code);

    SessionHost& host_;
    UiExecutor ui_;
    std::shared_ptr<EventDispatch> dispatch_;
    LegHandlers* legs_ = nullptr;
    int registered_ = 0;
    bool ended_ = false;
};

// The listener: runs on the engine thread, copies what it needs from the
// event record and hands the effects to the UI thread. Returns false.
class EventDispatch : public std::enable_shared_from_this<EventDispatch> {
public:
    EventDispatch(SipSession& session, UiExecutor ui) : session_(session), ui_(std::move(ui)) {}
    static bool listener(SIPX_EVENT_CATEGORY category, void* info, void* userData);

private:
    void onEvent(SIPX_EVENT_CATEGORY category, const void* info);
    SipSession& session_;
    UiExecutor ui_;
};

} // namespace velkor::tel
