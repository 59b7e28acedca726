// Connections across routers in a namespaced network: which pairs of routers get a direct path
// and how fast, connecting under loss, and a relayed connection that moves to the direct path in
// the middle of a game and back. Needs root; skips otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

#include "p2p/tests/netlab/lab_support.h"
#include "p2p/tests/play_support.h"

namespace veltrock::p2p::test {
namespace {

using netlab::Node;

constexpr int kTries = 3;
constexpr double kPromptConnectMs = 100;

// One node per router kind and side; the listener takes the first of its kind, the dialler the
// second, so that the two are always behind different routers.
const std::vector<Node> kMatrixNodes = {Node::Public,        Node::Public,       Node::Cone,
                                        Node::Cone,          Node::Symmetric,    Node::Symmetric,
                                        Node::ConeAnswering, Node::ConeAnswering};

int listener_node(Node kind) {
    auto first = std::find(kMatrixNodes.begin(), kMatrixNodes.end(), kind);
    return 1 + static_cast<int>(first - kMatrixNodes.begin());
}

struct Cell {
    Node listener;
    Node dialler;
    bool direct;  // whether the routers allow a direct path
};

const Cell kCells[] = {
    {Node::Public, Node::Public, true},          {Node::Public, Node::Cone, true},
    {Node::Public, Node::Symmetric, true},       {Node::Cone, Node::Public, true},
    {Node::Cone, Node::Cone, true},              {Node::Cone, Node::Symmetric, false},
    {Node::Symmetric, Node::Public, true},       {Node::Symmetric, Node::Cone, false},
    {Node::Symmetric, Node::Symmetric, false},   {Node::ConeAnswering, Node::ConeAnswering, true},
};

TEST(NatMatrix, DirectWhereverTheRoutersAllowAndRelayedElsewhere) {
    NETLAB_SKIP_WITHOUT_LAB();
    netlab::Lab lab(kMatrixNodes);
    LabRelay relay(lab);
    for (const Cell& cell : kCells) {
        SCOPED_TRACE(std::string(netlab::kind_name(cell.listener)) + " listener, " +
                     netlab::kind_name(cell.dialler) + " dialler");
        std::vector<double> ms;
        int direct = 0;
        for (int i = 0; i < kTries; ++i) {
            // Where the routers allow it, a try whose first probes were lost to a loaded
            // machine may start on the relay, but must move to the direct path.
            auto t = connect_once(lab, relay, listener_node(cell.listener),
                                  listener_node(cell.dialler) + 1,
                                  cell.direct ? WaitDirect::Yes : WaitDirect::No);
            ASSERT_TRUE(t.connected) << t.failure;
            if (cell.direct)
                EXPECT_TRUE(!t.relayed || t.direct_within_10s) << "relayed, and still after 10 s";
            else
                EXPECT_TRUE(t.relayed) << "direct";
            ms.push_back(t.connect_ms);
            direct += !t.relayed;
        }
        // Answering the listener's probe at once, not a probe interval later (~200 ms). The
        // figure itself (~14 ms) is bench_p2p's; the median keeps one try slowed by a loaded
        // machine from deciding, while a late answer would slow every try.
        if (cell.listener == Node::Cone && cell.dialler == Node::Public) {
            std::vector<double> sorted = ms;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_LT(sorted[sorted.size() / 2], kPromptConnectMs);
        }
        std::printf("%-14s <- %-14s direct %d of %d, %s ms\n", netlab::kind_name(cell.listener),
                    netlab::kind_name(cell.dialler), direct, kTries, describe(ms).c_str());
    }
}

// Routers whose outside ends share one link, so that a packet that passes one arrives at the
// other: node 1 is a cone router, 2 and 3 answering ones, 4 a cone one, all on node 1's link.
struct AdjacentPair {
    int listener;
    int dialler;
    bool direct;
};

const AdjacentPair kAdjacentPairs[] = {
    {1, 2, true},   // cone <- answering
    {2, 1, true},   // answering <- cone
    {1, 4, true},   // cone <- cone
    {2, 3, false},  // answering <- answering: the first packet between them is recorded by one
};

TEST(NatAdjacent, RoutersOneHopApartConnectDirectWhereEitherDrops) {
    NETLAB_SKIP_WITHOUT_LAB();
    netlab::Lab lab(std::vector<netlab::NodeSpec>{{Node::Cone, 1, 0},
                                                  {Node::ConeAnswering, 1, 1},
                                                  {Node::ConeAnswering, 1, 1},
                                                  {Node::Cone, 1, 1}});
    LabRelay relay(lab);
    for (const AdjacentPair& pair : kAdjacentPairs) {
        SCOPED_TRACE("listener node " + std::to_string(pair.listener) + ", dialler node " +
                     std::to_string(pair.dialler));
        std::vector<double> ms;
        int direct = 0;
        for (int i = 0; i < kTries; ++i) {
            auto t = connect_once(lab, relay, pair.listener, pair.dialler,
                                  pair.direct ? WaitDirect::Yes : WaitDirect::No);
            ASSERT_TRUE(t.connected) << t.failure;
            if (pair.direct) {
                EXPECT_TRUE(!t.relayed || t.direct_within_10s) << "relayed, and still after 10 s";
            }
            ms.push_back(t.connect_ms);
            direct += !t.relayed;
        }
        std::printf("adjacent node %d <- node %d: direct %d of %d, %s ms\n", pair.listener,
                    pair.dialler, direct, kTries, describe(ms).c_str());
    }
}

// 20 % of the packets through the listener's router are lost.
TEST(NatLoss, ConeBehindALossyRouterConnectsAndGoesDirect) {
    NETLAB_SKIP_WITHOUT_LAB();
    netlab::Lab lab({Node::Cone, Node::Cone});
    LabRelay relay(lab);
    ASSERT_TRUE(lab.set_loss(1, 20));
    constexpr int kLossTries = 20;
    constexpr int kAtOnce = 10;
    std::vector<TryResult> results;
    for (int round = 0; round < kLossTries / kAtOnce; ++round) {
        std::vector<std::future<TryResult>> batch;
        for (int i = 0; i < kAtOnce; ++i)
            batch.push_back(std::async(std::launch::async, [&] {
                return connect_once(lab, relay, 1, 2, WaitDirect::Yes);
            }));
        for (auto& f : batch) results.push_back(f.get());
    }
    std::vector<double> ms;
    int direct_soon = 0, direct_at_connect = 0;
    for (const auto& t : results) {
        EXPECT_TRUE(t.connected) << t.failure;
        if (!t.connected) continue;
        ms.push_back(t.connect_ms);
        direct_at_connect += !t.relayed;
        direct_soon += t.direct_within_10s;
    }
    std::printf("20%% loss, cone <- cone: connect %s ms; direct at connect %d, within 10 s %d of %d\n",
                describe(ms).c_str(), direct_at_connect, direct_soon, kLossTries);
    EXPECT_GE(direct_soon, 18);
    ASSERT_FALSE(ms.empty());
    EXPECT_LT(median(ms), 500.0);
}

TEST(NatUpgrade, RelayedConnectionMovesToTheOpenedPathMidGameAndBack) {
    NETLAB_SKIP_WITHOUT_LAB();
    netlab::Lab lab({Node::Cone, Node::Cone});
    LabRelay relay(lab);
    ASSERT_TRUE(lab.set_blocked(true));
    LabPeer host(lab, relay, 1, true), guest(lab, relay, 2, false);
    auto server = spawn(host.pool->io, accept_one(host.endpoint));
    auto client = run(guest.pool->io, guest.endpoint.connect(host.endpoint.public_key(), kAlpn), 30s);
    auto accepted = get(server);
    play_through_path_changes(guest.pool->io, client, accepted,
                              [&](bool blocked) { ASSERT_TRUE(lab.set_blocked(blocked)); });
}

}  // namespace
}  // namespace veltrock::p2p::test
