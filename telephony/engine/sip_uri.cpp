/*
 * Validates the narrow form of SIP URI and host the engine accepts from the program.
 * parsePlainSipUri checks the scheme and the user part, splits off a port after the last colon
 * outside IPv6 brackets, and passes the host to isSipHost. isSipHost accepts bracketed IPv6 or
 * dotted IPv4 through inet_pton, and otherwise a DNS-style name through isHostName. Anything
 * outside this grammar gives nullopt or false.
 */
#include "telephony/engine/sip_uri.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace velkor::tel::engine {
namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Empty is refused; ';', '?', '@' and ':' are absent from the allowed set.
bool isUserPart(std::string_view u)
{
    if (u.empty())
        return false;
    for (size_t i = 0; i < u.size(); ++i) {
        const char c = u[i];
        if (c == '%') {
            // '%' needs two hex digits after it: "a%41b" passes, "a%4" fails.
            if (i + 2 >= u.size() || !hex(u[i + 1]) || !hex(u[i + 2]))
                return false;
            i += 2;
        } else if (!alnum(c) && std::string_view("-_.!~*'()&=+$,/").find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool isHostName(std::string_view h)
{
    // The 253 limit counts a trailing dot, which is then dropped; each label is 1-63 letters,
    // digits or '-', not starting or ending with '-', so "a..b" and "-a.com" fail.
    if (h.empty() || h.size() > 253)
        return false;
    if (h.back() == '.')
        h.remove_suffix(1);
    size_t start = 0;
    for (;;) {
        const size_t dot = h.find('.', start);
        const std::string_view label = h.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), [](char c) { return alnum(c) || c == '-'; }))
            return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

} // namespace

bool isSipHost(std::string_view host)
{
    // The brackets are stripped and the inside must parse as an IPv6 address.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const std::string inner(host.substr(1, host.size() - 2));
        unsigned char buf[16];
        return inet_pton(AF_INET6, inner.c_str(), buf) == 1;
    }
    // All digits and dots: only a valid IPv4 address (no "999.1.1.1" name).
    if (std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
        const std::string s(host);
        unsigned char buf[4];
        return !host.empty() && inet_pton(AF_INET, s.c_str(), buf) == 1;
    }
    return isHostName(host);
}

std::optional<PlainSipUri> parsePlainSipUri(std::string_view uri)
{
    // The scheme is lower-cased on a copy, so "SIP:" passes while "sips:" does not.
    if (uri.size() < 4 || uri.size() > 512)
        return std::nullopt;
    std::string scheme(uri.substr(0, 4));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "sip:")
        return std::nullopt;
    uri.remove_prefix(4);
    // The first '@' splits user from host; any later '@' lands in the host and fails isSipHost.
    const size_t at = uri.find('@');
    if (at == std::string_view::npos || !isUserPart(uri.substr(0, at)))
        return std::nullopt;
    PlainSipUri out;
    out.user = std::string(uri.substr(0, at));
    std::string_view hostPort = uri.substr(at + 1);
    std::string_view host = hostPort, port;
    const size_t close = hostPort.rfind(']');
    const size_t colon = hostPort.rfind(':');
    // Only a colon after the last ']' starts a port, so "[::1]" keeps its colons and "[::1]:5070"
    // gives port 5070.
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        host = hostPort.substr(0, colon);
        port = hostPort.substr(colon + 1);
        // At most 5 digits keeps stoi from overflowing; 0 and 65536-99999 are then refused by
        // range.
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        out.port = std::stoi(std::string(port));
        if (out.port < 1 || out.port > 65535)
            return std::nullopt;
    }
    if (!isSipHost(host))
        return std::nullopt;
    out.host = std::string(host);
    return out;
}

} // namespace velkor::tel::engine
