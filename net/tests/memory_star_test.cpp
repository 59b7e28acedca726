// The in-process star: connection events, endings with the roles' reasons, the switches, the
// loopback use, and the threadless handle underneath. Its routing is the relay table's.
#include "net/tests/memory_star.h"

#include <gtest/gtest.h>

#include <array>

#include "net/net.h"

namespace veltrock::net::test {
namespace {

using testing::MemoryStar;

NetEvent message(WireMsg msg, PeerId from) {
    return NetEvent::Message{std::move(msg), from};
}
NetEvent disconnected(std::string_view reason, PeerId peer) {
    return NetEvent::PeerDisconnected{std::string(reason), peer};
}

// A star with a host and `guests` guests whose connection events are drained already.
struct Rig {
    // Guests get the ids 1, 2, 3, ... in a fresh star, so the index in `h` is the peer id. Each
    // guest is bound to the player of its own number, which lets the host's rules admit the inputs
    // the tests send for it.
    explicit Rig(int guests) {
        h.push_back(star.take_handle(0));
        for (int i = 0; i < guests; ++i) h.push_back(star.take_handle(star.connect_guest()));
        // Moves the host code and the connection events, so that the drains below leave nothing
        // for a test's first round.
        star.deliver();
        for (NetHandle& handle : h) handle.drain();
        for (PeerId g = 1; g < h.size(); ++g) h[0].bind_player(g, g);
    }
    // One round, then what each peer received in it.
    std::vector<std::vector<NetEvent>> round() {
        // Every handle is drained, so a result holds what came in this round and nothing left over
        // from an earlier one.
        star.deliver();
        std::vector<std::vector<NetEvent>> out;
        for (NetHandle& handle : h) out.push_back(handle.drain());
        return out;
    }
    // Declared before the handles, so it is destroyed after them.
    MemoryStar star;
    std::vector<NetHandle> h;
};

TEST(MemoryStar, ConnectionEventsComeWithTheNextRound) {
    MemoryStar star;
    NetHandle host = star.take_handle(0);
    EXPECT_EQ(star.connect_guest(), 1);
    EXPECT_EQ(star.connect_guest(), 2);
    NetHandle g1 = star.take_handle(1);
    NetHandle g2 = star.take_handle(2);
    // Connecting only fills the star's inboxes; the handles see nothing before a round.
    EXPECT_TRUE(host.drain().empty());
    // Three events for the host, its code and two guests, and one for each guest.
    EXPECT_EQ(star.deliver(), 5u);
    const std::vector<NetEvent> host_events = host.drain();
    ASSERT_EQ(host_events.size(), 3u);
    EXPECT_TRUE(host_events[0].is<NetEvent::HostCode>());
    EXPECT_EQ(host_events[0].get_if<NetEvent::HostCode>()->code.size(), 52u);
    EXPECT_EQ(host_events[1], NetEvent(NetEvent::PeerConnected{1}));
    EXPECT_EQ(host_events[2], NetEvent(NetEvent::PeerConnected{2}));
    EXPECT_EQ(g1.drain(), std::vector<NetEvent>{NetEvent::PeerConnected{0}});
    EXPECT_EQ(g2.drain(), std::vector<NetEvent>{NetEvent::PeerConnected{0}});
    EXPECT_EQ(star.deliver(), 0u);

    // Ids count on past a guest that left, as the host role's do.
    g1.release();
    // The release only queued a Closing; this round turns it into the host's disconnection event.
    star.deliver();
    EXPECT_EQ(host.drain(), std::vector<NetEvent>{disconnected(kGuestLeftReason, 1)});
    // Id 1 is free again, yet the count goes on to 3.
    EXPECT_EQ(star.connect_guest(), 3);
    EXPECT_EQ(star.guests(), (std::vector<PeerId>{2, 3}));
}

TEST(MemoryStar, ReliableMessagesKeepTheirOrder) {
    Rig rig(2);
    for (std::uint64_t n = 0; n < 30; ++n) rig.h[0].send(WireMsg::Ping{n});
    for (std::uint64_t n = 0; n < 30; ++n) rig.h[1].send(WireMsg::Input{n, 1, {}});
    auto got = rig.round();
    // The host's commands are routed first, as peer 0 comes first in id order, so guest 2 has all
    // 30 pings ahead of the 30 relayed inputs, within one round.
    ASSERT_EQ(got[2].size(), 60u);
    for (std::uint64_t n = 0; n < 30; ++n) {
        EXPECT_EQ(got[2][n], message(WireMsg::Ping{n}, 0));
        EXPECT_EQ(got[2][30 + n], message(WireMsg::Input{n, 1, {}}, 0));
        // The host sees the guest's own id as the sender, while the other guest sees 0.
        EXPECT_EQ(got[0][n], message(WireMsg::Input{n, 1, {}}, 1));
    }
}

// One way to end guest 1's link. `act` stops short of the round that delivers the ending, and the
// two lists are all that each side may receive in that round.
struct Ending {
    std::string name;
    std::function<void(Rig&)> act;
    std::vector<NetEvent> host_hears;
    std::vector<NetEvent> guest1_hears;
};

// Each ends guest 1's link; guest 2 stays served, and guest 1 hears nothing further.
TEST(MemoryStar, EndingsUseTheRolesReasons) {
    const std::vector<Ending> endings = {
        {"guest leaves", [](Rig& r) { r.h[1].release(); }, {disconnected(kGuestLeftReason, 1)}, {}},
        {"muted guest leaves",
         [](Rig& r) {
             // The mute swallows the Pong but not the Closing, as leaving is handled before
             // admission.
             r.h[0].mute(1);
             r.h[1].send(WireMsg::Pong{1});
             r.h[1].send(WireMsg::Closing{});
         },
         {disconnected(kGuestLeftReason, 1)},
         {}},
        {"host closes one guest",
         [](Rig& r) {
             // Both commands are routed in one round and in order, so the guest still gets the
             // Ping before it hears the end.
             r.h[0].send_to(1, WireMsg::Ping{1});
             r.h[0].send_to(1, WireMsg::Closing{});
         },
         {disconnected(kHostClosedGuestReason, 1)},
         {message(WireMsg::Ping{1}, 0), disconnected(kHostClosedReason, 0)}},
        {"connection cut, what was on its way lost",
         [](Rig& r) {
             // Neither message has been routed when the cut comes. The Pong goes with the guest's
             // command queue, and the Ping finds no connected guest when its turn comes.
             r.h[0].send_to(1, WireMsg::Ping{1});
             r.h[1].send(WireMsg::Pong{1});
             r.star.cut(1);
         },
         {disconnected(kGuestLostReason, 1)},
         {disconnected(kHostLostReason, 0)}},
        {"cut while held",
         [](Rig& r) {
             // The round moves the Ping into the held guest's inbox, where the cut discards it.
             // The cut also lifts the hold, so the guest hears of it in the next round instead of
             // after the four still left.
             r.star.hold(1, 5);
             r.h[0].send_to(1, WireMsg::Ping{1});
             r.star.deliver();
             r.star.cut(1);
         },
         {disconnected(kGuestLostReason, 1)},
         {disconnected(kHostLostReason, 0)}},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.name);
        // A fresh star for each ending, as the last one left guest 1 gone.
        Rig rig(2);
        e.act(rig);
        auto got = rig.round();
        EXPECT_EQ(got[0], e.host_hears);
        EXPECT_EQ(got[1], e.guest1_hears);
        EXPECT_EQ(rig.star.guests(), std::vector<PeerId>{2});

        // Gone for good: its sends are dropped, nothing reaches it, the other guest is served.
        rig.h[1].send(WireMsg::Input{1, 1, {}});  // released or cut: goes nowhere
        // Sent without a receiver, so it would reach guest 1 too if its link still counted as
        // connected.
        rig.h[0].send(WireMsg::Ping{2});
        got = rig.round();
        EXPECT_TRUE(got[0].empty());
        EXPECT_TRUE(got[1].empty());
        EXPECT_EQ(got[2], std::vector<NetEvent>{message(WireMsg::Ping{2}, 0)});
        rig.star.cut(1);  // already gone: nothing
        // Zero shows that the second cut queued no further disconnection for the host either.
        EXPECT_EQ(rig.star.deliver(), 0u);
    }
}

TEST(MemoryStar, HostLeavingClosesEveryGuest) {
    Rig rig(3);
    rig.h[0].send(WireMsg::Ping{4});
    // The Closing that the release sends names no receiver, so it ends every guest's link. It
    // stands behind the Ping in the same queue, so the Ping arrives first.
    rig.h[0].release();
    auto got = rig.round();
    for (PeerId g = 1; g <= 3; ++g) {
        EXPECT_EQ(got[g], (std::vector<NetEvent>{message(WireMsg::Ping{4}, 0),
                                                 disconnected(kHostClosedReason, 0)}));
    }
    EXPECT_TRUE(rig.star.guests().empty());
}

TEST(MemoryStar, DroppedDatagramsAreLostWhileReliableOnesGo) {
    Rig rig(2);
    // InputBatch is the one kind that arrives as a datagram at all, so its absence below is due to
    // the switch.
    const WireMsg batch = WireMsg::InputBatch{1, 9, {}};
    rig.star.drop_datagrams(true);
    NetHandle::send_unreliable(rig.h[1].commands(), batch);
    rig.h[1].send(WireMsg::Input{9, 1, {}});
    auto got = rig.round();
    EXPECT_EQ(got[0], std::vector<NetEvent>{message(WireMsg::Input{9, 1, {}}, 1)});
    EXPECT_EQ(got[2], std::vector<NetEvent>{message(WireMsg::Input{9, 1, {}}, 0)});

    rig.star.drop_datagrams(false);
    // The same batch again: the earlier one was thrown away when it was routed, not kept, so just
    // one arrives now.
    NetHandle::send_unreliable(rig.h[1].commands(), batch);
    got = rig.round();
    EXPECT_EQ(got[0], std::vector<NetEvent>{message(batch, 1)});
    EXPECT_EQ(got[2], std::vector<NetEvent>{message(batch, 0)});
}

TEST(MemoryStar, HeldPeerNeitherSendsNorHearsForItsRounds) {
    Rig rig(2);
    // The count falls after each round, 3 to 0 over the loop, so the fourth round is the first to
    // move anything for guest 1.
    rig.star.hold(1, 3);
    rig.h[1].send(WireMsg::Input{1, 1, {}});
    for (int round = 0; round < 3; ++round) {
        // Each Ping is routed into guest 1's inbox in its own round and waits there, which gives
        // the order checked after the hold.
        rig.h[0].send(WireMsg::Ping{static_cast<std::uint64_t>(round)});
        auto got = rig.round();
        EXPECT_TRUE(got[0].empty());
        EXPECT_TRUE(got[1].empty());
        EXPECT_EQ(got[2].size(), 1u);  // the others go on meanwhile
    }
    auto got = rig.round();
    // The input stayed in the guest's command queue throughout, so the host and guest 2 both get
    // it only now.
    EXPECT_EQ(got[0], std::vector<NetEvent>{message(WireMsg::Input{1, 1, {}}, 1)});
    EXPECT_EQ(got[1],
              (std::vector<NetEvent>{message(WireMsg::Ping{0}, 0), message(WireMsg::Ping{1}, 0),
                                     message(WireMsg::Ping{2}, 0)}));
    EXPECT_EQ(got[2], std::vector<NetEvent>{message(WireMsg::Input{1, 1, {}}, 0)});

    // A held host: the guests' relay to each other goes on, the host's game waits.
    rig.star.hold(0, 1);
    rig.h[2].send(WireMsg::StateHash{60, 2, 7});
    got = rig.round();
    EXPECT_TRUE(got[0].empty());
    EXPECT_EQ(got[1], std::vector<NetEvent>{message(WireMsg::StateHash{60, 2, 7}, 0)});
    EXPECT_EQ(rig.round()[0], std::vector<NetEvent>{message(WireMsg::StateHash{60, 2, 7}, 2)});
}

TEST(MemoryStar, AlterationChangesOneMessageForOneReceiver) {
    Rig rig(3);
    rig.star.alter_once(2, [](WireMsg& m) {
        auto* hash = m.get_if<WireMsg::StateHash>();
        // Declining leaves the alteration waiting, so the Input ahead of the hash does not use it
        // up.
        if (!hash) return false;
        // Flips the lowest bit: 100 becomes 101, which the check for guest 2 expects.
        hash->hash ^= 1;
        return true;
    });
    rig.h[1].send(WireMsg::Input{60, 1, {}});  // not accepted: passes unchanged
    rig.h[1].send(WireMsg::StateHash{60, 1, 100});
    // Arrives as 200 at guest 2, since the alteration was spent on the first hash.
    rig.h[1].send(WireMsg::StateHash{120, 1, 200});
    auto got = rig.round();
    EXPECT_EQ(got[2], (std::vector<NetEvent>{message(WireMsg::Input{60, 1, {}}, 0),
                                             message(WireMsg::StateHash{60, 1, 101}, 0),
                                             message(WireMsg::StateHash{120, 1, 200}, 0)}));
    // Index 1 is the first hash, behind the Input. Guest 3 and the host have copies of their own,
    // so both still read 100.
    EXPECT_EQ(got[3][1], message(WireMsg::StateHash{60, 1, 100}, 0));
    EXPECT_EQ(got[0][1], message(WireMsg::StateHash{60, 1, 100}, 1));
}

TEST(MemoryStar, HostWithoutGuestsIsALoopbackHandle) {
    NetHandle loopback;
    {
        MemoryStar star;
        loopback = star.take_handle(0);
        // Binding a peer that does not exist is allowed; it only writes an entry into the rules.
        loopback.bind_player(1, 1);
        loopback.send(WireMsg::Input{1, 0, {}});
        NetHandle::send_unreliable(loopback.commands(), WireMsg::InputBatch{0, 1, {}});
        // The two commands are taken from the queue and find no guest, so they add nothing to the
        // count of events.
        EXPECT_EQ(star.deliver(), 1u);  // its code only
        EXPECT_TRUE(loopback.drain()[0].is<NetEvent::HostCode>());
        EXPECT_EQ(star.deliver(), 0u);
    }
    // Outliving its star: sends go nowhere, drains stay empty, the release is immediate.
    loopback.send(WireMsg::Ping{1});
    EXPECT_TRUE(loopback.drain().empty());
    loopback.release();
    EXPECT_FALSE(loopback);
}

TEST(ThreadlessHandle, IsTheGamesHandleOverTheCallersQueues) {
    // The test keeps the ends that the star otherwise holds: `commands` reads what the handle
    // sends, and `events` feeds its drain.
    auto [commands_tx, commands] = make_queue<NetCommand>();
    auto [events, events_rx] = make_queue<NetEvent>();
    auto rules = std::make_shared<PeerRules>();
    NetHandle h = NetHandle::over_queues(std::move(commands_tx), std::move(events_rx), rules);

    h.send(WireMsg::Ping{1});
    h.send_to(2, WireMsg::Pong{2});
    NetHandle::send_unreliable(h.commands(), WireMsg::InputBatch{0, 3, {}});
    // Muting and binding write straight into the shared rules and queue no command, which is why
    // only four commands are counted below.
    h.mute(4);
    h.bind_player(2, 7);
    events.send(NetEvent::PeerConnected{2});
    events.send(NetEvent::Message{WireMsg::Pong{5}, 2});
    EXPECT_EQ(h.drain(), (std::vector<NetEvent>{NetEvent::PeerConnected{2},
                                                NetEvent::Message{WireMsg::Pong{5}, 2}}));
    // A drain takes everything that waits, so a second one finds nothing.
    EXPECT_TRUE(h.drain().empty());
    {
        std::lock_guard lock(rules->mu);
        EXPECT_EQ(rules->muted, std::set<PeerId>{4});
        EXPECT_EQ(rules->players, (std::map<PeerId, PlayerId>{{2, 7}}));
    }

    // The release says goodbye and lets go at once: nothing waits on a thread.
    h.release();
    const std::vector<NetCommand> sent = commands.drain();
    // Three sends and the Closing that the release adds at the end, in the order they were made.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].msg, WireMsg(WireMsg::Ping{1}));
    // A plain send names no receiver, unlike send_to, whose peer is checked next.
    EXPECT_FALSE(sent[0].to);
    EXPECT_EQ(sent[1].to, std::optional<PeerId>{2});
    EXPECT_TRUE(sent[2].unreliable);
    EXPECT_EQ(sent[3].msg, WireMsg(WireMsg::Closing{}));
    EXPECT_FALSE(sent[3].unreliable);
    // Both queues are closed because the handle gave up its ends, the sender of commands and the
    // receiver of events.
    EXPECT_TRUE(commands.closed());
    EXPECT_TRUE(events.closed());
}

}  // namespace
}  // namespace veltrock::net::test
