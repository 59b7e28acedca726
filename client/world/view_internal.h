// Pieces shared by the world view's source files (not part of the module's interface).
#pragma once

#include <cstdint>
#include <glm/vec3.hpp>

#include "client/world/to_glm.h"
#include "client/world/view.h"

namespace veltrock::view {

// Sides of every round mesh of the world view.
inline constexpr std::uint32_t kRoundSides = 32;

// A playground column's tree: trunk, a branch with a leaf clump per ledge, four crown spheres.
void spawn_column_tree(WorldBuildContext& ctx, const sim::LedgeColumn& column,
                       const engine::Handle<engine::Image>& bark,
                       const engine::Handle<toon::ToonMaterial>& leaf);
// The playground's ring of 60 trees without outlines.
void spawn_tree_ring(WorldBuildContext& ctx);

}  // namespace veltrock::view
