// Joins during a game on one session: the host's answer to a Join, the chunks and the join state,
// the catch-up target and the joiner's session.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/session/clock.h"
#include "client/session/session.h"
#include "client/session/tests/session_test_support.h"
#include "client/session/tests/wired_session.h"
#include "tests/hang_bound.h"

namespace veltrock::session {
namespace {

using net::NetEvent;
using net::WireMsg;
using testing::message;
using testing::Sent;
using testing::Wired;
using Kind = PlayerEventKind;
using namespace std::chrono_literals;

class Join_ : public testing::PlaygroundTest {
  protected:
    clock::FakeClock clock_;
};

TEST(PlayerName, TrimmedCutAndDefaulted) {
    EXPECT_EQ(player_name("  ann \t"), "ann");
    EXPECT_EQ(player_name("abcdefghijklmnopqrst"), "abcdefghijklmnop");
    EXPECT_EQ(player_name("ééééééééééééééééééé"), "éééééééééééééééé");  // code points
    EXPECT_EQ(player_name("   "), "Player");
    EXPECT_EQ(player_name("\u3000x\u00a0"), "x");  // Unicode spaces
    EXPECT_EQ(player_name("a\xff"), "a\xef\xbf\xbd");  // invalid bytes replaced
}

// The host at tick 1000 with delay 6: Hal (0), ann (1, disconnected), Bo (2, present, heard 1 s
// ago), Cy (3, gone), Dee (4, present, silent 1.6 s); peers 1 to 4 play 1 to 4; peer 1 is gone.
Wired host_with_slots() {
    Wired host(0, {"Hal", "ann", "Bo", "Cy", "Dee"}, 6, {1, 2, 3, 4});
    Session& s = host.s();
    s.sim.tick = 1000;
    s.pending.clear();
    s.insert_event(900, 1, Kind::Disconnected);
    s.peer_players.erase(1);
    s.insert_event(500, 3, Kind::Left);
    s.peer_players.erase(3);
    s.last_heard[4] = clock::now();
    clock::advance(600ms);
    s.last_heard[2] = clock::now();
    clock::advance(1000ms);
    host.sent();
    return host;
}

struct JoinCase {
    const char* what;
    std::string name;
    std::uint32_t version;
    net::PeerId from;
    std::function<void(Session&)> prepare;
    // Expected: the id taken (none: refused or ignored), its new entry, the notice.
    std::optional<std::uint8_t> id;
    std::optional<PlayerEventEntry> entry;
    std::string notice;
    std::optional<std::string> refused;
    std::set<net::PeerId> muted;
};

TEST_F(Join_, TheHostsAnswer) {
    const auto nothing = [](Session&) {};
    const char* version_text =
        "Your game is a different version from the host's. Update to the same download.";
    const JoinCase cases[] = {
        {"version 8", "Eve", 8, 7, nothing, {}, {}, "", version_text, {}},
        {"version 10", "ann", 10, 7, nothing, {}, {}, "", version_text, {}},
        {"a new player", "Eve", 9, 7, nothing, 5, PlayerEventEntry{1168, 5, Kind::Joined},
         "Eve is joining...", {}, {}},
        {"spaces and capitals take a disconnected slot", "  ANN ", 9, 7, nothing, 1,
         PlayerEventEntry{1168, 1, Kind::Back}, "ANN is reconnecting...", {}, {}},
        {"a return after a later entry", "ann", 9, 7,
         [](Session& s) { s.insert_event(1200, 1, Kind::Disconnected); }, 1,
         PlayerEventEntry{1200, 1, Kind::Back}, "ann is reconnecting...", {}, {}},
        {"a present player heard 1 s ago", "bo", 9, 7, nothing, 5,
         PlayerEventEntry{1168, 5, Kind::Joined}, "bo is joining...", {}, {}},
        {"a present player silent 1.6 s", "DEE", 9, 7, nothing, 4,
         PlayerEventEntry{1168, 4, Kind::Back}, "DEE is reconnecting...", {}, {4}},
        {"a present player never heard", "dee", 9, 7,
         [](Session& s) { s.last_heard.erase(4); }, 4, PlayerEventEntry{1168, 4, Kind::Back},
         "dee is reconnecting...", {}, {4}},
        {"a scheduled return", "ann", 9, 7,
         [](Session& s) { s.insert_event(1100, 1, Kind::Back); }, 5,
         PlayerEventEntry{1168, 5, Kind::Joined}, "ann is joining...", {}, {}},
        {"a gone slot", "Cy", 9, 7, nothing, 5, PlayerEventEntry{1168, 5, Kind::Joined},
         "Cy is joining...", {}, {}},
        {"too long a name", "Evelynnnnnnnnnnnnnnn", 9, 7, nothing, 5,
         PlayerEventEntry{1168, 5, Kind::Joined}, "Evelynnnnnnnnnnn is joining...", {}, {}},
        {"a blank name", "   ", 9, 7, nothing, 5, PlayerEventEntry{1168, 5, Kind::Joined},
         "Player is joining...", {}, {}},
        {"a full game, new", "Eve", 9, 7,
         [](Session& s) {
             for (std::uint8_t id = 5; id < 11; ++id) s.insert_event(1100, id, Kind::Joined);
         },
         {}, {}, "", "That game is full.", {}},
        {"a full game, returning", "ann", 9, 7,
         [](Session& s) {
             for (std::uint8_t id = 5; id < 11; ++id) s.insert_event(1100, id, Kind::Joined);
         },
         1, PlayerEventEntry{1168, 1, Kind::Back}, "ann is reconnecting...", {}, {}},
        {"a hundred names", "Eve", 9, 7, [](Session& s) { s.names.resize(100); }, {}, {}, "",
         "That game is full.", {}},
        {"a Join from a peer that plays", "Eve", 9, 2, nothing, {}, {}, "", {}, {}},
    };
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(c.what);
        Wired host = host_with_slots();
        Session& s = host.s();
        c.prepare(s);
        const std::vector<PlayerEventEntry> events_before = s.events;
        const auto peers_before = s.peer_players;
        s.handle_net_event(message(WireMsg::Join{c.name, c.version}, c.from));
        const std::vector<Sent> sent = host.sent();
        EXPECT_EQ(host.muted(), c.muted);
        if (!c.id) {
            EXPECT_EQ(s.events, events_before);
            EXPECT_EQ(s.peer_players, peers_before);
            EXPECT_TRUE(s.notices.empty());
            if (c.refused) {
                EXPECT_EQ(sent, (std::vector<Sent>{{WireMsg::Refused{*c.refused}, c.from}}));
            } else {
                EXPECT_TRUE(sent.empty());
            }
            continue;
        }
        EXPECT_EQ(s.events.back().player, c.entry->player);
        EXPECT_NE(std::find(s.events.begin(), s.events.end(), *c.entry), s.events.end());
        EXPECT_EQ(s.latest_status(*c.id), PlayerStatus::Present);
        EXPECT_EQ(s.notices, (std::vector<std::string>{c.notice}));
        EXPECT_EQ(s.peer_players.at(c.from), *c.id);
        EXPECT_EQ(host.bindings().at(c.from), *c.id);
        for (const auto& [peer, player] : s.peer_players) {
            if (peer != c.from) {
                EXPECT_NE(player, *c.id);
            }
        }
        // The events broadcast, then the join state to the joiner (the log is empty: no chunk).
        ASSERT_FALSE(sent.empty());
        const auto* js = sent.back().msg.get_if<WireMsg::JoinState>();
        ASSERT_TRUE(js);
        EXPECT_EQ(sent.back().to, c.from);
        EXPECT_EQ(js->your_id, *c.id);
        EXPECT_EQ(js->join_tick, c.entry->tick);
        EXPECT_EQ(js->current_tick, 1000u);
        EXPECT_EQ(js->input_delay, 6);
        EXPECT_EQ(js->events, s.events);
        EXPECT_EQ(js->names, s.names);
        const auto* pe = sent[sent.size() - 2].msg.get_if<WireMsg::PlayerEvent>();
        ASSERT_TRUE(pe);
        EXPECT_EQ(pe->tick, c.entry->tick);
        EXPECT_EQ(pe->kind, c.entry->kind);
    }
}

TEST_F(Join_, TheLogGoesInChunksThenTheJoinState) {
    Wired host(0, {"Hal", "Ann"}, 4, {1});
    Session& s = host.s();
    for (std::uint64_t t = 0; t < 4500; ++t) {
        TickInput in;
        in.yaw = static_cast<std::uint16_t>(t);
        s.input_log.push_back({{0, in}, {1, in}});
    }
    s.sim.tick = 4500;
    s.pending.clear();
    s.pending[4500][1] = TickInput{};
    // The pump stamped 4500 and 4501 for the host; the frame has not taken them yet.
    s.pump.emplace();
    TickInput stamped;
    stamped.forward = 1;
    s.pump->record->shared.stamped = {{4500, stamped}, {4501, stamped}};
    s.pump->record->shared.next_tick = 4502;
    host.sent();

    s.handle_net_event(message(WireMsg::Join{"Eve", 9}, 5));
    const std::vector<Sent> sent = host.sent();
    ASSERT_EQ(sent.size(), 5u);  // the Joined, three chunks, the join state
    EXPECT_TRUE(sent[0].msg.is<WireMsg::PlayerEvent>());
    const std::uint64_t starts[] = {0, 2000, 4000};
    const std::size_t sizes[] = {2000, 2000, 500};
    for (int k = 0; k < 3; ++k) {
        const auto* chunk = sent[1 + k].msg.get_if<WireMsg::InputLog>();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(sent[1 + k].to, 5);
        EXPECT_EQ(chunk->start_tick, starts[k]);
        ASSERT_EQ(chunk->ticks.size(), sizes[k]);
        EXPECT_EQ(chunk->ticks.front(), s.input_log[starts[k]]);
        EXPECT_EQ(chunk->ticks.back(), s.input_log[starts[k] + sizes[k] - 1]);
        EXPECT_LT(net::encode_wire_msg(sent[1 + k].msg).size(), 0x100000u);
    }
    const auto* js = sent[4].msg.get_if<WireMsg::JoinState>();
    ASSERT_TRUE(js);
    EXPECT_EQ(js->your_id, 2);
    // Counted from the first tick the pump has not stamped yet.
    EXPECT_EQ(js->join_tick, 4502u + 12 + 150);
    const std::vector<net::PendingTick> pending = {
        {4500, {{0, stamped}, {1, TickInput{}}}}, {4501, {{0, stamped}}}};
    EXPECT_EQ(js->pending, pending);
    EXPECT_EQ(s.next_local_tick, 4502u);
    EXPECT_TRUE(s.pump->record->shared.stamped.empty());
}

TEST_F(Join_, CatchUpTarget) {
    Session s = Session::create(std::nullopt, 1, {"Hal", "Ann"}, 8, {});
    s.catch_up_floor = 4990;
    EXPECT_EQ(s.catch_up_target(), 4990u);
    s.last_input_tick[0] = 4;
    EXPECT_EQ(s.catch_up_target(), 4990u);
    s.last_input_tick[2] = 5000;
    EXPECT_EQ(s.catch_up_target(), 4992u);
    s.catch_up_floor = 0;
    s.last_input_tick = {{0, 4}};
    EXPECT_EQ(s.catch_up_target(), 0u);
}

TEST_F(Join_, TheJoinersSession) {
    auto [commands, command_queue] = net::make_queue<net::NetCommand>();
    auto [events, event_queue] = net::make_queue<NetEvent>();
    auto rules = std::make_shared<net::PeerRules>();
    TickInput a, b, c;
    a.forward = 1;
    b.right = 1;
    c.yaw = 7;
    WireMsg::JoinState state;
    state.names = {"Hal", "Ann", "Eve"};
    state.events = {{0, 0, Kind::Joined}, {0, 1, Kind::Joined}, {300, 2, Kind::Joined}};
    state.your_id = 2;
    state.input_delay = 4;
    state.join_tick = 300;
    state.current_tick = 140;
    state.pending = {{140, {{0, c}}}, {141, {{0, c}, {1, c}}}};
    std::vector<std::vector<net::PlayerInput>> inputs(141);
    inputs[0] = {{0, a}, {1, a}};
    inputs[140] = {{0, b}, {1, b}};
    const std::vector<NetEvent> kept = {
        message(WireMsg::PlayerEvent{2, "Eve", 300, Kind::Joined}, 0),  // already in the log
        message(WireMsg::Input{140, 1, a}, 0),                           // its tick is filed
        message(WireMsg::Input{142, 1, a}, 0),
        message(WireMsg::PlayerEvent{1, "Ann", 320, Kind::Disconnected}, 0)};

    Session s = Session::join_in_progress(
        net::NetHandle::over_queues(commands, std::move(event_queue), rules), state, inputs, kept,
        JoinerPump::Later);
    EXPECT_TRUE(s.net);
    EXPECT_EQ(s.local_player, 2);
    EXPECT_EQ(s.names, state.names);
    EXPECT_EQ(s.input_delay, 4u);
    const std::vector<PlayerEventEntry> log = {{0, 0, Kind::Joined},
                                               {0, 1, Kind::Joined},
                                               {300, 2, Kind::Joined},
                                               {320, 1, Kind::Disconnected}};
    EXPECT_EQ(s.events, log);
    EXPECT_EQ(s.current_tick(), 0u);
    EXPECT_TRUE(s.sim.avatars.empty());  // the step of tick 0 adds the first players
    EXPECT_EQ(s.pending.at(0), (std::map<std::uint8_t, TickInput>{{0, a}, {1, a}}));
    EXPECT_EQ(s.pending.at(140), (std::map<std::uint8_t, TickInput>{{0, c}, {1, b}}));
    EXPECT_EQ(s.pending.at(141), (std::map<std::uint8_t, TickInput>{{0, c}, {1, c}}));
    EXPECT_EQ(s.pending.at(142), (std::map<std::uint8_t, TickInput>{{1, a}}));
    EXPECT_FALSE(s.pending.contains(1));
    EXPECT_EQ(s.next_local_tick, 300u);
    EXPECT_EQ(s.catch_up_floor, 140u);
    EXPECT_TRUE(s.catching_up);
    EXPECT_EQ(s.last_input_tick.at(1), 142u);
    EXPECT_EQ(s.catch_up_target(), 140u);
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.sim.avatars.size(), 2u);
    EXPECT_TRUE(s.notices.empty());
}

