// Calls: placing, answering, refusing, holding and ending them, RFC 2833
// tones, recording, and the call-state events.

#include "telephony/engine/instance.h"

#include "telephony/engine/keep_alive.h"
#include "telephony/engine/sip_uri.h"
#include "telephony/engine/udp_port.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace velkor::tel::engine {

namespace fs = std::filesystem;

namespace {

// The recorder's header counts its own 44 bytes into the chunk sizes; set the
// RIFF and data sizes from what the file holds.
void fixWavSizes(const std::string& path)
{
    // Opened for reading and updating so that the two size fields can be patched in place; a file
    // that cannot be opened is left as it is.
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f)
        return;
    unsigned char h[44];
    // The file's size comes from seeking to its end; the header is then read from the start.
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    // Patches only a file that holds at least a whole 44-byte header with "RIFF" at 0, "WAVE" at 8
    // and "data" at 36. Any other layout is left untouched.
    if (size >= 44 && std::fread(h, 1, 44, f) == 44 && std::memcmp(h, "RIFF", 4) == 0 &&
        std::memcmp(h + 8, "WAVE", 4) == 0 && std::memcmp(h + 36, "data", 4) == 0) {
        // Writes a 32-bit value little-endian, as the WAV header stores it.
        auto put = [&](long offset, uint32_t v) {
            const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
            std::fseek(f, offset, SEEK_SET);
            std::fwrite(b, 1, 4, f);
        };
        // The RIFF size excludes the 8 bytes of the "RIFF" tag and its own field: a 1044-byte file
        // gets 1036.
        put(4, static_cast<uint32_t>(size - 8));
        // The data size is everything after the 44-byte header: a 1044-byte file gets 1000.
        put(40, static_cast<uint32_t>(size - 44));
    }
    std::fclose(f);
}

// Maps 0 to 9 onto '0' to '9', 10 onto '*' and 11 onto '#'. Anything else gives 0, which startTone
// reports as INVALID_ARGS.
char toneChar(int tone)
{
    if (tone >= 0 && tone <= 9)
        return static_cast<char>('0' + tone);
    if (tone == 10)
        return '*';
    if (tone == 11)
        return '#';
    return 0;
}

} // namespace

