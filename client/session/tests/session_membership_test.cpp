// Player events and membership on one session: the log's order and statuses, every network event
// of a running game on the host and on a guest, marking disconnected, removals and the watchdog.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

#include "client/session/clock.h"
#include "client/session/session.h"
#include "client/session/tests/session_test_support.h"
#include "client/session/tests/wired_session.h"

namespace veltrock::session {
namespace {

using net::NetEvent;
using net::WireMsg;
using testing::Membership;
using testing::message;
using testing::Sent;
using testing::Wired;
using Kind = PlayerEventKind;
using namespace std::chrono_literals;

// Each test gets its own fixture and so its own fake clock. Time stands still unless a test
// advances it, which lets the tests below expect exact values for rtt_ms, last_heard and
// stall_since.
class Membership_ : public testing::PlaygroundTest {
  protected:
    clock::FakeClock clock_;
};

// A session without network or players. Its event log starts out empty, so a test sees just the
// entries it inserts itself.
Session empty_session() { return Session::create(std::nullopt, 0, {}, 0, {}); }

// The log is sorted by tick, and an entry goes behind those that share its tick. Players 1 and 3
// at 500 and players 2 and 4 at 300 arrive interleaved and come out as 2, 4, 1, 3.
TEST_F(Membership_, EqualTicksKeepTheirInsertionOrder) {
    Session s = empty_session();
    s.insert_event(500, 1, Kind::Joined);
    s.insert_event(300, 2, Kind::Joined);
    s.insert_event(500, 3, Kind::Joined);
    s.insert_event(300, 4, Kind::Joined);
    const std::vector<PlayerEventEntry> want = {
        {300, 2, Kind::Joined}, {300, 4, Kind::Joined}, {500, 1, Kind::Joined},
        {500, 3, Kind::Joined}};
    EXPECT_EQ(s.events, want);
}

// One log and what it says of player 1: `latest` comes from the whole log, whatever the tick,
// while `at` is the status at `tick`.
struct StatusCase {
    const char* what;
    std::vector<PlayerEventEntry> log;  // inserted in this order
    std::uint64_t tick;
    PlayerStatus latest;
    PlayerStatus at;
};

TEST_F(Membership_, StatusesFromTheLog) {
    // An entry takes effect at its own tick, not after it: a Back at 900 means Present at 900. A
    // player whose Joined is still ahead counts as Joining at the earlier tick, though its latest
    // status is already Present. In "joining, then cut" both entries share tick 1000, so the one
    // inserted second decides the latest status.
    const StatusCase cases[] = {
        {"no entry", {}, 10, PlayerStatus::None, PlayerStatus::None},
        {"away, before the return",
         {{0, 1, Kind::Joined}, {600, 1, Kind::Disconnected}, {900, 1, Kind::Back}},
         700, PlayerStatus::Present, PlayerStatus::Disconnected},
        {"back at its tick",
         {{0, 1, Kind::Joined}, {600, 1, Kind::Disconnected}, {900, 1, Kind::Back}},
         900, PlayerStatus::Present, PlayerStatus::Present},
        {"joining", {{1000, 1, Kind::Joined}}, 400, PlayerStatus::Present, PlayerStatus::Joining},
        {"joined at its tick", {{1000, 1, Kind::Joined}}, 1000, PlayerStatus::Present,
         PlayerStatus::Present},
        {"joining, then cut", {{1000, 1, Kind::Joined}, {1000, 1, Kind::Disconnected}}, 400,
         PlayerStatus::Disconnected, PlayerStatus::Joining},
        {"gone", {{0, 1, Kind::Joined}, {50, 1, Kind::Left}}, 60, PlayerStatus::Gone,
         PlayerStatus::Gone},
        {"leaving later", {{0, 1, Kind::Joined}, {50, 1, Kind::Left}}, 40, PlayerStatus::Gone,
         PlayerStatus::Present},
        {"another player's entries", {{0, 2, Kind::Joined}}, 10, PlayerStatus::None,
         PlayerStatus::None},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.what);
        Session s = empty_session();
        for (const PlayerEventEntry& e : c.log) s.insert_event(e.tick, e.player, e.kind);
        // Player 0 is present in each case, so the list below is never empty and `front()` may be
        // read. Inserted last, it must still be listed first, also ahead of player 2 in the last
        // case.
        s.insert_event(0, 0, Kind::Joined);
        EXPECT_EQ(s.latest_status(1), c.latest);
        EXPECT_EQ(s.status_at(1, c.tick), c.at);
        const std::vector<std::uint8_t> present = s.present_players_at(c.tick);
        // The list of present players and `status_at` must agree: Joining, Disconnected and Gone
        // all keep a player off the list, just as having no entry does.
        const bool listed = std::find(present.begin(), present.end(), 1) != present.end();
        EXPECT_EQ(listed, c.at == PlayerStatus::Present);
        EXPECT_EQ(present.front(), 0);
    }
}

// On the host `record_event` both files the entry and sends it to no peer in particular. A player
// number beyond the names goes out with an empty name instead of failing.
TEST_F(Membership_, RecordEventSendsTheNameOrNothing) {
    Wired host(0, {"Hal", "Ann"}, 4, {1});
    host.s().record_event(50, 1, Kind::Disconnected);
    host.s().record_event(60, 7, Kind::Joined);  // no name
    const std::vector<Sent> want = {
        {WireMsg::PlayerEvent{1, "Ann", 50, Kind::Disconnected}, std::nullopt},
        {WireMsg::PlayerEvent{7, "", 60, Kind::Joined}, std::nullopt}};
    EXPECT_EQ(host.sent(), want);
    EXPECT_EQ(host.s().latest_status(1), PlayerStatus::Disconnected);
    EXPECT_EQ(host.s().latest_status(7), PlayerStatus::Present);

    Session solo = Session::solo();
    solo.record_event(5, 0, Kind::Left);  // filed without a network
    EXPECT_EQ(solo.latest_status(0), PlayerStatus::Gone);
}

TickInput input_of(std::int8_t forward) {
    TickInput in;
    in.forward = forward;
    return in;
}

// One event handed to a fresh session. `expect` edits a snapshot taken before the event, so a
// field it does not touch must come out unchanged; a row with `none` therefore states that the
// event is ignored or merely answered.
struct EventCase {
    const char* what;
    std::uint8_t local;  // 0: the host (peers 1 and 2 play 1 and 2), else that guest
    NetEvent event;
    std::function<void(Membership&)> expect;  // applied to the fields before the event
    std::vector<Sent> sent;
    // Connections the event itself mutes, on top of those muted before it.
    std::set<net::PeerId> muted;
};

std::vector<EventCase> event_cases() {
    using M = Membership;
    const auto none = [](M&) {};
    const TickInput w = input_of(1);
    std::vector<TickInput> twelve(12, w);
    // A batch names its last tick, so 12 inputs ending at 11 cover 11 - 11 = 0 up to 11. Ending at
    // 10 they would start before tick 0, and that batch is dropped whole. `try_emplace` keeps an
    // input the tick already holds for the player. The clock is read when the lambda runs, after
    // the test has advanced it, not when the table is built.
    const auto filed_0_to_11 = [=](M& m) {
        for (std::uint64_t t = 0; t < 12; ++t) m.pending[t].try_emplace(1, w);
        m.last_input_tick[1] = 11;
        m.last_heard[1] = clock::now();
    };
    // The last argument of `message` is the sending peer. On the host, peers 1 and 2 may speak
    // just for their own players and peer 9 is mapped to nobody; on a guest, peer 0 is the host.
    // The hash rows rely on the test having set the own hash of tick 60 to 5: 5 matches, 6 is a
    // failure, and tick 120, not hashed yet, is kept for later.
    return {
        {"failure, host", 0, NetEvent::Failed{"boom"}, [](M& m) { m.failure = "boom"; }, {}, {}},
        {"failure, guest", 1, NetEvent::Failed{"boom"}, [](M& m) { m.failure = "boom"; }, {}, {}},
        {"host code", 0, NetEvent::HostCode{"abc"}, none, {}, {}},
        {"peer connected", 0, NetEvent::PeerConnected{5}, none, {}, {}},
        {"the host lost, guest", 1,
         NetEvent::PeerDisconnected{std::string(net::kHostLostReason), 0},
         [](M& m) { m.game_over = "The host left the game (Lost the connection to the host.)."; },
         {}, {}},
        {"a guest lost, host", 0, NetEvent::PeerDisconnected{"lost connection", 2},
         [](M& m) {
             m.peer_players.erase(2);
             // Appending keeps the log in order: the Joined entries are at tick 0 as well, and
             // equal ticks keep their insertion order.
             m.events.push_back({0, 2, Kind::Disconnected});
         },
         // Unmapped first: the connection is gone, nothing is left to mute.
         {{WireMsg::PlayerEvent{2, "Bo", 0, Kind::Disconnected}, std::nullopt}}, {}},
        {"an unmapped peer lost, host", 0, NetEvent::PeerDisconnected{"lost connection", 9},
         none, {}, {}},
        {"join, guest", 1, message(WireMsg::Join{"Cy", 9}, 0), none, {}, {}},
        {"ping, host", 0, message(WireMsg::Ping{77}, 2), none, {{WireMsg::Pong{77}, 2}}, {}},
        {"ping, guest", 1, message(WireMsg::Ping{77}, 0), none,
         {{WireMsg::Pong{77}, std::nullopt}}, {}},
        {"pong, guest", 1, message(WireMsg::Pong{0}, 0), [](M& m) { m.rtt_ms = 100.0f; }, {},
         {}},
        {"pong from the future, guest", 1, message(WireMsg::Pong{5000}, 0),
         [](M& m) { m.rtt_ms = 0.0f; }, {}, {}},
        {"pong, host", 0, message(WireMsg::Pong{0}, 1), none, {}, {}},
        {"input, host", 0, message(WireMsg::Input{10, 1, w}, 1),
         [=](M& m) {
             m.pending[10][1] = w;
             m.last_input_tick[1] = 10;
             m.last_heard[1] = clock::now();
         },
         {}, {}},
        {"input for another player, host", 0, message(WireMsg::Input{10, 2, w}, 1), none, {}, {}},
        {"input from an unmapped peer, host", 0, message(WireMsg::Input{10, 1, w}, 9), none, {},
         {}},
        {"input of a filled tick, guest", 1, message(WireMsg::Input{2, 2, w}, 0),
         [=](M& m) {
             // The tick already holds an input of player 2, and that one stays. The message still
             // counts as a sign of life, so the last input tick and the time last heard move on.
             m.last_input_tick[2] = 2;
             m.last_heard[2] = clock::now();
         },
         {}, {}},
        {"early hash, host", 0, message(WireMsg::StateHash{120, 1, 42}, 1),
         [](M& m) { m.remote_hashes[120] = {{1, 42}}; }, {}, {}},
        {"hash for another player, host", 0, message(WireMsg::StateHash{120, 2, 42}, 1), none,
         {}, {}},
        {"hash of a known tick, mismatch", 0, message(WireMsg::StateHash{60, 1, 6}, 1),
         [](M& m) { m.failure = "Out of step with Ann (tick 60)"; }, {}, {}},
        {"hash of a known tick, match", 0, message(WireMsg::StateHash{60, 1, 5}, 1), none, {},
         {}},
        {"hash of a passed tick", 1, message(WireMsg::StateHash{0, 0, 5}, 0), none, {}, {}},
        {"hash past the horizon", 1, message(WireMsg::StateHash{6000, 0, 5}, 0), none, {}, {}},
        {"player event, guest", 1, message(WireMsg::PlayerEvent{5, "Eve", 300, Kind::Joined}, 0),
         [](M& m) {
             // Player 5 lies beyond the three known names. The list grows to six, which leaves
             // empty names for players 3 and 4.
             m.names.resize(6);
             m.names[5] = "Eve";
             m.events.push_back({300, 5, Kind::Joined});
         },
         {}, {}},
        {"repeated player event renames", 1,
         message(WireMsg::PlayerEvent{2, "Bob", 0, Kind::Joined}, 0),
         [](M& m) { m.names[2] = "Bob"; }, {}, {}},
        {"own Left, guest", 1, message(WireMsg::PlayerEvent{1, "Ann", 90, Kind::Left}, 0),
         [](M& m) {
             // A guest's own Left is filed like any other event and also ends its game, with the
             // same text as a Removed message.
             m.events.push_back({90, 1, Kind::Left});
             m.game_over = "The host removed you from the game.";
         },
         {}, {}},
        {"own Disconnected, guest", 1,
         message(WireMsg::PlayerEvent{1, "Ann", 90, Kind::Disconnected}, 0),
         [](M& m) {
             // Being marked does not end the game: the guest raises `marked_disconnected` and
             // leaves `game_over` unset.
             m.events.push_back({90, 1, Kind::Disconnected});
             m.marked_disconnected = true;
         },
         {}, {}},
        {"player event, host", 0, message(WireMsg::PlayerEvent{1, "X", 90, Kind::Left}, 1), none,
         {}, {}},
        {"removed, guest", 1, message(WireMsg::Removed{}, 0),
         [](M& m) { m.game_over = "The host removed you from the game."; }, {}, {}},
        {"removed, host", 0, message(WireMsg::Removed{}, 1), none, {}, {}},
        {"batch of 12 ending at 11, host", 0, message(WireMsg::InputBatch{1, 11, twelve}, 1),
         filed_0_to_11, {}, {}},
        {"batch of 12 ending at 11, guest", 1, message(WireMsg::InputBatch{2, 11, twelve}, 0),
         [=](M& m) {
             for (std::uint64_t t = 0; t < 12; ++t) m.pending[t].try_emplace(2, w);
             m.last_input_tick[2] = 11;
             m.last_heard[2] = clock::now();
         },
         {}, {}},
        {"batch starting before tick 0", 0, message(WireMsg::InputBatch{1, 10, twelve}, 1), none,
         {}, {}},
        {"empty batch", 0, message(WireMsg::InputBatch{1, 10, {}}, 1), none, {}, {}},
        {"batch of the local player, guest", 1, message(WireMsg::InputBatch{1, 11, twelve}, 0),
         none, {}, {}},
        {"batch for another player, host", 0, message(WireMsg::InputBatch{2, 11, twelve}, 1),
         none, {}, {}},
        {"batch at the end of time", 1,
         message(WireMsg::InputBatch{2, std::numeric_limits<std::uint64_t>::max(), {w, w}}, 0),
         none, {}, {}},
        {"lobby", 1, message(WireMsg::Lobby{{"x"}, 1, {0}}, 0), none, {}, {}},
        {"refused", 1, message(WireMsg::Refused{"no"}, 0), none, {}, {}},
        {"start", 1, message(WireMsg::Start{{"x"}, 1, 4}, 0), none, {}, {}},
        {"input log", 1, message(WireMsg::InputLog{0, {{{1, w}}}}, 0), none, {}, {}},
        {"join state", 1, message(WireMsg::JoinState{}, 0), none, {}, {}},
        {"closing", 0, message(WireMsg::Closing{}, 1), none, {}, {}},
    };
}

TEST_F(Membership_, EveryNetworkEventOnHostAndGuest) {
    // The loop variable is not const because the event is moved out of its row further down. Each
    // row is used once.
    for (EventCase& c : event_cases()) {
        SCOPED_TRACE(c.what);
        Wired peer(c.local, {"Hal", "Ann", "Bo"}, 4,
                   c.local == 0 ? std::vector<net::PeerId>{1, 2} : std::vector<net::PeerId>{});
        Session& s = peer.s();
        // Set before the snapshot, so that the hash rows have something to be compared with.
        s.own_hashes[60] = 5;
        // Reading `sent()` also empties it. What the wiring itself sent is dropped here, so the
        // check below sees just the answer to the event.
        peer.sent();
        const auto muted_before = peer.muted();
        // Moves time away from the session's start, so that Pong{0} gives a round trip of 100 ms
        // and a refreshed `last_heard` differs from an old one. The clock runs on from row to row,
        // yet each row sees the same 100 ms, as a pong's stamp counts from the start of its own
        // session.
        clock_.advance(100ms);
        // The snapshot must be taken before the event is handled; `expect` then turns it into the
        // wanted state.
        Membership want = Membership::of(s);
        c.expect(want);
        s.handle_net_event(std::move(c.event));
        EXPECT_EQ(Membership::of(s), want);
        EXPECT_EQ(peer.sent(), c.sent);
        std::set<net::PeerId> muted = muted_before;
        muted.insert(c.muted.begin(), c.muted.end());
        EXPECT_EQ(peer.muted(), muted);
    }
}

// A guest that reconnected hears of its old connection's Disconnected before its join state is
// applied; the log already holds its Back after it, so that is no news.
TEST_F(Membership_, AnEarlierDisconnectionFollowedByTheGuestsBackDoesNotMarkIt) {
    using Kind = net::PlayerEventKind;
    Wired peer(1, {"Hal", "Ann", "Bo"}, 4, {});
    Session& s = peer.s();
    s.insert_event(90, 1, Kind::Disconnected);
    s.insert_event(90, 1, Kind::Back);
    // The log already holds this very entry, and a Back after it at the same tick.
    s.handle_net_event(message(WireMsg::PlayerEvent{1, "Ann", 90, Kind::Disconnected}, 0));
    EXPECT_FALSE(s.marked_disconnected);
    // Three Joined entries from the wiring plus the two inserted above: the repeated Disconnected
    // is not filed a second time.
    EXPECT_EQ(s.events.size(), 5u);
    // Marked again later: that is news.
    s.handle_net_event(message(WireMsg::PlayerEvent{1, "Ann", 400, Kind::Disconnected}, 0));
    EXPECT_TRUE(s.marked_disconnected);
}

// The first pong is taken as it is. Each later one moves the value a fifth of the way: after 100
// ms, a pong measuring 100 - 50 = 50 ms gives 100 + (50 - 100) / 5 = 90.
TEST_F(Membership_, PongsAreSmoothed) {
    Wired guest(1, {"Hal", "Ann"}, 4, {});
    clock_.advance(100ms);
    guest.s().handle_net_event(message(WireMsg::Pong{0}, 0));
    EXPECT_EQ(guest.s().rtt_ms, 100.0f);
    guest.s().handle_net_event(message(WireMsg::Pong{50}, 0));
    EXPECT_FLOAT_EQ(*guest.s().rtt_ms, 90.0f);
}

// The host at `tick` with players 0 to 3, peer k playing player k, nothing pending.
Wired host_at(std::uint64_t tick, std::uint64_t delay = 4) {
    Wired host(0, {"Hal", "Ann", "Bo", "Cy"}, delay, {1, 2, 3});
    // The tick is set directly, without stepping there. Clearing `pending` also removes the inputs
    // a new session starts with, so that the first missing input is at `tick` until a test files
    // some.
    host.s().sim.tick = tick;
    host.s().pending.clear();
    host.sent();
    return host;
}

// Files ticks `from` to `to`, both included, straight into the session. As these do not come as
// Input messages, the host treats them as unknown to the guests and sends them on when it marks
// the player.
void file_inputs(Session& s, std::uint8_t player, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t t = from; t <= to; ++t) s.insert_input(t, player, input_of(1));
}

