// Pieces the menu's source files share: text looks, node spawning and the session access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/menus/menu.h"
#include "engine/commands.h"
#include "engine/time.h"
#include "engine/ui.h"

namespace veltrock::menu::detail {

// The log target of the menu's lines.
inline constexpr std::string_view kLogTarget = "veltrock::menu";

struct TextLook {
    engine::ui::FontId font;
    float size = 16.0f;
    engine::Color color;
    std::optional<engine::ui::TextShadow> shadow;
    std::optional<engine::ui::JustifyText> justify;  // none: the UI layer's default
};

// Dark brown at alpha 0.6, 2 px down.
engine::ui::TextShadow standard_shadow();

// Spawns a text as the parent's last child.
engine::Entity spawn_text(engine::Commands& commands, engine::Entity parent, std::string text,
                          const TextLook& look);
// Spawns a plain node (with optional background) as the parent's last child.
engine::Entity spawn_node(engine::Commands& commands, engine::Entity parent,
                          const engine::ui::Node& node,
                          std::optional<engine::Color> background = std::nullopt);
// Despawns every child of the entity with its descendants.
void despawn_children(engine::Commands& commands, engine::World& world, engine::Entity parent);

// The session as the menu sees it (the session module owns the record).
struct SessionView {
    bool exists = false;
    bool backdrop = false;
    bool networked = false;  // holds a network handle
};
SessionView session_view(const engine::World& world);
// Queues a solo session in place of the current one.
void insert_solo_session(engine::Commands& commands);
// Queues the removal of the session.
void remove_session(engine::Commands& commands);

// SipHash-1-3 with both keys zero, over the bytes.
std::uint64_t siphash13(std::string_view bytes);

// Text as code points, trimmed of Unicode white space at both ends (malformed UTF-8 reads as
// U+FFFD), and back.
std::u32string trimmed(std::string_view text);
std::string encode_utf8(std::u32string_view chars);
// A to Z, a to z, 0 to 9.
bool is_ascii_alnum(char32_t c);

// Pauses or runs the virtual game clock (when there is one).
void set_game_paused(engine::World& world, bool paused);

// Starts a network role through the NetStarter seam (net::start_net without one).
net::NetHandle start_role(engine::World& world, net::NetMode mode);
// engine::RealTime::elapsed(), 0 without the clock.
engine::Duration real_now(const engine::World& world);
// Opens a fresh host lobby for MenuState::name on the Lobby page, any earlier role ended.
void open_host_lobby(engine::World& world, MenuState& state);
// Starts the guest role for `code` (any earlier role ended) with an empty join log; the code
// is saved as the one this join began with.
void start_guest_role(engine::World& world, MenuState& state, std::string code);
// Moves to the page; every page the menu moves to by itself starts with no field focused.
void go_to_page(MenuState& state, MenuPage page);
// A text field's value has changed: a status left by an attempt that has ended ("Paste your
// friend's code first.", a failure's text) goes with it; a running role's status stays.
void field_changed(MenuState& state);

}  // namespace veltrock::menu::detail
