// Giving the free heap back: glibc's malloc_trim(0) releases the free pages inside every arena,
// not only the top of the main heap as free() does on its own.
#include "client/session/heap_return.h"

#include <atomic>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace veltrock::session {

namespace {

// Blocks of at least this many bytes are mapped on their own (glibc's starting value, held).
constexpr int kOwnMappingBytes = 128 * 1024;

std::atomic<std::uint64_t> g_give_backs{0};
std::once_flag g_large_blocks_apart;

}  // namespace

void keep_large_blocks_apart() {
    std::call_once(g_large_blocks_apart, [] {
#if defined(__GLIBC__)
        mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
#endif
    });
}

void give_back_free_heap() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    g_give_backs.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t heap_give_backs() {
    return g_give_backs.load(std::memory_order_relaxed);
}

}  // namespace veltrock::session
