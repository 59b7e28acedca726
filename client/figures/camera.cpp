/*
 * Turns mouse input into an orbit around the local climber and places the one 3-D camera from it.
 * In Update, grab_cursor decides whether the mouse is captured, then mouse_look changes the angles
 * and zoom and hands the angles to the local controls. Later in the frame follow_camera picks one
 * of three views: the fixed one, the backdrop orbit or the follow orbit. OrbitCam carries the
 * state between these systems, and the free functions compute eyes and transforms from plain
 * values.
 */
#include "client/figures/camera.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "client/figures/overlays.h"
#include "client/session/controls.h"
#include "client/session/engine_names.h"
#include "client/session/interpolation.h"
#include "client/session/session_tick.h"
#include "client/world/view.h"
#include "engine/app.h"
#include "engine/color.h"
#include "engine/input.h"
#include "engine/render_plugin.h"
#include "engine/render_types.h"
#include "engine/system.h"
#include "engine/time.h"
#include "engine/window.h"
#include "sim/items.h"
#include "sim/sim.h"
#include "sim/terrain.h"

namespace veltrock::camera {

using session::LocalControls;
using session::Session;
using view::MainCamera;

namespace {

// Per second, as an exponential rate: the remaining gap shrinks to 1/e in 1/12 s.
constexpr float kFocusRate = 12.0f;
constexpr float kFocusHeightGain = 1.5f;
// The two factors are not exact inverses: one step in and one out leaves 0.99 of the distance.
constexpr float kZoomIn = 0.9f;
constexpr float kZoomOut = 1.1f;

bool finite(glm::vec3 v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Writes the camera's transform; a degenerate view keeps the last one.
void place(Transform& camera, glm::vec3 eye, glm::vec3 target) {
    if (const auto t = camera_transform(eye, target)) camera = *t;
}

// held_item is an index into the sim's item list, so it is range-checked before use; no avatar,
// empty hands or an index past the end all count as no rope.
bool holds_rope_item(const Session& session) {
    const auto avatar = session.sim.avatars.find(session.local_player);
    if (avatar == session.sim.avatars.end() || !avatar->second.held_item) return false;
    const std::uint64_t index = *avatar->second.held_item;
    return index < session.sim.items.size() && session.sim.items[index].kind == sim::ItemKind::Rope;
}

bool menu_open(const engine::World& world) {
    const auto* menu = world.get_resource<menu::MenuOpen>();
    return menu && menu->value;
}

bool list_open(const engine::World& world) {
    const auto* list = world.get_resource<players::ListOpen>();
    return list && list->value;
}

// The freeing conditions in order, then a left click, else the current state.
bool wanted_grab(const engine::World& world, const engine::Window& window, bool grabbed) {
    const auto* keys = world.get_resource<engine::ButtonInput<engine::KeyCode>>();
    const auto* mouse = world.get_resource<engine::ButtonInput<engine::MouseButton>>();
    // These tests come before the click, so a click made in the menu or the list cannot capture
    // the cursor, and Escape wins over a click in the same frame.
    if (menu_open(world) || list_open(world) || !world.has_resource<Session>()) return false;
    if (keys && keys->just_pressed(engine::KeyCode::Escape)) return false;
    if (!window.focused) return false;
    if (mouse && mouse->just_pressed(engine::MouseButton::Left)) return true;
    return grabbed;
}

void set_grab(engine::Window& window, bool grab) {
    window.cursor.grab_mode = grab ? engine::CursorGrabMode::Locked : engine::CursorGrabMode::None;
    window.cursor.visible = !grab;
    // Runs on release only, so the freed cursor reappears in the middle of the window.
    if (!grab) window.set_cursor_position(window.logical_size / 2.0f);
}

void apply_wheel(const engine::World& world, OrbitCam& orbit, LocalControls& controls) {
    // Without this return a resting wheel would fall through to kZoomIn below and creep closer
    // every frame.
    if (controls.wheel == 0.0f) return;
    const Session* session = world.get_resource<Session>();
    if (session && holds_rope_item(*session)) {
        // With a rope in hand the wheel switches the mode instead of zooming; direction and amount
        // do not matter, one toggle per call.
        controls.hook_mode = controls.hook_mode ? 0 : 1;
        return;
    }
    const float factor = controls.wheel < 0.0f ? kZoomOut : kZoomIn;
    // From 10 a step gives 9 or 11, and 39 * 1.1 = 42.9 is held at 40. fmax drops a NaN operand,
    // so a NaN distance becomes kMinDistance.
    orbit.distance = std::fmin(std::fmax(orbit.distance * factor, kMinDistance), kMaxDistance);
}

// The follow orbit; false when the local climber has no pose (camera and focus keep theirs).
bool follow_orbit(const Session& session, OrbitCam& orbit, float dt, Transform& camera) {
    const auto pose = session::interpolated_player(session, session.local_player);
    if (!pose) return false;
    const glm::vec3 body{pose->position.x, pose->position.y, pose->position.z};
    // The eye orbits the smoothed focus rather than the body, so the focus has to move first.
    orbit.focus = smoothed_focus(orbit.focus, body, dt);
    const glm::vec3 eye = orbit_eye(session.sim, orbit.focus, orbit.yaw, orbit.pitch,
                                    orbit.distance);
    place(camera, eye, orbit.focus);
    return true;
}

}  // namespace

glm::vec3 backdrop_eye(float elapsed) {
    // Circles kBackdropTarget at radius 72 and 30 above it, starting at 0.6 rad; at 0.04 rad/s a
    // full turn takes about 157 s.
    const float a = 0.6f + 0.04f * elapsed;
    return {22.0f + 72.0f * std::cos(a), 33.0f, -8.0f + 72.0f * std::sin(a)};
}

glm::vec3 smoothed_focus(glm::vec3 focus, glm::vec3 body, float dt) {
    // The exponential form makes the x and z smoothing independent of frame rate: two frames of dt
    // / 2 close the same share of a gap as one of dt. At dt = 1/60, w is about 0.18.
    const float w = 1.0f - std::exp(-kFocusRate * dt);
    // Height catches up 1.5 times as fast. The cap prevents overshoot on long frames, where w
    // exceeds 2/3 (dt above about 0.092 s).
    const float wy = std::min(kFocusHeightGain * w, 1.0f);
    focus.x += (body.x - focus.x) * w;
    focus.z += (body.z - focus.z) * w;
    focus.y += wy * ((body.y + kFocusLift) - focus.y);
    return focus;
}

glm::vec3 orbit_direction(float yaw, float pitch) {
    const float flat = std::cos(pitch);
    return {std::sin(yaw) * flat, std::sin(pitch), std::cos(yaw) * flat};
}

glm::vec3 orbit_eye(const sim::Sim& sim, glm::vec3 focus, float yaw, float pitch,
                    float distance) {
    const glm::vec3 dir = orbit_direction(yaw, pitch);
    float d = distance;
    // Cast from the focus outwards along a unit direction, so toi compares directly with the orbit
    // distance.
    const sim::RayToi hit = sim.ray_toi({focus.x, focus.y, focus.z}, {dir.x, dir.y, dir.z},
                                        distance, sim::Solidity::Solid);
    // At distance 10 a hit at 6 gives 5.65, and a hit at 0.5 gives the floor 0.3. The outer min
    // keeps a requested distance below that floor from being pushed outwards.
    if (hit.found) d = std::min(distance, std::max(hit.toi - kPullInMargin, kMinPullIn));
    glm::vec3 eye = focus + dir * d;
    // Without terrain the ground is the plane y = 0. The lift changes only y, so the final view
    // can be flatter than pitch asks: focus height 1.4, distance 10 and pitch -0.75 put the eye
    // near -5.4, raised here to 0.4.
    const float ground =
        sim.terrain ? sim.terrain->height_at(eye.x, eye.z) + kGroundClearance : kGroundClearance;
    if (!std::isnan(ground)) eye.y = std::max(eye.y, ground);
    return eye;
}

std::optional<Transform> camera_transform(glm::vec3 eye, glm::vec3 target) {
    // Coinciding points would make normalize divide by zero and fill the transform with NaN.
    if (!finite(eye) || !finite(target) || eye == target) return std::nullopt;
    const glm::vec3 view = glm::normalize(target - eye);
    // An up vector parallel to the view leaves the camera's roll undefined, hence another axis for
    // straight up or down.
    const bool vertical = std::abs(view.x) < 1e-6f && std::abs(view.z) < 1e-6f;
    const glm::vec3 up = vertical ? glm::vec3(0.0f, 0.0f, -1.0f) : glm::vec3(0.0f, 1.0f, 0.0f);
    return Transform::from_translation(eye).looking_at(target, up);
}

void spawn_camera(SystemContext& ctx) {
    engine::Camera3d camera;
    camera.projection = engine::PerspectiveProjection{kFovY, kNear, kFar};
    const engine::DistanceFog fog{engine::Color::srgb_u8(0xcf, 0xe6, 0xea), kFogStart, kFogEnd};
    // The dereference relies on kSpawnEye and kSpawnTarget being finite and distinct; keep that
    // when changing them.
    ctx.commands().spawn(camera, *camera_transform(kSpawnEye, kSpawnTarget), fog, MainCamera{});
}

void follow_camera(SystemContext& ctx) {
    engine::World& world = ctx.world();
    OrbitCam* orbit = world.get_resource_mut<OrbitCam>();
    // The marker as a query term rather than a with() filter: no filter list to allocate.
    auto camera = ctx.query<const Transform, const MainCamera>().single();
    if (!orbit || !camera) return;
    Transform& transform = *world.get_mut<Transform>(std::get<0>(*camera));
    const FixedCam* fixed = world.get_resource<FixedCam>();
    // Tested before the session, so the fixed view works without one. Neither it nor the backdrop
    // touches orbit->focus, so the follow orbit resumes gliding from its last focus.
    if (fixed && fixed->on) return place(transform, fixed->eye, fixed->target);
    const Session* session = world.get_resource<Session>();
    if (!session) return;
    const engine::Time& time = world.resource<engine::Time>();
    if (session->backdrop)
        return place(transform, backdrop_eye(time.elapsed_secs()), kBackdropTarget);
    follow_orbit(*session, *orbit, time.delta_secs(), transform);
}

void grab_cursor(SystemContext& ctx) {
    engine::World& world = ctx.world();
    OrbitCam& orbit = world.resource_mut<OrbitCam>();
    if (engine::Window* window = world.get_resource_mut<engine::Window>()) {
        const bool grab = wanted_grab(world, *window, orbit.grabbed);
        // Acting on changes alone keeps set_grab from recentring a free cursor every frame.
        if (grab != orbit.grabbed) {
            orbit.grabbed = grab;
            set_grab(*window, grab);
        }
    } else {
        orbit.grabbed = false;
    }
    // Set with or without a window, so scripted controls stay live when nothing can be grabbed.
    if (auto* controls = world.get_resource_mut<LocalControls>())
        controls->active = orbit.grabbed || controls->scripted;
}

void mouse_look(SystemContext& ctx) {
    engine::World& world = ctx.world();
    OrbitCam& orbit = world.resource_mut<OrbitCam>();
    LocalControls* controls = world.get_resource_mut<LocalControls>();
    if (orbit.grabbed) {
        const auto* motion = world.get_resource<engine::AccumulatedMouseMotion>();
        const glm::vec2 delta = motion ? motion->delta : glm::vec2(0.0f);
        // Yaw is left unwrapped, as it is only used through sine and cosine here; 100 units of
        // motion turn it by 0.24 rad.
        orbit.yaw -= delta.x * kLookSensitivity;
        orbit.pitch =
            std::fmin(std::fmax(orbit.pitch + delta.y * kLookSensitivity, kMinPitch), kMaxPitch);
        if (controls) apply_wheel(world, orbit, *controls);
    }
    if (!controls) return;
    // Copied even while the cursor is free, so angles written to OrbitCam by a script reach the
    // controls too.
    controls->yaw = orbit.yaw;
    controls->pitch = orbit.pitch;
}

void CameraPlugin::build(engine::App& app) const {
    // An OrbitCam inserted earlier keeps its values; grab_cursor and mouse_look fetch the resource
    // unconditionally, so one must exist.
    if (!app.world().has_resource<OrbitCam>()) app.insert_resource(OrbitCam{});
    app.add_systems(engine::Stage::Startup, VELTROCK_SYSTEM(spawn_camera));
    // This slot lets the session step use the angles from this frame's mouse motion.
    app.add_systems(engine::Stage::Update,
                    engine::chain(VELTROCK_SYSTEM(grab_cursor), VELTROCK_SYSTEM(mouse_look))
                        .after<session::ControlsSet>()
                        .before<session::SessionSet>());
    // Running after the session step lets the orbit follow this frame's pose, and transform
    // propagation then picks up the new placement in the same frame.
    app.add_systems(engine::Stage::PostUpdate,
                    VELTROCK_SYSTEM(follow_camera)
                        .in_set<CameraSet>()
                        .after<session::SessionSet>()
                        .before<view::WorldViewSet>()
                        .before<engine::TransformSystems>());
}

}  // namespace veltrock::camera
