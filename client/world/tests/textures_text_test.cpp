// Texture painter: text placement with the embedded fonts, and fonts or text that draw nothing.
#include <gtest/gtest.h>
#include <stb_truetype.h>

#include <cmath>
#include <string>
#include <vector>

#include "client/world/textures.h"

namespace tx = veltrock::textures;

namespace {

// Fully transparent black. `untouched` compares every pixel with exactly this value, so a canvas
// counts as blank only if nothing at all was blended into it.
constexpr glm::vec4 kTextClear{0.0f, 0.0f, 0.0f, 0.0f};
constexpr glm::vec4 kInk{1.0f, 1.0f, 1.0f, 1.0f};

// Ink of a text painted white on a clear canvas: each pixel's alpha is its coverage.
struct Ink {
    // Both centroid values stay 0 when no pixel has ink, because the division by `sum` is skipped.
    double sum = 0, cx = 0, cy = 0;                    // total coverage and its centroid
    // All four are inclusive pixel indices, and -1 means that no ink was found.
    int top = -1, bottom = -1, left = -1, right = -1;  // rows and columns with any ink
};

Ink ink_of(const tx::Canvas& c) {
    Ink ink;
    double sx = 0, sy = 0;
    for (std::uint64_t y = 0; y < c.height; ++y) {
        for (std::uint64_t x = 0; x < c.width; ++x) {
            const double a = c.at(x, y).a;
            if (a <= 0) continue;
            ink.sum += a;
            // Half a pixel is added because a pixel's weight sits at its centre: ink filling only
            // column 10 gives a centroid of 10.5, in the same continuous coordinates as the
            // expected pen and baseline.
            sx += a * (static_cast<double>(x) + 0.5);
            sy += a * (static_cast<double>(y) + 0.5);
            // Rows are scanned downwards, so the first inked row is the top and the latest one is
            // the bottom. Columns start again on each row, so left and right need a real minimum
            // and maximum.
            if (ink.top < 0) ink.top = static_cast<int>(y);
            ink.bottom = static_cast<int>(y);
            if (ink.left < 0 || static_cast<int>(x) < ink.left) ink.left = static_cast<int>(x);
            ink.right = std::max(ink.right, static_cast<int>(x));
        }
    }
    if (ink.sum > 0) ink.cx = sx / ink.sum, ink.cy = sy / ink.sum;
    return ink;
}

// Paints at size 184 on a canvas 512 high. No horizontal position is passed, since draw_text
// centres the text on x = 256 by itself; only the width varies, which lets a test show that the
// centre does not follow it.
tx::Canvas text_canvas(std::span<const std::uint8_t> font, std::string_view text, float centre_y,
                       std::uint64_t width = 512) {
    tx::Canvas c = tx::Canvas::filled(width, 512, kTextClear);
    tx::draw_text(c, font, text, 184.0f, centre_y, kInk);
    return c;
}

float max_alpha_in_row(const tx::Canvas& c, std::uint64_t y) {
    float m = 0;
    for (std::uint64_t x = 0; x < c.width; ++x) m = std::max(m, c.at(x, y).a);
    return m;
}

TEST(TexturesText, EmbeddedFontsReportTheirVerticalMetrics) {
    // The three weights share the same metrics. Their span, 974 + 236 = 1210 font units, is the
    // divisor that turns a text size into a scale in the capital letter's test.
    for (auto font : {tx::fredoka_500(), tx::fredoka_600(), tx::fredoka_700()}) {
        const auto metrics = tx::font_metrics(font);
        ASSERT_TRUE(metrics.has_value());
        EXPECT_EQ(metrics->ascender, 974);
        EXPECT_EQ(metrics->descender, -236);
    }
}

// The outline box of a character in font units, read from the file by stb itself.
struct OutlineBox {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0, advance = 0;
};
// Gives expected positions that do not pass through the painter. The y axis points up in font
// units, so y0 is negative for a shape that dips below the baseline.
OutlineBox outline_box(std::span<const std::uint8_t> font, int codepoint) {
    stbtt_fontinfo info;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(stbtt_InitFont(&info, font.data(), 0));
    OutlineBox b;
    stbtt_GetCodepointBox(&info, codepoint, &b.x0, &b.y0, &b.x1, &b.y1);
    int bearing = 0;
    stbtt_GetCodepointHMetrics(&info, codepoint, &b.advance, &bearing);
    return b;
}

TEST(TexturesText, CapitalIsCentredOnTheSignAndSitsOnTheBaseline) {
    const tx::Canvas c = text_canvas(tx::fredoka_700(), "H", 228.0f);
    const Ink ink = ink_of(c);
    ASSERT_GT(ink.sum, 1000.0);
    const OutlineBox h = outline_box(tx::fredoka_700(), 'H');
    // 184 / 1210 is about 0.152 pixels per font unit.
    const double scale = 184.0 / (974.0 + 236.0);
    const double baseline = 228.0 + 974.0 * scale * 0.36;  // 281.32
    // The advance width is centred on 256, not the inked box. Uneven side bearings can therefore
    // shift the ink a little, which is why the horizontal checks below allow 2 pixels.
    const double pen = 256.0 - h.advance * scale / 2.0;
    // The outline lands where the baseline and pen put it, to the pixel row and column.
    EXPECT_EQ(ink.top, static_cast<int>(std::floor(baseline - h.y1 * scale)));
    // Rows grow downwards while outline y grows upwards, hence the subtraction. With y0 = -8 the
    // lower edge is 281.32 + 1.22 = 282.54, so the last inked row is 282; with y1 = 691 the top
    // edge is 176.24, row 176.
    EXPECT_EQ(ink.bottom, static_cast<int>(std::floor(baseline - h.y0 * scale)));
    EXPECT_EQ(ink.left, static_cast<int>(std::floor(pen + h.x0 * scale)));
    EXPECT_EQ(ink.right, static_cast<int>(std::floor(pen + h.x1 * scale)));
    // Fredoka's rounded stems reach 8 units below the baseline and its cap top 691 units
    // above: the ink is centred 1.4 px below 228, the stems' round ends just past 281.3.
    EXPECT_NEAR(ink.cy, baseline - (h.y0 + h.y1) / 2.0 * scale, 0.3);
    EXPECT_NEAR(ink.cy, 228.0, 1.5);
    EXPECT_NEAR(ink.cx, 256.0, 2.0);
    // `right` is the index of the last inked column, so 1 is added to reach its outer edge before
    // halving.
    EXPECT_NEAR((ink.left + ink.right + 1) / 2.0, 256.0, 2.0);
    // Row 280 covers y from 280 to 281, wholly above the baseline at 281.32, so a stem must fill
    // at least one of its pixels almost completely.
    EXPECT_GT(max_alpha_in_row(c, 280), 0.95f);
}

TEST(TexturesText, FractionalCentreMovesTheInkBySubpixels) {
    const Ink a = ink_of(text_canvas(tx::fredoka_700(), "H", 228.0f));
    const Ink b = ink_of(text_canvas(tx::fredoka_700(), "H", 228.25f));
    // Rounding the baseline to whole pixels would give a shift of 0 or 1 here; only subpixel
    // placement gives a quarter. The two checks below make sure that the ink neither drifts
    // sideways nor changes in amount.
    EXPECT_NEAR(b.cy - a.cy, 0.25, 0.05);
    EXPECT_NEAR(b.cx - a.cx, 0.0, 0.01);
    EXPECT_NEAR(b.sum, a.sum, a.sum * 0.002);
}

TEST(TexturesText, TextIsCentredOnX256OnAnyCanvas) {
    const Ink wide = ink_of(text_canvas(tx::fredoka_600(), "yards", 228.0f, 1024));
    // The middle of this canvas is at 512, so a painter that centred on the canvas would miss by
    // 256 pixels.
    EXPECT_NEAR((wide.left + wide.right + 1) / 2.0, 256.0, 3.0);
    const Ink narrow = ink_of(text_canvas(tx::fredoka_600(), "yards", 228.0f, 200));
    EXPECT_EQ(narrow.right, 199);  // clipped at the canvas's edge, not re-centred
}

TEST(TexturesText, WiderTextSpreadsBothWays) {
    const Ink one = ink_of(text_canvas(tx::fredoka_700(), "8", 228.0f));
    const Ink three = ink_of(text_canvas(tx::fredoka_700(), "888", 228.0f));
    // Three equal digits must carry three times the ink of one, so none is lost or blended over
    // its neighbour. The centroid stays put while both edges move outwards by more than 50 pixels.
    EXPECT_NEAR(three.sum, 3.0 * one.sum, one.sum * 0.01);
    EXPECT_NEAR(three.cx, one.cx, 1.0);
    EXPECT_LT(three.left, one.left - 50);
    EXPECT_GT(three.right, one.right + 50);
}

TEST(TexturesText, PaintRuleAppliesTheColourAndOpacity) {
    tx::Canvas c = tx::Canvas::filled(512, 512, {0.5f, 0.5f, 0.5f, 1.0f});
    tx::draw_text(c, tx::fredoka_700(), "H", 184.0f, 228.0f, {0.0f, 0.0f, 0.0f, 0.75f});
    const tx::Canvas plain = text_canvas(tx::fredoka_700(), "H", 228.0f);
    for (std::uint64_t i = 0; i < c.pixels.size(); ++i) {
        // The plain canvas holds pure coverage, so the blend weight is coverage times the ink's
        // opacity. Black over 0.5 grey leaves 0.5 - 0.5w: a fully covered pixel has w = 0.75 and
        // ends at 0.125, an uncovered one stays at 0.5.
        const float w = plain.pixels[i].a * 0.75f;
        ASSERT_FLOAT_EQ(c.pixels[i].r, 0.5f - w * 0.5f);
        ASSERT_EQ(c.pixels[i].a, 1.0f);
    }
}

bool untouched(const tx::Canvas& c) {
    for (const glm::vec4& p : c.pixels)
        if (p != kTextClear) return false;
    return true;
}

TEST(TexturesText, UnreadableFontsAndEmptyTextDrawNothing) {
    const auto font = tx::fredoka_700();
    const std::vector<std::uint8_t> zeros(12, 0);
    const std::vector<std::uint8_t> cut(font.begin(), font.begin() + 1024);  // own allocation
    std::vector<std::uint8_t> bad_glyf(font.begin(), font.end());
    bad_glyf.resize(bad_glyf.size() / 2);
    struct Case {
        const char* name;
        // Only a view, so the vectors above must outlive the table of cases.
        std::span<const std::uint8_t> bytes;
        const char* text;
    };
    const Case cases[] = {{"empty bytes", {}, "H"},   {"12 zero bytes", zeros, "H"},
                          {"cut to 1 KiB", cut, "H"}, {"cut in half", bad_glyf, "H"},
                          {"empty text", font, ""},   {"only spaces", font, "   "}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_TRUE(untouched(text_canvas(k.bytes, k.text, 228.0f)));
    }
    EXPECT_FALSE(tx::font_metrics(zeros).has_value());
    EXPECT_FALSE(tx::font_metrics(cut).has_value());
    EXPECT_FALSE(tx::font_metrics({}).has_value());
}

TEST(TexturesText, DamagedTableDirectoryIsRefused) {
    const auto font = tx::fredoka_500();
    std::vector<std::uint8_t> bytes(font.begin(), font.end());
    // The first table record's offset points past the end.
    bytes[12 + 8] = 0x7F;
    EXPECT_FALSE(tx::font_metrics(bytes).has_value());
    EXPECT_TRUE(untouched(text_canvas(bytes, "H", 228.0f)));
    std::vector<std::uint8_t> many(font.begin(), font.end());
    // The table count is a big-endian 16-bit number at bytes 4 and 5, so this claims 65535 records
    // of 16 bytes each, over a million bytes of directory.
    many[4] = 0xFF;  // more table records than the file holds
    many[5] = 0xFF;
    EXPECT_FALSE(tx::font_metrics(many).has_value());
}

TEST(TexturesText, InvalidUtf8BytesAreEachAReplacementCharacter) {
    const auto font = tx::fredoka_700();
    // These three bytes are the valid encoding of U+FFFD, so the expected pictures come from
    // well-formed text and the broken strings must match them pixel for pixel.
    const tx::Canvas one = text_canvas(font, "\xEF\xBF\xBD", 228.0f);
    const tx::Canvas two = text_canvas(font, "\xEF\xBF\xBD\xEF\xBF\xBD", 228.0f);
    EXPECT_EQ(text_canvas(font, "\xFF", 228.0f).pixels, one.pixels);
    EXPECT_EQ(text_canvas(font, "\xC3", 228.0f).pixels, one.pixels);      // cut short
    // A sequence cut short is not merged into one replacement: each of its bytes counts alone, so
    // two bytes must look like two characters. The surrogate below gives three for the same
    // reason.
    EXPECT_EQ(text_canvas(font, "\xE2\x82", 228.0f).pixels, two.pixels);  // two bad bytes
    EXPECT_EQ(text_canvas(font, "\xC0\xAF", 228.0f).pixels, two.pixels);  // overlong
    EXPECT_EQ(text_canvas(font, "\xED\xA0\x80", 228.0f).pixels,           // a surrogate
              text_canvas(font, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 228.0f).pixels);
    EXPECT_EQ(text_canvas(font, "\xC3\xA9", 228.0f).pixels,
              text_canvas(font, "\xC3\xA9", 228.0f).pixels);
    EXPECT_NE(text_canvas(font, "\xC3\xA9", 228.0f).pixels, one.pixels);  // é is a glyph
}

TEST(TexturesText, OutOfRangeSizesDrawNothingAndHugeTextStaysBounded) {
    const auto font = tx::fredoka_700();
    // NaN compares false with everything, so a plain test for size <= 0 would let it through;
    // infinity passes that test as well.
    for (float size : {0.0f, -10.0f, std::nanf(""), INFINITY}) {
        tx::Canvas c = tx::Canvas::filled(64, 64, kTextClear);
        tx::draw_text(c, font, "H", size, 32.0f, kInk);
        EXPECT_TRUE(untouched(c));
    }
    tx::Canvas c = tx::Canvas::filled(64, 64, kTextClear);
    tx::draw_text(c, font, "H", 1.0e9f, 32.0f, kInk);  // glyphs far larger than any canvas
    EXPECT_TRUE(untouched(c));
}

TEST(TexturesText, SignPaintedTwiceGivesEqualBytes) {
    // Paints the whole sign from scratch on each call, both fonts and the mipmaps included, so any
    // state carried from one call to the next that changed the picture would show as differing
    // bytes.
    auto sign = [] {
        tx::Canvas c = tx::Canvas::filled(512, 512, tx::srgb8(200, 180, 150));
        const glm::vec4 ink = tx::srgb8(43, 34, 25, 0.75f);
        tx::draw_text(c, tx::fredoka_700(), "4.5", 184.0f, 228.0f, ink);
        tx::draw_text(c, tx::fredoka_600(), "yards", 76.0f, 360.0f, ink);
        return tx::mipmapped_image(c, tx::Addressing::ClampToEdge, 1.0f).data;
    };
    EXPECT_EQ(sign(), sign());
}

}  // namespace
