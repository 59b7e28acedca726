// Connect times across routers in a namespaced lab (tests/netlab): a direct path per router
// pair, a pair the relay has to carry, and the move of a relayed connection to a path that
// opens. Needs root; skipped otherwise.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "bench/p2p_run.h"
#include "p2p/endpoint.h"
#include "relay/relay_server.h"
#include "tests/netlab/netlab.h"

namespace {

using namespace veltrock;
using namespace std::chrono_literals;
using netlab::Node;
using Clock = std::chrono::steady_clock;

// The listener lists this string in its alpns and the dialler passes it to connect, so both sides
// name the same protocol.
const std::string kAlpn = "veltrock/1";

using bench::run;

// Nodes 1-2 public, 3-4 cone, 5-6 symmetric, 7-8 answering cone; a relay in the core.
struct LabWorld {
    // The first entry is node 1, the numbering that Peer and the benchmarks use. Declared first,
    // the lab is destroyed after the relay members below.
    netlab::Lab lab{{Node::Public, Node::Public, Node::Cone, Node::Cone, Node::Symmetric,
                     Node::Symmetric, Node::ConeAnswering, Node::ConeAnswering}};
    asio::io_context relay_io;
    // Keeps relay_io.run() from returning whenever the relay has nothing pending.
    asio::executor_work_guard<asio::io_context::executor_type> guard{
        asio::make_work_guard(relay_io)};
    std::uint16_t relay_port = 0;
    std::thread relay_thread;

