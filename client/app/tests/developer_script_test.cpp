// Scripted runs, the screenshot clock and the frame-time log without a window: the script's
// steps on game time in the windowless app, its fallbacks, the clock of --shot and its one
// capture, and the fps line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/app/developer_options.h"
#include "client/app/launch.h"
#include "client/app/tests/command_line_args.h"
#include "client/figures/camera.h"
#include "client/figures/overlays.h"
#include "client/menus/menu_state.h"
#include "client/session/clock.h"
#include "client/session/controls.h"
#include "client/session/session.h"
#include "client/session/session_tick.h"
#include "client/session/tests/session_test_support.h"
#include "client/session/tests/star_rig.h"
#include "engine/app.h"
#include "engine/events.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"
#include "engine/system.h"
#include "engine/time.h"
#include "sim/input.h"

namespace veltrock::session {
namespace {

namespace Buttons = sim::Buttons;
using namespace std::chrono_literals;

using testing::kFrame;
using testing::parse_words;

// The application main builds, without a window, frames of 1/60 s; the session is the test's.
class ScriptedApp : public ::testing::Test {
  protected:
    void SetUp() override {
        // USE_PLAYGROUND is global to the process and build() may turn it on, so the value found
        // here goes back in TearDown. Without that, a test with --playground would change the
        // tests that run after it.
        saved_playground_ = USE_PLAYGROUND.load();
        ::setenv("GXR_VERSION_URL", "", 1);
    }
    void TearDown() override { USE_PLAYGROUND = saved_playground_; }

    // Parses the words as a command line, hands out the parser's warnings when asked, and builds
    // the app from the resulting config. The playground flag is set before build_client_app so
    // that the build already sees it. The inserted time strategy makes each update() advance by
    // kFrame rather than by real time, which lets the tests turn seconds into ticks: 1.5 s is tick
    // 90.
    static std::unique_ptr<engine::App> build(std::vector<std::string> rest,
                                              std::vector<std::string>* warnings = nullptr) {
        ParsedCommandLine parsed = parse_words(std::move(rest));
        EXPECT_FALSE(parsed.error);
        if (warnings) *warnings = parsed.warnings;
        if (parsed.config.playground) USE_PLAYGROUND = true;
        auto app = std::make_unique<engine::App>();
        build_client_app(*app, parsed.config, AppShell::Windowless);
        app->insert_resource(engine::TimeUpdateStrategy{kFrame});
        return app;
    }
    static std::unique_ptr<engine::App> solo(std::vector<std::string> rest,
                                             std::vector<std::string>* warnings = nullptr) {
        auto app = build(std::move(rest), warnings);
        // A solo game from the first frame on; with --solo the menus replace it by their own.
        app->insert_resource(Session::solo());
        return app;
    }
    static Session& session(engine::App& app) { return app.world().resource_mut<Session>(); }
    static LocalControls& controls(engine::App& app) {
        return app.world().resource_mut<LocalControls>();
    }
    // Frames until the session has stepped `tick`, recording each tick's local input.
    static void run_to(engine::App& app, std::uint64_t tick, std::vector<sim::TickInput>& inputs) {
        // Entry t of inputs holds player 0's input for the step from t to t + 1, as it is read
        // once the count stands at t + 1. back() needs at least one stepped tick, so the callers
        // run a frame of their own before this loop. If a frame stepped two ticks, resize would
        // leave the earlier entry at its default. A failed ASSERT returns from this helper alone;
        // the calling test goes on.
        while (session(app).current_tick() < tick) {
            ASSERT_FALSE(app.update());
            const Session& s = session(app);
            inputs.resize(s.current_tick());
            inputs.back() = s.sim.latched_inputs.at(0);
        }
    }

