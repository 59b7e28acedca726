// Keyboard and mouse input from synthetic SDL events, fed straight into the translator.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/input_sdl.h"

namespace veltrock::engine {
namespace {

// Builds SDL events by hand and passes them through `SdlInputTranslator` into an `Input`, with no
// window or device. Each call to the fixture's `frame` plays one frame: edges and motion are
// reset, the events are handled in order, then the translator is flushed. Tests then look at the
// button state directly, or read the key and wheel events through cursors that remember how far
// they have read.
SDL_Event key(Uint32 type, SDL_Scancode sc, SDL_Keycode sym, bool repeat = false) {
    SDL_Event e{};
    e.type = type;
    e.key.type = type;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.scancode = sc;
    e.key.keysym.sym = sym;
    return e;
}

SDL_Event text(const char* t) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    // The event starts zeroed and the copy stops one byte short of the buffer, so the text stays
    // terminated even when it is cut.
    std::strncpy(e.text.text, t, sizeof e.text.text - 1);
    return e;
}

// Fills both the float and the integer step. The integer one truncates toward zero, so a step of
// 0.5 would have y = 0 and show only in `preciseY`.
SDL_Event wheel(float y, bool flipped = false) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.preciseY = y;
    e.wheel.y = static_cast<Sint32>(y);
    e.wheel.direction = flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
    return e;
}

SDL_Event button(Uint32 type, Uint8 b) {
    SDL_Event e{};
    e.type = type;
    e.button.button = b;
    return e;
}

SDL_Event motion(int dx, int dy) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.xrel = dx;
    e.motion.yrel = dy;
    return e;
}

class InputTest : public ::testing::Test {
  protected:
    // `begin_frame` must come first, since it ends the previous frame's edges; called after the
    // events it would wipe the ones under test. `flush` must come last: a key press and its text
    // are separate SDL events that end up in one `KeyEvent`, so a final press with no text after
    // it still has to come out.
    void frame(std::initializer_list<SDL_Event> events) {
        input.begin_frame();
        InputTargets t = input.targets();
        for (const SDL_Event& e : events) translator.handle(e, t);
        translator.flush(t);
    }
    // Events sent since the last call.
    std::vector<KeyEvent> new_key_events() {
        // The cursor is a fixture member and moves on with the read, so a second call returns only
        // what arrived in between.
        std::vector<KeyEvent> out;
        for (const KeyEvent& e : input.key_events.read(key_cursor)) out.push_back(e);
        return out;
    }
    std::vector<MouseWheelEvent> new_wheel() {
        std::vector<MouseWheelEvent> out;
        for (const MouseWheelEvent& e : input.wheel.read(wheel_cursor)) out.push_back(e);
        return out;
    }
    // GoogleTest makes a new fixture for each test, so held keys and cursor positions don't carry
    // over from one test to the next.
    Input input;
    SdlInputTranslator translator;
    EventCursor<KeyEvent> key_cursor;
    EventCursor<MouseWheelEvent> wheel_cursor;
};

TEST_F(InputTest, PressAndReleaseInOneFrameCountsAsJustPressedOnce) {
    frame({key(SDL_KEYDOWN, SDL_SCANCODE_SPACE, SDLK_SPACE),
           key(SDL_KEYUP, SDL_SCANCODE_SPACE, SDLK_SPACE)});
    // Both edges are recorded although the key is already up when the frame ends. A tap shorter
    // than a frame is therefore seen by code that asks for `just_pressed`, but not by code that
    // asks for `pressed`.
    EXPECT_TRUE(input.keys.just_pressed(KeyCode::Space));
    EXPECT_TRUE(input.keys.just_released(KeyCode::Space));
    EXPECT_FALSE(input.keys.pressed(KeyCode::Space));
    frame({});
    EXPECT_FALSE(input.keys.just_pressed(KeyCode::Space)) << "the edge lasts one frame";
    EXPECT_FALSE(input.keys.just_released(KeyCode::Space));
}

