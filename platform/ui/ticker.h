// Periodic checks off the user-interface thread. A window's timer whose ticks
// mostly find nothing to do (level meters that have not moved) is looked at
// here first, so an idle window is not woken twenty times a second: each tick
// runs a thread-safe check on the ticker's own thread, and only a tick whose
// check says so is handed to the user-interface thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace velkor::ui {

// What a look at a tick found.
enum class Look {
    Nothing, // nothing for the window this time
    Due,     // hand the tick to the window
    Rest,    // nothing can change until the tick is woken: no looks till then
};

class Ticker {
public:
    // Wakes a resting tick: it is looked at again at once, then every interval.
    // Callable from any thread at any time; once the tick is stopped (or its
    // timer started again) it does nothing.
    class Waker {
    public:
        Waker() = default;
        void operator()() const;

    private:
        friend class Ticker;
        explicit Waker(unsigned long id) : id_(id) {}
        unsigned long id_ = 0;
    };

    // A running tick; cancel() (or dropping the last handle) stops it, and once
    // cancel() returns its check never runs again.
    class Handle {
    public:
        Handle() = default;
        ~Handle() { cancel(); }
        Handle(Handle&& o) noexcept : id_(o.id_) { o.id_ = 0; }
        Handle& operator=(Handle&& o) noexcept
        {
            cancel();
            id_ = o.id_;
            o.id_ = 0;
            return *this;
        }
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        void cancel();
        explicit operator bool() const { return id_ != 0; }
        Waker waker() const { return Waker(id_); }

    private:
        friend class Ticker;
        explicit Handle(unsigned long id) : id_(id) {}
        unsigned long id_ = 0;
    };

    // Every `interval` runs `check` on the ticker's thread; when it finds the
    // tick due, `deliver` runs on the ticker's thread too (it hands the work to
    // the user-interface thread). `check` and `deliver` must be thread-safe.
    // After Look::Rest, `check` waits for the handle's waker.
    static Handle start(std::chrono::milliseconds interval, std::function<Look()> check, std::function<void()> deliver);
};

} // namespace velkor::ui
