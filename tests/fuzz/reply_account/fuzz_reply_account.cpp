// libFuzzer target of the step from a verification reply to the account.
//
// Checked on every input, besides the sanitizers: the reply is either refused
// (the account stays the request, nothing of the reply in it) or the addresses
// the account makes, the line identity "sip:" + sipUser + "@" + sipServer, the
// server "sip:" + sipServer and a call address "sip:" + number + "@" +
// sipServer, are SIP URIs by the grammar of RFC 3261 with the user and the
// host:port they were made of, no parameters and no header part. The grammar
// is written out here on its own; it shares nothing with the checks of the
// service code.
#include "service/exchange.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

using namespace velkor;

namespace {

[[noreturn]] void Fail(const std::string& what, std::string_view line)
{
    std::fprintf(stderr, "invariant broken: %s\nline (%zu bytes): ", what.c_str(), line.size());
    for (unsigned char c : line)
        std::fprintf(stderr, (c >= 0x20 && c < 0x7F) ? "%c" : "\\x%02X", c);
    std::fprintf(stderr, "\n");
    std::abort();
}

// ---------------------------------------------------------------------------
// RFC 3261, 25.1: the SIP-URI and its parts.

bool Alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Alphanum(char c) { return Alpha(c) || Digit(c); }
bool Hexdig(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// mark = "-" / "_" / "." / "!" / "~" / "*" / "'" / "(" / ")"
bool Mark(char c) { return std::string_view("-_.!~*'()").find(c) != std::string_view::npos; }
bool Unreserved(char c) { return Alphanum(c) || Mark(c); }

// 1*( unreserved / escaped / extra ), or *( ... ) when empty is allowed;
// escaped = "%" HEXDIG HEXDIG.
bool Run(std::string_view s, std::string_view extra, bool emptyAllowed)
{
    if (s.empty())
        return emptyAllowed;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size() || !Hexdig(s[i + 1]) || !Hexdig(s[i + 2]))
                return false;
            i += 2;
        } else if (!Unreserved(c) && (c == '\0' || extra.find(c) == std::string_view::npos)) {
            return false;
        }
    }
    return true;
}

// user = 1*( unreserved / escaped / user-unreserved )
// user-unreserved = "&" / "=" / "+" / "$" / "," / ";" / "?" / "/"
bool User(std::string_view s) { return Run(s, "&=+$,;?/", false); }
// password = *( unreserved / escaped / "&" / "=" / "+" / "$" / "," )
bool Password(std::string_view s) { return Run(s, "&=+$,", true); }

// domainlabel = alphanum / alphanum *( alphanum / "-" ) alphanum
// toplabel = ALPHA / ALPHA *( alphanum / "-" ) alphanum
bool Label(std::string_view s, bool top)
{
    if (s.empty() || !(top ? Alpha(s.front()) : Alphanum(s.front())) || !Alphanum(s.back()))
        return false;
    for (char c : s)
        if (!Alphanum(c) && c != '-')
            return false;
    return true;
}

// hostname = *( domainlabel "." ) toplabel [ "." ]
bool Hostname(std::string_view s)
{
    if (!s.empty() && s.back() == '.')
        s.remove_suffix(1);
    for (;;) {
        const std::size_t dot = s.find('.');
        if (dot == std::string_view::npos)
            return Label(s, true);
        if (!Label(s.substr(0, dot), false))
            return false;
        s.remove_prefix(dot + 1);
    }
}

// IPv4address = 1*3DIGIT "." 1*3DIGIT "." 1*3DIGIT "." 1*3DIGIT
bool Ipv4(std::string_view s)
{
    for (int part = 0; part < 4; ++part) {
        std::size_t n = 0;
        while (n < s.size() && Digit(s[n]))
            ++n;
        if (n < 1 || n > 3)
            return false;
        s.remove_prefix(n);
        if (part < 3) {
            if (s.empty() || s.front() != '.')
                return false;
            s.remove_prefix(1);
        }
    }
    return s.empty();
}

// hexseq = hex4 *( ":" hex4 ); hex4 = 1*4HEXDIG
bool Hexseq(std::string_view s)
{
    for (;;) {
        std::size_t n = 0;
        while (n < s.size() && Hexdig(s[n]))
            ++n;
        if (n < 1 || n > 4)
            return false;
        s.remove_prefix(n);
        if (s.empty())
            return true;
        if (s.front() != ':')
            return false;
        s.remove_prefix(1);
    }
}

// hexpart = hexseq / hexseq "::" [ hexseq ] / "::" [ hexseq ]
bool Hexpart(std::string_view s)
{
    const std::size_t gap = s.find("::");
    if (gap == std::string_view::npos)
        return Hexseq(s);
    const std::string_view left = s.substr(0, gap), right = s.substr(gap + 2);
    return (left.empty() || Hexseq(left)) && (right.empty() || Hexseq(right));
}

// IPv6address = hexpart [ ":" IPv4address ]
bool Ipv6(std::string_view s)
{
    if (Hexpart(s))
        return true;
    const std::size_t colon = s.rfind(':');
    return colon != std::string_view::npos && Ipv4(s.substr(colon + 1)) && Hexpart(s.substr(0, colon));
}

struct SipUri {
    std::optional<std::string> user; // with userinfo
    std::optional<std::string> password;
    std::string host;
    std::optional<std::string> port;
    std::string rest; // uri-parameters and headers: whatever follows hostport
};

