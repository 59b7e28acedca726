// Boulders: candidate spots accepted by slope, relief, profile and noise; clusters around large
// ones.
#include <algorithm>

#include "sim/mountain.h"
#include "sim/mountain_math.h"
#include "sim/numeric.h"
#include "sim/pmath.h"

namespace veltrock::sim::mountain {

// Scatters rocks over the terrain, drawing spots from one generator until the tries run out or the
// target is met. Each spot is scored by slope, relief, profile and noise, and a draw decides
// whether it goes on to try_place_rock, which checks rim, pad, trees and earlier rocks. A large
// rock that was placed then gets smaller satellites through the same function. The field holds the
// state they share: bucket grids of indices beside the lists they point into.
RockField::RockField(const Terrain& terrain_, const std::vector<LedgeColumn>& columns_)
    : terrain(terrain_), columns(columns_) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // The grid stores positions in columns, so that list must keep its order while the field
        // is in use.
        trees.insert(columns[i].center_x, columns[i].center_z, i);
    }
}

namespace {

bool clear_of_trees(RockField& f, float x, float z, float size) {
    // A reach of 12 + size covers the gap tested below for trunks up to a radius of about 7.4,
    // since 7.4 * 1.5 + 0.8 = 11.9.
    query_buckets(f.trees, x, z, 12.0f + size, f.scratch);
    for (const std::uint64_t i : f.scratch) {
        const LedgeColumn& c = f.columns[i];
        if (mountain::hypot(c.center_x - x, c.center_z - z) < (c.radius * 1.5f + size) + 0.8f) {
            return false;
        }
    }
    return true;
}

bool clear_of_rocks(RockField& f, float x, float z, float size, RockKind kind) {
    // Ordinary rocks keep a 0.3 yd gap; satellites may overlap to 55 % of the summed radii.
    const float m = kind == RockKind::Satellite ? -0.45f : 0.3f;
    query_buckets(f.rocks, x, z, 8.0f + size, f.scratch);
    for (const std::uint64_t i : f.scratch) {
        const Prop& r = f.props[i];
        // For radii 2 and 1, an ordinary rock needs 3 + 0.3 = 3.3 and a satellite 3 * 0.55 = 1.65.
        const float need = (r.radius + size) * (fmin(m, 0.0f) + 1.0f) + fmax(m, 0.0f);
        if (mountain::hypot(r.position.x - x, r.position.z - z) < need) return false;
    }
    return true;
}

// The largest rise of the ground within 4 yd (NaN skipped), at least 0.
float local_relief(const Terrain& terrain, float x, float z, float h) {
    static constexpr float offsets[8][2] = {{4, 0}, {-4, 0}, {0, 4},  {0, -4},
                                            {3, 3}, {-3, 3}, {3, -3}, {-3, -3}};
    float relief = 0.0f;
    for (const auto& o : offsets) {
        const float rise = terrain.height_at(x + o[0], z + o[1]) - h;
        if (rise > relief) relief = rise;
    }
    return relief;
}

float rock_probability(float ny, float relief, float profile, float F) {
    if (ny < 0.5f) return 0.0f;       // steeper than about 60 degrees
    if (relief > 3.0f) return 0.55f;  // a rocky edge
    const float f = smoothstep(F);
    if (profile > 25.0f) {
        float p = f * 0.4f + 0.12f;
        if (ny < 0.8f) p = p + 0.1f;
        return p;
    }
    return f * 0.3f + 0.02f;
}

}  // namespace

bool try_place_rock(RockField& f, float x, float z, float size, RockKind kind) {
    if (superellipse_distance(x, z) > 485.0f) return false;
    // Keeps the rock's edge 4 yd outside the 10 yd circle that flatten_spawn_pad levels
    // completely.
    if (mountain::hypot(x - 30.0f, z - 430.0f) < (10.0f + size) + 4.0f) return false;
    const float h = f.terrain.height_at(x, z);
    if (h < -0.5f) return false;
    if (!clear_of_trees(f, x, z, size)) return false;
    if (!clear_of_rocks(f, x, z, size, kind)) return false;

    // The centre sits 0.42 R above flat ground, lower on a slope.
    const float ny = ground_flatness(f.terrain, x, z);
    // The index is the current size, so this must run before the push_back.
    f.rocks.insert(x, z, f.props.size());
    f.props.push_back(Prop{Vec3{x, h + ((1.0f - ny) * -0.55f + 0.42f) * size, z}, size});
    return true;
}

std::vector<Prop> place_rocks(const Terrain& terrain, const Noise& noise,
                              const std::vector<LedgeColumn>& columns) {
    RockField field(terrain, columns);
    Mulberry32 rng{kRockSeed};
    // The target is checked once per candidate, so the last cluster can overshoot it by up to five
    // satellites.
    for (std::uint32_t t = 0; t < kRockTries && field.props.size() < kRockTarget; ++t) {
        const float x = rng.next() * 1000.0f - 500.0f;
        const float z = rng.next() * 1000.0f - 500.0f;
        const float h = terrain.height_at(x, z);
        const float ny = ground_flatness(terrain, x, z);
        const float P = mountain_profile(noise, x, z);
        const float relief = local_relief(terrain, x, z, h);
        const float F = noise.fbm(x * 0.012f + 21.0f, z * 0.012f - 17.0f, 2) / 0.3f;
        if (rng.next() > rock_probability(ny, relief, P, F)) continue;

        // Mostly small rocks, a few large ones, larger on the mountain.
        const float r4 = rng.next();
        const float r5 = rng.next();
        // Cubing r4 favours small sizes: on the mountain, r4 = r5 = 0.5 gives 5.5 * 0.125 + 0.5 +
        // 0.3, about 1.49.
        const float size = ((P > 25.0f ? 5.5f : 3.5f) * r4 * r4 * r4 + 0.5f) + r5 * 0.6f;
        const bool placed = try_place_rock(field, x, z, size, RockKind::Single);
        if (!(size > 2.2f && placed)) continue;

        const std::uint32_t count =
            std::min(sat_cast<std::uint32_t>(rng.next() * 5.0f), std::uint32_t{4}) + 1;
        for (std::uint32_t k = 0; k < count; ++k) {
            const float angle = rng.next() * 6.2831855f;
            const float satellite = (rng.next() * 0.3f + 0.3f) * size;
            // Satellites clear their parent: size 3 with both draws 0.5 gives a satellite of 1.35
            // at distance 3.74, beyond the 2.39 that clear_of_rocks needs.
            const float distance = (rng.next() * 0.5f + 0.3f) * satellite + size;
            try_place_rock(field, pm::cos(angle) * distance + x, pm::sin(angle) * distance + z,
                           satellite, RockKind::Satellite);
        }
    }
    // A member is not moved implicitly on return, so without std::move the list would be copied.
    return std::move(field.props);
}

}  // namespace veltrock::sim::mountain
