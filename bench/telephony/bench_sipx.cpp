// Figures of the liblinphone engine on loopback against a minimal in-process
// SIP peer: connect -> INVITE on the wire, 200 OK -> connected event, start ->
// registered, and the CPU and memory of an idle engine and of one in a call.
// Run by hand: build/bench/telephony/bench_sipx (it binds UDP 14500).
#include "telephony/engine.h"
#include "telephony/sipx.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A SIP peer on a loopback port: challenges the first REGISTER of a dialog
// with 401 then accepts, answers INVITE with 200 (SDP to its media port) or
// 486, BYE and OPTIONS with 200. Drains the RTP it gets.
class MiniPeer {
public:
    // Read by the peer thread at each INVITE: true answers 200 with SDP, false answers 486 Busy
    // Here. The benchmarks set it before the engine places any call.
    std::atomic<bool> answer{true};
    std::atomic<int64_t> inviteAt{0}; // steady ns of the last INVITE received
    std::atomic<int64_t> okSentAt{0}; // steady ns of the last 200 to an INVITE

    // Both sockets are bound before the thread starts, so port() is already valid when the
    // constructor returns and run() only ever polls bound descriptors.
    MiniPeer()
    {
        sip_ = bound(&port_);
        media_ = bound(&mediaPort_);
        thread_ = std::thread([this] { run(); });
    }
    // run() sees stop_ only between polls, so the join can wait up to one 200 ms poll timeout. The
    // sockets are closed after the join so the thread never reads a closed descriptor.
    ~MiniPeer()
    {
        stop_ = true;
        thread_.join();
        close(sip_);
        close(media_);
    }
    int port() const { return port_; }

private:
    static int bound(int* port)
    {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        *port = ntohs(a.sin_port);
        return s;
    }

