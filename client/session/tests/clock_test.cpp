// The session clock: real by default, fake under test control.
#include "client/session/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/session/session.h"
#include "tests/hang_bound.h"

namespace veltrock::session {
namespace {

using namespace std::chrono_literals;

TEST(SessionClock, RealByDefaultAndMonotonic) {
    EXPECT_FALSE(clock::is_fake());
    const Instant a = clock::now();
    clock::sleep_for(1ms);
    EXPECT_GE(clock::now() - a, 1ms);
    clock::advance(1h);  // ignored on the real clock
    // Had the ignored advance counted, at least an hour would have passed and this would fail.
    EXPECT_LT(clock::now() - a, 1h);
}

TEST(SessionClock, FakeMovesOnlyWhenTold) {
    const Instant start{};
    clock::FakeClock fake(start + 10s);
    EXPECT_TRUE(clock::is_fake());
    EXPECT_EQ(clock::now(), start + 10s);
    fake.advance(250ms);
    EXPECT_EQ(clock::now(), start + 10s + 250ms);
    clock::sleep_for(2ms);  // sleeping on a fake clock moves it
    EXPECT_EQ(clock::now(), start + 10s + 252ms);
    // Setting may also move the clock backwards, here from 10.252 s to 1 s.
    clock::set(start + 1s);
    EXPECT_EQ(clock::now(), start + 1s);
}

TEST(SessionClock, FakeEndsWithItsScope) {
    { clock::FakeClock fake; }
    EXPECT_FALSE(clock::is_fake());
}

// With FakeSleep::Waits a sleep blocks its thread until the clock is moved from elsewhere, instead
// of moving the clock itself.
TEST(SessionClock, AWaitingSleeperRunsWhenTheTestMovesTheClock) {
    const Instant start = Instant{} + 1h;
    clock::FakeClock fake(start, clock::FakeSleep::Waits);
    std::atomic<bool> woke{false};
    // Needs no atomic: the sleeper writes it before it ends, and the test reads it only after the
    // join.
    Instant woke_at{};
    std::thread sleeper([&] {
        clock::sleep_for(2ms);
        woke_at = clock::now();
        woke.store(true);
    });
    Duration moved{0};
    const bool woke_in_time = veltrock::testing::eventually(
        [&] {
            // Tested before the advance, so the clock stands still once the wake-up has been seen.
            if (woke.load()) return true;
            fake.advance(1ms);
            moved += 1ms;
            return false;
        },
        10s, 200us);
    // Without this the join could block forever on a sleeper still waiting for the fake clock. The
    // assertion follows the join because an early return would destroy a joinable thread, which
    // ends the process.
    if (!woke_in_time) clock::use_real();  // lets the sleeper go
    sleeper.join();
    ASSERT_TRUE(woke_in_time);
    // Only the test moved the clock, and the sleeper woke no earlier than 2 ms after it began.
    EXPECT_EQ(clock::now(), start + moved);
    EXPECT_GE(woke_at, start + 2ms);
    EXPECT_LE(woke_at, start + moved);
}

struct Span {
    Duration d;
    double seconds;
    std::uint64_t millis;
};

// Milliseconds are whole and rounded down: 2 s + 999999 ns is 2000.999999 ms and gives 2000. A
// negative span gives zero in both units.
TEST(SessionClock, ElapsedTimes) {
    const Span spans[] = {
        {0ns, 0.0, 0},
        {1500ms, 1.5, 1500},
        {2s + 999999ns, 2.000999999, 2000},
        {-5ms, 0.0, 0},
    };
    const Instant t0 = Instant{} + 1h;
    for (const Span& s : spans) {
        EXPECT_DOUBLE_EQ(clock::seconds_between(t0, t0 + s.d), s.seconds);
        EXPECT_EQ(clock::millis_between(t0, t0 + s.d), s.millis);
    }
}

// Each completed step moves the fake clock by the set cost through charge_step, so four steps at 3
// ms make exactly 12 ms.
TEST(SessionClock, StepCostIsChargedPerStep) {
    USE_PLAYGROUND.store(true);
    clock::FakeClock fake;
    clock::set_step_cost(3ms);
    Session s = Session::create(std::nullopt, 0, {}, 0, {});
    const Instant before = clock::now();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.step());
    EXPECT_EQ(clock::now() - before, 12ms);
    USE_PLAYGROUND.store(false);
}

}  // namespace
}  // namespace veltrock::session
