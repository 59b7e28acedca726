// The lobby over a scripted network end: the guest's states and messages, the host's join
// checks, pings and list, the automatic start, and the join log's bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "client/menus/menu.h"
#include "client/menus/tests/lobby_wire.h"
#include "client/menus/tests/menu_driver.h"
#include "client/session/launch_options.h"
#include "client/session/session.h"

namespace veltrock::menu {
namespace {

using net::NetEvent;
using net::WireMsg;
using testing::LobbyWire;
using testing::MenuDriver;

// One sixtieth of a second, rounded up to whole nanoseconds. The pong test puts this step back
// after a one-second step, so that it can work out the next frame's clock in advance.
constexpr auto kFrame = std::chrono::nanoseconds(16'666'667);

// A menu holding a scripted role: a guest joining with code "abc" as "Bo", or the host "Ana"
// of a fresh lobby.
struct Lobby {
    // Opens the role by the path a player takes: the fields are filled, the page is drawn once so
    // that its button exists, then the button is clicked. The factory has to be set before the
    // click, because the click starts the role. The factory captures `this`, so a Lobby must stay
    // where it was built.
    explicit Lobby(bool host) {
        MenuState& s = d.state();
        if (host) {
            s.name = "Ana";
            d.net_factory = [this](const net::NetMode&) { return wire.handle(); };
            d.state().page = MenuPage::PlayWithFriends;
            d.frame();
            d.click("Host a game");
        } else {
            s.name = "Bo";
            s.code = "abc";
            d.net_factory = [this](const net::NetMode&) { return wire.handle(); };
            s.page = MenuPage::Join;
            d.frame();
            d.click("Join");
        }
        // Reading the messages also takes them off the wire, so what was sent during the opening
        // is kept here and later checks see just what came afterwards.
        sent_at_start = wire.sent_messages();
    }
    // The events arrive together and the menu runs one frame.
    void frame(std::vector<NetEvent> events) {
        for (NetEvent& e : events) wire.push(std::move(e));
        d.frame();
    }
    // The step stays in the world's resource, so later calls of frame() advance the clock by it
    // too until something sets another.
    void step(std::chrono::nanoseconds step) {
        d.world().resource_mut<engine::TimeUpdateStrategy>().fixed_step = step;
        d.frame();
    }
    MenuDriver d;
    LobbyWire wire;
    // What the menu sent while the lobby was being opened or joined.
    std::vector<WireMsg> sent_at_start;
};

// The default peer 0 is how the guest tests address the host. Host tests pass the guest's peer id.
NetEvent msg(WireMsg m, net::PeerId from = 0) { return NetEvent::Message{std::move(m), from}; }

// The yaw depends on both tick and player, so an input filed under the wrong tick or player would
// not compare equal: input(6, 0) has yaw 42 and input(7, 0) has 49.
WireMsg::Input input(std::uint64_t tick, std::uint8_t player) {
    WireMsg::Input in;
    in.tick = tick;
    in.player = player;
    in.input.yaw = static_cast<std::uint16_t>(tick * 7 + player);
    return in;
}

// ---- Guest ----

// The Join is queued as the role starts, so that the network sends it the moment the stream
// is open, however late the next frame comes; the connection itself then sends nothing more.
TEST(MenuLobbyGuest, IntroducesItselfOnJoiningAnswersPingsAndShowsTheList) {
    Lobby l(false);
    EXPECT_EQ(l.sent_at_start, (std::vector<WireMsg>{WireMsg::Join{"Bo", 9}}));
    l.frame({NetEvent::PeerConnected{0}});
    EXPECT_TRUE(l.wire.sent_messages().empty());
    EXPECT_EQ(l.d.state_view().status, "Connected. Waiting for the lobby...");
    EXPECT_EQ(l.d.state_view().page, MenuPage::Join);

    // The list and a ping arrive in one batch. The id 1 points into the names, which makes "Bo"
    // the own row, and the pings run parallel to the names, so the 42 belongs to that row. The
    // Pong has to carry the ping's number back unchanged, since the host measures the round trip
    // from it.
    l.frame({msg(WireMsg::Lobby{{"Ana", "Bo"}, 1, {0, 42}}), msg(WireMsg::Ping{1234})});
    const MenuState& s = l.d.state_view();
    EXPECT_EQ(s.page, MenuPage::Lobby);
    EXPECT_TRUE(s.status.empty());
    EXPECT_EQ(s.lobby_names, (std::vector<std::string>{"Ana", "Bo"}));
    EXPECT_EQ(s.own_index, 1u);
    EXPECT_EQ(s.lobby_pings, (std::vector<std::uint32_t>{0, 42}));
    EXPECT_EQ(l.wire.sent_messages(), (std::vector<WireMsg>{WireMsg::Pong{1234}}));
    EXPECT_TRUE(l.d.text("Ana  (host)"));
    EXPECT_TRUE(l.d.text("Bo  (you)  42 ms"));
    EXPECT_TRUE(l.d.state_view().net);
}

TEST(MenuLobbyGuest, StartBuildsTheSessionAndClosesTheMenu) {
    Lobby l(false);
    // The session must take the code the join was made with, "abc", and not what the field holds
    // when the Start arrives.
    l.d.state().code = "edited";  // the field changed while connecting
    l.d.state().focus = MenuFocus::Code;
    // The start message gives the names, this guest's id 1 and the input delay 6. The inputs
    // behind it come in the same frame, when the menu still handles the events, so the menu has to
    // hand them on or they would be lost.
    l.frame({msg(WireMsg::Start{{"Ana", "Bo"}, 1, 6}), msg(input(6, 0)), msg(input(7, 0))});
    const session::Session* s = session_of(l.d);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->backdrop);
    EXPECT_TRUE(s->net);
    EXPECT_EQ(s->local_player, 1);
    EXPECT_EQ(s->names, (std::vector<std::string>{"Ana", "Bo"}));
    EXPECT_EQ(s->input_delay, 6u);
    EXPECT_EQ(s->friend_code, "abc");
    // Both inputs of the batch went to the session before it was inserted.
    ASSERT_TRUE(s->pending.contains(6) && s->pending.contains(7));
    EXPECT_EQ(s->pending.at(7).at(0), input(7, 0).input);
    const MenuState& m = l.d.state_view();
    EXPECT_TRUE(m.early_events.empty());
    EXPECT_FALSE(m.net);
    EXPECT_EQ(m.page, MenuPage::InGameMenu);
    EXPECT_EQ(m.focus, MenuFocus::None);
    EXPECT_TRUE(m.status.empty());
    EXPECT_FALSE(l.d.menu_open());
}

TEST(MenuLobbyGuest, JoinStateTakesTheLogAndTheKeptEventsInOrder) {
    Lobby l(false);
    // A log from tick 0 with three ticks, of which just tick 2 holds an input. Empty ticks still
    // count towards the length, which is why three entries are expected below.
    WireMsg::InputLog log{0, std::vector<std::vector<net::PlayerInput>>(3)};
    log.ticks[2].push_back({0, input(2, 0).input});
    // The Input for tick 5 comes before the join state, so there is no session to give it to yet.
    // It has to wait in early_events, while the log goes to log_chunks.
    l.frame({msg(std::move(log)), msg(input(5, 0))});
    {
        const MenuState& s = l.d.state_view();
        EXPECT_EQ(s.status, "Joining the game...");
        EXPECT_EQ(s.page, MenuPage::Join);
        ASSERT_EQ(s.log_chunks.size(), 3u);
        ASSERT_EQ(s.early_events.size(), 1u);
        EXPECT_EQ(s.early_events[0], msg(input(5, 0)));
    }
    WireMsg::JoinState state;
    state.names = {"Ana", "Bo", "Cy"};
    // Players 0 and 2 are in from tick 0, and this guest, id 1, from tick 1, which agrees with
    // your_id and join_tick.
    state.events = {{0, 0, net::PlayerEventKind::Joined},
                    {0, 2, net::PlayerEventKind::Joined},
                    {1, 1, net::PlayerEventKind::Joined}};
    state.your_id = 1;
    state.input_delay = 4;
    state.join_tick = 1;
    // One past the last logged tick: the log covers ticks 0 to 2. The session is expected to take
    // this number as its catch_up_floor.
    state.current_tick = 3;
    const WireMsg::PlayerEvent away{2, "Cy", 200, net::PlayerEventKind::Disconnected};
    // The join state completes the join, and the disconnect behind it in the same batch must still
    // reach the new session. Nothing would deliver it a second time.
    l.frame({msg(state), msg(away)});
    const session::Session* s = session_of(l.d);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->local_player, 1);
    EXPECT_EQ(s->friend_code, "abc");
    EXPECT_EQ(s->catch_up_floor, 3u);
    EXPECT_TRUE(s->pending.contains(5));  // the kept Input
    // Searches the whole list, so the check does not depend on where the session puts this event
    // among others it may hold.
    const bool logged = std::any_of(s->events.begin(), s->events.end(), [](const auto& e) {
        return e.tick == 200 && e.player == 2 && e.kind == net::PlayerEventKind::Disconnected;
    });
    EXPECT_TRUE(logged);  // the PlayerEvent after the join state
    EXPECT_TRUE(l.d.state_view().log_chunks.empty());
    EXPECT_TRUE(l.d.state_view().early_events.empty());
    EXPECT_EQ(l.d.state_view().page, MenuPage::InGameMenu);
    EXPECT_FALSE(l.d.menu_open());
}

