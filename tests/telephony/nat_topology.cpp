/*
 * Builds and removes a private three-namespace NAT network by running ip and iptables commands
 * through a shell, with each command's stderr folded into its output so that a failure can be
 * reported. The constructor names every namespace and veth end after the process id. build() then
 * runs the setup commands in order and stops at the first one that fails, leaving that command and
 * its output in why_. While a test runs, the client's link and address can be changed, and the
 * router's two rule-only FORWARD entries are read back as media packet counts. InNamespace moves
 * the calling thread into one of these namespaces for a scope.
 */
#include "nat_topology.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace velkor::tel::test {
namespace {

bool sh(const std::string& command, std::string* output = nullptr)
{
    // 2>&1 sends the command's error text into the pipe, so a caller asking for output also gets
    // the reason for a failure.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return false;
    std::string out;
    std::array<char, 512> buf{};
    // fgets takes at most 511 characters at a time, so a longer line arrives in pieces and is
    // joined here.
    while (fgets(buf.data(), buf.size(), p))
        out += buf.data();
    const int status = pclose(p);
    if (output)
        *output = out;
    // Success means a normal exit with status 0; a shell killed by a signal counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

bool NatTopology::run(const std::string& ns, const std::string& command, std::string* output)
{
    // The command is wrapped in single quotes, so it must not contain a single quote of its own.
    return sh("ip netns exec " + ns + " sh -c '" + command + "'", output);
}

NatTopology::NatTopology()
{
    // With pid 4321 the namespaces are vk4321c, vk4321r and vk4321s, and the client's veth end is
    // vc4321.
    const std::string id = std::to_string(getpid());
    client_ = "vk" + id + "c";
    router_ = "vk" + id + "r";
    server_ = "vk" + id + "s";
    clientDev_ = "vc" + id;   // the client's end, named by the process so that
    routerInDev_ = "vi" + id; // parallel tests never meet in the root namespace
    routerOutDev_ = "vo" + id;
    serverDev_ = "vs" + id;
    // Without root nothing is built, ok_ stays false and why_ gives the reason; the destructor
    // still runs its deletes.
    if (geteuid() != 0) {
        why_ = "network namespaces need root";
        return;
    }
    ok_ = build();
}

bool NatTopology::build()
{
    std::string out;
    // step runs one command and, on failure, keeps the command with its output in why_; the &&
    // chain below then stops at the first failed step.
    auto step = [&](const std::string& command) {
        if (sh(command, &out))
            return true;
        why_ = command + ": " + out;
        return false;
    };
    const std::string ns[] = {client_, router_, server_};
    // Each namespace gets its loopback up before any veth pair is made.
    for (const auto& n : ns)
        if (!step("ip netns add " + n) || !step("ip -n " + n + " link set lo up"))
            return false;
    // The order matters: a veth pair must exist before addresses or routes are put on its ends.
    return step("ip link add " + clientDev_ + " netns " + client_ + " type veth peer name " + routerInDev_ + " netns " +
                router_) &&
        step("ip link add " + serverDev_ + " netns " + server_ + " type veth peer name " + routerOutDev_ + " netns " +
             router_) &&
        step("ip -n " + client_ + " addr add " + clientIp_ + "/24 dev " + clientDev_) &&
        step("ip -n " + client_ + " link set " + clientDev_ + " up") &&
        step("ip -n " + client_ + " route add default via " + kRouterInsideIp) &&
        step("ip -n " + router_ + " addr add " + kRouterInsideIp + "/24 dev " + routerInDev_) &&
        step("ip -n " + router_ + " addr add " + kRouterOutsideIp + "/24 dev " + routerOutDev_) &&
        step("ip -n " + router_ + " link set " + routerInDev_ + " up") &&
        step("ip -n " + router_ + " link set " + routerOutDev_ + " up") &&
        step("ip netns exec " + router_ + " sysctl -q -w net.ipv4.ip_forward=1") &&
        step("ip netns exec " + router_ + " iptables -t nat -A POSTROUTING -o " + routerOutDev_ + " -j MASQUERADE") &&
        // Like a home router, it drops what comes to it unasked from
        // outside (so that media sent before the client's own do not
        // hold the port the client's media are to be mapped to).
        step("ip netns exec " + router_ + " iptables -A INPUT -i " + routerOutDev_ +
             " -m conntrack --ctstate NEW -j DROP") &&
        // Counters of the media each way.
        step("ip netns exec " + router_ + " iptables -A FORWARD -i " + routerInDev_ + " -o " + routerOutDev_ +
             " -p udp --sport 8000:8001 --dport 9000:9001") &&
        step("ip netns exec " + router_ + " iptables -A FORWARD -i " + routerOutDev_ + " -o " + routerInDev_ +
             " -p udp --sport 9000:9001 --dport 8000:8001") &&
        step("ip -n " + server_ + " addr add " + std::string(kServerIp) + "/24 dev " + serverDev_) &&
        step("ip -n " + server_ + " link set " + serverDev_ + " up");
}

NatTopology::~NatTopology()
{
    // This runs whether or not build() succeeded, and a failed delete is ignored.
    for (const auto& n : {client_, router_, server_})
        sh("ip netns del " + n);
}

bool NatTopology::clientLinkDown() { return sh("ip -n " + client_ + " link set " + clientDev_ + " down"); }

bool NatTopology::clientLinkUp()
{
    // route replace rather than add, so this succeeds whether or not the default route survived
    // the link going down.
    return sh("ip -n " + client_ + " link set " + clientDev_ + " up") &&
        sh("ip -n " + client_ + " route replace default via " + kRouterInsideIp);
}

bool NatTopology::changeClientAddress(const std::string& newIp)
{
    // As a renumbered network does it: the old address goes (and the routes
    // through it), the new one comes.
    const bool done = sh("ip -n " + client_ + " addr del " + clientIp_ + "/24 dev " + clientDev_) &&
        sh("ip -n " + client_ + " addr add " + newIp + "/24 dev " + clientDev_) &&
        sh("ip -n " + client_ + " route replace default via " + kRouterInsideIp);
    // clientIp_ moves only when all three steps succeed, so a failure after the delete leaves it
    // naming an address the client may no longer hold.
    if (done)
        clientIp_ = newIp;
    return done;
}

long NatTopology::counter(bool out) const
{
    std::string table;
    // -v adds the in and out device columns that the rule is found by, and -x prints exact counts;
    // if the command fails, table is empty and the result is -1.
    run(router_, "iptables -L FORWARD -n -v -x", &table);
    // Rows: pkts bytes target prot opt in out source destination ...
    const std::string way = out ? routerInDev_ + " " + routerOutDev_ : routerOutDev_ + " " + routerInDev_;
    // Each pass starts at a newline and looks at the line after it, so the first line of the
    // output, the chain header, is never matched.
    for (size_t at = 0; (at = table.find('\n', at)) != std::string::npos;) {
        // On the last line find returns npos, and substr then takes the rest of the string.
        const std::string line = table.substr(at + 1, table.find('\n', at + 1) - at - 1);
        at += 1;
        // way is the in and out device names joined by one space; the first matching row's leading
        // number, its packet count, is returned.
        if (line.find(way) != std::string::npos)
            return std::strtol(line.c_str(), nullptr, 10);
    }
    // -1 when no row matched, for example when build() never added the counting rules.
    return -1;
}

long NatTopology::mediaOut() const { return counter(true); }

long NatTopology::mediaIn() const { return counter(false); }

InNamespace::InNamespace(const std::string& ns)
{
    // thread-self is used because setns changes only the calling thread, so the thread's own
    // namespace is what must be restored.
    previous_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // ip netns add keeps each named namespace under /run/netns.
    const int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // If either open failed or setns was refused, ok_ is false and the thread stays where it was.
    ok_ = previous_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    // The target descriptor is not needed once setns has joined the namespace.
    if (target >= 0)
        close(target);
}

InNamespace::~InNamespace()
{
    if (previous_ >= 0) {
        // The thread returns only if its old namespace could be opened in the constructor.
        setns(previous_, CLONE_NEWNET);
        close(previous_);
    }
}

} // namespace velkor::tel::test
