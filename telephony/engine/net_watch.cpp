/*
 * Watches the kernel's routing netlink for link, IPv4 address and IPv4 route changes, and lists
 * the machine's IPv4 addresses. The socket is non-blocking: a caller polls fd() for reading, then
 * calls changed(), which drains every queued datagram and reports whether any message was one of
 * the six kinds that count.
 */
#include "telephony/engine/net_watch.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velkor::tel::engine {

NetWatch::NetWatch()
{
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0)
        return;
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    // A socket that cannot join the groups is closed and fd_ left at -1.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

NetWatch::~NetWatch()
{
    if (fd_ >= 0)
        close(fd_);
}

bool NetWatch::changed()
{
    bool any = false;
    // Aligned so the buffer can be walked as netlink headers.
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
        const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return any; // drained (or the kernel's queue overflowed: the next change tells)
        unsigned left = static_cast<unsigned>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            switch (h->nlmsg_type) {
            case RTM_NEWADDR:
            case RTM_DELADDR:
            case RTM_NEWROUTE:
            case RTM_DELROUTE:
            case RTM_NEWLINK: // a link's state changes are announced as a new link
            case RTM_DELLINK: any = true; break;
            default: break;
            }
        }
    }
}

std::set<std::string> localAddresses()
{
    std::set<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // Interfaces without an address, or with a non-IPv4 one, are skipped.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, ip, sizeof ip);
        out.insert(ip);
    }
    freeifaddrs(list);
    return out;
}

} // namespace velkor::tel::engine
