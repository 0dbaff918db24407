// The sipx* entry points of the liblinphone engine: each checks its
// arguments, finds the instance that owns the handle and runs the command on
// that instance's engine thread.

#include "telephony/engine/instance.h"

#include "telephony/engine/sip_uri.h"
#include "telephony/engine/udp_port.h"

#include <cstring>

namespace velkor::tel::engine {
namespace {

// Runs f(instance) on the engine thread of the instance that owns handle h.
template <class F> SIPX_RESULT onOwner(uint32_t h, F f)
{
    // ownerOf maps any handle (line, call, conference or instance) to its instance; an unknown
    // handle fails here without reaching an engine thread.
    const auto inst = ownerOf(h);
    if (!inst)
        return SIPX_RESULT_INVALID_HANDLE;
    // run executes the lambda on the engine thread and returns its result. The lambdas capture by
    // reference, which relies on run waiting for the command to finish.
    return inst->run([&inst, &f] { return f(*inst); });
}

// Instances by handle: the instance handle's owner is the instance itself.
template <class F> SIPX_RESULT onInstance(SIPX_INST h, F f)
{
    const auto inst = ownerOf(h);
    // A line, call or conference handle also maps to an instance, so comparing with inst->handle
    // rejects those where an instance handle is required.
    if (!inst || inst->handle != h)
        return SIPX_RESULT_INVALID_HANDLE;
    return inst->run([&inst, &f] { return f(*inst); });
}

// What the engine thread published for the meters, read without a round trip
// to it.
template <class F> SIPX_RESULT readPublished(SIPX_INST h, F read)
{
    // No queueing: read runs on the calling thread and sees only what the engine thread last
    // published.
    const auto inst = ownerOf(h);
    if (!inst || inst->handle != h)
        return SIPX_RESULT_INVALID_HANDLE;
    read(*inst);
    return SIPX_RESULT_SUCCESS;
}

// Held across the whole of sipxInitialize and sipxUnInitialize, so the port check, start and
// handle assignment don't interleave with another instance's; commands sent through onOwner and
// onInstance don't take it.
std::mutex g_instancesMutex; // serialises creating and ending instances

class LinphoneEngine final : public SipxApi {
public:
    // The unnamed parameters are accepted and ignored.
    SIPX_RESULT sipxInitialize(SIPX_INST* instance, int sipUdpPort, int, int, int rtpPortStart, int maxConnections,
                               const char*, const char* bindAddress, int) override
    {
        // The SIP port must be 1 to 65535; 0 is refused rather than left to the system.
        if (!instance || sipUdpPort <= 0 || sipUdpPort > 65535)
            return SIPX_RESULT_INVALID_ARGS;
        std::lock_guard lock(g_instancesMutex);
        // Held by anyone (another copy, another instance, a child process that
        // inherited it): the SIP stack's own bind would share it silently.
        if (!udpPortFree(sipUdpPort))
            return SIPX_RESULT_FAILURE;
        auto inst = std::make_shared<Instance>();
        const std::string bind = bindAddress && std::strcmp(bindAddress, "0.0.0.0") != 0 ? bindAddress : "";
        // A non-positive rtpPortStart becomes 8000, and a non-positive maxConnections becomes 64.
        if (!inst->start(sipUdpPort, rtpPortStart > 0 ? rtpPortStart : 8000, maxConnections > 0 ? maxConnections : 64,
                         bind))
            return SIPX_RESULT_FAILURE;
        // The handle is made only after start succeeds, so a failed start never issues one.
        inst->handle = newHandle(inst);
        *instance = inst->handle;
        return SIPX_RESULT_SUCCESS;
    }

    SIPX_RESULT sipxUnInitialize(SIPX_INST instance, int) override
    {
        std::lock_guard lock(g_instancesMutex);
        const auto inst = ownerOf(instance);
        if (!inst || inst->handle != instance)
            return SIPX_RESULT_INVALID_HANDLE;
        // The handle is still registered when this fails, so the call can be repeated from another
        // thread.
        if (inst->onEngineThread()) // from inside a listener: the thread cannot join itself
            return SIPX_RESULT_FAILURE;
        // Releasing before shutdown makes later lookups of this handle fail with an invalid handle
        // instead of reaching an instance that is shutting down.
        releaseHandle(instance);
        inst->shutdown();
        return SIPX_RESULT_SUCCESS;
    }

