#include "engine/input.h"

namespace veltrock::engine {

void Input::begin_frame() {
    keys.clear_edges();
    mouse_buttons.clear_edges();
    mouse_motion = glm::vec2(0.0f);
    wheel.update();
    key_events.update();
}

void Input::release_all() {
    keys.release_all();
    mouse_buttons.release_all();
}

}  // namespace veltrock::engine
