// velkor-local-service: the bundled local service in one command. Starts the
// web server, the SIP server and the far end on 127.0.0.1, tells which
// accounts and numbers to try, and stops everything on Ctrl-C or SIGTERM.
// A part that ends by itself is told (with its last output) and the rest are
// stopped; a taken port is told before anything starts.
//   velkor-local-service [--web-port N] [--sip-port N] [--far-end-port N] [--far-end-rtp-port N]
//                        [--accounts FILE] [--config-dir DIR] [--prompt beeps|WAV]
#include "tools/local-service/args.h"
#include "tools/local-service/local_service.h"
#include "tools/local-service/signals.h"

#include "platform/gbk.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using velkor::local::Account;
using velkor::local::FarEndNumbers;
using velkor::local::formatMoney;

// text followed by blanks up to width terminal columns (a Chinese character takes two).
std::string padded(const std::string& utf8, size_t width)
{
    // An ASCII byte counts one column, a UTF-8 lead byte two and a continuation byte none, so any
    // multibyte character counts as two columns.
    size_t columns = 0;
    for (unsigned char c : utf8)
        columns += c < 0x80 ? 1 : c >= 0xC0 ? 2 : 0;
    // At least one blank is always added, so the next column stays apart even when the text
    // reaches the width: "ab" at width 5 gets 3 blanks, and 25 columns at width 21 get 1.
    return utf8 + std::string(columns < width ? width - columns : 1, ' ');
}

// Checks run in this order and the first that matches wins: a locked account is told as locked
// whatever its version or balance. A balance of 11 is refused, while 12 is shown with its SIP
// user.
std::string describe(const Account& a)
{
    if (a.locked)
        return "locked: \"帐号非法.被系统锁定\"";
    if (a.version != "2.54")
        return "wants client version " + a.version + ": \"版本已升级.请到网站更新\"";
    if (a.balance < 12)
        return "balance " + formatMoney(a.balance) + ", calls are refused: \"话费余额不足.请充值\"";
    return "balance " + formatMoney(a.balance) + ", SIP user " + a.sipUser;
}

void banner(const velkor::local::LocalService& s)
{
    std::printf("\nVelkor local service is running (Ctrl-C stops it).\n"
                "  web server  %s   (the client's default service address)\n"
                "  SIP server  %s          (Kamailio)\n"
                "  far end     127.0.0.1:%d\n"
                "  temporary folder %s\n\n"
                "Accounts (a wrong password gives \"帐号密码验证错误\"; passwords are case-sensitive):\n",
                s.webBase().c_str(), s.sipServer().c_str(), s.farEndPort(), s.tempDir().c_str());
    for (const auto& a : s.accounts()) {
        // Ids and passwords are held as GBK; they are converted to UTF-8 for the terminal.
        const std::string id = velkor::gbk::toUtf8(a.id).text + " / " + velkor::gbk::toUtf8(a.password).text;
        std::printf("  %s%s\n", padded(id, 21).c_str(), describe(a).c_str());
    }
    // Whole seconds, truncated: 5000 ms prints "5" and 1500 ms prints "1".
    const auto hangUp = std::to_string(s.options().hangUpAfter.count() / 1000);
    std::printf("\nNumbers to call (numbers begin with 0):\n"
                "  any other, e.g. 0123456  rings, answers, plays a prompt and then echoes you;\n"
                "                           the keys you press are printed below\n"
                "  %-24s busy\n"
                "  %-24s rings and never answers\n"
                "  %-24s answers and hangs up after %s s\n"
                "  90000, 90006             the service numbers, answered like any other\n"
                "Talk time is charged at the account's tariff per started minute; the client\n"
                "shows the new balance 4 s after a call.\n\n",
                FarEndNumbers::busy, FarEndNumbers::silent, FarEndNumbers::hangsUp, hangUp.c_str());
    // The programs' output also goes to this stdout, so the banner is flushed now rather than left
    // in the buffer behind it.
    std::fflush(stdout);
}

// The last lines a part wrote, indented.
std::string lastLines(const std::string& text, size_t count)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    std::string out;
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        out += "  " + lines[i] + "\n";
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    // The stop signals are blocked before anything starts; the returned set is waited on in the
    // loop below.
    const sigset_t stop = velkor::local::blockStopSignals();
    // The listed options are the ones that take a value.
    velkor::local::Args args(
        argc, argv,
        {"--web-port", "--sip-port", "--far-end-port", "--far-end-rtp-port", "--accounts", "--config-dir", "--prompt"});
    velkor::local::LocalServiceOptions o;
    o.webPort = args.number("--web-port", o.webPort, 0, 65535);
    o.sipPort = args.number("--sip-port", o.sipPort, 0, 65535);
    o.farEndPort = args.number("--far-end-port", o.farEndPort, 0, 65535);
    o.farEndRtpPort = args.number("--far-end-rtp-port", o.farEndRtpPort, 0, 65000);
    o.accountsFile = args.get("--accounts");
    o.configDir = args.get("--config-dir");
    o.prompt = args.get("--prompt");
    // The launcher always shows the programs' output on its own terminal.
    o.showOutput = true;
    // Checked only after every option has been read; a bad argument exits with 2, while a failed
    // start or a part ending exits with 1.
    if (!args.ok()) {
        std::fprintf(stderr,
                     "%s\nusage: %s [--web-port N] [--sip-port N] [--far-end-port N] [--far-end-rtp-port N] "
                     "[--accounts FILE] [--config-dir DIR] [--prompt beeps|WAV]\n",
                     args.error().c_str(), argv[0]);
        return 2;
    }
    velkor::local::LocalService service(o);
    std::string error;
    // A failed start has already stopped everything, so only the reason is reported.
    if (!service.start(&error)) {
        std::fprintf(stderr, "velkor-local-service: %s\n", error.c_str());
        return 1;
    }
    banner(service);
    int sig = 0;
    // Each wait returns 0 after 200 ms without a stop signal; in between, the loop checks whether
    // a part has ended by itself.
    while ((sig = velkor::local::waitStopSignalFor(stop, 200)) == 0) {
        std::string program;
        const std::string ended = service.endedPart(&program);
        if (ended.empty())
            continue;
        // Our buffered stdout is flushed first, so the banner and earlier output come before the
        // message on stderr.
        std::fflush(stdout);
        std::fprintf(stderr, "velkor-local-service: %s; stopping the rest.\n", ended.c_str());
        // The log of the ended part, named by the key endedPart returned; only its last 5 lines
        // are shown.
        const std::string last = lastLines(service.log(program), 5);
        if (!last.empty())
            std::fprintf(stderr, "Its last output:\n%s", last.c_str());
        // Stops the remaining parts and removes the temporary folder before reporting.
        service.stop();
        std::fprintf(stderr, "Velkor local service stopped.\n");
        return 1;
    }
    // A stop signal ends the service normally, with exit code 0.
    std::printf("\nStopping (signal %d)...\n", sig);
    std::fflush(stdout);
    service.stop();
    std::printf("Velkor local service stopped.\n");
    return 0;
}
