// Button actions clicked through the pages.
#include <gtest/gtest.h>

#include "client/menus/menu.h"
#include "client/menus/tests/menu_driver.h"
#include "client/session/session.h"
#include "engine/log.h"

namespace veltrock::menu {
namespace {

using testing::MenuDriver;

// White space is trimmed from both ends, the rest is cut to 16 characters, and a name with nothing
// left becomes "Player". The limit counts characters and not bytes: an é takes two bytes in UTF-8,
// so a limit of 16 bytes would keep just eight of them.
TEST(MenuActions, NormalisedName) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {{"   ", "Player"},
                          {"", "Player"},
                          {"  Ana  ", "Ana"},
                          {"abcdefghijklmnopqrst", "abcdefghijklmnop"},
                          {"éééééééééééééééééé", "éééééééééééééééé"},
                          {"\tBo\n", "Bo"}};
    for (const Case& c : cases) EXPECT_EQ(normalised_name(c.in), c.out) << c.in;
}

// Letters and digits of plain ASCII survive and the rest is dropped wherever it stands, so a code
// pasted with spaces, dashes or a line break still works. é and ß go too, although they are
// letters. The result is capped at 64 characters: 100 come in, 64 stay.
TEST(MenuActions, PastedCode) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {{"ab-12 cd", "ab12cd"},
                          {"  xy z\n", "xyz"},
                          {"-- ** !!", ""},
                          {"é1ß2", "12"},
                          {std::string(100, 'a'), std::string(64, 'a')}};
    for (const Case& c : cases) EXPECT_EQ(pasted_code(c.in), c.out) << c.in;
}

// Back leads to the page above and not straight to the main page: Join returns to PlayWithFriends,
// and a second Back is needed to reach Main.
TEST(MenuActions, PageChangesByClicks) {
    MenuDriver d;
    d.frame();
    d.click("Play with friends");
    EXPECT_EQ(d.state_view().page, MenuPage::PlayWithFriends);
    d.click("Join a game");
    EXPECT_EQ(d.state_view().page, MenuPage::Join);
    // Opening the join page focuses the code field, so typing can start without another click.
    EXPECT_EQ(d.state_view().focus, MenuFocus::Code);
    d.click("Back");
    EXPECT_EQ(d.state_view().page, MenuPage::PlayWithFriends);
    d.click("Back");
    EXPECT_EQ(d.state_view().page, MenuPage::Main);
    d.click("How to play");
    EXPECT_EQ(d.state_view().page, MenuPage::HowToPlay);
    d.click("Back");
    EXPECT_EQ(d.state_view().page, MenuPage::Main);
}

// A click on a field moves the focus and nothing else, unlike a button, which drops the focus
// before it acts.
TEST(MenuActions, FieldsFocusWithoutChangingPageOrStatus) {
    MenuDriver d;
    // The page is set directly and not reached by a click, so the focus checked below comes from
    // the field and not from opening the page.
    d.state().page = MenuPage::Join;
    d.state().status = "kept";
    d.frame();
    d.click_field(MenuAction::FocusCode);
    EXPECT_EQ(d.state_view().focus, MenuFocus::Code);
    EXPECT_EQ(d.state_view().status, "kept");
    EXPECT_EQ(d.state_view().page, MenuPage::Join);
    d.click("Paste");  // any button unfocuses first
    EXPECT_EQ(d.state_view().focus, MenuFocus::None);
}

// Play goes through the same clean-up as the networked starts: the blank name becomes "Player" and
// the old status is cleared.
TEST(MenuActions, PlayStartsASoloGameAndHidesTheMenu) {
    MenuDriver d;
    d.state().name = "   ";
    d.state().status = "old";
    d.frame();
    d.click("Play");
    EXPECT_FALSE(d.menu_open());
    EXPECT_EQ(d.state_view().name, "Player");
    EXPECT_TRUE(d.state_view().status.empty());
    EXPECT_EQ(d.state_view().page, MenuPage::Main);
    const auto* session = d.world().get_resource<session::Session>();
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->net);
    // A session alone proves little, because the menu runs a backdrop game behind itself. The game
    // started here has to be a real one, and without a network handle.
    EXPECT_FALSE(session->backdrop);
}