// Eve (player 2, input delay 4) joins at `join_tick` the game of Hal and Ann at `current_tick`.
WireMsg::JoinState eve_joins(std::uint64_t current_tick, std::uint64_t join_tick) {
    WireMsg::JoinState state;
    state.names = {"Hal", "Ann", "Eve"};
    state.events = {{0, 0, Kind::Joined}, {0, 1, Kind::Joined}, {join_tick, 2, Kind::Joined}};
    state.your_id = 2;
    state.input_delay = 4;
    state.join_tick = join_tick;
    state.current_tick = current_tick;
    return state;
}

// While it catches up from tick 0 a joiner keeps the live inputs of the host and the others; an
// input far past the host's newest does not lift the bound.
TEST_F(Join_, TheBoundOnAJoiner) {
    const WireMsg::JoinState state = eve_joins(5000, 5200);
    Session s = Session::join_in_progress(net::NetHandle{}, state, {}, {}, JoinerPump::Later);
    s.handle_net_event(message(WireMsg::Input{5004, 0, TickInput{}}, 0));
    s.handle_net_event(message(WireMsg::Input{5003, 1, TickInput{}}, 0));
    EXPECT_TRUE(s.pending.at(5004).contains(0));
    EXPECT_TRUE(s.pending.at(5003).contains(1));
    s.handle_net_event(message(WireMsg::Input{5500, 1, TickInput{}}, 0));
    s.handle_net_event(message(WireMsg::Input{6200, 1, TickInput{}}, 0));  // past 5500 + 600
    EXPECT_TRUE(s.pending.contains(5500));
    EXPECT_FALSE(s.pending.contains(6200));
    EXPECT_EQ(s.remote_reference_tick(), 5004u);
}

