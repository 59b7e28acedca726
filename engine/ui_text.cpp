/*
 * Turns UTF-8 text into positioned glyphs and packs glyph bitmaps into an image, with stb_truetype
 * doing the font work. layout_text decodes the text, splits it at newlines, shapes each paragraph
 * into pen positions, picks line ranges and only then justifies, because the default box is the
 * widest line. measure_text runs the same layout and keeps just the size, so measuring and drawing
 * agree on the breaks. GlyphAtlas works apart from layout: it takes glyph indices and rasterises
 * each at its first request.
 */
#include "engine/ui_text.h"

#include <stb_truetype.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace veltrock::engine::ui {

// info holds pointers into bytes rather than a copy, so bytes must live as long as info and must
// not be reallocated after stbtt_InitFont.
struct Font::Impl {
    std::vector<std::uint8_t> bytes;
    stbtt_fontinfo info{};
    int ascent = 0, descent = 0, line_gap = 0;
};

Font::Font(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header because unique_ptr needs the complete Impl to delete it.
Font::~Font() = default;

std::shared_ptr<const Font> Font::from_bytes(std::span<const std::uint8_t> bytes) {
    // stb_truetype trusts the tables it reads; the fonts it is given are the program's own.
    if (bytes.size() < 12) return nullptr;
    auto impl = std::make_unique<Impl>();
    // The copy comes before parsing, so the font refers to its own buffer and the caller may free
    // the span afterwards.
    impl->bytes.assign(bytes.begin(), bytes.end());
    // Index 0 picks the first font of a collection; for a plain font file the offset is 0. A
    // negative result means the data was not recognised.
    const int offset = stbtt_GetFontOffsetForIndex(impl->bytes.data(), 0);
    if (offset < 0 || !stbtt_InitFont(&impl->info, impl->bytes.data(), offset)) return nullptr;
    stbtt_GetFontVMetrics(&impl->info, &impl->ascent, &impl->descent, &impl->line_gap);
    // Descent is normally negative, so the difference is the full height: 800 and -200 give 1000.
    // Zero or less would leave lines without a usable height.
    if (impl->ascent - impl->descent <= 0) return nullptr;
    // The constructor is private, which std::make_shared could not call.
    return std::shared_ptr<const Font>(new Font(std::move(impl)));
}

float Font::scale(float size) const {
    // Pixels per font unit: with 1000 units to the em, size 20 gives 0.02. An ascent of 800 then
    // becomes 16 pixels.
    return stbtt_ScaleForMappingEmToPixels(&impl_->info, size);
}
float Font::ascent(float size) const {
    return static_cast<float>(impl_->ascent) * scale(size);
}
float Font::descent(float size) const {
    return static_cast<float>(impl_->descent) * scale(size);
}
float Font::line_height(float size) const {
    // Descent is subtracted because it is negative. Ascent 800, descent -200 and gap 100 make 1100
    // units, or 22 pixels at a scale of 0.02.
    return static_cast<float>(impl_->ascent - impl_->descent + impl_->line_gap) * scale(size);
}
int Font::glyph_index(char32_t codepoint) const {
    return stbtt_FindGlyphIndex(&impl_->info, static_cast<int>(codepoint));
}
float Font::advance(int glyph, float size) const {
    int advance = 0, bearing = 0;
    stbtt_GetGlyphHMetrics(&impl_->info, glyph, &advance, &bearing);
    return static_cast<float>(advance) * scale(size);
}
float Font::kerning(int left, int right, float size) const {
    return static_cast<float>(stbtt_GetGlyphKernAdvance(&impl_->info, left, right)) * scale(size);
}
// Takes a scale, not an em size, unlike advance and kerning. y grows downwards here, so a glyph
// standing on the baseline has a negative y0. Use the same scale for rasterize, or the bitmap will
// not match the box.
Font::Box Font::glyph_box(int glyph, float s) const {
    Box b;
    stbtt_GetGlyphBitmapBox(&impl_->info, glyph, s, s, &b.x0, &b.y0, &b.x1, &b.y1);
    return b;
}
void Font::rasterize(int glyph, float s, std::uint8_t* out, int width, int height,
                     int stride) const {
    stbtt_MakeGlyphBitmap(&impl_->info, out, width, height, stride, s, s, glyph);
}

// The lead byte sets how many continuation bytes follow and the smallest code point that length
// may encode; each continuation byte then adds six bits. E2 82 AC starts at 2, becomes 0x82 and
// ends as 0x20AC, the euro sign.
std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    // Each decoded character uses at least one byte, so the byte count is an upper bound and the
    // string does not reallocate.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        int extra = 0;
        char32_t cp = 0, min = 0;
        if (b0 < 0x80) {
            cp = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            extra = 1, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            extra = 2, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            extra = 3, cp = b0 & 0x07, min = 0x10000;
        } else {
            // A stray continuation byte or an invalid lead byte is replaced alone, so decoding
            // advances by one byte and cannot stall.
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        // j counts the bytes accepted so far, the lead byte included. Leaving the loop early keeps
        // j at or below extra, which marks the sequence as cut short.
        std::size_t j = 1;
        for (; j <= static_cast<std::size_t>(extra); ++j) {
            if (i + j >= s.size()) break;
            const auto b = static_cast<unsigned char>(s[i + j]);
            if ((b & 0xC0) != 0x80) break;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Besides short sequences this rejects overlong forms, values past the Unicode range and
        // surrogates. C1 81 would decode to 0x41, below the minimum of 0x80 for two bytes, and so
        // gives one U+FFFD.
        if (j <= static_cast<std::size_t>(extra) || cp < min || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(U'\uFFFD');
            i += j;  // resume at the first byte that did not belong
            continue;
        }
        out.push_back(cp);
        i += j;
    }
    return out;
}

namespace {

// One glyph of a paragraph with the pen advance it takes, kerning with its left neighbour
// included in its start position.
struct Shaped {
    int glyph = 0;
    bool space = false;
    float x = 0;    // pen position from the paragraph's start
    float end = 0;  // pen position after the glyph
};

// Positions run on from the paragraph's start as if it were one line; layout_text later subtracts
// the start of each line. With advances 10 and 8 and a kerning of -1, the glyphs span 0 to 10 and
// 9 to 17.
std::vector<Shaped> shape_paragraph(const Font& font, std::u32string_view text, float size) {
    std::vector<Shaped> out;
    out.reserve(text.size());
    float pen = 0;
    int previous = -1;
    for (char32_t cp : text) {
        // Dropped before shaping, so "\r\n" behaves like "\n" and the carriage return does not
        // interrupt kerning.
        if (cp == U'\r') continue;
        Shaped g;
        g.glyph = font.glyph_index(cp == U'\t' ? U' ' : cp);
        g.space = cp == U' ' || cp == U'\t';
        if (previous >= 0) pen += font.kerning(previous, g.glyph, size);
        g.x = pen;
        pen += font.advance(g.glyph, size);
        g.end = pen;
        out.push_back(g);
        previous = g.glyph;
    }
    return out;
}

// Greedy line breaking at spaces: [begin, end) ranges of glyphs, spaces at a break dropped.
struct Range {
    std::size_t begin, end;
};

// Takes whole words while they fit. With width 50 and words "aa", "bb", "cc" ending at 20, 45 and
// 70, the third word does not fit: the first line is [0, 5) and the next begins at glyph 6, past
// the space. An empty paragraph still yields one empty line, so blank lines keep their height.
std::vector<Range> break_paragraph(const std::vector<Shaped>& g, std::optional<float> width) {
    std::vector<Range> lines;
    std::size_t line_begin = 0;
    std::size_t last_word_end = 0;  // end of the last word on the current line (0: none yet)
    bool has_word = false;
    std::size_t i = 0;
    while (i < g.size()) {
        if (g[i].space) {
            ++i;
            continue;
        }
        std::size_t word_end = i;
        while (word_end < g.size() && !g[word_end].space) ++word_end;
        const float start = g[line_begin].x;
        // has_word stops a break before the first word, so a first word that is too long overflows
        // instead of leaving an empty line. The small tolerance keeps float rounding from breaking
        // text whose width matches exactly.
        if (width && has_word && g[word_end - 1].end - start > *width + 1e-3f) {
            lines.push_back({line_begin, last_word_end});
            line_begin = i;
        }
        has_word = true;
        last_word_end = word_end;
        i = word_end;
    }
    lines.push_back({line_begin, has_word ? last_word_end : g.size()});
    return lines;
}

float range_width(const std::vector<Shaped>& g, Range r) {
    if (r.end <= r.begin) return 0;
    return g[r.end - 1].end - g[r.begin].x;
}

}  // namespace

ShapedText layout_text(const Font& font, std::string_view utf8, float size, LineBreak linebreak,
                       std::optional<float> wrap_width, JustifyText justify,
                       std::optional<float> box_width) {
    if (linebreak == LineBreak::NoWrap) wrap_width.reset();
    const std::u32string text = decode_utf8(utf8);
    const float line_h = font.line_height(size);
    const float ascent = font.ascent(size);

    // Lines are held back until all are known, since justification may need the widest one.
    // Sharing the glyph vector spares a copy per line and keeps it alive after the loop below.
    struct Pending {
        std::shared_ptr<const std::vector<Shaped>> glyphs;  // the paragraph, shared by its lines
        Range range;
    };
    std::vector<Pending> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find(U'\n', start);
        const std::u32string_view para(text.data() + start,
                                       (nl == std::u32string::npos ? text.size() : nl) - start);
        auto shaped = std::make_shared<std::vector<Shaped>>(shape_paragraph(font, para, size));
        for (Range r : break_paragraph(*shaped, wrap_width)) lines.push_back({shaped, r});
        // Tested after the paragraph is added, so empty text gives one line and a trailing newline
        // adds an empty last line.
        if (nl == std::u32string::npos) break;
        start = nl + 1;
    }

    ShapedText out;
    float widest = 0;
    for (const Pending& p : lines) widest = std::max(widest, range_width(*p.glyphs, p.range));
    const float box = box_width.value_or(widest);
    float top = 0;
    for (const Pending& p : lines) {
        const std::vector<Shaped>& g = *p.glyphs;
        TextLine line;
        line.width = range_width(g, p.range);
        line.first = out.glyphs.size();
        float offset = 0;
        // A line wider than the box gets a negative offset and sticks out on the left: width 120
        // in a box of 100 starts at -10 when centred and -20 when right-justified.
        if (justify == JustifyText::Center) offset = (box - line.width) / 2;
        if (justify == JustifyText::Right) offset = box - line.width;
        const float origin = p.range.end > p.range.begin ? g[p.range.begin].x : 0.0f;
        for (std::size_t i = p.range.begin; i < p.range.end; ++i) {
            // Spaces have already moved the pen, so leaving them out keeps the gaps. It also means
            // line.count counts placed glyphs, not characters.
            if (g[i].space) continue;
            out.glyphs.push_back({g[i].glyph, offset + g[i].x - origin, top + ascent});
        }
        line.count = out.glyphs.size() - line.first;
        out.lines.push_back(line);
        top += line_h;
    }
    out.size = {widest, top};
    return out;
}

