// Sessions of one game over the in-memory star: bindings, inputs on the wire, release order,
// determinism of a host and two guests, and desync reports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/session/session.h"
#include "client/session/tests/session_test_support.h"
#include "client/session/tests/star_rig.h"
#include "net/tests/memory_star.h"
#include "tests/hang_bound.h"
#include "sim/tests/harness.h"

namespace veltrock::session {
namespace {

using net::NetEvent;
using net::WireMsg;
using testing::LogCapture;
using testing::PlaygroundTest;
using testing::StarRig;

// The messages among `events`, in order.
std::vector<NetEvent::Message> messages(const std::vector<NetEvent>& events) {
    // Events of other kinds are left out, so a test can count messages without minding connection
    // events.
    std::vector<NetEvent::Message> out;
    for (const NetEvent& e : events) {
        if (const auto* m = e.get_if<NetEvent::Message>()) out.push_back(*m);
    }
    return out;
}

class SessionOnStar : public PlaygroundTest {};

TEST_F(SessionOnStar, HostBindsEachGuestToItsPlayer) {
    net::testing::MemoryStar star;
    const net::PeerId g1 = star.connect_guest();
    const net::PeerId g2 = star.connect_guest();
    // The peer list is in player order, starting at player 1: with {g2, g1}, g2 plays player 1 and
    // g1 plays player 2, although g1 connected first.
    Session host = Session::create(star.take_handle(0), 0, {"h", "a", "b"}, 4, {g2, g1});
    EXPECT_EQ(host.peer_players, (std::map<net::PeerId, std::uint8_t>{{g2, 1}, {g1, 2}}));
    net::NetHandle guest1 = star.take_handle(g1);
    // Clears what arrived before the sends under test, so that the exact count of one below speaks
    // of those sends alone.
    star.deliver();
    host.net->drain();

    // Peer g1 plays player 2: its input as player 2 arrives, as player 1 it does not.
    guest1.send(WireMsg::Input{10, 2, testing::walk_input()});
    guest1.send(WireMsg::Input{11, 1, testing::walk_input()});
    // A state hash is held to the same binding as an input: it names player 1 and is dropped,
    // which leaves one message of the three.
    guest1.send(WireMsg::StateHash{60, 1, 5});
    star.deliver();
    const auto got = messages(host.net->drain());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from, g1);
    EXPECT_EQ(got[0].msg, (WireMsg{WireMsg::Input{10, 2, testing::walk_input()}}));
}

TEST_F(SessionOnStar, RecordedLocalInputsGoToThePeers) {
    net::testing::MemoryStar star;
    const net::PeerId g = star.connect_guest();
    Session host = Session::create(star.take_handle(0), 0, {"h", "g"}, 2, {g});
    Session guest = Session::create(star.take_handle(g), 1, {"h", "g"}, 2, {});
    LocalControls c;
    c.active = true;
    c.forward = 1;
    // With an input delay of 2, the player's own ticks begin at 2. Recording up to tick 3
    // therefore sends ticks 2 and 3, both with the same packed controls, and nothing for ticks 0
    // and 1.
    guest.record_local_input(3, c);
    star.deliver();
    const auto got = messages(host.net->drain());
    ASSERT_EQ(got.size(), 2u);
    const TickInput packed = pack_controls(c);
    EXPECT_EQ(got[0].msg, (WireMsg{WireMsg::Input{2, 1, packed}}));
    EXPECT_EQ(got[1].msg, (WireMsg{WireMsg::Input{3, 1, packed}}));
    for (const NetEvent& e : guest.net->drain()) testing::hand_over(guest, e);
    EXPECT_EQ(guest.pending.at(3).at(1), packed);
}

// The pump stops before the network handle goes: no input follows the Closing.
TEST_F(SessionOnStar, ReleaseStopsThePumpBeforeTheNetwork) {
    // The session runs over two bare queues with no network role behind them. The test keeps the
    // receiving end of the commands and so sees, in order, everything the session and its pump
    // send.
    auto [commands, command_queue] = net::make_queue<net::NetCommand>();
    auto [event_sender, events] = net::make_queue<NetEvent>();
    auto rules = std::make_shared<net::PeerRules>();
    std::atomic<int> sent{0};
    {
        // The session lives in this inner block because its destruction at the closing brace is
        // the thing under test.
        Session s = Session::create(net::NetHandle::over_queues(commands, std::move(events), rules),
                                    1, {"h", "g"}, 4, {});
        s.pump.emplace();
        // Takes the place of the real pump. The thread holds its own copies of the stop flag and
        // the command sender; `sent` is taken by reference and is declared outside the block, so
        // it outlives the thread.
        s.pump->thread = std::thread([stop = s.pump->pump_stop, out = s.net->commands(), &sent] {
            std::uint64_t t = 0;
            // Sends an input about every 200 microseconds until the stop flag is set. The ten
            // seconds bound the thread's life should nobody set it.
            veltrock::testing::eventually(
                [&] {
                    if (stop->load()) return true;
                    out.send(net::NetCommand{WireMsg::Input{t++, 1, TickInput{}}, std::nullopt,
                                             false});
                    ++sent;
                    return false;
                },
                std::chrono::seconds(10), std::chrono::microseconds(200));
        });
        // Destruction has to meet a pump in full flow, or the order of release would not be tried
        // at all.
        EXPECT_TRUE(veltrock::testing::eventually([&] { return sent.load() >= 5; },
                                                  std::chrono::seconds(10),
                                                  std::chrono::milliseconds(1)));
    }
    // Drops the test's own sender. After this, closed() below can be held back by nothing but a
    // sender left over in the session or its pump thread.
    commands = net::CommandSender{};
    const std::vector<net::NetCommand> queued = command_queue.drain();
    // At least the five inputs waited for above, plus the Closing.
    ASSERT_GE(queued.size(), 6u);
    EXPECT_TRUE(queued.back().msg.is<WireMsg::Closing>());
    // Stops one short of the end, since the last command is the Closing checked above. An input
    // sent after the Closing would have taken that last place.
    for (std::size_t i = 0; i + 1 < queued.size(); ++i) {
        EXPECT_TRUE(queued[i].msg.is<WireMsg::Input>()) << i;
    }
    EXPECT_TRUE(command_queue.closed());
}

TEST_F(SessionOnStar, DestroyingAGuestSessionEndsItsRole) {
    net::testing::MemoryStar star;
    const net::PeerId g = star.connect_guest();
    Session host = Session::create(star.take_handle(0), 0, {"h", "g"}, 4, {g});
    {
        Session guest = Session::create(star.take_handle(g), 1, {"h", "g"}, 4, {});
        star.deliver();
    }
    // Discards what came while the guest was alive. The second drain then holds just what its
    // destruction caused.
    host.net->drain();
    star.deliver();
    const std::vector<NetEvent> got = host.net->drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0],
              (NetEvent{NetEvent::PeerDisconnected{std::string(net::kGuestLeftReason), g}}));
    EXPECT_TRUE(star.guests().empty());
}

// One run of the determinism test. The guest is named by its peer id in the star, not by a player
// number.
struct DeterminismCase {
    const char* what;
    net::PeerId held_guest;  // 0: none
};

TEST_F(SessionOnStar, HostAndTwoGuestsStayInStep) {
    constexpr std::uint64_t kTicks = 1800;
    constexpr std::uint64_t kDelay = 4;
    const DeterminismCase cases[] = {{"plain", 0}, {"guest 2 held 30 rounds", 2}};
    // Inputs are stamped kDelay ticks ahead of the tick being played, so the script reaches 4
    // ticks past the last of the 1800.
    const sim::testing::Script script = sim::testing::walking_crowd_script(3, kTicks + kDelay);
    for (const DeterminismCase& c : cases) {
        SCOPED_TRACE(c.what);
        StarRig rig({"Ann", "Bo", "Cy"}, kDelay, script, kTicks);
        std::vector<std::vector<std::uint64_t>> hashes(rig.size());
        // Takes a hash after every step, not just at the hash ticks, so a difference shows up at
        // the very tick where it begins.
        rig.after_step = [&](std::uint8_t player, Session& s) {
            hashes[player].push_back(s.sim.state_hash());
        };
        for (int r = 0; r < 20; ++r) rig.round();
        const sim::Vec3 start = rig.peer(0).current.poses.at(2).position;
        if (c.held_guest != 0) {
            // The others wait for the held guest's inputs, then all go on.
            rig.star().hold(c.held_guest, 30);
            const std::uint64_t before = rig.peer(0).current_tick();
            for (int r = 0; r < 30; ++r) rig.round();
            // A peer can go on stepping just as long as it holds everyone's inputs, and those
            // reach little further than the delay. In 30 rounds the host may thus gain at most 2 *
            // 4 = 8 ticks.
            EXPECT_LE(rig.peer(0).current_tick(), before + 2 * kDelay);
        }
        ASSERT_TRUE(rig.run_until(kTicks, 20 * kTicks));
        for (std::uint8_t p = 0; p < rig.size(); ++p) {
            SCOPED_TRACE(p);
            EXPECT_FALSE(rig.peer(p).failure);
            ASSERT_GE(hashes[p].size(), kTicks);
            // Peers may have run past the target by different amounts, so each list is cut to the
            // same 1800 steps. Player 0 comes first, which means hashes[0] is already cut when the
            // others are compared with it.
            hashes[p].resize(kTicks);
            EXPECT_EQ(hashes[p], hashes[0]);
            EXPECT_EQ(rig.peer(p).sim.avatars.size(), 3u);
        }
        const sim::Vec3 end = rig.peer(0).current.poses.at(2).position;
        EXPECT_GT((end - start).length(), 2.0f);  // the scripts drive every climber
        // The hashes were exchanged and compared along the way.
        EXPECT_EQ(rig.peer(0).own_hashes.rbegin()->first, kTicks);
        EXPECT_EQ(rig.peer(1).own_hashes, rig.peer(0).own_hashes);
        // The host logs one entry per stepped tick, so the log's length equals its current tick.
        EXPECT_EQ(rig.peer(0).input_log.size(), rig.peer(0).current_tick());
    }
}