TEST(MenuLobbyGuest, ChunksOutOfOrderFillTheirTicks) {
    Lobby l(false);
    // Builds 2000 ticks with one input each, whose player number is the mark. Reading a tick's
    // player then tells which chunk filled it.
    auto chunk = [](std::uint64_t start, std::uint8_t mark) {
        WireMsg::InputLog c{start, std::vector<std::vector<net::PlayerInput>>(2000)};
        for (auto& tick : c.ticks) tick.push_back({mark, {}});
        return c;
    };
    // The later half comes first. The store must grow to the chunk's end, 2000 + 2000 = 4000, and
    // leave ticks 0 to 1999 empty for the half still to come.
    l.frame({msg(chunk(2000, 2))});
    ASSERT_EQ(l.d.state_view().log_chunks.size(), 4000u);
    EXPECT_TRUE(l.d.state_view().log_chunks[1999].empty());
    EXPECT_EQ(l.d.state_view().log_chunks[2000][0].player, 2);
    // Filling the front must neither shorten the store nor disturb the ticks behind it, hence the
    // check of tick 3999 below.
    l.frame({msg(chunk(0, 1))});
    const MenuState& s = l.d.state_view();
    ASSERT_EQ(s.log_chunks.size(), 4000u);
    EXPECT_EQ(s.log_chunks[0][0].player, 1);
    EXPECT_EQ(s.log_chunks[1999][0].player, 1);
    EXPECT_EQ(s.log_chunks[3999][0].player, 2);
}

