// The HUD's per-frame update. Texts are compared before they are written (World::get first:
// get_mut marks a component changed), so an unchanged frame writes none of them and allocates
// nothing.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "client/menus/hud.h"
#include "client/menus/menu.h"
#include "client/menus/menu_state.h"
#include "client/menus/players.h"
#include "client/menus/prompt.h"
#include "client/session/controls.h"
#include "client/session/engine_names.h"
#include "client/session/interpolation.h"
#include "client/session/session.h"
#include "client/session/session_tick.h"
#include "client/world/view.h"
#include "engine/render_plugin.h"
#include "engine/system.h"
#include "engine/time.h"
#include "engine/transform.h"
#include "engine/window.h"
#include "sim/items.h"

namespace veltrock::hud {

using menu::cream;
using menu::dark_brown;
using session::Session;

namespace {

// Seconds a flash message stays, by event kind; notices stay kNoticeSeconds.
constexpr float kNoticeSeconds = 3.0f;
// The power bar floats this far above the climber's feet; it is 120 x 12 px.
constexpr float kPowerBarLift = 2.75f;
// Subtracted from the projected x to centre the bar: a point at x = 640 gives left = 580.
constexpr float kPowerBarHalfWidth = 60.0f;
constexpr float kPowerBarHalfHeight = 8.0f;
// The throw charge that fills the bar: 0.55 shows as 50 %, and power_value caps larger charges at
// full.
constexpr float kMaxThrowCharge = 1.1f;
// The room line says someone's connection is awaited after this many seconds of waiting.
constexpr float kWaitShownSeconds = 0.3f;
const Color kFailureColor = Color::srgb(1.0f, 0.55f, 0.4f);

// Reused text buffers, so that an unchanged frame allocates nothing.
struct HudScratch {
    // Shared by the read-outs and the room line. Each clears it before formatting, and set_text
    // copies the result out, so one buffer serves them all.
    std::string line;
    std::string prompt;
};

// Finds the node that carries a marker. An empty result is no error: callers skip that node and
// the rest of the HUD still updates.
template <class Marker>
std::optional<Entity> single(engine::SystemContext& ctx) {
    auto found = ctx.query<const Marker>().single();
    if (!found) return std::nullopt;
    return std::get<0>(*found);
}

// Equal values cause no write, a different one is assigned in place, and a missing component is
// inserted. T needs an operator==.
template <class T>
void write_if_differs(World& w, Entity e, const T& value) {
    const T* now = w.get<T>(e);
    if (now && *now == value) return;
    if (now) *w.get_mut<T>(e) = value;
    else w.insert(e, value);
}

// Unlike write_if_differs this builds no Text to compare and reuses the string's capacity when
// assigning. An entity without a Text is left alone.
void set_text(World& w, Entity e, std::string_view text) {
    const Text* now = w.get<Text>(e);
    if (now && now->value != text) w.get_mut<Text>(e)->value.assign(text);
}

// Shown means Inherited, so a panel still follows its parents and a hidden root hides it whatever
// the panel's own state asks for.
void set_shown(World& w, std::optional<Entity> e, bool shown) {
    if (e) write_if_differs(w, *e, shown ? Visibility::Inherited : Visibility::Hidden);
}

// The presence of the variable counts, not its value, so setting it to "0" hides the HUD too. The
// result affects the root's visibility alone; messages are still taken and faded while hidden.
bool hud_hidden(const World& w) {
    const auto* menu = w.get_resource<menu::MenuOpen>();
    if (menu && menu->value) return true;
    return std::getenv("GXR_CLEAN") != nullptr;
}

// Later messages replace earlier ones, and events come before notices, so a notice wins over an
// event of the same frame. Event kinds without a message leave the current flash as it is.
void take_messages(Session& s, FlashState& flash) {
    for (const sim::AvatarEvent& e : s.local_events) {
        if (const auto f = flash_message(e)) {
            flash.text.assign(f->text);
            flash.remaining = f->seconds;
        }
    }
    // Events must go even when they showed nothing: one left here would reset the remaining time
    // every frame and its message would not fade.
    s.local_events.clear();
    if (!s.notices.empty()) {
        flash.text = std::move(s.notices.back());
        s.notices.pop_back();
        flash.remaining = kNoticeSeconds;
    }
}

void fade_flash(engine::SystemContext& ctx, FlashState& flash) {
    World& w = ctx.world();
    // Real frame time: a message keeps fading while a paused solo game shows the menu.
    const auto* time = w.get_resource<engine::RealTime>();
    // Counted down before the node lookup, so time passes even without a flash node. With no clock
    // the message stands still.
    flash.remaining -= time ? time->delta_secs() : 0.0f;
    const auto e = single<Flash>(ctx);
    if (!e) return;
    // One alpha drives text and shadow so that they vanish together: 0.1 s left gives 0.4 for the
    // text and 0.24 for the shadow. After the fade the values stay equal and the writes stop.
    const float a = flash_alpha(flash.remaining);
    set_text(w, *e, flash.text);
    write_if_differs(w, *e, TextColor{cream(a)});
    write_if_differs(w, *e, TextShadow{dark_brown(0.6f * a), {0.0f, 2.0f}});
}

// The local climber's current and previous pose, when the current one exists.
struct LocalPoses {
    // Both point into the session's pose maps, so they hold only while those maps are unchanged,
    // here within one update. previous is set only when current is.
    const session::AvatarPose* current = nullptr;
    const session::AvatarPose* previous = nullptr;
};

LocalPoses local_poses(const Session& s) {
    LocalPoses out;
    const auto cur = s.current.poses.find(s.local_player);
    if (cur == s.current.poses.end()) return out;
    out.current = &cur->second;
    const auto prev = s.previous.poses.find(s.local_player);
    if (prev != s.previous.poses.end()) out.previous = &prev->second;
    return out;
}

// Needs poses.current. The position lies between the last two ticks, by the fraction of a tick
// accumulated; a climber without a previous pose is shown at the current one.
glm::vec3 displayed_position(const Session& s, const LocalPoses& poses) {
    const sim::Vec3 c = poses.current->position;
    const sim::Vec3 shown = poses.previous ? session::lerp(poses.previous->position, c,
                                                           session::tick_fraction(s.accumulator))
                                           : c;
    return {shown.x, shown.y, shown.z};
}

void write_readouts(engine::SystemContext& ctx, const LocalPoses& poses, glm::vec3 p,
                    std::string& line) {
    // Speed needs two ticks, so without both poses the old texts stay.
    if (!poses.current || !poses.previous) return;
    World& w = ctx.world();
    const sim::Vec3 a = poses.previous->position;
    const sim::Vec3 b = poses.current->position;
    const float dx = b.x - a.x;
    const float dz = b.z - a.z;
    if (const auto e = single<Height>(ctx)) {
        line.clear();
        // Height uses the smoothed position, and anything below zero reads as 0.0.
        fmt::format_to(std::back_inserter(line), "{:.1f} yd up", std::max(p.y, 0.0f));
        set_text(w, *e, line);
    }
    if (const auto e = single<Speed>(ctx)) {
        line.clear();
        // Horizontal distance over one tick, times 60 ticks a second; vertical movement does not
        // count. With dx = 0.06 and dz = 0.08 the distance is 0.1, shown as 6.0 yd/s.
        fmt::format_to(std::back_inserter(line), "{:.1f} yd/s", std::sqrt(dx * dx + dz * dz) * 60.0f);
        set_text(w, *e, line);
    }
}

void update_prompt(engine::SystemContext& ctx, const Session& s, PromptState& state,
                   std::string& text) {
    World& w = ctx.world();
    const auto box = single<Prompt>(ctx);
    if (!box) return;
    // A static default stands in when the resource is missing, so the reference bound below stays
    // valid.
    static const session::LocalControls kNoControls{};
    const auto* controls = w.get_resource<session::LocalControls>();
    choose_prompt_into(prompt_inputs(s, controls ? *controls : kNoControls), text);
    // The text must be chosen first: the rebuild gets it together with the last built text in
    // state, and an empty text hides the box.
    rebuild_prompt(ctx.commands(), w, *box, text, state);
    set_shown(w, box, !text.empty());
}

// Looks in the simulation, not in the pose snapshots, so an avatar found here may still lack a
// pose; power_value checks both.
const sim::Avatar* local_climber(const Session& s) {
    const auto it = s.sim.avatars.find(s.local_player);
    return it == s.sim.avatars.end() ? nullptr : &it->second;
}

bool holds_rope(const Session& s, const sim::Avatar& a) {
    // held_item is an index into the simulation's items, so it is checked against the size before
    // use.
    return a.held_item && *a.held_item < s.sim.items.size() &&
           s.sim.items[*a.held_item].kind == sim::ItemKind::Rope;
}

void style_pills(engine::SystemContext& ctx, const Session& s) {
    World& w = ctx.world();
    const sim::Avatar* a = local_climber(s);
    // The mode can be seen while the rope is in hand but not gripped.
    const bool shown = a && holds_rope(s, *a) && !a->rope_grip;
    set_shown(w, single<Modes>(ctx), shown);
    // -1 matches no pill, because mode is unsigned and widens to int in the comparison. While the
    // row is hidden both pills thus fall back to their plain look.
    const int highlighted = shown ? (a->hook_mode ? 1 : 0) : -1;
    for (auto [e, pill] : ctx.query<const ModePill>()) {
        const bool on = pill.mode == highlighted;
        write_if_differs(w, e, BackgroundColor{dark_brown(on ? 0.75f : 0.45f)});
        write_if_differs(w, e, BorderColor{on ? cream() : kTransparent});
        for (Entity label : w.children(e)) write_if_differs(w, label, TextColor{cream(on ? 1.0f : 0.7f)});
    }
}

// The bar's value, when it shows one.
std::optional<float> power_value(const Session& s, const LocalPoses& poses) {
    const sim::Avatar* a = local_climber(s);
    if (!a || !poses.current) return std::nullopt;
    // A hook swing comes first and its charge is used as it is, whereas the rope's charge is
    // scaled by kMaxThrowCharge. A climbing grip or a zero charge shows no bar.
    if (a->hook_swing) return a->hook_swing->charge;
    if (a->rope_grip && !a->rope_grip->climbing && a->throw_charge > 0.0f)
        return std::min(a->throw_charge / kMaxThrowCharge, 1.0f);
    return std::nullopt;
}

// Where a world point lands on screen through the one main camera (its propagated transform).
std::optional<glm::vec2> project_main(engine::SystemContext& ctx, glm::vec3 point) {
    // The marker as a query element, not a filter: a filter allocates.
    auto camera = ctx.query<const view::MainCamera, const engine::Camera3d,
                            const engine::GlobalTransform>()
                      .single();
    // Without a single matching camera there is no screen position, and place_power_bar hides the
    // bar.
    if (!camera) return std::nullopt;
    const auto& [e, marker, cam, transform] = *camera;
    return world_to_viewport(cam.projection, transform.matrix, viewport_size(ctx.world()), point);
}

void place_power_bar(engine::SystemContext& ctx, const Session& s, const LocalPoses& poses,
                     glm::vec3 p) {
    World& w = ctx.world();
    const auto bar = single<PowerBar>(ctx);
    const std::optional<float> v = power_value(s, poses);
    // Empty when there is no charge to show or the point has no screen position; either way the
    // bar is hidden.
    const auto at = v ? project_main(ctx, p + glm::vec3(0.0f, kPowerBarLift, 0.0f)) : std::nullopt;
    set_shown(w, bar, at.has_value());
    if (!at || !bar) return;
    // Works on a copy of the whole node, so the size, border and clipping set at spawn survive and
    // the comparison covers one value.
    Node node = *w.get<Node>(*bar);
    node.left = px(at->x - kPowerBarHalfWidth);
    node.top = px(at->y - kPowerBarHalfHeight);
    write_if_differs(w, *bar, node);
    if (const auto fill = single<PowerFill>(ctx)) {
        Node f = *w.get<Node>(*fill);
        // Whole percents keep tiny changes from touching the layout: 0.504 and 0.496 both give 50
        // %.
        f.width = percent(std::round(*v * 100.0f));
        write_if_differs(w, *fill, f);
    }
}

void write_room_line(engine::SystemContext& ctx, const Session& s, std::string& line) {
    World& w = ctx.world();
    const auto box = single<Room>(ctx);
    const auto text = single<RoomText>(ctx);
    // A session with neither a connection nor a failure has no room to report. A failure is shown
    // even when the connection is gone.
    if (!s.failure && !s.net) return set_shown(w, box, false);
    set_shown(w, box, true);
    if (!text) return;
    if (s.failure) {
        set_text(w, *text, *s.failure);
        // The text node outlives the session, so both branches set the colour; otherwise a later
        // room line would keep the failure colour.
        return write_if_differs(w, *text, TextColor{kFailureColor});
    }
    const unsigned count = players::players_in_room(s);
    line.clear();
    // The delay is held in ticks, 60 to the second: 3 ticks read as 50 ms. A long wait adds a
    // second line to the same text.
    fmt::format_to(std::back_inserter(line), "{} player{} \u00b7 delay {} ms{}", count,
                   count == 1 ? "" : "s", s.input_delay * 1000 / 60,
                   s.waited > kWaitShownSeconds ? "\nwaiting for someone's connection..." : "");
    set_text(w, *text, line);
    write_if_differs(w, *text, TextColor{cream()});
}

}  // namespace

glm::vec2 viewport_size(const World& w) {
    // A zero width means no layout has run yet, so the window's size is used; with no window
    // either, the size is zero.
    if (const auto* v = w.get_resource<UiViewport>(); v && v->logical.width > 0)
        return {v->logical.width, v->logical.height};
    if (const auto* win = w.get_resource<engine::Window>()) return win->logical_size;
    return {0.0f, 0.0f};
}

// The result only views its text, so each message must be a string literal or otherwise outlive
// the call.
std::optional<FlashMessage> flash_message(const sim::AvatarEvent& e) {
    using K = sim::AvatarEventKind;
    switch (e.kind) {
        // For a pick-up the lowest bit of byte tells the item: 1 is the rope, 0 the pole.
        case K::PickedUp: return FlashMessage{(e.byte & 1u) ? "Got the rope!" : "Got the pole!", 1.4f};
        case K::RopeHeldByOther: return FlashMessage{"Another player is holding the rope", 1.4f};
        case K::NothingToPlantOn: return FlashMessage{"Nothing to plant on", 1.4f};
        case K::PoleSlipped: return FlashMessage{"The pole slipped!", 1.4f};
        case K::Bonk: return FlashMessage{"Bonk!", 0.8f};
        case K::NoRopeForBuddy: return FlashMessage{"Throw the rope first, then press H", 1.4f};
        case K::BuddyHolding: return FlashMessage{"Your buddy is holding the rope", 1.4f};
        case K::HardLanding: return FlashMessage{"Ouch!", 1.2f};
        default: return std::nullopt;
    }
}

float flash_alpha(float remaining) {
    // 0.25 s or more gives 1, 0.1 s gives 0.4, and a negative rest is clamped to 0.
    return std::clamp(remaining * 4.0f, 0.0f, 1.0f);
}

void update_hud(engine::SystemContext& ctx, FlashState& flash, PromptState& prompt) {
    World& w = ctx.world();
    const auto root = single<HudRoot>(ctx);
    Session* s = w.get_resource_mut<Session>();
    // With no session the flash is left untouched, neither fading nor cleared, and no other panel
    // is updated under the hidden root.
    if (!s) {
        set_shown(w, root, false);
        prompt.built.reset();
        return;
    }
    HudScratch& scratch = ctx.local<HudScratch>();
    set_shown(w, root, !hud_hidden(w));
    // Taken before the fade, so a new message appears in the frame in which it arrives.
    take_messages(*s, flash);
    fade_flash(ctx, flash);
    const LocalPoses poses = local_poses(*s);
    // The zero point is a mere filler: the read-outs and the power bar check for a current pose
    // before they use p.
    const glm::vec3 p = poses.current ? displayed_position(*s, poses) : glm::vec3(0.0f);
    write_readouts(ctx, poses, p, scratch.line);
    update_prompt(ctx, *s, prompt, scratch.prompt);
    style_pills(ctx, *s);
    place_power_bar(ctx, *s, poses, p);
    write_room_line(ctx, *s, scratch.line);
}

void run_hud_update(engine::SystemContext& ctx) {
    // The states live in the system's local storage and are passed in, so update_hud itself does
    // not depend on where they are kept.
    update_hud(ctx, ctx.local<FlashState>(), ctx.local<PromptState>());
}

}  // namespace veltrock::hud
