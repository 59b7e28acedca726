/*
 * Builds the HUD's node tree once and hooks the HUD into the app. Fonts are registered while the
 * app is being built, so they are in place before the start-up system creates text that names them
 * by id. That system makes one hidden full-screen root and passes it to a helper per panel, which
 * hangs its nodes below the root. Entity handles are not kept: nodes that change later get a
 * marker component, and the per-frame update finds them by it. A node spawned without its marker
 * therefore keeps its first look.
 */
#include "client/menus/hud.h"

#include <string>

#include "client/menus/menu.h"
#include "client/menus/menu_internal.h"
#include "client/session/engine_names.h"
#include "client/session/session_tick.h"
#include "engine/check.h"
#include "engine/system.h"
#include "fonts/embedded_fonts.h"

namespace veltrock::hud {

using menu::cream;
using menu::dark_brown;
using menu::detail::spawn_node;
using menu::detail::spawn_text;
using menu::detail::standard_shadow;
using menu::detail::TextLook;

void register_ui_fonts(engine::App& app) {
    auto& fonts = app.world().init_resource<engine::ui::UiFonts>();
    const struct {
        engine::ui::FontId id;
        veltrock::fonts::Bytes bytes;
    } files[] = {{kFontMedium, veltrock::fonts::fredoka_500()},
                 {kFontSemiBold, veltrock::fonts::fredoka_600()},
                 {kFontBold, veltrock::fonts::fredoka_700()}};
    for (const auto& f : files) {
        if (!fonts.insert(f.id, f.bytes)) {
            // The id's number goes into the message, so bad bytes for kFontSemiBold report
            // "embedded UI font 2 does not parse".
            engine::broken_invariant("embedded UI font " + std::to_string(f.id.value) +
                                     " does not parse");
        }
    }
}

namespace {

// Absolute nodes take no part in the root's flex flow, so a panel is placed by its own edge
// offsets and cannot push its neighbours.
Node absolute() {
    Node n;
    n.position_type = PositionType::Absolute;
    return n;
}

// An absolutely placed row across the whole width, its children centred horizontally.
Node centred_band() {
    // The vertical place is left to the caller: spawn_flash sets top, spawn_prompt_box sets
    // bottom. The full width keeps a child centred when its text changes length.
    Node n = absolute();
    n.width = percent(100);
    n.justify_content = JustifyContent::Center;
    return n;
}

void spawn_readouts(Commands& c, Entity root) {
    Node n = absolute();
    n.left = px(18);
    n.top = px(14);
    n.flex_direction = FlexDirection::Column;
    const Entity column = spawn_node(c, root, n);
    // The placeholder has the shape write_readouts produces and stays until the climber has two
    // poses.
    c.entity(spawn_text(c, column, "0.0 yd up", {kFontSemiBold, 32, cream(), standard_shadow(), {}}))
        .insert(Height{});
    c.entity(spawn_text(c, column, "0.0 yd/s", {kFontMedium, 18, cream(), standard_shadow(), {}}))
        .insert(Speed{});
}

void spawn_room(Commands& c, Entity root) {
    Node n = absolute();
    n.right = px(18);
    n.top = px(16);
    n.padding = UiRect::axes(px(14), px(8));
    const Entity box = spawn_node(c, root, n, dark_brown(0.5f));
    // Box and text carry separate markers because the update switches visibility on the box but
    // writes string and colour on its child.
    c.entity(box).insert(Room{}, BorderRadius::all(12), Visibility::Hidden);
    const Entity text = spawn_text(c, box, "", {kFontMedium, 16, cream(), {}, JustifyText::Right});
    c.entity(text).insert(RoomText{});
}

void spawn_flash(Commands& c, Entity root) {
    Node n = centred_band();
    n.top = percent(30);
    const Entity row = spawn_node(c, root, n);
    // Starts at alpha 0: this panel is shown and hidden through its colours, by fade_flash, not
    // through Visibility.
    const TextLook look{kFontSemiBold, 40, cream(0.0f), TextShadow{dark_brown(0.0f), {0, 2}}, {}};
    c.entity(spawn_text(c, row, "", look)).insert(Flash{});
}

void spawn_pill(Commands& c, Entity row, std::uint8_t mode, const char* label) {
    Node n;
    n.padding = UiRect::axes(px(14), px(6));
    // The border has its width from the start and is merely transparent, so highlighting a pill
    // changes a colour and does not shift the layout.
    n.border = UiRect::all(px(2));
    const Entity pill = spawn_node(c, row, n, dark_brown(0.45f));
    c.entity(pill).insert(ModePill{mode}, BorderRadius::all(999), BorderColor{kTransparent});
    // The label needs no marker because style_pills reaches it as a child of the pill. It colours
    // every child, so anything added here gets a text colour too.
    spawn_text(c, pill, label, {kFontMedium, 16, cream(0.7f), {}, {}});
}

void spawn_modes(Commands& c, Entity root) {
    Node n = absolute();
    n.bottom = px(116);
    n.width = percent(100);
    n.column_gap = px(8);
    n.align_items = AlignItems::Center;
    n.justify_content = JustifyContent::Center;
    const Entity row = spawn_node(c, root, n);
    c.entity(row).insert(Modes{}, Visibility::Hidden);
    // The mode numbers must match style_pills, which highlights 1 in hook mode and 0 otherwise.
    spawn_pill(c, row, 0, "Rope");
    spawn_pill(c, row, 1, "Grappling hook");
    const TextLook hint{kFontMedium, 13, cream(0.8f), TextShadow{dark_brown(0.6f), {0, 1}}, {}};
    Node margin;
    margin.margin.left = px(4);
    c.entity(spawn_text(c, row, "scroll to switch", hint)).insert(margin);
}

void spawn_prompt_box(Commands& c, Entity root) {
    Node band = centred_band();
    band.bottom = px(64);
    const Entity row = spawn_node(c, root, band);
    Node n;
    n.align_items = AlignItems::Center;
    n.padding = UiRect::axes(px(18), px(9));
    // The marked box is the inner node, so the background wraps the prompt's content rather than
    // the whole band.
    const Entity box = spawn_node(c, row, n, dark_brown(0.62f));
    c.entity(box).insert(Prompt{}, BorderRadius::all(14), Visibility::Hidden);
}

void spawn_power_bar(Commands& c, Entity root) {
    Node n = absolute();
    // kPowerBarHalfWidth in the update is half of this width; change them together. No left or top
    // is set, as place_power_bar writes both before the bar is shown.
    n.width = px(120);
    n.height = px(12);
    n.border = UiRect::all(px(1));
    n.overflow = Overflow::clip();
    const Entity bar = spawn_node(c, root, n, Color::srgb(0.47f, 0.47f, 0.47f, 0.35f));
    c.entity(bar).insert(PowerBar{}, BorderRadius::all(7),
                         BorderColor{Color::srgb(1.0f, 1.0f, 1.0f, 0.45f)}, Visibility::Hidden);
    Node fill;
    fill.width = percent(0);
    fill.height = percent(100);
    c.entity(spawn_node(c, bar, fill, Color::srgb(0.92f, 0.92f, 0.92f, 0.75f))).insert(PowerFill{});
}

void spawn_key_help(Commands& c, Entity root) {
    Node n = absolute();
    n.left = px(18);
    // Setting left and right without a width bounds the row on both sides, and the bottom anchor
    // makes extra lines grow upwards.
    n.right = px(18);
    n.bottom = px(12);
    const Entity row = spawn_node(c, root, n);
    spawn_text(c, row, kKeyHelp, {kFontMedium, 14, cream(0.92f), standard_shadow(), {}});
}

}  // namespace

void spawn_hud(engine::SystemContext& ctx) {
    Commands& c = ctx.commands();
    Node n = absolute();
    n.width = percent(100);
    n.height = percent(100);
    const Entity root = c.spawn(n, HudRoot{}, Visibility::Hidden).id();
    spawn_readouts(c, root);
    spawn_room(c, root);
    spawn_flash(c, root);
    spawn_modes(c, root);
    spawn_prompt_box(c, root);
    spawn_power_bar(c, root);
    spawn_key_help(c, root);
}

void HudPlugin::build(engine::App& app) const {
    register_ui_fonts(app);
    // The update runs after the session step, so it reads the poses and events that step left
    // behind.
    app.add_systems(engine::Stage::Startup, VELTROCK_SYSTEM(spawn_hud));
    app.add_systems(engine::Stage::Update,
                    VELTROCK_SYSTEM(run_hud_update).after<session::SessionSet>());
}

}  // namespace veltrock::hud
