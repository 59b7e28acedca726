// The player list and the away tag over a real game: a windowed app of the test hosts through a
// veltrock-relay on 127.0.0.1 (clicked through Host a game, Copy, Start the game), a cragwend
// process joins with --mp-join and is killed. The host draws the room line, then the tag over the
// lost player's body, its "Disconnected" row with Remove, and after the click "Leaving...", then
// neither row nor tag.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/figures/camera.h"
#include "client/menus/hud.h"
#include "client/menus/players.h"
#include "client/menus/tests/gpu/capture_checks.h"
#include "client/menus/tests/gpu/relayed_folder.h"
#include "client/menus/tests/menu_driver.h"
#include "client/session/controls.h"
#include "client/session/session.h"
#include "client/session/session_tick.h"
#include "client/app/tests/cragwend_process.h"
#include "engine/tests/gpu/gpu_fixture.h"
#include "net/net.h"
#include "p2p/endpoint.h"
#include "tests/hang_bound.h"

namespace veltrock::players {
namespace {

namespace fs = std::filesystem;
using engine::testing::Shot;
using menu::testing::matches_in;
using menu::testing::MenuDriver;
using menu::testing::rect_of;
using session::PlayerStatus;
using session::Session;

// Not a speed check: only a bound on a hang.
constexpr std::chrono::seconds kHangLimit{120};
constexpr std::uint8_t kGuest = 1;

class PlayersProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(relayed.start());
        net::NetSettings settings;
        settings.endpoint.relays = p2p::parse_relay_list(relayed.relay_address);
        settings.endpoint.loopback_only = true;
        d.net_factory = [settings](const net::NetMode& mode) {
            return net::start_net(mode, settings);
        };
        d.app.add_plugin(session::ControlsPlugin{});
        d.app.add_plugin(session::SessionPlugin{});
        d.app.add_plugin(camera::CameraPlugin{});
        d.app.add_plugin(PlayersPlugin{});
        d.world().resource_mut<engine::TimeUpdateStrategy>().fixed_step.reset();
        d.state().name = "Ana";
    }
    void TearDown() override {
        kill_guest = true;
        if (guest.valid()) guest.wait();
        fs::remove_all(relayed.dir);
    }

    // Host frames until `done` holds, the guest process ends early, or the hang limit passes.
    bool run_until(const std::function<bool()>& done) {
        bool stopped = false;
        const bool settled = veltrock::testing::eventually(
            [&] {
                if (!d.frame()) return stopped = true;
                if (done()) return true;
                if (!kill_guest && guest.valid() &&
                    guest.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                    const veltrock::testing::CragwendResult r = guest.get();
                    ADD_FAILURE() << "the guest ended early:\n" << r.err;
                    return stopped = true;
                }
                return false;
            },
            kHangLimit, std::chrono::nanoseconds(0));
        return settled && !stopped;
    }
    Session* game() {
        Session* s = d.world().get_resource_mut<Session>();
        return s && !s->backdrop ? s : nullptr;
    }
    PlayerStatus guest_status() {
        const Session* s = game();
        return s ? s->status_at(kGuest, s->sim.tick) : PlayerStatus::None;
    }
    std::vector<std::string> texts_under(engine::Entity e) {
        std::vector<std::string> out;
        collect(e, out);
        return out;
    }
    std::vector<std::string> list_texts() { return texts_under(d.single<ListBody>()); }
    bool list_shows(std::string_view text) {
        for (const std::string& t : list_texts())
            if (t == text) return true;
        return false;
    }
    std::optional<engine::Entity> away_tag() {
        for (auto [e, tag] : d.world().query<const AwayTag>())
            if (tag.player == kGuest) return e;
        return std::nullopt;
    }
    std::optional<engine::Entity> text_under(engine::Entity root, std::string_view value) {
        if (const auto* t = d.world().get<engine::ui::Text>(root); t && t->value == value) return root;
        for (engine::Entity child : d.world().children(root))
            if (auto found = text_under(child, value)) return found;
        return std::nullopt;
    }

    std::optional<engine::Entity> remove_button() {
        for (auto [e, button] : d.world().query<const RemoveButton>())
            if (button.player == kGuest) return e;
        return std::nullopt;
    }
    // Presses Remove until `done`: the pointer is first moved onto the button until it hovers
    // (the window's own pointer events, as the cursor is freed, can take it away); a press that
    // missed changes nothing, so it is tried again, a few times at most.
    bool press_remove_until(const std::function<bool()>& done) {
        using engine::ui::Interaction;
        for (int attempt = 0; attempt < 4; ++attempt) {
            for (int i = 0; i < 30; ++i) {
                const std::optional<engine::Entity> b = remove_button();
                if (!b) return done();
                if (*d.world().get<Interaction>(*b) != Interaction::None) break;
                d.move_to(d.centre(*b));
            }
            if (const std::optional<engine::Entity> b = remove_button()) d.click_entity(*b);
            for (int i = 0; i < 120; ++i) {
                if (done()) return true;
                if (!d.frame()) return false;
            }
        }
        return done();
    }