// Pasting replaces the old code and does not add to it. A failed read and a read without usable
// characters differ: the first keeps the code, the second empties it.
TEST(MenuActions, PasteReplacesTheCodeAndAFailedReadKeepsIt) {
    MenuDriver d;
    d.state().page = MenuPage::Join;
    d.state().code = "old";
    d.frame();
    ASSERT_TRUE(d.clipboard.set_text("ab-12 cd"));
    d.click("Paste");
    EXPECT_EQ(d.state_view().code, "ab12cd");
    d.clipboard.set_failing(true);
    d.click("Paste");
    EXPECT_EQ(d.state_view().code, "ab12cd");
    d.clipboard.set_failing(false);
    // The read succeeds, but both characters are filtered out, so the field ends up empty.
    ASSERT_TRUE(d.clipboard.set_text("!!"));
    d.click("Paste");
    EXPECT_EQ(d.state_view().code, "");
}

// Join first refuses a blank code, then starts a network role with the code, and then ignores
// further presses while that role is running.
TEST(MenuActions, JoinNeedsACodeThenConnects) {
    MenuDriver d;
    d.state().page = MenuPage::Join;
    d.state().code = "   ";
    d.state().name = " Bo ";
    d.frame();
    d.click("Join");
    EXPECT_EQ(d.state_view().status, "Paste your friend's code first.");
    // The refusal comes before anything is started, so no role has to be taken down again.
    EXPECT_TRUE(d.net_started.empty());
    EXPECT_FALSE(d.state_view().net);
    d.state().code = "abc123";
    // Leftovers of an earlier hosting role. Joining has to reset both, or the guest would act as a
    // host and handle events that belong to the old connection.
    d.state().is_host = true;
    d.state().early_events.emplace_back(net::NetEvent::PeerConnected{0});
    d.frame();
    d.click("Join");
    ASSERT_EQ(d.net_started.size(), 1u);
    EXPECT_EQ(std::get<net::NetMode::Join>(d.net_started[0].value).code, "abc123");
    EXPECT_TRUE(d.state_view().net);
    EXPECT_FALSE(d.state_view().is_host);
    EXPECT_TRUE(d.state_view().early_events.empty());
    EXPECT_EQ(d.state_view().name, "Bo");
    // The page stays at Join while the connection is being made, and the status line tells the
    // player about the wait.
    EXPECT_EQ(d.state_view().status, "Connecting... (this can take a few seconds)");
    EXPECT_EQ(d.state_view().page, MenuPage::Join);
    // While connecting the button reads "Connecting..." and a second press does nothing.
    ASSERT_TRUE(d.button("Connecting..."));
    // The label changes but the action is still Join, so the second press does reach the join code
    // and has to be turned away there. Otherwise it would start a second role.
    EXPECT_EQ(d.world().get<MenuButton>(*d.button("Connecting..."))->action, MenuAction::Join);
    d.click("Connecting...");
    EXPECT_EQ(d.net_started.size(), 1u);
    // Back ends the role and goes back a page.
    d.click("Back");
    // Letting go of the handle is what ends the attempt; the status goes with it, so
    // "Connecting..." does not linger on the next page.
    EXPECT_FALSE(d.state_view().net);
    EXPECT_EQ(d.state_view().page, MenuPage::PlayWithFriends);
    EXPECT_TRUE(d.state_view().status.empty());
}

