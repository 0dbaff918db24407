// Changes of the machine's network as the kernel announces them (netlink):
// IPv4 addresses that come and go, links that go down or up, routes.
#pragma once

#include <set>
#include <string>

namespace velkor::tel::engine {

class NetWatch {
public:
    NetWatch(); // listens from now on; fd() is -1 where it cannot
    ~NetWatch();
    NetWatch(const NetWatch&) = delete;
    NetWatch& operator=(const NetWatch&) = delete;

    // To poll for reading.
    int fd() const { return fd_; }
    // Reads what is waiting; true when it told of a change that matters.
    bool changed();

private:
    int fd_ = -1;
};

// The IPv4 addresses of the machine's interfaces (dotted), up or not: a link
// that goes down for a moment keeps its address, and its calls.
std::set<std::string> localAddresses();

} // namespace velkor::tel::engine
