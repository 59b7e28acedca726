// The playground's painted textures: the ground tile, the height signs, stone blocks and planks.
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "client/world/view.h"

namespace veltrock::view {

using textures::Canvas;
using textures::srgb8;

namespace {

constexpr std::uint64_t kGroundSide = 256, kSignSide = 512, kPatternSide = 256;

constexpr float kSignNumberSize = 184.0f, kSignNumberY = 228.0f;
constexpr float kSignWordSize = 76.0f, kSignWordY = 360.0f;
constexpr glm::vec4 kSignInk = srgb8(43, 34, 25, 0.75f);
constexpr glm::vec4 kSignFrame = srgb8(43, 34, 25, 0.18f);

// Eight rows of 32 and four slots of 64 both make 256, the canvas side. Changing one of them alone
// breaks the tiling.
constexpr int kStoneRows = 8;
constexpr float kStoneRowHeight = 32.0f, kStoneSlot = 64.0f, kStoneGap = 3.0f;
constexpr float kStoneBlockWidth = 58.0f, kStoneBlockHeight = 26.0f, kStoneRowShift = 32.0f;
constexpr std::array<glm::vec4, 3> kStoneColors = {srgb8(201, 162, 126), srgb8(212, 174, 136),
                                                   srgb8(191, 150, 112)};

constexpr std::array<glm::vec4, 4> kPlankColors = {srgb8(185, 131, 82), srgb8(191, 138, 88),
                                                   srgb8(163, 109, 61), srgb8(168, 113, 63)};
// Four planks of 64 fill the canvas height, and the grain step is a third of the pitch, for three
// lines per plank.
constexpr float kPlankPitch = 64.0f, kPlankHeight = 60.0f, kGrainStep = 21.333334f;
constexpr int kGrainSegments = 24;
constexpr glm::vec4 kGrainColor = srgb8(70, 40, 20, 0.35f);
constexpr glm::vec4 kJointColor = srgb8(60, 35, 18, 0.6f);

// Length of the span lo..hi that falls inside the pixel cell..cell+1. A span from 3.25 to 10
// covers 0.75 of pixel 3 and all of pixel 4; a pixel outside the span gives a negative length,
// clamped to 0.
float overlap(float lo, float hi, float cell) {
    const float o = std::min(hi, cell + 1.0f) - std::max(lo, cell);
    return std::clamp(o, 0.0f, 1.0f);
}

// A block with exact area coverage at its edges; pixels off the canvas are skipped.
void paint_block(Canvas& c, float x0, float y0, float w, float h, glm::vec4 colour) {
    const long i_lo = std::max(0L, static_cast<long>(std::floor(y0)));
    // The upper bound is inclusive, so a block ending on a whole pixel visits one row too many:
    // with y0 = 3 and h = 26 it reaches row 29, where the overlap is 0. A block wholly off the
    // canvas leaves the range empty or its coverage 0.
    const long i_hi = std::min(static_cast<long>(c.height) - 1, static_cast<long>(y0 + h));
    const long j_lo = std::max(0L, static_cast<long>(std::floor(x0)));
    const long j_hi = std::min(static_cast<long>(c.width) - 1, static_cast<long>(x0 + w));
    for (long i = i_lo; i <= i_hi; ++i) {
        const float cy = overlap(y0, y0 + h, static_cast<float>(i));
        for (long j = j_lo; j <= j_hi; ++j) {
            const float coverage = overlap(x0, x0 + w, static_cast<float>(j)) * cy;
            textures::paint_pixel(
                c.at(static_cast<std::uint64_t>(j), static_cast<std::uint64_t>(i)), coverage,
                colour);
        }
    }
}

void paint_stone_row(Canvas& c, int r) {
    // The 3 pixel gap above a 26 high block leaves 3 more below it in its 32 pixel row, so the
    // joint between two rows is 6 wide. The 58 wide blocks sit in their 64 wide slots the same
    // way.
    const float y0 = kStoneRowHeight * static_cast<float>(r) + kStoneGap;
    const float shift = (r % 2 == 1) ? kStoneRowShift : 0.0f;
    const float side = static_cast<float>(c.width);
    // Odd rows are shifted by half a slot, so column -1 starts at x = -29 and column 3 at 227,
    // ending at 285. The copy of column 3 also lands at -29, over column -1, and gives both canvas
    // edges the same stone colour.
    for (int col = -1; col <= 3; ++col) {
        const float x0 = kStoneSlot * static_cast<float>(col) + shift + kStoneGap;
        // The + 3 keeps the index from going negative: row 0, column -1 gives 2, where -1 % 3
        // would be -1 and a huge index after the cast.
        const glm::vec4 colour = kStoneColors[static_cast<std::size_t>((r + 3 + col) % 3)];
        paint_block(c, x0, y0, kStoneBlockWidth, kStoneBlockHeight, colour);
        // The block crossing the right edge is painted again on the left, so the rows tile.
        if (x0 + kStoneSlot > side)
            paint_block(c, x0 - side, y0, kStoneBlockWidth, kStoneBlockHeight, colour);
    }
}

// Point at t in 0..1 on a cubic Bezier curve across the canvas, with control heights y, y + 3, y -
// 3 and y + 1. The line rises, dips and ends one pixel off its start; at t = 0.5 it is at x =
// 118.4 and y + 0.125.
glm::vec2 grain_point(float y, float t) {
    const float u = 1.0f - t;
    const float b0 = u * u * u, b1 = 3.0f * u * u * t, b2 = 3.0f * u * t * t, b3 = t * t * t;
    return {b0 * 0.0f + b1 * 76.8f + b2 * 153.6f + b3 * 256.0f,
            b0 * y + b1 * (y + 3.0f) + b2 * (y - 3.0f) + b3 * (y + 1.0f)};
}

void paint_plank(Canvas& c, int k) {
    // The plank is 60 high in a pitch of 64, so 2 pixels of the base colour show on either side
    // and 4 between neighbours.
    const float top = kPlankPitch * static_cast<float>(k) + 2.0f;
    textures::fill_rect(c, 0.0f, top, 256.0f, kPlankHeight,
                        kPlankColors[static_cast<std::size_t>(k)]);
    for (int m = 0; m < 3; ++m) {
        const float y =
            kPlankPitch * static_cast<float>(k) + 8.0f + kGrainStep * static_cast<float>(m);
        // The curve is drawn as 24 straight pieces. Each piece ends at the same t where the next
        // begins, so they join without gaps.
        for (int n = 0; n < kGrainSegments; ++n) {
            const glm::vec2 a = grain_point(y, static_cast<float>(n) / kGrainSegments);
            const glm::vec2 b = grain_point(y, static_cast<float>(n + 1) / kGrainSegments);
            textures::draw_line(c, a.x, a.y, b.x, b.y, 2.0f, kGrainColor, textures::Wrap::Clip);
        }
    }
    // Even and odd planks get their joint at different places, so the joints do not line up from
    // plank to plank.
    const float joint_x = (k % 2 == 0) ? 192.0f : 89.6f;
    textures::fill_rect(c, joint_x, top, 3.0f, kPlankHeight, kJointColor);
}

}  // namespace

std::string sign_number(float size) {
    std::array<char, 64> buf{};
    const auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), size, std::chars_format::fixed);
    if (ec != std::errc{}) return "?";
    return std::string(buf.data(), end);
}

