/*
 * Turns boxes and text into quads appended to a UiDrawList, where append order is paint order. A
 * box becomes at most one quad. Text is laid out first, either on the spot in push_text or through
 * TextShapes, which keeps one layout per entity, and push_shaped_text then makes a quad for each
 * visible glyph. Glyph quads hold raw pointers into GlyphAtlases, so a list must be drawn before
 * an atlas it names is replaced or forgotten.
 */
#include "engine/ui_draw.h"

#include <algorithm>
#include <cmath>

namespace veltrock::engine::ui {
namespace {

// Strict comparisons mean rectangles that merely share an edge do not overlap. An empty rectangle
// strictly inside another still passes, hence the separate size test in push_box.
bool overlaps(const Rect& a, const Rect& b) {
    return a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom();
}

}  // namespace

GlyphAtlas& GlyphAtlases::get(FontId id, const std::shared_ptr<const Font>& font,
                              float pixel_size) {
    // On first use operator[] leaves a null slot, which then takes the same path as a slot whose
    // font was replaced. Replacing the slot destroys the old atlas.
    auto& slot = atlases_[{id, pixel_size}];
    if (!slot || slot->font() != font) slot = std::make_unique<GlyphAtlas>(font, pixel_size);
    return *slot;
}

void GlyphAtlases::forget_gone_fonts(const UiFonts& fonts) {
    std::erase_if(atlases_, [&fonts](const auto& entry) {
        return fonts.get(entry.first.first) != entry.second->font();
    });
}

void push_box(UiDrawList& list, const BoxLook& box) {
    const bool has_border =
        box.border_color.a > 0 &&
        std::any_of(box.border.begin(), box.border.end(), [](float w) { return w > 0; });
    if (box.background.a <= 0 && !has_border) return;
    if (box.rect.width <= 0 || box.rect.height <= 0 || !overlaps(box.rect, box.clip)) return;
    UiQuad q;
    q.rect = box.rect;
    q.clip = box.clip;
    q.color = box.background;
    q.border_color = has_border ? box.border_color : kTransparent;
    // The widths stay even when the border colour is transparent: the fragment shader fills the
    // background only inside them.
    q.border = box.border;
    // No corner may pass half the shorter side: a 100 by 20 box with radius 50 gets 10, which
    // makes round ends.
    const float limit = std::min(box.rect.width, box.rect.height) / 2;
    const BorderRadius& r = box.radius;
    q.radius = {std::clamp(r.top_left, 0.0f, limit), std::clamp(r.top_right, 0.0f, limit),
                std::clamp(r.bottom_right, 0.0f, limit), std::clamp(r.bottom_left, 0.0f, limit)};
    list.quads.push_back(q);
}

namespace {

ShapedText shape_for(std::string_view text, const Rect& content, const TextLook& look) {
    const std::optional<float> wrap = look.layout.linebreak == LineBreak::WordBoundary
                                          ? std::optional(content.width)
                                          : std::nullopt;
    // The width is passed twice: as the wrap limit only for word breaking, and for justification
    // in each mode.
    return layout_text(*look.font, text, look.size, look.layout.linebreak, wrap,
                       look.layout.justify, content.width);
}

bool drawable(std::string_view text, const TextLook& look) {
    return look.font && !text.empty() && look.size > 0;
}

}  // namespace

const ShapedText* TextShapes::shape(Entity e, std::string_view text, const TextLook& look,
                                    float width) {
    if (!drawable(text, look)) return nullptr;
    Entry& entry = entries_[e];
    entry.used = true;
    // Colour and shadow are left out because shape_for does not read them, so changing them reuses
    // the layout.
    const bool same = entry.font == look.font && entry.size == look.size &&
                      entry.width == width && entry.layout == look.layout && entry.text == text;
    if (same) return &entry.shaped;
    entry.font = look.font;
    entry.size = look.size;
    entry.width = width;
    entry.layout = look.layout;
    entry.text.assign(text);
    entry.shaped = shape_for(text, Rect{0, 0, width, 0}, look);
    ++made_;
    return &entry.shaped;
}

void TextShapes::forget_unused() {
    // Erasing comes before clearing the flags; the other way round would drop each entry. Pointers
    // from shape() to erased entries end here.
    std::erase_if(entries_, [](const auto& kv) { return !kv.second.used; });
    for (auto& [e, entry] : entries_) entry.used = false;
}

void push_text(UiDrawList& list, GlyphAtlases& atlases, std::string_view text, const Rect& content,
               const Rect& clip, const TextLook& look, float scale_factor) {
    if (!drawable(text, look)) return;
    push_shaped_text(list, atlases, shape_for(text, content, look), content, clip, look,
                     scale_factor);
}

void push_shaped_text(UiDrawList& list, GlyphAtlases& atlases, const ShapedText& shaped,
                      const Rect& content, const Rect& clip, const TextLook& look,
                      float scale_factor) {
    if (!look.font || look.size <= 0) return;
    // The atlas is made at physical size: text of size 20 at scale 1.5 uses a 30 pixel atlas.
    GlyphAtlas& atlas = atlases.get(look.font_id, look.font, look.size * scale_factor);
    auto emit = [&](glm::vec2 offset, const Color& color) {
        if (color.a <= 0) return;
        for (const GlyphPlacement& g : shaped.glyphs) {
            const GlyphAtlas::Entry& e = atlas.glyph(g.glyph);
            if (e.width == 0) continue;
            // Rounding happens in physical pixels, then the result goes back to logical ones. At
            // scale 1.5 an origin of 10.3 becomes 15.45, then 15; with a glyph offset of 1 the
            // quad starts at 16 / 1.5.
            const float px = std::round((content.x + offset.x + g.x) * scale_factor) + e.offset_x;
            const float py =
                std::round((content.y + offset.y + g.baseline) * scale_factor) + e.offset_y;
            UiQuad q;
            q.rect = {px / scale_factor, py / scale_factor, e.width / scale_factor,
                      e.height / scale_factor};
            if (!overlaps(q.rect, clip)) continue;
            q.clip = clip;
            q.color = color;
            q.atlas = &atlas;
            q.uv = {static_cast<float>(e.x), static_cast<float>(e.y), static_cast<float>(e.width),
                    static_cast<float>(e.height)};
            list.quads.push_back(q);
        }
    };
    if (look.shadow) emit(look.shadow->offset, look.shadow->color);
    emit({0, 0}, look.color);
}

}  // namespace veltrock::engine::ui
