// The local service's launcher as a user runs it: a part that dies is told and
// the rest are stopped. (Taken ports: test_calls.cpp, LocalServiceStart.)
#include "tools/local-service/local_service.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace velkor::local;
using namespace std::chrono_literals;

namespace {

// Reads the Linux /proc list of children for the process's main thread; the list is empty if the
// process has gone.
std::vector<pid_t> childrenOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> out;
    for (pid_t c; in >> c;)
        out.push_back(c);
    return out;
}

// comm is the kernel's short process name, cut to 15 characters, so the caller matches it by
// prefix rather than by the full program name.
std::string comm(pid_t pid)
{
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return name;
}

// Signal 0 only tests whether the process exists. A zombie still exists, so this is true only once
// the process has been reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0; }

} // namespace

TEST(LocalServiceLauncher, APartThatDiesIsToldAndTheRestAreStopped)
{
    const std::string launcher = std::string(VELKOR_LOCAL_SERVICE_BIN) + "/velkor-local-service";
    int out[2], err[2];
    // O_CLOEXEC keeps the pipes out of the processes the launcher itself starts; dup2 clears the
    // flag on the copies placed at descriptors 1 and 2.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const std::string config = std::string(std::getenv("VELKOR_SOURCE_DIR")) + "/tools/local-service";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execl(launcher.c_str(), launcher.c_str(), "--web-port", "0", "--sip-port", "0", "--far-end-port", "0",
                "--far-end-rtp-port", "0", "--prompt", "beeps", "--config-dir", config.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // Reads what the launcher writes until `until` appears or it ends.
    std::string stdoutText, stderrText;
    // Polls both pipes for at most 100 ms at a time and appends whatever arrives to the matching
    // text, stopping as soon as `until` shows up in either stream or the bound passes.
    auto readUntil = [&](const std::string& until, std::chrono::seconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (stdoutText.find(until) == std::string::npos && stderrText.find(until) == std::string::npos &&
               std::chrono::steady_clock::now() < end) {
            pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0)
                continue;
            char buf[4096];
            for (int i = 0; i < 2; ++i)
                if (p[i].revents & (POLLIN | POLLHUP)) {
                    const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                    if (n > 0)
                        (i == 0 ? stdoutText : stderrText).append(buf, static_cast<size_t>(n));
                }
        }
    };
    readUntil("is running", 30s);
    ASSERT_NE(stdoutText.find("is running"), std::string::npos) << stdoutText << stderrText;

    pid_t web = -1;
    std::vector<pid_t> others;
    for (pid_t c : childrenOf(pid))
        (comm(c).rfind("velkor-web", 0) == 0 ? web : others.emplace_back(c)) = c;
    ASSERT_GT(web, 0);
    // Exactly three children are expected: the web server plus these two.
    ASSERT_EQ(others.size(), 2u) << "the SIP server and the far end";
    ::kill(web, SIGKILL);

    readUntil("Velkor local service stopped.", 20s);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The launcher must end with exit status 1, not by a signal, once one of its parts has died.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(stderrText.find("velkor-local-service: the web server (velkor-web-service) was killed by signal 9; "
                              "stopping the rest."),
              std::string::npos)
        << stderrText;
    for (pid_t o : others)
        EXPECT_TRUE(gone(o)) << o << " " << comm(o);
    EXPECT_TRUE(gone(web)) << "reaped, not left a zombie";
    ::close(out[0]);
    ::close(err[0]);
}
