// Terraces, the lake rim, the spawn pad and the summit.
#include <algorithm>
#include <limits>

#include "sim/mountain.h"
#include "sim/mountain_math.h"
#include "sim/numeric.h"
#include "sim/pmath.h"

namespace veltrock::sim::mountain {

float terrace_value(const std::vector<float>& levels, float m, float riser_noise) {
    const std::size_t k = static_cast<std::size_t>(
        std::upper_bound(levels.begin(), levels.end(), m) - levels.begin());
    if (k == 0 || k == levels.size()) return m;  // outside the levels: no step
    const float lo = levels[k - 1];
    const float hi = levels[k];
    const float u = (m - lo) / (hi - lo);
    const float rr = fmin(fmax(riser_noise * 0.15f + 0.45f, 0.3f), 0.65f);
    float c;
    if (u < 1.0f - rr) {
        c = u * 0.1f / (1.0f - rr);  // the tread rises a tenth of the step
    } else {
        c = pm::pow((u - (1.0f - rr)) / rr, 1.7f) * 0.9f + 0.1f;
    }
    return lo + (hi - lo) * c;
}

namespace {

float terrace_point(const std::vector<float>& C, const std::vector<float>& levels,
                    const Noise& noise, std::size_t i, std::size_t j, float P) {
    const float x = grid_coord(i);
    const float z = grid_coord(j);
    const float c = C[grid_index(i, j)];

    // T is 0 unless P > 30, S > 0.75 and N > -0.25: test the cheap factors first.
    if (!(P > 30.0f)) return c;

    // Differences over four cells; the border's one-sided ones keep the divisor 6.
    const float gx = (C[grid_index(std::min<std::size_t>(i, 798) + 2, j)] -
                      C[grid_index(std::max<std::size_t>(i, 2) - 2, j)]) /
                     6.0f;
    const float gz = (C[grid_index(i, std::min<std::size_t>(j, 798) + 2)] -
                      C[grid_index(i, std::max<std::size_t>(j, 2) - 2)]) /
                     6.0f;
    const float S = mountain::hypot(gx, gz);
    if (!(S > 0.75f)) return c;
    const float N = noise.fbm(x * 0.01f + 77.0f, z * 0.01f - 31.0f, 2);

    const float a = clamp01((S - 0.75f) / 0.45000005f);
    const float b = clamp01((N + 0.25f) / 0.4f);
    const float w = clamp01((P - 30.0f) / 30.0f);
    const float T = smoothstep(w) * (smoothstep(a) * smoothstep(b));
    if (!(T > 0.0f)) return c;

    // A tilted, wavy reference surface: terrace lines run obliquely across the slope.
    const float O =
        (x * 0.32f - z * 0.1f) + noise.fbm(x * 0.006f + 5.0f, z * 0.006f + 19.0f, 2) * 8.0f;
    float m = c + O;
    if (levels.front() < m && m < levels.back()) {
        m = terrace_value(levels, m, noise.sample(x * 0.03f + 9.0f, z * 0.03f - 4.0f));
    }
    return c + T * ((m - O) - c);
}

}  // namespace

std::vector<float> terrace_heights(const std::vector<float>& heights,
                                   const std::vector<float>& levels, const Noise& noise,
                                   const std::vector<float>& profile, unsigned threads) {
    std::vector<float> out(heights.size());
    // Each point reads the input grid only.
    for_row_ranges(kGridSide, threads, [&](std::size_t j0, std::size_t j1) {
        for (std::size_t j = j0; j < j1; ++j) {
            for (std::size_t i = 0; i < kGridSide; ++i) {
                const std::size_t k = grid_index(i, j);
                out[k] = terrace_point(heights, levels, noise, i, j, profile[k]);
            }
        }
    });
    return out;
}

// Inside this square the falloff is certainly 0: there d <= 2^0.25 * 350 < 417, and |F| < 2.1
// (a noise sample is a blend of dot products of unit gradients with offsets below 1, times
// 1.41, so below 2 in size), so d + 30 F stays below 490.
inline constexpr float kRimClearHalfSide = 350.0f;

void apply_rim_falloff(std::vector<float>& heights, const Noise& noise) {
    // |v|^4 per column and per row: the same values the per-point formula computes.
    std::array<float, kGridSide> p4{};
    for (std::size_t i = 0; i < kGridSide; ++i) p4[i] = pm::pow(pm::abs(grid_coord(i)), 4.0f);
    for (std::size_t j = 0; j < kGridSide; ++j) {
        const float z = grid_coord(j);
        for (std::size_t i = 0; i < kGridSide; ++i) {
            const float x = grid_coord(i);
            if (pm::abs(x) < kRimClearHalfSide && pm::abs(z) < kRimClearHalfSide) continue;
            const float d = pm::pow(p4[i] + p4[j], 0.25f);
            const float F = noise.fbm(x * 0.004f - 60.0f, z * 0.004f + 33.0f, 3);
            const float s = smoothstep(((d + F * 30.0f) - 490.0f) / 95.0f);
            float& h = heights[grid_index(i, j)];
            if (s > 0.0f) h = s * (-1.5f - h) + h;
        }
    }
}

float flatten_spawn_pad(std::vector<float>& heights) {
    const float ph = heights[grid_index(kPadColumn, kPadRow)];
    for (std::size_t j = 0; j < kGridSide; ++j) {
        const float z = grid_coord(j);
        for (std::size_t i = 0; i < kGridSide; ++i) {
            const float x = grid_coord(i);
            if (pm::abs(x - 30.0f) > 24.5f || pm::abs(z - 430.0f) > 24.5f) {
                // Beyond 24 yd smoothstep(u) is 1; the written formula still runs.
                float& h = heights[grid_index(i, j)];
                h = 0.0f * (ph - h) + h;
                continue;
            }
            const float d = mountain::hypot(x - 30.0f, z - 430.0f);
            const float u = clamp01((d - 10.0f) / 14.0f);
            float& h = heights[grid_index(i, j)];
            h = (1.0f - smoothstep(u)) * (ph - h) + h;
        }
    }
    return ph;
}

Vec3 find_summit(const std::vector<float>& heights) {
    float best = -std::numeric_limits<float>::infinity();
    Vec3 summit{0.0f, best, 0.0f};
    // hypot(a, b) >= max(|a|, |b|): only the square around the circle can hold candidates; it
    // is visited in index order.
    for (std::size_t j = 0; j < kGridSide; ++j) {
        const float z = grid_coord(j);
        if (!(pm::abs(z + 150.0f) < 120.0f)) continue;
        for (std::size_t i = 0; i < kGridSide; ++i) {
            const float x = grid_coord(i);
            if (!(pm::abs(x) < 120.0f)) continue;
            const std::size_t k = grid_index(i, j);
            if (mountain::hypot(x, z + 150.0f) < 120.0f && heights[k] > best) {
                best = heights[k];
                summit = {x, best, z};
            }
        }
    }
    return summit;
}

}  // namespace veltrock::sim::mountain
