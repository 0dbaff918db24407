/*
 * Stands in for the sipx engine in tests. Each sipx entry point appends its name and its
 * arguments, as text, to a call log guarded by mutex_. It returns the result set for that function
 * by setResult, or success if none was set. On success the creating calls hand out handles from
 * one counter and remember the newest instance, line, call or conference. A worker thread started
 * in the constructor plays the engine's event thread: fireEvent and the fire*Event helpers run
 * delivery on it and block until every registered listener has returned. deliveryMutex_ keeps a
 * delivery and a listener removal from another thread from overlapping.
 */
#include "tests/support/fake_sipx.h"

#include <algorithm>
#include <cstring>
#include <future>

namespace velkor::tel {
namespace {

// Quotes non-null strings so a null pointer and the literal text "null" read differently in the
// log; "sip" is logged as "\"sip\"".
std::string str(const char* s) { return s ? "\"" + std::string(s) + "\"" : "null"; }

// Logs only whether a pointer is set, never its value, so call texts stay identical from run to
// run.
std::string ptr(const void* p) { return p ? "ptr" : "null"; }

// Marks out-parameters the fake may write through; like ptr, it hides the address.
std::string out(const void* p) { return p ? "out" : "null"; }

std::string options(const SIPX_CALL_OPTIONS* o)
{
    if (!o)
        return "null";
    // Fields appear in declaration order, giving a text such as
    // "{size,sendLocation,contactType,takeFocus,bandwidth,reserved}" with numbers in place of the
    // names.
    return "{" + std::to_string(o->size) + "," + std::to_string(o->sendLocation) + "," +
        std::to_string(o->contactType) + "," + std::to_string(o->takeFocus) + "," + std::to_string(o->bandwidth) + "," +
        std::to_string(o->reserved) + "}";
}

std::string num(long long v) { return std::to_string(v); }

} // namespace

std::string FakeSipx::Call::text() const
{
    // Args are already text, so sipxLineRegister(3, 1) renders exactly as "sipxLineRegister(3,
    // 1)", which tests compare against.
    std::string s = name + "(";
    for (size_t i = 0; i < args.size(); ++i)
        s += (i ? ", " : "") + args[i];
    return s + ")";
}

FakeSipx::FakeSipx()
{
    thread_ = std::thread([this] {
        std::unique_lock lock(queueMutex_);
        for (;;) {
            // Wakes for new work or for shutdown; the predicate also guards against spurious
            // wakeups.
            queueCv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            // Returns only when nothing is queued, so after stop_ is set the tasks already queued
            // still run before the thread ends.
            if (queue_.empty())
                return;
            auto task = std::move(queue_.front());
            queue_.pop_front();
            // The queue lock is dropped while a task runs, so other threads can queue work
            // meanwhile instead of blocking for the whole delivery.
            lock.unlock();
            task();
            lock.lock();
        }
    });
}

FakeSipx::~FakeSipx()
{
    {
        // stop_ is set under queueMutex_ so the worker cannot test its predicate between the write
        // and the notify and then sleep forever.
        std::lock_guard lock(queueMutex_);
        stop_ = true;
    }
    queueCv_.notify_all();
    // Join waits for the worker to finish any queued deliveries, so no task outlives this object.
    thread_.join();
}

std::vector<FakeSipx::Call> FakeSipx::calls() const
{
    // Returns a copy, so callers can iterate while the event thread keeps appending.
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeSipx::callTexts() const
{
    std::vector<std::string> t;
    for (const auto& c : calls())
        t.push_back(c.text());
    return t;
}

std::vector<std::string> FakeSipx::callTexts(const std::string& name) const
{
    std::vector<std::string> t;
    // Keeps the original call order, filtered to one function name.
    for (const auto& c : calls())
        if (c.name == name)
            t.push_back(c.text());
    return t;
}

void FakeSipx::clearCalls()
{
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void FakeSipx::setResult(const std::string& function, SIPX_RESULT result)
{
    std::lock_guard lock(mutex_);
    // The result sticks for every later call of that function until replaced; the call is still
    // logged when it fails.
    results_[function] = result;
}

void FakeSipx::setEnergies(double input, double output)
{
    // These values are what the energy getters write to their out-parameter on success.
    std::lock_guard lock(mutex_);
    inputEnergy_ = input;
    outputEnergy_ = output;
}

void FakeSipx::setDevices(std::vector<std::string> inputs, std::vector<std::string> outputs)
{
    std::lock_guard lock(mutex_);
    inputs_ = std::move(inputs);
    outputs_ = std::move(outputs);
}

SIPX_INST FakeSipx::lastInstance() const
{
    std::lock_guard l(mutex_);
    return lastInstance_;
}
SIPX_LINE FakeSipx::lastLine() const
{
    std::lock_guard l(mutex_);
    return lastLine_;
}
SIPX_CALL FakeSipx::lastCall() const
{
    std::lock_guard l(mutex_);
    return lastCall_;
}
SIPX_CONF FakeSipx::lastConference() const
{
    std::lock_guard l(mutex_);
    return lastConference_;
}

int FakeSipx::listenerCount() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(listeners_.size());
}

bool FakeSipx::onEventThread() const { return std::this_thread::get_id() == thread_.get_id(); }

// Runs f inline when already on the event thread. Queuing it there would make the worker wait on a
// task only it can run, so a listener that fires another event would deadlock.
void FakeSipx::runOnEventThread(const std::function<void()>& f)
{
    if (onEventThread()) {
        f();
        return;
    }
    std::promise<void> done;
    {
        std::lock_guard lock(queueMutex_);
        // Capturing f and done by reference is sound only because the caller waits on the future
        // below before its frame ends.
        queue_.push_back([&] {
            f();
            done.set_value();
        });
    }
    queueCv_.notify_all();
    // Blocks until the worker has run f, so fire* callers see every listener finished on return.
    done.get_future().wait();
}

std::vector<bool> FakeSipx::fireEvent(SIPX_EVENT_CATEGORY category, void* info) { return deliver(category, info); }

std::vector<bool> FakeSipx::deliver(SIPX_EVENT_CATEGORY category, void* info)
{
    std::vector<bool> results;
    runOnEventThread([&] {
        // Held for the whole loop so a removal from another thread waits until this delivery is
        // over.
        std::lock_guard delivery(deliveryMutex_);
        std::vector<Listener> copy;
        {
            std::lock_guard lock(mutex_);
            // Iterates a copy, so a listener that adds or removes listeners during the call does
            // not disturb this loop.
            copy = listeners_;
        }
        for (const auto& l : copy)
            results.push_back(l.fn(category, info, l.user));
    });
    return results;
}

void FakeSipx::fireCallEvent(SIPX_CALL call, int32_t code, int32_t cause)
{
    // info lives on this stack frame; deliver returns only after all listeners ran, so the pointer
    // is valid for every listener.
    SIPX_CALLSTATE_INFO info{};
    info.size = sizeof info;
    info.call = call;
    // The line is taken from the most recent sipxLineAdd, not passed in.
    info.line = lastLine();
    info.event = code;
    info.cause = cause;
    deliver(SIPX_EVENT_CALLSTATE, &info);
}

void FakeSipx::fireLineEvent(SIPX_LINE line, int32_t code, int32_t cause)
{
    SIPX_LINESTATE_INFO info{};
    info.size = sizeof info;
    info.line = line;
    info.event = code;
    info.cause = cause;
    deliver(SIPX_EVENT_LINESTATE, &info);
}

void FakeSipx::fireText(const std::string& gbkText)
{
    SIPX_TEXT_INFO info{};
    info.size = sizeof info;
    info.line = lastLine();
    // Length counts bytes of the GBK text without the terminator; text points into gbkText, valid
    // only for this delivery.
    info.length = static_cast<uint32_t>(gbkText.size());
    info.text = gbkText.c_str();
    deliver(SIPX_EVENT_TEXT, &info);
}

SIPX_RESULT FakeSipx::record(const char* name, std::vector<std::string> args)
{
    std::lock_guard lock(mutex_);
    // The call is logged before the result lookup, so injected failures still appear in calls().
    calls_.push_back({name, std::move(args)});
    auto it = results_.find(name);
    return it == results_.end() ? SIPX_RESULT_SUCCESS : it->second;
}

// One counter serves instances, lines, calls and conferences, so no two handles handed out by this
// fake are equal, whatever their kind.
uint32_t FakeSipx::newHandle()
{
    std::lock_guard lock(mutex_);
    return nextHandle_++;
}

SIPX_RESULT FakeSipx::sipxInitialize(SIPX_INST* instance, int sipUdpPort, int sipTcpPort, int sipTlsPort,
                                     int rtpPortStart, int maxConnections, const char* identity,
                                     const char* bindAddress, int sequentialPorts)
{
    const SIPX_RESULT r = record("sipxInitialize",
                                 {out(instance), num(sipUdpPort), num(sipTcpPort), num(sipTlsPort), num(rtpPortStart),
                                  num(maxConnections), str(identity), str(bindAddress), num(sequentialPorts)});
    // The handle is written only on success with a non-null out-pointer; on failure *instance is
    // left untouched and lastInstance_ keeps its old value.
    if (r == SIPX_RESULT_SUCCESS && instance) {
        *instance = newHandle();
        std::lock_guard lock(mutex_);
        lastInstance_ = *instance;
    }
    return r;
}

SIPX_RESULT FakeSipx::sipxUnInitialize(SIPX_INST instance, int force)
{
    return record("sipxUnInitialize", {num(instance), num(force)});
}

SIPX_RESULT FakeSipx::sipxConfigSetUserAgentName(SIPX_INST instance, const char* name, int includePlatform)
{
    return record("sipxConfigSetUserAgentName", {num(instance), str(name), num(includePlatform)});
}

SIPX_RESULT FakeSipx::sipxConfigEnableRport(SIPX_INST instance, int enable)
{
    return record("sipxConfigEnableRport", {num(instance), num(enable)});
}

SIPX_RESULT FakeSipx::sipxConfigKeepAliveAdd(SIPX_INST instance, int contactId, int type, const char* host, int port,
                                             int intervalSecs)
{
    return record("sipxConfigKeepAliveAdd",
                  {num(instance), num(contactId), num(type), str(host), num(port), num(intervalSecs)});
}

SIPX_RESULT FakeSipx::sipxConfigSetAudioCodecPreferences(SIPX_INST instance, int bandwidth)
{
    return record("sipxConfigSetAudioCodecPreferences", {num(instance), num(bandwidth)});
}

SIPX_RESULT FakeSipx::sipxConfigSetOutboundDTMFMode(SIPX_INST instance, int mode)
{
    return record("sipxConfigSetOutboundDTMFMode", {num(instance), num(mode)});
}

SIPX_RESULT FakeSipx::sipxEventListenerAdd(SIPX_INST instance, SIPX_EVENT_CALLBACK listener, void* userData)
{
    const SIPX_RESULT r =
        record("sipxEventListenerAdd", {num(instance), ptr(reinterpret_cast<const void*>(listener)), ptr(userData)});
    if (r == SIPX_RESULT_SUCCESS && listener) {
        std::lock_guard lock(mutex_);
        listeners_.push_back({listener, userData});
    }
    return r;
}

SIPX_RESULT FakeSipx::sipxEventListenerRemove(SIPX_INST instance, SIPX_EVENT_CALLBACK listener, void* userData)
{
    const SIPX_RESULT r =
        record("sipxEventListenerRemove", {num(instance), ptr(reinterpret_cast<const void*>(listener)), ptr(userData)});
    // Like the engine: once removed, the listener is not running and is not called again.
    std::unique_lock<std::mutex> delivery(deliveryMutex_, std::defer_lock);
    // On the event thread, deliver already holds deliveryMutex_; locking it again there would
    // deadlock, so a listener may remove itself.
    if (!onEventThread())
        delivery.lock();
    std::lock_guard lock(mutex_);
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
        // A null userData matches any user data. Only the first match is erased, so a listener
        // added twice needs two removals.
        return l.fn == listener && (userData == nullptr || l.user == userData);
    });
    if (it == listeners_.end())
        return r == SIPX_RESULT_SUCCESS ? SIPX_RESULT_FAILURE : r;
    listeners_.erase(it);
    return r;
}

