// Several sessions of one game in one process, over the tests' in-memory star (MemoryStar): a
// host and its guests built as a started game builds them, each recording its local input from a
// script. One round is one frame of every running peer (deferred and drained network events
// through Session::handle_net_event, the local input, the steps, the stall watchdog), then one
// delivery, then 1/60 s on the session clock (a fake one the rig installs unless the test has).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/session/clock.h"
#include "client/session/session.h"
#include "client/session/tests/joiner_lobby.h"
#include "net/tests/memory_star.h"
#include "sim/tests/harness.h"

namespace veltrock::session::testing {

// Hands one network event to the session as a running game does (Session::handle_net_event).
void hand_over(Session& session, const net::NetEvent& event);

class StarRig {
  public:
    // A host (player 0) and names.size() - 1 guests, on the playground, every peer's local input
    // taken from `script` (as a replay table) for the ticks [delay, ticks + delay).
    StarRig(std::vector<std::string> names, std::uint64_t delay, const sim::testing::Script& script,
            std::uint64_t ticks);

    net::testing::MemoryStar& star() { return star_; }
    Session& peer(std::uint8_t player) { return *sessions_.at(player); }
    bool has(std::uint8_t player) const {
        return player < sessions_.size() && sessions_[player].has_value();
    }
    // Whether the peer still plays: it has a session that is neither over nor marked
    // disconnected (the menus would take over then).
    bool running(std::uint8_t player) const;
    // One past the highest player id with a session slot.
    std::size_t size() const { return sessions_.size(); }
    // The peer id of a player's connection (0 for the host).
    net::PeerId peer_id(std::uint8_t player) const { return peer_ids_.at(player); }

    // Ends the player's session, as the menus do (its network handle says goodbye).
    void drop(std::uint8_t player) { sessions_.at(player).reset(); }
    // Puts a session in as player `player`'s (replacing one there), its local input from the
    // script from `from` on.
    void add(Session session, net::PeerId peer, std::uint64_t from);

    // Connects a new guest that joins the running game as `name` (a JoinerLobby); its session
    // enters the rig as its player once the join state is in. Returns its peer id.
    net::PeerId join(const std::string& name);
    const JoinerLobby& lobby(net::PeerId peer) const { return *lobbies_.at(peer); }

    // One frame of every running peer in player order, at most `max_steps` steps each (a peer
    // catching up steps until it is within 2 ticks of its target, at most kCatchUpSteps), then
    // one delivery and 1/60 s. `before_round` runs first. `after_step` sees each peer after each
    // of its steps.
    void round(unsigned max_steps = 4);
    // Rounds until every running peer has stepped `tick`, at most `max_rounds`; whether they got
    // there.
    bool run_until(std::uint64_t tick, unsigned max_rounds);

    // Called after every step of any peer, with the peer's player id; may change the session
    // (the same way on every peer, to stay in step).
    std::function<void(std::uint8_t, Session&)> after_step;
    std::function<void()> before_round;
    // Players whose game thread gets no time: their frames are skipped (nothing drained, nothing
    // stepped) while the network goes on moving what the others send.
    std::set<std::uint8_t> starved;

    // The most steps a catching-up peer takes in one round (the session tick's stand-in).
    static constexpr unsigned kCatchUpSteps = 2000;

  private:
    void frame(std::uint8_t player, unsigned max_steps);
    void catch_up(std::uint8_t player);
    void poll_lobbies();

    std::optional<clock::FakeClock> clock_;
    net::testing::MemoryStar star_;
    sim::testing::Script script_;
    std::uint64_t ticks_ = 0;
    std::vector<std::optional<Session>> sessions_;
    std::vector<net::PeerId> peer_ids_;
    std::vector<LocalControls> controls_;
    std::map<net::PeerId, std::unique_ptr<JoinerLobby>> lobbies_;
    std::map<net::PeerId, bool> lobby_done_;
};

// State hashes by player and then by tick, as a star test records them after each step.
using PeerHashes = std::map<std::uint8_t, std::map<std::uint64_t, std::uint64_t>>;

// Every peer's hash equals the host's (player 0's) at each tick that both hashed, and each peer
// hashed at least one tick the host did; a gtest failure names the player and the tick of each
// that does not.
void expect_hashes_match_host(const PeerHashes& hashes);
// Every running guest's player-event log equals the host's.
void expect_logs_match_host(StarRig& rig);

}  // namespace veltrock::session::testing
