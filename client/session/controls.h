// The local keyboard and mouse state (`LocalControls`), one resource for the whole run, written
// by the controls system, the camera and the developer options and packed by the session into
// each tick's input. Game thread only.
#pragma once

#include <cstdint>

namespace veltrock::session {

// Every field is 0 or false by default.
struct LocalControls {
    float yaw = 0.0f;                // look yaw, radians; the look direction is (-sin, -cos)
    float pitch = 0.0f;              // look pitch, radians
    float wheel = 0.0f;              // mouse-wheel steps of this frame
    std::uint16_t pressed = 0;       // press-edge Buttons bits not yet packed
    std::uint16_t held = 0;          // held Buttons bits of this frame
    std::uint16_t script_held = 0;   // held bits forced by a scripted run, ORed into `held`
    std::int8_t forward = 0;         // 1 forward, -1 back, 0 neither or both
    std::int8_t right = 0;           // 1 right, -1 left, 0 neither or both
    std::int8_t forced_forward = 0;  // when not 0, replaces the forward axis
    std::uint8_t hook_mode = 0;      // 0 or 1; packed as Buttons::HOOK_MODE
    bool active = false;             // the controls drive the climber
    bool scripted = false;           // a walking test or scripted run drives the controls

    bool operator==(const LocalControls&) const = default;
};

}  // namespace veltrock::session
