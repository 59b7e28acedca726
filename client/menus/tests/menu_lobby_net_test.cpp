// Networked games started by clicks: headless apps in one process with the menu and the session
// step, on the real network roles on 127.0.0.1 (a relay started by the test), sharing one
// in-memory clipboard so that Copy and Paste carry the friend code. Hosting, joining the lobby,
// the start, a join in the middle of the game, a reconnection and the host's departure.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "client/menus/menu.h"
#include "client/menus/tests/menu_driver.h"
#include "client/session/session.h"
#include "client/session/session_tick.h"
#include "p2p/tests/test_support.h"
#include "tests/hang_bound.h"

namespace veltrock::menu {
namespace {

using session::Session;
using testing::MenuDriver;

// Not a speed check: only a bound on a hang.
constexpr std::chrono::seconds kHangLimit{90};

// One player's program: the menu, the session step and the real roles.
struct Player {
    Player(std::string name, const net::NetSettings& settings, const engine::Clipboard& clipboard) {
        d.app.add_plugin(session::SessionPlugin{});
        d.net_factory = [settings](const net::NetMode& mode) {
            return net::start_net(mode, settings);
        };
        d.world().insert_resource(clipboard);
        d.world().resource_mut<engine::TimeUpdateStrategy>().fixed_step.reset();
        d.state().name = std::move(name);
        d.frame();
    }
    // The running game, not the backdrop.
    Session* game() {
        Session* s = d.world().get_resource_mut<Session>();
        return s && !s->backdrop ? s : nullptr;
    }
    bool shows(std::string_view text) { return d.text(text).has_value(); }
    // A shown lobby line that starts with `prefix` and ends in " ms".
    bool shows_ping_line(std::string_view prefix) {
        for (const std::string& t : d.text_values())
            if (t.starts_with(prefix) && t.size() > prefix.size() && t.ends_with(" ms")) return true;
        return false;
    }
    // Every state hash the game has taken so far (kept past the session's 10 newest).
    void collect_hashes() {
        if (Session* s = game())
            for (const auto& [tick, hash] : s->own_hashes) hashes[tick] = hash;
    }
    MenuDriver d;
    std::map<std::uint64_t, std::uint64_t> hashes;
    // How long each of this player's frames takes at the least: a slow machine's frames.
    std::chrono::milliseconds frame_time{0};
};

class MenuLobbyNet : public ::testing::Test {
  protected:
    MenuLobbyNet() {
        settings.endpoint.relays = std::vector<p2p::RelayAddress>{relay.address()};
        settings.endpoint.loopback_only = true;
        settings.endpoint.lan_port_base = p2p::test::test_lan_base();
    }

    Player& add(std::string name) {
        players.push_back(std::make_unique<Player>(std::move(name), settings, clipboard));
        return *players.back();
    }
    // Frames of every player, in turn, until `done` holds or the hang limit passes.
    bool run_until(const std::function<bool()>& done) {
        return veltrock::testing::eventually(
            [&] {
                for (auto& p : players) {
                    const auto frame_end = std::chrono::steady_clock::now() + p->frame_time;
                    p->d.frame();
                    p->collect_hashes();
                    std::this_thread::sleep_until(frame_end);
                }
                return done();
            },
            kHangLimit, std::chrono::milliseconds(1));
    }
    // Whether the players' hashes agree at every tick all of them hashed from `from` on, and
    // there is at least one such tick.
    bool hashes_agree(const std::vector<Player*>& who, std::uint64_t from) {
        std::size_t compared = 0;
        for (const auto& [tick, hash] : who[0]->hashes) {
            if (tick < from) continue;
            bool everyone = true;
            for (Player* p : who) everyone = everyone && p->hashes.contains(tick);
            if (!everyone) continue;
            for (Player* p : who) EXPECT_EQ(p->hashes.at(tick), hash) << "tick " << tick;
            ++compared;
        }
        return compared > 0;
    }
    // Hosts a game and copies its code to the shared clipboard.
    void host_and_copy(Player& host) {
        host.d.click("Play with friends");
        host.d.click("Host a game");
        ASSERT_TRUE(run_until([&] { return host.d.state_view().own_code.has_value(); }));
        host.d.click("Copy");
    }
    void join_by_paste(Player& p) {
        p.d.click("Play with friends");
        p.d.click("Join a game");
        p.d.click("Paste");
        p.d.click("Join");
    }
    // `p`, who joined the running game, catches up into `slot` and then plays in step.
    void expect_caught_up_in_step(Player& p, int slot) {
        ASSERT_TRUE(run_until([&] { return p.game() && !p.game()->catching_up; }));
        EXPECT_EQ(p.game()->local_player, slot);
        expect_in_step_from_now(p);
    }
    // `p` plays 180 ticks on, the host hashes past where `p` stood, and from there every
    // player's hashes agree.
    void expect_in_step_from_now(Player& p) {
        const std::uint64_t from = p.game()->current_tick();
        Player& host = *players.front();
        ASSERT_TRUE(run_until([&] {
            return p.game()->current_tick() > from + 180 && host.hashes.rbegin()->first > from;
        }));
        std::vector<Player*> everyone;
        for (const auto& player : players) everyone.push_back(player.get());
        EXPECT_TRUE(hashes_agree(everyone, from));
    }

