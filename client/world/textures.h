// The texture painter: stateless operations on a float RGBA canvas (anti-aliased lines,
// rectangles and centred text, two tileable noises, the bark pattern) and its conversion into
// engine images with a full mip chain. Run on the game thread while assets are built.
//
// Colour canvases hold sRGB-encoded components in 0..1 with alpha as opacity; data canvases hold
// plain numbers. Nothing is clamped while painting, only by the conversion to bytes. Paint
// colours are sRGB-encoded RGB plus an opacity (not premultiplied). Coordinates are pixels, x to
// the right, y down, pixel (x, y) covering [x, x + 1) x [y, y + 1).
#pragma once

#include <cstdint>
#include <glm/vec4.hpp>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/image.h"
#include "fonts/embedded_fonts.h"

namespace veltrock::textures {

// The embedded Fredoka weights, shared with the UI (no second copy).
using fonts::fredoka_500;
using fonts::fredoka_600;
using fonts::fredoka_700;

struct Canvas {
    std::vector<glm::vec4> pixels;  // row by row from the top row, (x, y) at x + width * y
    std::uint64_t width = 0;
    std::uint64_t height = 0;

    static Canvas filled(std::uint64_t width, std::uint64_t height, glm::vec4 colour);
    glm::vec4& at(std::uint64_t x, std::uint64_t y) { return pixels[x + width * y]; }
    const glm::vec4& at(std::uint64_t x, std::uint64_t y) const { return pixels[x + width * y]; }
};

// A paint or fill colour from 8-bit sRGB components and an opacity.
constexpr glm::vec4 srgb8(unsigned r, unsigned g, unsigned b, float alpha = 1.0f) {
    return {static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f,
            static_cast<float>(b) / 255.0f, alpha};
}

// What a line does with pixels past the canvas's edges.
enum class Wrap : std::uint8_t {
    Clip,    // skipped
    Around,  // wrapped onto the opposite edge (tileable textures)
};

// Addressing of an image's u and v.
enum class Addressing : std::uint8_t { ClampToEdge, Repeat };

// The paint rule of every drawing operation: with weight w = coverage * alpha, colour channels
// move towards the paint and alpha towards 1. Pixels of coverage 0 are untouched.
void paint_pixel(glm::vec4& pixel, float coverage, glm::vec4 colour);

// A segment of the given width with a one-pixel distance ramp at its rim and round ends. Each
// call paints on its own, so a polyline's joints (and wrapped overlaps) are painted twice. A
// non-finite coordinate or width draws nothing.
void draw_line(Canvas& canvas, float x0, float y0, float x1, float y1, float width,
               glm::vec4 colour, Wrap wrap);

// A rectangle with exact area coverage at its edges; never wraps.
void fill_rect(Canvas& canvas, float x, float y, float width, float height, glm::vec4 colour);

// One line of UTF-8 text centred on x = 256 (the middle of a 512-wide sign, whatever the canvas
// width) with capitals centred on `centre_y`; `size` is the pixel distance from the font's
// descender to its ascender (at most 8192). Bytes that are not a readable TrueType font draw
// nothing; an invalid UTF-8 byte is U+FFFD. No kerning.
void draw_text(Canvas& canvas, std::span<const std::uint8_t> font, std::string_view text,
               float size, float centre_y, glm::vec4 colour);

// Vertical metrics in font units, read from the file; nothing when it is not a readable font.
struct FontMetrics {
    int ascender = 0;
    int descender = 0;  // negative: below the baseline
};
std::optional<FontMetrics> font_metrics(std::span<const std::uint8_t> font);

// The noises' lattice hash of cell (cx, cy) under a seed, in [0, 1); 32-bit wrap-around.
float lattice_value(std::uint32_t cx, std::uint32_t cy, std::uint32_t seed);

// Smooth value noise over texture coordinates, `period` lattice cells per unit (at least 1);
// tiles over every unit of x and y. In [0, 1).
float value_noise(float x, float y, std::int64_t period, std::uint32_t seed);

struct CellularSample {
    std::uint64_t cell_x = 0;  // nearest feature point's cell, wrapped into the periods
    std::uint64_t cell_y = 0;
    float edge = 0.0f;  // distance to the border with the second-nearest cell, 512-px texture px
};
// Jittered-grid cellular noise, `period_x` by `period_y` cells per unit (each at least 1);
// tiles over every unit of x and y.
CellularSample cellular_noise(float x, float y, std::int64_t period_x, std::int64_t period_y,
                              std::uint32_t seed);

// The bark texture: 128 x 256, wavy dark strands and pale grain lines, tileable both ways.
Canvas strand_pattern();

// An 8-bit sRGB image with every mip level down to a side of 1, averaged in linear light; alpha
// is scaled by `alpha_scale` (capped at 1) at every level. Linear filtering, anisotropy 16.
engine::Image mipmapped_image(const Canvas& canvas, Addressing addressing, float alpha_scale);

// An 8-bit linear data image of a 512 x 512 canvas's pixels: ten levels of plain averages,
// repeating. Aborts on any other pixel count.
engine::Image linear_mipmapped_image(std::span<const glm::vec4> pixels);

// Bytes of the levels in order, four a pixel: clamped to 0..1, rounded half up, NaN 0.
std::vector<std::uint8_t> canvas_to_rgba8(std::span<const Canvas> levels);

}  // namespace veltrock::textures
