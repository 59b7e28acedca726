#include "net/friend_code.h"

#include <array>
#include <cstddef>

namespace veltrock::net {
namespace {

constexpr std::string_view kZBase32 = "ybndrfg8ejkmcpqxot1uwisza345h769";
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::size_t kBase32Len = 52;  // ceil(256 / 5)
constexpr std::size_t kHexLen = 64;

// Decodes `text` at `bits` bits per symbol into exactly 32 bytes, most significant bit first.
// Fails on an unknown symbol, a length that does not give 32 bytes, or non-zero leftover bits.
std::optional<PublicKey> decode_bits(std::string_view text, std::string_view alphabet, int bits,
                                     std::size_t length) {
    if (text.size() != length) return std::nullopt;
    PublicKey key{};
    std::size_t bit_pos = 0;
    for (char c : text) {
        const std::size_t value = alphabet.find(c);
        if (value == std::string_view::npos) return std::nullopt;
        for (int b = bits - 1; b >= 0; --b, ++bit_pos) {
            const bool set = (value >> b) & 1;
            if (bit_pos >= 256) {
                if (set) return std::nullopt;  // bits past the key must be zero
                continue;
            }
            if (set) key[bit_pos / 8] |= static_cast<std::uint8_t>(0x80 >> (bit_pos % 8));
        }
    }
    return key;
}

std::optional<PublicKey> as_point(std::optional<PublicKey> key) {
    if (key && is_ed25519_point(*key)) return key;
    return std::nullopt;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

std::string encode_friend_code(const PublicKey& key) {
    std::string out;
    out.reserve(kBase32Len);
    for (std::size_t group = 0; group < kBase32Len; ++group) {
        unsigned value = 0;
        for (std::size_t k = 0; k < 5; ++k) {
            const std::size_t bit = group * 5 + k;
            const unsigned set = bit < 256 ? (key[bit / 8] >> (7 - bit % 8)) & 1 : 0;
            value = (value << 1) | set;
        }
        out.push_back(kZBase32[value]);
    }
    return out;
}

std::optional<PublicKey> parse_friend_code(std::string_view text) {
    if (auto key = as_point(decode_bits(text, kZBase32, 5, kBase32Len))) return key;
    // The other forms are told apart by length alone, and only one of them is tried.
    if (text.size() == kHexLen) return as_point(decode_bits(text, kHex, 4, kHexLen));
    return as_point(decode_bits(ascii_upper(text), kBase32, 5, kBase32Len));
}

}  // namespace veltrock::net
