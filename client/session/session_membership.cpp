// Who takes part: player statuses from the event log, the network events of a running game,
// disconnections, removals and the host's stall watchdog.
#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "client/session/session.h"
#include "engine/log.h"

namespace veltrock::session {

namespace {

constexpr char kRemovedText[] = "The host removed you from the game.";
constexpr char kHostLeftFormat[] = "The host left the game ({}).";
// Weight of a new round-trip sample in the smoothed round-trip time.
constexpr float kRttSampleWeight = 0.2f;

PlayerStatus status_of(PlayerEventKind kind) {
    switch (kind) {
        case PlayerEventKind::Joined:
        case PlayerEventKind::Back:
            return PlayerStatus::Present;
        case PlayerEventKind::Disconnected:
            return PlayerStatus::Disconnected;
        case PlayerEventKind::Left:
            return PlayerStatus::Gone;
    }
    return PlayerStatus::None;
}

}  // namespace

PlayerStatus Session::latest_status(std::uint8_t player) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->player == player) return status_of(it->kind);
    }
    return PlayerStatus::None;
}

PlayerStatus Session::status_at(std::uint8_t player, std::uint64_t tick) const {
    PlayerStatus status = PlayerStatus::None;
    bool joins_later = false;
    for (const PlayerEventEntry& e : events) {
        if (e.player != player) continue;
        if (e.tick <= tick) {
            status = status_of(e.kind);
        } else if (e.kind == PlayerEventKind::Joined) {
            joins_later = true;
        }
    }
    if (status == PlayerStatus::None && joins_later) return PlayerStatus::Joining;
    return status;
}

std::uint64_t Session::last_event_tick(std::uint8_t player) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->player == player) return it->tick;
    }
    return 0;
}

std::uint64_t Session::last_arrival_tick(std::uint8_t player) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->player != player) continue;
        if (it->kind == PlayerEventKind::Joined || it->kind == PlayerEventKind::Back) return it->tick;
    }
    return 0;
}

std::uint64_t Session::first_missing_tick(std::uint8_t player) const {
    std::uint64_t t = sim.tick;
    for (auto it = pending.lower_bound(t); it != pending.end() && it->first == t; ++it) {
        if (!it->second.contains(player)) break;
        ++t;
    }
    return t;
}

std::uint64_t Session::ticks_ahead(std::uint64_t extra) const {
    // The guests step on with the host's input, which runs ahead of the host's own steps when its
    // frames lag: none can have stepped past the host's newest input, so count from there.
    const std::uint64_t from = std::max(sim.tick, next_local_tick);
    const std::uint64_t three_delays =
        saturating_add(saturating_add(input_delay, input_delay), input_delay);
    return saturating_add(saturating_add(from, three_delays), extra);
}

void Session::record_event(std::uint64_t tick, std::uint8_t player, PlayerEventKind kind) {
    insert_event(tick, player, kind);
    if (net) net->send(net::WireMsg::PlayerEvent{player, std::string(name_of(player)), tick, kind});
}

bool Session::sender_speaks_for(net::PeerId from, std::uint8_t player) const {
    if (!is_host()) return true;
    const auto it = peer_players.find(from);
    return it != peer_players.end() && it->second == player;
}

void Session::handle_net_event(net::NetEvent event) {
    std::visit(
        [&](auto&& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, net::NetEvent::Failed>) {
                failure = std::move(e.text);
            } else if constexpr (std::is_same_v<T, net::NetEvent::PeerDisconnected>) {
                handle_peer_disconnected(e);
            } else if constexpr (std::is_same_v<T, net::NetEvent::Message>) {
                handle_message(std::move(e.msg), e.from);
            }
            // HostCode and PeerConnected mean nothing to a running game.
        },
        event.value);
}

void Session::handle_peer_disconnected(const net::NetEvent::PeerDisconnected& d) {
    if (d.peer == 0 && !is_host()) {
        game_over = fmt::format(kHostLeftFormat, d.reason);
        return;
    }
    const auto it = peer_players.find(d.peer);
    if (it == peer_players.end()) return;
    const std::uint8_t player = it->second;
    peer_players.erase(it);
    mark_disconnected(player);
    // A guest's game is over: what its join cost the host (the input log copied out for it, the
    // frames that carried it) was freed long since, and the pages go back now.
    give_back_free_heap();
}

