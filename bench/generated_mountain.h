// The generated mountain, made once per process (it takes seconds), for the benchmarks on it.
#pragma once

#include "sim/level.h"

namespace veltrock::bench {

inline const sim::Level& mountain() {
    static const sim::Level level = sim::mountain_level();
    return level;
}

}  // namespace veltrock::bench
