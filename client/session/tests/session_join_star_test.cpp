// Joins during a game over the in-memory star: a host and two guests in scripted play, a new
// player joining late, a cut guest coming back by name, a joiner cut during the transfer, and two
// joins in a row. Every peer must apply each event at the same tick and stay in step.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "client/session/session.h"
#include "client/session/tests/session_test_support.h"
#include "client/session/tests/star_rig.h"
#include "sim/tests/harness.h"

namespace veltrock::session {
namespace {

using testing::StarRig;
using Kind = PlayerEventKind;

using testing::kDelay;
constexpr unsigned kJoinRounds = 6000;

// Hashes at every hash tick per peer, the tick after which each peer first has a climber `id`,
// and whether a catching-up peer made notices or local events.
struct JoinWatch {
    testing::PeerHashes hashes;
    std::map<std::uint8_t, std::map<std::uint8_t, std::uint64_t>> climber_from;
    bool noisy_catch_up = false;

    void attach(StarRig& rig) {
        rig.after_step = [this](std::uint8_t p, Session& s) {
            const std::uint64_t t = s.current_tick();
            if (t % kHashInterval == 0) hashes[p][t] = s.sim.state_hash();
            for (const auto& [id, avatar] : s.sim.avatars) climber_from[p].try_emplace(id, t);
            if (s.catching_up && (!s.notices.empty() || !s.local_events.empty()))
                noisy_catch_up = true;
        };
    }
    void expect_in_step() const { testing::expect_hashes_match_host(hashes); }
};

class JoinOnStar : public testing::PlaygroundTest {
  protected:
    void start(std::uint64_t ticks) {
        USE_PLAYGROUND.store(true);
        script_ = sim::testing::walking_crowd_script(6, ticks + kDelay);
        rig_.emplace(std::vector<std::string>{"Hal", "Ann", "Bo"}, kDelay, script_, ticks);
        watch_.attach(*rig_);
    }
    std::vector<PlayerEventEntry> entries_of(std::uint8_t p, std::uint8_t player) {
        std::vector<PlayerEventEntry> out;
        for (const PlayerEventEntry& e : rig_->peer(p).events)
            if (e.player == player) out.push_back(e);
        return out;
    }
    void expect_logs_equal() { testing::expect_logs_match_host(*rig_); }
    // Rounds until the joiner's session is in and has caught up.
    bool joined(std::uint8_t id, unsigned max_rounds) {
        for (unsigned r = 0; r < max_rounds; ++r) {
            if (rig_->has(id) && !rig_->peer(id).catching_up &&
                rig_->peer(id).current_tick() > 0)
                return true;
            rig_->round();
        }
        return false;
    }

    sim::testing::Script script_;
    std::optional<StarRig> rig_;
    JoinWatch watch_;
};

TEST_F(JoinOnStar, ANewPlayerJoinsLate) {
    start(5200);
    ASSERT_TRUE(rig_->run_until(4600, kJoinRounds));
    const net::PeerId peer = rig_->join("Dee");
    ASSERT_TRUE(joined(3, 200));
    const testing::JoinerLobby& lobby = rig_->lobby(peer);
    EXPECT_EQ(lobby.chunk_starts, (std::vector<std::uint64_t>{0, 2000, 4000}));
    ASSERT_TRUE(lobby.state);
    const std::uint64_t join_tick = lobby.state->join_tick;
    // Counted from the host's newest input (in the join state's pending inputs) + 1.
    std::uint64_t host_newest = 0;
    for (const net::PendingTick& p : lobby.state->pending) {
        for (const net::PlayerInput& in : p.inputs) {
            if (in.player == 0) host_newest = std::max(host_newest, p.tick);
        }
    }
    EXPECT_GE(host_newest, lobby.state->current_tick);
    EXPECT_EQ(join_tick, host_newest + 1 + 3 * kDelay + 150);
    ASSERT_TRUE(rig_->run_until(5200, kJoinRounds));

    EXPECT_FALSE(watch_.noisy_catch_up);
    for (std::uint8_t p = 0; p < 4; ++p) {
        SCOPED_TRACE(int(p));
        EXPECT_EQ(watch_.climber_from[p].at(3), join_tick + 1);
        EXPECT_EQ(rig_->peer(p).names.at(3), "Dee");
        EXPECT_FALSE(rig_->peer(p).failure);
    }
    EXPECT_GE(watch_.hashes[3].size(), 5200u / kHashInterval - 1);
    EXPECT_NE(std::find(rig_->peer(1).notices.begin(), rig_->peer(1).notices.end(), "Dee joined"),
              rig_->peer(1).notices.end());
    expect_logs_equal();
    watch_.expect_in_step();
}

// The host's input runs ahead of its own steps when its game thread lags (the pump stamps on
// wall-clock time), and the guests step on with it: a Joined scheduled from the host's tick alone
// would fall on a tick they have already stepped without the newcomer.
TEST_F(JoinOnStar, AJoinWhileTheHostLagsItsOwnInputLandsAfterEveryTickTheGuestsStepped) {
    start(1400);
    ASSERT_TRUE(rig_->run_until(300, kJoinRounds));
    Session& host = rig_->peer(0);
    LocalControls controls;
    host.record_local_input(host.current_tick() + 400, controls);
    rig_->starved.insert(0);
    for (int r = 0; r < 100; ++r) rig_->round();
    const net::PeerId peer = rig_->join("Dee");
    for (int r = 0; r < 3; ++r) rig_->round();
    const std::uint64_t guests_at =
        std::max(rig_->peer(1).current_tick(), rig_->peer(2).current_tick());
    ASSERT_GT(guests_at, host.current_tick() + 3 * kDelay + 150);
    rig_->starved.clear();

    ASSERT_TRUE(joined(3, 400));
    ASSERT_TRUE(rig_->lobby(peer).state);
    const std::uint64_t join_tick = rig_->lobby(peer).state->join_tick;
    EXPECT_GT(join_tick, guests_at);
    ASSERT_TRUE(rig_->run_until(1300, kJoinRounds));
    for (std::uint8_t p = 0; p < 4; ++p) {
        SCOPED_TRACE(int(p));
        const auto& from = watch_.climber_from[p];
        ASSERT_TRUE(from.contains(3));
        EXPECT_EQ(from.at(3), join_tick + 1);
        EXPECT_FALSE(rig_->peer(p).failure);
    }
    expect_logs_equal();
    watch_.expect_in_step();
}

TEST_F(JoinOnStar, ACutGuestComesBackByName) {
    start(3400);
    ASSERT_TRUE(rig_->run_until(2500, kJoinRounds));
    const net::PeerId old_peer = rig_->peer_id(1);
    rig_->star().cut(old_peer);
    for (int r = 0; r < 3; ++r) rig_->round();
    ASSERT_TRUE(rig_->peer(1).game_over);
    rig_->drop(1);
    const net::PeerId peer = rig_->join("ANN");
    ASSERT_TRUE(joined(1, 200));
    ASSERT_TRUE(rig_->run_until(3400, kJoinRounds));

    const auto entries = entries_of(0, 1);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].kind, Kind::Disconnected);
    EXPECT_EQ(entries[2].kind, Kind::Back);
    EXPECT_EQ(rig_->peer(0).peer_players.at(peer), 1);
    EXPECT_FALSE(rig_->peer(0).peer_players.contains(old_peer));
    EXPECT_EQ(rig_->peer(0).names.size(), 3u);  // no new id
    EXPECT_EQ(rig_->peer(0).names[1], "Ann");
    for (std::uint8_t p = 0; p < 3; ++p) {
        EXPECT_FALSE(rig_->peer(p).sim.disconnected.contains(1)) << int(p);
        EXPECT_TRUE(rig_->peer(p).sim.avatars.contains(1)) << int(p);
    }
    expect_logs_equal();
    watch_.expect_in_step();
}