// One marking of player 1 on the host; `want` is the tick its Disconnected must get.
struct MarkCase {
    const char* what;
    std::uint64_t tick;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> inputs;  // ranges filed beforehand
    std::optional<std::uint64_t> back_at;                         // a Back already logged
    std::uint64_t want;
    // The ticks the host sends on to the guests ahead of the event: those it holds that did not
    // come on the player's stream (here: every one filed other than as an Input message).
    std::optional<std::pair<std::uint64_t, std::uint64_t>> resent;
    bool on_stream = false;  // the inputs came as Input messages
};

TEST_F(Membership_, MarkedAtTheFirstMissingInput) {
    // The mark lands on the first tick from the current one on without an input, but not before
    // the player's last Back. Inputs 480 to 500 at tick 480 give 501; at 520 they are all in the
    // past and give 520; a Back at 530 outweighs the 501. Inputs beyond a gap neither move the
    // mark nor are sent on, as with 495 to 500 after the gap at 491.
    const MarkCase cases[] = {
        {"inputs up to 500 at 480", 480, {{480, 500}}, std::nullopt, 501, {{480, 500}}},
        {"inputs up to 500 on the stream", 480, {{480, 500}}, std::nullopt, 501, std::nullopt,
         true},
        {"inputs up to 500 at 520", 520, {{480, 500}}, std::nullopt, 520, std::nullopt},
        {"a Back at 530", 480, {{480, 500}}, 530, 530, std::nullopt},
        {"a gap after 490", 480, {{480, 490}, {495, 500}}, std::nullopt, 491, {{480, 490}}},
        {"no input yet", 480, {}, std::nullopt, 480, std::nullopt},
        {"input far ahead only", 480, {{700, 700}}, std::nullopt, 480, std::nullopt},
    };
    for (const MarkCase& c : cases) {
        SCOPED_TRACE(c.what);
        Wired host = host_at(c.tick);
        Session& s = host.s();
        for (const auto& [from, to] : c.inputs) {
            if (!c.on_stream) {
                file_inputs(s, 1, from, to);
                continue;
            }
            // Sent by peer 1 for its own player, these count as having come on the stream, so no
            // batch goes out ahead of the event.
            for (std::uint64_t t = from; t <= to; ++t)
                s.handle_net_event(message(WireMsg::Input{t, 1, input_of(1)}, 1));
        }
        if (c.back_at) {
            // The Back needs an absence to end. After the pair the latest status is Present again,
            // without which the mark would do nothing.
            s.insert_event(400, 1, Kind::Disconnected);
            s.insert_event(*c.back_at, 1, Kind::Back);
        }
        s.mark_disconnected(1);
        EXPECT_EQ(s.events.back(), (PlayerEventEntry{c.want, 1, Kind::Disconnected}));
        EXPECT_EQ(host.muted(), (std::set<net::PeerId>{1}));
        std::vector<Sent> want;
        if (c.resent) {
            const auto [first, last] = *c.resent;
            // Both ends count: 480 to 500 makes 500 - 480 + 1 = 21 inputs, and the batch carries
            // the last tick, 500.
            const std::vector<TickInput> held(last - first + 1, input_of(1));
            want.push_back({WireMsg::InputBatch{1, last, held}, std::nullopt});
        }
        // The event must follow the batch. Guests play the player up to the tick before the mark
        // and need its inputs for that.
        want.push_back({WireMsg::PlayerEvent{1, "Ann", c.want, Kind::Disconnected}, std::nullopt});
        EXPECT_EQ(host.sent(), want);
    }
}

