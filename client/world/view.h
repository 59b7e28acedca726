// The world view: the running session's level drawn once per world id (ground, boxes with height
// signs, steps, bars, the playground's trees, one view per item), the sun and sky that live for
// the whole run, and the item views placed between the last two ticks. Game thread only; it
// reads the session and never writes it. Yards, radians, sRGB colours as bytes / 255.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/world/props.h"
#include "client/world/textures.h"
#include "client/world/toon.h"
#include "engine/app.h"
#include "engine/asset.h"
#include "engine/commands.h"
#include "engine/image.h"
#include "engine/mesh.h"
#include "engine/render_types.h"
#include "engine/system.h"
#include "sim/items.h"
#include "sim/level.h"
#include "sim/vec.h"

namespace veltrock::view {

// On every root of the 3-D world: the world view despawns each marked entity with its
// descendants when the session's world changes or the session is gone.
struct GameScene {};

// The world id of the session whose world is drawn; empty while nothing is built.
struct WorldFor {
    std::optional<std::uint64_t> id;
};

// On the root of an item's view: the index of the simulation item it shows.
struct ItemView {
    std::uint64_t index = 0;
};

// Marker of the one sky dome.
struct Sky {};

// On the one 3-D camera entity: the sky centres on it, the HUD and the away tags project through
// it; the camera plugin spawns it and moves it before transform propagation.
struct MainCamera {};

// The update pair (clear, then build) runs after the session's steps; the post-update pair
// (item views, sky) runs before transform propagation. Figures and other per-world views that
// need the world built this frame order themselves after `WorldViewSet`.
struct WorldViewSet {};

// A box's size as its sign shows it: the shortest text that reads back as the same f32, fixed
// notation, no trailing point or zero ("3", "4.5").
std::string sign_number(float size);

// The painted textures of the playground (sRGB canvases): the ground tile, a box's height sign,
// the stone blocks and the planks.
textures::Canvas ground_canvas();
textures::Canvas sign_canvas(const sim::LevelBox& box);
textures::Canvas stone_canvas();
textures::Canvas plank_canvas();

// The trunk radius of a playground column tree at height `y` (flared at the foot when the column
// has paths).
float column_trunk_radius(const sim::LedgeColumn& column, float y);

// The stores and shared assets a world build writes to or reads.
struct WorldBuildContext {
    engine::Commands& commands;
    engine::Assets<engine::Mesh>& meshes;
    engine::Assets<engine::Image>& images;
    engine::Assets<toon::ToonMaterial>& toon_materials;
    engine::Assets<toon::TerrainMaterial>& terrain_materials;
    const toon::OutlineMaterials& outlines;
    const props::PropAssets& props;
};

// Builds everything of one world from its level and items: fog, ground (or the mountain view),
// boxes, steps, bars, the playground's column trees and tree ring, and the item views (hidden).
// `fog` is written only when it differs.
void build_world(WorldBuildContext& ctx, toon::Fog& fog, const sim::Level& level,
                 const std::vector<sim::Item>& items);
// One hidden item view root (pole or rope model below it) for the item at `index` of `kind`.
engine::Entity spawn_item_view(WorldBuildContext& ctx, std::uint64_t index, sim::ItemKind kind);

// Update: despawns the drawn world when the session is gone or has another world id.
void clear_world_view(engine::SystemContext& ctx);
// Update: builds the world of a session when nothing is built; with a world built, gives item
// views to items the simulation added since.
void run_world_view(engine::SystemContext& ctx);
// The build of `run_world_view` when a session exists and nothing is built; else nothing.
void setup_world_view(engine::SystemContext& ctx);

// The sky dome's vertex colour at height `y` above its centre (linear RGBA).
glm::vec4 sky_color_at(float y);
// The sun's cascades: 3 from 0.3 to 220 yards, the first ending at 30, overlap 0.2.
engine::CascadeShadowConfig sun_cascades();

// Startup: the sun (directional light with cascaded shadows) and the sky dome.
void spawn_sun_and_sky(engine::SystemContext& ctx);
// PostUpdate: the sky's translation follows the one main camera.
void center_sky_on_camera(engine::SystemContext& ctx);
// PostUpdate: every item view placed between the previous and the current snapshot, or hidden.
void interpolate_item_views(engine::SystemContext& ctx);

// The ambient light, the sun and sky at start-up, the world view after `SessionSet`, the item
// views and sky before `TransformSystems`.
struct ViewPlugin {
    void build(engine::App& app) const;
};

}  // namespace veltrock::view