SIPX_RESULT FakeSipx::sipxLineAdd(SIPX_INST instance, const char* identity, SIPX_LINE* line, int contactId)
{
    const SIPX_RESULT r = record("sipxLineAdd", {num(instance), str(identity), out(line), num(contactId)});
    if (r == SIPX_RESULT_SUCCESS && line) {
        *line = newHandle();
        std::lock_guard lock(mutex_);
        lastLine_ = *line;
    }
    return r;
}

SIPX_RESULT FakeSipx::sipxLineAddCredential(SIPX_LINE line, const char* user, const char* password, const char* realm)
{
    return record("sipxLineAddCredential", {num(line), str(user), str(password), str(realm)});
}

SIPX_RESULT FakeSipx::sipxLineRegister(SIPX_LINE line, int doRegister)
{
    return record("sipxLineRegister", {num(line), num(doRegister)});
}

SIPX_RESULT FakeSipx::sipxCallCreate(SIPX_INST instance, SIPX_LINE line, SIPX_CALL* call)
{
    const SIPX_RESULT r = record("sipxCallCreate", {num(instance), num(line), out(call)});
    if (r == SIPX_RESULT_SUCCESS && call) {
        *call = newHandle();
        std::lock_guard lock(mutex_);
        lastCall_ = *call;
    }
    return r;
}