    SIPX_RESULT sipxConfigSetUserAgentName(SIPX_INST instance, const char* name, int) override
    {
        if (!name)
            return SIPX_RESULT_INVALID_ARGS;
        // Strings are converted or copied on the caller's thread before the command is queued.
        const std::string n = utf8(name);
        return onInstance(instance, [&](Instance& i) { return i.setUserAgent(n); });
    }

    // Even enable = 1 goes through onInstance, so a bad handle still fails.
    SIPX_RESULT sipxConfigEnableRport(SIPX_INST instance, int enable) override
    {
        // The SIP stack always asks for rport; turning it off is not offered.
        return onInstance(instance, [&](Instance&) { return enable ? SIPX_RESULT_SUCCESS : SIPX_RESULT_FAILURE; });
    }

    // Only type 3 is taken, and the host must pass isSipHost. The first int is ignored, and the
    // interval goes on to addKeepAlive.
    SIPX_RESULT sipxConfigKeepAliveAdd(SIPX_INST instance, int, int type, const char* host, int port,
                                       int intervalSecs) override
    {
        if (type != 3 || !host || !isSipHost(host) || port <= 0 || port > 65535 || intervalSecs <= 0)
            return SIPX_RESULT_INVALID_ARGS;
        const std::string h = host;
        return onInstance(instance, [&](Instance& i) { return i.addKeepAlive(h, port, intervalSecs); });
    }

    // Still checks the instance handle; the preference value itself is ignored.
    SIPX_RESULT sipxConfigSetAudioCodecPreferences(SIPX_INST instance, int) override
    {
        // The codecs are fixed at creation: PCMU, PCMA and telephone events.
        return onInstance(instance, [](Instance&) { return SIPX_RESULT_SUCCESS; });
    }

    // Mode 2 succeeds; any other mode fails, after the handle check.
    SIPX_RESULT sipxConfigSetOutboundDTMFMode(SIPX_INST instance, int mode) override
    {
        // RFC 2833 is the only mode.
        return onInstance(instance, [&](Instance&) { return mode == 2 ? SIPX_RESULT_SUCCESS : SIPX_RESULT_FAILURE; });
    }

    SIPX_RESULT sipxEventListenerAdd(SIPX_INST instance, SIPX_EVENT_CALLBACK listener, void* userData) override
    {
        if (!listener)
            return SIPX_RESULT_INVALID_ARGS;
        return onInstance(instance, [&](Instance& i) { return i.addListener(listener, userData); });
    }

    SIPX_RESULT sipxEventListenerRemove(SIPX_INST instance, SIPX_EVENT_CALLBACK listener, void* userData) override
    {
        return onInstance(instance, [&](Instance& i) { return i.removeListener(listener, userData); });
    }

    SIPX_RESULT sipxLineAdd(SIPX_INST instance, const char* identity, SIPX_LINE* line, int) override
    {
        if (!identity || !line)
            return SIPX_RESULT_INVALID_ARGS;
        const std::string id = utf8(identity);
        return onInstance(instance, [&](Instance& i) { return i.addLine(id, line); });
    }

    // Only user and password are checked for null; realm goes to utf8 as given.
    SIPX_RESULT sipxLineAddCredential(SIPX_LINE line, const char* user, const char* password,
                                      const char* realm) override
    {
        if (!user || !password)
            return SIPX_RESULT_INVALID_ARGS;
        const std::string u = utf8(user), p = utf8(password), r = utf8(realm);
        return onOwner(line, [&](Instance& i) { return i.addCredential(line, u, p, r); });
    }

    SIPX_RESULT sipxLineRegister(SIPX_LINE line, int doRegister) override
    {
        return onOwner(line, [&](Instance& i) { return i.registerLine(line, doRegister != 0); });
    }

    // The line handle is not checked here; createCall receives it as given.
    SIPX_RESULT sipxCallCreate(SIPX_INST instance, SIPX_LINE line, SIPX_CALL* call) override
    {
        if (!call)
            return SIPX_RESULT_INVALID_ARGS;
        return onInstance(instance, [&](Instance& i) { return i.createCall(line, call); });
    }

