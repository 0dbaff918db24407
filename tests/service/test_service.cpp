/*
 * Exercises the client side of the account service: splitting host:port text, cutting reply lines
 * into fields, building the time text and request URLs, the status texts of outcomes, and verify
 * and queryBalance over real HTTP. The Service fixture runs a loopback server whose two scripts
 * answer with a body and status each test sets and record the decoded query, so one table row
 * drives one exchange. ServiceBadPeers adds servers that stall, reset, cut a body short or send 4
 * MiB. Validators for SIP users, hosts and GBK text are checked alone and then through whole
 * replies, including the 64 KiB first-line limit.
 */
#include "platform/gbk.h"
#include "service/account.h"
#include "service/address.h"
#include "service/exchange.h"
#include "service/reply.h"
#include "tests/service/loopback.h"

#include <gtest/gtest.h>

using namespace velkor;
using namespace velkor::service;
using namespace std::chrono_literals;
using test::HttpServer;
using test::RawServer;

namespace {

// GBK bytes of the texts the tests compare with.
const std::string kWrong = "\xD5\xCA\xBA\xC5\xC3\xDC\xC2\xEB\xD1\xE9\xD6\xA4\xB4\xED\xCE\xF3"; // 帐号密码验证错误
const std::string kZhangSan = "\xD5\xC5\xC8\xFD";                                              // 张三

// Short connect and total time-outs, so each failing exchange, such as a refused connection, ends
// within two seconds.
http::Options quick()
{
    http::Options o;
    o.connectTimeout = 2s;
    o.totalTimeout = 2s;
    return o;
}

// An account holding only id and password; failed verifications are compared with this value to
// show that no reply field reached it.
ServiceAccount request(std::string id = "demo1001", std::string pw = "1234")
{
    ServiceAccount a;
    a.accountId = std::move(id);
    a.password = std::move(pw);
    return a;
}

// A service whose two scripts answer with a body and status the test sets, and
// which records the decoded query of the last request.
class Service : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One handler serves both scripts, so the same body and status answer both verify and
        // queryBalance.
        auto answer = [this](const httplib::Request& req, httplib::Response& res) {
            // The handler runs on the server's thread while the test reads params through param,
            // hence the shared mutex.
            std::lock_guard lock(mutex);
            params = req.params;
            target = req.target;
            res.status = status;
            res.set_content(body, "text/plain");
        };
        server.server().Get("/login.php", answer);
        server.server().Get("/money.php", answer);
    }
    // Returns <missing> for an absent key so that it differs from a parameter sent with an empty
    // value.
    std::string param(const std::string& key)
    {
        std::lock_guard lock(mutex);
        auto it = params.find(key);
        return it == params.end() ? "<missing>" : it->second;
    }

    std::mutex mutex;
    std::string body;
    int status = 200;
    httplib::Params params;
    std::string target;
    HttpServer server; // after what its handlers use, so it stops before they go
};

} // namespace

