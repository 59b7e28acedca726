// The HUD over a hand-made game: tree, flash messages and notices, read-outs, power bar, room line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "client/menus/hud.h"
#include "client/menus/menu.h"
#include "client/menus/tests/hud_fixture.h"
#include "client/session/engine_names.h"
#include "sim/avatar.h"
#include "sim/items.h"

namespace veltrock::hud {
namespace {

using testing::HudDriver;
using K = sim::AvatarEventKind;

// The driver's constructor already ran a frame, so the tree has to stand before a session of the
// test's own exists. The counts pin single markers, because text_of and visibility_of look their
// entity up by marker; the pills are the exception with two, told apart by their mode.
TEST(HudTree, EveryMarkerAndTheStartingTextsHiddenWithoutSession) {
    HudDriver d;
    EXPECT_EQ(d.count<HudRoot>(), 1u);
    EXPECT_EQ(d.count<Height>(), 1u);
    EXPECT_EQ(d.count<Speed>(), 1u);
    EXPECT_EQ(d.count<Room>(), 1u);
    EXPECT_EQ(d.count<RoomText>(), 1u);
    EXPECT_EQ(d.count<Flash>(), 1u);
    EXPECT_EQ(d.count<Modes>(), 1u);
    EXPECT_EQ(d.count<ModePill>(), 2u);
    EXPECT_EQ(d.count<Prompt>(), 1u);
    EXPECT_EQ(d.count<PowerBar>(), 1u);
    EXPECT_EQ(d.count<PowerFill>(), 1u);
    // The menu starts a backdrop game behind itself; this case is the frames with no session.
    d.world().resource_mut<menu::MenuOpen>().value = false;
    d.world().remove_resource<session::Session>();
    d.frame(3);
    ASSERT_FALSE(d.world().has_resource<session::Session>());
    // With no session to read, the read-outs keep the texts they were spawned with.
    EXPECT_EQ(d.text_of<Height>().value, "0.0 yd up");
    EXPECT_EQ(d.text_of<Speed>().value, "0.0 yd/s");
    EXPECT_EQ(d.visibility_of<HudRoot>(), Visibility::Hidden);
    // The root carries the Hidden value, and the computed node shows that it reaches the Height
    // text below it.
    EXPECT_FALSE(d.world().get<engine::ui::ComputedNode>(d.single<Height>())->shown);
    // The pills in order, then the hint; the flash starts empty and transparent.
    const auto& row = d.world().children(d.single<Modes>());
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(d.world().get<ModePill>(row[0])->mode, 0);
    EXPECT_EQ(d.world().get<ModePill>(row[1])->mode, 1);
    EXPECT_EQ(d.world().get<engine::ui::Text>(row[2])->value, "scroll to switch");
    EXPECT_EQ(d.text_of<Flash>().value, "");
    EXPECT_EQ(d.world().get<TextColor>(d.single<Flash>())->color.a, 0.0f);
}

// Three conditions have to hold together for the root to be shown: a session exists, the menu is
// closed and GXR_CLEAN is unset. The steps break one at a time and restore it, so a failure points
// at one condition. start_solo() closes the menu itself.
TEST(HudTree, ShownDuringAGameHiddenByTheMenuAndByCleanMode) {
    HudDriver d;
    d.start_solo();
    d.frame();
    EXPECT_EQ(d.visibility_of<HudRoot>(), Visibility::Inherited);
    d.world().resource_mut<menu::MenuOpen>().value = true;
    d.frame();
    EXPECT_EQ(d.visibility_of<HudRoot>(), Visibility::Hidden);
    d.world().resource_mut<menu::MenuOpen>().value = false;
    ::setenv("GXR_CLEAN", "", 1);
    // The variable takes effect in a running app, on the next frame and not just at startup. It
    // belongs to the whole process, so it has to be unset again before later tests in the same run
    // look at the HUD.
    d.frame();
    EXPECT_EQ(d.visibility_of<HudRoot>(), Visibility::Hidden);
    ::unsetenv("GXR_CLEAN");
    d.frame();
    EXPECT_EQ(d.visibility_of<HudRoot>(), Visibility::Inherited);
    d.end_session();
    d.frame();
    EXPECT_EQ(d.visibility_of<HudRoot>(), Visibility::Hidden);
}

// flash_message is checked on its own, without an app: it maps one event to a text and a duration,
// or to nothing for events the player need not read about.
TEST(HudFlash, EveryKindItsTextAndSeconds) {
    struct Case {
        sim::AvatarEvent event;
        const char* text;  // null: ignored
        float seconds;
    };
    // For the cast kinds, 3 is binary 11 and ends in 1 like the rope, while 2 is binary 10 and
    // ends in 0 like the pole. Kinds beyond the two named ones therefore still give a text.
    const Case cases[] = {
        {sim::AvatarEvent::picked_up(sim::ItemKind::Pole, 0), "Got the pole!", 1.4f},
        {sim::AvatarEvent::picked_up(sim::ItemKind::Rope, 0), "Got the rope!", 1.4f},
        {sim::AvatarEvent::picked_up(static_cast<sim::ItemKind>(3), 0), "Got the rope!", 1.4f},  // the lowest bit decides
        {sim::AvatarEvent::picked_up(static_cast<sim::ItemKind>(2), 0), "Got the pole!", 1.4f},
        {sim::AvatarEvent::of(K::RopeHeldByOther), "Another player is holding the rope", 1.4f},
        {sim::AvatarEvent::of(K::NothingToPlantOn), "Nothing to plant on", 1.4f},
        {sim::AvatarEvent::of(K::PoleSlipped), "The pole slipped!", 1.4f},
        {sim::AvatarEvent::of(K::Bonk), "Bonk!", 0.8f},
        {sim::AvatarEvent::of(K::NoRopeForBuddy), "Throw the rope first, then press H", 1.4f},
        {sim::AvatarEvent::of(K::BuddyHolding), "Your buddy is holding the rope", 1.4f},
        {sim::AvatarEvent::hard_landing(9.0f), "Ouch!", 1.2f},
        {sim::AvatarEvent::of(K::Jumped), nullptr, 0},
        {sim::AvatarEvent::dropped(0), nullptr, 0},
        {sim::AvatarEvent::of(K::Falling), nullptr, 0},
    };
    for (const Case& c : cases) {
        const auto m = flash_message(c.event);
        // An ignored event has no text to name it in a failure, so the number of its kind is
        // printed instead.
        if (!c.text) {
            EXPECT_FALSE(m) << static_cast<int>(c.event.kind);
            continue;
        }
        // A fatal check, because the lines below dereference the result.
        ASSERT_TRUE(m) << c.text;
        EXPECT_EQ(m->text, c.text);
        EXPECT_EQ(m->seconds, c.seconds) << c.text;
    }
}

// The argument is the time left in seconds. Alpha is that time divided by 0.25 and held between 0
// and 1: 0.125 s left gives 0.5, 3 s left stays at 1, and a timer that ran below zero gives 0 and
// not a negative alpha.
TEST(HudFlash, AlphaFadesOverTheLastQuarterSecond) {
    EXPECT_EQ(flash_alpha(3.0f), 1.0f);
    EXPECT_EQ(flash_alpha(0.25f), 1.0f);
    EXPECT_EQ(flash_alpha(0.125f), 0.5f);
    EXPECT_EQ(flash_alpha(0.0f), 0.0f);
    EXPECT_EQ(flash_alpha(-1.0f), 0.0f);
}

float flash_alpha_of(HudDriver& d) {
    return d.world().get<TextColor>(d.single<Flash>())->color.a;
}
// The shadow has a colour of its own, so it has to fade along with the text; otherwise a dark copy
// of the message would stay on screen.
float shadow_alpha_of(HudDriver& d) {
    return d.world().get<TextShadow>(d.single<Flash>())->color.a;
}

// One flash line serves events and notices alike. A newer message replaces the one on show, and
// within a single frame a notice is preferred to the events.
TEST(HudFlash, TheLaterEventWinsANoticeBeatsEventsAndFadesOut) {
    HudDriver d;
    // Both events wait in the queue for the same frame. The rope text would last 1.4 s and the
    // bonk 0.8 s, so the fade times below also show that the duration came from the later event.
    d.start_solo().local_events = {sim::AvatarEvent::picked_up(sim::ItemKind::Rope, 0),
                                   sim::AvatarEvent::of(K::Bonk)};
    d.frame();
    EXPECT_EQ(d.text_of<Flash>().value, "Bonk!");
    EXPECT_EQ(flash_alpha_of(d), 1.0f);
    // At full text alpha the shadow stands at 0.6; at the end both reach 0.
    EXPECT_FLOAT_EQ(shadow_alpha_of(d), 0.6f);
    EXPECT_TRUE(d.session().local_events.empty());
    // 0.8 s at 60 frames a second: gone after 48 frames, still fading at 45.
    d.frame(44);
    // After 45 frames about 0.75 s have passed and 0.05 s are left, which is inside the last 0.25
    // s, so alpha is near 0.2.
    EXPECT_GT(flash_alpha_of(d), 0.0f);
    EXPECT_LT(flash_alpha_of(d), 1.0f);
    d.frame(4);
    EXPECT_EQ(flash_alpha_of(d), 0.0f);
    EXPECT_EQ(shadow_alpha_of(d), 0.0f);

    // An event and a notice arrive in the same frame, and the text has to be the notice's.
    d.session().local_events = {sim::AvatarEvent::of(K::Bonk)};
    d.session().notices = {"Bo joined"};
    d.frame();
    EXPECT_EQ(d.text_of<Flash>().value, "Bo joined");
    d.frame(170);  // 3.0 s: still up after 171 frames
    // 171 frames are 2.85 s, far beyond the 0.8 s of the bonk, so the notice brought its own
    // duration with it.
    EXPECT_GT(flash_alpha_of(d), 0.0f);
}

// Notices are taken from the back of the list, one a frame, and the text is replaced at once
// without waiting for the fade. With three queued, the third shows for one frame, then the second,
// and the first is the one that stays up.
TEST(HudFlash, NoticesOneAFrameNewestFirst) {
    HudDriver d;
    d.start_solo().notices = {"first", "second", "third"};
    d.frame();
    EXPECT_EQ(d.text_of<Flash>().value, "third");
    EXPECT_EQ(d.session().notices.size(), 2u);
    d.frame();
    EXPECT_EQ(d.text_of<Flash>().value, "second");
    d.frame();
    EXPECT_EQ(d.text_of<Flash>().value, "first");
    EXPECT_TRUE(d.session().notices.empty());
    // The last notice started a timer of its own, so it is at full strength and not part-way
    // through the fade of the ones before it.
    EXPECT_EQ(flash_alpha_of(d), 1.0f);
}

// The queue is emptied even while the menu covers the HUD. If it were kept until the menu closed,
// an old bonk would flash on return.
TEST(HudFlash, EventsAreConsumedWhileHiddenAndNotReplayedLater) {
    HudDriver d;
    d.start_solo();
    d.world().resource_mut<menu::MenuOpen>().value = true;
    d.session().local_events = {sim::AvatarEvent::of(K::Bonk)};
    d.frame();
    EXPECT_TRUE(d.session().local_events.empty());
    // 60 frames are one second, longer than the 0.8 s of the bonk, so its timer has to run out
    // behind the menu as well.
    d.frame(60);
    d.world().resource_mut<menu::MenuOpen>().value = false;
    d.frame();
    EXPECT_EQ(flash_alpha_of(d), 0.0f);
}

// Speed is the horizontal distance between the two snapshots times 60 steps a second. Walking
// moves 0.03 in x and 0.04 in z, which is 0.05 yd a step and 3.0 yd/s. The straight-up case moves
// 0.05 in y and still reads 0.0. Heights below zero are shown as 0.0.
TEST(HudReadouts, HeightAndHorizontalSpeed) {
    struct Case {
        const char* name;
        sim::Vec3 previous, current;
        const char* height;
        const char* speed;
    };
    const Case cases[] = {
        {"below zero", {0, -2, 0}, {0, -2, 0}, "0.0 yd up", "0.0 yd/s"},
        {"straight up", {0, 5, 0}, {0, 5.05f, 0}, "5.0 yd up", "0.0 yd/s"},
        {"one decimal", {0, 12.34f, 0}, {0, 12.34f, 0}, "12.3 yd up", "0.0 yd/s"},
        {"walking 3 yd/s", {1, 0, 1}, {1.03f, 0, 1.04f}, "0.0 yd up", "3.0 yd/s"},
    };
    HudDriver d;
    d.start_solo();
    for (const Case& c : cases) {
        d.set_poses(c.previous, c.current);
        // With no time accumulated the height comes from the previous pose, which is why the
        // straight-up case reads 5.0.
        d.session().accumulator = 0.0f;
        d.frame();
        EXPECT_EQ(d.text_of<Height>().value, c.height) << c.name;
        EXPECT_EQ(d.text_of<Speed>().value, c.speed) << c.name;
    }
    // Without the previous pose both texts stay.
    d.session().previous.poses.clear();
    d.session().current.poses[0] = {{0, 40, 0}, {}};
    d.frame();
    // This is the text the last case left. Reading the current pose alone would have given 40 yd.
    EXPECT_EQ(d.text_of<Height>().value, "0.0 yd up");
}

// Change ticks are compared and not values, since writing the same string again would leave the
// value equal yet still count as a change.
TEST(HudReadouts, TextsAreNotRewrittenWhenUnchanged) {
    HudDriver d;
    d.start_solo();
    d.set_poses({0, 12.34f, 0}, {0, 12.34f, 0});
    d.frame();
    // Taken after the first frame, which may rightly write the texts; the second frame sees the
    // same poses and has nothing new to write.
    const engine::Tick before = d.world().change_tick();
    d.frame();
    for (engine::Entity e : {d.single<Height>(), d.single<Speed>(), d.single<Flash>()})
        EXPECT_FALSE(d.world().changed_since<engine::ui::Text>(e, before));
}

// The mode pills show while the climber has the rope in hand and is not gripping it. hook_mode
// selects which of the two is highlighted.
TEST(HudPills, ShownWithARopeInHandAndTheModeHighlighted) {
    HudDriver d;
    d.start_solo();
    d.frame();
    EXPECT_EQ(d.visibility_of<Modes>(), Visibility::Hidden);
    sim::Avatar& a = d.climber();
    std::uint64_t rope_item = 0;
    // held_item refers to an item by its index, so the rope's index is looked up among the items
    // of the solo game.
    for (const sim::Item& item : d.session().sim.items)
        if (item.kind == sim::ItemKind::Rope) rope_item = item.index;
    a.held_item = rope_item;
    a.hook_mode = true;
    d.frame();
    EXPECT_EQ(d.visibility_of<Modes>(), Visibility::Inherited);
    for (auto [e, pill] : d.world().query<const ModePill>()) {
        // The expected look follows from the pill's own mode, so the order in which the query
        // returns the pills does not matter. With hook_mode set, mode 1 is the bright one.
        const bool on = pill.mode == 1;
        EXPECT_EQ(d.world().get<engine::ui::BackgroundColor>(e)->color,
                  menu::dark_brown(on ? 0.75f : 0.45f));
        EXPECT_EQ(d.world().get<engine::ui::BorderColor>(e)->color,
                  on ? menu::cream() : engine::ui::kTransparent);
        // The label is the pill's first child and has a colour of its own to check.
        const engine::Entity label = d.world().children(e)[0];
        EXPECT_EQ(d.world().get<TextColor>(label)->color, menu::cream(on ? 1.0f : 0.7f));
    }
    // Taking a grip hides the pills although the rope is still the held item. hook_mode is still
    // true as well, yet the highlight is dropped, so both backgrounds are back at 0.45.
    a.rope_grip = sim::RopeGrip{};
    d.frame();
    EXPECT_EQ(d.visibility_of<Modes>(), Visibility::Hidden);
    for (auto [e, pill] : d.world().query<const ModePill>())
        EXPECT_EQ(d.world().get<engine::ui::BackgroundColor>(e)->color, menu::dark_brown(0.45f));
}

// The unit is checked along with the number, because a width of 50 pixels would otherwise pass for
// 50 percent.
float fill_percent(HudDriver& d) {
    const Val w = d.world().get<Node>(d.single<PowerFill>())->width;
    EXPECT_EQ(w.kind, Val::Kind::Percent);
    return w.value;
}

// The bar is placed by projecting a point over the climber's head through the main camera, and its
// fill comes from the charge of the throw or the hook swing.
TEST(HudPowerBar, FillFromTheThrowChargeOverTheClimbersHead) {
    HudDriver d;
    d.start_solo();
    d.set_poses({0, 0, 0}, {0, 0, 0});
    d.add_camera({0, 3, 10}, {0, 2, 0});
    sim::Avatar& a = d.climber();
    a.rope_grip = sim::RopeGrip{};
    a.throw_charge = 1.1f;
    d.frame(2);  // the camera's transform propagates in the first frame
    EXPECT_EQ(d.visibility_of<PowerBar>(), Visibility::Inherited);
    // A throw charge of 1.1 is a full bar, so 0.55 below gives 0.55 / 1.1 = 50 percent.
    EXPECT_EQ(fill_percent(d), 100.0f);
    const Node& bar = *d.world().get<Node>(d.single<PowerBar>());
    // Centred horizontally: the point straight ahead projects to x = 800.
    EXPECT_NEAR(bar.left.value, 800.0f - 60.0f, 0.01f);
    // The window is 900 high, so a top below 450 lies in its upper half.
    EXPECT_LT(bar.top.value, 450.0f);
    a.throw_charge = 0.55f;
    d.frame();
    EXPECT_EQ(fill_percent(d), 50.0f);
    // The hook swing takes precedence: the throw charge of 0.55 is still set and would give 50.
    // Its charge is already a fraction, so 0.333 becomes 33.3 percent and is shown as the whole
    // number 33.
    a.hook_swing = sim::HookSwing{.charge = 0.333f};
    d.frame();
    EXPECT_EQ(fill_percent(d), 33.0f);
    a.hook_swing.reset();
    // Climbing hides the bar even though the throw charge is still 0.55.
    a.rope_grip->climbing = true;
    d.frame();
    EXPECT_EQ(d.visibility_of<PowerBar>(), Visibility::Hidden);
    EXPECT_EQ(fill_percent(d), 33.0f);  // left as it was
}

// The climber is gripping with a full charge throughout, so the camera alone decides here. No
// camera and two cameras both leave the bar hidden.
TEST(HudPowerBar, HiddenWithoutOneMainCamera) {
    HudDriver d;
    d.start_solo();
    d.set_poses({0, 0, 0}, {0, 0, 0});
    sim::Avatar& a = d.climber();
    a.rope_grip = sim::RopeGrip{};
    a.throw_charge = 1.1f;
    d.frame(2);
    EXPECT_EQ(d.visibility_of<PowerBar>(), Visibility::Hidden);
    d.add_camera({0, 3, 10}, {0, 2, 0});
    // The second camera faces the climber from the other side. Either one alone could place the
    // bar, so it is their number that hides it.
    d.add_camera({0, 3, -10}, {0, 2, 0});
    d.frame(2);
    EXPECT_EQ(d.visibility_of<PowerBar>(), Visibility::Hidden);
    // Behind the one camera: the projection fails.
    HudDriver behind;
    behind.start_solo();
    // The camera stands at z = 10 and looks towards z = 0, so a climber at z = 20 is behind it. A
    // separate driver is used because the first already has two cameras.
    behind.set_poses({0, 0, 20}, {0, 0, 20});
    behind.add_camera({0, 3, 10}, {0, 2, 0});
    behind.climber().rope_grip = sim::RopeGrip{};
    behind.climber().throw_charge = 1.0f;
    behind.frame(2);
    EXPECT_EQ(behind.visibility_of<PowerBar>(), Visibility::Hidden);
}

// The room line counts players by the session's events up to the current tick, and a disconnected
// player still counts until a leave takes effect.
TEST(HudRoom, SoloHiddenNetworkedCountsPresentAndDisconnected) {
    HudDriver d;
    d.start_solo();
    d.frame();
    EXPECT_EQ(d.visibility_of<Room>(), Visibility::Hidden);

    // This replaces the solo session. The delay is given in steps of a sixtieth of a second, so 6
    // of them read as 100 ms.
    session::Session& s = d.start_host({"Ana", "Bo"}, 6);
    d.frame();
    EXPECT_EQ(d.visibility_of<Room>(), Visibility::Inherited);
    EXPECT_EQ(d.text_of<RoomText>().value, "2 players \u00b7 delay 100 ms");
    EXPECT_EQ(d.world().get<TextColor>(d.single<RoomText>())->color, menu::cream());

    // Player 1 has lost the connection but has not left, so the count stays at two.
    s.insert_event(0, 1, session::PlayerEventKind::Disconnected);
    d.frame();
    EXPECT_EQ(d.text_of<RoomText>().value, "2 players \u00b7 delay 100 ms");
    // A join ahead of the current tick is not counted yet; a leave that took effect is not.
    d.session().insert_event(50, 2, session::PlayerEventKind::Joined);
    d.session().insert_event(0, 1, session::PlayerEventKind::Left);
    d.frame();
    // Two players minus the one who left is one. Had the join at tick 50 been counted already, the
    // line would still say two. The noun turns singular too.
    EXPECT_EQ(d.text_of<RoomText>().value, "1 player \u00b7 delay 100 ms");
    // Written by hand because the session is never stepped here. The waiting text comes as a
    // second line and leaves the count in place.
    d.session().waited = 0.31f;
    d.frame();
    EXPECT_EQ(d.text_of<RoomText>().value,
              "1 player \u00b7 delay 100 ms\nwaiting for someone's connection...");
}

// A solo game normally hides the room line, but a failure brings it up, and its text takes the
// place of the player count.
TEST(HudRoom, AFailureTextInWarmRed) {
    HudDriver d;
    d.start_solo().failure = "Out of step with the host.";
    d.frame();
    EXPECT_EQ(d.visibility_of<Room>(), Visibility::Inherited);
    EXPECT_EQ(d.text_of<RoomText>().value, "Out of step with the host.");
    EXPECT_EQ(d.world().get<TextColor>(d.single<RoomText>())->color,
              engine::Color::srgb(1.0f, 0.55f, 0.4f));
}

// 4 steps are 4 / 60 s, or 66.67 ms, and the fraction is cut off and not rounded to 67. A host
// alone in a networked game still gets the line.
TEST(HudRoom, DelayInWholeMilliseconds) {
    HudDriver d;
    d.start_host({"Ana"}, 4);
    d.frame();
    EXPECT_EQ(d.text_of<RoomText>().value, "1 player \u00b7 delay 66 ms");
}

}  // namespace
}  // namespace veltrock::hud
