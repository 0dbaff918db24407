// Behind a NAT the SDP must name the address the far end can reach. The SIP
// stack's ICE puts a STUN-discovered (server reflexive) candidate in the SDP
// as its default address; no STUN server is assumed, so the engine answers
// the stack's STUN requests itself, on its own address, with the address the
// SIP server saw (the received of the REGISTER answer's Via) and the
// request's own port (the NAT is taken to keep ports; a far end with
// symmetric RTP copes where it does not).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velkor::tel::engine {

class MappedAddressResponder {
public:
    // Listens on localIp (the address the media go out from: the stack takes
    // an answer received on it for that address's) at once; port() is 0
    // where it cannot.
    explicit MappedAddressResponder(const std::string& localIp);
    ~MappedAddressResponder();
    MappedAddressResponder(const MappedAddressResponder&) = delete;
    MappedAddressResponder& operator=(const MappedAddressResponder&) = delete;

    // "ADDRESS:PORT", the STUN server to give the SIP stack.
    std::string server() const;
    const std::string& localIp() const { return localIp_; }
    int port() const { return port_; }
    // The public IPv4 address to answer with (host byte order).
    void setPublicAddress(uint32_t ip);

private:
    void run();

    std::string localIp_;
    int fd_ = -1;
    int stopFd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    uint32_t publicIp_ = 0;
    std::thread thread_;
};

} // namespace velkor::tel::engine
