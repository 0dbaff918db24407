/*
 * Probes UDP ports on Linux. A trial bind tells whether a port is free. The /proc/net/udp and udp6
 * tables give the inodes of the sockets bound to a port. Matching those inodes against the links
 * in /proc/self/fd finds this process's own descriptor, which setCloseOnExec can then keep out of
 * child processes. The counting and the search share socketsOnPort, and no function keeps state
 * between calls.
 */
#include "telephony/engine/udp_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace velkor::tel {

bool udpPortFree(int port)
{
    // SOCK_CLOEXEC keeps even this short-lived probe out of a child that another thread starts
    // before close().
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The socket is bound without reuse options, so any existing binding of the port makes bind
    // fail. The answer can already be stale once the socket is closed.
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return free;
}

namespace {

// Inodes of the sockets of one /proc/net table bound to port; false when the
// table cannot be read.
bool socketsOnPort(const char* path, int port, std::vector<unsigned long>* inodes)
{
    FILE* f = std::fopen(path, "re");
    if (!f)
        return false;
    char line[512];
    // The first line of each table holds the column names, not a socket.
    bool header = true;
    while (std::fgets(line, sizeof line, f)) {
        if (header) {
            header = false;
            continue;
        }
        // "sl local_address rem_address st queues tr retrnsmt uid timeout inode ...",
        // the local address as HEXADDR:HEXPORT.
        char local[64] = {};
        unsigned long inode = 0;
        // Both the local address and the inode (the tenth field) must parse, or the line is
        // skipped.
        if (std::sscanf(line, "%*s %63s %*s %*s %*s %*s %*s %*s %*s %lu", local, &inode) != 2)
            continue;
        // The port is the hex after the last colon: "00000000:38A4" gives 0x38A4 = 14500.
        const char* colon = std::strrchr(local, ':');
        if (colon && std::strtol(colon + 1, nullptr, 16) == port)
            inodes->push_back(inode);
    }
    std::fclose(f);
    return true;
}

} // namespace

int udpSocketsOnPort(int port)
{
    std::vector<unsigned long> inodes;
    if (!socketsOnPort("/proc/net/udp", port, &inodes))
        return -1;
    socketsOnPort("/proc/net/udp6", port, &inodes); // no table: IPv6 is off
    return static_cast<int>(inodes.size());
}

int findUdpSocket(int port)
{
    std::vector<unsigned long> inodes;
    socketsOnPort("/proc/net/udp", port, &inodes);
    socketsOnPort("/proc/net/udp6", port, &inodes);
    if (inodes.empty())
        return -1;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int found = -1;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        // Skips ".", ".." and any name that is not wholly a number.
        if (end == e->d_name || *end != '\0')
            continue;
        char target[64] = {};
        // readlinkat adds no terminator; reading one byte less into the zeroed buffer keeps one.
        const ssize_t n = readlinkat(dirfd(dir), e->d_name, target, sizeof target - 1);
        unsigned long inode = 0;
        if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1 &&
            std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
            found = static_cast<int>(fd);
            break;
        }
    }
    closedir(dir);
    return found;
}

void setCloseOnExec(int fd)
{
    if (fd < 0)
        return;
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC))
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

} // namespace velkor::tel
