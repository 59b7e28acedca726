#include "p2p/endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <numeric>

#include "p2p/endpoint_impl.h"
#include "p2p/tests/log_capture.h"
#include "p2p/tests/test_support.h"
#include "p2p/tuning.h"
#include "tests/hang_bound.h"

namespace veltrock::p2p::test {
namespace {

EndpointConfig config_with(std::vector<RelayAddress> relays, std::vector<std::string> alpns = {}) {
    EndpointConfig c;
    c.alpns = std::move(alpns);
    c.relays = std::move(relays);
    c.loopback_only = true;
    c.lan_port_base = test_lan_base();
    c.test = std::make_shared<TestSwitches>();
    return c;
}

struct Pair {
    Connection client;
    Connection server;
};

Pair connect_pair(IoPool& pool, Endpoint& acceptor, Endpoint& dialler,
                  ConnectOptions options = {}) {
    auto server = spawn(pool.io, accept_one(acceptor));
    auto client = run(pool.io, dialler.connect(acceptor.public_key(), kAlpn, options));
    return Pair{std::move(client), get(server)};
}

// Datagrams may be lost; on loopback they are not, but a few tries keep the test honest.
asio::awaitable<std::vector<std::uint8_t>> datagram_through(Connection& from, Connection& to,
                                                            std::vector<std::uint8_t> payload) {
    using namespace asio::experimental::awaitable_operators;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!from.send_datagram(payload)) throw Error("datagram refused");
        asio::steady_timer t(co_await asio::this_coro::executor, 1s);
        auto r = co_await (to.read_datagram() || t.async_wait(asio::use_awaitable));
        if (r.index() == 0) co_return std::get<0>(std::move(r));
    }
    throw Error("datagram never arrived");
}

asio::awaitable<std::vector<std::uint8_t>> read_n(Stream& s, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    auto status = co_await s.read_exact(out);
    if (status != ReadStatus::Complete) throw Error("stream read did not complete");
    co_return out;
}

class EndpointTest : public ::testing::Test {
  protected:
    IoPool pool;
    Endpoint bind(EndpointConfig c) { return run(pool.io, Endpoint::bind(std::move(c))); }
};

void exchange_both_ways(IoPool& pool, Pair& p) {
    // Stream: the acceptor sees the stream only with its first bytes.
    auto stream = run(pool.io, p.client.open_bi());
    run(pool.io, stream.write_all(bytes("hello")));
    auto server_stream = run(pool.io, p.server.accept_bi());
    EXPECT_EQ(run(pool.io, read_n(server_stream, 5)), bytes("hello"));
    run(pool.io, server_stream.write_all(bytes("world!")));
    EXPECT_EQ(run(pool.io, read_n(stream, 6)), bytes("world!"));

    // Datagrams both ways.
    EXPECT_EQ(run(pool.io, datagram_through(p.client, p.server, bytes("ping"))), bytes("ping"));
    EXPECT_EQ(run(pool.io, datagram_through(p.server, p.client, bytes("pong"))), bytes("pong"));
}

TEST_F(EndpointTest, ConnectsByKeyThroughRelayLookupAndExchangesBothWays) {
    TestRelay relay;
    auto host = bind(config_with({relay.address()}, {kAlpn}));
    auto guest = bind(config_with({relay.address()}));
    run(pool.io, host.relay_connected());
    run(pool.io, guest.relay_connected());

    auto p = connect_pair(pool, host, guest);
    EXPECT_EQ(p.client.peer_key(), host.public_key());
    EXPECT_EQ(p.server.peer_key(), guest.public_key());
    EXPECT_EQ(p.client.alpn(), kAlpn);
    EXPECT_EQ(p.server.alpn(), kAlpn);
    EXPECT_FALSE(p.client.relayed());
    exchange_both_ways(pool, p);
}

TEST_F(EndpointTest, ReportsMaxDatagramSizeAndRefusesLarger) {
    auto host = bind(config_with({}, {kAlpn}));
    auto guest = bind(config_with({}));
    auto p = connect_pair(pool, host, guest);
    auto max = p.client.max_datagram_size();
    ASSERT_TRUE(max.has_value());
    EXPECT_GE(*max, 1000u);
    EXPECT_LE(*max, 1200u);
    EXPECT_EQ(p.server.max_datagram_size(), max);

    std::vector<std::uint8_t> biggest(*max);
    std::iota(biggest.begin(), biggest.end(), 0);
    EXPECT_EQ(run(pool.io, datagram_through(p.client, p.server, biggest)), biggest);
    std::vector<std::uint8_t> too_big(*max + 1);
    EXPECT_FALSE(p.client.send_datagram(too_big));
}

