// CPU time of a call on the desktop's sound server: our engine against
// linphone-cli (linphonec), side by side in one run, each calling the local
// service's far end from its own line, on one private PulseAudio server
// (built-in speaker and a microphone hearing a tone). Counted from the answer
// to the hang-up, so start-up costs nothing.
//
// Run by hand on a Release build (no sanitizer), with the local service's
// programs built:
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKOR_BUILD_BENCH=ON
//   cmake --build build-rel --target desktop_call_cpu velkor_far_end velkor_web_service
//   build-rel/bench/telephony/desktop_call_cpu [SECONDS [ROUNDS]]     (default 60 s, 3 rounds)
// Both with echo cancellation off (the program's default), the same codec
// (PCMU: all the far end takes). Prints each round and the medians: CPU
// seconds per call, and the ratio.
#include "telephony/engine.h"
#include "telephony/sipx.h"
#include "tests/support/audio_signal.h"
#include "tests/support/pulse_server.h"
#include "tools/local-service/local_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace velkor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char* kDesktop =
    "load-module module-null-sink sink_name=speaker sink_properties=device.description=\"Built-in\\ Audio\"\n"
    "load-module module-null-sink sink_name=room sink_properties=device.description=\"Room\"\n"
    "load-module module-remap-source master=room.monitor source_name=mic "
    "source_properties=device.description=\"Built-in\\ Audio\"\n"
    "set-default-sink speaker\n"
    "set-default-source mic\n";

double cpuSeconds(const rusage& u)
{
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
        static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double selfCpu()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return cpuSeconds(u);
}

double processCpu(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- our engine -------------------------------------------------------------------

struct Events {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int32_t> line, call;
};

bool listener(SIPX_EVENT_CATEGORY category, void* info, void* user)
{
    auto* e = static_cast<Events*>(user);
    std::lock_guard lock(e->mutex);
    if (category == SIPX_EVENT_LINESTATE)
        e->line.push_back(static_cast<SIPX_LINESTATE_INFO*>(info)->event);
    if (category == SIPX_EVENT_CALLSTATE)
        e->call.push_back(static_cast<SIPX_CALLSTATE_INFO*>(info)->event);
    e->cv.notify_all();
    return false;
}

bool waitFor(Events& e, std::vector<int32_t> Events::*list, int32_t code, std::chrono::seconds timeout)
{
    std::unique_lock lock(e.mutex);
    return e.cv.wait_for(lock, timeout,
                         [&] { return std::find((e.*list).begin(), (e.*list).end(), code) != (e.*list).end(); });
}

double ourCall(const local::LocalService& service, int seconds)
{
    tel::EngineSettings s;
    s.systemMediaPorts = true;
    tel::setEngineSettings(s);
    Events events;
    SIPX_INST inst = 0;
    if (sipxInitialize(&inst, local::freeUdpPort(), -1, -1, local::freeRtpPort(), 64, "sipx", "0.0.0.0", 0) != 0)
        return -1;
    sipxEventListenerAdd(inst, listener, &events);
    sipxAudioSetAECMode(inst, 0);
    const std::string server = service.sipServer();
    SIPX_LINE line = 0;
    sipxLineAdd(inst, ("sip:7001@" + server).c_str(), &line, 0);
    sipxLineAddCredential(line, "7001", "1234", "");
    sipxLineRegister(line, 1);
    double cpu = -1;
    if (waitFor(events, &Events::line, SIPX_LINESTATE_REGISTERED, 10s)) {
        static const SIPX_CALL_OPTIONS options = {24, 1, 1, 1, 1, 0};
        SIPX_CALL call = 0;
        sipxCallCreate(inst, line, &call);
        sipxCallConnect(call, ("sip:0123@" + server).c_str(), 0, nullptr, 1, &options, nullptr);
        if (waitFor(events, &Events::call, SIPX_CALLSTATE_CONNECTED, 20s)) {
            const double before = selfCpu();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            sipxCallDestroy(&call);
            waitFor(events, &Events::call, SIPX_CALLSTATE_DISCONNECTED, 10s);
            cpu = selfCpu() - before;
        }
    }
    sipxEventListenerRemove(inst, listener, &events);
    sipxUnInitialize(inst, 1);
    return cpu;
}

// ---- linphone-cli -----------------------------------------------------------------

// linphonec with its own home folder, driven through its standard input.
class Linphonec {
public:
    explicit Linphonec(const std::string& folder)
    {
        // Its database goes there; without the folder its core never starts.
        std::filesystem::create_directories(folder + "/.local/share/linphone");
        std::ofstream(folder + "/linphonerc") << "[sip]\nsip_port=" << local::freeUdpPort()
                                              << "\nsip_tcp_port=0\nsip_tls_port=0\nuse_ipv6=0\n"
                                                 "[rtp]\naudio_rtp_port="
                                              << local::freeRtpPort()
                                              << "\n[video]\nenabled=0\ncapture=0\ndisplay=0\n"
                                                 "automatically_initiate=0\n"
                                                 "[sound]\nechocancellation=0\n";
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            setenv("HOME", folder.c_str(), 1);
            const std::string rc = folder + "/linphonerc";
            // --pipe: its commands are read on a thread of their own and the
            // SIP stack runs meanwhile (readline would hold it while waiting
            // for a line); it also opens /tmp/linphonec-UID, which two
            // such runs at once would share. On a terminal of its own (script)
            // its output comes at once.
            std::string command = "exec linphonec --pipe -c " + rc + " -S";
            if (const char* log = std::getenv("LINPHONEC_LOG")) // its own log, to see what went wrong
                command += std::string(" -d 6 -l ") + log;
            execlp("script", "script", "-qfec", command.c_str(), "/dev/null", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            char buf[4096];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
                std::lock_guard lock(mutex_);
                output_.append(buf, static_cast<size_t>(n));
                cv_.notify_all();
            }
            close(fd);
        });
    }
    ~Linphonec()
    {
        say("quit");
        if (stdin_ >= 0)
            close(stdin_);
        if (pid_ > 0) {
            const auto deadline = Clock::now() + 5s;
            while (waitpid(pid_, nullptr, WNOHANG) == 0) {
                if (Clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
        }
        if (reader_.joinable())
            reader_.join();
    }
    void say(const std::string& command)
    {
        std::lock_guard lock(inputMutex_);
        const std::string line = command + "\r";
        if (stdin_ >= 0 && write(stdin_, line.data(), line.size()) < 0)
            stdin_ = -1;
    }
    bool waitFor(const std::string& text, std::chrono::seconds timeout)
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return output_.find(text, seen_) != std::string::npos; });
    }
    std::string output()
    {
        std::lock_guard lock(mutex_);
        return output_;
    }
    // linphonec itself (a child of script's).
    pid_t pid() const
    {
        std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
        pid_t child = -1;
        children >> child;
        return child;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::thread reader_;
    std::mutex inputMutex_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string output_;
    size_t seen_ = 0;
};

