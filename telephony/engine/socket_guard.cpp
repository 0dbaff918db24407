// The guard of the SIP port (see sip_guard.h): the sources heard, kept in the
// kernel's filter on the stack's socket, and the inspection of what the
// filter let through before the stack reads it.

#include "telephony/engine/instance.h"

#include <linphone/logging.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

namespace velkor::tel::engine {

void Instance::updateGuard()
{
    if (resolved_.exchange(false))
        guardDirty_ = true;
    if (!guardDirty_ && filteredFd_ == sipFd_)
        return;
    guardDirty_ = false;
    GuardPolicy p;
    p.anySource = settings_.openSipPort;
    p.refuseNewCalls = !settings_.takeIncomingCalls;
    // A name not looked up yet is heard once it is (the lookup wakes us).
    auto hear = [&](const std::string& host, int port) {
        if (const auto ips = resolver_->addresses(host))
            for (uint32_t ip : *ips)
                p.allowed.push_back({ip, static_cast<uint16_t>(port)});
    };
    for (const auto& [h, line] : lines_)
        hear(line.serverHost, line.serverPort);
    for (const auto& k : keepAlives_)
        hear(k.host, k.port);
    for (const auto& [h, rec] : calls_) {
        if (!rec->call)
            continue;
        if (!rec->peerHost.empty())
            hear(rec->peerHost, rec->peerPort);
        // The far end's own address: without a record-routing server between
        // us, its requests in the dialog (its BYE) come from there.
        if (const char* contact = linphone_call_get_remote_contact(rec->call)) {
            if (LinphoneAddress* a = linphone_factory_create_address(linphone_factory_get(), contact)) {
                if (const char* domain = linphone_address_get_domain(a))
                    hear(domain, linphone_address_get_port(a) > 0 ? linphone_address_get_port(a) : 5060);
                linphone_address_unref(a);
            }
        }
    }
    std::sort(p.allowed.begin(), p.allowed.end());
    p.allowed.erase(std::unique(p.allowed.begin(), p.allowed.end()), p.allowed.end());
    const bool sameFilter = filteredFd_ == sipFd_ && p.allowed == guard_.allowed && p.anySource == guard_.anySource;
    guard_ = std::move(p);
    if (sameFilter || sipFd_ < 0)
        return;
    if (settings_.verboseLog) {
        std::string list = guard_.anySource ? " anyone" : "";
        for (const Endpoint& e : guard_.allowed) {
            char line[32];
            std::snprintf(line, sizeof line, " %u.%u.%u.%u:%u", e.ip >> 24, (e.ip >> 16) & 255, (e.ip >> 8) & 255,
                          e.ip & 255, e.port);
            list += line;
        }
        std::fprintf(stderr, "velkor engine: SIP heard from%s\n", list.c_str());
    }
    auto program = socketFilter(guard_);
    sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
    if (setsockopt(sipFd_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0 && settings_.verboseLog)
        std::fprintf(stderr, "velkor engine: no socket filter on the SIP port (%m); checked in user space only\n");
    filteredFd_ = sipFd_;
}

void Instance::guardSipSocket()
{
    if (sipFd_ < 0)
        return;
    // A bounded number per round, so that commands are never kept waiting.
    for (int i = 0; i < 64; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(sipFd_, peekBuffer_.data(), peekBuffer_.size(), MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            return; // nothing waiting
        Decision d;
        if (from.sin_family == AF_INET && static_cast<size_t>(n) <= kMaxSipDatagram) {
            const Endpoint source{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
            d = inspect(std::string_view(peekBuffer_.data(), static_cast<size_t>(n)), source, guard_, guardSecret_);
        } else {
            d.reason = "too large";
        }
        if (d.verdict == Verdict::Pass && !(d.message && keepAliveAnswered(*d.message)))
            return; // the stack reads it in this iteration
        if (d.verdict == Verdict::Pass)
            d.reason = "keep-alive answer";
        char byte;
        [[maybe_unused]] auto r = recv(sipFd_, &byte, 1, MSG_DONTWAIT); // the rest of the datagram goes too
        if (d.verdict == Verdict::Answer) [[maybe_unused]]
            auto s = sendto(sipFd_, d.answer.data(), d.answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        if (settings_.verboseLog) {
            char ip[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            std::fprintf(stderr, "velkor engine: %s %zd bytes from %s:%d (%s)\n",
                         d.verdict == Verdict::Answer ? "answered" : "dropped", n, ip, ntohs(from.sin_port), d.reason);
        }
    }
}

void Instance::iterate()
{
    updateGuard();
    guardSipSocket();
    linphone_core_iterate(core_);
}

} // namespace velkor::tel::engine
