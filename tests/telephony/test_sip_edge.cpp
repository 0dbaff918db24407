// The engine's SIP port as the network sees it: stray peers, scanners and
// attackers send it datagrams while the engine is registered with the local
// service's SIP server. Whatever arrives, the engine stays alive, registered
// and able to call, answers nobody it does not know, and places no call the
// program did not ask for.
#include "datagram.h"
#include "sip_peer.h"

#include "tests/local-service/service_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace velkor;
using namespace velkor::local;
using namespace velkor::local::test;
using velkor::tel::test::canForgeSources;
using velkor::tel::test::residentKiB;
using velkor::tel::test::sendForged;
using velkor::tel::test::SippPeer;
using velkor::tel::test::UdpEndpoint;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A stray host on the loopback network: not the SIP server, no peer of a call.
const char* const kStrayHost = "127.0.0.7";

struct Request {
    std::string method = "OPTIONS";
    std::string uri; // default: sip:probe@127.0.0.1:<engine port>, also the To
    std::string from = "sip:probe@127.0.0.7";
    std::string via = "127.0.0.7:5060";
    std::string callId = "probe-1";
    std::string toTag; // a request inside a dialog has one
    std::vector<std::string> headers;
    std::string body;
    std::optional<size_t> contentLength; // default: the body's size
};

std::string build(const Request& r, int enginePort)
{
    const std::string uri = r.uri.empty() ? "sip:probe@127.0.0.1:" + std::to_string(enginePort) : r.uri;
    std::string s = r.method + " " + uri + " SIP/2.0\r\n";
    s += "Via: SIP/2.0/UDP " + r.via + ";branch=z9hG4bK" + r.callId + "\r\n";
    s += "Max-Forwards: 70\r\n";
    s += "From: <" + r.from + ">;tag=probe\r\n";
    s += "To: <sip:probe@127.0.0.1:" + std::to_string(enginePort) + ">" + (r.toTag.empty() ? "" : ";tag=" + r.toTag) +
        "\r\n";
    s += "Call-ID: " + r.callId + "\r\n";
    s += "CSeq: 1 " + r.method + "\r\n";
    for (const auto& h : r.headers)
        s += h + "\r\n";
    s += "Content-Length: " + std::to_string(r.contentLength.value_or(r.body.size())) + "\r\n\r\n";
    return s + r.body;
}

// The datagram that crashed the SIP stack's parser: a multipart body without
// a boundary.
std::string multipartWithoutBoundary(int enginePort, const std::string& callId)
{
    Request r;
    r.callId = callId;
    r.headers = {"Content-Type: multipart/mixed"};
    r.body = "abc";
    return build(r, enginePort);
}

std::string offer()
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.7\r\ns=-\r\nc=IN IP4 127.0.0.7\r\nt=0 0\r\n"
           "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

// SIPp's arguments for the media port its SDP names.
std::vector<std::string> sippMedia(std::vector<std::string> more)
{
    const std::string media = std::to_string(freeRtpPort());
    for (const char* a : {"-mp", media.c_str(), "-key", "rtp_port", media.c_str()})
        more.emplace_back(a);
    return more;
}

LocalServiceOptions edgeOptions()
{
    auto o = testOptions();
    o.registrationExpiry = 5; // refreshes every few seconds show the line still works
    return o;
}

class SipEdge : public LocalServiceTest {
protected:
    explicit SipEdge(LocalServiceOptions options = edgeOptions()) : LocalServiceTest(std::move(options)) {}

    void SetUp() override
    {
        LocalServiceTest::SetUp();
        if (HasFatalFailure())
            return;
        caller = std::make_unique<Caller>(service, "7001", "1234");
        caller->registerLine();
        ASSERT_TRUE(caller->waitLine(SIPX_LINESTATE_REGISTERED));
        port = caller->sipPort;
    }
    void TearDown() override
    {
        caller.reset();
        LocalServiceTest::TearDown();
    }

    // Sends from the SIP server's own address and port, as an attacker on the
    // path could.
    void sendAsServer(const std::string& datagram)
    {
        ASSERT_TRUE(sendForged("127.0.0.1", service.sipPort(), port, datagram));
    }
    bool forging() const { return canForgeSources(); }

