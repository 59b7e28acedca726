// Connection set-up and datagram round trips of the peer-to-peer endpoint on loopback, with a
// direct path and through a relay, and set-up while replayed client Initials flood the acceptor.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "bench/p2p_run.h"
#include "p2p/endpoint.h"
#include "p2p/tests/initial_flood.h"
#include "relay/relay_server.h"

namespace {

using namespace veltrock;
using namespace std::chrono_literals;

const std::string kAlpn = "veltrock/1";

using bench::run;

struct Pool {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
    std::vector<std::thread> threads;
    Pool() {
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Pool() {
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
};

// The relay's per-key rate limit would drop packets of a tight ping-pong loop; the benchmark
// measures latency, so it lifts the limit.
relay::Limits unlimited() {
    relay::Limits l;
    l.packets_per_second = 1e7;
    l.burst = 1e6;
    l.bytes_per_second = 1e10;
    return l;
}

struct Relay {
    asio::io_context io;
    relay::RelayServer server{
        io.get_executor(), {asio::ip::address_v4::loopback(), 0}, unlimited()};
    std::thread thread;
    Relay() {
        server.start();
        thread = std::thread([this] { io.run(); });
    }
    ~Relay() {
        asio::post(io, [this] { server.stop(); });
        io.stop();
        thread.join();
    }
};

// A host and a guest endpoint; relayed: both behind a relay with their direct paths blocked.
struct Setup {
    Pool pool;
    std::unique_ptr<Relay> relay;
    p2p::Endpoint host, guest;

    explicit Setup(bool relayed) {
        auto make = [&](std::vector<std::string> alpns) {
            p2p::EndpointConfig c;
            c.alpns = std::move(alpns);
            c.loopback_only = true;
            c.relays = std::vector<p2p::RelayAddress>{};
            c.test = std::make_shared<p2p::TestSwitches>();
            if (relayed) {
                c.relays->push_back({"127.0.0.1", relay->server.local_endpoint().port()});
                c.test->block_direct = true;
            }
            return c;
        };
        if (relayed) relay = std::make_unique<Relay>();
        host = run(pool.io, p2p::Endpoint::bind(make({kAlpn})));
        guest = run(pool.io, p2p::Endpoint::bind(make({})));
        run(pool.io, host.relay_connected());
        run(pool.io, guest.relay_connected());
    }

    std::pair<p2p::Connection, p2p::Connection> connect() {
        auto server = asio::co_spawn(pool.io, accept_one(host), asio::use_future);
        auto client = run(pool.io, guest.connect(host.public_key(), kAlpn));
        if (server.wait_for(30s) != std::future_status::ready) std::abort();
        return {client, server.get()};
    }

    static asio::awaitable<p2p::Connection> accept_one(p2p::Endpoint& e) {
        auto incoming = co_await e.accept();
        if (!incoming) throw p2p::Error("no incoming connection");
        co_return co_await incoming->complete();
    }
};

asio::awaitable<void> echo(p2p::Connection c) {
    try {
        for (;;) c.send_datagram(co_await c.read_datagram());
    } catch (const std::exception&) {
    }
}

void connection_setup(benchmark::State& state, bool relayed) {
    Setup s(relayed);
    for (auto _ : state) {
        auto [client, server] = s.connect();
        state.PauseTiming();
        client.close(0, "done");
        run(s.pool.io, server.closed());
        state.ResumeTiming();
    }
}

void datagram_round_trip(benchmark::State& state, bool relayed) {
    Setup s(relayed);
    auto [client, server] = s.connect();
    asio::co_spawn(s.pool.io, echo(server), asio::detached);
    std::vector<std::uint8_t> payload(64, 0x5a);
    for (auto _ : state) {
        if (!client.send_datagram(payload)) state.SkipWithError("datagram refused");
        auto back = run(s.pool.io, client.read_datagram());
        benchmark::DoNotOptimize(back.data());
    }
    client.close(0, "done");
}

// Completes every handshake that arrives, the replayed ones' attempts included, and drops the
// connections: the dialler's connect is what is timed.
asio::awaitable<void> complete_quietly(p2p::Incoming incoming) {
    try {
        co_await incoming.complete();
    } catch (const p2p::Error&) {
    }
}

asio::awaitable<void> accept_all(p2p::Endpoint e) {
    auto ex = co_await asio::this_coro::executor;
    try {
        while (auto incoming = co_await e.accept())
            asio::co_spawn(asio::make_strand(ex), complete_quietly(std::move(*incoming)),
                           asio::detached);
    } catch (const std::exception&) {
        // Cancelled with the run time.
    }
}

// A direct connect while `state.range(0)` captured client Initials a second are replayed at the
// acceptor from another socket of the same address.
void BM_ConnectUnderInitialFlood(benchmark::State& state) {
    Setup s(false);
    asio::co_spawn(s.pool.io, accept_all(s.host), asio::detached);
    auto initials = p2p::test::capture_initials(s.pool.io, s.host.public_key(), 400);
    if (initials.empty()) state.SkipWithError("no Initials captured");
    p2p::test::InitialReplay replay(std::move(initials), s.host.port(),
                                    static_cast<double>(state.range(0)), 120s);
    std::this_thread::sleep_for(1500ms);
    p2p::ConnectOptions options;
    options.address = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), s.host.port());
    options.timeout = 10s;
    for (auto _ : state) {
        auto c = run(s.pool.io, s.guest.connect(s.host.public_key(), kAlpn, options));
        state.PauseTiming();
        c.close(0, "done");
        state.ResumeTiming();
    }
    auto stats = run(s.pool.io, s.host.stats());
    state.counters["retries"] = static_cast<double>(stats.retries_sent);
    state.counters["half_open"] = static_cast<double>(stats.half_open);
}

void BM_ConnectDirect(benchmark::State& state) {
    connection_setup(state, false);
}
void BM_ConnectRelayed(benchmark::State& state) {
    connection_setup(state, true);
}
void BM_DatagramRoundTripDirect(benchmark::State& state) {
    datagram_round_trip(state, false);
}
void BM_DatagramRoundTripRelayed(benchmark::State& state) {
    datagram_round_trip(state, true);
}

BENCHMARK(BM_ConnectDirect)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
// Includes the wait for a direct path to answer before the relay carries the packets.
BENCHMARK(BM_ConnectRelayed)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ConnectUnderInitialFlood)
    ->Arg(400)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();
BENCHMARK(BM_DatagramRoundTripDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DatagramRoundTripRelayed)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