// Traced rows: h:65536, h:0 and an overflowing digit run give port 0 with the host kept.
// h:5060;transport=udp gives 5060 by reading digits up to the first non-digit, while h:x5060 gives
// 0. h:1:2 splits at the first colon into h and 1. Without a colon, 50601 gives 5060 from its
// first four bytes and 12ab gives 12, but a leading space or sign gives 0.
TEST(HostPortSplit, WholeDecimalPortAfterTheFirstColonOrTheFirstFourCharactersWithoutOne)
{
    struct Case {
        const char* text;
        const char* host;
        int port;
    } cases[] = {
        {"192.0.2.10:5060", "192.0.2.10", 5060},
        {"sip.example.com:15060", "sip.example.com", 15060},
        {"h:65535", "h", 65535},
        {"h:65536", "h", 0},
        {"h:99999999999999999999", "h", 0},
        {"h:0", "h", 0},
        {"h:5060;transport=udp", "h", 5060},
        {"h:x5060", "h", 0},
        {"h:", "h", 0},
        {":5060", "", 5060},
        {"h:1:2", "h", 1},
        // Without ':' the host is empty and the port is the value of the first four characters.
        {"5060", "", 5060},
        {"50601", "", 5060},
        {"12ab", "", 12},
        {"sip.example.com", "", 0},
        {"0000", "", 0},
        {" 506", "", 0},
        {"-506", "", 0},
        {"\xD5\xC5", "", 0},
        {"", "", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitHostPort(c.text), (HostPort{c.host, c.port})) << c.text;
}

// Delimiters run ! @ # $ % ^ in that order, each field lying between its own pair, so anything
// after ^ is dropped.
TEST(ReplyLine, FieldsAreCutAtTheFirstDelimiterOfWholeCharacters)
{
    const auto f = parseReply("ok!7001@12.50#192.0.2.10:5060$666%192.0.2.20:9000^tail");
    EXPECT_EQ(f.status, "ok");
    EXPECT_EQ(f.field1, "7001");
    EXPECT_EQ(f.field2, "12.50");
    EXPECT_EQ(f.field3, "192.0.2.10:5060");
    EXPECT_EQ(f.field4, "666");
    EXPECT_EQ(f.field5, "192.0.2.20:9000");

    // 0x81 0x40 is one character whose second byte is '@'; 0xD5 0x21 ends in '!'.
    const auto g = parseReply("\xD5\x21"
                              "ok!\x81\x40"
                              "u@1#s$d%^");
    // The status runs on to the first standalone '!', so it keeps the two-byte character as well
    // as ok.
    EXPECT_EQ(g.status,
              "\xD5\x21"
              "ok");
    EXPECT_EQ(g.field1,
              "\x81\x40"
              "u");
    EXPECT_EQ(g.field2, "1");

    // Missing or misordered delimiters give empty fields.
    EXPECT_EQ(replyField("ok!8.88", '!', '@'), "");
    // The end delimiter must come after the start one; with '@' before '!' there is no field.
    EXPECT_EQ(replyField("ok@8.88!", '!', '@'), "");
    EXPECT_EQ(statusWord("ok"), "");
    EXPECT_EQ(statusWord("!x"), "");
}

// tm_mon counts from zero, so 4 prints as 05. A month of 12 or an hour of -1 lies outside its
// field's range and gives an empty text rather than a wrapped date.
TEST(Addresses, TimeTextIsGbkWithZeroPaddedFields)
{
    std::tm t{};
    t.tm_year = 2010 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 3;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    EXPECT_EQ(timeText(t),
              "\xCF\xD6\xD4\xDA\xCA\xB1\xBC\xE4\xCA\xC7"
              "2010\xC4\xEA"
              "05\xD4\xC2"
              "03\xC8\xD5 09:05:07");
    std::tm bad = t;
    bad.tm_mon = 12;
    EXPECT_EQ(timeText(bad), "");
    bad = t;
    bad.tm_hour = -1;
    EXPECT_EQ(timeText(bad), "");
    // Zero padding keeps the length fixed, so the current time has as many bytes as the fixed
    // date.
    EXPECT_EQ(timeTextNow().size(), timeText(t).size());
}

TEST(Addresses, UrlsEncodeEveryValueByte)
{
    // Only letters, digits and - . _ ~ stay as they are; a space becomes %20, not +, and each GBK
    // byte becomes its own upper-case escape.
    EXPECT_EQ(percentEncode("aZ09-._~ &=#+%/?"
                            "\xD5\xC5"),
              "aZ09-._~%20%26%3D%23%2B%25%2F%3F%D5%C5");
    // loginUrl adds banben=2.54 by itself and encodes the t value as well.
    EXPECT_EQ(loginUrl("http://h", "a b", "p&q", "t 1"),
              "http://h/login.php?username=a%20b&pass=p%26q&banben=2.54&t=t%201");
    EXPECT_EQ(moneyUrl("http://h:81", "demo1001", "1234"), "http://h:81/money.php?username=demo1001&pass=1234");
    EXPECT_EQ(pageUrl("http://h", page::advert), "http://h/ad2.htm");

    // The base address is process-wide state, so the test restores the build default for the tests
    // that run after it.
    EXPECT_EQ(serviceBase(), VELKOR_SERVICE_BASE_DEFAULT) << "the build's address";
    setServiceBase("http://other:1");
    EXPECT_EQ(pageUrl(page::registration), "http://other:1/reguser.php");
    setServiceBase(VELKOR_SERVICE_BASE_DEFAULT);
}

TEST(Outcomes, StatusTexts)
{
    struct Case {
        VerifyOutcome outcome;
        const char* utf8;
        bool report;
    } cases[] = {
        {VerifyOutcome::Ok, "", false},
        {VerifyOutcome::Unknown, "", false},
        {VerifyOutcome::WrongPassword, "帐号密码验证错误", true},
        {VerifyOutcome::Locked, "帐号非法.被系统锁定", true},
        {VerifyOutcome::Upgrade, "版本已升级.请到网站更新", true},
        {VerifyOutcome::NetworkFailure, "验证失败.网络问题", true},
    };
    for (const auto& c : cases) {
        // statusText returns GBK bytes, so the table's UTF-8 texts are compared after conversion;
        // Ok and Unknown have no text and are not reported as failures.
        EXPECT_EQ(gbk::toUtf8(statusText(c.outcome)).text, c.utf8);
        EXPECT_EQ(isFailureReport(c.outcome), c.report) << c.utf8;
    }
    EXPECT_EQ(statusText(VerifyOutcome::WrongPassword), kWrong);
}

// Every reply of the verification, through the real HTTP path.
TEST_F(Service, VerificationReplies)
{
    using O = VerifyOutcome;
    // Traced rows: sipserver has no colon and its first four bytes are not digits, so the host is
    // empty and the port 0. [2001:db8::1]:5060 splits at its first colon into [2001 and a
    // non-numeric rest, so the port is 0. A bare 5060 as server has no host and fails the
    // exchange. Failed rows keep the request's own balance of 0, since a failed verify returns the
    // account unchanged.
    struct Case {
        std::string body;
        int status;
        O outcome;
        std::string word, sipUser, balance, sipServer, host;
        int port;
        std::string display;
    } cases[] = {
        {"ok!7001@12.50#192.0.2.10:5060$666%192.0.2.20:9000^", 200, O::Ok, "ok", "7001", "12.50", "192.0.2.10:5060",
         "192.0.2.10", 5060, "666"},
        {"ok!7001@25.60#127.0.0.1:15060$666%127.0.0.1:5060^\r\nmore", 200, O::Ok, "ok", "7001", "25.60",
         "127.0.0.1:15060", "127.0.0.1", 15060, "666"},
        {"ok!7001@1#sipserver$6%^", 200, O::Ok, "ok", "7001", "1", "sipserver", "", 0, "6"},
        {"ok!7001@1#5060$6%^", 200, O::NetworkFailure, "ok", "", "0", "", "", 0, ""}, // no host
        {"ok!7001@1#[2001:db8::1]:5060$\xD5\xC5%^", 200, O::Ok, "ok", "7001", "1", "[2001:db8::1]:5060", "[2001", 0,
         "\xD5\xC5"},
        // An "ok" whose fields are missing or unfit for their use is a failed exchange.
        {"ok!7001@12.50", 200, O::NetworkFailure, "ok", "", "0", "", "", 0, ""},
        {"ok!\x81\x40"
         "7@1#h:1$d%^",
         200, O::NetworkFailure, "ok", "", "0", "", "", 0, ""},
        {"error!", 200, O::WrongPassword, "error", "", "0", "", "", 0, ""},
        {"error!xyz\n", 200, O::WrongPassword, "error", "", "0", "", "", 0, ""},
        {"suoding!", 200, O::Locked, "suoding", "", "0", "", "", 0, ""},
        {"shengji!", 200, O::Upgrade, "shengji", "", "0", "", "", 0, ""},
        {"ERROR!", 200, O::Unknown, "ERROR", "", "0", "", "", 0, ""},
        {"ok", 200, O::Unknown, "", "", "0", "", "", 0, ""},
        {"", 200, O::Unknown, "", "", "0", "", "", 0, ""},
        {"\nok!7001@1#h:1$d%^", 200, O::Unknown, "", "", "0", "", "", 0, ""},
        {std::string("\0\x89PNG\r\n\x1a\n", 9), 200, O::Unknown, "", "", "0", "", "", 0, ""},
        // An HTTP error page is a network failure, whatever it says.
        {"ok!7001@12.50#192.0.2.10:5060$666%^", 500, O::NetworkFailure, "", "", "0", "", "", 0, ""},
        {"error!", 404, O::NetworkFailure, "", "", "0", "", "", 0, ""},
    };
    // Each row sets body and status before the call because the handler reads them at request
    // time. Only the first line counts, so a leading newline gives Unknown, and the status word is
    // case-sensitive, so ERROR is Unknown too.
    for (const auto& c : cases) {
        body = c.body;
        status = c.status;
        const auto r = verify(server.base(), request(), "t", quick());
        SCOPED_TRACE(c.body);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.statusWord, c.word);
        EXPECT_EQ(r.account.accountId, "demo1001");
        EXPECT_EQ(r.account.password, "1234");
        EXPECT_EQ(r.account.sipUser, c.sipUser);
        EXPECT_EQ(r.account.balance, c.balance);
        EXPECT_EQ(r.account.sipServer, c.sipServer);
        EXPECT_EQ(r.account.sipServerHost, c.host);
        EXPECT_EQ(r.account.sipServerPort, c.port);
        EXPECT_EQ(r.account.displayNumber, c.display);
    }
    // field5 becomes secondServer through the same host:port split.
    body = "ok!7001@12.50#192.0.2.10:5060$666%192.0.2.20:9000^";
    status = 200;
    EXPECT_EQ(verify(server.base(), request(), "t", quick()).secondServer, (HostPort{"192.0.2.20", 9000}));
}

