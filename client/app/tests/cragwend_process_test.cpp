// The built program without a display: the x11 video driver is forced so that a window attempt
// fails (exit 1) instead of falling back to some other driver.
#include <gtest/gtest.h>
#include <cstring>
#include "client/app/tests/cragwend_process.h"

namespace veltrock::testing {
namespace {

CragwendResult run_headless(std::vector<std::string> args) {
    CragwendRun run;
    run.args = std::move(args);
    run.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
               {"SDL_VIDEODRIVER", "x11"}};
    return run_cragwend_process(run);
}

TEST(CragwendProcess, MissingReplayStopsBeforeTheWindow) {
    const CragwendResult r = run_headless({"--replay", "/missing"});
    ASSERT_FALSE(r.hung);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find(std::string("--replay /missing: ") + std::strerror(ENOENT)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("window"), std::string::npos) << r.err;
}

TEST(CragwendProcess, NonUtf8ReplayStopsBeforeTheWindow) {
    const auto path = write_temp_file("replay.txt", "0 0 0 0 0 0 0 0\n\xFF\xFE\n");
    const CragwendResult r = run_headless({"--playground", "--replay", path.string()});
    ASSERT_FALSE(r.hung);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("--replay " + path.string() + ": "), std::string::npos) << r.err;
}

TEST(CragwendProcess, WithoutADisplayTheWindowFails) {
    const CragwendResult r = run_headless({"--playground"});
    ASSERT_FALSE(r.hung);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("the window could not be opened"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace veltrock::testing
