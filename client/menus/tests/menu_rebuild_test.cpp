// When the page and version box are rebuilt, the overlay shown or hidden, and buttons tinted;
// the version check's answers.
#include <gtest/gtest.h>

#include "client/menus/menu.h"
#include "client/menus/menu_internal.h"
#include "client/menus/tests/menu_driver.h"
#include "client/session/controls.h"

namespace veltrock::menu {
namespace {

using testing::LogCapture;
using testing::MenuDriver;
using Strings = std::vector<std::string>;

// The body's first child: a new entity after every rebuild.
engine::Entity page_title(MenuDriver& d) {
    return d.world().children(d.single<MenuBody>()).at(0);
}

// The title's entity serves as the probe: the same entity after some frames means no rebuild took
// place, a different one means the page was built again. This is what the other tests here compare
// as well.
TEST(MenuRebuild, ATypedLetterRebuildsOnceAndHoverNever) {
    MenuDriver d;
    d.state().page = MenuPage::PlayWithFriends;
    d.state().focus = MenuFocus::Name;
    d.frame();
    const engine::Entity first = page_title(d);
    d.frame(3);
    EXPECT_EQ(page_title(d), first);
    d.type("a");
    const engine::Entity after_typing = page_title(d);
    EXPECT_NE(after_typing, first);
    d.frame(3);
    EXPECT_EQ(page_title(d), after_typing);
    // Hovering tints the button but rebuilds nothing.
    const engine::Entity host = *d.button("Host a game");
    d.move_to(d.centre(host));
    EXPECT_EQ(d.world().get<engine::ui::BackgroundColor>(host)->color, light_amber());
    EXPECT_EQ(page_title(d), after_typing);
    // A point in the corner, off the button, so the idle colour must return.
    d.move_to({5, 5});
    EXPECT_EQ(d.world().get<engine::ui::BackgroundColor>(host)->color, button_amber());
    EXPECT_EQ(page_title(d), after_typing);
}

TEST(MenuRebuild, ClosedMenuRebuildsOnlyOnceOpenedAndIsHidden) {
    MenuDriver d;
    d.frame();
    const engine::Entity root = d.single<MenuRoot>();
    EXPECT_EQ(*d.world().get<engine::Visibility>(root), engine::Visibility::Inherited);
    const engine::Entity first = page_title(d);
    // Whether the menu is open is a resource apart from MenuState, so the state can change while
    // the menu is closed. The old page then stays as it is, and the change has to be caught up
    // with on opening.
    d.world().resource_mut<MenuOpen>().value = false;
    d.state().status = "changed while closed";
    d.frame(2);
    EXPECT_EQ(page_title(d), first);
    EXPECT_EQ(*d.world().get<engine::Visibility>(root), engine::Visibility::Hidden);
    // Only the root's visibility is switched; the body below it has to count as not shown through
    // its parent.
    EXPECT_FALSE(d.world().get<engine::ui::ComputedNode>(d.single<MenuBody>())->shown);
    d.world().resource_mut<MenuOpen>().value = true;
    d.frame();
    EXPECT_NE(page_title(d), first);
    EXPECT_TRUE(d.text("changed while closed"));
    EXPECT_EQ(*d.world().get<engine::Visibility>(root), engine::Visibility::Inherited);
}

// The hash stands for what the page shows. If two states that look different had the same one, the
// page would stay stale, so a missing optional must not hash like an empty or zero value.
TEST(MenuRebuild, ViewHashTellsAbsentFromEmpty) {
    MenuState a;
    MenuState b;
    b.own_code = "";
    EXPECT_NE(menu_view_hash(a, std::nullopt), menu_view_hash(b, std::nullopt));
    EXPECT_NE(menu_view_hash(a, std::nullopt), menu_view_hash(a, 1200));
    MenuState c;
    // Index 0 is a real player, the host, and must not be taken for "no index".
    c.own_index = 0;
    EXPECT_NE(menu_view_hash(a, std::nullopt), menu_view_hash(c, std::nullopt));
    MenuState e;
    e.net.emplace();
    EXPECT_NE(menu_view_hash(a, std::nullopt), menu_view_hash(e, std::nullopt));
    // Fields run into each other only through their separators.
    MenuState f, g;
    // Run together, name and code give "ab" in both states: "ab" with nothing after it, and "a"
    // followed by "b".
    f.name = "ab";
    f.code = "";
    g.name = "a";
    g.code = "b";
    EXPECT_NE(menu_view_hash(f, std::nullopt), menu_view_hash(g, std::nullopt));
    MenuState h;
    // A value that isn't shown must stay out of the hash, or the page would be rebuilt whenever it
    // changed.
    h.ping_timer = 3;  // not shown
    EXPECT_EQ(menu_view_hash(a, std::nullopt), menu_view_hash(h, std::nullopt));
}

TEST(MenuRebuild, SipHash13ReferenceValues) {
    // Values of another SipHash-1-3 implementation with zero keys: a tail only, and a whole
    // block with a tail.
    EXPECT_EQ(detail::siphash13("abc"), 13851880170939887858ull);
    std::string bytes;
    // SipHash reads blocks of eight bytes, so these 15 bytes, 0 to 14, make one block and a tail
    // of seven, the longest possible. The first byte is zero, so the input has to be measured by
    // its size and not as a C string.
    for (char i = 0; i < 15; ++i) bytes.push_back(i);
    EXPECT_EQ(detail::siphash13(bytes), 17514137373579004394ull);
}

// One outcome of the version check: the answer sent, the lines then in the version box, the lines
// logged, and whether the main page has its own notice. An empty answer is a check that ran and
// failed.
struct VersionCase {
    const char* what;
    std::optional<net::VersionInfo> answer;
    Strings box;
    Strings log;
    bool notice;
};

// The number counts thousandths: 1200 reads as 1.200, 9 as 0.009 and 3 as 0.003. The running
// version is 9, so only a greater number is offered as a download; an equal or smaller one reads
// "Up to date".
TEST(MenuVersion, Answers) {
    const VersionCase cases[] = {
        {"newer with a message",
         net::VersionInfo{1200, "Ropes are better now."},
         {"Cragwend", "Version 0.009", "Version 1.200 is out!", "Ropes are better now.",
          "Download it"},
         {"website has version 1.200 (this is 0.009)"},
         true},
        {"newer, empty message",
         net::VersionInfo{1200, ""},
         {"Cragwend", "Version 0.009", "Version 1.200 is out!", "Download it"},
         {"website has version 1.200 (this is 0.009)"},
         true},
        {"same",
         net::VersionInfo{9, "x"},
         {"Cragwend", "Version 0.009", "Up to date"},
         {"website has version 0.009 (this is 0.009)"},
         false},
        {"older",
         net::VersionInfo{3, ""},
         {"Cragwend", "Version 0.009", "Up to date"},
         {"website has version 0.003 (this is 0.009)"},
         false},
        {"failed", std::nullopt, {"Cragwend", "Version 0.009"}, {}, false},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Made before the driver, so it also catches anything logged while the driver is being set
        // up.
        LogCapture log;
        MenuDriver d;
        d.frame(2);
        EXPECT_EQ(d.version_values(), (Strings{"Cragwend", "Version 0.009"}));
        const engine::Entity first = page_title(d);
        d.version->send(c.answer);
        d.frame();
        // One answer ends the check, even a failed one: the receiver is dropped and latest holds
        // exactly what was sent, which is empty after a failure.
        EXPECT_FALSE(d.world().resource<VersionCheck>().receiver);
        EXPECT_EQ(d.world().resource<VersionCheck>().latest, c.answer);
        EXPECT_EQ(d.version_values(), c.box);
        // Each version received is logged once, newer or not. A failure is not logged at all.
        EXPECT_EQ(log.lines(), c.log);
        for (const auto& e : log.entries()) EXPECT_EQ(e.level, spdlog::level::info);
        // A result always rebuilds, even when the page hashes the same.
        EXPECT_NE(page_title(d), first);
        // The notice on the main page ends without the exclamation mark that the line in the
        // version box has, so the two texts are distinct.
        EXPECT_EQ(d.text("Version 1.200 is out").has_value(), c.notice);
        if (c.notice) {
            // Index 2 is the line after the name and the version number, the one that says a newer
            // version is out.
            const auto t = d.version_texts();
            EXPECT_EQ(t[2].color, amber());
            EXPECT_EQ(t[2].size, 15);
        }
    }
}

// A sender that goes away without an answer differs from a failed check, which does send one: the
// receiver is dropped, but the page is not rebuilt.
TEST(MenuVersion, HangUpDropsTheReceiverQuietly) {
    LogCapture log;
    MenuDriver d;
    d.frame(2);
    const engine::Entity first = page_title(d);
    d.version.reset();  // the thread ends without an answer
    d.frame();
    EXPECT_FALSE(d.world().resource<VersionCheck>().receiver);
    EXPECT_FALSE(d.world().resource<VersionCheck>().latest);
    EXPECT_EQ(page_title(d), first);
    EXPECT_TRUE(log.lines().empty());
}

// Polling must not block a frame or give up the receiver while nothing has come, however long the
// website takes.
TEST(MenuVersion, NoAnswerKeepsWaitingAndTheMenuWorks) {
    MenuDriver d;
    d.frame(5);
    EXPECT_TRUE(d.world().resource<VersionCheck>().receiver);
    d.click("How to play");
    EXPECT_EQ(d.state_view().page, MenuPage::HowToPlay);
    EXPECT_TRUE(d.world().resource<VersionCheck>().receiver);
}

// The answer is taken in while the menu is closed, but the version box follows the same rule as
// the page and changes only on opening.
TEST(MenuVersion, AResultWhileClosedShowsOnOpening) {
    MenuDriver d;
    d.frame();
    d.world().resource_mut<MenuOpen>().value = false;
    d.version->send(net::VersionInfo{2000, ""});
    d.frame(2);
    EXPECT_EQ(d.version_values(), (Strings{"Cragwend", "Version 0.009"}));
    d.world().resource_mut<MenuOpen>().value = true;
    d.frame();
    EXPECT_EQ(d.version_values(),
              (Strings{"Cragwend", "Version 0.009", "Version 2.000 is out!", "Download it"}));
}

TEST(MenuPlugin, TenChainedSystemsInOrder) {
    MenuDriver d;
    // Only the relative order counts, so other systems may stand between these. Positions 3, 5, 9
    // would pass and 5, 3, 9 would not. Buttons and typing come before the rebuild and tinting
    // after it, so a rebuild can take in the same frame's input and new buttons can be tinted at
    // once.
    const std::vector<std::string> order = d.app.system_order(engine::Stage::Update);
    const Strings chain{"apply_launch_options", "start_backdrop_session", "poll_version_check",
                        "toggle_game_menu",     "handle_connection_loss", "handle_lobby_events",
                        "handle_menu_buttons",  "edit_menu_text",         "rebuild_menu_page",
                        "style_menu_buttons"};
    std::vector<std::size_t> at;
    for (const std::string& name : chain) {
        const auto it = std::find(order.begin(), order.end(), name);
        ASSERT_NE(it, order.end()) << name;
        at.push_back(static_cast<std::size_t>(it - order.begin()));
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
}

TEST(MenuPlugin, ControlsSetSeesTheMenuClosedInTheFrameEscapeClosesIt) {
    MenuDriver d;
    // The system and the test share this list through the pointer; a vector captured by value
    // would leave the test's own copy empty.
    auto seen = std::make_shared<std::vector<bool>>();
    d.app.add_systems(engine::Stage::Update,
                      engine::system([seen](engine::World& w) {
                          seen->push_back(w.resource<MenuOpen>().value);
                      }).in_set<session::ControlsSet>());
    d.frame();
    d.click("Play");
    d.key(engine::NamedKey::Escape);
    // "Play" closed the menu and the first Escape opened it again over the game, so the next
    // Escape is the one that closes it.
    ASSERT_TRUE(d.menu_open());
    seen->clear();
    d.key(engine::NamedKey::Escape);  // closes in the first of its two frames
    ASSERT_EQ(seen->size(), 2u);
    // Had the probe run before the menu handled the key, the first entry would still be true, and
    // the controls would treat the menu as open for one frame too long.
    EXPECT_FALSE((*seen)[0]);
}

// Other code finds the root, body and version box as the single entity with that component, so a
// second one of any of them would make those lookups ambiguous.
TEST(MenuPlugin, BuildsTheOverlayOnce) {
    MenuDriver d;
    d.frame();
    std::size_t roots = 0, bodies = 0, boxes = 0;
    for ([[maybe_unused]] auto item : d.world().query<const MenuRoot>()) ++roots;
    for ([[maybe_unused]] auto item : d.world().query<const MenuBody>()) ++bodies;
    for ([[maybe_unused]] auto item : d.world().query<const VersionBox>()) ++boxes;
    EXPECT_EQ(roots, 1u);
    EXPECT_EQ(bodies, 1u);
    EXPECT_EQ(boxes, 1u);
    const engine::Entity root = d.single<MenuRoot>();
    EXPECT_EQ(d.world().get<engine::ui::GlobalZIndex>(root)->value, 100);
    // The body sits in the middle of the window, the version box at the lower right.
    const auto body = d.world().get<engine::ui::ComputedNode>(d.single<MenuBody>())->rect;
    // Half of a window of 1600 by 900. The tolerance of 1 leaves room for rounding in the layout.
    EXPECT_NEAR(body.x + body.width / 2, 800, 1);
    EXPECT_NEAR(body.y + body.height / 2, 450, 1);
    EXPECT_GE(body.width, 460);
    const auto box = d.world().get<engine::ui::ComputedNode>(d.single<VersionBox>())->rect;
    // The box keeps 18 from the right edge and 16 from the bottom, so its corner lies at 1582,
    // 884.
    EXPECT_NEAR(box.right(), 1600 - 18, 0.5);
    EXPECT_NEAR(box.bottom(), 900 - 16, 0.5);
}

}  // namespace
}  // namespace veltrock::menu
