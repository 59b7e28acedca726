// The local keyboard and mouse state (`LocalControls`), one resource for the whole run, written
// by the controls system, the camera and the developer options and packed by the session into
// each tick's input; the system that reads the keys into it and its plugin. Game thread only.
#pragma once

#include <cstdint>

namespace veltrock::engine {
class App;
class SystemContext;
}  // namespace veltrock::engine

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

// The update-stage set holding read_local_controls. Other plugins order themselves against it
// (the menus before, the camera and the developer options after, the session step after).
struct ControlsSet {};

// Every frame: the wheel steps of the frame (always, from the system's own event cursor); then,
// while `active` (last frame's value: the cursor grab runs after this), the axes and held bits of
// the physical keys and buttons with `script_held` and `forced_forward` applied, and the press
// bits ORed into `pressed`; while inactive the axes and held bits are 0 and `pressed` is kept.
// Never clears press bits: the session does when it packs them.
void read_local_controls(engine::SystemContext& ctx);

// Inserts LocalControls (all zero) and adds read_local_controls to the update stage in ControlsSet.
struct ControlsPlugin {
    void build(engine::App& app) const;
};

}  // namespace veltrock::session
