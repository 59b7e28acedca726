// Texture painter: centred text through stb_truetype. stb checks no bounds, so the table
// directory and the tables it reads are checked before it sees the bytes.
#include <stb_truetype.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "client/world/textures.h"
#include "sim/numeric.h"

namespace veltrock::textures {

namespace {

// Turns UTF-8 text into glyph coverage with stb_truetype and blends it into a canvas. parse_font
// is the gate for both public functions: read_directory locates the tables and tables_readable
// checks their sizes and indices before stbtt_InitFont runs. draw_text then decodes the text, maps
// it to glyphs while summing their advances, and makes a second pass that draws each glyph at a
// moving pen. Nothing is cached, so each call that gets as far as parsing checks the font again.
constexpr float kSignCentreX = 256.0f;  // text is centred on a 512-wide sign
constexpr float kCapShare = 0.72f;      // cap height over ascender of the embedded fonts
constexpr float kMaxSize = 8192.0f;     // px; larger text is refused before stb sees its sizes
constexpr std::int64_t kMaxGlyphSide = 16384;  // px of one glyph's coverage buffer
constexpr char32_t kReplacement = 0xFFFD;

using Bytes = std::span<const std::uint8_t>;

// Does no bounds check; callers must have established that the bytes exist.
std::uint32_t be16(Bytes b, std::uint64_t at) {
    return (std::uint32_t{b[at]} << 8) | b[at + 1];
}
std::uint32_t be32(Bytes b, std::uint64_t at) {
    return (be16(b, at) << 16) | be16(b, at + 2);
}

// Byte range counted from the start of the font. The fields are 64-bit so that adding two 32-bit
// values from the file cannot wrap around.
struct Table {
    std::uint64_t offset = 0, length = 0;
};

struct Tables {
    Table cmap, head, hhea, hmtx, loca, glyf, maxp;
};

// Finds the tables stb reads; every record must lie inside the buffer.
std::optional<Tables> read_directory(Bytes b) {
    if (b.size() < 12) return std::nullopt;
    // Other signatures are refused, among them "OTTO", which marks OpenType fonts with CFF
    // outlines.
    const std::uint32_t version = be32(b, 0);
    if (version != 0x00010000u && version != 0x74727565u /* "true" */) return std::nullopt;
    const std::uint64_t count = be16(b, 4);
    // The header takes 12 bytes and each record 16, so ten tables need 172 bytes.
    if (12 + 16 * count > b.size()) return std::nullopt;
    Tables t;
    const std::array<std::pair<const char*, Table*>, 7> wanted{{{"cmap", &t.cmap},
                                                                {"head", &t.head},
                                                                {"hhea", &t.hhea},
                                                                {"hmtx", &t.hmtx},
                                                                {"loca", &t.loca},
                                                                {"glyf", &t.glyf},
                                                                {"maxp", &t.maxp}}};
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t rec = 12 + 16 * i;
        const Table table{be32(b, rec + 8), be32(b, rec + 12)};
        if (table.offset + table.length > b.size()) return std::nullopt;
        for (auto& [tag, slot] : wanted)
            if (std::memcmp(b.data() + rec, tag, 4) == 0) *slot = table;
    }
    // A length of 0 means the table is absent or empty; either one rejects the font.
    for (auto& [tag, slot] : wanted)
        if (slot->length == 0) return std::nullopt;
    return t;
}

// The character map stb picks (the last Unicode one) must be a format it reads, inside cmap.
bool cmap_readable(Bytes b, Table cmap) {
    if (cmap.length < 4) return false;
    const std::uint64_t records = be16(b, cmap.offset + 2);
    if (4 + 8 * records > cmap.length) return false;
    // 0 can stand for "none found" because the cmap header occupies that offset.
    std::uint64_t chosen = 0;
    for (std::uint64_t i = 0; i < records; ++i) {
        const std::uint64_t rec = cmap.offset + 4 + 8 * i;
        const std::uint32_t platform = be16(b, rec), encoding = be16(b, rec + 2);
        // There is no early exit, since a later match has to replace an earlier one to agree with
        // stb's choice.
        if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10)))
            chosen = be32(b, rec + 4);
    }
    // The 16 bytes cover the header fields read below, up to the group count at offset 12.
    if (chosen == 0 || chosen + 16 > cmap.length) return false;
    const std::uint64_t at = cmap.offset + chosen;
    const std::uint32_t format = be16(b, at);
    if (format == 12 || format == 13) {
        // These formats have a 32-bit length and 12-byte groups after a 16-byte header: 100 groups
        // need 1216 bytes.
        const std::uint64_t length = be32(b, at + 4);
        return chosen + length <= cmap.length &&
               16 + 12 * std::uint64_t{be32(b, at + 12)} <= length;
    }
    // The remaining accepted formats keep a 16-bit length at offset 2.
    const std::uint64_t length = be16(b, at + 2);
    if (chosen + length > cmap.length) return false;
    if (format == 0) return length >= 6 + 256;
    if (format == 6) return 10 + 2 * std::uint64_t{be16(b, at + 8)} <= length;
    // The field at offset 6 is twice the segment count. Each segment has four 2-byte entries,
    // after 14 header bytes and 2 of padding: a value of 80 means 40 segments and at least 336
    // bytes.
    if (format == 4) return 16 + 8 * std::uint64_t{be16(b, at + 6) / 2} <= length;
    return false;
}

