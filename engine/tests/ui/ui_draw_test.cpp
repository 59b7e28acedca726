/*
 * Feeds boxes and text to push_box and push_text and inspects the quads they append to a
 * UiDrawList, with no GPU involved. Text takes its glyphs from a GlyphAtlases cache, which holds
 * one atlas per font id and pixel size. The last two tests replace a font in UiFonts and check
 * that atlases drawn from the old one go, either through forget_gone_fonts or at the next get.
 */
#include "engine/ui_draw.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fonts/embedded_fonts.h"

namespace veltrock::engine::ui {
namespace {

const Rect kScreen{0, 0, 800, 600};

TEST(UiDraw, HugeRadiusMakesAPillAndInvisibleBoxesAreSkipped) {
    UiDrawList list;
    BoxLook pill;
    pill.rect = {10, 10, 120, 40};
    pill.clip = kScreen;
    pill.background = Color::srgb(1, 0.7f, 0.28f);
    pill.radius = BorderRadius::all(999);
    push_box(list, pill);
    ASSERT_EQ(list.quads.size(), 1u);
    // The radius is limited to half the shorter side: a 120 by 40 box turns 999 into 20.
    for (float r : list.quads[0].radius) EXPECT_FLOAT_EQ(r, 20);

    BoxLook nothing = pill;
    nothing.background = kTransparent;
    nothing.border = {2, 2, 2, 2};  // a border without colour shows nothing either
    push_box(list, nothing);
    BoxLook outside = pill;
    // The box spans 10 to 130 across and 10 to 50 down, so it has no overlap with a clip that
    // starts at 500.
    outside.clip = {500, 500, 10, 10};
    push_box(list, outside);
    EXPECT_EQ(list.quads.size(), 1u);

    BoxLook ring = nothing;
    ring.border_color = with_alpha(kWhite, 0.45f);
    // Corners are limited one by one: 100 becomes 20, while 7, 0 and 3 stay. The coloured border
    // alone is enough to get the box drawn.
    ring.radius = {7, 0, 3, 100};
    push_box(list, ring);
    ASSERT_EQ(list.quads.size(), 2u);
    EXPECT_EQ(list.quads[1].radius, (std::array<float, 4>{7, 0, 3, 20}));
    EXPECT_EQ(list.quads[1].color, kTransparent);
}

TEST(UiDraw, TextGlyphsSitInTheirBoxWithTheShadowBehind) {
    UiFonts fonts;
    ASSERT_TRUE(fonts.insert(FontId{2}, fonts::fredoka_600()));
    // Forty bytes of ones are no font; the failed insert must leave the id unregistered.
    ASSERT_FALSE(fonts.insert(FontId{9}, std::vector<std::uint8_t>(40, 1)));
    EXPECT_FALSE(fonts.contains(FontId{9}));
    GlyphAtlases atlases;
    UiDrawList list;
    TextLook look;
    look.font_id = FontId{2};
    look.font = fonts.get(FontId{2});
    look.size = 22;
    look.color = Color::srgb(1.0f, 0.98f, 0.94f);
    look.shadow = TextShadow{Color::srgb_u8(43, 34, 25, 0.6f), {0, 2}};
    const std::string text = "Play";
    const Size size = measure_text(*look.font, text, look.size, LineBreak::WordBoundary, {});
    // The fractional origin is deliberate: with whole numbers the snapping check below could pass
    // without any rounding.
    const Rect content{100.3f, 50.6f, size.width, size.height};
    push_text(list, atlases, text, content, kScreen, look, 1.0f);
    ASSERT_EQ(list.quads.size(), 8u);  // four glyphs, each with its shadow
    EXPECT_EQ(atlases.size(), 1u);
    for (std::size_t i = 0; i < 4; ++i) {
        // The shadows of the whole run come before its glyphs, so shadow i pairs with glyph i + 4
        // and no shadow follows a letter in the list.
        const UiQuad& shadow = list.quads[i];
        const UiQuad& glyph = list.quads[i + 4];
        EXPECT_EQ(shadow.color, look.shadow->color);
        EXPECT_EQ(glyph.color, look.color);
        EXPECT_FLOAT_EQ(shadow.rect.x, glyph.rect.x);
        EXPECT_FLOAT_EQ(shadow.rect.y, glyph.rect.y + 2);
        EXPECT_EQ(glyph.atlas, shadow.atlas);
        // Snapped to whole pixels, inside the text box (glyphs may overhang it by a pixel).
        EXPECT_FLOAT_EQ(glyph.rect.x, std::round(glyph.rect.x));
        EXPECT_GE(glyph.rect.x, content.x - 1);
        EXPECT_LE(glyph.rect.right(), content.right() + 1);
        EXPECT_GE(glyph.rect.y, content.y - 1);
        EXPECT_LE(glyph.rect.bottom(), content.bottom() + 1);
    }
    // At twice the scale factor the glyphs come from an atlas of twice the pixel size.
    UiDrawList hidpi;
    push_text(hidpi, atlases, text, content, kScreen, look, 2.0f);
    EXPECT_EQ(atlases.size(), 2u);
    ASSERT_EQ(hidpi.quads.size(), 8u);
    // Twice as much of the atlas is sampled, yet the quad keeps its size in layout units. The
    // tolerances leave room for rounding to whole pixels.
    EXPECT_NEAR(hidpi.quads[4].uv.height, 2 * list.quads[4].uv.height, 2.0f);
    EXPECT_NEAR(hidpi.quads[4].rect.height, list.quads[4].rect.height, 1.0f);
}

TEST(UiDraw, ClippedTextKeepsOnlyGlyphsInsideTheClip) {
    UiFonts fonts;
    ASSERT_TRUE(fonts.insert(FontId{1}, fonts::fredoka_500()));
    GlyphAtlases atlases;
    TextLook look;
    look.font_id = FontId{1};
    look.font = fonts.get(FontId{1});
    look.size = 13;
    look.layout.linebreak = LineBreak::NoWrap;
    const std::string code(120, 'A');
    UiDrawList list;
    const Rect cell{0, 0, 440, 20};
    push_text(list, atlases, code, {0, 0, 2000, 20}, cell, look, 1.0f);
    ASSERT_FALSE(list.quads.empty());
    // Without this upper bound, a push_text that ignored the clip could still return all 120
    // glyphs.
    EXPECT_LT(list.quads.size(), code.size());
    for (const UiQuad& q : list.quads) {
        // Only the left edge has to lie before the clip's right side. A glyph that straddles the
        // border is kept, and the clip stored in its quad cuts it.
        EXPECT_LT(q.rect.x, cell.right());
        EXPECT_EQ(q.clip, cell);
    }
}

TEST(UiDraw, AtlasesGoWithTheFontTheyWereDrawnFrom) {
    UiFonts fonts;
    ASSERT_TRUE(fonts.insert(FontId{1}, fonts::fredoka_500()));
    ASSERT_TRUE(fonts.insert(FontId{2}, fonts::fredoka_600()));
    GlyphAtlases atlases;
    // The id is copied so that the surviving atlas can be recognised after the others are gone.
    const std::uint64_t kept = atlases.get(FontId{1}, fonts.get(FontId{1}), 20).id();
    atlases.get(FontId{2}, fonts.get(FontId{2}), 20);
    atlases.get(FontId{2}, fonts.get(FontId{2}), 30);
    ASSERT_EQ(atlases.size(), 3u);

    atlases.forget_gone_fonts(fonts);
    EXPECT_EQ(atlases.size(), 3u) << "no font went";

    ASSERT_TRUE(fonts.insert(FontId{2}, fonts::fredoka_700()));  // replaces the font under 2
    // Font 2 had atlases at sizes 20 and 30, and both go; the one for font 1 must be the same
    // object as before, not a redrawn copy.
    atlases.forget_gone_fonts(fonts);
    ASSERT_EQ(atlases.size(), 1u) << "both sizes of the replaced font are freed";
    atlases.for_each([&](const GlyphAtlas& a) {
        EXPECT_EQ(a.id(), kept);
        EXPECT_EQ(a.font(), fonts.get(FontId{1}));
    });
}

TEST(UiDraw, AnAtlasAskedForUnderAReplacedFontIsDrawnFromTheNewFont) {
    UiFonts fonts;
    ASSERT_TRUE(fonts.insert(FontId{1}, fonts::fredoka_500()));
    GlyphAtlases atlases;
    const std::uint64_t old_id = atlases.get(FontId{1}, fonts.get(FontId{1}), 20).id();
    ASSERT_TRUE(fonts.insert(FontId{1}, fonts::fredoka_700()));
    // Same id and same size as before, so a cache keyed on those two alone would return the old
    // glyphs. No call to forget_gone_fonts is needed, and the count stays at one because the new
    // atlas takes the old one's place.
    const GlyphAtlas& now = atlases.get(FontId{1}, fonts.get(FontId{1}), 20);
    EXPECT_NE(now.id(), old_id);
    EXPECT_EQ(now.font(), fonts.get(FontId{1}));
    EXPECT_EQ(atlases.size(), 1u);
}

}  // namespace
}  // namespace veltrock::engine::ui
