/*
 * Turns a failed start of the SIP session into one line of text for the log. With no engine
 * instance, it looks for UDP sockets bound to the SIP port and names the process holding one.
 * Failing that, it asks the engine for its devices, to tell an engine that could not be loaded
 * from one that did not start. With an instance, whether a line exists chooses between a refused
 * line and a refused registration.
 */
#include "phone/start_failure.h"

#include "telephony/sipx.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velkor::phone {

namespace {

// The inodes of the UDP sockets bound to port, from /proc/net/udp and udp6.
std::vector<std::string> udpInodes(int port)
{
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // Ten whitespace-separated fields lead up to the inode, and a shorter line is skipped.
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            // The local address ends with the port in hex after the last colon, so ":13C4" is port
            // 5060.
            const auto colon = local.rfind(':');
            if (colon != std::string::npos && std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
                inodes.push_back(inode);
        }
    }
    return inodes;
}

// "name (pid N)" of a process with a descriptor on one of the sockets.
std::string socketHolder(const std::vector<std::string>& inodes)
{
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return {};
    std::string found;
    while (const dirent* p = ::readdir(proc)) {
        const std::string pid = p->d_name;
        // Only the all-digit entries of /proc are processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (!fds)
            continue; // another user's process
        while (const dirent* f = ::readdir(fds)) {
            char target[PATH_MAX];
            const std::string link = fdDir + "/" + f->d_name;
            // readlink adds no terminator, so the target string is built from its length n.
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            const std::string t(target, static_cast<size_t>(n));
            for (const auto& inode : inodes)
                if (t == "socket:[" + inode + "]") {
                    std::string name;
                    std::getline(std::ifstream("/proc/" + pid + "/comm"), name);
                    // comm holds the process name; an empty or unreadable one gives "a program".
                    found = (name.empty() ? "a program" : name) + " (pid " + pid + ")";
                }
            // The first holder found ends both scans.
            if (!found.empty())
                break;
        }
        ::closedir(fds);
        if (!found.empty())
            break;
    }
    ::closedir(proc);
    return found;
}

} // namespace

PortUse udpPortUse(int port)
{
    const std::vector<std::string> inodes = udpInodes(port);
    if (inodes.empty())
        return {};
    return {true, socketHolder(inodes)};
}

std::string startFailureCause(const tel::SipSession& session, int sipPort)
{
    const std::string what = "the SIP session could not start: ";
    const auto& h = session.handles;
    if (h.instance == 0) {
        const PortUse use = udpPortUse(sipPort);
        if (use.inUse)
            return what + "UDP port " + std::to_string(sipPort) + " is in use" +
                (use.holder.empty() ? std::string(" by another program") : " by " + use.holder);
        // An engine that is there lists the system's devices without an instance.
        int count = 0;
        // A failed device count with no instance is taken to mean the engine library could not be
        // loaded.
        if (sipxAudioGetNumOutputDevices(0, &count) != SIPX_RESULT_SUCCESS)
            return what + "the telephony engine (velkor-engine.so) could not be loaded";
        return what + "the telephony engine did not start";
    }
    // An instance without a line means the line itself was refused; with both, the registration
    // failed.
    if (h.line == 0)
        return what + "the engine refused the line " + session.identity();
    return what + "the engine refused to register the line " + session.identity();
}

} // namespace velkor::phone
