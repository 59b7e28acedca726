// The procedural mountain: seeded randomness and gradient noise, the height grid stages
// (base shape, erosion, smoothing, terraces, lake rim, spawn pad), trees and rocks.
// Every stage is a pure function of fixed seeds, evaluated in f32 in the written order, so that
// every peer builds the same bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/vec.h"

namespace veltrock::sim {

// mulberry32 with its output cut to 24 bits. A draw depends only on the incremented state, so
// stages often take "the draw at s + k" (the draw from state s + k * STEP) without storing it.
struct Mulberry32 {
    static constexpr std::uint32_t STEP = 0x6D2B79F5u;

    std::uint32_t state = 0;

    // The draw that the already-incremented state value `t` produces, in [0, 1).
    static constexpr float output(std::uint32_t t) {
        t = (t ^ (t >> 15)) * (t | 1u);
        t = t ^ (t + ((t ^ (t >> 7)) * (t | 61u)));
        return static_cast<float>((t >> 8) ^ (t >> 22)) * 0x1p-24f;
    }
    // The draw at state + k, leaving the state alone.
    constexpr float draw_at(std::uint32_t k) const { return output(state + k * STEP); }
    constexpr void advance(std::uint32_t k) { state += k * STEP; }
    constexpr float next() {
        state += STEP;
        return output(state);
    }
};

// Seeded 2-D gradient noise: 256 unit gradients and a doubled permutation. Immutable after
// construction; safe to share between threads.
struct Noise {
    std::array<float, 256> grad_x{};
    std::array<float, 256> grad_z{};
    std::array<std::uint8_t, 512> perm{};

    explicit Noise(std::uint32_t seed);

    // One noise value, roughly within +-1.41; 0 at every lattice point.
    float sample(float x, float z) const;
    // Fractal sum of `octaves` samples (lacunarity 2, gain 0.5) divided by the weight sum.
    // Zero octaves give NaN.
    float fbm(float x, float z, std::uint64_t octaves) const;

    bool operator==(const Noise&) const = default;
};
static_assert(sizeof(Noise) == 2560, "Noise is a plain 2560-byte table");

namespace mountain {

// Fixed seeds of the generator's random sequences.
inline constexpr std::uint32_t TERRACE_SEED = 0xD5662DB8u;
inline constexpr std::uint32_t NOISE_SEED = 0x4B515401u;
inline constexpr std::uint32_t EROSION_SEED = 0x4BB659E4u;
inline constexpr std::uint32_t TREE_SEED = 0x59650279u;
inline constexpr std::uint32_t ROCK_SEED = 0x40FC0AECu;

// The height grid: 801 x 801 points 1.5 yd apart covering [-600, 600]^2; point (i, j) is entry
// j * GRID_SIDE + i, x = i * 1.5 - 600 (x varies fastest). This is the Terrain layout.
inline constexpr std::size_t GRID_CELLS = 800;
inline constexpr std::size_t GRID_SIDE = GRID_CELLS + 1;
inline constexpr std::size_t GRID_POINTS = GRID_SIDE * GRID_SIDE;
inline constexpr float GRID_SPACING = 1.5f;

constexpr std::size_t grid_index(std::size_t i, std::size_t j) {
    return j * GRID_SIDE + i;
}
inline float grid_coord(std::size_t index) {
    return static_cast<float>(index) * GRID_SPACING - 600.0f;
}

// (3 - 2t) t^2 with t clamped to [0, 1] first.
float smoothstep(float t);
float clamp01(float t);

// --- Base shape -------------------------------------------------------------------------------

// Ascending terrace heights: 75 entries from -200 to 704.3822 for the generator's seed.
std::vector<float> terrace_levels(std::uint32_t seed = TERRACE_SEED);

// The domain-warped polar profile with four ridges, 0 to 370 yd.
float mountain_profile(const Noise& noise, float x, float z);
// The height of grid point (x, z) before erosion, given its profile value P.
float base_height_from_profile(const Noise& noise, float x, float z, float profile);
float base_height(const Noise& noise, float x, float z);
// 0 on the plain (P <= 4), 1 from P >= 25, a smoothstep between.
float erodibility(float profile);

struct BaseGrids {
    std::vector<float> heights;
    std::vector<float> erodibility;
    // mountain_profile at every grid point, kept so that the terracing need not evaluate it
    // again (the same pure function at the same points).
    std::vector<float> profile;
};
BaseGrids base_grids(const Noise& noise);

// --- Erosion and smoothing --------------------------------------------------------------------

struct BrushTap {
    std::int32_t dx, dz;
    float weight;
};
inline constexpr std::size_t BRUSH_TAPS = 13;
std::array<BrushTap, BRUSH_TAPS> erosion_brush();

inline constexpr std::uint32_t DROPLETS = 220000;
struct DropletStart {
    float x, z;  // grid units
};
// The start of the droplet whose pair of draws begins at state `s`; advances s by two draws.
DropletStart next_droplet_start(std::uint32_t& s);

// Hydraulic erosion by DROPLETS droplets, in place, each seeing the terrain of those before it.
void erode_heights(std::vector<float>& heights, const std::vector<float>& erodibility,
                   std::uint32_t seed = EROSION_SEED);
// One simultaneous 4-neighbour blend, scaled by erodibility; the border keeps its values.
void smooth_heights(std::vector<float>& heights, const std::vector<float>& erodibility);

// --- Terraces, lake rim, spawn pad, summit ----------------------------------------------------

// Turns steep, rough stretches of the upper slopes into steps whose treads follow `levels`.
// `profile` is mountain_profile at every grid point (BaseGrids::profile).
std::vector<float> terrace_heights(const std::vector<float>& heights,
                                   const std::vector<float>& levels, const Noise& noise,
                                   const std::vector<float>& profile);
// Sinks everything beyond a noisy superellipse towards -1.5, below the water line.
void apply_rim_falloff(std::vector<float>& heights, const Noise& noise);

inline constexpr std::size_t PAD_COLUMN = 420;  // x = 30
inline constexpr std::size_t PAD_ROW = 686;     // z = 429
// Levels the ground around (30, 430) to the height at grid point (PAD_COLUMN, PAD_ROW), which it
// returns: exactly flat within 10 yd, unchanged beyond 24.
float flatten_spawn_pad(std::vector<float>& heights);
// The first highest grid point less than 120 yd from the centre (0, -150).
Vec3 find_summit(const std::vector<float>& heights);

}  // namespace mountain
}  // namespace veltrock::sim
