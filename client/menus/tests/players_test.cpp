// The Tab player list and the away tags over a hand-made game.
#include "client/menus/players.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/menus/tests/hud_fixture.h"
#include "client/session/engine_names.h"
#include "engine/ui.h"

namespace veltrock::players {
namespace {

using hud::testing::HudDriver;
using session::PlayerEventKind;
using Kind = session::PlayerEventKind;

// An event to put into the session. Its tick may lie ahead of the session's tick, which is how a
// row gets a status such as "Joining...".
struct Entry {
    std::uint64_t tick;
    std::uint8_t player;
    Kind kind;
};

struct RowsCase {
    const char* name;
    // The player whose list is shown; 0 is the host.
    std::uint8_t local;
    // Whether the session gets a net handle. Without one no row is removable, even in the host's
    // view.
    bool networked;
    std::uint64_t tick;
    std::vector<Entry> extra;  // on top of Joined at 0 for players 0, 1, 2
    std::vector<PlayerRow> rows;
};

session::Session make_session(const RowsCase& c, net::testing::MemoryStar& star) {
    std::optional<net::NetHandle> net;
    if (c.networked) net = star.take_handle(0);
    session::Session s =
        session::Session::create(std::move(net), c.local, {"Ana", "Bo", "Cy"}, 2, {});
    // The entries need not be in tick order: the reconnecting case inserts ticks 5, 20 and 6.
    for (const Entry& e : c.extra) s.insert_event(e.tick, e.player, e.kind);
    // The tick is set directly and nothing is stepped, so an event later than this is scheduled
    // but not yet in effect.
    s.sim.tick = c.tick;
    return s;
}

TEST(PlayersListRows, StatusNamesAndRemovable) {
    // A scheduled event shows before its tick comes. At tick 10, Left at 40 reads "Leaving...",
    // Joined at 20 "Joining..." and Back at 20 "Reconnecting..."; at tick 60 the player who left
    // at 40 has no row. A scheduled Left outranks an earlier Disconnected and takes away the right
    // to remove. Player 3 has an empty name because the session is made with three names.
    const RowsCase cases[] = {
        {"host view", 0, true, 10, {},
         {{"Ana", "You (host)", 0, false}, {"Bo", "Connected", 1, true}, {"Cy", "Connected", 2, true}}},
        {"guest view", 1, true, 10, {},
         {{"Ana", "Host", 0, false}, {"Bo", "You", 1, false}, {"Cy", "Connected", 2, false}}},
        {"leaving, disconnected or not", 0, true, 10,
         {{5, 1, Kind::Disconnected}, {40, 1, Kind::Left}, {50, 2, Kind::Left}},
         {{"Ana", "You (host)", 0, false}, {"Bo", "Leaving...", 1, false}, {"Cy", "Leaving...", 2, false}}},
        {"left: not listed", 0, true, 60,
         {{40, 1, Kind::Left}},
         {{"Ana", "You (host)", 0, false}, {"Cy", "Connected", 2, true}}},
        {"joining, removable", 0, true, 10, {{20, 3, Kind::Joined}},
         {{"Ana", "You (host)", 0, false}, {"Bo", "Connected", 1, true},
          {"Cy", "Connected", 2, true}, {"", "Joining...", 3, true}}},
        {"reconnecting, disconnected", 0, true, 10,
         {{5, 1, Kind::Disconnected}, {20, 1, Kind::Back}, {6, 2, Kind::Disconnected}},
         {{"Ana", "You (host)", 0, false}, {"Bo", "Reconnecting...", 1, true},
          {"Cy", "Disconnected", 2, true}}},
        {"back in effect", 0, true, 30,
         {{5, 1, Kind::Disconnected}, {20, 1, Kind::Back}},
         {{"Ana", "You (host)", 0, false}, {"Bo", "Connected", 1, true}, {"Cy", "Connected", 2, true}}},
        {"no network: nothing removable", 0, false, 10, {},
         {{"Ana", "You (host)", 0, false}, {"Bo", "Connected", 1, false}, {"Cy", "Connected", 2, false}}},
    };
    for (const RowsCase& c : cases) {
        // Declared before the session, so it is destroyed after the session that may hold one of
        // its handles.
        net::testing::MemoryStar star;
        const session::Session s = make_session(c, star);
        EXPECT_EQ(players_list_rows(s), c.rows) << c.name;
    }
    const session::Session solo = session::Session::solo();
    EXPECT_EQ(players_list_rows(solo), (std::vector<PlayerRow>{{"You", "You (host)", 0, false}}));
}

bool list_open(HudDriver& d) {
    return d.world().resource<ListOpen>().value;
}

// Gathers the texts under the list body in the order they are read. It walks depth first with its
// own stack and pushes the children in reverse, so the first child is popped first. Tests rely on
// this order when they pick a text by index.
std::vector<std::string> body_texts(HudDriver& d) {
    std::vector<std::string> out;
    std::vector<Entity> stack{d.single<ListBody>()};
    while (!stack.empty()) {
        const Entity e = stack.back();
        stack.pop_back();
        if (const auto* t = d.world().get<engine::ui::Text>(e)) out.push_back(t->value);
        const auto& children = d.world().children(e);
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
    return out;
}

TEST(PlayersPanel, TabOpensAndClosesTheMenuClosesIt) {
    HudDriver d;
    d.key(engine::NamedKey::Tab);
    EXPECT_FALSE(list_open(d));  // no game
    d.start_solo();
    d.key(engine::NamedKey::Tab);
    EXPECT_TRUE(list_open(d));
    EXPECT_EQ(d.visibility_of<ListRoot>(), Visibility::Inherited);
    EXPECT_EQ(body_texts(d), (std::vector<std::string>{"Players", "Tab to close", "You", "You (host)"}));
    d.key(engine::NamedKey::Tab);
    EXPECT_FALSE(list_open(d));
    EXPECT_EQ(d.visibility_of<ListRoot>(), Visibility::Hidden);
    // Opens the list once more, so that the menu has something to close.
    d.key(engine::NamedKey::Tab);
    d.world().resource_mut<menu::MenuOpen>().value = true;
    d.frame();
    EXPECT_FALSE(list_open(d));
    d.key(engine::NamedKey::Tab);
    EXPECT_FALSE(list_open(d));
    // The remaining obstacles are tried one at a time: the menu is closed before the game is over,
    // and that is reset before the backdrop is set, so each refusal has a single cause.
    d.world().resource_mut<menu::MenuOpen>().value = false;
    d.session().game_over = "The host left.";
    d.key(engine::NamedKey::Tab);
    EXPECT_FALSE(list_open(d));
    d.session().game_over.reset();
    d.session().backdrop = true;
    d.key(engine::NamedKey::Tab);
    EXPECT_FALSE(list_open(d));
}

TEST(PlayersPanel, RebuiltOnlyOnChangeAndAlwaysOnReopening) {
    HudDriver d;
    d.start_host({"Ana", "Bo"}, 4);
    d.key(engine::NamedKey::Tab);
    // This copies the child entities. Equal lists later mean that the body was left alone,
    // different ones that it was built anew, even where the texts are the same.
    const auto built = d.world().children(d.single<ListBody>());
    EXPECT_EQ(body_texts(d),
              (std::vector<std::string>{"Players", "Tab to close", "Ana", "You (host)", "Bo",
                                        "Connected", "Remove",
                                        "A disconnected player's body stays until you remove it, "
                                        "so they can reconnect with the same code and name."}));
    d.frame(3);
    EXPECT_EQ(d.world().children(d.single<ListBody>()), built);
    // An event at tick 0 is already in effect, so the next frame has to show it.
    d.session().insert_event(0, 1, Kind::Disconnected);
    d.frame();
    const auto changed = d.world().children(d.single<ListBody>());
    EXPECT_NE(changed, built);
    // Index 5 is Bo's status, after the two heading texts, Ana's name and status, and Bo's name.
    EXPECT_EQ(body_texts(d)[5], "Disconnected");
    // Closes and reopens the list with nothing changed in the game; it must still be rebuilt.
    d.key(engine::NamedKey::Tab);
    d.key(engine::NamedKey::Tab);
    EXPECT_NE(d.world().children(d.single<ListBody>()), changed);
}

TEST(PlayersPanel, RemoveSendsOneRemovedSchedulesLeftAndTints) {
    HudDriver d;
    session::Session& s = d.start_host({"Ana", "Bo"}, 4);
    s.sim.tick = 100;
    d.key(engine::NamedKey::Tab);
    std::optional<Entity> button;
    // The host's own row has no button, so with two players this finds Bo's alone.
    for (auto [e, b] : d.world().query<const RemoveButton>()) button = e;
    ASSERT_TRUE(button);
    EXPECT_EQ(d.world().get<RemoveButton>(*button)->player, 1);
    const auto color = [&] { return d.world().get<engine::ui::BackgroundColor>(*button)->color; };
    EXPECT_EQ(color(), engine::Color::srgb(0.85f, 0.33f, 0.27f));
    // The colour follows the pointer, and it takes a frame after each move for the button to pick
    // it up.
    d.move_to(d.centre(*button));
    d.frame();
    EXPECT_EQ(color(), engine::Color::srgb(0.95f, 0.42f, 0.34f));
    d.move_to({5, 5});
    d.frame();
    EXPECT_EQ(color(), engine::Color::srgb(0.85f, 0.33f, 0.27f));

    d.click_entity(*button);
    // The extra frames give a click that is handled more than once the chance to send again, which
    // the count below would catch.
    d.frame(5);
    d.star->deliver();
    int removed = 0;
    for (net::NetEvent& e : d.guest_handles[0].drain())
        if (const auto* m = e.get_if<net::NetEvent::Message>())
            removed += m->msg.get_if<net::WireMsg::Removed>() != nullptr;
    EXPECT_EQ(removed, 1);
    const session::PlayerEventEntry& last = d.session().events.back();
    EXPECT_EQ(last.player, 1);
    EXPECT_EQ(last.kind, Kind::Left);
    // Left is set ahead of the current tick: 100, plus three times the 4 given to start_host, plus
    // 30, makes 142. Until that tick the row stays, reads "Leaving..." and offers no second
    // removal.
    EXPECT_EQ(last.tick, 100 + 3 * 4 + 30);
    const auto texts = body_texts(d);
    EXPECT_EQ(texts[5], "Leaving...");
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Remove"), 0);
}

TEST(PlayersPanel, AGuestPressesNothing) {
    HudDriver d;
    // The view is that of player 1. The guest sees neither a "Remove" button nor the note about
    // disconnected bodies that the host gets.
    d.start_guest({"Ana", "Bo"}, 1);
    d.key(engine::NamedKey::Tab);
    EXPECT_EQ(body_texts(d),
              (std::vector<std::string>{"Players", "Tab to close", "Ana", "Host", "Bo", "You"}));
}

// Sorted, so callers can compare which players have tags without depending on the order in the
// store.
std::vector<std::uint8_t> tag_ids(HudDriver& d) {
    std::vector<std::uint8_t> out;
    for (auto [e, tag] : d.world().query<const AwayTag>()) out.push_back(tag.player);
    std::sort(out.begin(), out.end());
    return out;
}

Entity tag_of(HudDriver& d, std::uint8_t id) {
    for (auto [e, tag] : d.world().query<const AwayTag>())
        if (tag.player == id) return e;
    // ASSERT cannot be used in a function that returns a value, so this records the failure and
    // hands back an empty entity.
    ADD_FAILURE() << "no tag for " << int(id);
    return {};
}

TEST(AwayTags, BornAtTheDisconnectedTickGoneAtBack) {
    HudDriver d;
    session::Session& s = d.start_host({"Ana", "Bo", "Cy"}, 4);
    // Player 2 is inserted before player 1 at the same tick, so the ascending order checked below
    // cannot come from the order of these calls.
    s.insert_event(10, 2, Kind::Disconnected);
    s.insert_event(10, 1, Kind::Disconnected);
    s.insert_event(20, 1, Kind::Back);
    d.frame();
    EXPECT_TRUE(tag_ids(d).empty());
    d.session().sim.tick = 10;
    d.frame();
    // Spawned in ascending id order (the tag store keeps the order of insertion).
    std::vector<std::uint8_t> spawn_order;
    for (auto [e, tag] : d.world().query<const AwayTag>()) spawn_order.push_back(tag.player);
    EXPECT_EQ(spawn_order, (std::vector<std::uint8_t>{1, 2}));
    // The tag's first child is a box, and the box holds the status and then the name.
    const Entity box = d.world().children(tag_of(d, 2))[0];
    const auto& texts = d.world().children(box);
    EXPECT_EQ(d.world().get<engine::ui::Text>(texts[0])->value, "Disconnected");
    EXPECT_EQ(d.world().get<engine::ui::Text>(texts[1])->value, "Cy");
    // Back takes effect on its own tick, not one later, so player 1's tag is already gone at 20.
    d.session().sim.tick = 20;
    d.frame();
    EXPECT_EQ(tag_ids(d), (std::vector<std::uint8_t>{2}));
    d.end_session();
    d.frame();
    EXPECT_TRUE(tag_ids(d).empty());
    // Removing a tag must take its children along; the box was one level below it.
    EXPECT_FALSE(d.world().alive(box));
}

// Reads the tag's horizontal place in pixels. A value of -1000 means that the tag still exists but
// has been moved out of the window.
float tag_left(HudDriver& d, std::uint8_t id) {
    return d.world().get<engine::ui::Node>(tag_of(d, id))->left.value;
}

TEST(AwayTags, PlacedOverTheBodyOffScreenBehindTheCameraOrUnderTheMenu) {
    HudDriver d;
    session::Session& s = d.start_host({"Ana", "Bo", "Cy"}, 4);
    s.insert_event(0, 1, Kind::Disconnected);
    s.insert_event(0, 2, Kind::Disconnected);
    // Both poses are the same, so a position taken anywhere between the previous and the current
    // one gives the same result.
    s.previous.poses[1] = s.current.poses[1] = {{0, 0, 0}, {}};
    s.previous.poses[2] = s.current.poses[2] = {{0, 0, 20}, {}};  // behind the camera
    // The camera aims at a point 2.45 above player 1's origin, which puts it in the middle of the
    // view at (800, 450). The tag starts 90 to the left of that and 40 above it, at (710, 410).
    d.add_camera({0, 3, 10}, {0, 2.45f, 0});
    d.frame();
    EXPECT_NEAR(tag_left(d, 1), 800.0f - 90.0f, 0.01f);
    EXPECT_NEAR(d.world().get<engine::ui::Node>(tag_of(d, 1))->top.value, 450.0f - 40.0f, 0.01f);
    EXPECT_EQ(tag_left(d, 2), -1000.0f);
    EXPECT_EQ(*d.world().get<Visibility>(tag_of(d, 1)), Visibility::Inherited);
    // The list draws over the tags; it does not move them.
    d.key(engine::NamedKey::Tab);
    EXPECT_TRUE(list_open(d));
    EXPECT_NEAR(tag_left(d, 1), 710.0f, 0.01f);
    d.world().resource_mut<menu::MenuOpen>().value = true;
    d.frame();
    EXPECT_EQ(tag_left(d, 1), -1000.0f);
}

TEST(AwayTags, NoneBehindTheBackdropAndHiddenWithoutCamera) {
    HudDriver d;
    session::Session& s = d.start_host({"Ana", "Bo"}, 4);
    s.insert_event(0, 1, Kind::Disconnected);
    s.current.poses[1] = {{0, 0, 0}, {}};
    d.frame();
    ASSERT_EQ(tag_ids(d).size(), 1u);
    // The session has a disconnected player but no camera to project with, so the tag is made and
    // kept out of the window. The backdrop below goes further and removes it.
    EXPECT_EQ(tag_left(d, 1), -1000.0f);
    d.session().backdrop = true;
    d.frame();
    EXPECT_TRUE(tag_ids(d).empty());
}

}  // namespace
}  // namespace veltrock::players