    SIPX_RESULT sipxCallConnect(SIPX_CALL call, const char* address, int, const void*, int, const SIPX_CALL_OPTIONS*,
                                const char*) override
    {
        if (!address)
            return SIPX_RESULT_INVALID_ARGS;
        const std::string a = utf8(address);
        return onOwner(call, [&](Instance& i) { return i.connectCall(call, a); });
    }

    SIPX_RESULT sipxCallHold(SIPX_CALL call, int) override
    {
        return onOwner(call, [&](Instance& i) { return i.holdCall(call); });
    }

    // The caller's handle is zeroed before the command runs, whether or not the handle proves
    // valid or the destroy succeeds.
    SIPX_RESULT sipxCallDestroy(SIPX_CALL* call) override
    {
        if (!call)
            return SIPX_RESULT_INVALID_ARGS;
        const SIPX_CALL h = *call;
        *call = 0;
        return onOwner(h, [&](Instance& i) { return i.destroyCall(h); });
    }

    SIPX_RESULT sipxCallStartTone(SIPX_CALL call, int tone, int local, int remote) override
    {
        return onOwner(call, [&](Instance& i) { return i.startTone(call, tone, local != 0, remote != 0); });
    }

    SIPX_RESULT sipxCallStopTone(SIPX_CALL call) override
    {
        return onOwner(call, [&](Instance& i) { return i.stopTone(call); });
    }

    // localPath converts the path before it is queued.
    SIPX_RESULT sipxCallAudioRecordFileStart(SIPX_CALL call, const char* path) override
    {
        if (!path)
            return SIPX_RESULT_INVALID_ARGS;
        const std::string p = localPath(path);
        return onOwner(call, [&](Instance& i) { return i.recordStart(call, p); });
    }

    SIPX_RESULT sipxCallAudioRecordFileStop(SIPX_CALL call) override
    {
        return onOwner(call, [&](Instance& i) { return i.recordStop(call); });
    }

    SIPX_RESULT sipxConferenceCreate(SIPX_INST instance, SIPX_CONF* conference) override
    {
        if (!conference)
            return SIPX_RESULT_INVALID_ARGS;
        return onInstance(instance, [&](Instance& i) { return i.createConference(conference); });
    }

    // Hold and unhold share holdConference and differ only in its flag.
    SIPX_RESULT sipxConferenceHold(SIPX_CONF conference, int) override
    {
        return onOwner(conference, [&](Instance& i) { return i.holdConference(conference, true); });
    }

    SIPX_RESULT sipxConferenceUnhold(SIPX_CONF conference) override
    {
        return onOwner(conference, [&](Instance& i) { return i.holdConference(conference, false); });
    }

    // The instance is found from the conference handle; the line handle is passed through as
    // given.
    SIPX_RESULT sipxConferenceAdd(SIPX_CONF conference, SIPX_LINE line, const char* address, SIPX_CALL* call, int,
                                  const void*, const void*, int, const SIPX_CALL_OPTIONS*) override
    {
        if (!address || !call)
            return SIPX_RESULT_INVALID_ARGS;
        const std::string a = utf8(address);
        return onOwner(conference, [&](Instance& i) { return i.addToConference(conference, line, a, call); });
    }

    SIPX_RESULT sipxConferenceDestroy(SIPX_CONF conference) override
    {
        return onOwner(conference, [&](Instance& i) { return i.destroyConference(conference); });
    }

    // The level reaches setInputVolume as given, without clamping here.
    SIPX_RESULT sipxAudioSetInputVolume(SIPX_INST instance, int level) override
    {
        return onInstance(instance, [&](Instance& i) { return i.setInputVolume(level); });
    }

    SIPX_RESULT sipxAudioMuteInput(SIPX_INST instance, int mute) override
    {
        return onInstance(instance, [&](Instance& i) {
            const SIPX_RESULT r = i.muteInput(mute != 0);
            // Published on the engine thread right after the change, so the next energy read,
            // which bypasses the queue, already sees the new state.
            i.publishEnergies(); // a muted meter reads 0 from now on
            return r;
        });
    }

