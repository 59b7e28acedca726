/*
 * Plays several sessions against each other in one process, over an in-memory star and a fake
 * clock. Sessions enter through the constructor, or through a lobby that later rounds poll until
 * it yields one, and each gets its inputs from the script as a replay table. A round runs one
 * frame for each running player that isn't starved, then delivers the messages and advances the
 * clock; run_until repeats rounds up to a tick. The checks at the end compare the guests' hashes
 * and event logs with player 0's.
 */
#include "client/session/tests/star_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "net/version.h"

namespace veltrock::session::testing {

namespace {

constexpr std::chrono::nanoseconds kFrame{16'666'667};

}  // namespace

void hand_over(Session& s, const net::NetEvent& event) { s.handle_net_event(event); }

StarRig::StarRig(std::vector<std::string> names, std::uint64_t delay,
                 const sim::testing::Script& script, std::uint64_t ticks)
    : script_(script), ticks_(ticks) {
    // A fake clock that the test has already set up is kept and shared; the rig makes its own only
    // when there is none.
    if (!clock::is_fake()) clock_.emplace();
    std::vector<net::PeerId> guests;
    // Player 0 is the host at peer 0, so connections start with the second name and player n is
    // found at guests[n - 1].
    for (std::size_t i = 1; i < names.size(); ++i) guests.push_back(star_.connect_guest());
    for (std::size_t player = 0; player < names.size(); ++player) {
        const net::PeerId peer = player == 0 ? 0 : guests[player - 1];
        const auto id = static_cast<std::uint8_t>(player);
        add(Session::create(star_.take_handle(peer), id, names, delay,
                            id == 0 ? guests : std::vector<net::PeerId>{}),
            peer, delay);
    }
}

// Puts the session in the slot of its player id, replacing one already there. The table runs past
// the last tick by the input delay: with 100 ticks, a delay of 2 and a start at 2, it holds ticks
// 2 to 101.
void StarRig::add(Session s, net::PeerId peer, std::uint64_t from) {
    const std::uint8_t id = s.local_player;
    std::map<std::uint64_t, TickInput> table;
    for (std::uint64_t t = from; t < ticks_ + s.input_delay; ++t) table[t] = script_.input(id, t);
    s.replay = std::move(table);
    if (sessions_.size() <= id) {
        sessions_.resize(std::size_t{id} + 1);
        peer_ids_.resize(std::size_t{id} + 1);
        controls_.resize(std::size_t{id} + 1);
    }
    sessions_[id].reset();
    sessions_[id].emplace(std::move(s));
    peer_ids_[id] = peer;
}

bool StarRig::running(std::uint8_t player) const {
    if (!has(player)) return false;
    const Session& s = *sessions_[player];
    return !s.game_over && !s.marked_disconnected;
}

void StarRig::frame(std::uint8_t player, unsigned max_steps) {
    Session& s = *sessions_[player];
    // The list is moved out first, so an event deferred again while these are handled waits for
    // the next frame and can't disturb the loop. Older events go before newly drained ones.
    std::vector<net::NetEvent> deferred = std::move(s.deferred);
    s.deferred.clear();
    for (net::NetEvent& e : deferred) s.handle_net_event(std::move(e));
    if (s.net) {
        for (net::NetEvent& e : s.net->drain()) s.handle_net_event(std::move(e));
    }
    if (s.catching_up) {
        catch_up(player);
        return;
    }
    // Filed before stepping, since with a delay of 0 the first step of this frame already needs
    // it.
    s.record_local_input(s.current_tick() + s.input_delay, controls_[player]);
    for (unsigned n = 0; n < max_steps && s.step(); ++n) {
        // The session has already advanced here, so its current tick is the one after the tick
        // just stepped.
        if (after_step) after_step(player, s);
    }
    s.drop_stalled_players();
}

void StarRig::catch_up(std::uint8_t player) {
    Session& s = *sessions_[player];
    // The sum saturates, so a very large target can't wrap round to a small tick.
    s.record_local_input(saturating_add(s.catch_up_target(), s.input_delay), controls_[player]);
    for (unsigned n = 0; n < kCatchUpSteps; ++n) {
        // The target is read afresh on each pass. At a target of 100 this ends at tick 98; a
        // refused step or a spent step budget leaves catching_up set for the next frame.
        if (s.current_tick() + 2 >= s.catch_up_target()) {
            s.catching_up = false;
            return;
        }
        if (!s.step()) return;
        if (after_step) after_step(player, s);
    }
}

// Only opens the lobby. The player has no session until poll_lobbies gets one from it in a later
// round.
net::PeerId StarRig::join(const std::string& name) {
    const net::PeerId peer = star_.connect_guest();
    lobbies_[peer] = std::make_unique<JoinerLobby>(star_.take_handle(peer), name, net::GAME_VERSION,
                                                   JoinerPump::Later);
    lobby_done_[peer] = false;
    return peer;
}

void StarRig::poll_lobbies() {
    for (auto& [peer, lobby] : lobbies_) {
        if (lobby_done_[peer]) continue;
        std::optional<Session> s = lobby->poll();
        if (!s) continue;
        lobby_done_[peer] = true;
        // Read before the call, because the order in which arguments are evaluated isn't fixed and
        // the session is moved from in the same list.
        const std::uint64_t from = s->next_local_tick;
        add(std::move(*s), peer, from);
    }
}

void StarRig::round(unsigned max_steps) {
    if (before_round) before_round();
    // Polled before the frames, so a joiner whose session is ready plays in this same round.
    // Delivery waits until all frames have run, so what one player sends can't reach another
    // within the round, whatever their order.
    poll_lobbies();
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
        const auto player = static_cast<std::uint8_t>(i);
        if (running(player) && !starved.contains(player)) frame(player, max_steps);
    }
    star_.deliver();
    clock::advance(kFrame);
}

bool StarRig::run_until(std::uint64_t tick, unsigned max_rounds) {
    for (unsigned r = 0; r < max_rounds; ++r) {
        bool done = true;
        for (std::size_t i = 0; i < sessions_.size(); ++i) {
            const auto player = static_cast<std::uint8_t>(i);
            // Players whose game is over or who were marked disconnected aren't waited for.
            if (running(player) && sessions_[i]->current_tick() < tick) done = false;
        }
        if (done) return true;
        round();
    }
    return false;
}

// Only ticks hashed on both sides are compared, as a peer may have started later. Player 0 must be
// in the map, or at() throws.
void expect_hashes_match_host(const PeerHashes& hashes) {
    const auto& host = hashes.at(0);
    for (const auto& [p, mine] : hashes) {
        std::size_t shared = 0;
        for (const auto& [t, h] : mine) {
            if (const auto it = host.find(t); it != host.end()) {
                EXPECT_EQ(h, it->second) << "player " << int(p) << " tick " << t;
                ++shared;
            }
        }
        // A peer that hashed no tick the host did was compared with nothing.
        EXPECT_GT(shared, 0u) << "player " << int(p) << " hashed no tick the host did";
    }
}

void expect_logs_match_host(StarRig& rig) {
    for (std::uint8_t p = 1; p < rig.size(); ++p) {
        if (rig.running(p)) {
            EXPECT_EQ(rig.peer(p).events, rig.peer(0).events) << int(p);
        }
    }
}

}  // namespace veltrock::session::testing
