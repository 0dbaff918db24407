/*
 * Runs a private pulseaudio daemon for tests out of a temporary folder, plus a recorder and a
 * player that stream audio through it. The PulseServer constructor builds the folder and a startup
 * script, launches the daemon and points PULSE_SERVER at its socket; the destructor stops it,
 * restores the variable and deletes the folder. The pactl helper runs the command-line client
 * against that socket, and loadModule, unloadModule and findStream build on it. PulseRecorder and
 * PulsePlayer each run one thread with a blocking pa_simple stream, sharing a sample buffer with
 * the test thread under a mutex until the destructor sets stop_ and joins.
 */
#include "tests/support/pulse_server.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// Read by environment() to copy this process's variables for a child.
extern char** environ;

namespace velkor::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Returns the first executable match in PATH order, or an empty string when none exists; empty
// PATH entries are skipped.
std::string findInPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');) {
        const std::string p = d + "/" + program;
        if (!d.empty() && access(p.c_str(), X_OK) == 0)
            return p;
    }
    return {};
}

// The environment with `set` entries replacing (or added to) ours and the
// `drop` names left out.
std::vector<std::string> environment(const std::vector<std::string>& set, const std::vector<std::string>& drop)
{
    // Example: set {"HOME=/tmp/x"} drops our HOME=/root and appends HOME=/tmp/x at the end, while
    // HOMEDIR stays, because the match is on the name plus "=".
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        const bool replaced = std::any_of(set.begin(), set.end(), [&](const std::string& s) {
            return s.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (!replaced && std::find(drop.begin(), drop.end(), name) == drop.end())
            out.push_back(entry);
    }
    out.insert(out.end(), set.begin(), set.end());
    return out;
}

// Starts a program (found in PATH) with stdout into outFd (or the log file)
// and stderr into the log file; it gets SIGTERM if this thread ends first.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int outFd,
            const std::string& logFile)
{
    // No fork happens when the program is missing; callers treat -1 as a failed start.
    const std::string program = findInPath(args[0]);
    if (program.empty())
        return -1;
    // argv and envp are built before fork so the child only calls system functions; envText is a
    // copy because envp needs writable char pointers.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envText = env;
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // O_CLOEXEC keeps the log off other children, while dup2 gives descriptors 1 and 2 copies
    // without that flag, so they survive execve.
    const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The death signal is tied to the forking thread; checking getppid afterwards catches a
        // parent that ended before prctl took effect.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        // The child inherits the forking thread's signal mask; clearing it lets SIGTERM from
        // endProcess reach the daemon.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // When the log cannot be opened the child keeps this process's stdout and stderr.
        if (log >= 0) {
            dup2(outFd >= 0 ? outFd : log, 1);
            dup2(log, 2);
        }
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve fails; the parent sees exit status 127 through waitpid.
        _exit(127);
    }
    // The child holds its own copy of the log descriptor, so the parent's is closed.
    if (log >= 0)
        close(log);
    return pid;
}

// A successful connect means the daemon is listening; a path longer than sun_path is cut short by
// strncpy.
bool socketAnswers(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Sends the signal, polls every 5 ms for up to 3 s, then SIGKILLs and waits; every path reaps the
// child and sets pid to -1, so a second call, as in the destructor after kill(), does nothing.
void endProcess(pid_t& pid, int signal)
{
    if (pid <= 0)
        return;
    kill(pid, signal);
    const auto deadline = Clock::now() + 3s;
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    pid = -1;
}

} // namespace

