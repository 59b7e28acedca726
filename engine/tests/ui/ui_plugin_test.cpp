/*
 * Runs the UI plugin in an app without a real window and checks layout, text measuring, picking
 * and drawing through the components and resources the systems leave behind. Each test builds its
 * own UiApp, spawns nodes, runs updates with frame() and then reads ComputedNode, Interaction or
 * UiDrawData. Picking works on the layout of the frame before, so tests that read a new hover
 * state run two frames first. Expected positions are logical pixels in the 800 by 600 Window
 * resource that UiApp inserts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/input.h"
#include "engine/ui.h"
#include "engine/window.h"
#include "fonts/embedded_fonts.h"

namespace veltrock::engine::ui {
namespace {

// UiApp registers a font under this id before the first frame, so a TextFont that names it can be
// resolved.
constexpr FontId kFont{1};

// An app with the UI plugin and no window: the viewport, pointer and buttons are set by hand.
struct UiApp {
    App app;
    // The plugins have to come first: UiFonts is fetched right after them and is not inserted
    // here.
    UiApp() {
        app.add_plugins(VisibilityPlugin{}, UiPlugin{});

        EXPECT_TRUE(app.world().resource_mut<UiFonts>().insert(kFont, fonts::fredoka_500()));
        Window window;  // the viewport follows the window's logical size
        window.logical_size = {800, 600};
        app.world().insert_resource(window);
        app.world().insert_resource(ButtonInput<MouseButton>{});
    }
    World& world() { return app.world(); }
    void frame() {
        app.update();
        // Edges are cleared after the update, so a press or release made before frame() counts as
        // new in exactly one update. A button still down is then seen as merely held.
        world().resource_mut<ButtonInput<MouseButton>>().clear_edges();
    }
    void move_to(float x, float y) { world().resource_mut<Window>().cursor_position = {x, y}; }
    // The pointer is dereferenced unchecked, so the entity must have a ComputedNode. Call it after
    // a frame() that laid the entity out.
    const ComputedNode& computed(Entity e) { return *world().get<ComputedNode>(e); }
};

// Without a parent such a node is a root of its own at the window's top left corner, so several of
// them overlap there. The picking tests rely on that.
Node sized_node(float w, float h) {
    Node n;
    n.width = px(w);
    n.height = px(h);
    return n;
}

TEST(UiPlugin, LaysOutTheEntityTree) {
    UiApp ui;
    World& w = ui.world();
    Node col;
    col.flex_direction = FlexDirection::Column;
    col.padding = UiRect::all(px(10));
    col.row_gap = px(5);
    // Start keeps the text at its measured width, which is compared below. Stretched, it would
    // take the inner width of the column instead.
    col.align_items = AlignItems::Start;
    const Entity root = w.spawn(col);
    const Entity a = w.spawn(sized_node(100, 20));
    const Entity b = w.spawn(sized_node(60, 30));
    const Entity text = w.spawn(Text{"Hello there"}, TextFont{kFont, 20});
    w.set_parent(a, root);
    w.set_parent(b, root);
    w.set_parent(text, root);
    ui.frame();
    // The padding of 10 sets the first corner. The second child then starts at 10 + 20 + 5 = 35
    // and the text at 35 + 30 + 5 = 70.
    EXPECT_EQ(ui.computed(a).rect, (Rect{10, 10, 100, 20}));
    EXPECT_EQ(ui.computed(b).rect, (Rect{10, 35, 60, 30}));
    const Font& font = *w.resource<UiFonts>().get(kFont);
    // The empty request puts no limit on the width, so the text is measured as a single line.
    const Size measured = measure_text(font, "Hello there", 20, LineBreak::WordBoundary, {});
    EXPECT_FLOAT_EQ(ui.computed(text).rect.width, measured.width);
    EXPECT_FLOAT_EQ(ui.computed(text).rect.y, 70);
    EXPECT_TRUE(ui.computed(text).shown);
    // The three child heights, two row gaps of 5 and the padding of 10 at top and bottom.
    EXPECT_FLOAT_EQ(ui.computed(root).rect.height, 20 + 30 + measured.height + 10 + 20);
    // A node under a non-UI parent is not part of the UI tree: it becomes a root.
    const Entity plain = w.spawn();
    const Entity lone = w.spawn(sized_node(5, 5));
    w.set_parent(lone, plain);
    ui.frame();
    EXPECT_EQ(ui.computed(lone).rect, (Rect{0, 0, 5, 5}));
}

TEST(UiPlugin, MeasuredTextSizesFollowChangesAndForgetGoneTexts) {
    UiApp ui;
    World& w = ui.world();
    const Entity text = w.spawn(Text{"Hi"}, TextFont{kFont, 20});
    ui.frame();
    const float short_width = ui.computed(text).rect.width;
    w.get_mut<Text>(text)->value = "Hi there, much longer";
    ui.frame();
    EXPECT_GT(ui.computed(text).rect.width, short_width);
    w.get_mut<Text>(text)->value = "Hi";
    ui.frame();
    // Going back to the first string must give the first width again, not a size remembered for
    // the longer one.
    EXPECT_FLOAT_EQ(ui.computed(text).rect.width, short_width);
    // Three contents in a row for one text leave one entry, so a change replaces the entry rather
    // than adding another.
    EXPECT_EQ(w.resource<TextMeasureCache>().entries.size(), 1u);
    w.get_mut<TextFont>(text)->size = 40;
    ui.frame();
    // Twice the font size gives about twice the width; 1.5 leaves room for rounding.
    EXPECT_GT(ui.computed(text).rect.width, short_width * 1.5f);
    w.despawn(text);
    ui.frame();
    // An entry must go with its entity, or the cache would keep growing as texts come and go.
    EXPECT_TRUE(w.resource<TextMeasureCache>().entries.empty());
}

TEST(UiPlugin, HiddenParentHidesChildrenFromDrawingAndPicking) {
    UiApp ui;
    World& w = ui.world();
    const Entity root = w.spawn(sized_node(200, 200), BackgroundColor{kBlack});
    const Entity button = w.spawn(Button{}, sized_node(50, 50), BackgroundColor{kWhite});
    w.set_parent(button, root);
    ui.move_to(10, 10);
    ui.frame();
    ui.frame();  // picking uses the previous frame's layout
    EXPECT_EQ(*w.get<Interaction>(button), Interaction::Hovered);
    // One quad for each of the two backgrounds.
    EXPECT_EQ(w.resource<UiDrawData>().list.quads.size(), 2u);

    *w.get_mut<Visibility>(root) = Visibility::Hidden;
    // The first frame works out the new visibility and the second picks against it.
    ui.frame();
    ui.frame();
    // Only the parent was changed; the button is hidden by inheritance.
    EXPECT_FALSE(ui.computed(button).shown);
    EXPECT_TRUE(w.resource<UiDrawData>().list.quads.empty());
    // The pointer still rests at (10, 10), so this reset comes from the hiding and not from a
    // move.
    EXPECT_EQ(*w.get<Interaction>(button), Interaction::None);
}

TEST(UiPlugin, ButtonStatesChangeOnlyWhenTheyChange) {
    UiApp ui;
    World& w = ui.world();
    const Entity button = w.spawn(Button{}, sized_node(100, 40));
    int changes = 0;
    std::vector<Interaction> seen;
    // Records each Interaction flagged as changed since the system last ran. The lambda holds
    // references to the counter and the list, so both must live as long as frames are run.
    ui.app.add_systems(Stage::Update, [&](SystemContext& ctx) {
        for (auto [e, i] : ctx.query<const Interaction>().changed<Interaction>()) {
            ++changes;
            seen.push_back(i);
        }
    });
    ui.frame();  // first layout (the first run also sees the new component)
    // Drops what the first run reported for the newly added component, so that only real
    // transitions are counted from here.
    changes = 0;
    seen.clear();
    ui.frame();
    // Picking ran in this frame too, but an unchanged result must not be flagged as a change.
    EXPECT_EQ(changes, 0);
    ui.move_to(50, 20);
    ui.frame();
    ui.frame();
    // Two frames over the button give one entry: staying hovered is not reported again.
    EXPECT_EQ(seen, (std::vector<Interaction>{Interaction::Hovered}));
    // The first frame sees a new press, the second only a held button, because frame() clears the
    // edges in between.
    w.resource_mut<ButtonInput<MouseButton>>().press(MouseButton::Left);
    ui.frame();
    ui.frame();  // held: no further change
    ui.move_to(500, 500);
    ui.frame();  // still pressed while held, wherever the pointer went
    EXPECT_EQ(*w.get<Interaction>(button), Interaction::Pressed);
    w.resource_mut<ButtonInput<MouseButton>>().release(MouseButton::Left);
    // The pointer is at (500, 500), outside the button, so the release goes straight to None
    // without a Hovered step. One frame is enough only because picking runs before the recording
    // system; otherwise None would be missing from the list.
    ui.frame();
    EXPECT_EQ(seen, (std::vector<Interaction>{Interaction::Hovered, Interaction::Pressed,
                                              Interaction::None}));
}

TEST(UiPlugin, PickingPrefersTheHigherGlobalZ) {
    UiApp ui;
    World& w = ui.world();
    Node full = sized_node(800, 600);
    full.position_type = PositionType::Absolute;
    // An Interaction without a Button is enough to make a node pickable, and so to block what lies
    // under it.
    const Entity menu_root = w.spawn(full, Interaction{}, GlobalZIndex{100});
    const Entity list_button = w.spawn(Button{}, sized_node(100, 100), GlobalZIndex{50});
    // Spawned last, so tree order alone would put it above the z 50 button. All three nodes
    // contain the point (20, 20), which leaves the z index to decide.
    const Entity hud_button = w.spawn(Button{}, sized_node(100, 100));
    ui.move_to(20, 20);
    ui.frame();
    ui.frame();
    EXPECT_EQ(*w.get<Interaction>(menu_root), Interaction::Hovered);
    EXPECT_EQ(*w.get<Interaction>(list_button), Interaction::None);
    // With the full-screen blocker hidden the z 50 button wins over the one without z.
    *w.get_mut<Visibility>(menu_root) = Visibility::Hidden;
    // Again one frame to hide the blocker and one to pick without it.
    ui.frame();
    ui.frame();
    EXPECT_EQ(*w.get<Interaction>(list_button), Interaction::Hovered);
    EXPECT_EQ(*w.get<Interaction>(hud_button), Interaction::None);
}

TEST(UiPlugin, DrawListFollowsZOrderWithTextAfterItsPanel) {
    UiApp ui;
    World& w = ui.world();
    Node panel = sized_node(300, 100);
    panel.padding = UiRect::all(px(10));
    panel.border = UiRect::all(px(2));
    const Entity p = w.spawn(panel, BackgroundColor{kBlack}, BorderColor{kWhite},
                             BorderRadius::all(16), GlobalZIndex{5});
    const Entity t =
        w.spawn(Text{"Hi"}, TextFont{kFont, 20}, TextShadow{with_alpha(kBlack, 0.6f), {0, 2}});
    w.set_parent(t, p);
    // Spawned after the panel but without a z index, so it must still be drawn before the z 5
    // panel.
    const Entity under = w.spawn(sized_node(400, 400), BackgroundColor{Color::srgb(1, 0, 0)});
    ui.frame();
    const auto& quads = w.resource<UiDrawData>().list.quads;
    // Fatal on a mismatch, since the lines below index into the list.
    ASSERT_EQ(quads.size(), 2u + 4u);  // the box under, the panel, two glyphs with shadows
    EXPECT_EQ(quads[0].rect, ui.computed(under).rect);
    EXPECT_EQ(quads[1].rect, ui.computed(p).rect);
    EXPECT_EQ(quads[1].border, (std::array<float, 4>{2, 2, 2, 2}));
    // From index 2 on there are only glyph quads, which unlike plain boxes refer to an atlas.
    for (std::size_t i = 2; i < quads.size(); ++i) {
        EXPECT_NE(quads[i].atlas, nullptr);
        // The text starts at 2 of border + 10 of padding = 12; one pixel is allowed for a glyph
        // image that begins left of its origin.
        EXPECT_GE(quads[i].rect.x, 11.0f);
        EXPECT_LE(quads[i].rect.bottom(), 100.0f);
    }
    // The shadow's colour comes first among the glyph quads, so the letters are drawn over their
    // shadows.
    EXPECT_EQ(quads[2].color, with_alpha(kBlack, 0.6f));
}

TEST(UiPlugin, MenuLikePageCentresItsBodyAndItsLabels) {
    UiApp ui;
    World& w = ui.world();
    Node root;
    root.position_type = PositionType::Absolute;
    root.width = percent(100);
    root.height = percent(100);
    root.align_items = AlignItems::Center;
    root.justify_content = JustifyContent::Center;
    // The z index sits on the root alone. The buttons carry none and still end up above the root,
    // because descendants share its layer and come after it.
    const Entity r = w.spawn(root, Interaction{}, GlobalZIndex{100});
    Node body;
    body.flex_direction = FlexDirection::Column;
    body.align_items = AlignItems::Center;
    // A slot of 320 with padding 2 * 36 and border 2 * 2 makes 396, so the minimum of 460 decides
    // the width.
    body.min_width = px(460);
    body.max_width = px(700);
    body.padding = UiRect::axes(px(36), px(28));
    body.row_gap = px(12);
    body.border = UiRect::all(px(2));
    const Entity b = w.spawn(body);
    w.set_parent(b, r);
    std::vector<Entity> buttons, labels;
    for (const char* label : {"Play", "Play with friends", "Quit"}) {
        Node slot;
        slot.width = px(320);
        // In a column the cross axis is horizontal, so a button without a width of its own is
        // stretched to the slot's 320.
        slot.flex_direction = FlexDirection::Column;
        const Entity s = w.spawn(slot);
        w.set_parent(s, b);
        Node pill;
        pill.padding = UiRect::axes(px(34), px(10));
        pill.border = UiRect::all(px(2));
        pill.justify_content = JustifyContent::Center;
        const Entity button = w.spawn(Button{}, pill, BorderRadius::all(999));
        w.set_parent(button, s);
        const Entity text = w.spawn(Text{label}, TextFont{kFont, 22});
        w.set_parent(text, button);
        buttons.push_back(button);
        labels.push_back(text);
    }
    Node version;
    // Absolute placement takes this box out of the flow, so it does not shift the centred body.
    version.position_type = PositionType::Absolute;
    version.right = px(18);
    version.bottom = px(16);
    version.max_width = px(340);
    version.padding = UiRect::axes(px(16), px(12));
    const Entity v = w.spawn(version);
    w.set_parent(v, r);
    const Entity vt = w.spawn(Text{"Version 0.9"}, TextFont{kFont, 14});
    w.set_parent(vt, v);
    ui.frame();

    const Rect body_rect = ui.computed(b).rect;
    EXPECT_FLOAT_EQ(body_rect.width, 460);  // content of 320 is below the minimum
    EXPECT_FLOAT_EQ(body_rect.x + body_rect.width / 2, 400);
    EXPECT_FLOAT_EQ(body_rect.y + body_rect.height / 2, 300);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const Rect button = ui.computed(buttons[i]).rect;
        const Rect label = ui.computed(labels[i]).rect;
        EXPECT_FLOAT_EQ(button.width, 320);  // stretched across its slot
        EXPECT_FLOAT_EQ(button.x, 400 - 160);
        // The label's width comes from font metrics and is rarely a round number, hence the
        // tolerance.
        EXPECT_NEAR(label.x + label.width / 2, 400, 1e-3f);
        // 2 of border + 10 of padding above the label, and the same again below it, which gives
        // the 24 in the height.
        EXPECT_FLOAT_EQ(label.y, button.y + 12);
        EXPECT_FLOAT_EQ(button.height, label.height + 24);
    }
    const Rect vr = ui.computed(v).rect;
    // The offsets fix the right and bottom edges at 782 and 584, whatever size the text gives the
    // box.
    EXPECT_FLOAT_EQ(vr.right(), 800 - 18);
    EXPECT_FLOAT_EQ(vr.bottom(), 600 - 16);
    // The pointer over a button hovers it rather than the blocking root behind it.
    ui.move_to(400, ui.computed(buttons[1]).rect.y + 5);
    ui.frame();
    ui.frame();
    EXPECT_EQ(*w.get<Interaction>(buttons[1]), Interaction::Hovered);
    // The root contains the pointer too, but only the topmost pickable node reacts.
    EXPECT_EQ(*w.get<Interaction>(r), Interaction::None);
}

// Texts are laid out for drawing only when their text, font, size or box width changed; what is
// drawn is always what a fresh layout gives.
TEST(UiPlugin, TextsAreLaidOutAgainOnlyWhenTheirInputsChange) {
    static constexpr FontId kOther{2};
    // One edit made between two frames, with the number of text layouts it should cost.
    struct Case {
        const char* what;
        std::function<void(World&, Entity)> change;
        std::uint64_t layouts;  // made in the frame after the change
    };
    const Case cases[] = {
        {"nothing", [](World&, Entity) {}, 0},
        {"the text", [](World& w, Entity e) { w.get_mut<Text>(e)->value = "12.5 yd up"; }, 1},
        {"the font", [](World& w, Entity e) { w.get_mut<TextFont>(e)->font = kOther; }, 1},
        {"the size", [](World& w, Entity e) { w.get_mut<TextFont>(e)->size = 30; }, 1},
        // Both texts span the window, and both use the font.
        {"the window", [](World& w, Entity) { w.resource_mut<Window>().logical_size = {300, 600}; },
         2},
        {"the font under its id",
         [](World& w, Entity) {
             EXPECT_TRUE(w.resource_mut<UiFonts>().insert(kFont, fonts::fredoka_700()));
         },
         2},
    };
    // Each case gets a new app, so no cached layout carries over from the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UiApp ui;
        World& w = ui.world();
        // Registered before the first frame, so that switching to this font later costs only the
        // layout of the text that switched.
        ASSERT_TRUE(w.resource_mut<UiFonts>().insert(kOther, fonts::fredoka_600()));
        Node column;
        column.width = percent(100);
        column.flex_direction = FlexDirection::Column;
        const Entity root = w.spawn(column);
        Node wide;
        // At full width a text's box follows the window and not its content, so editing one text
        // leaves the other's width alone, while resizing the window changes both.
        wide.width = percent(100);
        const Entity changed = w.spawn(Text{"0.0 yd up"}, TextFont{kFont, 20}, wide);
        const Entity help = w.spawn(Text{"W A S D walk, Space jumps, E picks up, scroll switches"},
                                    TextFont{kFont, 14}, wide);
        w.set_parent(changed, root);
        w.set_parent(help, root);
        ui.frame();
        // The counter runs on over the app's life, so the cost of a change is the difference
        // between two readings.
        const std::uint64_t before = w.resource<UiDrawData>().shapes.made();
        c.change(w, changed);
        ui.frame();
        const UiDrawData& draw = w.resource<UiDrawData>();
        EXPECT_EQ(draw.shapes.made() - before, c.layouts);
        // The quads are those of layouts made afresh.
        UiDrawList fresh;
        // Separate atlases keep the comparison independent of glyphs the plugin has already drawn.
        GlyphAtlases atlases;
        // Same order as the children of the column, because the quads are compared one by one.
        for (Entity e : {changed, help}) {
            TextLook look;
            look.font_id = w.get<TextFont>(e)->font;
            look.font = w.resource<UiFonts>().get(look.font_id);
            look.size = w.get<TextFont>(e)->size;
            const Rect content = ui.computed(e).content;
            push_text(fresh, atlases, w.get<Text>(e)->value, content, ui.computed(e).clip, look,
                      1.0f);
        }
        std::vector<Rect> drawn, expected;
        for (const UiQuad& q : draw.list.quads) drawn.push_back(q.rect);
        for (const UiQuad& q : fresh.quads) expected.push_back(q.rect);
        // Neither text has a background, so both lists hold glyph quads alone. Only their
        // rectangles are compared, as the two sides use different atlases.
        EXPECT_EQ(drawn, expected);
    }
}

}  // namespace
}  // namespace veltrock::engine::ui
