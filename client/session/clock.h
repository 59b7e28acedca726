// The session module's one monotonic clock: every time rule of the session, the local controls
// and the controls pump reads it. Real (std::chrono::steady_clock) by default; a test can switch
// it to a fake clock that moves only when told, or by sleeping on it. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

namespace veltrock::session {

// A reading of the clock; differences are std::chrono durations.
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

namespace clock {

// How a sleep passes on the fake clock.
enum class FakeSleep : std::uint8_t {
    // The sleeper moves the clock on by the sleep and only yields: one thread drives time.
    Advances,
    // The sleeper waits (polling) until someone else has moved the clock past its wake-up time:
    // the test drives time, and a sleeping thread runs once per step it is given.
    Waits,
};

Instant now();
// Real: the thread sleeps. Fake: as the fake clock's FakeSleep says (one clock for the whole
// process).
void sleep_for(Duration d);

// Seconds from `from` to `to` (whole seconds + nanoseconds / 1e9); 0 when `to` is earlier.
double seconds_between(Instant from, Instant to);
// Whole milliseconds from `from` to `to` (seconds x 1000 + nanoseconds / 1,000,000); 0 when `to`
// is earlier.
std::uint64_t millis_between(Instant from, Instant to);

// Test control. The fake clock starts at `start`; use_real() switches back.
void use_fake(Instant start = Instant{} + std::chrono::hours(1),
              FakeSleep sleep = FakeSleep::Advances);
void use_real();
bool is_fake();
// Moves the fake clock on (or back, for a negative `d`); does nothing on the real clock.
void advance(Duration d);
void set(Instant t);
// The fake clock moves on by `cost` whenever a session steps a tick (0: it does not), so that a
// time budget around the steps can be tested.
void set_step_cost(Duration cost);
// Called by each successful lockstep step: charges the step cost to a fake clock.
void charge_step();

// Switches to a fake clock for its lifetime, then back to the real one.
class FakeClock {
  public:
    explicit FakeClock(Instant start = Instant{} + std::chrono::hours(1),
                       FakeSleep sleep = FakeSleep::Advances) {
        use_fake(start, sleep);
    }
    explicit FakeClock(FakeSleep sleep) : FakeClock(Instant{} + std::chrono::hours(1), sleep) {}
    ~FakeClock() { use_real(); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void advance(Duration d) { clock::advance(d); }
    Instant now() const { return clock::now(); }
};

}  // namespace clock

}  // namespace veltrock::session