    p2p::test::TestRelay relay;
    net::NetSettings settings;
    engine::Clipboard clipboard = engine::Clipboard::in_memory();
    std::vector<std::unique_ptr<Player>> players;
};

TEST_F(MenuLobbyNet, HostJoinStartPlayRejoinAndTheHostLeaves) {
    Player& ana = add("Ana");
    Player& bo = add("Bo");

    ASSERT_NO_FATAL_FAILURE(host_and_copy(ana));
    ASSERT_EQ(clipboard.get_text(), ana.d.state_view().own_code);
    EXPECT_EQ(ana.d.state_view().own_code->size(), 52u);

    join_by_paste(bo);
    EXPECT_TRUE(bo.shows("Connecting... (this can take a few seconds)"));
    ASSERT_TRUE(run_until([&] {
        return bo.d.state_view().page == MenuPage::Lobby && bo.shows("Ana  (host)") &&
               bo.shows_ping_line("Bo  (you)  ");
    }));
    EXPECT_EQ(ana.d.state_view().lobby_names, (std::vector<std::string>{"Ana", "Bo"}));

    ana.d.click("Start the game");
    ASSERT_TRUE(run_until([&] { return ana.game() && bo.game(); }));
    EXPECT_FALSE(ana.d.menu_open());
    EXPECT_FALSE(bo.d.menu_open());
    EXPECT_EQ(bo.game()->names, (std::vector<std::string>{"Ana", "Bo"}));
    EXPECT_EQ(bo.game()->names, ana.game()->names);
    EXPECT_EQ(bo.game()->input_delay, ana.game()->input_delay);
    EXPECT_EQ(bo.game()->local_player, 1);
    EXPECT_EQ(bo.game()->friend_code, ana.d.state_view().own_code);

    ASSERT_TRUE(run_until([&] {
        return ana.game()->current_tick() > 600 && bo.game()->current_tick() > 600;
    }));
    EXPECT_FALSE(ana.game()->failure) << *ana.game()->failure;
    EXPECT_FALSE(bo.game()->failure) << *bo.game()->failure;
    EXPECT_TRUE(hashes_agree({&ana, &bo}, 0));

    // A third player joins the running game with the same code and catches up.
    Player& cy = add("Cy");
    join_by_paste(cy);
    ASSERT_NO_FATAL_FAILURE(expect_caught_up_in_step(cy, 2));
    EXPECT_FALSE(cy.game()->failure);

    // The host's watchdog would mark Bo: Bo drops its game and takes its slot back.
    ASSERT_EQ(bo.d.state_view().page, MenuPage::InGameMenu);
    ASSERT_TRUE(bo.game());
    ana.game()->mark_disconnected(1);
    // The old game's handle takes up to 250 ms to say goodbye, so the new connection is often
    // up in the frame the reconnection starts: its status is not always seen here.
    ASSERT_TRUE(run_until([&] { return bo.d.state_view().page == MenuPage::Join; }));
    EXPECT_FALSE(bo.game());
    bo.hashes.clear();
    ASSERT_TRUE(run_until([&] {
        return bo.game() && !bo.game()->catching_up && !bo.game()->marked_disconnected &&
               bo.d.state_view().page == MenuPage::InGameMenu;
    }));
    EXPECT_EQ(bo.game()->local_player, 1);
    EXPECT_FALSE(bo.d.menu_open());
    ASSERT_NO_FATAL_FAILURE(expect_in_step_from_now(bo));

    // The host leaves: the guests' games end on the game-over page.
    ana.d.key(engine::NamedKey::Escape);
    ana.d.click("Leave the game");
    ASSERT_TRUE(run_until([&] {
        return bo.d.state_view().page == MenuPage::GameOver &&
               cy.d.state_view().page == MenuPage::GameOver;
    }));
    EXPECT_TRUE(bo.d.state_view().status.starts_with("The host left the game ("));
    EXPECT_TRUE(bo.d.menu_open());
    EXPECT_TRUE(bo.shows("Game over"));
}

// Guests whose frames take 8 s each, longer than the host waits for a new connection's Join:
// one joins the lobby, one the game in progress, and both play in step once their frames are
// quick again.
TEST_F(MenuLobbyNet, GuestsWithEightSecondFramesJoinTheLobbyAndTheRunningGame) {
    constexpr std::chrono::seconds kSlowFrame{8};
    Player& ana = add("Ana");
    Player& bo = add("Bo");
    ASSERT_NO_FATAL_FAILURE(host_and_copy(ana));

    bo.frame_time = kSlowFrame;
    join_by_paste(bo);
    ASSERT_TRUE(run_until([&] {
        return bo.d.state_view().page == MenuPage::Lobby &&
               ana.d.state_view().lobby_names == std::vector<std::string>{"Ana", "Bo"};
    }));
    EXPECT_EQ(bo.d.state_view().lobby_names, (std::vector<std::string>{"Ana", "Bo"}));
    bo.frame_time = {};

    ana.d.click("Start the game");
    ASSERT_TRUE(run_until([&] { return ana.game() && bo.game(); }));
    ASSERT_TRUE(run_until([&] { return ana.game()->current_tick() > 300; }));

    Player& cy = add("Cy");
    cy.frame_time = kSlowFrame;
    join_by_paste(cy);
    ASSERT_TRUE(run_until([&] { return cy.game() != nullptr; }));
    cy.frame_time = {};
    ASSERT_NO_FATAL_FAILURE(expect_caught_up_in_step(cy, 2));
    EXPECT_FALSE(ana.game()->failure);
    EXPECT_FALSE(cy.game()->failure);
}

}  // namespace
}  // namespace veltrock::menu
