/*
 * Checks the texts that stand for a 32-byte public key: encode_friend_code writes z-base-32, and
 * parse_friend_code also takes lower-case hex and unpadded base32. Helpers here turn keys into
 * those other forms without the code under test, with keys from fixed hex or from GnuTLS, so that
 * both sides are judged against outside values. Whatever the form, a text that does not decode to
 * a point of the Ed25519 curve must give nullopt, as must one with a wrong length, a foreign
 * symbol or unused bits set.
 */
#include "net/friend_code.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace veltrock::net {
namespace {

PublicKey key_of_hex(std::string_view hex) {
    PublicKey k{};
    for (std::size_t i = 0; i < 32; ++i)
        k[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return k;
}

std::string lower_hex(const PublicKey& k) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto b : k) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// RFC 4648 base32 without padding, written independently of the parser.
std::string base32(const PublicKey& k) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (auto b : k) {
        // At most four bits are left over from the byte before, so bits never passes 12; the mask
        // below hides older bits.
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    // 256 bits are 51 groups of five and one bit more, which moves to the top of a last group: the
    // 52nd symbol is A for 0 or Q for 16.
    if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
    return out;
}

// Fresh Ed25519 public keys from GnuTLS, an implementation independent of ours.
std::vector<PublicKey> gnutls_keys(int count) {
    std::vector<PublicKey> keys;
    for (int i = 0; i < count; ++i) {
        gnutls_privkey_t priv;
        EXPECT_EQ(gnutls_privkey_init(&priv), 0);
        EXPECT_EQ(gnutls_privkey_generate(priv, GNUTLS_PK_EDDSA_ED25519, 256, 0), 0);
        gnutls_ecc_curve_t curve;
        gnutls_datum_t x{}, y{}, k{};
        // For Ed25519 the public key comes in x and the private key in k, and y stays empty; the
        // buffers belong to the caller, who frees them below.
        EXPECT_EQ(gnutls_privkey_export_ecc_raw(priv, &curve, &x, &y, &k), 0);
        EXPECT_EQ(x.size, 32u);
        PublicKey key{};
        // EXPECT_EQ above does not stop the test, so min keeps the copy within key if the size is
        // wrong.
        std::memcpy(key.data(), x.data, std::min<unsigned>(x.size, 32));
        keys.push_back(key);
        gnutls_free(x.data);
        gnutls_free(y.data);
        gnutls_free(k.data);
        gnutls_privkey_deinit(priv);
    }
    return keys;
}

const PublicKey kZero{};

TEST(FriendCode, EncodesAsZBase32) {
    PublicKey first_ff{};
    first_ff[0] = 0xFF;
    PublicKey last_one{};
    last_one[31] = 1;
    EXPECT_EQ(encode_friend_code(kZero), std::string(52, 'y'));
    // 0xFF fills the first group, 31 or "9", and leaves 111 for the second, which with two zero
    // bits is 28 or "h".
    EXPECT_EQ(encode_friend_code(first_ff), "9h" + std::string(50, 'y'));
    EXPECT_EQ(encode_friend_code(last_one), std::string(51, 'y') + "o");
}

TEST(FriendCode, AcceptedFormsOfTheZeroKey) {
    const char* forms[] = {
        "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy",              // z-base-32
        "0000000000000000000000000000000000000000000000000000000000000000",  // hex
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",              // base32
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",  // base32 after upper-casing
    };
    for (const char* f : forms) EXPECT_EQ(parse_friend_code(f), kZero) << f;
}

TEST(FriendCode, RefusedTexts) {
    const std::string host_code = encode_friend_code(gnutls_keys(1).front());
    std::string one_capital = host_code;
    for (char& c : one_capital) {
        // The first letter is turned and digits are skipped; a code has at least one letter, as
        // its last symbol is y or o.
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
            break;
        }
    }
    struct Case {
        const char* what;
        std::string text;
    };
    // Some texts have the right length and fail on their value. In "ye" the groups 0 and 8 are the
    // bits 00000 01000, so the first byte is 2. A last symbol "b" is 1, which sets one of the four
    // bits past the 256th.
    const Case cases[] = {
        {"no curve point (y = 2)", "ye" + std::string(50, 'y')},
        {"51 characters", std::string(51, 'y')},
        {"53 characters", std::string(53, 'y')},
        {"unused bits set", std::string(51, 'y') + "b"},
        {"empty", ""},
        {"host code in capitals", upper(host_code)},
        {"host code with one capital", one_capital},
        {"hex in capitals",
         upper(lower_hex(
             key_of_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")))},
        {"hex with a foreign digit", std::string(63, '0') + "g"},
        {"base32 with padding", std::string(52, 'A') + "===="},
        {"base32 with a foreign symbol", std::string(51, 'A') + "1"},
        {"surrounding blank", " " + std::string(52, 'y')},
        {"non-ASCII", std::string(50, 'y') + "\xC3\xA9"},
        {"y = p, not canonical", "ed" + std::string(60, 'f') + "7f"},
        {"identity with the sign bit set", "01" + std::string(60, '0') + "80"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_friend_code(c.text), std::nullopt) << c.what;
}

TEST(FriendCode, KnownPointsAreAccepted) {
    const char* points[] = {
        // Public key of RFC 8032's first test vector.
        "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
        // The base point (y = 4/5).
        "5866666666666666666666666666666666666666666666666666666666666666",
        // The identity (y = 1), a small-order point.
        "0100000000000000000000000000000000000000000000000000000000000000",
    };
    for (const char* p : points) {
        const PublicKey key = key_of_hex(p);
        // The identity passes too: the check is for curve membership, not for a large order.
        EXPECT_TRUE(is_ed25519_point(key)) << p;
        EXPECT_EQ(parse_friend_code(p), key) << p;
        EXPECT_EQ(parse_friend_code(encode_friend_code(key)), key) << p;
    }
}

TEST(FriendCode, EveryFormOfGeneratedKeysParses) {
    for (const PublicKey& key : gnutls_keys(64)) {
        const std::string code = encode_friend_code(key);
        ASSERT_EQ(code.size(), 52u);
        // The last symbol carries one key bit above four zero bits, so its value is 0 or 16, y or
        // o.
        EXPECT_TRUE(code.back() == 'y' || code.back() == 'o');
        EXPECT_EQ(parse_friend_code(code), key) << code;
        EXPECT_EQ(parse_friend_code(lower_hex(key)), key);
        EXPECT_EQ(parse_friend_code(base32(key)), key);
        EXPECT_EQ(parse_friend_code(base32(key) + "===="), std::nullopt);
    }
}

TEST(FriendCode, AboutHalfOfAllYValuesAreNoPoint) {
    // A real decompression refuses roughly half of all y; a check that accepted everything (or
    // nothing) would fail here. The y values are fixed, so the count is too.
    int points = 0;
    PublicKey key{};
    for (int i = 0; i < 200; ++i) {
        for (std::size_t b = 0; b < 32; ++b)
            key[b] = static_cast<std::uint8_t>((i * 131 + b * 29 + (i * b) % 7) & 0xFF);
        // Bit 255 is the sign of x and no part of y; cleared, it leaves the count to y alone.
        key[31] &= 0x7F;
        points += is_ed25519_point(key) ? 1 : 0;
    }
    EXPECT_GT(points, 60);
    EXPECT_LT(points, 140);
}

}  // namespace
}  // namespace veltrock::net
