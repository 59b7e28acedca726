// The --shot clock and its one capture in the windowless app (where every capture fails: no
// renderer), the --shot-after fallbacks, and the GXR_FPS frame-time log.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/developer_options.h"
#include "client/app/launch.h"
#include "client/app/tests/command_line_args.h"
#include "client/session/session.h"
#include "client/session/tests/playground_override.h"
#include "client/session/tests/session_test_support.h"
#include "engine/app.h"
#include "engine/events.h"
#include "engine/render_plugin.h"
#include "engine/system.h"
#include "engine/time.h"

namespace veltrock::session {
namespace {

using namespace std::chrono_literals;

using testing::kFrame;
using testing::parse_words;

// The value must be finite and not negative; zero is allowed. Anything else falls back to 3 s with
// one warning, the empty argument included.
TEST(ShotAfter, OnlyFiniteDelaysFromZeroUp) {
    struct Case {
        const char* value;
        float after;
        std::size_t warnings;
    };
    const Case cases[] = {{"1", 1.0f, 0},   {"0", 0.0f, 0},    {"2.5e0", 2.5f, 0},
                          {"-1", 3.0f, 1},  {"inf", 3.0f, 1},  {"nan", 3.0f, 1},
                          {"x", 3.0f, 1},   {"", 3.0f, 1}};
    for (const Case& c : cases) {
        const ParsedCommandLine p = parse_words({"--shot", "a.png", "--shot-after", c.value});
        EXPECT_EQ(p.config.shot_after, c.after) << c.value;
        // An ASSERT, because the next check reads warnings[0].
        ASSERT_EQ(p.warnings.size(), c.warnings) << c.value;
        if (c.warnings) {
            EXPECT_NE(p.warnings[0].find("--shot-after"), std::string::npos);
        }
    }
}

// One state of the world and the clock value expected from it. None means that there is no Session
// at all, while Backdrop is a Session that is present but does not count as a game.
struct ClockCase {
    const char* name;
    std::vector<std::string> args;
    enum class Game : std::uint8_t { None, Solo, Backdrop } game;
    float expected;
};

// The two possible clocks are given different values, so the result tells which one was read: 2500
// ms since the start is 2.5, and 120 ticks at 60 per second are 2.0. The launch option alone does
// not decide: a host reads 2.5 before its game exists and 2.0 once it does.
TEST(ShotClock, ByWhatRuns) {
    const ClockCase cases[] = {
        {"menu only: engine seconds", {}, ClockCase::Game::None, 2.5f},
        {"menu over the backdrop", {}, ClockCase::Game::Backdrop, 2.5f},
        {"solo: game ticks", {"--solo"}, ClockCase::Game::Solo, 2.0f},
        {"host, no game yet", {"--mp-host", "code.txt"}, ClockCase::Game::None, 2.5f},
        {"joiner over the backdrop", {"--mp-join", "code.txt"}, ClockCase::Game::Backdrop, 2.5f},
        {"host's game", {"--mp-host", "code.txt"}, ClockCase::Game::Solo, 2.0f},
    };
    const testing::PlaygroundOverride playground(true);
    for (const ClockCase& c : cases) {
        engine::World world;
        world.insert_resource(parse_words(c.args).config.launch);
        engine::Time time;
        // One advance of 2.5 s is far above the 250 ms that the game clock allows for a step by
        // default, so the limit is raised first; otherwise the time would be cut short.
        time.set_max_delta(10s);
        time.advance(2500ms);
        world.insert_resource(time);
        if (c.game != ClockCase::Game::None) {
            Session s = Session::solo();
            // The tick is set directly instead of being played, as the clock needs nothing but the
            // count.
            s.sim.tick = 120;
            s.backdrop = c.game == ClockCase::Game::Backdrop;
            world.insert_resource(std::move(s));
        }
        EXPECT_EQ(screenshot_clock(world), c.expected) << c.name;
    }
}

class ShotApp : public ::testing::Test {
  protected:
    void SetUp() override { ::setenv("GXR_VERSION_URL", "", 1); }
    // A member rather than a local, so the override is in place before the test body builds its
    // app and lasts until the fixture is destroyed.
    testing::PlaygroundOverride playground_{true};
};

// Without a renderer the capture fails at once; the exit still waits for after + 0.8 s.
TEST_F(ShotApp, OneCaptureThenTheExit) {
    // Created before the app, so that it also catches lines logged while the app is being built.
    testing::LogCapture log;
    ParsedCommandLine parsed =
        parse_words({"--solo", "--playground", "--shot", "out.png", "--shot-after", "1"});
    engine::App app;
    build_client_app(app, parsed.config, AppShell::Windowless);
    app.insert_resource(engine::TimeUpdateStrategy{kFrame});
    app.insert_resource(Session::solo());
    engine::EventCursor<engine::ScreenshotOutcome> cursor;
    std::vector<std::uint64_t> outcome_ticks;
    std::optional<engine::AppExit> exit;
    std::uint64_t exit_tick = 0;
    // The bound of 200 frames keeps a run that never exits from hanging the test. The exit is
    // expected around tick 108, well inside it.
    for (int frame = 0; frame < 200 && !exit; ++frame) {
        exit = app.update();
        const auto tick = app.world().resource<Session>().current_tick();
        // The cursor remembers what was read, so each outcome is recorded once even if the event
        // stays in the buffer for another frame.
        for (const auto& o : app.world().resource<engine::Events<engine::ScreenshotOutcome>>().read(cursor)) {
            EXPECT_EQ(o.path, "out.png");
            EXPECT_FALSE(o.written);
            outcome_ticks.push_back(tick);
        }
        exit_tick = tick;
    }
    // One outcome in the whole run: the capture is not tried again in the 0.8 s between it and the
    // exit, although it failed.
    ASSERT_EQ(outcome_ticks.size(), 1u);
    EXPECT_GE(outcome_ticks[0], 60u);
    // After 1 s means tick 60, with one tick of slack.
    EXPECT_LE(outcome_ticks[0], 61u);
    ASSERT_TRUE(exit);
    EXPECT_FALSE(exit->is_success());
    // (1 + 0.8) * 60 = 108, again with one tick of slack. The failed capture does not bring the
    // exit forward, but it does turn the exit code into a failure.
    EXPECT_GE(exit_tick, 108u);
    EXPECT_LE(exit_tick, 109u);
    EXPECT_EQ(log.count("--shot out.png: no renderer to capture the window"), 1u) << log.text();
}

// The lobby and the join page are pages that are not a game: a host whose guests never come,
// or a joiner whose code never arrives, is captured on the time since start and the run ends.
TEST_F(ShotApp, AHostOrJoinerWithoutAGameCapturesOnTheTimeSinceStart) {
    // The host writes its code once the role reports it: into the test's own directory.
    const std::string code_file = ::testing::TempDir() + "shot_clock_host_code.txt";
    const std::vector<std::string> launches[] = {{"--mp-host", code_file},
                                                 {"--mp-join", "missing-code.txt"}};
    for (const std::vector<std::string>& launch : launches) {
        SCOPED_TRACE(launch.front());
        std::vector<std::string> args = launch;
        for (const char* a : {"--playground", "--shot", "out.png", "--shot-after", "0.5"})
            args.push_back(a);
        engine::App app;
        build_client_app(app, parse_words(args).config, AppShell::Windowless);
        app.insert_resource(engine::TimeUpdateStrategy{kFrame});
        engine::EventCursor<engine::ScreenshotOutcome> cursor;
        // The frame is recorded instead of a tick, since these launches have no game whose ticks
        // could be counted.
        std::optional<int> outcome_frame;
        std::optional<engine::AppExit> exit;
        int frame = 0;
        // The increment still runs after the update that exits, so at the end frame is the number
        // of updates made, one more than the index of the last.
        for (; frame < 200 && !exit; ++frame) {
            exit = app.update();
            auto& outcomes = app.world().resource<engine::Events<engine::ScreenshotOutcome>>();
            // unread() is asked before read() moves the cursor on, and the first hit is kept, so a
            // later outcome could not overwrite the frame.
            if (!outcome_frame && outcomes.unread(cursor) > 0) outcome_frame = frame;
            (void)outcomes.read(cursor);
        }
        ASSERT_TRUE(outcome_frame) << "never captured";
        // The first frame has no time, so the frame with index 30 is the one at 0.5 s. One frame
        // either way is allowed.
        EXPECT_GE(*outcome_frame, 29);
        EXPECT_LE(*outcome_frame, 31);
        ASSERT_TRUE(exit) << "the run never ends";
        EXPECT_FALSE(exit->is_success()) << "nothing was written";
        // (0.5 + 0.8) * 60 = 78 is the index of the exiting frame, which makes 79 updates; the
        // range leaves room for rounding.
        EXPECT_GE(frame, 77);
        EXPECT_LE(frame, 80);
    }
}

// A game that stops counting: over (a guest whose host has gone steps no more) or gone (a
// guest's reconnection drops it). Its clock would never reach after + 0.8 s.
struct StopCase {
    const char* name;
    const char* option;  // the launch option beside --shot
    enum class Change : std::uint8_t { GameOver, Removed } change;
    // The change is made once the game has reached this tick: 70 lies between the capture at 60
    // and the normal exit at 108, 30 lies before both.
    std::uint64_t at_tick;
    std::optional<std::uint64_t> capture_tick;  // none: never captured, never exits
};

TEST_F(ShotApp, AGameThatStopsCountingStillEndsTheRun) {
    using Change = StopCase::Change;
    // With --shot-after 1 the capture is due at tick 60. A game that stops at 70 has been captured
    // and just has to exit; one that stops at 30 must still be captured, and its outcome is
    // recorded at tick 30 because the count no longer moves.
    const StopCase cases[] = {
        {"over after the capture: exits at once", "--solo", Change::GameOver, 70, 60},
        {"over before the capture: captures at once", "--solo", Change::GameOver, 30, 30},
        {"guest's game gone after the capture", "--mp-join", Change::Removed, 70, 60},
        // Gone before the capture: the join page counts the time since start, already past.
        {"guest's game gone before: captures on the time since start", "--mp-join",
         Change::Removed, 30, 30},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{c.option};
        // --mp-join takes a file name, which has to follow it directly, before the other options
        // are added.
        if (std::string_view(c.option) == "--mp-join") args.push_back("missing-code.txt");
        for (const char* a : {"--playground", "--shot", "out.png", "--shot-after", "1"})
            args.push_back(a);
        engine::App app;
        build_client_app(app, parse_words(args).config, AppShell::Windowless);
        app.insert_resource(engine::TimeUpdateStrategy{kFrame});
        app.insert_resource(Session::solo());
        engine::EventCursor<engine::ScreenshotOutcome> cursor;
        std::optional<std::uint64_t> outcome_tick;
        std::optional<engine::AppExit> exit;
        std::uint64_t tick = 0, exit_tick = 0;
        bool changed = false;
        for (int frame = 0; frame < 240 && !exit; ++frame) {
            exit = app.update();
            engine::World& w = app.world();
            // tick keeps its last value when the session is gone, so a capture or an exit after
            // the removal is still recorded against the tick at which the game stopped. A
            // backdrop's ticks are not taken for the game's.
            if (const Session* s = w.get_resource<Session>(); s && !s->backdrop) tick = s->current_tick();
            if (w.resource<engine::Events<engine::ScreenshotOutcome>>().unread(cursor) > 0) {
                (void)w.resource<engine::Events<engine::ScreenshotOutcome>>().read(cursor);
                outcome_tick = tick;
            }
            exit_tick = tick;
            // Makes the change a single time, after the update that reached at_tick, so the app
            // first meets it in the following frame.
            if (changed || tick < c.at_tick) continue;
            changed = true;
            if (c.change == Change::GameOver)
                w.resource_mut<Session>().game_over = "The host left the game (gone).";
            else
                w.remove_resource<Session>();
        }
        if (!c.capture_tick) {
            EXPECT_FALSE(outcome_tick);
            EXPECT_FALSE(exit);
            continue;
        }
        // Reports and goes on to the next case, where an ASSERT would end the whole test. It also
        // guards the dereferences below.
        if (!outcome_tick || !exit) {
            ADD_FAILURE() << (outcome_tick ? "the run never ends" : "never captured");
            continue;
        }
        EXPECT_GE(*outcome_tick, *c.capture_tick);
        EXPECT_LE(*outcome_tick, *c.capture_tick + 1);
        EXPECT_FALSE(exit->is_success()) << "nothing was written";
        // The run must not wait for ticks that will not come: stopped at 70, it has to end with
        // the count at 71 or less, not at the usual 108.
        EXPECT_LE(exit_tick, c.at_tick + 1);
    }
}

// 250 frames of 1/60 s are a little over 4 s, enough for two full windows and not for a third.
// Summing 1/60 in f32 may end just below 2 s after 120 frames, in which case the line comes with
// frame 121.
TEST(FrameLog, OneLinePerWindowOfTwoSeconds) {
    FrameTimes window;
    std::vector<std::pair<int, std::string>> lines;
    for (int frame = 1; frame <= 250; ++frame)
        if (auto line = add_frame_time(window, 1.0f / 60.0f)) lines.emplace_back(frame, *line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].second, "fps 60 (slowest frame 16.7 ms)");
    EXPECT_EQ(lines[1].first, 2 * lines[0].first) << "a fresh window after each line";
    EXPECT_GE(lines[0].first, 120);
    EXPECT_LE(lines[0].first, 121);
}

// A frame time that is not a number counts as a frame but leaves the total and the slowest time
// alone; added to the total, it would spoil every later sum.
TEST(FrameLog, SlowestFrameAndNotANumber) {
    FrameTimes window;
    EXPECT_FALSE(add_frame_time(window, 0.05f));
    EXPECT_FALSE(add_frame_time(window, std::numeric_limits<float>::quiet_NaN()));
    EXPECT_EQ(window.slowest, 0.05f);
    EXPECT_EQ(window.frames, 2u);
    EXPECT_EQ(window.total, 0.05f);
    EXPECT_FALSE(add_frame_time(window, 0.95f));
    // 0.05 + 0.95 + 1.0 reaches 2 s, so this call returns the line. Four frames, the nan among
    // them, over 2 s give fps 2, and the slowest took 1 s.
    const auto line = add_frame_time(window, 1.0f);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "fps 2 (slowest frame 1000.0 ms)");
    // Returning a line also empties the window, so that no frame is counted in two lines.
    EXPECT_EQ(window.frames, 0u);
    EXPECT_EQ(window.total, 0.0f);
    EXPECT_EQ(window.slowest, 0.0f);
}

