/*
 * Runs the local service as child processes: a web server, a SIP server and the far end, each with
 * its own log in a fresh temporary folder. start() checks the given ports, loads the accounts,
 * writes the SIP server's account tables, picks free ports for the rest, spawns the programs and
 * waits until each answers an HTTP or SIP probe. Any failure calls stop(), which ends the children
 * in a fixed order and keeps their logs. While the service runs, the helpers read the far end's
 * event log to wait for lines or to collect digits.
 */
#include "tools/local-service/local_service.h"

#include "platform/gbk.h"
#include "platform/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#ifndef VELKOR_LOCAL_SERVICE_DIR
#define VELKOR_LOCAL_SERVICE_DIR "."
#endif

extern char** environ;

namespace velkor::local {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Binds port 0 on loopback so the kernel picks a free port, reads that port back and closes the
// socket; returns 0 when the socket cannot be made or bound.
int boundPort(int type)
{
    const int s = socket(AF_INET, type, 0);
    if (s < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

bool bindable(int type, int port)
{
    const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    if (type == SOCK_STREAM) {
        // As a server binds: a connection of the port's past (TIME_WAIT) is no holder.
        const int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // A TCP port counts as free only if it can also listen, as the web server will.
    const bool ok =
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (type != SOCK_STREAM || listen(s, 1) == 0);
    close(s);
    return ok;
}

bool udpFree(int port) { return bindable(SOCK_DGRAM, port); }

} // namespace

bool tcpPortFree(int port) { return bindable(SOCK_STREAM, port); }

bool udpPortFree(int port) { return bindable(SOCK_DGRAM, port); }

// Picks an even port from 20000 to 59998 whose odd neighbour is also free; a pick of 15000 tests
// 30000 and 30001. Returns 0 after 200 failed picks.
int freeRtpPort()
{
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pick(10000, 29999);
    for (int i = 0; i < 200; ++i) {
        const int p = pick(rng) * 2;
        if (udpFree(p) && udpFree(p + 1))
            return p;
    }
    return 0;
}

namespace {

// Returns 64 random bits as hex, for the probe's branch, tag and Call-ID; the generator is seeded
// only once.
std::string token()
{
    static std::mt19937_64 rng(std::random_device{}());
    std::ostringstream s;
    s << std::hex << rng();
    return s.str();
}

// A file that cannot be opened gives an empty string.
std::string readFile(const std::string& p)
{
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string ownFolder()
{
    std::error_code ec;
    // The folder of the running executable, or "." when the link cannot be read.
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

std::string findInPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    // Without PATH the two usual folders are searched; empty entries are skipped, and the first
    // executable match wins.
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');) {
        const std::string p = d + "/" + program;
        if (!d.empty() && access(p.c_str(), X_OK) == 0)
            return p;
    }
    return {};
}

// Starts a program with its output in logFile (and on our stdout as well when
// show is set), and the extra environment entries. The child gets SIGTERM
// when the thread that started it ends (the fixture's or the launcher's main
// thread), so nothing outlives a crashed test.
pid_t spawn(const std::vector<std::string>& args, const std::string& logFile, bool show,
            const std::vector<std::string>& extraEnv = {})
{
    // Everything the child needs is prepared before fork: between fork and
    // exec a multi-threaded parent's child may only make async-signal-safe calls.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    // Each extra entry has the form NAME=value and replaces an inherited entry that starts with
    // the same name and '='. The rest of the environment keeps its order, and the extras are
    // appended last.
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const auto& x : extraEnv)
            replaced = replaced || std::strncmp(*e, x.c_str(), x.find('=') + 1) == 0;
        if (!replaced)
            envText.emplace_back(*e);
    }
    envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // A bare program name is looked up in PATH, and a name containing '/' is used as given; -1
    // when nothing is found.
    const std::string program = args[0].find('/') == std::string::npos ? findInPath(args[0]) : args[0];
    if (program.empty())
        return -1;

    // The log is opened before fork. O_CLOEXEC keeps this descriptor out of the new program, which
    // gets only the dup2 copies; a log that cannot be opened leaves the child on our outputs.
    const int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, the signal would never come, so the child
        // quits instead.
        if (getppid() != parent)
            _exit(127);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr); // the launcher blocks the stop signals
        if (fd >= 0) {
            // With show set, the child's stdout stays ours and only its stderr goes to the log.
            if (!show)
                dup2(fd, 1);
            dup2(fd, 2);
        }
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only when exec fails.
        _exit(127);
    }
    if (fd >= 0)
        close(fd);
    // A failed fork also returns -1 here.
    return pid;
}

