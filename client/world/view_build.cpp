// One world's build: fog, ground (or the mountain view), boxes with height signs, steps and
// bars; the trees and item views are in view_trees.cpp and view_items.cpp.
#include <utility>

#include "client/world/mesh_builders.h"
#include "client/world/mountain_view.h"
#include "client/world/view.h"
#include "client/world/view_internal.h"
#include "engine/render_plugin.h"

namespace veltrock::view {
using mesh_builders::BoxUv;
using mesh_builders::MeshPair;

namespace {

// Turns one level into spawn commands and new assets. Whether `level.terrain` is set picks the
// kind of world: with it come the far fog and the mountain view, without it the near fog, the flat
// ground, the column trees and the tree ring. Boxes, steps, bars and item views are built for both
// kinds. The helpers share one `WorldBuildContext`: they add meshes, images and materials to its
// stores and give the handles to the entities they spawn.
constexpr float kPlaygroundFogStart = 90.0f, kPlaygroundFogEnd = 260.0f;
constexpr float kMountainFogStart = 700.0f, kMountainFogEnd = 5000.0f;
constexpr float kGroundHalfSize = 200.0f, kGroundUvScale = 80.0f;
constexpr float kStoneUvScale = 0.25f, kPlankUvScale = 1.0f / 3.0f;
constexpr float kBarRadius = 0.05f, kBarLength = 0.4f;
// A quarter turn about +z, (x, y, z, w) = (0, 0, 0.70710677, 0.70710677): the rod lies along x.
const glm::quat kBarRotation{0.70710677f, 0.0f, 0.0f, 0.70710677f};

// Exact comparison is enough, as the values come from fixed constants. The playground's 90 and 260
// equal the defaults of `Fog`, so a first playground leaves a default fog as it is.
void set_fog(toon::Fog& fog, float start, float end) {
    if (fog.start != start || fog.end != end) fog = toon::Fog{start, end};
}

void spawn_ground(WorldBuildContext& ctx) {
    // Repeat addressing is needed because the UV scale of 80 takes the coordinates far past the
    // edge of the single ground tile.
    engine::Handle<engine::Image> image = ctx.images.add(
        textures::mipmapped_image(ground_canvas(), textures::Addressing::Repeat, 1.0f));
    engine::Handle<toon::ToonMaterial> material = mesh_builders::make_toon_material(
        ctx.toon_materials, std::move(image), kGroundUvScale, kGroundUvScale);
    engine::Handle<engine::Mesh> mesh =
        ctx.meshes.add(engine::plane_mesh(2.0f * kGroundHalfSize, 2.0f * kGroundHalfSize));
    // `GameScene` is what `clear_world_view` searches for; a root without it would stay behind
    // when the world changes.
    ctx.commands.spawn(engine::Mesh3d{std::move(mesh)},
                       engine::MeshMaterial3d<toon::ToonMaterial>{material}, engine::Transform{},
                       engine::Visibility::Inherited, GameScene{});
}

// Each box gets an image and a material of its own, since the sign is painted for that box.
// Clamping suits a sign shown once per face, where repeating could blend in colour from the
// opposite edge.
void spawn_box(WorldBuildContext& ctx, const sim::LevelBox& box) {
    engine::Handle<engine::Image> image = ctx.images.add(
        textures::mipmapped_image(sign_canvas(box), textures::Addressing::ClampToEdge, 1.0f));
    engine::Handle<toon::ToonMaterial> material =
        mesh_builders::make_toon_material(ctx.toon_materials, std::move(image), 1.0f, 1.0f);
    MeshPair mesh =
        mesh_builders::build_box_mesh(ctx.meshes, box.size, box.size, box.size, BoxUv::PerFace);
    // The box stands on the ground: with size 3 its centre is at y = 1.5 and it reaches from 0 to
    // 3.
    spawn_outlined_mesh(ctx.commands, std::move(mesh.body), std::move(mesh.shell), material,
                        ctx.outlines.shell,
                        engine::Transform::from_xyz(box.x, box.size / 2.0f, box.z));
}

// Meant to be called once per pattern, with the returned handle shared, because each call adds
// another image and another material to the stores.
engine::Handle<toon::ToonMaterial> pattern_material(WorldBuildContext& ctx,
                                                    const textures::Canvas& canvas,
                                                    float uv_scale) {
    engine::Handle<engine::Image> image =
        ctx.images.add(textures::mipmapped_image(canvas, textures::Addressing::Repeat, 1.0f));
    return mesh_builders::make_toon_material(ctx.toon_materials, std::move(image), uv_scale,
                                             uv_scale);
}

void spawn_steps(WorldBuildContext& ctx, const std::vector<sim::LevelStep>& steps) {
    // Both materials are made before the loop and shared by the steps, even when the level uses
    // one style or has no steps.
    const engine::Handle<toon::ToonMaterial> stone =
        pattern_material(ctx, stone_canvas(), kStoneUvScale);
    const engine::Handle<toon::ToonMaterial> plank =
        pattern_material(ctx, plank_canvas(), kPlankUvScale);
    for (const sim::LevelStep& step : steps) {
        // The mesh builder takes full sizes, so half extents of (1, 0.25, 2) give a box of 2 by
        // 0.5 by 4. Unlike a level box, a step carries its own centre, height included.
        const sim::Vec3 h = step.half_extents;
        MeshPair mesh = mesh_builders::build_box_mesh(ctx.meshes, 2.0f * h.x, 2.0f * h.y,
                                                      2.0f * h.z, BoxUv::World);
        // A style other than `Plank` gets the stone material.
        spawn_outlined_mesh(ctx.commands, std::move(mesh.body), std::move(mesh.shell),
                            step.style == sim::StepStyle::Plank ? plank : stone, ctx.outlines.shell,
                            engine::Transform::from_translation(to_glm(step.center)));
    }
}

void spawn_bars(WorldBuildContext& ctx, const std::vector<sim::Bar>& bars) {
    const engine::Handle<toon::ToonMaterial> material = mesh_builders::make_plain_toon_material(
        ctx.toon_materials, engine::Color::srgb_u8(107, 74, 46));
    // One mesh and one material serve all bars; only the transform differs from bar to bar. Bars
    // are spawned without an outline shell.
    const engine::Handle<engine::Mesh> mesh =
        ctx.meshes.add(engine::cylinder_mesh(kBarRadius, kBarLength, kRoundSides, 1));
    for (const sim::Bar& bar : bars) {
        engine::Transform t = engine::Transform::from_translation(to_glm(bar.point));
        t.rotation = kBarRotation;
        ctx.commands.spawn(engine::Mesh3d{mesh},
                           engine::MeshMaterial3d<toon::ToonMaterial>{material}, t,
                           engine::Visibility::Inherited, GameScene{});
    }
}

void spawn_ground_or_mountain(WorldBuildContext& ctx, const sim::Level& level) {
    if (level.terrain) {
        mountain_view::build_mountain_view(ctx.commands, ctx.meshes, ctx.images, ctx.toon_materials,
                                           ctx.terrain_materials, ctx.outlines.shell, level,
                                           level.terrain);
    } else {
        spawn_ground(ctx);
    }
}

}  // namespace

void build_world(WorldBuildContext& ctx, toon::Fog& fog, const sim::Level& level,
                 const std::vector<sim::Item>& items) {
    // This one flag decides the fog and the trees, and `spawn_ground_or_mountain` tests the same
    // field, so the three choices agree.
    const bool playground = !level.terrain;
    if (playground)
        set_fog(fog, kPlaygroundFogStart, kPlaygroundFogEnd);
    else
        set_fog(fog, kMountainFogStart, kMountainFogEnd);
    spawn_ground_or_mountain(ctx, level);
    for (const sim::LevelBox& box : level.boxes) spawn_box(ctx, box);
    spawn_steps(ctx, level.steps);
    // The bark and leaf materials serve only the playground's column trees.
    if (playground) {
        const engine::Handle<engine::Image> bark = ctx.images.add(textures::mipmapped_image(
            textures::strand_pattern(), textures::Addressing::Repeat, 1.0f));
        const engine::Handle<toon::ToonMaterial> leaf = mesh_builders::make_plain_toon_material(
            ctx.toon_materials, engine::Color::srgb_u8(111, 174, 76));
        // With terrain, `level.columns` is not read here. The bark image and leaf material are
        // made once, outside the loop, for the columns to share.
        for (const sim::LedgeColumn& column : level.columns)
            spawn_column_tree(ctx, column, bark, leaf);
    }
    spawn_bars(ctx, level.bars);
    if (playground) spawn_tree_ring(ctx);
    // `setup_world_view` records the whole list as done after this build, so each item must get
    // its view here; one skipped would not be made up for later.
    for (const sim::Item& item : items) spawn_item_view(ctx, item.index, item.kind);
}

}  // namespace veltrock::view
