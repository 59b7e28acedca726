// Stand-ins for the menus' lobby on both ends of a hosted game, for tests and the headless peer:
// the host lists each guest's Join, measures pings with Ping/Pong and starts the game through
// start_hosted_game; a guest sends its Join once connected, answers Pings and builds its session
// from Start plus what came after it in the same batch.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/session/hosted_game.h"
#include "client/session/session.h"
#include "engine/commands.h"
#include "engine/world.h"
#include "net/net.h"
#include "net/version.h"

namespace veltrock::session::testing {

// The host's lobby as the menus keep it.
struct LobbyState {
    std::optional<net::NetHandle> net;
    std::vector<std::string> lobby_names;
    std::vector<net::PeerId> lobby_peers;
    std::vector<std::uint32_t> lobby_pings;
    LobbyRoster roster() const { return {lobby_names, lobby_peers, lobby_pings}; }
};

class HostLobby {
  public:
    HostLobby(net::NetHandle net, const std::string& host_name)
        : opened_(std::chrono::steady_clock::now()) {
        state.net.emplace(std::move(net));
        state.lobby_names = {player_name(host_name)};
        state.lobby_pings = {0};
    }

    // One frame: the code, Joins listed, Pongs smoothed, departed guests taken off the list.
    void poll() {
        if (!state.net) return;
        for (net::NetEvent& e : state.net->drain()) {
            if (const auto* c = e.get_if<net::NetEvent::HostCode>()) code = c->code;
            if (const auto* d = e.get_if<net::NetEvent::PeerDisconnected>()) remove(d->peer);
            const auto* m = e.get_if<net::NetEvent::Message>();
            if (!m) continue;
            if (const auto* j = m->msg.get_if<net::WireMsg::Join>()) add(m->from, j->name);
            if (const auto* p = m->msg.get_if<net::WireMsg::Pong>()) pong(m->from, p->ms);
        }
    }

    // Ping{ms since the lobby opened} to every guest, then the list.
    void ping_round() {
        if (!state.net) return;
        state.net->send(net::WireMsg::Ping{ms_open()});
        send_lobby(*state.net, state.roster());
    }

    // start_hosted_game over a scratch world; the host's session once the commands are applied.
    std::optional<Session> start() {
        engine::World world;
        engine::CommandQueue queue;
        engine::Commands commands(world, queue);
        if (!start_hosted_game(commands, state.net, state.roster())) return std::nullopt;
        queue.apply(world);
        return world.take_resource<Session>();
    }

    LobbyState state;
    std::optional<std::string> code;
    std::size_t pongs = 0;

  private:
    std::uint64_t ms_open() const {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - opened_)
                                              .count());
    }
    void add(net::PeerId from, const std::string& name) {
        state.lobby_names.push_back(player_name(name));
        state.lobby_peers.push_back(from);
        state.lobby_pings.push_back(0);
        send_lobby(*state.net, state.roster());
    }
    void remove(net::PeerId peer) {
        const auto at = std::find(state.lobby_peers.begin(), state.lobby_peers.end(), peer);
        if (at == state.lobby_peers.end()) return;
        const auto k = static_cast<std::size_t>(at - state.lobby_peers.begin());
        state.lobby_peers.erase(at);
        state.lobby_names.erase(state.lobby_names.begin() + static_cast<std::ptrdiff_t>(k + 1));
        state.lobby_pings.erase(state.lobby_pings.begin() + static_cast<std::ptrdiff_t>(k + 1));
        send_lobby(*state.net, state.roster());
    }
    // The lobby's smoothing: the first sample as it is, then a quarter of each new one.
    void pong(net::PeerId from, std::uint64_t sent_ms) {
        const auto at = std::find(state.lobby_peers.begin(), state.lobby_peers.end(), from);
        if (at == state.lobby_peers.end()) return;
        const std::uint64_t now = ms_open();
        const std::uint64_t d = now > sent_ms ? now - sent_ms : 0;
        std::uint32_t& p =
            state.lobby_pings[static_cast<std::size_t>(at - state.lobby_peers.begin()) + 1];
        const std::uint64_t next = p == 0  ? d
                                   : d < p ? (p + 3 * d) / 4
                                           : (3 * std::uint64_t{p} + d) / 4;
        p = static_cast<std::uint32_t>(std::min<std::uint64_t>(next, UINT32_MAX));
        ++pongs;
    }

    std::chrono::steady_clock::time_point opened_;
};

class GuestLobby {
  public:
    GuestLobby(net::NetHandle net, std::string name)
        : net_(std::move(net)), name_(std::move(name)) {}

    // One frame: Join once connected, Pong for Ping; the guest's session once Start is in.
    std::optional<Session> poll() {
        if (!net_ || failure) return std::nullopt;
        std::vector<net::NetEvent> batch = net_->drain();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const net::NetEvent& e = batch[i];
            if (e.is<net::NetEvent::PeerConnected>())
                net_->send(net::WireMsg::Join{name_, net::GAME_VERSION});
            if (const auto* d = e.get_if<net::NetEvent::PeerDisconnected>()) failure = d->reason;
            if (const auto* f = e.get_if<net::NetEvent::Failed>()) failure = f->text;
            const auto* m = e.get_if<net::NetEvent::Message>();
            if (!m) continue;
            if (const auto* p = m->msg.get_if<net::WireMsg::Ping>())
                net_->send(net::WireMsg::Pong{p->ms});
            if (const auto* l = m->msg.get_if<net::WireMsg::Lobby>()) lobby = *l;
            if (const auto* r = m->msg.get_if<net::WireMsg::Refused>()) failure = r->text;
            if (const auto* st = m->msg.get_if<net::WireMsg::Start>()) {
                start = *st;
                Session s =
                    Session::create(std::move(*net_), st->your_id, st->names, st->input_delay, {});
                net_.reset();
                for (std::size_t j = i + 1; j < batch.size(); ++j) s.handle_net_event(batch[j]);
                return s;
            }
        }
        return std::nullopt;
    }

    bool waiting() const { return net_.has_value() && !failure; }

    std::optional<std::string> failure;
    std::optional<net::WireMsg::Lobby> lobby;
    std::optional<net::WireMsg::Start> start;

  private:
    std::optional<net::NetHandle> net_;
    std::string name_;
};

}  // namespace veltrock::session::testing