TEST_F(InputTest, HeldKeyIsJustPressedOnlyInItsFirstFrameAndRepeatsAddNoEdge) {
    frame({key(SDL_KEYDOWN, SDL_SCANCODE_W, SDLK_w)});
    EXPECT_TRUE(input.keys.pressed(KeyCode::W));
    EXPECT_TRUE(input.keys.just_pressed(KeyCode::W));
    // The last argument marks this as the operating system's auto-repeat: another key-down without
    // a release in between.
    frame({key(SDL_KEYDOWN, SDL_SCANCODE_W, SDLK_w, true)});
    EXPECT_TRUE(input.keys.pressed(KeyCode::W));
    EXPECT_FALSE(input.keys.just_pressed(KeyCode::W));
    frame({key(SDL_KEYUP, SDL_SCANCODE_W, SDLK_w)});
    EXPECT_FALSE(input.keys.pressed(KeyCode::W));
    EXPECT_TRUE(input.keys.just_released(KeyCode::W));
}

TEST_F(InputTest, KeysArePhysicalPositions) {
    // On a French layout the key at the position of Q types "a": it is still KeyCode::Q.
    frame({key(SDL_KEYDOWN, SDL_SCANCODE_Q, SDLK_a), text("a")});
    EXPECT_TRUE(input.keys.pressed(KeyCode::Q));
    EXPECT_FALSE(input.keys.pressed(KeyCode::A));
    auto events = new_key_events();
    // The key press and the text "a" arrive as one event, which holds the physical key and the
    // typed character together.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].logical, LogicalKey::of_character("a"));
}

TEST_F(InputTest, WheelEventsSumAndKeepTheirSigns) {
    frame({wheel(1), wheel(1), wheel(1), wheel(-1), wheel(1, true)});
    auto w = new_wheel();
    // The steps stay five separate events rather than one total; the sum is left to the reader: 1
    // + 1 + 1 - 1 - 1 = 1.
    ASSERT_EQ(w.size(), 5u);
    float sum = 0;
    for (const MouseWheelEvent& e : w) sum += e.y;
    EXPECT_FLOAT_EQ(sum, 1.0f) << "3 up, 1 down, and 1 up on a flipped wheel reads as down";
    frame({});
    // An empty frame adds nothing, and the cursor is already past the five events read above.
    EXPECT_TRUE(new_wheel().empty());
}

TEST_F(InputTest, TextEventsArriveInOrderWithTheirKeys) {
    frame({key(SDL_KEYDOWN, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT),
           key(SDL_KEYDOWN, SDL_SCANCODE_H, SDLK_h), text("H"),
           key(SDL_KEYUP, SDL_SCANCODE_H, SDLK_h), key(SDL_KEYUP, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT),
           key(SDL_KEYDOWN, SDL_SCANCODE_I, SDLK_i), text("i"),
           key(SDL_KEYDOWN, SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE),
           key(SDL_KEYDOWN, SDL_SCANCODE_SPACE, SDLK_SPACE), text(" "),
           key(SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN)});
    auto ev = new_key_events();
    // Eleven SDL events go in and eight come out, because the three texts "H", "i" and " " each
    // join the key press just before them.
    ASSERT_EQ(ev.size(), 8u);
    EXPECT_TRUE(ev[0].logical.is(NamedKey::Shift));
    EXPECT_FALSE(ev[0].text);
    EXPECT_EQ(ev[1].key, KeyCode::H);
    // The keycode sent was `SDLK_h`, in lower case. The capital comes from the text, so the
    // logical key follows what was typed and not the bare keycode.
    EXPECT_EQ(ev[1].logical, LogicalKey::of_character("H"));
    EXPECT_EQ(ev[1].text, "H");
    EXPECT_EQ(ev[2].state, ButtonState::Released);
    EXPECT_EQ(ev[2].key, KeyCode::H);
    // This is the release of Shift, which comes after the release of H as it was sent.
    EXPECT_EQ(ev[3].state, ButtonState::Released);
    EXPECT_EQ(ev[4].key, KeyCode::I);
    EXPECT_EQ(ev[4].text, "i");
    // Backspace and Return send no text here, so they are known by their named key alone.
    EXPECT_TRUE(ev[5].logical.is(NamedKey::Backspace));
    EXPECT_FALSE(ev[5].text);
    EXPECT_TRUE(ev[6].logical.is(NamedKey::Space));
    EXPECT_EQ(ev[6].text, " ");
    EXPECT_TRUE(ev[7].logical.is(NamedKey::Enter));
}

