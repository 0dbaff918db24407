// Why the main window's SIP session could not start, told on standard error in
// one line beside the user's "程序启动失败!" box.
#pragma once

#include "telephony/session.h"

#include <string>

namespace velkor::phone {

// The local UDP port of the client's SIP session.
inline constexpr int kSipPort = 14500;

// Whether a socket on the machine is bound to UDP port, and, when this process
// may look, which program holds it: "name (pid N)".
struct PortUse {
    bool inUse = false;
    std::string holder;
};
PortUse udpPortUse(int port);

// The line for standard error (no newline) after session.start() failed:
// the port taken, the engine missing, or the step the engine refused.
std::string startFailureCause(const tel::SipSession& session, int sipPort = kSipPort);

} // namespace velkor::phone
