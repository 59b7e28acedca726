// The HUD in a real window (under Xvfb): a solo game started by clicking Play, a pole handed over
// by the start position, the controls live as in a scripted run. The read-outs, the key-help line
// and the prompt's key cap are drawn where the layout put them; clean mode draws none of them;
// Tab draws the player list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "client/figures/camera.h"
#include "client/menus/hud.h"
#include "client/menus/players.h"
#include "client/menus/tests/gpu/capture_checks.h"
#include "client/menus/tests/menu_driver.h"
#include "client/app/developer_options.h"
#include "client/session/controls.h"
#include "client/session/session.h"
#include "client/session/session_tick.h"
#include "engine/system.h"
#include "engine/tests/gpu/gpu_fixture.h"
#include "sim/items.h"

namespace veltrock::hud {
namespace {

using engine::testing::Shot;
using menu::testing::expect_drawn;
using menu::testing::matches_in;
using menu::testing::MenuDriver;
using menu::testing::rect_of;

class HudGpuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("GXR_CLEAN");
        d.app.add_plugin(session::ControlsPlugin{});
        d.app.add_plugin(session::SessionPlugin{});
        d.app.add_plugin(camera::CameraPlugin{});
        d.app.add_plugin(players::PlayersPlugin{});
        d.app.add_systems(engine::Stage::Update,
                          engine::system(session::apply_start_at, "apply_start_at")
                              .before<session::SessionSet>());
    }
    void TearDown() override { ::unsetenv("GXR_CLEAN"); }

    // Play, then the pole in hand at the playground's start and the controls scripted.
    void start_with_pole() {
        ASSERT_TRUE(d.frame(3));
        d.move_to({5, 5});
        d.click("Play");
        ASSERT_FALSE(d.menu_open());
        const session::Session& s = d.world().resource<session::Session>();
        std::optional<std::uint64_t> pole;
        for (const sim::Item& item : s.sim.items)
            if (item.kind == sim::ItemKind::Pole && !pole) pole = item.index;
        ASSERT_TRUE(pole);
        const sim::Vec3 at = s.sim.avatars.at(0).start_point;
        d.world().insert_resource(StartAt{pole, at});
        d.world().resource_mut<session::LocalControls>().scripted = true;
        ASSERT_TRUE(d.frame(30));
    }

    engine::Entity key_cap_label() {
        for (engine::Entity child : d.world().children(d.single<Prompt>()))
            for (engine::Entity label : d.world().children(child))
                if (d.world().get<engine::ui::Text>(label)) return label;
        ADD_FAILURE() << "no key cap in the prompt";
        return {};
    }

    MenuDriver d{MenuDriver::Mode::Window};
};

TEST_F(HudGpuTest, ReadoutsKeyHelpAndPromptThenCleanModeThenTheList) {
    ASSERT_TRUE(d.world().has_resource<engine::RenderContext>()) << "no renderer";
    start_with_pole();
    ASSERT_TRUE(d.world().resource<session::Session>().sim.avatars.at(0).held_item)
        << "the pole was not handed over";

    Shot game = engine::testing::capture(d.app, "hud_game");
    expect_drawn(d.world(), game, d.single<Height>(), menu::cream());
    // The speed sits right under the height: only its own rect is checked.
    EXPECT_GT(matches_in(game, rect_of(d.world(), d.single<Speed>()),
                         engine::testing::srgb_bytes(menu::cream()), 12),
              4);
    std::optional<engine::Entity> help;
    for (auto [e, t] : d.world().query<const engine::ui::Text>())
        if (t.value == kKeyHelp) help = e;
    ASSERT_TRUE(help);
    EXPECT_GT(matches_in(game, rect_of(d.world(), *help), engine::testing::srgb_bytes(menu::cream()),
                         12),
              20);
    // "Run forward to lower the pole · [Q] to drop it": the Q in dark brown on its cream cap.
    const engine::Entity q = key_cap_label();
    EXPECT_EQ(d.world().get<engine::ui::Text>(q)->value, "Q");
    const engine::ui::Rect cap = rect_of(d.world(), *d.world().parent(q));
    EXPECT_GT(matches_in(game, cap, engine::testing::srgb_bytes(menu::cream()), 12), 40);
    EXPECT_GT(matches_in(game, rect_of(d.world(), q), engine::testing::srgb_bytes(menu::dark_brown()), 30),
              4);

    ::setenv("GXR_CLEAN", "1", 1);
    ASSERT_TRUE(d.frame(2));
    Shot clean = engine::testing::capture(d.app, "hud_clean");
    for (engine::Entity e : {d.single<Height>(), *help})
        EXPECT_EQ(matches_in(clean, rect_of(d.world(), e), engine::testing::srgb_bytes(menu::cream()), 12),
                  0);
    EXPECT_EQ(matches_in(clean, cap, engine::testing::srgb_bytes(menu::cream()), 12), 0);
    ::unsetenv("GXR_CLEAN");

    d.key(engine::NamedKey::Tab);
    ASSERT_TRUE(d.world().resource<players::ListOpen>().value);
    ASSERT_TRUE(d.frame(2));
    Shot list = engine::testing::capture(d.app, "hud_player_list");
    std::optional<engine::Entity> header;
    for (auto [e, t] : d.world().query<const engine::ui::Text>())
        if (t.value == "Players") header = e;
    ASSERT_TRUE(header);
    expect_drawn(d.world(), list, *header, menu::cream());
    const engine::ui::Rect body = rect_of(d.world(), d.single<players::ListBody>());
    EXPECT_GT(body.width, 419.0f);
}

}  // namespace
}  // namespace veltrock::hud