PulseServer::PulseServer(const std::string& script)
{
    // On each early return error_ explains the failure and no daemon runs; the destructor still
    // removes any folder made.
    if (findInPath("pulseaudio").empty()) {
        error_ = "the program pulseaudio is not installed (Debian package pulseaudio)";
        return;
    }
    // mkdtemp replaces the XXXXXX in place inside tmpl's buffer.
    std::string tmpl = (fs::temp_directory_path() / "velkor-pulse-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        error_ = "cannot make a temporary folder";
        return;
    }
    folder_ = tmpl;
    // Each folder is made owner-only regardless of the umask.
    for (const char* d : {"run", "run/pulse", "state", "config"}) {
        fs::create_directories(folder_ + "/" + d);
        chmod((folder_ + "/" + d).c_str(), 0700);
    }
    const std::string socket = folder_ + "/native";
    address_ = "unix:" + socket;
    // The socket module line comes first, so the caller's script lines run after the native socket
    // exists.
    std::ofstream(folder_ + "/server.pa")
        << "load-module module-native-protocol-unix socket=" << socket << " auth-anonymous=1\n"
        << script << "\n";
    if (!launch())
        return;
    // PULSE_SERVER is saved and replaced only after a successful launch, so a failed start leaves
    // the environment untouched.
    if (const char* previous = std::getenv("PULSE_SERVER")) {
        hadPreviousServer_ = true;
        previousServer_ = previous;
    }
    setenv("PULSE_SERVER", address_.c_str(), 1);
}

