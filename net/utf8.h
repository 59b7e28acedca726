// UTF-8 checks and conversions shared by the wire decoder and the version text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veltrock::net {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);
bool is_valid_utf8(std::string_view text);

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// Appends the code point as UTF-8 (at most U+10FFFF, no surrogates).
void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);

// The text without Unicode white space at either end. The text must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace veltrock::net
