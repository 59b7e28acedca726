#include "sim/terrain.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "sim/check.h"
#include "sim/numeric.h"
#include "sim/pmath.h"

namespace veltrock::sim {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

std::uint64_t vertex_count(std::uint64_t cells) {
    const std::uint64_t side = cells + 1;
    if (side != 0 && side > std::numeric_limits<std::uint64_t>::max() / side) {
        broken_invariant("Terrain: cell count too large");
    }
    return side * side;
}

// The heights of a ray's samples. A vertical ray samples the same spot every time: a sample at
// the coordinates of the one before, bit for bit, takes its height again, the value height_at,
// a function of the coordinates alone, would give.
class SampleHeights {
  public:
    explicit SampleHeights(const Terrain& t) : terrain_(t) {}
    float at(float x, float z) {
        const std::uint32_t bx = std::bit_cast<std::uint32_t>(x);
        const std::uint32_t bz = std::bit_cast<std::uint32_t>(z);
        if (!known_ || bx != x_ || bz != z_) {
            height_ = terrain_.height_at(x, z);
            x_ = bx;
            z_ = bz;
            known_ = true;
        }
        return height_;
    }

  private:
    const Terrain& terrain_;
    bool known_ = false;
    std::uint32_t x_ = 0;
    std::uint32_t z_ = 0;
    float height_ = 0.0f;
};

}  // namespace

Terrain::Terrain(std::uint64_t cells_, float cell_size_, std::vector<float> heights_)
    : heights(std::move(heights_)), cells(cells_), cell_size(cell_size_) {
    // With no cells the clamp range of the grid coordinates is empty.
    if (cells == 0) broken_invariant("Terrain: needs at least one cell");
    if (heights.size() != vertex_count(cells))
        broken_invariant("Terrain: height count is not (cells + 1)^2");
    half_extent = static_cast<float>(cells) * cell_size * 0.5f;
    blocks = (cells + 7) / 8;
    block_max.assign(blocks * blocks, kNegInf);
    const std::uint64_t row = cells + 1;
    for (std::uint64_t bz = 0; bz < blocks; ++bz) {
        for (std::uint64_t bx = 0; bx < blocks; ++bx) {
            float m = kNegInf;
            const std::uint64_t iz_end = std::min(8 * bz + 8, cells);
            const std::uint64_t ix_end = std::min(8 * bx + 8, cells);
            for (std::uint64_t iz = 8 * bz; iz <= iz_end; ++iz) {
                for (std::uint64_t ix = 8 * bx; ix <= ix_end; ++ix) {
                    const float h = heights[iz * row + ix];
                    if (h > m) m = h;  // skips NaN
                }
            }
            block_max[bz * blocks + bx] = m;
        }
    }
}

Terrain::Cell Terrain::cell_at(float x, float z) const {
    const float top = static_cast<float>(cells) - 0.001f;
    const float gx = clampf((x + half_extent) / cell_size, 0.0f, top);
    const float gz = clampf((z + half_extent) / cell_size, 0.0f, top);
    // NaN coordinates land on index 0. From 2^15 cells on, cells - 0.001 rounds to cells in
    // f32; the index still stays within the last cell.
    const std::uint64_t last = cells - 1;
    const std::uint64_t ix = std::min(sat_cast<std::uint64_t>(pm::floor(gx)), last);
    const std::uint64_t iz = std::min(sat_cast<std::uint64_t>(pm::floor(gz)), last);
    const std::uint64_t row = cells + 1;
    const std::uint64_t i00 = iz * row + ix;
    return Cell{
        gx - static_cast<float>(ix), gz - static_cast<float>(iz), heights[i00], heights[i00 + 1],
        heights[i00 + row],          heights[i00 + row + 1]};
}

float Terrain::height_at(float x, float z) const {
    const Cell c = cell_at(x, z);
    if (c.lower()) return (c.h00 + c.fx * (c.h10 - c.h00)) + c.fz * (c.h01 - c.h00);
    return (c.h11 + (1.0f - c.fx) * (c.h01 - c.h11)) + (1.0f - c.fz) * (c.h10 - c.h11);
}

