// The SIP port under hostile traffic, measured on the engine module found
// beside this program (so that two builds of the engine can be compared):
//   1. a 62 KB OPTIONS from a stray host, then a call: how long sipxCallConnect
//      takes to return and the call to be answered;
//   2. 10,000 OPTIONS from 10,000 stray sources: resident memory before and
//      after.
// Run by hand against the local service (velkor-local-service on its default
// ports), from a folder holding this program and a velkor-engine.so:
//   build/bench/telephony/sip_edge_figures [server host:port] [user] [password]
#include "telephony/sipx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
int g_lineEvent = 0;
int g_callEvent = 0;

bool listener(SIPX_EVENT_CATEGORY category, void* info, void*)
{
    std::lock_guard lock(g_mutex);
    if (category == SIPX_EVENT_LINESTATE)
        g_lineEvent = static_cast<SIPX_LINESTATE_INFO*>(info)->event;
    else if (category == SIPX_EVENT_CALLSTATE)
        g_callEvent = static_cast<SIPX_CALLSTATE_INFO*>(info)->event;
    g_cv.notify_all();
    return false;
}

bool waitFor(int* what, int code, std::chrono::seconds timeout)
{
    std::unique_lock lock(g_mutex);
    return g_cv.wait_for(lock, timeout, [&] { return *what == code; });
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Sends an OPTIONS from host (a loopback address) to 127.0.0.1:port.
void sendOptions(const std::string& host, int port, const std::string& user)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const std::string to = "sip:probe@127.0.0.1:" + std::to_string(port);
    const std::string m = "OPTIONS sip:" + user + "@127.0.0.1:" + std::to_string(port) + " SIP/2.0\r\n" +
        "Via: SIP/2.0/UDP " + host + ":5060;rport;branch=z9hG4bK" + host + "\r\n" +
        "Max-Forwards: 70\r\nFrom: <sip:probe@" + host + ">;tag=1\r\nTo: <" + to + ">\r\n" + "Call-ID: " + host +
        "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &d.sin_addr);
    sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
    close(s);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

} // namespace

int main(int argc, char** argv)
{
    const std::string server = argc > 1 ? argv[1] : "127.0.0.1:5070";
    const std::string user = argc > 2 ? argv[2] : "7001";
    const std::string password = argc > 3 ? argv[3] : "1234";
    const int port = 14500;
    SIPX_INST inst = 0;
    if (sipxInitialize(&inst, port, -1, -1, 8000, 64, "sipx", "0.0.0.0", 0) != SIPX_RESULT_SUCCESS) {
        std::fprintf(stderr, "the engine did not start on UDP %d\n", port);
        return 1;
    }
    sipxEventListenerAdd(inst, &listener, nullptr);
    SIPX_LINE line = 0;
    const std::string identity = "sip:" + user + "@" + server;
    sipxLineAdd(inst, identity.c_str(), &line, 0);
    sipxLineAddCredential(line, user.c_str(), password.c_str(), "");
    sipxLineRegister(line, 1);
    if (!waitFor(&g_lineEvent, SIPX_LINESTATE_REGISTERED, 10s)) {
        std::fprintf(stderr, "not registered with %s\n", server.c_str());
        return 1;
    }

    // 1. The largest datagram, then a call.
    sendOptions("127.0.0.7", port, std::string(62 * 1024, '9'));
    std::this_thread::sleep_for(20ms); // on its way into the engine
    static const SIPX_CALL_OPTIONS options = {24, 1, 1, 1, 1, 0};
    const auto start = Clock::now();
    SIPX_CALL call = 0;
    sipxCallCreate(inst, line, &call);
    const std::string address = "sip:0123@" + server;
    sipxCallConnect(call, address.c_str(), 0, nullptr, 1, &options, nullptr);
    const auto returned = Clock::now();
    const bool answered = waitFor(&g_callEvent, SIPX_CALLSTATE_CONNECTED, 600s);
    std::printf("62 KB datagram, then a call: connect returned after %.1f ms, %s after %.1f ms\n", ms(returned - start),
                answered ? "answered" : "NOT answered", ms(Clock::now() - start));
    sipxCallDestroy(&call);
    waitFor(&g_callEvent, SIPX_CALLSTATE_DISCONNECTED, 10s);

    // 2. Ten thousand sources.
    std::this_thread::sleep_for(1s);
    const long before = residentKiB();
    for (int i = 0; i < 10000; ++i) {
        sendOptions("127.0." + std::to_string(10 + i / 250) + "." + std::to_string(1 + i % 250), port, "probe");
        if (i % 100 == 99)
            std::this_thread::sleep_for(20ms); // within the socket's buffer
    }
    std::this_thread::sleep_for(3s);
    const long after = residentKiB();
    std::printf("10,000 stray sources: resident %ld KiB before, %ld KiB after (%+ld KiB)\n", before, after,
                after - before);

    sipxEventListenerRemove(inst, &listener, nullptr);
    sipxLineRegister(line, 0);
    sipxUnInitialize(inst, 1);
    return 0;
}
