/*
 * Times the portable sincos and atan2, one call per iteration on a slowly moving argument, with
 * DoNotOptimize keeping the unused results from being optimised away.
 */
#include <benchmark/benchmark.h>

#include "sim/pmath.h"

namespace pm = veltrock::sim::pm;

static void BM_PortableSinCos(benchmark::State& state) {
    float x = 0.1f;
    for (auto _ : state) {
        const pm::SinCos sc = pm::sincos(x);
        benchmark::DoNotOptimize(sc);
        x += 0.001f;
    }
}
BENCHMARK(BM_PortableSinCos);

static void BM_PortableAtan2(benchmark::State& state) {
    float x = 0.1f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pm::atan2(x, 1.0f - x));
        x += 0.001f;
    }
}
BENCHMARK(BM_PortableAtan2);
