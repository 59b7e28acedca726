// erode_heights against a plain in-order loop written from the formulas: the production code
// runs droplets side by side when they cannot touch, which must not change a bit.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/mountain.h"
#include "sim/numeric.h"
#include "sim/pmath.h"

namespace veltrock::sim::mountain {
namespace {

// Works in heights divided by 25 and scales back at the end. Droplets run strictly one after
// another, so each sees the ground as the earlier ones left it. The grouping and order of the
// float operations are part of the reference, because the result is compared bit for bit.
void reference_erosion(std::vector<float>& heights, const std::vector<float>& erod) {
    std::vector<float> E(heights.size());
    for (std::size_t k = 0; k < E.size(); ++k) E[k] = heights[k] / 25.0f;
    const auto brush = erosion_brush();
    auto at = [&](std::uint32_t i, std::uint32_t j) -> float& { return E[j * kGridSide + i]; };
    std::uint32_t s = kErosionSeed;
    for (std::uint32_t k = 0; k < kDroplets; ++k) {
        // The start is drawn before the erodibility check, so a skipped droplet still uses up its
        // draws and the later starts do not shift.
        const DropletStart start = next_droplet_start(s);
        float x = start.x, z = start.z;
        if (erod[grid_index(sat_cast<std::uint32_t>(x), sat_cast<std::uint32_t>(z))] < 0.3f) {
            continue;
        }
        float dx = 0.0f, dz = 0.0f, speed = 1.0f, water = 1.0f, sediment = 0.0f;
        for (int step = 0; step < 90; ++step) {
            const std::uint32_t cx = sat_cast<std::uint32_t>(x), cz = sat_cast<std::uint32_t>(z);
            const float fx = x - static_cast<float>(cx), fz = z - static_cast<float>(cz);
            const float h00 = at(cx, cz), h10 = at(cx + 1, cz), h01 = at(cx, cz + 1),
                        h11 = at(cx + 1, cz + 1);
            const float gx = (h10 - h00) * (1.0f - fz) + (h11 - h01) * fz;
            const float gz = (h01 - h00) * (1.0f - fx) + (h11 - h10) * fx;
            const float ho = ((h00 * (1.0f - fx) * (1.0f - fz) + h10 * fx * (1.0f - fz)) +
                              h01 * (1.0f - fx) * fz) +
                             h11 * fx * fz;
            // The new direction keeps a tenth of the old one and takes the rest from the downhill
            // slope. After normalising, each step is one cell long. On flat ground a fresh droplet
            // has length 0 and must stop before the division.
            dx = dx * 0.1f + gx * -0.9f;
            dz = dz * 0.1f + gz * -0.9f;
            const float len = pm::hypot(dx, dz);
            if (len < 0.000001f) break;
            dx = dx / len;
            dz = dz / len;
            x = x + dx;
            z = z + dz;
            // Keeping x and z in [2, 798) leaves room for the brush, which reaches two cells out,
            // and for the cell's far corners. The check has to come before the heights at the new
            // position are read.
            if (x < 2.0f || x >= 798.0f || z < 2.0f || z >= 798.0f) break;
            const std::uint32_t nx = sat_cast<std::uint32_t>(x), nz = sat_cast<std::uint32_t>(z);
            const float gfx = x - static_cast<float>(nx), gfz = z - static_cast<float>(nz);
            const float hn =
                ((at(nx, nz) * (1.0f - gfx) * (1.0f - gfz) + at(nx + 1, nz) * gfx * (1.0f - gfz)) +
                 at(nx, nz + 1) * (1.0f - gfx) * gfz) +
                at(nx + 1, nz + 1) * gfx * gfz;
            const float dh = hn - ho;
            const float capacity = fmax(-dh, 0.02f) * speed * water * 6.0f;
            if (dh > 0.0f || sediment > capacity) {
                // Going uphill, the droplet fills at most the rise and at most what it carries;
                // otherwise it drops a quarter of the excess. The four corner weights add up to
                // one, so apart from rounding the ground gains what sediment loses. The deposit
                // goes to the cell just left.
                float amount = dh > 0.0f ? fmin(dh, sediment) : (sediment - capacity) * 0.25f;
                amount = fmin(amount, 0.02f);
                sediment -= amount;
                at(cx, cz) = h00 + ((1.0f - fx) * (1.0f - fz)) * amount;
                at(cx + 1, cz) = h10 + (fx * (1.0f - fz)) * amount;
                at(cx, cz + 1) = h01 + ((1.0f - fx) * fz) * amount;
                at(cx + 1, cz + 1) = h11 + (fx * fz) * amount;
            } else {
                // Digging no more than the drop keeps the droplet from making a pit. With dh =
                // -0.05, speed and water 1 and no sediment, capacity is 0.3, the first limit 0.09,
                // the second 0.05, and the cap leaves 0.02.
                float amount = fmin((capacity - sediment) * 0.3f, -dh);
                amount = fmin(amount, 0.02f);
                for (const BrushTap& tap : brush) {
                    // A negative tap offset wraps in unsigned arithmetic and still gives the right
                    // cell, as long as the sum itself is not negative.
                    const std::uint32_t px = cx + tap.dx, pz = cz + tap.dz;
                    const float e = tap.weight * amount * erod[grid_index(px, pz)];
                    at(px, pz) -= e;
                    sediment += e;
                }
            }
            speed = fmin(pm::sqrt(fmax(speed * speed + dh * 10.0f, 0.0f)), 4.0f);
            water = water * 0.985f;
        }
    }
    for (std::size_t k = 0; k < E.size(); ++k) heights[k] = E[k] * 25.0f;
}

TEST(ErosionReference, SideBySideDropletsGiveTheInOrderResult) {
    // A rough cone: droplets of every length, many of them close enough to interact.
    const Noise noise(99);
    std::vector<float> h(kGridPoints), erod(kGridPoints);
    for (std::size_t j = 0; j < kGridSide; ++j) {
        for (std::size_t i = 0; i < kGridSide; ++i) {
            const float x = grid_coord(i), z = grid_coord(j);
            const float r = pm::sqrt(x * x + z * z);
            h[grid_index(i, j)] =
                fmax(400.0f - r, 0.0f) + noise.fbm(x * 0.02f, z * 0.02f, 3) * 20.0f;
            erod[grid_index(i, j)] = erodibility(fmax(400.0f - r, 0.0f) * 0.3f);
        }
    }
    const std::vector<float> original = h;
    std::vector<float> expected = h;
    reference_erosion(expected, erod);
    erode_heights(h, erod);
    ASSERT_EQ(h.size(), expected.size());
    // Comparing bytes is stricter than comparing floats, since it also tells -0 from +0.
    EXPECT_EQ(std::memcmp(h.data(), expected.data(), h.size() * sizeof(float)), 0);
    std::size_t carved = 0;
    // Scaling by 25 and back can change a height by itself, so carved points are counted against
    // the rescaled original. Without this count the test would pass even if neither version moved
    // any ground.
    for (std::size_t k = 0; k < h.size(); ++k) carved += h[k] != (original[k] / 25.0f) * 25.0f;
    EXPECT_GT(carved, 10000u);
}

}  // namespace
}  // namespace veltrock::sim::mountain
