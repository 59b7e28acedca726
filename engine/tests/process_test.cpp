// Starting programs with an argument list, no shell.
#include "engine/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace veltrock::engine {
namespace {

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
    auto dir =
        std::filesystem::temp_directory_path() / ("veltrock_spawn_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto out = dir / "out.txt";
    // Shell metacharacters in an argument stay text: `sh -c` here only writes its arguments.
    std::string tricky = "a b; touch " + (dir / "pwned").string() + " $(id) `x` 'q'";
    std::string error;
    ASSERT_TRUE(start_program(
        "sh", {"-c", "printf '%s' \"$1\" > \"$2\"", "sh", tricky, out.string()}, &error))
        << error;
    EXPECT_EQ(wait_for_file(out), tricky);
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
    std::filesystem::remove_all(dir);
}

TEST(StartProgram, MissingProgramFailsWithItsName) {
    std::string error;
    EXPECT_FALSE(start_program("veltrock-no-such-program", {"x"}, &error));
    EXPECT_NE(error.find("veltrock-no-such-program"), std::string::npos) << error;
    EXPECT_FALSE(start_program("", {}, &error));
}

}  // namespace
}  // namespace veltrock::engine
