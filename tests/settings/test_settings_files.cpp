/*
 * Tests the settings functions that keep remembered logins, audio device choices, call history and
 * voice switches in small XML files. Each test writes real files in a fresh temporary folder and
 * compares the exact bytes afterwards. The fixture makes the folder and the three paths, and
 * removes the folder when the test ends. Write and Read move raw bytes, so line endings and
 * encodings are checked unchanged. TwoCycles performs the remove-then-append edit with plain
 * CXmlDoc calls, as two separate load/save rounds, and the tests require each settings function to
 * produce those same bytes.
 */
#include "platform/gbk.h"
#include "settings/settings_files.h"
#include "settings/xml_doc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace velkor::settings;

namespace {

class SettingsFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array.
        // A null return fails SetUp through ASSERT_NE, before any path is built.
        char tmpl[] = "/tmp/velkor-settings-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Only the paths are built here and no file is created, so tests that expect a missing
        // file get one unless they write it first.
        login = dir + "/Login.xml";
        audio = dir + "/Audio.xml";
        call = dir + "/Call.xml";
    }
    // The folder is removed recursively through the shell, and the single quotes make the path one
    // word to it.
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    static void Write(const std::string& path, const std::string& bytes)
    {
        // The temporary ofstream is flushed and closed at the end of this statement, so the bytes
        // are on disk before the function under test opens the file.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        // Copies the whole file through its buffer. A file that cannot be opened leaves the stream
        // empty, so the result is "".
        ss << in.rdbuf();
        return ss.str();
    }
    // F_OK asks only whether the path exists, not whether it can be read.
    static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
    std::string dir, login, audio, call;
};

const std::string kZhong = "\xD6\xD0"; // 中 in GBK

// The remove-then-add of old, in two cycles of two loads and two saves, written
// out in document operations: the reference for the bytes of the one-cycle form.
void TwoCycles(const std::string& file, const char* child, const char* key, const std::string& value,
               const std::vector<std::pair<const char*, std::string>>& attributes)
{
    // First round: load, step to the root and scan its children with the given name. A null key
    // takes the first such child; otherwise the first whose key attribute equals value is taken.
    // That one child is removed and the file is saved at once. The break ensures at most one child
    // goes per call.
    velkor::CXmlDoc doc;
    if (doc.LoadFile(file)) {
        doc.RewindMain();
        doc.FindNextElement();
        while (doc.FindNextChild(child)) {
            if (!key || doc.GetChildAttribute(key) == value) {
                doc.RemoveChild();
                doc.SaveFile(file);
                break;
            }
        }
    }
    // Second round reloads from disk, so the append works on the text just saved. An empty
    // attribute list means remove only, as for save type "3", and a failed load stops here without
    // writing.
    if (attributes.empty() || !doc.LoadFile(file))
        return;
    doc.RewindMain();
    doc.FindNextElement();
    // EnterElement makes the root the parent, so AppendElement adds the new element as its last
    // child. If the append or any SetAttribute is refused, the function returns before saving, so
    // only the first round's removal reaches the file.
    doc.EnterElement();
    if (!doc.AppendElement(child))
        return;
    for (const auto& [name, v] : attributes)
        if (!doc.SetAttribute(name, v))
            return;
    doc.LeaveElement();
    doc.SaveFile(file);
}

} // namespace

// ---------------------------------------------------------------------------
// Login.xml

