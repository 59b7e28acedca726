// The path prober on a clock of the test's own where it takes the time: what a probe's answer
// proves, how far a peer's own probes may extend a session, what the scout's ICMP report does to
// a punched session's openers, and the sessions that watch direct paths.
#include "p2p/path_prober.h"

#include <gtest/gtest.h>

#include "p2p/tests/part_support.h"
#include "p2p/tuning.h"

namespace veltrock::p2p::detail {
namespace {

using namespace std::chrono_literals;
using Kind = proto::Kind;
using test::at;
using test::key_of;
using test::kT0;

class PathProberTest : public ::testing::Test {
  protected:
    // stop() comes first, and the notify then wakes coroutines waiting on the signal so that they
    // can see it. They must have ended before the members go, because their frames refer to the
    // harness and the prober.
    ~PathProberTest() override {
        prober.stop();
        h.routes.notify();
        EXPECT_TRUE(h.run_until([&] { return h.running == 0; }));
    }

    // The order of the members matters: relays and prober are built from the harness and the key,
    // and are destroyed before them.
    test::StrandHarness h;
    SecretKey key = SecretKey::generate();
    RelayClient relays{h.strand, h.sink, key, h.routes, {}, RelayClient::Scope::LoopbackOnly};
    PathProber prober{h.sink, relays, h.routes, key.public_key()};
};

// Runs wholly on times passed in, with no coroutine and no waiting, so the 7 ms round trip is
// exact.
TEST_F(PathProberTest, AnAnswerProvesThePathWithItsRoundTrip) {
    const Udp::endpoint peer_at = at("198.18.0.2", 7000);
    ASSERT_TRUE(prober.open_triggered(key_of(2), peer_at, kT0));
    ASSERT_EQ(h.sink.of_kind(Kind::Probe).size(), 1u);
    const auto probe = proto::decode_probe(h.sink.sent.back().bytes);
    EXPECT_EQ(probe->target, key_of(2));
    EXPECT_EQ(probe->from, key.public_key());

    // An answer has to match both the key and the nonce. The two wrong ones don't use up the
    // probe, since the right answer is still taken after them.
    EXPECT_FALSE(prober.on_probe_ack({key_of(3), probe->nonce}, peer_at, kT0 + 7ms))
        << "answered by another key";
    EXPECT_FALSE(prober.on_probe_ack({key_of(2), probe->nonce + 1}, peer_at, kT0 + 7ms));
    // Differs from the address probed: the path proven is the one the answer came from.
    const Udp::endpoint answered_from = at("198.18.0.9", 7001);
    auto path = prober.on_probe_ack({key_of(2), probe->nonce}, answered_from, kT0 + 7ms);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->addr, answered_from);
    EXPECT_EQ(path->rtt, 7ms);