TEST_F(Membership_, MarkingTheLocalOrAnAbsentPlayerDoesNothing) {
    Wired host = host_at(100);
    Session& s = host.s();
    // Players 2 and 3 are already absent, 0 is the local player and 9 does not exist. Inserting
    // entries directly sends nothing, so `sent()` below shows the marks alone.
    s.insert_event(50, 2, Kind::Disconnected);
    s.insert_event(60, 3, Kind::Left);
    const Membership before = Membership::of(s);
    for (const std::uint8_t player : {0, 2, 3, 9}) s.mark_disconnected(player);
    EXPECT_EQ(Membership::of(s), before);
    EXPECT_TRUE(host.sent().empty());
    EXPECT_TRUE(host.muted().empty());
}

// Marking first takes in what has arrived but was not handled yet. Inputs are filed at once, since
// they can move the mark; other events wait in `deferred`.
TEST_F(Membership_, WhatTheMarkDrainsIsFiledOrDeferred) {
    Wired host = host_at(480);
    Session& s = host.s();
    file_inputs(s, 1, 480, 490);
    // `arrive` merely queues an event. Nothing is handled until `mark_disconnected` drains the
    // queue.
    host.arrive(message(WireMsg::Input{491, 1, input_of(1)}, 1));
    host.arrive(message(WireMsg::Join{"Dee", 9}, 3));
    host.arrive(message(WireMsg::Input{492, 1, input_of(1)}, 1));
    host.arrive(message(WireMsg::Input{493, 1, input_of(1)}, 2));  // not peer 2's player
    host.arrive(NetEvent::PeerDisconnected{"lost connection", 2});
    s.mark_disconnected(1);
    // The drained inputs count: the first missing one is 493.
    EXPECT_EQ(s.events.back(), (PlayerEventEntry{493, 1, Kind::Disconnected}));
    EXPECT_TRUE(s.pending.at(492).contains(1));
    // Peer 2 may not send for player 1. Had its input been filed, the mark would have landed on
    // 494.
    EXPECT_FALSE(s.pending.contains(493));
    // The deferred events keep the order of their arrival. The refused input is dropped and not
    // kept among them.
    const std::vector<NetEvent> deferred = {
        message(WireMsg::Join{"Dee", 9}, 3), NetEvent::PeerDisconnected{"lost connection", 2}};
    EXPECT_EQ(s.deferred, deferred);
}