// Hosting starts from a clean lobby whatever the state held before. The peers 7 and 8 stand for
// guests of an earlier lobby and must not survive.
TEST(MenuActions, HostOpensAFreshLobbyAndBackKeepsTheLists) {
    MenuDriver d;
    d.state().page = MenuPage::PlayWithFriends;
    d.state().name = "Ana";
    d.state().lobby_peers = {7};
    d.state().pending_peers = {8};
    d.frame(3);
    d.click("Host a game");
    ASSERT_EQ(d.net_started.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<net::NetMode::Host>(d.net_started[0].value));
    const MenuState& s = d.state_view();
    EXPECT_TRUE(s.net);
    EXPECT_TRUE(s.is_host);
    // The friend code arrives later from the network role, and until then the page reads "Opening
    // the lobby...".
    EXPECT_FALSE(s.own_code);
    // The host is the first entry of the names and the pings, with a ping of 0, and own_index
    // points at it. lobby_peers holds guests alone, so it is one shorter than the other two and
    // empty here.
    EXPECT_EQ(s.lobby_names, std::vector<std::string>{"Ana"});
    EXPECT_TRUE(s.lobby_peers.empty());
    EXPECT_EQ(s.lobby_pings, std::vector<std::uint32_t>{0});
    EXPECT_TRUE(s.pending_peers.empty());
    EXPECT_EQ(s.own_index, 0u);
    ASSERT_TRUE(s.lobby_opened);
    // Opened at the press, one fixed frame step before the release frame.
    EXPECT_EQ(d.world().resource<engine::RealTime>().elapsed() - *s.lobby_opened,
              std::chrono::nanoseconds(16'666'667));
    EXPECT_EQ(s.page, MenuPage::Lobby);
    // The whole page is compared in order, so a missing, extra or misplaced line fails as well.
    // The waiting line belongs to a lobby with the host alone.
    EXPECT_EQ(
        d.text_values(),
        (std::vector<std::string>{"Cragwend", "Opening the lobby...", "Players", "Ana  (host, you)",
                                  "waiting for a friend to join...", "Start the game", "Leave"}));
    // Start with one name does nothing.
    d.click("Start the game");
    // A game needs a second player, so the press leaves the menu open.
    EXPECT_TRUE(d.menu_open());
    d.state().own_code = "code";
    d.click("Leave");
    EXPECT_FALSE(d.state_view().net);
    EXPECT_EQ(d.state_view().page, MenuPage::Main);
}

// A button of the test's own over the whole overlay (the lobby page has no Back of its own).
engine::Entity extra_button(MenuDriver& d, MenuAction action) {
    engine::ui::Node n;
    n.position_type = engine::ui::PositionType::Absolute;
    n.left = engine::ui::px(0);
    n.top = engine::ui::px(0);
    n.width = engine::ui::px(40);
    n.height = engine::ui::px(40);
    // The z index of 200 lifts the button above the page, so a click in that corner hits it and
    // not what lies below. It carries a MenuButton, so the press is handled like one of the menu's
    // own.
    return d.world().spawn(engine::ui::Button{}, n, engine::ui::GlobalZIndex{200},
                           MenuButton{action});
}

// Back from the lobby ends the connection but leaves the host flag, the code and the lists as they
// were. Leaving a running game does clear the flag and the code.
TEST(MenuActions, BackFromTheLobbyClosesTheHandleAndKeepsHostFlagCodeAndLists) {
    MenuDriver d;
    d.state().page = MenuPage::PlayWithFriends;
    d.state().name = "Ana";
    d.frame();
    d.click("Host a game");
    // Fatal, because the next line takes the first star by reference.
    ASSERT_EQ(d.stars.size(), 1u);
    net::testing::MemoryStar& star = *d.stars[0];
    // A guest of the loopback star hears the host go.
    net::NetHandle guest = star.take_handle(star.connect_guest());
    // Messages wait in the star until it is told to deliver them, so this has to come before the
    // frame in which the lobby picks up the code.
    star.deliver();
    d.frame();  // the lobby takes the star's friend code
    const std::optional<std::string> code = d.state_view().own_code;
    ASSERT_TRUE(code);
    // Names and pings run in parallel, so a guest added by hand needs an entry in both.
    d.state().lobby_names.push_back("Bo");
    d.state().lobby_pings.push_back(40);
    const engine::Entity back = extra_button(d, MenuAction::Back);
    // The new button needs a frame to be laid out before a click can find it.
    d.frame();
    d.click_entity(back);
    const MenuState& after = d.state_view();
    EXPECT_FALSE(after.net);
    EXPECT_EQ(after.page, MenuPage::Main);
    EXPECT_TRUE(after.is_host);
    EXPECT_EQ(after.own_code, code);
    EXPECT_EQ(after.lobby_names, (std::vector<std::string>{"Ana", "Bo"}));
    EXPECT_EQ(after.lobby_pings, (std::vector<std::uint32_t>{0, 40}));
    bool closed = false;
    // The host's farewell may need more than one delivery to get through, so a few rounds are
    // allowed. The bound of four keeps a lost farewell from looping forever.
    for (int round = 0; round < 4 && !closed; ++round) {
        star.deliver();
        for (const net::NetEvent& ev : guest.drain())
            if (const auto* gone = ev.get_if<net::NetEvent::PeerDisconnected>())
                closed = gone->reason == net::kHostClosedReason;
    }
    // The reason is compared and not just the disconnect, because a guest has to be able to tell a
    // host who closed the lobby from a connection that broke.
    EXPECT_TRUE(closed);
}

