// The mountain level: every stage in its fixed order, and the once-only cache behind
// mountain_level.
#include <memory>

#include "sim/level.h"
#include "sim/mountain.h"
#include "sim/physics.h"

namespace veltrock::sim {

namespace mountain {

Level generate_mountain(unsigned threads) {
    // The order fixes the random sequences.
    const std::vector<float> levels = terrace_levels(kTerraceSeed);
    const Noise noise(kNoiseSeed);
    BaseGrids base = base_grids(noise, threads);
    erode_heights(base.heights, base.erodibility, kErosionSeed);
    smooth_heights(base.heights, base.erodibility);

    std::vector<float> heights =
        terrace_heights(base.heights, levels, noise, base.profile, threads);
    base = BaseGrids{};
    apply_rim_falloff(heights, noise);
    const float pad = flatten_spawn_pad(heights);
    auto terrain = std::make_shared<const Terrain>(kGridCells, kGridSpacing, std::move(heights));
    prepare_terrain_physics(terrain);  // beside the trees and rocks
    const Vec3 summit = find_summit(terrain->heights);

    Level level;
    level.columns = place_trees(*terrain, noise, pad);
    level.props = place_rocks(*terrain, noise, level.columns);
    level.summit = summit;
    level.marker = Vec3{32.5f, pad, 432.5f};  // the campfire beside the pad
    level.water_height = 0.0f;
    level.terrain = std::move(terrain);
    level.spawn = Vec3{27.0f, pad + 0.2f, 428.0f};
    level.max_throw_speed = 38.0f;
    level.rope_length = 60.0f;
    level.own_rope = true;
    return level;
}

}  // namespace mountain

Level mountain_level() {
    // Built on the first caller's thread; concurrent first callers wait for it.
    static const Level cached = mountain::generate_mountain();
    return cached;
}

}  // namespace veltrock::sim
