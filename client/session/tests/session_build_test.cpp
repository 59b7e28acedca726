// Building sessions: the record after construction, world ids, the level, snapshots and release.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "client/session/session.h"
#include "client/session/tests/session_test_support.h"
#include "engine/world.h"
#include "tests/hang_bound.h"

namespace veltrock::session {
namespace {

using testing::PlaygroundTest;

// Checks the record a session holds right after create, solo or build, then what a snapshot takes
// from the simulation and how a session gives up its pump when destroyed or moved. The tests read
// and set the session's fields directly instead of running frames. Where one steps, it first
// records the local input for the tick about to run, because solo has no delay and so no inputs
// filed ahead. World ids come from a count shared by the whole process, so tests compare them with
// each other; the one exact value is checked in a child process.
struct ConstructionCase {
    const char* what;
    std::vector<std::string> names;
    std::uint8_t local;
    std::uint64_t delay;
    std::vector<net::PeerId> peers;
    std::map<net::PeerId, std::uint8_t> peer_players;
};

class SessionConstruction : public PlaygroundTest {};

TEST_F(SessionConstruction, Table) {
    // A peer's player number comes from its place in the peers list, not from its id: {7, 3} makes
    // 7 player 1 and 3 player 2. The ids descend on purpose here, since ascending ones would also
    // fit numbering by sorted id.
    const ConstructionCase cases[] = {
        {"backdrop", {}, 0, 0, {}, {}},
        {"host alone", {"Ann"}, 0, 4, {}, {}},
        {"host of three", {"Ann", "Bo", "Cy"}, 0, 4, {7, 3}, {{7, 1}, {3, 2}}},
        {"guest from Start", {"Ann", "Bo", "Cy"}, 2, 9, {}, {}},
        {"delay 0 with players", {"Ann", "Bo"}, 0, 0, {5}, {{5, 1}}},
    };
    for (const ConstructionCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Session s = Session::create(std::nullopt, c.local, c.names, c.delay, c.peers);
        const auto players = static_cast<std::uint8_t>(c.names.size());
        ASSERT_EQ(s.events.size(), players);
        for (std::uint8_t id = 0; id < players; ++id) {
            EXPECT_EQ(s.events[id], (PlayerEventEntry{0, id, PlayerEventKind::Joined}));
        }
        EXPECT_EQ(s.sim.avatars.size(), players);
        // Recording starts at tick `delay`, so create files zero inputs for the ticks before it.
        // With delay 4, ticks 0 to 3 get one for each player and next_local_tick is 4; with delay
        // 0 there is no gap to fill.
        if (players == 0 || c.delay == 0) {
            EXPECT_TRUE(s.pending.empty());
        } else {
            ASSERT_EQ(s.pending.size(), c.delay);
            for (std::uint64_t t = 0; t < c.delay; ++t) {
                ASSERT_TRUE(s.pending.contains(t));
                EXPECT_EQ(s.pending.at(t).size(), players);
                for (const auto& [id, in] : s.pending.at(t)) EXPECT_EQ(in, TickInput{});
            }
        }
        EXPECT_EQ(s.peer_players, c.peer_players);
        EXPECT_EQ(s.next_local_tick, c.delay);
        EXPECT_EQ(s.input_delay, c.delay);
        EXPECT_EQ(s.local_player, c.local);
        EXPECT_EQ(s.names, c.names);
        EXPECT_EQ(s.sim.tick, 0u);
        // Holds for the cases with players only while the playground is on; with the flag off they
        // get terrain, as the level test below shows.
        EXPECT_FALSE(s.sim.level.terrain);
        EXPECT_FALSE(s.net);
        EXPECT_FALSE(s.pump);
        // No step has run yet, so both snapshots show the same starting state.
        EXPECT_EQ(s.previous, s.current);
        EXPECT_EQ(s.current.poses.size(), players);
        EXPECT_TRUE(s.input_log.empty());
        EXPECT_FALSE(s.failure || s.game_over || s.friend_code || s.replay);
        EXPECT_FALSE(s.catching_up || s.backdrop || s.marked_disconnected);
        EXPECT_EQ(s.accumulator, 0.0f);
    }
}

TEST_F(SessionConstruction, SoloIsYouAloneWithoutNetwork) {
    const Session s = Session::solo();
    EXPECT_EQ(s.names, std::vector<std::string>{"You"});
    EXPECT_EQ(s.local_player, 0);
    EXPECT_EQ(s.input_delay, 0u);
    EXPECT_EQ(s.next_local_tick, 0u);
    EXPECT_FALSE(s.net);
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0], (PlayerEventEntry{0, 0, PlayerEventKind::Joined}));
    EXPECT_TRUE(s.sim.avatars.contains(0));
}

