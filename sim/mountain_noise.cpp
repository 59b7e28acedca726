// Mulberry32-seeded gradient noise.
#include <algorithm>
#include <utility>

#include "sim/mountain.h"
#include "sim/numeric.h"
#include "sim/pmath.h"

namespace veltrock::sim {

// Builds seeded 2D gradient noise and sums it into octaves. The constructor shuffles a table of
// 256 bytes, then draws one unit gradient per entry, all from one generator, so changing the
// number or order of draws changes the whole field. sample hashes the four corners of a cell
// through that table and blends their gradients, and fbm calls it once per octave. Both only read
// the tables.
Noise::Noise(std::uint32_t seed) {
    Mulberry32 rng{seed};
    std::array<std::uint8_t, 256> p{};
    for (std::uint32_t k = 0; k < 256; ++k) p[k] = static_cast<std::uint8_t>(k);
    // Fisher-Yates from the top: 255 draws.
    for (std::uint32_t i = 255; i >= 1; --i) {
        const float r = rng.next();
        // The min holds j at i if the float product reaches i + 1.
        const std::uint32_t j = std::min(sat_cast<std::uint32_t>(static_cast<float>(i + 1) * r), i);
        std::swap(p[i], p[j]);
    }
    for (std::size_t k = 0; k < 256; ++k) {
        const float angle = rng.next() * 6.2831855f;
        const pm::SinCos sc = pm::sincos(angle);
        grad_x[k] = sc.cos;
        grad_z[k] = sc.sin;
    }
    // The table is stored twice so that sums such as A + Z, at most 255 + 255 = 510, need no mask.
    for (std::size_t k = 0; k < 512; ++k) perm[k] = p[k & 255];
}

namespace {
inline std::uint32_t lattice(float v0) {
    // The signed cast comes first so negative cells wrap: -1 becomes 255.
    return static_cast<std::uint32_t>(sat_cast<std::int32_t>(v0)) & 255u;
}
inline float fade(float t) {
    return ((t * 6.0f - 15.0f) * t + 10.0f) * (t * t * t);
}
}  // namespace

float Noise::sample(float x, float z) const {
    const float x0 = pm::floor(x);
    const float z0 = pm::floor(z);
    const std::uint32_t X = lattice(x0);
    const std::uint32_t Z = lattice(z0);
    const std::uint32_t X1 = (X + 1) & 255u;
    const std::uint32_t Z1 = (Z + 1) & 255u;

    const std::uint32_t A = perm[X];
    const std::uint32_t B = perm[X1];
    const std::uint32_t h00 = perm[A + Z];
    const std::uint32_t h10 = perm[B + Z];
    const std::uint32_t h01 = perm[A + Z1];
    const std::uint32_t h11 = perm[B + Z1];

    const float fx = x - x0;
    const float fz = z - z0;
    const float d00 = grad_x[h00] * fx + grad_z[h00] * fz;
    const float d10 = grad_x[h10] * (fx - 1.0f) + grad_z[h10] * fz;
    const float d01 = grad_x[h01] * fx + grad_z[h01] * (fz - 1.0f);
    const float d11 = grad_x[h11] * (fx - 1.0f) + grad_z[h11] * (fz - 1.0f);

    const float u = fade(fx);
    const float w = fade(fz);
    const float a = d00 + (d10 - d00) * u;
    const float b = d01 + (d11 - d01) * u;
    return (a + (b - a) * w) * 1.41f;
}

float Noise::fbm(float x, float z, std::uint64_t octaves) const {
    float amplitude = 1.0f;
    float frequency = 1.0f;
    float total = 0.0f;
    float weight = 0.0f;
    for (std::uint64_t i = 0; i < octaves; ++i) {
        const float fi = static_cast<float>(i);
        // The shift by octave index keeps the octaves' lattice points, where sample gives 0, from
        // coinciding at the origin.
        total += sample(x * frequency + fi * 17.3f, z * frequency + fi * -9.1f) * amplitude;
        weight += amplitude;
        amplitude *= 0.5f;
        frequency = frequency + frequency;
    }
    // octaves must be at least 1, or this divides zero by zero.
    return total / weight;
}

}  // namespace veltrock::sim
