// The camera in a real window (under Xvfb): a fixed camera aimed at a playground box shows the
// box's lit colour at the centre of the frame; a synthetic click in the focused window locks and
// hides the cursor, and a synthetic focus loss frees it at the window's centre.
#include <SDL.h>

#include <glm/matrix.hpp>

#include "client/figures/camera.h"
#include "client/session/controls.h"
#include "client/session/engine_names.h"
#include "client/session/session.h"
#include "client/world/props.h"
#include "client/world/tests/gpu/shader_reference.h"
#include "client/world/tests/gpu/toon_gpu_helpers.h"
#include "client/world/view.h"
#include "engine/window.h"
#include "engine/window_plugin.h"

namespace veltrock::camera {
namespace {

using session::Session;
using toon::testing::channel_gap;
using toon::testing::median;
using toon::testing::Rgb;
using toon::testing::Shot;

// The size is fixed because both tests measure at the middle of the frame, which is (320, 180).
constexpr int kShotWidth = 640, kShotHeight = 360;
const glm::vec3 kSunDirection = glm::normalize(glm::vec3(1.0f, 2.0f, 0.7f));
// The playground's 12 box: a point of its +z face above the number, and the face's colour.
constexpr glm::vec3 kBoxFace{8.0f, 12.0f * (1.0f - 100.0f / 512.0f), -30.0f};
const Color kBoxColor = Color::srgb_u8(0xb7, 0x9c, 0xff);

class CameraWindow : public toon::testing::ToonAppTest {
  protected:
    // The plugins and the session all go in before the first frame, so a test can still add its
    // own resources, such as the fixed camera, ahead of start-up.
    void build_camera_app() {
        build_app(std::nullopt, kShotWidth, kShotHeight);
        app().add_plugin(session::ControlsPlugin{});
        app().add_plugin(props::PropsPlugin{});
        app().add_plugin(view::ViewPlugin{});
        app().add_plugin(CameraPlugin{});
        world().insert_resource(Session::create(std::nullopt, 0, {}, 0, {}));
    }
    // Returns the first main camera found. With none, the default transform comes back and the
    // position check in the fixed camera test fails on it.
    Transform main_camera() {
        for (auto [e, t, m] : world().query<const Transform, const view::MainCamera>()) return t;
        return {};
    }
    SDL_Window* sdl() { return world().resource<PrimaryWindow>().native->sdl(); }
    // The event goes through SDL's own queue, so the app meets it where real window events arrive.
    // SDL_PushEvent copies the event, so a local one is enough, and returns 1 only when it was
    // queued.
    void push_window_event(SDL_WindowEventID what) {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.event = what;
        e.window.windowID = SDL_GetWindowID(sdl());
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    }
    // The state is derived from the type so that the two agree, as they do in a real press or
    // release. The window id ties the click to the app's window.
    void push_left_button(Uint32 type) {
        SDL_Event e{};
        e.type = type;
        e.button.windowID = SDL_GetWindowID(sdl());
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.button.clicks = 1;
        e.button.x = 100;
        e.button.y = 80;
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    }
};

TEST_F(CameraWindow, FixedCameraShowsTheBoxItIsAimedAt) {
    build_camera_app();
    // The camera is 8 in front of the face and looks straight at it, so the face's normal points
    // at the eye and the aimed point falls on the centre pixel.
    world().insert_resource(FixedCam{true, kBoxFace + glm::vec3(0.0f, 0.0f, 8.0f), kBoxFace});
    frames(2);  // built, then the no-shadow markers of the new meshes
    const Shot shot = capture("camera_fixed_box");
    ASSERT_EQ(shot.width, kShotWidth);
    const Transform eye = main_camera();
    ASSERT_EQ(eye.translation, kBoxFace + glm::vec3(0.0f, 0.0f, 8.0f));
    // The view matrix is the inverse of the camera's placement. glm indexes by column first, so
    // view[i][2] for the four columns collects the row that gives view-space z, which is -8 for
    // the aimed point.
    const glm::mat4 view = glm::inverse(eye.matrix());
    toon::testing::ShaderCase c;
    c.base_color = {kBoxColor.r, kBoxColor.g, kBoxColor.b, kBoxColor.a};
    c.N = c.mesh_normal = {0.0f, 0.0f, 1.0f};
    c.world_position = kBoxFace;
    c.view_z_row = {view[0][2], view[1][2], view[2][2], view[3][2]};
    c.L = kSunDirection;
    const Rgb want = toon::testing::srgb8(glm::dvec3(toon::testing::reference::toon(c)));
    const Rgb got = median(shot, {kShotWidth / 2, kShotHeight / 2});
    // The expected colour comes from a reference computed on the CPU, so small differences from
    // the GPU's rounding are allowed: up to 8 of 255 levels.
    EXPECT_LE(channel_gap(got, want), 8) << got.r << "," << got.g << "," << got.b << " want "
                                         << want.r << "," << want.g << "," << want.b;
}

TEST_F(CameraWindow, ClickLocksTheCursorAndFocusLossFreesItAtTheCentre) {
    build_camera_app();
    frames(1);
    // The test supplies the focus itself and doesn't count on a window manager. The check below
    // confirms it arrived, as the click is meant to act on a focused window.
    push_window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
    frames(1);
    ASSERT_TRUE(world().resource<Window>().focused);
    // Focus alone must leave the cursor free; only the click may lock it.
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_FALSE);
    push_left_button(SDL_MOUSEBUTTONDOWN);
    push_left_button(SDL_MOUSEBUTTONUP);
    frames(2);
    EXPECT_TRUE(world().resource<OrbitCam>().grabbed);
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_TRUE);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    // The player's controls follow the cursor lock, on with the grab here and off again once focus
    // is lost.
    EXPECT_TRUE(world().resource<session::LocalControls>().active);

    push_window_event(SDL_WINDOWEVENT_FOCUS_LOST);
    frames(2);
    EXPECT_FALSE(world().resource<OrbitCam>().grabbed);
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_FALSE);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    EXPECT_FALSE(world().resource<session::LocalControls>().active);
    // SDL_GetMouseState returns a cached position that is updated as events are pumped, so the
    // cursor's move to the centre has to be taken in first. The starting values of -1 can't pass
    // for a centre position.
    SDL_PumpEvents();
    int x = -1, y = -1;
    SDL_GetMouseState(&x, &y);
    EXPECT_EQ(x, kShotWidth / 2);
    EXPECT_EQ(y, kShotHeight / 2);
}

}  // namespace
}  // namespace veltrock::camera
