// Starting programs with an argument list, no shell.
#include "engine/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace veltrock::engine {
namespace {

// Starts real programs through `start_program` and checks that arguments arrive unchanged and that
// failures say what went wrong. The call doesn't hand back the program's output, so the child
// writes a file and the test polls for it, up to 200 times 10 ms, about two seconds. An empty file
// counts as not ready, because the shell creates it before `printf` writes; on timeout the result
// is an empty string.
std::string wait_for_file(const std::filesystem::path& p) {
    for (int i = 0; i < 200; ++i) {
        if (std::filesystem::exists(p)) {
            std::ifstream in(p);
            std::string s((std::istreambuf_iterator<char>(in)), {});
            if (!s.empty()) return s;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

TEST(StartProgram, ArgumentsReachTheProgramUnchanged) {
    // The process id keeps test runs going on at the same time out of each other's directory.
    auto dir =
        std::filesystem::temp_directory_path() / ("veltrock_spawn_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto out = dir / "out.txt";
    // Shell metacharacters in an argument stay text: `sh -c` here only writes its arguments.
    std::string tricky = "a b; touch " + (dir / "pwned").string() + " $(id) `x` 'q'";
    // After the script, the second "sh" fills `$0`, so `tricky` is `$1` and the output path `$2`.
    // The `%s` format adds no newline, which allows an exact comparison.
    const Status started =
        start_program("sh", {"-c", "printf '%s' \"$1\" > \"$2\"", "sh", tricky, out.string()});
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started.error().empty());
    EXPECT_EQ(wait_for_file(out), tricky);
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
    std::filesystem::remove_all(dir);
}

TEST(StartProgram, MissingProgramFailsWithItsName) {
    const Status missing = start_program("veltrock-no-such-program", {"x"});
    EXPECT_FALSE(missing);
    EXPECT_NE(missing.error().find("veltrock-no-such-program"), std::string::npos)
        << missing.error();
    // An empty name gets its own message, as there is no name to report.
    const Status unnamed = start_program("", {});
    EXPECT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error(), "no program given");
}

}  // namespace
}  // namespace veltrock::engine