TEST_F(Service, VerificationSendsEveryValueIntact)
{
    // The id holds bytes that carry meaning in a query, plus GBK, and the password's 0x81 0x40
    // ends in '@'. The server-decoded values must equal these byte for byte, and exactly four
    // parameters show that no '&' or '=' split a value in two.
    const std::string id = "a&b=c#d e+%" + kZhangSan;
    const std::string pw = "p?w/d;\x81\x40&x=1";
    const std::string when = timeTextNow();
    body = "error!";
    verify(server.base(), request(id, pw), when, quick());
    EXPECT_EQ(param("username"), id);
    EXPECT_EQ(param("pass"), pw);
    EXPECT_EQ(param("banben"), "2.54");
    EXPECT_EQ(param("t"), when);
    EXPECT_EQ(params.size(), 4u) << target;

    // The short form uses the run-time base address and the current time.
    setServiceBase(server.base());
    // The two-argument verify takes the base from setServiceBase and the time from timeTextNow,
    // whose length matches the earlier call.
    verify(request(), quick());
    EXPECT_EQ(param("username"), "demo1001");
    EXPECT_EQ(param("t").size(), when.size());
    setServiceBase(VELKOR_SERVICE_BASE_DEFAULT);
}

// ok!8.88 is Updated with an empty balance because no '@' closes the field. OK! in capitals and
// error! both clear it, and a 503 carrying a valid body is still a network failure.
TEST_F(Service, BalanceReplies)
{
    using O = BalanceOutcome;
    struct Case {
        std::string body;
        int status;
        O outcome;
        std::string balance;
    } cases[] = {
        {"ok!8.88@", 200, O::Updated, "8.88"},
        {"ok!8.88@x#y\r\n", 200, O::Updated, "8.88"},
        {"ok!8.88", 200, O::Updated, ""},
        {"ok@8.88!", 200, O::Cleared, ""}, // the status word is "ok@8.88"
        {"error!", 200, O::Cleared, ""},
        {"OK!8.88@", 200, O::Cleared, ""},
        {"", 200, O::Cleared, ""},
        {"ok!8.88@", 503, O::NetworkFailure, ""},
    };
    for (const auto& c : cases) {
        body = c.body;
        status = c.status;
        const auto r = queryBalance(server.base(), "demo 1001", kZhangSan, quick());
        SCOPED_TRACE(c.body);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.balance, c.balance);
    }
    // The final 503 row still reached the handler, so the recorded query is checked once after the
    // table.
    EXPECT_EQ(param("username"), "demo 1001");
    EXPECT_EQ(param("pass"), kZhangSan);
    EXPECT_EQ(params.size(), 2u);
}

