// A game of a host and two guests over the real network roles on 127.0.0.1 (a relay started by
// the test), with real pump threads and real time: lockstep, then a guest who leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "client/session/tests/peer_rig.h"
#include "client/session/tests/session_test_support.h"
#include "p2p/tests/test_support.h"

namespace veltrock::session {
namespace {

using testing::PeerRig;
using testing::PlaygroundTest;
using testing::RigMode;

// Not a speed check: only a bound on a hang.
constexpr double kHangLimitSeconds = 90.0;

class SessionTickRolesTest : public PlaygroundTest {
  protected:
    // Points the network settings at the test's own relay and keeps the traffic on the loopback
    // interface. The rig gets these settings when the test body creates it.
    SessionTickRolesTest() {
        settings.endpoint.relays = std::vector<p2p::RelayAddress>{relay.address()};
        settings.endpoint.loopback_only = true;
        settings.endpoint.lan_port_base = p2p::test::test_lan_base();
    }
    // A member of the fixture, so the relay outlives the rig, which is a local of the test body
    // and still needs it while its peers shut down.
    p2p::test::TestRelay relay;
    net::NetSettings settings;
};

bool has_disconnected(const Session& s, std::uint8_t player) {
    return std::any_of(s.events.begin(), s.events.end(), [&](const PlayerEventEntry& e) {
        return e.player == player && e.kind == PlayerEventKind::Disconnected;
    });
}

TEST_F(SessionTickRolesTest, ThreePeersPlayInStepAndGoOnWhenOneLeaves) {
    PeerRig rig(RigMode::Real, {"Ann", "Bo", "Cy"}, 4, settings);
    rig.script = [](std::uint8_t player, const Session& s, LocalControls& c) {
        c.active = true;
        c.yaw = static_cast<float>(player) + 0.001f * static_cast<float>(s.current_tick());
        // Walks for 90 ticks, then stands for 90.
        c.forward = (s.current_tick() / 90) % 2 == 0 ? 1 : 0;
        if (s.current_tick() % 200 == 100) c.pressed = sim::Buttons::JUMP;
    };
    std::map<std::uint64_t, std::map<std::uint8_t, std::uint64_t>> hashes;
    rig.after_frame = [&](std::uint8_t player, Session& s) {
        // Collected after every frame, since a session drops its older hashes and by tick 900
        // would no longer have those of the first hash ticks.
        for (const auto& [tick, hash] : s.own_hashes) hashes[tick][player] = hash;
    };
    ASSERT_TRUE(rig.run_until([&] { return rig.all_reached(900); }, kHangLimitSeconds));
    for (std::uint64_t tick = 60; tick <= 900; tick += 60) {
        SCOPED_TRACE(tick);
        // Indexing a missing tick creates an empty entry, so a hash tick that nobody recorded
        // fails here with size 0 instead of passing unseen.
        ASSERT_EQ(hashes[tick].size(), 3u);
        EXPECT_EQ(hashes[tick][1], hashes[tick][0]);
        EXPECT_EQ(hashes[tick][2], hashes[tick][0]);
    }
    for (std::uint8_t p = 0; p < 3; ++p) {
        EXPECT_FALSE(rig.peer(p).failure.has_value()) << *rig.peer(p).failure;
        EXPECT_FALSE(rig.peer(p).game_over.has_value());
        EXPECT_TRUE(rig.peer(p).pump.has_value());
    }

    rig.leave(2);
    // Read after the guest has left, so the 240 ticks demanded below are all played without it.
    const std::uint64_t left_at = rig.peer(0).current_tick();
    ASSERT_TRUE(rig.run_until(
        [&] {
            // Both remaining peers must have the disconnection among their events, and must also
            // play on. Either one alone would not show that the game survives the departure.
            return has_disconnected(rig.peer(0), 2) && has_disconnected(rig.peer(1), 2) &&
                   rig.all_reached(left_at + 240);
        },
        kHangLimitSeconds));
    EXPECT_FALSE(rig.peer(0).failure.has_value());
    EXPECT_FALSE(rig.peer(1).failure.has_value());
    EXPECT_FALSE(rig.peer(1).game_over.has_value());
    const std::uint64_t last = std::min(rig.peer(0).current_tick(), rig.peer(1).current_tick());
    // Rounds down to the last hash tick that both peers have reached: if the slower one stands at
    // 1175, 1175 / 60 * 60 = 1140. A later tick might have been hashed by one of them alone.
    const std::uint64_t checked = last / 60 * 60;
    ASSERT_TRUE(hashes[checked].contains(0) && hashes[checked].contains(1));
    // The comparison lies after the departure, so it also shows that both dropped the guest at the
    // same tick and with the same effect.
    EXPECT_EQ(hashes[checked][0], hashes[checked][1]);
}

}  // namespace
}  // namespace veltrock::session
