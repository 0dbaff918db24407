/*
 * Checks how the login window remembers accounts in Login.xml and reads audio devices from
 * Audio.xml in the working folder. The tests cover filling and selecting the account list, the two
 * save check boxes, deleting an account, rewriting the file after a login, and naming the playback
 * device at the hand-over. Each test gets a temporary folder of its own as working directory and
 * writes the files it needs before the window is created. It then reads them back byte for byte,
 * line ends and XML escapes included. The verifier used here answers Ok at once with the request
 * as the account, so every login press ends in a hand-over.
 */
#include "login/login_window.h"

#include "platform/gbk.h"
#include "tests/support/seam_recorder.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

using namespace velkor;
using namespace velkor::login;

namespace {

// Each test runs in a working folder of its own holding the files it writes.
struct Remembered : ::testing::Test {
    QTemporaryDir dir;
    QString saved = QDir::currentPath();
    test::SeamRecorder seams;
    std::unique_ptr<CTellanDlg> dlg;

    // The folder changes before any window exists, because the window reads and writes its files
    // relative to the working folder.
    void SetUp() override { QDir::setCurrent(dir.path()); }
    void TearDown() override
    {
        // The window goes first, while the working folder is still the temporary one.
        dlg.reset();
        QDir::setCurrent(saved);
    }
    // Binary mode keeps the \r\n line ends exactly as written, so later comparisons can be byte
    // for byte.
    static void write(const char* name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }
    static std::string read(const char* name)
    {
        std::ifstream f(name, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    void open(CTellanDlg::MainWindowRunner runner = {})
    {
        dlg = std::make_unique<CTellanDlg>(
            [](const service::ServiceAccount& req) {
                service::VerifyResult r;
                r.outcome = service::VerifyOutcome::Ok;
                r.account = req;
                return r;
            },
            std::move(runner), CTellanDlg::AboutRunner{},
            [](bool output) { return std::string(output ? "Speakers 0" : "Mic 0"); });
        dlg->show();
    }
    QComboBox* box() const { return dlg->controlAs<QComboBox>(kAccountBox); }
    // Events are pumped for up to 10 s until the hand-over comes, then until no worker is running.
    // The checks that follow see the window only after its worker has ended.
    void pressLoginAndWait(bool& handedOver)
    {
        QTest::mouseClick(dlg->control(kLoginButton), Qt::LeftButton);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!handedOver && std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        ASSERT_TRUE(handedOver);
        while (CTellanDlg::workersRunning() > 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
};

// alice01 is Type 2 with a password escaped as &lt;. bob0002 is Type 1. The tests below show that
// Type 2 ticks both save boxes and Type 1 ticks only the account box.
const char* kTwoAccounts = "<UserInfo>\r\n"
                           "<User UserID=\"alice01\" UserPwd=\"pw&lt;A\" Type=\"2\" Wangluo=\"\"/>\r\n"
                           "<User UserID=\"bob0002\" UserPwd=\"pwB\" Type=\"1\" Wangluo=\"\"/>\r\n"
                           "</UserInfo>";

} // namespace

TEST_F(Remembered, FillSelectsTheNewestAccountAndSelectionAppliesItsSaveType)
{
    write("Login.xml", kTwoAccounts);
    open();
    // The list keeps file order, and the last entry, bob0002, is the one filled in. Type 1 leaves
    // the password box and the save-password box empty.
    ASSERT_EQ(box()->count(), 2);
    EXPECT_EQ(box()->itemText(0), "alice01");
    EXPECT_EQ(dlg->itemText(kAccountBox), "bob0002");
    EXPECT_TRUE(dlg->isChecked(kSaveAccount));
    EXPECT_FALSE(dlg->isChecked(kSavePassword));
    EXPECT_EQ(dlg->itemText(kPasswordBox), "");

    box()->setCurrentIndex(0);
    // Only the activated signal applies an entry; setting the index alone does not. alice01 brings
    // her unescaped password "pw<A" and ticks both boxes.
    emit box()->activated(0);
    EXPECT_EQ(dlg->itemText(kPasswordBox), "pw<A");
    EXPECT_TRUE(dlg->isChecked(kSaveAccount));
    EXPECT_TRUE(dlg->isChecked(kSavePassword));
}

// Ticking save-password also ticks save-account, and unticking save-account also unticks
// save-password. A password is thus never saved without its account.
TEST_F(Remembered, CheckBoxesKeepPasswordOnlyWithAccount)
{
    open();
    QTest::mouseClick(dlg->control(kSavePassword), Qt::LeftButton);
    EXPECT_TRUE(dlg->isChecked(kSaveAccount));
    EXPECT_TRUE(dlg->isChecked(kSavePassword));
    QTest::mouseClick(dlg->control(kSaveAccount), Qt::LeftButton);
    EXPECT_FALSE(dlg->isChecked(kSaveAccount));
    EXPECT_FALSE(dlg->isChecked(kSavePassword));
}

TEST_F(Remembered, DeleteForgetsTheAccountAndRefills)
{
    write("Login.xml", kTwoAccounts);
    open();
    dlg->setItemText(kAccountBox, "alice01");
    QTest::mouseClick(dlg->control(kDeleteButton), Qt::LeftButton);
    // Only alice01's line goes. The rest is rewritten byte for byte, CRLF line ends included.
    EXPECT_EQ(read("Login.xml"),
              "<UserInfo>\r\n"
              "<User UserID=\"bob0002\" UserPwd=\"pwB\" Type=\"1\" Wangluo=\"\"/>\r\n"
              "</UserInfo>");
    ASSERT_EQ(box()->count(), 1);

    // Not remembered: the file stays, the list is refilled (resetting the boxes).
    dlg->setItemText(kAccountBox, "nobody1");
    dlg->setChecked(kSavePassword, true);
    QTest::mouseClick(dlg->control(kDeleteButton), Qt::LeftButton);
    EXPECT_EQ(dlg->itemText(kAccountBox), "bob0002");
    EXPECT_FALSE(dlg->isChecked(kSavePassword));
    EXPECT_TRUE(seams.sounds().empty());
}

TEST_F(Remembered, LoginMovesTheAccountToTheEndOrForgetsIt)
{
    write("Login.xml", kTwoAccounts);
    bool handedOver = false;
    // This window is never shown; the login press works on it all the same.
    dlg = std::make_unique<CTellanDlg>(
        [](const service::ServiceAccount& req) {
            service::VerifyResult r;
            r.outcome = service::VerifyOutcome::Ok;
            r.account = req;
            return r;
        },
        [&](CTellanDlg&, const HandOver&) { handedOver = true; });
    box()->setCurrentIndex(0);
    emit box()->activated(0); // alice01 with her password, both boxes
    pressLoginAndWait(handedOver);
    // Logging in with both boxes ticked moves alice01 to the end, with her escaped password and
    // Type 2 unchanged.
    EXPECT_EQ(read("Login.xml"),
              "<UserInfo>\r\n"
              "<User UserID=\"bob0002\" UserPwd=\"pwB\" Type=\"1\" Wangluo=\"\"/>\r\n"
              "<User UserID=\"alice01\" UserPwd=\"pw&lt;A\" Type=\"2\" Wangluo=\"\"/>\r\n"
              "</UserInfo>");

    handedOver = false;
    dlg->setItemText(kAccountBox, "bob0002");
    dlg->setItemText(kPasswordBox, "pwB2");
    // With both boxes unticked, logging in removes bob0002 from the file.
    dlg->setChecked(kSaveAccount, false);
    dlg->setChecked(kSavePassword, false);
    pressLoginAndWait(handedOver);
    EXPECT_EQ(read("Login.xml"),
              "<UserInfo>\r\n"
              "<User UserID=\"alice01\" UserPwd=\"pw&lt;A\" Type=\"2\" Wangluo=\"\"/>\r\n"
              "</UserInfo>");
}

TEST_F(Remembered, DeviceNamesComeFromTheLastDirverWithStarNamedAtTheHandOver)
{
    // Of the two Dirver entries, only the last counts. Its playdev is "*" and its recodev is a
    // plain name.
    write("Audio.xml",
          "<Audio><Dirver playdev=\"old\" recodev=\"old\"/>"
          "<Dirver playdev=\"*\" recodev=\"USB Mic\"/></Audio>");
    std::vector<bool> asked; // output?
    HandOver handOver;
    bool handedOver = false;
    dlg = std::make_unique<CTellanDlg>(
        [](const service::ServiceAccount& req) {
            service::VerifyResult r;
            r.outcome = service::VerifyOutcome::Ok;
            r.account = req;
            return r;
        },
        [&](CTellanDlg&, const HandOver& h) {
            handOver = h;
            handedOver = true;
        },
        CTellanDlg::AboutRunner{},
        [&](bool output) {
            asked.push_back(output);
            return std::string(output ? "Speakers 0" : "Mic 0");
        });
    dlg->show();
    // The device list is the engine's, which is not loaded while the window
    // first shows: nothing is asked before the hand-over.
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(dlg->playbackDevice(), "*");
    EXPECT_EQ(dlg->recordingDevice(), "USB Mic");

    dlg->setItemText(kAccountBox, "alice01");
    dlg->setItemText(kPasswordBox, "pw12");
    pressLoginAndWait(handedOver);
    // Only the "*" playback device is resolved, and only once, at the hand-over. The recording
    // device is passed on as read.
    EXPECT_EQ(asked, std::vector<bool>{true}) << "only the \"*\" is named";
    EXPECT_EQ(handOver.playbackDevice, "Speakers 0");
    EXPECT_EQ(handOver.recordingDevice, "USB Mic");
}

TEST_F(Remembered, ATypedAccountIsNotCompletedFromTheRememberedOnes)
{
    write("Login.xml", kTwoAccounts);
    open();
    dlg->setItemText(kAccountBox, "");
    // An active window and a focused edit make the typed keys behave as a user's typing would.
    QApplication::setActiveWindow(dlg.get());
    QLineEdit* edit = box()->lineEdit();
    edit->setFocus();
    QTest::keyClicks(edit, "ali");
    EXPECT_EQ(dlg->itemText(kAccountBox), "ali");
    // "ali" stays as typed: it is not completed to alice01, and no completion text is selected.
    EXPECT_FALSE(edit->hasSelectedText());
}
