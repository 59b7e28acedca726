#pragma once
// What the UI draws, as a list of quads from back to front: rounded boxes with borders, and
// glyphs sampled from glyph atlases. Built on the CPU each frame; the renderer's UI pass draws it.
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/ui_node.h"

namespace veltrock::engine::ui {

struct UiQuad {
    Rect rect;                      // logical pixels
    Rect clip;                      // nothing outside it is drawn
    Color color;                    // fill of a box, or the glyph colour
    Color border_color;             // boxes only
    std::array<float, 4> border{};  // left, top, right, bottom widths
    std::array<float, 4> radius{};  // top-left, top-right, bottom-right, bottom-left, limited
    GlyphAtlas* atlas = nullptr;    // set for glyphs: coverage comes from the atlas
    Rect uv;                        // the glyph's rectangle in atlas pixels
};

struct UiDrawList {
    std::vector<UiQuad> quads;
};

// Glyph atlases by font and pixel size (the logical size times the display's scale factor). An
// atlas lives as long as the font it was drawn from: a font replaced under its id takes its
// atlases with it.
class GlyphAtlases {
  public:
    // The atlas of `font` at `pixel_size`, made on first use (or when `id` now names another font).
    GlyphAtlas& get(FontId id, const std::shared_ptr<const Font>& font, float pixel_size);
    template <class F>
    void for_each(F&& f) const {
        for (const auto& [key, atlas] : atlases_) f(*atlas);
    }
    std::size_t size() const { return atlases_.size(); }
    // Frees the atlases whose font is no longer the one `fonts` holds under its id.
    void forget_gone_fonts(const UiFonts& fonts);

  private:
    std::map<std::pair<FontId, float>, std::unique_ptr<GlyphAtlas>> atlases_;
};

struct BoxLook {
    Rect rect;
    Rect clip;
    Color background = kTransparent;
    Color border_color = kTransparent;
    std::array<float, 4> border{};  // left, top, right, bottom
    BorderRadius radius;
};

struct TextLook {
    FontId font_id;
    std::shared_ptr<const Font> font;
    float size = 20.0f;
    Color color = kWhite;
    std::optional<TextShadow> shadow;
    TextLayout layout;
};

// Appends a box unless nothing of it would show.
void push_box(UiDrawList& list, const BoxLook& box);
// Appends the glyphs of a text laid out in the content box (shadow first); glyphs are snapped to
// whole physical pixels.
void push_text(UiDrawList& list, GlyphAtlases& atlases, std::string_view text, const Rect& content,
               const Rect& clip, const TextLook& look, float scale_factor);

}  // namespace veltrock::engine::ui
