// The whole local service against our engine: registration with digest at
// the SIP server, calls through it to the far end, digits, hang-ups from
// either side, the busy and silent numbers, and the charge at the web server.
#include "tests/local-service/service_fixture.h"

#include "service/exchange.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <thread>

using namespace velkor;
using namespace velkor::local;
using namespace velkor::local::test;
using namespace std::chrono_literals;

namespace {

// Asks the web server for the account's balance through service::queryBalance with a 5 s limit,
// and returns it as text such as "25.60".
std::string balance(const LocalService& s, const char* id = "demo1001", const char* pw = "1234")
{
    http::Options o;
    o.totalTimeout = 5s;
    return service::queryBalance(s.webBase(), id, pw, o).balance;
}

} // namespace

TEST_F(LocalServiceTest, LinesRegisterWithTheAccountPasswordOnly)
{
    // One engine at a time: two in one process race inside the SIP stack.
    {
        Caller good(service, "7001", "1234");
        good.registerLine();
        EXPECT_TRUE(good.waitLine(SIPX_LINESTATE_REGISTERED));
    }
    Caller wrong(service, "7002", "abc123"); // the password is Abc123
    wrong.registerLine();
    EXPECT_TRUE(wrong.waitLine(SIPX_LINESTATE_REGISTER_FAILED));
    // The cause is the SIP status from the server. 403 shows that the digest was rejected, because
    // the password check tells case apart ("abc123" against "Abc123").
    EXPECT_EQ(wrong.lineCause(), 403);
}