// One batch in every order: appended, past a gap, over earlier ticks (the later chunk wins),
// filling the gap.
TEST(MenuLobbyGuest, ChunksOfOneBatchInAnyOrderFillTheirTicks) {
    Lobby l(false);
    auto chunk = [](std::uint64_t start, std::uint8_t mark) {
        WireMsg::InputLog c{start, std::vector<std::vector<net::PlayerInput>>(2000)};
        for (auto& tick : c.ticks) tick.push_back({mark, {}});
        return msg(std::move(c));
    };
    // Traced in order: mark 1 fills 0 to 1999 and mark 2 fills 2000 to 3999. Mark 4 at 6000 leaves
    // a gap from 4000 to 5999. Mark 3 overwrites 1000 to 2999, the end of the first chunk and the
    // start of the second. Mark 5 then closes the gap. The expected pairs are the two edges of
    // each resulting stretch.
    l.frame({chunk(0, 1), chunk(2000, 2), chunk(6000, 4), chunk(1000, 3), chunk(4000, 5)});
    const MenuState& s = l.d.state_view();
    ASSERT_EQ(s.log_chunks.size(), 8000u);
    const std::pair<std::size_t, std::uint8_t> expected[] = {
        {0, 1}, {999, 1}, {1000, 3}, {2999, 3}, {3000, 2}, {3999, 2},
        {4000, 5}, {5999, 5}, {6000, 4}, {7999, 4}};
    for (const auto& [tick, mark] : expected) {
        // Exactly one input for a tick: where chunks overlap, as at tick 1000, the later one
        // replaces the earlier entry and is not added to it.
        ASSERT_EQ(s.log_chunks[tick].size(), 1u) << tick;
        EXPECT_EQ(s.log_chunks[tick][0].player, mark) << tick;
    }
    EXPECT_EQ(s.status, "Joining the game...");
}

