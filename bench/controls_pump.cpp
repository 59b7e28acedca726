// The controls pump: one cycle (pump_cycle) with nothing due, one tick, three ticks and a
// 600-tick catch-up, with the heap allocations per cycle; and the period of the real pump
// thread's cycles, measured from the batches it sends (one per cycle).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "bench/alloc_counter.h"
#include "client/session/controls_pump.h"
#include "net/net.h"

namespace {

using veltrock::net::CommandReceiver;
using veltrock::net::CommandSender;
using veltrock::net::NetCommand;
using veltrock::session::PumpShared;

constexpr std::uint8_t kPlayer = 1;
// How often the benchmark plays the session's part: takes `stamped` and drains the queue.
constexpr std::int64_t kExchangeEvery = 256;

PumpShared walking_record() {
    PumpShared s;
    s.input_delay = 4;
    s.next_tick = 4;
    s.latest.yaw = 12000;
    s.latest.move_z = -127;
    s.latest.forward = 1;
    s.latest.buttons = veltrock::sim::Buttons::RUN;
    return s;
}

// Cycles in which the clock has moved on by `ticks` whole ticks since the last one.
void BM_PumpCycle(benchmark::State& state) {
    const auto ticks = static_cast<double>(state.range(0));
    auto [sender, receiver] = veltrock::net::make_queue<NetCommand>();
    PumpShared s = walking_record();
    // A full ring of recent inputs, as in a running game, and room for a frame's stamps.
    for (int i = 0; i < 12; ++i) {
        s.clock += 1.0;
        (void)veltrock::session::pump_cycle(s, 0.0, sender, kPlayer);
    }
    s.stamped.clear();
    s.stamped.reserve(static_cast<std::size_t>(kExchangeEvery * std::max(1.0, ticks)) + 1);
    receiver.drain();
    std::size_t allocations = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        s.clock += ticks;
        const std::size_t before = veltrock::bench::allocations();
        benchmark::DoNotOptimize(veltrock::session::pump_cycle(s, 0.0, sender, kPlayer));
        allocations += veltrock::bench::allocations() - before;
        if (++n % kExchangeEvery == 0) {
            state.PauseTiming();
            s.stamped.clear();
            receiver.drain();
            state.ResumeTiming();
        }
    }
    state.counters["allocs_per_cycle"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PumpCycle)->Arg(0)->Arg(1)->Arg(3)->Arg(600);

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

// The real thread on the real clock, with a rate at which every cycle stamps a tick and so sends
// one batch; the period is the time between batches, in milliseconds.
void BM_PumpThreadPeriod(benchmark::State& state) {
    constexpr std::size_t kCycles = 1000;
    for (auto _ : state) {
        auto [sender, receiver] = veltrock::net::make_queue<NetCommand>();
        PumpShared initial = walking_record();
        initial.rate = 10.0;  // 1.2 ticks per 2 ms
        std::vector<double> periods;
        periods.reserve(kCycles);
        {
            auto pump = veltrock::session::start_controls_pump(initial, sender, kPlayer);
            auto last = std::chrono::steady_clock::time_point{};
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (periods.size() < kCycles && std::chrono::steady_clock::now() < give_up) {
                auto command = receiver.try_recv();
                if (!command) continue;
                if (!command->unreliable) continue;
                const auto now = std::chrono::steady_clock::now();
                if (last != std::chrono::steady_clock::time_point{})
                    periods.push_back(std::chrono::duration<double, std::milli>(now - last).count());
                last = now;
                std::lock_guard lock(pump.record->mu);
                pump.record->shared.stamped.clear();
            }
        }
        if (periods.empty()) {
            state.SkipWithError("no cycles seen");
            return;
        }
        state.counters["median_ms"] = percentile(periods, 0.5);
        state.counters["p99_ms"] = percentile(periods, 0.99);
        state.counters["max_ms"] = percentile(periods, 1.0);
    }
}
BENCHMARK(BM_PumpThreadPeriod)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