double linphonecCall(const local::LocalService& service, int seconds)
{
    namespace fs = std::filesystem;
    std::string folder = (fs::temp_directory_path() / "velkor-linphonec-XXXXXX").string();
    if (!mkdtemp(folder.data()))
        return -1;
    double cpu = -1;
    {
        Linphonec l(folder);
        const std::string server = service.sipServer();
        l.say("register sip:7002@" + server + " sip:" + server + " Abc123");
        // linphonec tells nothing of the registration: give it time.
        std::this_thread::sleep_for(2s);
        {
            l.say("call sip:0123@" + server);
            if (l.waitFor("Media streams established", 20s)) {
                const double before = processCpu(l.pid());
                std::this_thread::sleep_for(std::chrono::seconds(seconds));
                cpu = processCpu(l.pid()) - before;
                l.say("terminate");
                l.waitFor("ended", 10s);
            } else {
                std::fprintf(stderr, "linphonec: no answer\n%s\n", l.output().c_str());
            }
        }
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    return cpu;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    test::PulseServer pulse(kDesktop);
    if (!pulse.running()) {
        std::fprintf(stderr, "no PulseAudio server: %s\n", pulse.error().c_str());
        return 1;
    }
    // The microphone hears a steady tone (played from a process of its own:
    // the CPU counted here is the engine's); the far end plays its prompt and
    // echoes.
    const pid_t player = fork();
    if (player == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        test::PulsePlayer room(pulse, "room", test::signal::tone(440, -12, 1000ms));
        pause();
        _exit(0);
    }
    local::LocalServiceOptions o;
    o.programDir = std::filesystem::path(argv[0]).parent_path().parent_path().parent_path() / "tools/local-service";
    o.webPort = o.sipPort = o.farEndPort = o.farEndRtpPort = 0;
    o.prompt = "beeps";
    local::LocalService service(o);
    std::string error;
    if (!service.start(&error)) {
        std::fprintf(stderr, "local service: %s\n", error.c_str());
        return 1;
    }
    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(ourCall(service, seconds));
        theirs.push_back(linphonecCall(service, seconds));
        std::printf("round %d: velkor %.2f s, linphonec %.2f s of CPU for a %d s call\n", r + 1, ours.back(),
                    theirs.back(), seconds);
        std::fflush(stdout);
    }
    const double a = median(ours), b = median(theirs);
    std::printf("median: velkor %.2f s, linphonec %.2f s, ratio %.2f\n", a, b, b > 0 ? a / b : 0.0);
    kill(player, SIGTERM);
    waitpid(player, nullptr, 0);
    return 0;
}
