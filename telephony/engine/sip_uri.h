// The only SIP addresses the engine takes from the program: a line identity
// or a dialled address "sip:" user "@" host [":" port], and keep-alive
// hosts. Anything else (parameters, headers, a password, characters outside
// the grammar) is refused before it reaches the SIP stack, which writes URI
// headers into its requests and aborts on some of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::tel::engine {

struct PlainSipUri {
    std::string user;
    std::string host; // a name, dotted IPv4, or bracketed IPv6
    int port = 0;     // 0: none given
};

// A host name (letters, digits, '-' in dot-separated labels), an IPv4
// address, or an IPv6 address in brackets.
bool isSipHost(std::string_view host);

// "sip:" user "@" host [":" port]; the user part of unreserved characters,
// %XX escapes and & = + $ , / (no ';' or '?', which would start parameters or
// headers); a port 1-65535. Case-insensitive scheme.
std::optional<PlainSipUri> parsePlainSipUri(std::string_view uri);

} // namespace velkor::tel::engine
