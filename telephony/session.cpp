/*
 * Runs one sipx instance for the main window and turns its events into calls on SessionHost and
 * LegHandlers. start() initialises the instance, adds the listener, the line and its credential,
 * and asks for registration. configure() then applies the keep-alive and audio settings, and end()
 * takes everything down. EventDispatch::listener runs on the engine thread, copies the few fields
 * it needs and queues a task on the UI executor. Each task first checks, through a weak pointer,
 * that the dispatch still exists; end() ends that by resetting dispatch_.
 */
#include "telephony/session.h"

#include <cstring>

namespace velkor::tel {

// ui_ is declared before dispatch_, so it is already moved in when the dispatch copies it.
// make_shared is what lets onEvent take weak_from_this().
SipSession::SipSession(SessionHost& host, UiExecutor ui)
    : host_(host),
      ui_(std::move(ui)),
      dispatch_(std::make_shared<EventDispatch>(*this, ui_))
{
}

SipSession::~SipSession()
{
    if (!ended_)
        end(false);
}

std::string sipAddress(std::string_view user, std::string_view server)
{
    // sipAddress("1001", "host:5060") gives "sip:1001@host:5060".
    std::string address = "sip:";
    address.append(user).append("@").append(server);
    return address;
}

std::string SipSession::identity() const { return sipAddress(account.sipUser, account.sipServer); }

std::string SipSession::dialAddress(std::string_view number) const { return sipAddress(number, account.sipServer); }

void SipSession::start()
{
    registered_ = 0;
    handles.instance = 0;
    const std::string id = identity();
    // On failure the handle is set back to 0, which makes configure() and end() skip the instance.
    if (sipxInitialize(&handles.instance, 14500, -1, -1, 8000, 64, "sipx", "0.0.0.0", 0) != SIPX_RESULT_SUCCESS) {
        handles.instance = 0;
        host_.startFailed();
        return;
    }
    sipxConfigSetUserAgentName(handles.instance, "Simple Agent (sipXtapi)", 0);
    // The dispatch pointer comes back as the listener's user data. The listener is added before
    // the line registers, so that registration's line events reach it.
    sipxEventListenerAdd(handles.instance, &EventDispatch::listener, dispatch_.get());
    sipxConfigEnableRport(handles.instance, 1);
    // A failure here or at registration leaves the instance non-zero, so end() still uninitialises
    // it.
    if (sipxLineAdd(handles.instance, id.c_str(), &handles.line, 0) != SIPX_RESULT_SUCCESS) {
        host_.startFailed();
        return;
    }
    sipxLineAddCredential(handles.line, account.sipUser.c_str(), account.password.c_str(), "");
    // Only the request is checked; the outcome arrives later through lineEvent().
    if (sipxLineRegister(handles.line, 1) != SIPX_RESULT_SUCCESS)
        host_.startFailed();
}

void SipSession::configure()
{
    const SIPX_INST inst = handles.instance;
    if (inst == 0)
        return;
    sipxConfigKeepAliveAdd(inst, 0, 3, account.keepAliveHost.c_str(), account.keepAlivePort, 30);
    sipxAudioSetInputVolume(inst, kDefaultInputVolume);
    sipxAudioSetAGCMode(inst, audio.automaticGain ? 1 : 0);
    // Each flag maps to 0 when zero. Otherwise automatic gain and noise reduction map to 1, and
    // echo cancellation to 2.
    sipxAudioSetAECMode(inst, audio.echoCancellation ? 2 : 0);
    sipxConfigSetAudioCodecPreferences(inst, 1);
    sipxAudioSetNoiseReductionMode(inst, audio.noiseReduction ? 1 : 0);
    sipxConfigSetOutboundDTMFMode(inst, 2);
    sipxAudioSetInputDevice(inst, audio.inputDevice.c_str(), 0);
    sipxAudioSetOutputDevice(inst, audio.outputDevice.c_str(), 0);
}

void SipSession::end(bool callInProgress)
{
    // ended_ makes a second call, including the one from the destructor, do nothing.
    if (ended_)
        return;
    ended_ = true;
    if (handles.instance != 0) {
        if (callInProgress)
            sipxCallHold(handles.mainCall, 1);
        sipxCallDestroy(&handles.mainCall);
        sipxEventListenerRemove(handles.instance, &EventDispatch::listener, nullptr);
        sipxLineRegister(handles.line, 0);
        sipxUnInitialize(handles.instance, 1);
    }
    // Effects already handed to the UI thread but not yet run are dropped.
    dispatch_.reset();
}

void SipSession::detachMultiParty()
{
    legs_ = nullptr;
    handles.legs = {0, 0, 0};
}

void SipSession::callEvent(SIPX_CALL call, int32_t code)
{
    CallProgress progress{};
    // A pointer to the LegHandlers method that matches the code, so one loop serves all three leg
    // events.
    void (LegHandlers::*handler)(int) = nullptr;
    switch (code) {
    case SIPX_CALLSTATE_CONNECTED:
        progress = CallProgress::Connected;
        handler = &LegHandlers::onLegConnected;
        break;
    case SIPX_CALLSTATE_ALERTING:
        progress = CallProgress::Ringing;
        handler = &LegHandlers::onLegRinging;
        break;
    case SIPX_CALLSTATE_DISCONNECTED:
        progress = CallProgress::Disconnected;
        handler = &LegHandlers::onLegDisconnected;
        break;
    default: return;
    }
    if (call == 0) // matches no call, not even an empty slot
        return;
    // The four comparisons are independent of each other.
    if (call == handles.mainCall)
        host_.mainCallProgress(progress);
    // Slot i reports leg i + 1: a connected call in handles.legs[1] calls onLegConnected(2).
    // Nothing is called when no window is attached.
    for (int i = 0; i < 3; ++i)
        if (legs_ && call == handles.legs[static_cast<size_t>(i)])
            (legs_->*handler)(i + 1);
}

void SipSession::lineEvent(int32_t code)
{
    if (code == SIPX_LINESTATE_REGISTER_FAILED) {
        registered_ = 0;
        host_.registrationChanged(0);
    } else if (code == SIPX_LINESTATE_REGISTERED) {
        // registered_ is set before the host is told, so registered() already reads the new flag.
        // The input volume is set again on every registration.
        registered_ = 1;
        sipxAudioSetInputVolume(handles.instance, kDefaultInputVolume);
        host_.registrationChanged(1);
    }
}

bool EventDispatch::listener(SIPX_EVENT_CATEGORY category, void* info, void* userData)
{
    if (userData && info)
        static_cast<EventDispatch*>(userData)->onEvent(category, info);
    return false;
}

// Engine thread: read the record by its field offsets, then hand over.
void EventDispatch::onEvent(SIPX_EVENT_CATEGORY category, const void* info)
{
    const auto* bytes = static_cast<const unsigned char*>(info);
    // memcpy reads each int32 field at any alignment. The call handle is read at offset 4 and the
    // state code at offset 12.
    auto field = [bytes](size_t offset) {
        int32_t v;
        std::memcpy(&v, bytes + offset, sizeof v);
        return v;
    };
    // The task keeps only a weak reference. After end() resets dispatch_, lock() fails and queued
    // effects, including any use of session, are skipped.
    std::weak_ptr<EventDispatch> self = weak_from_this();
    SipSession* session = &session_;
    if (category == SIPX_EVENT_CALLSTATE) {
        const auto call = static_cast<SIPX_CALL>(field(4));
        const int32_t code = field(12);
        if (code != SIPX_CALLSTATE_ALERTING && code != SIPX_CALLSTATE_CONNECTED && code != SIPX_CALLSTATE_DISCONNECTED)
            return;
        ui_([self, session, call, code] {
            if (self.lock())
                session->callEvent(call, code);
        });
    } else if (category == SIPX_EVENT_LINESTATE) {
        const int32_t code = field(12);
        if (code != SIPX_LINESTATE_REGISTERED && code != SIPX_LINESTATE_REGISTER_FAILED)
            return;
        ui_([self, session, code] {
            if (self.lock())
                session->lineEvent(code);
        });
    } else if (category == SIPX_EVENT_TEXT) {
        const auto* record = static_cast<const SIPX_TEXT_INFO*>(info);
        if (!record->text)
            return;
        // The text is copied into the task by its length, so the task reads nothing of the record.
        std::string text(record->text, record->length);
        // Shown on the UI thread; the engine thread goes on at once.
        ui_([self, session, text = std::move(text)] {
            if (self.lock())
                session->host_.engineText(text);
        });
    }
}

} // namespace velkor::tel
