// Mountain generation, stage by stage, and the cost of one mountain_level copy. Each stage runs
// on the inputs the stages before it produced (prepared once, outside the timing).
#include "sim/mountain.h"

#include <benchmark/benchmark.h>

#include <memory>

#include "sim/level.h"
#include "sim/sim.h"
#include "sim/terrain.h"

namespace {
using namespace veltrock::sim;
using namespace veltrock::sim::mountain;

// The inputs of every stage, computed once.
struct Stages {
    std::vector<float> levels = terrace_levels();
    Noise noise{kNoiseSeed};
    BaseGrids base = base_grids(noise);
    std::vector<float> eroded;    // after erosion and smoothing
    std::vector<float> terraced;  // after terraces, rim and pad
    float pad = 0.0f;
    std::shared_ptr<const Terrain> terrain;
    std::vector<LedgeColumn> trees;

    Stages() {
        eroded = base.heights;
        erode_heights(eroded, base.erodibility);
        smooth_heights(eroded, base.erodibility);
        terraced = terrace_heights(eroded, levels, noise, base.profile);
        apply_rim_falloff(terraced, noise);
        pad = flatten_spawn_pad(terraced);
        terrain = std::make_shared<const Terrain>(kGridCells, kGridSpacing, terraced);
        trees = place_trees(*terrain, noise, pad);
    }
};

const Stages& stages() {
    static const Stages s;
    return s;
}

void BM_Generate(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(generate_mountain());
}
BENCHMARK(BM_Generate)->Unit(benchmark::kMillisecond)->Iterations(3);

// Terrace levels, the noise table and the grid pass.
void BM_Base(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(terrace_levels());
        const Noise noise(kNoiseSeed);
        benchmark::DoNotOptimize(base_grids(noise));
    }
}
BENCHMARK(BM_Base)->Unit(benchmark::kMillisecond)->Iterations(3);

// Erosion and smoothing.
void BM_Erosion(benchmark::State& state) {
    const Stages& s = stages();
    for (auto _ : state) {
        std::vector<float> h = s.base.heights;
        erode_heights(h, s.base.erodibility);
        smooth_heights(h, s.base.erodibility);
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_Erosion)->Unit(benchmark::kMillisecond)->Iterations(3);

// Terraces, rim falloff, spawn pad, the terrain and the summit.
void BM_Terraces(benchmark::State& state) {
    const Stages& s = stages();
    for (auto _ : state) {
        std::vector<float> h = terrace_heights(s.eroded, s.levels, s.noise, s.base.profile);
        apply_rim_falloff(h, s.noise);
        benchmark::DoNotOptimize(flatten_spawn_pad(h));
        const Terrain terrain(kGridCells, kGridSpacing, std::move(h));
        benchmark::DoNotOptimize(find_summit(terrain.heights));
    }
}
BENCHMARK(BM_Terraces)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Trees(benchmark::State& state) {
    const Stages& s = stages();
    for (auto _ : state) benchmark::DoNotOptimize(place_trees(*s.terrain, s.noise, s.pad));
}
BENCHMARK(BM_Trees)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Rocks(benchmark::State& state) {
    const Stages& s = stages();
    for (auto _ : state) benchmark::DoNotOptimize(place_rocks(*s.terrain, s.noise, s.trees));
}
BENCHMARK(BM_Rocks)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MountainLevelCopy(benchmark::State& state) {
    benchmark::DoNotOptimize(mountain_level());  // the first call generates
    for (auto _ : state) benchmark::DoNotOptimize(mountain_level());
}
BENCHMARK(BM_MountainLevelCopy)->Unit(benchmark::kMillisecond);

// The first Sim on a terrain, which builds the heightfield's internal-edge tables: each
// iteration gets a terrain of its own (a copy), so that no tables are shared.
void BM_FirstSimOnMountain(benchmark::State& state) {
    const Level base = mountain_level();
    for (auto _ : state) {
        state.PauseTiming();
        Level level = base;
        level.terrain = std::make_shared<const Terrain>(*base.terrain);
        state.ResumeTiming();
        auto sim = std::make_unique<Sim>(level);
        benchmark::DoNotOptimize(sim->tick);
        state.PauseTiming();
        sim.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstSimOnMountain)->Unit(benchmark::kMillisecond)->Iterations(3);

// The first Sim on a freshly generated mountain, as a joiner builds one: the generator starts
// the terrain's edge tables beside its last stages, so the Sim finds them ready or nearly.
void BM_FirstSimAfterGenerate(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Level level = generate_mountain();
        state.ResumeTiming();
        auto sim = std::make_unique<Sim>(level);
        benchmark::DoNotOptimize(sim->tick);
        state.PauseTiming();
        sim.reset();
        level = Level{};
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstSimAfterGenerate)->Unit(benchmark::kMillisecond)->Iterations(3);

// Later Sims on the same terrain share its tables.
void BM_LaterSimOnMountain(benchmark::State& state) {
    const Level level = mountain_level();
    { Sim first{level}; }
    for (auto _ : state) {
        auto sim = std::make_unique<Sim>(level);
        benchmark::DoNotOptimize(sim->tick);
        state.PauseTiming();
        sim.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LaterSimOnMountain)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