TerrainGradient Terrain::gradient_at(float x, float z) const {
    const Cell c = cell_at(x, z);
    if (c.lower()) return {(c.h10 - c.h00) / cell_size, (c.h01 - c.h00) / cell_size};
    return {(c.h11 - c.h01) / cell_size, (c.h11 - c.h10) / cell_size};
}

Vec3 Terrain::normal_at(float x, float z) const {
    const TerrainGradient g = gradient_at(x, z);
    const float len = pm::sqrt((g.dx * g.dx + g.dz * g.dz) + 1.0f);
    return {-g.dx / len, 1.0f / len, -g.dz / len};
}

float Terrain::max_height_in(float x_min, float z_min, float x_max, float z_max) const {
    const float block_size = cell_size * 8.0f;
    const auto raw = [&](float v) {
        float b = (v + half_extent) / block_size;
        if (b < 0.0f) b = 0.0f;
        return sat_cast<std::uint64_t>(b);
    };
    const std::uint64_t last = blocks - 1;
    const std::uint64_t bx0 = std::min(raw(x_min), last);
    const std::uint64_t bz0 = std::min(raw(z_min), last);
    const std::uint64_t bx1_raw = raw(x_max);
    const std::uint64_t bz1_raw = raw(z_max);
    if (bx1_raw < bx0 || bz1_raw < bz0) return kNegInf;
    const std::uint64_t bx1 = std::min(bx1_raw, last);
    const std::uint64_t bz1 = std::min(bz1_raw, last);
    float top = kNegInf;
    for (std::uint64_t bz = bz0; bz <= bz1; ++bz) {
        for (std::uint64_t bx = bx0; bx <= bx1; ++bx) {
            const float m = block_max[bz * blocks + bx];
            if (m > top) top = m;  // skips NaN
        }
    }
    return top;
}

std::optional<TerrainHit> Terrain::raycast(Vec3 o, Vec3 d, float max_toi) const {
    const float t_max = max_toi;
    SampleHeights heights_at{*this};
    if (heights_at.at(o.x, o.z) > o.y) return TerrainHit{0.0f, normal_at(o.x, o.z)};

    // Cull a ray that stays above the highest ground of the blocks it crosses.
    const Vec3 e{o.x + t_max * d.x, o.y + t_max * d.y, o.z + t_max * d.z};
    const float top = max_height_in(fmin(o.x, e.x), fmin(o.z, e.z), fmax(o.x, e.x), fmax(o.z, e.z));
    if (fmin(o.y, e.y) > top) return std::nullopt;

    // March 0.3 of a cell horizontally per step until the ray is below the surface.
    const float l = pm::sqrt(d.x * d.x + d.z * d.z);
    const float step = l < 1e-6f ? t_max : fmin((0.3f * cell_size) / l, t_max);
    const auto below = [&](float t) {
        return heights_at.at(o.x + t * d.x, o.z + t * d.z) > o.y + t * d.y;
    };
    float t0 = 0.0f;
    float t1 = 0.0f;
    for (;;) {
        if (!(t_max > t0)) return std::nullopt;
        t1 = fmin(t0 + step, t_max);
        // A step too small to move t (a huge or infinite limit) would never end the march.
        if (!(t1 > t0)) return std::nullopt;
        if (below(t1)) break;
        t0 = t1;
    }

    float lo = t0;
    float hi = t1;
    for (int i = 0; i < 14; ++i) {
        const float m = (lo + hi) * 0.5f;
        if (o.y + m * d.y < heights_at.at(o.x + m * d.x, o.z + m * d.z)) {
            hi = m;
        } else {
            lo = m;
        }
    }
    return TerrainHit{lo, normal_at(o.x + hi * d.x, o.z + hi * d.z)};
}

}  // namespace veltrock::sim
