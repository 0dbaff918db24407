// The program itself on an X display (Xvfb), driven with xdotool's key presses
// as a user drives it, against the local service: the login window, the main
// window's number box, Enter, the far end's ring. What the program prints on
// the way is looked at too: a normal run prints nothing.
#include "tests/local-service/service_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace velkor::local;
using namespace velkor::local::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The service with its web server on the port of the address built into the
// program (the program has no other way to be told it).
LocalServiceOptions atTheProgramsAddress()
{
    LocalServiceOptions o = testOptions();
    const std::string base = VELKOR_SERVICE_BASE_DEFAULT; // http://127.0.0.1:PORT
    o.webPort = std::stoi(base.substr(base.rfind(':') + 1));
    return o;
}

// Runs a program with arguments and the extra environment; its process (group) id.
pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& dir,
            const fs::path& out, const fs::path& err)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        for (const auto& v : env)
            ::putenv(const_cast<char*>(v.c_str()));
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

void stopGroup(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(-pid, SIGTERM);
    for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(50ms);
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

class DesktopSession : public LocalServiceTest {
protected:
    DesktopSession() : LocalServiceTest(atTheProgramsAddress()) {}

    void SetUp() override
    {
        LocalServiceTest::SetUp();
        if (HasFatalFailure())
            return;
        std::string t = (fs::temp_directory_path() / "velkor-desktop-XXXXXX").string();
        scratch_ = ::mkdtemp(t.data());
        fs::create_directory(scratch_ / "runtime");
        fs::permissions(scratch_ / "runtime", fs::perms::owner_all);

        // An X display of our own: Xvfb writes its number once it is ready.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t x = ::fork();
        if (x == 0) {
            ::setpgid(0, 0);
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                     nullptr);
            ::_exit(127);
        }
        xvfb_ = x;
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start (package xvfb)";
        display_ = ":" + number;
    }
    void TearDown() override
    {
        stopGroup(program_);
        stopGroup(xvfb_);
        std::error_code ec;
        if (!scratch_.empty())
            fs::remove_all(scratch_, ec);
        LocalServiceTest::TearDown();
    }

    // xdotool with its arguments on the test's display; its output, trimmed.
    std::string xdo(const std::string& args)
    {
        const std::string cmd = "DISPLAY=" + display_ + " timeout 20 xdotool " + args + " 2>/dev/null";
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[256];
            while (std::fgets(buf, sizeof buf, p))
                out += buf;
            ::pclose(p);
        }
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        return out;
    }
    // The visible windows with this caption.
    std::vector<std::string> windows(const std::string& caption)
    {
        std::istringstream ids(xdo("search --onlyvisible --name '^" + caption + "$'"));
        std::vector<std::string> out;
        for (std::string id; ids >> id;)
            out.push_back(id);
        return out;
    }
    template <class Cond> bool waitFor(Cond cond, std::chrono::seconds bound)
    {
        for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
            if (cond())
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return cond();
    }
    bool programRunning() { return program_ > 0 && ::waitpid(program_, nullptr, WNOHANG) == 0; }

    void startProgram(const fs::path& folder)
    {
        // On the test's display, whatever platform the test itself runs on (offscreen).
        program_ =
            start({VELKOR_PROGRAM},
                  {"DISPLAY=" + display_, "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + (scratch_ / "runtime").string()},
                  folder, scratch_ / "stdout", scratch_ / "stderr");
    }
    std::string programErrors() { return readFile(scratch_ / "stderr"); }

    fs::path scratch_;
    std::string display_;
    pid_t xvfb_ = -1;
    pid_t program_ = -1;
};

} // namespace

TEST_F(DesktopSession, TheNumberTypedOnTheKeyboardIsTheNumberDialled)
{
    WorkingFolder folder;
    {
        std::ofstream(folder.path() / "Call.xml", std::ios::binary)
            << "<CallLog>\r\n<Call dallnum=\"0123456\" userr=\"demo1001\" lx=\"a\"/>\r\n"
               "<audio a11=\"0\" a22=\"0\" a33=\"0\"/>\r\n</CallLog>";
    }
    startProgram(folder.path());
    const std::string caption = "Velkor1\\.10";
    ASSERT_TRUE(waitFor([&] { return !windows(caption).empty() || !programRunning(); }, 30s))
        << "no login window; the display's windows: " << xdo("search --onlyvisible --name . getwindowname %@")
        << "\nthe program's errors: " << programErrors();
    ASSERT_TRUE(programRunning()) << "the program ended (another copy running?): " << programErrors();
    const std::string loginWindow = windows(caption).front();

    // The login window as a user meets it: the account box has the focus.
    xdo("windowfocus --sync " + loginWindow);
    xdo("type --delay 40 demo1001");
    xdo("key Tab");
    xdo("type --delay 40 1234");
    xdo("key Tab Tab Tab space"); // past the two check boxes to the login button

    std::string mainWindow;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto& w : windows(caption))
                if (w != loginWindow)
                    mainWindow = w;
            return !mainWindow.empty();
        },
        30s))
        << "no main window; the program wrote: " << programErrors();

    // The number box has the focus: 0123, the beginning of the history's 0123456.
    xdo("windowfocus --sync " + mainWindow);
    xdo("type --delay 60 0123");
    // Enter until the line is registered (before, the guard's box answers and is closed).
    bool rang = false;
    for (int attempt = 0; attempt < 40 && !rang; ++attempt) {
        xdo("key --window " + mainWindow + " Return");
        rang = service.waitFarEnd([](const std::string& l) { return l.rfind("call 1 incoming", 0) == 0; }, 700ms)
                   .has_value();
        if (!rang)
            for (const auto& box : windows("警告!"))
                xdo("windowfocus --sync " + box + " key Return");
    }
    ASSERT_TRUE(rang) << "no call reached the far end; the program wrote: " << programErrors();
    EXPECT_TRUE(service.waitFarEndLine("call 1 incoming from 7001 to 0123", 1s)) << service.farEndEvents().front();
    EXPECT_EQ(readFile(folder.path() / "Call.xml").rfind("<CallLog>\r\n<Call dallnum=\"0123\" userr=\"demo1001\"", 0),
              0u)
        << readFile(folder.path() / "Call.xml");
    EXPECT_TRUE(service.waitFarEndLine("call 1 answered", 10s));

    // Nothing but real problems on the terminal: the web engine's reports, its
    // Chromium log and xdg-open stay quiet.
    EXPECT_EQ(programErrors(), "");
    EXPECT_EQ(readFile(scratch_ / "stdout"), "");
}