// A loaded host's stamped inputs run far past its own tick (its pump keeps the wall clock, its
// steps fall behind): the joiner measures from the host's newest input in the join state, so the
// host's live inputs are kept, not dropped as out of bounds until it takes the host as lost.
TEST_F(Join_, AJoinerKeepsTheLiveInputsOfAHostWhoseStampsRunFarPastItsTick) {
    WireMsg::JoinState state = eve_joins(5000, 5150);
    state.pending = {{5000, {{0, TickInput{}}, {1, TickInput{}}}}, {5700, {{0, TickInput{}}}}};
    Session s = Session::join_in_progress(net::NetHandle{}, state, {}, {}, JoinerPump::Later);
    EXPECT_EQ(s.remote_reference_tick(), 5700u);
    s.handle_net_event(message(WireMsg::Input{5701, 0, TickInput{}}, 0));
    s.handle_net_event(message(WireMsg::Input{5650, 1, TickInput{}}, 0));
    EXPECT_TRUE(s.pending.contains(5701) && s.pending.at(5701).contains(0));
    EXPECT_TRUE(s.pending.contains(5650) && s.pending.at(5650).contains(1));
    EXPECT_TRUE(s.last_heard.contains(0));
}

// On the real clock: the joiner's pump runs from its construction on, before any frame.
class JoinerPumpTest : public testing::PlaygroundTest {};

