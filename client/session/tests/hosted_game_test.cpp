// The host's start of a game: the input delay from the lobby's pings, the lobby list for each
// guest, and start_hosted_game (the handle, the Starts, the queued session).
#include "client/session/hosted_game.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "client/session/tests/hosted_lobby.h"
#include "client/session/tests/peer_rig.h"
#include "client/session/tests/session_test_support.h"
#include "client/session/tests/wired_session.h"
#include "engine/world.h"
#include "net/queue.h"
#include "net/tests/memory_star.h"

namespace veltrock::session {
namespace {

using testing::LobbyState;
using testing::Sent;

struct DelayCase {
    std::vector<std::uint32_t> pings;
    std::uint64_t delay;
};

TEST(InputDelayForPings, EveryRowOfTheTableAndTheExamples) {
    // The highest ping decides, wherever it stands in the list: {0, 35, 120} and {120, 0, 35} both
    // give 12. The result stays between 4 and 24, and no pings at all give the lowest value. The
    // pairs 13 and 14, and 277 and 278, sit on either side of a step, so a change in rounding
    // shows up there.
    const std::vector<DelayCase> cases = {
        {{}, 4},
        {{0}, 4},
        {{13}, 4},
        {{14}, 5},
        {{50}, 7},
        {{100}, 11},
        {{200}, 18},
        // In f64 this row comes out 22.
        {{250}, 21},
        {{277}, 23},
        {{278}, 24},
        {{5000}, 24},
        {{std::numeric_limits<std::uint32_t>::max()}, 24},
        {{0, 35, 120}, 12},
        {{120, 0, 35}, 12},
        {{0, 10}, 4},
    };
    for (const DelayCase& c : cases) {
        SCOPED_TRACE(c.pings.empty() ? 0u : c.pings.back());
        EXPECT_EQ(input_delay_for_pings(c.pings), c.delay);
    }
}

// A host handle over plain queues: what it sends and binds.
class QueuedHost {
  public:
    // The handle gets the sending end of the commands and the reading end of the events, and this
    // class keeps the opposite ends. The rules are shared with the handle, so bindings made
    // through it can be read here.
    QueuedHost() : rules_(std::make_shared<net::PeerRules>()) {
        auto [commands, command_queue] = net::make_queue<net::NetCommand>();
        auto [events, event_queue] = net::make_queue<net::NetEvent>();
        commands_ = std::move(command_queue);
        events_ = std::move(events);
        handle.emplace(
            net::NetHandle::over_queues(std::move(commands), std::move(event_queue), rules_));
    }
    std::vector<Sent> sent() {
        // Takes the commands out of the queue, so a second call returns just what was sent after
        // the first.
        std::vector<Sent> out;
        for (net::NetCommand& c : commands_.drain()) out.push_back({std::move(c.msg), c.to});
        return out;
    }
    std::map<net::PeerId, net::PlayerId> bindings() {
        // The rules are shared with the handle, so they are read under their lock and returned as
        // a copy that stays valid once the lock is released.
        std::lock_guard lock(rules_->mu);
        return rules_->players;
    }
    // Optional because it can be built just after both queues exist. Tests move the handle out
    // into a lobby; sent() and bindings() still work then, since they use the ends and rules kept
    // here.
    std::optional<net::NetHandle> handle;

