// Several sessions of one game in one process, over the tests' in-memory star (MemoryStar): a
// host and its guests built as a started game builds them, each recording its local input from a
// script, with a stand-in for the network-event handling that the lockstep needs (inputs, input
// batches and state hashes). One round is one frame of every peer, then one delivery.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/session/session.h"
#include "net/tests/memory_star.h"
#include "sim/tests/harness.h"

namespace veltrock::session::testing {

// What the lockstep needs of a network event: Input and InputBatch are filed, StateHash is
// compared now or kept for its tick (one per tick and player, none past the horizon); everything
// else is ignored.
void hand_over(Session& session, const net::NetEvent& event);

class StarRig {
  public:
    // A host (player 0) and names.size() - 1 guests, on the playground, every peer's local input
    // taken from `script` (as a replay table) for the ticks [delay, ticks + delay).
    StarRig(std::vector<std::string> names, std::uint64_t delay, const sim::testing::Script& script,
            std::uint64_t ticks);

    net::testing::MemoryStar& star() { return star_; }
    Session& peer(std::uint8_t player) { return sessions_.at(player); }
    std::size_t size() const { return sessions_.size(); }

    // One frame of every peer in player order (hand over what arrived, record the local input
    // up to the current tick + the delay, step while it can, at most `max_steps`), then one
    // delivery. `after_step` sees each peer after each of its steps.
    void round(unsigned max_steps = 4);
    // Rounds until every peer has stepped `tick`, at most `max_rounds`; whether they got there.
    bool run_until(std::uint64_t tick, unsigned max_rounds);

    // Called after every step of any peer, with the peer's player id.
    std::function<void(std::uint8_t, const Session&)> after_step;

  private:
    net::testing::MemoryStar star_;
    std::vector<Session> sessions_;
    std::vector<LocalControls> controls_;
};

}  // namespace veltrock::session::testing
