// When a server counts as lost and when a line tries again, on a clock of the
// test's own.
#include "telephony/engine/line_watch.h"

#include <gtest/gtest.h>

using namespace velkor::tel::engine;
using namespace std::chrono_literals;

namespace {

const WatchTime t0 = WatchTime() + 1000s;

} // namespace

TEST(KeepAliveProbe, AnsweredEveryIntervalMissedSoonerAndLostAtTheThirdMiss)
{
    KeepAliveProbe p; // 30 s, answers within 5 s, 10 s after a miss
    EXPECT_TRUE(p.due(t0));
    p.sent(t0, "a");
    EXPECT_FALSE(p.due(t0 + 29s));
    EXPECT_EQ(p.next(), t0 + 5s); // the answer is awaited until then
    EXPECT_TRUE(p.answered("a"));
    EXPECT_FALSE(p.answered("a")); // once
    EXPECT_EQ(p.next(), t0 + 30s);
    EXPECT_FALSE(p.missed(t0 + 29s));

    // Unanswered: a miss 5 s later, the next keep-alive 10 s after the last.
    WatchTime at = t0 + 30s;
    p.sent(at, "b");
    EXPECT_FALSE(p.missed(at + 4s));
    EXPECT_FALSE(p.missed(at + 5s)); // one miss is no loss
    EXPECT_EQ(p.misses(), 1);
    EXPECT_EQ(p.next(), at + 10s);
    at += 10s;
    p.sent(at, "c");
    EXPECT_FALSE(p.missed(at + 5s));
    EXPECT_EQ(p.next(), at + 10s);
    at += 10s;
    p.sent(at, "d");
    EXPECT_TRUE(p.missed(at + 5s)); // the third: lost
    at += 10s;
    p.sent(at, "e");
    EXPECT_FALSE(p.missed(at + 5s)); // told once
    // A late answer of the last one still counts: the server is back.
    EXPECT_TRUE(p.answered("e"));
    EXPECT_EQ(p.misses(), 0);
}

TEST(LineRecovery, ALostServerIsRefreshedAtOnceAndReportedWhenTheRefreshGetsNoAnswer)
{
    LineRecovery r;
    r.registered(t0);
    EXPECT_EQ(r.poll(t0 + 1h), LineRecovery::Action::None);
    r.serverLost(t0);
    EXPECT_EQ(r.poll(t0), LineRecovery::Action::Refresh);
    EXPECT_EQ(r.poll(t0 + 9s), LineRecovery::Action::None);
    EXPECT_EQ(r.poll(t0 + 10s), LineRecovery::Action::ReportFailure);
    EXPECT_TRUE(r.down());
    // Then tries again after 5 s, doubling up to 60 s.
    WatchTime at = t0 + 10s;
    for (auto wait : {5s, 10s, 20s, 40s, 60s, 60s}) {
        EXPECT_EQ(r.poll(at + wait - 1s), LineRecovery::Action::None) << wait.count();
        at += wait;
        EXPECT_EQ(r.poll(at), LineRecovery::Action::Refresh) << wait.count();
        r.failed(at + 1s); // no effect on the time already set
    }
    // A keep-alive answer: at once.
    r.serverAnswered(at + 2s);
    EXPECT_EQ(r.poll(at + 2s), LineRecovery::Action::Refresh);
    r.registered(at + 3s);
    EXPECT_FALSE(r.down());
    EXPECT_EQ(r.poll(at + 1h), LineRecovery::Action::None);
}

TEST(LineRecovery, RefreshAnsweredInTimeReportsNothing)
{
    LineRecovery r;
    r.registered(t0);
    r.serverLost(t0);
    EXPECT_EQ(r.poll(t0), LineRecovery::Action::Refresh);
    r.registered(t0 + 1s);
    EXPECT_EQ(r.poll(t0 + 1h), LineRecovery::Action::None);
}

TEST(LineRecovery, FailuresOfTheStackRetryUnlessTheAccountWasRefused)
{
    LineRecovery timeouts;
    timeouts.failed(t0);
    EXPECT_EQ(timeouts.poll(t0 + 5s), LineRecovery::Action::Refresh);

    LineRecovery refused;
    refused.failed(t0, false); // 403: trying again mends nothing
    EXPECT_TRUE(refused.down());
    EXPECT_EQ(refused.poll(t0 + 1h), LineRecovery::Action::None);
    refused.networkChanged(t0 + 1h); // a new network is worth a try
    EXPECT_EQ(refused.poll(t0 + 1h + 1s), LineRecovery::Action::Refresh);
}

TEST(LineRecovery, NetworkChangesRefreshOnceTheySettle)
{
    LineRecovery r;
    r.registered(t0);
    r.networkChanged(t0);
    r.networkChanged(t0 + 500ms); // a burst
    EXPECT_EQ(r.poll(t0 + 1s), LineRecovery::Action::None);
    EXPECT_EQ(r.poll(t0 + 1500ms), LineRecovery::Action::Refresh);
    // Unanswered on the new network: reported.
    EXPECT_EQ(r.poll(t0 + 11500ms), LineRecovery::Action::ReportFailure);

    LineRecovery stopped;
    stopped.failed(t0);
    stopped.stop(); // unregistered
    EXPECT_EQ(stopped.poll(t0 + 1h), LineRecovery::Action::None);
}