  private:
    std::shared_ptr<net::PeerRules> rules_;
    net::CommandReceiver commands_;
    net::EventSender events_;
};

LobbyState lobby_of(std::vector<std::string> names, std::vector<net::PeerId> peers,
                    std::vector<std::uint32_t> pings) {
    // Names and pings have an entry for the host at index 0, but `peers` lists the guests alone
    // and is one shorter. The guest at peers[i] is therefore player i + 1. `net` stays empty until
    // a test sets it.
    LobbyState s;
    s.lobby_names = std::move(names);
    s.lobby_peers = std::move(peers);
    s.lobby_pings = std::move(pings);
    return s;
}

TEST(SendLobby, EachGuestGetsTheListWithItsOwnId) {
    QueuedHost host;
    LobbyState s = lobby_of({"Ann", "Bo", "Cy", "Di"}, {4, 2, 7}, {0, 30, 12, 80});
    send_lobby(*host.handle, s.roster());
    const std::vector<Sent> sent = host.sent();
    ASSERT_EQ(sent.size(), 3u);
    const std::vector<net::PeerId> to = {4, 2, 7};
    // Ids follow the place in the list and not the peer number: peer 4 is player 1, peer 2 is
    // player 2 and peer 7 is player 3. The peers are out of numeric order so that sorting them
    // would fail here.
    for (std::size_t i = 0; i < 3; ++i) {
        const auto* lobby = sent[i].msg.get_if<net::WireMsg::Lobby>();
        ASSERT_NE(lobby, nullptr);
        EXPECT_EQ(sent[i].to, to[i]);
        EXPECT_EQ(lobby->your_id, i + 1);
        EXPECT_EQ(lobby->names, s.lobby_names);
        EXPECT_EQ(lobby->pings_ms, s.lobby_pings);
    }
}

TEST(SendLobby, NoGuestsNothingSent) {
    QueuedHost host;
    send_lobby(*host.handle, lobby_of({"Ann"}, {}, {0}).roster());
    EXPECT_TRUE(host.sent().empty());
}

TEST(StartHostedGame, WithoutAHandleNothingChanges) {
    engine::World world;
    engine::CommandQueue queue;
    engine::Commands commands(world, queue);
    LobbyState s = lobby_of({"Ann", "Bo"}, {1}, {0, 20});
    // With no handle the call returns false before it queues a command, so the lobby can carry on
    // with its list as it was.
    EXPECT_FALSE(start_hosted_game(commands, s.net, s.roster()));
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(s.lobby_names, (std::vector<std::string>{"Ann", "Bo"}));
    EXPECT_FALSE(s.net.has_value());
}

class StartHostedGameTest : public testing::PlaygroundTest {};

TEST_F(StartHostedGameTest, ThreeGuestsGetTheirIdsInJoinOrderAndTheSessionComesWithTheCommands) {
    QueuedHost host;
    LobbyState s = lobby_of({"Ann", "Bo", "Cy", "Di"}, {5, 2, 9}, {0, 35, 120, 10});
    // The lobby now owns the handle. `host` still sees what is sent and bound through its own
    // queue ends and the shared rules.
    s.net = std::move(*host.handle);
    engine::World world;
    engine::CommandQueue queue;
    engine::Commands commands(world, queue);

    ASSERT_TRUE(start_hosted_game(commands, s.net, s.roster()));
    // The handle has gone from the lobby to the session. The session itself is just a queued
    // command at this point, so the world has none until the queue is applied.
    EXPECT_FALSE(s.net.has_value());
    EXPECT_FALSE(world.has_resource<Session>());
    // The bindings are already in place although the session is not. Peer 5 joined first and is
    // player 1; the map prints in order of peer number, not of joining.
    EXPECT_EQ(host.bindings(), (std::map<net::PeerId, net::PlayerId>{{2, 2}, {5, 1}, {9, 3}}));

    const std::vector<Sent> sent = host.sent();
    ASSERT_EQ(sent.size(), 3u);
    const std::vector<net::PeerId> to = {5, 2, 9};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].to, to[i]);
        // The delay of 12 comes from the highest ping, 120. Each guest gets the same names and
        // delay, and differs just in its own player id.
        EXPECT_EQ(sent[i].msg, (net::WireMsg{net::WireMsg::Start{
                                   s.lobby_names, static_cast<std::uint8_t>(i + 1), 12}}));
    }

    queue.apply(world);
    const Session* session = world.get_resource<Session>();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->local_player, 0);
    EXPECT_EQ(session->names, s.lobby_names);
    EXPECT_EQ(session->input_delay, 12u);
    EXPECT_TRUE(session->net.has_value());
    // The session keeps the same peer-to-player mapping as the network rules. The two must agree,
    // or an input let through for one player would be taken for another's.
    EXPECT_EQ(session->peer_players, (std::map<net::PeerId, std::uint8_t>{{2, 2}, {5, 1}, {9, 3}}));
    EXPECT_EQ(session->current_tick(), 0u);
}

TEST_F(StartHostedGameTest, AHostAloneStartsAOnePlayerGameAndSendsNoStart) {
    QueuedHost host;
    LobbyState s = lobby_of({"Ann"}, {}, {0});
    s.net = std::move(*host.handle);
    engine::World world;
    engine::CommandQueue queue;
    engine::Commands commands(world, queue);
    ASSERT_TRUE(start_hosted_game(commands, s.net, s.roster()));
    EXPECT_TRUE(host.sent().empty());
    queue.apply(world);
    ASSERT_TRUE(world.has_resource<Session>());
    EXPECT_EQ(world.resource<Session>().names, std::vector<std::string>{"Ann"});
    // The host's own ping of 0 is the sole entry, so the delay is the lowest one, 4.
    EXPECT_EQ(world.resource<Session>().input_delay, 4u);
}

