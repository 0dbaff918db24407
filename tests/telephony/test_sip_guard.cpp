// The SIP port's guard: which datagrams the SIP stack may read, the answers
// it gives itself, the addresses the engine accepts from the program, and the
// kernel filter on a real socket.
#include "datagram.h"

#include "telephony/engine/sip_guard.h"
#include "telephony/engine/sip_uri.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

using namespace velkor::tel::engine;
using velkor::tel::test::UdpEndpoint;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kServerIp = 0x0A000001; // 10.0.0.1
const Endpoint kServer{kServerIp, 5060};
// The stray host uses the server's port, so only its address sets it apart and the cases that use
// it test the address check on its own.
const Endpoint kStray{0x0A000063, 5060}; // 10.0.0.99

// Allows only kServer and leaves the other fields at their defaults; the tests rely on those
// defaults hearing only the listed sources and refusing new calls, which is why a fresh INVITE
// gets Answer here but Pass under an open policy.
GuardPolicy program()
{
    GuardPolicy p;
    p.allowed = {kServer};
    return p;
}

// `length` is an optional, so three cases arise: nullopt writes the body's real size, this
// sentinel omits the header, and any other value (such as 500 for a 3-byte body) is written as
// given.
constexpr size_t kNoLength = SIZE_MAX; // a message without Content-Length

// Builds a request or response with fixed Via, From, To, Call-ID and CSeq headers, then the extra
// headers verbatim, then Content-Length, a blank line and the body. An extra containing "\r\n  b"
// therefore becomes a folded header line.
std::string message(std::string startLine, std::vector<std::string> extra = {}, std::string body = "",
                    std::optional<size_t> length = std::nullopt)
{
    std::string s = startLine + "\r\n";
    s += "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\n";
    s += "From: <sip:8001@10.0.0.1>;tag=abc\r\n";
    s += "To: <sip:8002@10.0.0.1>\r\n";
    s += "Call-ID: call-1\r\n";
    // CSeq names the request's own first word, for example "OPTIONS" for "OPTIONS sip:...", or
    // "options" for the lower-case case. This keeps CSeq consistent, so each case fails only for
    // the fault it names. A response start line ("SIP/2.0 ...") gets INVITE.
    const std::string method = startLine.rfind("SIP/2.0", 0) == 0 ? "INVITE" : startLine.substr(0, startLine.find(' '));
    s += "CSeq: 1 " + method + "\r\n";
    for (const auto& h : extra)
        s += h + "\r\n";
    // Comparing an optional with a plain value is false for nullopt, so nullopt still writes the
    // header, using body.size().
    if (length != kNoLength)
        s += "Content-Length: " + std::to_string(length.value_or(body.size())) + "\r\n";
    return s + "\r\n" + body;
}

// A minimal SDP body, used only as the payload of INVITEs and answers.
std::string sdp() { return "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"; }

} // namespace