// The network layer relays a batch to the guests as it hands it over, so a guest may step with
// it: the mark must count it too, or the host disconnects the player at a tick the guests play.
TEST_F(Membership_, ABatchTheMarkDrainsCountsLikeItsInputs) {
    Wired host = host_at(480);
    Session& s = host.s();
    file_inputs(s, 1, 480, 490);
    const std::vector<TickInput> five(5, input_of(1));
    // Five inputs ending at 495 cover 491 to 495 and join up with the filed 490, so the first
    // missing tick is 496. The batch from peer 2 would have carried on to 499, but it is not that
    // peer's player.
    host.arrive(message(WireMsg::InputBatch{1, 495, five}, 1));
    host.arrive(message(WireMsg::InputBatch{1, 499, five}, 2));  // not peer 2's player
    s.mark_disconnected(1);
    EXPECT_EQ(s.events.back(), (PlayerEventEntry{496, 1, Kind::Disconnected}));
    EXPECT_TRUE(s.pending.at(495).contains(1));
    EXPECT_FALSE(s.pending.contains(496));
    EXPECT_TRUE(s.deferred.empty());
}

// Cy is marked at tick 50 here; its own world went on without that, so its hash of tick 60
// describes another game and is not compared. Bo's still is, before or after the host's own.
TEST_F(Membership_, OnlyHashesOfPlayersPresentAtTheirTickAreCompared) {
    struct HashCase {
        const char* what;
        std::uint8_t player;
        // An early hash has to wait until the host has its own, so the check of who was present
        // must hold on that path too.
        bool early;  // arrives before the host has hashed tick 60
        bool reported;
    };
    const HashCase cases[] = {
        {"absent, after the own hash", 3, false, false},
        {"absent, early", 3, true, false},
        {"present, after the own hash", 2, false, true},
        {"present, early", 2, true, true},
    };
    for (const HashCase& c : cases) {
        SCOPED_TRACE(c.what);
        Wired host(0, {"Hal", "Ann", "Bo", "Cy"}, 4, {1, 2, 3});
        Session& s = host.s();
        s.insert_event(50, 3, Kind::Disconnected);
        // Inputs start at tick 4 because a session with delay 4 begins with the ticks before that
        // filled. Cy's end at 49: from tick 50 on it is disconnected and the host steps without
        // it.
        for (const std::uint8_t p : {1, 2}) file_inputs(s, p, 4, 59);
        file_inputs(s, 3, 4, 49);
        LocalControls controls;
        // The host needs its own inputs up to 59 as well, or it could not step to tick 60.
        s.record_local_input(59, controls);
        const auto hash_from = [&] {
            s.handle_net_event(message(WireMsg::StateHash{60, c.player, 1}, c.player));
        };
        if (c.early) hash_from();
        while (s.current_tick() < 60) ASSERT_TRUE(s.step());
        ASSERT_TRUE(s.own_hashes.contains(60));
        // The peers claim the hash 1. If the host's own were 1 too, a comparison would pass
        // unnoticed and the test would show nothing.
        ASSERT_NE(s.own_hashes.at(60), 1u);
        if (!c.early) hash_from();
        EXPECT_EQ(s.failure.has_value(), c.reported);
    }
}

