// Relayed connections that move to a direct path when it opens, and back when it closes.
#include <gtest/gtest.h>

#include "p2p/endpoint.h"
#include "p2p/tests/play_support.h"
#include "p2p/tests/test_support.h"

namespace veltrock::p2p::test {
namespace {

EndpointConfig relayed_config(const TestRelay& relay, std::vector<std::string> alpns = {}) {
    EndpointConfig c;
    c.alpns = std::move(alpns);
    c.relays = std::vector<RelayAddress>{relay.address()};
    c.loopback_only = true;
    c.lan_port_base = test_lan_base();
    c.test = std::make_shared<TestSwitches>();
    c.test->block_direct = true;
    return c;
}

TEST(PathUpgrade, RelayedConnectionMovesToTheDirectPathAndBackUnderTraffic) {
    IoPool pool;
    TestRelay relay;
    auto hc = relayed_config(relay, {kAlpn});
    auto gc = relayed_config(relay);
    auto host_switches = hc.test;
    auto guest_switches = gc.test;
    auto host = run(pool.io, Endpoint::bind(std::move(hc)));
    auto guest = run(pool.io, Endpoint::bind(std::move(gc)));
    run(pool.io, host.relay_connected());
    run(pool.io, guest.relay_connected());

    auto server = spawn(pool.io, accept_one(host));
    auto client = run(pool.io, guest.connect(host.public_key(), kAlpn));
    auto accepted = get(server);
    play_through_path_changes(pool.io, client, accepted, [&](bool blocked) {
        host_switches->block_direct = blocked;
        guest_switches->block_direct = blocked;
    });
}

// A path that never opens keeps the connection on the relay, and its probing stays bounded.
TEST(PathUpgrade, BlockedPathStaysRelayed) {
    IoPool pool;
    TestRelay relay;
    auto host = run(pool.io, Endpoint::bind(relayed_config(relay, {kAlpn})));
    auto guest = run(pool.io, Endpoint::bind(relayed_config(relay)));
    run(pool.io, host.relay_connected());
    run(pool.io, guest.relay_connected());
    auto server = spawn(pool.io, accept_one(host));
    auto client = run(pool.io, guest.connect(host.public_key(), kAlpn));
    auto accepted = get(server);
    // Two upgrade tries pass without a move.
    EXPECT_FALSE(wait_for([&] { return !client.relayed() || !accepted.relayed(); }, 3s));
    EXPECT_TRUE(client.send_datagram(bytes("still here")));
    EXPECT_EQ(run(pool.io, accepted.read_datagram(), 5s), bytes("still here"));
}

}  // namespace
}  // namespace veltrock::p2p::test