    SIPX_RESULT sipxAudioMuteOutput(SIPX_INST instance, int mute) override
    {
        return onInstance(instance, [&](Instance& i) {
            const SIPX_RESULT r = i.muteOutput(mute != 0);
            i.publishEnergies();
            return r;
        });
    }

    // Any non-zero mode turns the feature on; this and the two setters below behave the same way.
    SIPX_RESULT sipxAudioSetAGCMode(SIPX_INST instance, int mode) override
    {
        return onInstance(instance, [&](Instance& i) { return i.setAgc(mode != 0); });
    }

    SIPX_RESULT sipxAudioSetNoiseReductionMode(SIPX_INST instance, int mode) override
    {
        return onInstance(instance, [&](Instance& i) { return i.setNoiseReduction(mode != 0); });
    }

    SIPX_RESULT sipxAudioSetAECMode(SIPX_INST instance, int mode) override
    {
        return onInstance(instance, [&](Instance& i) { return i.setEchoCancellation(mode != 0); });
    }

    SIPX_RESULT sipxAudioSetInputDevice(SIPX_INST instance, const char* name, int) override
    {
        if (!name)
            return SIPX_RESULT_INVALID_ARGS;
        // Kept as raw bytes, not converted with utf8 as the other strings are.
        const std::string n = name; // GBK, as the lists give it
        return onInstance(instance, [&](Instance& i) { return i.setDevice(n, true); });
    }

    SIPX_RESULT sipxAudioSetOutputDevice(SIPX_INST instance, const char* name, int) override
    {
        if (!name)
            return SIPX_RESULT_INVALID_ARGS;
        const std::string n = name; // GBK, as the lists give it
        return onInstance(instance, [&](Instance& i) { return i.setDevice(n, false); });
    }

    SIPX_RESULT sipxAudioGetInputEnergy(SIPX_INST instance, int, double* energy) override
    {
        if (!energy)
            return SIPX_RESULT_INVALID_ARGS;
        // Answers from the published value without waiting on the engine thread, like soundRunning
        // below.
        return readPublished(instance, [&](const Instance& i) { *energy = i.publishedEnergy(true); });
    }

    SIPX_RESULT sipxAudioGetOutputEnergy(SIPX_INST instance, int, double* energy) override
    {
        if (!energy)
            return SIPX_RESULT_INVALID_ARGS;
        return readPublished(instance, [&](const Instance& i) { *energy = i.publishedEnergy(false); });
    }

    SIPX_RESULT soundRunning(SIPX_INST instance, bool* running) override
    {
        if (!running)
            return SIPX_RESULT_INVALID_ARGS;
        return readPublished(instance, [&](const Instance& i) { *running = i.soundRunning(); });
    }

    SIPX_RESULT onSoundStarted(SIPX_INST instance, std::function<void()> started) override
    {
        // The callback is moved into the instance on the engine thread; taking it by reference
        // works because run waits.
        return onInstance(instance, [&](Instance& i) {
            i.onSoundStarted(std::move(started));
            return SIPX_RESULT_SUCCESS;
        });
    }

    SIPX_RESULT sipxAudioGetNumInputDevices(SIPX_INST instance, int* count) override
    {
        return countDevices(instance, count, true);
    }

    SIPX_RESULT sipxAudioGetNumOutputDevices(SIPX_INST instance, int* count) override
    {
        return countDevices(instance, count, false);
    }

    SIPX_RESULT sipxAudioGetInputDeviceName(SIPX_INST instance, int index, char* buffer, size_t* size) override
    {
        return deviceName(instance, index, buffer, size, true);
    }

    SIPX_RESULT sipxAudioGetOutputDeviceName(SIPX_INST instance, int index, char* buffer, size_t* size) override
    {
        return deviceName(instance, index, buffer, size, false);
    }

    SIPX_RESULT sipxCallAnswer(SIPX_CALL call) override
    {
        return onOwner(call, [&](Instance& i) { return i.answerCall(call); });
    }

