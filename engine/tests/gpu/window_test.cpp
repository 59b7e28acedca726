// The SDL window under Xvfb: events pushed through SDL's own queue, window state, cursor
// options and the clipboard.
#include "engine/window.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>

#include "engine/clipboard.h"

namespace veltrock::engine {
namespace {

// GoogleTest builds a new fixture for every test, so each one gets its own window, Window state
// and Input, and nothing pressed or renamed in one test carries over to the next.
class WindowTest : public ::testing::Test {
  protected:
    // A failed ASSERT here is fatal, so GoogleTest skips the test body and no test dereferences a
    // null window.
    void SetUp() override {
        WindowSettings s;
        s.title = "Cragwend test";
        s.width = 800;
        s.height = 450;
        s.vsync = false;
        Result<std::unique_ptr<NativeWindow>> opened = NativeWindow::open(s);
        ASSERT_TRUE(opened) << opened.error();
        window = std::move(opened).value();
        window->init_state(state);
        // Opening a window queues SDL events of its own. Dropping them means the first frame()
        // sees little besides what the test pushed.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    // Has to return void because ASSERT_EQ returns from the function on failure. SDL_PushEvent
    // gives 1 when the event was queued, 0 when it was filtered out and a negative value on error.
    void push_key(Uint32 type, SDL_Scancode sc, SDL_Keycode sym) {
        SDL_Event e{};
        e.type = type;
        e.key.keysym.scancode = sc;
        e.key.keysym.sym = sym;
        e.key.windowID = SDL_GetWindowID(window->sdl());
        ASSERT_EQ(SDL_PushEvent(&e), 1);
    }
    void push_text(const char* t) {
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        // Copying at most size - 1 bytes into the zeroed event keeps the terminator; longer text
        // is cut off.
        std::strncpy(e.text.text, t, sizeof e.text.text - 1);
        ASSERT_EQ(SDL_PushEvent(&e), 1);
    }
    // Runs one frame in a fixed order. begin_frame comes first so that the edges pumped afterwards
    // are still there when the test checks them, and apply comes last so that it acts on a state
    // that already includes this frame's events.
    void frame() {
        input.begin_frame();
        InputTargets t = input.targets();
        window->pump_events(t, state);
        window->apply(state);
    }

    std::unique_ptr<NativeWindow> window;
    Window state;
    Input input;
};

TEST_F(WindowTest, StateHasTitleLogicalSizeAndScaleFactorOne) {
    EXPECT_EQ(state.title, "Cragwend test");
    EXPECT_EQ(state.logical_size, glm::vec2(800, 450));
    EXPECT_EQ(state.physical_size, glm::ivec2(800, 450));
    EXPECT_FLOAT_EQ(state.scale_factor, 1.0f);
    state.title = "renamed";
    frame();
    EXPECT_STREQ(SDL_GetWindowTitle(window->sdl()), "renamed");
}

// The press and release land in one frame, so E counts as just pressed although it is no longer
// held. Three SDL events become two KeyEvents, because the text is attached to the press that
// preceded it.
TEST_F(WindowTest, PushedKeyEventsReachInputInOrder) {
    push_key(SDL_KEYDOWN, SDL_SCANCODE_E, SDLK_e);
    push_text("e");
    push_key(SDL_KEYUP, SDL_SCANCODE_E, SDLK_e);
    frame();
    EXPECT_TRUE(input.keys.just_pressed(KeyCode::E));
    EXPECT_FALSE(input.keys.pressed(KeyCode::E));
    EventCursor<KeyEvent> cursor;
    std::vector<KeyEvent> ev;
    for (const KeyEvent& e : input.key_events.read(cursor)) ev.push_back(e);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].text, "e");
    EXPECT_EQ(ev[1].state, ButtonState::Released);
}

TEST_F(WindowTest, QuitRequestAndFocusEvents) {
    EXPECT_FALSE(state.close_requested);
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_FOCUS_GAINED;
    SDL_PushEvent(&e);
    frame();
    EXPECT_TRUE(state.focused);

    // No key-up is ever pushed for W, so its release can only come from the focus loss that
    // follows in the same frame.
    push_key(SDL_KEYDOWN, SDL_SCANCODE_W, SDLK_w);
    e.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
    SDL_PushEvent(&e);
    frame();
    EXPECT_FALSE(state.focused);
    EXPECT_FALSE(input.keys.pressed(KeyCode::W)) << "keys held when focus leaves are released";

    SDL_Event q{};
    q.type = SDL_QUIT;
    SDL_PushEvent(&q);
    frame();
    EXPECT_TRUE(state.close_requested);
}

TEST_F(WindowTest, CursorLockHideAndWarp) {
    state.cursor = {false, CursorGrabMode::Locked};
    frame();
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_TRUE);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    state.cursor = {true, CursorGrabMode::None};
    // The request waits in warp_to until frame() carries it out and clears it. It is made together
    // with the unlock, so both must work within a single apply.
    state.set_cursor_position({400, 225});
    frame();
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_FALSE);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    EXPECT_FALSE(state.warp_to);
    ASSERT_TRUE(state.cursor_position);
    EXPECT_EQ(*state.cursor_position, glm::vec2(400, 225));
}

TEST_F(WindowTest, ClipboardRoundTrip) {
    Clipboard clipboard;
    ASSERT_TRUE(clipboard.set_text("friend code 123"));
    auto text = clipboard.get_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "friend code 123");
}

// Uses no fixture, because it needs SDL video to be down. If window tests ran earlier in the same
// process, destroying their windows must have shut video down again, or the first assertion fails.
TEST(ClipboardWithoutWindow, FailsCleanly) {
    ASSERT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
    Clipboard clipboard;
    EXPECT_FALSE(clipboard.get_text());
    EXPECT_FALSE(clipboard.set_text("x"));
}

}  // namespace
}  // namespace veltrock::engine
