#pragma once
// What the UI draws, as a list of quads from back to front: rounded boxes with borders, and
// glyphs sampled from glyph atlases. Built on the CPU each frame; the renderer's UI pass draws it.
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/entity.h"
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
// The same for a text already laid out for `content` and `look` (see TextShapes).
void push_shaped_text(UiDrawList& list, GlyphAtlases& atlases, const ShapedText& shaped,
                      const Rect& content, const Rect& clip, const TextLook& look,
                      float scale_factor);

// The layout of each node's text, kept while its text, font, size, line breaking, justification
// and content width stay the same (a window resize changes the width).
class TextShapes {
  public:
    // Nothing when the look has no font, no size or the text is empty.
    const ShapedText* shape(Entity e, std::string_view text, const TextLook& look, float width);
    // Forgets the nodes not shaped since the last call.
    void forget_unused();
    // How many layouts were made (not taken from the kept ones) so far.
    std::uint64_t made() const { return made_; }

  private:
    struct Entry {
        std::shared_ptr<const Font> font;
        float size = 0, width = 0;
        TextLayout layout;
        std::string text;
        ShapedText shaped;
        bool used = false;
    };
    std::map<Entity, Entry> entries_;
    std::uint64_t made_ = 0;
};

}  // namespace veltrock::engine::ui
