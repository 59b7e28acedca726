// Images on the CPU: 8-bit RGBA with sRGB or linear encoding, with every mip level in one
// buffer (level 0 first), and the sampler the renderer uses with them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/result.h"

namespace veltrock::engine {

enum class ImageFormat : uint8_t { Rgba8UnormSrgb, Rgba8Unorm };
enum class FilterMode : uint8_t { Nearest, Linear };
enum class AddressMode : uint8_t { ClampToEdge, Repeat, MirrorRepeat };

struct ImageSampler {
    FilterMode mag_filter = FilterMode::Linear;
    FilterMode min_filter = FilterMode::Linear;
    FilterMode mipmap_filter = FilterMode::Linear;
    AddressMode address_u = AddressMode::ClampToEdge;
    AddressMode address_v = AddressMode::ClampToEdge;
    AddressMode address_w = AddressMode::ClampToEdge;
    float anisotropy = 1.0f;  // 1 = off; the driver's maximum caps it (16 at most)
    float lod_min = 0.0f;
    float lod_max = 32.0f;
    bool operator==(const ImageSampler&) const = default;
};

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t mip_levels = 1;
    ImageFormat format = ImageFormat::Rgba8UnormSrgb;
    std::vector<uint8_t> data;  // every level, tightly packed, level 0 first
    ImageSampler sampler;

    // A one-level image of one colour (bytes, already encoded as the format says).
    static Image solid(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b, uint8_t a,
                       ImageFormat format = ImageFormat::Rgba8UnormSrgb);

    // Bytes a level needs, and its offset in `data`.
    size_t level_size(uint32_t level) const;
    size_t level_offset(uint32_t level) const;
    uint32_t level_width(uint32_t level) const;
    uint32_t level_height(uint32_t level) const;
    // Checks sizes and level count against the data; the failure's text names the fault.
    Status validate() const;
};

// Replaces the image's levels below 0 with a full chain of 2 x 2 box-filtered levels, down to
// 1 x 1; sRGB images are averaged in linear light.
void generate_mip_chain(Image& image);

// Number of levels of a full chain for a size.
uint32_t full_mip_count(uint32_t width, uint32_t height);

}  // namespace veltrock::engine
