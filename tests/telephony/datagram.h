// Raw UDP for tests that play a stray peer or an attacker: datagrams sent from
// any loopback address and port, forged ones included, and a socket that
// collects what comes back.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velkor::tel::test {

// True when this process may forge source addresses (raw sockets need
// CAP_NET_RAW, which root has).
bool canForgeSources();

// Sends payload to 127.0.0.1:dstPort with the given source address and port,
// through a raw socket: the source may be another program's bound port (the
// SIP server's). False when the datagram could not be sent.
bool sendForged(const std::string& srcIp, int srcPort, int dstPort, const std::string& payload);

// A UDP socket bound to ip (a loopback address, 127.0.0.1 to 127.255.255.254)
// on a free port, or the given one.
class UdpEndpoint {
public:
    explicit UdpEndpoint(const std::string& ip = "127.0.0.1", int port = 0);
    ~UdpEndpoint();
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int port() const { return port_; }
    const std::string& ip() const { return ip_; }
    bool sendTo(int dstPort, const std::string& payload, const std::string& dstIp = "127.0.0.1") const;
    // The next datagram, or nullopt after the time-out.
    std::optional<std::string> receive(std::chrono::milliseconds timeout) const;
    // Every datagram that arrives within the time.
    std::vector<std::string> receiveAll(std::chrono::milliseconds during) const;

private:
    int fd_ = -1;
    int port_ = 0;
    std::string ip_;
};

// What leaves a UDP port on the loopback interface, seen by a packet socket
// (needs CAP_NET_RAW) on a thread of its own from construction on.
class UdpCapture {
public:
    explicit UdpCapture(int sourcePort);
    ~UdpCapture();
    UdpCapture(const UdpCapture&) = delete;
    UdpCapture& operator=(const UdpCapture&) = delete;

    bool ok() const { return fd_ >= 0; }
    // The payloads sent so far, in order.
    std::vector<std::string> sent() const;

private:
    void run();

    int fd_ = -1;
    int stopFd_ = -1;
    int port_;
    mutable std::mutex mutex_;
    std::vector<std::string> sent_;
    std::thread thread_;
};

// Resident set size of this process in KiB.
long residentKiB();

} // namespace velkor::tel::test
