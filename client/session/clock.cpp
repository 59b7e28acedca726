// The settable clock: an atomic flag chooses between steady_clock and a fake reading kept as
// nanoseconds since the steady clock's epoch.
#include "client/session/clock.h"

#include <atomic>
#include <thread>

namespace veltrock::session::clock {

namespace {

std::atomic<bool> g_fake{false};
// Signed nanoseconds, so advance() can move the reading back by adding a negative amount.
std::atomic<std::int64_t> g_fake_ns{0};
std::atomic<std::int64_t> g_step_cost_ns{0};
std::atomic<FakeSleep> g_fake_sleep{FakeSleep::Advances};
// How often a waiting sleeper looks at the fake clock, in real time.
constexpr std::chrono::microseconds kFakeSleepPoll{50};

std::int64_t to_ns(Duration d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

Instant now() {
    if (!g_fake.load(std::memory_order_acquire)) return std::chrono::steady_clock::now();
    return Instant{std::chrono::duration_cast<Duration>(
        std::chrono::nanoseconds(g_fake_ns.load(std::memory_order_acquire)))};
}

void sleep_for(Duration d) {
    if (!g_fake.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(d);
        return;
    }
    if (g_fake_sleep.load(std::memory_order_acquire) == FakeSleep::Advances) {
        // The sleeper moves the one shared reading, so sleeps on several threads add up: two
        // threads that each sleep 2 ms move the clock by 4 ms.
        advance(d);
        std::this_thread::yield();
        return;
    }
    // The wake-up time is fixed once. Each poll checks is_fake() again, so use_real() also
    // releases a waiting sleeper.
    const Instant wake = now() + d;
    while (is_fake() && now() < wake) std::this_thread::sleep_for(kFakeSleepPoll);
}

double seconds_between(Instant from, Instant to) {
    if (to <= from) return 0.0;
    const std::int64_t ns = to_ns(to - from);
    // Split so that whole seconds stay exact in the double: 2,500,000,000 ns gives 2 + 0.5.
    return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

std::uint64_t millis_between(Instant from, Instant to) {
    if (to <= from) return 0;
    // The early return above leaves a positive difference, so the cast to unsigned cannot wrap.
    const auto ns = static_cast<std::uint64_t>(to_ns(to - from));
    return (ns / 1'000'000'000) * 1000 + (ns % 1'000'000'000) / 1'000'000;
}

void use_fake(Instant start, FakeSleep sleep) {
    g_fake_ns.store(to_ns(start.time_since_epoch()), std::memory_order_release);
    g_fake_sleep.store(sleep, std::memory_order_release);
    // Stored last: a thread whose acquire load sees true also sees the start reading and sleep
    // mode stored above.
    g_fake.store(true, std::memory_order_release);
}

void use_real() {
    g_fake.store(false, std::memory_order_release);
    // use_fake() leaves the step cost alone, so without this reset the next fake clock would
    // inherit it.
    g_step_cost_ns.store(0, std::memory_order_release);
}

bool is_fake() {
    return g_fake.load(std::memory_order_acquire);
}

void advance(Duration d) {
    if (!is_fake()) return;
    // An atomic add, so concurrent advances and step charges all count, whereas set() overwrites
    // the reading.
    g_fake_ns.fetch_add(to_ns(d), std::memory_order_acq_rel);
}

void set(Instant t) {
    if (!is_fake()) return;
    g_fake_ns.store(to_ns(t.time_since_epoch()), std::memory_order_release);
}

void set_step_cost(Duration cost) {
    // Kept even on the real clock, where charge_step() returns before reading it.
    g_step_cost_ns.store(to_ns(cost), std::memory_order_release);
}

void charge_step() {
    if (!g_fake.load(std::memory_order_relaxed)) return;
    const std::int64_t cost = g_step_cost_ns.load(std::memory_order_relaxed);
    if (cost != 0) g_fake_ns.fetch_add(cost, std::memory_order_acq_rel);
}

}  // namespace veltrock::session::clock
