// The rope view: every rope of the session drawn as a toon tube with an outline shell and the
// hook model at its head, eased between the last two ticks; the grab ring where the local
// climber's hands would take a rope; and the curve and tube builders the figures share.
// Game thread only; the session is read, never written. World units (yards), radians.
#pragma once

#include <cstdint>
#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <optional>
#include <vector>

#include "engine/asset.h"
#include "engine/entity.h"
#include "engine/mesh.h"

namespace veltrock::engine {
class App;
class SystemContext;
}  // namespace veltrock::engine

namespace veltrock::sim {
struct Rope;
struct Sim;
}  // namespace veltrock::sim

namespace veltrock::rope_view {

// A uniform Catmull-Rom curve through `points` with `subdivisions` points per segment and the
// last point appended: n (c - 1) + 1 points, the ends repeated as controls. Under three points
// (or n = 1) the input comes back as it is.
std::vector<glm::vec3> catmull_rom_points(const std::vector<glm::vec3>& points,
                                          std::uint32_t subdivisions);

// An open tube of six sides around `points`: 7 vertices a ring (the seventh repeats the first
// with v = 1), u = 6 per unit of length, 36 (N - 1) indices facing outward. Each ring's frame is
// carried from the previous ring's normal.
engine::Mesh tube_mesh(const std::vector<glm::vec3>& points, float radius);

// The shortest-arc turn of (0, -1, 0) onto the unit direction `d` (the hook's hang).
glm::quat hook_rotation(glm::vec3 d);
// The shortest-arc turn of (0, 1, 0) onto the unit direction `axis` (the ring's axis).
glm::quat ring_rotation(glm::vec3 axis);

// On the root of one rope's view. `points` are the nodes drawn last frame (world, head first),
// which carry the easing; the meshes are rebuilt behind the same handles every frame; `hook` is
// a separate top-level root.
struct RopeView {
    std::vector<glm::vec3> points;
    engine::Handle<engine::Mesh> body_mesh;
    engine::Handle<engine::Mesh> shell_mesh;
    engine::Entity hook;
    std::uint64_t rope_id = 0;
};

// Marker of the one grab ring, which lives from start-up to the end of the program.
struct GrabRing {};

inline constexpr float kEaseRate = 30.0f;      // per second
inline constexpr float kEaseDeadBand = 0.02f;  // eased at the full rate up to this distance
inline constexpr float kEaseSpan = 0.06f;      // then fading out; drawn exactly from 0.08 on
inline constexpr std::uint32_t kRopeCurveSubdivisions = 3;
inline constexpr float kRopeBodyRadius = 0.045f;
inline constexpr float kRopeShellRadius = 0.065f;
inline constexpr float kHookScale = 1.3f;
inline constexpr float kRingHalfSpan = 0.3f;  // along the rope, for the ring's axis
inline constexpr float kRingPulse = 0.12f;
inline constexpr float kRingPulseRate = 6.0f;  // radians per second

// The points a view draws this frame: `stored` (last frame's) eased towards `target` over a frame
// of `dt` seconds; a different count takes the target as it is.
std::vector<glm::vec3> eased_points(const std::vector<glm::vec3>& stored,
                                    const std::vector<glm::vec3>& target, float dt);

// The ring's axis at arc `s` of `rope` (two or more nodes): from 0.3 before to 0.3 after,
// (0, 1, 0) where the two samples coincide.
glm::vec3 ring_axis(const sim::Rope& rope, float s);

// PostUpdate: brings every rope's view up to date with the session's snapshots, creating views
// for new ropes and removing those of ropes that are gone (all of them without a session).
void update_rope_meshes(engine::SystemContext& ctx);
// Startup: the ring entity, hidden.
void spawn_grab_ring(engine::SystemContext& ctx);
// PostUpdate: the ring around the rope in the local climber's reach, or hidden.
void place_grab_ring(engine::SystemContext& ctx);

// The ring at start-up; the rope pass and the ring before transform propagation, unordered.
struct RopeViewPlugin {
    void build(engine::App& app) const;
};

}  // namespace veltrock::rope_view
