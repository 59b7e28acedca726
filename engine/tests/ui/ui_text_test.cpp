/*
 * Checks font loading, text layout, UTF-8 decoding and the glyph atlas with the embedded fonts,
 * and finally text leaves inside a layout tree. layout_text places glyphs and lines, while
 * measure_text gives only the size that the tree layout asks for. The two must agree, or a box
 * would be reserved for other line breaks than the ones drawn. Expected heights are built from the
 * font's own line height, not from fixed pixel counts.
 */
#include "engine/ui_text.h"

#include <gtest/gtest.h>

#include <set>

#include "fonts/embedded_fonts.h"

namespace veltrock::engine::ui {
namespace {

// Parsed on the first call and then kept, so references taken from it stay valid for the whole
// run.
std::shared_ptr<const Font> medium() {
    static auto font = Font::from_bytes(fonts::fredoka_500());
    return font;
}

// Counts code points, not bytes, and leaves out spaces and line breaks, which the wrapping test
// expects to yield no glyphs.
std::size_t visible_chars(std::string_view s) {
    std::size_t n = 0;
    for (char32_t c : decode_utf8(s))
        if (c != U' ' && c != U'\n') ++n;
    return n;
}

TEST(UiText, EmbeddedFontsParse) {
    for (auto bytes : {fonts::fredoka_500(), fonts::fredoka_600(), fonts::fredoka_700()}) {
        auto font = Font::from_bytes(bytes);
        ASSERT_NE(font, nullptr);
        // Index 0 is the font's missing glyph, so any other value means the character is covered.
        EXPECT_NE(font->glyph_index(U'A'), 0);
        EXPECT_NE(font->glyph_index(U'\u00B7'), 0);  // the separator dot of the key help
        EXPECT_GT(font->ascent(20), 0.0f);
        // Descent is measured from the baseline with up as positive, hence negative.
        EXPECT_LT(font->descent(20), 0.0f);
    }
}

// Bad input gives a null pointer, which callers can test before using the font.
TEST(UiText, RejectsBytesThatAreNoFont) {
    const std::vector<std::uint8_t> junk(64, 0x5A);
    EXPECT_EQ(Font::from_bytes(junk), nullptr);
    EXPECT_EQ(Font::from_bytes({}), nullptr);
}

TEST(UiText, SizeIsTheEmSizeAndLinesStack) {
    const Font& f = *medium();
    // At size 20 the scale is 0.02. The size sets the em square, not the distance from ascent to
    // descent.
    EXPECT_NEAR(f.scale(20) * 1000.0f, 20.0f, 1e-3f);  // 1000 units per em
    const ShapedText one = layout_text(f, "Hi", 20, LineBreak::WordBoundary, std::nullopt);
    const ShapedText three = layout_text(f, "Hi\n\nthere", 20, LineBreak::NoWrap, std::nullopt);
    EXPECT_FLOAT_EQ(one.size.height, f.line_height(20));
    ASSERT_EQ(three.lines.size(), 3u);  // "\n" breaks even without wrapping; the blank line counts
    EXPECT_FLOAT_EQ(three.size.height, 3 * f.line_height(20));
    EXPECT_EQ(three.lines[1].count, 0u);
    // The last glyph is on the third line: two full line heights down, then the ascent to reach
    // its baseline.
    EXPECT_FLOAT_EQ(three.glyphs.back().baseline, 2 * f.line_height(20) + f.ascent(20));
}

TEST(UiText, WidthIsTheSumOfAdvancesWithKerning) {
    const Font& f = *medium();
    const float hello = measure_text(f, "Hello", 20, LineBreak::NoWrap, {}).width;
    const float both = measure_text(f, "Hello Hello", 20, LineBreak::NoWrap, {}).width;
    const float space = f.advance(f.glyph_index(U' '), 20);
    // Guards the comparisons below, which would also hold if every width came out as zero.
    EXPECT_GT(hello, 30.0f);
    EXPECT_NEAR(both, 2 * hello + space, 1.0f);  // kerning around the space is small
    // Trailing spaces take no width on a line.
    EXPECT_FLOAT_EQ(measure_text(f, "Hello   ", 20, LineBreak::NoWrap, {}).width, hello);
}

TEST(UiText, WrapsAtWordBoundariesWithinTheWidth) {
    const Font& f = *medium();
    const std::string text =
        "A disconnected player's body stays until you remove it, so they can reconnect with "
        "the same code and name.";
    const float unwrapped = measure_text(f, text, 13, LineBreak::WordBoundary, {}).width;
    const float width = 200;
    // Text wider than two full lines is what justifies expecting at least three below.
    ASSERT_GT(unwrapped, 2 * width);
    const ShapedText l = layout_text(f, text, 13, LineBreak::WordBoundary, width);
    ASSERT_GE(l.lines.size(), 3u);
    std::size_t glyphs = 0;
    for (std::size_t i = 0; i < l.lines.size(); ++i) {
        EXPECT_LE(l.lines[i].width, width + 1e-3f);
        // Greedy: no line but the last is broken far too early.
        if (i + 1 < l.lines.size()) {
            // A line ends early only when the next word does not fit, so the gap is at most about
            // one word. For these words at this size 120 of 200 pixels is a fair lower bound.
            EXPECT_GT(l.lines[i].width, width * 0.6f);
        }
        glyphs += l.lines[i].count;
    }
    EXPECT_EQ(glyphs, visible_chars(text));  // every character kept, none duplicated
    EXPECT_LE(l.size.width, width);
    EXPECT_FLOAT_EQ(l.size.height, static_cast<float>(l.lines.size()) * f.line_height(13));
    // The measure the layout sees agrees with the layout drawn at that width.
    const Size m = measure_text(f, text, 13, LineBreak::WordBoundary,
                                {std::nullopt, AvailableSpace::definite(width)});
    // Exact equality is intended, because both calls should arrive at the same line breaks.
    EXPECT_EQ(m, l.size);
}

TEST(UiText, NoWrapKeepsOneLineAndLongWordsOverflow) {
    const Font& f = *medium();
    const ShapedText nowrap =
        layout_text(f, "one two three four five", 16, LineBreak::NoWrap, 30.0f);
    // The width of 30 is ignored when wrapping is off.
    EXPECT_EQ(nowrap.lines.size(), 1u);
    const ShapedText word = layout_text(f, "Unbreakable", 16, LineBreak::WordBoundary, 10.0f);
    // A single word has no place to break, so it stays whole and runs past the 10 pixels.
    EXPECT_EQ(word.lines.size(), 1u);
    EXPECT_GT(word.size.width, 10.0f);
}

TEST(UiText, MinContentIsTheWidestWord) {
    const Font& f = *medium();
    const float widest = measure_text(f, "extraordinary", 15, LineBreak::NoWrap, {}).width;
    // A minimum content request breaks at every chance, so the three words take three lines and
    // the longest sets the width.
    const Size min = measure_text(f, "an extraordinary day", 15, LineBreak::WordBoundary,
                                  {std::nullopt, AvailableSpace::min_content()});
    EXPECT_FLOAT_EQ(min.width, widest);
    EXPECT_FLOAT_EQ(min.height, 3 * f.line_height(15));
}

TEST(UiText, JustificationOffsetsEachLine) {
    const Font& f = *medium();
    const std::string text = "short\na much longer line";
    for (auto [justify, factor] :
         {std::pair{JustifyText::Left, 0.0f}, std::pair{JustifyText::Center, 0.5f},
          std::pair{JustifyText::Right, 1.0f}}) {
        // There is no wrapping width here. The 400 is only the box in which the lines are aligned.
        const ShapedText l =
            layout_text(f, text, 18, LineBreak::WordBoundary, std::nullopt, justify, 400.0f);
        ASSERT_EQ(l.lines.size(), 2u);
        for (const TextLine& line : l.lines) {
            const float start = (400.0f - line.width) * factor;
            EXPECT_NEAR(l.glyphs[line.first].x, start, 1e-3f);
        }
    }
}

// A malformed sequence turns into one U+FFFD and decoding goes on after it, so bad bytes neither
// fail the call nor swallow the text that follows.
TEST(UiText, DecodesUtf8AndReplacesMalformedBytes) {
    EXPECT_EQ(decode_utf8("a \xC2\xB7 b"), U"a \u00B7 b");
    // Four bytes make one code point, beyond the 16-bit range.
    EXPECT_EQ(decode_utf8("\xF0\x9F\x99\x82"), U"\U0001F642");
    // 0xFF cannot begin or continue a UTF-8 sequence.
    EXPECT_EQ(decode_utf8("x\xFFy"), U"x\uFFFDy");
    EXPECT_EQ(decode_utf8("\xE2\x82"), U"\uFFFD");    // cut short
    EXPECT_EQ(decode_utf8("\xC0\xAFz"), U"\uFFFDz");  // overlong form
    EXPECT_EQ(decode_utf8("\xE2(z"), U"\uFFFD(z");    // resumes at the stray byte
}

TEST(UiText, AtlasPacksGlyphsOnceWithoutOverlap) {
    // Far too small for 52 letters at 40 pixels, which forces the atlas to grow while it is being
    // filled.
    GlyphAtlas atlas(medium(), 40.0f, 64, 64);
    std::vector<GlyphAtlas::Entry> entries;
    const std::u32string letters = U"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // The entries are kept while the atlas grows, and the checks below use them against its final
    // state. Growing must therefore leave glyphs packed earlier at their coordinates.
    for (char32_t c : letters) entries.push_back(atlas.glyph(medium()->glyph_index(c)));
    EXPECT_GT(atlas.height(), 64);  // grew to hold them
    // Read after all letters are in, so asking for one of them again must leave it unchanged.
    const auto revision = atlas.revision();
    atlas.glyph(medium()->glyph_index(U'A'));
    EXPECT_EQ(atlas.revision(), revision);  // cached, not drawn again
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& a = entries[i];
        ASSERT_GT(a.width, 0);
        // The width check also matters because pixels are addressed by row and column in one flat
        // array.
        EXPECT_LE(a.x + a.width, atlas.width());
        EXPECT_LE(a.y + a.height, atlas.height());
        for (std::size_t j = i + 1; j < entries.size(); ++j) {
            const auto& b = entries[j];
            // Two rectangles are apart if they are separated on at least one axis. Touching edges
            // are allowed.
            const bool apart = a.x + a.width <= b.x || b.x + b.width <= a.x ||
                               a.y + a.height <= b.y || b.y + b.height <= a.y;
            EXPECT_TRUE(apart) << i << " " << j;
        }
        // Sums the pixels inside the entry's rectangle, with the atlas width as the row stride. A
        // zero sum would mean an empty glyph or coordinates that no longer match.
        int coverage = 0;
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x)
                coverage += atlas.pixels()[(a.y + y) * atlas.width() + a.x + x];
        EXPECT_GT(coverage, 0) << i;
    }
    // Capitals rise above the baseline by about the cap height.
    const auto& h = entries[7];
    // Index 7 is the H. Offsets grow downwards from the baseline, so the top of a capital is
    // negative, here more than half of the 40 pixel size.
    EXPECT_LT(h.offset_y, -20);
    // A space has an advance but no image, so its entry is empty.
    EXPECT_EQ(atlas.glyph(medium()->glyph_index(U' ')).width, 0);
}