void Session::handle_message(net::WireMsg msg, net::PeerId from) {
    using M = net::WireMsg;
    if (auto* join = msg.get_if<M::Join>()) {
        if (is_host()) handle_join(from, join->name, join->version);
    } else if (const auto* ping = msg.get_if<M::Ping>()) {
        if (!net) return;
        if (is_host()) {
            net->send_to(from, M::Pong{ping->ms});
        } else {
            net->send(M::Pong{ping->ms});
        }
    } else if (const auto* pong = msg.get_if<M::Pong>()) {
        if (!is_host()) handle_pong(pong->ms);
    } else if (const auto* in = msg.get_if<M::Input>()) {
        file_input(from, *in);
    } else if (const auto* hash = msg.get_if<M::StateHash>()) {
        if (sender_speaks_for(from, hash->player)) handle_state_hash(*hash);
    } else if (const auto* event = msg.get_if<M::PlayerEvent>()) {
        if (!is_host()) handle_player_event(*event);
    } else if (msg.is<M::Removed>()) {
        if (!is_host()) game_over = kRemovedText;
    } else if (const auto* batch = msg.get_if<M::InputBatch>()) {
        if (sender_speaks_for(from, batch->player)) handle_input_batch(*batch);
    }
    // Lobby, Refused, Start, InputLog, JoinState and Closing belong to the menus.
}

void Session::handle_pong(std::uint64_t ms) {
    const std::uint64_t since_start = clock::millis_between(started_at, clock::now());
    const auto sample = static_cast<float>(since_start > ms ? since_start - ms : 0);
    rtt_ms = rtt_ms ? kRttSampleWeight * sample + (1.0f - kRttSampleWeight) * *rtt_ms : sample;
}

bool Session::hash_counts(std::uint8_t player, std::uint64_t tick) const {
    return status_at(player, tick) == PlayerStatus::Present;
}

void Session::handle_state_hash(const net::WireMsg::StateHash& h) {
    if (const auto own = own_hashes.find(h.tick); own != own_hashes.end()) {
        if (hash_counts(h.player, h.tick)) check_hash(h.tick, own->second, h.player, h.hash);
        return;
    }
    if (h.tick <= sim.tick || beyond_remote_horizon(h.tick)) return;
    auto& kept = remote_hashes[h.tick];
    const bool seen = std::any_of(kept.begin(), kept.end(),
                                  [&](const auto& entry) { return entry.first == h.player; });
    if (!seen) kept.emplace_back(h.player, h.hash);
}

void Session::handle_player_event(const net::WireMsg::PlayerEvent& e) {
    if (names.size() <= e.player) names.resize(std::size_t{e.player} + 1);
    names[e.player] = e.name;
    const PlayerEventEntry entry{e.tick, e.player, e.kind};
    if (std::find(events.begin(), events.end(), entry) == events.end()) {
        insert_event(e.tick, e.player, e.kind);
    }
    if (e.player != local_player) return;
    if (e.kind == PlayerEventKind::Left) game_over = kRemovedText;
    if (e.kind != PlayerEventKind::Disconnected) return;
    // A Disconnected entry that the log follows with this player's Back is about an earlier
    // connection: a reconnecting guest hears it before its join state, which holds the Back. One
    // for a tick this peer has already stepped with its own input splits its game all the same.
    if (latest_status(local_player) == PlayerStatus::Disconnected || e.tick < sim.tick)
        marked_disconnected = true;
}

void Session::handle_input_batch(const net::WireMsg::InputBatch& b) {
    const std::uint64_t n = b.inputs.size();
    // The first tick, last_tick - n + 1, must not lie before tick 0.
    if (n == 0 || b.player == local_player || b.last_tick < n - 1) return;
    const std::uint64_t first = b.last_tick - (n - 1);
    for (std::uint64_t i = 0; i < n; ++i) insert_input(first + i, b.player, b.inputs[i]);
}

bool Session::file_drained_inputs(const net::NetEvent& e) {
    const auto* m = e.get_if<net::NetEvent::Message>();
    if (!m) return false;
    if (const auto* in = m->msg.get_if<net::WireMsg::Input>()) {
        file_input(m->from, *in);
        return true;
    }
    if (const auto* batch = m->msg.get_if<net::WireMsg::InputBatch>()) {
        if (sender_speaks_for(m->from, batch->player)) handle_input_batch(*batch);
        return true;
    }
    return false;
}

void Session::mark_disconnected(std::uint8_t player) {
    if (player == local_player || latest_status(player) != PlayerStatus::Present) return;
    std::vector<net::PeerId> peers;
    for (const auto& [peer, mapped] : peer_players) {
        if (mapped == player) peers.push_back(peer);
    }
    if (net) {
        for (const net::PeerId peer : peers) net->mute(peer);
        // What they sent before the mute is still queued, and the network layer has already
        // relayed it to the guests: inputs and input batches count now (they decide the tick
        // below, and a guest may step with them), everything else waits for the next frame.
        for (net::NetEvent& e : net->drain()) {
            if (!file_drained_inputs(e)) deferred.push_back(std::move(e));
        }
    }
    // The first tick whose input is missing: after the newest input, unless a gap in the
    // pending inputs comes first; never before the current tick or the player's last entry.
    const auto newest = last_input_tick.find(player);
    const std::uint64_t after_newest =
        newest != last_input_tick.end() ? saturating_add(newest->second, 1) : sim.tick;
    const std::uint64_t missing = std::min(after_newest, first_missing_tick(player));
    const std::uint64_t tick = std::max({last_event_tick(player), missing, sim.tick});
    awaited.erase(player);
    send_inputs_past_stream(player, tick);
    record_event(tick, player, PlayerEventKind::Disconnected);
}