TEST_F(SessionConstruction, OnlyTheFirstHundredNamesArePlayers) {
    std::vector<std::string> names;
    // Makes p0 to p100, one more than the limit. The last name would be player 100, which gets no
    // avatar, no Joined entry and no starting input.
    for (int i = 0; i < 101; ++i) names.push_back("p" + std::to_string(i));
    const Session s = Session::create(std::nullopt, 0, names, 2, {});
    EXPECT_EQ(s.events.size(), 100u);
    EXPECT_EQ(s.events.back().player, 99);
    EXPECT_EQ(s.sim.avatars.size(), 100u);
    EXPECT_FALSE(s.sim.avatars.contains(100));
    // Delay 2 fills ticks 0 and 1, so tick 1 is the last one with inputs filed ahead.
    EXPECT_EQ(s.pending.at(1).size(), 100u);
    EXPECT_EQ(s.present_players_at(0).size(), 100u);
}

TEST_F(SessionConstruction, WorldIdsRiseByOne) {
    const Session a = Session::solo();
    const Session b = Session::create(std::nullopt, 0, {}, 0, {});
    const Session c = Session::create(std::nullopt, 0, {"x", "y"}, 4, {});
    // Earlier tests in this process may have used ids already, so only the lower bound and the
    // differences are fixed. The backdrop session takes an id like the others.
    EXPECT_GE(a.world_id, 1u);
    EXPECT_EQ(b.world_id, a.world_id + 1);
    EXPECT_EQ(c.world_id, b.world_id + 1);
}

