// A small network of its own for tests of a client behind a NAT: three
// network namespaces joined by veth pairs.
//
//   client 10.77.1.2 --- 10.77.1.1 router 10.77.2.1 --- 10.77.2.2 server
//
// The router masquerades the client's private network; the server has no
// route back to it, so whatever it sends to the client's private address goes
// nowhere, as on the Internet. A thread joins a namespace with InNamespace.
#pragma once

#include <string>

namespace velkor::tel::test {

class NatTopology {
public:
    static constexpr const char* kClientIp = "10.77.1.2";
    static constexpr const char* kRouterInsideIp = "10.77.1.1";
    static constexpr const char* kRouterOutsideIp = "10.77.2.1";
    static constexpr const char* kServerIp = "10.77.2.2";

    // Makes the namespaces (names unique to this process); ok() tells whether
    // it could (root and the ip and iptables commands are needed).
    NatTopology();
    ~NatTopology(); // removes them
    NatTopology(const NatTopology&) = delete;
    NatTopology& operator=(const NatTopology&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    const std::string& clientNs() const { return client_; }
    const std::string& routerNs() const { return router_; }
    const std::string& serverNs() const { return server_; }

    // The client's link to the router down and up again (the default route
    // comes back with it, as a network manager brings it back).
    bool clientLinkDown();
    bool clientLinkUp();
    // The client moves to another address of its network.
    bool changeClientAddress(const std::string& newIp);
    // Media packets the router forwarded: UDP from the client's ports 8000-8001
    // to the server's 9000-9001 (the local service's far end), and back.
    long mediaOut() const;
    long mediaIn() const;

    // Runs a shell command in a namespace; true when it exits with 0.
    static bool run(const std::string& ns, const std::string& command, std::string* output = nullptr);

private:
    bool build();
    long counter(bool out) const;

    bool ok_ = false;
    std::string why_;
    std::string client_, router_, server_;
    std::string clientIp_ = kClientIp;
    std::string clientDev_, routerInDev_, routerOutDev_, serverDev_;
};

// The calling thread's network namespace for a scope: sockets, threads and
// processes it makes meanwhile belong to ns.
class InNamespace {
public:
    explicit InNamespace(const std::string& ns);
    ~InNamespace();
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;
    bool ok() const { return ok_; }

private:
    int previous_ = -1;
    bool ok_ = false;
};

} // namespace velkor::tel::test
