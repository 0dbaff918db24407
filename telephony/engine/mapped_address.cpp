/*
 * Answers STUN binding requests on its own UDP port with a public address set from outside. The
 * constructor binds a socket on localIp with a port the kernel picks and starts a thread in run.
 * setPublicAddress hands the address to that thread under the mutex, and until it is set, requests
 * go unanswered. The destructor wakes the thread through the eventfd and joins it before closing
 * either descriptor.
 */
#include "telephony/engine/mapped_address.h"

#include <mediastreamer2/stun.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velkor::tel::engine {

MappedAddressResponder::MappedAddressResponder(const std::string& localIp) : localIp_(localIp)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    // Any failure here leaves port_ at 0 and no thread running, which is how callers tell.
    if (fd_ < 0 || stopFd_ < 0)
        return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, localIp.c_str(), &a.sin_addr) != 1)
        return;
    socklen_t len = sizeof a;
    // With port 0, bind lets the kernel choose; getsockname then reads the chosen port.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

MappedAddressResponder::~MappedAddressResponder()
{
    if (thread_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = write(stopFd_, &one, sizeof one);
        thread_.join();
    }
    if (fd_ >= 0)
        close(fd_);
    if (stopFd_ >= 0)
        close(stopFd_);
}

std::string MappedAddressResponder::server() const { return localIp_ + ":" + std::to_string(port_); }

void MappedAddressResponder::setPublicAddress(uint32_t ip)
{
    std::lock_guard lock(mutex_);
    publicIp_ = ip;
}

void MappedAddressResponder::run()
{
    uint8_t buf[1500];
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        // Stops on a poll error or a stop signal, even when a request is waiting too.
        if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN))
            return;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        in_addr own{};
        inet_pton(AF_INET, localIp_.c_str(), &own);
        if (n <= 0 || from.sin_addr.s_addr != own.s_addr)
            continue; // only this machine asks
        MSStunMessage* request = ms_stun_message_create_from_buffer_parsing(buf, n);
        if (!request)
            continue;
        uint32_t ip;
        {
            std::lock_guard lock(mutex_);
            ip = publicIp_;
        }
        if (ms_stun_message_is_request(request) && ip != 0) {
            MSStunMessage* response = ms_stun_binding_success_response_create();
            ms_stun_message_set_tr_id(response, ms_stun_message_get_tr_id(request));
            MSStunAddress mapped{};
            mapped.family = MS_STUN_ADDR_FAMILY_IPV4;
            mapped.ip.v4.addr = ip;
            // The answered port is the request's own source port, in host order.
            mapped.ip.v4.port = ntohs(from.sin_port);
            ms_stun_message_set_mapped_address(response, mapped);
            // Both the plain and the XOR form of the mapped address are set.
            ms_stun_message_set_xor_mapped_address(response, mapped);
            char* out = nullptr;
            const size_t size = ms_stun_message_encode(response, &out);
            if (size > 0)
                sendto(fd_, out, size, 0, reinterpret_cast<sockaddr*>(&from), len);
            ms_free(out);
            ms_stun_message_destroy(response);
        }
        ms_stun_message_destroy(request);
    }
}

} // namespace velkor::tel::engine