    // Returns once the relay has started and its port is known, so a Peer can read relay_port
    // straight away. The relay thread enters the core namespace before it creates the server, so
    // that the listening socket is opened there.
    LabWorld() {
        std::promise<std::uint16_t> port;
        auto bound = port.get_future();
        relay_thread = std::thread([this, &port] {
            netlab::enter(lab.core_ns());
            // Port 0 lets the system pick a free port, which is read back below. The server is a
            // local of this thread, so it is also destroyed here once run() returns.
            relay::RelayServer server(
                relay_io.get_executor(),
                relay::Address(asio::ip::make_address_v4(netlab::Lab::kRelayAddress), 0));
            server.start();
            port.set_value(server.local_endpoint().port());
            relay_io.run();
        });
        relay_port = bound.get();
    }
    // The join has to come before the members go: the thread uses relay_io, and destroying a
    // joinable std::thread terminates the process.
    ~LabWorld() {
        guard.reset();
        relay_io.stop();
        relay_thread.join();
    }
};

// Returns null after marking the benchmark as skipped, so callers must return at once. Otherwise
// the first call builds one lab, which later benchmarks share until the process exits.
LabWorld* world(benchmark::State& state) {
    if (auto why = netlab::unavailable()) {
        state.SkipWithError(why->c_str());
        return nullptr;
    }
    static std::unique_ptr<LabWorld> w = std::make_unique<LabWorld>();
    return w.get();
}

struct Peer {
    std::unique_ptr<netlab::NsIoPool> pool;
    p2p::Endpoint endpoint;
    Peer(LabWorld& w, int node, bool listens)
        : pool(std::make_unique<netlab::NsIoPool>(w.lab.player_ns(node))) {
        p2p::EndpointConfig c;
        if (listens) c.alpns = {kAlpn};
        c.relays = std::vector<p2p::RelayAddress>{{netlab::Lab::kRelayAddress, w.relay_port}};
        // The peers sit in different network namespaces, where loopback addresses of one cannot
        // reach the other.
        c.loopback_only = false;
        endpoint = run(pool->io, p2p::Endpoint::bind(std::move(c)));
        // Waiting here keeps the relay handshake out of the measured connect time.
        run(pool->io, endpoint.relay_connected());
    }
    // The endpoint runs on the pool's io, so it is replaced by an empty one while the pool still
    // exists.
    ~Peer() {
        endpoint = p2p::Endpoint();
        pool.reset();
    }
};

// Holds the endpoint by reference, so callers collect the future before their Peer is destroyed.
// An exception thrown here surfaces at that future's get().
asio::awaitable<p2p::Connection> accept_one(p2p::Endpoint& e) {
    auto incoming = co_await e.accept();
    if (!incoming) throw p2p::Error("no incoming connection");
    co_return co_await incoming->complete();
}

// Listener on node `listener`, dialler on node `dialler`; reports whether it went direct.
void lab_connect(benchmark::State& state, int listener, int dialler) {
    LabWorld* w = world(state);
    if (!w) return;
    int direct = 0;
    for (auto _ : state) {
        // New peers for each iteration, so a connection cannot reuse what an earlier one set up.
        // Building them is untimed.
        Peer host(*w, listener, true), guest(*w, dialler, false);
        auto server = asio::co_spawn(host.pool->io, accept_one(host.endpoint), asio::use_future);
        auto start = Clock::now();
        auto client =
            run(guest.pool->io, guest.endpoint.connect(host.endpoint.public_key(), kAlpn));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        direct += !client.relayed();
        if (server.wait_for(30s) != std::future_status::ready) std::abort();
        server.get();
    }
    // Averaged over iterations: 10 direct connections out of 10 show as 1, 5 out of 10 as 0.5.
    state.counters["direct"] = benchmark::Counter(direct, benchmark::Counter::kAvgIterations);
}

// Time from the opening of a blocked path to the relayed connection's move onto it.
void BM_LabUpgrade(benchmark::State& state) {
    LabWorld* w = world(state);
    if (!w) return;
    for (auto _ : state) {
        // Blocked before the peers exist, so that the connection has to begin on the relay.
        w->lab.set_blocked(true);
        Peer host(*w, 3, true), guest(*w, 4, false);
        auto server = asio::co_spawn(host.pool->io, accept_one(host.endpoint), asio::use_future);
        auto client =
            run(guest.pool->io, guest.endpoint.connect(host.endpoint.public_key(), kAlpn));
        if (server.wait_for(30s) != std::future_status::ready) std::abort();
        // Holds the host's side of the connection open while the guest waits to move.
        auto accepted = server.get();
        w->lab.set_blocked(false);
        // Started after the unblocking call returns, so its cost is left out. The loop checks
        // every millisecond and gives up after 20 s, in which case about 20 s is recorded.
        auto start = Clock::now();
        while (client.relayed() && Clock::now() - start < 20s) std::this_thread::sleep_for(1ms);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

// The node numbers follow the list in LabWorld: listener 3 is a cone node, dialler 2 a public one.
void BM_LabConnect_ConeFromPublic(benchmark::State& s) { lab_connect(s, 3, 2); }
void BM_LabConnect_ConeFromCone(benchmark::State& s) { lab_connect(s, 3, 4); }
void BM_LabConnect_SymmetricFromPublic(benchmark::State& s) { lab_connect(s, 5, 2); }
void BM_LabConnect_PublicFromSymmetric(benchmark::State& s) { lab_connect(s, 1, 6); }
void BM_LabConnect_AnsweringFromAnswering(benchmark::State& s) { lab_connect(s, 7, 8); }
// The relay carries these: includes the wait for a direct path that never answers.
void BM_LabConnect_ConeFromSymmetric(benchmark::State& s) { lab_connect(s, 3, 6); }

// Manual time reports what SetIterationTime was given, which leaves out the building and closing
// of peers.
#define LAB_BENCH(name) \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime()
LAB_BENCH(BM_LabConnect_ConeFromPublic);
LAB_BENCH(BM_LabConnect_ConeFromCone);
LAB_BENCH(BM_LabConnect_SymmetricFromPublic);
LAB_BENCH(BM_LabConnect_PublicFromSymmetric);
LAB_BENCH(BM_LabConnect_AnsweringFromAnswering);
LAB_BENCH(BM_LabConnect_ConeFromSymmetric);
BENCHMARK(BM_LabUpgrade)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace
