// Lines: accounts with their identity, credentials and registration, the
// registration events, and the OPTIONS keep-alive sent from the SIP socket.

#include "telephony/engine/instance.h"

#include "telephony/engine/keep_alive.h"
#include "telephony/engine/udp_port.h"

#include <linphone/api/c-account-params.h>
#include <linphone/api/c-account.h>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

namespace velkor::tel::engine {

SIPX_RESULT Instance::addLine(const std::string& identity, SIPX_LINE* out)
{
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
    LinphoneAccount* account = linphone_core_create_account(core_, params);
    linphone_account_params_unref(params);
    linphone_address_unref(addr);
    if (!account || linphone_core_add_account(core_, account) != 0) {
        if (account)
            linphone_account_unref(account);
        return SIPX_RESULT_FAILURE;
    }
    if (lines_.empty())  // calls go out through the first line
        linphone_core_set_default_account(core_, account);
    LineRec line;
    line.handle = newHandle(shared_from_this());
    line.identity = identity;
    line.account = account;
    lines_[line.handle] = line;
    *out = line.handle;
    return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT Instance::addCredential(SIPX_LINE h, const std::string& user, const std::string& password,
                                    const std::string& realm)
{
    LineRec* line = findLine(h);
    if (!line)
        return SIPX_RESULT_INVALID_HANDLE;
    const LinphoneAddress* id = linphone_account_params_get_identity_address(linphone_account_get_params(line->account));
    LinphoneAuthInfo* ai = linphone_factory_create_auth_info_2(
        linphone_factory_get(), user.c_str(), nullptr, password.c_str(), nullptr,
        realm.empty() ? nullptr : realm.c_str(), linphone_address_get_domain(id), nullptr);
    linphone_core_add_auth_info(core_, ai);
    linphone_auth_info_unref(ai);
    return SIPX_RESULT_SUCCESS;
}

SIPX_RESULT Instance::registerLine(SIPX_LINE h, bool on)
{
    LineRec* line = findLine(h);
    if (!line)
        return SIPX_RESULT_INVALID_HANDLE;
    LinphoneAccountParams* params = linphone_account_params_clone(linphone_account_get_params(line->account));
    linphone_account_params_enable_register(params, on ? TRUE : FALSE);
    const int r = linphone_account_set_params(line->account, params);
    linphone_account_params_unref(params);
    if (on)
        linphone_account_refresh_register(line->account);
    return r == 0 ? SIPX_RESULT_SUCCESS : SIPX_RESULT_FAILURE;
}

void Instance::onRegistration(LinphoneCore* core, LinphoneAccount* account, LinphoneRegistrationState state,
                              const char*)
{
    Instance* self = of(core);
    if (self)
        self->registration(account, state);
}

void Instance::registration(LinphoneAccount* account, LinphoneRegistrationState state)
{
    auto it = std::find_if(lines_.begin(), lines_.end(), [&](auto& p) { return p.second.account == account; });
    if (it == lines_.end())
        return;
    SIPX_LINESTATE_INFO info {};
    info.size = sizeof info;
    info.line = it->first;
    switch (state) {
    case LinphoneRegistrationProgress: info.event = SIPX_LINESTATE_REGISTERING; break;
    case LinphoneRegistrationOk: info.event = SIPX_LINESTATE_REGISTERED; break;
    case LinphoneRegistrationCleared: info.event = SIPX_LINESTATE_UNREGISTERED; break;
    case LinphoneRegistrationFailed: {
        info.event = SIPX_LINESTATE_REGISTER_FAILED;
        const LinphoneErrorInfo* ei = linphone_account_get_error_info(account);
        info.cause = ei ? linphone_error_info_get_protocol_code(ei) : 0;
        break;
    }
    default:
        return;
    }
    emit(SIPX_EVENT_LINESTATE, &info);
}

SIPX_RESULT Instance::addKeepAlive(const std::string& host, int port, int seconds)
{
    KeepAlive k;
    k.host = host;
    k.port = port;
    const auto forced = settings_.keepAliveInterval;
    k.interval = forced.count() > 0 ? forced : std::chrono::milliseconds(seconds * 1000LL);
    k.next = Clock::now();
    keepAlives_.push_back(k);
    return SIPX_RESULT_SUCCESS;
}

void Instance::sendKeepAlives()
{
    const auto now = Clock::now();
    for (auto& k : keepAlives_) {
        if (now < k.next)
            continue;
        k.next = now + k.interval;
        const int fd = findUdpSocket(sipPort_);
        if (fd < 0)
            continue;
        addrinfo hints {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(k.host.c_str(), std::to_string(k.port).c_str(), &hints, &res) != 0 || !res)
            continue;
        OptionsRequest r;
        r.targetHost = k.host;
        r.targetPort = k.port;
        r.localIp = localAddressFor(k.host, k.port);
        r.localPort = sipPort_;
        r.fromUri = lines_.empty() ? "sip:sipx@" + r.localIp + ":" + std::to_string(sipPort_)
                                   : lines_.begin()->second.identity;
        r.userAgent = userAgent_;
        r.callId = randomToken(16) + "@" + r.localIp;
        r.branch = "z9hG4bK" + randomToken(12);
        r.tag = randomToken(8);
        const std::string msg = buildOptionsRequest(r);
        [[maybe_unused]] auto n = sendto(fd, msg.data(), msg.size(), 0, res->ai_addr, res->ai_addrlen);
        freeaddrinfo(res);
    }
}

} // namespace velkor::tel::engine
