// The camera without a window: poses between ticks, the three placement modes, the cursor grab
// and mouse look frame by frame, and the plugin's order.
#include "client/figures/camera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "client/figures/overlays.h"
#include "client/session/controls.h"
#include "client/session/engine_names.h"
#include "client/session/interpolation.h"
#include "client/session/session.h"
#include "client/session/session_tick.h"
#include "client/world/view.h"
#include "engine/input.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"
#include "engine/time.h"
#include "engine/window.h"

namespace veltrock::camera {
namespace {

using session::AvatarPose;
using session::interpolated_player;
using session::LocalControls;
using session::Session;
using view::MainCamera;

constexpr float kTick = session::kTickSeconds;

// The quaternion holds the sine and cosine of half the angle, in the order x, y, z, w. Tests read
// the angle back as 2 atan2(y, w).
sim::Quat about_y(float angle) {
    return {0.0f, std::sin(angle / 2.0f), 0.0f, std::cos(angle / 2.0f)};
}

// A solo playground session, whose snapshots the test then sets by hand.
Session playground_solo() {
    // The switch is global to the process, so it is raised just around the construction. Left on,
    // it would carry over into tests that want the mountain.
    session::USE_PLAYGROUND.store(true);
    Session s = Session::solo();
    session::USE_PLAYGROUND.store(false);
    return s;
}

// Holds no avatar set up by the test; the backdrop flag is what the camera tests need from it.
Session backdrop_session() {
    Session s = Session::create(std::nullopt, 0, {}, 0, {});
    s.backdrop = true;
    return s;
}

// Clears both snapshots first, so no pose from session start or an earlier case survives. An empty
// optional leaves player 0 absent from that snapshot. The accumulator is in seconds, so kTick / 2
// means halfway between the two poses.
void set_poses(Session& s, std::optional<AvatarPose> previous, std::optional<AvatarPose> current,
               float accumulator) {
    s.previous.poses.clear();
    s.current.poses.clear();
    if (previous) s.previous.poses[0] = *previous;
    if (current) s.current.poses[0] = *current;
    s.accumulator = accumulator;
}

struct PoseCase {
    const char* name;
    float accumulator;
    float expected_x;  // between previous x = 2 and current x = 4
};

// The expected x is 2 + 2 * alpha, where alpha is accumulator / kTick held to 0..1. Half a tick
// gives 3, while -0.5 s and 0.1 s end at 2 and 4 instead of extrapolating. Equal heights must come
// back as exactly 1, with no rounding from the blend.
TEST(InterpolatedPlayer, PositionFollowsTheClampedAlpha) {
    Session s = playground_solo();
    const PoseCase cases[] = {
        {"accumulator 0 is the previous pose", 0.0f, 2.0f},
        {"negative is the previous pose", -0.5f, 2.0f},
        {"half a tick is halfway", kTick / 2.0f, 3.0f},
        {"one tick is the current pose", kTick, 4.0f},
        {"more than a tick is the current pose", 0.1f, 4.0f},
    };
    for (const PoseCase& c : cases) {
        set_poses(s, AvatarPose{{2, 1, 0}, about_y(0.0f)}, AvatarPose{{4, 1, 0}, about_y(1.0f)},
                  c.accumulator);
        const auto pose = interpolated_player(s, 0);
        ASSERT_TRUE(pose) << c.name;
        EXPECT_FLOAT_EQ(pose->position.x, c.expected_x) << c.name;
        EXPECT_EQ(pose->position.y, 1.0f) << c.name;
    }
    // At alpha 0 the position must be exact. The rotation gets a small tolerance, and a start
    // angle other than zero shows that it is the previous rotation which comes back, not the
    // identity.
    set_poses(s, AvatarPose{{2, 1, 0}, about_y(0.3f)}, AvatarPose{{4, 1, 0}, about_y(1.0f)}, 0.0f);
    const auto at_zero = interpolated_player(s, 0);
    EXPECT_EQ(at_zero->position, (sim::Vec3{2, 1, 0}));
    EXPECT_NEAR(at_zero->rotation.y, about_y(0.3f).y, 1e-6f);
    EXPECT_NEAR(at_zero->rotation.w, about_y(0.3f).w, 1e-6f);
}

// The two snapshots do not count alike. Without a previous pose the current one is returned
// unblended, whatever the accumulator says, as for a player who has just appeared. Without a
// current pose there is no result, even if a previous one exists. An id found in neither snapshot,
// here 100, gives none as well.
TEST(InterpolatedPlayer, MissingSnapshots) {
    Session s = playground_solo();
    const AvatarPose a{{1, 2, 3}, about_y(0.5f)};
    const AvatarPose b{{5, 2, 3}, about_y(1.5f)};
    set_poses(s, std::nullopt, b, kTick / 3.0f);
    EXPECT_EQ(interpolated_player(s, 0), b);
    set_poses(s, a, std::nullopt, kTick / 3.0f);
    EXPECT_FALSE(interpolated_player(s, 0));
    set_poses(s, std::nullopt, std::nullopt, 0.0f);
    EXPECT_FALSE(interpolated_player(s, 0));
    set_poses(s, a, b, kTick / 3.0f);
    EXPECT_FALSE(interpolated_player(s, 100));
}

// q and -q are the same rotation, yet a plain component blend halfway between them would cancel to
// zero. Absolute values are compared because either sign of the result is right.
TEST(InterpolatedPlayer, ShorterArcAndNoSpinBetweenQAndMinusQ) {
    Session s = playground_solo();
    const sim::Quat q = about_y(0.8f);
    const sim::Quat minus_q{-q.x, -q.y, -q.z, -q.w};
    set_poses(s, AvatarPose{{0, 0, 0}, q}, AvatarPose{{0, 0, 0}, minus_q}, kTick / 2.0f);
    const sim::Quat same = interpolated_player(s, 0)->rotation;
    EXPECT_NEAR(std::abs(same.y), std::abs(q.y), 1e-6f);
    EXPECT_NEAR(std::abs(same.w), std::abs(q.w), 1e-6f);

    // 0.1 and 0.1 + pi + 0.2 apart by more than half a turn one way: the short way goes
    // backwards through 0.1 - 0.9 = -0.8 (mod 2 pi), i.e. a half-way angle of about -0.8.
    const float from = 0.1f;
    // The angles lie pi + 0.2, about 3.34, apart, just over half a turn, so the shorter arc runs
    // the other way round and is about 2.94 long.
    const float to = from + std::numbers::pi_v<float> + 0.2f;
    set_poses(s, AvatarPose{{0, 0, 0}, about_y(from)}, AvatarPose{{0, 0, 0}, about_y(to)},
              kTick / 2.0f);
    const sim::Quat mid = interpolated_player(s, 0)->rotation;
    const float mid_angle = 2.0f * std::atan2(mid.y, mid.w);
    // Half of the shorter arc back from `from`: 0.1 - 2.94 / 2, about -1.37. Going the long way
    // would give 0.1 + 3.34 / 2, about 1.77, half a turn off.
    const float short_way = from - (2.0f * std::numbers::pi_v<float> - (to - from)) / 2.0f;
    // The remainder drops whole turns, since q and -q read back as angles 2 pi apart.
    EXPECT_NEAR(std::remainder(mid_angle - short_way, 2.0f * std::numbers::pi_v<float>), 0.0f,
                1e-4f);
}

// Reading the pose must not advance or alter the session, since several systems may ask for it
// within one frame. An accumulator off the simple fractions makes the blend do real work, and the
// results must be equal bit for bit.
TEST(InterpolatedPlayer, RepeatedCallsAreEqual) {
    Session s = playground_solo();
    set_poses(s, AvatarPose{{0, 0, 0}, about_y(0.2f)}, AvatarPose{{1, 0, 0}, about_y(2.9f)},
              kTick * 0.37f);
    const auto first = interpolated_player(s, 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(interpolated_player(s, 0), first);
}

// At time 0, (81.42 - 22) / 72 is about cos 0.6, and ten seconds later the angle is 1.0. The two
// checks together pin the start angle and the speed of the circling eye.
TEST(CameraHelpers, BackdropEyeAndDegenerateViews) {
    const glm::vec3 at0 = backdrop_eye(0.0f);
    EXPECT_NEAR(at0.x, 81.42f, 0.01f);
    EXPECT_EQ(at0.y, 33.0f);
    EXPECT_NEAR(at0.z, 32.65f, 0.01f);
    const glm::vec3 later = backdrop_eye(10.0f);
    EXPECT_NEAR(later.x, 22.0f + 72.0f * std::cos(1.0f), 1e-3f);
    // An eye on its target has no view direction, and a NaN coordinate cannot give one. Both must
    // yield no transform rather than a broken rotation.
    EXPECT_FALSE(camera_transform({1, 2, 3}, {1, 2, 3}));
    EXPECT_FALSE(camera_transform({NAN, 2, 3}, {0, 0, 0}));
    // Looking straight down runs along the y axis, where a look-at built from a cross product with
    // up has nothing to work with. A rotation must still come out, with forward at -y.
    const auto down = camera_transform({0, 10, 0}, {0, 0, 0});
    ASSERT_TRUE(down);
    const glm::vec3 forward = down->rotation * glm::vec3(0, 0, -1);
    EXPECT_NEAR(forward.y, -1.0f, 1e-5f);
}

// Each rate covers the same five seconds: 150 frames at 30 fps, 720 at 144. The focus must settle
// 1.4 above the body, at 2.0 + 1.4 = 3.4.
TEST(CameraHelpers, FocusEndsAtOnePointAtAnyFrameRateAndLandsHeightOnALongFrame) {
    const glm::vec3 body{3.0f, 2.0f, -4.0f};
    for (int fps : {30, 60, 144}) {
        glm::vec3 focus{0.0f, 1.4f, 0.0f};
        for (int i = 0; i < fps * 5; ++i) focus = smoothed_focus(focus, body, 1.0f / fps);
        EXPECT_NEAR(focus.x, 3.0f, 1e-4f) << fps;
        EXPECT_NEAR(focus.y, 3.4f, 1e-4f) << fps;
        EXPECT_NEAR(focus.z, -4.0f, 1e-4f) << fps;
    }
    // A single long frame of 0.1 s must land the height exactly on 3.4 while x is still on its
    // way. Height and ground position are therefore smoothed differently, and the height must not
    // overshoot.
    const glm::vec3 once = smoothed_focus({0.0f, 1.4f, 0.0f}, body, 0.1f);
    EXPECT_EQ(once.y, 3.4f);
    EXPECT_LT(once.x, 3.0f);
}

// The widest static box of the playground, whose +x face the wall tests look at.
sim::Aabb widest_box(const sim::Sim& sim) {
    // Width is measured along z alone. Starting from a default box means a level without boxes
    // returns that default, which the caller's size check is there to catch.
    sim::Aabb best;
    for (const sim::Aabb& b : sim.static_boxes)
        if ((b.max_z - b.min_z) > (best.max_z - best.min_z)) best = b;
    return best;
}

TEST(CameraHelpers, WallsOnTheViewLinePullTheEyeIn) {
    Session s = playground_solo();
    const sim::Aabb box = widest_box(s.sim);
    // The box must be wide enough in z for the view line through its middle to meet the +x face
    // well away from the edges.
    ASSERT_GT(box.max_z - box.min_z, 0.5f);
    const float y = (box.min_y + box.max_y) / 2.0f;
    const float z = (box.min_z + box.max_z) / 2.0f;
    const float yaw = -std::numbers::pi_v<float> / 2.0f;  // the eye towards -x
    struct WallCase {
        float gap;
        float expected;
    };
    // From 5.0 away the eye stops 0.35 short of the face, at 4.65. From 0.5 the same margin would
    // leave 0.15, but 0.3 is expected, so the eye also keeps a least distance from the focus.
    for (const WallCase c : {WallCase{0.5f, 0.3f}, WallCase{5.0f, 4.65f}}) {
        const glm::vec3 focus{box.max_x + c.gap, y, z};
        const glm::vec3 eye = orbit_eye(s.sim, focus, yaw, 0.0f, 10.0f);
        EXPECT_NEAR(glm::distance(eye, focus), c.expected, 1e-3f) << c.gap;
    }
    // Looking away from the box: nothing on the line, the full distance.
    const glm::vec3 focus{box.max_x + 0.5f, 60.0f, z};
    const glm::vec3 eye = orbit_eye(s.sim, focus, -yaw, 0.0f, 10.0f);
    EXPECT_NEAR(glm::distance(eye, focus), 10.0f, 1e-4f);
}

// Sweeps 3 places x 12 yaws x 6 pitches x 4 distances, 864 views in all, and checks that each eye
// stays the ground clearance above the terrain at its own x and z. The pitch and distance lists
// include both limits, where the eye goes lowest and farthest out.
TEST(CameraHelpers, OnTheMountainTheEyeNeverSinksUnderTheTerrain) {
    session::USE_PLAYGROUND.store(false);
    const Session s = Session::solo();
    ASSERT_TRUE(s.sim.terrain);
    const sim::Terrain& terrain = *s.sim.terrain;
    const sim::Vec3 body = s.current.poses.at(0).position;
    std::size_t pulled_in = 0;
    std::size_t views = 0;
    // Around the start and on the slopes a little way off, the focus where the camera aims.
    for (const glm::vec2 offset : {glm::vec2(0, 0), glm::vec2(25, -10), glm::vec2(-30, 40)}) {
        const float x = body.x + offset.x;
        const float z = body.z + offset.y;
        // The terrain height is looked up again at each offset, so the focus stays at the same
        // height above the slope. Keeping the start height would bury it or leave it hanging in
        // the air.
        const glm::vec3 focus{x, terrain.height_at(x, z) + 1.0f + kFocusLift, z};
        for (int yaw_step = 0; yaw_step < 12; ++yaw_step) {
            const float yaw = static_cast<float>(yaw_step) * std::numbers::pi_v<float> / 6.0f;
            for (const float pitch : {kMinPitch, -0.4f, 0.0f, 0.32f, 0.9f, kMaxPitch}) {
                for (const float distance : {kMinDistance, 10.0f, 22.0f, kMaxDistance}) {
                    const glm::vec3 eye = orbit_eye(s.sim, focus, yaw, pitch, distance);
                    ++views;
                    // Counts eyes that ended nearer than asked. The slack of 1e-3 keeps rounding
                    // from passing as a pull-in.
                    if (glm::distance(eye, focus) < distance - 1e-3f) ++pulled_in;
                    EXPECT_GE(eye.y, terrain.height_at(eye.x, eye.z) + kGroundClearance - 1e-4f)
                        << "yaw " << yaw << " pitch " << pitch << " distance " << distance;
                }
            }
        }
    }
    // Both counts guard the sweep itself: with no view pulled in, the clearance check would prove
    // little, and with all of them pulled in, the free orbit would never have been tried.
    EXPECT_GT(pulled_in, 0u) << "some views look into the mountain";
    EXPECT_LT(pulled_in, views) << "and some over it";
}

// A scripted solo run's state hashes, one per frame, with or without the camera.
std::vector<std::uint64_t> scripted_run_hashes(bool with_camera) {
    // Apart from the camera plugin, the two runs are built alike, so a difference in hashes can
    // come only from the camera.
    App app;
    app.add_plugin(CorePlugins{});
    app.add_plugin(session::ControlsPlugin{});
    app.add_plugin(session::SessionPlugin{});
    if (with_camera) app.add_plugin(CameraPlugin{});
    // A fixed step of about 1/60 s replaces the real clock. With measured frame times two runs
    // would not tick alike, and their hashes could not be compared.
    app.world().resource_mut<TimeUpdateStrategy>().fixed_step = std::chrono::nanoseconds(16'666'667);
    LocalControls& controls = app.world().resource_mut<LocalControls>();
    controls.scripted = true;
    controls.active = true;
    controls.forced_forward = 1;
    // The camera writes its own pitch into the controls. Without the same value set here, the run
    // lacking a camera would feed another pitch to the simulation.
    controls.pitch = OrbitCam{}.pitch;  // what the camera copies in every frame
    app.world().insert_resource(playground_solo());
    std::vector<std::uint64_t> hashes;
    // Bounded by ticks, not frames, so the list holds one hash per frame for as many frames as 600
    // ticks take. If the app asks to quit, the list stays short and the size check in the test
    // notices.
    while (app.world().resource<Session>().current_tick() < 600) {
        if (app.update()) break;
        hashes.push_back(app.world().resource<Session>().sim.state_hash());
    }
    return hashes;
}

TEST(CameraDeterminism, ScriptedRunHashesAlikeWithAndWithoutTheCamera) {
    const std::vector<std::uint64_t> without = scripted_run_hashes(false);
    // Without this check, two runs that quit at once would compare as equal empty lists. Reaching
    // 600 hashes also means no frame ran several ticks unobserved on average.
    EXPECT_GE(without.size(), 600u);
    EXPECT_EQ(scripted_run_hashes(true), without);
}

// An app with the core and camera plugins only. LocalControls comes from the fixture because the
// plugin that would own it is absent. SetUp already runs one frame, so the camera exists before a
// test body starts; the resources a test inserts take effect from its next frame().
class CameraApp : public ::testing::Test {
  protected:
    void SetUp() override {
        app.add_plugin(CorePlugins{});
        app.add_plugin(CameraPlugin{});
        world().resource_mut<TimeUpdateStrategy>().fixed_step =
            std::chrono::nanoseconds(16'666'667);
        world().insert_resource(LocalControls{});
        frame();
    }

    World& world() { return app.world(); }
    // The assertion leaves this helper only, not the test that called it, though the failure is
    // still recorded.
    void frame() { ASSERT_FALSE(app.update()); }
    // Returns a copy of the first match, so it has to be called again after each frame. With no
    // camera it yields a default Transform, not an error.
    Transform camera() {
        for (auto [e, t, m] : world().query<const Transform, const MainCamera>()) return t;
        return {};
    }
    OrbitCam& orbit() { return world().resource_mut<OrbitCam>(); }
    static glm::vec3 forward(const Transform& t) { return t.rotation * glm::vec3(0, 0, -1); }

    App app;
};

// With no session there is nothing to follow, so the start-up pose must survive another frame: eye
// at (0, 5, 10), looking at (0, 1, 0). The field of view, pi / 3, is 60 degrees.
TEST_F(CameraApp, SpawnsOneCameraAndKeepsItWithoutSession) {
    frame();
    std::size_t cameras = 0;
    for (auto [e, cam, m] : world().query<const Camera3d, const MainCamera>()) {
        ++cameras;
        EXPECT_FLOAT_EQ(cam.projection.fov_y, std::numbers::pi_v<float> / 3.0f);
        EXPECT_EQ(cam.projection.near, 0.1f);
        EXPECT_EQ(cam.projection.far, 8000.0f);
        const DistanceFog* fog = world().get<DistanceFog>(e);
        ASSERT_TRUE(fog);
        EXPECT_EQ(fog->start, 90.0f);
        EXPECT_EQ(fog->end, 260.0f);
    }
    EXPECT_EQ(cameras, 1u);
    const Transform t = camera();
    EXPECT_EQ(t.translation, glm::vec3(0, 5, 10));
    const glm::vec3 want = glm::normalize(glm::vec3(0, 1, 0) - glm::vec3(0, 5, 10));
    EXPECT_NEAR(glm::distance(forward(t), want), 0.0f, 1e-5f);
}

// Tries the fixed camera against both rivals in turn, first a backdrop session and then a playing
// one with a pose. The focus must keep its start value throughout. Once the fixed camera is off,
// the next frame moves the focus towards the body at (5, 0, 5), which shows that it had been held
// and not merely near its goal.
TEST_F(CameraApp, FixedCameraBeatsBackdropAndGameAndLeavesTheFocus) {
    world().insert_resource(backdrop_session());
    world().insert_resource(FixedCam{true, {1, 2, 3}, {1, 2, -3}});
    frame();
    EXPECT_EQ(camera().translation, glm::vec3(1, 2, 3));
    Session s = playground_solo();
    set_poses(s, std::nullopt, AvatarPose{{5, 0, 5}, about_y(0.0f)}, 0.0f);
    world().insert_resource(std::move(s));
    frame();
    EXPECT_EQ(camera().translation, glm::vec3(1, 2, 3));
    EXPECT_EQ(orbit().focus, glm::vec3(0.0f, 1.4f, 0.0f));
    world().resource_mut<FixedCam>().on = false;
    frame();
    EXPECT_NE(orbit().focus, glm::vec3(0.0f, 1.4f, 0.0f));
}

TEST_F(CameraApp, BackdropEyeFollowsTheGameClock) {
    world().insert_resource(backdrop_session());
    frame();
    // Read after the frame, so this is the same elapsed time the camera system saw. Reading it
    // earlier would compare against the eye one step back.
    const float t = world().resource<Time>().elapsed_secs();
    const glm::vec3 eye = camera().translation;
    EXPECT_NEAR(glm::distance(eye, backdrop_eye(t)), 0.0f, 1e-4f);
    const glm::vec3 want = glm::normalize(kBackdropTarget - eye);
    EXPECT_NEAR(glm::distance(forward(camera()), want), 0.0f, 1e-5f);
    EXPECT_EQ(orbit().focus, glm::vec3(0.0f, 1.4f, 0.0f));
}

// The session exists but player 0 is in neither snapshot. The odd focus (7, 7, 7) would shift if
// the smoothing ran at all, and the camera must stay where start-up put it.
TEST_F(CameraApp, NoPoseFreezesCameraAndFocus) {
    Session s = playground_solo();
    set_poses(s, std::nullopt, std::nullopt, 0.0f);
    world().insert_resource(std::move(s));
    orbit().focus = {7, 7, 7};
    frame();
    EXPECT_EQ(camera().translation, glm::vec3(0, 5, 10));
    EXPECT_EQ(orbit().focus, glm::vec3(7, 7, 7));
}

TEST_F(CameraApp, ClearViewPutsTheEyeAtTheFullDistance) {
    Session s = playground_solo();
    const sim::Vec3 body{0.0f, 100.0f, 0.0f};  // far above the playground's geometry
    set_poses(s, AvatarPose{body, about_y(0.0f)}, AvatarPose{body, about_y(0.0f)}, 0.0f);
    world().insert_resource(std::move(s));
    // Already 1.4 above the body, where the smoothing would bring it, so the focus stands still
    // and the distance can be checked against the default 10.
    orbit().focus = {0.0f, 101.4f, 0.0f};
    orbit().yaw = 0.5f;
    orbit().pitch = 0.2f;
    frame();
    const glm::vec3 eye = camera().translation;
    EXPECT_NEAR(glm::distance(eye, orbit().focus), 10.0f, 1e-4f);
    EXPECT_NEAR(glm::distance(glm::normalize(eye - orbit().focus), orbit_direction(0.5f, 0.2f)),
                0.0f, 1e-5f);
    // A clear view must leave the stored distance alone too, not just put the eye in the right
    // place.
    EXPECT_EQ(orbit().distance, 10.0f);
}

// A body at -1.4 has its focus at 0, where it starts here, so nothing glides during the frame. A
// pitch of -0.75 swings the eye below the focus, and the level has no terrain to hold it up, so
// the limit of 0.4 must come from the flat ground rule.
TEST_F(CameraApp, EyeNeverBelowTheGroundClearanceOnALevelWithoutTerrain) {
    Session s = playground_solo();
    set_poses(s, std::nullopt, AvatarPose{{30.0f, -1.4f, 30.0f}, about_y(0.0f)}, 0.0f);
    world().insert_resource(std::move(s));
    orbit().focus = {30.0f, 0.0f, 30.0f};
    orbit().pitch = -0.75f;
    frame();
    EXPECT_GE(camera().translation.y, 0.4f);
}

// The camera systems expect exactly one main camera. With two, neither may move, although the
// fixed camera asks for (1, 2, 3).
TEST_F(CameraApp, TwoMainCamerasChangeNothing) {
    world().insert_resource(FixedCam{true, {1, 2, 3}, {0, 0, 0}});
    const Entity second = world().spawn(Transform::from_xyz(9, 9, 9), MainCamera{});
    frame();
    EXPECT_EQ(world().get<Transform>(second)->translation, glm::vec3(9, 9, 9));
    for (auto [e, t, m] : world().query<const Transform, const MainCamera>())
        if (e != second) {
            EXPECT_EQ(t.translation, glm::vec3(0, 5, 10));
        }
}

// One frame of the cursor table: what is set before the frame, and what must follow.
struct GrabFrame {
    const char* name;
    bool menu_open = false;
    bool list_open = false;
    bool session = true;
    bool escape = false;
    bool focused = true;
    bool click = false;
    bool expect_grabbed = false;
};

// Adds by hand the input, menu and window resources that other plugins would supply. The base
// SetUp comes first, so its frame still runs without a window or session. The 800 x 600 window
// puts the centre at (400, 300), where a freed cursor is expected.
class CursorApp : public CameraApp {
  protected:
    void SetUp() override {
        CameraApp::SetUp();
        world().insert_resource(ButtonInput<KeyCode>{});
        world().insert_resource(ButtonInput<MouseButton>{});
        world().insert_resource(AccumulatedMouseMotion{});
        world().insert_resource(menu::MenuOpen{false});
        world().insert_resource(players::ListOpen{false});
        Window window;
        window.logical_size = {800.0f, 600.0f};
        window.focused = true;
        world().insert_resource(std::move(window));
        world().insert_resource(playground_solo());
    }

    // Applies one table row and runs one frame. Mouse motion and the wheel are left as the test
    // set them, so they must be written before the call.
    void run(const GrabFrame& f) {
        world().resource_mut<menu::MenuOpen>().value = f.menu_open;
        world().resource_mut<players::ListOpen>().value = f.list_open;
        // An existing session is kept, so items a test has put in the avatar's hand survive from
        // frame to frame. A new one is made only after a row has removed it.
        if (!f.session) world().remove_resource<Session>();
        else if (!world().has_resource<Session>()) world().insert_resource(playground_solo());
        // Looked up as a pointer because one test removes the window. window() has no such check
        // and must not be used there.
        if (Window* w = world().get_resource_mut<Window>()) w->focused = f.focused;
        auto& keys = world().resource_mut<ButtonInput<KeyCode>>();
        // Keys and buttons from the row before are dropped first, so a press belongs to this frame
        // alone and a click does not linger into the next row.
        keys.reset();
        if (f.escape) keys.press(KeyCode::Escape);
        auto& mouse = world().resource_mut<ButtonInput<MouseButton>>();
        mouse.reset();
        if (f.click) mouse.press(MouseButton::Left);
        frame();
    }
    Window& window() { return world().resource_mut<Window>(); }
    LocalControls& controls() { return world().resource_mut<LocalControls>(); }
};

// Each row grabs first, then applies its freeing condition together with a click. The condition
// must win, and the cursor must return visible at the window centre.
TEST_F(CursorApp, EachFreeingConditionBeatsAClick) {
    const GrabFrame freeing[] = {
        {.name = "menu open", .menu_open = true, .click = true},
        {.name = "player list open", .list_open = true, .click = true},
        {.name = "no session", .session = false, .click = true},
        {.name = "escape", .escape = true, .click = true},
        {.name = "unfocused", .focused = false, .click = true},
    };
    for (const GrabFrame& f : freeing) {
        run({.name = "grab", .click = true});
        ASSERT_TRUE(orbit().grabbed) << f.name;
        EXPECT_EQ(window().cursor.grab_mode, CursorGrabMode::Locked);
        EXPECT_FALSE(window().cursor.visible);
        EXPECT_TRUE(controls().active);
        // The grab's leftovers are cleared so that a warp seen afterwards must come from the row
        // under test. The same reset further down exposes a second warp.
        window().warp_to.reset();
        run(f);
        EXPECT_FALSE(orbit().grabbed) << f.name;
        EXPECT_EQ(window().cursor.grab_mode, CursorGrabMode::None) << f.name;
        EXPECT_TRUE(window().cursor.visible) << f.name;
        EXPECT_EQ(window().warp_to, glm::vec2(400.0f, 300.0f)) << f.name;
        EXPECT_FALSE(controls().active) << f.name;
        window().warp_to.reset();
        // A neutral frame after the release. The click made during the freeing condition must not
        // be remembered, and the cursor must be moved to the centre once, not on each free frame.
        run({.name = "stays free, no second warp"});
        EXPECT_FALSE(orbit().grabbed) << f.name;
        EXPECT_FALSE(window().warp_to) << f.name;
    }
}

// The click with the menu open is lost, but one in the very frame it closes counts. The grab
// therefore looks at this frame's menu state, not the last frame's.
TEST_F(CursorApp, ClickInTheFrameTheMenuClosesGrabs) {
    run({.name = "menu", .menu_open = true, .click = true});
    EXPECT_FALSE(orbit().grabbed);
    run({.name = "closed and click", .click = true});
    EXPECT_TRUE(orbit().grabbed);
}

// Losing the focus ends the grab for good. Getting it back is not enough; the player has to click
// again.
TEST_F(CursorApp, RegainedFocusLeavesTheCursorFree) {
    run({.name = "grab", .click = true});
    run({.name = "lost", .focused = false});
    run({.name = "back"});
    EXPECT_FALSE(orbit().grabbed);
    run({.name = "click", .click = true});
    EXPECT_TRUE(orbit().grabbed);
}

// Active controls normally follow the grab. A scripted run has nobody to click, so its flag keeps
// them active with the cursor free.
TEST_F(CursorApp, ScriptedKeepsTheControlsActiveWhileFree) {
    controls().scripted = true;
    run({.name = "free"});
    EXPECT_FALSE(orbit().grabbed);
    EXPECT_TRUE(controls().active);
}

// Even with a click and a running session there is no cursor to lock, so both the grab and the
// controls stay off.
TEST_F(CursorApp, WithoutWindowNeverGrabbed) {
    world().remove_resource<Window>();
    run({.name = "click", .click = true});
    EXPECT_FALSE(orbit().grabbed);
    EXPECT_FALSE(controls().active);
}

// Motion and wheel are both present but must be ignored while the cursor is free. The yaw and
// pitch are still copied into the controls, so angles set from elsewhere reach the simulation.
TEST_F(CursorApp, WhileFreeNothingMovesButTheAnglesAreCopied) {
    orbit().yaw = 0.7f;
    orbit().pitch = 0.1f;
    world().resource_mut<AccumulatedMouseMotion>().delta = {50.0f, 50.0f};
    controls().wheel = 1.0f;
    run({.name = "free"});
    EXPECT_EQ(orbit().yaw, 0.7f);
    EXPECT_EQ(orbit().pitch, 0.1f);
    EXPECT_EQ(orbit().distance, 10.0f);
    EXPECT_EQ(controls().yaw, 0.7f);
    EXPECT_EQ(controls().pitch, 0.1f);
}

// One unit of motion turns 0.0024 rad, so (10, -5) gives yaw -0.024 and pitch 0.32 - 0.012 =
// 0.308. Motion to the right lowers the yaw.
TEST_F(CursorApp, GrabbedLookTurnsAndClampsPitch) {
    run({.name = "grab", .click = true});
    world().resource_mut<AccumulatedMouseMotion>().delta = {10.0f, -5.0f};
    run({.name = "look"});
    EXPECT_FLOAT_EQ(orbit().yaw, -10.0f * 0.0024f);
    EXPECT_FLOAT_EQ(orbit().pitch, 0.32f - 5.0f * 0.0024f);
    EXPECT_EQ(controls().yaw, orbit().yaw);
    // 100000 units would be 240 rad, far beyond either limit, so the pitch must end exactly on
    // 1.45 and then on -0.75.
    world().resource_mut<AccumulatedMouseMotion>().delta = {0.0f, 100000.0f};
    run({.name = "far down"});
    EXPECT_EQ(orbit().pitch, 1.45f);
    world().resource_mut<AccumulatedMouseMotion>().delta = {0.0f, -100000.0f};
    run({.name = "far up"});
    EXPECT_EQ(orbit().pitch, -0.75f);
    // Without motion the clamp still runs, so a pitch of 3.0 written from outside is brought back
    // to 1.45 before it is copied into the controls.
    world().resource_mut<AccumulatedMouseMotion>().delta = {0.0f, 0.0f};
    orbit().pitch = 3.0f;  // a script's value
    run({.name = "still"});
    EXPECT_EQ(orbit().pitch, 1.45f);
    EXPECT_EQ(controls().pitch, 1.45f);
}

// Forty scrolls of -0.1 add up to just four units, yet must carry the distance from 4 all the way
// to 40. A small scroll, as from a touchpad, has to count like a full step. The hook mode stays 0
// because no rope is held.
TEST_F(CursorApp, ZoomStopsAtFourAndForty) {
    run({.name = "grab", .click = true});
    for (int i = 0; i < 40; ++i) {
        controls().wheel = 2.5f;
        run({.name = "in"});
    }
    EXPECT_EQ(orbit().distance, 4.0f);
    for (int i = 0; i < 40; ++i) {
        controls().wheel = -0.1f;
        run({.name = "out"});
    }
    EXPECT_EQ(orbit().distance, 40.0f);
    EXPECT_EQ(controls().hook_mode, 0);
}

// With a rope in hand the wheel belongs to the hook mode. One scroll either way flips it, first to
// 1 and then back to 0, and the distance must stay at 10.
TEST_F(CursorApp, RopeItemFlipsHookModeAndNeverZooms) {
    Session& s = world().resource_mut<Session>();
    std::optional<std::uint64_t> rope;
    for (std::uint64_t i = 0; i < s.sim.items.size(); ++i)
        if (s.sim.items[i].kind == sim::ItemKind::Rope) rope = i;
    ASSERT_TRUE(rope);
    // Written straight into the avatar instead of picking the item up in play. The later run()
    // calls keep this session, so the item stays in hand.
    s.sim.avatars.at(0).held_item = *rope;
    run({.name = "grab", .click = true});
    controls().wheel = 1.0f;
    run({.name = "flip"});
    EXPECT_EQ(controls().hook_mode, 1);
    controls().wheel = -3.0f;
    run({.name = "flip back"});
    EXPECT_EQ(controls().hook_mode, 0);
    EXPECT_EQ(orbit().distance, 10.0f);
}

// The counterpart to the rope: holding something is not what stops the zoom, its kind is. One step
// forward takes the distance from 10 to 9.
TEST_F(CursorApp, PoleInHandZooms) {
    Session& s = world().resource_mut<Session>();
    std::optional<std::uint64_t> pole;
    for (std::uint64_t i = 0; i < s.sim.items.size(); ++i)
        if (s.sim.items[i].kind == sim::ItemKind::Pole) pole = i;
    ASSERT_TRUE(pole);
    s.sim.avatars.at(0).held_item = *pole;
    run({.name = "grab", .click = true});
    controls().wheel = 1.0f;
    run({.name = "zoom"});
    EXPECT_FLOAT_EQ(orbit().distance, 9.0f);
    EXPECT_EQ(controls().hook_mode, 0);
}

TEST(CameraPluginOrder, CursorChainBetweenControlsAndSessionFollowBeforePropagation) {
    App app;
    app.add_plugin(CorePlugins{});
    app.add_plugin(session::ControlsPlugin{});
    app.add_plugin(session::SessionPlugin{});
    app.add_plugin(CameraPlugin{});
    // A missing name is reported and then counts as the last position, so the later comparisons
    // still run without reading past the end.
    auto at = [](const std::vector<std::string>& order, const std::string& name) {
        const auto it = std::find(order.begin(), order.end(), name);
        EXPECT_NE(it, order.end()) << name;
        return it - order.begin();
    };
    // Each system uses what the one before it wrote: the controls are read, the grab is decided,
    // the look turns the angles if grabbed, and the tick takes them. Any other order would make
    // the simulation use angles from the frame before.
    const std::vector<std::string> update = app.system_order(Stage::Update);
    EXPECT_LT(at(update, "read_local_controls"), at(update, "grab_cursor"));
    EXPECT_LT(at(update, "grab_cursor"), at(update, "mouse_look"));
    EXPECT_LT(at(update, "mouse_look"), at(update, "session_tick"));
    // The camera must be placed before transforms are propagated, or its world transform would
    // trail by a frame.
    const std::vector<std::string> post = app.system_order(Stage::PostUpdate);
    EXPECT_LT(at(post, "follow_camera"), at(post, "propagate_transforms"));
}

}  // namespace
}  // namespace veltrock::camera
