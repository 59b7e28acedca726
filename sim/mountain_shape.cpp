// Terrace heights, the mountain profile, the base height and erodibility grids.
#include "sim/mountain.h"
#include "sim/mountain_math.h"
#include "sim/numeric.h"
#include "sim/pmath.h"

namespace veltrock::sim::mountain {

float clamp01(float t) {
    return clampf(t, 0.0f, 1.0f);
}

float smoothstep(float t) {
    t = clamp01(t);
    return (3.0f - (t + t)) * (t * t);
}

std::vector<float> terrace_levels(std::uint32_t seed) {
    Mulberry32 rng{seed};
    std::vector<float> levels{-200.0f};
    while (levels.back() < 700.0f) {
        const float r = rng.next();
        levels.push_back((r * 8.0f + 8.0f) + levels.back());
    }
    return levels;
}

namespace {
constexpr float kTau32 = 6.2831855f;
constexpr float kPi32 = 3.1415927f;

// exp(-d^2 / 0.0968) of the angular distance from th to a ridge direction.
float ridge_term(float th, float angle) {
    float d = pm::fmod(pm::abs(th - angle), kTau32);
    if (kPi32 < d) d = kTau32 - d;
    return pm::exp(d * d / -0.0968f);
}
}  // namespace

float mountain_profile(const Noise& noise, float x, float z) {
    const float wx = noise.fbm(x * 0.0025f + 3.0f, z * 0.0025f - 7.0f, 3) * 60.0f + x;
    const float wz = (noise.fbm(x * 0.0025f - 11.0f, z * 0.0025f + 5.0f, 3) * 60.0f + z) + 150.0f;
    const float r = mountain::hypot(wx, wz);
    const float th = pm::atan2(wz, wx);

    float ridge = 0.0f;
    for (const float angle : {1.45f, -0.35f, 3.0f, -2.1f})
        ridge = fmax(ridge_term(th, angle), ridge);

    const float s = pm::sin(th) * 0.5f + 0.5f;
    float q = fmin(r / 520.0f, 1.0f) / ((1.12f - s * 0.3f) * (ridge * 0.3f + 0.78f));
    q = fmin(q, 1.0f);
    return pow_nonneg(1.0f - q, s * -0.45f + 1.55f) * 370.0f;
}

namespace {
// F4 * 1.2 + (F3 * 5 + 6): the broad noise, all there is of the plain.
float broad_noise(const Noise& noise, float x, float z) {
    const float F3 = noise.fbm(x * 0.003f + 1.3f, z * 0.003f + 2.1f, 3);
    const float F4 = noise.fbm(x * 0.02f - 3.0f, z * 0.02f + 8.0f, 3);
    return F4 * 1.2f + (F3 * 5.0f + 6.0f);
}
}  // namespace

float base_height_from_profile(const Noise& noise, float x, float z, float P) {
    const float r0 = mountain::hypot(x, z + 150.0f);
    const float cap_base = fmax(r0 / -80.0f + 1.0f, 0.0f);
    if (P == 0.0f && cap_base == 0.0f) {
        // With P and C zero every other term is a zero added to the broad noise, which leaves
        // it unchanged unless it is itself zero (then the sign of the sum needs the full form).
        const float broad = broad_noise(noise, x, z);
        if (broad != 0.0f) return broad;
    }
    const float th0 = pm::atan2(z + 150.0f, x);
    const float a = th0 * 40.0f / 3.1415927f;

    const float C = pow_nonneg(cap_base, 1.6f);

    // Ridged octaves: crags where the profile is high.
    float f = 0.012f, amplitude = 1.0f, weight = 1.0f, sum = 0.0f, amplitudes = 0.0f;
    for (int i = 0; i < 6; ++i) {
        const float fi = static_cast<float>(i);
        const float n =
            pm::abs(noise.sample((fi * 31.7f + x * f) + 100.0f, (fi * -13.1f + z * f) - 50.0f));
        float signal = (1.0f - n) * (1.0f - n);
        signal = weight * signal;
        sum += amplitude * signal;
        amplitudes += amplitude;
        weight = fmin(1.0f, fmax(0.0f, signal * 1.8f));
        amplitude *= 0.5f;
        f *= 2.05f;
    }
    const float R = sum / amplitudes;

    // Gullies in polar coordinates.
    const float s1 = noise.sample(a * 0.5f + 3.0f, r0 * 0.012f + 7.0f);
    const float s2 = noise.sample(a * 1.3f - 11.0f, (r0 * 0.012f) * 2.0f - 2.0f);
    const float g1 = 1.0f - pm::abs(s1);
    const float g2 = 1.0f - pm::abs(s2);
    const float G = ((g2 * g2) * 0.3f + (g1 * g1) * 0.7f) - 0.45f;

    return (((broad_noise(noise, x, z) + P) +
             fmax(P * (P / -388.49997f + 1.0f), 0.0f) * G * 0.55f) +
            (R - 0.5f) * (fmin(P, 80.0f) * 0.06f)) +
           C * 40.0f;
}

float base_height(const Noise& noise, float x, float z) {
    return base_height_from_profile(noise, x, z, mountain_profile(noise, x, z));
}

float erodibility(float P) {
    const float t = clamp01((P - 4.0f) / 21.0f);
    return (3.0f - (t + t)) * (t * t);
}

BaseGrids base_grids(const Noise& noise, unsigned threads) {
    BaseGrids g;
    g.heights.assign(kGridPoints, 0.0f);
    g.erodibility.assign(kGridPoints, 0.0f);
    g.profile.assign(kGridPoints, 0.0f);
    // Each point depends on its own coordinates only.
    for_row_ranges(kGridSide, threads, [&](std::size_t j0, std::size_t j1) {
        for (std::size_t j = j0; j < j1; ++j) {
            const float z = grid_coord(j);
            for (std::size_t i = 0; i < kGridSide; ++i) {
                const float x = grid_coord(i);
                const std::size_t k = grid_index(i, j);
                const float P = mountain_profile(noise, x, z);
                g.profile[k] = P;
                g.heights[k] = base_height_from_profile(noise, x, z, P);
                g.erodibility[k] = erodibility(P);
            }
        }
    });
    return g;
}

}  // namespace veltrock::sim::mountain
