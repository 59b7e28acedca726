// Makes every thread this process starts from now on fail to start: the address space is capped
// a little above what the process maps now, so no new thread stack fits while small allocations
// still do. Only for the child of a death test.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace veltrock::net::testing {

// Room left for the heap: well below any thread stack the game asks for (2 MiB and up).
inline constexpr std::size_t kHeapSlackBytes = 1u << 20;

// Whether the cap is in place.
inline bool refuse_new_threads() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    if (!(statm >> pages)) return false;
    const auto mapped = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit cap{mapped + kHeapSlackBytes, mapped + kHeapSlackBytes};
    return setrlimit(RLIMIT_AS, &cap) == 0;
}

}  // namespace veltrock::net::testing