TEST_F(SettingsFiles, FirstRememberedLoginGivesTheThreeLines)
{
    // Both installed forms of an empty root must give the same three lines: the root is opened up
    // and \r\n is placed around the new child.
    for (const char* installed : {"<UserInfo/>", "<UserInfo></UserInfo>"}) {
        Write(login, installed);
        // The password holds all five characters that need escaping. The file stores them escaped,
        // quotes included, and readLoginEntries returns them decoded. Checking both boxes gives
        // Type "2".
        EXPECT_TRUE(rememberLogin("80012345", "p<&>\"'w", true, true, {}, login));
        EXPECT_EQ(Read(login),
                  "<UserInfo>\r\n"
                  "<User UserID=\"80012345\" UserPwd=\"p&lt;&amp;&gt;&quot;&apos;w\" Type=\"2\" Wangluo=\"\"/>\r\n"
                  "</UserInfo>")
            << installed;
        const auto entries = readLoginEntries(login);
        ASSERT_EQ(entries.size(), 1u);
        // The entry's fields follow the attribute order of the line: UserID, UserPwd, Type,
        // Wangluo.
        EXPECT_EQ(entries[0], (LoginEntry{"80012345", "p<&>\"'w", "2", ""}));
    }
    // Another account with save type "1" goes before the end tag, without its password.
    EXPECT_TRUE(rememberLogin("80099999", "secret", true, false, {}, login));
    EXPECT_EQ(Read(login),
              "<UserInfo>\r\n"
              "<User UserID=\"80012345\" UserPwd=\"p&lt;&amp;&gt;&quot;&apos;w\" Type=\"2\" Wangluo=\"\"/>\r\n"
              "<User UserID=\"80099999\" UserPwd=\"\" Type=\"1\" Wangluo=\"\"/>\r\n"
              "</UserInfo>");
    // ASSERT stops before the mode check if stat fails. Masking with 0777 keeps only the
    // permission bits, which must be exactly owner read/write.
    struct stat st {};
    ASSERT_EQ(stat(login.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds passwords";
}

TEST_F(SettingsFiles, LoginAgainMovesToTheEndAndUncheckedForgets)
{
    Write(login,
          "<UserInfo>\r\n<User UserID=\"A\" UserPwd=\"pa\" Type=\"2\" Wangluo=\"\"/>\r\n"
          "<User UserID=\"B\" UserPwd=\"\" Type=\"1\" Wangluo=\"\"/>\r\n</UserInfo>");
    // Remembering a known account removes its old line and appends a new one, so the latest login
    // is always last. The account box lists accounts in file order, hence B then A.
    EXPECT_TRUE(rememberLogin("A", "pa2", true, true, {}, login));
    EXPECT_EQ(Read(login),
              "<UserInfo>\r\n<User UserID=\"B\" UserPwd=\"\" Type=\"1\" Wangluo=\"\"/>\r\n"
              "<User UserID=\"A\" UserPwd=\"pa2\" Type=\"2\" Wangluo=\"\"/>\r\n</UserInfo>");
    EXPECT_EQ(readAccountBox(login).items, (std::vector<std::string>{"B", "A"}));

    // Leaving save-account unchecked gives type "3": B's line is removed and nothing is added. The
    // call returns false even though the file was rewritten.
    EXPECT_FALSE(rememberLogin("B", "x", false, false, {}, login));
    EXPECT_EQ(Read(login), "<UserInfo>\r\n<User UserID=\"A\" UserPwd=\"pa2\" Type=\"2\" Wangluo=\"\"/>\r\n</UserInfo>");
}

// Remembering an account, storing the devices and storing the switches each load
// once and save once, and write the bytes the two cycles of old wrote.
TEST_F(SettingsFiles, RemoveThenAddCyclesWriteWhatTwoCyclesWrote)
{
    // The installed files cover both empty roots, duplicates, text among children, a declaration
    // with another root name and an unquoted value, multi-byte UTF-8 content, a byte-order mark, a
    // second root (ill formed), and an empty file.
    const std::string loginFiles[] = {
        "<UserInfo/>",
        "<UserInfo></UserInfo>",
        "<UserInfo>\r\n<User UserID=\"A\" UserPwd=\"pa\" Type=\"2\" Wangluo=\"\"/>\r\n"
        "<User UserID=\"B\" UserPwd=\"\" Type=\"1\" Wangluo=\"\"/>\r\n</UserInfo>",
        "<UserInfo><User UserID=\"A\" Type=\"1\"/><User UserID=\"A\" Type=\"2\"/>text<User "
        "UserID=\"B\"/></UserInfo>\r\n",
        "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<!-- c -->\r\n<Accounts>\r\n  <User UserID=\"A\" "
        "UserPwd='\xD6\xD0' "
        "Type=2/>\r\n  <User UserID=\"\xD6\xD0\"/>\r\n</Accounts>\r\n",
        "<UserInfo>\r\n<User UserID=\"\xE4\xB8\xAD\" UserPwd=\"\xF0\x9F\x98\x80\" Type=\"2\"/>\r\n</UserInfo>",
        "\xEF\xBB\xBF<UserInfo>\r\n<User UserID=\"A\"/>\r\n</UserInfo>",
        "<UserInfo><User UserID=\"A\"/></UserInfo><extra/>", // not well formed: nothing written
        "",
    };
    // The logins cover escaping, type "1", type "3" for a present and an absent account, a GBK
    // account, and a password ending in a lead byte, which SetAttribute refuses.
    struct Login {
        std::string account, password;
        bool saveAccount, savePassword;
    } logins[] = {
        {"A", "p<&>\"'", true, true},
        {"B", "secret", true, false},
        {"A", "x", false, false},
        {"Z", "z", false, false},
        {kZhong, kZhong, true, true},
        {"A", "ends in a lead byte \xD6", true, true}, // refused: the removal alone is saved
    };
    const std::string reference = dir + "/reference.xml";
    for (const auto& installed : loginFiles) {
        for (const auto& l : logins) {
            // 9 installed files times 6 logins give 54 runs; the trace names the file and login of
            // a failing run.
            SCOPED_TRACE(installed + " / " + l.account + " " + l.password);
            Write(login, installed);
            // Both files restart from the same bytes on every run, so no run depends on an earlier
            // one.
            Write(reference, installed);
            rememberLogin(l.account, l.password, l.saveAccount, l.savePassword, {}, login);
            const std::string type = saveTypeFor(l.saveAccount, l.savePassword);
            // The expected attributes follow from the save type: none for "3" (remove only), a
            // password only for "2", and an empty Wangluo always.
            TwoCycles(reference, "User", "UserID", l.account,
                      type == "3"
                          ? std::vector<std::pair<const char*, std::string>>{}
                          : std::vector<std::pair<const char*, std::string>>{{"UserID", l.account},
                                                                             {"UserPwd", type == "2" ? l.password : ""},
                                                                             {"Type", type},
                                                                             {"Wangluo", ""}});
            // Comparing whole files also covers the runs where neither side writes anything.
            EXPECT_EQ(Read(login), Read(reference));
        }
    }

    const std::string audioFiles[] = {
        "<Audio>\r\n<Dirver playdev=\"*\" recodev=\"*\"/>\r\n</Audio>",
        "<Audio/>",
        "<Audio>\r\n<Dirver playdev=\"A\" recodev=\"a\"/>\r\n<Dirver playdev=\"B\" recodev=\"\"/>\r\n</Audio>\r\n",
        "<Devices><!-- x --><Dirver/></Devices>",
        "<Audio><Dirver/>",
    };
    for (const auto& installed : audioFiles) {
        for (const std::string& name :
             {std::string("Speakers (Example Audio)"), kZhong + "<&>", std::string("bad \xD6")}) {
            SCOPED_TRACE(installed + " / " + name);
            Write(audio, installed);
            Write(reference, installed);
            storeAudioDevices(name, "Mic", audio);
            // The key is null, so the first Dirver child is removed whatever its attributes. The
            // three names cover plain text, GBK with escapable characters, and a trailing lead
            // byte.
            TwoCycles(reference, "Dirver", nullptr, {}, {{"playdev", name}, {"recodev", "Mic"}});
            EXPECT_EQ(Read(audio), Read(reference));
        }
    }

    // These cover an empty root, audio after Call entries, two audio elements around a Call, and
    // single quotes with stray text.
    const std::string callFiles[] = {
        "<CallLog/>",
        "<CallLog>\r\n<Call dallnum=\"1\" userr=\"A\" lx=\"a\"/>\r\n<audio a11=\"1\" a22=\"0\" "
        "a33=\"1\"/>\r\n</CallLog>",
        "<r><audio a11=\"1\"/><Call dallnum=\"1\"/><audio/></r>",
        "<r>\r\n  <audio a11='1'/>  text\r\n</r>",
    };
    for (const auto& installed : callFiles) {
        SCOPED_TRACE(installed);
        Write(call, installed);
        Write(reference, installed);
        // The three flags are written as a11, a22 and a33, in that order.
        storeVoiceFlags({1, 0, 1}, call);
        TwoCycles(reference, "audio", nullptr, {}, {{"a11", "1"}, {"a22", "0"}, {"a33", "1"}});
        EXPECT_EQ(Read(call), Read(reference));
    }
}

TEST_F(SettingsFiles, FillSelectAndCheckBoxes)
{
    Write(login,
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- accounts -->\r\n<UserInfo>\r\n"
          "<User UserID=\"A\" UserPwd=\"pa\" Type=\"2\" Wangluo=\"1\"/>\r\n"
          "<User UserID=\"B\" UserPwd=\"pb\" Type=\"1\" Wangluo=\"\"/>\r\n</UserInfo>\r\n");
    // Accounts are listed in file order and the last one is selected, index 1. The form follows
    // from B's Type "1": account checked, password unchecked and empty.
    const auto fill = readAccountBox(login);
    EXPECT_EQ(fill.items, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(fill.selected, 1);
    EXPECT_EQ(fill.form, (LoginForm{true, false, ""}));

    LoginForm form = fill.form;
    // The lookup is by exact account id. A match with Type "2" checks both boxes and fills the
    // password. No match returns false and leaves the form as it was.
    EXPECT_TRUE(applySelectedAccount("A", form, login));
    EXPECT_EQ(form, (LoginForm{true, true, "pa"}));
    EXPECT_FALSE(applySelectedAccount("a", form, login)) << "exact, case-sensitive";
    EXPECT_EQ(form, (LoginForm{true, true, "pa"}));

    // A type other than "1" and "2" changes nothing: the fill keeps what came before.
    Write(login, "<UserInfo><User UserID=\"A\" UserPwd=\"pa\" Type=\"2\"/><User UserID=\"C\" Type=\"9\"/></UserInfo>");
    // The selected entry is C, whose Type "9" sets nothing, so the form shows what A's Type "2"
    // set.
    EXPECT_EQ(readAccountBox(login).form, (LoginForm{true, true, "pa"}));

    LoginForm boxes{false, true, ""};
    // Checking the password forces the account box on; unchecking the account clears the password
    // box. A consistent pair passes through both functions unchanged.
    checkAccountIfPasswordChecked(boxes);
    EXPECT_EQ(boxes, (LoginForm{true, true, ""}));
    boxes.saveAccount = false;
    uncheckPasswordIfAccountUnchecked(boxes);
    EXPECT_EQ(boxes, (LoginForm{false, false, ""}));
    boxes = {true, false, ""};
    checkAccountIfPasswordChecked(boxes);
    uncheckPasswordIfAccountUnchecked(boxes);
    EXPECT_EQ(boxes, (LoginForm{true, false, ""}));

    // The save types are "3" for neither box, "1" for the account only, and "2" for both.
    EXPECT_EQ(saveTypeFor(false, false), "3");
    EXPECT_EQ(saveTypeFor(true, false), "1");
    EXPECT_EQ(saveTypeFor(true, true), "2");
    // Exactly two byte strings map to "1" and "2"; any other input, empty included, maps to "".
    EXPECT_EQ(networkCodeFor("\xB5\xE7\xD0\xC5\xCD\xF8\xC2\xE7"), "1");
    EXPECT_EQ(networkCodeFor("\xCD\xF8\xCD\xA8\xCD\xF8\xC2\xE7"), "2");
    EXPECT_EQ(networkCodeFor(""), "");
    EXPECT_EQ(networkCodeFor("other"), "");
}

TEST_F(SettingsFiles, ForgetAccount)
{
    const std::string text =
        "<UserInfo>\r\n<User UserID=\"A\" Type=\"1\"/>\r\n<User UserID=\"A\" Type=\"2\" UserPwd=\"p\"/>\r\n</UserInfo>";
    Write(login, text);
    // An empty account gives no refill at all. An unknown account gives a refill but writes
    // nothing.
    EXPECT_EQ(forgetAccount("", login), std::nullopt);
    const auto unknown = forgetAccount("Z", login);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(Read(login), text) << "nothing removed, nothing written";
    EXPECT_EQ(unknown->items.size(), 2u);

    // Two entries of one account written by hand go one per delete.
    auto refill = forgetAccount("A", login);
    ASSERT_TRUE(refill);
    EXPECT_EQ(refill->items, (std::vector<std::string>{"A"}));
    EXPECT_EQ(refill->form, (LoginForm{true, true, "p"}));
    refill = forgetAccount("A", login);
    EXPECT_TRUE(refill->items.empty());
    // With no entries, nothing is selected (-1), and the root keeps the \r\n before its end tag.
    EXPECT_EQ(refill->selected, -1);
    EXPECT_EQ(Read(login), "<UserInfo>\r\n</UserInfo>");
}

TEST_F(SettingsFiles, AnyRootNameWorks)
{
    Write(login, "<Accounts></Accounts>");
    // The root's name is not checked; the functions work on whatever element the document's root
    // is.
    EXPECT_TRUE(rememberLogin("A", "p", true, true, {}, login));
    EXPECT_EQ(readLoginEntries(login).size(), 1u);
    EXPECT_TRUE(findLoginEntry("A", login));

    Write(audio, "<Devices><Dirver playdev=\"P\" recodev=\"R\"/></Devices>");
    EXPECT_EQ(readStoredAudioDevices(audio), (AudioDevices{"P", "R"}));
}

TEST_F(SettingsFiles, MissingOrBrokenFilesAreNeverWritten)
{
    // Nothing is created, and nothing is saved after a failed load.
    EXPECT_FALSE(rememberLogin("A", "p", true, true, {}, login));
    // Even on a missing file, forgetAccount returns a refill, with nothing selected.
    EXPECT_FALSE(forgetAccount("A", login)->selected >= 0);
    EXPECT_FALSE(addHistoryEntry("0123", "A", call));
    EXPECT_FALSE(clearHistory(call));
    EXPECT_FALSE(storeVoiceFlags({1, 1, 1}, call));
    EXPECT_FALSE(storeAudioDevices("P", "R", audio));
    // No function creates a file; each write needs a successful load first.
    EXPECT_FALSE(Exists(login) || Exists(call) || Exists(audio));
    EXPECT_TRUE(readLoginEntries(login).empty());
    EXPECT_EQ(readVoiceFlags(call), VoiceFlags{});
    EXPECT_TRUE(readHistory("A", call).empty());
    // With null callbacks and no file, the default devices come back.
    EXPECT_EQ(readAudioDevices(nullptr, nullptr, audio), AudioDevices{});

    // A file that is not well formed is read as far as recognised and left as it is.
    const std::string broken = "<UserInfo><User UserID=\"A\" Type=\"1\"/></UserInfo><extra/>";
    Write(login, broken);
    EXPECT_EQ(readLoginEntries(login).size(), 1u);
    EXPECT_FALSE(rememberLogin("A", "p", true, true, {}, login));
    forgetAccount("A", login);
    EXPECT_EQ(Read(login), broken);

    const std::string brokenCall =
        "<CallLog><Call dallnum=\"1\" userr=\"A\" lx=\"a\"/><audio a11=\"1\"/></CallLog></x>";
    Write(call, brokenCall);
    EXPECT_EQ(readHistory("A", call).size(), 1u);
    EXPECT_FALSE(clearHistory(call));
    EXPECT_FALSE(addHistoryEntry("2", "A", call));
    EXPECT_EQ(Read(call), brokenCall);

    // An empty file stays empty.
    Write(call, "");
    EXPECT_FALSE(clearHistory(call));
    EXPECT_FALSE(storeVoiceFlags({1, 0, 0}, call));
    EXPECT_EQ(Read(call), "");
}

// ---------------------------------------------------------------------------
// Audio.xml

TEST_F(SettingsFiles, AudioDevicesStoredAndRead)
{
    Write(audio, "<Audio>\r\n<Dirver playdev=\"*\" recodev=\"*\"/>\r\n</Audio>");
    // The callbacks count how often they are asked. They are consulted only for a stored "*", so
    // the installed file asks each one once.
    int asked = 0;
    auto out0 = [&] {
        ++asked;
        return std::string("Speaker 0");
    };
    auto in0 = [&] {
        ++asked;
        return std::string("Mic 0");
    };
    EXPECT_EQ(readAudioDevices(out0, in0, audio), (AudioDevices{"Speaker 0", "Mic 0"}));
    EXPECT_EQ(asked, 2);
    // A null output callback gives "" for that device, just like a callback that returns "".
    EXPECT_EQ(readAudioDevices(
                  nullptr, [] { return std::string(); }, audio),
              (AudioDevices{"", ""}));

    // An empty playback name is refused, and the file keeps its "*" line.
    EXPECT_FALSE(storeAudioDevices("", "Mic", audio));
    EXPECT_TRUE(storeAudioDevices("Speakers (Example Audio)", "Microphone (Example Audio)", audio));
    EXPECT_EQ(Read(audio),
              "<Audio>\r\n"
              "<Dirver playdev=\"Speakers (Example Audio)\" recodev=\"Microphone (Example Audio)\"/>\r\n"
              "</Audio>");
    asked = 0;
    EXPECT_EQ(readAudioDevices(out0, in0, audio),
              (AudioDevices{"Speakers (Example Audio)", "Microphone (Example Audio)"}));
    // Stored names are returned as they are, without asking the callbacks.
    EXPECT_EQ(asked, 0);

    // Two Dirver: the last wins on reading; Apply drops the first and adds at the end.
    Write(audio,
          "<Audio>\r\n<Dirver playdev=\"A\" recodev=\"a\"/>\r\n<Dirver playdev=\"B\" recodev=\"\"/>\r\n</Audio>");
    // The last Dirver is read. The store removes the first one and appends the new one, so B moves
    // up and C ends the file.
    EXPECT_EQ(readStoredAudioDevices(audio), (AudioDevices{"B", ""}));
    EXPECT_TRUE(storeAudioDevices("C", "c", audio));
    EXPECT_EQ(Read(audio),
              "<Audio>\r\n<Dirver playdev=\"B\" recodev=\"\"/>\r\n<Dirver playdev=\"C\" recodev=\"c\"/>\r\n</Audio>");

    Write(audio, "<Audio></Audio>");
    EXPECT_EQ(readAudioDevices(out0, in0, audio), AudioDevices{});

    // Chinese names are UTF-8 in a file without declaration and GBK in memory.
    EXPECT_TRUE(storeAudioDevices(kZhong, kZhong + "<&>", audio));
    // The file has no declaration, so the bytes on disk are the UTF-8 form written in the literal.
    // The <&> in the recording name is escaped.
    EXPECT_EQ(Read(audio), "<Audio>\r\n<Dirver playdev=\"中\" recodev=\"中&lt;&amp;&gt;\"/>\r\n</Audio>");
    EXPECT_EQ(readStoredAudioDevices(audio), (AudioDevices{kZhong, kZhong + "<&>"}));
}

// ---------------------------------------------------------------------------
// Call.xml

TEST_F(SettingsFiles, CallFileExample)
{
    Write(call, "<CallLog/>");
    // Each history entry goes in before the root's first child, so the newest comes first. lx is
    // always "a".
    EXPECT_TRUE(addHistoryEntry("0123456", "80012345", call));
    EXPECT_TRUE(storeVoiceFlags({1, 0, 1}, call));
    EXPECT_TRUE(addHistoryEntry("02100000002", "80012345", call));
    EXPECT_EQ(Read(call),
              "<CallLog>\r\n"
              "<Call dallnum=\"02100000002\" userr=\"80012345\" lx=\"a\"/>\r\n"
              "<Call dallnum=\"0123456\" userr=\"80012345\" lx=\"a\"/>\r\n"
              "<audio a11=\"1\" a22=\"0\" a33=\"1\"/>\r\n"
              "</CallLog>");
    EXPECT_EQ(readVoiceFlags(call), (VoiceFlags{1, 0, 1}));
    // Each item holds the number and an image index; lx "a" gives 2.
    EXPECT_EQ(readHistory("80012345", call), (std::vector<HistoryItem>{{"02100000002", 2}, {"0123456", 2}}));

    // Storing the switches again keeps one audio line, at the end.
    EXPECT_TRUE(storeVoiceFlags({0, 1, 0}, call));
    EXPECT_TRUE(addHistoryEntry("9", "other", call));
    EXPECT_EQ(Read(call),
              "<CallLog>\r\n"
              "<Call dallnum=\"9\" userr=\"other\" lx=\"a\"/>\r\n"
              "<Call dallnum=\"02100000002\" userr=\"80012345\" lx=\"a\"/>\r\n"
              "<Call dallnum=\"0123456\" userr=\"80012345\" lx=\"a\"/>\r\n"
              "<audio a11=\"0\" a22=\"1\" a33=\"0\"/>\r\n"
              "</CallLog>");

    // Clearing removes the entries of every account and keeps the switches.
    EXPECT_TRUE(clearHistory(call));
    EXPECT_EQ(Read(call), "<CallLog>\r\n<audio a11=\"0\" a22=\"1\" a33=\"0\"/>\r\n</CallLog>");
    // With no Call child left, nothing is written and the result is false.
    EXPECT_FALSE(clearHistory(call)) << "nothing to remove, nothing written";
    EXPECT_TRUE(readHistory("80012345", call).empty());

    // Clearing the only entry leaves the root with the \r\n that came before its end tag.
    Write(call, "<CallLog>\r\n<Call dallnum=\"1\" userr=\"a\" lx=\"a\"/>\r\n</CallLog>");
    EXPECT_TRUE(clearHistory(call));
    EXPECT_EQ(Read(call), "<CallLog>\r\n</CallLog>");
}

// Clearing removes every entry at once and writes the bytes that removing them one
// by one writes, also in a long and untidy history.
TEST_F(SettingsFiles, ClearingWritesWhatOneByOneRemovalWrote)
{
    // 3000 entries, separated by a space-and-text note, a tab, or \r\n. After every 500th comes an
    // audio line, a comment, and a nested Calls/Call that must survive because it is not a direct
    // child.
    std::string text = "<?xml version=\"1.0\"?>\r\n<CallLog>\r\n";
    for (int i = 0; i < 3000; ++i) {
        text += "<Call dallnum=\"" + std::to_string(i) + "\" userr=\"" + kZhong + "\" lx=\"a\"/>";
        text += i % 7 == 0 ? " note " : i % 5 == 0 ? "\t" : "\r\n";
        if (i % 500 == 0)
            text += "<audio a11=\"1\"/>\r\n<!-- kept -->\r\n<Calls><Call/></Calls>\r\n";
    }
    text += "</CallLog>\r\n";
    // The text is GBK. It is written as UTF-8, which the loader converts back because the
    // declaration names no encoding.
    Write(call, velkor::gbk::toUtf8(text).text);
    velkor::CXmlDoc doc;
    ASSERT_TRUE(doc.LoadFile(call));
    doc.RewindMain();
    doc.FindNextElement();
    // The reference is the one-by-one loop of FindNextChild and RemoveChild, saved to its own
    // file.
    while (doc.FindNextChild("Call"))
        doc.RemoveChild();
    const std::string reference = dir + "/reference.xml";
    ASSERT_TRUE(doc.SaveFile(reference));

    EXPECT_TRUE(clearHistory(call));
    EXPECT_EQ(Read(call), Read(reference));
    // No Call with attributes is left, while the nested <Call/> inside Calls is kept.
    EXPECT_EQ(Read(call).find("<Call "), std::string::npos);
    EXPECT_NE(Read(call).find("<Calls><Call/></Calls>"), std::string::npos);
}

TEST_F(SettingsFiles, HistoryShowsTheAccountsTwentyNewest)
{
    std::string text = "<r>\r\n";
    // 25 entries of the account and 10 of another, newest first, mixed.
    int mine = 0, other = 0;
    // i % 3 == 1 gives one of B's entries until there are 10 of them, so the loop makes 25 of A's.
    // A's entries are numbered m0 to m24 in file order, with lx "0" for even k and "a" for odd k.
    for (int i = 0; i < 35; ++i) {
        if (i % 3 == 1 && other < 10)
            text += "<Call dallnum=\"o" + std::to_string(other++) + "\" userr=\"B\" lx=\"a\"/>\r\n";
        else {
            const int k = mine++;
            text += "<Call dallnum=\"m" + std::to_string(k) + "\" userr=\"A\" lx=\"" + (k % 2 ? "a" : "0") + "\"/>\r\n";
        }
    }
    text += "<audio a11=\"1\" a22=\"1\" a33=\"0\"/>\r\n</r>";
    ASSERT_EQ(mine, 25);
    Write(call, text);
    const auto items = readHistory("A", call);
    // Only the first 20 of A's entries, in file order, are returned. lx "0" gives image 1 and "a"
    // gives 2: m0 is 1, m1 is 2, and so on.
    ASSERT_EQ(items.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(items[static_cast<std::size_t>(i)].number, "m" + std::to_string(i));
        EXPECT_EQ(items[static_cast<std::size_t>(i)].image, i % 2 ? 2 : 1);
    }
    EXPECT_EQ(readHistory("B", call).size(), 10u);
    // Account ids match case-sensitively, so "a" finds none of A's entries.
    EXPECT_TRUE(readHistory("a", call).empty());
    EXPECT_EQ(readVoiceFlags(call), (VoiceFlags{1, 1, 0}));

    // Three calls placed: three lines in reverse order, in front of the audio line.
    Write(call, "<r>\r\n<audio a11=\"0\" a22=\"0\" a33=\"0\"/>\r\n</r>");
    for (const char* n : {"1", "2", "3"})
        EXPECT_TRUE(addHistoryEntry(n, "A", call));
    EXPECT_EQ(Read(call),
              "<r>\r\n<Call dallnum=\"3\" userr=\"A\" lx=\"a\"/>\r\n<Call dallnum=\"2\" userr=\"A\" lx=\"a\"/>\r\n"
              "<Call dallnum=\"1\" userr=\"A\" lx=\"a\"/>\r\n<audio a11=\"0\" a22=\"0\" a33=\"0\"/>\r\n</r>");
}

TEST_F(SettingsFiles, VoiceFlagsLastAudioWins)
{
    // The second audio line wins. It has no a33, so that flag is 0. A file with no audio line
    // gives the defaults.
    Write(call, "<r><audio a11=\"1\" a22=\"1\" a33=\"1\"/><audio a11=\"0\" a22=\"1\"/></r>");
    EXPECT_EQ(readVoiceFlags(call), (VoiceFlags{0, 1, 0}));
    Write(call, "<r><Call dallnum=\"1\"/></r>");
    EXPECT_EQ(readVoiceFlags(call), VoiceFlags{});
}
