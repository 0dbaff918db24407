/*
 * Splits and checks the text fields of the service's reply before they go into SIP addresses or
 * onto the screen. The public checks are built from small private validators: isSipHostPort picks
 * a bracketed IPv6, IPv4 or DNS host and then an optional port, while splitHostPort only splits
 * and reads the port without judging the host. isPrintable walks the text one ASCII byte or one
 * GBK pair at a time.
 */
#include "service/account.h"

#include "platform/gbk.h"

#include <arpa/inet.h>

namespace velkor::service {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isDnsName(std::string_view text)
{
    if (text.empty() || text.size() > 253)
        return false;
    std::size_t from = 0;
    for (;;) {
        const std::size_t dot = text.find('.', from);
        const std::string_view label = text.substr(from, dot == std::string_view::npos ? dot : dot - from);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!isLetter(c) && !isDigit(c) && c != '-')
                return false;
        if (dot == std::string_view::npos)
            return isLetter(label.front()); // the top label; this also keeps "1.2.3.4" out
        from = dot + 1;
    }
}

bool isIpv4(std::string_view text)
{
    int parts = 0;
    std::size_t i = 0;
    for (;;) {
        const std::size_t from = i;
        int value = 0;
        // At most three digits are read per part, so "1234.0.0.1" stops after 123 and fails on '4'
        // not being a dot; "01" fails for its leading zero.
        while (i < text.size() && isDigit(text[i]) && i - from < 3)
            value = value * 10 + (text[i++] - '0');
        const std::size_t digits = i - from;
        if (digits == 0 || value > 255 || (digits > 1 && text[from] == '0'))
            return false;
        if (++parts == 4)
            return i == text.size();
        if (i >= text.size() || text[i] != '.')
            return false;
        ++i;
    }
}

bool isBracketedIpv6(std::string_view text)
{
    if (text.size() < 4 || text.front() != '[' || text.back() != ']')
        return false;
    const std::string inner(text.substr(1, text.size() - 2));
    // The smallest accepted text is "[::]"; this byte check rejects '%' zones and dotted IPv4
    // tails before inet_pton judges the groups.
    for (char c : inner)
        if (!isHexDigit(c) && c != ':')
            return false; // no zone, no embedded IPv4 form
    in6_addr address{};
    return inet_pton(AF_INET6, inner.c_str(), &address) == 1;
}

bool isPort(std::string_view text)
{
    if (text.empty() || text.size() > 5)
        return false;
    int value = 0;
    for (char c : text) {
        if (!isDigit(c))
            return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

} // namespace

HostPort splitHostPort(std::string_view text)
{
    HostPort r;
    const auto colon = gbk::find(text, ':');
    if (colon == std::string_view::npos) {
        // Without a colon only four digits are read: "15060" gives 1506.
        for (std::size_t i = 0; i < text.size() && i < 4 && isDigit(text[i]); ++i)
            r.port = r.port * 10 + (text[i] - '0');
        return r;
    }
    r.host = std::string(text.substr(0, colon));
    long value = 0;
    bool digits = false;
    for (std::size_t i = colon + 1; i < text.size() && isDigit(text[i]); ++i) {
        digits = true;
        value = value * 10 + (text[i] - '0');
        if (value > 65535)
            return r; // out of range however many digits follow
    }
    // ":" and ":0" leave port 0; ":5060x" gives 5060.
    if (digits && value >= 1)
        r.port = static_cast<int>(value);
    return r;
}

bool isSipUser(std::string_view text)
{
    static constexpr std::string_view marks = "-_.!~*'()&=+$,/";
    if (text.empty())
        return false;
    for (char c : text)
        if (!isLetter(c) && !isDigit(c) && marks.find(c) == std::string_view::npos)
            return false;
    return true;
}

bool isSipHostPort(std::string_view text)
{
    std::string_view host = text;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return false;
        host = text.substr(0, close + 1);
        if (!isBracketedIpv6(host))
            return false;
    } else {
        host = text.substr(0, text.find(':'));
        if (!isIpv4(host) && !isDnsName(host))
            return false;
    }
    // "[::1]:5060" passes; "[::1]x" fails, as anything after the host must be ':' and a valid
    // port.
    if (host.size() == text.size())
        return true;
    return text[host.size()] == ':' && isPort(text.substr(host.size() + 1));
}

bool isPrintable(std::string_view text)
{
    // Each ASCII byte advances one, each GBK pair two; a lead byte at the end has no trail and
    // fails, and 0x80 or 0xFF never pass.
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7F) {
            ++i;
            continue;
        }
        // GBK: lead 0x81-0xFE, trail 0x40-0xFE except 0x7F.
        if (b < 0x81 || b > 0xFE || i + 1 >= text.size())
            return false;
        const auto t = static_cast<unsigned char>(text[i + 1]);
        if (t < 0x40 || t > 0xFE || t == 0x7F)
            return false;
        i += 2;
    }
    return true;
}

} // namespace velkor::service
