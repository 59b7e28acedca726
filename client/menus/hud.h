// The heads-up display: its plugin, the node tree spawned once at start-up (read-outs, room box,
// flash message, mode pills, control prompt, throw-power bar, key help) and the per-frame update
// after the session step. The HUD only reads the session, except for the two queues it empties
// (the local climber's new events and the notices). Game thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <glm/vec2.hpp>

#include "engine/app.h"
#include "engine/ui.h"

namespace veltrock::engine {
class SystemContext;
}  // namespace veltrock::engine

namespace veltrock::sim {
struct AvatarEvent;
}  // namespace veltrock::sim

namespace veltrock::hud {

inline constexpr engine::ui::FontId kFontMedium{1};    // weight 500: ordinary text
inline constexpr engine::ui::FontId kFontSemiBold{2};  // weight 600: emphasis
inline constexpr engine::ui::FontId kFontBold{3};      // weight 700: the menu's title

// Markers of the HUD's nodes; exactly one entity carries each, except ModePill (two).
struct HudRoot {};
struct Height {};
struct Speed {};
struct Room {};
struct RoomText {};
struct Flash {};
struct Modes {};
// The mode a pill stands for: 0 rope, 1 grappling hook.
struct ModePill {
    std::uint8_t mode = 0;
};
struct Prompt {};
struct PowerBar {};
struct PowerFill {};

inline constexpr const char* kKeyHelp =
    "WASD move \u00b7 Shift run \u00b7 Space jump \u00b7 Mouse look \u00b7 Wheel zoom \u00b7 E pick "
    "up \u00b7 Q drop \u00b7 C get on the rope \u00b7 F (hold) throw \u00b7 Left / right click "
    "pull in / let out (on it: climb up / down; WASD swing) \u00b7 R restart \u00b7 H call a "
    "buddy to hold your rope \u00b7 Esc menu";

// The flash message being shown and the seconds left before it has faded (may go negative).
// Kept across frames and sessions.
struct FlashState {
    std::string text;
    float remaining = 0.0f;
};

// The text last built into the prompt box; none until the first build and after every frame
// without a session (so the next frame rebuilds).
struct PromptState {
    std::optional<std::string> built;
};

// A flash message and how long it stays, in seconds.
struct FlashMessage {
    std::string_view text;
    float seconds = 0.0f;
};
// The message an event of the local climber shows; none for the kinds the HUD ignores.
std::optional<FlashMessage> flash_message(const sim::AvatarEvent& event);
// The flash text's alpha with `remaining` seconds left: full until the last quarter second.
float flash_alpha(float remaining);

// The UI's logical size (the window's before the first layout), for projecting world points.
glm::vec2 viewport_size(const engine::World& world);

// Puts the three embedded fonts into the app's UiFonts (made when missing). Aborts when an
// embedded font does not parse: the build shipped a broken file.
void register_ui_fonts(engine::App& app);

// Startup: the whole HUD tree, root first, hidden.
void spawn_hud(engine::SystemContext& ctx);
// Update, after SessionSet: update_hud over this frame's resources and the HUD's nodes.
void run_hud_update(engine::SystemContext& ctx);

// The whole update, in order: hiding, events, notice, fade, read-outs, prompt, pills, power bar,
// room line. `flash` and `prompt` are the system's own state.
void update_hud(engine::SystemContext& ctx, FlashState& flash, PromptState& prompt);

// Fonts at build time; spawn_hud at start-up; run_hud_update after the session step.
struct HudPlugin {
    void build(engine::App& app) const;
};

}  // namespace veltrock::hud
