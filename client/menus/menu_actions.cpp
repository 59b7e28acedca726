// What a press on a menu button or text field does.
#include <vector>

#include "client/menus/menu.h"
#include "client/menus/menu_internal.h"
#include "client/session/engine_names.h"
#include "engine/clipboard.h"
#include "engine/log.h"
#include "engine/process.h"
#include "engine/time.h"
#include "engine/ui.h"
#include "net/version.h"

namespace veltrock::menu {

namespace {

constexpr std::string_view kTarget = "veltrock::menu";
// Opens an address in the default browser on the desktops this build runs on.
const std::string kBrowserProgram = "xdg-open";

}  // namespace

namespace detail {

net::NetHandle start_role(World& w, net::NetMode mode) {
    const NetStarter* starter = w.get_resource<NetStarter>();
    // A NetStarter resource may be present with an empty function, and calling that would throw,
    // so both are checked before the default is used.
    if (starter && starter->start) return starter->start(std::move(mode));
    return net::start_net(std::move(mode));
}

engine::Duration real_now(const World& w) {
    const engine::RealTime* real = w.get_resource<engine::RealTime>();
    return real ? real->elapsed() : engine::Duration{0};
}

void open_host_lobby(World& w, MenuState& s) {
    // The earlier handle is let go only once start_role has returned, so a start that throws
    // leaves the menu state as it was.
    net::NetHandle handle = start_role(w, net::NetMode::host());
    s.net.reset();
    s.net = std::move(handle);
    s.is_host = true;
    s.own_code.reset();
    s.joined_code.reset();
    // The host is row 0 of the names and pings but has no entry in lobby_peers, so guest k there
    // is row k + 1 here: the second guest is lobby_peers[1] and lobby_names[2]. host_pong and
    // host_lost_peer count on this offset, so the three lists must be reset together.
    s.lobby_names = {s.name};
    s.lobby_peers.clear();
    s.lobby_pings = {0};
    s.pending_peers.clear();
    s.own_index = 0;
    // lobby_ms counts from this instant, both for the times sent in pings and for the automatic
    // start's wait.
    s.lobby_opened = real_now(w);
    s.ping_timer = 0.0f;
    s.status.clear();
    s.page = MenuPage::Lobby;
}

void start_guest_role(World& w, MenuState& s, std::string code) {
    // The code is not moved here because joined_code still takes it below.
    net::NetHandle handle = start_role(w, net::NetMode::join(code));
    s.net.reset();
    s.net = std::move(handle);
    // Queued now, the Join goes out from the network thread the moment the stream is open: the
    // host gives a new connection only seconds for it, and a slow machine's next frame may come
    // later than that.
    s.net->send(net::WireMsg::Join{s.name, net::GAME_VERSION});
    s.is_host = false;
    s.joined_code = std::move(code);
    // Input-log chunks are placed by tick, so leftovers would mix with the new history: with 500
    // old ticks held and 300 new ones arriving from tick 0, entries 300 to 499 would still be the
    // old ones when the session is built.
    s.log_chunks.clear();
    s.early_events.clear();
}

void go_to_page(MenuState& s, MenuPage page) {
    s.page = page;
    s.focus = MenuFocus::None;
}

void field_changed(MenuState& s) {
    if (!s.net) s.status.clear();
}

}  // namespace detail

using detail::encode_utf8;
using detail::is_ascii_alnum;
using detail::trimmed;

std::string normalised_name(std::string_view name) {
    const std::u32string chars = trimmed(name);
    if (chars.empty()) return "Player";
    // The cut is made on code points before encoding, so a character of several bytes is never
    // split.
    return encode_utf8(chars.substr(0, kNameLimit));
}

std::string pasted_code(std::string_view clipboard) {
    std::string code;
    for (char32_t c : trimmed(clipboard)) {
        // The limit counts kept characters, not those read, so separators cost nothing: "ab-12 cd"
        // gives "ab12cd".
        if (code.size() == kCodeLimit) break;
        if (is_ascii_alnum(c)) code.push_back(static_cast<char>(c));
    }
    return code;
}

namespace {

void open_download_page(World& w) {
    const DownloadPage* page = w.get_resource<DownloadPage>();
    // A missing resource and an empty address end alike, with a log line and no change to the page
    // or status.
    if (!page || page->url.empty()) {
        engine::log::warn(kTarget, "no download page to open: the game was built without one");
        return;
    }
    const std::string& url = page->url;
    const BrowserStart* browser = w.get_resource<BrowserStart>();
    const std::vector<std::string> args{url};
    const engine::Status opened = browser && browser->start
                                      ? browser->start(kBrowserProgram, args)
                                      : engine::start_program(kBrowserProgram, args);
    if (!opened) engine::log::warn(kTarget, "couldn't open {}: {}", url, opened.error());
}

void host(World& w, MenuState& s) {
    // This must come first: open_host_lobby copies the name into the lobby's first row.
    s.name = normalised_name(s.name);
    detail::open_host_lobby(w, s);
}

void join(World& w, MenuState& s) {
    // While a role is running a further press does nothing; start_guest_role would otherwise
    // replace the handle and cut off the attempt in progress.
    if (s.net) return;
    std::string code = net::trim_code(s.code);
    if (code.empty()) {
        s.status = "Paste your friend's code first.";
        return;
    }
    // The name goes out in the Join message that start_guest_role queues, so it has to be in its
    // final form by then.
    s.name = normalised_name(s.name);
    s.status = "Connecting... (this can take a few seconds)";
    detail::start_guest_role(w, s, std::move(code));
}

void copy_code(const World& w, MenuState& s) {
    // The code arrives with the HostCode event, some time after the lobby opens; until then there
    // is nothing to copy.
    if (!s.own_code) return;
    const engine::Clipboard* clipboard = w.get_resource<engine::Clipboard>();
    if (clipboard && clipboard->set_text(*s.own_code))
        s.status = "Copied! Send it to your friends.";
}

void paste_code(const World& w, MenuState& s) {
    const engine::Clipboard* clipboard = w.get_resource<engine::Clipboard>();
    if (!clipboard) return;
    const std::optional<std::string> text = clipboard->get_text();
    if (!text) return;
    std::string code = pasted_code(*text);
    // A paste replaces the whole field, and text without a letter or digit empties it. The same
    // code again is no change, so the status stays.
    if (code == s.code) return;
    s.code = std::move(code);
    detail::field_changed(s);
}

void start_game(engine::SystemContext& ctx, MenuState& s) {
    // The host's own name is counted, so two names mean at least one guest.
    if (!s.is_host || s.lobby_names.size() < 2) return;
    const HostedGameStart* start = ctx.world().get_resource<HostedGameStart>();
    // The menu closes only when a game really started; otherwise it stays open.
    if (start && start->start && start->start(ctx.commands(), s))
        ctx.world().resource_mut<MenuOpen>().value = false;
}

void leave(engine::SystemContext& ctx, MenuState& s) {
    // A started game's handle lives in the session and a lobby's in MenuState::net, so both are
    // dropped. The removal is only queued, while the menu's fields change at once.
    detail::remove_session(ctx.commands());
    s.net.reset();
    s.is_host = false;
    s.own_code.reset();
    s.status.clear();
    s.page = MenuPage::Main;
    ctx.world().resource_mut<MenuOpen>().value = true;
    // Without this, leaving a paused game would keep the virtual clock stopped.
    detail::set_game_paused(ctx.world(), false);
}

void dispatch(engine::SystemContext& ctx, MenuAction action) {
    World& w = ctx.world();
    MenuState& s = w.resource_mut<MenuState>();
    if (action == MenuAction::FocusName || action == MenuAction::FocusCode) {
        s.focus = action == MenuAction::FocusName ? MenuFocus::Name : MenuFocus::Code;
        return;
    }
    // Any press other than on a text field takes the focus away; JoinGame sets it again
    // afterwards, so that its page opens with the code field focused.
    s.focus = MenuFocus::None;
    switch (action) {
        case MenuAction::Play:
            s.name = normalised_name(s.name);
            detail::insert_solo_session(ctx.commands());
            w.resource_mut<MenuOpen>().value = false;
            s.status.clear();
            break;
        case MenuAction::PlayWithFriends:
            s.status.clear();
            s.page = MenuPage::PlayWithFriends;
            break;
        case MenuAction::HowToPlay:
            s.page = MenuPage::HowToPlay;
            break;
        case MenuAction::Download:
            open_download_page(w);
            break;
        case MenuAction::Host:
            host(w, s);
            break;
        case MenuAction::JoinGame:
            s.status.clear();
            s.focus = MenuFocus::Code;
            s.page = MenuPage::Join;
            break;
        case MenuAction::Join:
            join(w, s);
            break;
        case MenuAction::Back:
            s.net.reset();
            s.status.clear();
            // The page being left decides the target: Join goes back to PlayWithFriends, every
            // other page to Main.
            s.page = s.page == MenuPage::Join ? MenuPage::PlayWithFriends : MenuPage::Main;
            break;
        case MenuAction::Copy:
            copy_code(w, s);
            break;
        case MenuAction::Paste:
            paste_code(w, s);
            break;
        case MenuAction::Start:
            start_game(ctx, s);
            break;
        case MenuAction::Leave:
            leave(ctx, s);
            break;
        case MenuAction::Resume:
            w.resource_mut<MenuOpen>().value = false;
            detail::set_game_paused(w, false);
            break;
        case MenuAction::Quit:
            engine::request_exit(w, engine::AppExit::success());
            break;
        case MenuAction::FocusName:
        case MenuAction::FocusCode:
            break;
    }
}

}  // namespace

void handle_menu_buttons(engine::SystemContext& ctx) {
    World& w = ctx.world();
    // dispatch and its helpers use both resources without checking for them.
    if (!w.has_resource<MenuState>() || !w.has_resource<MenuOpen>()) return;
    // Newly pressed only; checked by hand rather than by a query filter, which allocates.
    std::vector<MenuAction> pressed;
    for (auto [e, interaction, button] :
         ctx.query<const engine::ui::Interaction, const MenuButton>()) {
        // A held button stays Pressed, so the change test makes one press count once.
        if (interaction == engine::ui::Interaction::Pressed &&
            ctx.changed<engine::ui::Interaction>(e))
            pressed.push_back(button.action);
    }
    // Actions run after the query loop has ended, so none of them alters the world during the
    // iteration. Several presses in one frame run in the order found, each seeing the state the
    // last one left.
    for (MenuAction action : pressed) dispatch(ctx, action);
}

}  // namespace veltrock::menu