TEST_F(EndpointTest, PeerThatTakesNoDatagramsHasNoMaxSize) {
    auto c = config_with({}, {kAlpn});
    c.datagrams = false;
    auto host = bind(std::move(c));
    auto guest = bind(config_with({}));
    auto p = connect_pair(pool, host, guest);
    EXPECT_FALSE(p.client.max_datagram_size().has_value());
    EXPECT_FALSE(p.client.send_datagram(bytes("x")));
    // The other way still works: the guest takes datagrams.
    ASSERT_TRUE(p.server.max_datagram_size().has_value());
    EXPECT_EQ(run(pool.io, datagram_through(p.server, p.client, bytes("up"))), bytes("up"));
}

// Packets the endpoint has sent so far, once nothing more has left for a moment (acknowledgements
// and the like of earlier traffic).
std::uint64_t settled_packets_sent(IoPool& pool, Endpoint& e) {
    std::uint64_t before = run(pool.io, e.stats()).quic_packets_sent;
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(40ms);
        const std::uint64_t now = run(pool.io, e.stats()).quic_packets_sent;
        if (now == before) break;
        before = now;
    }
    return before;
}

TEST_F(EndpointTest, DatagramsHeldForAWriteLeaveWithItInOnePacket) {
    auto host = bind(config_with({}, {kAlpn}));
    auto guest = bind(config_with({}));
    auto p = connect_pair(pool, host, guest);
    auto stream = run(pool.io, p.client.open_bi());
    run(pool.io, stream.write_all(bytes("warm")));
    auto server_stream = run(pool.io, p.server.accept_bi());
    EXPECT_EQ(run(pool.io, read_n(server_stream, 4)), bytes("warm"));

    // A stray acknowledgement or keep-alive may join a try; the fewest packets of a few tries count.
    constexpr int kDatagrams = 4;
    std::uint64_t fewest = UINT64_MAX;
    for (int attempt = 0; attempt < 3 && fewest > 1; ++attempt) {
        const std::uint64_t before = settled_packets_sent(pool, guest);
        auto datagram = [&](int i) {
            return std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(attempt * 10 + i));
        };
        for (int i = 0; i < kDatagrams; ++i)
            ASSERT_TRUE(p.client.send_datagram_with_next_write(datagram(i)));
        const std::vector<std::uint8_t> frame = {40, 0, 0, 0, 7, 7, 7, 7, 7, 7, 7, 7};
        run(pool.io, stream.write_all(frame));
        EXPECT_EQ(run(pool.io, read_n(server_stream, frame.size())), frame);
        for (int i = 0; i < kDatagrams; ++i)
            EXPECT_EQ(run(pool.io, p.server.read_datagram(), 5s), datagram(i));
        fewest = std::min(fewest, run(pool.io, guest.stats()).quic_packets_sent - before);
    }
    EXPECT_EQ(fewest, 1u);
}

// The text of the connect's failure, empty when it connected. Copied on the run time's thread:
// the Error itself is freed by whichever thread lets go of it last, which the test's reading of
// it must not race.
asio::awaitable<std::string> connect_failure(Endpoint from, PublicKey to, ConnectOptions options) {
    try {
        co_await from.connect(to, std::string(kAlpn), options);
    } catch (const Error& e) {
        co_return std::string(e.what());
    }
    co_return std::string();
}

TEST_F(EndpointTest, ConnectToWrongKeyFails) {
    auto real = bind(config_with({}, {kAlpn}));
    auto other = bind(config_with({}, {kAlpn}));
    auto guest = bind(config_with({}));
    // Dial `other`'s key at `real`'s address: `real` can't prove it holds that key.
    ConnectOptions options;
    options.address = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), real.port());
    options.timeout = 5s;
    const std::string failure =
        run(pool.io, connect_failure(guest, other.public_key(), options));
    ASSERT_FALSE(failure.empty()) << "connected to the wrong key";
    EXPECT_NE(failure.find("not the one dialled"), std::string::npos) << failure;
}

TEST_F(EndpointTest, ConnectWithWrongAlpnFails) {
    auto host = bind(config_with({}, {kAlpn}));
    auto guest = bind(config_with({}));
    ConnectOptions options;
    options.timeout = 5s;
    EXPECT_THROW(run(pool.io, guest.connect(host.public_key(), "other/1", options)), Error);
}

