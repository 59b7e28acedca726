// The climbers' figures: the meshes and plain materials every figure shares (`CharacterAssets`,
// built once at start-up) and the builders they come from. Game thread only; world units
// (yards); a profile is (r, y) points from the bottom of a shape to its top, r from the y axis.
#pragma once

#include <cstdint>
#include <glm/vec2.hpp>
#include <vector>

#include "engine/asset.h"
#include "engine/material.h"
#include "engine/mesh.h"

namespace veltrock::engine {
class App;
class SystemContext;
}  // namespace veltrock::engine

namespace veltrock::character {

// How far every outline shell stands out from its body.
inline constexpr float kShellOffset = 0.03f;
// No profile radius goes below this, so the lathe's poles stay tiny rings.
inline constexpr float kMinRadius = 0.0005f;

// A body mesh and its outline shell (the same shape grown by 0.03).
struct ShelledMesh {
    engine::Handle<engine::Mesh> mesh;
    engine::Handle<engine::Mesh> shell;
};

// The shared figure meshes and the three plain (not toon) materials; inserted once at start-up,
// read only afterwards.
struct CharacterAssets {
    engine::Handle<engine::Mesh> sphere;  // radius 1, scaled per use
    ShelledMesh body;
    ShelledMesh hair;
    ShelledMesh hand;
    ShelledMesh foot;
    ShelledMesh sideburn;
    engine::Handle<engine::Mesh> glasses_ring;
    engine::Handle<engine::Mesh> glasses_bridge;
    engine::Handle<engine::Mesh> mouth;
    engine::Handle<engine::Mesh> lip;
    engine::Handle<engine::Mesh> mouth_line;
    engine::Handle<engine::Mesh> disc;  // radius 1, scaled per use into the blush
    engine::Handle<engine::StandardMaterial> white_material;
    engine::Handle<engine::StandardMaterial> mouth_material;
    engine::Handle<engine::StandardMaterial> blush_material;
};

using Profile = std::vector<glm::vec2>;  // (r, y)

// The pear of the body: 45 points, 0.72 tall, closed by the minimum radius at both ends.
Profile body_profile();
// Every point moved 0.03 outward along the profile's normal (radially where its neighbours
// coincide), the radius kept at least the minimum.
Profile shell_offset(const Profile& profile);

struct DomeProfiles {
    Profile cap;        // 22 points: the concave underside, the rim and the dome
    Profile cap_shell;  // 19 points: the rim and the dome, offset outward
};
DomeProfiles dome_profiles();

// The profile turned about the y axis in `segments` steps: count x (segments + 1) vertices
// (the seam doubled), 2 x segments x (count - 1) triangles facing outward; positions and
// normals only. At least two points.
engine::Mesh lathe_mesh(const Profile& profile, std::uint32_t segments);

enum class FanShape : std::uint8_t {
    Full,  // the whole disc
    Half,  // the half below the x axis
};
// A flat fan of 24 triangles round the origin in the x-y plane facing +z; no texture coordinates.
engine::Mesh fan_mesh(float radius, FanShape shape);

// A capsule of radius r and cylinder length L (half-length L / 2), and its shell of radius
// r + 0.03, both added to `meshes`.
ShelledMesh build_capsule_meshes(engine::Assets<engine::Mesh>& meshes, float radius, float length);

// Startup: builds every shared mesh and material and queues `CharacterAssets`.
void setup_character_assets(engine::SystemContext& ctx);

// The shared assets at start-up.
struct CharacterPlugin {
    void build(engine::App& app) const;
};

}  // namespace veltrock::character