// Every glyph's outline offset lies inside glyf, with room for its header.
bool glyph_index_readable(Bytes b, const Tables& t, std::uint64_t glyphs) {
    const std::uint32_t loca_format = be16(b, t.head.offset + 50);
    if (loca_format > 1) return false;
    const std::uint64_t entry = loca_format == 0 ? 2 : 4;
    // There is one entry more than there are glyphs, because a glyph ends where the next one
    // starts.
    if ((glyphs + 1) * entry > t.loca.length) return false;
    std::uint64_t prev = 0;
    for (std::uint64_t g = 0; g <= glyphs; ++g) {
        const std::uint64_t at = t.loca.offset + g * entry;
        // The short format stores half the byte offset.
        const std::uint64_t off = loca_format == 0 ? be16(b, at) * 2ull : be32(b, at);
        // Offsets may not decrease. Equal neighbours mean an empty glyph, such as a space;
        // otherwise at least the 10-byte glyph header must fit.
        if (off > t.glyf.length || (g > 0 && off < prev) ||
            (g > 0 && off != prev && off - prev < 10))
            return false;
        prev = off;
    }
    return true;
}

bool tables_readable(Bytes b, const Tables& t) {
    // Must come first: the reads below, and the one at head offset 50 in glyph_index_readable,
    // rely on these lengths.
    if (t.head.length < 54 || t.hhea.length < 36 || t.maxp.length < 6) return false;
    const std::uint64_t glyphs = be16(b, t.maxp.offset + 4);
    const std::uint64_t long_metrics = be16(b, t.hhea.offset + 34);
    if (glyphs == 0 || long_metrics == 0 || long_metrics > glyphs) return false;
    // The first long_metrics glyphs take 4 bytes each and the rest 2: 300 glyphs with 250 long
    // ones need 1100 bytes.
    if (4 * long_metrics + 2 * (glyphs - long_metrics) > t.hmtx.length) return false;
    return cmap_readable(b, t.cmap) && glyph_index_readable(b, t, glyphs);
}

struct ParsedFont {
    // Points into the caller's font bytes, which must outlive this object.
    stbtt_fontinfo info{};
    int glyphs = 0;
    FontMetrics metrics;
};

std::optional<ParsedFont> parse_font(Bytes bytes) {
    const std::optional<Tables> tables = read_directory(bytes);
    if (!tables || !tables_readable(bytes, *tables)) return std::nullopt;
    ParsedFont font;
    if (!stbtt_InitFont(&font.info, bytes.data(), 0)) return std::nullopt;
    font.glyphs = static_cast<int>(be16(bytes, tables->maxp.offset + 4));
    int line_gap = 0;
    stbtt_GetFontVMetrics(&font.info, &font.metrics.ascender, &font.metrics.descender, &line_gap);
    return font;
}

// Decodes UTF-8; every byte that does not start a well-formed sequence is one U+FFFD.
std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        int extra = 0;
        char32_t cp = 0, min = 0;
        if (b0 < 0x80)
            cp = b0;
        else if ((b0 & 0xE0) == 0xC0)
            extra = 1, cp = b0 & 0x1F, min = 0x80;
        else if ((b0 & 0xF0) == 0xE0)
            extra = 2, cp = b0 & 0x0F, min = 0x800;
        else if ((b0 & 0xF8) == 0xF0)
            extra = 3, cp = b0 & 0x07, min = 0x10000;
        else
            extra = -1;
        // For a bad lead byte extra is -1, and the test on its sign stops the evaluation before
        // the cast could make it huge.
        bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < s.size();
        for (int k = 1; ok && k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            ok = (b & 0xC0) == 0x80;
            // Each continuation byte adds six bits: E2 82 AC builds 0x2, 0x82, then 0x20AC.
            cp = (cp << 6) | (b & 0x3F);
        }
        // Comparing with min refuses overlong forms: C0 AF would decode to 0x2F, below 0x80.
        // Surrogates and values past 0x10FFFF are refused as well.
        ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        out.push_back(ok ? cp : kReplacement);
        // After a failure only one byte is skipped, so the next byte gets its own chance to start
        // a sequence; C0 AF yields two replacements.
        i += ok ? static_cast<std::size_t>(extra) + 1 : 1;
    }
    return out;
}

struct Pen {
    float x = 0, baseline = 0;
};