const TickInput* Session::held_input(std::uint8_t player, std::uint64_t t) const {
    if (t < sim.tick) {
        if (t >= input_log.size()) return nullptr;
        const std::vector<net::PlayerInput>& stepped = input_log[t];
        const auto it = std::find_if(stepped.begin(), stepped.end(),
                                     [&](const net::PlayerInput& in) { return in.player == player; });
        return it != stepped.end() ? &it->input : nullptr;
    }
    const auto tick_it = pending.find(t);
    if (tick_it == pending.end()) return nullptr;
    const auto it = tick_it->second.find(player);
    return it != tick_it->second.end() ? &it->second : nullptr;
}

void Session::send_inputs_past_stream(std::uint8_t player, std::uint64_t until) {
    if (!is_host() || !net) return;
    std::uint64_t from = last_arrival_tick(player);
    if (const auto it = stream_input_tick.find(player); it != stream_input_tick.end())
        from = std::max(from, saturating_add(it->second, 1));
    // Runs of consecutive ticks the host holds, in batches of at most a log chunk's length.
    net::WireMsg::InputBatch batch{player, 0, {}};
    const auto flush = [&] {
        if (batch.inputs.empty()) return;
        net->send(batch);
        batch.inputs.clear();
    };
    for (std::uint64_t t = from; t < until; ++t) {
        const TickInput* in = held_input(player, t);
        if (!in) {
            flush();
            continue;
        }
        batch.inputs.push_back(*in);
        batch.last_tick = t;
        if (batch.inputs.size() >= kInputLogChunkTicks) flush();
    }
    flush();
}

void Session::remove_player(std::uint8_t player) {
    if (!is_host() || player == 0 || !net) return;
    const PlayerStatus status = latest_status(player);
    if (status != PlayerStatus::Present && status != PlayerStatus::Disconnected) return;
    std::vector<net::PeerId> peers;
    for (const auto& [peer, mapped] : peer_players) {
        if (mapped == player) peers.push_back(peer);
    }
    for (const net::PeerId peer : peers) net->send_to(peer, net::WireMsg::Removed{});
    // The Left is counted from the newest input the pump has stamped.
    take_pump_stamps();
    mark_disconnected(player);
    for (const net::PeerId peer : peers) peer_players.erase(peer);
    record_event_ahead(player, PlayerEventKind::Left, kLeaveLeadTicks, last_event_tick(player));
}

void Session::drop_stalled_players() {
    if (!is_host() || !net) return;
    const Instant now = clock::now();
    if (!stall_since || stall_since->tick != sim.tick) {
        stall_since = StallStart{sim.tick, now};
        return;
    }
    if (now - stall_since->since <= kStallLimit) return;
    const auto waiting = pending.find(sim.tick);
    for (const std::uint8_t id : present_players_at(sim.tick)) {
        if (id == local_player) continue;
        if (waiting != pending.end() && waiting->second.contains(id)) continue;
        if (!postpone_awaited(id)) mark_disconnected(id);
    }
    stall_since.reset();
}

bool Session::postpone_awaited(std::uint8_t player) {
    const auto it = awaited.find(player);
    if (it == awaited.end()) return false;
    if (clock::now() - it->second.since > kAwaitLimit) {
        awaited.erase(it);
        return false;
    }
    // Nothing from the player has reached the host, so no guest holds an input of it for this
    // tick either: absent from here, back again as far ahead as it has been awaited already.
    // The Back goes first, so that the player hears the Disconnected as one its log follows with
    // a Back.
    const std::uint64_t awaited_ticks =
        sim.tick > it->second.answered_tick ? sim.tick - it->second.answered_tick : 0;
    const std::uint64_t absent_from = sim.tick;
    record_event_ahead(player, PlayerEventKind::Back, saturating_add(kJoinLeadTicks, awaited_ticks),
                       absent_from);
    record_event(absent_from, player, PlayerEventKind::Disconnected);
    engine::log::info(kLogTarget, "nothing from player {} yet at tick {}; its return moves on",
                      player, absent_from);
    return true;
}

void Session::watch_host_silence() {
    if (is_host() || !net || game_over) return;
    const auto heard = last_heard.find(0);
    const Instant since = heard == last_heard.end() ? started_at : heard->second;
    if (clock::now() - since <= kHostSilenceLimit) return;
    engine::log::warn(kLogTarget, "nothing from the host for {} s at tick {}; taking it as lost",
                      kHostSilenceLimit.count(), sim.tick);
    game_over = fmt::format(kHostLeftFormat, net::kHostLostReason);
}

}  // namespace veltrock::session