// The joiner's first inputs go out with no frame run yet (its world may still be building): from
// the join tick on, look only, the pump's clock on the host's tick of the join state.
TEST_F(JoinerPumpTest, StampsFromTheJoinTickBeforeAnyFrame) {
    auto [commands, command_queue] = net::make_queue<net::NetCommand>();
    auto [events, event_queue] = net::make_queue<NetEvent>();
    WireMsg::JoinState state;
    state.names = {"Hal", "Eve"};
    state.events = {{0, 0, Kind::Joined}, {5002, 1, Kind::Joined}};
    state.your_id = 1;
    state.input_delay = 4;
    state.join_tick = 5002;
    state.current_tick = 5000;
    Session s =
        Session::join_in_progress(net::NetHandle::over_queues(commands, std::move(event_queue),
                                                              std::make_shared<net::PeerRules>()),
                                  state, {}, {});
    ASSERT_TRUE(s.pump.has_value());
    std::vector<net::NetCommand> sent;
    veltrock::testing::eventually(
        [&] {
            for (net::NetCommand& c : command_queue.drain()) sent.push_back(std::move(c));
            return !sent.empty();
        },
        10s, 1ms);
    ASSERT_FALSE(sent.empty());
    const auto* first = sent.front().msg.get_if<WireMsg::Input>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->tick, 5002u);
    EXPECT_EQ(first->player, 1);
    EXPECT_EQ(first->input, TickInput{});
    EXPECT_FALSE(sent.front().unreliable);
    std::lock_guard lock(s.pump->record->mu);
    EXPECT_TRUE(s.pump->record->shared.catching_up);
    EXPECT_GE(s.pump->record->shared.clock, 5000.0);
    EXPECT_FALSE(s.pending.contains(5002));  // the first frame takes the stamps
}

}  // namespace
}  // namespace veltrock::session