TEST(MenuLobbyGuest, HistoryPastTheJoinLimitFailsTheJoin) {
    struct Case {
        const char* what;
        std::function<WireMsg()> make;
    };
    const std::uint64_t limit = session::kJoinTickLimit;
    // Each case goes just past a bound. Two ticks from limit - 1 end at limit + 1. Two ticks from
    // the largest 64-bit number wrap round to an end of 1, so a check that simply added start and
    // length would let them through. The join state is tested through each of its two tick fields
    // on its own.
    const Case cases[] = {
        {"chunk past the limit",
         [&] { return WireMsg{WireMsg::InputLog{limit - 1, std::vector<std::vector<net::PlayerInput>>(2)}}; }},
        {"chunk start overflowing",
         [] { return WireMsg{WireMsg::InputLog{~std::uint64_t{0}, std::vector<std::vector<net::PlayerInput>>(2)}}; }},
        {"join state current tick", [&] {
             WireMsg::JoinState st;
             st.current_tick = limit + 1;
             return WireMsg{st};
         }},
        {"join state join tick", [&] {
             WireMsg::JoinState st;
             st.join_tick = limit + 1;
             return WireMsg{st};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lobby l(false);
        // Valid history and an input come before the bad message and another input after it. The
        // failure has to drop what was already kept, and the trailing input must not be kept once
        // the role has ended.
        l.frame({msg(WireMsg::InputLog{0, std::vector<std::vector<net::PlayerInput>>(5)}),
                 msg(input(1, 0)), msg(c.make()), msg(input(2, 0))});
        const MenuState& s = l.d.state_view();
        EXPECT_EQ(s.status, "Couldn't join: that game has run too long.");
        EXPECT_FALSE(s.net);
        EXPECT_TRUE(s.log_chunks.empty());
        EXPECT_TRUE(s.early_events.empty());
        EXPECT_TRUE(l.wire.closed());
        // A session may exist here as the menu's backdrop, so the failure is shown by the absence
        // of a real one and not of any session.
        const session::Session* session = session_of(l.d);
        EXPECT_TRUE(!session || session->backdrop);
    }
}

TEST(MenuLobbyGuest, EndingsOfTheRole) {
    struct Case {
        const char* what;
        std::vector<NetEvent> events;
        MenuPage page;
        std::string status;
        std::string logged;  // the one log line, naming the real reason
    };
    const std::string lost(net::kHostLostReason), closed(net::kHostClosedReason);
    // Three kinds of ending lead to three pages: a refusal goes to Join, a lost connection to
    // Main, and a failure stays on the page it happened on. When two endings share a frame, the
    // later event decides the page, the status and the single log line, as the last two cases show
    // in both orders.
    const std::vector<Case> cases = {
        {"refused", {msg(WireMsg::Refused{"That game is full."})}, MenuPage::Join,
         "That game is full.", "join failed: That game is full."},
        {"host closed", {NetEvent::PeerDisconnected{closed, 0}}, MenuPage::Main,
         "The host closed the lobby.", "the host's connection ended: " + closed},
        // The page keeps its one text; the log names the real reason.
        {"host lost", {NetEvent::PeerDisconnected{lost, 0}}, MenuPage::Main,
         "The host closed the lobby.",
         "the host's connection ended: " + lost},
        {"host gone without a reason", {NetEvent::PeerDisconnected{"", 0}}, MenuPage::Main,
         "The host closed the lobby.", "the host's connection ended: no reason given"},
        {"failed", {NetEvent::Failed{"That doesn't look like a friend code."}}, MenuPage::Lobby,
         "That doesn't look like a friend code.",
         "join failed: That doesn't look like a friend code."},
        {"refused then host gone in one frame",
         {msg(WireMsg::Refused{"That game is full."}), NetEvent::PeerDisconnected{closed, 0}},
         MenuPage::Main, "The host closed the lobby.", "the host's connection ended: " + closed},
        {"host lost then refused in one frame",
         {NetEvent::PeerDisconnected{lost, 0}, msg(WireMsg::Refused{"That game is full."})},
         MenuPage::Join, "That game is full.", "join failed: That game is full."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the Lobby so that it also catches what is logged while the role starts.
        testing::LogCapture log;
        Lobby l(false);
        // Brings the guest to the lobby page first. Otherwise a refusal that left the page alone
        // could not be told from one that went back to Join.
        l.frame({msg(WireMsg::Lobby{{"Ana", "Bo"}, 1, {0, 0}})});
        l.d.state().focus = MenuFocus::Name;
        l.frame(c.events);
        // A further frame without events: the ending must hold, and its reason must not be logged
        // again.
        l.frame({});
        const MenuState& s = l.d.state_view();
        EXPECT_EQ(s.page, c.page);
        EXPECT_EQ(s.status, c.status);
        EXPECT_FALSE(s.net);
        EXPECT_TRUE(l.wire.closed());
        // The reason is logged once, not only shown.
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.logged});
        // The failure case stays on its page, so the focus is checked just where the page changed
        // and the focused field went with it.
        if (c.page != MenuPage::Lobby) {
            EXPECT_EQ(s.focus, MenuFocus::None);
        }
    }
}

TEST(MenuLobbyGuest, HostMessagesAndOtherKindsAreIgnored) {
    Lobby l(false);
    // Closing is among the ignored kinds: it does not end the guest's role, and the lobby is left
    // when the disconnect arrives. None of the four may be answered, kept for a session or change
    // the list.
    l.frame({msg(WireMsg::Join{"X", 9}), msg(WireMsg::Pong{5}), msg(WireMsg::Closing{}),
             msg(WireMsg::InputBatch{})});
    EXPECT_TRUE(l.wire.sent().empty());
    EXPECT_TRUE(l.d.state_view().early_events.empty());
    EXPECT_TRUE(l.d.state_view().lobby_names.empty());
    EXPECT_TRUE(l.d.state_view().net);
}

// ---- Host ----

// `n` guests introduced in one frame; their peer ids are 1 to n.
void add_guests(Lobby& l, std::size_t n, std::vector<std::string> names = {}) {
    std::vector<NetEvent> events;
    // Counts from 1 because peer ids do, so the name is at i - 1. Guests beyond the given names
    // are called "G" and their number, for example "G3". With n of 0 the loop adds nothing, but
    // one frame still runs.
    for (std::size_t i = 1; i <= n; ++i) {
        const auto peer = static_cast<net::PeerId>(i);
        const std::string name = i <= names.size() ? names[i - 1] : "G" + std::to_string(i);
        events.push_back(NetEvent::PeerConnected{peer});
        events.push_back(msg(WireMsg::Join{name, 9}, peer));
    }
    l.frame(std::move(events));
}

// The Lobby messages sent, by receiver.
std::map<net::PeerId, WireMsg::Lobby> lobbies_sent(LobbyWire& wire) {
    // A later list to the same peer replaces the earlier one, so the map holds the newest list
    // each guest was sent. Messages without a receiver are skipped. The call also empties the
    // wire.
    std::map<net::PeerId, WireMsg::Lobby> out;
    for (net::NetCommand& c : wire.sent())
        if (const auto* lobby = c.msg.get_if<WireMsg::Lobby>(); lobby && c.to)
            out[*c.to] = *lobby;
    return out;
}

TEST(MenuLobbyHost, JoinsAreListedNormalisedAndAnsweredWithTheList) {
    Lobby l(true);
    l.frame({NetEvent::HostCode{"code52"}, NetEvent::PeerConnected{1}, NetEvent::PeerConnected{2}});
    EXPECT_EQ(l.d.state_view().own_code, "code52");
    EXPECT_EQ(l.d.state_view().pending_peers, (std::vector<net::PeerId>{1, 2}));
    // Peer 2 introduces itself first and gets the first guest place, although peer 1 connected
    // earlier: the order of the Joins counts. A name of blanks becomes "Player". The other loses
    // its outer blanks and is cut to 16 characters, ending at "p".
    l.frame({msg(WireMsg::Join{"   ", 9}, 2), msg(WireMsg::Join{"  abcdefghijklmnopqrst ", 9}, 1)});
    const MenuState& s = l.d.state_view();
    EXPECT_TRUE(s.pending_peers.empty());
    EXPECT_EQ(s.lobby_names, (std::vector<std::string>{"Ana", "Player", "abcdefghijklmnop"}));
    // The peers have no entry for the host, while names and pings start with one. The peer at
    // index i therefore belongs to the name at i + 1, which is also its your_id.
    EXPECT_EQ(s.lobby_peers, (std::vector<net::PeerId>{2, 1}));
    EXPECT_EQ(s.lobby_pings, (std::vector<std::uint32_t>{0, 0, 0}));
    const auto sent = lobbies_sent(l.wire);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.at(2).your_id, 1);
    EXPECT_EQ(sent.at(1).your_id, 2);
    EXPECT_EQ(sent.at(1).names, s.lobby_names);
}

