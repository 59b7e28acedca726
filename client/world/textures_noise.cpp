// Texture painter: tileable value and cellular noise (integer-hashed lattices, no tables) and the
// bark pattern.
#include <algorithm>
#include <cmath>
#include <limits>

#include "client/world/textures.h"
#include "sim/numeric.h"

namespace veltrock::textures {

namespace {

// Derives noise from hashes of integer lattice cells and paints a bark tile from curves and
// straight lines. Both noises scale coordinates by the period, floor them to a cell and wrap the
// cell index before hashing, which makes opposite edges of a unit agree. value_noise blends the
// hashes of four corners, while cellular_noise jitters a feature point in nine cells, keeps the
// two nearest and measures the distance to their bisector. strand_pattern builds on draw_line with
// Wrap::Around. No state survives a call, so results depend on the arguments alone.
constexpr std::uint32_t kK1 = 0x8DA6B343u;
constexpr std::uint32_t kK2 = 0xD8163841u;
constexpr std::uint32_t kK3 = 0xCB1AB31Fu;
constexpr std::uint32_t kM = 0x5BD1E995u;
constexpr std::uint32_t kSecondSeedOffset = 0x8DBAE5D9u;
constexpr float kUnitScale = 1.0f / 16777216.0f;  // 2^-24
// The largest float below 1, 1 - 2^-24.
constexpr float kBelowOne = 0x1.fffffep-1f;
constexpr float kTexturePixels = 512.0f;  // cellular distances are pixels of a 512-px texture
constexpr float kJitterInset = 0.15f;     // feature points stay in a cell's middle 0.7
constexpr float kJitter = 0.7f;

// The shift brings high bits down before the multiply, whose carries only travel upwards.
std::uint32_t mix(std::uint32_t v) {
    return (v ^ (v >> 13)) * kM;
}

// Both operands fit in 24 bits, so the conversion to float is exact and the result stays at or
// below 1 - 2^-24.
float unit(std::uint32_t h) {
    return static_cast<float>((h >> 15) ^ (h & 0xFFFFFFu)) * kUnitScale;
}

// Non-negative remainder, truncated to the 32 bits the hashes use.
std::int64_t wrap_cell(std::int64_t v, std::int64_t period) {
    // The remainder takes the sign of v: for v = -1 and period 4 it is -1, which becomes 3. The
    // period must not be 0.
    const std::int64_t r = v % period;
    return r < 0 ? r + period : r;
}

// Flooring rather than truncating keeps cells the same size across zero: -0.25 belongs to cell -1,
// not 0.
std::int64_t floor_to_cell(float v) {
    return sim::sat_cast<std::int64_t>(std::floor(v));
}

// The slope is 0 at t = 0 and t = 1, so neighbouring cells join without a crease; t = 0.25 gives
// 0.15625.
float smooth(float t) {
    return (3.0f - 2.0f * t) * (t * t);
}

struct Feature {
    float x = 0, y = 0;  // cell units
    std::uint64_t cx = 0, cy = 0;
    // Squared pixels, unlike x and y; infinity lets the first finite candidate win.
    float d2 = std::numeric_limits<float>::infinity();
};

struct Nearest {
    Feature first, second;