TEST(SipGuard, PassesOnlyWholeMessagesOfASafeShapeFromSourcesItHears)
{
    struct Case {
        const char* what;
        std::string datagram;
        Endpoint source;
        Verdict verdict;
    };
    // longUser is one character over kMaxUriUser, so longUser.substr(1) is exactly at the limit
    // and must pass. longHost is likewise one over the host limit.
    const std::string longUser(kMaxUriUser + 1, '9');
    const std::string longHost(kMaxUriHost + 1, 'a');
    const Case cases[] = {
        {"an OPTIONS from the server", message("OPTIONS sip:8001@10.0.0.2:14500 SIP/2.0"), kServer, Verdict::Pass},
        {"an answer with SDP", message("SIP/2.0 200 OK", {"Content-Type: application/sdp"}, sdp()), kServer,
         Verdict::Pass},
        {"the server from another port", message("OPTIONS sip:x@10.0.0.2 SIP/2.0"), {kServerIp, 5061}, Verdict::Drop},
        {"a stray host", message("OPTIONS sip:x@10.0.0.2 SIP/2.0"), kStray, Verdict::Drop},
        {"multipart without a boundary",
         message("OPTIONS sip:x@10.0.0.2 SIP/2.0", {"Content-Type: multipart/mixed"}, "abc"), kServer, Verdict::Drop},
        {"multipart, compact form",
         message("OPTIONS sip:x@10.0.0.2 SIP/2.0", {"c: Multipart/Related;boundary=x"}, "abc"), kServer, Verdict::Drop},
        {"Content-Length beyond the datagram",
         message("OPTIONS sip:x@10.0.0.2 SIP/2.0", {"Content-Type: text/plain"}, "abc", 500), kServer, Verdict::Drop},
        {"Content-Length short of the datagram (two messages)",
         message("OPTIONS sip:x@10.0.0.2 SIP/2.0", {}, "") + message("OPTIONS sip:y@10.0.0.2 SIP/2.0"), kServer,
         Verdict::Drop},
        {"a body without Content-Length",
         message("OPTIONS sip:x@10.0.0.2 SIP/2.0", {"Content-Type: text/plain"}, "abc", kNoLength), kServer,
         Verdict::Drop},
        {"no body and no Content-Length", message("OPTIONS sip:x@10.0.0.2 SIP/2.0", {}, "", kNoLength), kServer,
         Verdict::Pass},
        {"no end of the header", "OPTIONS sip:x@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1\r\n", kServer,
         Verdict::Drop},
        {"a long user part", message("OPTIONS sip:" + longUser + "@10.0.0.2 SIP/2.0"), kServer, Verdict::Drop},
        {"a long host in a header", message("OPTIONS sip:x@10.0.0.2 SIP/2.0", {"Contact: <sip:x@" + longHost + ">"}),
         kServer, Verdict::Drop},
        {"a user part at the limit", message("OPTIONS sip:" + longUser.substr(1) + "@10.0.0.2 SIP/2.0"), kServer,
         Verdict::Pass},
        {"two Content-Lengths", message("OPTIONS sip:x@10.0.0.2 SIP/2.0", {"l: 0"}), kServer, Verdict::Drop},
        {"no Call-ID",
         [] {
             std::string m = message("OPTIONS sip:x@10.0.0.2 SIP/2.0");
             // Removes exactly the whole "Call-ID: call-1\r\n" line, leaving every other header
             // intact.
             m.erase(m.find("Call-ID"), std::string("Call-ID: call-1\r\n").size());
             return m;
         }(),
         kServer, Verdict::Drop},
        {"a NUL in the header", message("OPTIONS sip:x@10.0.0.2 SIP/2.0", {std::string("X-A: a\0b", 8)}), kServer,
         Verdict::Drop},
        {"a bare CR", message("OPTIONS sip:x@10.0.0.2 SIP/2.0", {"X-A: a\rb"}), kServer, Verdict::Drop},
        {"a lower-case method", message("options sip:x@10.0.0.2 SIP/2.0"), kServer, Verdict::Drop},
        {"CSeq of another method",
         [] {
             std::string m = message("OPTIONS sip:x@10.0.0.2 SIP/2.0");
             // Replaces the 9 characters of "1 OPTIONS", so the request is OPTIONS while its CSeq
             // names INVITE.
             m.replace(m.find("1 OPTIONS"), 9, "1 INVITE");
             return m;
         }(),
         kServer, Verdict::Drop},
        {"a folded header", message("OPTIONS sip:x@10.0.0.2 SIP/2.0", {"Subject: a\r\n  b"}), kServer, Verdict::Pass},
        {"keep-alive CR LFs", "\r\n\r\n", kServer, Verdict::Drop},
        {"empty", "", kServer, Verdict::Drop},
        {"a new call", message("INVITE sip:8001@10.0.0.2 SIP/2.0", {"Content-Type: application/sdp"}, sdp()), kServer,
         Verdict::Answer},
        {"over the size limit",
         message("OPTIONS sip:x@10.0.0.2 SIP/2.0", {"X-Pad: " + std::string(kMaxSipDatagram, 'x')}), kServer,
         Verdict::Drop},
    };
    // Every case uses the same policy and secret. The secret matters only for the tag of the
    // guard's own refusal, tested in the next test.
    for (const auto& c : cases)
        EXPECT_EQ(inspect(c.datagram, c.source, program(), "secret").verdict, c.verdict) << c.what;

    // A re-INVITE inside a dialog (the To has a tag) goes to the stack.
    std::string reinvite = message("INVITE sip:8001@10.0.0.2 SIP/2.0", {"Content-Type: application/sdp"}, sdp());
    reinvite.replace(reinvite.find("To: <sip:8002@10.0.0.1>"), 23, "To: <sip:8002@10.0.0.1>;tag=xyz");
    EXPECT_EQ(inspect(reinvite, kServer, program(), "secret").verdict, Verdict::Pass);

    // The far end of the local service hears everyone and takes calls.
    GuardPolicy open;
    // Opening the sources and allowing new calls lifts only those two checks; the second
    // expectation shows that the shape checks (here, multipart without a boundary) still drop.
    open.anySource = true;
    open.refuseNewCalls = false;
    EXPECT_EQ(inspect(message("INVITE sip:x@10.0.0.2 SIP/2.0", {"Content-Type: application/sdp"}, sdp()), kStray, open,
                      "secret")
                  .verdict,
              Verdict::Pass);
    EXPECT_EQ(inspect(message("OPTIONS sip:x@10.0.0.2 SIP/2.0", {"Content-Type: multipart/mixed"}, "abc"), kStray, open,
                      "secret")
                  .verdict,
              Verdict::Drop);
}

