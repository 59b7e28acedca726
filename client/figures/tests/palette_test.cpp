/*
 * Checks which palette row a player id picks and how a packed colour splits into channels.
 */
#include "client/figures/palette.h"

#include <gtest/gtest.h>

namespace veltrock::character {
namespace {

TEST(PlayerPalette, RowOfEachKindOfId) {
    struct Case {
        std::uint8_t id;
        std::size_t row;
    };
    // These rows equal id % 10 below 100 and (id - 1) % 10 from there on: 255 gives 4.
    const Case cases[] = {{0, 0}, {9, 9}, {13, 3}, {100, 9}, {101, 0}, {109, 8}, {255, 4}};
    for (const Case& c : cases) EXPECT_EQ(PlayerPalette::row_index(c.id), c.row) << int(c.id);
}

TEST(PlayerPalette, JacketChannels) {
    const Rgb8 host = rgb8(PlayerPalette::row(0).jacket);
    EXPECT_EQ(host.r, 0x9f);
    EXPECT_EQ(host.g, 0xc2);
    EXPECT_EQ(host.b, 0xe8);
    EXPECT_EQ(PlayerPalette::row(4).boots, 0x3d3550u);
}

}  // namespace
}  // namespace veltrock::character
