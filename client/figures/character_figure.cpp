// The figure part tree: frames, outlined parts, the face and the held-item models of one climber.
#include <algorithm>
#include <cmath>

#include "client/figures/character.h"
#include "client/figures/character_internal.h"
#include "client/figures/palette.h"
#include "client/figures/rope_view.h"
#include "client/session/engine_names.h"
#include "client/session/session.h"
#include "client/world/mesh_builders.h"
#include "client/world/props.h"
#include "client/world/view.h"
#include "engine/color.h"
#include "engine/render_plugin.h"
#include "engine/render_types.h"
#include "engine/system.h"
#include "engine/visibility.h"
#include "sim/sim.h"

namespace veltrock::character {

namespace {

using detail::about_x;
using detail::kPi;

// Builds the entity tree for climbers that have no figure yet and records the entities that the
// animation moves later. spawn_figures compares the session's avatars with the existing figures
// and gives spawn_figure a Build holding the shared assets and fresh materials. That nests root,
// tilt pivot, hip pivot, leg frame and torso, then adds body, face and held items. The Figure is
// attached to the root last, once its entity fields have been filled in. Movable body parts are
// bare pivots with meshes beneath them, so the animation can write a pivot without touching the
// size of a mesh.
constexpr float kHipHeight = 0.85f;
constexpr float kHeadY = 1.28f;
constexpr float kHeadHalfWidth2 = 0.3025f;  // 0.55^2
constexpr float kCoilScale = 0.9f;
constexpr float kHookScale = 1.1f;
constexpr float kCoilHalfGap = 0.025f;
constexpr float kStrandPlaceholderRadius = 0.01f;

glm::quat about_z(float a) {
    return glm::angleAxis(a, glm::vec3(0, 0, 1));
}

Transform at(glm::vec3 t, glm::quat r = glm::quat(1, 0, 0, 0), glm::vec3 s = glm::vec3(1)) {
    return Transform{t, r, s};
}

// The five toon materials of a palette row, in the order skin, hair, jacket, trousers, boots.
struct FigureMaterials {
    Handle<toon::ToonMaterial> skin, hair, jacket, trousers, boots;
};

// Adds a new material on each call, so two figures share none even when their colours agree.
Handle<toon::ToonMaterial> palette_material(engine::Assets<toon::ToonMaterial>& materials,
                                            std::uint32_t hex) {
    const Rgb8 c = rgb8(hex);
    StandardMaterial base;
    base.base_color = engine::Color::srgb(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f);
    base.perceptual_roughness = 0.9f;
    base.reflectance = 0.1f;
    return materials.add(toon::ToonMaterial{base, toon::ToonExtension{}});
}

FigureMaterials make_materials(engine::Assets<toon::ToonMaterial>& materials, std::uint8_t id) {
    const PaletteRow& row = PlayerPalette::row(id);
    FigureMaterials m;
    m.skin = palette_material(materials, row.skin);
    m.hair = palette_material(materials, row.hair);
    m.jacket = palette_material(materials, row.jacket);
    m.trousers = palette_material(materials, row.trousers);
    m.boots = palette_material(materials, row.boots);
    return m;
}

// What one spawn reads.
struct Build {
    // The references are borrowed from spawn_figures, so a Build must not outlive the call it was
    // made for; the materials are held by value and belong to one figure.
    Commands& commands;
    engine::Assets<Mesh>& meshes;
    const CharacterAssets& assets;
    const toon::OutlineMaterials& outlines;
    const props::PropAssets& props;
    FigureMaterials materials;
};

// A frame has a transform and visibility but no mesh, and serves to move or hide whatever hangs
// below it.
Entity frame(Commands& commands, Entity parent, const Transform& t,
             Visibility v = Visibility::Inherited) {
    return commands.spawn(t, v).set_parent(parent).id();
}

template <class M>
Entity plain_part(Commands& commands, Entity parent, const Handle<Mesh>& mesh,
                  const Handle<M>& material, const Transform& t, bool casts_shadow) {
    auto e = commands.spawn(Mesh3d{mesh}, MeshMaterial3d<M>{material}, t, Visibility::Inherited);
    if (!casts_shadow) e.insert(engine::NotShadowCaster{});
    e.set_parent(parent);
    return e.id();
}

// The head's front surface at (x, y) and its outward normal.
struct FacePoint {
    glm::vec3 p, n;
};
// Solves the head's ellipsoid, with half-axes 0.55, 0.5 and 0.5, for its front z. For x = 0.19 and
// y = 1.24 that is about 0.468. The lower bound keeps the root real for points outside the
// outline, where z becomes 0.005.
FacePoint face_point(float x, float y) {
    const float dy = (y - kHeadY) / 0.5f;
    const float z = 0.5f * std::sqrt(std::fmax(1.0f - x * x / kHeadHalfWidth2 - dy * dy, 0.0001f));
    // The gradient of the ellipsoid: each coordinate divided by the square of its half-axis, 0.25
    // being 0.5 squared.
    const glm::vec3 n =
        glm::normalize(glm::vec3(x / kHeadHalfWidth2, (y - kHeadY) / 0.25f, z / 0.25f));
    return {{x, y, z}, n};
}

void spawn_body_parts(Build& b, Figure& f, Entity leg) {
    const CharacterAssets& a = b.assets;
    const auto& shell = b.outlines.shell;
    const FigureMaterials& m = b.materials;
    Commands& c = b.commands;
    const Entity torso = f.torso;
    spawn_part(c, torso, a.body, m.jacket, shell, at({0, 0.16f, 0}));
    spawn_scaled_part(c, torso, a.sphere, {0.55f, 0.5f, 0.5f}, m.skin, shell, at({0, kHeadY, 0}));
    spawn_part(c, torso, a.hair, m.hair, shell,
               at({0, 1.36f, 0}, about_x(-0.35f), {1.0f, 1.0f, 0.93f}));
    spawn_part(c, torso, a.sideburn, m.hair, shell, at({-0.535f, 1.3f, 0.04f}));
    spawn_part(c, torso, a.sideburn, m.hair, shell, at({0.535f, 1.3f, 0.04f}));
    // Kept because write_parts rewrites its rotation; the angles here are the resting ones used
    // there too.
    f.tuft = spawn_scaled_part(c, torso, a.sphere, {0.32f, 0.1f, 0.17f}, m.hair, shell,
                               at({-0.08f, 1.63f, 0.33f}, euler_xyz(-0.55f, 0.15f, 0.42f)));
    f.backpack = frame(c, torso, at({0, 0.6f, -0.36f}));
    spawn_scaled_part(c, f.backpack, a.sphere, {0.3f, 0.32f, 0.17f}, m.trousers, shell, at({}));
    spawn_scaled_part(c, f.backpack, a.sphere, {0.26f, 0.12f, 0.16f}, m.trousers, shell,
                      at({0, 0.2f, -0.03f}));
    // Hands hang under the torso and so follow its squash and bob. Feet hang under the leg frame
    // and share only the tilt, pitch and push.
    f.left_hand = spawn_part(c, torso, a.hand, m.skin, shell, at({-0.6f, 0.52f, 0.02f}));
    f.right_hand = spawn_part(c, torso, a.hand, m.skin, shell, at({0.6f, 0.52f, 0.02f}));
    f.left_foot =
        spawn_part(c, leg, a.foot, m.boots, shell, at({-0.17f, 0.13f, 0.07f}, about_x(kPi / 2)));
    // The quarter turn stays in force because write_parts changes only the translation of a foot.
    f.right_foot =
        spawn_part(c, leg, a.foot, m.boots, shell, at({0.17f, 0.13f, 0.07f}, about_x(kPi / 2)));
}

void spawn_eyes_and_cheeks(Build& b, Figure& f) {
    const CharacterAssets& a = b.assets;
    Commands& c = b.commands;
    for (const float s : {-1.0f, 1.0f}) {
        const FacePoint eye = face_point(0.19f * s, 1.24f);
        // The eye has its own frame, sunk 0.01 into the head, so a blink that flattens this one
        // frame in y squeezes the dark eye and its highlight together.
        const Entity eye_frame =
            frame(c, f.torso, at(eye.p - 0.01f * eye.n, face_alignment(eye.n)));
        (s < 0 ? f.left_eye : f.right_eye) = eye_frame;
        plain_part(c, eye_frame, a.sphere, b.outlines.solid,
                   at({}, {1, 0, 0, 0}, {0.07f, 0.091f, 0.035f}), true);
        plain_part(c, eye_frame, a.sphere, a.white_material,
                   at({0.022f, 0.035f, 0.03f}, {1, 0, 0, 0}, glm::vec3(0.024f)), true);
        const FacePoint cheek = face_point(0.34f * s, 1.13f);
        // Raised slightly off the skin, so the flat disc does not fight with the head's surface
        // for depth.
        plain_part(c, f.torso, a.disc, a.blush_material,
                   at(cheek.p + 0.006f * cheek.n, face_alignment(cheek.n), {0.085f, 0.05f, 1.0f}),
                   false);
        const FacePoint ring = face_point(0.19f * s, 1.25f);
        // The right-hand turn applies first: the ring is laid over by a quarter turn and then
        // aligned with the face.
        plain_part(c, f.torso, a.glasses_ring, b.outlines.solid,
                   at(ring.p + 0.03f * ring.n, face_alignment(ring.n) * about_x(kPi / 2)), false);
    }
}

void spawn_mouth(Build& b, const Figure& f) {
    const CharacterAssets& a = b.assets;
    Commands& c = b.commands;
    const auto& dark = b.outlines.solid;
    plain_part(c, f.torso, a.glasses_bridge, dark, at({0, 1.28f, 0.53f}, about_z(kPi / 2)), false);
    // These constants equal face_point(0, 1.07) raised 0.003 along its normal, with the matching
    // turn of about 24.8 degrees about x. If the head's size or height changes, they have to be
    // worked out again.
    const Entity mouth =
        frame(c, f.torso, at({0, 1.06874f, 0.456485f}, glm::quat(0.976607f, 0.21503f, 0, 0)));
    plain_part(c, mouth, a.mouth, a.mouth_material, at({}), false);
    // A half turn about the diagonal between y and z, which swaps those two axes and reverses x.
    plain_part(c, mouth, a.lip, dark, at({}, glm::quat(0, 0, 0.707107f, 0.707107f)), false);
    plain_part(c, mouth, a.mouth_line, dark, at({}, about_z(kPi / 2)), false);
}

// The item models exist from the start but hidden, so showing one later needs no spawning. Coil,
// hook and hand strand hang under the torso, while the pole and the world strand stand outside the
// figure's tree.
void spawn_held_items(Build& b, Figure& f) {
    Commands& c = b.commands;
    const props::PropAssets& p = b.props;
    const auto& shell = b.outlines.shell;
    // Two rings, 0.025 above and below the centre before scaling, make up the coil.
    f.coil = frame(c, f.torso, at({}, {1, 0, 0, 0}, glm::vec3(kCoilScale)), Visibility::Hidden);
    mesh_builders::spawn_outlined_part(c, f.coil, p.coil_outer.body, p.coil_outer.shell, 1.0f,
                                       p.coil_material, shell, at({0, kCoilHalfGap, 0}));
    mesh_builders::spawn_outlined_part(c, f.coil, p.coil_inner.body, p.coil_inner.shell, 1.0f,
                                       p.coil_material, shell, at({0, -kCoilHalfGap, 0}));
    f.hook = props::spawn_hook_model(p, c, f.torso, shell, Transform{}, kHookScale);
    // Inserted afterwards because the hook model is spawned by a helper that takes no visibility.
    c.entity(f.hook).insert(Visibility::Hidden);
    f.hand_strand = spawn_rope_strand(c, f.torso, b.meshes, p, shell);
    // With no parent to pass anything down, the pole gets the scene and shadow markers itself, as
    // the root does.
    f.pole = c.spawn(Transform{}, Visibility::Hidden, view::GameScene{}, toon::Unshadowed{}).id();
    props::spawn_pole_model(p, c, f.pole, shell, Transform{});
    // An untransformed parent, so the points of the strand's mesh can be given directly in world
    // coordinates.
    const Entity world_root =
        c.spawn(Transform{}, Visibility::Inherited, view::GameScene{}, toon::Unshadowed{}).id();
    f.world_strand = spawn_rope_strand(c, world_root, b.meshes, p, shell);
}

void spawn_figure(Build& b, std::uint8_t id) {
    Commands& c = b.commands;
    Figure f;
    f.player = id;
    // Staggers the first blinks by player: id 0 waits for 3.5 on the figure's clock and id 2 for
    // 4.9.
    f.next_blink = 3.5f + 0.7f * static_cast<float>(id);
    const Entity root = c.spawn(Transform{}, Visibility::Inherited).id();
    f.tilt_pivot = frame(c, root, at({}));
    f.hip_pivot = frame(c, f.tilt_pivot, at({0, kHipHeight, 0}));
    // Undoes the hip height, so feet and torso are placed from the ground up while a pitch still
    // turns the body about the hip.
    const Entity leg = frame(c, f.hip_pivot, at({0, -kHipHeight, 0}));
    f.torso = frame(c, leg, at({}));
    spawn_body_parts(b, f, leg);
    spawn_eyes_and_cheeks(b, f);
    spawn_mouth(b, f);
    spawn_held_items(b, f);
    // The Figure is moved away here, so nothing may read f after this line.
    c.entity(root).insert(std::move(f), view::GameScene{}, toon::Unshadowed{});
}

}  // namespace

// The rightmost factor acts first: a point is turned about z, then y, then x.
glm::quat euler_xyz(float a, float b, float c) {
    return glm::angleAxis(a, glm::vec3(1, 0, 0)) * glm::angleAxis(b, glm::vec3(0, 1, 0)) *
           glm::angleAxis(c, glm::vec3(0, 0, 1));
}

// The shortest turn from +z to the unit vector n, with the cross product written out. Pointing
// straight back would give a zero quaternion that cannot be normalized; normals from face_point
// always have a positive z.
glm::quat face_alignment(glm::vec3 n) {
    if (n.z > 0.99999976f) return {1, 0, 0, 0};
    return glm::normalize(glm::quat(1.0f + n.z, -n.y, n.x, 0.0f));
}

// Returns the pivot rather than a mesh, so moving it carries body and outline together. The shell
// casts no shadow, since the body already casts one.
Entity spawn_part(Commands& commands, Entity parent, const ShelledMesh& mesh,
                  const Handle<toon::ToonMaterial>& material, const Handle<StandardMaterial>& shell,
                  const Transform& transform) {
    const Entity pivot = frame(commands, parent, transform);
    plain_part(commands, pivot, mesh.mesh, material, Transform{}, true);
    plain_part(commands, pivot, mesh.shell, shell, Transform{}, false);
    return pivot;
}

// The size goes on the two meshes and not on the pivot, which keeps the caller's transform. The
// shell grows by adding to the size, not multiplying it, so a flat part does not get a thinner
// outline on its short axis.
Entity spawn_scaled_part(Commands& commands, Entity parent, const Handle<Mesh>& mesh,
                         glm::vec3 size, const Handle<toon::ToonMaterial>& material,
                         const Handle<StandardMaterial>& shell, const Transform& transform) {
    const Entity pivot = frame(commands, parent, transform);
    plain_part(commands, pivot, mesh, material, Transform::from_scale(size), true);
    plain_part(commands, pivot, mesh, shell, Transform::from_scale(size + kScaledShellGrowth),
               false);
    return pivot;
}

RopeStrand spawn_rope_strand(Commands& commands, Entity parent, engine::Assets<Mesh>& meshes,
                             const props::PropAssets& props,
                             const Handle<StandardMaterial>& shell) {
    // Two points slightly apart give the tube a direction and a length until real points are
    // known.
    const std::vector<glm::vec3> placeholder{{0, 0, 0}, {0, 0.01f, 0}};
    RopeStrand strand;
    strand.mesh = meshes.add(rope_view::tube_mesh(placeholder, kStrandPlaceholderRadius));
    // Body and shell get separate meshes, so the two can later be rebuilt with different radii.
    strand.shell_mesh = meshes.add(rope_view::tube_mesh(placeholder, kStrandPlaceholderRadius));
    strand.entity = frame(commands, parent, Transform{}, Visibility::Hidden);
    plain_part(commands, strand.entity, strand.mesh, props.strand_material, Transform{}, true);
    plain_part(commands, strand.entity, strand.shell_mesh, shell, Transform{}, false);
    return strand;
}

void spawn_figures(engine::SystemContext& ctx) {
    const session::Session* session = ctx.get_resource<session::Session>();
    const auto* assets = ctx.get_resource<CharacterAssets>();
    const auto* outlines = ctx.get_resource<toon::OutlineMaterials>();
    const auto* props = ctx.get_resource<props::PropAssets>();
    // Without any one of these resources nothing is spawned, and a later call can try again.
    if (!session || !assets || !outlines || !props) return;
    std::vector<std::uint8_t> drawn;
    for (auto [e, figure] : ctx.query<const Figure>()) drawn.push_back(figure.player);
    auto& meshes = ctx.resource_mut<engine::Assets<Mesh>>();
    auto& materials = ctx.resource_mut<engine::Assets<toon::ToonMaterial>>();
    for (const auto& [id, avatar] : session->sim.avatars) {
        // Skipping players already drawn makes repeated calls add only newcomers. Existing figures
        // are neither rebuilt nor removed here.
        if (std::find(drawn.begin(), drawn.end(), id) != drawn.end()) continue;
        Build b{ctx.commands(), meshes, *assets, *outlines, *props, make_materials(materials, id)};
        spawn_figure(b, id);
    }
}

}  // namespace veltrock::character