TEST(MenuLobbyHost, JoinChecks) {
    struct Case {
        const char* what;
        std::size_t names_before;
        std::uint32_t version;
        bool from_listed_peer;
        std::optional<std::string> refusal;  // none: listed
    };
    const std::string version_text =
        "Your game is a different version from the host's. Update to the same download.";
    // Version 9 is the one accepted, and both neighbours are refused. The first case would fail
    // both checks and must get the version text, so the version is tested before the room left.
    // The count of names includes the host, so a lobby holds nine guests.
    const Case cases[] = {
        {"version 8 at 10 names", 10, 8, false, version_text},
        {"version 10", 2, 10, false, version_text},
        {"the tenth", 9, 9, false, std::nullopt},
        {"the eleventh", 10, 9, false, "That game is full."},
        {"a second Join from a listed peer", 3, 9, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lobby l(true);
        add_guests(l, c.names_before - 1);
        (void)l.wire.sent();
        // Peer 50 has no PeerConnected event before its Join and is still handled. Peer 1 is
        // already listed, and its second Join must change nothing and get no answer.
        const net::PeerId from = c.from_listed_peer ? 1 : 50;
        l.frame({msg(WireMsg::Join{"New", c.version}, from)});
        const std::vector<net::NetCommand> sent = l.wire.sent();
        const MenuState& s = l.d.state_view();
        if (c.refusal) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].to, from);
            EXPECT_EQ(sent[0].msg, (WireMsg{WireMsg::Refused{*c.refusal}}));
            EXPECT_EQ(s.lobby_names.size(), c.names_before);
        } else if (c.from_listed_peer) {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(s.lobby_names.size(), c.names_before);
        } else {
            EXPECT_EQ(s.lobby_names.size(), c.names_before + 1);
            EXPECT_EQ(s.lobby_names.back(), "New");
            // Before the Join there were names_before - 1 guests, and the new one makes it
            // names_before: with 9 names before, 9 messages go out.
            EXPECT_EQ(sent.size(), c.names_before);  // a Lobby to every guest
        }
        EXPECT_TRUE(s.net);
    }
}

