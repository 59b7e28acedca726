/*
 * Turns SDL keyboard, text and mouse events into pressed state and queued events in InputTargets.
 * A key press isn't queued at once: on_key parks it in pending_, a following SDL_TEXTINPUT
 * completes it in on_text, and flush queues it. A press that gets no text leaves with the next key
 * event or with the caller's own flush, so the caller has to flush after its last event. Pressed
 * state changes straight away, ahead of the queued event.
 */
#include "engine/input_sdl.h"

#include <string>

namespace veltrock::engine {
namespace {

// Encodes one code point as one to four bytes; values from 0x110000 up give an empty string. For
// example 0xE9 takes the two-byte branch: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits 0x29
// give 0xA9.
std::string utf8_of(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x110000) {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// Left and right modifiers, and the two Enter keys, share one name here; the physical key stays
// distinguishable through KeyEvent::key.
std::optional<NamedKey> named_of(SDL_Keycode sym) {
    switch (sym) {
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
            return NamedKey::Enter;
        case SDLK_ESCAPE:
            return NamedKey::Escape;
        case SDLK_BACKSPACE:
            return NamedKey::Backspace;
        case SDLK_TAB:
            return NamedKey::Tab;
        case SDLK_SPACE:
            return NamedKey::Space;
        case SDLK_DELETE:
            return NamedKey::Delete;
        case SDLK_INSERT:
            return NamedKey::Insert;
        case SDLK_HOME:
            return NamedKey::Home;
        case SDLK_END:
            return NamedKey::End;
        case SDLK_PAGEUP:
            return NamedKey::PageUp;
        case SDLK_PAGEDOWN:
            return NamedKey::PageDown;
        case SDLK_LEFT:
            return NamedKey::ArrowLeft;
        case SDLK_RIGHT:
            return NamedKey::ArrowRight;
        case SDLK_UP:
            return NamedKey::ArrowUp;
        case SDLK_DOWN:
            return NamedKey::ArrowDown;
        case SDLK_LSHIFT:
        case SDLK_RSHIFT:
            return NamedKey::Shift;
        case SDLK_LCTRL:
        case SDLK_RCTRL:
            return NamedKey::Control;
        case SDLK_LALT:
        case SDLK_RALT:
            return NamedKey::Alt;
        case SDLK_LGUI:
        case SDLK_RGUI:
            return NamedKey::Super;
        case SDLK_CAPSLOCK:
            return NamedKey::CapsLock;
        default:
            break;
    }
    // The offset only works while F1 to F12 are consecutive in NamedKey, as they are in SDL:
    // SDLK_F5 is 4 past SDLK_F1 and so lands 4 past NamedKey::F1.
    if (sym >= SDLK_F1 && sym <= SDLK_F12)
        return static_cast<NamedKey>(static_cast<int>(NamedKey::F1) + (sym - SDLK_F1));
    return std::nullopt;
}

}  // namespace

KeyCode key_from_scancode(SDL_Scancode sc) {
    // The cast below keeps the number, so KeyCode has to follow SDL's scancode numbering.
    if (sc <= 0 || sc >= SDL_NUM_SCANCODES) return KeyCode::Unknown;
    return static_cast<KeyCode>(sc);
}

LogicalKey logical_key_from_keycode(SDL_Keycode sym) {
    // Names come first because Space (0x20) would otherwise pass the printable test and become a
    // character.
    if (auto named = named_of(sym)) return LogicalKey::of_named(*named);
    // Printable keys have their Unicode code point as keycode.
    if (sym >= 0x20 && (sym & SDLK_SCANCODE_MASK) == 0 && sym != 0x7F)
        return LogicalKey::of_character(utf8_of(static_cast<uint32_t>(sym)));
    return LogicalKey{};
}

bool SdlInputTranslator::handle(const SDL_Event& event, InputTargets& input) {
    switch (event.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            on_key(event.key, input);
            return true;
        case SDL_TEXTINPUT:
            on_text(event.text.text, input);
            return true;
        case SDL_MOUSEMOTION:
            input.mouse_motion.delta += glm::vec2(static_cast<float>(event.motion.xrel),
                                                  static_cast<float>(event.motion.yrel));
            return true;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            // Buttons outside 1 to 5 change nothing but still count as handled mouse input.
            if (event.button.button < 1 || event.button.button > 5) return true;
            auto b = static_cast<MouseButton>(event.button.button);
            if (event.type == SDL_MOUSEBUTTONDOWN)
                input.mouse_buttons.press(b);
            else
                input.mouse_buttons.release(b);
            return true;
        }
        case SDL_MOUSEWHEEL: {
            float x = event.wheel.preciseX, y = event.wheel.preciseY;
            // With flipped scrolling SDL reports the opposite sign, so a y of -1 is turned back
            // into 1.
            if (event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
                x = -x;
                y = -y;
            }
            input.wheel.send(MouseWheelEvent{x, y, WheelUnit::Line});
            return true;
        }
        default:
            return false;
    }
}

void SdlInputTranslator::on_key(const SDL_KeyboardEvent& e, InputTargets& input) {
    // An earlier press has to leave first, or a key's release would be queued ahead of its own
    // press.
    flush(input);
    KeyEvent ev;
    ev.key = key_from_scancode(e.keysym.scancode);
    ev.logical = logical_key_from_keycode(e.keysym.sym);
    ev.repeat = e.repeat != 0;
    if (e.type == SDL_KEYDOWN) {
        ev.state = ButtonState::Pressed;
        // A repeat still produces an event but leaves the pressed state alone.
        if (!ev.repeat) input.keys.press(ev.key);
        pending_ = std::move(ev);
    } else {
        ev.state = ButtonState::Released;
        input.keys.release(ev.key);
        input.key_events.send(std::move(ev));
    }
}

void SdlInputTranslator::on_text(const char* text, InputTargets& input) {
    std::string t(text);
    if (t.empty()) return;
    if (pending_ && !pending_->text) {
        // The keycode ignores modifiers, so Shift+A arrives as "a" and the text "A" replaces it.
        // Named keys such as Space keep their name. This has to precede the move of t.
        if (pending_->logical.kind == LogicalKey::Kind::Character) pending_->logical.character = t;
        pending_->text = std::move(t);
        flush(input);
        return;
    }
    // Text without a key of its own (an input method, a compose sequence).
    flush(input);
    KeyEvent ev;
    ev.logical = LogicalKey::of_character(t);
    ev.text = std::move(t);
    input.key_events.send(std::move(ev));
}

void SdlInputTranslator::flush(InputTargets& input) {
    if (!pending_) return;
    input.key_events.send(std::move(*pending_));
    // Moving out of the optional leaves it engaged, so without the reset the next flush would send
    // the emptied event again.
    pending_.reset();
}

}  // namespace veltrock::engine