    SIPX_RESULT sipxCallReject(SIPX_CALL call, int statusCode) override
    {
        // Only 4xx to 6xx codes are accepted, e.g. 486 passes and 302 is refused.
        if (statusCode < 400 || statusCode > 699)
            return SIPX_RESULT_INVALID_ARGS;
        return onOwner(call, [&](Instance& i) { return i.rejectCall(call, statusCode); });
    }

    SIPX_RESULT sipxCallGetRemoteID(SIPX_CALL call, char* id, size_t maxLength) override
    {
        return callId(call, id, maxLength, true);
    }

    SIPX_RESULT sipxCallGetLocalID(SIPX_CALL call, char* id, size_t maxLength) override
    {
        return callId(call, id, maxLength, false);
    }

private:
    // Truncates rather than failing: with maxLength 5 and the address "sip:a@b" (7 bytes), it
    // copies "sip:" plus a NUL and returns BUFFER_TOO_SMALL.
    static SIPX_RESULT callId(SIPX_CALL call, char* id, size_t maxLength, bool remote)
    {
        if (!id || maxLength == 0)
            return SIPX_RESULT_INVALID_ARGS;
        return onOwner(call, [&](Instance& i) {
            const auto a = i.callAddress(call, remote);
            // No address for this call handle on the owning instance.
            if (!a)
                return SIPX_RESULT_INVALID_HANDLE;
            if (a->size() + 1 > maxLength) {
                std::memcpy(id, a->data(), maxLength - 1);
                id[maxLength - 1] = '\0';
                return SIPX_RESULT_BUFFER_TOO_SMALL;
            }
            std::memcpy(id, a->c_str(), a->size() + 1);
            return SIPX_RESULT_SUCCESS;
        });
    }

    // Instance 0: the system's devices, listed without an instance.
    static SIPX_RESULT countDevices(SIPX_INST instance, int* count, bool input)
    {
        if (!count)
            return SIPX_RESULT_INVALID_ARGS;
        // Handle 0 lists the system's devices on the caller's thread, without any instance or
        // engine thread.
        if (instance == 0) {
            *count = static_cast<int>(systemDeviceNames(input, true).size());
            return SIPX_RESULT_SUCCESS;
        }
        return onInstance(instance, [&](Instance& i) {
            *count = static_cast<int>(i.deviceNames(input, true).size());
            return SIPX_RESULT_SUCCESS;
        });
    }

    static SIPX_RESULT deviceName(SIPX_INST instance, int index, char* buffer, size_t* size, bool input)
    {
        // The buffer may be null only when *size is 0, which asks for the needed size. With a
        // 9-byte name, copyName then sets *size to 10 and returns BUFFER_TOO_SMALL.
        if (!size || (!buffer && *size > 0))
            return SIPX_RESULT_INVALID_ARGS;
        if (instance == 0)
            return copyName(systemDeviceNames(input, false), index, buffer, size);
        return onInstance(instance,
                          [&](Instance& i) { return copyName(i.deviceNames(input, false), index, buffer, size); });
    }

    static SIPX_RESULT copyName(const std::vector<std::string>& names, int index, char* buffer, size_t* size)
    {
        // An index outside the list is reported as invalid arguments, not as a missing device.
        if (index < 0 || static_cast<size_t>(index) >= names.size())
            return SIPX_RESULT_INVALID_ARGS;
        const std::string& n = names[static_cast<size_t>(index)];
        const size_t need = n.size() + 1;
        // When the buffer is too small, *size reports the bytes needed including the NUL; on
        // success it reports the bytes written, with the same count.
        if (*size < need) {
            *size = need;
            return SIPX_RESULT_BUFFER_TOO_SMALL;
        }
        std::memcpy(buffer, n.c_str(), need);
        *size = need;
        return SIPX_RESULT_SUCCESS;
    }
};

} // namespace
} // namespace velkor::tel::engine

namespace velkor::tel {

// A function-local static: one engine object for the process, created on the first call and shared
// by every instance.
SipxApi& linphoneEngine()
{
    static engine::LinphoneEngine engine;
    return engine;
}

} // namespace velkor::tel

// The engine linked into an executable, found by the sipx* functions.
extern "C" velkor::tel::SipxApi* velkor_linked_engine() { return &velkor::tel::linphoneEngine(); }
