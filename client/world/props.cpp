// The props: the rope texture, the prop meshes and materials, and the pole and hook models.
#include "client/world/props.h"

#include <glm/gtc/quaternion.hpp>
#include <numbers>
#include <utility>

#include "engine/render_plugin.h"
#include "engine/render_types.h"
#include "engine/visibility.h"

namespace veltrock::props {
using mesh_builders::MeshPair;

namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
// Shared by the pole, its shell, the bands, the tip and the hook's shank, so a change here alters
// all of them.
constexpr std::uint32_t kRoundSides = 32;

constexpr std::uint64_t kRopeWidth = 64, kRopeHeight = 32;
constexpr float kStripeWidth = 6.0f, kHighlightWidth = 2.0f;
// Both texture sides must stay multiples of this step or the tiling shows a seam. Across, 64 / 16
// gives four stripes; down, a stripe shifts by 32, two whole steps, so the one that starts at x =
// 0 leaves the bottom at x = 32, where another starts at the top.
constexpr float kStripeStep = 16.0f;  // px between stripes; a stripe runs 32 across its height

constexpr float kPoleLength = 10.0f;
// The shell's radius must stay above those of the bands (0.082) and the tip (0.085), because
// neither has a shell of its own.
constexpr float kPoleRadius = 0.07f, kPoleShellRadius = 0.095f, kPoleShellLength = 10.05f;
constexpr float kBandRadius = 0.082f, kBandLength = 0.32f;
// The cone is narrower than the pole at its lower end and wider at its upper end. Its wall passes
// the pole's 0.07 at 0.3 * 0.021 / 0.036 = 0.175 above its base, so the cap shows only from about
// 9.875 up.
constexpr float kTipTopRadius = 0.085f, kTipBottomRadius = 0.049f, kTipHeight = 0.3f;
// Centres of the bands, measured from the foot. With a length of 0.32 the lowest covers 0.74 to
// 1.06, and 0.28 of bare pole is left between neighbours.
constexpr float kBandHeights[] = {0.9f, 1.5f, 2.1f};
// Derived by hand as pole length minus half the tip height, 10 - 0.15, so that the cap ends level
// with the pole. Change it together with either of them.
constexpr float kTipCentre = 9.85f;

constexpr float kCoilOuterRadius = 0.289f, kCoilInnerRadius = 0.24854f;
constexpr float kEyeRadius = 0.07f, kEyeTube = 0.022f;
constexpr float kShankRadius = 0.03f, kShankLength = 0.42f;
constexpr float kProngRadius = 0.13f, kProngTube = 0.026f, kProngSweep = 2.984513f;  // 0.95 pi
constexpr std::uint32_t kHookRingSegments = 14, kHookTubeSegments = 6;
constexpr float kEyeShellScale = 1.25f, kHookShellScale = 1.2f;

// Quaternions written (x, y, z, w); glm::quat takes w first.
constexpr glm::quat xyzw(float x, float y, float z, float w) {
    return glm::quat(w, x, y, z);
}

// One row of the hook's assembly table, placed relative to the hook's root before the root's scale
// applies.
struct HookPart {
    // A pointer to member rather than a handle, so the table can be a constant that exists before
    // any asset does. The handle is looked up in the `PropAssets` given at spawn time, and several
    // rows may name the same mesh.
    engine::Handle<engine::Mesh> PropAssets::*mesh;
    float shell_scale;
    glm::quat rotation;
    glm::vec3 translation;
};

// The shank is 0.42 long and centred at -0.27, so it runs from -0.06, inside the eye's tube, down
// to -0.48, the height of the prong centres. Those lie one prong radius from the axis at 120
// degree steps, for example 0.13 * cos 120 = -0.065 and 0.13 * sin 120 = 0.1125833. Each prong's
// rotation turns local +x back towards the axis, so that point of its arc meets the shank's lower
// end. Moving the shank or changing `kProngRadius` means recomputing these rows.
const HookPart kHookParts[] = {
    {&PropAssets::hook_eye_mesh, kEyeShellScale, xyzw(0, 0, 0.7071068f, 0.7071068f), {0, 0, 0}},
    {&PropAssets::hook_shank_mesh, kHookShellScale, xyzw(0, 0, 0, 1), {0, -0.27f, 0}},
    {&PropAssets::hook_prong_mesh,
     kHookShellScale,
     xyzw(0, -0.7071068f, 0.7071068f, 0),
     {0.13f, -0.48f, 0}},
    {&PropAssets::hook_prong_mesh,
     kHookShellScale,
     xyzw(-0.6123725f, -0.3535533f, 0.3535534f, -0.6123725f),
     {-0.065f, -0.48f, 0.1125833f}},
    {&PropAssets::hook_prong_mesh,
     kHookShellScale,
     xyzw(-0.6123724f, 0.3535534f, -0.3535534f, -0.6123724f),
     {-0.065f, -0.48f, -0.1125833f}},
};

engine::Handle<toon::ToonMaterial> plain_toon(engine::Assets<toon::ToonMaterial>& store, unsigned r,
                                              unsigned g, unsigned b) {
    return mesh_builders::make_plain_toon_material(store, engine::Color::srgb_u8(r, g, b));
}

engine::Handle<engine::Mesh> add_cylinder(engine::Assets<engine::Mesh>& meshes, float radius,
                                          float length) {
    return meshes.add(engine::cylinder_mesh(radius, length, kRoundSides, 1));
}

void add_materials(PropAssets& a, engine::Assets<engine::Image>& images,
                   engine::Assets<toon::ToonMaterial>& materials) {
    // Coil and strand share this one image. Repeat addressing lets texture coordinates beyond 0 to
    // 1 carry the pattern on along the rope.
    engine::Handle<engine::Image> rope = images.add(
        textures::mipmapped_image(rope_texture_canvas(), textures::Addressing::Repeat, 1.0f));
    a.coil_material = mesh_builders::make_toon_material(materials, rope, 1.0f, 1.0f);
    // The handle is moved only here, at its last use; the coil material above must take its copy
    // first. The two materials have equal settings but are separate assets, so one can be changed
    // without the other.
    a.strand_material = mesh_builders::make_toon_material(materials, std::move(rope), 1.0f, 1.0f);
    a.hook_material = plain_toon(materials, 109, 118, 130);
    a.pole_material = plain_toon(materials, 227, 180, 106);
    a.band_material = plain_toon(materials, 217, 72, 59);
    a.tip_material = plain_toon(materials, 58, 53, 51);
}

void add_meshes(PropAssets& a, engine::Assets<engine::Mesh>& meshes) {
    // Body first, then shell: `spawn_pole_model` gives the first the pole material and the second
    // the outline material.
    a.pole_mesh = {add_cylinder(meshes, kPoleRadius, kPoleLength),
                   add_cylinder(meshes, kPoleShellRadius, kPoleShellLength)};
    a.band_mesh = add_cylinder(meshes, kBandRadius, kBandLength);
    a.tip_mesh = meshes.add(
        engine::truncated_cone_mesh(kTipTopRadius, kTipBottomRadius, kTipHeight, kRoundSides, 1));
    a.coil_outer = mesh_builders::build_ring_meshes(meshes, kCoilOuterRadius);
    a.coil_inner = mesh_builders::build_ring_meshes(meshes, kCoilInnerRadius);
    a.hook_eye_mesh = meshes.add(mesh_builders::torus_mesh(kEyeRadius, kEyeTube, kTwoPi,
                                                           kHookRingSegments, kHookTubeSegments));
    a.hook_shank_mesh = add_cylinder(meshes, kShankRadius, kShankLength);
    a.hook_prong_mesh = meshes.add(mesh_builders::torus_mesh(kProngRadius, kProngTube, kProngSweep,
                                                             kHookRingSegments, kHookTubeSegments));
}

// The material type is deduced from the handle, so the spawned component matches it. Children are
// offset along y only; the root carries the pole's placement.
template <class M>
void spawn_pole_child(engine::Commands& commands, engine::Entity root,
                      const engine::Handle<engine::Mesh>& mesh, const engine::Handle<M>& material,
                      float height) {
    commands
        .spawn(engine::Mesh3d{mesh}, engine::MeshMaterial3d<M>{material},
               engine::Transform::from_xyz(0.0f, height, 0.0f))
        .set_parent(root);
}

}  // namespace