    // The proof dates from the answer, at kT0 + 7 ms. One second after kT0 it is 993 ms old and
    // holds; at exactly 2 s old it is refused, so the age limit is exclusive.
    const auto proven = prober.proven(key_of(2), kT0 + 1s, 2s);
    ASSERT_TRUE(proven);
    EXPECT_EQ(proven->addr, answered_from);
    EXPECT_FALSE(prober.proven(key_of(2), kT0 + 7ms + 2s, 2s)) << "too old";
    EXPECT_FALSE(prober.proven(key_of(3), kT0 + 1s, 2s));
    // The round trip is filed under the address that answered, so the one probed has none.
    EXPECT_EQ(prober.proven_rtt(answered_from, kT0 + 1s, 2s), 7ms);
    EXPECT_FALSE(prober.proven_rtt(peer_at, kT0 + 1s, 2s));
}

TEST_F(PathProberTest, APeersOwnProbesExtendItsSessionUpToTheCandidateBound) {
    // Without a session, a peer's probe doesn't start one.
    EXPECT_EQ(prober.extend_session(key_of(2), at("198.18.0.2", 7000), kT0),
              PathProber::Triggered::NoSession);
    ASSERT_TRUE(prober.open(key_of(2), {at("198.18.0.2", 7000)}, kT0));
    // The first port is the candidate the session was opened with, so it brings no probe. If the
    // bound were 8, the ports would run from 7000 to 7015 and probes would go to 7001 to 7007,
    // which makes 7. Those past the bound still return Taken, so the count of probes is what shows
    // the limit.
    for (std::uint16_t port = 7000; port < 7000 + 2 * kMaxCandidates; ++port)
        EXPECT_EQ(prober.extend_session(key_of(2), at("198.18.0.2", port), kT0),
                  PathProber::Triggered::Taken);
    EXPECT_EQ(h.sink.of_kind(Kind::Probe).size(), kMaxCandidates - 1)
        << "one probe to each new candidate, none once the session is full";
}

TEST_F(PathProberTest, AWatchKeepsOneSessionPerConnection) {
    const auto* conn = reinterpret_cast<const ConnImpl*>(0x1000);  // a key, never read
    const Udp::endpoint remote = at("198.18.0.2", 7000);
    // The second call, 250 ms later, must find the session of the first by its connection. Equal
    // bytes in the two probes mean the same nonce, and so the same session.
    prober.watch(conn, key_of(2), remote, kT0);
    prober.watch(conn, key_of(2), remote, kT0 + 250ms);
    ASSERT_EQ(h.sink.of_kind(Kind::Probe).size(), 2u);
    EXPECT_EQ(h.sink.sent[0].bytes, h.sink.sent[1].bytes) << "the same session probes again";
    EXPECT_EQ(h.sink.sent[1].to, remote);
    EXPECT_EQ(prober.sessions(), 1u);
    // Peers' probes extend sessions that were opened for candidates, and a watch stays on its one
    // address.
    EXPECT_EQ(prober.extend_session(key_of(2), remote, kT0), PathProber::Triggered::NoSession)
        << "a watch takes no candidates";
    prober.stop_watch(conn);
    EXPECT_EQ(prober.sessions(), 0u);
}

// `openers` says whether low-TTL probes are expected ahead of the full-TTL one.
struct ScoutCase {
    const char* name;
    std::uint8_t icmp_type;
    const char* offender;
    bool openers;
};

// The relay saw the asker at 198.18.0.4; a router on the way is 198.18.0.1.
TEST_F(PathProberTest, TheScoutsReportDecidesAPunchedSessionsOpeners) {
    // ICMP type 11 is time exceeded and type 3 destination unreachable. The openers are dropped
    // when type 3 comes from the asker's own address: the scout got that far despite its low TTL,
    // so openers would too.
    const ScoutCase cases[] = {
        {"time exceeded on the way", 11, "198.18.0.1", true},
        {"port unreachable from the asker's own address", 3, "198.18.0.4", false},
        {"port unreachable from a router on the way", 3, "198.18.0.1", true},
    };
    const Udp::endpoint observed = at("198.18.0.4", 6000);
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        const ScoutCase& c = cases[i];
        SCOPED_TRACE(c.name);
        // Cleared so that the first send is this case's scout. Each case also has its own key,
        // which keeps the sessions apart.
        h.sink.sent.clear();
        // The real clock, unlike kT0 in the other tests, because run_punched waits in real time.
        auto nonce = prober.punch_toward(key_of(10 + i), {observed}, Clock::now());
        ASSERT_TRUE(nonce);
        h.spawn(prober.run_punched(*nonce));
        ASSERT_TRUE(h.run_until([&] { return !h.sink.sent.empty(); }));
        // A copy, since later sends can reallocate the vector that a reference would point into.
        const test::Sent scout = h.sink.sent.front();
        EXPECT_EQ(scout.to, at("198.18.0.4", kScoutPort));
        EXPECT_EQ(scout.ttl, kOpenerTtl);
        // run_until stopped as soon as the scout was out, so the report gets in while the session
        // is still waiting for it.
        prober.on_icmp(scout.to, asio::ip::make_address_v4(c.offender), c.icmp_type);
        // A full-TTL probe follows the openers, if any.
        ASSERT_TRUE(h.run_until([&] {
            // A ttl of 0 marks a send with the full TTL. Waiting for one also makes sure that
            // `probes` below isn't empty.
            for (const auto& s : h.sink.of_kind(Kind::Probe))
                if (s.ttl == 0) return true;
            return false;
        }));
        const auto probes = h.sink.of_kind(Kind::Probe);
        // The order tells the cases apart: with openers the first probe has the low TTL, and
        // without them the full-TTL probe is itself the first.
        EXPECT_EQ(probes.front().ttl == kOpenerTtl, c.openers);
        EXPECT_EQ(probes.front().to, observed);
    }
}

}  // namespace
}  // namespace veltrock::p2p::detail
