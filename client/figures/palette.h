// The players' colours: ten rows of five sRGB colours (0xRRGGBB). The jacket is a player's own
// colour in the figures, the lobby list and the player list. Constant data.
#pragma once

#include <array>
#include <cstdint>

namespace veltrock::character {

struct PaletteRow {
    std::uint32_t skin, hair, jacket, trousers, boots;
};

struct PlayerPalette {
    static constexpr std::array<PaletteRow, 10> kRows{{
        {0xf6d5bd, 0xd9a441, 0x9fc2e8, 0x7a9a4a, 0x5a3a26},
        {0xb97a52, 0x2a1a14, 0xffb86b, 0x5a6b8c, 0x3d3550},
        {0xeebf98, 0xc2562f, 0x8fe3a8, 0x6b4a2e, 0x3d3550},
        {0x8d5a3b, 0x2a1a14, 0xb79cff, 0x3f7d5c, 0x5a3a26},
        {0xf6d5bd, 0x5b3a26, 0xff7f6e, 0x7a9a4a, 0x3d3550},
        {0xd9a07a, 0xddd6c8, 0x5fc8c0, 0xc2562f, 0x5a3a26},
        {0x5f3b26, 0x2a1a14, 0xffd166, 0x5a6b8c, 0x3d3550},
        {0xeebf98, 0x8a5a32, 0xff9ec7, 0x3f7d5c, 0x5a3a26},
        {0xb97a52, 0xd9a441, 0x7fb2ff, 0x6b4a2e, 0x3d3550},
        {0xf6d5bd, 0x4b3a8c, 0xe8e0d0, 0x7a9a4a, 0x5a3a26},
    }};

    // Players 0..99 take row id mod 10; a rope buddy (id = player + 100) the row before its
    // player's, so the host's buddy wears row 9.
    static constexpr std::size_t row_index(std::uint8_t id) {
        return id < 100 ? id % 10 : (static_cast<std::size_t>(id - 100) + 9) % 10;
    }
    static constexpr const PaletteRow& row(std::uint8_t id) { return kRows[row_index(id)]; }
};

// The 8-bit sRGB channels of a 0xRRGGBB colour.
struct Rgb8 {
    std::uint8_t r, g, b;
};
constexpr Rgb8 rgb8(std::uint32_t hex) {
    return {static_cast<std::uint8_t>((hex >> 16) & 0xff),
            static_cast<std::uint8_t>((hex >> 8) & 0xff), static_cast<std::uint8_t>(hex & 0xff)};
}

}  // namespace veltrock::character