TEST_F(SessionOnStar, AClimberMovedInOneSessionIsReportedOnce) {
    LogCapture log;
    const sim::testing::Script script = sim::testing::walking_crowd_script(2, 400);
    StarRig rig({"Ann", "Bo"}, 4, script, 400);
    ASSERT_TRUE(rig.run_until(30, 200));
    // Moved between ticks in the guest's world only, a little while the hash tick is ahead.
    Session& guest = rig.peer(1);
    const sim::Avatar& a = guest.sim.avatars.at(0);
    const sim::Vec3 at = guest.sim.physics.translation(a.body);
    // Writes straight to the guest's physics, which sends no message: the host can learn of the
    // move through the state hashes alone.
    guest.sim.physics.set_translation(a.body, {at.x + 0.01f, at.y, at.z},
                                      veltrock::sim::Activation::Wake);
    // The next multiple of the interval strictly after the current tick. With hashes every 60
    // ticks, tick 30 gives (30 / 60 + 1) * 60 = 60, and tick 60 itself would give 120.
    const std::uint64_t next_hash = (guest.current_tick() / kHashInterval + 1) * kHashInterval;

    // The ten extra ticks leave time for each side's hash to reach the other and be compared.
    ASSERT_TRUE(rig.run_until(next_hash + 10, 400));
    const std::string tick = std::to_string(next_hash);
    EXPECT_EQ(rig.peer(0).failure, "Out of step with Bo (tick " + tick + ")");
    EXPECT_EQ(rig.peer(1).failure, "Out of step with Ann (tick " + tick + ")");
    // Both sessions write to the same captured log, the host naming player 1 and the guest player
    // 0, hence one line of each.
    EXPECT_EQ(log.count("desync with player 1 at tick " + tick), 1u);
    EXPECT_EQ(log.count("desync with player 0 at tick " + tick), 1u);

    // Runs on over several more hash ticks: the failure must keep the first tick, and the log must
    // gain no further line.
    ASSERT_TRUE(rig.run_until(400, 800));
    EXPECT_EQ(rig.peer(0).failure, "Out of step with Bo (tick " + tick + ")");
    EXPECT_EQ(rig.peer(1).failure, "Out of step with Ann (tick " + tick + ")");
    EXPECT_EQ(log.count("desync with player"), 2u);
}

}  // namespace
}  // namespace veltrock::session