// One call of `remove_player` at tick 1000 with a delay of 6, after `prepare` has altered the
// session.
struct RemoveCase {
    const char* what;
    std::uint8_t local;
    std::uint8_t player;
    std::function<void(Session&)> prepare;
    std::vector<Sent> sent;              // empty: nothing at all
    std::optional<std::uint64_t> left;  // the Left's tick, none when nothing is scheduled
};

TEST_F(Membership_, Removals) {
    using PE = WireMsg::PlayerEvent;
    const auto nothing = [](Session&) {};
    // With a delay of 6 the Left is scheduled 48 ticks ahead, at 1048, but not before the player's
    // last entry: a Back at 1100 puts both Disconnected and Left at 1100, and a Disconnected at
    // 1070 puts the Left there. A player already disconnected gets no second Disconnected, and
    // Removed is sent only while its connection is still mapped.
    const RemoveCase cases[] = {
        {"connected player", 0, 1, nothing,
         {{WireMsg::Removed{}, 1},
          {PE{1, "Ann", 1000, Kind::Disconnected}, std::nullopt},
          {PE{1, "Ann", 1048, Kind::Left}, std::nullopt}},
         1048},
        {"after its later Back", 0, 1,
         [](Session& s) {
             s.insert_event(900, 1, Kind::Disconnected);
             s.insert_event(1100, 1, Kind::Back);
         },
         {{WireMsg::Removed{}, 1},
          {PE{1, "Ann", 1100, Kind::Disconnected}, std::nullopt},
          {PE{1, "Ann", 1100, Kind::Left}, std::nullopt}},
         1100},
        {"disconnected, connection gone", 0, 1,
         [](Session& s) {
             s.insert_event(1070, 1, Kind::Disconnected);
             s.peer_players.erase(1);
         },
         {{PE{1, "Ann", 1070, Kind::Left}, std::nullopt}}, 1070},
        {"on a guest", 1, 2, nothing, {}, std::nullopt},
        {"the host", 0, 0, nothing, {}, std::nullopt},
        {"a gone player", 0, 1, [](Session& s) { s.insert_event(10, 1, Kind::Left); }, {},
         std::nullopt},
        {"no such player", 0, 9, nothing, {}, std::nullopt},
    };
    for (const RemoveCase& c : cases) {
        SCOPED_TRACE(c.what);
        Wired peer(c.local, {"Hal", "Ann", "Bo", "Cy"}, 6,
                   c.local == 0 ? std::vector<net::PeerId>{1, 2, 3} : std::vector<net::PeerId>{});
        Session& s = peer.s();
        s.sim.tick = 1000;
        // Without pending inputs the first missing one is at the current tick, which puts the
        // plain case's Disconnected at 1000.
        s.pending.clear();
        c.prepare(s);
        peer.sent();
        const Membership before = Membership::of(s);
        s.remove_player(c.player);
        EXPECT_EQ(peer.sent(), c.sent);
        // On a guest, and for the host, a gone or an unknown player, the call must change nothing
        // and send nothing.
        if (!c.left) {
            EXPECT_EQ(Membership::of(s), before);
            continue;
        }
        EXPECT_EQ(s.events.back(), (PlayerEventEntry{*c.left, c.player, Kind::Left}));
        // The map is keyed by peer, which works here because peer k plays player k. Removal takes
        // the connection out of it.
        EXPECT_FALSE(s.peer_players.contains(c.player));
        EXPECT_EQ(s.latest_status(c.player), PlayerStatus::Gone);
    }
}

