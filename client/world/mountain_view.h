// The mountain view: everything drawn of a level with a terrain (terrain chunks, column trees,
// rocks, water, landmarks, the foliage root), built once per world by the world view. Game
// thread; every root it spawns carries `view::GameScene`.
#pragma once

#include <cstdint>
#include <memory>

#include "client/world/toon.h"
#include "engine/asset.h"
#include "engine/commands.h"
#include "engine/image.h"
#include "engine/material.h"
#include "engine/mesh.h"
#include "sim/level.h"
#include "sim/terrain.h"

namespace veltrock::mountain_view {

// Draws the level's terrain and everything standing on it: adds textures, materials and meshes
// to the stores and queues the spawns. Calling it again draws a second copy. Not built yet: for
// now it draws nothing and only counts its calls; the world view already calls it wherever a
// level has a terrain, so the mountain view plugs in here unchanged.
void build_mountain_view(engine::Commands& commands, engine::Assets<engine::Mesh>& meshes,
                         engine::Assets<engine::Image>& images,
                         engine::Assets<toon::ToonMaterial>& toon_materials,
                         engine::Assets<toon::TerrainMaterial>& terrain_materials,
                         const engine::Handle<engine::StandardMaterial>& outline,
                         const sim::Level& level,
                         const std::shared_ptr<const sim::Terrain>& terrain);

// How many times `build_mountain_view` ran in this process (read by tests).
std::uint64_t mountain_view_builds();

}  // namespace veltrock::mountain_view
