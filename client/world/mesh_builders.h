// Geometry and spawning shared by the world view, the mountain view, the props and the figures:
// the generated-mesh record and its conversion, boxes, tori, outlined objects (a toon body plus a
// slightly larger shell drawn with an outline material that casts no shadow), the campfire cone
// and the toon material of a painted texture. Game thread; lengths in yards, angles in radians;
// spawns are queued on the caller's command queue.
#pragma once

#include <cstdint>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <optional>
#include <vector>

#include "client/world/toon.h"
#include "engine/commands.h"
#include "engine/mesh.h"
#include "engine/transform.h"

namespace veltrock::mesh_builders {

// A generated mesh before it becomes an engine mesh. `uvs` and `colors` (linear RGBA) are empty
// or one per position; indices form triangles counter-clockwise seen from the front.
struct MeshParts {
    std::vector<glm::vec3> positions;
    std::vector<glm::vec3> normals;
    std::vector<glm::vec2> uvs;
    std::vector<glm::vec4> colors;
    std::vector<std::uint32_t> indices;
};

// The engine mesh of `parts` with `origin` subtracted from every position (placed later by a
// transform); texture coordinates and colours only where the parts have them. The first takes
// the parts' storage over; the second makes one exact-size copy and leaves the parts as they are.
engine::Mesh mesh_from_parts(MeshParts&& parts, glm::vec3 origin);
engine::Mesh mesh_from_parts(const MeshParts& parts, glm::vec3 origin);

// A body mesh and its outline shell, both in the mesh store.
struct MeshPair {
    engine::Handle<engine::Mesh> body;
    engine::Handle<engine::Mesh> shell;
};

// Texture coordinates of a box's faces.
enum class BoxUv : std::uint8_t {
    PerFace,  // each face shows the whole texture once, upright
    World,    // yards from the face centre, so a repeating texture keeps its scale
};

// A box of full edge lengths centred on the origin, and its shell 0.09 larger on every side.
MeshPair build_box_mesh(engine::Assets<engine::Mesh>& meshes, float size_x, float size_y,
                        float size_z, BoxUv uv);

// A torus around the y axis in the x-z plane, its arc from +x towards +z over `sweep`; u runs
// 6 per yard of arc, v once around the tube; seam vertices are doubled. At least one segment
// each way.
engine::Mesh torus_mesh(float ring_radius, float tube_radius, float sweep,
                        std::uint32_t ring_segments, std::uint32_t tube_segments);

// A rope-coil ring (tube 0.05, 36 x 8 segments) and its shell (tube 0.072).
MeshPair build_ring_meshes(engine::Assets<engine::Mesh>& meshes, float ring_radius);

// Below `parent`: a part with the transform and inherited visibility, holding the toon body and
// the outline shell, which casts no shadow: `shell` at scale 1 when given, else the body mesh
// again at the uniform `shell_scale`. Handles are cloned. Returns the part.
engine::Entity spawn_outlined_part(engine::Commands& commands, engine::Entity parent,
                                   const engine::Handle<engine::Mesh>& body,
                                   const std::optional<engine::Handle<engine::Mesh>>& shell,
                                   float shell_scale,
                                   const engine::Handle<toon::ToonMaterial>& material,
                                   const engine::Handle<engine::StandardMaterial>& outline,
                                   const engine::Transform& transform);

struct ConePropContext {
    engine::Assets<engine::Mesh>& meshes;
    engine::Commands& commands;
    engine::Assets<toon::ToonMaterial>& materials;
    glm::vec3 base;
};

// An unlit toon cone (brightness 1.6, 32 sides, tip up) standing `lift` above the base, marked
// `view::GameScene`, casting no shadow, without a shell.
void spawn_cone_prop(ConePropContext& ctx, float radius, float height, engine::Color colour,
                     float lift);

// The toon material of a painted texture repeated `u_scale` x `v_scale` times: white base,
// roughness 0.9, reflectance 0.1, brightness 1, the material's own fog off.
engine::Handle<toon::ToonMaterial> make_toon_material(engine::Assets<toon::ToonMaterial>& materials,
                                                      engine::Handle<engine::Image> texture,
                                                      float u_scale, float v_scale);

// A toon material of one colour (given as an engine colour) with the same settings, no texture.
engine::Handle<toon::ToonMaterial> make_plain_toon_material(
    engine::Assets<toon::ToonMaterial>& materials, engine::Color colour);

}  // namespace veltrock::mesh_builders

namespace veltrock::view {

// A root marked `GameScene` with the transform and inherited visibility, and at its origin the
// toon body and the shell (outline material, no shadow). The meshes are moved in, the materials
// cloned. Returns the root.
engine::Entity spawn_outlined_mesh(engine::Commands& commands, engine::Handle<engine::Mesh> body,
                                   engine::Handle<engine::Mesh> shell,
                                   const engine::Handle<toon::ToonMaterial>& material,
                                   const engine::Handle<engine::StandardMaterial>& outline,
                                   const engine::Transform& transform);

}  // namespace veltrock::view

namespace veltrock::mountain_view {

// The same as `view::spawn_outlined_mesh`, in the mountain view's argument order.
void spawn_outlined_mesh(const engine::Handle<engine::StandardMaterial>& outline,
                         engine::Commands& commands, engine::Handle<engine::Mesh> body,
                         engine::Handle<engine::Mesh> shell,
                         const engine::Handle<toon::ToonMaterial>& material,
                         const engine::Transform& transform);

}  // namespace veltrock::mountain_view
