// The heightfield ground: a square grid of vertex heights centred on the origin, with the height,
// slope and ray queries that the simulation, the generator and the views share. Immutable after
// construction and shared read-only (std::shared_ptr<const Terrain>).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/vec.h"

namespace veltrock::sim {

struct TerrainHit {
    float toi = 0.0f;  // ray parameter, in units of the direction's length
    Vec3 normal;       // unit, out of the ground
};

// The surface slope (dh/dx, dh/dz).
struct TerrainGradient {
    float dx = 0.0f;
    float dz = 0.0f;
};

struct Terrain {
    // Vertex (ix, iz) is entry iz * (cells + 1) + ix; column 0 lies at x = -half_extent and row 0
    // at z = -half_extent.
    std::vector<float> heights;
    std::uint64_t cells = 0;
    float cell_size = 0.0f;
    float half_extent = 0.0f;
    // Highest vertex height of each block of 8 x 8 cells (borders shared); entry bz * blocks + bx.
    std::vector<float> block_max;
    std::uint64_t blocks = 0;

    // Takes the (cells + 1)^2 heights. A wrong count or zero cells is a programming error and
    // stops the program.
    Terrain(std::uint64_t cells, float cell_size, std::vector<float> heights);

    float height_at(float x, float z) const;
    TerrainGradient gradient_at(float x, float z) const;
    // Highest block maximum among the blocks covering the rectangle; minus infinity when the
    // block range is empty.
    float max_height_in(float x_min, float z_min, float x_max, float z_max) const;
    // First crossing of origin + t * direction, 0 <= t <= max_toi, from above the surface to
    // below it. An origin below the surface is a hit at toi 0.
    std::optional<TerrainHit> raycast(Vec3 origin, Vec3 direction, float max_toi) const;

  private:
    struct Cell {
        float fx, fz;
        float h00, h10, h01, h11;
        bool lower() const { return fx + fz <= 1.0f; }
    };
    Cell cell_at(float x, float z) const;
    Vec3 normal_at(float x, float z) const;
};

}  // namespace veltrock::sim
