// Counts every heap allocation of a benchmark program: include it from the program's one source
// file (it replaces the global operator new and delete, malloc and free behind them).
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

}  // namespace veltrock::bench

// GCC cannot see that these replace the global pair, and warns about malloc/free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    veltrock::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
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
