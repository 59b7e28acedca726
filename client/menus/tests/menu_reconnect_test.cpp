// The systems that start or end sessions without a button: the launch options, the backdrop
// game and the end of a game for the local player.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/menus/menu.h"
#include "client/menus/tests/menu_driver.h"
#include "client/session/launch_options.h"
#include "client/session/session.h"
#include "sim/level.h"

namespace veltrock::menu {
namespace {

using session::LaunchOptions;
using session::Session;
using testing::MenuDriver;

// Only makes the path; the file need not exist. Each test uses names of its own so that it doesn't
// read another's file.
std::string temp_path(const char* name) {
    return (std::filesystem::temp_directory_path() / name).string();
}

// Replaces whatever the file held. Binary mode keeps newlines and odd bytes exactly as given, and
// the stream closes on return, so the next frame can read the whole text.
void write_file(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Gives null for a mode that isn't a join. The pointer leads into the mode passed in, so use it
// only while that mode lives and stays in place.
const std::string* join_code(const net::NetMode& mode) {
    const auto* join = std::get_if<net::NetMode::Join>(&mode.value);
    return join ? &join->code : nullptr;
}

// ---- Launch options ----

TEST(MenuLaunchOptions, SoloWinsOverHosting) {
    MenuDriver d;
    LaunchOptions o;
    // Both solo and hosting are asked for. The empty net_started below shows that the host option
    // was passed over and not merely started later.
    o.solo = true;
    o.mp_host = temp_path("launch_solo_host");
    o.name = "  Ana ";
    // The options have to be in the world before the first frame, because after it they count as
    // done.
    d.world().insert_resource(o);
    d.frame();
    const Session* s = session_of(d);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->backdrop);
    EXPECT_FALSE(s->net);
    // A solo session calls its player "You", whatever name was given. The given name goes to the
    // menu state, without the spaces around it.
    EXPECT_EQ(s->names, (std::vector<std::string>{"You"}));
    EXPECT_TRUE(d.net_started.empty());
    EXPECT_FALSE(d.menu_open());
    EXPECT_EQ(d.state_view().page, MenuPage::Main);
    EXPECT_EQ(d.state_view().name, "Ana");
}

TEST(MenuLaunchOptions, HostingWinsOverJoiningAndOpensTheLobby) {
    MenuDriver d;
    const std::string join_file = temp_path("launch_host_join");
    // The file already holds a usable code, so nothing but the precedence of hosting keeps the
    // join from starting.
    write_file(join_file, "abc123");
    LaunchOptions o;
    o.mp_host = temp_path("launch_host_code");
    o.mp_join = join_file;
    o.name = "Ana";
    d.world().insert_resource(o);
    d.frame();
    ASSERT_EQ(d.net_started.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<net::NetMode::Host>(d.net_started[0].value));
    const MenuState& s = d.state_view();
    EXPECT_TRUE(s.net);
    EXPECT_TRUE(s.is_host);
    EXPECT_EQ(s.page, MenuPage::Lobby);
    // The lobby opens with the host as its only player, with name, ping and own index all at
    // position 0.
    EXPECT_EQ(s.lobby_names, (std::vector<std::string>{"Ana"}));
    EXPECT_EQ(s.lobby_pings, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(s.own_index, 0u);
    EXPECT_TRUE(s.lobby_opened);
    EXPECT_TRUE(s.code.empty());  // the join file was not read
    EXPECT_TRUE(d.menu_open());
    // Further frames must not act on the options again and start a second network.
    d.frame(3);
    EXPECT_EQ(d.net_started.size(), 1u);
    std::filesystem::remove(join_file);
}

// Spaces and tabs at the ends are removed, a name with nothing left becomes "Player", and a longer
// one is cut: the 20 letters from a to t end at p, the 16th.
TEST(MenuLaunchOptions, NameIsNormalised) {
    struct Case {
        std::string given, name;
    };
    const Case cases[] = {{"     ", "Player"},
                          {"abcdefghijklmnopqrst", "abcdefghijklmnop"},
                          {"  Bo\t", "Bo"}};
    for (const Case& c : cases) {
        MenuDriver d;
        LaunchOptions o;
        o.name = c.given;
        d.world().insert_resource(o);
        d.frame();
        EXPECT_EQ(d.state_view().name, c.name) << c.given;
    }
}

TEST(MenuLaunchOptions, JoinFileIsPolledUntilItHoldsACode) {
    testing::LogCapture log;
    MenuDriver d;
    const std::string path = temp_path("launch_join_late");
    // A file left by an earlier run would let the join begin in the first frame and leave no wait
    // to test.
    std::filesystem::remove(path);
    LaunchOptions o;
    o.mp_join = path;
    d.world().insert_resource(o);
    d.frame(3);
    EXPECT_TRUE(d.net_started.empty());
    EXPECT_EQ(d.state_view().page, MenuPage::Main);
    // The wait is said once, not every frame it polls.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"--mp-join " + path + ": waiting for a friend code in it"});
    // A file that is there but holds only white space, or bytes that aren't valid UTF-8, counts as
    // not ready: the polling goes on without an error or a change of page.
    for (std::string_view not_yet : {std::string_view(" \n\t "), std::string_view("\xff\xfe")}) {
        write_file(path, not_yet);
        d.frame(2);
        EXPECT_TRUE(d.net_started.empty());
        EXPECT_EQ(d.state_view().page, MenuPage::Main);
    }
    // Set so that the join has a focus to clear; the check below would otherwise pass without it.
    d.state().focus = MenuFocus::Name;
    write_file(path, "  Q2xw9\n");
    d.frame();
    EXPECT_EQ(log.lines().size(), 1u);
    ASSERT_EQ(d.net_started.size(), 1u);
    ASSERT_TRUE(join_code(d.net_started[0]));
    // The spaces and the newline around the code are dropped, so a file written by an editor or by
    // echo works.
    EXPECT_EQ(*join_code(d.net_started[0]), "Q2xw9");
    const MenuState& s = d.state_view();
    EXPECT_EQ(s.code, "Q2xw9");
    EXPECT_EQ(s.joined_code, "Q2xw9");
    EXPECT_EQ(s.page, MenuPage::Join);
    EXPECT_EQ(s.focus, MenuFocus::None);
    EXPECT_FALSE(s.is_host);
    EXPECT_TRUE(s.net);
    EXPECT_TRUE(d.menu_open());
    // Done: a changed file starts nothing more.
    write_file(path, "other");
    d.frame(2);
    EXPECT_EQ(d.net_started.size(), 1u);
    std::filesystem::remove(path);
}

// With no options in the first frame the matter is closed. A solo option put in later must start
// nothing, so the session stays the backdrop and the menu stays open.
TEST(MenuLaunchOptions, NoneMarksThemDoneInTheFirstFrame) {
    MenuDriver d;
    d.frame();
    LaunchOptions late;
    late.solo = true;
    d.world().insert_resource(late);
    d.frame(2);
    const Session* s = session_of(d);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->backdrop);
    EXPECT_TRUE(d.menu_open());
}

// ---- Backdrop ----

TEST(MenuBackdrop, RunsAtStartWithoutPlayersOnThePlayground) {
    MenuDriver d;
    // The backdrop is on the playground by having no names.
    const session::testing::PlaygroundOverride off(false);
    d.frame();
    const Session* s = session_of(d);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->backdrop);
    // No names means no avatars either: the backdrop is a level without a player in it.
    EXPECT_TRUE(s->names.empty());
    EXPECT_FALSE(s->net);
    EXPECT_TRUE(s->sim.avatars.empty());
    EXPECT_EQ(s->sim.level, sim::playground_level());
}

// The page and the open flag both count. The in-game and game over pages get no backdrop even with
// the menu open, and the last row shows that the main page gets none while the menu is closed.
TEST(MenuBackdrop, OnlyWithTheMenuOpenOnThePagesUpToTheLobby) {
    struct Case {
        MenuPage page;
        bool open;
        bool backdrop;
    };
    const Case cases[] = {
        {MenuPage::Main, true, true},         {MenuPage::PlayWithFriends, true, true},
        {MenuPage::HowToPlay, true, true},    {MenuPage::Join, true, true},
        {MenuPage::Lobby, true, true},        {MenuPage::InGameMenu, true, false},
        {MenuPage::GameOver, true, false},    {MenuPage::Main, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.page));
        MenuDriver d;
        d.state().page = c.page;
        d.world().resource_mut<MenuOpen>().value = c.open;
        d.frame(2);
        const Session* s = session_of(d);
        // Where no backdrop is wanted there must be no session at all, so a null pointer is the
        // expected result in those rows.
        EXPECT_EQ(s != nullptr, c.backdrop);
        if (s) {
            EXPECT_TRUE(s->backdrop);
        }
    }
}

