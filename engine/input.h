// Keyboard and mouse input as the game reads it: button state with press and release edges,
// accumulated mouse motion, wheel events and the ordered stream of key events.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

namespace veltrock::engine {

// Physical keys, named by their position on a US keyboard (the values are USB HID usage ids,
// as SDL's scancodes). Keys without a name here still arrive with their raw value.
enum class KeyCode : uint16_t {
    Unknown = 0,
    A = 4, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Digit1 = 30, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9, Digit0,
    Enter = 40, Escape, Backspace, Tab, Space, Minus, Equal, BracketLeft, BracketRight,
    Backslash,
    Semicolon = 51, Quote, Backquote, Comma, Period, Slash, CapsLock,
    F1 = 58, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    PrintScreen = 70, ScrollLock, Pause, Insert, Home, PageUp, Delete, End, PageDown,
    ArrowRight = 79, ArrowLeft, ArrowDown, ArrowUp,
    ControlLeft = 224, ShiftLeft, AltLeft, SuperLeft, ControlRight, ShiftRight, AltRight,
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
    bool any_just_pressed(std::initializer_list<T> bs) const {
        for (T b : bs)
            if (just_pressed(b)) return true;
        return false;
    }
    const std::set<T>& all_pressed() const { return pressed_; }

private:
    std::set<T> pressed_, just_pressed_, just_released_;
};

// Events of the current and the previous frame. Readers keep their own cursor, so each reader
// sees every event once if it runs at least every other frame.
struct EventCursor {
    uint64_t next = 0;
};

template <class T>
class EventBuffer {
public:
    void send(T event) { events_.push_back(std::move(event)); }

    // Drops the events of the frame before last; called once at the start of each frame.
    void update() {
        events_.erase(events_.begin(), events_.begin() + static_cast<long>(frame_start_));
        base_id_ += frame_start_;
        frame_start_ = events_.size();
    }
    void clear() {
        base_id_ += events_.size();
        events_.clear();
        frame_start_ = 0;
    }

    // Events not yet seen through this cursor, oldest first.
    std::span<const T> read(EventCursor& cursor) const {
        uint64_t start = cursor.next > base_id_ ? cursor.next - base_id_ : 0;
        if (start > events_.size()) start = events_.size();
        cursor.next = base_id_ + events_.size();
        return std::span<const T>(events_.data() + start, events_.size() - start);
    }
    // Events sent since the last update (this frame's).
    std::span<const T> current_frame() const {
        return std::span<const T>(events_.data() + frame_start_, events_.size() - frame_start_);
    }
    size_t size() const { return events_.size(); }

private:
    std::vector<T> events_;
    uint64_t base_id_ = 0;
    size_t frame_start_ = 0;
};

enum class NamedKey : uint8_t {
    Enter, Escape, Backspace, Tab, Space, Delete, Insert, Home, End, PageUp, PageDown,
    ArrowLeft, ArrowRight, ArrowUp, ArrowDown, Shift, Control, Alt, Super, CapsLock,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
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

// Everything the input systems hold for one frame.
struct Input {
    ButtonInput<KeyCode> keys;
    ButtonInput<MouseButton> mouse_buttons;
    glm::vec2 mouse_motion{0.0f};  // raw motion summed over the frame, y downwards
    EventBuffer<MouseWheelEvent> wheel;
    EventBuffer<KeyEvent> key_events;

    // Starts a frame: clears the edges and the motion, ages the event buffers.
    void begin_frame();
    // Releases every held key and button, as when the window loses focus.
    void release_all();
};

}  // namespace veltrock::engine
