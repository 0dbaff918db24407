// The production shell: xdg-open started with the target, its chatter kept off
// the terminal, its failure reported back on the UI thread. A stand-in
// xdg-open on PATH plays the desktop.
#include "platform/ui/shell.h"
#include "tests/support/wait.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

using namespace velkor;

namespace {

struct Shell : ::testing::Test {
    QTemporaryDir dir;
    std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";

    // An xdg-open that writes its argument down, talks on both outputs and exits with code.
    void desktop(int code)
    {
        const std::string script = dir.path().toStdString() + "/xdg-open";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "printf '%s\\n' \"$1\" > \"$(dirname \"$0\")/opened\"\n"
                                 "echo 'xdg-open: trying www-browser' >&2\n"
                                 "echo 'some browser chatter'\n"
                                 "exit "
                              << code << "\n";
        ::chmod(script.c_str(), 0755);
        ::setenv("PATH", (dir.path().toStdString() + ":" + savedPath).c_str(), 1);
    }
    void TearDown() override
    {
        ::setenv("PATH", savedPath.c_str(), 1);
        ::unsetenv("VELKOR_ENGINE_LOG");
    }
    std::string opened() const
    {
        std::stringstream ss;
        ss << std::ifstream(dir.path().toStdString() + "/opened").rdbuf();
        return ss.str();
    }
    // Runs xdgOpen and waits for its answer on this (the UI) thread.
    std::optional<bool> open(const std::string& target)
    {
        std::optional<bool> answer;
        ui::xdgOpen(target, [&answer](bool ok) { answer = ok; });
        EXPECT_FALSE(answer.has_value()) << "the answer comes later";
        test::waitFor([&] { return answer.has_value(); });
        return answer;
    }
};

} // namespace

TEST_F(Shell, ADesktopWithoutABrowserIsReportedAndItsChatterStaysOffTheTerminal)
{
    desktop(3); // xdg-open's "no method available"
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const auto answer = open("http://127.0.0.1:1/acct.php");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(*answer);
    EXPECT_EQ(opened(), "http://127.0.0.1:1/acct.php\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
}

TEST_F(Shell, ABrowserThatOpensThePageIsSuccessAndAFolderPathArrivesInUtf8)
{
    desktop(0);
    EXPECT_EQ(open("/tmp/\xC2\xBC\xD2\xF4"), std::optional<bool>(true)); // "/tmp/录音" in GBK
    EXPECT_EQ(opened(), "/tmp/录音\n");
}

TEST_F(Shell, TheEngineLogVariableLetsTheChatterThrough)
{
    desktop(3);
    ::setenv("VELKOR_ENGINE_LOG", "1", 1);
    EXPECT_TRUE(ui::engineLogsWanted());
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    open("http://127.0.0.1:1/");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "xdg-open: trying www-browser\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "some browser chatter\n");
    ::setenv("VELKOR_ENGINE_LOG", "0", 1);
    EXPECT_FALSE(ui::engineLogsWanted());
}

TEST_F(Shell, NoXdgOpenAtAllIsAFailureToo)
{
    ::setenv("PATH", dir.path().toStdString().c_str(), 1); // an empty folder
    EXPECT_EQ(open("http://127.0.0.1:1/"), std::optional<bool>(false));
}

TEST_F(Shell, TheBrowserGetsTheDesktopsEnvironmentNotTheProgramsOwnSettings)
{
    // An xdg-open that writes down what it was given.
    const std::string script = dir.path().toStdString() + "/xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                             "printf '%s|%s|%s\\n' \"${QT_XCB_GL_INTEGRATION-unset}\" "
                             "\"${QTWEBENGINE_CHROMIUM_FLAGS-unset}\" \"${VELKOR_TEST_KEPT-unset}\" "
                             "> \"$(dirname \"$0\")/opened\"\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", (dir.path().toStdString() + ":" + savedPath).c_str(), 1);
    ::unsetenv("QT_XCB_GL_INTEGRATION");
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--user-flag", 1);
    ::setenv("VELKOR_TEST_KEPT", "kept", 1);

    // The program's own settings: one new variable, one changed, one changed twice.
    ui::setOwnEnvironment("QT_XCB_GL_INTEGRATION", "none");
    ui::setOwnEnvironment("QTWEBENGINE_CHROMIUM_FLAGS", "--single-process --user-flag");
    ui::setOwnEnvironment("QTWEBENGINE_CHROMIUM_FLAGS", "--single-process --user-flag --log-level=3");
    EXPECT_STREQ(std::getenv("QT_XCB_GL_INTEGRATION"), "none") << "the program itself sees its settings";
    EXPECT_STREQ(std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"), "--single-process --user-flag --log-level=3");

    EXPECT_EQ(open("http://127.0.0.1:1/"), std::optional<bool>(true));
    EXPECT_EQ(opened(), "unset|--user-flag|kept\n");
}
