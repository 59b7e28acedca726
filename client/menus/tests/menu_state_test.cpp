/*
 * Checks the menu's data before any input reaches it: the values a fresh MenuState holds and the
 * numbers behind some of its enumerators, then that adding HudPlugin to a bare App registers fonts
 * 1 to 3.
 */
#include "client/menus/menu_state.h"

#include <gtest/gtest.h>

#include "client/menus/hud.h"
#include "engine/ui.h"

namespace veltrock::menu {
namespace {

TEST(MenuState, DefaultsAtStart) {
    const MenuState s;
    EXPECT_FALSE(s.net.has_value());
    EXPECT_EQ(s.name, "Player");
    EXPECT_TRUE(s.code.empty());
    EXPECT_TRUE(s.status.empty());
    EXPECT_TRUE(s.lobby_names.empty());
    EXPECT_TRUE(s.lobby_peers.empty());
    EXPECT_TRUE(s.lobby_pings.empty());
    EXPECT_FALSE(s.own_index.has_value());
    EXPECT_TRUE(s.pending_peers.empty());
    EXPECT_TRUE(s.log_chunks.empty());
    EXPECT_TRUE(s.early_events.empty());
    EXPECT_FALSE(s.own_code.has_value());
    EXPECT_FALSE(s.lobby_opened.has_value());
    EXPECT_EQ(s.ping_timer, 0.0f);
    EXPECT_FALSE(s.is_host);
    EXPECT_EQ(s.focus, MenuFocus::None);
    EXPECT_EQ(s.page, MenuPage::Main);
    EXPECT_FALSE(s.shown_hash.has_value());
    EXPECT_TRUE(MenuOpen{}.value);
    const VersionCheck v;
    EXPECT_FALSE(v.latest.has_value());
}

// The casts pin each listed enumerator to its position, so adding or moving one ahead of it fails
// here even where everything still compiles.
TEST(MenuState, EnumerationValues) {
    EXPECT_EQ(static_cast<int>(MenuPage::GameOver), 6);
    EXPECT_EQ(static_cast<int>(MenuPage::InGameMenu), 5);
    EXPECT_EQ(static_cast<int>(MenuAction::Download), 5);
    EXPECT_EQ(static_cast<int>(MenuAction::Quit), 15);
    EXPECT_EQ(static_cast<int>(MenuFocus::None), 2);
}

TEST(HudPlugin, RegistersTheThreeFontsWhileBuilding) {
    engine::App app;
    app.add_plugin(hud::HudPlugin{});
    const auto& fonts = app.world().resource<engine::ui::UiFonts>();
    // No frame has run, so the fonts must be there as soon as add_plugin returns; streaming the id
    // names the missing one.
    for (std::uint32_t id : {1u, 2u, 3u}) EXPECT_TRUE(fonts.contains(engine::ui::FontId{id})) << id;
    EXPECT_FALSE(fonts.contains(engine::ui::FontId{4}));
}

}  // namespace
}  // namespace veltrock::menu
