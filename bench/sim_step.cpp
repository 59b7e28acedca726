// Ticks per second of Sim::step: climbers standing still or walking about on the playground, on
// the mountain, on the playground with thrown ropes lying still or dragged about, and doing
// everything at once.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "sim/sim.h"
#include "sim/tests/harness.h"

namespace {

using veltrock::sim::Sim;

void BM_SimStep(benchmark::State& state) {
    Sim sim{veltrock::sim::playground_level()};
    const auto climbers = static_cast<std::uint8_t>(state.range(0));
    for (std::uint8_t id = 0; id < climbers; ++id) sim.add_avatar(id);
    const std::map<std::uint8_t, veltrock::sim::TickInput> inputs;
    for (int i = 0; i < 120; ++i) sim.step(inputs);  // let them land
    for (auto _ : state) {
        sim.step(inputs);
        benchmark::DoNotOptimize(sim.tick);
    }
    state.counters["ticks_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimStep)->Arg(1)->Arg(8);

// The same, with the climbers kept awake as the balance torques of a live climber do.
void BM_SimStepAwake(benchmark::State& state) {
    Sim sim{veltrock::sim::playground_level()};
    const auto climbers = static_cast<std::uint8_t>(state.range(0));
    for (std::uint8_t id = 0; id < climbers; ++id) sim.add_avatar(id);
    const std::map<std::uint8_t, veltrock::sim::TickInput> inputs;
    for (int i = 0; i < 120; ++i) sim.step(inputs);
    for (auto _ : state) {
        for (auto& [id, a] : sim.avatars) sim.physics.wake_up(a.body);
        sim.step(inputs);
        benchmark::DoNotOptimize(sim.tick);
    }
    state.counters["ticks_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimStepAwake)->Arg(1)->Arg(8);

// Eight climbers walking, running, turning and jumping on the playground: the inputs of the
// determinism scenario, played in a loop.
void BM_SimStepWalkingCrowd(benchmark::State& state) {
    constexpr std::uint64_t kPeriod = 1200;
    Sim sim{veltrock::sim::playground_level()};
    for (std::uint8_t id = 0; id < 8; ++id) sim.add_avatar(id);
    const veltrock::sim::testing::Script script =
        veltrock::sim::testing::walking_crowd_script(8, kPeriod);
    std::vector<std::map<std::uint8_t, veltrock::sim::TickInput>> inputs;
    for (std::uint64_t t = 0; t < kPeriod; ++t) inputs.push_back(script.inputs(t));
    for (int i = 0; i < 120; ++i) sim.step(inputs[i]);
    for (auto _ : state) {
        sim.step(inputs[sim.tick % kPeriod]);
        benchmark::DoNotOptimize(sim.tick);
    }
    state.counters["ticks_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimStepWalkingCrowd);

// The generated mountain: some 130 000 static pieces around the spawn pad.
void BM_SimStepMountain(benchmark::State& state) {
    Sim sim{veltrock::sim::mountain_level()};
    const auto climbers = static_cast<std::uint8_t>(state.range(0));
    for (std::uint8_t id = 0; id < climbers; ++id) sim.add_avatar(id);
    const std::map<std::uint8_t, veltrock::sim::TickInput> inputs;
    for (int i = 0; i < 120; ++i) sim.step(inputs);
    for (auto _ : state) {
        for (auto& [id, a] : sim.avatars) sim.physics.wake_up(a.body);
        sim.step(inputs);
        benchmark::DoNotOptimize(sim.tick);
    }
    state.counters["ticks_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimStepMountain)->Arg(8);

// Eight climbers' first 600 ticks on the mountain after add_avatar: settling at the spawn, each
// with its rope item. The Sim is built outside the timing (its terrain's tables are shared).
void BM_SimStepMountainSpawn(benchmark::State& state) {
    constexpr int kTicks = 600;
    const veltrock::sim::Level level = veltrock::sim::mountain_level();
    { const Sim first{level}; }
    const std::map<std::uint8_t, veltrock::sim::TickInput> inputs;
    for (auto _ : state) {
        state.PauseTiming();
        auto sim = std::make_unique<Sim>(level);
        for (std::uint8_t id = 0; id < 8; ++id) sim->add_avatar(id);
        state.ResumeTiming();
        for (int i = 0; i < kTicks; ++i) sim->step(inputs);
        benchmark::DoNotOptimize(sim->tick);
        state.PauseTiming();
        sim.reset();
        state.ResumeTiming();
    }
    state.counters["ticks_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kTicks, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimStepMountainSpawn)->Unit(benchmark::kMillisecond)->Iterations(3);

// Eight climbers, each holding the end of its thrown rope of 40 lying on the playground.
void BM_SimStepThrownRopes(benchmark::State& state) {
    namespace testing = veltrock::sim::testing;
    testing::Harness h(testing::playground_with_ropes());
    for (std::uint8_t id = 0; id < 8; ++id) h.add(id);
    h.script() = testing::throwing_crowd_script(8, 240);  // throws, no walking yet
    h.run(240);
    Sim& sim = h.sim();
    if (sim.ropes.size() != 8) {
        state.SkipWithError("the crowd did not throw eight ropes");
        return;
    }
    const std::map<std::uint8_t, veltrock::sim::TickInput> inputs;
    for (auto _ : state) {
        sim.step(inputs);
        benchmark::DoNotOptimize(sim.tick);
    }
    std::size_t nodes = 0;
    for (const veltrock::sim::Rope& r : sim.ropes) nodes += r.nodes.size();
    state.counters["rope_nodes"] = static_cast<double>(nodes);
    state.counters["ticks_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimStepThrownRopes);

// The same eight, walking about and dragging their ropes taut.
void BM_SimStepDraggedRopes(benchmark::State& state) {
    namespace testing = veltrock::sim::testing;
    constexpr std::uint64_t kStart = 240;
    constexpr std::uint64_t kTicks = 3000;
    testing::Harness h(testing::playground_with_ropes());
    for (std::uint8_t id = 0; id < 8; ++id) h.add(id);
    h.script() = testing::throwing_crowd_script(8, kStart + kTicks);
    h.run(kStart);
    std::vector<std::map<std::uint8_t, veltrock::sim::TickInput>> inputs;
    for (std::uint64_t t = kStart; t < kStart + kTicks; ++t) inputs.push_back(h.script().inputs(t));
    Sim& sim = h.sim();
    std::size_t i = 0;
    for (auto _ : state) {
        sim.step(inputs[i++ % inputs.size()]);
        benchmark::DoNotOptimize(sim.tick);
    }
    state.counters["ticks_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimStepDraggedRopes)->Iterations(3000);

// The full-activity scenario, one iteration per tick over its whole minute: vaulting, trunk,
// rope and ledge climbing, throws, pulls, coils, flicks and a buddy among eight climbers.
void BM_SimStepFullActivity(benchmark::State& state) {
    namespace testing = veltrock::sim::testing;
    constexpr std::uint64_t kTicks = 3600;
    testing::Harness h(testing::playground_with_ropes());
    testing::setup_full_activity(h, kTicks);
    std::vector<std::map<std::uint8_t, veltrock::sim::TickInput>> inputs;
    for (std::uint64_t t = 0; t < kTicks; ++t) inputs.push_back(h.script().inputs(t));
    Sim& sim = h.sim();
    std::size_t i = 0;
    for (auto _ : state) {
        sim.step(inputs[i++ % inputs.size()]);
        benchmark::DoNotOptimize(sim.tick);
    }
    std::size_t nodes = 0;
    for (const veltrock::sim::Rope& r : sim.ropes) nodes += r.nodes.size();
    state.counters["ropes"] = static_cast<double>(sim.ropes.size());
    state.counters["rope_nodes"] = static_cast<double>(nodes);
    state.counters["ticks_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SimStepFullActivity)->Iterations(3600)->Unit(benchmark::kMicrosecond);

}  // namespace
