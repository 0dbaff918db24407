// The logged-in account as the service's verification reply describes it.
#pragma once

#include <string>
#include <string_view>

namespace velkor::service {

// A "host:port" text split at its first ':'.
struct HostPort {
    std::string host; // text before the first ':' (empty when there is none)
    int port = 0;     // see splitHostPort()
    bool operator==(const HostPort&) const = default;
};

// host = text before the first ':'; port = all decimal digits that follow it
// (":15060" gives 15060), 0 when there are none or their value is outside
// 1..65535. Without a ':' the host is empty and the port is the value of the
// digits that begin the first four characters ("5060" gives 5060, "sip." 0).
HostPort splitHostPort(std::string_view text);

// All texts are GBK byte strings.
struct ServiceAccount {
    std::string accountId;     // as typed in the login window; query key "username"
    std::string password;      // as typed; query key "pass"; also the SIP credential
    std::string sipUser;       // reply field 1
    std::string balance = "0"; // reply field 2, a decimal text such as "12.34"
    std::string sipServer;     // reply field 3, "host:port"
    std::string sipServerHost; // sipServer before its first ':'
    int sipServerPort = 0;     // see splitHostPort()
    std::string displayNumber; // reply field 4
    bool operator==(const ServiceAccount&) const = default;
};

// Checks of the reply's fields against their use. The SIP user and server go
// into "sip:" + user + "@" + server (line identity, call addresses), so each must
// stand there as it is, adding no parameter, header or second address.

// A SIP URI's user part: one or more letters, digits and the marks
// - _ . ! ~ * ' ( ) & = + $ , /. No escapes, no "@ : ; ? >", no white space,
// control or non-ASCII bytes.
bool isSipUser(std::string_view text);
// host [":" port]: host a DNS name (dot-separated labels of letters, digits and
// inner '-', at most 63 bytes each and 253 in all, the last label starting with a
// letter), a dotted IPv4 address (four numbers 0-255 without leading zeros) or a
// bracketed IPv6 address in hexadecimal groups; port 1-65535 in at most 5 digits.
bool isSipHostPort(std::string_view text);
// Printable text: no control bytes (below 0x20, 0x7F), every byte of 0x80 and
// above part of a whole GBK double-byte character. The empty text is printable.
bool isPrintable(std::string_view text);

} // namespace velkor::service
