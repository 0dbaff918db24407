// kill -9 trials of the settings files' save cycles.
//
// For each cycle a helper process (forked from the test, working in a folder of
// its own like the program in its working folder) runs the cycle over and over
// and is killed with SIGKILL at a random moment within its first cycles, 200
// times. After each kill: the file loads, nothing it held is lost, and it is one
// of the byte-exact texts the cycle writes; then the next save (the cycle run
// once by the test) leaves no temporary file in the folder.
#include "settings/settings_files.h"
#include "settings/xml_doc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace velkor::settings;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTrials = 200;

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string CallLine(const std::string& number, const std::string& account)
{
    return "<Call dallnum=\"" + number + "\" userr=\"" + account + "\" lx=\"a\"/>\r\n";
}

std::string AudioLine(const VoiceFlags& f)
{
    return "<audio a11=\"" + std::to_string(f.echoCancellation) + "\" a22=\"" + std::to_string(f.noiseReduction) +
        "\" a33=\"" + std::to_string(f.automaticGain) + "\"/>\r\n";
}

// A history of other accounts' calls, so that a Call.xml save takes a while.
std::string History(int entries)
{
    std::string t;
    for (int i = 0; i < entries; ++i)
        t += CallLine("0" + std::to_string(2100000000 + i), "8001" + std::to_string(i % 7));
    return t;
}

class SaveKills : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/velkor-kills-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
        // The cycles use the bare file names, as the program does.
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(chdir(saved), 0);
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    // Names in the folder other than the settings files: temporary files of saves.
    std::vector<std::string> Strays() const
    {
        std::vector<std::string> names;
        if (DIR* d = opendir(".")) {
            while (const dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != ".." && n != kLoginFile && n != kAudioFile && n != kCallFile)
                    names.push_back(n);
            }
            closedir(d);
        }
        return names;
    }

    struct Tally {
        int trials = 0, tempAfterKill = 0, tempAfterNextSave = 0, broken = 0;
    };

    // Runs `cycle` in a forked helper, kills it at a random moment within about
    // two of its cycles, checks the file with `check` (false: broken), saves once
    // more with `nextSave` and looks for temporary files.
    Tally Trials(const char* what, const std::function<void()>& cycle, const std::function<bool()>& check,
                 const std::function<void()>& nextSave)
    {
        // The length of one cycle in this build and on this machine.
        const auto t0 = Clock::now();
        for (int i = 0; i < 5; ++i)
            cycle();
        const auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0) * 2 / 5;
        std::mt19937 random(12);
        Tally tally;
        for (int trial = 0; trial < kTrials; ++trial) {
            const long delay = std::uniform_int_distribution<long>(0, std::max<long>(1, span.count()))(random);
            const pid_t pid = fork();
            if (pid == 0) {
                for (;;)
                    cycle();
            }
            if (pid < 0) {
                ADD_FAILURE() << "fork failed";
                break;
            }
            usleep(static_cast<useconds_t>(delay));
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            ++tally.trials;
            if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
                ADD_FAILURE() << what << ": the helper ended by itself";
            if (!Strays().empty())
                ++tally.tempAfterKill;
            if (!check()) {
                ++tally.broken;
                ADD_FAILURE() << what << " trial " << trial << " after " << delay << " us: " << Read(file);
            }
            nextSave();
            if (const auto strays = Strays(); !strays.empty()) {
                ++tally.tempAfterNextSave;
                ADD_FAILURE() << what << " trial " << trial << ": left " << strays.front();
            }
            if (!check())
                ADD_FAILURE() << what << " trial " << trial << " after the next save: " << Read(file);
        }
        std::printf("%s: %d kills within %lld us of the start, %d left a temporary file, %d a broken or "
                    "incomplete file; %d temporary files after the next save\n",
                    what, tally.trials, static_cast<long long>(span.count()), tally.tempAfterKill, tally.broken,
                    tally.tempAfterNextSave);
        return tally;
    }

    std::string dir;
    std::string file;
    char saved[4096] = {};
};

} // namespace

// Remembering moves an account to the end of Login.xml: no account may ever be
// missing, and the file is always the three lines of remembered accounts.
TEST_F(SaveKills, RememberingAnAccount)
{
    file = kLoginFile;
    auto entry = [](const std::string& id) {
        return "<User UserID=\"" + id + "\" UserPwd=\"p" + id + "&amp;\" Type=\"2\" Wangluo=\"\"/>\r\n";
    };
    Write(file, "<UserInfo>\r\n" + entry("80010001") + entry("80010002") + entry("80010003") + "</UserInfo>");
    int turn = 0;
    auto remember = [&turn] {
        const std::string id = "8001000" + std::to_string(1 + turn++ % 3);
        rememberLogin(id, "p" + id + "&", true, true);
    };
    auto check = [&] {
        const auto entries = readLoginEntries();
        std::string expected = "<UserInfo>\r\n";
        for (const auto& e : entries)
            expected += entry(e.userId);
        expected += "</UserInfo>";
        int found = 0;
        for (const char* id : {"80010001", "80010002", "80010003"})
            found += std::count_if(entries.begin(), entries.end(), [&](const LoginEntry& e) { return e.userId == id; });
        return entries.size() == 3 && found == 3 && Read(file) == expected;
    };
    const Tally t = Trials("remembering (Login.xml)", remember, check, remember);
    EXPECT_EQ(t.broken, 0);
    EXPECT_EQ(t.tempAfterNextSave, 0);
}