// The mark mutes the connection but leaves it mapped, so the removal can still address Removed to
// it. The Disconnected is not repeated, as the player is already marked.
TEST_F(Membership_, RemovingAMarkedPlayerStillTellsItsMutedConnection) {
    Wired host = host_at(1000, 6);
    host.s().mark_disconnected(2);
    // Drops the mark's own messages, so that just those of the removal are compared.
    host.sent();
    host.s().remove_player(2);
    const std::vector<Sent> want = {
        {WireMsg::Removed{}, 2},
        {WireMsg::PlayerEvent{2, "Bo", 1048, Kind::Left}, std::nullopt}};
    EXPECT_EQ(host.sent(), want);
    EXPECT_EQ(host.muted(), (std::set<net::PeerId>{2}));
}

TEST_F(Membership_, TheWatchdogMarksAfterMoreThanThreeSeconds) {
    Wired host = host_at(200);
    Session& s = host.s();
    // The host's own input is filed too, so that players 1 and 3 alone hold up tick 200.
    s.pending[200][0] = TickInput{};
    s.pending[200][2] = TickInput{};  // player 2 is in time; 1 and 3 are not
    // The first call that finds the tick incomplete only starts the timer. Marking takes a later
    // call, and exactly 3 s is not yet enough.
    s.drop_stalled_players();
    ASSERT_TRUE(s.stall_since);
    clock_.advance(3s);
    s.drop_stalled_players();
    EXPECT_EQ(s.latest_status(1), PlayerStatus::Present);
    EXPECT_TRUE(s.stall_since);

    clock_.advance(1ms);
    s.drop_stalled_players();
    EXPECT_EQ(s.latest_status(1), PlayerStatus::Disconnected);
    EXPECT_EQ(s.latest_status(2), PlayerStatus::Present);
    EXPECT_EQ(s.latest_status(3), PlayerStatus::Disconnected);
    EXPECT_EQ(host.muted(), (std::set<net::PeerId>{1, 3}));
    const std::vector<Sent> want = {
        {WireMsg::PlayerEvent{1, "Ann", 200, Kind::Disconnected}, std::nullopt},
        {WireMsg::PlayerEvent{3, "Cy", 200, Kind::Disconnected}, std::nullopt}};
    EXPECT_EQ(host.sent(), want);
    // Marking ends the stall and clears the timer, which is why the next player found missing gets
    // the full time.
    EXPECT_FALSE(s.stall_since);

    // Timed anew: the same tick waits another 3 s before anyone else is marked.
    s.pending[200].erase(2);
    s.drop_stalled_players();
    clock_.advance(3s);
    s.drop_stalled_players();
    EXPECT_EQ(s.latest_status(2), PlayerStatus::Present);
    clock_.advance(1ms);
    s.drop_stalled_players();
    EXPECT_EQ(s.latest_status(2), PlayerStatus::Disconnected);
}