    static int64_t now()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    }

    // Collects every line of header name, each ending in CRLF, in message order, so a request with
    // two Via lines yields both. Matching needs the CRLF before the name, so the start line never
    // matches and "X-Via:" is not taken for "Via:". Names match case-sensitively, and compact
    // forms are not found.
    static std::string headers(const std::string& m, const std::string& name)
    {
        std::string out;
        size_t pos = 0;
        while ((pos = m.find("\r\n" + name + ":", pos)) != std::string::npos) {
            const size_t end = m.find("\r\n", pos + 2);
            out += m.substr(pos + 2, end - pos - 2) + "\r\n";
            pos = end;
        }
        return out;
    }

    // Echoes Via, From, Call-ID and CSeq from req. The Contact header points at this peer's SIP
    // port, and extra must end in CRLF.
    std::string response(const std::string& req, const std::string& status, const std::string& extra,
                         const std::string& body)
    {
        std::string to = headers(req, "To");
        if (to.find(";tag=") == std::string::npos)
            to.insert(to.size() - 2, ";tag=peer" + std::to_string(++tag_));
        std::string r = "SIP/2.0 " + status + "\r\n" + headers(req, "Via") + headers(req, "From") + to +
            headers(req, "Call-ID") + headers(req, "CSeq") + "Contact: <sip:127.0.0.1:" + std::to_string(port_) +
            ">\r\n" + extra;
        if (!body.empty())
            r += "Content-Type: application/sdp\r\n";
        // An empty body gives "Content-Length: 0" and no Content-Type line.
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return r;
    }

    void run()
    {
        char buf[8192];
        while (!stop_) {
            pollfd p[2] = {{sip_, POLLIN, 0}, {media_, POLLIN, 0}};
            if (poll(p, 2, 200) <= 0) // rarely wakes: the idle figures are the engine's
                continue;
            // Drains one RTP datagram per wake. Anything still queued makes the next poll return
            // at once, so the media socket never fills.
            if (p[1].revents & POLLIN) [[maybe_unused]]
                auto n = recv(media_, buf, sizeof buf, 0);
            if (!(p[0].revents & POLLIN))
                continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // A SIP datagram longer than buf is cut to 8192 bytes.
            const auto n = recvfrom(sip_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0)
                continue;
            const std::string m(buf, static_cast<size_t>(n));
            std::string reply;
            // Every REGISTER without an Authorization header is challenged, first or not. One
            // carrying credentials is accepted without checking the digest.
            if (m.rfind("REGISTER ", 0) == 0) {
                reply = m.find("\r\nAuthorization:") == std::string::npos
                    ? response(m, "401 Unauthorized",
                               "WWW-Authenticate: Digest realm=\"bench\", nonce=\"4711\", algorithm=MD5\r\n", "")
                    : response(m, "200 OK", "Expires: 3600\r\n", "");
            } else if (m.rfind("INVITE ", 0) == 0) {
                // The time is stamped for refused INVITEs as well, which
                // BM_ConnectToInviteOnTheWire relies on while answer is false.
                inviteAt = now();
                if (!answer) {
                    reply = response(m, "486 Busy Here", "", "");
                } else {
                    // The SDP points the engine's RTP at media_, where run() drains it.
                    const std::string sdp =
                        "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                        "m=audio " +
                        std::to_string(mediaPort_) +
                        " RTP/AVP 0 96\r\n"
                        "a=rtpmap:0 PCMU/8000\r\na=rtpmap:96 telephone-event/8000\r\n";
                    reply = response(m, "200 OK", "", sdp);
                }
            } else if (m.rfind("BYE ", 0) == 0 || m.rfind("OPTIONS ", 0) == 0) {
                // Requests of any other method, ACK for example, leave reply empty and get no
                // answer.
                reply = response(m, "200 OK", "", "");
            }
            if (!reply.empty()) {
                // The time the 200 leaves: taken after sendto, the engine could
                // already have reported the call connected.
                if (m.rfind("INVITE ", 0) == 0 && answer)
                    okSentAt = now();
                sendto(sip_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }

    int sip_ = -1, media_ = -1, port_ = 0, mediaPort_ = 0, tag_ = 0;
    // Atomic because the destructor writes it while the peer thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Listener of the benchmarks: the time of the latest event of each kind.
struct Events {
    std::mutex m;
    std::condition_variable cv;
    int64_t connectedAt = 0, disconnectedAt = 0, registeredAt = 0;
    SIPX_CALL connectedCall = 0, disconnectedCall = 0;

    // Runs on the engine's side, not the benchmark thread. The clock is read before the lock is
    // taken, so time spent waiting for the lock is not counted. Fields are only overwritten and
    // never reset, so a test such as registeredAt != 0 stays true once met. notify_all fires on
    // every event, so each waiter rechecks its predicate.
    static bool listener(SIPX_EVENT_CATEGORY c, void* info, void* user)
    {
        auto* self = static_cast<Events*>(user);
        const int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        std::lock_guard lock(self->m);
        if (c == SIPX_EVENT_CALLSTATE) {
            auto* i = static_cast<SIPX_CALLSTATE_INFO*>(info);
            if (i->event == SIPX_CALLSTATE_CONNECTED) {
                self->connectedAt = t;
                self->connectedCall = i->call;
            } else if (i->event == SIPX_CALLSTATE_DISCONNECTED) {
                self->disconnectedAt = t;
                self->disconnectedCall = i->call;
            }
        } else if (c == SIPX_EVENT_LINESTATE &&
                   static_cast<SIPX_LINESTATE_INFO*>(info)->event == SIPX_LINESTATE_REGISTERED) {
            self->registeredAt = t;
        }
        self->cv.notify_all();
        return false;
    }

    // Returns the predicate's last value: false means the timeout passed with pred still false.
    // pred runs with m held, so it may read the fields directly.
    template <class P> bool waitFor(P pred, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, pred);
    }
};

// An engine instance with a line on the peer (not registered unless asked).
struct Engine {
    SIPX_INST inst = 0;
    SIPX_LINE line = 0;
    Events events;
    std::string server;
    bool started = false; // false: UDP 14500 is taken (another engine, a test)

    explicit Engine(const MiniPeer& peer, bool doRegister = false)
    {
        velkor::tel::EngineSettings s;
        s.nullSoundCardOnly = true;
        s.nullCaptureTone = true;
        velkor::tel::setEngineSettings(s);
        server = "127.0.0.1:" + std::to_string(peer.port());
        // The SIP port is fixed at 14500, so only one Engine can exist at a time.
        // BM_StartToRegistered depends on each one being destroyed at the end of its iteration.
        started = sipxInitialize(&inst, 14500, -1, -1, 8000, 64, "sipx", "0.0.0.0", 0) == SIPX_RESULT_SUCCESS;
        sipxConfigSetUserAgentName(inst, "Simple Agent (sipXtapi)", 0);
        sipxEventListenerAdd(inst, &Events::listener, &events);
        const std::string id = "sip:8001@" + server;
        sipxLineAdd(inst, id.c_str(), &line, 0);
        sipxLineAddCredential(line, "8001", "pw", "");
        if (doRegister)
            sipxLineRegister(line, 1);
    }
    ~Engine()
    {
        // This runs before the members are destroyed, so events is still alive while the engine
        // shuts down.
        sipxEventListenerRemove(inst, &Events::listener, nullptr);
        sipxUnInitialize(inst, 1);
    }
};

const SIPX_CALL_OPTIONS kOptions = {24, 1, 1, 1, 1, 0};

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The peer refuses with 486, so each call ends in a disconnected event that is awaited before the
// next iteration. Only the time from connect to INVITE arrival is reported.
void BM_ConnectToInviteOnTheWire(benchmark::State& state)
{
    MiniPeer peer;
    peer.answer = false;
    Engine e(peer);
    if (!e.started)
        state.SkipWithError("UDP 14500 is taken"); // the loop does not run
    const std::string to = "sip:0123@" + e.server;
    for (auto _ : state) {
        SIPX_CALL call = 0;
        sipxCallCreate(e.inst, e.line, &call);
        // Cleared before connecting, so the spin below ends only on this call's INVITE.
        peer.inviteAt = 0;
        const int64_t t0 = nowNs();
        sipxCallConnect(call, to.c_str(), 0, nullptr, 1, &kOptions, nullptr);
        while (peer.inviteAt == 0)
            std::this_thread::yield();
        // For example, t0 = 1,000,000 ns and inviteAt = 1,800,000 ns give 0.0008 s, shown as 0.8
        // ms.
        state.SetIterationTime((peer.inviteAt - t0) / 1e9);
        e.events.waitFor([&] { return e.events.disconnectedCall == call; });
        sipxCallDestroy(&call);
    }
}
BENCHMARK(BM_ConnectToInviteOnTheWire)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_OkToConnectedEvent(benchmark::State& state)
{
    MiniPeer peer;
    Engine e(peer);
    if (!e.started)
        state.SkipWithError("UDP 14500 is taken"); // the loop does not run
    const std::string to = "sip:0123@" + e.server;
    for (auto _ : state) {
        SIPX_CALL call = 0;
        sipxCallCreate(e.inst, e.line, &call);
        sipxCallConnect(call, to.c_str(), 0, nullptr, 1, &kOptions, nullptr);
        if (!e.events.waitFor([&] { return e.events.connectedCall == call; })) {
            state.SkipWithError("no connected event");
            break;
        }
        // okSentAt is stamped before sendto, so it precedes any connected event the 200 can cause,
        // and the difference is the engine's reaction time.
        state.SetIterationTime((e.events.connectedAt - peer.okSentAt) / 1e9);
        // sipxCallDestroy zeroes the handle: wait for the call it named.
        const SIPX_CALL ended = call;
        sipxCallDestroy(&call);
        if (!e.events.waitFor([&] { return e.events.disconnectedCall == ended; })) {
            state.SkipWithError("no disconnected event");
            break;
        }
    }
}
BENCHMARK(BM_OkToConnectedEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Each iteration builds a new Engine, so registeredAt starts at 0 and sipxInitialize falls inside
// the measured time; the peer is shared across iterations.
void BM_StartToRegistered(benchmark::State& state)
{
    MiniPeer peer;
    for (auto _ : state) {
        const int64_t t0 = nowNs();
        Engine e(peer, true);
        if (!e.started) {
            state.SkipWithError("UDP 14500 is taken");
            break;
        }
        if (!e.events.waitFor([&] { return e.events.registeredAt != 0; })) {
            state.SkipWithError("not registered");
            break;
        }
        state.SetIterationTime((e.events.registeredAt - t0) / 1e9);
        // Unregisters before the Engine leaves scope, which frees port 14500 for the next
        // iteration.
        sipxLineRegister(e.line, 0);
    }
}
BENCHMARK(BM_StartToRegistered)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Covers the whole process, user plus system time, so the peer thread's CPU is included.
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// VmRSS is given in kB, and stod stops at " kB": "VmRSS:   20480 kB" gives 20.0. Returns 0 when no
// such line is found.
double rssMb()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// CPU share of one core and resident memory over 10 s: registered and idle,
// then in a call with media flowing both ways.
void BM_IdleAndInCallLoad(benchmark::State& state)
{
    MiniPeer peer;
    Engine e(peer, true);
    if (!e.started)
        state.SkipWithError("UDP 14500 is taken"); // the loop does not run
    e.events.waitFor([&] { return e.events.registeredAt != 0; });
    const auto window = 10s;
    for (auto _ : state) {
        // Waiting 1 s first keeps the work of registration or call setup out of the window.
        std::this_thread::sleep_for(1s);
        double c0 = cpuSeconds();
        auto t0 = Clock::now();
        std::this_thread::sleep_for(window);
        // Divides by the measured wall time, not the nominal 10 s, because the sleep can overrun.
        // For example, 0.5 CPU s over 10.02 s gives about 5 percent of one core.
        state.counters["idle_cpu_pct"] =
            100 * (cpuSeconds() - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
        state.counters["idle_rss_mb"] = rssMb();

        SIPX_CALL call = 0;
        sipxCallCreate(e.inst, e.line, &call);
        const std::string to = "sip:0123@" + e.server;
        sipxCallConnect(call, to.c_str(), 0, nullptr, 1, &kOptions, nullptr);
        e.events.waitFor([&] { return e.events.connectedCall == call; });
        std::this_thread::sleep_for(1s);
        c0 = cpuSeconds();
        t0 = Clock::now();
        std::this_thread::sleep_for(window);
        state.counters["call_cpu_pct"] =
            100 * (cpuSeconds() - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
        state.counters["call_rss_mb"] = rssMb();
        sipxCallDestroy(&call);
    }
}
// One iteration lasts at least 22 s: two 1 s settles and two 10 s windows.
BENCHMARK(BM_IdleAndInCallLoad)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
