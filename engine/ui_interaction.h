#pragma once
// Button interaction states from the pointer and the node under it.
#include <cstdint>
#include <optional>
#include <vector>

namespace veltrock::engine::ui {

enum class Interaction : std::uint8_t { None, Hovered, Pressed };

struct PointerButtons {
    bool pressed = false;        // the primary button is held
    bool just_pressed = false;   // went down this frame
    bool just_released = false;  // went up this frame
};

// The next state of one interactive node. A press starts only on a node that is under the
// pointer when the button goes down, and lasts until the button is released, wherever the pointer
// is by then; a node under the pointer is otherwise hovered.
Interaction next_interaction(Interaction current, bool under_pointer, const PointerButtons& b);

}  // namespace veltrock::engine::ui