textures::Canvas rope_texture_canvas() {
    textures::Canvas c =
        textures::Canvas::filled(kRopeWidth, kRopeHeight, textures::srgb8(210, 173, 116));
    const float w = static_cast<float>(kRopeWidth), h = static_cast<float>(kRopeHeight);
    const glm::vec4 stripe = textures::srgb8(165, 125, 71);
    // The loop starts and ends 32 px beyond the canvas, the distance a line travels sideways on
    // its way down, so that slanted lines also cover both lower corners.
    for (float x0 = -32.0f; x0 < w + 32.0f; x0 += kStripeStep)
        textures::draw_line(c, x0, 0.0f, x0 + h, h, kStripeWidth, stripe, textures::Wrap::Around);
    const glm::vec4 highlight = textures::srgb8(255, 240, 210, 0.45f);
    // Starts 5 px to the right of the stripes (-27 against -32) with the same step and slope,
    // which keeps each highlight along a stripe's edge. It is drawn after them because its 0.45
    // alpha has to blend over the finished stripes.
    for (float x0 = -27.0f; x0 < w + 32.0f; x0 += kStripeStep)
        textures::draw_line(c, x0, 0.0f, x0 + h, h, kHighlightWidth, highlight,
                            textures::Wrap::Around);
    return c;
}

