// The lockstep step: the input check, player events and their notices, the input log, the
// snapshots, the local events and the state hashes.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/session/session.h"
#include "client/session/tests/session_test_support.h"

namespace veltrock::session {
namespace {

using testing::PlaygroundTest;

// Drives Session::step directly, without a transport: the tests write inputs into `pending` and
// events into the session themselves, then step and look at its public state.
class SessionStep : public PlaygroundTest {
  protected:
    // Files the zero input for every player present at the current tick, as if the host's had
    // come on the stream, then steps.
    static void step_with_zeros(Session& s) {
        // Asks for the players at the tick about to be stepped, so that one who joins at this tick
        // gets an input and one who is gone does not.
        for (std::uint8_t id : s.present_players_at(s.sim.tick)) {
            // try_emplace leaves an input alone that the test has already filed for this tick, so
            // a test can set one player's buttons and let the helper fill in the rest.
            s.pending[s.sim.tick].try_emplace(id, TickInput{});
        }
        // The maximum keeps the mark from moving back if a test has set it further ahead.
        s.host_stream_tick = std::max(s.host_stream_tick, s.sim.tick);
        ASSERT_TRUE(s.step());
    }
    static void step_to(Session& s, std::uint64_t tick) {
        while (s.sim.tick < tick) step_with_zeros(s);
    }
    // A networked session whose messages go nowhere (the handle has no role behind it).
    static Session networked(std::uint8_t local, std::vector<std::string> names) {
        // The local player decides the role: 0 makes the session a host and any other number a
        // guest.
        return Session::create(net::NetHandle{}, local, std::move(names), 0, {});
    }
};

TEST_F(SessionStep, RefusalChangesNothing) {
    Session s = Session::create(std::nullopt, 0, {"a", "b", "c"}, 2, {});
    step_to(s, 2);
    s.insert_event(2, 3, PlayerEventKind::Joined);
    s.insert_event(2, 1, PlayerEventKind::Disconnected);
    // Player 1 is gone from tick 2 on and needs no input, and players 0 and 2 have theirs. The
    // newcomer's missing input is thus the one reason for the refusal.
    s.pending[2][0] = testing::walk_input();
    s.pending[2][2] = testing::walk_input();  // player 3, joining at 2, has none
    // A refused step is tried again later at the same tick, so everything it could have touched is
    // copied here and compared afterwards.
    const std::uint64_t hash = s.sim.state_hash();
    const auto pending = s.pending;
    const auto events = s.events;
    const ViewSnapshot previous = s.previous, current = s.current;

    EXPECT_FALSE(s.step());
    EXPECT_EQ(s.sim.tick, 2u);
    EXPECT_EQ(s.sim.state_hash(), hash);
    EXPECT_EQ(s.pending, pending);
    EXPECT_EQ(s.events, events);
    EXPECT_EQ(s.previous, previous);
    EXPECT_EQ(s.current, current);
    // Neither event of tick 2 may take effect before the step does, or the retry would apply it a
    // second time.
    EXPECT_FALSE(s.sim.disconnected.contains(1));
    EXPECT_FALSE(s.sim.avatars.contains(3));
    EXPECT_TRUE(s.notices.size() == 2);  // "b joined", "c joined" of tick 0 only

    // Once the missing input is there, the same step succeeds, applies both events and erases the
    // tick's entry from `pending`.
    s.pending[2][3] = TickInput{};
    EXPECT_TRUE(s.step());
    EXPECT_TRUE(s.sim.avatars.contains(3));
    EXPECT_TRUE(s.sim.disconnected.contains(1));
    EXPECT_FALSE(s.pending.contains(2));
}

TEST_F(SessionStep, MissingPendingMapRefusesWhilePlayersArePresent) {
    Session s = Session::solo();
    // Here the whole entry for tick 0 is absent, not just one player's input in it. That must
    // count as missing inputs and not as nothing to wait for.
    EXPECT_FALSE(s.step());
    EXPECT_EQ(s.sim.tick, 0u);
}

TEST_F(SessionStep, WithoutPlayersEveryTickSteps) {
    Session s = Session::create(std::nullopt, 0, {}, 0, {});
    // Player 5 is not in the game. The stray input neither holds up the step nor adds a climber,
    // and it goes when tick 0 is done.
    s.pending[0][5] = testing::walk_input();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.step());
    EXPECT_EQ(s.sim.tick, 3u);
    EXPECT_TRUE(s.pending.empty());
    EXPECT_TRUE(s.sim.avatars.empty());
}

TEST_F(SessionStep, ADisconnectedPlayersInputAtItsTickIsDropped) {
    // Plays the same ten ticks with and without a walking input from the player at the tick of the
    // disconnection. Equal final hashes show that the input had no effect on the world.
    auto run = [](bool late_input) {
        Session s = Session::create(std::nullopt, 0, {"a", "b"}, 0, {});
        s.insert_event(3, 1, PlayerEventKind::Disconnected);
        for (std::uint64_t t = 0; t < 10; ++t) {
            s.pending[t][0] = TickInput{};
            // Player 1 is present for ticks 0 to 2. From tick 3 on, the step must go through with
            // player 0's input alone.
            if (t < 3) s.pending[t][1] = TickInput{};
            if (t == 3 && late_input) s.pending[t][1] = testing::walk_input();
            EXPECT_TRUE(s.step());
        }
        EXPECT_TRUE(s.sim.disconnected.contains(1));
        return s.sim.state_hash();
    };
    EXPECT_EQ(run(true), run(false));
}

TEST_F(SessionStep, DisconnectionStopsTheHookSwingAndThrowCharge) {
    Session s = Session::create(std::nullopt, 0, {"a", "b"}, 0, {});
    s.insert_event(1, 1, PlayerEventKind::Disconnected);
    // Steps tick 0, which adds the climbers. The charge and the swing can be set only after that,
    // and the next step, tick 1, applies the disconnection.
    step_with_zeros(s);
    sim::Avatar& b = s.sim.avatars.at(1);
    b.throw_charge = 0.7f;
    b.hook_swing = sim::HookSwing{};
    step_with_zeros(s);
    EXPECT_EQ(s.sim.avatars.at(1).throw_charge, 0.0f);
    EXPECT_FALSE(s.sim.avatars.at(1).hook_swing);
    EXPECT_EQ(s.notices.back(), "b disconnected");
}

TEST_F(SessionStep, TickZeroAddsNobodyTwiceAndNamesTheOthers) {
    Session s = Session::create(std::nullopt, 1, {"Ann", "Bo", "Cy"}, 0, {});
    step_with_zeros(s);
    EXPECT_EQ(s.sim.avatars.size(), 3u);
    // The local player here is Bo, who gets no notice of his own joining.
    EXPECT_EQ(s.notices, (std::vector<std::string>{"Ann joined", "Cy joined"}));
}

// An event applied to player `player` at tick 1 of a game in which Bo, player 1, is local, and the
// notices it must leave.
struct NoticeCase {
    const char* what;
    std::uint8_t player;
    PlayerEventKind kind;
    std::vector<std::string> notices;
};

TEST_F(SessionStep, Notices) {
    // Joining, disconnecting and coming back are announced for others but not for the local
    // player, while leaving is announced for both. Id 7 is past the end of the names, so its name
    // is empty and the notice begins with the space.
    const NoticeCase cases[] = {
        {"other joins", 2, PlayerEventKind::Joined, {"Cy joined"}},
        {"other disconnects", 2, PlayerEventKind::Disconnected, {"Cy disconnected"}},
        {"other is back", 2, PlayerEventKind::Back, {"Cy is back"}},
        {"other leaves", 2, PlayerEventKind::Left, {"Cy left the game"}},
        {"local disconnects", 1, PlayerEventKind::Disconnected, {}},
        {"local is back", 1, PlayerEventKind::Back, {}},
        {"local joins", 1, PlayerEventKind::Joined, {}},
        {"local leaves", 1, PlayerEventKind::Left, {"Bo left the game"}},
        {"id without a name", 7, PlayerEventKind::Joined, {" joined"}},
    };
    for (const NoticeCase& c : cases) {
        SCOPED_TRACE(c.what);
        Session s = Session::create(std::nullopt, 1, {"Ann", "Bo", "Cy"}, 0, {});
        step_with_zeros(s);
        // Tick 0 has left its own "joined" notices, which would otherwise mix with those of the
        // case.
        s.notices.clear();
        s.insert_event(1, c.player, c.kind);
        step_with_zeros(s);
        EXPECT_EQ(s.notices, c.notices);
    }
}

TEST_F(SessionStep, LeftRemovesTheBuddyToo) {
    Session s = Session::create(std::nullopt, 0, {"a", "b", "c"}, 0, {});
    step_with_zeros(s);
    // A buddy's id is its player's id plus 100, so 101 belongs to player 1.
    s.sim.add_avatar(101);
    s.insert_event(2, 1, PlayerEventKind::Left);
    s.insert_event(2, 2, PlayerEventKind::Left);  // no buddy: nothing else happens
    step_to(s, 3);
    EXPECT_FALSE(s.sim.avatars.contains(1));
    EXPECT_FALSE(s.sim.avatars.contains(101));
    EXPECT_FALSE(s.sim.avatars.contains(2));
    EXPECT_TRUE(s.sim.avatars.contains(0));
    EXPECT_FALSE(s.current.poses.contains(101));
    // `previous` is the state before the last step and `current` the state after it, so the
    // removed buddy is still in the older one.
    EXPECT_TRUE(s.previous.poses.contains(101));
}

TEST_F(SessionStep, CatchingUpAppliesEventsSilently) {
    Session s = Session::create(std::nullopt, 0, {"a", "b"}, 0, {});
    s.catching_up = true;
    s.insert_event(1, 1, PlayerEventKind::Disconnected);
    // Gives the local climber a jump, so that the run has a button press as well as a
    // disconnection to keep quiet about.
    s.pending[0][0].buttons = sim::Buttons::JUMP;
    step_to(s, 40);
    EXPECT_TRUE(s.notices.empty());
    EXPECT_TRUE(s.local_events.empty());
    EXPECT_TRUE(s.sim.disconnected.contains(1));
}

TEST_F(SessionStep, LocalClimbersEventsAreHandedOn) {
    Session s = Session::create(std::nullopt, 1, {"a", "b"}, 0, {});
    // Each jumps once; only the local climber's events are kept.
    for (std::uint64_t t = 0; t < 60; ++t) {
        s.pending[t][0] = TickInput{};
        s.pending[t][1] = TickInput{};
        // Both press in the same tick, so a count of 1 rather than 2 shows that events are picked
        // by player and not by time.
        if (t == 30) s.pending[t][0].buttons = s.pending[t][1].buttons = sim::Buttons::JUMP;
        ASSERT_TRUE(s.step());
    }
    const std::size_t jumps = std::count_if(
        s.local_events.begin(), s.local_events.end(),
        [](const sim::AvatarEvent& e) { return e.kind == sim::AvatarEventKind::Jumped; });
    EXPECT_EQ(jumps, 1u);
}

TEST_F(SessionStep, InputLogOnANetworkedHostOnly) {
    Session host = networked(0, {"a", "b"});
    Session guest = networked(1, {"a", "b"});
    Session solo = Session::create(std::nullopt, 0, {"a", "b"}, 0, {});
    for (Session* s : {&host, &guest, &solo}) {
        for (std::uint64_t t = 0; t < 5; ++t) {
            s->pending[t][0] = TickInput{};
            s->pending[t][1] = TickInput{};
            // The yaw carries the tick number, which lets the checks below tell whether each log
            // entry holds the inputs of its own tick.
            s->pending[t][1].yaw = static_cast<std::uint16_t>(t);
            s->pending[t][9] = testing::walk_input();  // nobody: not logged
            ASSERT_TRUE(s->step());
        }
    }
    EXPECT_TRUE(guest.input_log.empty());
    EXPECT_TRUE(solo.input_log.empty());
    ASSERT_EQ(host.input_log.size(), 5u);
    for (std::uint64_t t = 0; t < 5; ++t) {
        // Two entries per tick, in order of player id; the input of player 9 must not appear.
        ASSERT_EQ(host.input_log[t].size(), 2u);
        EXPECT_EQ(host.input_log[t][0].player, 0);
        EXPECT_EQ(host.input_log[t][1].player, 1);
        EXPECT_EQ(host.input_log[t][1].input.yaw, t);
    }
}

TEST_F(SessionStep, HashesEverySixtyTicksTenKept) {
    Session s = networked(0, {"a"});
    step_to(s, 59);
    EXPECT_TRUE(s.own_hashes.empty());
    step_to(s, 60);
    ASSERT_EQ(s.own_hashes.size(), 1u);
    EXPECT_EQ(s.own_hashes.begin()->first, 60u);
    // The hash belongs to the state on arriving at tick 60, that is after tick 59 has been
    // stepped, so it equals the present state.
    EXPECT_EQ(s.own_hashes.at(60), s.sim.state_hash());
    // Ticks 60 to 660 make eleven hashes. Ten are kept, so the one of tick 60 is dropped and 120
    // becomes the oldest.
    step_to(s, 660);
    EXPECT_EQ(s.own_hashes.size(), 10u);
    EXPECT_EQ(s.own_hashes.begin()->first, 120u);
    EXPECT_EQ(s.own_hashes.rbegin()->first, 660u);
    EXPECT_FALSE(s.failure);
}

TEST_F(SessionStep, SoloNeverHashes) {
    Session s = Session::solo();
    step_to(s, 130);
    EXPECT_TRUE(s.own_hashes.empty());
}

TEST_F(SessionStep, EarlyHashIsComparedAtItsTick) {
    Session s = networked(1, {"Ann", "Bo", "Cy"});
    step_to(s, 70);
    // Keyed by tick, then by player. Both made-up hashes are wrong, and the failure names Ann, the
    // first of the two by player id.
    s.remote_hashes[120] = {{0, 1}, {2, 2}};
    s.remote_hashes[100] = {{0, 3}};  // stale by the next hash tick
    s.remote_hashes[180] = {{0, 4}};
    // Tick 60 is behind and tick 120 still ahead, so the waiting hashes are not yet judged.
    step_to(s, 119);
    EXPECT_FALSE(s.failure);
    step_to(s, 120);
    EXPECT_EQ(s.failure, "Out of step with Ann (tick 120)");
    EXPECT_FALSE(s.remote_hashes.contains(100));
    EXPECT_FALSE(s.remote_hashes.contains(120));
    // The comparison at tick 120 clears that tick and whatever is older, but a hash for a later
    // tick must wait for its turn.
    EXPECT_TRUE(s.remote_hashes.contains(180));
}

TEST_F(SessionStep, MatchingEarlyHashSetsNoFailure) {
    Session a = networked(0, {"Ann", "Bo"});
    Session b = networked(1, {"Ann", "Bo"});
    step_to(a, 60);
    // A real hash from the other session, filed before this one gets to tick 60. The two differ in
    // their local player, and that must not enter into the hash.
    b.remote_hashes[60] = {{0, a.own_hashes.at(60)}};
    step_to(b, 60);
    EXPECT_FALSE(b.failure);
    EXPECT_TRUE(b.remote_hashes.empty());
}

}  // namespace
}  // namespace veltrock::session
