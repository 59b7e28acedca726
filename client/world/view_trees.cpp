// The playground's trees: one outlined tree per ledge column and the ring of 60 plain trees.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <utility>

#include "client/world/mesh_builders.h"
#include "client/world/view_internal.h"
#include "engine/render_plugin.h"

namespace veltrock::view {

namespace {

// Shells are the slightly larger copies that draw the outlines, so these growths set how thick an
// outline looks. They are added to radii and lengths, not multiplied.
constexpr float kTrunkShellGrow = 0.07f, kTrunkShellLonger = 0.1f;
constexpr float kBranchTopWidths = 0.8f, kBranchBottomWidths = 1.15f;
constexpr float kBranchShellGrow = 0.06f;
constexpr float kClumpGrow = 1.0f, kClumpShellGrow = 1.08f, kClumpLift = 0.7f, kClumpOut = 0.6f;
constexpr float kCrownShellGrow = 0.08f;
constexpr float kFlareHeight = 0.6f, kFlareFalloff = 1.3f, kFlareExtra = 0.5f;

constexpr int kRingTrees = 60;
constexpr float kRingBallScales[] = {4.5f, 3.4f, 2.3f};

// Shortest-arc turn taking +y onto the unit vector `to`.
glm::quat rotation_from_up(glm::vec3 to) {
    const glm::vec3 up{0.0f, 1.0f, 0.0f};
    const float d = glm::dot(up, to);
    // When `to` points almost straight down, 1 + d and the cross product both go to zero and
    // normalising would divide by almost nothing. Any half turn about a horizontal axis is right
    // there.
    if (d < -0.999999f) return glm::quat(0.0f, 1.0f, 0.0f, 0.0f);  // half turn about x
    const glm::vec3 c = glm::cross(up, to);
    // The quaternion (1 + d, up x to) holds the half angle once normalised. For `to` = +x, d is 0
    // and the cross product is -z, which gives a quarter turn about -z and takes +y to +x.
    return glm::normalize(glm::quat(1.0f + d, c.x, c.y, c.z));
}

// Body and shell share the side count, so their faces line up. The shell is longer by `longer` in
// total, half of it at each end as both are centred on the same transform.
mesh_builders::MeshPair cone_pair(engine::Assets<engine::Mesh>& meshes, float top, float bottom,
                                  float height, float grow, float longer) {
    return {meshes.add(engine::truncated_cone_mesh(top, bottom, height, kRoundSides, 1)),
            meshes.add(engine::truncated_cone_mesh(top + grow, bottom + grow, height + longer,
                                                   kRoundSides, 1))};
}

// Returns the entity so that the caller can add components to it, as spawn_branch does for its
// leaf clump.
engine::Entity spawn_ball(WorldBuildContext& ctx, float radius, float shell_radius,
                          std::uint32_t subdivisions,
                          const engine::Handle<toon::ToonMaterial>& material, glm::vec3 at) {
    return spawn_outlined_mesh(
        ctx.commands, ctx.meshes.add(engine::icosphere_mesh(radius, subdivisions)),
        ctx.meshes.add(engine::icosphere_mesh(shell_radius, subdivisions)), material,
        ctx.outlines.shell, engine::Transform::from_translation(at));
}

void spawn_branch(WorldBuildContext& ctx, const sim::LedgeBox& ledge,
                  const engine::Handle<engine::Image>& bark,
                  const engine::Handle<toon::ToonMaterial>& leaf) {
    // The two width factors are used as radii: a ledge of width 2 gets a branch of radius 2.3 at
    // its root and 1.6 at its tip.
    const float length = 2.0f * ledge.half_length, w = ledge.width;
    mesh_builders::MeshPair mesh =
        cone_pair(ctx.meshes, kBranchTopWidths * w, kBranchBottomWidths * w, length,
                  kBranchShellGrow, kBranchShellGrow);
    // One bark factor is fixed and the other grows by one for every 3 units of length: a branch 6
    // long gets 2. The trunk uses the same divisor, so change both together.
    const engine::Handle<toon::ToonMaterial> material =
        mesh_builders::make_toon_material(ctx.toon_materials, bark, 1.0f, length / 3.0f);
    const glm::vec3 dir = to_glm(ledge.dir);
    engine::Transform t = engine::Transform::from_translation(to_glm(ledge.center));
    // The cone is built along +y with its thin end up, so this turn points the thin end along the
    // ledge. It needs ledge.dir to be a unit vector.
    t.rotation = rotation_from_up(dir);
    spawn_outlined_mesh(ctx.commands, std::move(mesh.body), std::move(mesh.shell), material,
                        ctx.outlines.shell, t);
    // The leaf clump sits 0.6 past the outer end of the ledge and 0.7 above it.
    const glm::vec3 clump_at =
        to_glm(ledge.outer) + kClumpOut * dir + glm::vec3(0.0f, kClumpLift, 0.0f);
    const engine::Entity clump =
        spawn_ball(ctx, w + kClumpGrow, w + kClumpShellGrow, 1, leaf, clump_at);
    ctx.commands.entity(clump).insert(toon::Unshadowed{});
}

void spawn_ring_tree(WorldBuildContext& ctx, int i, const engine::Handle<engine::Mesh>& trunk_mesh,
                     const engine::Handle<toon::ToonMaterial>& trunk_material,
                     const engine::Handle<engine::Mesh>& ball,
                     const std::array<engine::Handle<toon::ToonMaterial>, 4>& foliage) {
    const float fi = static_cast<float>(i);
    // Trees stand 6 degrees apart, shifted by up to 0.05 radians. Two neighbours close in by less
    // than 0.1, under the step of about 0.105, so they keep their order round the ring.
    const float a =
        fi / kRingTrees * 2.0f * std::numbers::pi_v<float> + 0.05f * std::sin(7.3f * fi);
    // The remainders scatter the trees without a random generator, so the ring is the same on each
    // build. Distances run from 85 to 124 and heights from 6 to 12: tree 1 stands at 122 and is 12
    // high, tree 2 at 119 and 11 high.
    const float r = static_cast<float>((37 * i) % 40 + 85);
    const float h = static_cast<float>((13 * i) % 7 + 6);
    const float x = r * std::cos(a), z = r * std::sin(a);
    // The shared trunk is 1 high, so scaling y by h gives its height, and lifting it by h / 2 puts
    // its foot on y = 0.
    ctx.commands.spawn(engine::Mesh3d{trunk_mesh},
                       engine::MeshMaterial3d<toon::ToonMaterial>{trunk_material},
                       engine::Transform::from_xyz(x, h / 2.0f, z).with_scale({1.0f, h, 1.0f}),
                       engine::Visibility::Inherited, GameScene{});
    for (int j = 0; j < 3; ++j) {
        const float s = kRingBallScales[j];
        // The balls climb from the trunk's top in steps of 2.6, shrink from 4.5 to 2.3 and lean
        // from -0.6 to 0.6 in x. The colour index (i + j) % 4 gives the three balls of one tree
        // three different greens.
        const glm::vec3 at{static_cast<float>(j - 1) * 0.6f + x, h + 2.6f * static_cast<float>(j),
                           z};
        ctx.commands.spawn(engine::Mesh3d{ball},
                           engine::MeshMaterial3d<toon::ToonMaterial>{foliage[(i + j) % 4]},
                           engine::Transform::from_translation(at).with_scale({s, 0.85f * s, s}),
                           engine::Visibility::Inherited, GameScene{});
    }
}

}  // namespace

// Trunk radius at height y: a straight taper from r0 at the base to r0 * top_taper at top_y + 1,
// times a flare if the column has paths. The flare is 1.5 up to 0.6 above the base, then fades
// towards 1. With r0 = 2, base 0, top_y = 9 and top_taper 0.8, y = 5 gives 2 * 0.9 * 1.09, about
// 1.97.
float column_trunk_radius(const sim::LedgeColumn& column, float y) {
    const float top = column.top_y + 1.0f, base = column.base_y, r0 = column.radius;
    const float span = top - base;
    // A column without height counts as all base, which avoids dividing by zero. Heights outside
    // the span take the taper of the nearer end.
    const float along = span > 0.0f ? std::clamp((y - base) / span, 0.0f, 1.0f) : 0.0f;
    float flare = 1.0f;
    if (!column.paths.empty())
        flare = 1.0f + kFlareExtra * std::exp(-std::max(y - base - kFlareHeight, 0.0f) /
                                              (kFlareFalloff * r0));
    return r0 * (1.0f - (1.0f - column.top_taper) * along) * flare;
}

void spawn_column_tree(WorldBuildContext& ctx, const sim::LedgeColumn& column,
                       const engine::Handle<engine::Image>& bark,
                       const engine::Handle<toon::ToonMaterial>& leaf) {
    const float height = column.top_y + 1.0f;
    // The radius is sampled only at the top and at y = 0, and the cone's sides are straight
    // between them, so the curve of the flare does not show in the mesh.
    mesh_builders::MeshPair trunk =
        cone_pair(ctx.meshes, column_trunk_radius(column, height),
                  column_trunk_radius(column, 0.0f), height, kTrunkShellGrow, kTrunkShellLonger);
    const engine::Handle<toon::ToonMaterial> material =
        mesh_builders::make_toon_material(ctx.toon_materials, bark, 2.0f, height / 3.0f);
    spawn_outlined_mesh(
        ctx.commands, std::move(trunk.body), std::move(trunk.shell), material, ctx.outlines.shell,
        engine::Transform::from_xyz(column.center_x, height / 2.0f, column.center_z));
    // Branches and crowns are placed from the boxes and spheres the simulation gives for this
    // column, so the drawn tree follows any change made there.
    for (const sim::LedgeBox& ledge : sim::column_ledge_boxes(column))
        spawn_branch(ctx, ledge, bark, leaf);
    for (const sim::CrownSphere& crown : sim::column_top_boxes(column))
        spawn_ball(ctx, crown.radius, crown.radius + kCrownShellGrow, 2, leaf,
                   to_glm(crown.center));
}

void spawn_tree_ring(WorldBuildContext& ctx) {
    const engine::Handle<toon::ToonMaterial> trunk_material =
        mesh_builders::make_plain_toon_material(ctx.toon_materials,
                                                engine::Color::srgb_u8(138, 100, 71));
    // The height must stay 1, because spawn_ring_tree scales y by each tree's own height.
    const engine::Handle<engine::Mesh> trunk_mesh =
        ctx.meshes.add(engine::truncated_cone_mesh(0.5f, 0.8f, 1.0f, kRoundSides, 1));
    const engine::Handle<engine::Mesh> ball = ctx.meshes.add(engine::icosphere_mesh(1.0f, 2));
    // Meshes and materials are made once here and shared by handle: the ring's 240 entities use
    // two meshes and five materials.
    const std::array<engine::Handle<toon::ToonMaterial>, 4> foliage = {
        mesh_builders::make_plain_toon_material(ctx.toon_materials,
                                                engine::Color::srgb_u8(106, 166, 76)),
        mesh_builders::make_plain_toon_material(ctx.toon_materials,
                                                engine::Color::srgb_u8(95, 154, 69)),
        mesh_builders::make_plain_toon_material(ctx.toon_materials,
                                                engine::Color::srgb_u8(119, 176, 83)),
        mesh_builders::make_plain_toon_material(ctx.toon_materials,
                                                engine::Color::srgb_u8(140, 192, 90))};
    for (int i = 0; i < kRingTrees; ++i)
        spawn_ring_tree(ctx, i, trunk_mesh, trunk_material, ball, foliage);
}

}  // namespace veltrock::view
