/*
 * Pins down how a version text becomes a number and a message, where its address comes from, and
 * how the result is handed over. Versions are counted in thousandths in 32 bits, so parsing and
 * formatting are checked both by tables and against each other. The address tests separate the
 * pure choice between variable and download page from the reading of the real environment. The
 * channel tests run sender and receiver on one thread, which makes the order of sending, receiving
 * and destruction exact.
 */
#include "net/version.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace veltrock::net {
namespace {

TEST(VersionLine, FirstLines) {
    struct Case {
        const char* line;
        std::optional<std::uint32_t> number;
    };
    // The number is whole part times 1000 plus the fraction padded to three digits: 1.05 is 1000 +
    // 50 = 1050, while 1.005 is 1005. Repeated v's and one plus sign may lead, but a space after
    // the v, a bare point or a fourth decimal gives no version.
    const Case cases[] = {
        {"v1.2", 1200},
        {"v0.009", 9},
        {"V0.01", 10},
        {"vv1.5", 1500},
        {"+1.5", 1500},
        {"2", 2000},
        {" v3.4 ", 3400},
        {"\tv3.4\xE2\x80\x83", 3400},  // a tab, and an em space (Unicode white space)
        {"v1.005", 1005},
        {"1.05", 1050},
        {"1.", std::nullopt},
        {"1.2345", std::nullopt},
        {"v1.2.3", std::nullopt},
        {"v 1.2", std::nullopt},
        {".5", std::nullopt},
        {"-1.5", std::nullopt},
        {"", std::nullopt},
        {"v", std::nullopt},
        {"1.x", std::nullopt},
        {"1.+5", std::nullopt},
        {"++1", std::nullopt},
        {"1 .2", std::nullopt},
        {"\xEF\xBB\xBFv1.2", std::nullopt},  // a byte-order mark is not white space
        {"4294967.295", 4294967295u},
        {"4294967.296", std::nullopt},  // past 32 bits: no version, not a wrapped one
        {"4294968", std::nullopt},
        {"4294967295", std::nullopt},
        {"4294967296.0", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_version_line(c.line), c.number) << '"' << c.line << '"';
}

// Following lines are trimmed, blank ones dropped and the rest joined by one space, while spaces
// inside a line stay: "New  levels" keeps both of its own. LF and CR LF give the same message.
TEST(VersionText, MessageFromTheFollowingLines) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<VersionInfo> info;
    };
    const Case cases[] = {
        {"LF", "v1.2\n\n  New  levels \nand fixes\n", VersionInfo{1200, "New  levels and fixes"}},
        {"CR LF", "v1.2\r\n\r\n  New  levels \r\nand fixes\r\n",
         VersionInfo{1200, "New  levels and fixes"}},
        {"no final line break", "v1.2\n\n  New  levels \nand fixes",
         VersionInfo{1200, "New  levels and fixes"}},
        {"version alone", "v0.009", VersionInfo{9, ""}},
        {"blank lines only after it", "v0.009\n \n\t\n", VersionInfo{9, ""}},
        {"Unicode blanks trimmed", "2\n\xE3\x80\x80Hi\xC2\xA0\n", VersionInfo{2000, "Hi"}},
        {"empty text", "", std::nullopt},
        {"version not on the first line", "\nv1.2\n", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBFv1.2\nHi", std::nullopt},
        {"first line no version", "hello\nv1.2", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_version_text(c.text), c.info) << c.what;
}

TEST(VersionFormat, ThousandthsWithThreeDigits) {
    EXPECT_EQ(format_version(0), "0.000");
    EXPECT_EQ(format_version(9), "0.009");
    EXPECT_EQ(format_version(1200), "1.200");
    EXPECT_EQ(format_version(12345), "12.345");
    EXPECT_EQ(format_version(4294967295u), "4294967.295");
    // Tied to the current game version, so this line has to change together with GAME_VERSION.
    EXPECT_EQ(format_version(GAME_VERSION), "0.009");
}

TEST(VersionFormat, ParsesBack) {
    // Steps through 0, 1, 4, 13, 40 and so on up to 1743392200. The counter has 64 bits because
    // the next step, 5230176601, would wrap in 32 bits and the loop would not end there.
    for (std::uint64_t n = 0; n <= 0xFFFFFFFFu; n = n * 3 + 1) {
        const auto v = static_cast<std::uint32_t>(n);
        EXPECT_EQ(parse_version_line(format_version(v)), v);
    }
    // Covers every fraction with leading zeros, such as 1.005, which the sparse steps above mostly
    // miss.
    for (std::uint32_t v = 0; v < 3000; ++v) ASSERT_EQ(parse_version_line(format_version(v)), v);
    EXPECT_EQ(parse_version_line(format_version(4294967295u)), 4294967295u);
}

// A null variable means unset. A set one wins over the download page unless it is not valid UTF-8,
// in which case it counts as unset.
TEST(VersionUrlFrom, VariableElseTheDownloadPageElseNone) {
    struct Case {
        const char* variable;
        std::string_view download_page;
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, "https://example.org/get", "https://example.org/get/version.txt"},
        {nullptr, "", ""},  // no download page built in: no check
        {"https://127.0.0.1:1/v", "https://example.org/get", "https://127.0.0.1:1/v"},
        {"https://127.0.0.1:1/v", "", "https://127.0.0.1:1/v"},
        {"", "https://example.org/get", ""},  // empty stays empty: the download page is not tried
        {"https://x/\xFF", "https://example.org/get", "https://example.org/get/version.txt"},
        {"https://x/\xFF", "", ""},  // not Unicode
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable ? c.variable : "(unset)");
        EXPECT_EQ(version_url_from(c.variable, c.download_page), c.expected);
    }
}

