// What the host keeps of its guests while one guest leaves and joins again and again, over the
// real endpoint on 127.0.0.1 with a relay started by the test.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "net/net.h"
#include "net/roles.h"
#include "net/tests/net_events.h"
#include "p2p/tests/test_support.h"

namespace veltrock::net::test {
namespace {

constexpr int kRejoins = 5;

// The host role, with the rules the game's mutes and bindings write, as the role itself sees them.
struct WatchedHost {
    explicit WatchedHost(const NetSettings& settings)
        : rules(std::make_shared<std::shared_ptr<PeerRules>>()),
          handle(start_net_role([settings, seen = rules](RoleIo io) {
              *seen = io.muted;
              return run_host(std::move(io), settings);
          })),
          log(handle) {}

    std::map<PeerId, PlayerId> players() {
        std::lock_guard lock((*rules)->mu);
        return (*rules)->players;
    }
    std::set<PeerId> muted() {
        std::lock_guard lock((*rules)->mu);
        return (*rules)->muted;
    }

    // Set on the network thread before the host's code is out.
    std::shared_ptr<std::shared_ptr<PeerRules>> rules;
    NetHandle handle;
    EventLog log;
};

// Joins with `name` and returns the peer id the host heard its Join from (0 when none came).
PeerId join(WatchedHost& host, NetHandle& guest, const std::string& name) {
    EventLog guest_log(guest);
    EXPECT_TRUE(guest_log.wait_for(
        [](const NetEvent& e) { return e == NetEvent(NetEvent::PeerConnected{0}); }));
    guest.send(WireMsg::Join{name, 9});
    PeerId peer = 0;
    EXPECT_TRUE(host.log.wait_for([&](const NetEvent& e) {
        const auto* m = e.get_if<NetEvent::Message>();
        const auto* j = m ? m->msg.get_if<WireMsg::Join>() : nullptr;
        if (!j || j->name != name || m->from == peer) return false;
        peer = m->from;
        return true;
    }));
    host.log.events.clear();
    return peer;
}

TEST(HostRecords, ALeavingGuestsMuteAndPlayerGoWithItWhileTheOthersStay) {
    p2p::test::TestRelay relay;
    NetSettings settings;
    settings.endpoint.relays = std::vector<p2p::RelayAddress>{relay.address()};
    settings.endpoint.loopback_only = true;
    settings.endpoint.lan_port_base = p2p::test::test_lan_base();

    WatchedHost host(settings);
    ASSERT_TRUE(host.log.wait_for([](const NetEvent& e) { return e.is<NetEvent::HostCode>(); }));
    const std::string code = host.log.all<NetEvent::HostCode>().front().code;
    host.log.events.clear();

    NetHandle stayer = join_net(code, settings);
    const PeerId stays = join(host, stayer, "stays");
    ASSERT_NE(stays, 0);
    host.handle.bind_player(stays, 1);

    for (int round = 0; round < kRejoins; ++round) {
        SCOPED_TRACE(round);
        NetHandle rejoiner = join_net(code, settings);
        const PeerId peer = join(host, rejoiner, "rejoins");
        ASSERT_NE(peer, 0);
        // As the game does for a player back by name: the new peer bound, and muted once marked.
        host.handle.bind_player(peer, 2);
        host.handle.mute(peer);
        rejoiner.release();
        ASSERT_TRUE(host.log.wait_for([&](const NetEvent& e) {
            return e == NetEvent(NetEvent::PeerDisconnected{std::string(kGuestLeftReason), peer});
        }));
        EXPECT_EQ(host.players(), (std::map<PeerId, PlayerId>{{stays, 1}}));
        EXPECT_TRUE(host.muted().empty());
    }
}

}  // namespace
}  // namespace veltrock::net::test