// The star admits a guest's Input only for the player its peer is bound to, as the host role
// does: an input sent as soon as the Start arrives must already count.
TEST_F(StartHostedGameTest, AGuestsFirstInputAfterItsStartReachesTheHostsGame) {
    net::testing::MemoryStar star;
    const net::PeerId bo = star.connect_guest();
    net::NetHandle guest = star.take_handle(bo);
    LobbyState s = lobby_of({"Ann", "Bo"}, {bo}, {0, 0});
    s.net = star.take_handle(0);
    // Delivers and throws away whatever connecting the guest produced, so that the drains below
    // hold nothing but what the start and the guest's input bring.
    star.deliver();
    (void)s.net->drain();
    (void)guest.drain();
    engine::World world;
    engine::CommandQueue queue;
    engine::Commands commands(world, queue);
    ASSERT_TRUE(start_hosted_game(commands, s.net, s.roster()));
    queue.apply(world);
    star.deliver();
    std::vector<net::NetEvent> got = guest.drain();
    ASSERT_EQ(got.size(), 1u);
    const auto* start = got[0].get_if<net::NetEvent::Message>()->msg.get_if<net::WireMsg::Start>();
    ASSERT_NE(start, nullptr);
    // The guest answers with the id it was given in the Start. Tick 4 matches the delay that pings
    // of 0 lead to.
    guest.send(net::WireMsg::Input{4, start->your_id, testing::walk_input()});
    star.deliver();
    // Nothing else drained the session's handle since the start: the Input waits there.
    std::vector<net::NetEvent> at_host = world.resource_mut<Session>().net->drain();
    // The Input got through, so the binding for this peer was made by the time the guest could
    // answer. Had the Start gone out ahead of the binding, a quick guest's first input could have
    // been refused.
    ASSERT_EQ(at_host.size(), 1u);
    const auto* m = at_host[0].get_if<net::NetEvent::Message>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->from, bo);
    EXPECT_TRUE(m->msg.is<net::WireMsg::Input>());
}

bool disconnected_at(const Session& s, std::uint8_t player, std::uint64_t* tick) {
    // Stops at the first matching event and writes `*tick` just then. When it returns false the
    // caller's value is unchanged, so it can be polled over and over.
    for (const PlayerEventEntry& e : s.events) {
        if (e.player == player && e.kind == PlayerEventKind::Disconnected) {
            *tick = e.tick;
            return true;
        }
    }
    return false;
}

TEST_F(StartHostedGameTest, AGuestGoneJustBeforeTheStartIsAPlayerMarkedDisconnectedEverywhere) {
    testing::HostedStart start;
    // Cuts the guest's connection after the lobby list is made but before the start, so the host
    // starts a game for four with one of them already gone.
    start.before_start = [](LobbyState&, testing::PeerRig& rig) { rig.star().cut(rig.peer_id(2)); };
    testing::PeerRig rig(testing::RigMode::Manual, {"Ann", "Bo", "Cy", "Di"}, start);
    ASSERT_TRUE(rig.has(0) && rig.has(1) && rig.has(3));
    EXPECT_FALSE(rig.has(2));
    EXPECT_EQ(rig.peer(0).names, (std::vector<std::string>{"Ann", "Bo", "Cy", "Di"}));
    EXPECT_EQ(rig.peer(1).names, rig.peer(0).names);
    EXPECT_EQ(rig.peer(3).local_player, 3);
    // The missing guest still counts as present at tick 0. Its leaving is an event at a later tick
    // that every peer applies, not a difference in the list of players they start from.
    EXPECT_EQ(rig.peer(0).status_at(2, 0), PlayerStatus::Present);

    std::map<std::uint64_t, std::map<std::uint8_t, std::uint64_t>> hashes;
    rig.after_frame = [&](std::uint8_t player, Session& s) {
        // Gathers the hashes after each frame, by tick and then by player, so that peers which
        // reach a tick at different moments can be compared at the end.
        for (const auto& [tick, hash] : s.own_hashes) hashes[tick][player] = hash;
    };
    // Indexed by player id. Slot 2 stays unused, as that player has no session of its own.
    std::uint64_t at[4] = {};
    ASSERT_TRUE(rig.run_until(
        [&] {
            return disconnected_at(rig.peer(0), 2, &at[0]) &&
                   disconnected_at(rig.peer(1), 2, &at[1]) &&
                   disconnected_at(rig.peer(3), 2, &at[3]) && rig.all_reached(600);
        },
        30.0));
    // All peers must mark the guest as gone at the same tick; otherwise their games would differ
    // from there on.
    EXPECT_EQ(at[1], at[0]);
    EXPECT_EQ(at[3], at[0]);
    for (std::uint8_t p : {0, 1, 3}) EXPECT_FALSE(rig.peer(p).failure.has_value());
    // Compares the state hashes of players 1 and 3 with the host's at ten ticks, 60 to 600, which
    // shows that the games stay equal and not just that the event arrived.
    for (std::uint64_t tick = 60; tick <= 600; tick += 60) {
        SCOPED_TRACE(tick);
        EXPECT_EQ(hashes[tick][1], hashes[tick][0]);
        EXPECT_EQ(hashes[tick][3], hashes[tick][0]);
    }
}

}  // namespace
}  // namespace veltrock::session