  private:
    bool saved_playground_ = false;
};

// Indexes of the inputs that carry the bit, in rising order: front() and back() give the first and
// last tick of a hold, and size() shows whether there was a gap between them.
std::vector<std::uint64_t> ticks_with(const std::vector<sim::TickInput>& inputs,
                                      std::uint16_t bit) {
    std::vector<std::uint64_t> ticks;
    for (std::size_t t = 0; t < inputs.size(); ++t)
        if (inputs[t].has(bit)) ticks.push_back(t);
    return ticks;
}

// Five pieces go in and four steps come out, because x:E has no readable time and is dropped with
// one warning. The others fall due at 0, 1.5, 2.5 and 3 s, which at 60 ticks per second is 0, 90,
// 150 and 180.
TEST_F(ScriptedApp, StepsRunOnGameTime) {
    std::vector<std::string> warnings;
    auto app = solo({"--playground", "--script", "0:grapple; 1.5:F+;2.5 : F-;x:E;3:cam=1,2,3,4,5,6"},
                    &warnings);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("--script x:E"), std::string::npos) << warnings[0];
    EXPECT_EQ(app->world().resource<ScriptSteps>().steps.size(), 4u);
    ASSERT_FALSE(app->update());
    EXPECT_EQ(controls(*app).hook_mode, 1);
    EXPECT_TRUE(controls(*app).scripted);
    std::vector<sim::TickInput> inputs;
    // The frame that brings the count to 180 still ran the script against 179, so the camera step
    // at 3 s has to wait for one more update. That is why the camera is checked on both sides of
    // the next frame.
    run_to(*app, 180, inputs);
    EXPECT_TRUE(controls(*app).active) << "the cursor grab follows scripted";
    EXPECT_FALSE(app->world().resource<camera::FixedCam>().on) << "not before tick 180";
    ASSERT_FALSE(app->update());
    const auto& fixed = app->world().resource<camera::FixedCam>();
    EXPECT_TRUE(fixed.on);
    EXPECT_EQ(fixed.eye, glm::vec3(1, 2, 3));
    EXPECT_EQ(fixed.target, glm::vec3(4, 5, 6));
    const std::vector<std::uint64_t> throwing = ticks_with(inputs, Buttons::THROW);
    ASSERT_FALSE(throwing.empty());
    // The held bit reaches the controls in the frame after the step: ticks 91 to 150.
    EXPECT_EQ(throwing.front(), 91u);
    EXPECT_EQ(throwing.back(), 150u);
    // 150 - 91 + 1 = 60, the whole second between F+ and F-, so the bit was held without a gap.
    EXPECT_EQ(throwing.size(), 60u);
    // The grapple step at time 0 runs in the first frame, before run_to records anything, so even
    // the input of tick 0 must carry the mode.
    EXPECT_TRUE(std::all_of(inputs.begin(), inputs.end(),
                            [](const sim::TickInput& in) { return in.has(Buttons::HOOK_MODE); }));
}

// The steps form a queue that is not sorted by time. Q is due at tick 60 but stands behind E,
// which is due at 5 s, so both run in the frame that starts at tick 300.
TEST_F(ScriptedApp, StepsKeepTheirWrittenOrder) {
    auto app = solo({"--playground", "--script", "5:E;1:Q"});
    ASSERT_FALSE(app->update());
    std::vector<sim::TickInput> inputs;
    run_to(*app, 320, inputs);
    // A plain press reaches the tick of the same frame, 5 * 60 = 300, and lasts for that one tick.
    // A held bit shows up one tick later, as in StepsRunOnGameTime.
    EXPECT_EQ(ticks_with(inputs, Buttons::DROP), (std::vector<std::uint64_t>{300}));
    EXPECT_EQ(ticks_with(inputs, Buttons::USE), (std::vector<std::uint64_t>{300}));
}

// With a backdrop session the script's clock stays at 0. The steps at -1 and 0 are due at that
// time and run; the one at 0.1 s is not.
TEST_F(ScriptedApp, NegativeAndZeroTimesRunOverTheBackdrop) {
    auto app = build({"--playground", "--script", "-1:grapple;0:Shift+;0.1:W+"});
    Session backdrop = Session::solo();
    backdrop.backdrop = true;
    app->insert_resource(std::move(backdrop));
    // 30 frames are half a second, well past 0.1 s. If the script counted the backdrop's ticks, W+
    // would have run by the end of this loop.
    for (int frame = 0; frame < 30; ++frame) ASSERT_FALSE(app->update());
    EXPECT_EQ(controls(*app).hook_mode, 1);
    EXPECT_EQ(controls(*app).script_held, Buttons::RUN);
    EXPECT_EQ(controls(*app).forced_forward, 0) << "the backdrop's ticks are not game time";
    // The index of the first step not yet run: two are done and W+ is still waiting.
    EXPECT_EQ(app->world().resource<ScriptSteps>().next, 2u);
}

// Five steps at two times: the four at 0 all run in the first frame, in one pass, and the second
// Tab closes the list that the first one opened.
TEST_F(ScriptedApp, CameraListAndOrbitSteps) {
    auto app = solo({"--playground", "--script", "0:Tab;0:yaw=0.5;0:dist=12;0:pitch=;0.5:Tab"});
    // Starts from a closed list, so that the first Tab has to open it.
    app->insert_resource(players::ListOpen{});
    app->insert_resource(menu::MenuOpen{false});  // the list opens only over a running game
    ASSERT_FALSE(app->update());
    EXPECT_TRUE(app->world().resource<players::ListOpen>().value);
    const auto& orbit = app->world().resource<camera::OrbitCam>();
    EXPECT_EQ(orbit.yaw, 0.5f);
    EXPECT_EQ(orbit.distance, 12.0f);
    EXPECT_EQ(orbit.pitch, camera::OrbitCam{}.pitch) << "pitch= without a number";
    std::vector<sim::TickInput> inputs;
    // 0.5 s is tick 30, and the step runs in the frame that starts there and ends at 31. Stopping
    // at 30 would find the list still open.
    run_to(*app, 31, inputs);
    EXPECT_FALSE(app->world().resource<players::ListOpen>().value);
}

// The missing resource must neither stop the script nor be created by it: Tab still counts as
// done, and the step behind it runs in the same frame, which leaves next at 2.
TEST_F(ScriptedApp, TabWithoutTheListDoesNothing) {
    auto app = solo({"--playground", "--script", "0:Tab;0:E"});
    app->world().remove_resource<players::ListOpen>();
    ASSERT_FALSE(app->update());
    EXPECT_FALSE(app->world().has_resource<players::ListOpen>());
    EXPECT_EQ(app->world().resource<ScriptSteps>().next, 2u);
}

// Runs the system in a bare app with no session, where steps at time 0 are due in the first frame.
// The sleep goes to a fake clock that moves forward instead of waiting, so the durations compare
// exactly and the test takes no real time.
TEST(RunScript, HangHandsItsDurationToTheSleep) {
    struct Case {
        const char* script;
        std::chrono::nanoseconds slept;
    };
    // Two fallbacks differ here. Text that does not read as a number, such as nothing or x, sleeps
    // for 1 s. A number that reads but makes no usable duration, such as -1, inf, nan or 1e30,
    // sleeps for 0. Two hangs due in the same frame add up: 250 + 500 = 750 ms.
    const Case cases[] = {
        {"0:hang=0.25", 250ms}, {"0:hang=", 1s},         {"0:hang=x", 1s},
        {"0:hang=-1", 0ns},     {"0:hang=inf", 0ns},     {"0:hang=nan", 0ns},
        {"0:hang=1e30", 0ns},   {"0:hang=0.25;0:hang=0.5", 750ms},
    };
    for (const Case& c : cases) {
        clock::FakeClock fake(clock::FakeSleep::Advances);
        std::vector<std::string> warnings;
        engine::App app;
        app.insert_resource(parse_script(c.script, warnings));
        app.add_systems(engine::Stage::Update, engine::system(run_script, "run_script"));
        const Instant before = fake.now();
        ASSERT_FALSE(app.update());
        EXPECT_EQ(fake.now() - before, c.slept) << c.script;
    }
}

class RunScriptOnStar : public testing::PlaygroundTest {};

// A remove step acts through the host's session: it leaves one Left event for the player, dated at
// a future tick. The rig first plays 20 rounds, so the session taken from it is one already under
// way.
TEST_F(RunScriptOnStar, RemoveActsOnTheHostsSession) {
    sim::testing::Script play;
    testing::StarRig rig({"Host", "Ann", "Bo", "Cy"}, 4, play, 600);
    for (int round = 0; round < 20; ++round) rig.round();
    engine::App app;
    std::vector<std::string> warnings;
    // +3 reads as player 3. The values 256 and x each give a warning, and their steps must not
    // remove anyone, which the count of Left events at the end confirms.
    app.insert_resource(parse_script("0:remove=+3;0:remove=256;0:remove=x", warnings));
    EXPECT_EQ(warnings.size(), 2u);
    // The host's session is moved out of the rig, which must not play further rounds after this.
    app.insert_resource(std::move(rig.peer(0)));
    app.add_systems(engine::Stage::Update, engine::system(run_script, "run_script"));
    ASSERT_FALSE(app.update());
    const Session& host = app.world().resource<Session>();
    const auto left = std::find_if(host.events.begin(), host.events.end(), [](const auto& e) {
        return e.kind == PlayerEventKind::Left;
    });
    ASSERT_NE(left, host.events.end());
    // ASSERT_NE above guards this dereference, since find_if returns end() when no such event
    // exists.
    EXPECT_EQ(left->player, 3);
    // Counted from the host's newest input, which runs ahead of its steps.
    EXPECT_EQ(left->tick, host.next_local_tick + 3 * 4 + 30);
    EXPECT_EQ(std::count_if(host.events.begin(), host.events.end(),
                            [](const auto& e) { return e.kind == PlayerEventKind::Left; }),
              1);
}

// The string holds seven pieces between semicolons, of which the three blank ones vanish, leaving
// four. The second colon of cam=1:2 stays in the action. Trimming covers the tab, the no-break
// space and the ideographic space around 2 and E. A piece without a colon keeps its text as the
// time, and the colon flag tells x apart from 3: with its empty action.
TEST(ScriptParse, StepsSplitAtSemicolonsAndTheFirstColon) {
    const std::vector<ScriptPiece> pieces = split_script_steps(" 1 :cam=1:2 ;;\u00a02\u3000:\tE ; ;x;3:");
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0].time, "1");
    EXPECT_EQ(pieces[0].action, "cam=1:2");
    EXPECT_EQ(pieces[1].time, "2");
    EXPECT_EQ(pieces[1].action, "E");
    EXPECT_FALSE(pieces[2].colon);
    EXPECT_EQ(pieces[2].time, "x");
    EXPECT_TRUE(pieces[3].colon);
    EXPECT_EQ(pieces[3].action, "");
}

