// The pages as built from MenuState: texts in order, fonts, sizes and colours.
#include <gtest/gtest.h>

#include "client/figures/palette.h"
#include "client/menus/menu.h"
#include "client/menus/tests/menu_driver.h"
#include "client/session/engine_names.h"

namespace veltrock::menu {
namespace {

using testing::MenuDriver;
using Strings = std::vector<std::string>;

// Ids expected on the built texts: 3 on the large title, 2 on button labels, field text, key names
// and player lines, 1 on the small version line.
const engine::ui::FontId kF1{1}, kF2{2}, kF3{3};

// Gives the colour a player's lobby line should have. The palette holds bytes, so each channel is
// divided by 255 to reach the 0 to 1 range; a byte of 51 becomes 0.2.
Color jacket(std::uint8_t id) {
    const auto c = character::rgb8(character::PlayerPalette::row(id).jacket);
    return Color::srgb(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f);
}

// The page texts and the version box are read through separate calls, and both lists begin with
// "Cragwend". The size of 56 checked here belongs to the page title; the one in the box is 17.
TEST(MenuPages, StartShowsTheMainPageAndTheVersionBox) {
    MenuDriver d;
    d.frame();
    EXPECT_TRUE(d.menu_open());
    EXPECT_EQ(d.state_view().page, MenuPage::Main);
    EXPECT_EQ(d.state_view().name, "Player");
    EXPECT_EQ(d.text_values(), (Strings{"Cragwend", "Climb the mountain together.", "Play",
                                        "Play with friends", "How to play", "Quit"}));
    EXPECT_EQ(d.version_values(), (Strings{"Cragwend", "Version 0.009"}));
    const auto title = d.text("Cragwend");
    EXPECT_EQ(title->font, kF3);
    EXPECT_EQ(title->size, 56);
    EXPECT_EQ(title->color, cream());
    // The shadow is a component on the title's own entity. The ASSERT ends the test before a null
    // pointer could be read.
    const auto* shadow = d.world().get<engine::ui::TextShadow>(title->entity);
    ASSERT_TRUE(shadow);
    EXPECT_EQ(shadow->color, dark_brown());
    EXPECT_EQ(shadow->offset, glm::vec2(0, 4));
    const auto tagline = d.text("Climb the mountain together.");
    EXPECT_EQ(tagline->color, cream(0.85f));
    EXPECT_EQ(d.world().get<engine::ui::TextLayout>(tagline->entity)->justify,
              engine::ui::JustifyText::Center);
    // These come in the order of the box: index 0 is the name line, index 1 the version number.
    const auto version = d.version_texts();
    EXPECT_EQ(version[0].font, kF2);
    EXPECT_EQ(version[0].size, 17);
    EXPECT_EQ(version[1].font, kF1);
    EXPECT_EQ(version[1].size, 14);
    EXPECT_EQ(version[1].color, cream(0.85f));
    // The field on the next page shows the default name.
    d.click("Play with friends");
    EXPECT_TRUE(d.text("Player"));
}

// Each label stands for one button style: "Play" the amber one with larger text and wider padding,
// the other two brown ones that differ in their alpha values, border and text colour.
TEST(MenuPages, ButtonStylesGiveTheirColoursAndLabels) {
    MenuDriver d;
    d.frame();
    struct Case {
        const char* label;
        Color idle, hover, border, text;
        float size;
        float pad_x;
    };
    const Case cases[] = {
        {"Play", button_amber(), light_amber(), dark_brown(), dark_brown(), 22, 34},
        {"How to play", dark_brown(0.55f), dark_brown(0.8f), cream(), cream(), 17, 20},
        {"Quit", dark_brown(0.4f), dark_brown(0.65f), cream(0.55f), cream(0.8f), 17, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A label that isn't found ends the whole test here, so the cases after it don't run and
        // the trace names the missing one.
        const auto b = d.button(c.label);
        ASSERT_TRUE(b);
        const auto& w = d.world();
        EXPECT_EQ(w.get<ButtonLook>(*b)->idle, c.idle);
        EXPECT_EQ(w.get<ButtonLook>(*b)->hover, c.hover);
        // The test hasn't moved the pointer onto a button, so the background drawn must still be
        // the idle colour.
        EXPECT_EQ(w.get<engine::ui::BackgroundColor>(*b)->color, c.idle);
        EXPECT_EQ(w.get<engine::ui::BorderColor>(*b)->color, c.border);
        EXPECT_EQ(w.get<engine::ui::Node>(*b)->padding.left, engine::ui::px(c.pad_x));
        EXPECT_EQ(w.get<engine::ui::BorderRadius>(*b)->top_left, 999);
        const auto label = d.text(c.label);
        EXPECT_EQ(label->font, kF2);
        EXPECT_EQ(label->size, c.size);
        EXPECT_EQ(label->color, c.text);
        // The title has a shadow, button labels must not.
        EXPECT_FALSE(w.has<engine::ui::TextShadow>(label->entity));
    }
}

// Focus decides between placeholder and cursor, not the value alone. An empty field shows "Your
// name" faintly until it has the focus, then only "_". With "Ana" in it, focus appends the cursor
// to give "Ana_" and turns the border amber.
TEST(MenuPages, TextFieldShowsPlaceholderCursorOrValue) {
    struct Case {
        std::string value;
        MenuFocus focus;
        std::string shown;
        float alpha;
        Color border;
    };
    const Case cases[] = {
        {"", MenuFocus::None, "Your name", 0.45f, cream()},
        {"", MenuFocus::Name, "_", 1.0f, button_amber()},
        {"Ana", MenuFocus::Name, "Ana_", 1.0f, button_amber()},
        {"Ana", MenuFocus::None, "Ana", 1.0f, cream()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        // A fresh driver for each case, with the state set before the first frame, keeps one
        // case's focus or name out of the next.
        MenuDriver d;
        d.state().page = MenuPage::PlayWithFriends;
        d.state().name = c.value;
        d.state().focus = c.focus;
        d.frame();
        const std::optional<engine::Entity> f = d.field(MenuAction::FocusName);
        ASSERT_TRUE(f);
        const engine::Entity field = *f;
        // The text sits on the field's first child, while border, background and action are on the
        // field entity itself. Another child put before the label would break this lookup.
        const engine::Entity label = d.world().children(field).at(0);
        EXPECT_EQ(d.world().get<engine::ui::Text>(label)->value, c.shown);
        EXPECT_EQ(d.world().get<engine::ui::TextColor>(label)->color, dark_brown(c.alpha));
        EXPECT_EQ(d.world().get<engine::ui::TextFont>(label)->font, kF2);
        EXPECT_EQ(d.world().get<engine::ui::TextFont>(label)->size, 18);
        EXPECT_EQ(d.world().get<engine::ui::BorderColor>(field)->color, c.border);
        EXPECT_EQ(d.world().get<engine::ui::BackgroundColor>(field)->color, cream(0.92f));
        // A field carries a MenuButton, so it has an action like a button, but no ButtonLook, the
        // component that holds idle and hover colours.
        EXPECT_FALSE(d.world().has<ButtonLook>(field));
        EXPECT_EQ(d.world().get<MenuButton>(field)->action, MenuAction::FocusName);
    }
}

// Each case changes a default MenuState, builds the page from it and compares the complete list of
// texts. One that is extra, missing or out of order fails the case, so a new line on a page has to
// be added here as well.
TEST(MenuPages, EveryPageHasItsTexts) {
    struct Case {
        const char* what;
        std::function<void(MenuState&)> set;
        bool networked;
        Strings texts;
    };
    const Case cases[] = {
        {"play with friends",
         [](MenuState& s) { s.page = MenuPage::PlayWithFriends; },
         false,
         {"Cragwend", "Play with friends", "Your name", "Player", "Host a game", "Join a game",
          "Back", "Host, then send your friends the code. They can join any time, even mid-game."}},
        {"join",
         [](MenuState& s) {
             s.page = MenuPage::Join;
             s.status = "Paste your friend's code first.";
         },
         false,
         {"Cragwend", "Paste the friend code your host sent you", "Friend code", "Paste",
          "Paste your friend's code first.", "Join", "Back"}},
        {"connecting",
         [](MenuState& s) {
             s.page = MenuPage::Join;
             // Having a net is what makes the page show "Connecting..." and drop the "Join" button
             // that the case before still has.
             s.net.emplace();
         },
         false,
         {"Cragwend", "Paste the friend code your host sent you", "Friend code", "Paste",
          "Connecting...", "Back"}},
        {"host alone, no code yet",
         [](MenuState& s) {
             s.page = MenuPage::Lobby;
             s.is_host = true;
             // A net without an own_code reads as a lobby still opening. The next case has
             // neither, so "Opening the lobby..." must be gone there and the status appears above
             // the buttons instead.
             s.net.emplace();
             s.lobby_names = {"Ana"};
             s.lobby_pings = {0};
             s.own_index = 0;
         },
         false,
         {"Cragwend", "Opening the lobby...", "Players", "Ana  (host, you)",
          "waiting for a friend to join...", "Start the game", "Leave"}},
        {"host whose role ended before the code",
         [](MenuState& s) {
             s.page = MenuPage::Lobby;
             s.is_host = true;
             s.status = "The network stopped.";
             s.lobby_names = {"Ana"};
             s.lobby_pings = {0};
             s.own_index = 0;
         },
         false,
         {"Cragwend", "Players", "Ana  (host, you)", "waiting for a friend to join...",
          "The network stopped.", "Start the game", "Leave"}},
        {"host of three",
         [](MenuState& s) {
             s.page = MenuPage::Lobby;
             s.is_host = true;
             s.own_code = "abc";
             s.lobby_names = {"Ana", "Bo", "Cy"};
             // A ping of zero is not shown: Bo's line is the bare name, Cy's ends in "57 ms".
             // Three names also give the count line "3 of 10".
             s.lobby_pings = {0, 0, 57};
             s.own_index = 0;
         },
         false,
         {"Cragwend", "Friend code", "abc", "Copy",
          "Send this to your friends. Start when everyone's in.", "Players", "Ana  (host, you)",
          "Bo", "Cy  57 ms", "3 of 10: more friends can still join", "Start the game", "Leave"}},
        {"guest at index 2",
         [](MenuState& s) {
             s.page = MenuPage::Lobby;
             s.lobby_names = {"Ana", "Bo", "Cy"};
             s.lobby_pings = {0, 30, 57};
             // is_host stays false here, yet Ana is marked "(host)": the host is known by being at
             // index 0, not by that flag. For the local player "(you)" comes before the ping.
             s.own_index = 2;
         },
         false,
         {"Cragwend", "Players", "Ana  (host)", "Bo  30 ms", "Cy  (you)  57 ms",
          "Waiting for the host to start the game.", "Leave"}},
        {"pings shorter than names",
         [](MenuState& s) {
             s.page = MenuPage::Lobby;
             s.lobby_names = {"Ana", "Bo"};
             // Bo at index 1 has no entry in the pings. The line must then leave the ping out, as
             // for zero, and not read past the end of the list.
             s.lobby_pings = {0};
             s.own_index = 1;
         },
         false,
         {"Cragwend", "Players", "Ana  (host)", "Bo  (you)",
          "Waiting for the host to start the game.", "Leave"}},
        {"solo pause",
         [](MenuState& s) {
             s.page = MenuPage::InGameMenu;
             s.is_host = true;
             s.own_code = "abc";
             // Code and status are both set so that the case can show they are left out of a pause
             // without a network. The next case passes true for networked and shows both.
             s.status = "hidden";
         },
         false,
         {"Cragwend", "Paused", "Resume", "Leave the game"}},
        {"networked host",
         [](MenuState& s) {
             s.page = MenuPage::InGameMenu;
             s.is_host = true;
             s.own_code = "abc";
             s.status = "Copied! Send it to your friends.";
         },
         true,
         {"Cragwend", "The game carries on while this is open.", "Friend code", "abc", "Copy",
          "More friends can join the game under way with this.", "Copied! Send it to your friends.",
          "Resume", "Leave the game"}},
        {"game over",
         [](MenuState& s) {
             s.page = MenuPage::GameOver;
             s.status = "The host left the game (gone).";
         },
         false,
         {"Cragwend", "Game over", "The host left the game (gone).", "Main menu"}},
        {"newer version",
         [](MenuState&) {},
         false,
         {"Cragwend", "Climb the mountain together.", "Version 1.200 is out", "Download", "Play",
          "Play with friends", "How to play", "Quit"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MenuState s;
        c.set(s);
        // The newer version is not part of MenuState but an argument of its own, so the row that
        // needs it is picked by its label. If that label is changed, change it here too, or the
        // notice won't be built and the case fails. 1200 is shown as "1.200".
        const std::optional<std::uint32_t> newer = std::string(c.what) == "newer version"
                                                       ? std::optional<std::uint32_t>(1200)
                                                       : std::nullopt;
        // The driver only supplies a world with a MenuBody in it. The state under test is the
        // local s, not the driver's own.
        MenuDriver d;
        d.frame();
        engine::World& w = d.world();
        // Build straight into a fresh body, as the rebuild does.
        engine::CommandQueue queue;
        engine::Commands commands(w, queue);
        const engine::Entity body = d.single<MenuBody>();
        // The frame above has already filled the body with the main page. Without this removal its
        // texts would come before the new ones in the list. Removals are recorded in the queue, so
        // the children aren't changed while the loop walks them.
        for (engine::Entity child : w.children(body)) commands.entity(child).despawn_recursive();
        build_menu(commands, body, s, newer, c.networked);
        // Removal and new page take effect here, in the order they were recorded. No frame may run
        // between this and the check, as the driver's own state could then replace the page.
        queue.apply(w);
        EXPECT_EQ(d.text_values(), c.texts);
    }
}

TEST(MenuPages, LobbyLooks) {
    MenuDriver d;
    MenuState& s = d.state();
    s.page = MenuPage::Lobby;
    s.is_host = true;
    s.lobby_names = {"Ana"};
    s.lobby_pings = {0};
    s.own_index = 0;
    d.frame();
    const auto line = d.text("Ana  (host, you)");
    EXPECT_EQ(line->font, kF2);
    EXPECT_EQ(line->size, 19);
    // A line's colour comes from the palette row of its index in the lobby: row 0 for Ana, and row
    // 1 for Bo further down.
    EXPECT_EQ(line->color, jacket(0));
    const auto start = d.button("Start the game");
    ASSERT_TRUE(start);
    // With nobody else in the lobby the button has the same quiet idle colour as "Quit", yet it
    // keeps its Start action, so a host can start alone.
    EXPECT_EQ(d.world().get<ButtonLook>(*start)->idle, dark_brown(0.4f));
    EXPECT_EQ(d.world().get<MenuButton>(*start)->action, MenuAction::Start);
    // A second player makes the start button primary and colours its line.
    d.state().lobby_names.push_back("Bo");
    // Names and pings are parallel lists, so each name added gets a ping at the same index.
    d.state().lobby_pings.push_back(0);
    d.frame();
    // The changed names cause a rebuild, which makes new entities. The button is looked up again
    // because the handle in start belongs to the old page.
    EXPECT_EQ(d.world().get<ButtonLook>(*d.button("Start the game"))->idle, button_amber());
    EXPECT_EQ(d.text("Bo")->color, jacket(1));
    // Ten names: no count line.
    for (int i = 2; i < 10; ++i) {
        // Indexes 2 to 9 add eight names to the two already there, which makes ten, the limit
        // named in the "3 of 10" line.
        d.state().lobby_names.push_back("P" + std::to_string(i));
        d.state().lobby_pings.push_back(0);
    }
    d.frame();
    for (const auto& t : d.text_values()) EXPECT_EQ(t.find("more friends"), std::string::npos);
}

TEST(MenuPages, HowToPlayRows) {
    MenuDriver d;
    d.frame();
    d.click("How to play");
    const Strings texts = d.text_values();
    // Two texts come before the rows, then nine rows of two texts each, and one text after them.
    // Row n has its keys at index 2 + 2n and their meaning right after, so the last row, n = 8, is
    // at 18 and 19. A new row moves all of these numbers.
    ASSERT_EQ(texts.size(), 2u + 18u + 1u);
    EXPECT_EQ(texts[2], "WASD, Shift, Space");
    EXPECT_EQ(texts[3], "move, run, jump");
    EXPECT_EQ(texts[18], "R, Tab, Esc");
    EXPECT_EQ(texts[19], "back to the start, players, menu");
    const auto key = d.text("Mouse, wheel");
    EXPECT_EQ(key->color, amber());
    EXPECT_EQ(key->font, kF2);
    // Keys are aligned right, so they end next to their explanations, and are amber where the
    // explanations are cream.
    EXPECT_EQ(d.world().get<engine::ui::TextLayout>(key->entity)->justify,
              engine::ui::JustifyText::Right);
    EXPECT_EQ(d.text("look, zoom")->color, cream());
}

TEST(MenuPages, LobbyLineSuffixes) {
    MenuState s;
    s.lobby_names = {"Ana", "Bo", "Cy"};
    s.lobby_pings = {0, 0, 57};
    // own_index is still unset, so no line says "(you)" although index 0 is already the host.
    EXPECT_EQ(lobby_line(s, 0), "Ana  (host)");
    EXPECT_EQ(lobby_line(s, 1), "Bo");
    EXPECT_EQ(lobby_line(s, 2), "Cy  57 ms");
    s.own_index = 0;
    EXPECT_EQ(lobby_line(s, 0), "Ana  (host, you)");
    s.own_index = 1;
    EXPECT_EQ(lobby_line(s, 1), "Bo  (you)");
    // This list is shorter than the names too. A ping of 5 would show on a guest's line, so its
    // absence here comes from the host rule and not from a zero.
    s.lobby_pings = {5};
    EXPECT_EQ(lobby_line(s, 0), "Ana  (host)");  // never a ping on the host's line
}

}  // namespace
}  // namespace veltrock::menu
