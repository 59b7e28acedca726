// The in-process star: per-peer queues, routed once per round as the host and guest roles do.
#include "net/tests/memory_star.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <utility>

#include "net/friend_code.h"
#include "net/roles.h"

namespace veltrock::net::testing {

namespace {

constexpr PeerId kHost = 0;

[[noreturn]] void misuse(const char* what) {
    std::fprintf(stderr, "MemoryStar: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

bool relayed_to_guests(const WireMsg& msg) {
    return msg.is<WireMsg::Input>() || msg.is<WireMsg::StateHash>();
}

// One peer's end of the star.
struct Link {
    // The star's ends of the handle's two queues: it reads what the handle sends and writes what
    // the handle drains.
    CommandReceiver commands;
    EventSender events;
    // Routed to this peer, not yet handed to its handle.
    std::deque<NetEvent> inbox;
    // Rounds still to wait; deliver() counts it down once per round, as it does stream_lag.
    unsigned held = 0;
    // Reached this peer on the stream while it lags (lag_stream), not yet in the inbox.
    std::deque<NetEvent> stream_backlog;
    unsigned stream_lag = 0;
    bool connected = true;
    // Until the test takes it.
    std::optional<NetHandle> handle;
};

}  // namespace

// Links are never erased: an ended one stays with `connected` false, so that its last events can
// still be handed over and its handle still taken.
struct MemoryStar::State {
    std::map<PeerId, Link> links;
    // The host handle's rules: mute and bind_player land here.
    std::shared_ptr<PeerRules> rules = std::make_shared<PeerRules>();
    PeerId next_peer = 1;
    bool drop_datagrams = false;
    std::vector<std::pair<PeerId, Alteration>> alterations;

    Link& open_link(PeerId peer, std::shared_ptr<PeerRules> peer_rules) {
        auto [commands_tx, commands_rx] = make_queue<NetCommand>();
        auto [events_tx, events_rx] = make_queue<NetEvent>();
        Link& link = links[peer];
        // A reused id still has its old link here. Resetting it drops the old queue ends, the
        // waiting events and the counters.
        link = Link{};
        link.commands = std::move(commands_rx);
        link.events = std::move(events_tx);
        link.handle.emplace(NetHandle::over_queues(std::move(commands_tx), std::move(events_rx),
                                                   std::move(peer_rules)));
        return link;
    }

    bool is_connected_guest(PeerId peer) const {
        auto it = links.find(peer);
        return peer != kHost && it != links.end() && it->second.connected;
    }

    // Asks the waiting alterations for this receiver in the order they were added; the first to
    // accept is spent and the search ends, so one message takes at most one. Those that decline
    // keep waiting.
    void alter(PeerId receiver, WireMsg& msg) {
        for (auto it = alterations.begin(); it != alterations.end(); ++it) {
            if (it->first == receiver && it->second(msg)) {
                alterations.erase(it);
                return;
            }
        }
    }

    // The way into an inbox, and the place where alterations apply. A message held back by a
    // lagging stream is therefore altered when it leaves the backlog, not when it was sent.
    void hand(PeerId receiver, NetEvent event) {
        auto it = links.find(receiver);
        if (it == links.end()) return;
        if (auto* m = std::get_if<NetEvent::Message>(&event.value)) alter(receiver, m->msg);
        it->second.inbox.push_back(std::move(event));
    }

    // A reliable message for a guest: behind the ones its lagging stream still holds.
    void hand_on_stream(PeerId receiver, NetEvent event) {
        auto it = links.find(receiver);
        if (it == links.end()) return;
        Link& link = it->second;
        // The backlog counts even when the lag has run out. With a lag of 1, A waits in the first
        // round; in the second the lag is 0 but A is not released until routing is done, so B must
        // queue behind it or it would overtake A.
        if (link.stream_lag > 0 || !link.stream_backlog.empty()) {
            link.stream_backlog.push_back(std::move(event));
            return;
        }
        hand(receiver, std::move(event));
    }

    void release_streams() {
        for (auto& [peer, link] : links) {
            if (link.stream_lag > 0) continue;
            std::deque<NetEvent> backlog = std::exchange(link.stream_backlog, {});
            for (NetEvent& e : backlog) hand(peer, std::move(e));
        }
    }

    // Ends a guest's link; nothing of it moves any more but what is already in its inbox.
    void end_guest(PeerId guest, std::string_view guest_hears, std::string_view host_hears) {
        Link& link = links.at(guest);
        link.connected = false;
        // Dropping the receiver discards the commands still queued and lets later sends go
        // nowhere. The event sender stays until hand_over() has passed on the disconnection.
        link.commands = CommandReceiver{};
        // An empty reason means that the guest ended the link itself and is told nothing.
        if (!guest_hears.empty())
            hand(guest, NetEvent::PeerDisconnected{std::string(guest_hears), kHost});
        hand(kHost, NetEvent::PeerDisconnected{std::string(host_hears), guest});
    }

    // Held for the check and the hand-over together, as the host's guest task holds it.
    bool admits(PeerId from, const WireMsg& msg) {
        std::lock_guard lock(rules->mu);
        return rules->admits(from, msg);
    }

    void from_host(NetCommand cmd) {
        if (cmd.unreliable && (drop_datagrams || !cmd.msg.is<WireMsg::InputBatch>())) return;
        const bool closing = !cmd.unreliable && cmd.msg.is<WireMsg::Closing>();
        // end_guest() changes links but neither adds nor removes any, so it may run inside this
        // loop. The host's own link is skipped, as it is not a guest.
        for (auto& [peer, link] : links) {
            if (!is_connected_guest(peer) || (cmd.to && *cmd.to != peer)) continue;
            if (closing) {
                end_guest(peer, kHostClosedReason, kHostClosedGuestReason);
            } else if (cmd.unreliable) {
                // Datagrams bypass the stream backlog, so they can overtake reliable messages on a
                // lagging guest.
                hand(peer, NetEvent::Message{cmd.msg, kHost});
            } else {
                hand_on_stream(peer, NetEvent::Message{cmd.msg, kHost});
            }
        }
    }

    void from_guest(PeerId guest, NetCommand cmd) {
        // Comes before the admission check, so that a muted guest can still leave.
        if (!cmd.unreliable && cmd.msg.is<WireMsg::Closing>()) {
            end_guest(guest, {}, kGuestLeftReason);
            return;
        }
        if (cmd.unreliable && (drop_datagrams || !cmd.msg.is<WireMsg::InputBatch>())) return;
        if (!admits(guest, cmd.msg)) return;
        if (cmd.unreliable || relayed_to_guests(cmd.msg)) {
            for (auto& [peer, link] : links) {
                if (peer == guest || !is_connected_guest(peer)) continue;
                if (cmd.unreliable) {
                    hand(peer, NetEvent::Message{cmd.msg, kHost});
                } else {
                    hand_on_stream(peer, NetEvent::Message{cmd.msg, kHost});
                }
            }
        }
        // The host's copy goes last because it moves the message out, which the guests' copies
        // above still need.
        hand(kHost, NetEvent::Message{std::move(cmd.msg), guest});
    }

    void route_commands_of(PeerId peer) {
        for (;;) {
            Link& link = links.at(peer);
            // Tested again for each command, since a Closing ends the guest's own link in the
            // middle of its queue and what follows it must not be routed.
            if (!link.connected || link.held > 0) return;
            std::optional<NetCommand> cmd = link.commands.try_recv();
            if (!cmd) return;
            if (peer == kHost) {
                from_host(std::move(*cmd));
            } else {
                from_guest(peer, std::move(*cmd));
            }
        }
    }

    std::size_t hand_over() {
        std::size_t handed = 0;
        for (auto& [peer, link] : links) {
            if (link.held > 0) continue;
            handed += link.inbox.size();
            while (!link.inbox.empty()) {
                link.events.send(std::move(link.inbox.front()));
                link.inbox.pop_front();
            }
            // Once the last events are out, giving up the sender closes the handle's event queue.
            // A held peer gets here only after its hold.
            if (!link.connected) link.events = EventSender{};
        }
        return handed;
    }
};

// The host's handle shares these rules with the star, so a mute or binding made on the handle
// counts for the next command routed. The code is queued first, ahead of every connection event.
MemoryStar::MemoryStar() : state_(std::make_unique<State>()) {
    state_->open_link(kHost, state_->rules);
    state_->hand(kHost, NetEvent::HostCode{encode_friend_code(PublicKey{})});
}

// Defaulted here because State is complete only in this file, and destroying or replacing the
// pointer needs the whole type.
MemoryStar::~MemoryStar() = default;
MemoryStar::MemoryStar(MemoryStar&&) noexcept = default;
MemoryStar& MemoryStar::operator=(MemoryStar&&) noexcept = default;

PeerId MemoryStar::connect_guest() {
    State& s = *state_;
    // Only connected guests count; those that left make room.
    if (guests().size() >= kMaxGuests) misuse("more guests than the host admits");
    const PeerId peer =
        take_peer_id(s.next_peer, [&](PeerId id) { return s.is_connected_guest(id); });
    {
        // A fresh guest under a reused id starts without the old one's mute and player.
        std::lock_guard lock(s.rules->mu);
        s.rules->muted.erase(peer);
        s.rules->players.erase(peer);
    }
    // The guest's handle gets rules of its own, which routing does not consult.
    s.open_link(peer, std::make_shared<PeerRules>());
    s.hand(kHost, NetEvent::PeerConnected{peer});
    s.hand(peer, NetEvent::PeerConnected{kHost});
    return peer;
}

NetHandle MemoryStar::take_handle(PeerId peer) {
    auto it = state_->links.find(peer);
    if (it == state_->links.end() || !it->second.handle) misuse("no handle to take for that peer");
    NetHandle handle = std::move(*it->second.handle);
    // A moved-from optional still holds a value, so the reset is what makes a second call abort.
    it->second.handle.reset();
    return handle;
}

// All routing comes before any handing over, so a command arrives in the round that routes it,
// whichever peer has the lower id. The streams are released after routing, to keep new messages
// behind older ones. The counters drop last, so hold(peer, 3) covers three full rounds and the
// fourth moves.
std::size_t MemoryStar::deliver() {
    State& s = *state_;
    std::vector<PeerId> peers;
    for (const auto& [peer, link] : s.links) peers.push_back(peer);
    for (PeerId peer : peers) s.route_commands_of(peer);
    s.release_streams();
    const std::size_t handed = s.hand_over();
    for (auto& [peer, link] : s.links) {
        if (link.held > 0) --link.held;
        if (link.stream_lag > 0) --link.stream_lag;
    }
    return handed;
}

void MemoryStar::drop_datagrams(bool drop) {
    state_->drop_datagrams = drop;
}

// An unknown peer is ignored, and a count of 0 ends a hold.
void MemoryStar::hold(PeerId peer, unsigned rounds) {
    auto it = state_->links.find(peer);
    if (it != state_->links.end()) it->second.held = rounds;
}

void MemoryStar::lag_stream(PeerId guest, unsigned rounds) {
    auto it = state_->links.find(guest);
    if (it != state_->links.end() && guest != kHost) it->second.stream_lag = rounds;
}

void MemoryStar::cut(PeerId guest) {
    if (guest == kHost) misuse("cut takes a guest; the host is peer 0");
    State& s = *state_;
    if (!s.is_connected_guest(guest)) return;
    Link& link = s.links.at(guest);
    // Events that the guest has not been handed yet are lost as well, and the hold is lifted so
    // that the disconnection arrives in the next round.
    link.inbox.clear();
    link.stream_backlog.clear();
    link.held = 0;
    s.end_guest(guest, kHostLostReason, kGuestLostReason);
}

void MemoryStar::alter_once(PeerId receiver, Alteration change) {
    state_->alterations.emplace_back(receiver, std::move(change));
}

std::vector<PeerId> MemoryStar::guests() const {
    std::vector<PeerId> out;
    for (const auto& [peer, link] : state_->links) {
        if (state_->is_connected_guest(peer)) out.push_back(peer);
    }
    return out;
}

}  // namespace veltrock::net::testing
