/*
 * Tests CuePlayer against a FakeOutput whose FakeDevice the test shares. The test sets how many
 * frames the device accepts through its budget, and waits for the open, drop and close events the
 * output logs under the device mutex. Other tests drive the real ALSA path by device name: "null",
 * which takes frames at once, and a device name that does not exist. The checks cover the player's
 * stats counters, the order of device events, and that every open is matched by one close.
 */
#include "platform/sound.h"
#include "resources/cues.h"
#include "tests/support/mapped.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>

using namespace velkor;
using namespace std::chrono_literals;
using sound::CuePlayer;

namespace {

// A sound device the test controls: it accepts only as many frames as the test
// allows and records what the player did with it.
struct FakeDevice {
    // Guards every field below; FakeOutput takes the same lock, so the player's thread and the
    // test see one consistent state.
    std::mutex mutex;
    // Notified on every logged event and every budget change; both waitFor and write sleep on it.
    std::condition_variable changed;
    std::vector<std::string> events; // "open RATE/CH/BITS", "drop", "close"
    // One entry per open, so written.back() is the open currently in use and write adds to it.
    std::vector<long> written;       // frames accepted, per open
    // Frames the device will still accept; LONG_MAX is unlimited, and 0 makes write wait out its
    // timeout and return 0.
    long budget = LONG_MAX;
    bool openOk = true;

    // Replaces the budget rather than adding to it; the notify wakes a write blocked on an empty
    // budget.
    void allow(long frames)
    {
        std::lock_guard lock(mutex);
        budget = frames;
        changed.notify_all();
    }
    // Returns false after 10 s without the event, so an ASSERT fails instead of the test hanging.
    bool waitFor(const std::string& event)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s,
                                [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
    }
    std::vector<std::string> log()
    {
        std::lock_guard lock(mutex);
        return events;
    }
};

class FakeOutput final : public sound::PcmOutput {
public:
    explicit FakeOutput(std::shared_ptr<FakeDevice> d) : d_(std::move(d)) {}
    // When openOk is false, open fails without logging anything, which the player counts as
    // noDevice.
    bool open(const sound::PcmFormat& f) override
    {
        std::lock_guard lock(d_->mutex);
        if (!d_->openOk)
            return false;
        d_->events.push_back("open " + std::to_string(f.rate) + "/" + std::to_string(f.channels) + "/" +
                             std::to_string(f.bits));
        d_->written.push_back(0);
        d_->changed.notify_all();
        return true;
    }
    // Waits up to `wait` for budget, then takes what it can: with budget 5 and 3 frames asked, it
    // takes 3 and leaves 2; with budget 0 it returns 0.
    long write(const std::uint8_t*, long frames, std::chrono::milliseconds wait) override
    {
        std::unique_lock lock(d_->mutex);
        d_->changed.wait_for(lock, wait, [&] { return d_->budget > 0; });
        const long take = std::min(frames, d_->budget);
        d_->budget -= take;
        d_->written.back() += take;
        return take;
    }
    // Reports nothing buffered, so only write's budget limits progress.
    long queued() override { return 0; }
    void drop() override { record("drop"); }
    void close() override { record("close"); }

private:
    void record(const char* e)
    {
        std::lock_guard lock(d_->mutex);
        d_->events.push_back(e);
        d_->changed.notify_all();
    }
    std::shared_ptr<FakeDevice> d_;
};

// Dereferences find, so it only works for numbers that have a clip.
long framesOf(int number) { return cues::find(number)->frames(); }

} // namespace

TEST(CuePlayer, ANewCueStopsTheSoundingOne)
{
    auto device = std::make_shared<FakeDevice>();
    // With nothing accepted, the ring-back cue stays in progress until the next play interrupts
    // it.
    device->allow(0);
    CuePlayer player(std::make_unique<FakeOutput>(device));
    player.play(cues::kRingBack);
    ASSERT_TRUE(device->waitFor("open 8000/1/16"));
    player.play(cues::kClick);
    ASSERT_TRUE(device->waitFor("open 22050/1/16"));
    // Unlimited budget lets the click run to its end, so waitIdle can succeed.
    device->allow(LONG_MAX);
    ASSERT_TRUE(player.waitIdle(10s));

    EXPECT_EQ(device->log(), (std::vector<std::string>{"open 8000/1/16", "drop", "close", "open 22050/1/16", "close"}));
    std::lock_guard lock(device->mutex);
    // The first open accepted 0 frames; the click's open took exactly its clip length.
    EXPECT_EQ(device->written, (std::vector<long>{0, framesOf(cues::kClick)})) << "the second cue plays once, whole";
    const auto s = player.stats();
    EXPECT_EQ(s.interrupted, 1);
    EXPECT_EQ(s.completed, 1);
}

