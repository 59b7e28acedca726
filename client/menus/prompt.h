// The control prompt: the line near the bottom of the screen saying what the controls do now.
// A first-match table over a plain record of the session's and the local climber's state chooses
// the text; "[K]" marks a key cap and "{L}" / "{R}" a mouse button in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/commands.h"
#include "engine/entity.h"
#include "sim/avatar.h"

namespace veltrock::session {
class Session;
struct LocalControls;
}  // namespace veltrock::session

namespace veltrock::hud {

struct PromptState;

// What the prompt depends on, read from the session and the local climber (never written).
struct PromptInputs {
    enum class Held : std::uint8_t { None, Pole, Rope };
    enum class RopeReach : std::uint8_t { None, Take, Climb };

    bool catching_up = false;
    std::uint64_t tick = 0;
    std::uint64_t catch_up_target = 0;
    bool controls_active = false;
    bool has_climber = false;
    bool on_ledge = false;
    bool rides_pole = false;
    bool climbs_trunk = false;  // sliding down it counts
    bool grips_rope = false;
    bool hands_low = false;  // being pulled along the gripped rope while fallen
    bool climbs_rope = false;
    sim::PullBlock pull_blocked = sim::PullBlock::None;  // read only while gripping
    bool on_ground = false;
    bool swings_hook = false;
    Held held = Held::None;
    bool hook_mode = false;
    bool trunk_in_reach = false;
    float pole_lowering = 0.0f;
    RopeReach rope_in_reach = RopeReach::None;
    sim::ItemInReach item_in_reach = sim::ItemInReach::None;
};

// The record for the session's local climber (has_climber false when it has none).
PromptInputs prompt_inputs(const session::Session& session,
                           const session::LocalControls& controls);

// The prompt text, empty for none; the second form reuses `out`'s storage.
std::string choose_prompt(const PromptInputs& in);
void choose_prompt_into(const PromptInputs& in, std::string& out);
// Row 1's whole percentage: tick / max(target, 1) x 100 in f32, truncated, at most 99.
std::uint32_t catch_up_percent(std::uint64_t tick, std::uint64_t target);

struct PromptWords {
    std::string text;  // never empty
    bool operator==(const PromptWords&) const = default;
};
struct PromptKey {
    std::string label;
    bool operator==(const PromptKey&) const = default;
};
struct PromptMouse {
    bool left = false;  // else the right button
    bool operator==(const PromptMouse&) const = default;
};
using PromptSegment = std::variant<PromptWords, PromptKey, PromptMouse>;

// The pieces of a prompt text in order: trimmed words between the marks, "[label]" as a key,
// "{L}" as the left mouse button and any other braces as the right one; from an unclosed mark
// on, the rest is plain words.
std::vector<PromptSegment> split_prompt(std::string_view text);

// Rebuilds the box's children (through commands, old ones despawned first) when `text` differs
// from what `state` says was built, and records it. Returns whether it rebuilt.
bool rebuild_prompt(engine::Commands& commands, const engine::World& world, engine::Entity box,
                    const std::string& text, PromptState& state);

}  // namespace veltrock::hud