SIPX_RESULT FakeSipx::sipxCallConnect(SIPX_CALL call, const char* address, int contactId, const void* display,
                                      int takeFocus, const SIPX_CALL_OPTIONS* opts, const char* callId)
{
    return record("sipxCallConnect",
                  {num(call), str(address), num(contactId), ptr(display), num(takeFocus), options(opts), str(callId)});
}

SIPX_RESULT FakeSipx::sipxCallHold(SIPX_CALL call, int stopRemoteAudio)
{
    return record("sipxCallHold", {num(call), num(stopRemoteAudio)});
}

SIPX_RESULT FakeSipx::sipxCallDestroy(SIPX_CALL* call)
{
    // Logs the handle as "&N" before zeroing it; a null pointer is logged as "null" and nothing is
    // written.
    const SIPX_RESULT r = record("sipxCallDestroy", {call ? "&" + num(*call) : "null"});
    if (call)
        *call = 0;
    return r;
}

SIPX_RESULT FakeSipx::sipxCallStartTone(SIPX_CALL call, int tone, int local, int remote)
{
    return record("sipxCallStartTone", {num(call), num(tone), num(local), num(remote)});
}

SIPX_RESULT FakeSipx::sipxCallStopTone(SIPX_CALL call) { return record("sipxCallStopTone", {num(call)}); }

