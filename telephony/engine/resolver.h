// Host names to IPv4 addresses, looked up on a thread of its own: the engine
// thread never waits on DNS. Numeric addresses are answered at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velkor::tel::engine {

// An IPv4 address in dotted form, in host byte order; nullopt for anything else.
std::optional<uint32_t> numericAddress(const std::string& host);

class Resolver {
public:
    // resolved runs on the resolver's thread after each finished lookup,
    // never after the destructor has returned.
    explicit Resolver(std::function<void()> resolved);
    // Does not wait for a lookup in progress: its thread ends after it.
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // The addresses of host (empty: it does not resolve), or nullopt while
    // the first lookup runs; starting it if need be. Answers older than the
    // refresh time are looked up again in the background.
    std::optional<std::vector<uint32_t>> addresses(const std::string& host);

private:
    struct Entry {
        std::optional<std::vector<uint32_t>> addresses;
        std::chrono::steady_clock::time_point at{};
        bool pending = false;
    };
    // Shared with the thread, which a slow lookup may keep past our end.
    struct State {
        std::function<void()> resolved;
        std::mutex mutex;
        std::condition_variable wake;
        std::map<std::string, Entry> cache;
        std::deque<std::string> queue;
        bool stopping = false;
    };
    static void run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

} // namespace velkor::tel::engine
