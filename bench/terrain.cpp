// Terrain queries on a mountain-sized grid (800 cells of 1.5).
#include "sim/terrain.h"

#include <benchmark/benchmark.h>

#include <vector>

#include "sim/pmath.h"

namespace sim = veltrock::sim;
namespace pm = veltrock::sim::pm;

namespace {

const sim::Terrain& mountain_sized() {
    static const sim::Terrain terrain = [] {
        constexpr std::uint64_t n = 800;
        std::vector<float> h;
        h.reserve((n + 1) * (n + 1));
        for (std::uint64_t iz = 0; iz <= n; ++iz) {
            for (std::uint64_t ix = 0; ix <= n; ++ix) {
                const float x = static_cast<float>(ix) * 1.5f - 600.0f;
                const float z = static_cast<float>(iz) * 1.5f - 600.0f;
                h.push_back(pm::sin(x * 0.013f) * 40.0f + pm::cos(z * 0.021f) * 25.0f + 60.0f);
            }
        }
        return sim::Terrain(n, 1.5f, std::move(h));
    }();
    return terrain;
}

// Points spread over the whole terrain, computed once so the loops time only the queries.
sim::Vec3 wander(int i) {
    static const std::vector<sim::Vec3> points = [] {
        std::vector<sim::Vec3> p;
        for (int k = 0; k < 4096; ++k) {
            const float a = static_cast<float>(k) * 0.61803f;
            p.push_back({pm::sin(a) * 550.0f, 0.0f, pm::cos(a * 1.7f) * 550.0f});
        }
        return p;
    }();
    return points[static_cast<std::size_t>(i) % points.size()];
}

void BM_TerrainHeightAt(benchmark::State& state) {
    const sim::Terrain& t = mountain_sized();
    int i = 0;
    for (auto _ : state) {
        const sim::Vec3 p = wander(i++);
        benchmark::DoNotOptimize(t.height_at(p.x, p.z));
    }
}
BENCHMARK(BM_TerrainHeightAt);

// A climber's ground probe: a short ray straight down from just above the ground.
void BM_TerrainRaycastGroundProbe(benchmark::State& state) {
    const sim::Terrain& t = mountain_sized();
    int i = 0;
    for (auto _ : state) {
        sim::Vec3 p = wander(i++);
        p.y = t.height_at(p.x, p.z) + 0.85f;
        benchmark::DoNotOptimize(t.raycast(p, {0.0f, -1.0f, 0.0f}, 1.15f));
    }
}
BENCHMARK(BM_TerrainRaycastGroundProbe);

// A camera-like ray slanting down across 40 yards of ground.
void BM_TerrainRaycastSlanted(benchmark::State& state) {
    const sim::Terrain& t = mountain_sized();
    int i = 0;
    for (auto _ : state) {
        sim::Vec3 p = wander(i++);
        p.y = t.height_at(p.x, p.z) + 6.0f;
        benchmark::DoNotOptimize(t.raycast(p, {0.7f, -0.15f, 0.7f}, 40.0f));
    }
}
BENCHMARK(BM_TerrainRaycastSlanted);

// A ray high above the ground: answered by the block maxima alone.
void BM_TerrainRaycastCulled(benchmark::State& state) {
    const sim::Terrain& t = mountain_sized();
    int i = 0;
    for (auto _ : state) {
        sim::Vec3 p = wander(i++);
        p.y = 200.0f;
        benchmark::DoNotOptimize(t.raycast(p, {1.0f, -0.1f, 0.3f}, 30.0f));
    }
}
BENCHMARK(BM_TerrainRaycastCulled);

}  // namespace