SIPX_RESULT FakeSipx::sipxCallAudioRecordFileStart(SIPX_CALL call, const char* path)
{
    return record("sipxCallAudioRecordFileStart", {num(call), str(path)});
}

SIPX_RESULT FakeSipx::sipxCallAudioRecordFileStop(SIPX_CALL call)
{
    return record("sipxCallAudioRecordFileStop", {num(call)});
}

SIPX_RESULT FakeSipx::sipxConferenceCreate(SIPX_INST instance, SIPX_CONF* conference)
{
    const SIPX_RESULT r = record("sipxConferenceCreate", {num(instance), out(conference)});
    if (r == SIPX_RESULT_SUCCESS && conference) {
        *conference = newHandle();
        std::lock_guard lock(mutex_);
        lastConference_ = *conference;
    }
    return r;
}

SIPX_RESULT FakeSipx::sipxConferenceHold(SIPX_CONF conference, int bridging)
{
    return record("sipxConferenceHold", {num(conference), num(bridging)});
}

SIPX_RESULT FakeSipx::sipxConferenceUnhold(SIPX_CONF conference)
{
    return record("sipxConferenceUnhold", {num(conference)});
}

SIPX_RESULT FakeSipx::sipxConferenceAdd(SIPX_CONF conference, SIPX_LINE line, const char* address, SIPX_CALL* call,
                                        int takeFocus, const void* display, const void* security, int sendLocation,
                                        const SIPX_CALL_OPTIONS* opts)
{
    const SIPX_RESULT r = record("sipxConferenceAdd",
                                 {num(conference), num(line), str(address), out(call), num(takeFocus), ptr(display),
                                  ptr(security), num(sendLocation), options(opts)});
    if (r == SIPX_RESULT_SUCCESS && call) {
        *call = newHandle();
        std::lock_guard lock(mutex_);
        lastCall_ = *call;
    }
    return r;
}

SIPX_RESULT FakeSipx::sipxConferenceDestroy(SIPX_CONF conference)
{
    return record("sipxConferenceDestroy", {num(conference)});
}

SIPX_RESULT FakeSipx::sipxAudioSetInputVolume(SIPX_INST instance, int level)
{
    return record("sipxAudioSetInputVolume", {num(instance), num(level)});
}

SIPX_RESULT FakeSipx::sipxAudioMuteInput(SIPX_INST instance, int mute)
{
    return record("sipxAudioMuteInput", {num(instance), num(mute)});
}

SIPX_RESULT FakeSipx::sipxAudioMuteOutput(SIPX_INST instance, int mute)
{
    return record("sipxAudioMuteOutput", {num(instance), num(mute)});
}

SIPX_RESULT FakeSipx::sipxAudioSetAGCMode(SIPX_INST instance, int mode)
{
    return record("sipxAudioSetAGCMode", {num(instance), num(mode)});
}

