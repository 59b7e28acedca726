// Endpoints and a relay inside a namespaced lab network, and one timed connect between two of
// its players.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/endpoint.h"
#include "p2p/tests/play_support.h"
#include "p2p/tests/test_support.h"
#include "relay/relay_server.h"
#include "tests/netlab/netlab.h"

namespace veltrock::p2p::test {

// The relay on the lab's core address, on a thread of its own inside the core namespace.
class LabRelay {
  public:
    // Blocks until the thread reports its port, so address() is valid once the constructor
    // returns. Port 0 can stand for a failed bind, because a successful bind to port 0 is given a
    // real port. The promise lives on this stack frame, so serve must not use it after set_value.
    explicit LabRelay(netlab::Lab& lab) {
        std::promise<std::uint16_t> port;
        auto bound = port.get_future();
        thread_ = std::thread([this, ns = lab.core_ns(), &port] { serve(ns, port); });
        port_ = bound.get();
        if (port_ == 0) ADD_FAILURE() << "the relay couldn't bind in the lab";
    }
    // Dropping the guard isn't enough, as the server's pending work would keep run() going; stop()
    // ends it. The join must come before the members go, since destroying a joinable std::thread
    // terminates the process.
    ~LabRelay() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    RelayAddress address() const { return {netlab::Lab::kRelayAddress, port_}; }

  private:
    void serve(const std::string& ns, std::promise<std::uint16_t>& port) {
        // First of all, because a socket belongs to the network namespace its thread is in when it
        // is opened.
        netlab::enter(ns);
        // An optional, so that the server can be built inside the try and live on after it. It is
        // destroyed on this thread when run() returns, while io_ still exists.
        std::optional<relay::RelayServer> server;
        try {
            server.emplace(io_.get_executor(),
                           relay::Address(asio::ip::make_address_v4(netlab::Lab::kRelayAddress), 0));
        } catch (const std::system_error&) {
            port.set_value(0);
            return;
        }
        server->start();
        // Reported after start(), so that no peer is given the address of a relay that isn't
        // started.
        port.set_value(server->local_endpoint().port());
        io_.run();
    }
    // Must stay ahead of guard_, which is built from it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{asio::make_work_guard(io_)};
    std::thread thread_;
    std::uint16_t port_ = 0;
};

// A registered endpoint of one player of the lab, with its own run time in that namespace.
struct LabPeer {
    // Returns once the relay connection is up, within 30 s, so that a connect by key can go
    // through the relay straight away. A peer that doesn't listen offers no ALPN.
    LabPeer(netlab::Lab& lab, const LabRelay& relay, int node, bool listens)
        : pool(std::make_unique<netlab::NsIoPool>(lab.player_ns(node))) {
        EndpointConfig c;
        if (listens) c.alpns = {kAlpn};
        c.relays = std::vector<RelayAddress>{relay.address()};
        c.loopback_only = false;
        endpoint = run(pool->io, Endpoint::bind(std::move(c)));
        run(pool->io, endpoint.relay_connected(), 30s);
    }
    // The endpoint goes first, while the run time it works on still exists.
    ~LabPeer() {
        endpoint = Endpoint();
        pool.reset();
    }
    std::unique_ptr<netlab::NsIoPool> pool;
    Endpoint endpoint;
};

enum class WaitDirect : std::uint8_t { No, Yes };

// `relayed` is the path at the moment of connecting. `direct_within_10s` stays false unless the
// caller asked to wait for it. `connected` also turns false when the connection came up but the
// stream's bytes didn't arrive.
struct TryResult {
    bool connected = false;
    std::string failure;
    bool relayed = false;
    double connect_ms = 0;
    bool direct_within_10s = false;
};

// Fresh endpoints on both players; the dialler connects to the listener by key.
inline TryResult connect_once(netlab::Lab& lab, const LabRelay& relay, int listener, int dialler,
                              WaitDirect wait = WaitDirect::No) {
    // Both peers are registered with the relay before the clock starts, so connect_ms covers the
    // connect alone.
    TryResult r;
    LabPeer host(lab, relay, listener, true);
    LabPeer guest(lab, relay, dialler, false);
    auto server = spawn(host.pool->io, accept_one(host.endpoint));
    auto start = std::chrono::steady_clock::now();
    Connection client;
    try {
        client = run(guest.pool->io, guest.endpoint.connect(host.endpoint.public_key(), kAlpn), 40s);
    } catch (const Error& e) {
        r.failure = e.what();
        return r;
    }
    auto connected = std::chrono::steady_clock::now();
    r.connected = true;
    r.relayed = client.relayed();
    r.connect_ms = std::chrono::duration<double, std::milli>(connected - start).count();
    auto accepted = get(server, 30s);
    // The 10 s run from the connect, not from here: if the accept took 4 s, 6 s are left.
    if (wait == WaitDirect::Yes)
        r.direct_within_10s = wait_for([&] { return !client.relayed(); },
                                       std::chrono::duration_cast<std::chrono::milliseconds>(
                                           connected + 10s - std::chrono::steady_clock::now()));
    // Both ways, whatever the path.
    auto stream = run(guest.pool->io, client.open_bi());
    // The dialler writes first, so that the listener's accept_bi has a stream to see. The text is
    // 16 bytes long, the size of `got`.
    run(guest.pool->io, stream.write_all(bytes("over the routers")));
    auto server_stream = run(host.pool->io, accepted.accept_bi(), 20s);
    std::vector<std::uint8_t> got(16);
    if (run(host.pool->io, server_stream.read_exact(got), 20s) != ReadStatus::Complete ||
        got != bytes("over the routers")) {
        r.connected = false;
        r.failure = "the stream didn't arrive";
    }
    return r;
}

// Works on a copy, so the caller's order stays. An even count gives the upper of the middle two:
// 1, 2, 3, 4 gives 3. An empty list gives 0.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The empty case returns early because there would be no elements for lo and hi to point to. 12,
// 30.5 and 14 give "12.0-30.5 (median 14.0)".
inline std::string describe(const std::vector<double>& ms) {
    if (ms.empty()) return "-";
    auto [lo, hi] = std::minmax_element(ms.begin(), ms.end());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f-%.1f (median %.1f)", *lo, *hi, median(ms));
    return buf;
}

}  // namespace veltrock::p2p::test
