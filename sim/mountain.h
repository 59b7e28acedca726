// The procedural mountain: seeded randomness and gradient noise, the height grid stages
// (base shape, erosion, smoothing, terraces, lake rim, spawn pad), trees and rocks.
// Every stage is a pure function of fixed seeds, evaluated in f32 in the written order, so that
// every peer builds the same bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/level.h"
#include "sim/parallel.h"
#include "sim/terrain.h"
#include "sim/vec.h"

namespace veltrock::sim {

// mulberry32 with its output cut to 24 bits. A draw depends only on the incremented state, so
// stages often take "the draw at s + k" (the draw from state s + k * kStep) without storing it.
struct Mulberry32 {
    static constexpr std::uint32_t kStep = 0x6D2B79F5u;

    std::uint32_t state = 0;

    // The draw that the already-incremented state value `t` produces, in [0, 1).
    static constexpr float output(std::uint32_t t) {
        t = (t ^ (t >> 15)) * (t | 1u);
        t = t ^ (t + ((t ^ (t >> 7)) * (t | 61u)));
        return static_cast<float>((t >> 8) ^ (t >> 22)) * 0x1p-24f;
    }
    // The draw at state + k, leaving the state alone.
    constexpr float draw_at(std::uint32_t k) const { return output(state + k * kStep); }
    constexpr void advance(std::uint32_t k) { state += k * kStep; }
    constexpr float next() {
        state += kStep;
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

// The y of the ground's unit normal at (x, z): 1 on flat ground, toward 0 on a cliff.
inline float ground_flatness(const Terrain& terrain, float x, float z) {
    const TerrainGradient g = terrain.gradient_at(x, z);
    return 1.0f / pm::sqrt((g.dx * g.dx + 1.0f) + g.dz * g.dz);
}

// Fixed seeds of the generator's random sequences.
inline constexpr std::uint32_t kTerraceSeed = 0xD5662DB8u;
inline constexpr std::uint32_t kNoiseSeed = 0x4B515401u;
inline constexpr std::uint32_t kErosionSeed = 0x4BB659E4u;
inline constexpr std::uint32_t kTreeSeed = 0x59650279u;
inline constexpr std::uint32_t kRockSeed = 0x40FC0AECu;

// The height grid: 801 x 801 points 1.5 yd apart covering [-600, 600]^2; point (i, j) is entry
// j * kGridSide + i, x = i * 1.5 - 600 (x varies fastest). This is the Terrain layout.
inline constexpr std::size_t kGridCells = 800;
inline constexpr std::size_t kGridSide = kGridCells + 1;
inline constexpr std::size_t kGridPoints = kGridSide * kGridSide;
inline constexpr float kGridSpacing = 1.5f;

constexpr std::size_t grid_index(std::size_t i, std::size_t j) {
    return j * kGridSide + i;
}
inline float grid_coord(std::size_t index) {
    return static_cast<float>(index) * kGridSpacing - 600.0f;
}

// (3 - 2t) t^2 with t clamped to [0, 1] first.
float smoothstep(float t);
float clamp01(float t);

// --- Base shape -------------------------------------------------------------------------------

// Ascending terrace heights: 75 entries from -200 to 704.3822 for the generator's seed.
std::vector<float> terrace_levels(std::uint32_t seed = kTerraceSeed);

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
// Rows go to `threads` threads at once; the grids are the same for any count.
BaseGrids base_grids(const Noise& noise, unsigned threads = default_threads());

// --- Erosion and smoothing --------------------------------------------------------------------

struct BrushTap {
    std::int32_t dx, dz;
    float weight;
};
inline constexpr std::size_t kBrushTaps = 13;
std::array<BrushTap, kBrushTaps> erosion_brush();

inline constexpr std::uint32_t kDroplets = 220000;
struct DropletStart {
    float x, z;  // grid units
};
// The start of the droplet whose pair of draws begins at state `s`; advances s by two draws.
DropletStart next_droplet_start(std::uint32_t& s);

// Hydraulic erosion by kDroplets droplets, in place, each seeing the terrain of those before it.
void erode_heights(std::vector<float>& heights, const std::vector<float>& erodibility,
                   std::uint32_t seed = kErosionSeed);
// One simultaneous 4-neighbour blend, scaled by erodibility; the border keeps its values.
void smooth_heights(std::vector<float>& heights, const std::vector<float>& erodibility);

// --- Terraces, lake rim, spawn pad, summit ----------------------------------------------------

// Turns steep, rough stretches of the upper slopes into steps whose treads follow `levels`.
// `profile` is mountain_profile at every grid point (BaseGrids::profile).
// Rows go to `threads` threads at once; the result is the same for any count.
std::vector<float> terrace_heights(const std::vector<float>& heights,
                                   const std::vector<float>& levels, const Noise& noise,
                                   const std::vector<float>& profile,
                                   unsigned threads = default_threads());
// The terraced value of m (height plus the reference offset), which lies strictly inside the
// levels: the tread rises a tenth of the step, the riser (a share of 0.3 to 0.65 set by
// `riser_noise`) the other nine tenths.
float terrace_value(const std::vector<float>& levels, float m, float riser_noise);
// Sinks everything beyond a noisy superellipse towards -1.5, below the water line.
void apply_rim_falloff(std::vector<float>& heights, const Noise& noise);

inline constexpr std::size_t kPadColumn = 420;  // x = 30
inline constexpr std::size_t kPadRow = 686;     // z = 429
// Levels the ground around (30, 430) to the height at grid point (kPadColumn, kPadRow), which it
// returns: exactly flat within 10 yd, unchanged beyond 24.
float flatten_spawn_pad(std::vector<float>& heights);
// The first highest grid point less than 120 yd from the centre (0, -150).
[[nodiscard]] Vec3 find_summit(const std::vector<float>& heights);

// pow(pow(|x|, 4) + pow(|z|, 4), 0.25): the distance that rounds the lake's square rim.
float superellipse_distance(float x, float z);

// --- Placement grid ---------------------------------------------------------------------------

// 64 x 64 buckets of 20 yd over [-640, 640)^2, each listing indices in insertion order.
struct PlacementGrid {
    static constexpr std::size_t kSide = 64;
    std::vector<std::vector<std::uint64_t>> buckets =
        std::vector<std::vector<std::uint64_t>>(kSide * kSide);

    // trunc((v + 640) / 20) held within [0, 63].
    static std::size_t coord(float v);
    void insert(float x, float z, std::uint64_t index);
    const std::vector<std::uint64_t>& bucket(std::size_t bx, std::size_t bz) const {
        return buckets[bz * kSide + bx];
    }
};

// Fills `out` with the indices of every bucket within ceil(reach / 20) buckets of (x, z), rows
// outer, columns inner, each bucket in insertion order.
void query_buckets(const PlacementGrid& grid, float x, float z, float reach,
                   std::vector<std::uint64_t>& out);

// --- Trees ------------------------------------------------------------------------------------

struct TreeClass {
    float height_min, height_max;
    std::uint32_t tries;
    float spread;        // scales the crown distance kept to other trees
    float min_flatness;  // lowest allowed y of the ground's unit normal
    bool on_mountain;    // grows where the profile exceeds 25, else on the plain
};
inline constexpr std::array<TreeClass, 4> kTreeClasses{{
    {95.0f, 150.0f, 40000, 0.3f, 0.86f, false},
    {70.0f, 110.0f, 40000, 0.28f, 0.86f, false},
    {60.0f, 110.0f, 30000, 0.42f, 0.8f, true},
    {40.0f, 60.0f, 6000, 0.3f, 0.86f, false},
}};

// Branch sizes by tree height: the big table applies above 70 yd.
struct TreeSizes {
    std::uint32_t roots, limbs;
    float limb_height;   // start of the limb zone, as a share of the height
    float limb_length;   // limb length factor
    float limb_step;     // segment length of limbs
    float twig_spacing;  // along a limb
    float twig_length;   // base length of a twig
};
TreeSizes tree_sizes(float height);

// The individual placement tests, in the order a try applies them.
bool tree_zone_ok(const TreeClass& cls, float profile);
bool tree_ground_height_ok(float h);
bool tree_inside_rim(float x, float z);
bool clear_of_spawn_pad(float x, float z);
// The ten ground samples at 1.3 R around the trunk: lowest and highest (NaN skipped).
struct GroundRange {
    float low, high;
};
GroundRange trunk_ground_range(const Terrain& terrain, float x, float z, float radius);

enum class TreeOutcome : std::uint8_t {
    WrongZone,     // profile on the wrong side of 25 for the class
    BadHeight,     // ground at or below 2, or at or above 200
    OutsideRim,    // superellipse distance 475 or more
    TooSteep,      // flatter ground needed
    OnSpawnPad,    // within 22 yd of (30, 430)
    Sparse,        // lost the density draw
    TooClose,      // inside another tree's crown spacing
    UnevenGround,  // ground falls too much around the trunk
    Accepted,
};

struct TreeSite {
    const Terrain& terrain;
    const Noise& noise;
    float pad_height;
};

// One try of a class from the generator's current state, which it advances by exactly the draws
// the try takes (2 to 5, plus the growth of an accepted tree). An accepted tree is appended to
// `columns` and its index to `grid`.
TreeOutcome try_tree(Mulberry32& rng, const TreeClass& cls, const TreeSite& site,
                     PlacementGrid& grid, std::vector<LedgeColumn>& columns);
// Every class in table order, every try, from kTreeSeed. Columns in acceptance order.
std::vector<LedgeColumn> place_trees(const Terrain& terrain, const Noise& noise, float pad_height);

// Trunk radius at height y: a taper to top_taper one yard above the top and a root flare of up
// to 1.5 R at the foot.
float trunk_radius_at(const LedgeColumn& column, float y);

struct PathShape {
    float length, r0, r1, step, wobble, droop, lift;
};
struct GrownPath {
    std::vector<Vec3> points;
    std::vector<float> radii;
};
// A limb or twig as a random walk of ceil(length / step) (at least 2) segments, three draws per
// begun segment; stops before a point that would come within radius + 0.4 of the ground.
GrownPath build_column_path(Mulberry32& rng, const Terrain& terrain, Vec3 start, Vec3 direction,
                            const PathShape& shape);
// Appends the roots, then for each kept limb its kept twigs followed by the limb.
void grow_tree(Mulberry32& rng, const Terrain& terrain, LedgeColumn& column, float height,
               float ground);

// --- Rocks ------------------------------------------------------------------------------------

inline constexpr std::uint32_t kRockTries = 400000;
inline constexpr std::size_t kRockTarget = 4200;

struct RockField {
    const Terrain& terrain;
    const std::vector<LedgeColumn>& columns;
    PlacementGrid trees;
    PlacementGrid rocks;
    std::vector<Prop> props;
    std::vector<std::uint64_t> scratch;

    RockField(const Terrain& terrain, const std::vector<LedgeColumn>& columns);
};

// A rock on its own, or a satellite beside a large one.
enum class RockKind : std::uint8_t { Single, Satellite };

// Places a rock of radius `size` at (x, z) if it is inside the rim, off the pad, above -0.5 and
// clear of trees and rocks (satellites may overlap down to 55 % of the summed radii).
bool try_place_rock(RockField& field, float x, float z, float size, RockKind kind);
std::vector<Prop> place_rocks(const Terrain& terrain, const Noise& noise,
                              const std::vector<LedgeColumn>& columns);

// --- The level --------------------------------------------------------------------------------

// Runs every stage in its fixed order and assembles the mountain level. Pure; the stages whose
// points are independent use `threads` threads, with the same level for any count.
Level generate_mountain(unsigned threads = default_threads());

}  // namespace mountain
}  // namespace veltrock::sim