Size measure_text(const Font& font, std::string_view utf8, float size, LineBreak linebreak,
                  const MeasureRequest& request) {
    // Left empty for max-content, so nothing wraps. A known width takes precedence over the
    // available one, and a width of 0 puts each word on its own line, making the widest word the
    // result.
    std::optional<float> wrap;
    if (request.known_width)
        wrap = *request.known_width;
    else if (request.available_width.is_definite())
        wrap = request.available_width.value;
    else if (request.available_width.kind == AvailableSpace::Kind::MinContent)
        wrap = 0.0f;
    return layout_text(font, utf8, size, linebreak, wrap).size;
}

namespace {
std::uint64_t next_atlas_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}
}  // namespace

GlyphAtlas::GlyphAtlas(std::shared_ptr<const Font> font, float pixel_size, int width, int height)
    : font_(std::move(font)),
      pixel_size_(pixel_size),
      scale_(font_->scale(pixel_size)),
      width_(width),
      height_(height),
      pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0),
      id_(next_atlas_id()) {}

// Fills shelves from left to right, each as tall as its tallest glyph plus padding. In a 256-wide
// atlas with shelf_x_ at 250, a glyph 10 wide starts a new shelf below.
bool GlyphAtlas::place(int w, int h, int& x, int& y) {
    constexpr int kPad = 1;  // keeps bilinear filtering from bleeding between glyphs
    if (w + kPad > width_) return false;
    if (shelf_x_ + w + kPad > width_) {
        shelf_y_ += shelf_h_;
        shelf_x_ = 0;
        shelf_h_ = 0;
    }
    while (shelf_y_ + h + kPad > height_) {
        if (height_ * 2 > kMaxSize) return false;
        // Growing downwards keeps every glyph where it was.
        pixels_.resize(pixels_.size() * 2, 0);
        height_ *= 2;
    }
    x = shelf_x_ + kPad;
    y = shelf_y_ + kPad;
    shelf_x_ += w + kPad;
    shelf_h_ = std::max(shelf_h_, h + kPad);
    return true;
}

// Blank glyphs and ones that found no room are cached as empty entries too, so they are not tried
// again. The returned reference stays valid as more glyphs are added, because std::map does not
// move its elements.
const GlyphAtlas::Entry& GlyphAtlas::glyph(int glyph_index) {
    auto it = glyphs_.find(glyph_index);
    if (it != glyphs_.end()) return it->second;
    Entry e;
    const Font::Box b = font_->glyph_box(glyph_index, scale_);
    const int w = b.x1 - b.x0, h = b.y1 - b.y0;
    if (w > 0 && h > 0 && place(w, h, e.x, e.y)) {
        e.width = w;
        e.height = h;
        e.offset_x = b.x0;
        e.offset_y = b.y0;
        // The pixel pointer must be taken after place, which may reallocate pixels_ when it grows
        // the atlas.
        font_->rasterize(glyph_index, scale_, pixels_.data() + e.y * width_ + e.x, w, h, width_);
        ++revision_;
    }
    return glyphs_.emplace(glyph_index, e).first->second;
}

}  // namespace veltrock::engine::ui