// The lobby page has no Host button, so the test adds one to press Host while a role is already
// running.
TEST(MenuActions, HostWhileARoleRunsEndsItAndStartsAFreshLobby) {
    MenuDriver d;
    d.state().page = MenuPage::PlayWithFriends;
    d.frame();
    d.click("Host a game");
    d.state().lobby_names.push_back("Bo");
    d.state().lobby_peers.push_back(1);
    const engine::Entity host = extra_button(d, MenuAction::Host);
    d.frame();
    d.click_entity(host);
    // The second press starts a role of its own and does not reuse the running one. The guest
    // added by hand is gone from both lists, and the single name is the fallback, since the test
    // never sets one.
    EXPECT_EQ(d.net_started.size(), 2u);
    EXPECT_EQ(d.state_view().lobby_names, std::vector<std::string>{"Player"});
    EXPECT_TRUE(d.state_view().lobby_peers.empty());
    EXPECT_TRUE(d.state_view().net);
}

// The lobby is written by hand without a network handle, since copying needs nothing but the code.
TEST(MenuActions, CopyPutsTheCodeOnTheClipboard) {
    MenuDriver d;
    MenuState& s = d.state();
    s.page = MenuPage::Lobby;
    s.is_host = true;
    s.own_code = "ybndrfg8ejkmcpqxot1uwisza345h769";
    s.lobby_names = {"Ana"};
    s.lobby_pings = {0};
    s.own_index = 0;
    d.frame();
    d.clipboard.set_failing(true);
    d.click("Copy");
    // The clipboard refused the text, so the page must not claim that it was copied.
    EXPECT_TRUE(d.state_view().status.empty());
    d.clipboard.set_failing(false);
    d.click("Copy");
    EXPECT_EQ(d.clipboard.get_text(), "ybndrfg8ejkmcpqxot1uwisza345h769");
    EXPECT_EQ(d.state_view().status, "Copied! Send it to your friends.");
}

// The start itself sits behind the HostedGameStart resource, which the test replaces. The button's
// part is to call it once a press and to close the menu when it returns true.
TEST(MenuActions, StartRunsTheHostedGameStartAndClosesOnlyWhenAGameStarted) {
    MenuDriver d;
    MenuState& s = d.state();
    s.page = MenuPage::Lobby;
    s.is_host = true;
    s.own_code = "c";
    s.lobby_names = {"Ana", "Bo"};
    s.lobby_pings = {0, 10};
    s.own_index = 0;
    int calls = 0;
    bool started = false;
    // The lambda holds the locals by reference, so setting started between the clicks changes what
    // the second call returns. The page is changed in here and not by the button.
    d.world().insert_resource(HostedGameStart{[&](engine::Commands&, MenuState& m) {
        ++calls;
        if (started) m.page = MenuPage::InGameMenu;
        return started;
    }});
    d.frame();
    d.click("Start the game");
    EXPECT_EQ(calls, 1);
    // A start that returned false leaves the player in the lobby, free to try again.
    EXPECT_TRUE(d.menu_open());
    started = true;
    d.click("Start the game");
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(d.menu_open());
    EXPECT_EQ(d.state_view().page, MenuPage::InGameMenu);
}

