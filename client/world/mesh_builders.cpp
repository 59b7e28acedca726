// Mesh builders: generated meshes, boxes, tori, outlined objects, the cone prop, toon materials.
#include "client/world/mesh_builders.h"

#include <array>
#include <cmath>
#include <numbers>
#include <utility>

#include "client/world/view.h"
#include "engine/render_plugin.h"
#include "engine/render_types.h"
#include "engine/visibility.h"

namespace veltrock::mesh_builders {

namespace {

// Turns collected vertex data and simple shapes into engine meshes and spawns them with toon
// materials. The box and ring builders store a body and a slightly larger shell and return both
// handles; the spawn functions hang the two under one entity that carries the transform, the shell
// with the outline material and without a shadow. The material makers share toon_surface for the
// surface values and toon_with for the extension, so a change in either reaches all their callers.
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr float kBoxShellMargin = 0.18f;  // full size added to every edge of a box's shell
constexpr float kUvPerYardOfArc = 6.0f;   // torus u along the ring
constexpr float kRingTube = 0.05f;
// Thicker than kRingTube by 0.022 yards, which is how far the shell stands out around the ring's
// body.
constexpr float kRingShellTube = 0.072f;
constexpr std::uint32_t kRingSegments = 36;
constexpr std::uint32_t kRingTubeSegments = 8;
constexpr std::uint32_t kConeSides = 32;
constexpr float kConeBrightness = 1.6f;
constexpr float kToonRoughness = 0.9f;
constexpr float kToonReflectance = 0.1f;

// The horizontal and vertical axes of the box's faces, in the engine box's face order.
struct FaceAxes {
    // u cross v points out of the face, so the table's order is +z, -z, +x, -x, +y, -y. It must
    // match the order in which engine::box_mesh emits its faces.
    glm::vec3 u, v;
};
constexpr std::array<FaceAxes, 6> kBoxFaceAxes = {{
    {{1, 0, 0}, {0, 1, 0}},
    {{-1, 0, 0}, {0, 1, 0}},
    {{0, 0, -1}, {0, 1, 0}},
    {{0, 0, 1}, {0, 1, 0}},
    {{1, 0, 0}, {0, 0, -1}},
    {{1, 0, 0}, {0, 0, 1}},
}};

// World texture coordinates (s du, -t dv): a corner's offsets along the face's own axes.
void use_world_uvs(engine::Mesh& box) {
    // Relies on four consecutive vertices per face, 24 in all: vertex 9 belongs to face 9 / 4 = 2.
    // uv0 is overwritten in place, so it must already be as long as positions.
    for (std::size_t i = 0; i < box.positions.size(); ++i) {
        const FaceAxes& axes = kBoxFaceAxes[i / 4];
        const glm::vec3& p = box.positions[i];
        // Offsets are in yards from the box's centre, so a texture keeps its size on boxes of
        // different dimensions. The corner (1, 2, 3) on the +z face gets (1, -2).
        box.uv0[i] = {glm::dot(p, axes.u), -glm::dot(p, axes.v)};
    }
}

// Roughness, metallic, reflectance and fog of the toon materials made from painted textures.
engine::StandardMaterial toon_surface() {
    engine::StandardMaterial base;
    base.perceptual_roughness = kToonRoughness;
    base.metallic = 0.0f;
    base.reflectance = kToonReflectance;
    base.fog_enabled = false;
    return base;
}

// Fog distances travel in the extension's params, apart from the base material's own fog switch,
// which the callers here turn off.
toon::ToonMaterial toon_with(engine::StandardMaterial base, float brightness) {
    toon::ToonMaterial m;
    m.base = std::move(base);
    m.extension.params = {0.0f, brightness, toon::kDefaultFogStart, toon::kDefaultFogEnd};
    return m;
}

}  // namespace

// Consumes the parts: positions are shifted in place and the arrays are moved out, so the caller
// must not count on their content afterwards. The shift has to come before the move. Vertices end
// up relative to origin, so the mesh must be placed at origin to appear where it was built.
engine::Mesh mesh_from_parts(MeshParts&& parts, glm::vec3 origin) {
    engine::Mesh mesh;
    for (glm::vec3& p : parts.positions) p -= origin;
    mesh.positions = std::move(parts.positions);
    mesh.normals = std::move(parts.normals);
    if (!parts.uvs.empty()) mesh.uv0 = std::move(parts.uvs);
    if (!parts.colors.empty()) mesh.colors = std::move(parts.colors);
    mesh.indices = std::move(parts.indices);
    return mesh;
}

// Leaves the parts intact for further use, at the price of copying each array. Normals need no
// shift, since moving a mesh does not change directions.
engine::Mesh mesh_from_parts(const MeshParts& parts, glm::vec3 origin) {
    engine::Mesh mesh;
    // One exact-size copy, shifted as it is written.
    mesh.positions.reserve(parts.positions.size());
    for (const glm::vec3& p : parts.positions) mesh.positions.push_back(p - origin);
    mesh.normals = parts.normals;
    mesh.uv0 = parts.uvs;
    mesh.colors = parts.colors;
    mesh.indices = parts.indices;
    return mesh;
}

MeshPair build_box_mesh(engine::Assets<engine::Mesh>& meshes, float size_x, float size_y,
                        float size_z, BoxUv uv) {
    // The engine's box has the faces, corners, per-face coordinates and indices wanted here.
    engine::Mesh body = engine::box_mesh(size_x, size_y, size_z);
    // Only the body gets world coordinates; the shell keeps those of the engine's box.
    if (uv == BoxUv::World) use_world_uvs(body);
    // Adding a margin instead of scaling keeps the outline equally thick on each side: a 2 by 1 by
    // 1 box gets a shell of 2.18 by 1.18 by 1.18, 0.09 beyond each face.
    engine::Mesh shell = engine::box_mesh(size_x + kBoxShellMargin, size_y + kBoxShellMargin,
                                          size_z + kBoxShellMargin);
    return {meshes.add(std::move(body)), meshes.add(std::move(shell))};
}

// Sweeps a circle of tube_radius around the y axis, with the ring lying in the xz plane. Both
// segment counts must be at least 1, as they are divisors. A sweep below a full turn leaves the
// tube's ends open.
engine::Mesh torus_mesh(float ring_radius, float tube_radius, float sweep,
                        std::uint32_t ring_segments, std::uint32_t tube_segments) {
    const std::uint32_t n = ring_segments, m = tube_segments;
    engine::Mesh mesh;
    // One extra row and column repeat the seam's positions, because u and v differ there between
    // start and end. 36 by 8 segments give 37 * 9 = 333 vertices. The cast comes first so that the
    // product is formed in size_t.
    const std::size_t vertices = static_cast<std::size_t>(n + 1) * (m + 1);
    mesh.positions.reserve(vertices);
    mesh.normals.reserve(vertices);
    mesh.uv0.reserve(vertices);
    for (std::uint32_t i = 0; i <= n; ++i) {
        const float a = static_cast<float>(i) * sweep / static_cast<float>(n);
        const float ca = std::cos(a), sa = std::sin(a);
        for (std::uint32_t j = 0; j <= m; ++j) {
            const float f = static_cast<float>(j) / static_cast<float>(m);
            const float phi = kTwoPi * f;
            const float cp = std::cos(phi), sp = std::sin(phi);
            // Distance from the y axis: largest on the outer side at phi = 0, smallest on the
            // inner side at half a turn.
            const float reach = ring_radius + tube_radius * cp;
            mesh.positions.emplace_back(reach * ca, tube_radius * sp, reach * sa);
            mesh.normals.emplace_back(ca * cp, sp, sa * cp);
            mesh.uv0.emplace_back(a * ring_radius * kUvPerYardOfArc, f);
        }
    }
    mesh.indices.reserve(static_cast<std::size_t>(6) * n * m);
    for (std::uint32_t i = 0; i < n; ++i) {
        for (std::uint32_t j = 0; j < m; ++j) {
            // e is a vertex on this cross-section and g its counterpart on the next. With m = 8, i
            // = 1 and j = 2, e is 11 and g is 20, giving {11, 12, 20} and {12, 21, 20},
            // counter-clockwise from outside for a positive sweep.
            const std::uint32_t e = (m + 1) * i + j, g = (m + 1) * (i + 1) + j;
            mesh.indices.insert(mesh.indices.end(), {e, e + 1, g, e + 1, g + 1, g});
        }
    }
    return mesh;
}

MeshPair build_ring_meshes(engine::Assets<engine::Mesh>& meshes, float ring_radius) {
    engine::Mesh body =
        torus_mesh(ring_radius, kRingTube, kTwoPi, kRingSegments, kRingTubeSegments);
    engine::Mesh shell =
        torus_mesh(ring_radius, kRingShellTube, kTwoPi, kRingSegments, kRingTubeSegments);
    return {meshes.add(std::move(body)), meshes.add(std::move(shell))};
}

// Spawns a part under parent with two children, body and shell, and returns the part, so moving it
// carries both along. The part has no mesh of its own.
engine::Entity spawn_outlined_part(engine::Commands& commands, engine::Entity parent,
                                   const engine::Handle<engine::Mesh>& body,
                                   const std::optional<engine::Handle<engine::Mesh>>& shell,
                                   float shell_scale,
                                   const engine::Handle<toon::ToonMaterial>& material,
                                   const engine::Handle<engine::StandardMaterial>& outline,
                                   const engine::Transform& transform) {
    const engine::Entity part =
        commands.spawn(transform, engine::Visibility::Inherited).set_parent(parent).id();
    commands.spawn(engine::Mesh3d{body}, engine::MeshMaterial3d<toon::ToonMaterial>{material})
        .set_parent(part);
    // A given shell is already larger, so it stays unscaled and shell_scale is ignored. Otherwise
    // the body's mesh is reused and scaled about its own origin, so the outline thickens with
    // distance: at 1.05, a point 2 yards out moves by 0.1.
    const engine::Transform shell_transform =
        shell ? engine::Transform{} : engine::Transform::from_scale(glm::vec3(shell_scale));
    commands
        .spawn(engine::Mesh3d{shell ? *shell : body},
               engine::MeshMaterial3d<engine::StandardMaterial>{outline}, engine::NotShadowCaster{},
               shell_transform)
        .set_parent(part);
    return part;
}

// Spawns a single unlit cone without shell or parent. Each call adds its own mesh and material to
// the stores, so repeated props share nothing.
void spawn_cone_prop(ConePropContext& ctx, float radius, float height, engine::Color colour,
                     float lift) {
    engine::Handle<engine::Mesh> mesh =
        ctx.meshes.add(engine::cone_mesh(radius, height, kConeSides));
    engine::StandardMaterial base;
    base.base_color = colour;
    base.unlit = true;
    base.fog_enabled = false;
    engine::Handle<toon::ToonMaterial> material =
        ctx.materials.add(toon_with(base, kConeBrightness));
    ctx.commands.spawn(engine::Mesh3d{std::move(mesh)},
                       engine::MeshMaterial3d<toon::ToonMaterial>{material},
                       engine::Transform::from_translation(ctx.base + glm::vec3(0.0f, lift, 0.0f)),
                       view::GameScene{}, engine::NotShadowCaster{});
}

engine::Handle<toon::ToonMaterial> make_toon_material(engine::Assets<toon::ToonMaterial>& materials,
                                                      engine::Handle<engine::Image> texture,
                                                      float u_scale, float v_scale) {
    engine::StandardMaterial base = toon_surface();
    base.base_color = engine::Color::white();
    base.base_color_texture = std::move(texture);
    // The scale multiplies the mesh's texture coordinates: with u_scale 4, a u running from 0 to 1
    // spans four widths of the texture.
    base.uv_transform.scale = {u_scale, v_scale};
    return materials.add(toon_with(std::move(base), 1.0f));
}

// Same surface values as make_toon_material, but the colour comes from the argument and no texture
// is set.
engine::Handle<toon::ToonMaterial> make_plain_toon_material(
    engine::Assets<toon::ToonMaterial>& materials, engine::Color colour) {
    engine::StandardMaterial base = toon_surface();
    base.base_color = colour;
    return materials.add(toon_with(std::move(base), 1.0f));
}

}  // namespace veltrock::mesh_builders

