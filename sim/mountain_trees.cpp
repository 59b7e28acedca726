// Tree placement: candidate spots from one shared generator, tested in a fixed order.
#include <algorithm>
#include <limits>

#include "sim/mountain.h"
#include "sim/mountain_math.h"
#include "sim/numeric.h"
#include "sim/pmath.h"

namespace veltrock::sim::mountain {

// Finds places for trees and records their trunks, with helpers that rock placement uses too.
// place_trees runs the classes in turn over one generator, one bucket grid and one list of
// columns. try_tree draws a spot, applies the tests that need no random numbers, then draws for
// density, height and thickness between the remaining tests. A rejected spot uses fewer draws than
// an accepted one, so changing any test can move the trees that follow.
float superellipse_distance(float x, float z) {
    const float px = pm::pow(pm::abs(x), 4.0f);
    const float pz = pm::pow(pm::abs(z), 4.0f);
    // Along an axis this is the plain distance, but x = z = 400 gives about 475.7, so the outline
    // is a square with rounded corners.
    return pm::pow(px + pz, 0.25f);
}

std::size_t PlacementGrid::coord(float v) {
    // Buckets are 20 yd wide: -500 falls in 7 and 0 in 32. Positions off the grid go to the border
    // buckets.
    const std::int32_t c = sat_cast<std::int32_t>((v + 640.0f) / 20.0f);
    return static_cast<std::size_t>(std::clamp<std::int32_t>(c, 0, kSide - 1));
}

void PlacementGrid::insert(float x, float z, std::uint64_t index) {
    buckets[coord(z) * kSide + coord(x)].push_back(index);
}

namespace {
// The inclusive bucket range within k of c, held inside the grid.
struct BucketRange {
    std::size_t lo, hi;
};
BucketRange bucket_range(std::size_t c, std::size_t k) {
    // c is unsigned, so it is compared before subtracting: c = 2 with k = 3 gives 0, not a huge
    // index.
    return {c > k ? c - k : 0, std::min(c + k, PlacementGrid::kSide - 1)};
}
}  // namespace

// Gathers whole buckets, so out can hold indices farther away than reach and callers must measure
// the distance themselves. out is emptied first, which lets one scratch vector serve many queries.
void query_buckets(const PlacementGrid& grid, float x, float z, float reach,
                   std::vector<std::uint64_t>& out) {
    out.clear();
    // Rounding up covers the full reach from anywhere in the centre bucket: 15 gives one bucket
    // each way, 21 gives two.
    const std::size_t k = sat_cast<std::uint32_t>(pm::ceil(reach / 20.0f));
    const BucketRange rows = bucket_range(PlacementGrid::coord(z), k);
    const BucketRange cols = bucket_range(PlacementGrid::coord(x), k);
    for (std::size_t bz = rows.lo; bz <= rows.hi; ++bz) {
        for (std::size_t bx = cols.lo; bx <= cols.hi; ++bx) {
            const auto& b = grid.bucket(bx, bz);
            out.insert(out.end(), b.begin(), b.end());
        }
    }
}

bool tree_zone_ok(const TreeClass& cls, float profile) {
    return (profile > 25.0f) == cls.on_mountain;
}
bool tree_ground_height_ok(float h) {
    return h < 200.0f && h > 2.0f;
}
bool tree_inside_rim(float x, float z) {
    return superellipse_distance(x, z) < 475.0f;
}
bool clear_of_spawn_pad(float x, float z) {
    return mountain::hypot(x - 30.0f, z - 430.0f) > 22.0f;
}

// Samples ten points on a circle of 1.3 radii, a little outside the trunk. If every sample were
// NaN, low would stay above high.
GroundRange trunk_ground_range(const Terrain& terrain, float x, float z, float radius) {
    GroundRange g{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    for (int k = 0; k < 10; ++k) {
        const float angle = (static_cast<float>(k) * 6.2831855f) / 10.0f;
        const pm::SinCos sc = pm::sincos(angle);
        const float h = terrain.height_at(x + sc.cos * radius * 1.3f, z + sc.sin * radius * 1.3f);
        if (pm::is_nan(h)) continue;
        g.low = std::min(g.low, h);
        g.high = std::max(g.high, h);
    }
    return g;
}

namespace {

// Whether a trunk of height H at (x, z) keeps its class's spacing to every tree near it.
bool spaced_from_trees(const PlacementGrid& grid, const std::vector<LedgeColumn>& columns, float x,
                       float z, float H, float spread) {
    // Three buckets each way cover at least 60 yd, so the reach computed below must stay within
    // that if classes get taller or wider.
    const BucketRange rows = bucket_range(PlacementGrid::coord(z), 3);
    const BucketRange cols = bucket_range(PlacementGrid::coord(x), 3);
    for (std::size_t bz = rows.lo; bz <= rows.hi; ++bz) {
        for (std::size_t bx = cols.lo; bx <= cols.hi; ++bx) {
            for (const std::uint64_t index : grid.bucket(bx, bz)) {
                const LedgeColumn& c = columns[index];
                // The candidate's spread applies to both heights: two 40 yd trees, spread 0.25 and
                // radius 1 give 80 * 0.25 * 0.5 + 1 + 2 = 13.
                const float reach = ((c.top_y - c.base_y) + H) * spread * 0.5f + c.radius + 2.0f;
                if (mountain::hypot(c.center_x - x, c.center_z - z) <= reach) return false;
            }
        }
    }
    return true;
}

}  // namespace

TreeOutcome try_tree(Mulberry32& rng, const TreeClass& cls, const TreeSite& site,
                     PlacementGrid& grid, std::vector<LedgeColumn>& columns) {
    const Terrain& terrain = site.terrain;
    const float x = rng.next() * 1000.0f - 500.0f;
    const float z = rng.next() * 1000.0f - 500.0f;

    if (!tree_zone_ok(cls, mountain_profile(site.noise, x, z))) return TreeOutcome::WrongZone;
    if (!tree_ground_height_ok(terrain.height_at(x, z))) return TreeOutcome::BadHeight;
    if (!tree_inside_rim(x, z)) return TreeOutcome::OutsideRim;
    if (!(ground_flatness(terrain, x, z) > cls.min_flatness)) return TreeOutcome::TooSteep;
    if (!clear_of_spawn_pad(x, z)) return TreeOutcome::OnSpawnPad;

    const float D = site.noise.fbm(x * 0.006f + 10.0f, z * 0.006f - 4.0f, 3);
    // D of -0.3 or less leaves a 15 % chance, -0.05 gives 57.5 %, and 0.2 or more accepts every
    // spot.
    const float p = smoothstep((D + 0.3f) * 2.0f) * 0.85f + 0.15f;
    if (rng.next() > p) return TreeOutcome::Sparse;

    float H = cls.height_min + rng.next() * (cls.height_max - cls.height_min);
    if (cls.on_mountain) {
        // Trees on the mountain shrink with altitude, to 55 % at 200 yd.
        const float hb = terrain.height_at(x, z);
        // With the pad at 10, ground at 105 gives k = 0.5 and a height factor of 0.775.
        const float k = clampf((hb - site.pad_height) / (200.0f - site.pad_height), 0.0f, 1.0f);
        H = H * (k * -0.45f + 1.0f);
    }
    if (!spaced_from_trees(grid, columns, x, z, H, cls.spread)) return TreeOutcome::TooClose;

    const float R = (H > 70.0f ? 0.045f : 0.04f) * H * (rng.next() * 0.20000005f + 0.9f);
    const GroundRange ground = trunk_ground_range(terrain, x, z, R);
    // The allowed unevenness grows with the trunk: 6.5 yd for a radius of 2.
    if (ground.high - ground.low > R * 2.5f + 1.5f) return TreeOutcome::UnevenGround;

    const float h0 = terrain.height_at(x, z);
    LedgeColumn column;
    column.center_x = x;
    column.center_z = z;
    // Starting below the lowest sample keeps the foot buried on the downhill side.
    column.base_y = ground.low - 0.6f;
    column.radius = R;
    column.top_y = h0 + H;
    column.top_taper = 0.22f;
    grow_tree(rng, terrain, column, H, h0);
    // Must come before the push_back, because the size is the new column's index.
    grid.insert(x, z, columns.size());
    columns.push_back(std::move(column));
    return TreeOutcome::Accepted;
}

std::vector<LedgeColumn> place_trees(const Terrain& terrain, const Noise& noise, float pad_height) {
    Mulberry32 rng{kTreeSeed};
    PlacementGrid grid;
    std::vector<LedgeColumn> columns;
    const TreeSite site{terrain, noise, pad_height};
    for (const TreeClass& cls : kTreeClasses) {
        // tries counts candidates, not trees. Earlier classes claim their space first, so the
        // class order matters.
        for (std::uint32_t t = 0; t < cls.tries; ++t) try_tree(rng, cls, site, grid, columns);
    }
    return columns;
}

}  // namespace veltrock::sim::mountain