SIPX_RESULT FakeSipx::sipxAudioSetNoiseReductionMode(SIPX_INST instance, int mode)
{
    return record("sipxAudioSetNoiseReductionMode", {num(instance), num(mode)});
}

SIPX_RESULT FakeSipx::sipxAudioSetAECMode(SIPX_INST instance, int mode)
{
    return record("sipxAudioSetAECMode", {num(instance), num(mode)});
}

SIPX_RESULT FakeSipx::sipxAudioSetInputDevice(SIPX_INST instance, const char* name, int flags)
{
    return record("sipxAudioSetInputDevice", {num(instance), str(name), num(flags)});
}

SIPX_RESULT FakeSipx::sipxAudioSetOutputDevice(SIPX_INST instance, const char* name, int flags)
{
    return record("sipxAudioSetOutputDevice", {num(instance), str(name), num(flags)});
}

SIPX_RESULT FakeSipx::sipxAudioGetInputEnergy(SIPX_INST instance, int channel, double* energy)
{
    const SIPX_RESULT r = record("sipxAudioGetInputEnergy", {num(instance), num(channel), out(energy)});
    // Writes the value set by setEnergies only on success with a non-null pointer.
    if (r == SIPX_RESULT_SUCCESS && energy) {
        std::lock_guard lock(mutex_);
        *energy = inputEnergy_;
    }
    return r;
}

SIPX_RESULT FakeSipx::sipxAudioGetOutputEnergy(SIPX_INST instance, int channel, double* energy)
{
    const SIPX_RESULT r = record("sipxAudioGetOutputEnergy", {num(instance), num(channel), out(energy)});
    if (r == SIPX_RESULT_SUCCESS && energy) {
        std::lock_guard lock(mutex_);
        *energy = outputEnergy_;
    }
    return r;
}

SIPX_RESULT FakeSipx::sipxAudioGetNumInputDevices(SIPX_INST instance, int* count)
{
    const SIPX_RESULT r = record("sipxAudioGetNumInputDevices", {num(instance), out(count)});
    if (r == SIPX_RESULT_SUCCESS && count) {
        std::lock_guard lock(mutex_);
        *count = static_cast<int>(inputs_.size());
    }
    return r;
}

SIPX_RESULT FakeSipx::sipxAudioGetNumOutputDevices(SIPX_INST instance, int* count)
{
    const SIPX_RESULT r = record("sipxAudioGetNumOutputDevices", {num(instance), out(count)});
    if (r == SIPX_RESULT_SUCCESS && count) {
        std::lock_guard lock(mutex_);
        *count = static_cast<int>(outputs_.size());
    }
    return r;
}

SIPX_RESULT FakeSipx::deviceName(const std::vector<std::string>& names, int index, char* buffer, size_t* size)
{
    // Bad index or null size returns INVALID_ARGS with *size untouched. The caller holds mutex_
    // while names is read.
    if (!size || index < 0 || static_cast<size_t>(index) >= names.size())
        return SIPX_RESULT_INVALID_ARGS;
    const std::string& n = names[static_cast<size_t>(index)];
    // *size counts the terminator. For "Mic" with *size 3, *size becomes 4 and BUFFER_TOO_SMALL is
    // returned. A null buffer also just reports the needed size.
    if (*size < n.size() + 1 || !buffer) {
        *size = n.size() + 1;
        return SIPX_RESULT_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, n.c_str(), n.size() + 1);
    *size = n.size() + 1;
    return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT FakeSipx::sipxAudioGetInputDeviceName(SIPX_INST instance, int index, char* buffer, size_t* size)
{
    const SIPX_RESULT r = record("sipxAudioGetInputDeviceName", {num(instance), num(index), out(buffer), out(size)});
    // An injected failure returns before any lookup, leaving buffer and *size as the caller passed
    // them.
    if (r != SIPX_RESULT_SUCCESS)
        return r;
    std::lock_guard lock(mutex_);
    // deviceName does not lock, so mutex_ is taken here to guard inputs_ against a concurrent
    // setDevices.
    return deviceName(inputs_, index, buffer, size);
}

SIPX_RESULT FakeSipx::sipxAudioGetOutputDeviceName(SIPX_INST instance, int index, char* buffer, size_t* size)
{
    const SIPX_RESULT r = record("sipxAudioGetOutputDeviceName", {num(instance), num(index), out(buffer), out(size)});
    if (r != SIPX_RESULT_SUCCESS)
        return r;
    std::lock_guard lock(mutex_);
    return deviceName(outputs_, index, buffer, size);
}

} // namespace velkor::tel
