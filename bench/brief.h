// Iteration counts of fixed-length cases whose frames are long (the whole mountain drawn by a
// software renderer). The test run's entry of a benchmark program sets VELTROCK_BENCH_BRIEF, and
// then such a case runs one iteration: enough to see that it still finishes, in minutes instead of
// a quarter of an hour on a busy machine. By hand the cases run in full.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace veltrock::bench {

inline benchmark::IterationCount iterations(benchmark::IterationCount full) {
    const char* brief = std::getenv("VELTROCK_BENCH_BRIEF");
    return brief != nullptr && *brief != '\0' ? 1 : full;
}

}  // namespace veltrock::bench
