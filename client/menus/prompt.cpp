/*
 * Turns the state of the session and the local climber into one line of control hints, drawn as
 * words, key caps and mouse badges. prompt_inputs copies that state into a plain record,
 * choose_prompt_into picks a text by the first condition that holds, and rebuild_prompt splits the
 * text and spawns nodes for each piece. Choosing and splitting need neither session nor world, and
 * the marks inside the text are all that links them to the drawing.
 */
#include "client/menus/prompt.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <fmt/format.h>

#include "client/menus/hud.h"
#include "client/menus/menu.h"
#include "client/menus/menu_internal.h"
#include "client/session/controls.h"
#include "client/session/engine_names.h"
#include "client/session/session.h"
#include "engine/ui.h"
#include "sim/items.h"

namespace veltrock::hud {

namespace {

// The pressed half of a mouse badge.
const Color kMouseButtonColor = Color::srgb(1.0f, 0.541176f, 0.360784f);

// An item index past the end of the list counts as empty hands, so the prompt falls through to
// what is in reach. Any item that isn't a rope is taken for a pole.
PromptInputs::Held held_kind(const sim::Sim& sim, const sim::Avatar& a) {
    if (!a.held_item || *a.held_item >= sim.items.size()) return PromptInputs::Held::None;
    return sim.items[*a.held_item].kind == sim::ItemKind::Rope ? PromptInputs::Held::Rope
                                                           : PromptInputs::Held::Pole;
}

PromptInputs::RopeReach rope_reach(const sim::RopeInReach& r) {
    if (r.kind == sim::RopeReachKind::Take) return PromptInputs::RopeReach::Take;
    if (r.kind == sim::RopeReachKind::Climb) return PromptInputs::RopeReach::Climb;
    return PromptInputs::RopeReach::None;
}

// Fields skipped here keep the record's defaults, so `in` should arrive freshly constructed.
void read_climber(const sim::Sim& sim, const sim::Avatar& a, PromptInputs& in) {
    in.has_climber = true;
    in.on_ledge = a.ledge.active();
    in.rides_pole = a.pole_ride.active();
    in.climbs_trunk = a.trunk.active();
    if (a.rope_grip) {
        // The pull fields keep stale values after a let-go: they count only while gripping.
        in.grips_rope = true;
        in.hands_low = a.rope_grip->hands_low;
        in.climbs_rope = a.rope_grip->climbing;
        in.pull_blocked = a.pull_blocked;
    }
    in.on_ground = a.grounded;
    in.swings_hook = a.hook_swing.has_value();
    in.held = held_kind(sim, a);
    in.hook_mode = a.hook_mode;
    in.trunk_in_reach = a.trunk_in_reach.has_value();
    in.pole_lowering = a.pole_lowering;
    in.rope_in_reach = rope_reach(a.rope_in_reach);
    in.item_in_reach = a.item_in_reach;
}

// The order matters: low hands win over climbing, and a blocked pull is reported only when neither
// holds. While climbing, the swing keys are offered only off the ground.
std::string_view rope_grip_prompt(const PromptInputs& in) {
    if (in.hands_low)
        return "[W][S] pull yourself along the rope \u00b7 [C] stand up \u00b7 [Space] let go";
    if (in.climbs_rope && in.on_ground)
        return "{L} climb (or pull the rope in) \u00b7 {R} slide down \u00b7 [Space] let go";
    if (in.climbs_rope)
        return "{L} climb (or pull the rope in) \u00b7 {R} slide down \u00b7 [W][A][S][D] swing "
               "\u00b7 [Space] let go";
    if (in.pull_blocked == sim::PullBlock::Stuck)
        return "Can't pull it in: it's anchored and won't come any further";
    if (in.pull_blocked == sim::PullBlock::Heavy) return "Too heavy to pull in";
    return "Hold [F] to throw \u00b7 {L} pull in \u00b7 {R} let out \u00b7 [E] coil \u00b7 [Q] let go";
}

// Expects something in hand: whatever isn't a rope gets the pole texts. With a rope, hook mode
// hides the trunk hint even when a trunk is in reach.
std::string_view held_item_prompt(const PromptInputs& in) {
    if (in.held == PromptInputs::Held::Rope) {
        if (in.hook_mode) return "Hold {L} to swing the hook, let go to throw \u00b7 [Q] to drop";
        if (in.trunk_in_reach) return "Climb with rope {L}";
        return "[Q] to drop the rope";
    }
    // At exactly 0.5 the text still says to run forward; planting is offered only above it.
    if (in.pole_lowering > 0.5f) return "{L} to plant the pole";
    return "Run forward to lower the pole \u00b7 [Q] to drop it";
}

// A rope in reach is tested before an item, so with both present only the rope is named.
std::string_view reach_prompt(const PromptInputs& in) {
    if (in.rope_in_reach == PromptInputs::RopeReach::Take) return "Pick up the rope {L} or [E]";
    if (in.rope_in_reach == PromptInputs::RopeReach::Climb) return "Climb rope {L}";
    if (in.item_in_reach == sim::ItemInReach::Pole) return "Press [E] to pick up the pole";
    if (in.item_in_reach == sim::ItemInReach::Rope) return "Press [E] to pick up the rope";
    return {};
}

// Rows 2 to 21: fixed texts.
std::string_view fixed_prompt(const PromptInputs& in) {
    if (!in.controls_active) return "Click to play";
    // From here the order of the tests is the priority. A climber on a trunk with a rope in hand
    // gets the trunk text, because held items are tested later, and things in reach are offered
    // only to empty hands.
    if (!in.has_climber || in.on_ledge) return {};
    if (in.rides_pole) return "Hold {L} to ride \u00b7 release to let go \u00b7 [Space] to leap";
    if (in.climbs_trunk)
        return "[W][S] climb \u00b7 [A][D] go around \u00b7 [Space] jump off \u00b7 [Q] drop rope";
    if (in.grips_rope) return rope_grip_prompt(in);
    if (in.swings_hook)
        return "Keep holding {L} to swing harder \u00b7 look up for a higher arc \u00b7 let go to "
               "throw \u00b7 [Q] stop";
    if (in.held != PromptInputs::Held::None) return held_item_prompt(in);
    return reach_prompt(in);
}

}  // namespace

PromptInputs prompt_inputs(const session::Session& session,
                           const session::LocalControls& controls) {
    PromptInputs in;
    in.catching_up = session.catching_up;
    in.tick = session.sim.tick;
    in.catch_up_target = session.catching_up ? session.catch_up_target() : 0;
    in.controls_active = controls.active;
    // Without an avatar has_climber stays false, which leaves the prompt empty once the controls
    // are active and catching up is over.
    const auto avatar = session.sim.avatars.find(session.local_player);
    if (avatar != session.sim.avatars.end()) read_climber(session.sim, avatar->second, in);
    return in;
}

// For example, 50 of 200 gives 25, and 199 of 200 gives 99.5, cut to 99. The cap keeps 100 from
// showing while catching up still runs, and a zero target is divided as 1.
std::uint32_t catch_up_percent(std::uint64_t tick, std::uint64_t target) {
    const float ratio = static_cast<float>(tick) / static_cast<float>(std::max<std::uint64_t>(target, 1));
    const float percent = std::min(ratio * 100.0f, 99.0f);
    return percent > 0.0f ? static_cast<std::uint32_t>(percent) : 0;
}

// Catching up comes before every other text, even "Click to play". The fixed texts are views of
// string literals, so appending them needs no temporary string.
void choose_prompt_into(const PromptInputs& in, std::string& out) {
    out.clear();
    if (in.catching_up) {
        fmt::format_to(std::back_inserter(out), "Catching up with the game... {}%",
                       catch_up_percent(in.tick, in.catch_up_target));
        return;
    }
    out.append(fixed_prompt(in));
}

std::string choose_prompt(const PromptInputs& in) {
    std::string out;
    choose_prompt_into(in, out);
    return out;
}

// "Climb rope {L}" gives the words "Climb rope" and a left button; the next pass finds no mark in
// the empty rest, adds nothing and stops.
std::vector<PromptSegment> split_prompt(std::string_view text) {
    std::vector<PromptSegment> out;
    auto add_words = [&out](std::string_view words) {
        const std::u32string trimmed = menu::detail::trimmed(words);
        if (!trimmed.empty())
            out.emplace_back(std::in_place_type<PromptWords>, menu::detail::encode_utf8(trimmed));
    };
    while (true) {
        const std::size_t open = text.find_first_of("[{");
        // With no mark left, `open` is npos and substr takes the whole rest, so trailing words are
        // added before the loop ends.
        add_words(text.substr(0, open));
        if (open == std::string_view::npos) break;
        const char closing = text[open] == '[' ? ']' : '}';
        const std::size_t close = text.find(closing, open + 1);
        if (close == std::string_view::npos) {
            // The opening mark stays in the words and this tail isn't trimmed; it holds at least
            // the mark, so it can't be empty.
            out.emplace_back(std::in_place_type<PromptWords>, std::string(text.substr(open)));
            break;
        }
        const std::string_view inside = text.substr(open + 1, close - open - 1);
        if (closing == ']')
            out.emplace_back(std::in_place_type<PromptKey>, std::string(inside));
        else
            out.emplace_back(std::in_place_type<PromptMouse>, inside == "L");
        // Each pass drops at least the two marks, so the loop must end.
        text.remove_prefix(close + 1);
    }
    return out;
}

namespace {

void spawn_words(Commands& c, Entity box, const PromptWords& w) {
    ui::Node n;
    // Makes up for the spaces that split_prompt trimmed off around the words.
    n.margin = ui::UiRect{ui::px(3), ui::px(3), ui::px(0), ui::px(0)};
    const Entity words =
        menu::detail::spawn_text(c, box, w.text, {kFontMedium, 18, menu::cream(), {}, {}});
    c.entity(words).insert(n);
}

void spawn_key(Commands& c, Entity box, const PromptKey& k) {
    ui::Node n;
    // Keeps caps with a single letter equally wide, while longer labels such as "Space" widen the
    // cap.
    n.min_width = ui::px(25);
    n.padding = ui::UiRect{ui::px(7), ui::px(7), ui::px(1), ui::px(1)};
    n.margin = ui::UiRect{ui::px(3), ui::px(3), ui::px(0), ui::px(0)};
    n.justify_content = ui::JustifyContent::Center;
    const Entity cap = menu::detail::spawn_node(c, box, n, menu::cream());
    c.entity(cap).insert(ui::BorderRadius::all(6));
    menu::detail::spawn_text(c, cap, k.label, {kFontSemiBold, 15, menu::dark_brown(), {}, {}});
}

Entity mouse_part(Commands& c, Entity badge, ui::Val left, ui::Val right, ui::Val top, float w,
                  float h, Color color) {
    ui::Node n;
    n.position_type = ui::PositionType::Absolute;
    n.left = left;
    n.right = right;
    n.top = top;
    n.width = ui::px(w);
    n.height = ui::px(h);
    return menu::detail::spawn_node(c, badge, n, color);
}

void spawn_mouse(Commands& c, Entity box, const PromptMouse& m) {
    ui::Node n;
    n.width = ui::px(17);
    n.height = ui::px(25);
    n.margin = ui::UiRect{ui::px(4), ui::px(4), ui::px(0), ui::px(0)};
    const Entity badge = menu::detail::spawn_node(c, box, n, menu::cream());
    c.entity(badge).insert(ui::BorderRadius::all(8.5f));
    // The fill is half of the 17 px badge wide. It is pinned to the pressed side by setting that
    // offset to 0 and leaving the other one auto.
    const Entity pressed =
        mouse_part(c, badge, m.left ? ui::px(0) : ui::kAuto, m.left ? ui::kAuto : ui::px(0),
                   ui::px(0), 8.5f, 10.5f, kMouseButtonColor);
    // Only the outer top corner is rounded, with the badge's own radius, so the fill follows its
    // outline and stays square at the middle.
    ui::BorderRadius corner;
    (m.left ? corner.top_left : corner.top_right) = 8.5f;
    c.entity(pressed).insert(corner);
    // Centred line between the buttons: 7.9 plus half of 1.2 is 8.5, the middle of the badge.
    mouse_part(c, badge, ui::px(7.9f), ui::kAuto, ui::px(0.5f), 1.2f, 10, menu::dark_brown());
    // Spans 10 to 11.2 px down, across the lower edge of the fill at 10.5.
    mouse_part(c, badge, ui::px(0), ui::kAuto, ui::px(10), 17, 1.2f, menu::dark_brown());
}

}  // namespace

bool rebuild_prompt(Commands& commands, const engine::World& world, Entity box,
                    const std::string& text, PromptState& state) {
    // An unset `built` differs from every text, so the first call always builds, even for an empty
    // one. Later calls with the same text leave the nodes alone, which makes calling this
    // repeatedly cheap.
    if (state.built && *state.built == text) return false;
    for (Entity child : world.children(box)) commands.entity(child).despawn_recursive();
    for (const PromptSegment& s : split_prompt(text)) {
        if (const auto* w = std::get_if<PromptWords>(&s)) spawn_words(commands, box, *w);
        else if (const auto* k = std::get_if<PromptKey>(&s)) spawn_key(commands, box, *k);
        else spawn_mouse(commands, box, std::get<PromptMouse>(s));
    }
    // Must be recorded whenever the children are replaced, or the next call would compare against
    // a text no longer shown. An empty text is recorded too, with the box left without children.
    state.built = text;
    return true;
}

}  // namespace veltrock::hud