// Ann comes back while the host's stream to her is ten seconds behind, as a long game's history
// is on a slow link: her first inputs reach the host long after her Back tick. The host must not
// turn her away for that; the game goes on meanwhile and she comes in later.
TEST_F(JoinOnStar, AReturnerWhoseHistoryArrivesTenSecondsLateStillGetsBack) {
    start(4200);
    ASSERT_TRUE(rig_->run_until(2500, kJoinRounds));
    rig_->star().cut(rig_->peer_id(1));
    for (int r = 0; r < 3; ++r) rig_->round();
    ASSERT_TRUE(rig_->peer(1).game_over);
    rig_->drop(1);
    const net::PeerId peer = rig_->join("Ann");
    rig_->star().lag_stream(peer, 600);
    ASSERT_TRUE(joined(1, 1200));
    ASSERT_TRUE(rig_->run_until(4200, kJoinRounds));

    EXPECT_TRUE(rig_->running(1));
    EXPECT_FALSE(rig_->peer(1).marked_disconnected);
    EXPECT_EQ(rig_->peer(0).latest_status(1), PlayerStatus::Present);
    EXPECT_EQ(rig_->peer(0).peer_players.at(peer), 1);
    for (std::uint8_t p = 0; p < 3; ++p) {
        SCOPED_TRACE(int(p));
        EXPECT_FALSE(rig_->peer(p).sim.disconnected.contains(1));
        EXPECT_FALSE(rig_->peer(p).failure);
    }
    expect_logs_equal();
    watch_.expect_in_step();
}

TEST_F(JoinOnStar, AJoinerCutDuringTheTransferThenBack) {
    start(2400);
    ASSERT_TRUE(rig_->run_until(600, kJoinRounds));
    const net::PeerId first = rig_->join("Dee");
    rig_->round();  // the Join reaches the host
    // The host answers in the next round; the joiner's connection is lost before it hears it.
    rig_->star().hold(first, 10);
    rig_->round();
    rig_->star().cut(first);
    for (int r = 0; r < 3; ++r) rig_->round();
    const auto entries = entries_of(0, 3);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].kind, Kind::Joined);
    EXPECT_EQ(entries[1], (PlayerEventEntry{entries[0].tick, 3, Kind::Disconnected}));

    rig_->join("Dee");
    ASSERT_TRUE(joined(3, 200));
    ASSERT_TRUE(rig_->run_until(2400, kJoinRounds));
    const auto after = entries_of(0, 3);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2].kind, Kind::Back);
    for (std::uint8_t p = 0; p < 4; ++p) {
        EXPECT_EQ(entries_of(p, 3), after) << int(p);
        EXPECT_TRUE(rig_->peer(p).sim.avatars.contains(3));
    }
    expect_logs_equal();
    watch_.expect_in_step();
}

TEST_F(JoinOnStar, TwoJoinsInARow) {
    start(1800);
    ASSERT_TRUE(rig_->run_until(700, kJoinRounds));
    rig_->join("Dee");
    rig_->join("Eli");
    ASSERT_TRUE(joined(3, 200));
    ASSERT_TRUE(joined(4, 200));
    ASSERT_TRUE(rig_->run_until(1800, kJoinRounds));
    for (std::uint8_t p = 0; p < 5; ++p) {
        EXPECT_EQ(rig_->peer(p).sim.avatars.size(), 5u) << int(p);
    }
    EXPECT_EQ(rig_->peer(4).names, (std::vector<std::string>{"Hal", "Ann", "Bo", "Dee", "Eli"}));
    expect_logs_equal();
    watch_.expect_in_step();
}

}  // namespace
}  // namespace veltrock::session
