// The foliage source of a generated level, made in tests from the level's own grids, trunks and
// rocks the way the mountain view makes it.
#pragma once

#include <memory>

#include "client/world/mountain_view.h"
#include "sim/level.h"

namespace veltrock::mountain_view::testing {

inline std::shared_ptr<const FoliageSource> mountain_foliage_source(const sim::Level& level) {
    auto s = std::make_shared<FoliageSource>();
    const sim::Noise noise(kTerrainNoiseSeed);
    s->tree_shade = tree_shade_grid(level, *level.terrain);
    GroundGrids grids =
        ground_grids(level, *level.terrain, s->tree_shade, noise, terrain_palette());
    s->ground_colors = std::move(grids.ground_colors);
    s->rock_marks = std::move(grids.rock_marks);
    s->snow_marks = std::move(grids.snow_marks);
    s->terrain = level.terrain;
    for (const sim::LedgeColumn& c : level.columns)
        add_to_cell_grid(s->obstacles, c.center_x, c.center_z, 1.5f * c.radius);
    for (const sim::Prop& p : level.props)
        add_to_cell_grid(s->obstacles, p.position.x, p.position.z, 0.95f * p.radius);
    s->has_marker = level.marker ? 1u : 0u;
    if (level.marker) {
        s->marker_x = level.marker->x;
        s->marker_z = level.marker->z;
    }
    if (level.water_height) s->water_height = *level.water_height;
    return s;
}

}  // namespace veltrock::mountain_view::testing