TEST(SipGuard, AnswersNewCallsAndTransfersItselfAndAbsorbsTheAckOfItsRefusal)
{
    const std::string invite = message("INVITE sip:8001@10.0.0.2 SIP/2.0", {"Content-Type: application/sdp"}, sdp());
    const Decision busy = inspect(invite, kServer, program(), "secret");
    ASSERT_EQ(busy.verdict, Verdict::Answer);
    // rfind(prefix, 0) == 0 is a starts-with test; the guard refuses a new call with 486.
    EXPECT_EQ(busy.answer.rfind("SIP/2.0 486 Busy Here\r\n", 0), 0u) << busy.answer;
    // The refusal copies the request's Via, From, Call-ID and CSeq unchanged, so the sender can
    // match it to its transaction.
    for (const char* header : {"Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\n",
                               "From: <sip:8001@10.0.0.1>;tag=abc\r\n", "Call-ID: call-1\r\n", "CSeq: 1 INVITE\r\n"})
        EXPECT_NE(busy.answer.find(header), std::string::npos) << header;
    const size_t tagAt = busy.answer.find("To: <sip:8002@10.0.0.1>;tag=");
    ASSERT_NE(tagAt, std::string::npos) << busy.answer;
    const std::string tag = busy.answer.substr(tagAt + 28, busy.answer.find("\r\n", tagAt) - tagAt - 28);
    EXPECT_TRUE(busy.answer.ends_with("Content-Length: 0\r\n\r\n"));
    // A retransmission gets the same answer; the answer parses as a message.
    EXPECT_EQ(inspect(invite, kServer, program(), "secret").answer, busy.answer);
    EXPECT_TRUE(parseSipMessage(busy.answer));

    // The ACK of that refusal never reaches the stack; other ACKs do.
    std::string ack = message("ACK sip:8001@10.0.0.2 SIP/2.0");
    // Gives the ACK the To tag of the refusal, which is what makes it the ACK of that refusal.
    ack.replace(ack.find("To: <sip:8002@10.0.0.1>"), 23, "To: <sip:8002@10.0.0.1>;tag=" + tag);
    EXPECT_EQ(inspect(ack, kServer, program(), "secret").verdict, Verdict::Drop);
    // With a different secret the same tag is not recognised as the guard's own, so the ACK goes
    // to the stack.
    EXPECT_EQ(inspect(ack, kServer, program(), "another secret").verdict, Verdict::Pass);

    // REFER, inside a dialog or not, is declined, whoever is heard sends it.
    std::string refer = message("REFER sip:8001@10.0.0.2 SIP/2.0", {"Refer-To: <sip:0999@10.0.0.3>"});
    // The REFER already carries a To tag, so the answer must keep that tag rather than add one.
    refer.replace(refer.find("To: <sip:8002@10.0.0.1>"), 23, "To: <sip:8002@10.0.0.1>;tag=dialog");
    const Decision declined = inspect(refer, kServer, program(), "secret");
    ASSERT_EQ(declined.verdict, Verdict::Answer);
    EXPECT_EQ(declined.answer.rfind("SIP/2.0 603 Decline\r\n", 0), 0u);
    EXPECT_NE(declined.answer.find("To: <sip:8002@10.0.0.1>;tag=dialog\r\n"), std::string::npos) << declined.answer;
    GuardPolicy open;
    open.anySource = true;
    open.refuseNewCalls = false;
    // Even with any source and new calls allowed, REFER is still answered by the guard, never
    // passed to the stack.
    EXPECT_EQ(inspect(refer, kStray, open, "secret").verdict, Verdict::Answer);
}

