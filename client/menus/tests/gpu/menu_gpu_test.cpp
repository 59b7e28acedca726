// The menu in a real window (under Xvfb), clicked through its pages like a player: each page is
// captured and checked where the layout put its nodes.
#include <gtest/gtest.h>

#include "client/figures/palette.h"
#include "client/menus/menu.h"
#include "client/menus/tests/gpu/capture_checks.h"
#include "client/menus/tests/menu_driver.h"
#include "engine/tests/gpu/gpu_fixture.h"

namespace veltrock::menu {
namespace {

using engine::testing::Rgb;
using engine::testing::Shot;
using engine::testing::srgb_bytes;
using testing::MenuDriver;
using testing::matches_in;

const engine::Color kSky = engine::Color::srgb(0.62f, 0.8f, 0.96f);

engine::ui::Rect rect_of(MenuDriver& d, engine::Entity e) {
    return testing::rect_of(d.world(), e);
}

void expect_drawn(MenuDriver& d, const Shot& shot, engine::Entity text, const engine::Color& colour) {
    testing::expect_drawn(d.world(), shot, text, colour);
}

void expect_text_drawn(MenuDriver& d, const Shot& shot, std::string_view text,
                       const engine::Color& colour) {
    const auto t = d.text(text);
    ASSERT_TRUE(t) << text;
    expect_drawn(d, shot, t->entity, colour);
}

// The colour a button's background shows at a point left of its label.
Rgb button_fill(MenuDriver& d, const Shot& shot, engine::Entity button) {
    const engine::ui::Rect r = rect_of(d, button);
    return shot.around({static_cast<int>(r.x + 14), static_cast<int>(r.y + r.height / 2)}, 1);
}

class MenuGpuTest : public ::testing::Test {
  protected:
    MenuDriver d{MenuDriver::Mode::Window};
};

TEST_F(MenuGpuTest, ClickingThroughThePages) {
    ASSERT_TRUE(d.world().has_resource<engine::RenderContext>()) << "no renderer";
    ASSERT_TRUE(d.frame(3));
    // The pointer starts wherever the display put it: move it off the panel.
    d.move_to({5, 5});

    // Main: the title in cream, Play idle then hovered, the version box at the lower right.
    Shot main = engine::testing::capture(d.app, "menu_main");
    ASSERT_EQ(main.width, MenuDriver::kWidth);
    expect_text_drawn(d, main, "Cragwend", cream());
    const engine::Entity play = *d.button("Play");
    EXPECT_LT(button_fill(d, main, play).distance(srgb_bytes(button_amber())), 8);
    d.move_to(d.centre(play));
    d.frame();
    Shot hovered = engine::testing::capture(d.app, "menu_main_hover");
    EXPECT_LT(button_fill(d, hovered, play).distance(srgb_bytes(light_amber())), 8);
    const engine::ui::Rect box = rect_of(d, d.single<VersionBox>());
    EXPECT_GT(box.x, MenuDriver::kWidth / 2);
    EXPECT_GT(box.y, MenuDriver::kHeight / 2);
    expect_drawn(d, main, d.version_texts().at(0).entity, cream());

    // Play with friends: the name field shows the name, then what is typed.
    d.click("Play with friends");
    d.frame();
    Shot friends = engine::testing::capture(d.app, "menu_play_with_friends");
    const engine::Entity field = *d.field(MenuAction::FocusName);
    EXPECT_GT(matches_in(friends, rect_of(d, field), srgb_bytes(dark_brown()), 20), 20);
    d.click_field(MenuAction::FocusName);
    d.key(engine::NamedKey::Backspace, 6);
    d.type("Ana");
    d.frame();
    EXPECT_EQ(d.state_view().name, "Ana");
    ASSERT_TRUE(d.text("Ana_"));
    Shot typed = engine::testing::capture(d.app, "menu_name_typed");
    EXPECT_GT(matches_in(typed, rect_of(d, d.text("Ana_")->entity), srgb_bytes(dark_brown()), 20),
              10);

    // Host a game (loopback): the lobby line in player 0's jacket colour.
    d.click("Host a game");
    d.frame();
    ASSERT_EQ(d.state_view().page, MenuPage::Lobby);
    Shot lobby = engine::testing::capture(d.app, "menu_lobby");
    const auto jacket = character::rgb8(character::PlayerPalette::row(0).jacket);
    expect_text_drawn(d, lobby, "Ana  (host, you)",
                      engine::Color::srgb(jacket.r / 255.0f, jacket.g / 255.0f, jacket.b / 255.0f));

    // Leave, How to play with its rows, Back.
    d.click("Leave");
    EXPECT_EQ(d.state_view().page, MenuPage::Main);
    d.click("How to play");
    d.frame();
    Shot how = engine::testing::capture(d.app, "menu_how_to_play");
    expect_text_drawn(d, how, "WASD, Shift, Space", amber());
    expect_text_drawn(d, how, "R, Tab, Esc", amber());
    expect_text_drawn(d, how, "look, zoom", cream());
    d.click("Back");
    EXPECT_EQ(d.state_view().page, MenuPage::Main);

    // Play: no panel; the body's place shows the scene.
    const engine::ui::Rect body = rect_of(d, d.single<MenuBody>());
    d.click("Play");
    d.frame();
    EXPECT_FALSE(d.menu_open());
    Shot game = engine::testing::capture(d.app, "menu_play");
    const glm::ivec2 centre{static_cast<int>(body.x + body.width / 2),
                            static_cast<int>(body.y + body.height / 2)};
    EXPECT_LT(game.around(centre, 3).distance(srgb_bytes(kSky)), 8);
    EXPECT_LT(game.around({static_cast<int>(box.x + 10), static_cast<int>(box.y + 10)}, 2)
                  .distance(srgb_bytes(kSky)),
              8);
}

}  // namespace
}  // namespace veltrock::menu