    // The host's lobby, its code copied and written where the guest reads it.
    void host_and_start_the_guest() {
        ASSERT_TRUE(d.frame(3));
        d.click("Play with friends");
        d.click("Host a game");
        ASSERT_TRUE(run_until([&] { return d.state_view().own_code.has_value(); }));
        d.click("Copy");
        const std::optional<std::string> code = d.clipboard.get_text();
        ASSERT_TRUE(code);
        ASSERT_EQ(code, d.state_view().own_code);
        const fs::path code_file = relayed.dir / "code.txt";
        std::ofstream(code_file, std::ios::binary) << *code;
        veltrock::testing::CragwendRun run;
        run.args = {"--playground", "--mp-join", code_file.string(), "--name", "Bo"};
        run.env = {{"GXR_RELAY", relayed.relay_address}};
        run.hang_limit = std::chrono::seconds(300);
        run.signal = SIGKILL;
        run.signal_when = [flag = kill_flag] { return flag->load(); };
        guest = std::async(std::launch::async,
                           [run] { return veltrock::testing::run_cragwend_process(run); });
    }

    veltrock::testing::RelayedFolder relayed;
    MenuDriver d{MenuDriver::Mode::Window};
    std::shared_ptr<std::atomic<bool>> kill_flag = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool>& kill_guest = *kill_flag;
    std::future<veltrock::testing::CragwendResult> guest;

  private:
    void collect(engine::Entity e, std::vector<std::string>& out) {
        if (const auto* t = d.world().get<engine::ui::Text>(e)) out.push_back(t->value);
        for (engine::Entity child : d.world().children(e)) collect(child, out);
    }
};

TEST_F(PlayersProcess, AKilledGuestIsTaggedListedAndRemoved) {
    ASSERT_TRUE(d.world().has_resource<engine::RenderContext>()) << "no renderer";
    host_and_start_the_guest();
    ASSERT_TRUE(guest.valid());
    ASSERT_TRUE(run_until([&] {
        return d.state_view().lobby_names == std::vector<std::string>{"Ana", "Bo"};
    }));
    d.click("Start the game");
    // Playing together: the host steps only with the guest's inputs.
    ASSERT_TRUE(run_until([&] {
        return game() && game()->current_tick() > 120 && guest_status() == PlayerStatus::Present;
    }));
    ASSERT_FALSE(d.menu_open());

    const std::string room_line =
        "2 players \u00b7 delay " + std::to_string(game()->input_delay * 1000 / 60) + " ms";
    // A frame that waited long on the guest adds a second line: wait for the plain one.
    const engine::Entity room = d.single<hud::RoomText>();
    EXPECT_TRUE(run_until([&] { return d.world().get<engine::ui::Text>(room)->value == room_line; }))
        << d.world().get<engine::ui::Text>(room)->value;
    const Shot playing = engine::testing::capture(d.app, "players_process_room_line");
    const engine::ui::Rect r = rect_of(d.world(), room);
    EXPECT_GT(r.x, MenuDriver::kWidth / 2.0f) << "top right";
    EXPECT_LT(r.bottom(), MenuDriver::kHeight / 4.0f) << "top right";
    menu::testing::expect_drawn(d.world(), playing, room, menu::cream());

    kill_guest = true;
    ASSERT_TRUE(run_until([&] {
        return guest_status() == PlayerStatus::Disconnected && away_tag().has_value();
    }));
    const veltrock::testing::CragwendResult killed = guest.get();
    EXPECT_EQ(killed.end_signal, SIGKILL) << killed.err;
    // Still in the room while away.
    EXPECT_EQ(players_in_room(*game()), 2u);

    // The tag over the body, in this frame's camera.
    ASSERT_TRUE(d.frame(3));
    const engine::Entity tag = *away_tag();
    const std::optional<engine::Entity> tag_text = text_under(tag, "Disconnected");
    ASSERT_TRUE(tag_text);
    EXPECT_TRUE(text_under(tag, "Bo"));
    const Shot tagged = engine::testing::capture(d.app, "players_process_tag");
    const engine::ui::Rect tr = rect_of(d.world(), *tag_text);
    EXPECT_GE(tr.x, 0.0f) << "the tag is on screen";
    EXPECT_GT(matches_in(tagged, tr, engine::testing::srgb_bytes(engine::Color::srgb(1.0f, 0.62f, 0.5f)), 16),
              4);

    d.key(engine::NamedKey::Tab);
    ASSERT_TRUE(d.world().resource<ListOpen>().value);
    ASSERT_TRUE(d.frame(2));
    EXPECT_TRUE(list_shows("Bo"));
    EXPECT_TRUE(list_shows("Disconnected"));
    const std::optional<engine::Entity> remove = remove_button();
    ASSERT_TRUE(remove);
    const Shot list = engine::testing::capture(d.app, "players_process_list");
    EXPECT_GT(matches_in(list, rect_of(d.world(), *remove),
                         engine::testing::srgb_bytes(engine::Color::srgb(0.85f, 0.33f, 0.27f)), 16),
              40)
        << "the Remove button is drawn";

    ASSERT_TRUE(press_remove_until([&] { return list_shows("Leaving..."); }));
    ASSERT_TRUE(run_until([&] { return !list_shows("Bo") && !away_tag(); }));
    EXPECT_EQ(guest_status(), PlayerStatus::Gone);
    EXPECT_FALSE(list_shows("Leaving..."));
    EXPECT_FALSE(game()->failure) << *game()->failure;
}

}  // namespace
}  // namespace veltrock::players