// A text leaf in a layout tree, measured with the real font.
MeasureFn text_leaf(std::string text, float size) {
    // The closure owns its copy of the string, because the tree calls it later, during layout,
    // when the caller's argument may be gone.
    return [text = std::move(text), size](const MeasureRequest& r) {
        return measure_text(*medium(), text, size, LineBreak::WordBoundary, r);
    };
}

TEST(UiText, LayoutWrapsTextInsideAMaximumWidth) {
    // A column panel holding a short header and a note in a node of at most 420 px.
    const std::string note =
        "A disconnected player's body stays until you remove it, so they can reconnect with "
        "the same code and name.";
    LayoutTree t;
    Node panel;
    panel.flex_direction = FlexDirection::Column;
    panel.min_width = px(420);
    panel.padding = UiRect::axes(px(22), px(16));
    // Children are indices into the items, so they may name entries pushed later, as long as all
    // are there before compute_layout.
    t.items.push_back({panel, {1, 2}, {}});
    t.items.push_back({Node{}, {}, text_leaf("Players", 24)});
    Node holder;
    holder.max_width = px(420);
    holder.margin.top = px(6);
    t.items.push_back({holder, {3}, {}});
    t.items.push_back({Node{}, {}, text_leaf(note, 13)});
    t.roots = {0};
    const auto boxes = compute_layout(t, {1600, 900});
    const Font& f = *medium();
    const float line = f.line_height(13);
    // Unwrapped, the note is wider than 420, so its holder reaches the maximum. The panel adds 2 *
    // 22 of padding, which also puts it above its own minimum.
    EXPECT_FLOAT_EQ(boxes[0].rect.width, 420 + 44);
    EXPECT_FLOAT_EQ(boxes[2].rect.width, 420);
    EXPECT_FLOAT_EQ(boxes[3].rect.width, 420);  // stretched across its holder
    const ShapedText drawn = layout_text(f, note, 13, LineBreak::WordBoundary, 420.0f);
    EXPECT_EQ(drawn.lines.size(), 2u);
    EXPECT_FLOAT_EQ(boxes[3].rect.height, 2 * line);
    // Padding of 2 * 16, the header line, the holder's top margin of 6 and the two lines of the
    // note.
    EXPECT_FLOAT_EQ(boxes[0].rect.height, 32 + f.line_height(24) + 6 + 2 * line);
    // The same sum from the top down to the note, without the lower padding.
    EXPECT_FLOAT_EQ(boxes[3].rect.y, 16 + f.line_height(24) + 6);
}