TEST_F(EndpointTest, EndpointWithoutAlpnsAcceptsNothing) {
    auto a = bind(config_with({}));
    auto b = bind(config_with({}));
    ConnectOptions options;
    options.address = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), a.port());
    options.timeout = 2s;
    EXPECT_THROW(run(pool.io, b.connect(a.public_key(), kAlpn, options)), Error);
}

TEST_F(EndpointTest, CloseCodeAndReasonReachThePeer) {
    auto host = bind(config_with({}, {kAlpn}));
    auto guest = bind(config_with({}));
    auto p = connect_pair(pool, host, guest);
    auto stream = run(pool.io, p.client.open_bi());
    run(pool.io, stream.write_all(bytes("ab")));
    auto server_stream = run(pool.io, p.server.accept_bi());

    p.client.close(7, "bye");
    auto info = run(pool.io, p.server.closed());
    EXPECT_EQ(info.origin, CloseInfo::Origin::Peer);
    EXPECT_TRUE(info.application);
    EXPECT_EQ(info.code, 7u);
    EXPECT_EQ(info.reason, "bye");
    EXPECT_EQ(run(pool.io, p.client.closed()).origin, CloseInfo::Origin::Local);

    // Everything waiting on the connection now fails; the two bytes are no whole read of three.
    std::vector<std::uint8_t> buf(3);
    EXPECT_EQ(run(pool.io, server_stream.read_exact(buf)), ReadStatus::Reset);
    EXPECT_THROW(run(pool.io, p.server.read_datagram()), Error);
    EXPECT_THROW(run(pool.io, p.server.accept_bi()), Error);
    EXPECT_FALSE(p.server.send_datagram(bytes("late")));
}

TEST_F(EndpointTest, CleanEndIsToldFromReset) {
    auto host = bind(config_with({}, {kAlpn}));
    auto guest = bind(config_with({}));
    auto p = connect_pair(pool, host, guest);
    auto stream = run(pool.io, p.client.open_bi());
    run(pool.io, stream.write_all(bytes("abc")));
    run(pool.io, stream.finish());
    auto server_stream = run(pool.io, p.server.accept_bi());
    EXPECT_EQ(run(pool.io, read_n(server_stream, 3)), bytes("abc"));
    std::vector<std::uint8_t> one(1);
    EXPECT_EQ(run(pool.io, server_stream.read_exact(one)), ReadStatus::Ended);
    // Writing after finish is refused.
    EXPECT_THROW(run(pool.io, stream.write_all(bytes("d"))), Error);
}

TEST_F(EndpointTest, LargeTransfersArriveWhole) {
    auto host = bind(config_with({}, {kAlpn}));
    auto guest = bind(config_with({}));
    auto p = connect_pair(pool, host, guest);
    // Larger than the stream's flow-control window, read in one piece.
    std::vector<std::uint8_t> big(6u << 20);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + 7);
    auto stream = run(pool.io, p.client.open_bi());
    auto writer = spawn(pool.io, stream.write_all(big));
    auto server_stream = run(pool.io, p.server.accept_bi());
    auto got = run(pool.io, read_n(server_stream, big.size()), 30s);
    get(writer);
    EXPECT_TRUE(got == big);
}

// Sends a datagram every `gap` until `done` (at most `count`).
asio::awaitable<void> datagrams_until(Connection c, std::chrono::milliseconds gap, int count,
                                      std::function<bool()> done) {
    for (int i = 0; i < count && !done(); ++i) {
        c.send_datagram(bytes("tick"));
        asio::steady_timer t(co_await asio::this_coro::executor, gap);
        co_await t.async_wait(asio::use_awaitable);
    }
}

// Data that waits while only acknowledgements go out (here: the peer reads nothing, so its window
// is full, and sends datagrams, which are acknowledged) gives one warning with the congestion
// state, and one line when data flows again.
TEST_F(EndpointTest, DataWaitingWhileOnlyAcknowledgementsGoOutIsLoggedOnce) {
    LogCapture log;
    auto host = bind(config_with({}, {kAlpn}));
    auto guest = bind(config_with({}));
    auto p = connect_pair(pool, host, guest);
    const std::vector<std::uint8_t> more(detail::kStreamWindow + 100000, 0x3c);
    auto stream = run(pool.io, p.client.open_bi());
    auto writer = spawn(pool.io, stream.write_all(more));
    auto server_stream = run(pool.io, p.server.accept_bi());
    const auto warned = [&] { return !log.lines_with("no data sent to").empty(); };
    run(pool.io, datagrams_until(p.server, 50ms, 400, warned), 30s);
    // Acknowledgements go on a little longer: still one warning.
    run(pool.io, datagrams_until(p.server, 50ms, 10, [] { return false; }));

    const auto warnings = log.lines_with("no data sent to");
    ASSERT_EQ(warnings.size(), 1u) << log.text();
    EXPECT_NE(warnings[0].find("cwnd "), std::string::npos);
    EXPECT_NE(warnings[0].find("in flight "), std::string::npos);
    EXPECT_NE(warnings[0].find("direct"), std::string::npos);

    EXPECT_TRUE(run(pool.io, read_n(server_stream, more.size()), 30s) == more);
    get(writer);
    EXPECT_EQ(log.lines_with("sending data to").size(), 1u);
    EXPECT_EQ(log.lines_with("no data sent to").size(), 1u);
}

// A flight of datagram-only packets that is lost whole, filling the congestion window, must not
// stop the sender for good: stream data written afterwards still reaches the peer while the peer
// keeps sending (so that only acknowledgements would go back).
TEST_F(EndpointTest, StreamDataFlowsAfterALostFlightOfDatagramsFilledTheWindow) {
    auto host_config = config_with({}, {kAlpn});
    auto host_switches = host_config.test;
    auto host = bind(std::move(host_config));
    auto guest = bind(config_with({}));
    auto p = connect_pair(pool, host, guest);
    auto stream = run(pool.io, p.client.open_bi());
    run(pool.io, stream.write_all(bytes("hello")));
    auto server_stream = run(pool.io, p.server.accept_bi());
    EXPECT_EQ(run(pool.io, read_n(server_stream, 5)), bytes("hello"));

    // Lost: a burst of datagrams, at least a congestion window's worth of packets.
    const std::vector<std::uint8_t> big(1000, 0x42);
    const std::uint64_t before = run(pool.io, host.stats()).quic_packets_sent;
    host_switches->drop_all = true;
    for (int i = 0; i < 40; ++i) p.server.send_datagram(big);
    for (int i = 0; i < 250 && run(pool.io, host.stats()).quic_packets_sent - before < 8; ++i)
        run(pool.io, datagrams_until(p.client, 20ms, 1, [] { return false; }));
    host_switches->drop_all = false;

    const std::vector<std::uint8_t> frame(200, 0x17);
    auto writer = spawn(pool.io, server_stream.write_all(frame));
    auto reader = spawn(pool.io, read_n(stream, frame.size()));
    run(pool.io, datagrams_until(p.client, 20ms, 500, [&] {
            return reader.wait_for(0s) == std::future_status::ready;
        }), 30s);
    EXPECT_EQ(get(reader, 1s), frame);
    get(writer);
}

TEST_F(EndpointTest, VanishedPeerIsNoticedWithinTenSeconds) {
    auto host_config = config_with({}, {kAlpn});
    auto host_switches = host_config.test;
    auto host = bind(std::move(host_config));
    auto guest = bind(config_with({}));
    auto p = connect_pair(pool, host, guest);

    auto start = std::chrono::steady_clock::now();
    host_switches->drop_all = true;  // the host goes silent: no close, no packets
    EXPECT_THROW(run(pool.io, p.client.read_datagram(), 12s), Error);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, 10s);
    EXPECT_EQ(run(pool.io, p.client.closed()).origin, CloseInfo::Origin::Lost);
}

TEST_F(EndpointTest, BlockedDirectPathGoesThroughTheRelay) {
    TestRelay relay;
    auto hc = config_with({relay.address()}, {kAlpn});
    auto gc = config_with({relay.address()});
    hc.test->block_direct = true;
    gc.test->block_direct = true;
    auto host = bind(std::move(hc));
    auto guest = bind(std::move(gc));
    run(pool.io, host.relay_connected());
    run(pool.io, guest.relay_connected());

    auto p = connect_pair(pool, host, guest);
    EXPECT_TRUE(p.client.relayed());
    EXPECT_TRUE(p.server.relayed());
    EXPECT_EQ(p.client.peer_key(), host.public_key());
    EXPECT_EQ(p.server.peer_key(), guest.public_key());
    exchange_both_ways(pool, p);
}

TEST_F(EndpointTest, WithoutRelayTheLocalNetworkFindsThePeer) {
    auto host = bind(config_with({}, {kAlpn}));
    auto guest = bind(config_with({}));
    // No relay configured: "relay connected" at once.
    run(pool.io, host.relay_connected(), 1s);
    auto p = connect_pair(pool, host, guest);
    EXPECT_FALSE(p.client.relayed());
    exchange_both_ways(pool, p);
}

TEST_F(EndpointTest, RelayConnectedWaitsForARegistration) {
    // A relay address where nothing answers: no registration, so no "relay connected".
    asio::ip::udp::socket silent(pool.io, {asio::ip::address_v4::loopback(), 0});
    auto e =
        bind(config_with({RelayAddress{"127.0.0.1", silent.local_endpoint().port()}}, {kAlpn}));
    auto waiting = spawn(pool.io, e.relay_connected());
    EXPECT_EQ(waiting.wait_for(1500ms), std::future_status::timeout);
    run(pool.io, e.close());
    EXPECT_THROW(get(waiting), Error);
}

TEST_F(EndpointTest, UnknownKeyFailsAfterTheTimeout) {
    TestRelay relay;
    auto guest = bind(config_with({relay.address()}));
    PublicKey nobody{};
    nobody[0] = 1;
    ConnectOptions options;
    options.timeout = 1500ms;
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run(pool.io, guest.connect(nobody, kAlpn, options)), Error);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
}

TEST_F(EndpointTest, AcceptReportsNoMoreOnceClosed) {
    auto host = bind(config_with({}, {kAlpn}));
    auto pending = spawn(pool.io, host.accept());
    run(pool.io, host.close());
    EXPECT_FALSE(get(pending).has_value());
    EXPECT_FALSE(run(pool.io, host.accept()).has_value());
}

TEST_F(EndpointTest, ClosingTheEndpointClosesItsConnections) {
    auto host = bind(config_with({}, {kAlpn}));
    auto guest = bind(config_with({}));
    auto p = connect_pair(pool, host, guest);
    run(pool.io, guest.close());
    auto info = run(pool.io, p.server.closed());
    EXPECT_EQ(info.origin, CloseInfo::Origin::Peer);
}

TEST_F(EndpointTest, EveryBindHasAFreshKey) {
    auto a = bind(config_with({}));
    auto b = bind(config_with({}));
    EXPECT_NE(a.public_key(), b.public_key());
}

void expect_port_free(std::uint16_t port) {
    SCOPED_TRACE(port);
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::v4());
    std::error_code ec;
    s.bind({asio::ip::address_v4::loopback(), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
}

// Holds its arguments until the run time goes away, like a role cut off by the network thread.
asio::awaitable<void> hold_until_shutdown(Endpoint, Endpoint, Pair) {
    asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
    co_await forever.async_wait(asio::use_awaitable);
}

// The network thread stops its run time right after a role ends, so endpoints and connections
// may go with their close handlers never run: their sockets must still be freed.
TEST(EndpointLifetime, DroppedWithTheRunTimeStoppedStillFreesTheSocket) {
    std::uint16_t host_port = 0, guest_port = 0;
    {
        IoPool pool;
        auto host = run(pool.io, Endpoint::bind(config_with({}, {kAlpn})));
        auto guest = run(pool.io, Endpoint::bind(config_with({})));
        host_port = host.port();
        guest_port = guest.port();
        auto p = connect_pair(pool, host, guest);
        exchange_both_ways(pool, p);
        asio::co_spawn(pool.io,
                       hold_until_shutdown(std::move(host), std::move(guest), std::move(p)),
                       asio::detached);
    }
    expect_port_free(host_port);
    expect_port_free(guest_port);
    EXPECT_EQ(detail::live_endpoints(), 0);
}

// Endpoints are freed on their run time after their close; waits a bounded time for the count.
bool live_endpoints_reach(int count, std::chrono::milliseconds limit = 10s) {
    return veltrock::testing::eventually([&] { return detail::live_endpoints() == count; }, limit);
}

// A connection the host never accepted must not keep the closed host alive.
TEST(EndpointLifetime, ClosedWithAnUnacceptedConnectionStillFreesTheSocket) {
    std::uint16_t host_port = 0;
    {
        IoPool pool;
        auto host = run(pool.io, Endpoint::bind(config_with({}, {kAlpn})));
        auto guest = run(pool.io, Endpoint::bind(config_with({})));
        host_port = host.port();
        auto c = run(pool.io, guest.connect(host.public_key(), kAlpn));
        run(pool.io, host.close());
        run(pool.io, guest.close());
        c = Connection();
        host = Endpoint();
        guest = Endpoint();
        // The dropped handles' closes take their turn on the running run time.
        EXPECT_TRUE(live_endpoints_reach(0));
    }
    expect_port_free(host_port);
    EXPECT_EQ(detail::live_endpoints(), 0);
}

// The endpoint owns its connections, not the other way round: a connection handle kept after its
// endpoint is dropped sees the connection closed and keeps nothing of the endpoint alive.
TEST(EndpointLifetime, EndpointDroppedBeforeItsConnectionIsFreed) {
    const int before = detail::live_endpoints();
    IoPool pool;
    auto host = run(pool.io, Endpoint::bind(config_with({}, {kAlpn})));
    auto guest = run(pool.io, Endpoint::bind(config_with({})));
    const std::uint16_t host_port = host.port();
    auto p = connect_pair(pool, host, guest);
    exchange_both_ways(pool, p);

    host = Endpoint();
    EXPECT_TRUE(live_endpoints_reach(before + 1));
    expect_port_free(host_port);
    EXPECT_EQ(run(pool.io, p.server.closed()).origin, CloseInfo::Origin::Local);
    EXPECT_FALSE(p.server.max_datagram_size().has_value());
    EXPECT_FALSE(p.server.send_datagram(bytes("late")));
    EXPECT_THROW(run(pool.io, p.server.open_bi()), Error);
    EXPECT_THROW(run(pool.io, p.server.accept_bi()), Error);
    EXPECT_THROW(run(pool.io, p.server.read_datagram()), Error);
    p.server.close(5, "after the endpoint");
    // The peer was told when the endpoint went.
    EXPECT_EQ(run(pool.io, p.client.closed()).origin, CloseInfo::Origin::Peer);

    p = Pair{};
    guest = Endpoint();
    EXPECT_TRUE(live_endpoints_reach(before));
}

// Dropping a connection's last handle closes it with code 0; its endpoint goes on serving.
TEST(EndpointLifetime, ConnectionDroppedBeforeItsEndpointLeavesTheEndpointServing) {
    const int before = detail::live_endpoints();
    IoPool pool;
    auto host = run(pool.io, Endpoint::bind(config_with({}, {kAlpn})));
    auto guest = run(pool.io, Endpoint::bind(config_with({})));
    auto first = connect_pair(pool, host, guest);
    first.server = Connection();
    const CloseInfo info = run(pool.io, first.client.closed());
    EXPECT_EQ(info.origin, CloseInfo::Origin::Peer);
    EXPECT_TRUE(info.application);
    EXPECT_EQ(info.code, 0u);
    EXPECT_EQ(detail::live_endpoints(), before + 2);

    auto second = connect_pair(pool, host, guest);
    exchange_both_ways(pool, second);

    first = Pair{};
    second = Pair{};
    host = Endpoint();
    guest = Endpoint();
    EXPECT_TRUE(live_endpoints_reach(before));
}

asio::awaitable<ReadStatus> read_status(Stream s, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    co_return co_await s.read_exact(out);
}

// Work under way when the endpoint goes (a stream read, a stream accept, a wait for the close,
// datagrams queued before and after) all ends, and nothing of it reaches the freed endpoint.
TEST(EndpointLifetime, WorkInFlightWhenTheEndpointGoesEnds) {
    const int before = detail::live_endpoints();
    IoPool pool;
    auto host = run(pool.io, Endpoint::bind(config_with({}, {kAlpn})));
    auto guest = run(pool.io, Endpoint::bind(config_with({})));
    auto p = connect_pair(pool, host, guest);
    auto stream = run(pool.io, p.server.open_bi());
    auto read = spawn(pool.io, read_status(stream, 4));
    auto accepted = spawn(pool.io, p.server.accept_bi());
    auto closed = spawn(pool.io, p.server.closed());
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(p.server.send_datagram(bytes("before")));

    host = Endpoint();
    for (int i = 0; i < 8; ++i) (void)p.server.send_datagram(bytes("after"));
    EXPECT_EQ(get(read), ReadStatus::Reset);
    EXPECT_THROW(get(accepted), Error);
    EXPECT_EQ(get(closed).origin, CloseInfo::Origin::Local);
    EXPECT_TRUE(live_endpoints_reach(before + 1));
    EXPECT_THROW(run(pool.io, stream.write_all(bytes("late"))), Error);

    p = Pair{};
    stream = Stream();
    guest = Endpoint();
    EXPECT_TRUE(live_endpoints_reach(before));
}

}  // namespace
}  // namespace veltrock::p2p::test