namespace veltrock::view {

// Unlike spawn_outlined_part, this makes a root without a parent, and the shell mesh is required
// and used at its own size. Only the root carries GameScene; the two children are tied to it
// through the hierarchy alone.
engine::Entity spawn_outlined_mesh(engine::Commands& commands, engine::Handle<engine::Mesh> body,
                                   engine::Handle<engine::Mesh> shell,
                                   const engine::Handle<toon::ToonMaterial>& material,
                                   const engine::Handle<engine::StandardMaterial>& outline,
                                   const engine::Transform& transform) {
    const engine::Entity root =
        commands.spawn(transform, engine::Visibility::Inherited, GameScene{}).id();
    commands
        .spawn(engine::Mesh3d{std::move(body)},
               engine::MeshMaterial3d<toon::ToonMaterial>{material})
        .set_parent(root);
    commands
        .spawn(engine::Mesh3d{std::move(shell)},
               engine::MeshMaterial3d<engine::StandardMaterial>{outline}, engine::NotShadowCaster{})
        .set_parent(root);
    return root;
}

}  // namespace veltrock::view

namespace veltrock::mountain_view {

// Forwards to the view version with the outline taken first, and drops the returned entity, so
// callers get no handle to the object.
void spawn_outlined_mesh(const engine::Handle<engine::StandardMaterial>& outline,
                         engine::Commands& commands, engine::Handle<engine::Mesh> body,
                         engine::Handle<engine::Mesh> shell,
                         const engine::Handle<toon::ToonMaterial>& material,
                         const engine::Transform& transform) {
    (void)view::spawn_outlined_mesh(commands, std::move(body), std::move(shell), material, outline,
                                    transform);
}

}  // namespace veltrock::mountain_view
