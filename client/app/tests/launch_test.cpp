/*
 * Checks how a command line and an environment lookup turn into a config, a list of warnings and
 * at most one error. Most tests go through one helper that puts a program name in front of the
 * arguments and answers environment queries from a map, so a case is just its strings. Table tests
 * run each row through a fresh parse and compare both the value and the warnings, since a rejected
 * value falls back to a default instead of failing. Only the replay tests touch the disk, with
 * temporary files written for each case.
 */
#include "client/app/launch.h"

#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include "client/app/tests/cragwend_process.h"

namespace veltrock::session {
namespace {

std::vector<std::string> argv_of(std::vector<std::string> rest) {
    rest.insert(rest.begin(), "cragwend");
    return rest;
}

// The lambda keeps its own copy of the map, because the parameter is gone once this returns. A
// variable set to an empty string is still found, unlike an absent one.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
        const auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

ParsedCommandLine parse(std::vector<std::string> rest, std::map<std::string, std::string> env = {}) {
    return parse_command_line(argv_of(std::move(rest)), env_of(std::move(env)));
}

TEST(LaunchLookup, NoOptionsGiveTheDefaults) {
    const ParsedCommandLine p = parse({});
    EXPECT_EQ(p.config.launch, LaunchOptions{});
    EXPECT_EQ(p.config.launch.mp_players, 2u);
    EXPECT_FALSE(p.config.playground || p.config.walk || p.config.frame_times);
    EXPECT_FALSE(p.config.replay || p.config.start_at || p.config.shot || p.config.script);
    EXPECT_FLOAT_EQ(p.config.shot_after, 3.0f);
    EXPECT_TRUE(p.warnings.empty());
    EXPECT_FALSE(p.error);
}

TEST(LaunchLookup, PlayerCountTable) {
    struct Case {
        std::vector<std::string> args;
        std::uint64_t players;
        bool warned;
    };
    // 18446744073709551615 is the largest 64-bit unsigned value and is kept; one more does not
    // fit, so the count falls back to 2 with a warning. The "=" form is not recognised as the
    // option at all, hence 2 without a warning. Of two counts the first wins, so 5 and not 7.
    const Case cases[] = {
        {{"--mp-players", "+3"}, 3, false},
        {{"--mp-players", "0"}, 0, false},
        {{"--mp-players", "18446744073709551615"}, 18446744073709551615ull, false},
        {{"--mp-players", "18446744073709551616"}, 2, true},
        {{"--mp-players", "-3"}, 2, true},
        {{"--mp-players", "3x"}, 2, true},
        {{"--mp-players", " 3"}, 2, true},
        {{"--mp-players", "+"}, 2, true},
        {{"--mp-players", ""}, 2, true},
        {{"--mp-players"}, 2, true},
        {{"--mp-players=3"}, 2, false},
        {{"--mp-players", "5", "--mp-players", "7"}, 5, false},
    };
    for (const Case& c : cases) {
        // Beside --mp-host, where the count acts.
        std::vector<std::string> args = c.args;
        // Goes in front so that a bare --mp-players stays last, with no value after it. Without
        // --mp-host a valid count would add a warning of its own and upset the count of warnings
        // below.
        args.insert(args.begin(), {"--mp-host", "code.txt"});
        const ParsedCommandLine p = parse(args);
        EXPECT_EQ(p.config.launch.mp_players, c.players) << c.args.back();
        EXPECT_EQ(p.warnings.size(), c.warned ? 1u : 0u) << c.args.back();
    }
}

TEST(LaunchLookup, ValuesAreTheNextElementWhateverItIs) {
    // Each option is looked up separately, so the one "--solo" element serves both as the name's
    // value and as the flag.
    const ParsedCommandLine named = parse({"--name", "--solo"});
    EXPECT_EQ(named.config.launch.name, "--solo");
    EXPECT_TRUE(named.config.launch.solo);

    // A last element has no value to take, the "=" form does not match, the first of two names
    // wins, and case matters.
    EXPECT_FALSE(parse({"--name"}).config.launch.name);
    EXPECT_FALSE(parse({"--name=Ana"}).config.launch.name);
    EXPECT_EQ(parse({"--name", "Ana", "--name", "Bo"}).config.launch.name, "Ana");
    EXPECT_FALSE(parse({"--Solo"}).config.launch.solo);

    // Both paths stay in the config even though hosting takes precedence over joining; only a
    // warning tells of the conflict.
    const ParsedCommandLine paths = parse({"--mp-join", "a b/ç.txt", "--mp-host", "h"});
    EXPECT_EQ(paths.config.launch.mp_join, "a b/ç.txt");
    EXPECT_EQ(paths.config.launch.mp_host, "h");
    // The program's own path is element 0 and takes part in the lookup like any other.
    EXPECT_TRUE(parse_command_line(std::vector<std::string>{"--walk"}, env_of({})).config.walk);
}

TEST(LaunchLookup, NameIsMadeValidUtf8) {
    // The byte FF never occurs in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literals are
    // split because "b" is a hex digit and would otherwise be read as part of the escape.
    const ParsedCommandLine p = parse({"--name", std::string("A\xff") + "b"});
    EXPECT_EQ(p.config.launch.name, "A\xEF\xBF\xBD" "b");
}

TEST(LaunchLookup, FrameTimesFollowTheVariablesPresence) {
    // An empty value counts as set; only the exact variable name matters.
    EXPECT_TRUE(parse({}, {{"GXR_FPS", ""}}).config.frame_times);
    EXPECT_TRUE(parse({}, {{"GXR_FPS", "1"}}).config.frame_times);
    EXPECT_FALSE(parse({}, {{"GXR_FPSX", "1"}}).config.frame_times);
}

TEST(LaunchLookup, ShotDelay) {
    EXPECT_FLOAT_EQ(parse({"--shot", "a.png", "--shot-after", "1.5"}).config.shot_after, 1.5f);
    const ParsedCommandLine bad = parse({"--shot", "a.png", "--shot-after", "soon"});
    EXPECT_FLOAT_EQ(bad.config.shot_after, 3.0f);
    EXPECT_EQ(bad.warnings.size(), 1u);
    // "nan" reads as a float in the usual parsers, yet the delay stays at its default of 3
    // seconds.
    EXPECT_FLOAT_EQ(parse({"--shot-after", "nan"}).config.shot_after, 3.0f);
    EXPECT_EQ(parse({"--shot", "a.png"}).config.shot, "a.png");
}

TEST(LaunchStartAt, NeedsExactlyThreeNumbers) {
    const ParsedCommandLine two = parse({"--at", "1,2", "--hold", "rope"});
    EXPECT_FALSE(two.config.start_at);
    // One for --at, one for the --hold that has nothing to act on.
    EXPECT_EQ(two.warnings.size(), 2u);

    // Spaces around the numbers are ignored, and "pole" resolves to item index 0.
    const ParsedCommandLine held = parse({"--at", " 10, 2 ,5", "--hold", "pole"});
    ASSERT_TRUE(held.config.start_at);
    EXPECT_EQ(held.config.start_at->position, (sim::Vec3{10.0f, 2.0f, 5.0f}));
    EXPECT_EQ(held.config.start_at->item, 0u);
    EXPECT_TRUE(held.warnings.empty());

    // Parts that are not numbers are skipped before counting, so 1,x,2,3 leaves exactly three.
    const ParsedCommandLine four = parse({"--at", "1,x,2,3"});
    ASSERT_TRUE(four.config.start_at);
    EXPECT_EQ(four.config.start_at->position, (sim::Vec3{1.0f, 2.0f, 3.0f}));
    EXPECT_FALSE(four.config.start_at->item);

    // Item names are case-sensitive; an unknown one costs a warning and the item, but the position
    // still holds.
    const ParsedCommandLine capital = parse({"--at", "1,2,3", "--hold", "Pole"});
    ASSERT_TRUE(capital.config.start_at);
    EXPECT_FALSE(capital.config.start_at->item);
    EXPECT_EQ(capital.warnings.size(), 1u);

    EXPECT_FALSE(parse({"--hold", "rope"}).config.start_at);
    // An infinity is skipped like a word, which leaves 1, 2 and 3.
    EXPECT_EQ(parse({"--at", "1,inf,2,3"}).config.start_at->position, (sim::Vec3{1.0f, 2.0f, 3.0f}));
    // An item name inside --at is skipped as well; it does not choose the item.
    EXPECT_EQ(parse({"--at", "rope,1,2,3"}).config.start_at->item, std::nullopt);
}

// An option that cannot act beside the others says so once; an option that acts says nothing.
TEST(LaunchLookup, OptionsThatCannotActWarnOnce) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> warnings;
    };
    // "--mp-players x" lacks --mp-host too, but gives only the warning about its value. Two
    // warnings appear only where two options fail, as with a short --at and the --hold that
    // depends on it.
    const Case cases[] = {
        {{"--hold", "pole"}, {"--hold pole: only with --at x,y,z; no item"}},
        {{"--at", "1,2", "--hold", "rope"},
         {"--at 1,2: not three numbers; the climber starts where it would",
          "--hold rope: only with --at x,y,z; no item"}},
        {{"--at", "1,2,3", "--hold", "pole"}, {}},
        {{"--shot-after", "5"}, {"--shot-after 5: only with --shot; no capture"}},
        {{"--shot", "a.png", "--shot-after", "5"}, {}},
        {{"--mp-players", "3"}, {"--mp-players 3: only with --mp-host; ignored"}},
        {{"--mp-players", "x"}, {"--mp-players x: not a count; using 2"}},
        {{"--mp-host", "h", "--mp-players", "3"}, {}},
        {{"--solo", "--mp-host", "h"},
         {"--mp-host h: --solo starts a solo game instead; not hosting"}},
        {{"--solo", "--mp-join", "j"},
         {"--mp-join j: --solo starts a solo game instead; not joining"}},
        {{"--mp-host", "h", "--mp-join", "j"}, {"--mp-join j: --mp-host hosts instead; not joining"}},
        {{"--mp-join", "j", "--name", "Bo"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        // Compares whole vectors, so wording, order and number of warnings all have to match.
        EXPECT_EQ(parse(c.args).warnings, c.warnings);
    }
}

TEST(LaunchReplay, UnreadableFilesAreTheOneError) {
    const ParsedCommandLine missing = parse({"--replay", "/missing/replay.txt"});
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(*missing.error, std::string("--replay /missing/replay.txt: ") + std::strerror(ENOENT));

    // The first line has eight numbers, like the accepted file below. In the second, C3 opens a
    // two-byte UTF-8 sequence that "(" cannot complete, so the text is invalid.
    const auto bad = veltrock::testing::write_temp_file("bad.txt", "0 0 0 0 0 0 0 0\n\xC3(\n");
    const ParsedCommandLine invalid = parse({"--replay", bad.string()});
    ASSERT_TRUE(invalid.error);
    // rfind from position 0 is a starts-with test: the option and path are fixed, the reason after
    // them is left open.
    EXPECT_EQ(invalid.error->rfind("--replay " + bad.string() + ": ", 0), 0u);

    // A directory exists but cannot be read as a file, so it has to give an error too.
    const auto dir = veltrock::testing::make_temp_dir();
    EXPECT_TRUE(parse({"--replay", dir.string()}).error);

    const auto good = veltrock::testing::write_temp_file("good.txt", "5 1 2 3 4 5 6 7\n");
    const ParsedCommandLine ok = parse({"--replay", good.string()});
    EXPECT_FALSE(ok.error);
    ASSERT_TRUE(ok.config.replay);
    EXPECT_EQ(ok.config.replay->size(), 1u);
}

TEST(LaunchReplay, AFileWithoutOneInputLineWarnsOnceAndStillStarts) {
    struct Case {
        const char* text;
        std::optional<std::string> warning;  // after "--replay {path}: "
    };
    // The second text counts as 3 lines: a word, seven numbers where an input has eight, and an
    // empty line. An empty file gives no warning, and a single input line is enough to prevent
    // one.
    const Case cases[] = {
        {"hello world", "1 line, not one of them an input; every local input is zero"},
        {"hello\r\n1 2 3 4 5 6 7\n\n",
         "3 lines, not one of them an input; every local input is zero"},
        {"", std::nullopt},
        {"hello\n5 1 2 3 4 5 6 7\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto path = veltrock::testing::write_temp_file("replay.txt", c.text);
        const ParsedCommandLine p = parse({"--replay", path.string()});
        EXPECT_FALSE(p.error);
        // The replay is set even when it holds no inputs, so the run goes ahead as a replay.
        ASSERT_TRUE(p.config.replay);
        if (c.warning)
            EXPECT_EQ(p.warnings,
                      std::vector<std::string>{"--replay " + path.string() + ": " + *c.warning});
        else
            EXPECT_TRUE(p.warnings.empty());
    }
}

}  // namespace
}  // namespace veltrock::session
