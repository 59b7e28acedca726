// Typing and pasting into the fields, and the Escape key over games.
#include <gtest/gtest.h>

#include "client/menus/menu.h"
#include "client/menus/tests/menu_driver.h"
#include "client/session/engine_names.h"
#include "client/session/session.h"
#include "client/session/session_tick.h"

namespace veltrock::menu {
namespace {

using testing::MenuDriver;

// A driver on the Play with friends page with the name field focused.
void focus_name(MenuDriver& d) {
    d.frame();
    d.click("Play with friends");
    d.click_field(MenuAction::FocusName);
    // ASSERT needs a function returning void, and a failure leaves only this helper, not the test
    // that called it.
    ASSERT_EQ(d.state_view().focus, MenuFocus::Name);
}

// The "Join a game" button hands the focus to the code field by itself, so no click on the field
// is needed here.
void focus_code(MenuDriver& d) {
    d.frame();
    d.click("Play with friends");
    d.click("Join a game");
    ASSERT_EQ(d.state_view().focus, MenuFocus::Code);
}

TEST(MenuText, BackspacesAndTypingShowTheNameWithCursor) {
    MenuDriver d;
    focus_name(d);
    // The name starts as "Player", so six backspaces leave an empty field to type into.
    d.key(NamedKey::Backspace, 6);
    EXPECT_EQ(d.state_view().name, "");
    d.key(NamedKey::Backspace);  // on an empty field: nothing
    d.type("Ana");
    EXPECT_EQ(d.state_view().name, "Ana");
    // The underscore is the cursor drawn after a focused field. It is not part of the stored name,
    // and Enter takes it away again along with the focus.
    EXPECT_TRUE(d.text("Ana_"));
    d.key(NamedKey::Enter);
    EXPECT_EQ(d.state_view().focus, MenuFocus::None);
    EXPECT_TRUE(d.text("Ana"));
}

TEST(MenuText, LimitsCountCharacters) {
    MenuDriver d;
    focus_name(d);
    d.key(NamedKey::Backspace, 6);
    d.type("éééééééééééééééé");  // 16 characters, 32 bytes
    // The seventeenth character is dropped. At two bytes for each é, a limit of 16 bytes would
    // have stopped the name after eight of them.
    d.type("x");
    EXPECT_EQ(d.state_view().name, "éééééééééééééééé");
    d.key(NamedKey::Backspace);  // removes a whole character
    EXPECT_EQ(d.state_view().name, "ééééééééééééééé");

    MenuDriver c;
    focus_code(c);
    // The code field holds 64 characters, and one more is ignored rather than pushing out an
    // earlier one.
    c.type(std::string(64, 'a'));
    c.type("b");
    EXPECT_EQ(c.state_view().code, std::string(64, 'a'));
}

TEST(MenuText, CodeFieldRefusesSpacesPunctuationAndNonAscii) {
    MenuDriver d;
    focus_code(d);
    // Refused characters are skipped one by one: the space, the hyphen and the é go, and what
    // follows them is still taken.
    d.type("ab c-dé9");
    EXPECT_EQ(d.state_view().code, "abcd9");
}

TEST(MenuText, NameTakesAnyPrintableCharacterTyped) {
    MenuDriver d;
    focus_name(d);
    d.key(NamedKey::Backspace, 6);
    // The hyphen and the é count as printable, while the delete character and the tab are control
    // characters and are dropped.
    d.type("A b-é\x7f\t");
    EXPECT_EQ(d.state_view().name, "A b-é");
}

TEST(MenuText, CtrlVAppendsOnlyWhatQualifies) {
    MenuDriver d;
    focus_name(d);
    d.key(NamedKey::Backspace, 6);
    d.type("Al");
    // Pasting into the name is stricter than typing. The two leading spaces, the hyphen and the é
    // go, and the spaces on both sides of the é stay. "Al", "ix", two spaces and ten digits make
    // 16 characters, so "1234" and the last space no longer fit.
    ASSERT_TRUE(d.clipboard.set_text("  i-x é 12345678901234 "));
    d.ctrl_v();
    // Letters, digits and spaces only, up to 16 characters.
    EXPECT_EQ(d.state_view().name, "Alix  1234567890");
    EXPECT_EQ(d.state_view().focus, MenuFocus::Name);

    MenuDriver c;
    focus_code(c);
    c.type("ab");
    ASSERT_TRUE(c.clipboard.set_text("c d-1"));
    c.ctrl_v();
    EXPECT_EQ(c.state_view().code, "abcd1");
    // With the clipboard set to fail, Ctrl+V must leave the code as it was, neither emptied nor
    // extended.
    c.clipboard.set_failing(true);
    c.ctrl_v();
    EXPECT_EQ(c.state_view().code, "abcd1");
}

// A status left by an attempt that has ended goes as soon as the code field changes, by the
// Paste button or the keyboard; an edit that changes nothing, or a running join's status, stays.
TEST(MenuText, AStaleStatusGoesWhenTheCodeChanges) {
    enum class Edit : std::uint8_t { PasteButton, CtrlV, Type, Backspace };
    struct Case {
        const char* what;
        std::string code;       // the field before the edit
        std::string clipboard;  // for the pastes
        Edit edit;
        bool joining;  // a join runs when the field is edited
        bool status_stays;
    };
    // The Paste button replaces the code where Ctrl+V appends to it. "ab-12" is reduced to "ab12",
    // so over a field that already holds "ab12" it changes nothing and the status stays.
    const Case cases[] = {
        {"Paste button", "", "ab-12", Edit::PasteButton, false, false},
        {"Ctrl+V", "", "ab12", Edit::CtrlV, false, false},
        {"typed", "", "", Edit::Type, false, false},
        {"backspace", "ab", "", Edit::Backspace, false, false},
        {"Paste of the same code", "ab12", "ab-12", Edit::PasteButton, false, true},
        {"backspace on an empty field", "", "", Edit::Backspace, false, true},
        {"typed while joining", "ab", "", Edit::Type, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MenuDriver d;
        focus_code(d);
        // Writing the code straight into the state means that the row's own edit is the only one
        // made through the menu.
        d.state().code = c.code;
        // A running join brings its own status text, which is read below instead of being spelled
        // out here; net being set shows that the attempt is under way.
        if (c.joining) {
            d.click("Join");
            ASSERT_TRUE(d.state_view().net);
        } else {
            d.state().status = "Paste your friend's code first.";
        }
        // This is a copy, because the edit below may clear the string in the state.
        const std::string status = d.state_view().status;
        ASSERT_TRUE(d.clipboard.set_text(c.clipboard));
        if (c.edit == Edit::PasteButton) {
            d.click("Paste");
        } else {
            // Clicking the field makes sure the keys land in it, wherever the setup above left the
            // focus.
            d.click_field(MenuAction::FocusCode);
            if (c.edit == Edit::CtrlV) d.ctrl_v();
            if (c.edit == Edit::Type) d.type("x");
            if (c.edit == Edit::Backspace) d.key(NamedKey::Backspace);
        }
        EXPECT_EQ(d.state_view().status, c.status_stays ? status : "");
        // The drawn page is checked as well as the state, so a cleared status that is still on
        // screen fails too.
        EXPECT_EQ(d.text(status).has_value(), c.status_stays);
    }
}

TEST(MenuText, KeysTypedUnfocusedOrClosedNeverAppear) {
    MenuDriver d;
    d.frame();
    d.click("Play with friends");
    // Keys typed with no field focused must be lost, not kept back: the name field focused right
    // afterwards still reads "Player".
    d.type("zz");
    d.click_field(MenuAction::FocusName);
    d.frame();
    EXPECT_EQ(d.state_view().name, "Player");
    // The same holds for a closed menu, even though the name field was clicked before it closed.
    // The two frames after reopening give any stored key the chance to show up.
    d.world().resource_mut<MenuOpen>().value = false;
    d.type("qq");
    d.world().resource_mut<MenuOpen>().value = true;
    d.frame(2);
    EXPECT_EQ(d.state_view().name, "Player");
}

TEST(MenuText, EscapeLeavesAFocusedField) {
    MenuDriver d;
    focus_name(d);
    d.type("x");
    // Escape does not undo the edit or go back a page. It just drops the focus, so the "x" stays
    // in the name.
    d.key(NamedKey::Escape);
    EXPECT_EQ(d.state_view().focus, MenuFocus::None);
    EXPECT_EQ(d.state_view().name, "Playerx");
    EXPECT_EQ(d.state_view().page, MenuPage::PlayWithFriends);
}

// A solo game, a backdrop game or a networked host's game on a loopback handle.
void insert_session(MenuDriver& d, bool networked, bool backdrop) {
    if (networked) {
        // The driver owns the star, so it outlives this helper and stays alive behind the handle
        // given to the session.
        d.stars.push_back(std::make_unique<net::testing::MemoryStar>());
        d.world().insert_resource(
            session::Session::create(d.stars.back()->take_handle(0), 0, {"Ana", "Bo"}, 4, {1}));
        // The networked game returns here, so the backdrop argument has no effect on it.
        return;
    }
    session::Session s =
        backdrop ? session::Session::create(std::nullopt, 0, {}, 0, {}) : session::Session::solo();
    // The flag is set by hand because neither way of making the session above is told about the
    // backdrop.
    s.backdrop = backdrop;
    d.world().insert_resource(std::move(s));
}

TEST(MenuEscape, SoloGamePausesAndResumes) {
    MenuDriver d;
    d.frame();
    d.click("Play");
    ASSERT_FALSE(d.menu_open());
    d.key(NamedKey::Escape);
    EXPECT_TRUE(d.menu_open());
    EXPECT_EQ(d.state_view().page, MenuPage::InGameMenu);
    EXPECT_TRUE(d.world().resource<engine::Time>().paused());
    // The whole list of texts is compared, so an extra line or button on the page fails as well as
    // a missing one.
    EXPECT_EQ(d.text_values(),
              (std::vector<std::string>{"Cragwend", "Paused", "Resume", "Leave the game"}));
    // The game clock, which the session steps by, stands still while paused.
    const auto before = d.world().resource<engine::Time>().elapsed();
    d.frame(30);
    EXPECT_EQ(d.world().resource<engine::Time>().elapsed(), before);
    d.key(NamedKey::Escape);
    EXPECT_FALSE(d.menu_open());
    EXPECT_FALSE(d.world().resource<engine::Time>().paused());
    // The clock has to move again after resuming, otherwise a pause that is never lifted would
    // pass the check above.
    d.frame(2);
    EXPECT_GT(d.world().resource<engine::Time>().elapsed(), before);
}

TEST(MenuEscape, APausedSoloGameStepsNoTick) {
    MenuDriver d;
    // With the session plugin added the game really steps, so this test can watch the tick itself
    // and not just the clock.
    d.app.add_plugin(session::SessionPlugin{});
    d.frame();
    d.click("Play");
    d.frame(10);
    // Ticks must have been running before the pause, or the equality below would hold for a game
    // that never started.
    ASSERT_GT(d.world().resource<session::Session>().current_tick(), 0u);
    d.key(NamedKey::Escape);
    const std::uint64_t paused_at = d.world().resource<session::Session>().current_tick();
    d.frame(30);
    EXPECT_EQ(d.world().resource<session::Session>().current_tick(), paused_at);
    d.key(NamedKey::Escape);
    d.frame(10);
    EXPECT_GT(d.world().resource<session::Session>().current_tick(), paused_at);
}

TEST(MenuEscape, NetworkedGameNeverPauses) {
    MenuDriver d;
    insert_session(d, true, false);
    // The session was inserted without pressing Play, so the menu has to be closed by hand before
    // Escape can open it.
    d.world().resource_mut<MenuOpen>().value = false;
    d.frame();
    d.key(NamedKey::Escape);
    EXPECT_TRUE(d.menu_open());
    EXPECT_FALSE(d.world().resource<engine::Time>().paused());
    EXPECT_TRUE(d.text("The game carries on while this is open."));
    d.key(NamedKey::Escape);
    EXPECT_FALSE(d.menu_open());
}

TEST(MenuEscape, NothingOverTheBackdropWithoutASessionOrOnGameOver) {
    struct Case {
        const char* what;
        bool session, backdrop;
        MenuPage page;
        bool open;
    };
    const Case cases[] = {
        {"backdrop, main page", true, true, MenuPage::Main, true},
        {"backdrop, lobby", true, true, MenuPage::Lobby, true},
        {"no session", false, false, MenuPage::Main, true},
        {"game over", true, false, MenuPage::GameOver, true},
    };
    // Each row starts with the menu open, where Escape over a running game would close it. Here it
    // must change neither the menu, the page nor the clock, since there is no game to go back to:
    // a backdrop, no session, or a game that is over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MenuDriver d;
        if (c.session) insert_session(d, false, c.backdrop);
        d.state().page = c.page;
        d.world().resource_mut<MenuOpen>().value = c.open;
        d.frame();
        d.key(NamedKey::Escape);
        EXPECT_EQ(d.menu_open(), c.open);
        EXPECT_EQ(d.state_view().page, c.page);
        EXPECT_FALSE(d.world().resource<engine::Time>().paused());
    }
}

TEST(MenuEscape, AFocusedFieldOnlyLosesFocus) {
    MenuDriver d;
    // The solo game gives the second Escape something to return to; with no session the menu would
    // stay open.
    insert_session(d, false, false);
    d.state().page = MenuPage::PlayWithFriends;
    d.frame();
    d.click_field(MenuAction::FocusName);
    d.key(NamedKey::Escape);
    EXPECT_EQ(d.state_view().focus, MenuFocus::None);
    EXPECT_TRUE(d.menu_open());
    EXPECT_EQ(d.state_view().page, MenuPage::PlayWithFriends);
    // The second Escape reaches the game: the open menu closes.
    d.key(NamedKey::Escape);
    EXPECT_FALSE(d.menu_open());
}

}  // namespace
}  // namespace veltrock::menu
