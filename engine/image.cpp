/*
 * Handles RGBA images whose mip levels lie back to back in one byte vector. Level offsets are not
 * stored but summed from the level sizes, which follow from the width and height.
 * generate_mip_chain() makes each level from the one before it, so levels are appended strictly in
 * order.
 */
#include "engine/image.h"

#include <algorithm>
#include <cmath>

#include "engine/color.h"

namespace veltrock::engine {

Image Image::solid(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b, uint8_t a,
                   ImageFormat format) {
    Image img;
    img.width = width;
    img.height = height;
    img.format = format;
    // Widened before multiplying, so that large sizes do not overflow 32 bits.
    img.data.resize(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < img.data.size(); i += 4) {
        img.data[i] = r;
        img.data[i + 1] = g;
        img.data[i + 2] = b;
        img.data[i + 3] = a;
    }
    return img;
}

// The shorter side stays at 1 while the longer one goes on halving: 8 x 2 is followed by 4 x 1, 2
// x 1 and 1 x 1.
uint32_t Image::level_width(uint32_t level) const {
    return std::max<uint32_t>(1, width >> level);
}
uint32_t Image::level_height(uint32_t level) const {
    return std::max<uint32_t>(1, height >> level);
}
size_t Image::level_size(uint32_t level) const {
    return static_cast<size_t>(level_width(level)) * level_height(level) * 4;
}
// Passing the level count gives the size of the whole chain: 64 + 16 + 8 + 4 = 92 bytes for a full
// 8 x 2 image.
size_t Image::level_offset(uint32_t level) const {
    size_t off = 0;
    for (uint32_t l = 0; l < level; ++l) off += level_size(l);
    return off;
}

uint32_t full_mip_count(uint32_t width, uint32_t height) {
    uint32_t levels = 1;
    uint32_t side = std::max(width, height);
    while (side > 1) {
        side >>= 1;
        ++levels;
    }
    return levels;
}

Status Image::validate() const {
    if (width == 0 || height == 0) return failure("image has no pixels");
    // Checked before level_offset() is called, as this bound keeps its shifts below 32 bits.
    if (mip_levels == 0 || mip_levels > full_mip_count(width, height))
        return failure("image has " + std::to_string(mip_levels) + " mip levels, at most " +
                       std::to_string(full_mip_count(width, height)) + " fit");
    size_t need = level_offset(mip_levels);
    if (data.size() < need)
        return failure("image data holds " + std::to_string(data.size()) + " bytes, " +
                       std::to_string(need) + " needed");
    return {};
}

void generate_mip_chain(Image& image) {
    const bool srgb = image.format == ImageFormat::Rgba8UnormSrgb;
    uint32_t levels = full_mip_count(image.width, image.height);
    // Drops any old smaller levels, so that the new ones start right after level 0.
    image.data.resize(image.level_size(0));
    // Alpha is not sRGB-encoded, so channel 3 is averaged as it is. For colour, two black and two
    // white texels give about 188 in an sRGB image, not 128.
    auto decode = [&](uint8_t v, int channel) {
        float f = static_cast<float>(v) / 255.0f;
        return srgb && channel < 3 ? srgb_to_linear(f) : f;
    };
    auto encode = [&](float f, int channel) {
        if (srgb && channel < 3) f = linear_to_srgb(f);
        return static_cast<uint8_t>(std::clamp(std::lround(f * 255.0f), 0L, 255L));
    };
    for (uint32_t l = 1; l < levels; ++l) {
        uint32_t pw = image.level_width(l - 1), ph = image.level_height(l - 1);
        uint32_t w = image.level_width(l), h = image.level_height(l);
        size_t prev = image.level_offset(l - 1);
        // The end of the data equals level_offset(l), since the levels before it are complete.
        size_t base = image.data.size();
        image.data.resize(base + static_cast<size_t>(w) * h * 4);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                for (int c = 0; c < 4; ++c) {
                    float sum = 0.0f;
                    for (uint32_t dy = 0; dy < 2; ++dy)
                        for (uint32_t dx = 0; dx < 2; ++dx) {
                            // Clamping matters once a side has shrunk to 1: going from 4 x 1 to 2
                            // x 1, the only row is read twice and the divisor of 4 stays right.
                            uint32_t sx = std::min(2 * x + dx, pw - 1);
                            uint32_t sy = std::min(2 * y + dy, ph - 1);
                            sum += decode(
                                image.data[prev + (static_cast<size_t>(sy) * pw + sx) * 4 + c], c);
                        }
                    image.data[base + (static_cast<size_t>(y) * w + x) * 4 + c] =
                        encode(sum * 0.25f, c);
                }
            }
        }
    }
    image.mip_levels = levels;
}

}  // namespace veltrock::engine
