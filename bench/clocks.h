// The benchmarks' own clocks: wall milliseconds since a moment, and the calling thread's CPU
// time, which the preemptions of a shared, loaded machine do not add to.
#pragma once

#include <chrono>
#include <ctime>

namespace veltrock::bench {

inline double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

inline double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace veltrock::bench