PulseServer::~PulseServer()
{
    endProcess(pid_, SIGTERM);
    // Restores PULSE_SERVER only when the constructor set it, that is when launch succeeded and no
    // error was recorded.
    if (!address_.empty() && error_.empty()) {
        if (hadPreviousServer_)
            setenv("PULSE_SERVER", previousServer_.c_str(), 1);
        else
            unsetenv("PULSE_SERVER");
    }
    if (!folder_.empty()) {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
}

// SIGKILL mimics a crash; restart() brings a new daemon up on the same socket path.
void PulseServer::kill() { endProcess(pid_, SIGKILL); }

bool PulseServer::launch()
{
    const std::string socket = folder_ + "/native";
    ::unlink(socket.c_str()); // a killed server's
    // Nothing of the user's session: no session bus, no real-time scheduling
    // request, no autospawned neighbour; its files in its own folder only.
    const auto env =
        environment({"HOME=" + folder_, "XDG_RUNTIME_DIR=" + folder_ + "/run", "XDG_CONFIG_HOME=" + folder_ + "/config",
                     "XDG_STATE_HOME=" + folder_ + "/state", "PULSE_RUNTIME_PATH=" + folder_ + "/run/pulse",
                     "PULSE_STATE_PATH=" + folder_ + "/state"},
                    {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"});
    // -n skips the default startup script so only server.pa is loaded; --exit-idle-time=-1 keeps
    // the daemon running with no clients.
    pid_ = spawn({"pulseaudio", "-n", "-F", folder_ + "/server.pa", "--daemonize=no", "--exit-idle-time=-1",
                  "--use-pid-file=no", "--disable-shm=yes", "--realtime=no", "--high-priority=no",
                  "--log-target=stderr", "--log-level=notice"},
                 env, -1, folder_ + "/server.log");
    const auto deadline = Clock::now() + 10s;
    while (!socketAnswers(socket)) {
        int status = 0;
        // waitpid returning pid_ means the daemon already exited, and also reaps it; pid_ <= 0
        // means spawn failed.
        if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "pulseaudio ended at its start:\n" + log();
            return false;
        }
        if (Clock::now() > deadline) {
            endProcess(pid_, SIGTERM);
            error_ = "pulseaudio did not open its socket within 10 s:\n" + log();
            return false;
        }
        // Polls every 10 ms until the socket answers or the 10 s deadline passes.
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool PulseServer::restart()
{
    // The old daemon is reaped before the relaunch, which unlinks its socket and waits for the new
    // one.
    endProcess(pid_, SIGKILL);
    return launch();
}

std::string PulseServer::log() const
{
    std::stringstream ss;
    // Gives the whole daemon log, or an empty text when the file does not exist.
    ss << std::ifstream(folder_ + "/server.log").rdbuf();
    return ss.str();
}

std::optional<std::string> PulseServer::pactl(const std::vector<std::string>& args) const
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return std::nullopt;
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    // LC_ALL=C keeps pactl's labels untranslated, which findStream's parsing relies on.
    pid_t pid = spawn(argv, environment({"PULSE_SERVER=" + address_, "LC_ALL=C"}, {}), out[1], folder_ + "/pactl.log");
    // Closing the parent's write end lets read see end-of-file once pactl exits; reading to the
    // end before waitpid means a full pipe cannot block the child.
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    // Returns nullopt when spawn failed, pactl was killed by a signal or exited nonzero.
    if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return text;
}

int PulseServer::loadModule(const std::string& name, const std::string& arguments) const
{
    std::vector<std::string> args = {"load-module", name};
    // Arguments are given as one text; pactl takes them as separate words,
    // and a quoted value may hold spaces.
    std::string current;
    // Example: `sink_name=a device.description="A B"` yields the words sink_name=a and
    // device.description="A B"; the quotes stay in the word.
    bool quoted = false;
    for (char c : arguments) {
        if (c == '"')
            quoted = !quoted;
        if (c == ' ' && !quoted) {
            if (!current.empty())
                args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        args.push_back(current);
    const auto out = pactl(args);
    // pactl prints the new module's index, which atoi reads; -1 when pactl failed.
    return out ? std::atoi(out->c_str()) : -1;
}

bool PulseServer::unloadModule(int index) const { return pactl({"unload-module", std::to_string(index)}).has_value(); }

std::optional<PulseServer::StreamInfo> PulseServer::findStream(bool playback, const std::string& key,
                                                               const std::string& value) const
{
    // The long listing gives stream blocks; the short device listing maps a device index in its
    // first column to its name in the second.
    const auto list = pactl({"list", playback ? "sink-inputs" : "source-outputs"});
    const auto devices = pactl({"list", "short", playback ? "sinks" : "sources"});
    if (!list || !devices)
        return std::nullopt;
    // Blocks start with "Sink Input #N" / "Source Output #N"; fields are "\tKey: value".
    std::istringstream in(*list);
    StreamInfo current;
    std::string deviceIndex;
    bool matched = false;
    // Called at each block start and at the end, so the first matching block is returned, with its
    // device index resolved to a name.
    auto finish = [&]() -> std::optional<StreamInfo> {
        if (!matched || current.index < 0)
            return std::nullopt;
        std::istringstream rows(*devices);
        for (std::string row; std::getline(rows, row);) {
            std::istringstream cols(row);
            std::string idx, name;
            cols >> idx >> name;
            if (idx == deviceIndex)
                current.device = name;
        }
        return current;
    };
    // Example: "Sink Input #7", then "\tSink: 2" and "\t\tmedia.name = \"player\"", with key
    // media.name and value player, gives index 7 and the name on the row starting with 2.
    for (std::string line; std::getline(in, line);) {
        const size_t hash = line.find('#');
        if (!line.empty() && line[0] != '\t' && hash != std::string::npos) {
            if (auto found = finish())
                return found;
            current = StreamInfo{};
            current.index = std::atoi(line.c_str() + hash + 1);
            deviceIndex.clear();
            matched = false;
            continue;
        }
        // "\tKey: value", or a property "\t\tkey = "value"".
        size_t colon = line.find(": ");
        size_t skip = 2;
        // A property value may itself hold ": ", so whichever separator appears first in the line
        // decides the split.
        if (colon == std::string::npos || line.find(" = ") < colon) {
            colon = line.find(" = ");
            skip = 3;
        }
        if (colon == std::string::npos)
            continue;
        // The key starts after the tab or space indentation.
        size_t start = line.find_first_not_of(" \t");
        const std::string k = line.substr(start, colon - start);
        const std::string v = line.substr(colon + skip);
        if (k == (playback ? "Sink" : "Source"))
            deviceIndex = v;
        if (k == key && (v == value || v == "\"" + value + "\""))
            matched = true;
    }
    return finish();
}

// ---- recorder ---------------------------------------------------------------------

PulseRecorder::PulseRecorder(const PulseServer& server, const std::string& source, int rate) : rate_(rate)
{
    const std::string address = server.address();
    thread_ = std::thread([this, address, source] {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(rate_), 1};
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        // fragsize is in bytes: rate/50 samples of 2 bytes is 20 ms, so 320 bytes at 8000 Hz.
        attr.fragsize = static_cast<uint32_t>(rate_ / 50 * 2); // 20 ms
        int err = 0;
        pa_simple* s = pa_simple_new(address.c_str(), "velkor-test", PA_STREAM_RECORD, source.c_str(), "recorder",
                                     &spec, nullptr, &attr, &err);
        if (!s)
            return;
        // Stays false when the stream cannot be opened; the thread then ends without recording.
        connected_ = true;
        // Each read blocks until 10 ms of audio fills the buffer, 80 samples at 8000 Hz; stop_ is
        // checked between reads.
        std::vector<int16_t> buf(static_cast<size_t>(rate_ / 100)); // 10 ms
        while (!stop_) {
            if (pa_simple_read(s, buf.data(), buf.size() * 2, &err) < 0)
                break;
            std::lock_guard lock(mutex_);
            samples_.insert(samples_.end(), buf.begin(), buf.end());
        }
        pa_simple_free(s);
    });
}

PulseRecorder::~PulseRecorder()
{
    stop_ = true;
    thread_.join();
}

std::vector<int16_t> PulseRecorder::samples() const
{
    std::lock_guard lock(mutex_);
    return samples_;
}

std::vector<int16_t> PulseRecorder::last(std::chrono::milliseconds span) const
{
    std::lock_guard lock(mutex_);
    // Example: 100 ms at 8000 Hz asks for 800 samples, fewer when less has been recorded.
    const size_t n = std::min(samples_.size(), static_cast<size_t>(span.count() * rate_ / 1000));
    return std::vector<int16_t>(samples_.end() - static_cast<std::ptrdiff_t>(n), samples_.end());
}

bool PulseRecorder::waitFor(std::chrono::milliseconds span, std::chrono::milliseconds timeout) const
{
    size_t target;
    {
        std::lock_guard lock(mutex_);
        // The target counts from what is already recorded, so this waits for span of new audio,
        // polling every 10 ms, and returns false at the timeout.
        target = samples_.size() + static_cast<size_t>(span.count() * rate_ / 1000);
    }
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        {
            std::lock_guard lock(mutex_);
            if (samples_.size() >= target)
                return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// ---- player -----------------------------------------------------------------------

PulsePlayer::PulsePlayer(const PulseServer& server, const std::string& sink, std::vector<int16_t> samples, int rate,
                         bool loop)
    : rate_(rate),
      loop_(loop),
      samples_(std::move(samples))
{
    const std::string address = server.address();
    thread_ = std::thread([this, address, sink] {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(rate_), 1};
        pa_buffer_attr attr;
        attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
        // tlength is in bytes: rate/20 samples of 2 bytes is 50 ms of buffered audio.
        attr.tlength = static_cast<uint32_t>(rate_ / 20 * 2); // 50 ms: a replacement is heard soon
        int err = 0;
        pa_simple* s = pa_simple_new(address.c_str(), "velkor-test", PA_STREAM_PLAYBACK, sink.c_str(), "player", &spec,
                                     nullptr, &attr, &err);
        if (!s)
            return;
        connected_ = true;
        std::vector<int16_t> chunk(static_cast<size_t>(rate_ / 100)); // 10 ms
        while (!stop_) {
            {
                std::lock_guard lock(mutex_);
                for (auto& v : chunk) {
                    // A looping player wraps to the start; otherwise, or when samples are empty,
                    // it writes silence after the end so the stream keeps being fed.
                    if (position_ >= samples_.size() && loop_ && !samples_.empty())
                        position_ = 0;
                    v = position_ < samples_.size() ? samples_[position_++] : int16_t{0};
                }
            }
            if (pa_simple_write(s, chunk.data(), chunk.size() * 2, &err) < 0)
                break;
        }
        pa_simple_free(s);
    });
}

PulsePlayer::~PulsePlayer()
{
    stop_ = true;
    thread_.join();
}

void PulsePlayer::replace(std::vector<int16_t> samples)
{
    // Playback restarts from the first new sample at the next chunk, heard after the audio the
    // server has already buffered.
    std::lock_guard lock(mutex_);
    samples_ = std::move(samples);
    position_ = 0;
}

} // namespace velkor::test
