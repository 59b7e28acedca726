// Keyboard and mouse input as the game reads it: button state with press and release edges,
// accumulated mouse motion, wheel events and the ordered stream of key events.
#pragma once

#include <cstdint>
#include <glm/vec2.hpp>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/events.h"

namespace veltrock::engine {

// Physical keys, named by their position on a US keyboard (the values are USB HID usage ids,
// as SDL's scancodes). Keys without a name here still arrive with their raw value.
enum class KeyCode : uint16_t {
    Unknown = 0,
    A = 4,
    B,
    C,
    D,
    E,
    F,
    G,
    H,
    I,
    J,
    K,
    L,
    M,
    N,
    O,
    P,
    Q,
    R,
    S,
    T,
    U,
    V,
    W,
    X,
    Y,
    Z,
    Digit1 = 30,
    Digit2,
    Digit3,
    Digit4,
    Digit5,
    Digit6,
    Digit7,
    Digit8,
    Digit9,
    Digit0,
    Enter = 40,
    Escape,
    Backspace,
    Tab,
    Space,
    Minus,
    Equal,
    BracketLeft,
    BracketRight,
    Backslash,
    Semicolon = 51,
    Quote,
    Backquote,
    Comma,
    Period,
    Slash,
    CapsLock,
    F1 = 58,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    PrintScreen = 70,
    ScrollLock,
    Pause,
    Insert,
    Home,
    PageUp,
    Delete,
    End,
    PageDown,
    ArrowRight = 79,
    ArrowLeft,
    ArrowDown,
    ArrowUp,
    ControlLeft = 224,
    ShiftLeft,
    AltLeft,
    SuperLeft,
    ControlRight,
    ShiftRight,
    AltRight,
    SuperRight,
};

enum class MouseButton : uint8_t { Left = 1, Middle = 2, Right = 3, Back = 4, Forward = 5 };

// Held buttons with the edges of the current frame. A button pressed and released within one
// frame is both just pressed and just released, and not held.
template <class T>
class ButtonInput {
  public:
    void press(T button) {
        if (pressed_.insert(button).second) just_pressed_.insert(button);
    }
    void release(T button) {
        if (pressed_.erase(button) > 0) just_released_.insert(button);
    }
    void release_all() {
        for (T b : pressed_) just_released_.insert(b);
        pressed_.clear();
    }
    // Called at the start of each frame, before new events are applied.
    void clear_edges() {
        just_pressed_.clear();
        just_released_.clear();
    }
    void reset() {
        pressed_.clear();
        clear_edges();
    }

    bool pressed(T b) const { return pressed_.count(b) > 0; }
    bool just_pressed(T b) const { return just_pressed_.count(b) > 0; }
    bool just_released(T b) const { return just_released_.count(b) > 0; }
    bool any_pressed(std::initializer_list<T> bs) const {
        for (T b : bs)
            if (pressed(b)) return true;
        return false;
    }
    const std::set<T>& all_pressed() const { return pressed_; }

  private:
    std::set<T> pressed_, just_pressed_, just_released_;
};

enum class NamedKey : uint8_t {
    Enter,
    Escape,
    Backspace,
    Tab,
    Space,
    Delete,
    Insert,
    Home,
    End,
    PageUp,
    PageDown,
    ArrowLeft,
    ArrowRight,
    ArrowUp,
    ArrowDown,
    Shift,
    Control,
    Alt,
    Super,
    CapsLock,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
};

// The key as the keyboard layout names it: a named key, a character key with its text, or an
// unidentified key.
struct LogicalKey {
    enum class Kind : uint8_t { Named, Character, Unidentified };
    Kind kind = Kind::Unidentified;
    NamedKey named = NamedKey::Enter;  // valid when kind == Named
    std::string character;             // UTF-8, valid when kind == Character

    static LogicalKey of_named(NamedKey k) { return {Kind::Named, k, {}}; }
    static LogicalKey of_character(std::string c) {
        return {Kind::Character, NamedKey::Enter, std::move(c)};
    }
    bool is(NamedKey k) const { return kind == Kind::Named && named == k; }
    bool operator==(const LogicalKey&) const = default;
};

enum class ButtonState : uint8_t { Pressed, Released };

struct KeyEvent {
    KeyCode key = KeyCode::Unknown;
    LogicalKey logical;
    ButtonState state = ButtonState::Pressed;
    bool repeat = false;
    // The text the key press produced, if any (UTF-8).
    std::optional<std::string> text;
};

enum class WheelUnit : uint8_t { Line, Pixel };

struct MouseWheelEvent {
    float x = 0.0f;
    float y = 0.0f;  // positive: rolled away from the user
    WheelUnit unit = WheelUnit::Line;
};

// Raw mouse motion summed over the frame (y downwards), zeroed at the start of each frame.
struct AccumulatedMouseMotion {
    glm::vec2 delta{0.0f};
};

// Where the platform puts the frame's input: each part is a resource of its own in the app.
struct InputTargets {
    ButtonInput<KeyCode>& keys;
    ButtonInput<MouseButton>& mouse_buttons;
    AccumulatedMouseMotion& mouse_motion;
    Events<KeyEvent>& key_events;
    Events<MouseWheelEvent>& wheel;

    // Starts a frame: clears the button edges and the motion (event buffers age on their own).
    void begin_frame();
    // Releases every held key and button, as when the window loses focus.
    void release_all();
};

// All the input parts in one value, for code that runs without an app (tools, tests).
struct Input {
    ButtonInput<KeyCode> keys;
    ButtonInput<MouseButton> mouse_buttons;
    AccumulatedMouseMotion mouse_motion;
    Events<KeyEvent> key_events;
    Events<MouseWheelEvent> wheel;

    InputTargets targets() { return {keys, mouse_buttons, mouse_motion, key_events, wheel}; }
    // begin_frame() of the targets, and the event buffers aged by one frame.
    void begin_frame();
};

}  // namespace veltrock::engine