TEST_F(LocalServiceTest, AnsweredCallHearsThePromptAndEchoAndIsCharged)
{
    Caller caller(service, "7001", "1234");
    caller.registerLine();
    ASSERT_TRUE(caller.waitLine(SIPX_LINESTATE_REGISTERED));
    const SIPX_CALL call = caller.call("0123456");

    ASSERT_TRUE(caller.waitCall(call, SIPX_CALLSTATE_ALERTING));
    // The far end numbers its calls from 1, so this is the first call it has seen from this test's
    // service.
    EXPECT_TRUE(service.waitFarEndLine("call 1 incoming from 7001 to 0123456", 2s));
    EXPECT_TRUE(service.waitFarEndLine("call 1 ringing", 2s));
    // The far end lets it ring for about a second before it answers.
    const auto rang = std::chrono::steady_clock::now();
    ASSERT_TRUE(caller.waitCall(call, SIPX_CALLSTATE_CONNECTED));
    // 700 ms is below the roughly one-second ring, which leaves slack for timing.
    EXPECT_GT(std::chrono::steady_clock::now() - rang, 700ms);
    // Only these two states came in, so nothing else was reported between dialling and answer.
    EXPECT_EQ(caller.codes(call), (std::vector<int32_t>{SIPX_CALLSTATE_ALERTING, SIPX_CALLSTATE_CONNECTED}));
    EXPECT_TRUE(service.waitFarEndLine("call 1 answered", 2s));

    // What comes back: the beeps, then the echo of our tone.
    bool heard = false;
    // Polls the output energy every 50 ms for up to 3 s; any reading above 10 counts as sound
    // coming back.
    for (auto end = std::chrono::steady_clock::now() + 3s; !heard && std::chrono::steady_clock::now() < end;) {
        double energy = 0;
        sipxAudioGetOutputEnergy(caller.inst, 1, &energy);
        heard = energy > 10;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(heard);

    // Tones 1, 9, 11 and 10 must arrive as "19#*", so 11 is sent as # and 10 as *. The wait is for
    // the last digit, "*", before all four are read.
    for (int tone : {1, 9, 11, 10})
        EXPECT_EQ(sipxCallStartTone(call, tone, 0, 1), SIPX_RESULT_SUCCESS);
    EXPECT_TRUE(service.waitFarEndLine("call 1 dtmf *", 5s));
    EXPECT_EQ(service.digitsHeard(1), "19#*");

    // sipxCallDestroy takes the handle by address, so a copy is passed and call stays usable for
    // the waits after it.
    SIPX_CALL h = call;
    sipxCallDestroy(&h);
    EXPECT_TRUE(caller.waitCall(call, SIPX_CALLSTATE_DISCONNECTED));
    const auto ended = service.waitFarEnd([](const std::string& l) { return l.rfind("call 1 ended ", 0) == 0; }, 5s);
    ASSERT_TRUE(ended);
    // The ended line carries the talk time, which must not be 0 for an answered call.
    EXPECT_NE(*ended, "call 1 ended 0");
    // One started minute at 0.10.
    EXPECT_TRUE(service.waitFarEndLine("call 1 charged 25.50", 5s));
    // The web server's balance must match the charge the far end reported.
    EXPECT_EQ(balance(service), "25.50");
}

TEST_F(LocalServiceTest, FarEndHangsUpTheHangUpNumber)
{
    Caller caller(service, "7006", "8888");
    caller.registerLine();
    ASSERT_TRUE(caller.waitLine(SIPX_LINESTATE_REGISTERED));
    const SIPX_CALL call = caller.call(FarEndNumbers::hangsUp);
    ASSERT_TRUE(caller.waitCall(call, SIPX_CALLSTATE_CONNECTED));
    const auto answered = std::chrono::steady_clock::now();
    // The first wait must fail, so the far end holds the call for at least 4 s after answering.
    // The second wait gives it up to 4 s more, and the bound below keeps the whole span under 7 s.
    EXPECT_FALSE(caller.waitCall(call, SIPX_CALLSTATE_DISCONNECTED, 4s));
    ASSERT_TRUE(caller.waitCall(call, SIPX_CALLSTATE_DISCONNECTED, 4s));
    EXPECT_LT(std::chrono::steady_clock::now() - answered, 7s);
    EXPECT_TRUE(service.waitFarEndLine("call 1 hangup", 1s));
    // 0.20 per started minute for this account.
    EXPECT_TRUE(service.waitFarEndLine("call 1 charged 8.68", 5s));
    EXPECT_EQ(caller.codes(call),
              (std::vector<int32_t>{SIPX_CALLSTATE_ALERTING, SIPX_CALLSTATE_CONNECTED, SIPX_CALLSTATE_DISCONNECTED}));
}

TEST_F(LocalServiceTest, BusyAndSilentNumbersCostNothing)
{
    Caller caller(service, "7001", "1234");
    caller.registerLine();
    ASSERT_TRUE(caller.waitLine(SIPX_LINESTATE_REGISTERED));

    const SIPX_CALL busy = caller.call(FarEndNumbers::busy);
    ASSERT_TRUE(caller.waitCall(busy, SIPX_CALLSTATE_DISCONNECTED));
    // 486 is the busy status, and no alerting came before it.
    EXPECT_EQ(caller.cause(busy, SIPX_CALLSTATE_DISCONNECTED), 486);
    EXPECT_EQ(caller.codes(busy), std::vector<int32_t>{SIPX_CALLSTATE_DISCONNECTED});
    EXPECT_TRUE(service.waitFarEndLine("call 1 busy", 2s));
    EXPECT_TRUE(service.waitFarEndLine("call 1 ended 0", 2s));

    const SIPX_CALL silent = caller.call(FarEndNumbers::silent);
    ASSERT_TRUE(caller.waitCall(silent, SIPX_CALLSTATE_ALERTING));
    // The silent number rings but is not answered within 2 s.
    EXPECT_FALSE(caller.waitCall(silent, SIPX_CALLSTATE_CONNECTED, 2s));
    SIPX_CALL h = silent;
    sipxCallDestroy(&h); // a CANCEL
    EXPECT_TRUE(caller.waitCall(silent, SIPX_CALLSTATE_DISCONNECTED));
    // The cancelled call is the far end's second; like the busy one it ends with a talk time of 0.
    EXPECT_TRUE(service.waitFarEndLine("call 2 ended 0", 5s));

    // Neither call moved the balance from 25.60 or produced a "charged" line.
    EXPECT_EQ(balance(service), "25.60");
    for (const auto& l : service.farEndEvents())
        EXPECT_EQ(l.find("charged"), std::string::npos) << l;
}

TEST_F(LocalServiceTest, StoppingMidCallStillChargesTheTalkTime)
{
    Caller caller(service, "7001", "1234");
    caller.registerLine();
    ASSERT_TRUE(caller.waitLine(SIPX_LINESTATE_REGISTERED));
    const SIPX_CALL call = caller.call("0123456");
    ASSERT_TRUE(caller.waitCall(call, SIPX_CALLSTATE_CONNECTED));

    // The far end stops first, hangs up and reports while the web server is up.
    service.stop();
    EXPECT_TRUE(caller.waitCall(call, SIPX_CALLSTATE_DISCONNECTED));
    // The far end's log has its lines prefixed with "far end: ", which the waits above do not see.
    const std::string farEnd = service.log("far-end");
    EXPECT_NE(farEnd.find("far end: call 1 ended "), std::string::npos) << farEnd;
    EXPECT_NE(farEnd.find("far end: call 1 charged 25.50"), std::string::npos) << farEnd;
    // The web server logged the charge request for 7001's call.
    EXPECT_NE(service.log("web").find("web: call of 7001 to 0123456"), std::string::npos);
}

TEST_F(LocalServiceTest, CallsNeedTheAccountsCredentials)
{
    Caller stranger(service, "7001", "wrong");
    // No far end event proves that the refused INVITE never got past the SIP server.
    const SIPX_CALL call = stranger.call("0123456"); // without registering: the INVITE is challenged
    ASSERT_TRUE(stranger.waitCall(call, SIPX_CALLSTATE_DISCONNECTED));
    EXPECT_EQ(stranger.cause(call, SIPX_CALLSTATE_DISCONNECTED), 403);
    EXPECT_TRUE(service.farEndEvents().empty());
}

TEST_F(LocalServiceTest, SipServerGoneMidCallAndBack)
{
    Caller caller(service, "7001", "1234");
    caller.registerLine();
    ASSERT_TRUE(caller.waitLine(SIPX_LINESTATE_REGISTERED));
    const SIPX_CALL call = caller.call("0123456");
    ASSERT_TRUE(caller.waitCall(call, SIPX_CALLSTATE_CONNECTED));

    service.stopSipServer();
    EXPECT_FALSE(service.sipServerRunning());
    // 0 means no answer to OPTIONS within 300 ms; after the restart the answer is 200.
    EXPECT_EQ(sipOptionsStatus(service.sipPort(), 300ms), 0);
    // The call can still be hung up.
    SIPX_CALL h = call;
    sipxCallDestroy(&h);
    EXPECT_TRUE(caller.waitCall(call, SIPX_CALLSTATE_DISCONNECTED));

    std::string error;
    ASSERT_TRUE(service.startSipServer(&error)) << error;
    EXPECT_EQ(sipOptionsStatus(service.sipPort(), 1s), 200);
    // The line registers again with the restarted server.
    const size_t seen = caller.lineEventCount();
    caller.registerLine();
    EXPECT_TRUE(caller.waitLine(SIPX_LINESTATE_REGISTERED, 10s, seen));
}

TEST(LocalServiceStart, TakenPortsAreNamedWithTheirPartsAndNothingStarts)
{
    // A web port, a SIP port and a far end port somebody else holds.
    auto hold = [](int type) {
        const int s = socket(AF_INET, type, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        if (type == SOCK_STREAM) {
            EXPECT_EQ(listen(s, 1), 0);
        }
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        return std::pair{s, int(ntohs(a.sin_port))};
    };
    const auto [web, webPort] = hold(SOCK_STREAM);
    const auto [sip, sipPort] = hold(SOCK_DGRAM);
    const auto [far, farPort] = hold(SOCK_DGRAM);

    auto options = testOptions();
    options.webPort = webPort;
    options.sipPort = sipPort;
    options.farEndPort = farPort;
    EXPECT_FALSE(tcpPortFree(webPort));
    EXPECT_FALSE(udpPortFree(sipPort));
    LocalService service(options);
    std::string error;
    EXPECT_FALSE(service.start(&error));
    // The error must start with all three taken ports in one sentence, web then SIP then far end.
    // So start checks every port before it gives up.
    EXPECT_EQ(error.rfind("taken by another program: TCP port " + std::to_string(webPort) +
                              " (the web server), UDP port " + std::to_string(sipPort) +
                              " (the SIP server), UDP port " + std::to_string(farPort) + " (the far end).",
                          0),
              0u)
        << error;
    // A refused start leaves no temp folder, no SIP server and no web process.
    EXPECT_TRUE(service.tempDir().empty()) << "nothing was started";
    EXPECT_FALSE(service.sipServerRunning());
    EXPECT_EQ(service.pid("web"), -1);
    for (int s : {web, sip, far})
        close(s);
}

namespace {

// Runs SIPp to completion (bounded); its exit status, or -1.
int runSipp(std::vector<std::string> args, std::chrono::milliseconds timeout)
{
    // SIPp takes its own name as argv[0], and posix_spawnp also uses it to search PATH.
    args.insert(args.begin(), "sipp");
    std::vector<char*> argv;
    // args is a copy owned by this call, so the char pointers taken from it stay valid until the
    // child has been spawned.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet; // its screens are of no use here
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "sipp", &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    // When sipp cannot be started (for example, it is not on PATH), the result is -1, the same as
    // a timeout.
    if (spawned != 0)
        return -1;
    int status = 0;
    // Polls every 20 ms without blocking. Past the deadline the child is killed and reaped, so no
    // zombie is left behind.
    for (auto end = std::chrono::steady_clock::now() + timeout; waitpid(pid, &status, WNOHANG) == 0;) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
    // A child ended by a signal also gives -1, so only a normal exit status can match 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST_F(LocalServiceTest, OneCallerReachesTheFarEndSeveralTimesAtOnce)
{
    // As the legs of a three-party call: calls of one account, each placed
    // while the one before still rings.
    const std::string scenario =
        std::string(std::getenv("VELKOR_SOURCE_DIR")) + "/tests/local-service/sipp/uac_invite_auth.xml";
    // SIPp dials 0101 as caller 7001, answers the digest challenge with 7001/1234, and uses fresh
    // local SIP and media ports. It places 3 calls at 20 per second, so each starts while the one
    // before still rings. With -timeout_error, running past 10 s becomes a failing exit.
    EXPECT_EQ(runSipp({service.sipServer(),
                       "-sf",
                       scenario,
                       "-s",
                       "0101",
                       "-set",
                       "caller",
                       "7001",
                       "-au",
                       "7001",
                       "-ap",
                       "1234",
                       "-i",
                       "127.0.0.1",
                       "-p",
                       std::to_string(freeUdpPort()),
                       "-mp",
                       std::to_string(freeRtpPort()),
                       "-m",
                       "3",
                       "-r",
                       "20",
                       "-nostdin",
                       "-timeout",
                       "10s",
                       "-timeout_error"},
                      15s),
              0);
    for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(service.waitFarEndLine("call " + std::to_string(n) + " ringing", 5s));
    // No overlapping call of the same account was turned away as busy.
    for (const auto& l : service.farEndEvents())
        EXPECT_EQ(l.find("busy"), std::string::npos) << l;
}

TEST(LocalServiceExpiry, ClientsRefreshWithinTheExpiryAndAreCalledWhereTheyRegistered)
{
    auto options = testOptions();
    options.registrationExpiry = 5;
    LocalService service(options);
    std::string error;
    ASSERT_TRUE(service.start(&error)) << error;
    Caller called(service, "7001", "1234", IncomingCalls::Reported);
    called.registerLine();
    ASSERT_TRUE(called.waitLine(SIPX_LINESTATE_REGISTERED));

    // A restarted SIP server knows nobody until the refresh, due within 5 s
    // (nothing of it can be seen from here: the registration stays as it was).
    service.stopSipServer();
    ASSERT_TRUE(service.startSipServer(&error)) << error;
    // 6 s is past the 5 s expiry, so by now the line must have refreshed its registration with the
    // restarted server.
    std::this_thread::sleep_for(6s);

    // Another account (SIPp, so that one engine runs per process) calls the
    // SIP user: it is called at its line, not at the far end.
    const std::string scenario =
        std::string(std::getenv("VELKOR_SOURCE_DIR")) + "/tests/local-service/sipp/uac_invite_auth.xml";
    // This time SIPp calls the SIP user 7001 as account 7002 (password Abc123). Its errors go to a
    // file in the service's temp folder, which is printed if SIPp fails.
    EXPECT_EQ(runSipp({service.sipServer(),
                       "-sf",
                       scenario,
                       "-s",
                       "7001",
                       "-set",
                       "caller",
                       "7002",
                       "-au",
                       "7002",
                       "-ap",
                       "Abc123",
                       "-i",
                       "127.0.0.1",
                       "-p",
                       std::to_string(freeUdpPort()),
                       "-mp",
                       std::to_string(freeRtpPort()),
                       "-m",
                       "1",
                       "-nostdin",
                       "-timeout",
                       "10s",
                       "-timeout_error",
                       "-trace_err",
                       "-error_file",
                       service.tempDir() + "/sipp-errors.log"},
                      15s),
              0)
        << service.log("sipp-errors");
    EXPECT_TRUE(called.waitIncoming(5s));
    // The call reached the registered line, and the far end never saw it.
    EXPECT_TRUE(service.farEndEvents().empty());
    service.stop();
    // After a full stop, the service's processes must have left no sanitizer report.
    EXPECT_EQ(service.sanitizerReports(), "");
}
