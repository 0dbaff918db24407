#include "platform/ui/ticker.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace velkor::ui {
namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
    std::chrono::milliseconds interval;
    Clock::time_point next;
    std::function<Look()> check;
    std::function<void()> deliver;
    bool resting = false;
};

// One thread for all ticks, started with the first. It lives until the
// process ends (a static's destructor joins it).
class TickThread {
public:
    static TickThread& get()
    {
        static TickThread t;
        return t;
    }

    unsigned long add(Entry e)
    {
        std::lock_guard lock(mutex_);
        const unsigned long id = ++lastId_;
        entries_.emplace(id, std::move(e));
        if (!thread_.joinable())
            thread_ = std::thread([this] {
                pthread_setname_np(pthread_self(), "velkor-ticker");
                run();
            });
        wake_.notify_all();
        return id;
    }

    void wake(unsigned long id)
    {
        // Under the lock: a wake that comes while the check says Rest is not lost.
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end() || !it->second.resting)
            return;
        it->second.resting = false;
        it->second.next = Clock::now();
        wake_.notify_all();
    }

    void remove(unsigned long id)
    {
        // Checks run under the lock: once this returns, the entry's never runs again.
        std::lock_guard lock(mutex_);
        entries_.erase(id);
    }

private:
    ~TickThread()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_.notify_all();
        }
        if (thread_.joinable())
            thread_.join();
    }

    void run()
    {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            auto next = Clock::time_point::max();
            for (const auto& [id, e] : entries_)
                if (!e.resting)
                    next = std::min(next, e.next);
            if (next == Clock::time_point::max())
                wake_.wait(lock);
            else
                wake_.wait_until(lock, next);
            const auto now = Clock::now();
            for (auto& [id, e] : entries_) {
                if (e.resting || e.next > now)
                    continue;
                // A late wake-up does not bunch ticks: the next is a whole interval on.
                e.next = std::max(e.next + e.interval, now);
                switch (e.check()) {
                case Look::Nothing: break;
                case Look::Due: e.deliver(); break;
                case Look::Rest: e.resting = true; break;
                }
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<unsigned long, Entry> entries_;
    unsigned long lastId_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace

void Ticker::Handle::cancel()
{
    if (id_ == 0)
        return;
    TickThread::get().remove(id_);
    id_ = 0;
}

void Ticker::Waker::operator()() const
{
    if (id_ != 0)
        TickThread::get().wake(id_);
}

Ticker::Handle Ticker::start(std::chrono::milliseconds interval, std::function<Look()> check,
                             std::function<void()> deliver)
{
    interval = std::max(interval, std::chrono::milliseconds(1));
    return Handle(TickThread::get().add({interval, Clock::now() + interval, std::move(check), std::move(deliver)}));
}

} // namespace velkor::ui