TEST(MenuLobbyHost, Smoothing) {
    struct Case {
        std::uint32_t stored;
        std::uint64_t sample;
        std::uint32_t out;
    };
    // A stored 0 takes the sample whole. Otherwise a lower sample counts three quarters and a
    // higher one a quarter: 120 then 40 gives (120 + 3 * 40) / 4 = 60, and 40 then 200 gives (3 *
    // 40 + 200) / 4 = 80. Division rounds down, so 7 then 0 gives 1. Huge samples end at the
    // 32-bit maximum and must not wrap.
    const Case cases[] = {{0, 120, 120},   {120, 40, 60},   {40, 200, 80}, {100, 100, 100},
                          {0, 0, 0},       {7, 0, 1},       {0, 1ull << 40, 0xFFFFFFFFu},
                          {0xFFFFFFFFu, ~0ull, 0xFFFFFFFFu}};
    for (const Case& c : cases)
        EXPECT_EQ(smoothed_ping(c.stored, c.sample), c.out) << c.stored << " " << c.sample;
}

TEST(MenuLobbyHost, PongsAreMeasuredFromTheLobbyOpening) {
    Lobby l(true);
    add_guests(l, 2);
    // Moves the clock well past the opening, so that the unsigned subtractions such as now_ms -
    // 120 below cannot go under zero.
    l.step(std::chrono::seconds(1));
    l.d.world().resource_mut<engine::TimeUpdateStrategy>().fixed_step = kFrame;
    l.d.state().lobby_pings = {0, 0, 120};
    // The time since the opening as the next frame will see it. The clock advances by kFrame
    // within that frame, so the step is added beforehand, and the sum is cut to whole milliseconds
    // once.
    const std::uint64_t now_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            l.d.world().resource<engine::RealTime>().elapsed() + kFrame -
            *l.d.state_view().lobby_opened)
            .count());
    // Sent `sample` ms before the frame's clock.
    l.frame({msg(WireMsg::Pong{now_ms - 120}, 1), msg(WireMsg::Pong{now_ms - 40}, 2),
             msg(WireMsg::Pong{now_ms - 5}, 9)});
    // Guest 1 had 0 and takes the 120 whole. Guest 2 goes from 120 to (120 + 3 * 40) / 4 = 60.
    // Peer 9 is not listed, so its reply changes nothing.
    EXPECT_EQ(l.d.state_view().lobby_pings, (std::vector<std::uint32_t>{0, 120, 60}));
    // The clock has moved on by one frame, about 17 ms, so this number still lies ahead of it. An
    // unsigned difference would wrap to a huge sample.
    l.frame({msg(WireMsg::Pong{now_ms + 500}, 1)});
    // Guest 1: 120, then a reply "from the future" is a 0 sample: (120 + 0) / 4 = 30.
    EXPECT_EQ(l.d.state_view().lobby_pings, (std::vector<std::uint32_t>{0, 30, 60}));
}

TEST(MenuLobbyHost, ALeavingGuestMovesTheOthersUp) {
    Lobby l(true);
    add_guests(l, 3, {"A", "B", "C"});
    l.d.state().lobby_pings = {0, 11, 22, 33};
    (void)l.wire.sent();
    // B is peer 2, at index 2 of names and pings but index 1 of peers. The three lists must lose
    // matching entries, or C would get B's ping or id. Peer 40 is not listed, and its disconnect
    // must leave the list alone.
    l.frame({NetEvent::PeerDisconnected{std::string(net::kGuestLeftReason), 2},
             NetEvent::PeerDisconnected{std::string(net::kGuestLostReason), 40}});
    const MenuState& s = l.d.state_view();
    EXPECT_EQ(s.lobby_names, (std::vector<std::string>{"Ana", "A", "C"}));
    EXPECT_EQ(s.lobby_pings, (std::vector<std::uint32_t>{0, 11, 33}));
    EXPECT_EQ(s.lobby_peers, (std::vector<net::PeerId>{1, 3}));
    const auto sent = lobbies_sent(l.wire);
    ASSERT_TRUE(sent.contains(3));
    EXPECT_EQ(sent.at(3).your_id, 2);
    EXPECT_EQ(sent.at(3).names, s.lobby_names);
    EXPECT_TRUE(s.net);
}

