// The tags over disconnected players' bodies: one per player disconnected at the current tick,
// placed each frame over the body through this frame's camera.
#include <optional>

#include "client/menus/hud.h"
#include "client/menus/menu.h"
#include "client/menus/menu_internal.h"
#include "client/menus/menu_state.h"
#include "client/menus/players.h"
#include "client/session/engine_names.h"
#include "client/session/interpolation.h"
#include "client/world/view.h"
#include "engine/render_plugin.h"
#include "engine/system.h"
#include "engine/transform.h"
#include "engine/ui.h"
#include "engine/window.h"

namespace veltrock::players {

using session::PlayerStatus;
using session::Session;

namespace {

// The tag's top edge sits this far above the point 2.45 above the feet; it is 180 wide.
constexpr float kTagLift = 2.45f;
constexpr float kTagHalfWidth = 90.0f;
constexpr float kTagRise = 40.0f;
constexpr float kOffScreen = -1000.0f;

session::PresentSet away_set(const Session* s) {
    session::PresentSet away;
    if (!s || s->backdrop) return away;
    const session::PresentSet ids = logged_players(*s);
    for (unsigned id = 0; id < 256; ++id) {
        const auto p = static_cast<std::uint8_t>(id);
        if (ids.contains(p) && s->status_at(p, s->sim.tick) == PlayerStatus::Disconnected)
            away.set(p, true);
    }
    return away;
}

void spawn_tag(Commands& c, const Session& s, std::uint8_t id) {
    ui::Node root;
    root.position_type = ui::PositionType::Absolute;
    root.left = ui::px(kOffScreen);
    root.width = ui::px(2 * kTagHalfWidth);
    root.justify_content = ui::JustifyContent::Center;
    const Entity tag = c.spawn(AwayTag{id}, root).id();
    ui::Node box;
    box.flex_direction = ui::FlexDirection::Column;
    box.align_items = ui::AlignItems::Center;
    box.padding = ui::UiRect::axes(ui::px(10), ui::px(3));
    const Entity b = menu::detail::spawn_node(c, tag, box, menu::dark_brown(0.7f));
    c.entity(b).insert(ui::BorderRadius::all(10));
    menu::detail::spawn_text(c, b, "Disconnected",
                             {hud::kFontSemiBold, 15, Color::srgb(1.0f, 0.62f, 0.5f), {}, {}});
    menu::detail::spawn_text(c, b, std::string(s.name_of(id)),
                             {hud::kFontMedium, 13, menu::cream(), {}, {}});
}

}  // namespace

void sync_away_tags(engine::SystemContext& ctx) {
    const Session* s = ctx.world().get_resource<Session>();
    const session::PresentSet away = away_set(s);
    session::PresentSet tagged;
    Commands& c = ctx.commands();
    for (auto [e, tag] : ctx.query<const AwayTag>()) {
        if (away.contains(tag.player)) tagged.set(tag.player, true);
        else c.entity(e).despawn_recursive();
    }
    for (unsigned id = 0; id < 256; ++id) {
        const auto p = static_cast<std::uint8_t>(id);
        if (away.contains(p) && !tagged.contains(p)) spawn_tag(c, *s, p);
    }
}

void place_away_tags(engine::SystemContext& ctx) {
    World& w = ctx.world();
    const Session* s = w.get_resource<Session>();
    if (!s) return;
    const auto* menu = w.get_resource<menu::MenuOpen>();
    const bool menu_open = menu && menu->value;
    // The marker as a query element, not a filter: a filter allocates.
    auto camera =
        ctx.query<const view::MainCamera, const engine::Camera3d, const engine::Transform>()
            .single();
    const glm::vec2 size = hud::viewport_size(w);
    for (auto [e, tag, node] : ctx.query<const AwayTag, const ui::Node>()) {
        std::optional<glm::vec2> at;
        const auto pose = camera ? session::interpolated_player(*s, tag.player) : std::nullopt;
        if (pose && !menu_open) {
            const auto& [ce, marker, cam, transform] = *camera;
            const sim::Vec3 p = pose->position;
            at = ui::world_to_viewport(cam.projection, transform.matrix(), size,
                                       glm::vec3(p.x, p.y + kTagLift, p.z));
        }
        ui::Node placed = node;
        placed.left = ui::px(at ? at->x - kTagHalfWidth : kOffScreen);
        if (at) placed.top = ui::px(at->y - kTagRise);
        if (placed != node) *w.get_mut<ui::Node>(e) = placed;
        if (*w.get<Visibility>(e) != Visibility::Inherited) *w.get_mut<Visibility>(e) = Visibility::Inherited;
    }
}

}  // namespace veltrock::players