TEST(MenuBackdrop, AGameReplacesItAndLeaveBringsItBack) {
    MenuDriver d;
    d.frame();
    d.click("Play");
    ASSERT_TRUE(session_of(d));
    EXPECT_FALSE(session_of(d)->backdrop);
    d.key(engine::NamedKey::Escape);
    d.click("Leave the game");
    // Leaving ends the game's session, and this further frame gives the backdrop time to start in
    // its place.
    d.frame();
    ASSERT_TRUE(session_of(d));
    EXPECT_TRUE(session_of(d)->backdrop);
}

// ---- Connection loss ----

// A guest's game with the menu closed over it (focus on a field, as a stray click leaves it).
Session guest_game(std::optional<std::string> code, bool marked,
                   std::optional<std::string> game_over) {
    // Code, flag and reason are set on the session itself, which is where the connection loss is
    // read from.
    Session s = Session::create(std::nullopt, 1, {"Ana", "Bo"}, 4, {});
    s.friend_code = std::move(code);
    s.marked_disconnected = marked;
    s.game_over = std::move(game_over);
    return s;
}

// The first frame lets the launch options finish and the backdrop start, and the guest's game then
// replaces it. Page, focus, closed menu and pause are all set to values that handling a loss has
// to change, so a step left out shows up in the checks.
void enter_game(MenuDriver& d, Session s) {
    d.frame();
    d.world().insert_resource(std::move(s));
    d.state().page = MenuPage::InGameMenu;
    d.state().focus = MenuFocus::Code;
    d.world().resource_mut<MenuOpen>().value = false;
    d.world().resource_mut<engine::Time>().set_paused(true);
}