// In a fresh process (the threadsafe death-test style re-runs the program), the first session
// built has world id 1.
TEST_F(SessionConstruction, FirstSessionOfAProcessIsWorldOne) {
    // Must be set before EXPECT_EXIT. A child forked from this process would inherit its count and
    // could start above 1. The child's exit code carries the id back to the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            USE_PLAYGROUND.store(true);
            const Session s = Session::solo();
            std::exit(static_cast<int>(s.world_id));
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(SessionConstruction, BuildAddsTickZeroJoinsInLogOrderOnce) {
    const std::vector<PlayerEventEntry> log = {
        {0, 2, PlayerEventKind::Joined}, {0, 0, PlayerEventKind::Joined},
        {0, 2, PlayerEventKind::Joined}, {0, 1, PlayerEventKind::Disconnected},
        {5, 3, PlayerEventKind::Joined},
    };
    // Only Joined entries at tick 0 make avatars, and a repeated one counts once: players 2 and 0
    // get theirs, while player 1's disconnect and player 3's join at tick 5 add none.
    const Session s = Session::build(std::nullopt, 0, {"a", "b", "c", "d"}, log, 4);
    EXPECT_EQ(s.sim.avatars.size(), 2u);
    EXPECT_TRUE(s.sim.avatars.contains(0));
    EXPECT_TRUE(s.sim.avatars.contains(2));
    // The log is kept as given, duplicate included. Unlike create, build files no zero inputs and
    // starts recording at tick 0.
    EXPECT_EQ(s.events, log);
    EXPECT_TRUE(s.pending.empty());
    EXPECT_EQ(s.next_local_tick, 0u);
}

TEST(SessionLevel, PlayersWithoutPlaygroundFlagGetTheMountain) {
    USE_PLAYGROUND.store(false);
    // Without names there is no terrain even with the flag off, so the mountain needs both a
    // player and the flag off.
    const Session backdrop = Session::create(std::nullopt, 0, {}, 0, {});
    EXPECT_FALSE(backdrop.sim.level.terrain);
    const Session game = Session::create(std::nullopt, 0, {"Ann"}, 4, {});
    EXPECT_TRUE(game.sim.level.terrain);
    EXPECT_TRUE(game.sim.level.summit);
}

TEST_F(SessionConstruction, HeldItemIsAbsentFromTheSnapshotUntilDropped) {
    Session s = Session::solo();
    ASSERT_FALSE(s.current.items.empty());
    ASSERT_EQ(s.current.items.size(), s.sim.items.size());
    constexpr std::size_t kPole = 0;
    EXPECT_TRUE(s.current.items[kPole].present);

    // Picking up is done by hand, so both sides of the link are set: the item's own state and the
    // avatar's held_item. The release below undoes both as well.
    s.sim.items[kPole].pick_up(s.sim, 0);
    s.sim.avatars.at(0).held_item = kPole;
    EXPECT_FALSE(Session::snapshot(s.sim).items[kPole].present);
    LocalControls idle;
    s.record_local_input(s.sim.tick, idle);
    ASSERT_TRUE(s.step());
    EXPECT_FALSE(s.current.items[kPole].present);
    // A step moves the current snapshot into previous, so previous still shows the pole as it lay
    // before the pick-up. The absence reaches previous one step later.
    EXPECT_TRUE(s.previous.items[kPole].present);

    s.sim.items[kPole].release(s.sim, {2.0f, 1.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {});
    s.sim.avatars.at(0).held_item.reset();
    s.record_local_input(s.sim.tick, idle);
    ASSERT_TRUE(s.step());
    EXPECT_FALSE(s.previous.items[kPole].present);
    ASSERT_TRUE(s.current.items[kPole].present);
    const sim::Vec3 at = s.current.items[kPole].position;
    // A tick runs between the release and the snapshot, so the item may have moved a little from
    // where it was let go.
    EXPECT_NEAR(at.x, 2.0f, 0.1f);
    EXPECT_NEAR(at.y, 1.0f, 0.1f);
}

TEST_F(SessionConstruction, SnapshotHoldsPosesAndRopeNodes) {
    Session s = Session::create(std::nullopt, 0, {"a", "b"}, 0, {});
    // Added straight to the simulation, without a name or an event, to show that poses follow the
    // avatars there: two players and this one make three.
    s.sim.add_avatar(101);
    sim::Rope rope;
    rope.id = 42;
    sim::RopeNode head, end;
    head.pos = {1.0f, 2.0f, 3.0f};
    end.pos = {4.0f, 5.0f, 6.0f};
    rope.nodes = {head, end};
    s.sim.ropes.push_back(rope);
    const ViewSnapshot snap = Session::snapshot(s.sim);
    ASSERT_EQ(snap.poses.size(), 3u);
    for (const auto& [id, pose] : snap.poses) {
        const sim::Avatar& a = s.sim.avatars.at(id);
        EXPECT_EQ(pose.position, s.sim.physics.translation(a.body));
        EXPECT_EQ(pose.rotation, s.sim.physics.rotation(a.body));
    }
    // Ropes are keyed by their id, not by their place in the list, and each keeps just its node
    // positions, in node order.
    ASSERT_TRUE(snap.ropes.contains(42));
    EXPECT_EQ(snap.ropes.at(42), (std::vector<sim::Vec3>{head.pos, end.pos}));
}

TEST_F(SessionConstruction, DestroyingStopsThePumpFirst) {
    // Both flags are shared with the thread, so they can still be read after the session is gone.
    auto stop_seen = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> stop;
    {
        Session s = Session::solo();
        s.pump.emplace();
        stop = s.pump->pump_stop;
        // The flag is read again after the bounded wait, so a wait that ran out stores false.
        // Joining before raising the flag would end that way.
        s.pump->thread = std::thread([flag = stop, stop_seen] {
            veltrock::testing::eventually([&] { return flag->load(); }, std::chrono::seconds(10),
                                          std::chrono::milliseconds(1));
            stop_seen->store(flag->load());
        });
    }
    EXPECT_TRUE(stop->load());
    EXPECT_TRUE(stop_seen->load());  // the thread was joined after it saw the flag
}

TEST_F(SessionConstruction, MovedSessionKeepsItsPump) {
    Session a = Session::solo();
    // This pump has no thread started, so releasing it must work without one to join.
    a.pump.emplace();
    const auto stop = a.pump->pump_stop;
    {
        Session b = std::move(a);
        EXPECT_FALSE(stop->load());
    }
    // The moved-from session is still alive here, so it was the end of b that raised the flag.
    EXPECT_TRUE(stop->load());
}

TEST_F(SessionConstruction, LivesAsAnEngineResource) {
    engine::World world;
    const std::uint64_t id = world.insert_resource(Session::solo()).world_id;
    Session* s = world.get_resource_mut<Session>();
    ASSERT_NE(s, nullptr);
    LocalControls idle;
    s->record_local_input(0, idle);
    EXPECT_TRUE(s->step());
    // Taking the session moves it out of the world with its state: the id is unchanged and the one
    // step made inside the world still counts.
    std::optional<Session> taken = world.take_resource<Session>();
    ASSERT_TRUE(taken);
    EXPECT_FALSE(world.has_resource<Session>());
    EXPECT_EQ(taken->world_id, id);
    EXPECT_EQ(taken->sim.tick, 1u);
    world.insert_resource(Session::solo());
    // Exactly one higher, so moving a session in and out uses up no ids; building one does.
    EXPECT_EQ(world.resource<Session>().world_id, id + 1);
}

}  // namespace
}  // namespace veltrock::session
