// The session tick on single sessions: the plain frame's accumulator, the networked frame with a
// pump cycled by hand (clock sync, stepping up to the clock, pings, waits), the catch-up budget,
// the end of a game, a failed pump record, and the plugin in an App.
#include "client/session/session_tick.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>

#include "client/session/clock.h"
#include "client/session/tests/session_test_support.h"
#include "engine/app.h"
#include "engine/time.h"
#include "net/tests/memory_star.h"

namespace veltrock::session {
namespace {

using testing::LogCapture;
using testing::PlaygroundTest;

using namespace std::chrono_literals;

constexpr float kTick = 1.0f / 60.0f;

// A host and one guest on the star, each with a pump record that the test cycles by hand.
struct TwoPeers {
    // The guest connects first because the host's session needs its peer id in the guest list. Ann
    // is player 0 on the star's handle 0, and Bo is player 1 with an empty guest list of his own.
    explicit TwoPeers(std::uint64_t delay) {
        const net::PeerId guest_peer = star.connect_guest();
        host.emplace(Session::create(star.take_handle(0), 0, {"Ann", "Bo"}, delay, {guest_peer}));
        guest.emplace(Session::create(star.take_handle(guest_peer), 1, {"Ann", "Bo"}, delay, {}));
        give_pump(*host);
        give_pump(*guest);
    }
    // The record starts from the session's own position, so the first cycle carries on from the
    // current tick and the next unfiled input instead of stamping ticks already filed.
    static void give_pump(Session& s) {
        PumpShared p;
        p.clock = static_cast<double>(s.current_tick());
        p.next_tick = s.next_local_tick;
        p.input_delay = s.input_delay;
        s.pump.emplace(std::move(p));
    }
    // Declared before the sessions so that it is destroyed after them, as they hold handles taken
    // from it.
    net::testing::MemoryStar star;
    std::optional<Session> host;
    std::optional<Session> guest;
};

// Runs `f` on the session's pump record under its lock.
template <class F>
auto with_record(Session& s, F f) {
    // The lock is held until the result has been made. The plain auto return type copies that
    // result out, so a lambda ending in an assignment hands back a value and not a reference into
    // the record.
    std::lock_guard lock(s.pump->record->mu);
    return f(s.pump->record->shared);
}

// Moves the pump on by the given seconds without waiting for real time. At rate 1 the clock gains
// seconds times 60, so 1.5 / 60.0 adds one and a half ticks. The session needs both a net handle
// and a pump.
void cycle_pump(Session& s, double seconds) {
    with_record(s, [&](PumpShared& p) {
        return pump_cycle(p, seconds, s.net->commands(), s.local_player);
    });
}

// --- plain frame ---------------------------------------------------------------------------

class PlainFrameTest : public PlaygroundTest {};

struct PlainCase {
    const char* name;
    std::vector<float> frames;
    std::uint64_t ticks;
    float accumulator;
};

// Half a second is worth 30 ticks, but the frame stops at 8 and drops the rest, leaving the
// accumulator at 0 instead of a backlog. In the last case 0.025 s is one and a half ticks: one is
// stepped and about 0.0083 s stays for the next frame.
TEST_F(PlainFrameTest, StepsFromTheFrameTimeWithinTheCap) {
    const PlainCase cases[] = {
        {"one tick a frame", {kTick, kTick, kTick}, 3, 0.0f},
        {"half a second steps eight", {0.5f}, 8, 0.0f},
        {"a short frame carries over", {1.0f / 120.0f}, 0, 1.0f / 120.0f},
        {"two short frames make a tick", {1.0f / 120.0f, 1.0f / 120.0f}, 1, 0.0f},
        {"the fraction is kept", {0.025f}, 1, 0.025f - kTickSeconds},
    };
    for (const PlainCase& c : cases) {
        SCOPED_TRACE(c.name);
        Session s = Session::solo();
        LocalControls controls;
        for (float dt : c.frames) tick_session(s, controls, dt);
        EXPECT_EQ(s.current_tick(), c.ticks);
        EXPECT_NEAR(s.accumulator, c.accumulator, 1e-6f);
        EXPECT_FALSE(s.pump.has_value());
    }
}

TEST_F(PlainFrameTest, FilesTheLocalControlsBeforeEachStep) {
    Session s = Session::solo();
    LocalControls controls;
    controls.active = true;
    controls.forward = 1;
    controls.pressed = sim::Buttons::JUMP;
    // The extra millisecond keeps float rounding from leaving the sum just short of a third tick.
    // It is far less than a tick, so no fourth step comes of it.
    tick_session(s, controls, 3 * kTick + 0.001f);
    ASSERT_EQ(s.current_tick(), 3u);
    // Three steps leave the next input to file at tick 3, so one input was filed for each of ticks
    // 0, 1 and 2.
    EXPECT_EQ(s.next_local_tick, 3u);
    EXPECT_EQ(controls.pressed, 0);
}

// With no net handle the session still steps one tick a frame from the frame time, and neither a
// pump nor a ping time appears.
TEST_F(PlainFrameTest, TheBackdropNeverPumpsOrPings) {
    Session s = Session::create(std::nullopt, 0, {}, 0, {});
    s.backdrop = true;
    LocalControls controls;
    for (int i = 0; i < 10; ++i) tick_session(s, controls, kTick);
    EXPECT_EQ(s.current_tick(), 10u);
    EXPECT_FALSE(s.pump.has_value());
    EXPECT_FALSE(s.last_ping_at.has_value());
}

TEST_F(PlainFrameTest, ARefusalEndsTheFrameAndCountsTheWait) {
    // A solo session with a second player in the log whose inputs never come.
    Session s = Session::solo();
    // Player 1 joins at tick 2, so ticks 0 and 1 need only the local input and tick 2 is the first
    // to be refused.
    s.insert_event(2, 1, PlayerEventKind::Joined);
    LocalControls controls;
    // The frame brings six ticks of time and steps two. After the refusal the accumulator is held
    // at one tick instead of the four left over, and the whole 0.1 s counts as waited.
    tick_session(s, controls, 0.1f);
    EXPECT_EQ(s.current_tick(), 2u);
    EXPECT_FLOAT_EQ(s.accumulator, kTickSeconds);
    EXPECT_FLOAT_EQ(s.waited, 0.1f);
    s.insert_input(2, 1, TickInput{});
    s.insert_input(3, 1, TickInput{});
    // The tick held back plus this frame's tick make two, which steps 2 and 3 now that both inputs
    // are there. Stepping again sets the wait back to zero.
    tick_session(s, controls, kTick);
    EXPECT_EQ(s.current_tick(), 4u);
    EXPECT_EQ(s.waited, 0.0f);
}

// --- game over ----------------------------------------------------------------------------

class SessionTickTest : public PlaygroundTest {};

TEST_F(SessionTickTest, AfterGameOverNothingIsDrainedOrStepped) {
    TwoPeers peers(2);
    Session& guest = *peers.guest;
    guest.net->send(net::WireMsg::Ping{1});
    peers.star.deliver();  // the host now has events waiting
    Session& host = *peers.host;
    host.game_over = "The host left the game (test).";
    // Leaves stamped inputs in the record, so the test can tell an untouched record from an empty
    // one.
    cycle_pump(host, 0.1);
    LocalControls controls;
    tick_session(host, controls, 0.1f);
    EXPECT_EQ(host.current_tick(), 0u);
    // The frame after the end asks the pump to stop, yet leaves both the stamped inputs and the
    // waiting network events where they are.
    EXPECT_TRUE(host.pump->pump_stop->load());
    EXPECT_FALSE(with_record(host, [](PumpShared& p) { return p.stamped.empty(); }));
    EXPECT_FALSE(host.net->drain().empty());
}

// A guest whose host has sent no input for the silence limit (its connection alive, so no
// disconnection comes) ends the game as the host's loss; shorter silences and the host itself
// go on.
TEST_F(SessionTickTest, AGuestTakesASilentHostAsLostOnlyPastTheLimit) {
    struct Case {
        const char* name;
        bool host_input_heard;  // else: only the session's start counts
        std::chrono::milliseconds ago;
        bool lost;
    };
    const Case cases[] = {
        {"input just now", true, 0ms, false},
        {"input a while ago", true, kHostSilenceLimit - 2s, false},
        {"input past the limit", true, kHostSilenceLimit + 1s, true},
        {"none since a start past the limit", false, kHostSilenceLimit + 1s, true},
        {"none since a recent start", false, 1s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoPeers peers(2);
        Session& guest = *peers.guest;
        // The time is moved back instead of waiting out the limit. It serves as the session's
        // start in each case, and also as the last time the host was heard where the case has
        // input.
        const Instant then = clock::now() - c.ago;
        guest.started_at = then;
        if (c.host_input_heard) {
            guest.insert_input(0, 0, TickInput{});
            // Written after insert_input, so the case's time is the one that stands.
            guest.last_heard[0] = then;
        }
        LocalControls controls;
        tick_session(guest, controls, kTick);
        if (c.lost) {
            EXPECT_EQ(guest.game_over,
                      std::optional<std::string>(
                          "The host left the game (Lost the connection to the host.)."));
        } else {
            EXPECT_FALSE(guest.game_over.has_value());
        }

        // The host never takes itself as lost.
        Session& host = *peers.host;
        // The same silence that ends a guest's game: the start lies a second past the limit and
        // the guest has sent nothing.
        host.started_at = clock::now() - kHostSilenceLimit - 1s;
        tick_session(host, controls, kTick);
        EXPECT_FALSE(host.game_over.has_value());
    }
}

// --- networked frame, manual pump ---------------------------------------------------------

TEST_F(SessionTickTest, AClockShortOfTheNextTickStepsNothing) {
    TwoPeers peers(0);
    Session& host = *peers.host;
    // With the guest's input for tick 0 in place, the clock alone can hold the step back.
    host.insert_input(0, 1, TickInput{});
    cycle_pump(host, 0.5 / 60.0);  // half a tick
    LocalControls controls;
    tick_session(host, controls, 0.008f);
    EXPECT_EQ(host.current_tick(), 0u);
    // The accumulator follows the pump clock and not the frame time: the clock stands at 0.5 and
    // the session at tick 0, which leaves half a tick, about 0.00833 s. The 0.008 s passed in
    // would fall outside the tolerance.
    EXPECT_NEAR(host.accumulator, 0.5f * kTickSeconds, 1e-5f);
    // The pump stamped tick 0; the frame filed it as the host's own input.
    EXPECT_TRUE(host.pending.at(0).contains(0));
    EXPECT_EQ(host.next_local_tick, 1u);
}

// The clock stands at 40.5, so the first frame steps 30 and caps the accumulator at one tick
// although 10.5 are left. The second steps the other 10 and keeps the half. Each frame's 0.1 s is
// worth only six ticks, so the clock sets the count.
TEST_F(SessionTickTest, StepsUpToTheClockAtMostThirtyAFrame) {
    TwoPeers peers(0);
    Session& host = *peers.host;
    for (std::uint64_t t = 0; t < 50; ++t) host.insert_input(t, 1, TickInput{});
    cycle_pump(host, 40.5 / 60.0);
    LocalControls controls;
    tick_session(host, controls, 0.1f);
    EXPECT_EQ(host.current_tick(), 30u);
    EXPECT_FLOAT_EQ(host.accumulator, kTickSeconds);
    tick_session(host, controls, 0.1f);
    EXPECT_EQ(host.current_tick(), 40u);
    EXPECT_NEAR(host.accumulator, 0.5f * kTickSeconds, 1e-4f);
}

struct RateCase {
    const char* name;
    double clock;        // the guest's pump clock
    std::uint64_t host;  // the host's newest input tick
    double rate;
    double clock_after;
};

// With no round trip known, the target is the host's newest tick less the input delay of 2. Each
// tick of error changes the rate by 0.03, up to 0.2 either way: 3 ahead gives 1 - 0.09 = 0.91,
// while 10 behind would give 1.3 and is held to 1.2. An error over 30 ticks sets the clock to the
// target and the rate to 1, so with the host at 133 the clock jumps from 100 to 131.
TEST_F(SessionTickTest, AGuestsClockFollowsTheHost) {
    const RateCase cases[] = {
        {"on target", 100.0, 102, 1.0, 100.0},
        {"10 behind: the clamp", 100.0, 112, 1.2, 100.0},
        {"3 ahead", 100.0, 99, 0.91, 100.0},
        {"30 behind still nudged", 100.0, 132, 1.2, 100.0},
        {"31 behind snaps", 100.0, 133, 1.0, 131.0},
        {"31 ahead snaps", 200.0, 171, 1.0, 169.0},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        TwoPeers peers(2);
        Session& guest = *peers.guest;
        guest.last_input_tick[0] = c.host;
        with_record(guest, [&](PumpShared& p) { return p.clock = c.clock; });
        LocalControls controls;
        // The pump isn't cycled here, so a changed clock can only come from a snap.
        tick_session(guest, controls, 0.0f);
        with_record(guest, [&](PumpShared& p) {
            EXPECT_NEAR(p.rate, c.rate, 1e-12);
            EXPECT_DOUBLE_EQ(p.clock, c.clock_after);
            return 0;
        });
    }
}

// Half of the 100 ms round trip is 50 ms, or three ticks, which lifts the target from 100 to 103.
// Being 3 behind gives 1 + 3 * 0.03 = 1.09.
TEST_F(SessionTickTest, TheRoundTripMovesTheTarget) {
    TwoPeers peers(2);
    Session& guest = *peers.guest;
    guest.last_input_tick[0] = 102;
    guest.rtt_ms = 100.0f;  // three ticks one way
    with_record(guest, [](PumpShared& p) { return p.clock = 100.0; });
    LocalControls controls;
    tick_session(guest, controls, 0.0f);
    EXPECT_NEAR(with_record(guest, [](PumpShared& p) { return p.rate; }), 1.09, 1e-6);
}

// Tick 500 is far beyond the snap distance from a clock at 0, so if the host followed any input at
// all, its clock or rate would show it.
TEST_F(SessionTickTest, TheHostHasNoTarget) {
    TwoPeers peers(2);
    Session& host = *peers.host;
    host.last_input_tick[0] = 500;  // even its own newest input is no target
    host.last_input_tick[1] = 500;
    LocalControls controls;
    tick_session(host, controls, 0.0f);
    with_record(host, [](PumpShared& p) {
        EXPECT_EQ(p.rate, 1.0);
        EXPECT_EQ(p.clock, 0.0);
        return 0;
    });
    EXPECT_FALSE(host.last_ping_at.has_value());
}

TEST_F(SessionTickTest, AGuestPingsInItsFirstFrameThenEveryHalfSecond) {
    // Made before the peers, so the sessions start in fake time and the ping interval doesn't
    // depend on how fast the test runs.
    clock::FakeClock fake;
    TwoPeers peers(2);
    Session& guest = *peers.guest;
    LocalControls controls;
    int pings = 0;
    for (int frame = 0; frame < 60; ++frame) {  // 1.2 s of 20 ms frames
        tick_session(guest, controls, 0.02f);
        peers.star.deliver();
        // Draining empties the host's queue, so a ping is counted in one frame only.
        for (const net::NetEvent& e : peers.host->net->drain()) {
            const auto* m = e.get_if<net::NetEvent::Message>();
            if (m && m->msg.get_if<net::WireMsg::Ping>()) ++pings;
        }
        if (frame == 0) {
            EXPECT_EQ(pings, 1);
        }
        // The fake clock is moved by hand in step with the 20 ms frame time. Frame 25 falls on
        // exactly 0.5 s, which is not yet more than the interval, so the second ping goes out in
        // frame 26.
        fake.advance(std::chrono::milliseconds(20));
    }
    // At 0, then more than 0.5 s later (0.52, 1.04).
    EXPECT_EQ(pings, 3);
}

TEST_F(SessionTickTest, ALongWaitIsLoggedOnceWhenTheInputArrives) {
    struct WaitCase {
        const char* name;
        int stalled_frames;
        std::size_t logged;
    };
    const WaitCase cases[] = {{"a short wait", 1, 0}, {"a quarter second", 5, 1}};
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        TwoPeers peers(0);
        Session& host = *peers.host;
        LocalControls controls;
        // The clock at 1.5 allows tick 0 but not tick 1, and the cycle stamps the host's own
        // input, so the guest's input is all that is lacking.
        cycle_pump(host, 1.5 / 60.0);
        // Five frames of 0.05 s make the 250 ms that gets logged, while a single one stays below
        // what is worth a line.
        for (int i = 0; i < c.stalled_frames; ++i) tick_session(host, controls, 0.05f);
        EXPECT_EQ(host.current_tick(), 0u);
        EXPECT_FLOAT_EQ(host.accumulator, kTickSeconds);
        host.insert_input(0, 1, TickInput{});
        tick_session(host, controls, 0.05f);
        // A second frame after the input shows that the line isn't repeated. The clock still
        // stands at 1.5, so the session stays at tick 1.
        tick_session(host, controls, 0.05f);
        EXPECT_EQ(host.current_tick(), 1u);
        EXPECT_EQ(log.count("on someone's controls"), c.logged);
        if (c.logged == 1) {
            EXPECT_EQ(log.count("waited 250 ms on someone's controls at tick 1"), 1u);
        }
    }
}

// A wait that may never end says, while it lasts, what it waits for: once, past the stall limit.
TEST_F(SessionTickTest, AGuestWaitingPastTheStallLimitSaysOnceWhoseInputItLacks) {
    LogCapture log;
    TwoPeers peers(0);
    Session& guest = *peers.guest;
    LocalControls controls;
    with_record(guest, [](PumpShared& p) { p.clock = 5.0; });
    cycle_pump(guest, 0.0);  // the guest's own inputs up to tick 5
    const std::string says = "waiting";
    // The wait is summed from the frame times: six frames give 3.0 s, which stays silent, and the
    // seventh gives 3.5 s and the message. Hardly any clock time passes, so the host's silence
    // limit plays no part.
    for (int i = 0; i < 6; ++i) tick_session(guest, controls, 0.5f);
    EXPECT_EQ(guest.current_tick(), 0u);
    EXPECT_EQ(log.count(says), 0u) << "3 s are not past the limit";
    tick_session(guest, controls, 0.5f);
    EXPECT_EQ(log.count("waiting 3.5 s on tick 0: no input yet from players 0"), 1u);
    // Five more seconds of the same wait add no second message.
    for (int i = 0; i < 10; ++i) tick_session(guest, controls, 0.5f);
    EXPECT_EQ(log.count(says), 1u);
}

// Held buttons go into the latest controls and presses into a separate latch. No cycle runs
// between the two frames, so the JUMP latched by the first is still there after the second, and
// the inactive USE hasn't joined it.
TEST_F(SessionTickTest, PressesGoIntoThePumpOnce) {
    TwoPeers peers(0);
    Session& host = *peers.host;
    LocalControls controls;
    controls.active = true;
    controls.held = sim::Buttons::RUN;
    controls.pressed = sim::Buttons::JUMP;
    tick_session(host, controls, 0.0f);
    EXPECT_EQ(controls.pressed, 0);
    with_record(host, [](PumpShared& p) {
        EXPECT_EQ(p.latched, sim::Buttons::JUMP);
        EXPECT_EQ(p.latest.buttons, sim::Buttons::RUN);
        return 0;
    });
    // Inactive controls latch nothing but still lose their press bits.
    controls.active = false;
    controls.pressed = sim::Buttons::USE;
    tick_session(host, controls, 0.0f);
    EXPECT_EQ(controls.pressed, 0);
    EXPECT_EQ(with_record(host, [](PumpShared& p) { return p.latched; }), sim::Buttons::JUMP);
}

// The guest's input is there and the clock has reached 2, so the failed flag alone stops the
// frame. The press stays in the controls and the stamped inputs stay in the record because the
// frame ends before either is exchanged.
TEST_F(SessionTickTest, AFailedRecordEndsTheFrameBeforeTheExchange) {
    TwoPeers peers(0);
    Session& host = *peers.host;
    host.insert_input(0, 1, TickInput{});
    cycle_pump(host, 2.0 / 60.0);
    with_record(host, [](PumpShared& p) { return p.failed = true; });
    LocalControls controls;
    controls.pressed = sim::Buttons::JUMP;
    tick_session(host, controls, 0.05f);
    EXPECT_EQ(host.current_tick(), 0u);
    EXPECT_EQ(host.next_local_tick, 0u);
    EXPECT_EQ(controls.pressed, sim::Buttons::JUMP);
    EXPECT_FALSE(with_record(host, [](PumpShared& p) { return p.stamped.empty(); }));
}

TEST_F(SessionTickTest, ANetworkedReplayIsIgnoredWithOneWarning) {
    LogCapture log;
    TwoPeers peers(0);
    Session& host = *peers.host;
    TickInput jump;
    jump.buttons = sim::Buttons::JUMP;
    // Both ticks are scripted as jumps, so a replay that took effect would show up in the input
    // log in place of the idle controls.
    host.replay = std::map<std::uint64_t, TickInput>{{0, jump}, {1, jump}};
    host.insert_input(0, 1, TickInput{});
    host.insert_input(1, 1, TickInput{});
    LocalControls controls;
    for (int i = 0; i < 2; ++i) {
        cycle_pump(host, 1.0 / 60.0);
        tick_session(host, controls, kTick);
    }
    EXPECT_EQ(host.current_tick(), 2u);
    EXPECT_EQ(log.count("the replay is ignored"), 1u);
    ASSERT_EQ(host.input_log.size(), 2u);
    EXPECT_EQ(host.input_log[0][0].input, TickInput{});  // the live, idle controls
}

// --- catch-up ---------------------------------------------------------------------------

TEST_F(SessionTickTest, CatchingUpKeepsTheBudgetAndSaysSoOnce) {
    LogCapture log;
    clock::FakeClock fake;
    // Each step costs 1 ms of fake time, which makes the number of steps that fit the budget exact
    // on any machine.
    clock::set_step_cost(std::chrono::milliseconds(1));
    Session s = Session::solo();
    s.catching_up = true;
    s.catch_up_floor = 100;
    LocalControls controls;
    tick_session(s, controls, kTick);
    EXPECT_EQ(s.current_tick(), 14u);  // the 14th millisecond ends the frame's stepping
    EXPECT_TRUE(s.catching_up);
    // Catching up ends two ticks short of the floor of 100, and at 14 steps a frame, seven frames
    // make 98. The bound of ten keeps a session that never catches up from hanging the test.
    for (int frame = 0; frame < 10 && s.catching_up; ++frame) tick_session(s, controls, kTick);
    EXPECT_FALSE(s.catching_up);
    EXPECT_EQ(s.current_tick(), 98u);
    EXPECT_EQ(s.accumulator, 0.0f);
    EXPECT_EQ(log.count("caught up at tick 98"), 1u);
    // Back in the plain frame, one tick of time steps one tick, and the message isn't logged
    // again.
    tick_session(s, controls, kTick);
    EXPECT_EQ(s.current_tick(), 99u);
    EXPECT_EQ(log.count("caught up"), 1u);
}

// --- plugin -------------------------------------------------------------------------------

TEST_F(SessionTickTest, ThePluginStepsTheSessionResource) {
    engine::App app;
    app.add_plugin(engine::TimePlugin{});
    // The step is rounded up to the next nanosecond, so a frame is never a hair short of a tick.
    app.world().resource_mut<engine::TimeUpdateStrategy>().fixed_step =
        std::chrono::nanoseconds(16'666'667);
    app.add_plugins(ControlsPlugin{}, SessionPlugin{});
    app.insert_resource(Session::solo());
    for (int i = 0; i < 4; ++i) app.update();
    // The first frame has a zero step.
    EXPECT_EQ(app.world().resource<Session>().current_tick(), 3u);
    // Paused time gives the session no frame time, so the update leaves the tick where it was.
    app.world().resource_mut<engine::Time>().pause();
    app.update();
    EXPECT_EQ(app.world().resource<Session>().current_tick(), 3u);
}

}  // namespace
}  // namespace veltrock::session
