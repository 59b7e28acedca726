// Height grids of the generator's size for the mountain's tests.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "sim/mountain.h"

namespace veltrock::sim::testing {

// A grid whose height at (i, j) is height(i, j).
inline std::vector<float> grid_of(float (*height)(std::size_t i, std::size_t j)) {
    using namespace mountain;
    std::vector<float> g(kGridPoints);
    for (std::size_t j = 0; j < kGridSide; ++j) {
        for (std::size_t i = 0; i < kGridSide; ++i) g[grid_index(i, j)] = height(i, j);
    }
    return g;
}

// Flat ground at height h.
inline std::shared_ptr<const Terrain> flat(float h) {
    using namespace mountain;
    std::vector<float> g(kGridPoints, h);
    return std::make_shared<const Terrain>(kGridCells, kGridSpacing, std::move(g));
}

}  // namespace veltrock::sim::testing