Canvas ground_canvas() {
    Canvas c = Canvas::filled(kGroundSide, kGroundSide, srgb8(143, 191, 90));
    const glm::vec4 checker = srgb8(134, 182, 83);
    // Two opposite quarters are darkened; repeated side by side, the tile continues as a
    // checkerboard.
    textures::fill_rect(c, 0, 0, 128, 128, checker);
    textures::fill_rect(c, 128, 128, 128, 128, checker);
    const glm::vec4 grid{1.0f, 1.0f, 1.0f, 0.1f};
    // Six lines each way, 51.2 pixels apart, from 0 to 256. The first and last lie on the tile's
    // edges, where part of their width falls off the canvas, hence the wrapping.
    for (int i = 0; i <= 5; ++i) {
        const float t = static_cast<float>(i) / 5.0f * 256.0f;
        textures::draw_line(c, t, 0, t, 256, 2, grid, textures::Wrap::Around);
        textures::draw_line(c, 0, t, 256, t, 2, grid, textures::Wrap::Around);
    }
    const glm::vec4 border{1.0f, 1.0f, 1.0f, 0.28f};
    // Each entry is x, y, width, height. The first four form a frame 4 wide centred on the tile's
    // edge, so only its inner 2 pixels are on the canvas; the last two cover the right and bottom
    // strips again.
    const std::array<std::array<float, 4>, 6> rects = {{{-2, -2, 260, 4},
                                                        {-2, 254, 260, 4},
                                                        {-2, 2, 4, 252},
                                                        {254, 2, 4, 252},
                                                        {254, 0, 2, 256},
                                                        {0, 254, 256, 2}}};
    for (const auto& r : rects) textures::fill_rect(c, r[0], r[1], r[2], r[3], border);
    return c;
}

Canvas sign_canvas(const sim::LevelBox& box) {
    Canvas c =
        Canvas::filled(kSignSide, kSignSide, {box.color[0], box.color[1], box.color[2], 1.0f});
    // The side bars run only from 38 to 474, between the top and bottom bars. An overlap at the
    // corners would lay the translucent ink twice.
    textures::fill_rect(c, 18, 18, 476, 20, kSignFrame);
    textures::fill_rect(c, 18, 474, 476, 20, kSignFrame);
    textures::fill_rect(c, 18, 38, 20, 436, kSignFrame);
    textures::fill_rect(c, 474, 38, 20, 436, kSignFrame);
    textures::draw_text(c, textures::fredoka_700(), sign_number(box.size), kSignNumberSize,
                        kSignNumberY, kSignInk);
    textures::draw_text(c, textures::fredoka_600(), "yards", kSignWordSize, kSignWordY, kSignInk);
    return c;
}

Canvas stone_canvas() {
    // The fill is the joint colour: it stays visible wherever paint_stone_row leaves a gap.
    Canvas c = Canvas::filled(kPatternSide, kPatternSide, srgb8(217, 195, 163));
    for (int r = 0; r < kStoneRows; ++r) paint_stone_row(c, r);
    return c;
}

Canvas plank_canvas() {
    Canvas c = Canvas::filled(kPatternSide, kPatternSide, srgb8(176, 122, 74));
    for (int k = 0; k < 4; ++k) paint_plank(c, k);
    return c;
}

}  // namespace veltrock::view