TEST_F(InputTest, TextWithoutAKeyArrivesAsItsOwnEvent) {
    // An input method commits text with no key press of its own.
    frame({text("\xC3\xA9"), key(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a), text("a"), text("b")});
    auto ev = new_key_events();
    // The first text has no press before it, "a" joins the press of A, and "b" finds that press
    // already has its text, so it stands alone too.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].text, "\xC3\xA9");
    EXPECT_EQ(ev[0].key, KeyCode::Unknown);
    EXPECT_EQ(ev[1].text, "a");
    EXPECT_EQ(ev[2].text, "b");
}

TEST_F(InputTest, MouseButtonsAndMotionAccumulate) {
    frame({button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT), motion(3, -2), motion(4, 5)});
    EXPECT_TRUE(input.mouse_buttons.just_pressed(MouseButton::Left));
    EXPECT_TRUE(input.mouse_buttons.pressed(MouseButton::Left));
    // Motion adds up over the frame: 3 + 4 = 7 and -2 + 5 = 3.
    EXPECT_EQ(input.mouse_motion.delta, glm::vec2(7, 3));
    frame({button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT),
           button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT)});
    // No motion event came in this frame, so the sum starts again from zero, while button state
    // lasts until its release.
    EXPECT_EQ(input.mouse_motion.delta, glm::vec2(0, 0));
    EXPECT_TRUE(input.mouse_buttons.just_released(MouseButton::Left));
    EXPECT_TRUE(input.mouse_buttons.pressed(MouseButton::Right));
}

TEST_F(InputTest, ReleaseAllEndsEveryHeldKey) {
    frame({key(SDL_KEYDOWN, SDL_SCANCODE_W, SDLK_w), button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT)});
    // Called between frames, without `begin_frame`, so the release edges land in the frame that is
    // still current and can be checked at once.
    input.targets().release_all();
    EXPECT_FALSE(input.keys.pressed(KeyCode::W));
    EXPECT_TRUE(input.keys.just_released(KeyCode::W));
    EXPECT_FALSE(input.mouse_buttons.pressed(MouseButton::Left));
}

TEST(LogicalKeys, NamedCharacterAndUnidentified) {
    EXPECT_TRUE(logical_key_from_keycode(SDLK_ESCAPE).is(NamedKey::Escape));
    // The keypad's Enter maps to the same named key as the main one; only the physical key code
    // could tell them apart.
    EXPECT_TRUE(logical_key_from_keycode(SDLK_KP_ENTER).is(NamedKey::Enter));
    EXPECT_TRUE(logical_key_from_keycode(SDLK_F5).is(NamedKey::F5));
    EXPECT_EQ(logical_key_from_keycode(SDLK_v), LogicalKey::of_character("v"));
    // A printable SDL keycode is a Unicode code point. 0xE9 lies above ASCII, so it becomes the
    // two UTF-8 bytes C3 A9.
    EXPECT_EQ(logical_key_from_keycode(0xE9), LogicalKey::of_character("\xC3\xA9"));
    EXPECT_EQ(logical_key_from_keycode(SDLK_VOLUMEUP).kind, LogicalKey::Kind::Unidentified);
}

}  // namespace
}  // namespace veltrock::engine