// The audio settings window's Apply: Audio.xml keeps exactly one Dirver.
TEST_F(SaveKills, StoringTheDevices)
{
    file = kAudioFile;
    Write(file, "<Audio>\r\n<Dirver playdev=\"*\" recodev=\"*\"/>\r\n</Audio>");
    int turn = 0;
    auto store = [&turn] {
        if (turn++ % 2)
            storeAudioDevices("Speakers (Example Audio)", "Microphone (Example Audio)");
        else
            storeAudioDevices("Headset", "Headset Microphone");
    };
    auto check = [&] {
        const std::string text = Read(file);
        return text == "<Audio>\r\n<Dirver playdev=\"*\" recodev=\"*\"/>\r\n</Audio>" ||
            text ==
            "<Audio>\r\n<Dirver playdev=\"Speakers (Example Audio)\" recodev=\"Microphone (Example "
            "Audio)\"/>\r\n</Audio>" ||
            text == "<Audio>\r\n<Dirver playdev=\"Headset\" recodev=\"Headset Microphone\"/>\r\n</Audio>";
    };
    const Tally t = Trials("storing the devices (Audio.xml)", store, check, store);
    EXPECT_EQ(t.broken, 0);
    EXPECT_EQ(t.tempAfterNextSave, 0);
}

// Apply's second file: Call.xml keeps its whole history and exactly one audio line.
TEST_F(SaveKills, StoringTheSwitches)
{
    file = kCallFile;
    const std::string history = History(5000);
    const VoiceFlags a{1, 0, 1}, b{0, 1, 0};
    Write(file, "<CallLog>\r\n" + history + AudioLine(a) + "</CallLog>");
    int turn = 0;
    auto store = [&] { storeVoiceFlags(turn++ % 2 ? a : b); };
    auto check = [&] {
        const std::string text = Read(file);
        return text == "<CallLog>\r\n" + history + AudioLine(a) + "</CallLog>" ||
            text == "<CallLog>\r\n" + history + AudioLine(b) + "</CallLog>";
    };
    const Tally t = Trials("storing the switches (Call.xml)", store, check, store);
    EXPECT_EQ(t.broken, 0);
    EXPECT_EQ(t.tempAfterNextSave, 0);
}

// Placing a call adds a history entry in front: entries are never lost.
TEST_F(SaveKills, PlacingCalls)
{
    file = kCallFile;
    const std::string tail = History(5000) + AudioLine({1, 1, 0}) + "</CallLog>";
    Write(file, "<CallLog>\r\n" + tail);
    const std::string mine = CallLine("0123456", "80012345");
    std::size_t known = 0; // entries of the account known to be stored
    auto place = [] { addHistoryEntry("0123456", "80012345"); };
    auto check = [&] {
        const std::size_t n = readHistory("80012345").size();
        std::string expected = "<CallLog>\r\n";
        const std::string text = Read(file);
        // The list shows at most 20; count the lines themselves.
        std::size_t lines = 0;
        for (std::size_t at = 0; (at = text.find(mine, at)) != std::string::npos; at += mine.size())
            ++lines;
        for (std::size_t i = 0; i < lines; ++i)
            expected += mine;
        expected += tail;
        const bool ok = lines >= known && n == std::min<std::size_t>(lines, 20) && text == expected;
        known = lines;
        return ok;
    };
    const Tally t = Trials("placing calls (Call.xml)", place, check, place);
    EXPECT_EQ(t.broken, 0);
    EXPECT_EQ(t.tempAfterNextSave, 0);
    EXPECT_GT(known, static_cast<std::size_t>(kTrials)) << "every next save added one";
}

// Clearing the history (after the history was written back): the file is the
// whole history or the cleared one, with the switches kept.
TEST_F(SaveKills, ClearingTheHistory)
{
    file = kCallFile;
    const std::string full = "<CallLog>\r\n" + History(5000) + AudioLine({0, 1, 1}) + "</CallLog>";
    const std::string cleared = "<CallLog>\r\n" + AudioLine({0, 1, 1}) + "</CallLog>";
    Write(file, full);
    auto writeBack = [&] {
        velkor::CXmlDoc doc;
        doc.SetText(full);
        doc.SaveFile(kCallFile);
    };
    auto cycle = [&] {
        writeBack();
        clearHistory();
    };
    auto check = [&] {
        const std::string text = Read(file);
        return text == full || text == cleared;
    };
    const Tally t = Trials("clearing the history (Call.xml)", cycle, check, writeBack);
    EXPECT_EQ(t.broken, 0);
    EXPECT_EQ(t.tempAfterNextSave, 0);
}

// Two processes saving one file at the same time: each save sweeps the folder,
// and neither ever takes the other's temporary file while it is being written.
TEST_F(SaveKills, TwoSaversNeverTakeEachOthersTemporaryFile)
{
    file = kCallFile;
    const std::string a = "<CallLog>\r\n" + History(2000) + "</CallLog>";
    const std::string b = "<CallLog>\r\n" + History(1000) + "</CallLog>";
    Write(file, a);
    auto saves = [](const std::string& text) {
        velkor::CXmlDoc doc;
        doc.SetText(text);
        int failed = 0;
        for (int i = 0; i < 300; ++i)
            failed += !doc.SaveFile(kCallFile);
        return failed;
    };
    const pid_t pid = fork();
    if (pid == 0)
        _exit(saves(a) == 0 ? 0 : 1);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(saves(b), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other saver failed";
    EXPECT_TRUE(Strays().empty());
    const std::string text = Read(file);
    EXPECT_TRUE(text == a || text == b);
}
