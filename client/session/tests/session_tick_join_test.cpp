// A player who joins a running game at tick 3000, through whole session frames: the Join, the
// input log in two chunks, the join state, Session::join_in_progress, then the session tick's
// catch-up loop until it plays along (PeerRig manual mode, the in-process star).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>

#include "client/session/tests/peer_rig.h"
#include "client/session/tests/session_test_support.h"

namespace veltrock::session {
namespace {

using testing::PeerRig;
using testing::RigMode;

class SessionTickJoinTest : public testing::PlaygroundTest {};

// Gives the tick of the first Joined entry for the player, or nothing if the session has none.
std::optional<std::uint64_t> joined_tick(const Session& s, std::uint8_t player) {
    for (const PlayerEventEntry& e : s.events)
        if (e.player == player && e.kind == PlayerEventKind::Joined) return e.tick;
    return std::nullopt;
}

TEST_F(SessionTickJoinTest, APlayerJoiningAtTick3000CatchesUpThroughTheSessionTick) {
    testing::LogCapture log;
    PeerRig rig(RigMode::Manual, {"Ann", "Bo", "Cy"}, 6);
    // Uneven frame lengths make the peers step different numbers of ticks per frame, so agreement
    // cannot come from their running side by side.
    rig.pace(1).frames = {0.02, 0.03};
    rig.pace(2).frames = {1.0 / 60.0, 0.05};
    rig.script = [](std::uint8_t player, const Session& s, LocalControls& c) {
        c.active = true;
        c.yaw = static_cast<float>(player) + 0.002f * static_cast<float>(s.current_tick());
        // Walks for 120 ticks and stands for 120, with odd players opposite to even ones. Player 1
        // at tick 0 gives (0 + 1) % 2 = 1 and stands; at tick 120 it gives (1 + 1) % 2 = 0 and
        // walks.
        c.forward = (s.current_tick() / 120 + player) % 2 == 0 ? 1 : 0;
        if (s.current_tick() % 300 == 150) c.pressed = sim::Buttons::JUMP;
    };
    std::map<std::uint64_t, std::map<std::uint8_t, std::uint64_t>> hashes;
    rig.after_frame = [&](std::uint8_t player, const Session& s) {
        // A session keeps just its last ten hashes, so they are copied after every frame. Copying
        // the same one again does no harm.
        for (const auto& [tick, hash] : s.own_hashes) hashes[tick][player] = hash;
    };
    ASSERT_TRUE(rig.run_until([&] { return rig.all_reached(3000); }, 120.0));

    rig.join("Di");
    // has(3) must come first: there is no peer 3 to ask until the join has gone through.
    ASSERT_TRUE(rig.run_until([&] { return rig.has(3) && !rig.peer(3).catching_up; }, 10.0));
    EXPECT_TRUE(rig.join_failures.empty());
    EXPECT_EQ(rig.join_chunks[3], (std::vector<std::uint64_t>{0, 2000}));
    Session& di = rig.peer(3);
    EXPECT_EQ(di.local_player, 3);
    EXPECT_EQ(di.names, (std::vector<std::string>{"Ann", "Bo", "Cy", "Di"}));
    EXPECT_EQ(di.input_delay, 6u);
    // Written as a sum because the ticks are unsigned, and a floor smaller than the slack would
    // wrap around in a subtraction.
    EXPECT_GE(di.current_tick() + kCatchUpSlack, di.catch_up_floor);
    EXPECT_EQ(log.count("caught up at tick"), 1u);

    const std::optional<std::uint64_t> at = joined_tick(rig.peer(0), 3);
    ASSERT_TRUE(at.has_value());
    EXPECT_GT(*at, 3000u);
    // 600 ticks hold ten hash ticks, which is where the lower bound on `with_joiner` at the end
    // comes from.
    ASSERT_TRUE(rig.run_until([&] { return rig.all_reached(*at + 600); }, 60.0));
    for (std::uint8_t p = 0; p < 4; ++p) {
        SCOPED_TRACE(int(p));
        EXPECT_EQ(joined_tick(rig.peer(p), 3), at);
        EXPECT_TRUE(rig.peer(p).sim.avatars.contains(3));
        EXPECT_FALSE(rig.peer(p).failure.has_value());
        EXPECT_EQ(rig.peer(p).events, rig.peer(0).events);
    }
    // Every tick hashed by more than one peer agrees, the joiner's included.
    std::size_t with_joiner = 0;
    for (const auto& [tick, by] : hashes) {
        // A tick hashed by a single peer has nothing to be compared with.
        if (by.size() < 2) continue;
        with_joiner += by.contains(3);
        for (const auto& [player, hash] : by)
            EXPECT_EQ(hash, by.begin()->second) << "tick " << tick << " player " << int(player);
    }
    // Without this the loop could pass without having compared a single hash of the joiner.
    EXPECT_GE(with_joiner, 10u);
}

}  // namespace
}  // namespace veltrock::session
