// The control prompt: the first-match table, the splitting into words, keys and mouse badges,
// and the rebuild of the prompt box only when the text changes.
#include "client/menus/prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/menus/hud.h"
#include "client/menus/tests/hud_fixture.h"
#include "client/session/engine_names.h"
#include "engine/ui.h"

namespace veltrock::hud {
namespace {

using In = PromptInputs;

// Controls active, a climber standing on the ground, nothing in hand or reach.
In standing() {
    In in;
    in.controls_active = true;
    in.has_climber = true;
    in.on_ground = true;
    return in;
}

// One row of the table. The number at the start of its name is its rank, and a lower number wins
// when several apply.
struct PromptCase {
    const char* name;
    In in;
    const char* text;
};

// Applies the change to a fresh standing(), so a row spells out just what differs from it and no
// row can affect another.
template <class F>
In with(F&& change) {
    In in = standing();
    change(in);
    return in;
}

TEST(ChoosePrompt, OneCasePerRow) {
    // Many rows also set what a later row looks for, to prove the order and not just the text: the
    // ledge row rides a pole as well and still gets no prompt, and the pole ride also climbs a
    // trunk. Swapping two ranks would make such a row return the wrong text.
    const PromptCase cases[] = {
        {"1 catching up", with([](In& i) {
             i.catching_up = true;
             i.tick = 500;
             i.catch_up_target = 1000;
             i.controls_active = false;
         }),
         "Catching up with the game... 50%"},
        {"2 controls off", with([](In& i) { i.controls_active = false; }), "Click to play"},
        {"3 no climber", with([](In& i) { i.has_climber = false; }), ""},
        {"3 ledge", with([](In& i) {
             i.on_ledge = true;
             i.rides_pole = true;
         }),
         ""},
        {"4 pole ride", with([](In& i) {
             i.rides_pole = true;
             i.climbs_trunk = true;
         }),
         "Hold {L} to ride \u00b7 release to let go \u00b7 [Space] to leap"},
        {"5 trunk", with([](In& i) {
             i.climbs_trunk = true;
             i.grips_rope = true;
         }),
         "[W][S] climb \u00b7 [A][D] go around \u00b7 [Space] jump off \u00b7 [Q] drop rope"},
        {"6 hands low", with([](In& i) {
             i.grips_rope = true;
             // Hands low comes before climbing, so the rope is offered for pulling along although
             // climbs_rope is set too.
             i.hands_low = true;
             i.climbs_rope = true;
         }),
         "[W][S] pull yourself along the rope \u00b7 [C] stand up \u00b7 [Space] let go"},
        {"7 climbing, on the ground", with([](In& i) {
             i.grips_rope = true;
             i.climbs_rope = true;
             // Climbing the rope outranks a blocked pull, so the "anchored" message does not show
             // here.
             i.pull_blocked = sim::PullBlock::Stuck;
         }),
         "{L} climb (or pull the rope in) \u00b7 {R} slide down \u00b7 [Space] let go"},
        {"7 climbing, off the ground", with([](In& i) {
             i.grips_rope = true;
             i.climbs_rope = true;
             // Off the ground the swing keys join the prompt; the row before keeps on_ground from
             // standing() and leaves them out.
             i.on_ground = false;
         }),
         "{L} climb (or pull the rope in) \u00b7 {R} slide down \u00b7 [W][A][S][D] swing \u00b7 "
         "[Space] let go"},
        {"8 stuck", with([](In& i) {
             i.grips_rope = true;
             i.pull_blocked = sim::PullBlock::Stuck;
         }),
         "Can't pull it in: it's anchored and won't come any further"},
        {"9 heavy", with([](In& i) {
             i.grips_rope = true;
             i.pull_blocked = sim::PullBlock::Heavy;
         }),
         "Too heavy to pull in"},
        {"10 gripping", with([](In& i) {
             i.grips_rope = true;
             // A hook swing alone is row 11, but gripping the rope is looked at first.
             i.swings_hook = true;
         }),
         "Hold [F] to throw \u00b7 {L} pull in \u00b7 {R} let out \u00b7 [E] coil \u00b7 [Q] let go"},
        {"11 hook swing", with([](In& i) {
             i.swings_hook = true;
             i.held = In::Held::Rope;
         }),
         "Keep holding {L} to swing harder \u00b7 look up for a higher arc \u00b7 let go to throw "
         "\u00b7 [Q] stop"},
        {"12 hook mode", with([](In& i) {
             i.held = In::Held::Rope;
             i.hook_mode = true;
             i.trunk_in_reach = true;
         }),
         "Hold {L} to swing the hook, let go to throw \u00b7 [Q] to drop"},
        {"13 trunk in reach", with([](In& i) {
             i.held = In::Held::Rope;
             i.trunk_in_reach = true;
         }),
         "Climb with rope {L}"},
        {"14 rope item", with([](In& i) { i.held = In::Held::Rope; }), "[Q] to drop the rope"},
        {"15 pole lowered", with([](In& i) {
             i.held = In::Held::Pole;
             // This row and the next sit on either side of the limit: 0.51 offers to plant the
             // pole, while exactly 0.5 still asks to run.
             i.pole_lowering = 0.51f;
         }),
         "{L} to plant the pole"},
        {"16 pole lowered exactly 0.5", with([](In& i) {
             i.held = In::Held::Pole;
             i.pole_lowering = 0.5f;
             // With a pole in hand, a rope end within reach does not change the prompt.
             i.rope_in_reach = In::RopeReach::Take;
         }),
         "Run forward to lower the pole \u00b7 [Q] to drop it"},
        {"17 rope end", with([](In& i) {
             i.rope_in_reach = In::RopeReach::Take;
             // When both are within reach, the rope end is offered before the pole.
             i.item_in_reach = sim::ItemInReach::Pole;
         }),
         "Pick up the rope {L} or [E]"},
        {"18 rope to climb", with([](In& i) { i.rope_in_reach = In::RopeReach::Climb; }),
         "Climb rope {L}"},
        {"19 pole in reach", with([](In& i) { i.item_in_reach = sim::ItemInReach::Pole; }),
         "Press [E] to pick up the pole"},
        {"20 rope item in reach", with([](In& i) { i.item_in_reach = sim::ItemInReach::Rope; }),
         "Press [E] to pick up the rope"},
        {"21 nothing", standing(), ""},
    };
    for (const PromptCase& c : cases) EXPECT_EQ(choose_prompt(c.in), c.text) << c.name;
}

TEST(ChoosePrompt, CatchUpPercentage) {
    struct Case {
        std::uint64_t tick, target;
        std::uint32_t percent;
    };
    // The percentage is cut off, not rounded, and stops at 99: 333 of 1000 gives 33, and 1000 or
    // 5000 of 1000 gives 99. A target of 0 must not be divided by; it gives 0 at tick 0 and 99
    // after it.
    const Case cases[] = {{500, 1000, 50}, {999, 1000, 99}, {1000, 1000, 99}, {5000, 1000, 99},
                          {0, 0, 0},       {0, 1000, 0},    {1, 0, 99},        {333, 1000, 33}};
    for (const Case& c : cases)
        EXPECT_EQ(catch_up_percent(c.tick, c.target), c.percent) << c.tick << "/" << c.target;
}

// This and the next two helpers wrap the different kinds of segment in one type, so the expected
// lists can mix them.
PromptSegment words(const char* w) {
    return PromptWords{w};
}
PromptSegment key(const char* k) {
    return PromptKey{k};
}
PromptSegment mouse(bool left) {
    return PromptMouse{left};
}

TEST(SplitPrompt, WordsKeysAndMouseButtons) {
    struct Case {
        const char* text;
        std::vector<PromptSegment> segments;
    };
    // An opening mark that is never closed is kept as text but starts a new run of words, so "Open
    // [ here" gives two. In closed braces just "L" is the left button, and "", "x" and "LL" all
    // give the right one. Empty brackets still make a key. Words lose the spaces at their ends,
    // the non-breaking one included, and a run of nothing but spaces gives no segment.
    const Case cases[] = {
        {"[W][S] climb", {key("W"), key("S"), words("climb")}},
        {"Climb rope {L}", {words("Climb rope"), mouse(true)}},
        {"Hold [F] to throw \u00b7 {L} pull in",
         {words("Hold"), key("F"), words("to throw \u00b7"), mouse(true), words("pull in")}},
        {"Open [ here", {words("Open"), words("[ here")}},
        {"a {L b", {words("a"), words("{L b")}},
        {"{}", {mouse(false)}},
        {"{R} {x} {LL}", {mouse(false), mouse(false), mouse(false)}},
        {"[]", {key("")}},
        {"", {}},
        {"  \u00a0 ", {}},
        {"[Space] to leap", {key("Space"), words("to leap")}},
    };
    for (const Case& c : cases) EXPECT_EQ(split_prompt(c.text), c.segments) << c.text;
}

using testing::HudDriver;

// Returned by value, so a test can keep the list and compare it after the box has been rebuilt.
std::vector<engine::Entity> prompt_children(HudDriver& d) {
    return d.world().children(d.single<Prompt>());
}

TEST(PromptBox, BuiltFromTheSegmentsOnlyWhenTheTextChanges) {
    HudDriver d;
    d.start_solo();
    d.frame();
    // Without the cursor the prompt asks for a click: the words only.
    auto first = prompt_children(d);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(d.world().get<engine::ui::Text>(first[0])->value, "Click to play");
    EXPECT_EQ(d.visibility_of<Prompt>(), Visibility::Inherited);
    // The same text over several frames must keep the very same entities.
    d.frame(3);
    EXPECT_EQ(prompt_children(d), first);

    d.world().resource_mut<session::LocalControls>().active = true;
    // This leads to "Climb rope {L}", which splits into two children, the words and a mouse badge.
    d.climber().rope_in_reach.kind = sim::RopeReachKind::Climb;
    d.frame();
    auto climb = prompt_children(d);
    ASSERT_EQ(climb.size(), 2u);
    EXPECT_EQ(d.world().get<engine::ui::Text>(climb[0])->value, "Climb rope");
    // The left badge: the highlighted half on the left, its top-left corner rounded.
    const auto& parts = d.world().children(climb[1]);
    ASSERT_EQ(parts.size(), 3u);
    const auto* pressed = d.world().get<engine::ui::Node>(parts[0]);
    EXPECT_EQ(pressed->left, engine::ui::px(0));
    EXPECT_TRUE(pressed->right.is_auto());
    EXPECT_EQ(d.world().get<engine::ui::BorderRadius>(parts[0])->top_left, 8.5f);
    EXPECT_EQ(d.world().get<engine::ui::BorderRadius>(parts[0])->top_right, 0.0f);
    // The old children must be destroyed, not merely detached from the box.
    for (engine::Entity e : first) EXPECT_FALSE(d.world().alive(e));

    // Empty: children gone and the box hidden in the same frame.
    d.climber().rope_in_reach.kind = sim::RopeReachKind::None;
    d.frame();
    EXPECT_TRUE(prompt_children(d).empty());
    EXPECT_EQ(d.visibility_of<Prompt>(), Visibility::Hidden);

    // A frame without a session forces the next one to rebuild the same text.
    d.climber().rope_in_reach.kind = sim::RopeReachKind::Climb;
    d.frame();
    const auto before = prompt_children(d);
    // The same session is taken out for one frame and put back, so the text is the same before and
    // after, and the gap is all that can cause the rebuild.
    session::Session s = std::move(d.session());
    d.end_session();
    d.frame();
    d.start(std::move(s));
    d.frame();
    const auto after = prompt_children(d);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after, before);
}

TEST(PromptBox, KeyCapsWithTheirLabels) {
    HudDriver d;
    d.start_solo();
    d.world().resource_mut<session::LocalControls>().active = true;
    // A climbed trunk gives the prompt that begins "[W][S] climb", so the first three children are
    // two key caps and a run of words.
    d.climber().trunk.state = sim::TrunkState::Climbing;
    d.frame();
    const auto children = prompt_children(d);
    // Guards the indexing below; the prompt goes on with more keys, which are not checked here.
    ASSERT_GE(children.size(), 3u);
    for (int i : {0, 1}) {
        const auto& cap = d.world().children(children[i]);
        ASSERT_EQ(cap.size(), 1u);
        EXPECT_EQ(d.world().get<engine::ui::Text>(cap[0])->value, i == 0 ? "W" : "S");
        EXPECT_EQ(d.world().get<engine::ui::TextFont>(cap[0])->font, kFontSemiBold);
        // The smallest width keeps a cap with a narrow letter from shrinking below 25 pixels.
        EXPECT_EQ(d.world().get<engine::ui::Node>(children[i])->min_width, engine::ui::px(25));
    }
    // The dot between two hints belongs to the words before the next key, and the space after it
    // is trimmed.
    EXPECT_EQ(d.world().get<engine::ui::Text>(children[2])->value, "climb \u00b7");
}

}  // namespace
}  // namespace veltrock::hud
