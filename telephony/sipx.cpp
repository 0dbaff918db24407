/*
 * Routes each sipx C function to one SipxApi object. sipxApi() returns the object set with
 * setSipxApi when there is one, and otherwise the default engine, which is chosen once. That
 * default is the engine linked into the executable when the weak symbol velkor_linked_engine is
 * defined, else the one the engine module provides, else UnavailableEngine, whose every method
 * fails. preloadSipxEngine() makes the choice early, so the module load does not fall on the first
 * call. The extern "C" functions only forward their arguments, and deviceNames() builds the audio
 * device lists from the count and name getters.
 */
#include "telephony/sipx_api.h"

#include "platform/module.h"

#include <atomic>
#include <string>

// The engine linked into the executable (the tests and tools link it in); the
// program itself has none and loads the engine's module instead, so that its
// start-up does not wait for the engine's libraries.
extern "C" __attribute__((weak)) velkor::tel::SipxApi* velkor_linked_engine();

namespace velkor::tel {
namespace {
// Null means the default engine. The acquire and acq_rel orderings make an object set on one
// thread fully visible to a thread that then loads it.
std::atomic<SipxApi*> g_api{nullptr};

// Stands in for an engine that could not be loaded: every call fails, so the
// program reports that it could not start its telephony.
class UnavailableEngine final : public SipxApi {
public:
    // Fails without writing *instance, so SipSession::start() sets the handle back to 0 itself.
    SIPX_RESULT sipxInitialize(SIPX_INST*, int, int, int, int, int, const char*, const char*, int) override
    {
        return SIPX_RESULT_FAILURE;
    }
    // Like every override here, it writes no out-parameter, so callers keep whatever they
    // initialised. For example, a device count stays 0 and deviceNames() returns an empty list.
    SIPX_RESULT sipxUnInitialize(SIPX_INST, int) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxConfigSetUserAgentName(SIPX_INST, const char*, int) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxConfigEnableRport(SIPX_INST, int) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxConfigKeepAliveAdd(SIPX_INST, int, int, const char*, int, int) override
    {
        return SIPX_RESULT_FAILURE;
    }
    SIPX_RESULT sipxConfigSetAudioCodecPreferences(SIPX_INST, int) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxConfigSetOutboundDTMFMode(SIPX_INST, int) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxEventListenerAdd(SIPX_INST, SIPX_EVENT_CALLBACK, void*) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxEventListenerRemove(SIPX_INST, SIPX_EVENT_CALLBACK, void*) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxLineAdd(SIPX_INST, const char*, SIPX_LINE*, int) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxLineAddCredential(SIPX_LINE, const char*, const char*, const char*) override
    {
        return SIPX_RESULT_FAILURE;
    }
    SIPX_RESULT sipxLineRegister(SIPX_LINE, int) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxCallCreate(SIPX_INST, SIPX_LINE, SIPX_CALL*) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxCallConnect(SIPX_CALL, const char*, int, const void*, int, const SIPX_CALL_OPTIONS*,
                                const char*) override
    {
        return SIPX_RESULT_FAILURE;
    }
    SIPX_RESULT sipxCallHold(SIPX_CALL, int) override { return SIPX_RESULT_FAILURE; }
    // The handle passed by address is left as it was.
    SIPX_RESULT sipxCallDestroy(SIPX_CALL*) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxCallStartTone(SIPX_CALL, int, int, int) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxCallStopTone(SIPX_CALL) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxCallAudioRecordFileStart(SIPX_CALL, const char*) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxCallAudioRecordFileStop(SIPX_CALL) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxConferenceCreate(SIPX_INST, SIPX_CONF*) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxConferenceHold(SIPX_CONF, int) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxConferenceUnhold(SIPX_CONF) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxConferenceAdd(SIPX_CONF, SIPX_LINE, const char*, SIPX_CALL*, int, const void*, const void*, int,
                                  const SIPX_CALL_OPTIONS*) override
    {
        return SIPX_RESULT_FAILURE;
    }
    SIPX_RESULT sipxConferenceDestroy(SIPX_CONF) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxAudioSetInputVolume(SIPX_INST, int) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxAudioMuteInput(SIPX_INST, int) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxAudioMuteOutput(SIPX_INST, int) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxAudioSetAGCMode(SIPX_INST, int) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxAudioSetNoiseReductionMode(SIPX_INST, int) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxAudioSetAECMode(SIPX_INST, int) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxAudioSetInputDevice(SIPX_INST, const char*, int) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxAudioSetOutputDevice(SIPX_INST, const char*, int) override { return SIPX_RESULT_FAILURE; }
    // The energy getters leave the double unset, so callers read it only on success.
    SIPX_RESULT sipxAudioGetInputEnergy(SIPX_INST, int, double*) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxAudioGetOutputEnergy(SIPX_INST, int, double*) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxAudioGetNumInputDevices(SIPX_INST, int*) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxAudioGetNumOutputDevices(SIPX_INST, int*) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxAudioGetInputDeviceName(SIPX_INST, int, char*, size_t*) override { return SIPX_RESULT_FAILURE; }
    SIPX_RESULT sipxAudioGetOutputDeviceName(SIPX_INST, int, char*, size_t*) override { return SIPX_RESULT_FAILURE; }
};

// The engine's module (platform/module.h).
SipxApi* loadEngineModule()
{
    using ApiFn = SipxApi* (*)();
    // If the module or its symbol cannot be had, the function is null; that, or a null result of
    // the function, falls through to UnavailableEngine in defaultEngine().
    const auto api = modules::loadFunction<ApiFn>("velkor-engine.so", VELKOR_ENGINE_BUILD_PATH, "velkor_engine_api",
                                                  "the telephony engine could not be loaded");
    return api ? api() : nullptr;
}

SipxApi& defaultEngine()
{
    // As a function-local static, the choice is made once and is thread-safe. The address of an
    // undefined weak symbol is null, which sends the program itself to the module. A failed load
    // is not retried.
    static SipxApi* const engine = velkor_linked_engine ? velkor_linked_engine() : loadEngineModule();
    static UnavailableEngine unavailable;
    // Callers always get a reference, never null.
    return engine ? *engine : unavailable;
}
} // namespace

SipxApi& sipxApi()
{
    SipxApi* api = g_api.load(std::memory_order_acquire);
    // An object set with setSipxApi wins over the default on every call. The default is built on
    // the first call that needs it.
    return api ? *api : defaultEngine();
}

// Returns the previous object, so a test can put it back; passing null returns to the default. The
// caller keeps ownership, and the object must outlive every call routed to it.
SipxApi* setSipxApi(SipxApi* api) { return g_api.exchange(api, std::memory_order_acq_rel); }

// Only triggers the statics of defaultEngine(); calls after the first do nothing more.
void preloadSipxEngine() { defaultEngine(); }

namespace {
// Asks for the device count, then for each name, and keeps the names that could be read. A failed
// count gives an empty list.
std::vector<std::string> deviceNames(SIPX_INST instance, bool input)
{
    std::vector<std::string> names;
    int count = 0;
    const SIPX_RESULT r =
        input ? sipxAudioGetNumInputDevices(instance, &count) : sipxAudioGetNumOutputDevices(instance, &count);
    if (r != SIPX_RESULT_SUCCESS)
        return names;
    for (int i = 0; i < count; ++i) {
        // Starts with 64 bytes and grows to the size the engine reports.
        std::string buf(64, '\0');
        for (;;) {
            size_t size = buf.size();
            const SIPX_RESULT n = input ? sipxAudioGetInputDeviceName(instance, i, buf.data(), &size)
                                        : sipxAudioGetOutputDeviceName(instance, i, buf.data(), &size);
            // Retries only when the engine asks for more than the buffer holds, so an answer that
            // does not grow cannot loop. A name needing 100 bytes fails at 64, reports 100, and
            // succeeds with a 100-byte buffer.
            if (n == SIPX_RESULT_BUFFER_TOO_SMALL && size > buf.size()) {
                buf.assign(size, '\0');
                continue;
            }
            // c_str() stops at the first NUL, so the padding of the buffer is not kept. A device
            // whose name fails is skipped, so list positions can differ from the engine's indices.
            if (n == SIPX_RESULT_SUCCESS)
                names.emplace_back(buf.c_str());
            break;
        }
    }
    return names;
}
} // namespace

// Input device names of the instance, in the engine's order.
std::vector<std::string> sipxInputDeviceNames(SIPX_INST instance) { return deviceNames(instance, true); }

// The same for output devices.
std::vector<std::string> sipxOutputDeviceNames(SIPX_INST instance) { return deviceNames(instance, false); }

} // namespace velkor::tel

