/*
 * Resolves host names to IPv4 addresses on a detached thread, so callers never block on DNS.
 * addresses() reads the cache under the shared mutex and queues stale hosts. run() looks them up
 * without the lock, stores the result and calls the resolved callback. State is held by shared_ptr
 * so the thread can outlive the Resolver.
 */
#include "telephony/engine/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

namespace velkor::tel::engine {
namespace {

constexpr auto kRefresh = std::chrono::minutes(5);

// A failed lookup yields an empty vector, which run() caches as the answer for a name that does
// not resolve; repeated addresses are dropped, keeping first-seen order.
std::vector<uint32_t> lookUp(const std::string& host)
{
    std::vector<uint32_t> out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0)
        return out;
    for (addrinfo* a = res; a; a = a->ai_next) {
        // Host byte order, the same as numericAddress and Endpoint use.
        const uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
        if (std::find(out.begin(), out.end(), ip) == out.end())
            out.push_back(ip);
    }
    freeaddrinfo(res);
    return out;
}

} // namespace

std::optional<uint32_t> numericAddress(const std::string& host)
{
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1)
        return std::nullopt;
    return ntohl(a.s_addr);
}

Resolver::Resolver(std::function<void()> resolved) : state_(std::make_shared<State>())
{
    state_->resolved = std::move(resolved);
    std::thread(run, state_).detach();
}

Resolver::~Resolver()
{
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->resolved = nullptr;
    state_->wake.notify_all();
}

std::optional<std::vector<uint32_t>> Resolver::addresses(const std::string& host)
{
    if (const auto ip = numericAddress(host))
        return std::vector<uint32_t>{*ip};
    std::lock_guard lock(state_->mutex);
    Entry& e = state_->cache[host];
    // An entry with no answer yet, or one older than five minutes, is stale; its old answer is
    // still returned while the refresh runs.
    const bool stale = !e.addresses || std::chrono::steady_clock::now() - e.at > kRefresh;
    // pending keeps a host from being queued twice while its lookup is in flight.
    if (stale && !e.pending) {
        e.pending = true;
        state_->queue.push_back(host);
        state_->wake.notify_all();
    }
    return e.addresses;
}

void Resolver::run(std::shared_ptr<State> state)
{
    for (;;) {
        std::string host;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
            if (state->stopping)
                return;
            host = state->queue.front();
            state->queue.pop_front();
        }
        auto found = lookUp(host);
        std::lock_guard lock(state->mutex);
        // Checked under the lock the destructor takes, so a callback cleared there is never
        // called.
        if (state->stopping)
            return;
        Entry& e = state->cache[host];
        e.addresses = std::move(found);
        e.at = std::chrono::steady_clock::now();
        e.pending = false;
        // Runs with the mutex held, so the callback must not call addresses(), which takes the
        // same non-recursive mutex.
        state->resolved();
    }
}

} // namespace velkor::tel::engine
