// A dialler that can reach the host only through the relay, while strangers at many addresses
// flood the host's relayed handshakes with replayed Initials, in a namespaced network. Needs
// root; skips otherwise.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p/tests/held_connections.h"
#include "p2p/tests/initial_flood.h"
#include "p2p/tests/netlab/lab_support.h"
#include "p2p/tests/relayed_flood.h"

namespace veltrock::p2p::test {
namespace {

using netlab::Node;
using Udp = asio::ip::udp;

// Nodes count from 1. The host and the dialler take the first two, and the attackers 3 to 10.
constexpr int kHostNode = 1;
constexpr int kDiallerNode = 2;
constexpr int kAttackers = 8;
constexpr std::size_t kKeysPerAttacker = 32;  // as many as the relay registers from one address
// Over each attacker's keys; more than the relay passes on (10 Initials a second per key).
constexpr double kInitialsPerSecondPerAttacker = 480;
constexpr auto kFloodLimit = 240s;  // the flood ends by then whatever happens
constexpr int kDials = 10;
// One try in ten may fail without failing the test.
constexpr int kMustConnect = 9;
constexpr auto kDialLimit = 40s;

// 2 + 8 = 10 public nodes, the first entry being node 1. With no NAT in the way, it is set_blocked
// in the test that forces the dialler onto the relay.
std::vector<Node> lab_nodes() {
    return std::vector<Node>(2 + kAttackers, Node::Public);
}

// The process's resident memory, in MiB.
double resident_mib() {
    // A line such as "VmRSS:   20480 kB" gives 20: stod skips the blanks and stops at the unit.
    // The result is 0 when there is no such line. It covers the whole test process and not the
    // host alone, so the test prints it without checking it.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// One attacker address: its keys registered from inside its own namespace.
std::unique_ptr<RelayedInitialFlood> start_attacker(netlab::Lab& lab, const LabRelay& relay,
                                                    int node, const std::vector<Packet>& initials,
                                                    const PublicKey& target) {
    std::unique_ptr<RelayedInitialFlood> flood;
    // On a thread of its own, because enter moves the calling thread into the namespace and the
    // test's thread has to stay where it is. The join makes `flood` ready before it is returned
    // and keeps the captured references valid.
    std::thread setup([&] {
        netlab::enter(lab.player_ns(node));
        const Udp::endpoint to(asio::ip::make_address_v4(netlab::Lab::kRelayAddress),
                               relay.address().port);
        const auto from = asio::ip::make_address_v4("198.18." + std::to_string(node) + ".2");
        flood =
            std::make_unique<RelayedInitialFlood>(initials, to, target, kKeysPerAttacker,
                                                  kInitialsPerSecondPerAttacker, kFloodLimit, from);
    });
    setup.join();
    return flood;
}

// connect_ms is filled in as soon as the dialler's side connects, even if the try then fails, so
// read it together with got_in.
struct DialResult {
    bool got_in = false;
    double connect_ms = 0;
    std::string failure;
};

// A fresh relay-only dialler connects by key; it counts once the host has completed it too.
DialResult dial_once(netlab::Lab& lab, const LabRelay& relay, const PublicKey& host, Held& held) {
    DialResult r;
    // Built before the clock starts, so registering with the relay isn't part of the time.
    LabPeer guest(lab, relay, kDiallerNode, false);
    const auto start = std::chrono::steady_clock::now();
    Connection c;
    try {
        c = run(guest.pool->io, guest.endpoint.connect(host, kAlpn), kDialLimit);
    } catch (const Error& e) {
        r.failure = e.what();
        return r;
    }
    // Taken before the wait for the host below, so it is the dialler's own view of the connect.
    r.connect_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const PublicKey me = guest.endpoint.public_key();
    // A direct connection fails here without the wait, since it would say nothing about the
    // relayed handshakes under flood.
    r.got_in = c.relayed() && wait_for([&] { return held.has(me); }, 10s);
    if (!r.got_in) r.failure = c.relayed() ? "the host never completed it" : "not relayed";
    c.close(0, "done");
    return r;
}

TEST(RelayedFlood, RelayOnlyDiallersGetInWhileManyAddressesFloodTheRelayedHandshakes) {
    NETLAB_SKIP_WITHOUT_LAB();
    netlab::Lab lab(lab_nodes());
    LabRelay relay(lab);
    // Blocked before the peers exist, so that they can't find a direct path beforehand.
    ASSERT_TRUE(lab.set_blocked(true));  // nodes reach each other only through the relay

    LabPeer host(lab, relay, kHostNode, true);
    auto held = std::make_shared<Held>();
    // Accepts for the rest of the test. `held` is shared with it, and dial_once looks there for
    // the dialler's key.
    asio::co_spawn(host.pool->io, accept_all(host.endpoint, held), asio::detached);
    IoPool local;
    // The Initials are made for the host's key and then shared by the attackers, who replay them.
    // Asking for 400 and accepting 350 leaves room for a few not captured.
    auto initials = capture_initials(local.io, host.endpoint.public_key(), 400);
    ASSERT_GE(initials.size(), 350u);

    // Read after the capture, so the stored Initials are already in the figure the peak is
    // compared with.
    const double rss_before = resident_mib();
    std::vector<std::unique_ptr<RelayedInitialFlood>> floods;
    std::size_t keys = 0;
    for (int i = 0; i < kAttackers; ++i) {
        floods.push_back(
            start_attacker(lab, relay, kHostNode + 2 + i, initials, host.endpoint.public_key()));
        keys += floods.back()->registered();
    }
    // 8 × 32 = 256 keys. With fewer registered, the flood would be weaker than the one the test is
    // about.
    ASSERT_EQ(keys, kAttackers * kKeysPerAttacker);
    // Counts what the host turned away, by a Retry or by a drop, which shows that the flood gets
    // through the relay to the host. The dials wait for more than 5000 of these.
    auto turned = [&] {
        auto s = run(host.pool->io, host.endpoint.stats());
        return s.retries_sent + s.initials_dropped;
    };
    ASSERT_TRUE(wait_for([&] { return turned() > 5000; }, 30s)) << "the flood never arrived";
    // The clock and the CPU count start once the flood is known to arrive, so its build-up doesn't
    // thin out the average.
    const auto flood_start = std::chrono::steady_clock::now();
    const double cpu_start = host.pool->cpu_seconds();

    std::vector<double> ms;
    double rss_peak = 0;
    std::size_t half_open_peak = 0;
    for (int i = 0; i < kDials; ++i) {
        auto r = dial_once(lab, relay, host.endpoint.public_key(), *held);
        if (r.got_in)
            ms.push_back(r.connect_ms);
        else
            std::printf("try %d failed: %s\n", i + 1, r.failure.c_str());
        // Both peaks are sampled once after each try, so a shorter rise in between can be missed.
        rss_peak = std::max(rss_peak, resident_mib());
        half_open_peak =
            std::max(half_open_peak, run(host.pool->io, host.endpoint.stats()).half_open);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
    const double cpu = host.pool->cpu_seconds() - cpu_start;
    const auto stats = run(host.pool->io, host.endpoint.stats());
    // The totals have to be read before clear() destroys the floods. The host's time, CPU and
    // stats are also taken before that, so stopping the floods isn't counted in them.
    std::uint64_t sent = 0;
    for (const auto& f : floods) sent += f->sent();
    floods.clear();

    std::printf(
        "relayed flood: %zu keys at %d addresses, %llu Initials sent, %d of %d relay-only "
        "tries in, connect ms %s; host: %.0f%% of a core over %.0f s, %llu Retries, "
        "%llu Initials dropped, at most %zu half-open; process RSS %.1f MiB before, "
        "%.1f MiB at most during\n",
        keys, kAttackers, static_cast<unsigned long long>(sent), static_cast<int>(ms.size()),
        kDials, describe(ms).c_str(), 100 * cpu / wall, wall,
        static_cast<unsigned long long>(stats.retries_sent),
        static_cast<unsigned long long>(stats.initials_dropped), half_open_peak, rss_before,
        rss_peak);
    // `ms` holds the tries that got in and no others, so its size is their number.
    EXPECT_GE(static_cast<int>(ms.size()), kMustConnect);
    EXPECT_LE(half_open_peak, 66u);
}

}  // namespace
}  // namespace veltrock::p2p::test
