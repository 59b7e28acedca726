// The engine's abort on a broken invariant.
#include "engine/check.h"

#include <cstdio>
#include <cstdlib>

namespace veltrock::engine {

void broken_invariant(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace veltrock::engine