TEST(MenuLobbyHost, FailedEndsTheRoleAndThePingsStop) {
    testing::LogCapture log;
    Lobby l(true);
    add_guests(l, 1);
    l.frame({NetEvent::Failed{"The network stopped."}});
    EXPECT_EQ(l.d.state_view().page, MenuPage::Lobby);
    EXPECT_EQ(l.d.state_view().status, "The network stopped.");
    EXPECT_FALSE(l.d.state_view().net);
    EXPECT_TRUE(l.wire.closed());
    // One second in two steps, well past the 0.4 seconds of a ping round, so a host that still
    // pinged would show it here.
    l.step(std::chrono::milliseconds(500));
    l.step(std::chrono::milliseconds(500));
    // Ending the role may send a Closing, so that kind is allowed. A Ping or a Lobby would mean
    // the rounds go on.
    for (const net::NetCommand& c : l.wire.sent()) EXPECT_TRUE(c.msg.is<WireMsg::Closing>());
    // No join of this game's failed.
    EXPECT_TRUE(log.lines().empty());
}

// A role that ends before the friend code came (a relay setting refused at once) opens no
// lobby: the page shows the failure, not "Opening the lobby..." for good.
TEST(MenuLobbyHost, ARoleThatEndsBeforeTheCodeLeavesTheOpeningTextForItsFailure) {
    const std::string refused = "relay address \"nohost\" is not host:port";
    Lobby l(true);
    ASSERT_EQ(l.d.text_values(),
              (std::vector<std::string>{"Cragwend", "Opening the lobby...", "Players",
                                        "Ana  (host, you)", "waiting for a friend to join...",
                                        "Start the game", "Leave"}));
    l.frame({NetEvent::Failed{refused}});
    l.frame({});
    EXPECT_EQ(l.d.state_view().page, MenuPage::Lobby);
    EXPECT_FALSE(l.d.state_view().net);
    // Compared as a whole list, so the check covers both that the opening text is gone and that
    // the failure stands once, between the player rows and the buttons.
    EXPECT_EQ(l.d.text_values(),
              (std::vector<std::string>{"Cragwend", "Players", "Ana  (host, you)",
                                        "waiting for a friend to join...", refused,
                                        "Start the game", "Leave"}));
}

TEST(MenuLobbyHost, PingRoundAfterMoreThanPointFourSeconds) {
    Lobby l(true);
    add_guests(l, 1);
    // The frames that opened the lobby and added the guest have already advanced the timer. From
    // 0, the steps give 0.39 seconds, which is too early, and then 0.41, which is past the mark.
    l.d.state().ping_timer = 0.0f;
    (void)l.wire.sent();
    l.step(std::chrono::milliseconds(390));
    EXPECT_TRUE(l.wire.sent().empty());
    l.step(std::chrono::milliseconds(20));
    const std::vector<net::NetCommand> sent = l.wire.sent();
    // One round is a Ping addressed to no single peer, followed by the list with its current pings
    // for the one guest.
    ASSERT_EQ(sent.size(), 2u);
    const auto* ping = sent[0].msg.get_if<WireMsg::Ping>();
    ASSERT_TRUE(ping);
    EXPECT_FALSE(sent[0].to);  // to every guest
    const auto since = l.d.world().resource<engine::RealTime>().elapsed() -
                       *l.d.state_view().lobby_opened;
    // The ping carries the milliseconds since the lobby opened. The guest echoes that number, and
    // the host subtracts it from the same clock, so the guest's clock plays no part.
    EXPECT_EQ(ping->ms, static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
    EXPECT_TRUE(sent[1].msg.is<WireMsg::Lobby>());
    EXPECT_EQ(sent[1].to, 1);
    // The timer goes back to exactly 0, and the 0.01 seconds over the mark are not carried into
    // the next round.
    EXPECT_EQ(l.d.state_view().ping_timer, 0.0f);
}

// The automatic start, with a recording start seam.
struct AutoStart : Lobby {
    // The options go in after the lobby has opened, so the automatic start has to read them while
    // the lobby runs. The replaced start counts the call and does what ends the lobby in the menu
    // state: it drops the network end and leaves the page. A start that fired again would show as
    // a count above 1.
    explicit AutoStart(std::optional<std::string> mp_host, std::uint64_t players) : Lobby(true) {
        session::LaunchOptions o;
        o.mp_host = mp_host;
        o.mp_players = players;
        d.world().insert_resource(o);
        d.world().insert_resource(HostedGameStart{[this](engine::Commands&, MenuState& s) {
            ++starts;
            s.net.reset();
            s.page = MenuPage::InGameMenu;
            return true;
        }});
    }
    // Runs frames until `ms` have passed since the lobby opened (whole frames).
    void run_to(std::uint64_t ms) {
        // Needs a lobby that has been opened, since lobby_opened is dereferenced.
        const auto until = *d.state_view().lobby_opened + std::chrono::milliseconds(ms);
        for (auto now = d.world().resource<engine::RealTime>().elapsed(); now < until;
             now = d.world().resource<engine::RealTime>().elapsed())
            step(std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(50), until - now));
    }
    int starts = 0;
};

