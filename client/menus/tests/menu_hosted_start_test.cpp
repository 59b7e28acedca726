// The menu's side of the host's start: the lobby list from the menu state, and the start that
// hands the menu's handle to the session and leaves the lobby page.
#include <gtest/gtest.h>

#include "client/menus/menu.h"
#include "client/menus/tests/lobby_wire.h"
#include "client/session/session.h"
#include "client/session/tests/session_test_support.h"
#include "engine/world.h"

namespace veltrock::menu {
namespace {

using testing::LobbyWire;

// Non-empty on purpose: the tests tell a start that leaves the status alone from one that clears
// it.
constexpr std::string_view kCopiedText = "Copied! Send it to your friends.";

// A host with two guests. Names and pings include the host at index 0, while `lobby_peers` holds
// guests only, so `lobby_peers[i]` belongs to `lobby_names[i + 1]`: peer 7 is Bo at 30 ms, peer 3
// is Cy at 120 ms.
MenuState host_lobby() {
    MenuState s;
    s.is_host = true;
    s.page = MenuPage::Lobby;
    s.status = std::string(kCopiedText);
    s.lobby_names = {"Ann", "Bo", "Cy"};
    s.lobby_peers = {7, 3};
    s.lobby_pings = {0, 30, 120};
    return s;
}

TEST(MenuHostedStart, TheLobbyListGoesToEachGuestOfTheMenuState) {
    LobbyWire wire;
    net::NetHandle net = wire.handle();
    const MenuState s = host_lobby();
    send_lobby(net, s);
    const std::vector<net::NetCommand> sent = wire.sent();
    ASSERT_EQ(sent.size(), 2u);
    // Names and pings are the same for both guests; only the player index differs, 1 for peer 7
    // and 2 for peer 3.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].to, s.lobby_peers[i]);
        EXPECT_EQ(sent[i].msg,
                  (net::WireMsg{net::WireMsg::Lobby{s.lobby_names, static_cast<std::uint8_t>(i + 1),
                                                    s.lobby_pings}}));
    }
}

TEST(MenuHostedStart, WithoutAHandleTheLobbyPageStaysAsItWas) {
    engine::World world;
    engine::CommandQueue queue;
    engine::Commands commands(world, queue);
    MenuState s = host_lobby();
    // `host_lobby()` sets no `net`, so the start must refuse without queueing a command or
    // touching the page and status.
    EXPECT_FALSE(start_hosted_game(commands, s));
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(s.page, MenuPage::Lobby);
    EXPECT_EQ(s.status, kCopiedText);
}

class MenuHostedStartGame : public session::testing::PlaygroundTest {};

TEST_F(MenuHostedStartGame, TheHandleGoesToTheSessionAndTheMenuShowsTheGame) {
    LobbyWire wire;
    MenuState s = host_lobby();
    s.net = wire.handle();
    engine::World world;
    engine::CommandQueue queue;
    engine::Commands commands(world, queue);
    ASSERT_TRUE(start_hosted_game(commands, s));
    // The handle is moved out of the menu state, so the menu no longer holds the connection.
    EXPECT_FALSE(s.net.has_value());
    EXPECT_EQ(s.page, MenuPage::InGameMenu);
    EXPECT_TRUE(s.status.empty());
    // ceil(120 x 1.2 / 16.666666) + 3
    const std::vector<net::NetCommand> sent = wire.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].to, 3u);
    EXPECT_EQ(sent[1].msg, (net::WireMsg{net::WireMsg::Start{s.lobby_names, 2, 12}}));
    // Commands are deferred: the session is in the world only once the queue is applied.
    queue.apply(world);
    const auto* session = world.get_resource<session::Session>();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->names, s.lobby_names);
    // Player numbers follow lobby order, not peer id order, so the higher id 7 is player 1.
    EXPECT_EQ(session->peer_players, (std::map<net::PeerId, std::uint8_t>{{3, 2}, {7, 1}}));
}

}  // namespace
}  // namespace veltrock::menu
