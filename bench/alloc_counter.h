// Counts every heap allocation of a benchmark or test program, and can watch for the largest
// single request: include it from the program's one source file (it replaces the global
// operator new and delete, malloc and free behind them).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace veltrock::bench {

inline std::atomic<std::size_t> g_allocations{0};

inline std::size_t allocations() {
    return g_allocations.load(std::memory_order_relaxed);
}

// While `g_watching`, the largest request seen; reset it before turning watching on.
inline std::atomic<bool> g_watching{false};
inline std::atomic<std::size_t> g_largest{0};

inline void note_allocation(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (!g_watching.load(std::memory_order_relaxed)) return;
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
}

}  // namespace veltrock::bench

// GCC cannot see that these replace the global pair, and warns about malloc/free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    veltrock::bench::note_allocation(size);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop
