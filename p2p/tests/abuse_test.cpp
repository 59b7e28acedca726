// The endpoint under hostile traffic on loopback: announce floods and handshake floods, each
// short and bounded.
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <random>

#include "p2p/endpoint.h"
#include "p2p/relay_protocol.h"
#include "p2p/tests/held_connections.h"
#include "p2p/tests/initial_flood.h"
#include "p2p/tests/relayed_flood.h"
#include "p2p/tests/test_support.h"
#include "tests/hang_bound.h"

namespace veltrock::p2p::test {
namespace {

using Udp = asio::ip::udp;
using veltrock::testing::eventually;

EndpointConfig lan_config(std::vector<std::string> alpns = {}) {
    EndpointConfig c;
    c.alpns = std::move(alpns);
    c.relays = std::vector<RelayAddress>{};
    c.loopback_only = true;
    c.lan_port_base = test_lan_base();
    return c;
}

class AbuseTest : public ::testing::Test {
  protected:
    IoPool pool;
    Endpoint bind(EndpointConfig c) { return run(pool.io, Endpoint::bind(std::move(c))); }
    EndpointStats stats(const Endpoint& e) { return run(pool.io, e.stats()); }
};

PublicKey random_key(std::mt19937_64& rng) {
    PublicKey k;
    for (auto& b : k) b = static_cast<std::uint8_t>(rng());
    return k;
}

// Probes `to` until it answers: everything sent before the answered probe has been read. (The
// flood may have filled the socket's buffer, so a probe can be lost too.)
void wait_until_read(Udp::socket& s, const Udp::endpoint& to, const PublicKey& key) {
    std::vector<std::uint8_t> buf(512);
    s.non_blocking(true);
    auto next_probe = std::chrono::steady_clock::now();
    const bool answered = eventually(
        [&] {
            if (std::chrono::steady_clock::now() >= next_probe) {
                std::error_code ec;
                s.send_to(asio::buffer(proto::encode(proto::Probe{key, PublicKey{}, 7})), to, 0, ec);
                next_probe += 50ms;
            }
            // Everything waiting, before the next sleep.
            for (;;) {
                Udp::endpoint from;
                std::error_code ec;
                auto n = s.receive_from(asio::buffer(buf), from, 0, ec);
                if (ec) return false;
                if (proto::decode_probe_ack({buf.data(), n})) return true;
            }
        },
        5s, 1ms);
    if (!answered) ADD_FAILURE() << "the endpoint never answered the probe";
}

TEST_F(AbuseTest, AnnounceFloodStaysBoundedAndKeepsTheProvenAddress) {
    auto host = bind(lan_config({kAlpn}));
    auto guest = bind(lan_config());
    auto held = std::make_shared<Held>();
    asio::co_spawn(pool.io, accept_all(host, held), asio::detached);
    ConnectOptions quick;
    quick.timeout = 3s;
    auto first = run(pool.io, guest.connect(host.public_key(), kAlpn, quick));
    first.close(0, "done");

    // Announces for keys nobody looks up, and for the host's key at a port where nothing answers.
    Udp::socket flood(pool.io, Udp::endpoint(asio::ip::address_v4::loopback(), 0));
    Udp::socket silent(pool.io, Udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const Udp::endpoint target(asio::ip::address_v4::loopback(), guest.port());
    std::mt19937_64 rng(44);
    for (int i = 0; i < 20000; ++i) {
        const bool real_key = i % 10 == 0;
        proto::LanAnnounce a{
            real_key ? host.public_key() : random_key(rng),
            real_key ? silent.local_endpoint().port() : std::uint16_t(40000 + i % 1000)};
        std::error_code ec;
        flood.send_to(asio::buffer(proto::encode(a)), target, 0, ec);
    }
    wait_until_read(flood, target, guest.public_key());

    EXPECT_LE(stats(guest).lan_entries, 64u);
    // The address the first connection proved still leads to the host.
    auto second = run(pool.io, guest.connect(host.public_key(), kAlpn, quick), 5s);
    EXPECT_EQ(second.peer_key(), host.public_key());
}

TEST_F(AbuseTest, AnnouncesNobodyAskedForAreNotKept) {
    auto guest = bind(lan_config());
    Udp::socket flood(pool.io, Udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const Udp::endpoint target(asio::ip::address_v4::loopback(), guest.port());
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200; ++i)
        flood.send_to(asio::buffer(proto::encode(proto::LanAnnounce{random_key(rng), 4000})),
                      target);
    wait_until_read(flood, target, guest.public_key());
    EXPECT_EQ(stats(guest).lan_entries, 0u);
}

// How long a flood runs before the genuine diallers come: long enough to take every slot it can.
constexpr std::chrono::milliseconds kFloodSettle{1500};

// Waits (bounded) until a flood sending `per_second` packets has sent what it sends in
// kFloodSettle, so that a slow machine gets the same flood, not a shorter one.
template <class Flood>
bool flood_settled(const Flood& flood, double per_second, std::chrono::milliseconds limit) {
    const auto wanted = static_cast<std::uint64_t>(per_second * kFloodSettle.count() / 1000.0);
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + limit;
    while (flood.sent() < wanted || std::chrono::steady_clock::now() - start < kFloodSettle) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(AbuseTest, GenuineConnectSucceedsWithinTwoSecondsUnderAnInitialReplayFlood) {
    auto host = bind(lan_config({kAlpn}));
    auto held = std::make_shared<Held>();
    asio::co_spawn(pool.io, accept_all(host, held), asio::detached);

    auto initials = capture_initials(pool.io, host.public_key(), 400);
    ASSERT_GE(initials.size(), 350u);
    InitialReplay replay(std::move(initials), host.port(), 400, 8s);
    ASSERT_TRUE(flood_settled(replay, 400, 8s));

    auto guest = bind(lan_config());
    ConnectOptions options;
    options.address = Udp::endpoint(asio::ip::address_v4::loopback(), host.port());
    options.timeout = 2s;
    auto start = std::chrono::steady_clock::now();
    auto c = run(pool.io, guest.connect(host.public_key(), kAlpn, options), 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(c.peer_key(), host.public_key());

    auto s = stats(host);
    EXPECT_GT(s.retries_sent, 0u);
    EXPECT_LE(s.half_open, 32u);
    EXPECT_TRUE(eventually([&] { return held->has(guest.public_key()); }, 2s));
}

EndpointConfig relay_config(const TestRelay& relay, std::vector<std::string> alpns = {}) {
    EndpointConfig c;
    c.alpns = std::move(alpns);
    c.relays = std::vector<RelayAddress>{relay.address()};
    c.loopback_only = true;
    c.lan_port_base = test_lan_base();
    c.test = std::make_shared<TestSwitches>();
    return c;
}

// All the keys one address may register send replayed Initials to the host through the relay: the
// host gives them a small share of its table, and genuine diallers, through the relay or direct,
// still get in while the flood runs.
TEST_F(AbuseTest, GenuineConnectsSucceedDuringARelayedInitialFlood) {
    TestRelay relay;
    auto host = bind(relay_config(relay, {kAlpn}));
    run(pool.io, host.relay_connected(), 5s);
    auto held = std::make_shared<Held>();
    asio::co_spawn(pool.io, accept_all(host, held), asio::detached);

    auto initials = capture_initials(pool.io, host.public_key(), 400);
    ASSERT_GE(initials.size(), 350u);
    auto flood = std::make_unique<RelayedInitialFlood>(
        std::move(initials), Udp::endpoint(asio::ip::address_v4::loopback(), relay.port()),
        host.public_key(), 32, 5000, 12s);
    ASSERT_GE(flood->registered(), 28u);
    ASSERT_TRUE(flood_settled(*flood, 5000, 12s));
    EXPECT_LE(stats(host).half_open, 66u);

    ConnectOptions options;
    options.timeout = 4s;
    auto relayed_config = relay_config(relay);
    relayed_config.test->block_direct = true;
    auto relayed_guest = bind(std::move(relayed_config));
    run(pool.io, relayed_guest.relay_connected(), 5s);
    auto relayed = run(pool.io, relayed_guest.connect(host.public_key(), kAlpn, options), 8s);
    EXPECT_TRUE(relayed.relayed());

    auto direct_guest = bind(relay_config(relay));
    options.address = Udp::endpoint(asio::ip::address_v4::loopback(), host.port());
    auto direct = run(pool.io, direct_guest.connect(host.public_key(), kAlpn, options), 8s);
    EXPECT_FALSE(direct.relayed());

    eventually(
        [&] { return held->has(relayed_guest.public_key()) && held->has(direct_guest.public_key()); },
        3s);
    EXPECT_TRUE(held->has(relayed_guest.public_key()));
    EXPECT_TRUE(held->has(direct_guest.public_key()));
    EXPECT_LE(stats(host).half_open, 66u);
    EXPECT_GT(flood->sent(), 5000u);

    // Once the flood stops, the attempts it left are freed well before a dialler would give up.
    flood.reset();
    eventually([&] { return stats(host).half_open == 0; }, 7s, 50ms);
    EXPECT_EQ(stats(host).half_open, 0u);
}

}  // namespace
}  // namespace veltrock::p2p::test
