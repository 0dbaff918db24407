// A client on a network that changes: behind a NAT, with a SIP server that
// dies and comes back, a link that goes down and up, an address that
// changes. The client (our engine, on the program's ports and keep-alive) is
// in a network namespace of the test's own, the local service (Kamailio and
// the far end) in another, a masquerading router between them.
#include "nat_topology.h"

#include "tests/local-service/service_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

using namespace velkor;
using namespace velkor::local;
using namespace velkor::local::test;
using velkor::tel::test::InNamespace;
using velkor::tel::test::NatTopology;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// RMS of the 16-bit samples of a WAV file's data (0 when it has none).
double rmsOf(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (bytes.size() <= 44)
        return 0;
    double sum = 0;
    size_t n = 0;
    for (size_t i = 44; i + 1 < bytes.size(); i += 2, ++n) {
        const int16_t v =
            static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8);
        sum += double(v) * v;
    }
    return n ? std::sqrt(sum / n) : 0;
}

class BehindNat : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!topology.ok())
            GTEST_SKIP() << "network namespaces cannot be made here: " << topology.why();
        auto o = testOptions();
        o.host = NatTopology::kServerIp;
        o.sipPort = 5070;
        o.farEndPort = 5072;
        o.farEndRtpPort = 9000;
        o.registrationExpiry = 3600; // the service's usual registration
        service = std::make_unique<LocalService>(o);
        {
            InNamespace in(topology.serverNs());
            ASSERT_TRUE(in.ok());
            std::string error;
            ASSERT_TRUE(service->start(&error)) << error;
        }
        {
            InNamespace in(topology.clientNs());
            ASSERT_TRUE(in.ok());
            CallerOptions c;
            c.sipPort = 14500; // the program's ports and keep-alive
            c.rtpPort = 8000;
            c.keepAliveSeconds = 30;
            c.toneMicrophone = false; // what a recording holds is the far end's
            caller = std::make_unique<Caller>(*service, "7001", "1234", c);
            caller->registerLine();
        }
        ASSERT_TRUE(caller->waitLine(SIPX_LINESTATE_REGISTERED, 10s));
    }
    void TearDown() override
    {
        caller.reset();
        if (service) {
            InNamespace in(topology.serverNs());
            service->stop();
        }
    }

    // Waits for a line event after those seen so far; the time it took.
    std::optional<double> waitLineEvent(int32_t code, std::chrono::seconds timeout)
    {
        const size_t seen = caller->lineEventCount();
        const auto start = Clock::now();
        if (!caller->waitLine(code, timeout, seen))
            return std::nullopt;
        return seconds(Clock::now() - start);
    }

    NatTopology topology;
    std::unique_ptr<LocalService> service;
    std::unique_ptr<Caller> caller;
};

} // namespace

TEST_F(BehindNat, ALostServerIsNoticedAndTheLineComesBackByItself)
{
    {
        InNamespace in(topology.serverNs());
        service->stopSipServer();
    }
    const auto lost = waitLineEvent(SIPX_LINESTATE_REGISTER_FAILED, 100s);
    ASSERT_TRUE(lost) << "the lost server was not noticed within 100 s";
    RecordProperty("server_lost_seconds", std::to_string(*lost));
    std::printf("server gone: registration failure reported after %.1f s\n", *lost);

    {
        InNamespace in(topology.serverNs());
        std::string error;
        ASSERT_TRUE(service->startSipServer(&error)) << error;
    }
    const auto back = waitLineEvent(SIPX_LINESTATE_REGISTERED, 70s);
    ASSERT_TRUE(back) << "not registered again within 70 s of the server's return";
    RecordProperty("server_back_seconds", std::to_string(*back));
    std::printf("server back: registered again after %.1f s\n", *back);
}

TEST_F(BehindNat, AfterTheLinkWasDownTheLineIsRegisteredAgainWithinTenSeconds)
{
    ASSERT_TRUE(topology.clientLinkDown());
    std::this_thread::sleep_for(60s);
    const size_t seen = caller->lineEventCount();
    const auto up = Clock::now();
    ASSERT_TRUE(topology.clientLinkUp());
    ASSERT_TRUE(caller->waitLine(SIPX_LINESTATE_REGISTERED, 10s, seen)) << "not registered within 10 s of the link";
    std::printf("link up: registered again after %.1f s\n", seconds(Clock::now() - up));
}

TEST_F(BehindNat, AClientThatChangesItsAddressIsRegisteredAgainWithinTenSeconds)
{
    const size_t seen = caller->lineEventCount();
    const auto moved = Clock::now();
    ASSERT_TRUE(topology.changeClientAddress("10.77.1.3"));
    ASSERT_TRUE(caller->waitLine(SIPX_LINESTATE_REGISTERED, 10s, seen)) << "not registered within 10 s of the move";
    std::printf("address changed: registered again after %.1f s\n", seconds(Clock::now() - moved));
    // Calls work from the new address.
    const SIPX_CALL call = caller->call("0123");
    EXPECT_TRUE(caller->waitCall(call, SIPX_CALLSTATE_CONNECTED, 10s));
    SIPX_CALL c = call;
    sipxCallDestroy(&c);
}

TEST_F(BehindNat, ACallCarriesMediaBothWaysAcrossTheNatAndRecordsTheFarEnd)
{
    const long outBefore = topology.mediaOut(), inBefore = topology.mediaIn();
    const SIPX_CALL call = caller->call("0123");
    ASSERT_TRUE(caller->waitCall(call, SIPX_CALLSTATE_CONNECTED, 10s));
    const std::string recording = service->tempDir() + "/nat-call.wav";
    ASSERT_EQ(sipxCallAudioRecordFileStart(call, recording.c_str()), SIPX_RESULT_SUCCESS);
    std::this_thread::sleep_for(3s); // the far end's prompt plays
    SIPX_CALL c = call;
    sipxCallDestroy(&c);
    ASSERT_TRUE(caller->waitCall(call, SIPX_CALLSTATE_DISCONNECTED, 10s));
    const long out = topology.mediaOut() - outBefore, in = topology.mediaIn() - inBefore;
    RecordProperty("rtp_out", std::to_string(out));
    RecordProperty("rtp_in", std::to_string(in));
    std::printf("media across the NAT: %ld packets out, %ld in\n", out, in);
    EXPECT_GT(out, 50);
    EXPECT_GT(in, 50) << "the far end's audio did not cross the NAT";
    EXPECT_GT(rmsOf(recording), 100.0) << "the recording holds no audio of the far end";
}

TEST_F(BehindNat, ACallOutlivesALinkHiccupAndEndsWhenItsAddressIsGone)
{
    const SIPX_CALL call = caller->call("0123");
    ASSERT_TRUE(caller->waitCall(call, SIPX_CALLSTATE_CONNECTED, 10s));
    // The link goes down and comes back with the same address: the call goes on.
    ASSERT_TRUE(topology.clientLinkDown());
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(topology.clientLinkUp());
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(caller->waitCall(call, SIPX_CALLSTATE_DISCONNECTED, 0ms));
    // Its address goes: it ends rather than hanging on.
    const auto moved = Clock::now();
    ASSERT_TRUE(topology.changeClientAddress("10.77.1.3"));
    EXPECT_TRUE(caller->waitCall(call, SIPX_CALLSTATE_DISCONNECTED, 5s));
    std::printf("address gone in a call: ended after %.1f s\n", seconds(Clock::now() - moved));
}
