// Turns SDL events into the engine's input state. Kept apart from the window so that tests can
// feed synthetic events straight in.
#pragma once

#include <SDL.h>

#include <optional>

#include "engine/input.h"

namespace veltrock::engine {

class SdlInputTranslator {
  public:
    // Applies one event; returns false for events that are not keyboard or mouse input.
    bool handle(const SDL_Event& event, InputTargets& input);
    // Sends a key press still waiting for its text; call after the frame's last event.
    void flush(InputTargets& input);

  private:
    void on_key(const SDL_KeyboardEvent& e, InputTargets& input);
    void on_text(const char* text, InputTargets& input);

    // SDL reports the text of a key press as a separate, later event: the press waits here
    // until its text (or the next key event) arrives, so each event carries its own text.
    std::optional<KeyEvent> pending_;
};

KeyCode key_from_scancode(SDL_Scancode sc);
LogicalKey logical_key_from_keycode(SDL_Keycode sym);

}  // namespace veltrock::engine