// Broken replies and peers each end in one outcome within the time-outs.
TEST(ServiceBadPeers, EndInAnOutcome)
{
    // Each body is 4 MiB. For the user line its first line is a valid reply ended by a newline;
    // for any other user it is one line of x with no newline.
    HttpServer big;
    auto longBody = [](const httplib::Request& req, httplib::Response& res) {
        const bool withLine = req.get_param_value("username") == "line";
        std::string data = withLine ? "ok!7001@1#h:5060$6%^\n" : "";
        data.resize(4 * 1024 * 1024, 'x');
        res.set_content(data, "text/plain");
    };
    big.server().Get("/login.php", longBody);
    big.server().Get("/money.php", longBody);
    // Reads the request and then holds the connection until shutdown, so only the 500 ms total
    // time-out ends the exchange.
    RawServer stalls([](int fd, RawServer& s) {
        RawServer::readRequestHead(fd);
        s.waitForShutdown();
    });
    RawServer resets([](int fd, RawServer&) {
        RawServer::readRequestHead(fd);
        RawServer::resetConnection(fd);
    });
    // Declares 60 bytes of body but sends 12, so the reply ends short of its stated length.
    RawServer cut([](int fd, RawServer&) {
        RawServer::readRequestHead(fd);
        RawServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\nok!7001@12.5");
    });
    using V = VerifyOutcome;
    using B = BalanceOutcome;
    struct Case {
        std::string base;
        std::string id;
        V outcome;
        B balance;
    } cases[] = {
        {big.base(), "line", V::Ok, B::Updated},
        // A first line cut at its limit fails the verification; the balance query
        // reads what it got, as ever.
        {big.base(), "noline", V::NetworkFailure, B::Cleared},
        {stalls.base(), "demo", V::NetworkFailure, B::NetworkFailure},
        {resets.base(), "demo", V::NetworkFailure, B::NetworkFailure},
        {cut.base(), "demo", V::NetworkFailure, B::NetworkFailure},
        {"http://127.0.0.1:" + std::to_string(test::closedPort()), "demo", V::NetworkFailure, B::NetworkFailure},
    };
    auto o = quick();
    // Shortened so that the stalling peer costs half a second per call rather than two.
    o.totalTimeout = 500ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " " + c.id);
        const auto r = verify(c.base, request(c.id), "t", o);
        EXPECT_EQ(r.outcome, c.outcome);
        if (c.outcome == V::NetworkFailure) {
            EXPECT_FALSE(r.error.empty());
        }
        // Unlike verify, queryBalance does not fail a cut line, so 4 MiB of x read as a non-ok
        // word and give Cleared.
        EXPECT_EQ(queryBalance(c.base, c.id, "1234", o).outcome, c.balance);
    }
}

