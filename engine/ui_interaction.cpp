/*
 * Picks a node's next state from its current one and the pointer, with a held press winning over
 * hovering.
 */
#include "engine/ui_interaction.h"

namespace veltrock::engine::ui {

Interaction next_interaction(Interaction current, bool under_pointer, const PointerButtons& b) {
    if (current == Interaction::Pressed && b.pressed && !b.just_released) return current;
    // A click down and up within one frame still gives Pressed.
    if (under_pointer && b.just_pressed) return Interaction::Pressed;
    return under_pointer ? Interaction::Hovered : Interaction::None;
}

}  // namespace veltrock::engine::ui
