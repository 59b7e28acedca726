// Hydraulic erosion by rain droplets, and one smoothing pass.
#include "sim/mountain.h"
#include "sim/numeric.h"
#include "sim/pmath.h"

namespace veltrock::sim::mountain {

std::array<BrushTap, BRUSH_TAPS> erosion_brush() {
    std::array<BrushTap, BRUSH_TAPS> brush{};
    std::size_t n = 0;
    for (std::int32_t dz = -2; dz <= 2; ++dz) {
        for (std::int32_t dx = -2; dx <= 2; ++dx) {
            const float d = pm::sqrt(static_cast<float>(dx * dx + dz * dz));
            if (d <= 2.0f) brush[n++] = {dx, dz, d / -2.5f + 1.0f};
        }
    }
    float sum = 0.0f;
    for (const BrushTap& tap : brush) sum += tap.weight;
    for (BrushTap& tap : brush) tap.weight /= sum;
    return brush;
}

DropletStart next_droplet_start(std::uint32_t& s) {
    const Mulberry32 at{s};
    const DropletStart start{at.draw_at(1) * 796.0f + 2.0f, at.draw_at(2) * 796.0f + 2.0f};
    s += 2 * Mulberry32::STEP;
    return start;
}

namespace {

// The cell under a droplet and its bilinear weights, with the four corner heights as read.
struct Cell {
    std::size_t c00, c10, c01, c11;
    std::size_t cx, cz;
    float fx, fz;
    float h00, h10, h01, h11;
};

inline Cell read_cell(const std::vector<float>& E, float x, float z) {
    Cell c;
    c.cx = sat_cast<std::uint32_t>(x);
    c.cz = sat_cast<std::uint32_t>(z);
    c.fx = x - static_cast<float>(c.cx);
    c.fz = z - static_cast<float>(c.cz);
    c.c00 = grid_index(c.cx, c.cz);
    c.c10 = c.c00 + 1;
    c.c01 = c.c00 + GRID_SIDE;
    c.c11 = c.c01 + 1;
    c.h00 = E[c.c00];
    c.h10 = E[c.c10];
    c.h01 = E[c.c01];
    c.h11 = E[c.c11];
    return c;
}

inline float cell_height(const Cell& c) {
    const float fx = c.fx, fz = c.fz;
    return ((c.h00 * (1.0f - fx) * (1.0f - fz) + c.h10 * fx * (1.0f - fz)) +
            c.h01 * (1.0f - fx) * fz) +
           c.h11 * fx * fz;
}

inline bool inside(float v) {
    return !(v < 2.0f) && v < 798.0f;
}

// One droplet from (x, z) until it stalls, leaves [2, 798) or has made 90 steps. Sediment it
// still carries at the end is lost.
void run_droplet(std::vector<float>& E, const std::vector<float>& erod,
                 const std::array<BrushTap, BRUSH_TAPS>& brush, float x, float z) {
    float dx = 0.0f, dz = 0.0f;
    float speed = 1.0f, water = 1.0f, sediment = 0.0f;
    for (int step = 0; step < 90; ++step) {
        const Cell c = read_cell(E, x, z);
        const float gx = (c.h10 - c.h00) * (1.0f - c.fz) + (c.h11 - c.h01) * c.fz;
        const float gz = (c.h01 - c.h00) * (1.0f - c.fx) + (c.h11 - c.h10) * c.fx;
        const float ho = cell_height(c);

        dx = dx * 0.1f + gx * -0.9f;
        dz = dz * 0.1f + gz * -0.9f;
        const float len = pm::hypot(dx, dz);
        if (len < 0.000001f) return;
        dx = dx / len;
        dz = dz / len;
        x = x + dx;
        z = z + dz;
        if (!inside(x) || !inside(z)) return;

        const float hn = cell_height(read_cell(E, x, z));
        const float dh = hn - ho;
        const float capacity = fmax(-dh, 0.02f) * speed * water * 6.0f;

        if (dh > 0.0f || sediment > capacity) {
            float amount = dh > 0.0f ? fmin(dh, sediment) : (sediment - capacity) * 0.25f;
            amount = fmin(amount, 0.02f);
            sediment -= amount;
            E[c.c00] = c.h00 + ((1.0f - c.fx) * (1.0f - c.fz)) * amount;
            E[c.c10] = c.h10 + (c.fx * (1.0f - c.fz)) * amount;
            E[c.c01] = c.h01 + ((1.0f - c.fx) * c.fz) * amount;
            E[c.c11] = c.h11 + (c.fx * c.fz) * amount;
        } else {
            float amount = fmin((capacity - sediment) * 0.3f, -dh);
            amount = fmin(amount, 0.02f);
            for (const BrushTap& tap : brush) {
                const std::size_t k =
                    grid_index(static_cast<std::size_t>(static_cast<std::int64_t>(c.cx) + tap.dx),
                               static_cast<std::size_t>(static_cast<std::int64_t>(c.cz) + tap.dz));
                const float e = tap.weight * amount * erod[k];
                E[k] -= e;
                sediment += e;
            }
        }
        speed = fmin(pm::sqrt(fmax(speed * speed + dh * 10.0f, 0.0f)), 4.0f);
        water = water * 0.985f;
    }
}

}  // namespace

void erode_heights(std::vector<float>& heights, const std::vector<float>& erod,
                   std::uint32_t seed) {
    std::vector<float> E(heights.size());
    for (std::size_t k = 0; k < heights.size(); ++k) E[k] = heights[k] / 25.0f;
    const auto brush = erosion_brush();

    std::uint32_t s = seed;
    for (std::uint32_t k = 0; k < DROPLETS; ++k) {
        const DropletStart start = next_droplet_start(s);
        const std::size_t at =
            grid_index(sat_cast<std::uint32_t>(start.x), sat_cast<std::uint32_t>(start.z));
        if (erod[at] < 0.3f) continue;
        run_droplet(E, erod, brush, start.x, start.z);
    }
    for (std::size_t k = 0; k < heights.size(); ++k) heights[k] = E[k] * 25.0f;
}

void smooth_heights(std::vector<float>& heights, const std::vector<float>& erod) {
    const std::vector<float> S = heights;
    for (std::size_t j = 1; j + 1 < GRID_SIDE; ++j) {
        for (std::size_t i = 1; i + 1 < GRID_SIDE; ++i) {
            const std::size_t k = grid_index(i, j);
            const float around =
                (((S[k - 1] + S[k + 1]) + S[k - GRID_SIDE]) + S[k + GRID_SIDE]) * 0.25f;
            heights[k] = S[k] + (erod[k] * 0.5f) * (around - S[k]);
        }
    }
}

}  // namespace veltrock::sim::mountain
