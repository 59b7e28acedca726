// The static-segment test: may a rope segment's box touch the ground or the static level? It
// lets the rope step skip its expensive collision queries far from everything.
#include "sim/numeric.h"
#include "sim/physics.h"
#include "sim/terrain.h"

namespace veltrock::sim {

namespace {

// Cell coordinate of v: (v - origin) / 8, negatives to 0, truncated, capped at n - 1.
std::uint64_t cell_of(float v, float origin, std::uint64_t n) {
    float c = (v - origin) * 0.125f;
    if (c < 0.0f) c = 0.0f;
    const std::uint64_t i = sat_cast<std::uint64_t>(c);
    return i < n - 1 ? i : n - 1;
}

}  // namespace

bool PhysicsSide::static_box_overlap(const Aabb& q) const {
    const BoxGrid& g = box_grid;
    if (g.nx == 0 || g.nz == 0) return false;
    if (q.max_x < g.origin_x || q.max_z < g.origin_z ||
        q.min_x > g.origin_x + static_cast<float>(g.nx) * BoxGrid::kCell ||
        q.min_z > g.origin_z + static_cast<float>(g.nz) * BoxGrid::kCell) {
        return false;
    }
    const std::uint64_t x0 = cell_of(q.min_x, g.origin_x, g.nx);
    const std::uint64_t x1 = cell_of(q.max_x, g.origin_x, g.nx);
    const std::uint64_t z0 = cell_of(q.min_z, g.origin_z, g.nz);
    const std::uint64_t z1 = cell_of(q.max_z, g.origin_z, g.nz);
    for (std::uint64_t iz = z0; iz <= z1; ++iz) {
        for (std::uint64_t ix = x0; ix <= x1; ++ix) {
            for (std::uint32_t i : g.cells[iz * g.nx + ix]) {
                const Aabb& b = static_boxes[i];
                if (q.max_x > b.min_x && q.min_x < b.max_x && q.max_y > b.min_y &&
                    q.min_y < b.max_y && q.max_z > b.min_z && q.min_z < b.max_z) {
                    return true;
                }
            }
        }
    }
    return false;
}

bool PhysicsSide::segment_near_static(Vec3 a, Vec3 b, float margin) const {
    const Aabb box = Aabb::of_segment(a, b, margin);
    const float top =
        terrain ? terrain->max_height_in(box.min_x, box.min_z, box.max_x, box.max_z) : 0.0f;
    if (top > box.min_y) return true;
    return static_box_overlap(box);
}

}  // namespace veltrock::sim