TEST(FrameLog, TheSystemLogsTheEngineFrameTimes) {
    testing::LogCapture log;
    engine::App app;
    app.add_plugin(engine::TimePlugin{});
    app.insert_resource(engine::TimeUpdateStrategy{50ms});
    app.add_systems(engine::Stage::Last, engine::system(log_frame_times, "log_frame_times"));
    // The first frame has no time; 40 frames of 50 ms sum to a little under 2 s in f32.
    for (int frame = 0; frame < 45; ++frame) ASSERT_FALSE(app.update());
    // The line is due at about the 42nd update. The few that follow start a new window and stay
    // far below 2 s, so a second line would be an error.
    EXPECT_EQ(log.count("fps"), 1u) << log.text();
    EXPECT_EQ(log.count("veltrock: fps 20 (slowest frame 50.0 ms)"), 1u) << log.text();
}

// Frames longer than the game clock's 250 ms step, and frames of a paused game, count whole.
TEST(FrameLog, RealFrameTimesNotTheGameClocksSteps) {
    struct Case {
        std::chrono::milliseconds frame;
        bool paused;
        int frames;
        const char* line;
    };
    // The 2 s frame would appear as 250 ms if the log used the limited game time, and the paused
    // case would add up to nothing and log no line at all.
    const Case cases[] = {
        // The first frame has no time: two frames in 2 s.
        {2000ms, false, 2, "veltrock: fps 1 (slowest frame 2000.0 ms)"},
        {50ms, true, 45, "veltrock: fps 20 (slowest frame 50.0 ms)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        testing::LogCapture log;
        engine::App app;
        app.add_plugin(engine::TimePlugin{});
        app.insert_resource(engine::TimeUpdateStrategy{c.frame});
        // Comes after add_plugin, since the plugin provides the Time resource that is paused here.
        app.world().resource_mut<engine::Time>().set_paused(c.paused);
        app.add_systems(engine::Stage::Last, engine::system(log_frame_times, "log_frame_times"));
        for (int frame = 0; frame < c.frames; ++frame) ASSERT_FALSE(app.update());
        EXPECT_EQ(log.count("fps"), 1u) << log.text();
        EXPECT_EQ(log.count(c.line), 1u) << log.text();
    }
}

}  // namespace
}  // namespace veltrock::session
