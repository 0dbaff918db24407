/*
 * Test helpers for raw UDP on loopback. sendForged builds a whole IPv4 and UDP packet with a
 * chosen source address and sends it through a raw socket. UdpEndpoint wraps an ordinary bound
 * datagram socket that sends and polls for replies. UdpCapture binds a packet socket to "lo" and
 * runs a thread that keeps the payloads leaving one source port, until the destructor wakes it
 * through an eventfd. residentKiB reads this process's memory use from /proc.
 */
#include "datagram.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace velkor::tel::test {

bool canForgeSources()
{
    // Opening a raw socket needs the same privilege as forging, so success alone answers the
    // question; the socket is closed at once.
    const int s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (s < 0)
        return false;
    close(s);
    return true;
}

bool sendForged(const std::string& srcIp, int srcPort, int dstPort, const std::string& payload)
{
    const int s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW); // IP_HDRINCL implied
    if (s < 0)
        return false;
    // Layout: a 20-byte IP header (ihl 5 words), an 8-byte UDP header, then the payload; a 10-byte
    // payload gives tot_len 38 and a UDP len of 18.
    std::string packet(sizeof(iphdr) + sizeof(udphdr) + payload.size(), '\0');
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<uint16_t>(packet.size())); // the kernel fills id and checksum
    inet_pton(AF_INET, srcIp.c_str(), &ip->saddr);
    // The destination is always loopback, whatever the source.
    inet_pton(AF_INET, "127.0.0.1", &ip->daddr);
    udp->source = htons(static_cast<uint16_t>(srcPort));
    udp->dest = htons(static_cast<uint16_t>(dstPort));
    udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
    udp->check = 0; // none: allowed for UDP over IPv4
    std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The kernel sends to the address taken from the header just written.
    to.sin_addr.s_addr = ip->daddr;
    // True only when every byte of the packet was accepted.
    const bool sent = sendto(s, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(packet.size());
    close(s);
    return sent;
}

UdpEndpoint::UdpEndpoint(const std::string& ip, int port) : ip_(ip)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    // 1 MiB asked for each of the send and receive buffers; failures of these calls are not
    // checked.
    const int big = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    // With port 0 the kernel picks a free port, and getsockname reads it back so port_ holds the
    // real one. On any failure fd_ becomes -1 and ok() is false.
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(a.sin_port);
}

UdpEndpoint::~UdpEndpoint()
{
    if (fd_ >= 0)
        close(fd_);
}

bool UdpEndpoint::sendTo(int dstPort, const std::string& payload, const std::string& dstIp) const
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(dstPort));
    inet_pton(AF_INET, dstIp.c_str(), &to.sin_addr);
    return sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(payload.size());
}

std::optional<std::string> UdpEndpoint::receive(std::chrono::milliseconds timeout) const
{
    pollfd p{fd_, POLLIN, 0};
    // A time-out (0) and an error (negative) both give nullopt.
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return std::nullopt;
    // 65536 bytes is above the largest UDP payload, so a datagram is never cut short.
    std::string buf(65536, '\0');
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0)
        return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

std::vector<std::string> UdpEndpoint::receiveAll(std::chrono::milliseconds during) const
{
    std::vector<std::string> out;
    const auto end = std::chrono::steady_clock::now() + during;
    // Each receive waits only for the time left, so the loop ends at `end` whether or not
    // datagrams keep coming.
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        if (auto d = receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - now)))
            out.push_back(std::move(*d));
    }
    return out;
}

UdpCapture::UdpCapture(int sourcePort) : port_(sourcePort)
{
    // A SOCK_DGRAM packet socket strips the link header, so each read starts at the IP header.
    fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd_ < 0)
        return;
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_IP);
    // Only the loopback interface is watched.
    a.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    // The destructor writes to this eventfd to wake the thread's poll.
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

UdpCapture::~UdpCapture()
{
    // The thread exists only when the bind succeeded; otherwise there is nothing to stop.
    if (thread_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = write(stopFd_, &one, sizeof one);
        thread_.join();
    }
    if (stopFd_ >= 0)
        close(stopFd_);
    if (fd_ >= 0)
        close(fd_);
}

std::vector<std::string> UdpCapture::sent() const
{
    std::lock_guard lock(mutex_);
    return sent_;
}

void UdpCapture::run()
{
    std::string buf(70000, '\0');
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        // Stops on a poll error or once the stop eventfd is readable.
        if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN))
            return;
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Each packet is seen once, as it arrives (not as it leaves).
        if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr)) || from.sll_pkttype == PACKET_OUTGOING)
            continue;
        const auto* ip = reinterpret_cast<const iphdr*>(buf.data());
        if (ip->protocol != IPPROTO_UDP)
            continue;
        // ihl counts 4-byte words: 5 gives 20 bytes, and IP options push the UDP header further
        // in.
        const size_t ipLen = ip->ihl * 4u;
        const auto* udp = reinterpret_cast<const udphdr*>(buf.data() + ipLen);
        if (ntohs(udp->source) != port_)
            continue;
        const size_t start = ipLen + sizeof(udphdr);
        // A header with options can reach past the bytes read; such a packet is skipped.
        if (static_cast<size_t>(n) < start)
            continue;
        std::lock_guard lock(mutex_);
        sent_.emplace_back(buf.data() + start, static_cast<size_t>(n) - start);
    }
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace velkor::tel::test