TEST(SipUri, OnlyPlainAddressesAreTakenFromTheProgram)
{
    struct Case {
        const char* uri;
        bool ok;
    };
    // Accepted: host names, bracketed IPv6, an upper-case scheme, and the user characters listed
    // in the fourth case. Rejected: URI headers, parameters, a password, a second @, ports 0,
    // 65536 or empty, an octet over 255, a host starting with a hyphen, an unclosed bracket, an
    // empty user or host, sips, a space, a trailing '>', and an incomplete %-escape.
    const Case cases[] = {
        {"sip:8001@10.0.0.1:5060", true},
        {"sip:8001@sip.example.com", true},
        {"sip:8001@[2001:db8::1]:5060", true},
        {"SIP:a.b-c_d!~*'()&=+$,/%41@host", true},
        {"sip:8001@127.0.0.1:15999?Expires=1", false},
        {"sip:8001@127.0.0.1:5060?X-Evil=injected", false},
        {"sip:8001@127.0.0.1;transport=tcp", false},
        {"sip:80;01@127.0.0.1", false},
        {"sip:8001:pw@127.0.0.1", false},
        {"sip:8001@a@127.0.0.1", false},
        {"sip:8001@127.0.0.1:0", false},
        {"sip:8001@127.0.0.1:65536", false},
        {"sip:8001@127.0.0.1:", false},
        {"sip:8001@999.0.0.1", false},
        {"sip:8001@-host", false},
        {"sip:8001@[::1", false},
        {"sip:@127.0.0.1", false},
        {"sip:8001@", false},
        {"sips:8001@127.0.0.1", false},
        {"sip:80 01@127.0.0.1", false},
        {"sip:8001@127.0.0.1>", false},
        {"sip:%4@127.0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parsePlainSipUri(c.uri).has_value(), c.ok) << c.uri;
    const auto u = parsePlainSipUri("sip:8001@[2001:db8::1]:5062");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->user, "8001");
    // The host keeps its brackets, and the port is returned as a number.
    EXPECT_EQ(u->host, "[2001:db8::1]");
    EXPECT_EQ(u->port, 5062);
}

TEST(SipGuardFilter, TheKernelDropsStraySourcesAndOversizedDatagrams)
{
    // Each endpoint binds its own loopback address, so the filter can tell the senders apart by
    // address alone.
    UdpEndpoint engine("127.0.0.1");
    UdpEndpoint server("127.0.0.2"), farEnd("127.0.0.3"), stray("127.0.0.4");
    ASSERT_TRUE(engine.ok() && server.ok() && farEnd.ok() && stray.ok());
    GuardPolicy p;
    // The server is allowed only from its own port; the far end's port 0 lets it in from any port,
    // as the "far end, any port" datagram shows.
    p.allowed = {{0x7F000002, static_cast<uint16_t>(server.port())}, {0x7F000003, 0}};
    auto program = socketFilter(p);
    sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
    // SO_ATTACH_FILTER installs a classic BPF program that the kernel runs on each datagram before
    // it is queued on the socket.
    ASSERT_EQ(setsockopt(engine.fd(), SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog), 0);

    // Same address as the server but another ephemeral port, so it must be dropped.
    UdpEndpoint serverOtherPort("127.0.0.2");
    ASSERT_TRUE(stray.sendTo(engine.port(), "stray"));
    ASSERT_TRUE(serverOtherPort.sendTo(engine.port(), "server, other port"));
    ASSERT_TRUE(server.sendTo(engine.port(), std::string(kMaxSipDatagram + 1, 'x')));
    ASSERT_TRUE(server.sendTo(engine.port(), "server"));
    ASSERT_TRUE(farEnd.sendTo(engine.port(), "far end, any port"));
    ASSERT_TRUE(server.sendTo(engine.port(), std::string(kMaxSipDatagram, 'y')));
    std::vector<std::string> got = engine.receiveAll(300ms);
    // Three datagrams arrive, in send order: the size limit is inclusive, so a datagram of exactly
    // kMaxSipDatagram bytes passes and one byte more is dropped.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "server");
    EXPECT_EQ(got[1], "far end, any port");
    EXPECT_EQ(got[2].size(), kMaxSipDatagram);

    // Open to everyone: only the size counts.
    GuardPolicy open;
    open.anySource = true;
    program = socketFilter(open);
    prog = {static_cast<unsigned short>(program.size()), program.data()};
    // Attaching a second filter replaces the first on the same socket. With anySource set, the
    // stray host is heard and only the size check remains.
    ASSERT_EQ(setsockopt(engine.fd(), SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog), 0);
    ASSERT_TRUE(stray.sendTo(engine.port(), "stray"));
    ASSERT_TRUE(stray.sendTo(engine.port(), std::string(kMaxSipDatagram + 1, 'x')));
    got = engine.receiveAll(300ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "stray");
}
