// The lobby: the menu's half of the protocol, from a role's start until its game's session
// exists. The host lists, refuses, pings and starts; a guest introduces itself, shows the list
// and builds its session from Start, or from the input log and the join state.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/menus/menu.h"
#include "client/menus/menu_internal.h"
#include "client/session/engine_names.h"
#include "client/session/launch_options.h"
#include "client/session/session.h"
#include "engine/log.h"
#include "engine/time.h"
#include "net/version.h"

namespace veltrock::menu {

using net::NetEvent;
using net::WireMsg;
using session::Session;

namespace {

// Seconds of real time between the host's ping rounds (strictly more).
constexpr float kPingRoundSecs = 0.4f;
// The automatic start waits strictly longer than this after the lobby opened, in ms.
constexpr std::uint64_t kAutoStartAfterMs = 8000;
// The fewest names the automatic start takes.
constexpr std::uint64_t kAutoStartMinPlayers = 2;

constexpr std::string_view kConnectedText = "Connected. Waiting for the lobby...";
constexpr std::string_view kJoiningText = "Joining the game...";
constexpr std::string_view kHostGoneText = "The host closed the lobby.";
using detail::kLogTarget;

// One frame's run of the lobby over the drained batch.
struct LobbyRun {
    engine::SystemContext& ctx;
    MenuState& s;
    net::NetHandle& net;
    const session::LaunchOptions* options;
    std::vector<NetEvent>& batch;
    // Cleared by a refusal, the host's end, a failure: the role ends after the batch.
    bool keep = true;
    // The join could not go on (ruling 14): the rest of the game's messages are not taken.
    bool join_failed = false;
    // A session took the handle: the run is over.
    bool started = false;
    // Why the host's connection ended, when it did: the log names it, not only the page.
    std::optional<std::string> gone_reason;
};

template <class T>
void erase_all(std::vector<T>& v, const T& value) {
    std::erase(v, value);
}

std::optional<std::size_t> position_of(const std::vector<net::PeerId>& peers, net::PeerId peer) {
    const auto it = std::find(peers.begin(), peers.end(), peer);
    if (it == peers.end()) return std::nullopt;
    return static_cast<std::size_t>(it - peers.begin());
}

// Whole ms since the lobby opened; 0 without an opening instant (or before it).
std::uint64_t lobby_ms(const World& w, const MenuState& s) {
    if (!s.lobby_opened) return 0;
    const engine::Duration since = detail::real_now(w) - *s.lobby_opened;
    if (since.count() <= 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void write_host_code(const session::LaunchOptions* options, const std::string& code) {
    if (!options || !options->mp_host) return;
    // The code alone, no line end; a file that cannot be written leaves the lobby as it is, but
    // whoever waits for the file is told why it never comes.
    std::ofstream out(*options->mp_host, std::ios::binary | std::ios::trunc);
    if (out) out.write(code.data(), static_cast<std::streamsize>(code.size()));
    if (!out || !out.flush())
        engine::log::warn(kLogTarget, "--mp-host {}: the friend code could not be written",
                          *options->mp_host);
}

void insert_session(LobbyRun& r, Session session) {
    session.friend_code = r.s.joined_code ? *r.s.joined_code : r.s.code;
    r.ctx.commands().insert_resource(std::move(session));
    detail::go_to_page(r.s, MenuPage::InGameMenu);
    r.s.status.clear();
    r.ctx.world().resource_mut<MenuOpen>().value = false;
    r.started = true;
}

// Ruling 14: history past what a joiner holds ends the join with a text, not an allocation.
void fail_join(LobbyRun& r) {
    r.s.status = std::string(session::kJoinTooLongText);
    r.gone_reason.reset();
    r.keep = false;
    r.join_failed = true;
    std::vector<TickInputs>().swap(r.s.log_chunks);
    std::vector<NetEvent>().swap(r.s.early_events);
}

bool past_join_limit(std::uint64_t start, std::uint64_t count) {
    return start > session::kJoinTickLimit || count > session::kJoinTickLimit - start;
}

void host_join(LobbyRun& r, const WireMsg::Join& join, net::PeerId from) {
    erase_all(r.s.pending_peers, from);
    if (position_of(r.s.lobby_peers, from)) return;  // ruling 16: listed once
    if (join.version != net::GAME_VERSION) {
        r.net.send_to(from, WireMsg::Refused{std::string(session::kWrongVersionText)});
        return;
    }
    if (r.s.lobby_names.size() >= kLobbyLimit) {
        r.net.send_to(from, WireMsg::Refused{std::string(session::kGameFullText)});
        return;
    }
    r.s.lobby_names.push_back(session::player_name(join.name));
    r.s.lobby_peers.push_back(from);
    r.s.lobby_pings.push_back(0);
    send_lobby(r.net, r.s);
}

void host_pong(LobbyRun& r, std::uint64_t ms, net::PeerId from) {
    const std::optional<std::size_t> k = position_of(r.s.lobby_peers, from);
    if (!k || *k + 1 >= r.s.lobby_pings.size()) return;
    const std::uint64_t now = lobby_ms(r.ctx.world(), r.s);
    const std::uint64_t sample = now > ms ? now - ms : 0;
    std::uint32_t& stored = r.s.lobby_pings[*k + 1];
    stored = smoothed_ping(stored, sample);
}

void host_lost_peer(LobbyRun& r, net::PeerId peer) {
    erase_all(r.s.pending_peers, peer);
    const std::optional<std::size_t> k = position_of(r.s.lobby_peers, peer);
    if (!k) return;
    r.s.lobby_peers.erase(r.s.lobby_peers.begin() + static_cast<std::ptrdiff_t>(*k));
    const auto row = static_cast<std::ptrdiff_t>(*k + 1);
    if (*k + 1 < r.s.lobby_names.size()) r.s.lobby_names.erase(r.s.lobby_names.begin() + row);
    if (*k + 1 < r.s.lobby_pings.size()) r.s.lobby_pings.erase(r.s.lobby_pings.begin() + row);
    send_lobby(r.net, r.s);
}

void guest_lobby(LobbyRun& r, WireMsg::Lobby lobby) {
    r.s.lobby_names = std::move(lobby.names);
    r.s.own_index = lobby.your_id;
    r.s.lobby_pings = std::move(lobby.pings_ms);
    detail::go_to_page(r.s, MenuPage::Lobby);
    r.s.status.clear();
}

// The host's end closed the lobby: its own Closing keeps the lobby's text; any other end (a lost
// connection) shows the network's own text for it, so the player is not told the host left.
void guest_host_gone(LobbyRun& r, const std::string& reason) {
    // The page has one text for every end of the host's connection; the log says which.
    r.s.status = std::string(kHostGoneText);
    r.gone_reason = reason.empty() ? std::string("no reason given") : reason;
    detail::go_to_page(r.s, MenuPage::Main);
    r.keep = false;
}

void guest_refused(LobbyRun& r, std::string text) {
    r.s.status = std::move(text);
    r.gone_reason.reset();
    detail::go_to_page(r.s, MenuPage::Join);
    r.keep = false;
}

// List i of the chunk goes to tick start_tick + i, moved; the log grows to fit.
void guest_input_log(LobbyRun& r, WireMsg::InputLog chunk) {
    const std::uint64_t n = chunk.ticks.size();
    if (past_join_limit(chunk.start_tick, n)) return fail_join(r);
    std::vector<TickInputs>& log = r.s.log_chunks;
    if (chunk.start_tick == log.size()) {
        // In order: the lists are moved straight into place, with no empty ones made first.
        log.insert(log.end(), std::make_move_iterator(chunk.ticks.begin()),
                   std::make_move_iterator(chunk.ticks.end()));
    } else {
        const std::size_t end = static_cast<std::size_t>(chunk.start_tick + n);
        if (log.size() < end) log.resize(end);
        std::move(chunk.ticks.begin(), chunk.ticks.end(),
                  log.begin() + static_cast<std::ptrdiff_t>(chunk.start_tick));
    }
    r.s.status = std::string(kJoiningText);
}

// Room for every tick the batch's input-log chunks reach (within the join limit), made once:
// a long history comes in many chunks in one frame, and growing the log chunk by chunk moves
// and touches it again and again.
void reserve_log_for(MenuState& s, const std::vector<NetEvent>& batch) {
    if (s.is_host) return;
    std::uint64_t end = s.log_chunks.size();
    for (const NetEvent& e : batch) {
        const auto* m = std::get_if<NetEvent::Message>(&e.value);
        const auto* chunk = m ? m->msg.get_if<WireMsg::InputLog>() : nullptr;
        if (chunk && !past_join_limit(chunk->start_tick, chunk->ticks.size()))
            end = std::max<std::uint64_t>(end, chunk->start_tick + chunk->ticks.size());
    }
    if (end > s.log_chunks.capacity()) s.log_chunks.reserve(static_cast<std::size_t>(end));
}

void guest_start(LobbyRun& r, WireMsg::Start start, std::size_t next) {
    Session session = Session::create(std::move(r.net), start.your_id, std::move(start.names),
                                      start.input_delay, {});
    for (std::size_t j = next; j < r.batch.size(); ++j)
        session.handle_net_event(std::move(r.batch[j]));
    insert_session(r, std::move(session));
}

void guest_join_state(LobbyRun& r, WireMsg::JoinState state, std::size_t next) {
    if (state.current_tick > session::kJoinTickLimit || state.join_tick > session::kJoinTickLimit)
        return fail_join(r);
    for (std::size_t j = next; j < r.batch.size(); ++j)
        r.s.early_events.push_back(std::move(r.batch[j]));
    std::vector<TickInputs> log = std::exchange(r.s.log_chunks, {});
    std::vector<NetEvent> kept = std::exchange(r.s.early_events, {});
    insert_session(r, Session::join_in_progress(std::move(r.net), std::move(state),
                                                std::move(log), std::move(kept)));
}

bool is_game_message(const WireMsg& msg) {
    return msg.is<WireMsg::Input>() || msg.is<WireMsg::StateHash>() ||
           msg.is<WireMsg::PlayerEvent>() || msg.is<WireMsg::Removed>();
}

void host_message(LobbyRun& r, NetEvent::Message& m) {
    if (const auto* join = m.msg.get_if<WireMsg::Join>()) return host_join(r, *join, m.from);
    if (const auto* pong = m.msg.get_if<WireMsg::Pong>()) return host_pong(r, pong->ms, m.from);
}

// A guest's message; `event` is the whole event (kept back as it came), `i` its place.
void guest_message(LobbyRun& r, NetEvent& event, std::size_t i) {
    auto& m = std::get<NetEvent::Message>(event.value);
    WireMsg& msg = m.msg;
    if (auto* lobby = msg.get_if<WireMsg::Lobby>()) return guest_lobby(r, std::move(*lobby));
    if (auto* refused = msg.get_if<WireMsg::Refused>())
        return guest_refused(r, std::move(refused->text));
    if (const auto* ping = msg.get_if<WireMsg::Ping>()) return r.net.send(WireMsg::Pong{ping->ms});
    if (r.join_failed) return;
    if (auto* start = msg.get_if<WireMsg::Start>()) return guest_start(r, std::move(*start), i + 1);
    if (auto* log = msg.get_if<WireMsg::InputLog>()) return guest_input_log(r, std::move(*log));
    if (auto* state = msg.get_if<WireMsg::JoinState>())
        return guest_join_state(r, std::move(*state), i + 1);
    if (is_game_message(msg)) r.s.early_events.push_back(std::move(event));
}

void handle_event(LobbyRun& r, std::size_t i) {
    NetEvent& event = r.batch[i];
    if (auto* code = std::get_if<NetEvent::HostCode>(&event.value)) {
        write_host_code(r.options, code->code);
        r.s.own_code = std::move(code->code);
    } else if (const auto* up = event.get_if<NetEvent::PeerConnected>()) {
        if (r.s.is_host) {
            r.s.pending_peers.push_back(up->peer);
        } else {
            // The Join went out with the connection (queued when the role started).
            r.s.status = std::string(kConnectedText);
        }
    } else if (auto* m = std::get_if<NetEvent::Message>(&event.value)) {
        if (r.s.is_host)
            host_message(r, *m);
        else
            guest_message(r, event, i);
    } else if (const auto* gone = event.get_if<NetEvent::PeerDisconnected>()) {
        if (r.s.is_host) return host_lost_peer(r, gone->peer);
        guest_host_gone(r, gone->reason);
    } else if (auto* failed = std::get_if<NetEvent::Failed>(&event.value)) {
        r.s.status = std::move(failed->text);
        r.gone_reason.reset();
        r.keep = false;
    }
}

// The batch's last ending decides the page, so it is the one logged (a later ending clears the
// host's reason).
void log_guest_end(const LobbyRun& r) {
    if (r.gone_reason)
        engine::log::warn(kLogTarget, "the host's connection ended: {}", *r.gone_reason);
    else
        engine::log::warn(kLogTarget, "join failed: {}", r.s.status);
}

void ping_round(LobbyRun& r) {
    r.s.ping_timer += r.ctx.world().resource<engine::RealTime>().delta_secs();
    if (!(r.s.ping_timer > kPingRoundSecs)) return;
    r.s.ping_timer = 0.0f;
    r.net.send(WireMsg::Ping{lobby_ms(r.ctx.world(), r.s)});
    send_lobby(r.net, r.s);
}

bool auto_start_due(const LobbyRun& r) {
    if (!r.options || !r.options->mp_host || !r.s.lobby_opened) return false;
    const std::uint64_t need = std::max(r.options->mp_players, kAutoStartMinPlayers);
    if (r.s.lobby_names.size() < need) return false;
    const bool all_measured = std::all_of(r.s.lobby_pings.begin() + (r.s.lobby_pings.empty() ? 0 : 1),
                                          r.s.lobby_pings.end(), [](std::uint32_t p) { return p != 0; });
    return all_measured && lobby_ms(r.ctx.world(), r.s) > kAutoStartAfterMs;
}

// The handle back in MenuState::net, then the host's game start (the HostedGameStart seam).
void auto_start(LobbyRun& r, net::NetHandle handle) {
    r.s.net = std::move(handle);
    const HostedGameStart* start = r.ctx.world().get_resource<HostedGameStart>();
    if (start && start->start && start->start(r.ctx.commands(), r.s)) {
        r.s.focus = MenuFocus::None;
        r.ctx.world().resource_mut<MenuOpen>().value = false;
    }
}

}  // namespace

session::LobbyRoster lobby_roster(const MenuState& state) {
    return {state.lobby_names, state.lobby_peers, state.lobby_pings};
}

void send_lobby(net::NetHandle& net, const MenuState& state) {
    session::send_lobby(net, lobby_roster(state));
}

bool start_hosted_game(engine::Commands& commands, MenuState& state) {
    if (!session::start_hosted_game(commands, state.net, lobby_roster(state))) return false;
    state.page = MenuPage::InGameMenu;
    state.status.clear();
    return true;
}

std::uint32_t smoothed_ping(std::uint32_t stored, std::uint64_t sample) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // Any sample at or above 4 x kMax saturates whatever is stored; capping it keeps 3 x p + d
    // inside 64 bits.
    const std::uint64_t d = std::min(sample, 4 * kMax);
    const std::uint64_t p = stored;
    std::uint64_t next = 0;
    if (p == 0)
        next = d;
    else if (d < p)
        next = (p + 3 * d) / 4;
    else
        next = (3 * p + d) / 4;
    return static_cast<std::uint32_t>(std::min(next, kMax));
}

void handle_lobby_events(engine::SystemContext& ctx) {
    World& w = ctx.world();
    MenuState* s = w.get_resource_mut<MenuState>();
    if (!s || !s->net || !w.has_resource<MenuOpen>()) return;
    net::NetHandle handle = std::move(*s->net);
    s->net.reset();
    std::vector<NetEvent> batch = handle.drain();
    LobbyRun run{ctx, *s, handle, w.get_resource<session::LaunchOptions>(), batch};
    reserve_log_for(*s, batch);
    for (std::size_t i = 0; i < batch.size() && !run.started; ++i) handle_event(run, i);
    if (run.started) return;  // the session holds the handle
    if (!run.keep) {
        // The role ends here; a guest's reason is on its page, and once in the log.
        if (!s->is_host) log_guest_end(run);
        return;
    }
    if (s->is_host && w.has_resource<engine::RealTime>()) {
        ping_round(run);
        if (auto_start_due(run)) return auto_start(run, std::move(handle));
    }
    s->net = std::move(handle);
}

}  // namespace veltrock::menu
