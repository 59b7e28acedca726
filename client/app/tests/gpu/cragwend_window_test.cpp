/*
 * Checks the program with a real window, in two ways. Some tests start it as a separate process,
 * wait for a line on its standard error, and then judge its exit status and its log. The others
 * build the app inside the test and ask SDL for the window's title and size, or read back the
 * pixels of a frame to which nothing was drawn.
 */
#include <gtest/gtest.h>
#include <SDL.h>
#include <algorithm>
#include "client/app/launch.h"
#include "client/session/session.h"
#include "client/app/tests/cragwend_process.h"
#include "engine/app.h"
#include "engine/image.h"
#include "engine/render_plugin.h"
#include "engine/screenshot.h"
#include "engine/tests/gpu/gpu_fixture.h"
#include "engine/window_plugin.h"

namespace veltrock::session {
namespace {

// Must match the program's own log line, since the SIGTERM is sent when this text appears on
// standard error.
constexpr const char* kRunning = "Cragwend is running";

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Waiting for the log line before the signal makes sure that the program is up, so the test covers
// a normal shutdown and not a start cut short.
veltrock::testing::CragwendResult run_until_running(std::vector<std::string> args) {
    veltrock::testing::CragwendRun run;
    run.args = std::move(args);
    run.signal_on_stderr = kRunning;
    run.signal = SIGTERM;
    return veltrock::testing::run_cragwend_process(run);
}

TEST(CragwendWindow, PlainStartEndsWithSuccessOnSigterm) {
    const veltrock::testing::CragwendResult r = run_until_running({"--playground"});
    ASSERT_FALSE(r.hung) << r.err;
    // Without this check, a program that ended by itself before the line appeared could also pass
    // with status 0.
    EXPECT_TRUE(r.signal_sent) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

TEST(CragwendWindow, BadStartPositionsWarnOnceAndTheGameRuns) {
    for (const auto& args : {std::vector<std::string>{"--playground", "--at", "1,2"},
                             std::vector<std::string>{"--playground", "--at", "1,2,3", "--hold", "Pole"}}) {
        const veltrock::testing::CragwendResult r = run_until_running(args);
        ASSERT_FALSE(r.hung) << r.err;
        EXPECT_TRUE(r.signal_sent) << r.err;
        EXPECT_EQ(r.exit_status, 0) << r.err;
        // Counts the word in the whole error output, so an unrelated warning at the start would
        // fail the test too.
        EXPECT_EQ(count(r.err, "warning"), 1u) << r.err;
    }
}

// The network layer's lines share the game's log: standard error, one line format, their own
// target; the menu logs the failed join once besides showing it.
TEST(CragwendWindow, AFailedJoinIsInTheGamesOwnLogOnce) {
    const auto code = veltrock::testing::write_temp_file("code.txt", "hello world\n");
    veltrock::testing::CragwendRun run;
    run.args = {"--playground", "--mp-join", code.string()};
    run.signal_on_stderr = "join failed: ";
    const veltrock::testing::CragwendResult r = veltrock::testing::run_cragwend_process(run);
    ASSERT_FALSE(r.hung) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::string reason = "That doesn't look like a friend code.";
    // The reason is matched together with its level and target, so the menu's line and the network
    // layer's line are counted apart although both contain the same text.
    EXPECT_EQ(count(r.err, "warning veltrock::menu: join failed: " + reason), 1u) << r.err;
    EXPECT_EQ(count(r.err, " info veltrock::net: network role ended: " + reason), 1u) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(CragwendWindow, WindowIsTitledAndSized) {
    ::setenv("GXR_VERSION_URL", "", 1);  // the menu's version check stays off the network
    engine::App app;
    build_client_app(app, LaunchConfig{}, AppShell::Window);
    auto* primary = app.world().get_resource<engine::PrimaryWindow>();
    ASSERT_TRUE(primary && primary->native);
    SDL_Window* window = primary->native->sdl();
    EXPECT_STREQ(SDL_GetWindowTitle(window), "Cragwend");
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    EXPECT_EQ(w, 1600);
    EXPECT_EQ(h, 900);
}

TEST(CragwendWindow, NothingDrawnShowsTheClearColourEverywhere) {
    engine::App app;
    // Adds just the engine's plugins and none of the client's, so nothing should cover the clear
    // colour.
    add_engine_plugins(app, AppShell::Window);
    ASSERT_TRUE(engine::testing::run_frames(app, 2));
    const engine::testing::Shot shot = engine::testing::capture(app, "cragwend_clear");
    ASSERT_EQ(shot.width, 1600);
    ASSERT_EQ(shot.height, 900);
    const engine::testing::Rgb clear{158, 204, 245};
    int off = 0;
    // Looks at each pixel, since a sample could miss a small stray drawing. A distance of up to 3
    // is let through as rounding.
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x)
            if (shot.at(x, y).distance(clear) > 3) ++off;
    EXPECT_EQ(off, 0) << "first pixel " << shot.at(0, 0).r << "," << shot.at(0, 0).g << ","
                      << shot.at(0, 0).b;
}

}  // namespace
}  // namespace veltrock::session
