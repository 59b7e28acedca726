// A session on a handle over plain queues, for tests that look at what it sends, mutes and binds
// and hand it network events one by one; and a snapshot of the session's membership fields to
// compare before and after.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/session/session.h"
#include "net/net.h"

namespace veltrock::session::testing {

// One command the session queued: its message and target (none: to every peer).
struct Sent {
    net::WireMsg msg;
    std::optional<net::PeerId> to;
    bool operator==(const Sent&) const = default;
};

class Wired {
  public:
    // The host (player 0, guests `peers` as players 1, 2, ...) or a guest (`local` > 0).
    Wired(std::uint8_t local, std::vector<std::string> names, std::uint64_t delay,
          std::vector<net::PeerId> peers)
        : rules_(std::make_shared<net::PeerRules>()) {
        auto [commands, command_queue] = net::make_queue<net::NetCommand>();
        auto [events, event_queue] = net::make_queue<net::NetEvent>();
        commands_ = std::move(command_queue);
        events_ = std::move(events);
        session.emplace(Session::create(
            net::NetHandle::over_queues(std::move(commands), std::move(event_queue), rules_),
            local, std::move(names), delay, std::move(peers)));
    }

    Session& s() { return *session; }
    // Queues an event for the session's next drain.
    void arrive(net::NetEvent e) { events_.send(std::move(e)); }
    // Everything queued since the last call.
    std::vector<Sent> sent() {
        std::vector<Sent> out;
        for (net::NetCommand& c : commands_.drain()) out.push_back({std::move(c.msg), c.to});
        return out;
    }
    std::set<net::PeerId> muted() {
        std::lock_guard lock(rules_->mu);
        return rules_->muted;
    }
    std::map<net::PeerId, net::PlayerId> bindings() {
        std::lock_guard lock(rules_->mu);
        return rules_->players;
    }

    std::optional<Session> session;

  private:
    std::shared_ptr<net::PeerRules> rules_;
    net::CommandReceiver commands_;
    net::EventSender events_;
};

inline net::NetEvent message(net::WireMsg msg, net::PeerId from) {
    return net::NetEvent{net::NetEvent::Message{std::move(msg), from}};
}

// The fields that network events and membership change.
struct Membership {
    std::vector<std::string> names;
    std::map<std::uint64_t, std::map<std::uint8_t, TickInput>> pending;
    std::vector<PlayerEventEntry> events;
    std::map<net::PeerId, std::uint8_t> peer_players;
    std::map<std::uint8_t, Instant> last_heard;
    std::map<std::uint8_t, std::uint64_t> last_input_tick;
    std::vector<net::NetEvent> deferred;
    std::map<std::uint64_t, std::vector<std::pair<std::uint8_t, std::uint64_t>>> remote_hashes;
    std::optional<std::string> failure;
    std::optional<std::string> game_over;
    std::optional<float> rtt_ms;
    std::vector<std::string> notices;
    bool marked_disconnected = false;

    static Membership of(const Session& s) {
        return {s.names,         s.pending,     s.events,        s.peer_players, s.last_heard,
                s.last_input_tick, s.deferred, s.remote_hashes, s.failure,      s.game_over,
                s.rtt_ms,        s.notices,     s.marked_disconnected};
    }
    bool operator==(const Membership&) const = default;
};

}  // namespace veltrock::session::testing