    // The line still works: the next registration refresh is answered, and a
    // call placed a second later reaches the far end and is answered.
    void expectStillServing()
    {
        const size_t seen = caller->lineEventCount();
        EXPECT_TRUE(caller->waitLine(SIPX_LINESTATE_REGISTERED, 12s, seen)) << "no refresh answered";
        std::this_thread::sleep_for(1s);
        std::optional<SippPeer> sipp; // in the far end's place
        if (!service.options().startFarEnd)
            sipp.emplace("uas_answer.xml", service.farEndPort(), sippMedia({"-m", "1"}));
        const SIPX_CALL call = caller->call("0123");
        EXPECT_TRUE(caller->waitCall(call, SIPX_CALLSTATE_CONNECTED, 10s)) << "call not answered";
        SIPX_CALL c = call;
        sipxCallDestroy(&c);
        EXPECT_TRUE(caller->waitCall(call, SIPX_CALLSTATE_DISCONNECTED, 10s));
    }
    // No call from elsewhere ever reached the program.
    void expectNoIncomingCall() { EXPECT_FALSE(caller->waitIncoming(0ms)); }

    std::unique_ptr<Caller> caller;
    int port = 0; // the engine's SIP port
};

} // namespace

TEST_F(SipEdge, MultipartBodyWithoutBoundaryIsDroppedIdleAndInACall)
{
    UdpEndpoint stray(kStrayHost);
    ASSERT_TRUE(stray.sendTo(port, multipartWithoutBoundary(port, "mp-1")));
    if (forging())
        sendAsServer(multipartWithoutBoundary(port, "mp-2"));
    EXPECT_FALSE(stray.receive(500ms)) << "a stray host got an answer";

    const SIPX_CALL call = caller->call("0123");
    ASSERT_TRUE(caller->waitCall(call, SIPX_CALLSTATE_CONNECTED, 10s));
    ASSERT_TRUE(stray.sendTo(port, multipartWithoutBoundary(port, "mp-3")));
    if (forging())
        sendAsServer(multipartWithoutBoundary(port, "mp-4"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(caller->codes(call), (std::vector<int32_t>{SIPX_CALLSTATE_ALERTING, SIPX_CALLSTATE_CONNECTED}));
    SIPX_CALL c = call;
    sipxCallDestroy(&c);
    EXPECT_TRUE(caller->waitCall(call, SIPX_CALLSTATE_DISCONNECTED, 10s));
    EXPECT_TRUE(service.waitFarEnd([](const std::string& l) { return l.find("ended") != std::string::npos; }, 5s))
        << "the far end was not told the call ended";
    expectStillServing();
}

TEST_F(SipEdge, LongRequestUriHoldsNothingUp)
{
    // The largest datagram UDP carries, nearly all of it a user part.
    UdpEndpoint stray(kStrayHost);
    Request big;
    big.uri = "sip:" + std::string(62 * 1024, '9') + "@127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(stray.sendTo(port, build(big, port)));
    if (forging()) {
        Request fromServer;
        fromServer.uri = "sip:" + std::string(8000, '9') + "@127.0.0.1:" + std::to_string(port);
        sendAsServer(build(fromServer, port));
    }
    // A call placed right after: the engine takes the command at once.
    const auto start = Clock::now();
    const SIPX_CALL call = caller->call("0123");
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(caller->waitCall(call, SIPX_CALLSTATE_CONNECTED, 10s));
    SIPX_CALL c = call;
    sipxCallDestroy(&c);
    EXPECT_TRUE(caller->waitCall(call, SIPX_CALLSTATE_DISCONNECTED, 10s));
    EXPECT_FALSE(stray.receive(0ms));
    expectStillServing();
}

TEST_F(SipEdge, CutMessagesNeitherDeafenTheEngineNorJoinTheNextOne)
{
    // A Content-Length beyond the datagram: the rest never comes.
    Request cut;
    cut.callId = "cut-1";
    cut.contentLength = 500;
    cut.body = "v=0\r\n";
    UdpEndpoint stray(kStrayHost);
    ASSERT_TRUE(stray.sendTo(port, build(cut, port)));
    if (forging()) {
        cut.callId = "cut-2";
        sendAsServer(build(cut, port));
    }
    // The server's answers are heard at once: the next refresh (due within
    // the 5 s registration) is answered, and so is a call.
    expectStillServing();

    // A cut INVITE and then an OPTIONS from one source are two bad messages,
    // not one call.
    Request invite;
    invite.method = "INVITE";
    invite.callId = "joined-1";
    invite.headers = {"Contact: <sip:probe@127.0.0.7:5060>", "Content-Type: application/sdp"};
    invite.body = offer();
    invite.contentLength = offer().size() + 40;
    Request options;
    options.callId = "joined-2";
    for (const std::string& source : {std::string("stray"), std::string("server")}) {
        if (source == "stray") {
            ASSERT_TRUE(stray.sendTo(port, build(invite, port)));
            ASSERT_TRUE(stray.sendTo(port, build(options, port)));
        } else if (forging()) {
            sendAsServer(build(invite, port));
            sendAsServer(build(options, port));
        }
    }
    EXPECT_FALSE(stray.receive(1s)) << "a stray host got an answer";
    expectNoIncomingCall();
    expectStillServing();
}

TEST_F(SipEdge, TenThousandStraySourcesCostNoMemory)
{
    // One OPTIONS from each of 10,000 loopback addresses; the first few
    // sources stay open to see answers.
    std::vector<std::unique_ptr<UdpEndpoint>> watched;
    auto scan = [&](int to) {
        for (int i = 0; i < 10000; ++i) {
            const std::string host = "127.0." + std::to_string(10 + i / 250) + "." + std::to_string(1 + i % 250);
            auto source = std::make_unique<UdpEndpoint>(host);
            ASSERT_TRUE(source->ok()) << host;
            Request r;
            r.callId = "scan-" + std::to_string(i);
            r.via = host + ":" + std::to_string(source->port());
            ASSERT_TRUE(source->sendTo(to, build(r, port)));
            if (to == port && watched.size() < 16)
                watched.push_back(std::move(source));
            if (i % 500 == 499)
                std::this_thread::sleep_for(10ms); // within the socket's buffer
        }
        std::this_thread::sleep_for(1s);
    };
    // The same scan at a socket nobody reads first: what the test itself
    // costs (a sanitizer's allocator keeps freed memory for a while).
    UdpEndpoint deaf;
    long before = residentKiB();
    scan(deaf.port());
    const long ownCost = residentKiB() - before;
    before = residentKiB();
    scan(port);
    const long grown = residentKiB() - before - ownCost;
    for (const auto& s : watched)
        EXPECT_FALSE(s->receive(100ms)) << "a stray source got an answer";
    RecordProperty("resident_growth_kib", std::to_string(grown));
    EXPECT_LT(grown, 8 * 1024) << "resident memory grew by " << grown << " KiB beyond the test's own " << ownCost;
    expectStillServing();
}

TEST_F(SipEdge, CallsFromElsewhereAreRefusedAtOnceAndHoldNothing)
{
    // Another account calls the client's SIP user 64 times through the SIP
    // server: each INVITE gets its refusal within a second (the scenario
    // fails otherwise).
    SippPeer sipp("uac_declined.xml", tel::test::freeUdpPort(),
                  {service.sipServer(), "-s", "7001", "-set", "caller", "7002", "-au", "7002", "-ap", "Abc123", "-mp",
                   std::to_string(freeRtpPort()), "-m", "64", "-r", "32", "-timeout", "20s", "-timeout_error"});
    EXPECT_EQ(sipp.wait(30s), 0) << sipp.messages().substr(0, 4000);
    EXPECT_EQ(velkor::tel::test::findNth(sipp.messages(), "SIP/2.0 486", 64) != std::string::npos, true);
    expectNoIncomingCall();
    // The sound device and the call slots are free: a call right after works.
    const SIPX_CALL call = caller->call("0123");
    EXPECT_TRUE(caller->waitCall(call, SIPX_CALLSTATE_CONNECTED, 10s));
    SIPX_CALL c = call;
    sipxCallDestroy(&c);
    EXPECT_TRUE(caller->waitCall(call, SIPX_CALLSTATE_DISCONNECTED, 10s));
    expectStillServing();
}

// SIPp in the far end's place: calls to numbers reach it through the SIP
// server, which record-routes them.
class SipEdgeSippFarEnd : public SipEdge {
protected:
    static LocalServiceOptions options()
    {
        auto o = edgeOptions();
        o.startFarEnd = false;
        o.farEndPort = tel::test::freeUdpPort();
        return o;
    }
    SipEdgeSippFarEnd() : SipEdge(options()) {}
};

TEST_F(SipEdgeSippFarEnd, TransferRequestsAreRefusedAndPlaceNoCall)
{
    // Where a transfer would send the call: nothing may arrive there.
    UdpEndpoint target;
    const std::string targetUri = "sip:0999@127.0.0.1:" + std::to_string(target.port());

    // In a call: the far end asks for a transfer, along the dialog's route.
    SippPeer sipp("uas_refer.xml", service.farEndPort(), sippMedia({"-set", "target", targetUri, "-m", "1"}));
    SIPX_CALL call = caller->call("0123");
    ASSERT_TRUE(caller->waitCall(call, SIPX_CALLSTATE_CONNECTED, 10s)) << sipp.messages() << service.log("sip");
    // Requests leave through the SIP server, which would route a transferred
    // call on: no INVITE may leave from now on.
    tel::test::UdpCapture capture(port);
    EXPECT_TRUE(sipp.waitForMessage("SIP/2.0 603", 1, 5s)) << sipp.messages();

    // Out of a dialog, from the SIP server's address.
    if (forging()) {
        Request refer;
        refer.method = "REFER";
        refer.callId = "refer-2";
        refer.headers = {"Refer-To: <" + targetUri + ">", "Contact: <sip:probe@127.0.0.1>"};
        sendAsServer(build(refer, port));
    }
    EXPECT_FALSE(target.receive(2s)) << "the engine sent something to the transfer target";
    if (capture.ok()) {
        const auto sent = capture.sent();
        const auto invites =
            std::count_if(sent.begin(), sent.end(), [](const std::string& d) { return d.rfind("INVITE ", 0) == 0; });
        std::string lines;
        for (const auto& d : sent)
            lines += d.substr(0, d.find('\r')) + "\n";
        EXPECT_EQ(invites, 0) << "INVITEs after the REFER; sent:\n" << lines;
    }
    // The call goes on until the user hangs up.
    EXPECT_EQ(caller->codes(call), (std::vector<int32_t>{SIPX_CALLSTATE_ALERTING, SIPX_CALLSTATE_CONNECTED}));
    const SIPX_CALL ended = call;
    sipxCallDestroy(&call);
    EXPECT_TRUE(caller->waitCall(ended, SIPX_CALLSTATE_DISCONNECTED, 10s));
    EXPECT_EQ(sipp.wait(10s), 0) << sipp.messages();
    EXPECT_FALSE(target.receive(0ms));
    expectNoIncomingCall();
    expectStillServing();
}

TEST_F(SipEdgeSippFarEnd, HangUpHoldsThenSendsOneByeAfterTheHoldIsAcked)
{
    SippPeer sipp("uas_hangup.xml", service.farEndPort(), sippMedia({"-m", "1"}));
    SIPX_CALL call = caller->call("0123");
    ASSERT_TRUE(caller->waitCall(call, SIPX_CALLSTATE_CONNECTED, 10s)) << sipp.messages() << service.log("sip");
    std::this_thread::sleep_for(300ms);

    // The main window's hang-up: hold, then destroy at once.
    const SIPX_CALL held = call;
    EXPECT_EQ(sipxCallHold(call, 1), SIPX_RESULT_SUCCESS);
    EXPECT_EQ(sipxCallDestroy(&call), SIPX_RESULT_SUCCESS);
    EXPECT_TRUE(caller->waitCall(held, SIPX_CALLSTATE_DISCONNECTED, 10s));
    // SIPp fails the call on a BYE before the ACK, a missing ACK or a second BYE.
    EXPECT_EQ(sipp.wait(15s), 0) << sipp.messages();
    const std::string log = sipp.messages();
    EXPECT_NE(velkor::tel::test::findNth(log, "BYE sip:", 1), std::string::npos);
    EXPECT_EQ(velkor::tel::test::findNth(log, "BYE sip:", 2), std::string::npos) << log;
    expectStillServing();
}