TEST(UiText, FitContentBoxWrapsAtItsMaximum) {
    // An absolutely placed box pinned to the lower right with a long message.
    LayoutTree t;
    Node box;
    box.position_type = PositionType::Absolute;
    box.right = px(18);
    box.bottom = px(16);
    // The limit includes the padding, so the text gets 340 - 2 * 16 = 308 pixels.
    box.max_width = px(340);
    box.flex_direction = FlexDirection::Column;
    box.padding = UiRect::axes(px(16), px(12));
    t.items.push_back({box, {1, 2}, {}});
    t.items.push_back({Node{}, {}, text_leaf("Cragwend", 17)});
    t.items.push_back(
        {Node{}, {}, text_leaf("A new version with many fixes and a longer rope is out now.", 13)});
    t.roots = {0};
    const auto boxes = compute_layout(t, {1600, 900});
    // The message on one line would be wider than the limit, so the box takes the full 340 instead
    // of shrinking to its content.
    EXPECT_FLOAT_EQ(boxes[0].rect.width, 340);
    EXPECT_FLOAT_EQ(boxes[0].rect.right(), 1600 - 18);
    // The bottom edge stays at 884, so a second line of text makes the box grow upwards.
    EXPECT_FLOAT_EQ(boxes[0].rect.bottom(), 900 - 16);
    // The height shows that the message was measured at the limited width and not as one long
    // line.
    EXPECT_FLOAT_EQ(boxes[2].rect.height, 2 * medium()->line_height(13));
}

}  // namespace
}  // namespace veltrock::engine::ui