// isSipUser accepts only letters, digits and -_.!~*'()&=+$,/ so @ : ; ? > space % and any
// non-ASCII byte are refused. isSipHostPort needs names of 1-63-character labels without edge
// hyphens, empty labels or a trailing dot, and a last label not starting with a digit. All-numeric
// dotted text must be a valid IPv4 without leading zeros. Bracketed IPv6 may not carry a zone or
// embedded IPv4. A port must be 1-65535 without leading zeros.
TEST(ReplyFieldChecks, SipUserServerAndPrintableTexts)
{
    struct Case {
        std::string text;
        bool user, server, printable;
    } cases[] = {
        {"7001", true, false, true},
        {"demo.user-1_x!~*'()&=+$,/", true, false, true},
        {"", false, false, true},
        // What must never reach a SIP URI from these fields.
        {"7001@evil", false, false, true},
        {"70:01", false, false, true},
        {"7001;lr", false, false, true},
        {"7001?X-Evil=injected", false, false, true},
        {"7001>", false, false, true},
        {"70 01", false, false, true},
        {"70%4001", false, false, true},
        {"70\t01", false, false, false},
        {"\xD5\xC5", false, false, true},
        {"x\x7F", false, false, false},
        {std::string("x\0y", 3), false, false, false},
        // Servers: names, IPv4, bracketed IPv6, each with an optional port 1-65535.
        {"192.0.2.10:5060", false, true, true},
        {"sip.example.com", true, true, true},
        {"a-b.c0m:1", false, true, true},
        {"h:65535", false, true, true},
        {"[::1]", false, true, true},
        {"[2001:db8::1]:5060", false, true, true},
        {"[fe80::1%eth0]", false, false, true},
        {"[::ffff:192.0.2.1]", false, false, true},
        {"[1:2:3:4:5:6:7:8:9]", false, false, true},
        {"[::1", false, false, true},
        {"h:0", false, false, true},
        {"h:65536", false, false, true},
        {"h:005060", false, false, true},
        {"h:", false, false, true},
        {":5060", false, false, true},
        {"5060", true, false, true}, // no host: a number alone is not a name
        {"1.2.3", true, false, true},
        {"256.1.1.1", true, false, true},
        {"01.2.3.4", true, false, true},
        {"1.2.3.4.5", true, false, true},
        {"-h.com", true, false, true},
        {"h-.com", true, false, true},
        {"h..com", true, false, true},
        {"h.com.", true, false, true},
        {"h.1com", true, false, true},
        {"h_1.com", true, false, true},
        {std::string(64, 'a') + ".com", true, false, true},
        {std::string(63, 'a') + ".com", true, true, true},
        {"127.0.0.1:15999?Expires=1", false, false, true},
        {"127.0.0.1:5060;transport=tcp", false, false, true},
        {"127.0.0.1?Route=<sip:evil>", false, false, true},
        {"evil@127.0.0.1", false, false, true},
        {"127.0.0.1:5060 ", false, false, true},
        {"\xD5\xC5.com", false, false, true},
        // Printable: whole GBK characters only.
        {"\xD5", false, false, false},
        {"\x81\x7F", false, false, false},
        {"\x80", false, false, false},
        {"\xFF\x41", false, false, false},
        {"\x81\x40\xFE\xFE", false, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isSipUser(c.text), c.user) << c.text;
        EXPECT_EQ(isSipHostPort(c.text), c.server) << c.text;
        // isPrintable refuses control bytes such as tab, 0x7F and NUL, and any run that is not
        // whole GBK characters: a lone lead byte, 0x80 or 0xFF as lead, or 0x7F as trail.
        EXPECT_EQ(isPrintable(c.text), c.printable) << c.text;
    }
}

