// A level's mountain view built straight into an app's world, for drawing tests and frame
// benchmarks: the world must hold the asset stores of the engine and of the toon materials.
#pragma once

#include <vector>

#include "client/world/mountain_view.h"
#include "client/world/toon.h"
#include "engine/commands.h"
#include "engine/render_plugin.h"
#include "sim/level.h"

namespace veltrock::mountain_view::testing {

// Builds the view of `level` (kept alive by the caller) with `outline` as the outline shell.
// Mesa's software 16x anisotropic filtering takes seconds to minutes per grazing frame, and
// neither the pictures checked nor the client CPU measured depend on it: every image loaded so
// far is filtered without it.
inline void build_mountain_view_into(engine::World& w,
                                     const engine::Handle<engine::StandardMaterial>& outline,
                                     const sim::Level& level) {
    engine::CommandQueue queue;
    engine::Commands commands{w, queue};
    build_mountain_view(commands, w.resource_mut<engine::Assets<engine::Mesh>>(),
                        w.resource_mut<engine::Assets<engine::Image>>(),
                        w.resource_mut<engine::Assets<toon::ToonMaterial>>(),
                        w.resource_mut<engine::Assets<toon::TerrainMaterial>>(), outline, level,
                        level.terrain);
    queue.apply(w);
    auto& images = w.resource_mut<engine::Assets<engine::Image>>();
    std::vector<engine::AssetId<engine::Image>> ids;
    images.for_each(
        [&](engine::AssetId<engine::Image> id, const engine::Image&) { ids.push_back(id); });
    for (const auto id : ids) images.get_mut(id)->sampler.anisotropy = 1.0f;
}

}  // namespace veltrock::mountain_view::testing