TEST(MenuLobbyHost, AutomaticStartAfterEightSecondsWithEveryPingMeasured) {
    const std::string file = (std::filesystem::temp_directory_path() / "lobby_auto").string();
    AutoStart a(file, 3);
    add_guests(a, 2);
    // No Pong comes over the scripted wire here, so the measured pings are written in by hand.
    a.d.state().lobby_pings = {0, 30, 40};
    // The wait must be exceeded, not just reached: nothing starts at exactly 8000 ms, and one more
    // millisecond starts the game.
    a.run_to(8000);
    EXPECT_EQ(a.starts, 0) << "at 8000 ms";
    a.step(std::chrono::milliseconds(1));
    EXPECT_EQ(a.starts, 1);
    EXPECT_FALSE(a.d.menu_open());
    EXPECT_EQ(a.d.state_view().page, MenuPage::InGameMenu);
}

TEST(MenuLobbyHost, AutomaticStartWaitsForNamesAndPings) {
    struct Case {
        const char* what;
        bool mp_host;
        std::uint64_t players;
        std::size_t guests;
        std::vector<std::uint32_t> pings;  // after the host's 0
        int starts;
    };
    // The names include the host. A wish for 1 player still needs a second name, so a host alone
    // keeps waiting, while one guest is enough. A ping of 0 counts as not yet measured, for guests
    // but not for the host's own entry.
    const Case cases[] = {
        {"players 1 needs 2 names", true, 1, 1, {10}, 1},
        {"host alone with players 1", true, 1, 0, {}, 0},
        {"4 players, 3 names", true, 4, 2, {10, 10}, 0},
        {"a 0 ms sample holds it", true, 4, 3, {10, 0, 10}, 0},
        {"4 players, all measured", true, 4, 3, {10, 20, 30}, 1},
        {"no --mp-host", false, 2, 2, {10, 10}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = (std::filesystem::temp_directory_path() / "lobby_auto2").string();
        AutoStart a(c.mp_host ? std::optional<std::string>(file) : std::nullopt, c.players);
        add_guests(a, c.guests);
        // Keeps the host's 0 and replaces the guests' entries by the case's, so the list stays as
        // long as the names.
        a.d.state().lobby_pings.resize(1);
        for (std::uint32_t p : c.pings) a.d.state().lobby_pings.push_back(p);
        // Past the eight seconds in each case, so where no start comes it is the names, the pings
        // or the option that held it back.
        a.run_to(8100);
        a.step(std::chrono::milliseconds(50));
        EXPECT_EQ(a.starts, c.starts);
    }
}

TEST(MenuLobbyHost, TheFriendCodeGoesToTheHostFileWithoutALineEnd) {
    const auto dir = std::filesystem::temp_directory_path() / "lobby_code_file";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "code.txt").string();
    {
        // The old text is longer than the code, so a write that did not cut the file first would
        // leave its tail behind.
        std::ofstream old(path);
        old << "an older, longer text\n";
    }
    testing::LogCapture log;
    AutoStart a(path, 2);
    a.frame({NetEvent::HostCode{"k3y"}});
    // Opened in binary so that a line end would be read back just as it was written.
    std::ifstream in(path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(written, "k3y");
    EXPECT_TRUE(log.lines().empty());
    // A file that cannot be written: the code is still kept, and the log says the file is not.
    const std::string missing = (dir / "missing" / "code.txt").string();
    // The parent directory "missing" is not created, so the file cannot be opened. The role must
    // go on regardless.
    AutoStart b(missing, 2);
    b.frame({NetEvent::HostCode{"k3y"}});
    EXPECT_EQ(b.d.state_view().own_code, "k3y");
    EXPECT_TRUE(b.d.state_view().net);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"--mp-host " + missing +
                                                    ": the friend code could not be written"});
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace veltrock::menu
