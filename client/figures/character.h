// The climbers' figures: the meshes and plain materials every figure shares (`CharacterAssets`,
// built once at start-up) and the builders they come from; each climber's figure (a tree of
// outlined toon parts below a root), posed every frame from the session with what it holds.
// Game thread only; the session is read, never written. World units (yards), radians; a
// figure's frame has +y up and +z to the climber's front; left is -x. A profile is (r, y)
// points from the bottom of a shape to its top, r from the y axis.
#pragma once

#include <cstdint>
#include <glm/gtc/quaternion.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <vector>

#include "client/world/toon.h"
#include "engine/asset.h"
#include "engine/commands.h"
#include "engine/entity.h"
#include "engine/material.h"
#include "engine/mesh.h"
#include "engine/transform.h"
#include "engine/world.h"
#include "sim/avatar.h"
#include "sim/physics.h"

namespace veltrock::engine {
class App;
class SystemContext;
}  // namespace veltrock::engine

namespace veltrock::session {
class Session;
}  // namespace veltrock::session

namespace veltrock::sim {
struct Avatar;
struct Sim;
}  // namespace veltrock::sim

namespace veltrock::props {
struct PropAssets;
}  // namespace veltrock::props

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

// ---- figures ----

// A rope strand a figure draws: the tube and shell meshes rebuilt in place, and the entity
// carrying both.
struct RopeStrand {
    engine::Handle<engine::Mesh> mesh;
    engine::Entity entity;
    engine::Handle<engine::Mesh> shell_mesh;
};

// On a figure's root: the parts the animation moves and the animation state.
struct Figure {
    engine::Entity left_foot, right_foot, left_eye, right_eye;
    glm::quat tilt{1.0f, 0.0f, 0.0f, 0.0f};
    float walk_phase = 0.0f;
    float lean = 0.0f;
    float squash = 0.0f;
    float clock = 0.0f;
    float next_blink = 0.0f;
    float blink_end = 0.0f;
    float air_time = 9.0f;
    float jump_blend = 0.0f;
    float last_vy = 0.0f;
    float grip_blend = 0.0f;
    glm::vec3 wall_point{0.0f};
    glm::vec3 wall_normal{0.0f};
    float sway_phase = 0.0f;
    float sway = 0.0f;
    bool was_grounded = false;
    engine::Entity tilt_pivot, hip_pivot, torso, left_hand, right_hand, tuft, backpack, coil, hook,
        pole;
    RopeStrand hand_strand, world_strand;
    std::uint8_t player = 0;
};

// What a climber holds.
enum class HeldKind : std::uint8_t { None, Pole, Rope };
// How a climber holds a rope: by its end, along it (climbing), or not at all.
enum class GripState : std::uint8_t { End = 0, Along = 1, None = 2 };

// The climber as the animation reads it (the landed `Avatar` mapped onto what the figures need),
// in simulation coordinates.
struct ClimberView {
    glm::vec3 position{0.0f};        // the body's translation
    glm::vec3 velocity{0.0f};        // linear, units per second
    glm::vec3 centre_of_mass{0.0f};  // world
    sim::ColliderHandle collider;
    bool grounded = false;
    bool falling = false;
    float stun = 0.0f;
    HeldKind held = HeldKind::None;
    bool hook_mode = false;
    bool swinging = false;
    float swing_angle = 0.0f;
    float swing_charge = 0.0f;
    GripState grip = GripState::None;
    float grip_progress = 1.0f;
    float grip_settle = 0.0f;
    std::uint64_t grip_rope = 0;
    bool climbing = false;
    float pull_amount = 0.0f;
    float throw_charge = 0.0f;
    sim::TrunkState trunk_state = sim::TrunkState::None;
    std::uint64_t trunk_column = 0;
    float trunk_angle = 0.0f;
    float trunk_cycle = 0.0f;
    float trunk_time = 0.0f;
    float trunk_slide = 0.0f;
    bool ledge = false;
    float ledge_time = 0.0f;
    float ledge_top = 0.0f;
    sim::PoleRideState pole_ride = sim::PoleRideState::None;  // planted or ridden: on the pole
    glm::vec3 pole_base{0.0f};
    float pole_lowering = 0.0f;
    bool pole_leap = false;  // event 23 in the latest tick
};

// The one mapping of a climber of `sim` onto the animation's fields.
ClimberView climber_view(const sim::Avatar& avatar, const sim::Sim& sim);

// The shell of a scaled part stands out by this much on every axis.
inline constexpr float kScaledShellGrowth = 0.03f;
inline constexpr float kHandStrandRadius = 0.035f;
inline constexpr float kWorldStrandRadius = 0.04f;
inline constexpr float kStrandShellGrowth = 0.02f;
inline constexpr std::uint32_t kStrandSubdivisions = 4;

// Below `parent`: a pivot at `transform` holding the body (toon) and its shell (no shadow).
engine::Entity spawn_part(engine::Commands& commands, engine::Entity parent,
                          const ShelledMesh& mesh,
                          const engine::Handle<toon::ToonMaterial>& material,
                          const engine::Handle<engine::StandardMaterial>& shell,
                          const engine::Transform& transform);
// The same with one unit mesh: the body scaled `size`, the shell `size` + 0.03 on each axis.
engine::Entity spawn_scaled_part(engine::Commands& commands, engine::Entity parent,
                                 const engine::Handle<engine::Mesh>& mesh, glm::vec3 size,
                                 const engine::Handle<toon::ToonMaterial>& material,
                                 const engine::Handle<engine::StandardMaterial>& shell,
                                 const engine::Transform& transform);
// Below `parent`, hidden: a strand with two placeholder tubes (rope material, shell material).
RopeStrand spawn_rope_strand(engine::Commands& commands, engine::Entity parent,
                             engine::Assets<engine::Mesh>& meshes, const props::PropAssets& props,
                             const engine::Handle<engine::StandardMaterial>& shell);

// The quaternion of Euler angles applied X, then Y, then Z: RotX(a) RotY(b) RotZ(c).
glm::quat euler_xyz(float a, float b, float c);
// The shortest turn of +z onto the unit vector n (identity when n.z > 0.99999976).
glm::quat face_alignment(glm::vec3 n);

// PostUpdate: a figure for every climber without one (ascending ids); never despawns.
void spawn_figures(engine::SystemContext& ctx);
// Poses every figure from `session` over a frame of `dt` seconds; nothing without a session.
void animate_figures(engine::World& world, const session::Session* session, float dt);
// PostUpdate, right after `spawn_figures`: `animate_figures` with the session and frame clock.
void run_animate_figures(engine::SystemContext& ctx);

// Startup: builds every shared mesh and material and queues `CharacterAssets`.
void setup_character_assets(engine::SystemContext& ctx);

// The shared assets at start-up; then, in PostUpdate before transform propagation, the figures
// spawned and posed in one chain.
struct CharacterPlugin {
    void build(engine::App& app) const;
};

}  // namespace veltrock::character
