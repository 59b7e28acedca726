#pragma once
// Text for UI nodes: TrueType fonts read from bytes in memory (stb_truetype), line layout with
// kerning, word wrapping and justification, and a glyph atlas per font and pixel size.
//
// A font size is the em size in logical pixels; a line is the font's ascent - descent + line gap
// tall, and the first baseline sits one ascent below the top of the text box.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ui_layout.h"

namespace veltrock::engine::ui {

class Font {
  public:
    // Copies and parses a TrueType file; nothing when the bytes are not a usable font.
    static std::shared_ptr<const Font> from_bytes(std::span<const std::uint8_t> bytes);

    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    float scale(float size) const;  // font units to pixels at this em size
    float ascent(float size) const;
    float descent(float size) const;  // negative: below the baseline
    float line_height(float size) const;
    int glyph_index(char32_t codepoint) const;  // 0 (the missing glyph) when absent
    float advance(int glyph, float size) const;
    float kerning(int left, int right, float size) const;

    // Glyph bitmap bounds relative to the pen on the baseline, in pixels at the given scale.
    struct Box {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    };
    Box glyph_box(int glyph, float scale) const;
    // Renders coverage into out (stride bytes per row) for the box glyph_box gave.
    void rasterize(int glyph, float scale, std::uint8_t* out, int width, int height,
                   int stride) const;

  private:
    struct Impl;
    explicit Font(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

enum class JustifyText : std::uint8_t { Left, Center, Right };
enum class LineBreak : std::uint8_t { WordBoundary, NoWrap };

struct GlyphPlacement {
    int glyph = 0;
    float x = 0;         // pen position from the text box's left edge
    float baseline = 0;  // from the text box's top edge
};

struct TextLine {
    float width = 0;  // without trailing spaces
    std::size_t first = 0, count = 0;
};

struct ShapedText {
    std::vector<GlyphPlacement> glyphs;
    std::vector<TextLine> lines;
    Size size;  // widest line and the height of all lines
};

// Lays text out in lines. With WordBoundary, lines break at spaces so that none is wider than
// wrap_width where a break allows it (a single word longer than the width overflows). "\n"
// always breaks. Lines are justified inside box_width (the widest line when not given).
ShapedText layout_text(const Font& font, std::string_view utf8, float size, LineBreak linebreak,
                       std::optional<float> wrap_width, JustifyText justify = JustifyText::Left,
                       std::optional<float> box_width = std::nullopt);

// The size a text needs under a layout request: max-content is its unwrapped size, min-content
// the widest word, a definite width wraps at it.
Size measure_text(const Font& font, std::string_view utf8, float size, LineBreak linebreak,
                  const MeasureRequest& request);

// Decodes UTF-8; a malformed sequence gives U+FFFD and decoding goes on after it.
std::u32string decode_utf8(std::string_view utf8);

// Rasterised glyphs of one font at one pixel size, packed into one single-channel image.
class GlyphAtlas {
  public:
    struct Entry {
        int x = 0, y = 0, width = 0, height = 0;  // in the atlas image
        int offset_x = 0, offset_y = 0;           // bitmap corner relative to the pen
    };

    GlyphAtlas(std::shared_ptr<const Font> font, float pixel_size, int width = 256,
               int height = 256);

    // The glyph's entry, rasterising it on first use; an empty entry when the atlas is full.
    const Entry& glyph(int glyph_index);

    int width() const { return width_; }
    int height() const { return height_; }
    const std::vector<std::uint8_t>& pixels() const { return pixels_; }
    // Changes whenever pixels() changes, so a GPU copy knows when to refresh.
    std::uint64_t revision() const { return revision_; }
    float pixel_size() const { return pixel_size_; }
    // Unique over the program's run: names the atlas's GPU copy.
    std::uint64_t id() const { return id_; }
    // The font the glyphs come from.
    const std::shared_ptr<const Font>& font() const { return font_; }

    static constexpr int kMaxSize = 4096;

  private:
    bool place(int w, int h, int& x, int& y);

    std::shared_ptr<const Font> font_;
    float pixel_size_;
    float scale_;
    int width_, height_;
    std::vector<std::uint8_t> pixels_;
    std::map<int, Entry> glyphs_;
    int shelf_x_ = 0, shelf_y_ = 0, shelf_h_ = 0;
    std::uint64_t revision_ = 0;
    std::uint64_t id_;
};

}  // namespace veltrock::engine::ui
