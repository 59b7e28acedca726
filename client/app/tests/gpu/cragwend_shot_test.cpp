// The built program under Xvfb with --shot (a capture, then the exit) and GXR_FPS.
#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <vector>
#include "client/app/tests/cragwend_process.h"
#include "engine/tests/gpu/gpu_fixture.h"

namespace veltrock::session {
namespace {

// Starts the program as a process of its own and returns its exit status, error output and working
// directory. The limit of 90 s turns a program that does not end into a result with hung set,
// which the tests check before anything else.
veltrock::testing::CragwendResult run(
    std::vector<std::string> args,
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    veltrock::testing::CragwendRun r;
    r.args = std::move(args);
    r.env = std::move(env);
    r.hang_limit = std::chrono::seconds(90);
    return veltrock::testing::run_cragwend_process(r);
}

TEST(CragwendShot, CapturesTheWindowAndExitsWithSuccess) {
    const veltrock::testing::CragwendResult r =
        run({"--playground", "--shot", "out.png", "--shot-after", "1"});
    ASSERT_FALSE(r.hung) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::filesystem::path png = r.workdir / "out.png";
    ASSERT_TRUE(std::filesystem::exists(png)) << r.err;
    const engine::testing::Shot shot = engine::testing::load_shot(png.string());
    ASSERT_EQ(shot.width, 1600);
    ASSERT_EQ(shot.height, 900);
    // The frame as drawn: sky at the corner, the menu panel over the backdrop in the middle
    // (--solo would close the menu and put the game's own view there).
    const engine::testing::Rgb corner = shot.around({8, 8});
    EXPECT_GT(corner.b, corner.r) << corner.r << "," << corner.g << "," << corner.b;
    // The sum rules out a black or very dark frame, which could still be slightly bluer than red.
    EXPECT_GT(corner.sum(), 200);
    EXPECT_GT(shot.around({800, 300}).distance(corner), 60);
}

TEST(CragwendShot, AFailedCaptureExitsWithFailureAndSaysWhy) {
    struct Case {
        const char* path;
        const char* error;
    };
    const Case cases[] = {
        {"missing/out.png", "--shot missing/out.png: could not be written (No such file or directory)"},
        {"x.xyz", "--shot x.xyz: unknown image format \".xyz\""},
    };
    // A missing directory and an unknown file ending are different failures, yet both must end in
    // exit status 1 with the path and the reason on standard error. The short delay of 0.2 s just
    // keeps the test quick.
    for (const Case& c : cases) {
        const veltrock::testing::CragwendResult r =
            run({"--playground", "--shot", c.path, "--shot-after", "0.2"});
        ASSERT_FALSE(r.hung) << r.err;
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
}

TEST(CragwendShot, FrameTimesAreLoggedEveryTwoSeconds) {
    // The exit comes 0.8 s after the capture, so a delay of 1.7 s keeps the program running for
    // about 2.5 s, past the 2 s that one log line needs.
    const veltrock::testing::CragwendResult r =
        run({"--playground", "--shot", "out.png", "--shot-after", "1.7"}, {{"GXR_FPS", ""}});
    ASSERT_FALSE(r.hung) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("veltrock: fps "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" ms)"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace veltrock::session
