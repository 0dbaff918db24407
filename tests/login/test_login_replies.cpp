// The login window with the real verification exchange against a loopback web
// server that answers what each case scripts: replies unfit for use must end as
// a failed exchange in the window, never as a hand-over.
#include "login/login_window.h"

#include "platform/gbk.h"
#include "service/address.h"
#include "tests/service/loopback.h"
#include "tests/support/seam_recorder.h"
#include "tests/support/wait.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <mutex>

using namespace velkor;
using namespace velkor::login;
using namespace std::chrono_literals;
using gbk::lit;
using velkor::test::waitFor;

namespace {

// Each test drives one login window against a loopback server whose single /login.php route
// returns whatever body answer() last stored. The mutex exists because the server's thread reads
// that body while the test thread writes it.
struct LoginReplies : ::testing::Test {
    QTemporaryDir dir; // the working folder: no Login.xml, so nothing is remembered
    QString saved = QDir::currentPath();
    test::SeamRecorder seams;
    std::mutex mutex;
    std::string body;
    test::HttpServer server; // after what its thread reads, so it stops before they go
    std::vector<HandOver> handOvers;
    std::unique_ptr<CTellanDlg> dlg;

    void SetUp() override
    {
        QDir::setCurrent(dir.path());
        server.server().Get("/login.php", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.set_content(body, "text/plain");
        });
        const std::string base = server.base();
        dlg = std::make_unique<CTellanDlg>(
            [base](const service::ServiceAccount& request) {
                http::Options o;
                o.connectTimeout = 2s;
                o.totalTimeout = 2s;
                // Connect and total timeouts of 2 seconds bound each exchange, so a reply the
                // server never finishes still returns the window to idle in a bounded time.
                return service::verify(base, request, service::timeTextNow(), o);
            },
            [this](CTellanDlg&, const HandOver& h) { handOvers.push_back(h); });
        dlg->show();
    }
    void TearDown() override
    {
        dlg.reset();
        QDir::setCurrent(saved);
    }
    void answer(const std::string& text)
    {
        std::lock_guard lock(mutex);
        body = text;
    }
    void login()
    {
        dlg->setItemText(kAccountBox, "demo1001");
        dlg->setItemText(kPasswordBox, "1234");
        QTest::mouseClick(dlg->control(kLoginButton), Qt::LeftButton);
    }
    // All three must hold: the login button is enabled again, the progress picture is hidden and
    // the animation timer is stopped. A window that has only partly reset counts as not idle.
    bool idle() const
    {
        return dlg->control(kLoginButton)->isEnabled() && !dlg->control(kProgressPicture)->isVisible() &&
            !dlg->timerActive(kAnimationTimer);
    }
};

} // namespace

TEST_F(LoginReplies, UnfitOkRepliesShowTheNetworkFailureAndReturnToIdle)
{
    // 70 * 1024 = 71680 filler bytes in the field between % and ^. Apart from its size the reply
    // is well formed.
    const std::string cut = "ok!7001@12.50#127.0.0.1:15999$666%" + std::string(70 * 1024, 'x') + "^";
    // The cases are: a query on the server address, a header-like parameter, a route naming
    // another address, a parameter on the user, an @ inside the server field, a reply cut after
    // the balance, and the oversized one. Each must end the same way as a network failure.
    for (const std::string& reply : {
             std::string("ok!7001@12.50#127.0.0.1:15999?Expires=1$666%^"),
             std::string("ok!7001@12.50#127.0.0.1:15999?X-Evil=injected$666%^"),
             std::string("ok!7001@12.50#127.0.0.1?Route=<sip:x@192.0.2.66>$666%^"),
             std::string("ok!7001;x=1@12.50#127.0.0.1:15999$666%^"),
             std::string("ok!7001@12.50#evil@127.0.0.1$666%^"),
             std::string("ok!7001@12.50"),
             cut,
         }) {
        SCOPED_TRACE(reply.substr(0, 80));
        // Clearing makes the sound check count only this reply's sounds.
        seams.clear();
        answer(reply);
        login();
        // An ASSERT stops the loop, so a window that never returns to idle does not pile up
        // presses on the next reply.
        ASSERT_TRUE(waitFor([&] { return idle(); }));
        EXPECT_EQ(dlg->itemText(kStatusLine), lit("验证失败.网络问题"));
        EXPECT_EQ(seams.sounds(), std::vector<int>{151});
        // No SIP user or server from a rejected reply may remain in the window's account.
        EXPECT_EQ(dlg->account().sipUser, "");
        EXPECT_EQ(dlg->account().sipServer, "");
    }
    EXPECT_TRUE(handOvers.empty());

    // The same window then hands a sound reply over with its fields.
    seams.clear();
    // The server field has no port. The handed-over account keeps the name as given, with host
    // empty and port 0, even though the text after % holds a host and port.
    answer("ok!7001@12.50#sip.example.com$666%127.0.0.1:5060^");
    login();
    ASSERT_TRUE(waitFor([&] { return !handOvers.empty(); }));
    EXPECT_EQ(handOvers[0].account.sipUser, "7001");
    EXPECT_EQ(handOvers[0].account.sipServer, "sip.example.com");
    EXPECT_EQ(handOvers[0].account.sipServerHost, "");
    EXPECT_EQ(handOvers[0].account.sipServerPort, 0);
    EXPECT_EQ(handOvers[0].account.displayNumber, "666");
    EXPECT_TRUE(seams.sounds().empty());
}
