// Lines: accounts with their identity, credentials and registration, the
// registration events, and the OPTIONS keep-alive sent from the SIP socket.

#include "telephony/engine/instance.h"

#include "telephony/engine/keep_alive.h"
#include "telephony/engine/sip_uri.h"
#include "telephony/engine/udp_port.h"

#include <linphone/api/c-account-params.h>
#include <linphone/api/c-account.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

namespace velkor::tel::engine {

SIPX_RESULT Instance::addLine(const std::string& identity, SIPX_LINE* out)
{
    // Only a plain sip:user@host[:port]: the stack would write URI headers
    // into its requests, and aborts on some of them.
    const auto uri = parsePlainSipUri(identity);
    if (!uri)
        return SIPX_RESULT_INVALID_ARGS;
    LinphoneAddress* addr = linphone_factory_create_address(linphone_factory_get(), identity.c_str());
    if (!addr)
        return SIPX_RESULT_INVALID_ARGS;
    LinphoneAccountParams* params = linphone_core_create_account_params(core_);
    linphone_account_params_set_identity_address(params, addr);
    std::string server = std::string("sip:") + linphone_address_get_domain(addr);
    if (linphone_address_get_port(addr) > 0)
        server += ":" + std::to_string(linphone_address_get_port(addr));
    server += ";transport=udp";
    linphone_account_params_set_server_addr(params, server.c_str());
    linphone_account_params_enable_register(params, FALSE);
    linphone_account_params_set_nat_policy(params, natPolicy_);
    LinphoneAccount* account = linphone_core_create_account(core_, params);
    // The account is built from these, so their local references go; the reference create_account
    // returned stays with the line record.
    linphone_account_params_unref(params);
    linphone_address_unref(addr);
    // If the core refuses the account, that reference is released and no line is recorded.
    if (!account || linphone_core_add_account(core_, account) != 0) {
        if (account)
            linphone_account_unref(account);
        return SIPX_RESULT_FAILURE;
    }
    if (lines_.empty()) // calls go out through the first line
        linphone_core_set_default_account(core_, account);
    LineRec line;
    line.handle = newHandle(shared_from_this());
    line.identity = identity;
    line.serverHost = uri->host;
    line.serverPort = uri->port;
    line.account = account;
    lines_[line.handle] = line;
    *out = line.handle;
    guardDirty_ = true; // the server is heard from now on
    return SIPX_RESULT_SUCCESS;
}

// Adds a login to the core for the line's server, keyed by the domain of the line's identity; an
// empty realm is passed as null. Success is returned whatever the core does with it.
SIPX_RESULT Instance::addCredential(SIPX_LINE h, const std::string& user, const std::string& password,
                                    const std::string& realm)
{
    LineRec* line = findLine(h);
    if (!line)
        return SIPX_RESULT_INVALID_HANDLE;
    const LinphoneAddress* id =
        linphone_account_params_get_identity_address(linphone_account_get_params(line->account));
    LinphoneAuthInfo* ai = linphone_factory_create_auth_info_2(
        linphone_factory_get(), user.c_str(), nullptr, password.c_str(), nullptr,
        realm.empty() ? nullptr : realm.c_str(), linphone_address_get_domain(id), nullptr);
    linphone_core_add_auth_info(core_, ai);
    linphone_auth_info_unref(ai);
    return SIPX_RESULT_SUCCESS;
}

// Sets an edited clone of the account's parameters. On sends a REGISTER at once; off stops the
// line's recovery, after which watchLines skips the line and failures no longer feed its recovery.
// The result tells only whether the new parameters were accepted.
SIPX_RESULT Instance::registerLine(SIPX_LINE h, bool on)
{
    LineRec* line = findLine(h);
    if (!line)
        return SIPX_RESULT_INVALID_HANDLE;
    LinphoneAccountParams* params = linphone_account_params_clone(linphone_account_get_params(line->account));
    linphone_account_params_enable_register(params, on ? TRUE : FALSE);
    const int r = linphone_account_set_params(line->account, params);
    linphone_account_params_unref(params);
    line->enabled = on;
    if (on)
        linphone_account_refresh_register(line->account);
    else
        line->recovery.stop();
    return r == 0 ? SIPX_RESULT_SUCCESS : SIPX_RESULT_FAILURE;
}

// Static stack callback: finds the instance owning the core and passes the event on, dropping it
// when none does.
void Instance::onRegistration(LinphoneCore* core, LinphoneAccount* account, LinphoneRegistrationState state,
                              const char*)
{
    Instance* self = of(core);
    if (self)
        self->registration(account, state);
}

// Turns registration states into line-state events, finding the line by account pointer; unknown
// accounts, and states other than the four handled, produce nothing.
void Instance::registration(LinphoneAccount* account, LinphoneRegistrationState state)
{
    auto it = std::find_if(lines_.begin(), lines_.end(), [&](auto& p) { return p.second.account == account; });
    if (it == lines_.end())
        return;
    LineRec& line = it->second;
    const auto now = Clock::now();
    SIPX_LINESTATE_INFO info{};
    info.size = sizeof info;
    info.line = it->first;
    switch (state) {
    case LinphoneRegistrationProgress: info.event = SIPX_LINESTATE_REGISTERING; break;
    case LinphoneRegistrationOk:
        info.event = SIPX_LINESTATE_REGISTERED;
        line.recovery.registered(now);
        line.reportedDown = false;
        learnPublicAddress(line);
        break;
    case LinphoneRegistrationCleared: info.event = SIPX_LINESTATE_UNREGISTERED; break;
    case LinphoneRegistrationFailed: {
        const LinphoneErrorInfo* ei = linphone_account_get_error_info(account);
        const int cause = ei ? linphone_error_info_get_protocol_code(ei) : 0;
        // Trying again mends no refusal of the account itself.
        const bool refused = cause == 401 || cause == 403 || cause == 404 || cause == 407;
        if (line.enabled)
            line.recovery.failed(now, !refused);
        // Failures go out through reportLineFailure, not the emit below, so a loss that watchLines
        // already reported is not told twice.
        reportLineFailure(line, cause);
        return;
    }
    default: return;
    }
    emit(SIPX_EVENT_LINESTATE, &info);
}

// Emits REGISTER_FAILED at most once until a successful registration clears reportedDown.
void Instance::reportLineFailure(LineRec& line, int32_t cause)
{
    if (line.reportedDown)
        return; // once per loss (the engine may have told before the SIP stack does)
    line.reportedDown = true;
    SIPX_LINESTATE_INFO info{};
    info.size = sizeof info;
    info.line = line.handle;
    info.event = SIPX_LINESTATE_REGISTER_FAILED;
    info.cause = cause;
    emit(SIPX_EVENT_LINESTATE, &info);
}

// Runs three steps. Probes with missed keep-alives mark each enabled line on the probe's host as
// lost. Each enabled line's recovery is polled for a re-REGISTER or a failure report. Once the
// settle time after a network change has passed, endCallsWithoutTheirAddress runs.
void Instance::watchLines()
{
    const auto now = Clock::now();
    for (auto& k : keepAlives_) {
        if (!k.probe.missed(now))
            continue;
        // Three keep-alives unanswered: the server is gone.
        for (auto& [h, line] : lines_)
            if (line.enabled && line.serverHost == k.host)
                line.recovery.serverLost(now);
    }
    for (auto& [h, line] : lines_) {
        if (!line.enabled)
            continue;
        switch (line.recovery.poll(now)) {
        case LineRecovery::Action::Refresh: linphone_account_refresh_register(line.account); break;
        case LineRecovery::Action::ReportFailure:
            reportLineFailure(line, 408); // Request Timeout: no answer
            break;
        case LineRecovery::Action::None: break;
        }
    }
    // A zero time point means nothing is pending; clearing it first makes each network change end
    // calls at most once.
    if (networkSettleAt_ != Clock::time_point{} && now >= networkSettleAt_) {
        networkSettleAt_ = {};
        endCallsWithoutTheirAddress();
    }
}

// Claims the answer to one of the engine's OPTIONS keep-alives by its Call-ID; requests, other
// methods and unknown Call-IDs return false. The answer counts as a sign of life for each enabled
// line on that probe's host.
bool Instance::keepAliveAnswered(const SipMessage& answer)
{
    if (answer.request || answer.method != "OPTIONS")
        return false;
    const std::string callId(answer.callId);
    for (auto& k : keepAlives_) {
        if (!k.probe.answered(callId))
            continue;
        for (auto& [h, line] : lines_)
            if (line.enabled && line.serverHost == k.host)
                line.recovery.serverAnswered(Clock::now());
        return true;
    }
    return false;
}

// Each enabled line's recovery learns of the change, every probe is brought forward so servers are
// checked soon, and the call clean-up in watchLines is set for kNetworkSettle from now.
void Instance::networkChanged()
{
    const auto now = Clock::now();
    for (auto& [h, line] : lines_)
        if (line.enabled)
            line.recovery.networkChanged(now);
    for (auto& k : keepAlives_)
        k.probe.soon(now);
    networkSettleAt_ = now + kNetworkSettle;
    guardDirty_ = true;
}

// Compares the host of the contact the registration produced, as the server saw the machine, with
// the local address used toward the server; a difference means a NAT.
void Instance::learnPublicAddress(const LineRec& line)
{
    const LinphoneAddress* contact = linphone_account_get_contact_address(line.account);
    const char* seen = contact ? linphone_address_get_domain(contact) : nullptr;
    const auto ips = resolver_->addresses(line.serverHost);
    // Without a numeric contact host or a resolved server, nothing changes; a later registration
    // tries again.
    if (!seen || !numericAddress(seen) || !ips || ips->empty())
        return;
    const std::string local = localAddressFor(ips->front(), line.serverPort > 0 ? line.serverPort : 5060);
    const bool natted = seen != local;
    if (natted == !publicIp_.empty() && (!natted || (publicIp_ == seen && mapped_ && mapped_->localIp() == local)))
        return;
    // The SIP stack's ICE asks its STUN server for the address of each
    // call's media before it writes the SDP: the engine's own responder
    // answers with the address the server saw. Without a NAT, neither.
    publicIp_ = natted ? seen : "";
    mapped_.reset();
    if (natted) {
        mapped_ = std::make_unique<MappedAddressResponder>(local);
        mapped_->setPublicAddress(*numericAddress(publicIp_));
        // A responder that could not bind leaves no public address, so STUN and ICE stay off
        // below.
        if (mapped_->port() == 0)
            publicIp_.clear();
        else
            linphone_nat_policy_set_stun_server(natPolicy_, mapped_->server().c_str());
    }
    linphone_nat_policy_enable_stun(natPolicy_, publicIp_.empty() ? FALSE : TRUE);
    linphone_nat_policy_enable_ice(natPolicy_, publicIp_.empty() ? FALSE : TRUE);
}

// A configured keepAliveInterval overrides the given seconds. With 30 seconds the interval is
// 30000 ms, the doubt interval 10000 ms, and the answer wait at most 15000 ms. Hosts are not
// checked for duplicates, so adding one twice gives two probes.
SIPX_RESULT Instance::addKeepAlive(const std::string& host, int port, int seconds)
{
    KeepAlive k;
    k.host = host;
    k.port = port;
    const auto forced = settings_.keepAliveInterval;
    WatchTiming t;
    t.interval = forced.count() > 0 ? forced : std::chrono::milliseconds(seconds * 1000LL);
    t.doubtInterval = t.interval / 3;
    t.answerWait = std::min(t.answerWait, t.interval / 2);
    k.probe = KeepAliveProbe(t);
    keepAlives_.push_back(k);
    guardDirty_ = true; // its answers are heard
    return SIPX_RESULT_SUCCESS;
}

// Sends an OPTIONS from the SIP socket for each due probe and records its Call-ID with the probe
// for keepAliveAnswered to match.
void Instance::sendKeepAlives()
{
    const auto now = Clock::now();
    for (auto& k : keepAlives_) {
        if (!k.probe.due(now))
            continue;
        // The name is looked up off the engine thread; until it is known, try
        // again a little later.
        const auto ips = resolver_->addresses(k.host);
        const int fd = sipFd_;
        if (!ips || ips->empty() || fd < 0) {
            k.probe.later(now, kKeepAliveRetry);
            continue;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(k.port));
        to.sin_addr.s_addr = htonl(ips->front());
        OptionsRequest r;
        r.targetHost = k.host;
        r.targetPort = k.port;
        r.localIp = localAddressFor(ips->front(), k.port);
        r.localPort = sipPort_;
        // The From is the identity of the line at the start of lines_, or, with no line, a URI of
        // the local address and SIP port.
        r.fromUri =
            lines_.empty() ? "sip:sipx@" + r.localIp + ":" + std::to_string(sipPort_) : lines_.begin()->second.identity;
        r.userAgent = userAgent_;
        r.callId = randomToken(16) + "@" + r.localIp;
        r.branch = "z9hG4bK" + randomToken(12);
        r.tag = randomToken(8);
        const std::string msg = buildOptionsRequest(r);
        // Sent or not (no route while a link is down): unanswered either way.
        [[maybe_unused]] auto n = sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        k.probe.sent(now, r.callId);
    }
}

} // namespace velkor::tel::engine
