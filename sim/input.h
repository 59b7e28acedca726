// One player's input for one tick, and the button bits it carries.
#pragma once

#include <cstdint>

namespace veltrock::sim {

namespace Buttons {
inline constexpr std::uint16_t RUN = 0x001;
inline constexpr std::uint16_t JUMP = 0x002;
inline constexpr std::uint16_t PRIMARY = 0x004;
inline constexpr std::uint16_t PRIMARY_PRESSED = 0x008;
inline constexpr std::uint16_t SECONDARY = 0x010;
inline constexpr std::uint16_t THROW = 0x020;
inline constexpr std::uint16_t USE = 0x040;
inline constexpr std::uint16_t DROP = 0x080;
inline constexpr std::uint16_t STAND_UP = 0x100;
inline constexpr std::uint16_t RESTART = 0x200;
inline constexpr std::uint16_t HOOK_MODE = 0x400;
inline constexpr std::uint16_t BUDDY = 0x800;
}  // namespace Buttons

// The all-zero input stands for a missing one. Wire and replay order: move_x, move_z, forward,
// right, yaw, pitch, buttons.
struct TickInput {
    std::int8_t move_x = 0;
    std::int8_t move_z = 0;
    std::int8_t forward = 0;
    std::int8_t right = 0;
    std::uint16_t yaw = 0;     // a full turn is 65536
    std::int16_t pitch = 0;    // radians x 10000, within +-30000
    std::uint16_t buttons = 0; // Buttons bits

    constexpr bool has(std::uint16_t bit) const { return (buttons & bit) != 0; }
    constexpr bool operator==(const TickInput&) const = default;
};

}  // namespace veltrock::sim
