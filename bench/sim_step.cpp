// Ticks per second of Sim::step on the playground with climbers standing still.
#include <benchmark/benchmark.h>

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

}  // namespace
