/*
 * Checks the developer options at two levels: the parsers for replay text and for the position
 * words on their own, then whole applications built from a command line without a window. The
 * fixture turns the words into an app with a fixed frame time and a solo session, and the tests
 * call `update()` frame by frame and read the session back from the world. The first update
 * carries no time, so it shows the state at tick 0; in the runs that count, each later frame is
 * one tick. The playground flag is shared by the whole process, so the fixture restores it after
 * each test.
 */
#include "client/app/developer_options.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include "client/figures/camera.h"
#include "client/session/controls.h"
#include "client/app/launch.h"
#include "client/session/session.h"
#include "client/session/session_tick.h"
#include "engine/app.h"
#include "engine/system.h"
#include "engine/time.h"
#include "sim/items.h"

namespace veltrock::session {
namespace {

using sim::TickInput;

// The first number is the tick and becomes the key; the other seven fill the input in the order
// move_x, move_z, forward, right, yaw, pitch, buttons.
TEST(ReplayParse, EightNumbersMakeOneEntry) {
    const ReplayMap map = parse_replay("120 0 127 1 0 16384 -1500 3\n");
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at(120), (TickInput{0, 127, 1, 0, 16384, -1500, 3}));
}

// A line counts when exactly eight of its tokens are whole numbers. Other tokens are dropped, not
// treated as errors, so a stray word does no harm, but a damaged number leaves seven and loses the
// line.
TEST(ReplayParse, LinesTable) {
    struct Case {
        const char* text;
        std::size_t entries;
    };
    const Case cases[] = {
        {"1 2 3 4 5 6 7\n", 0},
        {"1 2 3 4 5 6 7 8 9\n", 0},
        {"tick 1 2 3 4 5 6 7 8 # comment\n", 1},
        {"1\t2 3\u00a04 5\u30006 7 8", 1},
        {"1 2 3 4 5 6 7 8\r\n2 2 3 4 5 6 7 8\r\n", 2},
        {"1 2 3 4 5 6 7 8\r", 1},  // CR is white space as well
        {"1 2 3 4 5 6 7 8\r2 0 0 0 0 0 0 0", 0},  // but no line end
        {"+1 2 3 4 5 6 7 8\n", 1},
        {"1 2 3 4 5 6 7 8x\n", 0},
        {"1 2 3 4 5 6 7 99999999999999999999\n", 0},
        {"\xEF\xBB\xBF" "1 2 3 4 5 6 7 8\n2 0 0 0 0 0 0 0\n", 1},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_replay(c.text).size(), c.entries) << c.text;
}

// Out-of-range values keep their low bits and are not clamped: 200 - 256 = -56, -129 + 256 = 127,
// 70000 - 65536 = 4464 and 40000 - 65536 = -25536. The tick is unsigned with 64 bits, so -1
// becomes the largest one.
TEST(ReplayParse, ValuesWrapToTheirWidths) {
    const ReplayMap map = parse_replay("7 200 -129 256 -1 70000 40000 65537\n-1 0 0 0 0 0 0 0\n");
    const TickInput in = map.at(7);
    EXPECT_EQ(in.move_x, -56);
    EXPECT_EQ(in.move_z, 127);
    EXPECT_EQ(in.forward, 0);
    EXPECT_EQ(in.right, -1);
    EXPECT_EQ(in.yaw, 4464);
    EXPECT_EQ(in.pitch, -25536);
    EXPECT_EQ(in.buttons, 1);
    EXPECT_TRUE(map.contains(18446744073709551615ull));
}

TEST(ReplayParse, ALaterLineForTheSameTickWins) {
    const ReplayMap map = parse_replay("3 1 1 1 1 1 1 1\n3 2 2 2 2 2 2 2\n");
    EXPECT_EQ(map.at(3).move_x, 2);
}

// The smallest 64-bit value is kept, while 9223372036854775808, one above the largest, is dropped
// like the bare signs. Dropped tokens leave no gap, so the numbers after them move up.
TEST(ReplayParse, TokensAtUnicodeSpaceRuns) {
    EXPECT_EQ(parse_replay_line("  -5  x +6\u2003\u20037 "), (std::vector<std::int64_t>{-5, 6, 7}));
    EXPECT_EQ(parse_replay_line("\xEF\xBB\xBF" "1 2"), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(parse_replay_line("-9223372036854775808 9223372036854775808 - +"),
              (std::vector<std::int64_t>{INT64_MIN}));
}

// Empty pieces, values that are not finite and doubled signs are skipped, so the result can be
// shorter than the number of commas suggests: "1,,2" gives two floats.
TEST(AtVector, PiecesTrimmedAndParsed) {
    EXPECT_EQ(parse_at_vector(" 1.5 ,-2,3e1"), (std::vector<float>{1.5f, -2.0f, 30.0f}));
    EXPECT_EQ(parse_at_vector("1,,2"), (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(parse_at_vector("nan,1,inf"), (std::vector<float>{1.0f}));
    EXPECT_TRUE(parse_at_vector("").empty());
    EXPECT_EQ(parse_at_vector("+1,+-2,-3"), (std::vector<float>{1.0f, -3.0f}));
}

// The application main builds, without a window, one tick per frame.
class WindowlessApp : public ::testing::Test {
  protected:
    void SetUp() override {
        // `build` only ever turns this flag on, so without the restore in `TearDown` a playground
        // test would change the world of the tests after it.
        saved_playground_ = USE_PLAYGROUND.load();
        ::setenv("GXR_VERSION_URL", "", 1);  // the menu's version check stays off the network
    }
    void TearDown() override { USE_PLAYGROUND = saved_playground_; }

    static std::unique_ptr<engine::App> build(std::vector<std::string> rest) {
        rest.insert(rest.begin(), "cragwend");
        ParsedCommandLine parsed = parse_command_line(rest, {});
        EXPECT_FALSE(parsed.error);
        // Set before the app is built. Without --playground the flag keeps the value it had when
        // the test began.
        if (parsed.config.playground) USE_PLAYGROUND = true;
        auto app = std::make_unique<engine::App>();
        build_client_app(*app, parsed.config, AppShell::Windowless);
        // Time advances by this fixed step on every frame, whatever the real clock says, so the
        // number of ticks follows from the number of `update()` calls and runs can be repeated.
        app->insert_resource(engine::TimeUpdateStrategy{std::chrono::nanoseconds(16666667)});
        // Stands in for the menus' start of a solo game (they do not read --solo yet).
        app->insert_resource(Session::solo());
        return app;
    }
    static Session& session(engine::App& app) { return app.world().resource_mut<Session>(); }

  private:
    bool saved_playground_ = false;
};

// The process id keeps test programs running side by side apart, but within one process each call
// overwrites the same r.txt, so use a file before asking for the next. The temporary stream closes
// at the end of its statement, so the text is on disk when the path is returned.
std::string replay_file(const std::string& text) {
    const auto dir = std::filesystem::temp_directory_path() / ("replay-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "r.txt";
    std::ofstream(path) << text;
    return path.string();
}

TEST_F(WindowlessApp, ReplayDrivesTheLocalPlayerFromTickZero) {
    const std::string path =
        replay_file("0 0 0 1 0 0 0 0\n1 0 0 1 0 0 0 0\n2 10 -20 0 1 100 -200 1\n5 0 0 -1 0 0 0 0\n");
    // The same entries as in the file but in another order, since only the tick number decides
    // when an input applies.
    const ReplayMap expected = parse_replay("2 10 -20 0 1 100 -200 1\n5 0 0 -1 0 0 0 0\n"
                                            "0 0 0 1 0 0 0 0\n1 0 0 1 0 0 0 0\n");
    auto app = build({"--solo", "--playground", "--replay", path});
    app->update();  // start-up; the first frame has no time
    // The first session has already taken the replay: the resource is still there but holds no
    // map.
    EXPECT_FALSE(app->world().resource<ReplayInputs>().inputs);
    for (std::uint64_t t = 0; t < 8; ++t) {
        app->update();
        Session& s = session(*app);
        ASSERT_EQ(s.current_tick(), t + 1);
        // Ticks without a line, here 3, 4, 6 and 7, must latch a neutral input and not repeat the
        // previous one.
        const auto it = expected.find(t);
        EXPECT_EQ(s.sim.latched_inputs.at(0), it != expected.end() ? it->second : TickInput{})
            << "tick " << t;
    }
    // A later session of the same run gets no replay.
    app->world().insert_resource(Session::solo());
    app->update();
    EXPECT_FALSE(session(*app).replay);
}

TEST_F(WindowlessApp, ReplayedRunsAreEqualTickByTick) {
    std::string text;
    // Varies the input so that a difference has a chance to show: move_x steps from -60 to 48
    // every seven ticks, yaw grows by 500 a tick up to 59500, and buttons is 2 on ticks 0, 30, 60
    // and 90.
    for (int t = 0; t < 120; ++t)
        text += std::to_string(t) + " " + std::to_string(t % 7 * 18 - 60) + " 90 1 0 " +
                std::to_string(t * 500) + " 0 " + std::to_string(t % 30 == 0 ? 2 : 0) + "\n";
    const std::string path = replay_file(text);
    auto first = build({"--solo", "--playground", "--replay", path});
    auto second = build({"--solo", "--playground", "--replay", path});
    first->update();
    second->update();
    for (int frame = 0; frame < 120; ++frame) {
        first->update();
        second->update();
        ASSERT_EQ(session(*first).current_tick(), session(*second).current_tick());
        // Comparing after every frame, and stopping at the first mismatch, names the tick where
        // the two runs part.
        ASSERT_EQ(session(*first).sim.state_hash(), session(*second).sim.state_hash())
            << "tick " << session(*first).current_tick();
    }
}

TEST_F(WindowlessApp, StartAtPlacesTheClimberWithThePole) {
    auto app = build({"--playground", "--at", "10,2,5", "--hold", "pole"});
    app->update();
    Session& s = session(*app);
    EXPECT_EQ(s.current_tick(), 0u);
    const sim::Avatar& climber = s.sim.avatars.at(0);
    // Exact equality holds because no tick has run yet, so physics has not moved the body from
    // where it was put.
    EXPECT_EQ(s.sim.physics.translation(climber.body), (sim::Vec3{10.0f, 2.0f, 5.0f}));
    EXPECT_EQ(climber.held_item, 0u);
    EXPECT_TRUE(s.sim.items.at(0).held);
    // The request is used up once applied; if it stayed, the climber would be put back again on
    // later frames.
    EXPECT_FALSE(app->world().has_resource<StartAt>());
    app->update();
    EXPECT_EQ(s.sim.avatars.at(0).held_item, 0u);
}

// The system added by --at stays in the schedule, so a `StartAt` inserted later is applied on the
// next frame. Item 0 is the pole and item 1 the rope.
TEST_F(WindowlessApp, StartAtHandsOverTheRopeAfterDroppingThePole) {
    auto app = build({"--playground", "--at", "10,2,5", "--hold", "pole"});
    app->update();
    Session& s = session(*app);
    ASSERT_EQ(s.sim.avatars.at(0).held_item, 0u);
    // Another hand-over while the pole is held: the pole goes back into the world first.
    app->world().insert_resource(StartAt{1, sim::Vec3{10.0f, 2.0f, 5.0f}});
    app->update();
    EXPECT_EQ(s.sim.avatars.at(0).held_item, 1u);
    EXPECT_TRUE(s.sim.items.at(1).held);
    EXPECT_FALSE(s.sim.items.at(0).held);
    // A loose item has a physics body again, which shows that the pole was really put down and not
    // just marked as free.
    EXPECT_TRUE(s.sim.items.at(0).body);
}

TEST_F(WindowlessApp, StartAtWithAMissingItemOnlyMoves) {
    auto app = build({"--playground"});
    app->world().insert_resource(StartAt{999, sim::Vec3{10.0f, 2.0f, 5.0f}});
    // Without --at the app does not have this system, so the test adds it, ahead of the session as
    // the option would. The unknown item leaves the hand empty, yet the move happens and the
    // request is consumed.
    app->add_systems(engine::Stage::Update, engine::system(apply_start_at, "apply_start_at")
                                                .before<SessionSet>());
    app->update();
    const Session& s = session(*app);
    EXPECT_EQ(s.sim.physics.translation(s.sim.avatars.at(0).body), (sim::Vec3{10.0f, 2.0f, 5.0f}));
    EXPECT_FALSE(s.sim.avatars.at(0).held_item);
    EXPECT_FALSE(app->world().has_resource<StartAt>());
}

TEST_F(WindowlessApp, WalkGoesAlongMinusZ) {
    auto app = build({"--playground", "--walk"});
    // Stands in for the camera's cursor grab: scripted controls are active.
    app->add_systems(engine::Stage::Update,
                     engine::system(
                         [](engine::World& w) {
                             auto& c = w.resource_mut<LocalControls>();
                             // Only ever switches `active` on, and only for scripted controls. It
                             // has to run between the reading of the controls and the session, so
                             // that the tick of the same frame sees the result.
                             c.active = c.active || c.scripted;
                         },
                         "grab_stand_in")
                         .after<ControlsSet>()
                         .before<SessionSet>());
    app->update();
    Session& s = session(*app);
    // Taken after the start-up frame and before the first tick, so the distance covers exactly the
    // 60 ticks below, about one second of game time.
    const sim::Vec3 start = s.sim.physics.translation(s.sim.avatars.at(0).body);
    for (int frame = 0; frame < 60; ++frame) app->update();
    EXPECT_EQ(s.current_tick(), 60u);
    EXPECT_EQ(s.sim.latched_inputs.at(0).forward, 1);
    const sim::Vec3 end = s.sim.physics.translation(s.sim.avatars.at(0).body);
    EXPECT_LT(end.z, start.z - 1.0f);
    EXPECT_NEAR(end.x, start.x, 0.2f);
}

// A search for a misspelt or renamed system would pass here unnoticed; the next test looks up the
// same five Update names with the options on and fails in that case.
TEST_F(WindowlessApp, NoOptionAddsNoDeveloperSystem) {
    auto app = build({});
    app->update();
    const std::vector<std::string> update = app->system_order(engine::Stage::Update);
    for (const char* name :
         {"force_walk", "feed_replay", "apply_start_at", "run_script", "take_screenshot"})
        EXPECT_EQ(std::count(update.begin(), update.end(), name), 0) << name;
    const std::vector<std::string> last = app->system_order(engine::Stage::Last);
    EXPECT_EQ(std::count(last.begin(), last.end(), "log_frame_times"), 0);
    EXPECT_FALSE(app->world().has_resource<ScriptSteps>());
    EXPECT_FALSE(app->world().has_resource<ShotRequest>());
    EXPECT_FALSE(app->world().has_resource<ReplayInputs>());
    EXPECT_FALSE(app->world().has_resource<StartAt>());
    const auto& launch = app->world().resource<LaunchOptions>();
    EXPECT_EQ(launch, LaunchOptions{});
}

TEST_F(WindowlessApp, OptionsAddTheirSystemsInOrder) {
    // An empty replay has no entries, yet the option alone is enough to add `feed_replay`.
    const std::string path = replay_file("");
    auto app = build({"--walk", "--replay", path, "--at", "1,2,3", "--script", "1:E", "--shot",
                      "a.png"});
    const std::vector<std::string> update = app->system_order(engine::Stage::Update);
    // Gives a system's position in the order. A missing name yields the length of the list, which
    // the check reports before the comparison is made.
    const auto at = [&](const char* name) {
        const auto it = std::find(update.begin(), update.end(), name);
        EXPECT_NE(it, update.end()) << name;
        return it - update.begin();
    };
    for (const char* name : {"force_walk", "feed_replay", "apply_start_at", "run_script"})
        EXPECT_LT(at(name), at("session_tick")) << name;
    // Walking and the script change the controls, so they follow the reading of the controls and
    // come before the tick that uses them.
    EXPECT_LT(at("read_local_controls"), at("force_walk"));
    EXPECT_LT(at("read_local_controls"), at("run_script"));
    // Called only for its check that the system is present; its place in the order is left open.
    at("take_screenshot");
    EXPECT_FALSE(app->world().resource<camera::FixedCam>().on);
    EXPECT_EQ(app->world().resource<ShotRequest>().path, "a.png");
    // No delay is given on the command line, so this is the default.
    EXPECT_EQ(app->world().resource<ShotRequest>().after, 3.0f);
}

}  // namespace
}  // namespace veltrock::session
