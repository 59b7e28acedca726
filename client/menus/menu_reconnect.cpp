// The menu's systems that start or end sessions without a button: the launch options (once),
// the backdrop game behind the menu, and the end of a game for the local player (game over, or
// a reconnection with the saved friend code).
#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/menus/menu.h"
#include "client/menus/menu_internal.h"
#include "client/session/engine_names.h"
#include "client/session/launch_options.h"
#include "client/session/session.h"
#include "engine/log.h"
#include "net/utf8.h"

namespace veltrock::menu {

using session::Session;

namespace {

// The most of the --mp-join file read in one frame; a friend code is 52 characters.
constexpr std::size_t kJoinFileReadLimit = 4096;
constexpr std::string_view kReconnectingText = "Lost touch with the game. Reconnecting...";

struct LaunchOptionsDone {
    bool value = false;
    bool said_waiting = false;  // the --mp-join wait is logged once
};
using detail::kLogTarget;

// The join file's code: its first 4 KiB, valid UTF-8, trimmed; none while it is missing,
// unreadable, not UTF-8 or blank.
std::optional<std::string> read_join_code(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::array<char, kJoinFileReadLimit> buffer{};
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.bad()) return std::nullopt;
    const std::string_view text(buffer.data(), static_cast<std::size_t>(in.gcount()));
    if (!net::is_valid_utf8(text)) return std::nullopt;
    const std::string_view code = net::trim_unicode_space(text);
    if (code.empty()) return std::nullopt;
    return std::string(code);
}

// Whether the launch options are carried out (false: --mp-join waits for its file).
bool launch(engine::SystemContext& ctx, const session::LaunchOptions& options, MenuState& s,
            LaunchOptionsDone& state) {
    World& w = ctx.world();
    if (options.name) s.name = session::player_name(*options.name);
    if (options.solo) {
        detail::insert_solo_session(ctx.commands());
        w.resource_mut<MenuOpen>().value = false;
        s.focus = MenuFocus::None;
    } else if (options.mp_host) {
        detail::open_host_lobby(w, s);
        s.focus = MenuFocus::None;
    } else if (options.mp_join) {
        std::optional<std::string> code = read_join_code(*options.mp_join);
        if (!code) {
            if (!std::exchange(state.said_waiting, true))
                engine::log::info(kLogTarget, "--mp-join {}: waiting for a friend code in it",
                                  *options.mp_join);
            return false;
        }
        s.code = *code;
        detail::start_guest_role(w, s, std::move(*code));
        detail::go_to_page(s, MenuPage::Join);
    }
    return true;
}

bool backdrop_page(MenuPage page) {
    switch (page) {
        case MenuPage::Main:
        case MenuPage::PlayWithFriends:
        case MenuPage::HowToPlay:
        case MenuPage::Join:
        case MenuPage::Lobby:
            return true;
        case MenuPage::InGameMenu:
        case MenuPage::GameOver:
            return false;
    }
    return false;
}

// The local player is marked disconnected: its session goes; with a saved code it joins again.
void reconnect(engine::SystemContext& ctx, std::optional<std::string> saved_code, MenuState& s) {
    World& w = ctx.world();
    detail::remove_session(ctx.commands());
    if (saved_code) {
        s.code = *saved_code;
        detail::start_guest_role(w, s, net::trim_code(*saved_code));
        detail::go_to_page(s, MenuPage::Join);
        s.status = std::string(kReconnectingText);
    } else {
        detail::go_to_page(s, MenuPage::Main);
    }
    w.resource_mut<MenuOpen>().value = true;
    detail::set_game_paused(w, false);
}

}  // namespace

void apply_launch_options(engine::SystemContext& ctx) {
    LaunchOptionsDone& state = ctx.local<LaunchOptionsDone>();
    if (state.value) return;
    World& w = ctx.world();
    MenuState* s = w.get_resource_mut<MenuState>();
    if (!s || !w.has_resource<MenuOpen>()) return;
    const session::LaunchOptions* options = w.get_resource<session::LaunchOptions>();
    state.value = !options || launch(ctx, *options, *s, state);
}

void start_backdrop_session(engine::SystemContext& ctx) {
    World& w = ctx.world();
    const MenuOpen* open = w.get_resource<MenuOpen>();
    const MenuState* s = w.get_resource<MenuState>();
    if (!open || !open->value || !s || !backdrop_page(s->page)) return;
    if (w.has_resource<Session>()) return;
    Session backdrop = Session::create(std::nullopt, 0, {}, 0, {});
    backdrop.backdrop = true;
    ctx.commands().insert_resource(std::move(backdrop));
}

void handle_connection_loss(engine::SystemContext& ctx) {
    World& w = ctx.world();
    const Session* session = w.get_resource<Session>();
    MenuState* s = w.get_resource_mut<MenuState>();
    if (!session || !s || !w.has_resource<MenuOpen>()) return;
    if (session->game_over) {
        if (s->page == MenuPage::GameOver) return;
        s->status = *session->game_over;
        detail::go_to_page(*s, MenuPage::GameOver);
        w.resource_mut<MenuOpen>().value = true;
        return;
    }
    if (session->marked_disconnected) reconnect(ctx, session->friend_code, *s);
}

}  // namespace veltrock::menu
