// One player's input for one tick, and the button bits it carries.
#pragma once

#include <cstdint>
#include <utility>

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
    std::uint16_t yaw = 0;      // a full turn is 65536
    std::int16_t pitch = 0;     // radians x 10000, within +-30000
    std::uint16_t buttons = 0;  // Buttons bits

    constexpr bool has(std::uint16_t bit) const { return (buttons & bit) != 0; }
    constexpr bool operator==(const TickInput&) const = default;
};

// Packing of look and movement into TickInput fields: the one rule the game's controls, the
// controls pump and test scripts share, so that every source of input packs alike.

// A yaw in radians as a fraction of a full turn in 1/65536 steps; a value that rounds to a
// whole turn packs as 0. NaN packs as 0.
std::uint16_t yaw_units(float yaw);
// A pitch in radians, held within +-3, times 10000. NaN packs as 0.
std::int16_t pitch_units(float pitch);
// A world-frame move (x, z) shortened to length 1, each component times 127.
std::pair<std::int8_t, std::int8_t> pack_move(float x, float z);
// The raw move keys (+1 forward / right, -1 back / left) turned into the world frame by the look
// yaw (radians; yaw 0 looks along -z), packed as pack_move does: (move_x, move_z).
std::pair<std::int8_t, std::int8_t> pack_keys(int forward, int right, float yaw);

}  // namespace veltrock::sim
