// The simulation's abort on a broken invariant.
#include "sim/check.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace veltrock::sim {

void broken_invariant(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace veltrock::sim
