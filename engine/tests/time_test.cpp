/*
 * Steps Time by hand and through an App with TimePlugin, checking the delta of the last step and
 * the elapsed sum. A pause zeroes the delta of Time and holds its sum, while RealTime runs on. In
 * the App tests the first update only sets the starting point, so deltas count from the second.
 */
#include "engine/time.h"

#include <gtest/gtest.h>

#include "engine/app.h"

namespace veltrock::engine {
namespace {

using std::chrono::milliseconds;

TEST(Time, PausedClockGivesDeltaZeroAndStopsElapsed) {
    Time time;
    time.advance(milliseconds(16));
    EXPECT_FLOAT_EQ(time.delta_secs(), 0.016f);
    time.pause();
    time.advance(milliseconds(16));
    EXPECT_EQ(time.delta_secs(), 0.0f);
    EXPECT_FLOAT_EQ(time.elapsed_secs(), 0.016f);
    time.unpause();
    time.advance(milliseconds(20));
    EXPECT_FLOAT_EQ(time.delta_secs(), 0.020f);
    EXPECT_FLOAT_EQ(time.elapsed_secs(), 0.036f);
}

TEST(Time, LongFramesAreCappedNegativeOnesIgnored) {
    Time time;
    time.advance(std::chrono::seconds(3));
    EXPECT_EQ(time.delta(), Time::kDefaultMaxDelta);
    time.advance(milliseconds(-5));
    EXPECT_EQ(time.delta_secs(), 0.0f);
    // A limit of zero would freeze the clock, so it is not accepted as a value.
    time.set_max_delta(milliseconds(0));  // nonsense: back to the default
    EXPECT_EQ(time.max_delta(), Time::kDefaultMaxDelta);
}

TEST(Time, AppAdvancesBothClocksAndTheRealOneIgnoresThePause) {
    App app;
    app.add_plugin(TimePlugin{});
    // A fixed step replaces the measured frame duration, which makes the deltas below predictable.
    app.world().resource_mut<TimeUpdateStrategy>().fixed_step = milliseconds(10);
    app.update();
    EXPECT_EQ(app.world().resource<Time>().delta_secs(), 0.0f);  // first frame
    app.update();
    EXPECT_FLOAT_EQ(app.world().resource<Time>().delta_secs(), 0.010f);
    app.world().resource_mut<Time>().pause();
    app.update();
    EXPECT_EQ(app.world().resource<Time>().delta_secs(), 0.0f);
    EXPECT_FLOAT_EQ(app.world().resource<Time>().elapsed_secs(), 0.010f);
    EXPECT_FLOAT_EQ(app.world().resource<RealTime>().delta_secs(), 0.010f);
    // Two 10 ms steps follow the first frame; the paused one counts here but not in Time.
    EXPECT_NEAR(app.world().resource<RealTime>().elapsed_secs_f64(), 0.020, 1e-9);
}

TEST(Time, MeasuredStepIsTheFrameDuration) {
    App app;
    app.add_plugin(TimePlugin{});
    app.update();
    const auto before = std::chrono::steady_clock::now();
    // The wait begins after the first update returns, so the measured frame lasts at least 2 ms.
    while (std::chrono::steady_clock::now() - before < milliseconds(2)) {
    }
    app.update();
    EXPECT_GE(app.world().resource<Time>().delta(), milliseconds(2));
    EXPECT_LE(app.world().resource<Time>().delta(), Time::kDefaultMaxDelta);
}

}  // namespace
}  // namespace veltrock::engine
