// The one 3-D camera and what steers it: the orbit state the mouse writes, the fixed camera of
// scripted runs, and the systems that spawn and place the camera (marked view::MainCamera) and
// grab the cursor. Game thread only; the session is read, never written.
#pragma once

#include <cstdint>
#include <optional>

#include <glm/vec3.hpp>

#include "client/session/session.h"
#include "engine/transform.h"

namespace veltrock::engine {
class App;
class SystemContext;
}  // namespace veltrock::engine

namespace veltrock::sim {
struct Sim;
}  // namespace veltrock::sim

namespace veltrock::camera {

// The follow orbit: the eye lies in direction (sin yaw, cos yaw) from `focus`, `pitch` above it.
// The mouse look writes the angles and `distance`, the cursor grab `grabbed`, the follow camera
// `focus`; a script may set yaw, pitch and distance to anything.
struct OrbitCam {
    float yaw = 0.0f;
    float pitch = 0.32f;
    float distance = 10.0f;
    glm::vec3 focus{0.0f, 1.4f, 0.0f};
    bool grabbed = false;
};

// The camera of scripted runs; absent and off mean the same.
struct FixedCam {
    bool on = false;
    glm::vec3 eye{0.0f};
    glm::vec3 target{0.0f};
};

inline constexpr float kFovY = 1.0471976f;  // pi / 3
inline constexpr float kNear = 0.1f;
inline constexpr float kFar = 8000.0f;
inline constexpr glm::vec3 kSpawnEye{0.0f, 5.0f, 10.0f};
inline constexpr glm::vec3 kSpawnTarget{0.0f, 1.0f, 0.0f};
inline constexpr float kFogStart = 90.0f;
inline constexpr float kFogEnd = 260.0f;
// The focus aims this far above the climber's body position.
inline constexpr float kFocusLift = 1.4f;
// The eye stays this far in front of what blocks the view, and at least this far from the focus.
inline constexpr float kPullInMargin = 0.35f;
inline constexpr float kMinPullIn = 0.3f;
// The eye never sinks closer than this to the ground under it.
inline constexpr float kGroundClearance = 0.4f;
inline constexpr float kLookSensitivity = 0.0024f;
inline constexpr float kMinPitch = -0.75f;
inline constexpr float kMaxPitch = 1.45f;
inline constexpr float kMinDistance = 4.0f;
inline constexpr float kMaxDistance = 40.0f;

// The backdrop orbit's eye at `elapsed` seconds of game clock, and the point it looks at.
glm::vec3 backdrop_eye(float elapsed);
inline constexpr glm::vec3 kBackdropTarget{22.0f, 3.0f, -8.0f};
// The focus moved towards `body` (the climber's position) over a frame of `dt` seconds.
glm::vec3 smoothed_focus(glm::vec3 focus, glm::vec3 body, float dt);
// The unit direction from the focus to the eye.
glm::vec3 orbit_direction(float yaw, float pitch);
// The orbit's eye over `sim`: pulled in before level geometry or terrain on the view line, and
// kept above the ground.
glm::vec3 orbit_eye(const sim::Sim& sim, glm::vec3 focus, float yaw, float pitch, float distance);
// The camera transform at `eye` looking at `target`, up +y (-z for a view straight along y);
// none when the two coincide or either is not finite.
std::optional<engine::Transform> camera_transform(glm::vec3 eye, glm::vec3 target);

// Startup: the main camera at its spawn transform.
void spawn_camera(engine::SystemContext& ctx);
// PostUpdate: the main camera placed by the fixed camera, the backdrop orbit or the follow orbit.
void follow_camera(engine::SystemContext& ctx);
// Update: grabs the cursor on a click while playing, frees it when something takes the mouse;
// sets whether the local controls are live.
void grab_cursor(engine::SystemContext& ctx);
// Update: mouse motion into yaw and pitch, the wheel into zoom or the hook mode; yaw and pitch
// copied into the local controls.
void mouse_look(engine::SystemContext& ctx);

// The post-update set holding follow_camera: after SessionSet, before WorldViewSet and transform
// propagation. What draws through this frame's camera orders itself after it.
struct CameraSet {};

// OrbitCam, the camera at start-up, the cursor chain between the controls and the session step,
// and the follow camera before transform propagation.
struct CameraPlugin {
    void build(engine::App& app) const;
};

}  // namespace veltrock::camera
