/*
 * Builds the text of a SIP OPTIONS keep-alive, makes the random tokens used for its Call-ID,
 * branch and tag, and finds the local IPv4 address that a datagram to the server would leave from,
 * which the request names in Via and Contact.
 */
#include "telephony/engine/keep_alive.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

namespace velkor::tel {

std::string buildOptionsRequest(const OptionsRequest& r)
{
    // Each "host:port" is used twice: the target in the request URI and To, the local one in Via
    // and Contact.
    const std::string target = r.targetHost + ":" + std::to_string(r.targetPort);
    const std::string local = r.localIp + ":" + std::to_string(r.localPort);
    std::string s;
    s += "OPTIONS sip:" + target + " SIP/2.0\r\n";
    s += "Via: SIP/2.0/UDP " + local + ";rport;branch=" + r.branch + "\r\n";
    s += "Max-Forwards: 70\r\n";
    s += "From: <" + r.fromUri + ">;tag=" + r.tag + "\r\n";
    s += "To: <sip:" + target + ">\r\n";
    s += "Call-ID: " + r.callId + "\r\n";
    s += "CSeq: 1 OPTIONS\r\n";
    s += "Contact: <sip:" + local + ">\r\n";
    if (!r.userAgent.empty())
        s += "User-Agent: " + r.userAgent + "\r\n";
    s += "Accept: application/sdp\r\n";
    s += "Content-Length: 0\r\n\r\n";
    return s;
}

std::string randomToken(std::size_t n)
{
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // thread_local gives each thread its own generator, seeded once, so no lock is needed; pick's
    // range 0..35 covers exactly the 36 characters before the array's terminating null.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, 35);
    std::string s(n, '0');
    for (auto& c : s)
        c = digits[pick(gen)];
    return s;
}

std::string localAddressFor(uint32_t ip, int port)
{
    std::string result = "127.0.0.1";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(ip);
    // Connecting a UDP socket sends nothing; the kernel only picks a route and source address,
    // which getsockname then reads.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return result;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char buf[INET_ADDRSTRLEN] = {};
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf))
        result = buf;
    close(s);
    return result;
}

} // namespace velkor::tel