SIPX_RESULT Instance::createCall(SIPX_LINE line, SIPX_CALL* out)
{
    if (line != 0 && !findLine(line))
        return SIPX_RESULT_INVALID_HANDLE;
    auto rec = std::make_unique<CallRec>();
    rec->handle = newHandle(shared_from_this());
    rec->line = line;
    *out = rec->handle;
    // calls_ owns the record through a unique_ptr, so the CallRec pointers handed out by findCall
    // keep the same address while other records come and go.
    calls_[rec->handle] = std::move(rec);
    return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT Instance::connectCall(SIPX_CALL h, const std::string& address)
{
    CallRec* rec = findCall(h);
    if (!rec)
        return SIPX_RESULT_INVALID_HANDLE;
    // A record is dialed at most once: one that is already bound, or already destroyed, fails.
    if (rec->call || rec->destroyed)
        return SIPX_RESULT_FAILURE;
    const auto uri = parsePlainSipUri(address);
    // The address must parse as a plain SIP URI before linphone interprets it; failing either step
    // gives INVALID_ARGS.
    LinphoneAddress* to = uri ? linphone_core_interpret_url(core_, address.c_str()) : nullptr;
    if (!to)
        return SIPX_RESULT_INVALID_ARGS;
    notePeer(*rec, *uri);
    LinphoneCallParams* params = callParams(*rec);
    // State callbacks fired inside the invite reach recOf before the invite returns; pendingCall_
    // lets recOf bind them to this record.
    pendingCall_ = rec;
    LinphoneCall* call = linphone_core_invite_address_with_params(core_, to, params);
    pendingCall_ = nullptr;
    linphone_call_params_unref(params);
    linphone_address_unref(to);
    if (!call) {
        // A failed invite still reports DISCONNECTED with cause 0, and only once, through
        // endedSent.
        sendCallEnded(*rec, 0);
        return SIPX_RESULT_FAILURE;
    }
    // Does nothing when a callback already bound the call during the invite.
    bind(*rec, call);
    closeMediaSocketsOnExec(call);
    return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT Instance::answerCall(SIPX_CALL h)
{
    CallRec* rec = findCall(h);
    if (!rec || !rec->call || rec->destroyed || rec->endedSent)
        return SIPX_RESULT_INVALID_HANDLE;
    const LinphoneCallState st = linphone_call_get_state(rec->call);
    // Only a call still ringing in (received, or in early media) can be accepted; any other state
    // gives FAILURE.
    if (st != LinphoneCallIncomingReceived && st != LinphoneCallIncomingEarlyMedia)
        return SIPX_RESULT_FAILURE;
    // callParams also gives the answered call its temporary record file.
    LinphoneCallParams* params = callParams(*rec);
    const int r = linphone_call_accept_with_params(rec->call, params);
    linphone_call_params_unref(params);
    return r == 0 ? SIPX_RESULT_SUCCESS : SIPX_RESULT_FAILURE;
}

SIPX_RESULT Instance::rejectCall(SIPX_CALL h, int code)
{
    CallRec* rec = findCall(h);
    if (!rec || !rec->call || rec->destroyed || rec->endedSent)
        return SIPX_RESULT_INVALID_HANDLE;
    const LinphoneCallState st = linphone_call_get_state(rec->call);
    if (st != LinphoneCallIncomingReceived && st != LinphoneCallIncomingEarlyMedia)
        return SIPX_RESULT_FAILURE;
    LinphoneErrorInfo* ei = linphone_factory_create_error_info(linphone_factory_get());
    // The SIP code the caller gives becomes both the protocol code and, through linphone's
    // mapping, the reason of the decline.
    linphone_error_info_set(ei, "SIP", linphone_error_code_to_reason(code), code, nullptr, nullptr);
    const int r = linphone_call_decline_with_error_info(rec->call, ei);
    linphone_error_info_unref(ei);
    return r == 0 ? SIPX_RESULT_SUCCESS : SIPX_RESULT_FAILURE;
}

// The remote (remote true) or local address of a call, empty when it has none.
std::optional<std::string> Instance::callAddress(SIPX_CALL h, bool remote)
{
    CallRec* rec = findCall(h);
    if (!rec || !rec->call)
        return std::nullopt;
    LinphoneCallLog* log = linphone_call_get_call_log(rec->call);
    const bool incoming = linphone_call_log_get_dir(log) == LinphoneCallIncoming;
    // The log's from and to are fixed by direction. For an incoming call the remote party is
    // "from"; for an outgoing call, asking for remote (true != false) gives "to".
    const LinphoneAddress* a =
        remote == incoming ? linphone_call_log_get_from_address(log) : linphone_call_log_get_to_address(log);
    if (!a)
        return std::nullopt;
    // The string comes from the library, so it is freed with ortp_free once it has been converted
    // to GBK.
    char* text = linphone_address_as_string_uri_only(a);
    std::string g = gbkOf(text);
    ortp_free(text);
    return g;
}

SIPX_RESULT Instance::holdCall(SIPX_CALL h)
{
    CallRec* rec = findCall(h);
    if (!rec || !rec->call || rec->destroyed)
        return SIPX_RESULT_INVALID_HANDLE;
    return linphone_call_pause(rec->call) == 0 ? SIPX_RESULT_SUCCESS : SIPX_RESULT_FAILURE;
}

SIPX_RESULT Instance::destroyCall(SIPX_CALL h)
{
    CallRec* rec = findCall(h);
    // Destroying twice gives INVALID_HANDLE the second time.
    if (!rec || rec->destroyed)
        return SIPX_RESULT_INVALID_HANDLE;
    // Marked first so that the Released state forgets the record instead of keeping it.
    rec->destroyed = true;
    // A record never bound to a call has nothing to hang up and goes at once.
    if (!rec->call) {
        forgetCall(h);
        return SIPX_RESULT_SUCCESS;
    }
    // The window holds a call before it destroys it: the BYE waits for the
    // answer to that re-INVITE (finishHangUps).
    if (midUpdate(rec->call)) {
        // finishHangUps ends the call once the answer arrives, or at this deadline at the latest.
        rec->hangUpBy = Clock::now() + kHoldAnswerWait;
        return SIPX_RESULT_SUCCESS;
    }
    // The record stays until the call reaches Released, where destroyed makes callState forget it.
    endCall(rec->call);
    return SIPX_RESULT_SUCCESS;
}

void Instance::notePeer(CallRec& rec, const PlainSipUri& address)
{
    // A port of 0 or less is looked up as 5060. When the host resolves to nothing, localIp keeps
    // its earlier value, and a call with an empty localIp is never ended by
    // endCallsWithoutTheirAddress.
    rec.peerHost = address.host;
    rec.peerPort = address.port;
    guardDirty_ = true; // the peer is heard
    // The address the call goes out from: a call whose address is gone ends.
    if (const auto ips = resolver_->addresses(address.host); ips && !ips->empty())
        rec.localIp = localAddressFor(ips->front(), address.port > 0 ? address.port : 5060);
}

void Instance::endCallsWithoutTheirAddress()
{
    // Calls with no localIp, or already ended, are skipped.
    const auto addresses = localAddresses();
    std::vector<LinphoneCall*> gone; // ending a call may call back into calls_
    for (auto& [h, rec] : calls_)
        if (rec->call && !rec->localIp.empty() && !addresses.count(rec->localIp) && !ended(rec->call))
            gone.push_back(linphone_call_ref(rec->call));
    // Each call was referenced beforehand, so it stays alive while endCall's callbacks drop the
    // record's own reference.
    for (LinphoneCall* call : gone) {
        endCall(call);
        linphone_call_unref(call);
    }
}

bool Instance::midUpdate(LinphoneCall* call)
{
    // True while a re-INVITE from pausing, resuming or updating still awaits its answer.
    const LinphoneCallState st = linphone_call_get_state(call);
    return st == LinphoneCallPausing || st == LinphoneCallResuming || st == LinphoneCallUpdating;
}

void Instance::finishHangUps()
{
    const auto now = Clock::now();
    std::vector<LinphoneCall*> due; // ending a call may call back into calls_
    for (auto& [h, rec] : calls_) {
        // A default time_point means no pending hang-up.
        if (rec->hangUpBy == Clock::time_point{} || !rec->call)
            continue;
        // Before the deadline the BYE waits while the re-INVITE is unanswered. Once it is
        // answered, the deadline becomes answer time plus kByeAfterHoldAck, but never later than
        // the original one.
        if (now < rec->hangUpBy) {
            if (midUpdate(rec->call))
                continue;
            // holdAnswered makes that shortening happen once, so later passes cannot push the
            // deadline on.
            if (!rec->holdAnswered) {
                rec->holdAnswered = true;
                rec->hangUpBy = std::min(rec->hangUpBy, now + kByeAfterHoldAck);
            }
            // Once the deadline passes, the call is ended even if the re-INVITE is still
            // unanswered.
            if (now < rec->hangUpBy)
                continue;
        }
        // Cleared so that each call is ended by this loop only once.
        rec->hangUpBy = {};
        due.push_back(linphone_call_ref(rec->call));
    }
    for (LinphoneCall* call : due) {
        endCall(call);
        linphone_call_unref(call);
    }
}

SIPX_RESULT Instance::startTone(SIPX_CALL h, int tone, bool local, bool remote)
{
    CallRec* rec = findCall(h);
    if (!rec || !rec->call || rec->destroyed)
        return SIPX_RESULT_INVALID_HANDLE;
    const char c = toneChar(tone);
    if (!c)
        return SIPX_RESULT_INVALID_ARGS;
    // A duration of -1 plays the local tone until stopTone.
    if (local)
        linphone_core_play_dtmf(core_, c, -1);
    // Remote digits are queued; pumpTones sends them one at a time, spaced by kTonePause.
    if (remote)
        rec->tones.push_back(c);
    return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT Instance::stopTone(SIPX_CALL h)
{
    CallRec* rec = findCall(h);
    if (!rec || !rec->call)
        return SIPX_RESULT_INVALID_HANDLE;
    // Stops only the local tone; digits already queued for the remote side are still sent.
    linphone_core_stop_dtmf(core_);
    return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT Instance::recordStart(SIPX_CALL h, const std::string& path)
{
    CallRec* rec = findCall(h);
    if (!rec || !rec->call || rec->destroyed || rec->endedSent)
        return SIPX_RESULT_INVALID_HANDLE;
    if (path.empty())
        return SIPX_RESULT_INVALID_ARGS;
    // A recording in progress is closed and moved to its previous final path before the new path
    // takes over.
    if (rec->recording) {
        linphone_call_stop_recording(rec->call);
        rec->recording = false;
        moveRecording(*rec);
    }
    rec->finalRecordPath = path;
    // recordWanted lets a call whose streams are not running yet start recording when they reach
    // StreamsRunning.
    rec->recordWanted = true;
    startRecordingIfRunning(*rec);
    return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT Instance::recordStop(SIPX_CALL h)
{
    CallRec* rec = findCall(h);
    if (!rec || !rec->call)
        return SIPX_RESULT_INVALID_HANDLE;
    // Cleared even when nothing is recording yet, so StreamsRunning will not start one.
    rec->recordWanted = false;
    if (rec->recording) {
        linphone_call_stop_recording(rec->call);
        rec->recording = false;
        moveRecording(*rec);
    }
    return SIPX_RESULT_SUCCESS;
}

void Instance::pumpTones()
{
    const auto now = Clock::now();
    for (auto& [h, rec] : calls_) {
        if (rec->tones.empty() || !rec->call)
            continue;
        // A call that is not streaming, such as a held one, keeps its queue; the queue is dropped
        // only once the call has been reported ended.
        if (!running(rec->call)) {
            if (rec->endedSent)
                rec->tones.clear();
            continue;
        }
        if (now - rec->lastTone < kTonePause)
            continue;
        // At most one digit per call goes out on each pass.
        linphone_call_send_dtmf(rec->call, rec->tones.front());
        rec->tones.pop_front();
        rec->lastTone = now;
    }
}

LinphoneCallParams* Instance::callParams(CallRec& rec)
{
    LinphoneCallParams* params = linphone_core_create_call_params(core_, nullptr);
    linphone_call_params_enable_video(params, FALSE);
    // The record file must be known before the INVITE; the call records
    // into it only between RecordFileStart and the end of the call.
    const std::string dir =
        settings_.recordTempDir.empty() ? fs::temp_directory_path().string() : settings_.recordTempDir;
    // The process id, this instance's handle and the call's handle keep the files apart: pid 4321,
    // instance 2 and call 7 give dir/velkor-rec-4321-2-7.wav.
    rec.tempRecordPath = dir + "/velkor-rec-" + std::to_string(getpid()) + "-" + std::to_string(handle) + "-" +
        std::to_string(rec.handle) + ".wav";
    linphone_call_params_set_record_file(params, rec.tempRecordPath.c_str());
    return params;
}

bool Instance::ended(LinphoneCall* call)
{
    const LinphoneCallState st = linphone_call_get_state(call);
    return st == LinphoneCallEnd || st == LinphoneCallError || st == LinphoneCallReleased;
}

// Hangs up: BYE, or CANCEL before an answer.
//
// liblinphone 5.1 crashes ending a conference leg whose dialog has no
// complete contact address, which is the case for a leg placed on a line
// that was never registered (the program places legs only on a registered
// line). A talking leg that is held first (as the multi-party window does)
// has left the conference and ends safely either way.
void Instance::endCall(LinphoneCall* call)
{
    // Terminates only a call not yet ended, so a second call does nothing.
    if (!ended(call))
        linphone_call_terminate(call);
}

// Marks the RTP and RTCP sockets of the call's streams close-on-exec, so
// that a child process started during the call does not hold them.
void Instance::closeMediaSocketsOnExec(LinphoneCall* call)
{
    for (int i = 0; i < linphone_call_get_stream_count(call); ++i) {
        RtpTransport* t = linphone_call_get_meta_rtp_transport(call, i);
        // Streams without a meta transport or an RTP session are skipped.
        if (t && t->session) {
            setCloseOnExec(rtp_session_get_rtp_socket(t->session));
            setCloseOnExec(rtp_session_get_rtcp_socket(t->session));
        }
    }
}

bool Instance::running(LinphoneCall* call)
{
    // Only StreamsRunning counts, so held or connecting calls get no tones, no recording start and
    // no level readings.
    const LinphoneCallState st = linphone_call_get_state(call);
    return st == LinphoneCallStreamsRunning;
}

void Instance::bind(CallRec& rec, LinphoneCall* call)
{
    // The first binding wins; later ones are ignored.
    if (rec.call)
        return;
    // The record holds its own reference, released in forgetCall or on Released.
    rec.call = linphone_call_ref(call);
    // Lets callbacks that carry only the LinphoneCall find the record's handle.
    byCall_[call] = rec.handle;
}

void Instance::startRecordingIfRunning(CallRec& rec)
{
    if (!rec.recordWanted || rec.recording || !rec.call || !running(rec.call))
        return;
    std::error_code ec;
    // Removes any leftover file at the temporary path before recording starts; a failed removal is
    // ignored.
    fs::remove(rec.tempRecordPath, ec);
    linphone_call_start_recording(rec.call);
    rec.recording = true;
}

// Moves the finished temporary recording to the name the program gave.
void Instance::moveRecording(CallRec& rec)
{
    // With no final path there is nothing to move, and the temporary file stays for
    // finishRecording to remove.
    if (rec.finalRecordPath.empty())
        return;
    std::error_code ec;
    if (fs::exists(rec.tempRecordPath, ec)) {
        // The header sizes are corrected before the file leaves the temporary path.
        fixWavSizes(rec.tempRecordPath);
        fs::rename(rec.tempRecordPath, rec.finalRecordPath, ec);
        if (ec) { // another file system: copy
            std::error_code ec2;
            fs::copy_file(rec.tempRecordPath, rec.finalRecordPath, fs::copy_options::overwrite_existing, ec2);
            fs::remove(rec.tempRecordPath, ec2);
        }
    }
    // Cleared even when no temporary file existed, so a second move does nothing.
    rec.finalRecordPath.clear();
}

void Instance::finishRecording(CallRec& rec)
{
    if (rec.recording && rec.call)
        linphone_call_stop_recording(rec.call);
    rec.recording = false;
    rec.recordWanted = false;
    moveRecording(rec);
    std::error_code ec;
    // Removes whatever is still at the temporary path; after a successful rename nothing is left
    // there.
    if (!rec.tempRecordPath.empty())
        fs::remove(rec.tempRecordPath, ec);
}

void Instance::forgetCall(SIPX_CALL h)
{
    auto it = calls_.find(h);
    if (it == calls_.end())
        return;
    // Drops the reverse entry and the record's reference before erasing, so byCall_ never points
    // at a forgotten handle.
    if (it->second->call) {
        byCall_.erase(it->second->call);
        linphone_call_unref(it->second->call);
    }
    calls_.erase(it);
    // Any CallRec pointer to this record is dangling after this point.
    releaseHandle(h);
}

void Instance::sendCall(CallRec& rec, int32_t event, int32_t cause)
{
    // Zero-initialised, with size set to the struct's own size.
    SIPX_CALLSTATE_INFO info{};
    info.size = sizeof info;
    info.call = rec.handle;
    info.line = rec.line;
    info.event = event;
    info.cause = cause;
    emit(SIPX_EVENT_CALLSTATE, &info);
}

void Instance::sendCallEnded(CallRec& rec, int32_t cause)
{
    // At most one DISCONNECTED per record; endedSent also makes answerCall, rejectCall and
    // recordStart refuse the handle.
    if (rec.endedSent)
        return;
    rec.endedSent = true;
    sendCall(rec, SIPX_CALLSTATE_DISCONNECTED, cause);
}

CallRec* Instance::recOf(LinphoneCall* call)
{
    // Calls already bound are found through byCall_.
    auto it = byCall_.find(call);
    if (it != byCall_.end())
        return findCall(it->second);
    if (pendingCall_ && !pendingCall_->call) { // an invite in progress: early states come first
        bind(*pendingCall_, call);
        return pendingCall_;
    }
    return nullptr;
}

void Instance::onCallState(LinphoneCore* core, LinphoneCall* call, LinphoneCallState state, const char*)
{
    // Static callback: of(core) finds the owning instance, and a core without one is ignored.
    Instance* self = of(core);
    if (self)
        self->callState(call, state);
}

void Instance::callState(LinphoneCall* call, LinphoneCallState state)
{
    CallRec* rec = recOf(call);
    guardDirty_ = true; // the peers heard follow the calls
    if (!rec) {
        if (state == LinphoneCallOutgoingInit || state == LinphoneCallOutgoingProgress) {
            // A call the program did not place (a transfer the guard should
            // have refused) ends before it rings anywhere.
            linphone_call_terminate(call);
            return;
        }
        // Of the states of unknown calls, only IncomingReceived creates a record; the others are
        // ignored.
        if (state != LinphoneCallIncomingReceived)
            return;
        if (!settings_.takeIncomingCalls) {
            // Calls from elsewhere are refused at once (the guard answers them
            // before the stack sees them; this is the second line).
            linphone_call_decline(call, LinphoneReasonBusy);
            return;
        }
        SIPX_CALL h = 0;
        createCall(lines_.empty() ? 0 : lines_.begin()->first, &h);
        rec = findCall(h);
        bind(*rec, call);
        sendCall(*rec, SIPX_CALLSTATE_INCOMING, 0);
        return;
    }
    switch (state) {
    case LinphoneCallOutgoingRinging:
    case LinphoneCallOutgoingEarlyMedia:
        // ALERTING is sent at most once, and never after CONNECTED.
        if (!rec->alertingSent && !rec->connectedSent) {
            rec->alertingSent = true;
            sendCall(*rec, SIPX_CALLSTATE_ALERTING, 0);
        }
        break;
    case LinphoneCallConnected:
        if (!rec->connectedSent) {
            rec->connectedSent = true;
            sendCall(*rec, SIPX_CALLSTATE_CONNECTED, 0);
        }
        break;
    case LinphoneCallStreamsRunning:
        // Repeated on each StreamsRunning, including after a hold or an update.
        closeMediaSocketsOnExec(call);
        // muteOutput reaches only calls already running, so calls whose streams start later get
        // the mute here.
        if (outputMuted_)
            linphone_call_set_speaker_muted(call, TRUE);
        startRecordingIfRunning(*rec);
        break;
    case LinphoneCallEnd:
    case LinphoneCallError: {
        finishRecording(*rec);
        rec->tones.clear();
        const LinphoneErrorInfo* ei = linphone_call_get_error_info(call);
        // The cause is the SIP code from the call's error info, such as 486, or 0 when there is
        // none.
        sendCallEnded(*rec, ei ? linphone_error_info_get_protocol_code(ei) : 0);
        break;
    }
    case LinphoneCallReleased:
        finishRecording(*rec);
        sendCallEnded(*rec, 0);
        if (rec->destroyed)
            forgetCall(rec->handle);
        else { // the handle stays valid (and ended) until destroyed
            // The handle stays usable without a call: the reverse entry and the reference go, but
            // the record stays until destroyCall.
            byCall_.erase(call);
            linphone_call_unref(rec->call);
            rec->call = nullptr;
            rec->connectedSent = true;
        }
        break;
    default: break;
    }
}

void Instance::onDtmf(LinphoneCore* core, LinphoneCall* call, int dtmf)
{
    Instance* self = of(core);
    if (!self)
        return;
    auto it = self->byCall_.find(call);
    CallRec* rec = it == self->byCall_.end() ? nullptr : self->findCall(it->second);
    if (!rec)
        return;
    // The tone is the digit's index in this table: '5' gives 5, '*' gives 10, '#' gives 11 and 'a'
    // or 'A' gives 12.
    static const char kTones[] = "0123456789*#ABCD";
    // toupper lets lowercase letters match. A value of 0 or below, or one not in the table, gives
    // -1.
    const char* p = dtmf > 0 ? std::strchr(kTones, std::toupper(dtmf)) : nullptr;
    SIPX_DTMF_INFO info{};
    info.size = sizeof info;
    info.call = rec->handle;
    info.line = rec->line;
    info.tone = p ? static_cast<int32_t>(p - kTones) : -1;
    // The raw character is passed on as received, alongside the index.
    info.digit = static_cast<char>(dtmf);
    self->emit(SIPX_EVENT_DTMF, &info);
}

} // namespace velkor::tel::engine