// Both signs of an ended game are set, along with a code that would allow a reconnection. A stated
// reason ends the game for good, so net_started has to stay empty.
TEST(MenuConnectionLoss, GameOverIsShownOnceAndWinsOverTheMarkedFlag) {
    MenuDriver d;
    enter_game(d, guest_game("abc", true, "The host left the game (closed)."));
    d.frame();
    const MenuState& s = d.state_view();
    EXPECT_EQ(s.page, MenuPage::GameOver);
    EXPECT_EQ(s.status, "The host left the game (closed).");
    EXPECT_EQ(s.focus, MenuFocus::None);
    EXPECT_TRUE(d.menu_open());
    EXPECT_TRUE(d.net_started.empty());
    // The ended game stays in the world behind the game over page and is not replaced by the
    // backdrop.
    ASSERT_TRUE(session_of(d));
    EXPECT_FALSE(session_of(d)->backdrop);
    EXPECT_TRUE(d.text("The host left the game (closed)."));
    // Acted on once: nothing changes in the following frames.
    d.state().status = "changed";
    d.frame(3);
    EXPECT_EQ(d.state_view().status, "changed");
    EXPECT_EQ(d.state_view().page, MenuPage::GameOver);
    EXPECT_TRUE(d.net_started.empty());
}

TEST(MenuConnectionLoss, MarkedDisconnectedJoinsAgainWithTheSavedCode) {
    MenuDriver d;
    enter_game(d, guest_game(" abc ", true, std::nullopt));
    // The code in the menu differs from the one saved in the session, so the test can tell which
    // of them is used to join again.
    d.state().code = "typed since";
    d.state().is_host = true;
    // An event kept from the old connection has to be thrown away, or it could be taken for one of
    // the new connection.
    d.state().early_events.emplace_back(net::NetEvent::PeerConnected{0});
    d.frame();
    // The backdrop system comes earlier in the frame's chain than the handling of the loss. The
    // session is therefore missing at the end of this frame and the backdrop returns only in the
    // next.
    EXPECT_FALSE(session_of(d));
    ASSERT_EQ(d.net_started.size(), 1u);
    ASSERT_TRUE(join_code(d.net_started[0]));
    EXPECT_EQ(*join_code(d.net_started[0]), "abc");
    const MenuState& s = d.state_view();
    // The field gets the code just as it was saved, spaces included. The trimmed "abc" is what
    // goes to the network and into joined_code.
    EXPECT_EQ(s.code, " abc ");
    EXPECT_EQ(s.joined_code, "abc");
    EXPECT_TRUE(s.net);
    EXPECT_FALSE(s.is_host);
    EXPECT_TRUE(s.early_events.empty());
    EXPECT_EQ(s.page, MenuPage::Join);
    EXPECT_EQ(s.focus, MenuFocus::None);
    EXPECT_EQ(s.status, "Lost touch with the game. Reconnecting...");
    EXPECT_TRUE(d.menu_open());
    // The pause belonged to the game that ended. Left on, it would hold time still for whatever
    // runs next.
    EXPECT_FALSE(d.world().resource<engine::Time>().paused());
    // The backdrop runs behind the reconnection.
    d.frame();
    ASSERT_TRUE(session_of(d));
    EXPECT_TRUE(session_of(d)->backdrop);
    EXPECT_EQ(d.net_started.size(), 1u);
}

// Without a saved code there is nothing to join again, so the player lands on the main page with
// no status, no network is started and the pause is lifted all the same.
TEST(MenuConnectionLoss, MarkedWithoutACodeGoesToTheMainPage) {
    MenuDriver d;
    enter_game(d, guest_game(std::nullopt, true, std::nullopt));
    d.frame();
    EXPECT_EQ(d.state_view().page, MenuPage::Main);
    EXPECT_EQ(d.state_view().focus, MenuFocus::None);
    EXPECT_TRUE(d.state_view().status.empty());
    EXPECT_TRUE(d.net_started.empty());
    EXPECT_TRUE(d.menu_open());
    EXPECT_FALSE(d.world().resource<engine::Time>().paused());
    d.frame();
    ASSERT_TRUE(session_of(d));
    EXPECT_TRUE(session_of(d)->backdrop);
}

// With neither flag nor reason set, nothing may be touched: page, focus and closed menu stay as
// they were, and the game keeps its place.
TEST(MenuConnectionLoss, ARunningGameIsLeftAlone) {
    MenuDriver d;
    enter_game(d, guest_game("abc", false, std::nullopt));
    d.frame(2);
    EXPECT_EQ(d.state_view().page, MenuPage::InGameMenu);
    EXPECT_FALSE(d.menu_open());
    EXPECT_EQ(d.state_view().focus, MenuFocus::Code);
    ASSERT_TRUE(session_of(d));
    EXPECT_FALSE(session_of(d)->backdrop);
}

}  // namespace
}  // namespace veltrock::menu
