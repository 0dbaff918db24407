#include "platform/ui/shell.h"

#include "platform/ui/seams.h"
#include "platform/ui/text.h"
#include "platform/ui/ui_thread.h"

#include <QFile>
#include <QPointer>
#include <QWidget>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

namespace velkor::ui {

namespace {

// A browser that ran this long before it failed had opened the page.
constexpr std::chrono::seconds kBrowserRan{10};

PageWindow& pageWindow()
{
    static PageWindow w;
    return w;
}

// The variables the program set for itself, with the values it was started with.
struct OwnEnvironment {
    std::mutex mutex;
    std::map<std::string, std::optional<std::string>> started;
};

OwnEnvironment& ownEnvironment()
{
    static OwnEnvironment e;
    return e;
}

} // namespace

bool engineLogsWanted()
{
    const char* v = std::getenv("VELKOR_ENGINE_LOG");
    return v && *v && std::strcmp(v, "0") != 0;
}

void setOwnEnvironment(const char* name, const std::string& value)
{
    OwnEnvironment& e = ownEnvironment();
    std::lock_guard lock(e.mutex);
    if (!e.started.count(name)) {
        const char* was = std::getenv(name);
        e.started[name] = was ? std::optional<std::string>(was) : std::nullopt;
    }
    ::setenv(name, value.c_str(), 1);
}

std::vector<std::string> childEnvironment()
{
    OwnEnvironment& e = ownEnvironment();
    std::lock_guard lock(e.mutex);
    std::vector<std::string> out;
    for (char** v = environ; *v; ++v) {
        const std::string entry = *v;
        if (!e.started.count(entry.substr(0, entry.find('='))))
            out.push_back(entry);
    }
    for (const auto& [name, value] : e.started)
        if (value)
            out.push_back(name + "=" + *value);
    return out;
}

void setPageWindow(PageWindow window) { pageWindow() = std::move(window); }

void openPage(QWidget* owner, const std::string& url)
{
    seams().shellOpen(url, [owner = QPointer<QWidget>(owner), url](bool ok) {
        if (ok || !owner)
            return;
        if (!pageWindow() || !pageWindow()(owner, url))
            std::fprintf(stderr, "velkor: no web browser could open %s\n", url.c_str());
    });
}

void openFolder(const std::string& path)
{
    seams().shellOpen(path, [path](bool ok) {
        if (!ok)
            std::fprintf(stderr, "velkor: no file manager could open the folder %s\n",
                         QFile::encodeName(toQ(path)).constData());
    });
}

void xdgOpen(const std::string& target, std::function<void(bool ok)> done)
{
    const QByteArray arg = QFile::encodeName(toQ(target));
    char program[] = "xdg-open";
    char* argv[] = {program, const_cast<char*>(arg.constData()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // It lists every browser it tries: the terminal hears nothing of it.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!engineLogsWanted()) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own: Ctrl-C in the program's terminal does not reach the browser.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // The browser it starts gets the desktop's settings, not the program's own.
    std::vector<std::string> env = childEnvironment();
    std::vector<char*> envp;
    for (std::string& v : env)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, program, &actions, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        postToUi([done = std::move(done)] { done(false); });
        return;
    }
    // xdg-open may wait for the browser it started; a thread of its own waits
    // for it (and reaps it), however long that takes.
    std::thread([pid, done = std::move(done)]() mutable {
        const auto start = std::chrono::steady_clock::now();
        int status = 0;
        pid_t r;
        while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        const bool ok = (r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
            std::chrono::steady_clock::now() - start >= kBrowserRan;
        postToUi([done = std::move(done), ok] { done(ok); });
    }).detach();
}

} // namespace velkor::ui