// A number with a space before it does not read and is skipped, so "1, 2, 3,4,5,6" yields four
// values instead of six. The same goes for x and for empty fields, while a leading plus and an
// exponent are accepted. The caller can therefore spot a bad camera by the count.
TEST(ScriptParse, CameraNumbersAreNotTrimmed) {
    EXPECT_EQ(split_parse_f32("1,2,3,4,5,6"), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(split_parse_f32("1, 2, 3,4,5,6"), (std::vector<float>{1, 4, 5, 6}));
    EXPECT_EQ(split_parse_f32("+1,x,-2e1,,"), (std::vector<float>{1, -20}));
}

TEST(ScriptParse, FallbacksWarnOnceEach) {
    struct Case {
        const char* script;
        std::size_t steps;
        std::size_t warnings;
    };
    // A piece whose time cannot be read is dropped, so it counts as no step. One with a good time
    // but a bad action stays in the list and warns. Spaces in the camera list leave one readable
    // number out of six, and a seventh number is refused as well. An infinite yaw passes without a
    // warning, an infinite time does not.
    const Case cases[] = {
        {"1:E;2:Q", 2, 0},
        {";;  ;", 0, 0},           // empty steps stay silent
        {"1:", 1, 0},              // so does the empty action
        {"E", 0, 1},               // no ":"
        {"x:E", 0, 1},             // the time does not read
        {"inf:E;1:Q", 2, 1},       // never due, holding back the rest
        {"1:Jump", 1, 1},          // not in the table
        {"1:e", 1, 1},             // case matters
        {"1:cam=1, 2, 3, 4, 5, 6", 1, 1},
        {"1:cam=1,2,3,4,5,6,7", 1, 1},
        {"1:remove=256", 1, 1},
        {"1:remove=-1", 1, 1},
        {"1:yaw=", 1, 1},
        {"1:dist=far", 1, 1},
        {"1:hang=", 1, 1},
        {"1:hang=-0.5", 1, 1},
        {"1:yaw=inf;1:remove=+0;1:hang=0", 3, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> warnings;
        const ScriptSteps steps = parse_script(c.script, warnings);
        EXPECT_EQ(steps.steps.size(), c.steps) << c.script;
        EXPECT_EQ(warnings.size(), c.warnings) << c.script;
        // rfind with position 0 can match at the very start alone, so this checks that the warning
        // begins with the option's name.
        for (const std::string& w : warnings) EXPECT_EQ(w.rfind("--script ", 0), 0u) << w;
    }
}

// std::get throws when the variant holds another type, so each line checks the kind of action as
// well as its values. L+ both presses and holds, Space without a sign presses and holds nothing.
// The one warning string is shared by all the calls and must still be empty at the end.
TEST(ScriptParse, ActionsReadIntoTheirValues) {
    std::string warning;
    const auto l = std::get<ScriptPress>(parse_script_action("L+", warning));
    EXPECT_EQ(l.pressed, Buttons::PRIMARY_PRESSED);
    EXPECT_EQ(l.held, Buttons::PRIMARY);
    EXPECT_EQ(std::get<ScriptPress>(parse_script_action("Space", warning)).pressed, Buttons::JUMP);
    EXPECT_EQ(std::get<ScriptPress>(parse_script_action("Space", warning)).held, 0);
    EXPECT_EQ(std::get<ScriptRelease>(parse_script_action("R2-", warning)).held, Buttons::SECONDARY);
    EXPECT_EQ(std::get<ScriptWalk>(parse_script_action("W+", warning)).forward, 1);
    EXPECT_EQ(std::get<ScriptRemove>(parse_script_action("remove=+3", warning)).player, 3);
    const auto cam = std::get<ScriptFixedCam>(parse_script_action("cam=1,2,3,4,5,6", warning));
    EXPECT_EQ(cam.eye, glm::vec3(1, 2, 3));
    EXPECT_EQ(cam.target, glm::vec3(4, 5, 6));
    const auto yaw = std::get<ScriptOrbit>(parse_script_action("yaw=-1.5e0", warning));
    EXPECT_EQ(yaw.field, OrbitField::Yaw);
    EXPECT_EQ(yaw.value, -1.5f);
    EXPECT_TRUE(warning.empty());
}

// nan passes as a time but is never due. The step behind it is due at 0 and still must not run,
// however many frames go by.
TEST(ScriptParse, ANonFiniteTimeHoldsBackTheRest) {
    std::vector<std::string> warnings;
    engine::App app;
    app.insert_resource(LocalControls{});
    app.insert_resource(parse_script("0:E;nan:Q;0:C", warnings));
    app.add_systems(engine::Stage::Update, engine::system(run_script, "run_script"));
    for (int frame = 0; frame < 3; ++frame) ASSERT_FALSE(app.update());
    // Nothing in this small app takes the presses away, so the bits of each step that ran would
    // still be here after three frames.
    EXPECT_EQ(app.world().resource<LocalControls>().pressed, Buttons::USE);
    EXPECT_EQ(app.world().resource<ScriptSteps>().next, 1u);
}

// Two apps with the same arguments run in step, and their simulation hashes are compared after
// each frame, so a difference is reported at the tick where it starts and not at the end.
TEST_F(ScriptedApp, ScriptedRunsAreEqualTickByTick) {
    const std::vector<std::string> args = {
        "--solo", "--playground", "--script",
        "0:W+;0.5:yaw=0.7;1:Shift+;1.5:Space;2:Shift-;2.2:W-;2.5:R2+;3:F+;3.5:F-;3.6:R2-;4:W+"};
    auto first = solo(args);
    auto second = solo(args);
    // The menus start the --solo game in the first frame, in place of the stand-in.
    ASSERT_FALSE(first->update());
    ASSERT_FALSE(second->update());
    // Taken after the first frame, since the menus replace the session in it; the start position
    // has to come from the game that is then played.
    const Session& s = session(*first);
    const sim::Vec3 start = s.sim.physics.translation(s.sim.avatars.at(0).body);
    // The last step is due at 4 s, tick 240, so 330 frames leave more than a second of walking
    // behind it.
    for (int frame = 1; frame < 330; ++frame) {
        ASSERT_FALSE(first->update());
        ASSERT_FALSE(second->update());
        ASSERT_EQ(session(*first).current_tick(), session(*second).current_tick());
        ASSERT_EQ(session(*first).sim.state_hash(), session(*second).sim.state_hash())
            << "tick " << session(*first).current_tick();
    }
    EXPECT_GT(s.current_tick(), 300u);
    const sim::Vec3 at = s.sim.physics.translation(s.sim.avatars.at(0).body);
    // Equal hashes would also come from two games in which nothing happened. The distance over the
    // ground, without the height, shows that the script had an effect.
    EXPECT_GT(std::hypot(at.x - start.x, at.z - start.z), 1.0f) << "the script walked";
}

}  // namespace
}  // namespace veltrock::session
