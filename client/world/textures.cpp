// Texture painter: the canvas, lines and rectangles, and the conversion to mip-mapped images.
#include "client/world/textures.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "engine/check.h"
#include "sim/numeric.h"

namespace veltrock::textures {

namespace {

constexpr float kLineRamp = 1.0f;  // px of candidate box beyond the line's half width
// Lower limit for a line's squared length, so that a line whose ends meet divides by this instead
// of zero and comes out as a round dot.
constexpr float kMinSquaredLength = 0.000001f;
constexpr float kMaxAnisotropy = 16.0f;
constexpr std::uint64_t kLinearSide = 512;

// Inclusive range of pixel indices; empty when last < first.
struct Span {
    std::int64_t first = 0;
    std::int64_t last = -1;
    bool empty() const { return last < first; }
};

// Rounds outwards, so every pixel touched between `lo` and `hi` is inside: 2.5 to 5.2 gives 2 to
// 6.
Span span_between(float lo, float hi) {
    return {sim::sat_cast<std::int64_t>(std::floor(lo)),
            sim::sat_cast<std::int64_t>(std::ceil(hi))};
}

// Pixels from floor(lo) up to but excluding ceil(hi).
Span span_before(float lo, float hi) {
    Span s = span_between(lo, hi);
    // Stepping down from the smallest integer would overflow, so that value is left as it is.
    // Normally 2 to 5 becomes the pixels 2, 3 and 4.
    if (s.last != std::numeric_limits<std::int64_t>::min()) --s.last;
    return s;
}

// Indices outside the canvas are skipped anyway; clipping bounds the loops.
Span clipped(Span s, std::uint64_t side) {
    // A side of 0 makes the top -1, which yields an empty span.
    const auto top = static_cast<std::int64_t>(side) - 1;
    return {std::max<std::int64_t>(s.first, 0), std::min(s.last, top)};
}

std::int64_t wrapped(std::int64_t v, std::uint64_t side) {
    const auto n = static_cast<std::int64_t>(side);
    // The remainder takes the sign of `v`, so negative results are moved up by one side: on a side
    // of 8, -1 becomes 7.
    const std::int64_t r = v % n;
    return r < 0 ? r + n : r;
}

// Calls f(index) for each index of a non-empty span; safe at the integer limits.
template <typename F>
void for_each_index(Span s, F&& f) {
    // The end is tested after the call and before the step, so a span ending at the largest
    // integer does not overflow. An empty span would miss its end, so callers check for that
    // first.
    for (std::int64_t i = s.first;; ++i) {
        f(i);
        if (i == s.last) break;
    }
}

bool finite(std::initializer_list<float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// A line prepared for many pixel tests: start point, direction, squared length and half width.
// `len2` has to be above zero, as coverage() divides by it.
struct Segment {
    float x0, y0, dx, dy, len2, half;

    float coverage(std::int64_t column, std::int64_t row) const {
        const float qx = static_cast<float>(column) + 0.5f;
        const float qy = static_cast<float>(row) + 0.5f;
        // Projects the pixel's centre onto the line; holding `t` within 0 to 1 makes the distance
        // beyond an end count from the end point, which rounds the ends.
        const float t = std::clamp(((qx - x0) * dx + (qy - y0) * dy) / len2, 0.0f, 1.0f);
        const float ex = qx - (x0 + t * dx);
        const float ey = qy - (y0 + t * dy);
        const float dist = std::sqrt(ex * ex + ey * ey);
        // The edge fades over one pixel. With a half width of 1, a distance of 0.5 is fully
        // covered, 1.0 is half covered and 1.5 is not covered.
        return std::clamp(half + 0.5f - dist, 0.0f, 1.0f);
    }
};

float srgb_decode(float c) {
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

float srgb_encode(float v) {
    return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

std::uint8_t to_byte(float c) {
    // NaN has to be caught here, because every comparison with it is false and it would reach the
    // integer cast.
    if (std::isnan(c) || c < 0.0f) return 0;
    if (c > 1.0f) return 255;
    // Adding 0.5 before cutting off the fraction rounds to the nearest byte: 0.5 becomes 128. The
    // cap keeps 1.0 at 255 instead of 255.5.
    return static_cast<std::uint8_t>(std::trunc(std::min(c * 255.0f + 0.5f, 255.0f)));
}

enum class Averaging : std::uint8_t { LinearLight, Plain };

// Pixels of one level with its size, without owning them.
struct LevelView {
    // The canvas or buffer behind the span must outlive the view and must not be resized while it
    // is in use.
    std::span<const glm::vec4> pixels;
    std::uint64_t width = 0, height = 0;

    const glm::vec4& at(std::uint64_t x, std::uint64_t y) const { return pixels[x + width * y]; }
};

LevelView view_of(const Canvas& c) {
    return {c.pixels, c.width, c.height};
}

// Colours are averaged as light: two black and two white pixels give 0.5 in light, stored as about
// 0.735. Alpha is no colour, so it gets a plain mean, then the scale and a cap at 1.
glm::vec4 linear_light_mean(const glm::vec4 (&q)[4], float alpha_scale) {
    glm::vec4 p;
    for (int c = 0; c < 3; ++c) {
        const float mean = 0.25f * srgb_decode(q[0][c]) + 0.25f * srgb_decode(q[1][c]) +
                           0.25f * srgb_decode(q[2][c]) + 0.25f * srgb_decode(q[3][c]);
        p[c] = srgb_encode(mean);
    }
    const float alpha = (((q[0].a + q[1].a) + q[2].a) + q[3].a) * 0.25f;
    p.a = std::min(alpha * alpha_scale, 1.0f);
    return p;
}

// The next level: 2 x 2 means, an odd last row or column dropped.
Canvas half_level(LevelView src, Averaging averaging, float alpha_scale) {
    Canvas out;
    // Integer division drops the odd row or column, so 5 x 4 becomes 2 x 2 and the reads below
    // stay inside the source.
    out.width = src.width / 2;
    out.height = src.height / 2;
    out.pixels.resize(out.width * out.height);
    for (std::uint64_t y = 0; y < out.height; ++y) {
        for (std::uint64_t x = 0; x < out.width; ++x) {
            const glm::vec4 q[4] = {src.at(2 * x, 2 * y), src.at(2 * x + 1, 2 * y),
                                    src.at(2 * x, 2 * y + 1), src.at(2 * x + 1, 2 * y + 1)};
            out.at(x, y) = averaging == Averaging::Plain ? (((q[0] + q[1]) + q[2]) + q[3]) * 0.25f
                                                         : linear_light_mean(q, alpha_scale);
        }
    }
    return out;
}

// Every level below level 0, while both sides of the last one are at least 2.
std::vector<Canvas> smaller_levels(LevelView level0, Averaging averaging, float alpha_scale) {
    // Each level is made from the one before, so `alpha_scale` builds up: with 1.2 an even alpha
    // of 0.5 becomes 0.6, then 0.72, up to the cap of 1.
    std::vector<Canvas> levels;
    LevelView last = level0;
    // Stops as soon as one side is 1: 8 x 2 yields only 4 x 1, while 512 x 512 yields nine levels
    // down to 1 x 1.
    while (last.width >= 2 && last.height >= 2) {
        Canvas next = half_level(last, averaging, alpha_scale);
        levels.push_back(std::move(next));
        // `next` has been moved from, so the view is taken again from the canvas now stored in the
        // list.
        last = view_of(levels.back());
    }
    return levels;
}

void append_rgba8(std::vector<std::uint8_t>& bytes, std::span<const glm::vec4> pixels) {
    // Grows the buffer once and writes behind what is already there, so repeated calls pack the
    // levels without gaps.
    std::size_t at = bytes.size();
    bytes.resize(at + pixels.size() * 4);
    for (const glm::vec4& p : pixels) {
        bytes[at++] = to_byte(p.r);
        bytes[at++] = to_byte(p.g);
        bytes[at++] = to_byte(p.b);
        bytes[at++] = to_byte(p.a);
    }
}

engine::ImageSampler filtered_sampler(Addressing addressing) {
    engine::ImageSampler s;
    s.mag_filter = engine::FilterMode::Linear;
    s.min_filter = engine::FilterMode::Linear;
    s.mipmap_filter = engine::FilterMode::Linear;
    const auto uv = addressing == Addressing::Repeat ? engine::AddressMode::Repeat
                                                     : engine::AddressMode::ClampToEdge;
    s.address_u = uv;
    s.address_v = uv;
    s.address_w = engine::AddressMode::ClampToEdge;
    s.anisotropy = kMaxAnisotropy;
    s.lod_min = 0.0f;
    s.lod_max = 32.0f;
    return s;
}

// Puts level 0 first and then each smaller level, tightly packed at 4 bytes a pixel. An 8 x 8
// canvas gives 64 + 16 + 4 + 1 = 85 pixels, so 340 bytes in 4 levels.
engine::Image image_of(LevelView level0, Averaging averaging, float alpha_scale,
                       engine::ImageFormat format, Addressing addressing) {
    const std::vector<Canvas> smaller = smaller_levels(level0, averaging, alpha_scale);
    engine::Image image;
    image.width = static_cast<std::uint32_t>(level0.width);
    image.height = static_cast<std::uint32_t>(level0.height);
    image.mip_levels = static_cast<std::uint32_t>(1 + smaller.size());
    image.format = format;
    std::size_t count = level0.pixels.size();
    for (const Canvas& level : smaller) count += level.pixels.size();
    image.data.reserve(count * 4);
    append_rgba8(image.data, level0.pixels);
    for (const Canvas& level : smaller) append_rgba8(image.data, level.pixels);
    image.sampler = filtered_sampler(addressing);
    return image;
}

}  // namespace

Canvas Canvas::filled(std::uint64_t width, std::uint64_t height, glm::vec4 colour) {
    return Canvas{std::vector<glm::vec4>(width * height, colour), width, height};
}

void paint_pixel(glm::vec4& pixel, float coverage, glm::vec4 colour) {
    // Written as a negated test so that a NaN coverage leaves the pixel alone too.
    if (!(coverage > 0.0f)) return;
    // Moves each colour channel towards the new colour by `w`, and alpha towards 1: with w = 0.5
    // an alpha of 0.2 becomes 0.6.
    const float w = coverage * colour.a;
    pixel.r = pixel.r + w * (colour.r - pixel.r);
    pixel.g = pixel.g + w * (colour.g - pixel.g);
    pixel.b = pixel.b + w * (colour.b - pixel.b);
    pixel.a = pixel.a + w * (1.0f - pixel.a);
}

void draw_line(Canvas& canvas, float x0, float y0, float x1, float y1, float width,
               glm::vec4 colour, Wrap wrap) {
    if (!finite({x0, y0, x1, y1, width}) || canvas.width == 0 || canvas.height == 0) return;
    const float h = width / 2.0f;
    // Coverage ends half a pixel beyond the half width and a pixel's centre lies half a pixel from
    // its index, so one extra pixel takes in every index that can be touched.
    const float reach = kLineRamp + h;
    Span rows = span_between(std::min(y0, y1) - reach, std::max(y0, y1) + reach);
    Span cols = span_between(std::min(x0, x1) - reach, std::max(x0, x1) + reach);
    // With wrapping the spans stay unclipped, because indices outside the canvas are folded back
    // later and a line leaving on the right continues on the left.
    if (wrap == Wrap::Clip) {
        rows = clipped(rows, canvas.height);
        cols = clipped(cols, canvas.width);
    }
    if (rows.empty() || cols.empty()) return;
    const float dx = x1 - x0, dy = y1 - y0;
    // The squared length is raised to the minimum only here; `dx` and `dy` stay as they are.
    const Segment seg{x0, y0, dx, dy, std::max(dx * dx + dy * dy, kMinSquaredLength), h};
    for_each_index(rows, [&](std::int64_t i) {
        for_each_index(cols, [&](std::int64_t j) {
            const float c = seg.coverage(j, i);
            if (c <= 0.0f) return;
            const std::int64_t px = wrap == Wrap::Around ? wrapped(j, canvas.width) : j;
            const std::int64_t py = wrap == Wrap::Around ? wrapped(i, canvas.height) : i;
            paint_pixel(canvas.at(static_cast<std::uint64_t>(px), static_cast<std::uint64_t>(py)),
                        c, colour);
        });
    });
}

void fill_rect(Canvas& canvas, float x, float y, float width, float height, glm::vec4 colour) {
    if (!finite({x, y, width, height}) || canvas.width == 0 || canvas.height == 0) return;
    const Span rows = clipped(span_before(y, y + height), canvas.height);
    const Span cols = clipped(span_before(x, x + width), canvas.width);
    if (rows.empty() || cols.empty()) return;
    const float bottom = y + height, right = x + width;
    for_each_index(rows, [&](std::int64_t i) {
        const float fi = static_cast<float>(i);
        // Overlap of the pixel row with the rectangle, from 0 to 1. In the same way across, x =
        // 1.25 with width 2 covers columns 1, 2 and 3 by 0.75, 1 and 0.25. A negative size has no
        // overlap and paints nothing.
        const float row_cov = std::clamp(std::min(fi + 1.0f, bottom) - std::max(y, fi), 0.0f, 1.0f);
        for_each_index(cols, [&](std::int64_t j) {
            const float fj = static_cast<float>(j);
            const float col_cov =
                std::clamp(std::min(fj + 1.0f, right) - std::max(x, fj), 0.0f, 1.0f);
            paint_pixel(canvas.at(static_cast<std::uint64_t>(j), static_cast<std::uint64_t>(i)),
                        std::clamp(row_cov * col_cov, 0.0f, 1.0f), colour);
        });
    });
}

// Canvas colours are sRGB encoded, so the format and the averaging in light have to go together.
engine::Image mipmapped_image(const Canvas& canvas, Addressing addressing, float alpha_scale) {
    return image_of(view_of(canvas), Averaging::LinearLight, alpha_scale,
                    engine::ImageFormat::Rgba8UnormSrgb, addressing);
}

engine::Image linear_mipmapped_image(std::span<const glm::vec4> pixels) {
    // The span carries no width, so the size is fixed at 512 x 512 and any other pixel count is
    // rejected before it is read as rows.
    if (pixels.size() != kLinearSide * kLinearSide) {
        engine::broken_invariant("linear_mipmapped_image: " + std::to_string(pixels.size()) +
                                 " pixels, a 512 x 512 canvas expected");
    }
    // Values are taken as they are, not as colours: a plain mean, a format without sRGB decoding
    // and an alpha scale of 1 that changes nothing.
    return image_of({pixels, kLinearSide, kLinearSide}, Averaging::Plain, 1.0f,
                    engine::ImageFormat::Rgba8Unorm, Addressing::Repeat);
}

// Levels are written in the order given, each row by row without padding, so the caller decides
// which comes first.
std::vector<std::uint8_t> canvas_to_rgba8(std::span<const Canvas> levels) {
    std::size_t count = 0;
    for (const Canvas& level : levels) count += level.pixels.size();
    std::vector<std::uint8_t> bytes;
    bytes.reserve(count * 4);
    for (const Canvas& level : levels) append_rgba8(bytes, level.pixels);
    return bytes;
}

}  // namespace veltrock::textures
