// The guard in front of the SIP stack: which datagrams arriving on the
// engine's SIP port the stack may read. Pure functions: the instance applies
// them to its socket (engine/socket_guard.cpp), the fuzz target and the unit
// tests call them directly.
//
// Two walls. The kernel drops, with a socket filter, every datagram over the
// size limit and every one whose source is neither a server of a line nor a
// peer of a call in progress: such datagrams never queue and cost nothing.
// What gets through is inspected before the stack reads it: one whole SIP
// message of a shape the stack parses safely and quickly; REFER and new
// INVITEs are answered here and never reach the stack.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::tel::engine {

// Largest datagram handed to the stack. The service's messages (INVITE with
// its SDP, answers with routes and challenges) stay well below it.
inline constexpr size_t kMaxSipDatagram = 8192;
// Longest user part and host of a SIP URI: the stack's URI parser takes time
// that grows with the square of their length (1,000 characters: 0.1-0.7 s).
inline constexpr size_t kMaxUriUser = 256;
inline constexpr size_t kMaxUriHost = 128;
// Longest line of the start line and headers.
inline constexpr size_t kMaxSipLine = 2048;

// An IPv4 address and port in host byte order; port 0 stands for any port.
struct Endpoint {
    uint32_t ip = 0;
    uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
    bool operator<(const Endpoint& o) const { return ip != o.ip ? ip < o.ip : port < o.port; }
};

struct GuardPolicy {
    // Sources heard: the servers of the lines, the peers of calls in progress.
    std::vector<Endpoint> allowed;
    // Everyone is heard (a far end that takes calls from anywhere).
    bool anySource = false;
    // New calls (an INVITE outside a dialog) are refused with 486 Busy Here.
    bool refuseNewCalls = true;
};

enum class Verdict {
    Pass,   // the stack reads it
    Drop,   // consumed unread
    Answer, // consumed, and `answer` goes back to the source
};

// The fields of a datagram that is one whole SIP message of a safe shape.
struct SipMessage {
    bool request = false;
    std::string_view method; // requests; from CSeq for responses
    int status = 0;          // responses
    std::string_view toTag;  // empty: none
    std::string_view fromTag;
    std::string_view callId;
    std::string_view cseq;              // the header's value
    std::vector<std::string_view> vias; // values, in order
    std::string_view from, to;          // values
    size_t headerEnd = 0;               // offset of the body
};

struct Decision {
    Verdict verdict = Verdict::Drop;
    std::string answer;      // for Verdict::Answer
    const char* reason = ""; // why it was dropped or answered (never owned)
    // The message, when it is one (its texts point into the datagram).
    std::optional<SipMessage> message;
};

// Parses datagram as one whole SIP message: start line, headers (CR LF line
// ends, folded lines allowed), the empty line, and a body of exactly the
// Content-Length (no body without one); Via, From, To, Call-ID and CSeq
// present; no multipart body; no over-long line, URI user part or host.
// nullopt with the reason otherwise.
std::optional<SipMessage> parseSipMessage(std::string_view datagram, const char** reason = nullptr);

// What to do with a datagram from source. secret keys the tags of the
// guard's own answers, so that their ACKs are recognised.
Decision inspect(std::string_view datagram, const Endpoint& source, const GuardPolicy& policy, std::string_view secret);

// True when the policy hears source.
bool heard(const GuardPolicy& policy, const Endpoint& source);

// The classic BPF program for the socket (SO_ATTACH_FILTER): the size limit,
// and the sources of the policy unless it hears everyone.
std::vector<sock_filter> socketFilter(const GuardPolicy& policy);

} // namespace velkor::tel::engine
