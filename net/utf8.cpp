/*
 * Checks, repairs, writes and trims UTF-8. One decoding step looks at the bytes from an offset and
 * reports either a whole sequence with its code point or the length of an invalid prefix. The
 * validity check, the lossy copy and the trim are loops around that step, and each moves on by the
 * reported length, which is at least 1, so they end. Nothing is kept between calls, and the trim
 * returns a view into the caller's text.
 */
#include "net/utf8.h"

#include <cstddef>

namespace veltrock::net {
namespace {

// Length of the well-formed sequence that starts at bytes[i], or 0 with `bad` set to the length of
// its maximal invalid prefix (at least 1).
std::size_t sequence_length(std::span<const std::uint8_t> bytes, std::size_t i, std::size_t& bad,
                            char32_t& code_point) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0x80 to 0xBF are continuation bytes and 0xC0 and 0xC1 could only start overlong forms, so
    // they fall to the last branch together with everything above 0xF4.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;  // no overlong forms
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;  // at most U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for need 1, 2 or 3. E2 82 AC
    // starts with 2, then gives 0x82, then 0x20AC.
    char32_t cp = lead & (0x3F >> need);
    for (std::size_t k = 1; k <= need; ++k) {
        const std::size_t at = i + k;
        const std::uint8_t b = at < bytes.size() ? bytes[at] : 0;
        const bool ok =
            at < bytes.size() && (k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF));
        if (!ok) {
            // The failing byte is not counted, so the caller looks at it again as a possible lead.
            // In E2 82 41 the third byte fails with k = 2: two bytes are bad and the 'A' survives.
            bad = k;
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    code_point = cp;
    return need + 1;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Picks the shortest form by range; the limits in the header are the caller's duty. U+FFFD takes
// the three-byte branch and gives EF BF BD.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        char32_t cp = 0;
        const std::size_t n = sequence_length(bytes, i, bad, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool is_valid_utf8(std::string_view text) {
    return is_valid_utf8(as_bytes(text));
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Only a first guess: one bad byte turns into three, so the result can outgrow the input.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        char32_t cp = 0;
        const std::size_t n = sequence_length(bytes, i, bad, cp);
        if (n == 0) {
            append_utf8(out, 0xFFFD);
            i += bad;
        } else {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
            i += n;
        }
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_unicode_space(std::string_view text) {
    const auto bytes = as_bytes(text);
    // Walk forward over leading spaces, remembering where the last non-space sequence ends.
    std::size_t i = 0, begin = text.size(), end = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        char32_t cp = 0;
        std::size_t n = sequence_length(bytes, i, bad, cp);
        if (n == 0) {
            // Invalid bytes count as a non-space character, so they are kept and the walk goes on.
            n = bad;
            cp = 0xFFFD;
        }
        if (!is_unicode_space(cp)) {
            // No sequence starts at text.size(), so that value can mean "no non-space seen yet".
            if (begin == text.size()) begin = i;
            end = i + n;
        }
        i += n;
    }
    // Empty or all-space text leaves begin at the size and end at 0. For "  a b " they are 2 and
    // 5, which keeps "a b".
    if (begin >= end) return {};
    return text.substr(begin, end - begin);
}

}  // namespace veltrock::net
