// An in-process stand-in for the network roles, for tests: a host (peer 0) and guests (peers 1, 2,
// 3, ...) whose handles are threadless, with traffic moving only when the test calls deliver().
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/net.h"

namespace veltrock::net::testing {

// Routes between the handles as the host and guest roles do, one round per deliver():
// - host reliable: to every connected guest, or only `to`; guests get it from peer 0.
// - guest reliable (`to` ignored): to the host's game from the guest's id, if the host handle's
//   PeerRules::admits it (mute, player binding); Input and StateHash then also to every other
//   guest, from peer 0. Closing is never handed on: it ends the link (see the reasons below).
// - datagrams: only InputBatch arrives anywhere (other kinds vanish), with the same admission;
//   a guest's batch reaches the host's game and the other guests. No size limit applies.
// - Disconnections use the roles' reason texts (net.h): a guest's Closing gives the host
//   kGuestLeftReason; the host's Closing to a guest gives that guest kHostClosedReason and the host
//   kHostClosedGuestReason; cut() gives kGuestLostReason and kHostLostReason. A gone peer's
//   commands are dropped and nothing more reaches it.
//
// The host's handle starts with HostCode, as the real host's does. Releasing a handle queues
// Closing and returns at once; its Closing moves in the next round like any command. A host
// handle taken from a star without guests is the loopback handle: it sends to nobody.
//
// Single-threaded: call everything from one thread. Handles may outlive the star (their sends
// are then dropped, their drains empty). Move-only.
class MemoryStar {
  public:
    // Changes one message for one receiver; returns false to leave this message alone.
    using Alteration = std::function<bool(WireMsg&)>;

    MemoryStar();
    ~MemoryStar();
    MemoryStar(MemoryStar&&) noexcept;
    MemoryStar& operator=(MemoryStar&&) noexcept;
    MemoryStar(const MemoryStar&) = delete;
    MemoryStar& operator=(const MemoryStar&) = delete;

    // Connects a new guest and returns its peer id (1, 2, 3, ... as the host role counts). The
    // next round tells the host PeerConnected{id} and the guest PeerConnected{0}, before anything
    // else between them. At most 11 guests at once (aborts beyond).
    PeerId connect_guest();

    // The handle of peer `peer` (0 = host), handed out once; aborts for an unknown peer or a
    // second call.
    NetHandle take_handle(PeerId peer);

    // One round: every connected peer not held, in id order, has its queued commands routed;
    // then every peer not held is handed what reached it, in order. Returns how many events were
    // handed over (0: nothing moved).
    std::size_t deliver();

    // While set, every datagram is lost.
    void drop_datagrams(bool drop);
    // For the next `rounds` rounds, the peer's commands stay queued and what reaches it waits;
    // afterwards both move in order. A second call replaces the count.
    void hold(PeerId peer, unsigned rounds);
    // For the next `rounds` rounds, what reaches the guest on the stream (the host's reliable
    // messages and those it passes on) waits while datagrams still arrive; afterwards it follows
    // in order. The connection's end is not held. A second call replaces the count.
    void lag_stream(PeerId guest, unsigned rounds);
    // The guest's connection is lost now: both ends hear it in the next round, and whatever was
    // still on its way between them is lost. Nothing for a peer already gone; aborts for 0.
    void cut(PeerId guest);
    // The next message that reaches `receiver` and that `change` accepts (returns true for) is
    // changed in `receiver`'s copy only; then the alteration is spent. Several wait in order.
    void alter_once(PeerId receiver, Alteration change);

    // The guests connected now (not left, cut or closed), in id order.
    std::vector<PeerId> guests() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace veltrock::net::testing