// SIP-URI = "sip:" [ userinfo ] hostport uri-parameters [ headers ]
// userinfo = ( user / telephone-subscriber ) [ ":" password ] "@"
// hostport = host [ ":" port ]; port = 1*DIGIT
// host = hostname / IPv4address / IPv6reference; IPv6reference = "[" IPv6address "]"
// None of user, password and hostport holds an "@", so the first "@" ends the
// userinfo; the host ends at the first byte that no host form holds.
std::optional<SipUri> ParseSipUri(std::string_view s)
{
    if (s.substr(0, 4) != "sip:")
        return std::nullopt;
    s.remove_prefix(4);
    SipUri uri;
    if (const std::size_t at = s.find('@'); at != std::string_view::npos) {
        std::string_view userinfo = s.substr(0, at);
        if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
            if (!Password(userinfo.substr(colon + 1)))
                return std::nullopt;
            uri.password = std::string(userinfo.substr(colon + 1));
            userinfo = userinfo.substr(0, colon);
        }
        if (!User(userinfo))
            return std::nullopt;
        uri.user = std::string(userinfo);
        s.remove_prefix(at + 1);
    }
    std::size_t hostEnd;
    if (!s.empty() && s.front() == '[') {
        hostEnd = s.find(']');
        if (hostEnd == std::string_view::npos || !Ipv6(s.substr(1, hostEnd - 1)))
            return std::nullopt;
        ++hostEnd;
    } else {
        hostEnd = 0;
        while (hostEnd < s.size() && (Alphanum(s[hostEnd]) || s[hostEnd] == '-' || s[hostEnd] == '.'))
            ++hostEnd;
        if (!Hostname(s.substr(0, hostEnd)) && !Ipv4(s.substr(0, hostEnd)))
            return std::nullopt;
    }
    uri.host = std::string(s.substr(0, hostEnd));
    s.remove_prefix(hostEnd);
    if (!s.empty() && s.front() == ':') {
        std::size_t n = 1;
        while (n < s.size() && Digit(s[n]))
            ++n;
        if (n == 1)
            return std::nullopt;
        uri.port = std::string(s.substr(1, n - 1));
        s.remove_prefix(n);
    }
    // What may follow is uri-parameters (";" ...) and headers ("?" ...); any
    // other byte ends no SIP-URI.
    if (!s.empty() && s.front() != ';' && s.front() != '?')
        return std::nullopt;
    uri.rest = std::string(s);
    return uri;
}

// The URI is "sip:" [user "@"] hostport exactly: user and host:port as given,
// no password, no parameter, no header part.
void CheckUri(const std::string& text, const std::string* user, const std::string& hostport, std::string_view line)
{
    const auto uri = ParseSipUri(text);
    if (!uri)
        Fail("not a SIP URI: " + text, line);
    if (!uri->rest.empty())
        Fail("parameters or headers in " + text, line);
    if (uri->password)
        Fail("a password in " + text, line);
    if (user ? uri->user != *user : uri->user.has_value())
        Fail("user part differs in " + text, line);
    // Lenient parsers take ';' and '?' in the user part for parameters and headers.
    if (uri->user && uri->user->find_first_of(";?") != std::string::npos)
        Fail("';' or '?' in the user part of " + text, line);
    if (uri->host + (uri->port ? ":" + *uri->port : std::string()) != hostport)
        Fail("host and port differ in " + text, line);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
    if (mode & 1)
        line.insert(0, "ok!"); // most inputs then reach the fields

    http::Reply reply;
    reply.ok = true;
    reply.status = (mode & 2) ? 404 : 200;
    reply.truncated = (mode & 4) != 0;
    reply.line = line;

    service::ServiceAccount request;
    request.accountId = "demo1001";
    request.password = "1234";
    const service::VerifyResult r = service::interpretVerifyReply(request, reply);
    service::interpretBalanceReply(reply);

    if (r.outcome != service::VerifyOutcome::Ok) {
        if (!(r.account == request))
            Fail("a refused reply changed the account", line);
        if (reply.truncated || reply.status >= 400) {
            if (r.outcome != service::VerifyOutcome::NetworkFailure)
                Fail("a cut line or an error page was not a failed exchange", line);
        }
        return 0;
    }
    if (reply.truncated || reply.status >= 400)
        Fail("a cut line or an error page was taken", line);
    if (line.substr(0, 3) != "ok!")
        Fail("an account from a reply whose status is not ok", line);

    const service::ServiceAccount& a = r.account;
    if (a.accountId != request.accountId || a.password != request.password)
        Fail("the request's account or password changed", line);
    CheckUri("sip:" + a.sipUser + "@" + a.sipServer, &a.sipUser, a.sipServer, line);
    CheckUri("sip:" + a.sipServer, nullptr, a.sipServer, line);
    const std::string number = "02100000002";
    CheckUri("sip:" + number + "@" + a.sipServer, &number, a.sipServer, line);

    // The keep-alive target is the server's own split of the text.
    const service::HostPort split = service::splitHostPort(a.sipServer);
    if (a.sipServerHost != split.host || a.sipServerPort != split.port)
        Fail("host or port not the split of sipServer", line);
    if (a.sipServerPort < 0 || a.sipServerPort > 65535)
        Fail("port outside 0..65535", line);
    if (a.sipServer.front() != '[') {
        const auto uri = ParseSipUri("sip:" + a.sipServer);
        long port = 0;
        for (char c : uri->port.value_or(""))
            port = port > 99999 ? port : port * 10 + (c - '0');
        if (uri->port ? (a.sipServerHost != uri->host || a.sipServerPort != port) : !a.sipServerHost.empty())
            Fail("keep-alive host or port differ from the URI's", line);
    }
    return 0;
}
