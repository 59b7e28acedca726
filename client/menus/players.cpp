// The player list: status rows from the event log, the panel, Tab, and the host's Remove buttons.
#include "client/menus/players.h"

#include <bit>

#include "client/figures/camera.h"
#include "client/figures/palette.h"
#include "client/menus/hud.h"
#include "client/menus/menu.h"
#include "client/menus/menu_internal.h"
#include "client/menus/menu_state.h"
#include "client/session/engine_names.h"
#include "client/session/session_tick.h"
#include "engine/input.h"
#include "engine/log.h"
#include "engine/system.h"
#include "engine/transform.h"
#include "engine/ui.h"

namespace veltrock::players {

using menu::cream;
using menu::dark_brown;
using menu::detail::spawn_node;
using menu::detail::spawn_text;
using session::PlayerEventKind;
using session::PlayerStatus;
using session::Session;

namespace {

constexpr std::string_view kLogTarget = "veltrock::players";
const Color kAlertColor = Color::srgb(1.0f, 0.62f, 0.5f);
const Color kRemoveIdle = Color::srgb(0.85f, 0.33f, 0.27f);
const Color kRemoveHover = Color::srgb(0.95f, 0.42f, 0.34f);
constexpr const char* kHostNote =
    "A disconnected player's body stays until you remove it, so they can reconnect with the same "
    "code and name.";

template <class F>
void for_each_id(const session::PresentSet& ids, F&& f) {
    for (std::size_t w = 0; w < ids.words.size(); ++w)
        for (std::uint64_t word = ids.words[w]; word != 0; word &= word - 1)
            f(static_cast<std::uint8_t>(w * 64 + std::countr_zero(word)));
}

bool back_scheduled(const Session& s, std::uint8_t id) {
    for (const session::PlayerEventEntry& e : s.events)
        if (e.player == id && e.kind == PlayerEventKind::Back && e.tick > s.sim.tick) return true;
    return false;
}

std::string_view status_text(const Session& s, std::uint8_t id, PlayerStatus now,
                             PlayerStatus final_status) {
    if (final_status == PlayerStatus::Gone) return "Leaving...";
    if (now == PlayerStatus::Joining) return "Joining...";
    if (now == PlayerStatus::Disconnected)
        return back_scheduled(s, id) ? "Reconnecting..." : "Disconnected";
    if (id == 0 && s.local_player == 0) return "You (host)";
    if (id == s.local_player) return "You";
    return id != 0 ? "Connected" : "Host";
}

}  // namespace

session::PresentSet logged_players(const Session& session) {
    session::PresentSet ids;
    for (const session::PlayerEventEntry& e : session.events) ids.set(e.player, true);
    return ids;
}

unsigned players_in_room(const Session& session) {
    unsigned count = 0;
    for_each_id(logged_players(session), [&](std::uint8_t id) {
        const PlayerStatus s = session.status_at(id, session.sim.tick);
        if (s == PlayerStatus::Present || s == PlayerStatus::Disconnected) ++count;
    });
    return count;
}

void players_list_rows(const Session& session, const session::PresentSet& ids,
                       std::vector<PlayerRow>& rows) {
    std::size_t n = 0;
    for_each_id(ids, [&](std::uint8_t id) {
        const PlayerStatus now = session.status_at(id, session.sim.tick);
        if (now == PlayerStatus::None || now == PlayerStatus::Gone) return;
        const PlayerStatus final_status = session.latest_status(id);
        if (n == rows.size()) rows.emplace_back();
        PlayerRow& row = rows[n++];
        row.name.assign(session.name_of(id));
        row.status.assign(status_text(session, id, now, final_status));
        row.id = id;
        row.removable = session.local_player == 0 && final_status != PlayerStatus::Gone &&
                        id != 0 && session.net.has_value();
    });
    rows.resize(n);
}

std::vector<PlayerRow> players_list_rows(const Session& session) {
    std::vector<PlayerRow> rows;
    players_list_rows(session, logged_players(session), rows);
    return rows;
}

void spawn_players_panel(engine::SystemContext& ctx) {
    Commands& c = ctx.commands();
    ui::Node root;
    root.position_type = ui::PositionType::Absolute;
    root.width = ui::percent(100);
    root.height = ui::percent(100);
    root.align_items = ui::AlignItems::Center;
    root.justify_content = ui::JustifyContent::Center;
    const Entity r = c.spawn(ListRoot{}, root, ui::GlobalZIndex{50}, Visibility::Hidden).id();
    ui::Node body;
    body.flex_direction = ui::FlexDirection::Column;
    body.min_width = ui::px(420);
    body.padding = ui::UiRect::axes(ui::px(22), ui::px(16));
    body.row_gap = ui::px(8);
    const Entity b = spawn_node(c, r, body, dark_brown(0.82f));
    c.entity(b).insert(ListBody{}, ui::BorderRadius::all(16));
}

void toggle_players_panel(engine::SystemContext& ctx) {
    World& w = ctx.world();
    ListOpen* list = w.get_resource_mut<ListOpen>();
    if (!list) return;
    ListOpen& open = *list;
    const Session* s = w.get_resource<Session>();
    const auto* menu = w.get_resource<menu::MenuOpen>();
    const auto* keys = w.get_resource<engine::ButtonInput<engine::KeyCode>>();
    bool wanted = open.value;
    if (!s || s->backdrop || s->game_over || (menu && menu->value))
        wanted = false;
    else if (keys && keys->just_pressed(engine::KeyCode::Tab))
        wanted = !wanted;
    if (open.value != wanted) open.value = wanted;
    for (auto [e, root] : ctx.query<const ListRoot>()) {
        const Visibility v = wanted ? Visibility::Inherited : Visibility::Hidden;
        if (*w.get<Visibility>(e) != v) *w.get_mut<Visibility>(e) = v;
    }
}

namespace {

void spawn_header(Commands& c, Entity body) {
    ui::Node n;
    n.align_items = ui::AlignItems::Center;
    n.justify_content = ui::JustifyContent::SpaceBetween;
    n.margin.bottom = ui::px(4);
    const Entity row = spawn_node(c, body, n);
    spawn_text(c, row, "Players", {hud::kFontSemiBold, 24, cream(), {}, {}});
    spawn_text(c, row, "Tab to close", {hud::kFontMedium, 14, cream(0.7f), {}, {}});
}

// A fixed-width cell holding one line of text.
void spawn_cell(Commands& c, Entity row, float width, const std::string& text,
                const menu::detail::TextLook& look) {
    ui::Node n;
    n.width = ui::px(width);
    const Entity cell = spawn_node(c, row, n);
    const Entity t = spawn_text(c, cell, text, look);
    c.entity(t).insert(ui::TextLayout{ui::JustifyText::Left, ui::LineBreak::NoWrap});
}

void spawn_remove_button(Commands& c, Entity row, std::uint8_t id) {
    ui::Node n;
    n.padding = ui::UiRect::axes(ui::px(14), ui::px(5));
    const Entity b = c.spawn(n, ui::Button{}, RemoveButton{id}, ui::BackgroundColor{kRemoveIdle},
                             ui::BorderRadius::all(999))
                         .id();
    c.entity(b).set_parent(row);
    spawn_text(c, b, "Remove", {hud::kFontSemiBold, 15, cream(), {}, {}});
}

void spawn_row(Commands& c, Entity body, const PlayerRow& r) {
    ui::Node n;
    n.min_height = ui::px(34);
    n.column_gap = ui::px(14);
    n.align_items = ui::AlignItems::Center;
    const Entity row = spawn_node(c, body, n);
    ui::Node swatch;
    swatch.width = ui::px(12);
    swatch.height = ui::px(12);
    const character::Rgb8 jacket = character::rgb8(character::PlayerPalette::row(r.id).jacket);
    const Entity sw = spawn_node(c, row, swatch, Color::srgb_u8(jacket.r, jacket.g, jacket.b));
    c.entity(sw).insert(ui::BorderRadius::all(6));
    spawn_cell(c, row, 170, r.name, {hud::kFontSemiBold, 18, cream(), {}, {}});
    const bool alert = r.status == "Disconnected" || r.status == "Reconnecting...";
    spawn_cell(c, row, 130, r.status, {hud::kFontMedium, 16, alert ? kAlertColor : cream(0.8f), {}, {}});
    if (r.removable) spawn_remove_button(c, row, r.id);
}

void spawn_host_note(Commands& c, Entity body) {
    ui::Node n;
    n.max_width = ui::px(420);
    n.margin.top = ui::px(6);
    const Entity holder = spawn_node(c, body, n);
    spawn_text(c, holder, kHostNote, {hud::kFontMedium, 13, cream(0.7f), {}, {}});
}

// The rows the body was last built from, and this frame's (both reused).
struct RowsState {
    std::vector<PlayerRow> built;
    std::vector<PlayerRow> now;
    bool reported = false;
};

}  // namespace

void build_players_rows(engine::SystemContext& ctx) {
    World& w = ctx.world();
    RowsState& state = ctx.local<RowsState>();
    auto body = ctx.query<const ListBody>().single();
    if (!body) {
        if (!state.reported)
            engine::log::error(kLogTarget, "{}",
                               body.error() == engine::QuerySingleError::NoEntities
                                   ? "No matching entities"
                                   : "Multiple matching entities");
        state.reported = true;
        return;
    }
    state.reported = false;
    const Session* s = w.get_resource<Session>();
    if (!s) return;
    const auto* open = w.get_resource<ListOpen>();
    if (!open || !open->value) return state.built.clear();
    players_list_rows(*s, logged_players(*s), state.now);
    if (state.now == state.built) return;
    state.built = state.now;
    Commands& c = ctx.commands();
    const Entity b = std::get<0>(*body);
    menu::detail::despawn_children(c, w, b);
    spawn_header(c, b);
    for (const PlayerRow& r : state.built) spawn_row(c, b, r);
    if (s->local_player == 0 && s->net) spawn_host_note(c, b);
}

void remove_player_on_click(engine::SystemContext& ctx) {
    World& w = ctx.world();
    if (!w.has_resource<Session>()) return;
    for (auto [e, button, interaction] : ctx.query<const RemoveButton, const ui::Interaction>()) {
        // The session is borrowed mutably only for a press.
        if (interaction == ui::Interaction::Pressed && ctx.changed<ui::Interaction>(e))
            w.resource_mut<Session>().remove_player(button.player);
    }
}

void tint_remove_buttons(engine::SystemContext& ctx) {
    World& w = ctx.world();
    for (auto [e, button, interaction, background] :
         ctx.query<const RemoveButton, const ui::Interaction, const ui::BackgroundColor>()) {
        const Color wanted = interaction == ui::Interaction::None ? kRemoveIdle : kRemoveHover;
        if (background.color != wanted) w.get_mut<ui::BackgroundColor>(e)->color = wanted;
    }
}

void PlayersPlugin::build(engine::App& app) const {
    app.insert_resource(ListOpen{});
    app.add_systems(engine::Stage::Startup, VELTROCK_SYSTEM(spawn_players_panel));
    app.add_systems(engine::Stage::Update,
                    engine::chain(VELTROCK_SYSTEM(toggle_players_panel),
                                  VELTROCK_SYSTEM(build_players_rows),
                                  VELTROCK_SYSTEM(remove_player_on_click),
                                  VELTROCK_SYSTEM(tint_remove_buttons),
                                  VELTROCK_SYSTEM(sync_away_tags))
                        .after<session::SessionSet>());
    app.add_systems(engine::Stage::PostUpdate, VELTROCK_SYSTEM(place_away_tags)
                                                   .after<camera::CameraSet>()
                                                   .after<engine::TransformSystems>()
                                                   .before<ui::UiLayoutSystems>());
}

}  // namespace veltrock::players
