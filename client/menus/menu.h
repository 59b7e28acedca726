// The menu overlay (`veltrock::menu`): the plugin with its chain of ten systems, the pages built
// from MenuState, the version box, the button actions, the text fields and the Escape key.
//
// Every system runs on the main thread in Update, chained, before ControlsSet. Pages are built
// whole: rebuild_menu_page despawns the body's children and calls build_menu whenever the hash of
// the shown state changes; only button backgrounds are tinted in place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/menus/menu_state.h"
#include "client/session/hosted_game.h"
#include "engine/app.h"
#include "engine/color.h"
#include "engine/commands.h"
#include "engine/result.h"
#include "engine/system.h"
#include "net/net.h"
#include "net/version.h"

namespace veltrock::menu {

// ---- Components ----

struct MenuButton {
    MenuAction action = MenuAction::Play;
};
// A button's background while neither hovered nor pressed, and while hovered or pressed.
struct ButtonLook {
    engine::Color idle;
    engine::Color hover;
};
struct MenuRoot {};
struct MenuBody {};
struct VersionBox {};

enum class ButtonStyle : std::uint8_t { Primary = 0, Secondary = 1, Back = 2 };

// ---- Seams: what the menu starts outside itself (tests replace them) ----

// Starts a network role; the default runs net::start_net with default settings.
struct NetStarter {
    std::function<net::NetHandle(net::NetMode)> start;
};
// How the Download button starts the user's browser: a program with its argument list, no
// shell; the system's error text when it could not be started. The default is
// engine::start_program.
struct BrowserStart {
    std::function<engine::Status(const std::string& program, const std::vector<std::string>& args)>
        start;
};
// The host's start of the game: takes the handle out of MenuState::net, tells the guests, queues
// the host's session and sets the page. True only when a game really started. The default is
// start_hosted_game below.
struct HostedGameStart {
    std::function<bool(engine::Commands&, MenuState&)> start;
};

// The lobby of the menu state as the session's hosted start reads it (borrowed from `state`).
session::LobbyRoster lobby_roster(const MenuState& state);
// session::send_lobby over the menu state's lobby.
void send_lobby(net::NetHandle& net, const MenuState& state);
// session::start_hosted_game with the menu state's handle and lobby, then the in-game page with
// no status. Without a handle nothing changes and the result is false.
bool start_hosted_game(engine::Commands& commands, MenuState& state);

// What the plugin is built with. A test hands in the receiving end of its own version channel;
// without one the plugin starts the real check.
struct MenuPlugin {
    mutable std::optional<net::VersionReceiver> version_receiver;
    void build(engine::App& app) const;
};

// The set of the menu's chained systems (ordered before ControlsSet).
struct MenuSet {};

// ---- Systems (in chain order) ----

void apply_launch_options(engine::SystemContext& ctx);
void start_backdrop_session(engine::SystemContext& ctx);
void poll_version_check(engine::SystemContext& ctx);
void toggle_game_menu(engine::SystemContext& ctx);
void handle_connection_loss(engine::SystemContext& ctx);
void handle_lobby_events(engine::SystemContext& ctx);
void handle_menu_buttons(engine::SystemContext& ctx);
void edit_menu_text(engine::SystemContext& ctx);
void rebuild_menu_page(engine::SystemContext& ctx);
void style_menu_buttons(engine::SystemContext& ctx);

// Start-up: the root, the menu body and the version box.
void spawn_menu_root(engine::SystemContext& ctx);

// ---- Builders (queue spawns only; each new node is the parent's last child) ----

void spawn_menu_button(engine::Commands& commands, engine::Entity parent, std::string label,
                       MenuAction action, ButtonStyle style);
void spawn_text_field(engine::Commands& commands, engine::Entity parent, MenuAction action,
                      const std::string& value, bool focused, std::string placeholder, float width,
                      float font_size);
void spawn_menu_note(engine::Commands& commands, engine::Entity parent, std::string text,
                     float font_size, engine::Color color);
// Spawns the page of state.page into the body. `newer_version`: the published version when it is
// newer than the game's own; `networked`: a session with a network handle exists.
void build_menu(engine::Commands& commands, engine::Entity body, const MenuState& state,
                std::optional<std::uint32_t> newer_version, bool networked);
// Fills the version box for the check's latest result.
void build_version_box(engine::Commands& commands, engine::Entity box,
                       const std::optional<net::VersionInfo>& latest);

// ---- Pure helpers ----

// SipHash-1-3 (keys 0) over every shown field of the state, the newer version included; an
// absent value hashes unlike an empty one.
std::uint64_t menu_view_hash(const MenuState& state, std::optional<std::uint32_t> newer_version);
// The published version when it is above the game's own.
std::optional<std::uint32_t> newer_version(const std::optional<net::VersionInfo>& latest);
// Trimmed; "Player" when nothing is left; else its first 16 characters.
std::string normalised_name(std::string_view name);
// The ASCII letters and digits of the trimmed text, at most the first 64.
std::string pasted_code(std::string_view clipboard);
// The lobby's smoothed ping: a stored 0 takes the sample; then a lower sample weighs 3/4, any
// other 1/4; in 64 bits, rounded down, saturated to 32.
std::uint32_t smoothed_ping(std::uint32_t stored, std::uint64_t sample);
// The lobby line of row i: the name and its suffix.
std::string lobby_line(const MenuState& state, std::size_t i);

// ---- Colours (sRGB with alpha) ----

engine::Color cream(float alpha = 1.0f);
engine::Color dark_brown(float alpha = 1.0f);
engine::Color amber(float alpha = 1.0f);
engine::Color button_amber(float alpha = 1.0f);
engine::Color light_amber(float alpha = 1.0f);

}  // namespace veltrock::menu
