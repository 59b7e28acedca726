/*
 * Clears per-frame input state and releases held buttons; Input reuses the InputTargets code
 * through references to its own members.
 */
#include "engine/input.h"

namespace veltrock::engine {

void InputTargets::begin_frame() {
    keys.clear_edges();
    mouse_buttons.clear_edges();
    mouse_motion.delta = glm::vec2(0.0f);
}

void InputTargets::release_all() {
    keys.release_all();
    mouse_buttons.release_all();
}

void Input::begin_frame() {
    targets().begin_frame();
    key_events.update();
    wheel.update();
}

}  // namespace veltrock::engine