class VersionUrl : public ::testing::Test {
  protected:
    // The environment belongs to the whole process, so a leftover value would reach the tests that
    // run afterwards.
    void TearDown() override { unsetenv("GXR_VERSION_URL"); }
};

TEST_F(VersionUrl, ReadsTheVariableAndTheBuildSetting) {
    unsetenv("GXR_VERSION_URL");
    // Compared with the pure function rather than a fixed address, so the test holds whatever
    // download page the build was given.
    EXPECT_EQ(version_url(), version_url_from(nullptr, download_url()));
    setenv("GXR_VERSION_URL", "https://127.0.0.1:1/v", 1);
    EXPECT_EQ(version_url(), "https://127.0.0.1:1/v");
}

// try_recv() gives an optional around an optional: the outer one says whether a result has
// arrived, the inner one whether that result holds a version. Taking the single result disconnects
// the receiver even though the sender is still alive here.
TEST(VersionChannel, OneResultThenDisconnected) {
    auto [sender, receiver] = version_channel();
    EXPECT_EQ(receiver.try_recv(), std::nullopt);
    EXPECT_FALSE(receiver.disconnected());
    EXPECT_TRUE(sender.send(VersionInfo{1200, "x"}));
    EXPECT_FALSE(sender.send(VersionInfo{1, "second"}));  // only the first counts
    const auto got = receiver.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, VersionInfo(1200, "x"));
    EXPECT_EQ(receiver.try_recv(), std::nullopt);
    EXPECT_TRUE(receiver.disconnected());
}

// Moving the sender into an inner block destroys it there, which is how the receiver learns that
// nothing will come.
TEST(VersionChannel, SenderGoneWithoutResult) {
    auto [sender, receiver] = version_channel();
    { VersionSender gone = std::move(sender); }
    EXPECT_EQ(receiver.try_recv(), std::nullopt);
    EXPECT_TRUE(receiver.disconnected());
}

TEST(VersionChannel, AbsentResultIsAResult) {
    auto [sender, receiver] = version_channel();
    EXPECT_TRUE(sender.send(std::nullopt));
    { VersionSender gone = std::move(sender); }
    // A result still waiting to be taken keeps the receiver connected, even with the sender gone;
    // a caller that polls disconnected() first does not lose it.
    EXPECT_FALSE(receiver.disconnected());
    const auto got = receiver.try_recv();
    ASSERT_TRUE(got.has_value());
    // The inner optional is the empty one here; the assertion above has shown that the outer one
    // is filled.
    EXPECT_EQ(*got, std::nullopt);
}

// send() reports false instead of failing, so a sender may finish after the receiving side has
// been destroyed.
TEST(VersionChannel, SendAfterReceiverGoneIsDropped) {
    auto [sender, receiver] = version_channel();
    { VersionReceiver gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(VersionInfo{1, ""}));
}

}  // namespace
}  // namespace veltrock::net