// This runs the menu's own start over an in-memory star: the host's handle moves into a new
// session and each guest is sent a Start message.
TEST(MenuActions, StartHandsTheLobbyToTheHostsSessionAndTellsTheGuests) {
    MenuDriver d;
    net::testing::MemoryStar star;
    const net::PeerId bo = star.connect_guest();
    const net::PeerId cy = star.connect_guest();
    net::NetHandle bo_net = star.take_handle(bo);
    net::NetHandle cy_net = star.take_handle(cy);
    MenuState& s = d.state();
    s.net = star.take_handle(0);
    s.page = MenuPage::Lobby;
    s.is_host = true;
    s.own_code = "c";
    s.status = "Copied! Send it to your friends.";
    s.lobby_names = {"Ana", "Bo", "Cy"};
    // The order is the reverse of the order in which the guests connected. Player ids follow the
    // position in this list, so cy becomes 1 and bo becomes 2, whatever their peer ids are.
    s.lobby_peers = {cy, bo};
    s.lobby_pings = {0, 40, 90};
    s.own_index = 0;
    star.deliver();
    d.frame();
    d.click("Start the game");
    EXPECT_FALSE(d.menu_open());
    EXPECT_EQ(d.state_view().page, MenuPage::InGameMenu);
    EXPECT_TRUE(d.state_view().status.empty());
    // The handle has left the menu state and is now in the session, as the check on the game below
    // confirms. The menu can no longer drain events meant for the game.
    EXPECT_FALSE(d.state_view().net.has_value());
    const session::Session* game = d.world().get_resource<session::Session>();
    ASSERT_NE(game, nullptr);
    EXPECT_TRUE(game->net.has_value());
    EXPECT_EQ(game->names, (std::vector<std::string>{"Ana", "Bo", "Cy"}));
    // Host and guests have to play with the same delay, so the same 10 is expected in the Start
    // messages below.
    EXPECT_EQ(game->input_delay, 10u);
    // The Start messages are still queued in the star and reach the guests' handles with this
    // call.
    star.deliver();
    for (auto [handle, id] : {std::pair{&cy_net, 1}, std::pair{&bo_net, 2}}) {
        bool started = false;
        for (const net::NetEvent& e : handle->drain()) {
            const auto* m = e.get_if<net::NetEvent::Message>();
            const auto* start = m ? m->msg.get_if<net::WireMsg::Start>() : nullptr;
            // Other events, such as those of the connection itself, may be in the queue too and
            // are passed over.
            if (!start) continue;
            started = true;
            EXPECT_EQ(start->your_id, id);
            EXPECT_EQ(start->input_delay, 10);
            EXPECT_EQ(start->names, game->names);
        }
        // Without this flag a guest who got no Start at all would pass, because the checks inside
        // the loop would never run.
        EXPECT_TRUE(started) << id;
    }
}

// Host flag and two names are in place, so the missing handle is the one thing that can stop the
// start. The player stays in the lobby.
TEST(MenuActions, StartWithoutANetworkHandleStartsNothing) {
    MenuDriver d;
    MenuState& s = d.state();
    s.page = MenuPage::Lobby;
    s.is_host = true;
    s.lobby_names = {"Ana", "Bo"};
    d.frame();
    d.click("Start the game");
    EXPECT_TRUE(d.menu_open());
    EXPECT_EQ(d.state_view().page, MenuPage::Lobby);
}