extern "C" {

// Each C function looks up the engine on every call, so a setSipxApi() takes effect on the next
// one. Each returns the engine's own result unchanged.
SIPX_RESULT sipxInitialize(SIPX_INST* instance, int sipUdpPort, int sipTcpPort, int sipTlsPort, int rtpPortStart,
                           int maxConnections, const char* identity, const char* bindAddress, int sequentialPorts)
{
    return velkor::tel::sipxApi().sipxInitialize(instance, sipUdpPort, sipTcpPort, sipTlsPort, rtpPortStart,
                                                 maxConnections, identity, bindAddress, sequentialPorts);
}

// force is passed through; SipSession::end() passes 1.
SIPX_RESULT sipxUnInitialize(SIPX_INST instance, int force)
{
    return velkor::tel::sipxApi().sipxUnInitialize(instance, force);
}

SIPX_RESULT sipxConfigSetUserAgentName(SIPX_INST instance, const char* name, int includePlatform)
{
    return velkor::tel::sipxApi().sipxConfigSetUserAgentName(instance, name, includePlatform);
}

SIPX_RESULT sipxConfigEnableRport(SIPX_INST instance, int enable)
{
    return velkor::tel::sipxApi().sipxConfigEnableRport(instance, enable);
}

// SipSession::configure() passes the keep-alive host and port from the account and 30 as
// intervalSecs.
SIPX_RESULT sipxConfigKeepAliveAdd(SIPX_INST instance, int contactId, int type, const char* host, int port,
                                   int intervalSecs)
{
    return velkor::tel::sipxApi().sipxConfigKeepAliveAdd(instance, contactId, type, host, port, intervalSecs);
}

SIPX_RESULT sipxConfigSetAudioCodecPreferences(SIPX_INST instance, int bandwidth)
{
    return velkor::tel::sipxApi().sipxConfigSetAudioCodecPreferences(instance, bandwidth);
}

SIPX_RESULT sipxConfigSetOutboundDTMFMode(SIPX_INST instance, int mode)
{
    return velkor::tel::sipxApi().sipxConfigSetOutboundDTMFMode(instance, mode);
}

// The listener and its user data reach the engine unchanged; SipSession passes
// EventDispatch::listener with the dispatch object.
SIPX_RESULT sipxEventListenerAdd(SIPX_INST instance, SIPX_EVENT_CALLBACK listener, void* userData)
{
    return velkor::tel::sipxApi().sipxEventListenerAdd(instance, listener, userData);
}

SIPX_RESULT sipxEventListenerRemove(SIPX_INST instance, SIPX_EVENT_CALLBACK listener, void* userData)
{
    return velkor::tel::sipxApi().sipxEventListenerRemove(instance, listener, userData);
}

// line is an out-parameter; SipSession::start() passes &handles.line.
SIPX_RESULT sipxLineAdd(SIPX_INST instance, const char* identity, SIPX_LINE* line, int contactId)
{
    return velkor::tel::sipxApi().sipxLineAdd(instance, identity, line, contactId);
}

SIPX_RESULT sipxLineAddCredential(SIPX_LINE line, const char* user, const char* password, const char* realm)
{
    return velkor::tel::sipxApi().sipxLineAddCredential(line, user, password, realm);
}

SIPX_RESULT sipxLineRegister(SIPX_LINE line, int doRegister)
{
    return velkor::tel::sipxApi().sipxLineRegister(line, doRegister);
}

// call is an out-parameter; the windows pass &handles.mainCall.
SIPX_RESULT sipxCallCreate(SIPX_INST instance, SIPX_LINE line, SIPX_CALL* call)
{
    return velkor::tel::sipxApi().sipxCallCreate(instance, line, call);
}

SIPX_RESULT sipxCallConnect(SIPX_CALL call, const char* address, int contactId, const void* display, int takeFocus,
                            const SIPX_CALL_OPTIONS* options, const char* callId)
{
    return velkor::tel::sipxApi().sipxCallConnect(call, address, contactId, display, takeFocus, options, callId);
}

SIPX_RESULT sipxCallHold(SIPX_CALL call, int stopRemoteAudio)
{
    return velkor::tel::sipxApi().sipxCallHold(call, stopRemoteAudio);
}

// Takes the handle's address, as SipSession::end() passes &handles.mainCall.
SIPX_RESULT sipxCallDestroy(SIPX_CALL* call) { return velkor::tel::sipxApi().sipxCallDestroy(call); }

SIPX_RESULT sipxCallStartTone(SIPX_CALL call, int tone, int local, int remote)
{
    return velkor::tel::sipxApi().sipxCallStartTone(call, tone, local, remote);
}

SIPX_RESULT sipxCallStopTone(SIPX_CALL call) { return velkor::tel::sipxApi().sipxCallStopTone(call); }

SIPX_RESULT sipxCallAudioRecordFileStart(SIPX_CALL call, const char* path)
{
    return velkor::tel::sipxApi().sipxCallAudioRecordFileStart(call, path);
}

SIPX_RESULT sipxCallAudioRecordFileStop(SIPX_CALL call)
{
    return velkor::tel::sipxApi().sipxCallAudioRecordFileStop(call);
}

SIPX_RESULT sipxConferenceCreate(SIPX_INST instance, SIPX_CONF* conference)
{
    return velkor::tel::sipxApi().sipxConferenceCreate(instance, conference);
}

SIPX_RESULT sipxConferenceHold(SIPX_CONF conference, int bridging)
{
    return velkor::tel::sipxApi().sipxConferenceHold(conference, bridging);
}

SIPX_RESULT sipxConferenceUnhold(SIPX_CONF conference)
{
    return velkor::tel::sipxApi().sipxConferenceUnhold(conference);
}

// The new call of the conference comes back through call, and options are passed as given, such as
// kCallOptions.
SIPX_RESULT sipxConferenceAdd(SIPX_CONF conference, SIPX_LINE line, const char* address, SIPX_CALL* call, int takeFocus,
                              const void* display, const void* security, int sendLocation,
                              const SIPX_CALL_OPTIONS* options)
{
    return velkor::tel::sipxApi().sipxConferenceAdd(conference, line, address, call, takeFocus, display, security,
                                                    sendLocation, options);
}

SIPX_RESULT sipxConferenceDestroy(SIPX_CONF conference)
{
    return velkor::tel::sipxApi().sipxConferenceDestroy(conference);
}

// SipSession sets kDefaultInputVolume in configure() and at every registration.
SIPX_RESULT sipxAudioSetInputVolume(SIPX_INST instance, int level)
{
    return velkor::tel::sipxApi().sipxAudioSetInputVolume(instance, level);
}

SIPX_RESULT sipxAudioMuteInput(SIPX_INST instance, int mute)
{
    return velkor::tel::sipxApi().sipxAudioMuteInput(instance, mute);
}

SIPX_RESULT sipxAudioMuteOutput(SIPX_INST instance, int mute)
{
    return velkor::tel::sipxApi().sipxAudioMuteOutput(instance, mute);
}

SIPX_RESULT sipxAudioSetAGCMode(SIPX_INST instance, int mode)
{
    return velkor::tel::sipxApi().sipxAudioSetAGCMode(instance, mode);
}

SIPX_RESULT sipxAudioSetNoiseReductionMode(SIPX_INST instance, int mode)
{
    return velkor::tel::sipxApi().sipxAudioSetNoiseReductionMode(instance, mode);
}

SIPX_RESULT sipxAudioSetAECMode(SIPX_INST instance, int mode)
{
    return velkor::tel::sipxApi().sipxAudioSetAECMode(instance, mode);
}

SIPX_RESULT sipxAudioSetInputDevice(SIPX_INST instance, const char* name, int flags)
{
    return velkor::tel::sipxApi().sipxAudioSetInputDevice(instance, name, flags);
}

SIPX_RESULT sipxAudioSetOutputDevice(SIPX_INST instance, const char* name, int flags)
{
    return velkor::tel::sipxApi().sipxAudioSetOutputDevice(instance, name, flags);
}

SIPX_RESULT sipxAudioGetInputEnergy(SIPX_INST instance, int channel, double* energy)
{
    return velkor::tel::sipxApi().sipxAudioGetInputEnergy(instance, channel, energy);
}

SIPX_RESULT sipxAudioGetOutputEnergy(SIPX_INST instance, int channel, double* energy)
{
    return velkor::tel::sipxApi().sipxAudioGetOutputEnergy(instance, channel, energy);
}

SIPX_RESULT sipxAudioGetNumInputDevices(SIPX_INST instance, int* count)
{
    return velkor::tel::sipxApi().sipxAudioGetNumInputDevices(instance, count);
}

SIPX_RESULT sipxAudioGetNumOutputDevices(SIPX_INST instance, int* count)
{
    return velkor::tel::sipxApi().sipxAudioGetNumOutputDevices(instance, count);
}

// size is in-out: on entry it is the buffer size, and when the buffer is too small deviceNames()
// reads the needed size from it.
SIPX_RESULT sipxAudioGetInputDeviceName(SIPX_INST instance, int index, char* buffer, size_t* size)
{
    return velkor::tel::sipxApi().sipxAudioGetInputDeviceName(instance, index, buffer, size);
}

SIPX_RESULT sipxAudioGetOutputDeviceName(SIPX_INST instance, int index, char* buffer, size_t* size)
{
    return velkor::tel::sipxApi().sipxAudioGetOutputDeviceName(instance, index, buffer, size);
}

// Answer, reject and the ID getters forward in the same way.
SIPX_RESULT sipxCallAnswer(SIPX_CALL call) { return velkor::tel::sipxApi().sipxCallAnswer(call); }

SIPX_RESULT sipxCallReject(SIPX_CALL call, int statusCode)
{
    return velkor::tel::sipxApi().sipxCallReject(call, statusCode);
}

// maxLength is the size of id and is passed through unchanged.
SIPX_RESULT sipxCallGetRemoteID(SIPX_CALL call, char* id, size_t maxLength)
{
    return velkor::tel::sipxApi().sipxCallGetRemoteID(call, id, maxLength);
}

SIPX_RESULT sipxCallGetLocalID(SIPX_CALL call, char* id, size_t maxLength)
{
    return velkor::tel::sipxApi().sipxCallGetLocalID(call, id, maxLength);
}
} // extern "C"