TEST_F(Membership_, TheWatchdogRestartsOnANewTickAndWatchesOnlyTheHost) {
    Wired host = host_at(200);
    host.s().drop_stalled_players();
    clock_.advance(2s);
    // The timer belongs to one tick. Over 4 s pass in two halves of 2 s, one on tick 200 and one
    // on 201, so neither reaches the limit.
    host.s().sim.tick = 201;
    host.s().drop_stalled_players();
    EXPECT_EQ(host.s().stall_since, (StallStart{201, clock::now()}));
    clock_.advance(2s);
    host.s().drop_stalled_players();
    EXPECT_EQ(host.s().latest_status(1), PlayerStatus::Present);

    Wired guest(1, {"Hal", "Ann"}, 4, {});
    guest.s().sim.tick = 200;
    guest.s().pending.clear();
    // The calls come 4 s apart, each gap longer than the limit, with no input at all pending. A
    // guest still starts no timer and marks nobody.
    for (int i = 0; i < 3; ++i) {
        guest.s().drop_stalled_players();
        clock_.advance(4s);
    }
    EXPECT_FALSE(guest.s().stall_since);
    EXPECT_EQ(guest.s().latest_status(0), PlayerStatus::Present);
}

// The host's stream lags its datagrams: its batches reach Ann for ticks past a Left that is still
// on the way. Ann steps on the batches only as far as no event can still be coming, and ends
// where a guest that heard everything in order ends.
TEST_F(Membership_, AGuestStepsOnDatagramsOnlyWhereNoEventCanStillBeOnTheStream) {
    constexpr std::uint64_t kLastStreamTick = 99;
    constexpr std::uint64_t kLeftTick = 150;  // 3 x delay + kLeaveLeadTicks past 100 at least
    // Ticks 100 to 199 are the ones the datagrams bring ahead of the stream, with the Left in
    // their midst.
    constexpr std::uint64_t kEnd = 200;
    std::vector<WireMsg> early;  // on the stream before the Left
    for (std::uint64_t t = 4; t <= kLastStreamTick; ++t) {
        early.push_back(WireMsg::Input{t, 0, testing::walk_input()});
        early.push_back(WireMsg::Input{t, 2, testing::walk_input()});
    }
    // From tick 100 on Cy's inputs are no longer needed, so nothing but the missing Left should
    // hold the guest back.
    early.push_back(WireMsg::PlayerEvent{2, "Cy", kLastStreamTick + 1, Kind::Disconnected});
    // The Left comes ahead of the host's inputs for 100 and later, as it does on the stream.
    // Hearing those inputs first would tell the guest that no earlier event is still due.
    std::vector<WireMsg> late{WireMsg::PlayerEvent{2, "Cy", kLeftTick, Kind::Left}};
    for (std::uint64_t t = kLastStreamTick + 1; t < kEnd; ++t)
        late.push_back(WireMsg::Input{t, 0, testing::walk_input()});
    // 200 - 1 - 99 = 100 inputs, ending at tick 199 and so starting at 100, right after the last
    // tick on the stream.
    const WireMsg batch = WireMsg::InputBatch{
        0, kEnd - 1,
        std::vector<TickInput>(kEnd - 1 - kLastStreamTick, testing::walk_input())};

    auto hear = [](Session& s, const std::vector<WireMsg>& msgs) {
        // Cloned because handling consumes the message, while the same lists are played to both
        // guests.
        for (const WireMsg& m : msgs) s.handle_net_event(message(m.clone(), 0));
    };
    // Files the guest's own idle input up to the last tick, then steps until a step is refused.
    // The count merely bounds the loop; the stepping happens in its condition.
    auto step_all = [](Session& s) {
        LocalControls idle;
        s.record_local_input(kEnd - 1, idle);
        for (std::uint64_t i = 0; i < kEnd && s.step(); ++i) {
        }
    };
    Wired in_order(1, {"Hal", "Ann", "Cy"}, 4, {});
    hear(in_order.s(), early);
    hear(in_order.s(), late);
    // All the batch's ticks are already filed by now, so it adds nothing; it is heard so that both
    // guests get the same messages in a different order.
    hear(in_order.s(), {batch});
    step_all(in_order.s());
    ASSERT_EQ(in_order.s().current_tick(), kEnd);
    EXPECT_FALSE(in_order.s().sim.avatars.contains(2));

    Wired lagging(1, {"Hal", "Ann", "Cy"}, 4, {});
    hear(lagging.s(), early);
    hear(lagging.s(), {batch});
    step_all(lagging.s());
    // Inputs up to 199 are at hand, yet the guest stops kStreamLeadTicks past the host's last tick
    // on the stream, 99. Going on past 150 without the Left would leave Cy's avatar in a world
    // where the host has removed it.
    EXPECT_EQ(lagging.s().current_tick(), kLastStreamTick + kStreamLeadTicks);
    hear(lagging.s(), late);
    step_all(lagging.s());
    ASSERT_EQ(lagging.s().current_tick(), kEnd);
    EXPECT_FALSE(lagging.s().sim.avatars.contains(2));
    // Equal hashes show that stepping early on the batch and pausing for the stream left no trace
    // in the world.
    EXPECT_EQ(lagging.s().sim.state_hash(), in_order.s().sim.state_hash());
}

}  // namespace
}  // namespace veltrock::session
