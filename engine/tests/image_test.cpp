// Images: level layout, validation and the CPU mip chain.
#include "engine/image.h"

#include <gtest/gtest.h>

#include "engine/color.h"

namespace veltrock::engine {
namespace {

// Builds small RGBA8 images in memory, runs `generate_mip_chain` on them and checks the resulting
// byte layout, the faults `validate` reports and how texels are averaged. The mip levels share one
// buffer, so the tests find a level through `level_offset` and `level_size`. The last test covers
// the sRGB conversions by themselves.
TEST(Image, LevelLayoutOfAFullChain) {
    Image img = Image::solid(64, 32, 10, 20, 30, 255);
    generate_mip_chain(img);
    EXPECT_EQ(img.mip_levels, 7u);  // 64x32 .. 1x1
    EXPECT_EQ(img.level_width(5), 2u);
    EXPECT_EQ(img.level_height(5), 1u);
    EXPECT_EQ(img.level_width(6), 1u);
    size_t total = 0;
    for (uint32_t l = 0; l < img.mip_levels; ++l) total += img.level_size(l);
    EXPECT_EQ(img.data.size(), total);
    EXPECT_TRUE(img.validate());
}

TEST(Image, ValidateNamesTheFault) {
    Image empty;
    EXPECT_FALSE(empty.validate());
    Image short_data = Image::solid(4, 4, 0, 0, 0, 0);
    // The buffer still holds one level, 64 bytes, while three levels need 64 + 16 + 4 = 84.
    short_data.mip_levels = 3;
    const Status too_short = short_data.validate();
    EXPECT_FALSE(too_short);
    EXPECT_NE(too_short.error().find("needed"), std::string::npos) << too_short.error();
    Image too_many = Image::solid(4, 4, 0, 0, 0, 0);
    // A 4x4 image halves to 2x2 and 1x1, so three levels is its limit.
    too_many.mip_levels = 4;
    EXPECT_FALSE(too_many.validate());
}

TEST(Image, SrgbMipsAverageInLinearLight) {
    // Black and white stripes: the linear mean is 0.5, which is sRGB byte 188, not 128.
    Image img;
    img.width = 2;
    img.height = 2;
    img.data = {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255};
    generate_mip_chain(img);
    ASSERT_EQ(img.mip_levels, 2u);
    const uint8_t* top = img.data.data() + img.level_offset(1);
    EXPECT_EQ(top[0], 188);
    EXPECT_EQ(top[3], 255);

    Image lin = img;
    lin.format = ImageFormat::Rgba8Unorm;
    // Cut back to the 16 bytes of level 0, so the second chain is built from the stripes alone.
    lin.data.resize(16);
    generate_mip_chain(lin);
    // Without the sRGB curve the bytes average directly: (0 + 255 + 0 + 255) / 4 = 127.5, rounded
    // up.
    EXPECT_EQ(lin.data[lin.level_offset(1)], 128);
}

TEST(Color, SrgbRoundTrip) {
    EXPECT_NEAR(srgb_to_linear(0.5f), 0.21404f, 1e-4f);
    EXPECT_NEAR(linear_to_srgb(srgb_to_linear(0.8f)), 0.8f, 1e-5f);
    Color c = Color::srgb_u8(255, 240, 212);
    EXPECT_FLOAT_EQ(c.r, 1.0f);
    EXPECT_NEAR(c.g, 0.871f, 1e-3f);
}

}  // namespace
}  // namespace veltrock::engine