void paint_coverage(Canvas& canvas, const std::vector<std::uint8_t>& cover, int w, int h,
                    std::int64_t left, std::int64_t top, glm::vec4 colour) {
    for (int row = 0; row < h; ++row) {
        // Clipping is done per pixel, so a glyph partly off the canvas still shows its visible
        // part.
        const std::int64_t y = top + row;
        if (y < 0 || y >= static_cast<std::int64_t>(canvas.height)) continue;
        for (int col = 0; col < w; ++col) {
            const std::int64_t x = left + col;
            if (x < 0 || x >= static_cast<std::int64_t>(canvas.width)) continue;
            const std::uint8_t c = cover[static_cast<std::size_t>(row) * w + col];
            if (c == 0) continue;
            paint_pixel(canvas.at(static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y)),
                        static_cast<float>(c) / 255.0f, colour);
        }
    }
}

// Rasterises one glyph at the pen, its fractional position kept as a sub-pixel shift.
void draw_glyph(Canvas& canvas, const ParsedFont& font, int glyph, float scale, Pen pen,
                glm::vec4 colour) {
    // A pen at 100.25 splits into pixel 100 and shift 0.25. Box and bitmap must get the same
    // shifts, or the coverage would not fit the box.
    const float fx = std::floor(pen.x), fy = std::floor(pen.baseline);
    const float shift_x = pen.x - fx, shift_y = pen.baseline - fy;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    stbtt_GetGlyphBitmapBoxSubpixel(&font.info, glyph, scale, scale, shift_x, shift_y, &x0, &y0,
                                    &x1, &y1);
    const std::int64_t w = std::int64_t{x1} - x0, h = std::int64_t{y1} - y0;
    // Glyphs without an outline, such as a space, have an empty box and stop here; the caller
    // still advances the pen.
    if (w <= 0 || h <= 0 || w > kMaxGlyphSide || h > kMaxGlyphSide) return;
    std::vector<std::uint8_t> cover(static_cast<std::size_t>(w * h), 0);
    // The stride equals the width, which is the packed layout paint_coverage indexes.
    stbtt_MakeGlyphBitmapSubpixel(&font.info, cover.data(), static_cast<int>(w),
                                  static_cast<int>(h), static_cast<int>(w), scale, scale, shift_x,
                                  shift_y, glyph);
    paint_coverage(canvas, cover, static_cast<int>(w), static_cast<int>(h),
                   sim::sat_cast<std::int64_t>(fx) + x0, sim::sat_cast<std::int64_t>(fy) + y0,
                   colour);
}

float advance_of(const ParsedFont& font, int glyph, float scale) {
    int advance = 0, bearing = 0;
    stbtt_GetGlyphHMetrics(&font.info, glyph, &advance, &bearing);
    // The advance is left unrounded, so spacing errors do not build up along the line.
    return static_cast<float>(advance) * scale;
}

}  // namespace

std::optional<FontMetrics> font_metrics(std::span<const std::uint8_t> font) {
    const std::optional<ParsedFont> parsed = parse_font(font);
    if (!parsed) return std::nullopt;
    return parsed->metrics;
}

void draw_text(Canvas& canvas, std::span<const std::uint8_t> font_bytes, std::string_view text,
               float size, float centre_y, glm::vec4 colour) {
    // Written as a negated range so that a NaN size fails too.
    if (!(size > 0.0f && size <= kMaxSize) || !std::isfinite(centre_y)) return;
    const std::optional<ParsedFont> font = parse_font(font_bytes);
    // A positive height also keeps the division below away from zero.
    if (!font || font->metrics.ascender - font->metrics.descender <= 0) return;
    const float scale = size / static_cast<float>(font->metrics.ascender - font->metrics.descender);
    std::vector<int> glyphs;
    float total = 0.0f;
    for (char32_t cp : decode_utf8(text)) {
        int g = stbtt_FindGlyphIndex(&font->info, static_cast<int>(cp));
        // Glyph 0 is the font's missing-glyph shape. The index checks covered only glyphs below
        // this count, so nothing beyond may reach stb.
        if (g < 0 || g >= font->glyphs) g = 0;
        glyphs.push_back(g);
        total += advance_of(*font, g, scale);
    }
    // Half the cap height goes below centre_y. With ascender 900, descender -300 and size 60 the
    // scale is 0.05, capitals are 900 * 0.05 * 0.72 = 32.4 px tall and the baseline lies 16.2 px
    // under the centre.
    Pen pen{kSignCentreX - total / 2.0f,
            centre_y + static_cast<float>(font->metrics.ascender) * scale * kCapShare * 0.5f};
    for (int g : glyphs) {
        draw_glyph(canvas, *font, g, scale, pen, colour);
        // Uses the same advances as the sum above; a different spacing here would shift the text
        // off centre.
        pen.x += advance_of(*font, g, scale);
    }
}

}  // namespace veltrock::textures