    // The old first must move to second before it is overwritten. Comparisons are strict, so on a
    // tie the point offered earlier keeps its place.
    void offer(const Feature& f) {
        if (f.d2 < first.d2) {
            second = first;
            first = f;
        } else if (f.d2 < second.d2) {
            second = f;
        }
    }
};

// The three lattice lines around a cell index: unwrapped positions and wrapped indices.
struct Neighbours {
    // Positions run on past the seam so that distances stay right, while wrapped indices feed the
    // hash. Cell 0 with period 4 has positions -1, 0, 1 and indices 3, 0, 1.
    float position[3];
    std::uint64_t wrapped[3];
};

std::int64_t next_cell(std::int64_t wrapped, std::int64_t period) {
    return wrapped + 1 == period ? 0 : wrapped + 1;
}

Neighbours neighbours_of(std::int64_t i, std::int64_t period) {
    // Only a saturated index (far outside the contract) is moved, so that i +- 1 cannot overflow.
    i = std::clamp(i, std::numeric_limits<std::int64_t>::min() + 1,
                   std::numeric_limits<std::int64_t>::max() - 1);
    Neighbours n;
    std::int64_t w = wrap_cell(i - 1, period);
    for (int k = 0; k < 3; ++k) {
        n.position[k] = static_cast<float>(i + (k - 1));
        n.wrapped[k] = static_cast<std::uint64_t>(w);
        w = next_cell(w, period);
    }
    return n;
}

// Distance from p to the bisector of a and b, all in pixels.
float border_distance(float pxp, float pyp, float ax, float ay, float bx, float by) {
    const float ex = bx - ax, ey = by - ay;
    const float len = std::sqrt(ex * ex + ey * ey);
    // Coinciding points have no direction; a zero normal then yields distance 0 instead of NaN.
    const float nx = len > 0.0f ? ex / len : 0.0f;
    const float ny = len > 0.0f ? ey / len : 0.0f;
    const float mx = (ax + bx) / 2.0f, my = (ay + by) / 2.0f;
    // Projects the offset from the midpoint onto the direction from a to b. With a = (0, 0), b =
    // (10, 0) and p = (2, 7) the result is |2 - 5| = 3.
    return std::fabs((pxp - mx) * nx + (pyp - my) * ny);
}

struct Point {
    float x, y;
};

Point cubic_bezier(Point p0, Point p1, Point p2, Point p3, float t) {
    const float u = 1.0f - t;
    const float b0 = u * u * u, b1 = 3.0f * u * u * t, b2 = 3.0f * u * t * t, b3 = t * t * t;
    return {b0 * p0.x + b1 * p1.x + b2 * p2.x + b3 * p3.x,
            b0 * p0.y + b1 * p1.y + b2 * p2.y + b3 * p3.y};
}

constexpr std::uint64_t kBarkWidth = 128;
constexpr std::uint64_t kBarkHeight = 256;
constexpr int kBarkStrands = 9;
constexpr int kStrandSegments = 24;
constexpr float kStrandSway = 8.0f;  // px of the middle control points' sideways pull
constexpr float kStrandWidth = 5.0f;
constexpr float kGrainWidth = 2.0f;
constexpr float kGrainSlant = 3.0f;  // px the grain lines drift right over the height

void draw_strand(Canvas& canvas, float a) {
    const float h = static_cast<float>(kBarkHeight);
    // Both ends share x = a and the same tangent (8, 76.8), so a strand continues smoothly across
    // the top and bottom seam. The curve itself sways only about 2.3 px to either side.
    const Point p0{a, 0.0f}, p1{a + kStrandSway, 76.8f}, p2{a - kStrandSway, 179.2f}, p3{a, h};
    const glm::vec4 colour = srgb8(60, 40, 26, 0.55f);
    Point prev = p0;
    for (int k = 1; k <= kStrandSegments; ++k) {
        const float t = static_cast<float>(k) / static_cast<float>(kStrandSegments);
        const Point next = cubic_bezier(p0, p1, p2, p3, t);
        draw_line(canvas, prev.x, prev.y, next.x, next.y, kStrandWidth, colour, Wrap::Around);
        prev = next;
    }
}

}  // namespace

float lattice_value(std::uint32_t cx, std::uint32_t cy, std::uint32_t seed) {
    std::uint32_t h = (cx * kK1) ^ (cy * kK2) ^ (seed * kK3);
    h = h ^ (h >> 13);
    h = h * kM;
    return unit(h);
}

float value_noise(float x, float y, std::int64_t period, std::uint32_t seed) {
    const float fx = x * static_cast<float>(period);
    const float fy = y * static_cast<float>(period);
    const std::int64_t ix = floor_to_cell(fx), iy = floor_to_cell(fy);
    // Fractions come from the unwrapped index; the wrapped one would be off by whole periods.
    const float tx = fx - static_cast<float>(ix), ty = fy - static_cast<float>(iy);
    // Neighbours are stepped after wrapping, so a saturated cell index cannot overflow.
    const std::int64_t x0 = wrap_cell(ix, period), y0 = wrap_cell(iy, period);
    // The right neighbour of the last cell is cell 0, which closes the tile.
    const std::int64_t x1 = next_cell(x0, period), y1 = next_cell(y0, period);
    auto corner = [&](std::int64_t cx, std::int64_t cy) {
        return lattice_value(static_cast<std::uint32_t>(cx), static_cast<std::uint32_t>(cy), seed);
    };
    const float a = corner(x0, y0), b = corner(x1, y0), c = corner(x0, y1), d = corner(x1, y1);
    const float sx = smooth(tx), sy = smooth(ty);
    // Bilinear blend multiplied out: with sx = sy = 1 everything cancels except d.
    const float v = a + (b - a) * sx + (c - a) * sy + (a - b - c + d) * sx * sy;
    // Rounding must not carry a mix of corners below 1 up to 1.
    return std::clamp(v, 0.0f, kBelowOne);
}

CellularSample cellular_noise(float x, float y, std::int64_t period_x, std::int64_t period_y,
                              std::uint32_t seed) {
    const std::uint32_t s1 = seed * kK3;
    // A second seed separates the y jitter from the x jitter; with one seed both would be equal
    // and the points would lie on cell diagonals.
    const std::uint32_t s2 = s1 + kSecondSeedOffset;
    const float fpx = static_cast<float>(period_x), fpy = static_cast<float>(period_y);
    const float px = x * fpx, py = y * fpy;
    const std::int64_t ix = floor_to_cell(px), iy = floor_to_cell(py);
    // Distances are compared in pixels because cells need not be square: periods 8 and 16 give
    // cells of 64 by 32 px.
    const float sx = kTexturePixels / fpx, sy = kTexturePixels / fpy;  // pixels per cell
    const Neighbours columns = neighbours_of(ix, period_x), rows = neighbours_of(iy, period_y);
    Nearest nearest;
    for (int r = 0; r < 3; ++r) {
        const std::uint32_t hy = static_cast<std::uint32_t>(rows.wrapped[r]) * kK2;
        for (int k = 0; k < 3; ++k) {
            Feature f;
            f.cx = columns.wrapped[k];
            f.cy = rows.wrapped[r];
            const std::uint32_t c = (static_cast<std::uint32_t>(f.cx) * kK1) ^ hy;
            f.x = columns.position[k] + kJitterInset + kJitter * unit(mix(c ^ s1));
            f.y = rows.position[r] + kJitterInset + kJitter * unit(mix(c ^ s2));
            const float ddx = (f.x - px) * sx, ddy = (f.y - py) * sy;
            f.d2 = ddx * ddx + ddy * ddy;
            nearest.offer(f);
        }
    }
    const Feature& f1 = nearest.first;
    const Feature& f2 = nearest.second;
    CellularSample out;
    // The wrapped index gives a cell the same identity on both sides of a seam.
    out.cell_x = f1.cx;
    out.cell_y = f1.cy;
    out.edge = border_distance(px * sx, py * sy, f1.x * sx, f1.y * sy, f2.x * sx, f2.y * sy);
    return out;
}

Canvas strand_pattern() {
    Canvas canvas = Canvas::filled(kBarkWidth, kBarkHeight, srgb8(138, 100, 71));
    const float w = static_cast<float>(kBarkWidth), h = static_cast<float>(kBarkHeight);
    for (int j = 0; j < kBarkStrands; ++j)
        draw_strand(canvas, static_cast<float>(j) / static_cast<float>(kBarkStrands) * w + 6.0f);
    const glm::vec4 grain = srgb8(255, 230, 200, 0.18f);
    for (int k = 0; k < kBarkStrands; ++k) {
        // Strands and grain lines share a spacing of 128 / 9, about 14.2 px, with each grain line
        // starting 8 px right of its strand. The last one starts near x = 127.8 and spills over
        // the right edge, hence the wrapping.
        const float a = static_cast<float>(k) / static_cast<float>(kBarkStrands) * w + 14.0f;
        draw_line(canvas, a, 0.0f, a + kGrainSlant, h, kGrainWidth, grain, Wrap::Around);
    }
    return canvas;
}

}  // namespace veltrock::textures
