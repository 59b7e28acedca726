// Row ranges on several threads.
#include "sim/parallel.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace veltrock::sim {

// Splits the rows into contiguous ranges by integer arithmetic and runs them on short-lived
// threads plus the calling one, joining the workers before it returns or rethrows.
unsigned default_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

void for_row_ranges(std::size_t rows, unsigned threads,
                    const std::function<void(std::size_t, std::size_t)>& work) {
    const std::size_t n = std::max<std::size_t>(1, std::min<std::size_t>(threads, rows));
    std::vector<std::thread> workers;
    workers.reserve(n - 1);
    try {
        for (std::size_t t = 1; t < n; ++t) {
            // With 10 rows and n = 4 the bounds are 0, 2, 5, 7, 10: neighbours share a bound, so
            // no row is skipped.
            workers.emplace_back([&work, rows, t, n] { work(rows * t / n, rows * (t + 1) / n); });
        }
        work(0, rows / n);
    } catch (...) {
        for (std::thread& w : workers) w.join();  // they use `work`: never leave them running
        throw;
    }
    for (std::thread& w : workers) w.join();
}

}  // namespace veltrock::sim
