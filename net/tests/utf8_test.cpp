/*
 * Checks UTF-8 validation, lossy decoding and white-space trimming against tables of raw byte
 * strings. Each test walks its own table and compares the result with the expected one, so a new
 * edge case is one more row. The rows sit on the borders of the encoding rules, where a decoder
 * that is slightly too lenient or too strict would differ.
 */
#include "net/utf8.h"

#include <gtest/gtest.h>

namespace veltrock::net {
namespace {

// The span borrows the characters of s, so the string behind it must outlive the call that reads
// it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Utf8, Validity) {
    struct Case {
        const char* what;
        std::string text;
        bool valid;
    };
    // The refused rows lie one step past a limit: C1 BF would spell U+007F in two bytes, E0 9F BF
    // U+07FF in three, ED A0 80 is U+D800, and F4 90 80 80 is U+110000.
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII", "Ana", true},
        {"two bytes", "\xC3\xA9", true},
        {"three bytes", "\xE2\x82\xAC", true},
        {"four bytes, highest", "\xF4\x8F\xBF\xBF", true},
        {"NUL is a character", std::string("a\0b", 3), true},
        {"lone continuation", "\x80", false},
        {"overlong two bytes", "\xC1\xBF", false},
        {"overlong three bytes", "\xE0\x9F\xBF", false},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 lead", "\xF5\x80\x80\x80", false},
        {"cut short", "\xE2\x82", false},
        {"FF", "\xFF", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.what;
}

TEST(Utf8, LossyReplacesEachMaximalInvalidPart) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // One replacement stands for the longest start of a sequence that could still have become
    // valid. E2 82 is such a start and gives one; in ED A0 80 the A0 cannot follow ED, so each of
    // the three bytes gives its own.
    const Case cases[] = {
        {"abc", "abc"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE2\x82"
         "A",
         r + "A"},  // a cut sequence is one replacement
        {"\xE2\x82", r},
        {"\xF0\x9F\x98", r},
        {"\xC0\xAF", r + r},          // C0 never starts a sequence
        {"\xED\xA0\x80", r + r + r},  // a surrogate: no valid prefix beyond ED
        {"\xF0\x9F\x98\x80\xFF", "\xF0\x9F\x98\x80" + r},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_lossy(bytes_of(c.in)), c.out) << c.in;
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n\v\fx\t ", "x"},
        {"\xC2\xA0x\xE2\x80\xA8", "x"},  // no-break space, line separator
        {"\xE3\x80\x80"
         "a b\xE2\x80\x8A",
         "a b"},                             // ideographic space, hair space
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // a byte-order mark is not white space
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // nor is a zero-width space
    };
    for (const Case& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace veltrock::net