void setup_props(engine::SystemContext& ctx) {
    PropAssets assets;
    add_materials(assets, ctx.resource_mut<engine::Assets<engine::Image>>(),
                  ctx.resource_mut<engine::Assets<toon::ToonMaterial>>());
    add_meshes(assets, ctx.resource_mut<engine::Assets<engine::Mesh>>());
    // The insertion is queued, so a system that reads `PropAssets` must run after these commands
    // have been applied.
    ctx.commands().insert_resource(std::move(assets));
}

void spawn_pole_model(const PropAssets& assets, engine::Commands& commands, engine::Entity parent,
                      const engine::Handle<engine::StandardMaterial>& outline,
                      const engine::Transform& transform) {
    const engine::Entity root =
        commands.spawn(transform, engine::Visibility::Inherited).set_parent(parent).id();
    // The cylinders are centred on their own origin, so lifting them by half the length puts the
    // foot at the root's origin. The shell shares this centre and sticks out 0.025 beyond each
    // end.
    const float middle = kPoleLength / 2.0f;
    spawn_pole_child(commands, root, assets.pole_mesh.body, assets.pole_material, middle);
    // Spawned by hand rather than through `spawn_pole_child` because it needs `NotShadowCaster`;
    // without it the wider shell would thicken the pole's shadow.
    commands
        .spawn(engine::Mesh3d{assets.pole_mesh.shell},
               engine::MeshMaterial3d<engine::StandardMaterial>{outline},
               engine::Transform::from_xyz(0.0f, middle, 0.0f), engine::NotShadowCaster{})
        .set_parent(root);
    for (float height : kBandHeights)
        spawn_pole_child(commands, root, assets.band_mesh, assets.band_material, height);
    spawn_pole_child(commands, root, assets.tip_mesh, assets.tip_material, kTipCentre);
}

engine::Entity spawn_hook_model(const PropAssets& assets, engine::Commands& commands,
                                engine::Entity parent,
                                const engine::Handle<engine::StandardMaterial>& outline,
                                const engine::Transform& transform, float scale) {
    // The scale sits on the root, so the parts' sizes and offsets shrink or grow together: at 0.5
    // the prong centres lie 0.065 from the axis.
    const engine::Transform placed = transform.with_scale(glm::vec3(scale));
    const engine::Entity root =
        commands.spawn(placed, engine::Visibility::Inherited).set_parent(parent).id();
    for (const HookPart& part : kHookParts) {
        const engine::Transform t{part.translation, part.rotation, glm::vec3(1.0f)};
        mesh_builders::spawn_outlined_part(commands, root, assets.*part.mesh, std::nullopt,
                                           part.shell_scale, assets.hook_material, outline, t);
    }
    return root;
}

void PropsPlugin::build(engine::App& app) const {
    app.add_systems(engine::Stage::Startup, VELTROCK_SYSTEM(setup_props));
}

}  // namespace veltrock::props