// False once the program has ended (it is then reaped, pid set to -1 and, when
// asked, how it ended told).
bool running(pid_t& pid, std::string* how = nullptr)
{
    // A pid of 0 or -1 counts as not running.
    if (pid <= 0)
        return false;
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // 0 from WNOHANG means the program still runs; an error from waitpid is treated as an end,
    // without telling how.
    if (r == 0)
        return true;
    if (how && r == pid)
        *how = WIFSIGNALED(status) ? "was killed by signal " + std::to_string(WTERMSIG(status))
                                   : "ended with exit code " + std::to_string(WEXITSTATUS(status));
    pid = -1;
    return false;
}

void terminate(pid_t& pid)
{
    if (pid <= 0)
        return;
    // Sends SIGTERM and polls every 10 ms; after five seconds it sends SIGKILL and waits. pid is
    // -1 afterwards in every case.
    kill(pid, SIGTERM);
    const auto deadline = Clock::now() + 5s;
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid = -1;
}

// db_text escapes its separator, line ends and backslashes.
std::string dbText(const std::string& v)
{
    // For example, "a:b\c" becomes "a\:b\\c", and a newline becomes a backslash and 'n'.
    std::string out;
    for (char c : v) {
        if (c == ':' || c == '\\')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

} // namespace

int freeTcpPort() { return boundPort(SOCK_STREAM); }

int freeUdpPort() { return boundPort(SOCK_DGRAM); }

int sipOptionsStatus(int port, std::chrono::milliseconds timeout, const std::string& host)
{
    // Sends one SIP OPTIONS request from an ephemeral port on host and returns the first final
    // status (200 or above). Provisional replies and other datagrams are skipped; 0 means no
    // socket, or no final answer within timeout.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    // sin_port is still 0, so the bind takes a free port; its number goes into the Via header so
    // the reply comes back to this socket.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const int local = ntohs(a.sin_port);
    const std::string target = host + ":" + std::to_string(port);
    // z9hG4bK is the branch prefix SIP requires; the random tokens make each probe a new
    // transaction.
    const std::string msg = "OPTIONS sip:" + target +
        " SIP/2.0\r\n"
        "Via: SIP/2.0/UDP " +
        host + ":" + std::to_string(local) + ";branch=z9hG4bK" + token() +
        ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:probe@" + host + ">;tag=" + token() + "\r\nTo: <sip:" + target +
        ">\r\nCall-ID: " + token() + "@" + host +
        "\r\nCSeq: 1 OPTIONS\r\nAccept: application/sdp\r\nContent-Length: 0\r\n\r\n";
    a.sin_port = htons(static_cast<uint16_t>(port));
    sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int status = 0;
    const auto deadline = Clock::now() + timeout;
    while (status == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{s, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[2048];
        const ssize_t n = recv(s, buf, sizeof buf - 1, 0);
        if (n > 12 && std::strncmp(buf, "SIP/2.0 ", 8) == 0) {
            // The code follows "SIP/2.0 ": "SIP/2.0 200 OK" gives 200.
            const int code = std::atoi(buf + 8);
            if (code >= 200)
                status = code;
        }
    }
    close(s);
    return status;
}

LocalService::LocalService(LocalServiceOptions options) : options_(std::move(options))
{
    // Empty options get defaults: the programs come from the executable's folder, the
    // configuration from the built-in folder, and the accounts from accounts.txt there.
    if (options_.programDir.empty())
        options_.programDir = ownFolder();
    if (options_.configDir.empty())
        options_.configDir = VELKOR_LOCAL_SERVICE_DIR;
    if (options_.accountsFile.empty())
        options_.accountsFile = options_.configDir + "/accounts.txt";
}

LocalService::~LocalService() { stop(); }

bool LocalService::fail(std::string* error, const std::string& why)
{
    if (error)
        *error = why;
    // stop() also undoes a partial start, since it skips children never started and an empty
    // temporary folder.
    stop();
    return false;
}

bool LocalService::start(std::string* error)
{
    std::string why;
    // Each given port, before anything starts: a part that cannot bind would
    // only leave a log line behind.
    const struct {
        int port;
        bool tcp;
        const char* part;
    } ports[] = {{options_.webPort, true, "the web server"},
                 {options_.sipPort, false, "the SIP server"},
                 {options_.farEndPort, false, "the far end"},
                 {options_.farEndRtpPort, false, "the far end's media"},
                 {options_.farEndRtpPort ? options_.farEndRtpPort + 1 : 0, false, "the far end's media"}};
    // Only ports given explicitly (not 0) are checked, and every taken one goes into a single
    // message, e.g. "UDP port 5072 (the far end)".
    std::string taken;
    for (const auto& p : ports)
        if (p.port && !(p.tcp ? tcpPortFree(p.port) : udpPortFree(p.port)))
            taken += std::string(taken.empty() ? "" : ", ") + (p.tcp ? "TCP" : "UDP") + " port " +
                std::to_string(p.port) + " (" + p.part + ")";
    if (!taken.empty())
        return fail(error,
                    "taken by another program: " + taken +
                        ". Is a local service or Velkor still running? Other ports: --web-port, "
                        "--sip-port, --far-end-port, --far-end-rtp-port.");

    auto accounts = loadAccounts(options_.accountsFile, &why);
    if (!accounts)
        return fail(error, why);
    accounts_ = std::move(*accounts);

    std::string tmpl = (fs::temp_directory_path() / "velkor-local-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the new folder's name.
    if (!mkdtemp(tmpl.data()))
        return fail(error, "cannot make a temporary folder");
    tempDir_ = tmpl;
    std::error_code ec;
    fs::create_directories(path("db"), ec);
    fs::create_directories(path("run"), ec);
    fs::create_directories(path("tmp"), ec);
    // The empty events file exists from the start, so farEndEvents() can read it before the far
    // end writes.
    std::ofstream(path("far-end-events.log")).flush();

    // Ports left at 0 are chosen now; the far end's media gets an even pair.
    webPort_ = options_.webPort ? options_.webPort : freeTcpPort();
    sipPort_ = options_.sipPort ? options_.sipPort : freeUdpPort();
    farEndPort_ = options_.farEndPort ? options_.farEndPort : freeUdpPort();
    farEndRtpPort_ = options_.farEndRtpPort ? options_.farEndRtpPort : freeRtpPort();

    // The web server is started first but checked only in the wait loop below; a failed spawn (-1)
    // shows up there as a program that ended.
    webPid_ = spawn({options_.programDir + "/velkor-web-service", "--accounts", options_.accountsFile, "--port",
                     std::to_string(webPort_), "--sip-server", sipServer()},
                    path("web.log"), options_.showOutput);
    // The SIP server is waited for here, before the far end starts; if it fails, start() fails
    // with its log.
    if (!startSipServer(&why))
        return fail(error, why);

    std::vector<std::string> farArgs = {options_.programDir + "/velkor-far-end",
                                        "--host",
                                        options_.host,
                                        "--port",
                                        std::to_string(farEndPort_),
                                        "--rtp-port",
                                        std::to_string(farEndRtpPort_),
                                        "--web",
                                        webBase(),
                                        "--events",
                                        path("far-end-events.log"),
                                        "--ring-ms",
                                        std::to_string(options_.ringTime.count()),
                                        "--hangup-after-ms",
                                        std::to_string(options_.hangUpAfter.count())};
    if (options_.startFarEnd) {
        const std::string prompt = makePrompt();
        if (!prompt.empty()) {
            farArgs.push_back("--prompt");
            farArgs.push_back(prompt);
        }
        if (options_.recordFarEnd) {
            fs::create_directories(path("heard"), ec);
            farArgs.push_back("--record");
            farArgs.push_back(path("heard"));
        }
        // TMPDIR sends the far end's temporary files into the service's folder, which stop()
        // removes.
        farEndPid_ = spawn(farArgs, path("far-end.log"), options_.showOutput, {"TMPDIR=" + path("tmp")});
    }

    // Each answers once it is ready; a program that ended will not.
    const auto deadline = Clock::now() + 15s;
    http::Options probe;
    probe.connectTimeout = 300ms;
    probe.totalTimeout = 1s;
    bool webUp = false, farUp = !options_.startFarEnd;
    while (!(webUp && farUp)) {
        // A child that ended is reported with its log before the deadline is checked, so a crash
        // does not wait the full 15 s.
        if (!running(webPid_))
            return fail(error, "the web server did not start:\n" + log("web"));
        if (options_.startFarEnd && !running(farEndPid_))
            return fail(error, "the far end did not start:\n" + log("far-end"));
        if (Clock::now() > deadline)
            return fail(error, "the local service did not answer within 15 s");
        if (!webUp) {
            // The web server counts as up on a 200 for /ad2.htm, and the far end on any final SIP
            // reply to OPTIONS.
            const auto r = http::getFirstLine(webBase() + "/ad2.htm", probe);
            webUp = r.ok && r.status == 200;
        }
        if (!farUp)
            farUp = sipOptionsStatus(farEndPort_, 200ms, options_.host) > 0;
        if (!(webUp && farUp))
            std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool LocalService::startSipServer(std::string* error)
{
    // Does nothing while a SIP server runs, so stopSipServer() followed by this call restarts it
    // with fresh account tables.
    if (sipPid_ > 0)
        return true;
    std::string why;
    if (!writeSipAccounts(&why)) {
        if (error)
            *error = why;
        return false;
    }
    // The listen address, the database folder, the far end's address and the registration expiry
    // (at least 5 s) are passed as defines for the configuration file.
    std::vector<std::string> args = {options_.kamailio,
                                     "-DD",
                                     "-E",
                                     "-f",
                                     options_.configDir + "/kamailio.cfg",
                                     "-l",
                                     "udp:" + options_.host + ":" + std::to_string(sipPort_),
                                     "-Y",
                                     path("run"),
                                     "-w",
                                     tempDir_,
                                     "-m",
                                     "32",
                                     "-M",
                                     "4",
                                     "-A",
                                     "DBURL=\"text://" + path("db") + "\"",
                                     "-A",
                                     "FAREND=\"sip:" + options_.host + ":" + std::to_string(farEndPort_) + "\"",
                                     "-A",
                                     "EXPIRES=" + std::to_string(std::max(options_.registrationExpiry, 5))};
    sipPid_ = spawn(args, path("sip.log"), false);
    if (sipPid_ <= 0) {
        if (error)
            *error = "cannot run " + options_.kamailio + " (is the kamailio package installed?)";
        sipPid_ = -1;
        return false;
    }
    const auto deadline = Clock::now() + 10s;
    // The server is ready only on a 200; if the child ends, or 10 s pass without a 200, it is
    // stopped and its log reported.
    while (sipOptionsStatus(sipPort_, 200ms, options_.host) != 200) {
        if (!running(sipPid_) || Clock::now() > deadline) {
            if (error)
                *error = "the SIP server did not start:\n" + log("sip");
            terminate(sipPid_);
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string LocalService::endedPart(std::string* program)
{
    const struct {
        pid_t* pid;
        const char* program;
        const char* part;
    } parts[] = {{&webPid_, "web", "the web server (velkor-web-service)"},
                 {&sipPid_, "sip", "the SIP server (kamailio)"},
                 {&farEndPid_, "far-end", "the far end (velkor-far-end)"}};
    // Checks web, SIP and far end in that order and remembers the first one found ended. After
    // that no other part is checked, and the same text is returned until stop() clears it; the
    // text is empty while all run.
    for (const auto& p : parts) {
        std::string how;
        if (ended_.empty() && *p.pid > 0 && !running(*p.pid, &how)) {
            ended_ = std::string(p.part) + " " + how;
            endedProgram_ = p.program;
        }
    }
    if (program)
        *program = endedProgram_;
    return ended_;
}

pid_t LocalService::pid(const std::string& program) const
{
    // -1 for any other name.
    return program == "web" ? webPid_ : program == "sip" ? sipPid_ : program == "far-end" ? farEndPid_ : -1;
}

void LocalService::stopSipServer() { terminate(sipPid_); }

bool LocalService::writeSipAccounts(std::string* error)
{
    // The SIP user's password is the account's password (the client's engine
    // sends it as UTF-8).
    std::ofstream sub(path("db/subscriber"), std::ios::binary);
    sub << "id(int,auto) username(string) domain(string) password(string) ha1(string,null) ha1b(string,null) \n";
    int id = 1;
    for (const auto& a : accounts_)
        sub << id++ << ':' << dbText(a.sipUser) << ":127.0.0.1:" << dbText(gbk::toUtf8(a.password).text) << ":::\n";
    std::ofstream version(path("db/version"), std::ios::binary);
    version << "id(int,auto) table_name(string) table_version(int) \n1:subscriber:7\n";
    // Both files are written before either is checked, so one message covers the whole folder.
    if (!sub.flush() || !version.flush()) {
        if (error)
            *error = "cannot write " + path("db");
        return false;
    }
    return true;
}

std::string LocalService::makePrompt()
{
    // Gives the prompt WAV for the far end, or empty for its beeps. "beeps" asks for beeps, any
    // other value is used as the path, and otherwise a speech synthesizer found in PATH speaks a
    // fixed text into prompt.wav.
    if (options_.prompt == "beeps")
        return {};
    if (!options_.prompt.empty())
        return options_.prompt;
    if (findInPath("espeak-ng").empty())
        return {};
    const std::string wav = path("prompt.wav");
    pid_t pid = spawn({"espeak-ng", "-v", "cmn", "-s", "150", "-w", wav,
                       "您好，这里是本地测试线路。请讲话，您会听到自己的声音。您按的号码键会被记录下来。"},
                      path("far-end.log"), false);
    const auto deadline = Clock::now() + 10s;
    int status = -1;
    // The synthesizer gets 10 s; only an exit with code 0 yields the file.
    while (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            terminate(pid);
            return {};
        }
        std::this_thread::sleep_for(10ms);
    }
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? wav : std::string();
}

void LocalService::stop()
{
    // The remembered ended part is forgotten, so endedPart() after a new start reports afresh.
    ended_.clear();
    endedProgram_.clear();
    // The far end first: its last calls are charged at the web server.
    terminate(farEndPid_);
    terminate(sipPid_);
    terminate(webPid_);
    if (!tempDir_.empty()) {
        // The logs are read before the folder is removed, so log() still returns them after
        // stop(); a second stop() leaves them alone, since tempDir_ is empty by then.
        for (const char* program : {"web", "sip", "far-end"})
            lastLogs_[program] = readFile(path(std::string(program) + ".log"));
        if (!options_.keepTempDir) {
            std::error_code ec;
            fs::remove_all(tempDir_, ec);
        }
    }
    tempDir_.clear();
}

// The web server is reached on loopback whatever host is set, while the SIP server uses host.
std::string LocalService::webBase() const { return "http://127.0.0.1:" + std::to_string(webPort_); }

std::string LocalService::sipServer() const { return options_.host + ":" + std::to_string(sipPort_); }

std::vector<std::string> LocalService::farEndEvents() const
{
    std::vector<std::string> lines;
    // There are no events once the service is stopped.
    if (tempDir_.empty())
        return lines;
    std::istringstream in(readFile(path("far-end-events.log")));
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

std::optional<std::string> LocalService::waitFarEnd(const std::function<bool(const std::string&)>& pred,
                                                    std::chrono::milliseconds timeout) const
{
    // Rereads the whole event file every 20 ms and returns the earliest matching line; a zero
    // timeout checks once.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        for (const auto& l : farEndEvents())
            if (pred(l))
                return l;
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

bool LocalService::waitFarEndLine(const std::string& line, std::chrono::milliseconds timeout) const
{
    return waitFarEnd([&](const std::string& l) { return l == line; }, timeout).has_value();
}

// The path of the N-th recording, whether or not it was written.
std::string LocalService::farEndHeard(int n) const { return path("heard/heard-" + std::to_string(n) + ".wav"); }

std::string LocalService::digitsHeard(int call) const
{
    // The space after the number keeps call 1 from matching the lines of call 12. Lines "call 2
    // dtmf 5" and "call 2 dtmf #" give "5#".
    const std::string prefix = "call " + std::to_string(call) + " dtmf ";
    std::string digits;
    for (const auto& l : farEndEvents())
        if (l.rfind(prefix, 0) == 0 && l.size() > prefix.size())
            digits += l.substr(prefix.size());
    return digits;
}

std::string LocalService::log(const std::string& program) const
{
    // Returns the live log while running, the copy saved by stop() afterwards, and an empty string
    // for a name never logged.
    if (!tempDir_.empty())
        return readFile(path(program + ".log"));
    auto it = lastLogs_.find(program);
    return it == lastLogs_.end() ? std::string() : it->second;
}

std::string LocalService::sanitizerReports() const
{
    std::string out;
    // The SIP server's log is not searched; each line holding "Sanitizer" or "runtime error:" is
    // returned with its program's name.
    for (const char* program : {"web", "far-end"}) {
        std::istringstream in(log(program));
        for (std::string l; std::getline(in, l);)
            if (l.find("Sanitizer") != std::string::npos || l.find("runtime error:") != std::string::npos)
                out += std::string(program) + ": " + l + "\n";
    }
    return out;
}

} // namespace velkor::local
