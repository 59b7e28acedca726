// The built program without a display: a window attempt fails (exit 1), whether the x11 video
// driver is asked for or SDL is left to fall back to a driver that shows nothing.
#include <gtest/gtest.h>
#include <cstring>
#include "client/app/tests/cragwend_process.h"

namespace veltrock::testing {
namespace {

// The child inherits this process's environment with these changes: an empty optional removes a
// variable, so no display of the machine running the tests reaches it, while x11 is forced as the
// driver. Check `hung` before the status, since a killed run comes back without one.
CragwendResult run_headless(std::vector<std::string> args) {
    CragwendRun run;
    run.args = std::move(args);
    run.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
               {"SDL_VIDEODRIVER", "x11"}};
    return run_cragwend_process(run);
}

// Status 2 stands for a refused replay and 1 for a failed window, so the number tells which was
// met first. After death by a signal the optional is empty and equals neither.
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
    // The first line is a valid entry for tick 0, so only the second can be refused: the bytes FF
    // and FE never occur in UTF-8.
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
    // Nothing is logged as running that never ran a frame.
    EXPECT_EQ(r.err.find("is running"), std::string::npos) << r.err;
}

TEST(CragwendProcess, WithoutADisplayNoDriverThatShowsNothingStandsIn) {
    CragwendRun run;
    run.args = {"--playground"};
    // Removing SDL_VIDEODRIVER, not merely leaving it out of the list, keeps an inherited value
    // from naming a driver.
    run.env = {{"DISPLAY", std::nullopt},
               {"WAYLAND_DISPLAY", std::nullopt},
               {"SDL_VIDEODRIVER", std::nullopt}};
    const CragwendResult r = run_cragwend_process(run);
    ASSERT_FALSE(r.hung);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("the window could not be opened: SDL video: no display"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("is running"), std::string::npos) << r.err;
}

TEST(CragwendProcess, AnOffScreenDriverNamedOnPurposeRuns) {
    CragwendRun run;
    run.args = {"--playground"};
    run.env = {{"DISPLAY", std::nullopt},
               {"WAYLAND_DISPLAY", std::nullopt},
               {"SDL_VIDEODRIVER", "offscreen"}};
    // SIGTERM, the default, goes out once this text is on standard error. Status 0 then means the
    // program ended itself; had the signal killed it, `exit_status` would be empty.
    run.signal_on_stderr = "Cragwend is running";
    const CragwendResult r = run_cragwend_process(run);
    ASSERT_FALSE(r.hung);
    EXPECT_TRUE(r.signal_sent) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("could not be opened"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace veltrock::testing