// The game is paused behind its menu, and both ways out have to undo that. A pause left behind
// after leaving would also hold up whatever runs on the game clock next.
TEST(MenuActions, ResumeAndLeaveUnpause) {
    MenuDriver d;
    d.frame();
    d.click("Play");
    // Pause, page and open menu are set by hand to stand for a player who opened the menu during
    // the game.
    d.world().resource_mut<engine::Time>().pause();
    d.state().page = MenuPage::InGameMenu;
    d.world().resource_mut<MenuOpen>().value = true;
    d.frame();
    d.click("Resume");
    EXPECT_FALSE(d.menu_open());
    EXPECT_FALSE(d.world().resource<engine::Time>().paused());
    // The page is kept, so opening the menu again during this game shows the in-game page.
    EXPECT_EQ(d.state_view().page, MenuPage::InGameMenu);
    d.world().resource_mut<engine::Time>().pause();
    d.world().resource_mut<MenuOpen>().value = true;
    // Traces of a hosted game. Leaving has to wipe the flag, the code and the status, or the main
    // page would start out with them.
    d.state().is_host = true;
    d.state().own_code = "c";
    d.state().status = "x";
    d.frame();
    d.click("Leave the game");
    EXPECT_TRUE(d.menu_open());
    EXPECT_FALSE(d.world().resource<engine::Time>().paused());
    // The solo game is gone; the backdrop runs behind the main page again.
    const auto* after = d.world().get_resource<session::Session>();
    // Either state is accepted, because the backdrop may not have been started yet in this frame.
    // What must not remain is the solo game.
    EXPECT_TRUE(!after || after->backdrop);
    EXPECT_EQ(d.state_view().page, MenuPage::Main);
    EXPECT_FALSE(d.state_view().is_host);
    EXPECT_FALSE(d.state_view().own_code);
    EXPECT_TRUE(d.state_view().status.empty());
}

// The exit value is compared as well, since another code would look like a crash to whatever
// launched the game.
TEST(MenuActions, QuitExitsWithSuccess) {
    MenuDriver d;
    d.frame();
    const auto b = d.button("Quit");
    ASSERT_TRUE(b);
    d.click_entity(*b);
    EXPECT_EQ(d.frame_exit(), engine::AppExit::success());
}

// The button appears when a newer version is known. Its action hands the address to the system's
// opener, and a failure ends up in the log while the menu stays where it is.
TEST(MenuActions, DownloadOpensTheAddressOrLogsWhy) {
    const std::string page = "https://example.org/get";
    MenuDriver d;
    d.world().resource_mut<DownloadPage>().url = page;
    d.world().resource_mut<VersionCheck>().latest = net::VersionInfo{1200, ""};
    // The two resources were changed directly, so the remembered hash is dropped to have the page
    // built again with the button on it.
    d.state().shown_hash.reset();
    d.frame();
    d.click("Download");
    ASSERT_EQ(d.browser_opened.size(), 1u);
    // Program and address are separate arguments, so no shell gets to interpret the characters of
    // the address.
    EXPECT_EQ(d.browser_opened[0], (std::vector<std::string>{"xdg-open", page}));
    d.browser_error = "xdg-open: No such file or directory";
    // Capturing starts after the successful click, so the lines compared below come from the
    // failing one alone.
    testing::LogCapture log;
    d.click("Download it");
    // Still the one entry from the first click: the failed attempt is not recorded as opened.
    EXPECT_EQ(d.browser_opened.size(), 1u);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"couldn't open " + page +
                                                     ": xdg-open: No such file or directory"}));
    EXPECT_EQ(d.state_view().page, MenuPage::Main);
}

// A build without a download page opens nothing, not even an empty address, and says so.
TEST(MenuActions, DownloadWithoutAPageOpensNothing) {
    MenuDriver d;
    // A newer version is still reported, so the button is there to press even though it has no
    // address to open.
    d.world().resource_mut<DownloadPage>().url.clear();
    d.world().resource_mut<VersionCheck>().latest = net::VersionInfo{1200, ""};
    d.state().shown_hash.reset();
    d.frame();
    testing::LogCapture log;
    d.click("Download");
    // The empty address is caught before the opener is called, and the log line gives the reason,
    // so the press does not go by without a trace.
    EXPECT_TRUE(d.browser_opened.empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "no download page to open: the game was built without one"}));
}

}  // namespace
}  // namespace veltrock::menu