TEST(CuePlayer, NumbersWithoutAClipAndMissingDevicesAreSilent)
{
    auto device = std::make_shared<FakeDevice>();
    {
        CuePlayer player(std::make_unique<FakeOutput>(device));
        // 146 has no clip: nothing is opened and only the missing counter moves.
        player.play(146);
        ASSERT_TRUE(player.waitIdle(10s));
        EXPECT_TRUE(device->log().empty());
        EXPECT_EQ(player.stats().missing, 1);

        {
            std::lock_guard lock(device->mutex);
            device->openOk = false; // no device
        }
        player.play(cues::kWarning);
        ASSERT_TRUE(player.waitIdle(10s));
        EXPECT_EQ(player.stats().noDevice, 1);
    }
    // The real ALSA path with a device that does not exist.
    CuePlayer alsa("velkor-no-such-device");
    alsa.play(cues::kWarning);
    alsa.play(cues::kLoggedIn);
    ASSERT_TRUE(alsa.waitIdle(10s));
    const auto s = alsa.stats();
    // Opening the absent device fails, so no cue ever counts as started.
    EXPECT_EQ(s.started, 0);
    EXPECT_GE(s.noDevice, 1);
}

// ALSA's "null" device takes the frames at once: the clip is played through the
// real output code to its end. ALSA is loaded by the first cue, not before.
TEST(CuePlayer, PlaysThroughAlsaToTheEnd)
{
    CuePlayer player("null");
    // Checked before any play, because the output library loads only with the first cue.
    EXPECT_FALSE(test::mapped("libasound")) << "ALSA loaded before the first cue";
    for (int n : {cues::kClick, 145, 149, 153}) { // mono, 8-bit, stereo, 44.1 kHz
        player.play(n);
        ASSERT_TRUE(player.waitIdle(10s));
    }
    const auto s = player.stats();
    EXPECT_EQ(s.completed, 4);
    EXPECT_EQ(s.failed, 0);
    EXPECT_TRUE(test::mapped("velkor-alsa-output.so"));
}

TEST(CuePlayer, DestroyedWhilePlayingOrWaiting)
{
    auto device = std::make_shared<FakeDevice>();
    // The player's thread stays blocked inside write, so destruction has to break a write that
    // never completes.
    device->allow(0); // the device never takes anything
    auto player = std::make_unique<CuePlayer>(std::make_unique<FakeOutput>(device));
    player->play(cues::kRingBack);
    ASSERT_TRUE(device->waitFor("open 8000/1/16"));
    player->play(cues::kWarning); // may or may not have started
    player.reset();
    const auto log = device->log();
    // At least the first open, its ending, and a close are logged.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log.back(), "close");
    EXPECT_EQ(std::count(log.begin(), log.end(), "close"),
              std::count_if(log.begin(), log.end(), [](auto& e) { return e.starts_with("open"); }));

    // A player that never played anything ends at once too.
    CuePlayer idle(std::make_unique<FakeOutput>(device));
}

// Calls from several threads at once, on the fake and on ALSA's null device.
TEST(CuePlayer, RapidCallsFromSeveralThreads)
{
    auto device = std::make_shared<FakeDevice>();
    std::vector<std::unique_ptr<CuePlayer>> players;
    players.push_back(std::make_unique<CuePlayer>(std::make_unique<FakeOutput>(device)));
    players.push_back(std::make_unique<CuePlayer>("null"));
    // Mixes numbers with and without clips; 0 and 146 have none.
    const int numbers[] = {134, 143, 144, 145, 146, 148, 151, 152, 153, 164, 0};
    for (auto& player : players) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // Seeded per thread, so each thread plays the same sequence on every run.
                std::minstd_rand rng(static_cast<unsigned>(t));
                for (int i = 0; i < 100; ++i)
                    player->play(numbers[rng() % std::size(numbers)]);
            });
        for (auto& t : threads)
            t.join();
        player->play(cues::kClick);
        ASSERT_TRUE(player->waitIdle(20s));
        const auto s = player->stats();
        // 4 threads times 100 plays plus the final click gives 401.
        EXPECT_EQ(s.requested, 401);
        // Every cue that started ended in exactly one of these three ways.
        EXPECT_EQ(s.started, s.completed + s.interrupted + s.failed);
        EXPECT_GE(s.completed, 1) << "the last cue plays to its end";
    }
    players.clear();
    const auto log = device->log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "close"),
              std::count_if(log.begin(), log.end(), [](auto& e) { return e.starts_with("open"); }));
}