// An "ok" reply with a field unfit for its use, or a first line cut at the limit,
// is a failed exchange: nothing of the reply reaches the account.
TEST_F(Service, UnfitOkRepliesAreFailedExchanges)
{
    // The well-formed reply that the table rows vary, each row making one field unfit.
    const std::string ok = "ok!7001@12.50#127.0.0.1:15999$666%127.0.0.1:5060^";
    struct Case {
        std::string user, server, display, second;
    } unfit[] = {
        {"7001", "127.0.0.1:15999?Expires=1", "666", ""},
        {"7001", "127.0.0.1:15999?X-Evil=injected", "666", ""},
        {"7001", "127.0.0.1?Route=<sip:evil@192.0.2.66>", "666", ""},
        {"7001", "127.0.0.1:15999;transport=tcp", "666", ""},
        {"7001", "127.0.0.1:70000", "666", ""},
        {"7001", "", "666", ""},
        {"7001;tag=x", "127.0.0.1:15999", "666", ""},
        {"7001?Route=x", "127.0.0.1:15999", "666", ""},
        {"", "127.0.0.1:15999", "666", ""},
        {"7001", "127.0.0.1:15999",
         "6\x7F"
         "6",
         ""},
        {"7001", "127.0.0.1:15999", "666", "h\x01"},
    };
    for (const auto& c : unfit) {
        // Rebuilds the reply from the row, so only the changed field differs from ok.
        body = "ok!" + c.user + "@12.50#" + c.server + "$" + c.display + "%" + c.second + "^";
        SCOPED_TRACE(body);
        const auto r = verify(server.base(), request(), "t", quick());
        EXPECT_EQ(r.outcome, VerifyOutcome::NetworkFailure);
        EXPECT_EQ(gbk::toUtf8(statusText(r.outcome)).text, "验证失败.网络问题");
        EXPECT_TRUE(isFailureReport(r.outcome));
        // Nothing of the reply is copied into the account, not even the fields that were valid.
        EXPECT_EQ(r.account, request());
        EXPECT_FALSE(r.error.empty());
    }
    // Every field ends at the first '@': the server field here is "127.0.0.1@x:15999".
    body = "ok!7001@evil@12.50#127.0.0.1@x:15999$666%^";
    // The '@' left inside the server field makes it unfit, so the exchange fails.
    EXPECT_EQ(verify(server.base(), request(), "t", quick()).outcome, VerifyOutcome::NetworkFailure);

    // The limit of the first line is 64 KiB: a line of that length is read whole,
    // one byte more is cut and fails.
    const std::size_t limit = 64 * 1024;
    const std::string head = "ok!7001@12.50#127.0.0.1:15999$666%";
    // head, limit minus head size minus one x, and ^ make exactly 65536 bytes before the newline,
    // which are read whole. The next body is one byte longer with no newline and is cut.
    body = head + std::string(limit - head.size() - 1, 'x') + "^\nnext";
    auto r = verify(server.base(), request(), "t", quick());
    EXPECT_EQ(r.outcome, VerifyOutcome::Ok);
    EXPECT_EQ(r.account.sipServerPort, 15999);
    body = head + std::string(limit - head.size(), 'x') + "^";
    r = verify(server.base(), request(), "t", quick());
    EXPECT_EQ(r.outcome, VerifyOutcome::NetworkFailure);
    EXPECT_EQ(r.account, request());
    // A cut line fails even when its word is error, giving NetworkFailure rather than
    // WrongPassword.
    body = "error!" + std::string(limit, 'x');
    EXPECT_EQ(verify(server.base(), request(), "t", quick()).outcome, VerifyOutcome::NetworkFailure);

    // The baseline still passes afterwards, so each earlier failure comes from its changed field
    // alone.
    body = ok;
    EXPECT_EQ(verify(server.base(), request(), "t", quick()).outcome, VerifyOutcome::Ok);
}
