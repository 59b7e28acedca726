// Membership over the in-memory star: a host and three guests in scripted play, with guests cut,
// silent, cut past a gap in their inputs, removed, and the host gone. Every peer must apply each
// event at the same tick and stay in step.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "client/session/session.h"
#include "client/session/tests/session_test_support.h"
#include "client/session/tests/star_rig.h"
#include "client/session/tests/wired_session.h"
#include "sim/tests/harness.h"

namespace veltrock::session {
namespace {

using net::WireMsg;
using testing::Membership;
using testing::StarRig;
using Kind = PlayerEventKind;

constexpr std::uint64_t kTicks = 1200;
using testing::kDelay;
constexpr unsigned kMembershipRounds = 3000;

// Hashes of every peer at every hash tick it steps, and the first tick after which a player
// counts as disconnected or has no climber, per peer.
struct Watch {
    testing::PeerHashes hashes;
    std::map<std::uint8_t, std::uint64_t> disconnected_from;
    std::map<std::uint8_t, std::uint64_t> gone_from;
    std::uint8_t watched = 0;

    void attach(StarRig& rig, std::uint8_t player) {
        watched = player;
        rig.after_step = [this](std::uint8_t p, Session& s) { see(p, s); };
    }
    void see(std::uint8_t p, const Session& s) {
        const std::uint64_t t = s.current_tick();
        if (t % kHashInterval == 0) hashes[p][t] = s.sim.state_hash();
        if (s.sim.disconnected.contains(watched)) disconnected_from.try_emplace(p, t);
        if (!s.sim.avatars.contains(watched) && t > 1) gone_from.try_emplace(p, t);
    }
    void expect_in_step() const { testing::expect_hashes_match_host(hashes); }
};

class MembershipOnStar : public testing::PlaygroundTest {
  protected:
    MembershipOnStar() : script_(sim::testing::walking_crowd_script(4, kTicks + kDelay)) {
        USE_PLAYGROUND.store(true);  // before the rig builds its sessions
        rig_.emplace(std::vector<std::string>{"Hal", "Ann", "Bo", "Cy"}, kDelay, script_, kTicks);
    }

    // The entries of `player` in the host's log.
    std::vector<PlayerEventEntry> host_entries(std::uint8_t player) {
        std::vector<PlayerEventEntry> out;
        for (const PlayerEventEntry& e : rig_->peer(0).events) {
            if (e.player == player) out.push_back(e);
        }
        return out;
    }
    void expect_logs_equal() { testing::expect_logs_match_host(*rig_); }
    bool has_notice(std::uint8_t p, const std::string& text) {
        const auto& n = rig_->peer(p).notices;
        return std::find(n.begin(), n.end(), text) != n.end();
    }

    sim::testing::Script script_;
    std::optional<StarRig> rig_;
    Watch watch_;
};

TEST_F(MembershipOnStar, ACutGuestIsDisconnectedAtOneTickEverywhere) {
    watch_.attach(*rig_, 3);
    ASSERT_TRUE(rig_->run_until(300, kMembershipRounds));
    rig_->star().cut(rig_->peer_id(3));
    ASSERT_TRUE(rig_->run_until(kTicks, kMembershipRounds));

    const auto entries = host_entries(3);
    ASSERT_EQ(entries.size(), 2u);
    const PlayerEventEntry off = entries[1];
    EXPECT_EQ(off.kind, Kind::Disconnected);
    EXPECT_GE(off.tick, 300u);
    EXPECT_EQ(rig_->peer(3).game_over, "The host left the game (Lost the connection to the host.).");
    for (std::uint8_t p = 0; p < 3; ++p) {
        SCOPED_TRACE(int(p));
        EXPECT_EQ(watch_.disconnected_from.at(p), off.tick + 1);
        EXPECT_TRUE(has_notice(p, "Cy disconnected"));
        EXPECT_GE(rig_->peer(p).current_tick(), kTicks);
        EXPECT_FALSE(rig_->peer(p).failure);
    }
    expect_logs_equal();
    watch_.expect_in_step();
}

TEST_F(MembershipOnStar, ASilentGuestIsMarkedAfterMoreThanThreeSeconds) {
    watch_.attach(*rig_, 3);
    ASSERT_TRUE(rig_->run_until(300, kMembershipRounds));
    rig_->star().hold(rig_->peer_id(3), 400);
    // Rounds from the host's first frame on a tick it cannot step until the mark.
    unsigned stalled_rounds = 0;
    std::uint64_t last_tick = rig_->peer(0).current_tick();
    for (unsigned r = 0; r < 400 && host_entries(3).size() == 1; ++r) {
        rig_->round();
        const std::uint64_t now = rig_->peer(0).current_tick();
        stalled_rounds = now == last_tick ? stalled_rounds + 1 : 0;
        last_tick = now;
    }
    const auto entries = host_entries(3);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].kind, Kind::Disconnected);
    EXPECT_EQ(entries[1].tick, rig_->peer(0).current_tick());
    // The watchdog starts timing in the first stalled frame; 3 s is 180 frames.
    EXPECT_GE(stalled_rounds, 180u);
    EXPECT_LE(stalled_rounds, 183u);

    ASSERT_TRUE(rig_->run_until(kTicks, kMembershipRounds));
    EXPECT_TRUE(rig_->peer(3).marked_disconnected);
    EXPECT_FALSE(rig_->peer(3).game_over);
    for (std::uint8_t p = 0; p < 3; ++p) {
        EXPECT_EQ(watch_.disconnected_from.at(p), entries[1].tick + 1) << int(p);
        EXPECT_GE(rig_->peer(p).current_tick(), kTicks);
    }
    expect_logs_equal();
    watch_.expect_in_step();
}

TEST_F(MembershipOnStar, AGuestCutPastAGapIsMarkedAtTheGap) {
    watch_.attach(*rig_, 3);
    ASSERT_TRUE(rig_->run_until(300, kMembershipRounds));
    // Guest 3's batch for ticks ahead of what it has sent arrives, then its connection is lost.
    Session& guest = rig_->peer(3);
    const std::uint64_t gap = guest.next_local_tick;
    std::vector<TickInput> ahead;
    for (std::uint64_t t = gap + 9; t <= gap + 20; ++t) ahead.push_back(script_.input(3, t));
    net::NetHandle::send_unreliable(guest.net->commands(), WireMsg::InputBatch{3, gap + 20, ahead});
    rig_->star().deliver();
    rig_->star().cut(rig_->peer_id(3));

    ASSERT_TRUE(rig_->run_until(kTicks, kMembershipRounds));
    const auto entries = host_entries(3);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1], (PlayerEventEntry{gap, 3, Kind::Disconnected}));
    EXPECT_EQ(rig_->peer(0).last_input_tick.at(3), gap + 20);
    for (std::uint8_t p = 0; p < 3; ++p) EXPECT_GE(rig_->peer(p).current_tick(), kTicks);
    expect_logs_equal();
    watch_.expect_in_step();
}

// Cy's inputs for twelve ticks reach the host only as a datagram that Ann and Bo lose, and Cy's
// stream, which carries them too, falls silent; the host steps on them and marks Cy at the next
// tick. What Cy's stream brings later the host no longer passes on, so Ann and Bo must get those
// inputs some other way or wait on them for good.
TEST_F(MembershipOnStar, AGuestMarkedPastInputsTheOthersHadOnlyAsALostDatagramLeavesNobodyWaiting) {
    watch_.attach(*rig_, 3);
    ASSERT_TRUE(rig_->run_until(300, kMembershipRounds));
    Session& cy = rig_->peer(3);
    const std::uint64_t first = cy.next_local_tick;  // the first tick it has not sent yet
    const std::uint64_t last = first + kRecentInputs - 1;
    std::vector<TickInput> ahead;
    for (std::uint64_t t = first; t <= last; ++t) ahead.push_back(script_.input(3, t));
    net::NetHandle::send_unreliable(cy.net->commands(), WireMsg::InputBatch{3, last, ahead});
    for (const std::uint8_t p : {1, 2}) {
        // Lost on the way to this guest: the copy it gets is one it ignores (its own player's).
        rig_->star().alter_once(rig_->peer_id(p), [p](WireMsg& m) {
            auto* batch = m.get_if<WireMsg::InputBatch>();
            if (!batch || batch->player != 3) return false;
            batch->player = p;
            return true;
        });
    }
    // Ann's and Bo's controls pumps stamp on while their games wait, as the host's clock runs.
    LocalControls controls;
    rig_->before_round = [&] {
        for (const std::uint8_t p : {1, 2}) {
            if (rig_->running(p))
                rig_->peer(p).record_local_input(rig_->peer(0).current_tick() + kDelay, controls);
        }
    };
    rig_->starved.insert(3);
    for (int r = 0; r < 400 && host_entries(3).size() == 1; ++r) rig_->round();
    ASSERT_EQ(host_entries(3).size(), 2u);
    EXPECT_EQ(host_entries(3)[1], (PlayerEventEntry{last + 1, 3, Kind::Disconnected}));
    // Cy wakes up: its stream sends what it stamps from here on, which the host drops.
    rig_->starved.clear();

    ASSERT_TRUE(rig_->run_until(kTicks, kMembershipRounds));
    EXPECT_TRUE(rig_->peer(3).marked_disconnected);
    for (std::uint8_t p = 0; p < 3; ++p) {
        SCOPED_TRACE(int(p));
        EXPECT_GE(rig_->peer(p).current_tick(), kTicks);
        EXPECT_EQ(watch_.disconnected_from.at(p), last + 2);
        EXPECT_FALSE(rig_->peer(p).failure);
    }
    expect_logs_equal();
    watch_.expect_in_step();
}

TEST_F(MembershipOnStar, ARemovedGuestLosesItsClimberAndBuddyEverywhere) {
    watch_.attach(*rig_, 2);
    // Bo's rope buddy stands in the world on every peer from tick 300 on.
    rig_->after_step = [this](std::uint8_t p, Session& s) {
        if (s.current_tick() == 300) s.sim.add_avatar(2 + kBuddyOffset);
        watch_.see(p, s);
    };
    ASSERT_TRUE(rig_->run_until(400, kMembershipRounds));
    for (std::uint8_t p = 0; p < 4; ++p) ASSERT_TRUE(rig_->peer(p).sim.avatars.contains(102));
    const std::uint64_t at = rig_->peer(0).next_local_tick;  // the host's newest input + 1
    rig_->peer(0).remove_player(2);
    ASSERT_TRUE(rig_->run_until(kTicks, kMembershipRounds));

    const auto entries = host_entries(2);
    ASSERT_EQ(entries.size(), 3u);
    // Marked after the inputs it had sent; removed 3 x delay + 30 ticks after the host's newest
    // input at the removal.
    EXPECT_EQ(entries[1].kind, Kind::Disconnected);
    EXPECT_EQ(entries[1].tick, rig_->peer(0).last_input_tick.at(2) + 1);
    const std::uint64_t left = at + 3 * kDelay + 30;
    EXPECT_EQ(entries[2], (PlayerEventEntry{left, 2, Kind::Left}));
    EXPECT_EQ(rig_->peer(2).game_over, "The host removed you from the game.");
    for (const std::uint8_t p : {0, 1, 3}) {
        SCOPED_TRACE(int(p));
        EXPECT_EQ(watch_.gone_from.at(p), left + 1);
        EXPECT_FALSE(rig_->peer(p).sim.avatars.contains(2));
        EXPECT_FALSE(rig_->peer(p).sim.avatars.contains(102));
        EXPECT_TRUE(has_notice(p, "Bo left the game"));
        EXPECT_GE(rig_->peer(p).current_tick(), kTicks);
    }
    EXPECT_FALSE(rig_->peer(0).peer_players.contains(rig_->peer_id(2)));
    expect_logs_equal();
    watch_.expect_in_step();
}

// The host's input runs ahead of its own steps when its frames lag, and the guests step on with
// it: a Left counted from the host's tick alone would fall on a tick they have already stepped.
TEST_F(MembershipOnStar, ARemovalWhileTheHostLagsItsOwnInputLandsAfterEveryTickTheGuestsStepped) {
    watch_.attach(*rig_, 3);
    ASSERT_TRUE(rig_->run_until(300, kMembershipRounds));
    rig_->star().cut(rig_->peer_id(3));
    ASSERT_TRUE(rig_->run_until(400, kMembershipRounds));
    ASSERT_EQ(rig_->peer(0).latest_status(3), PlayerStatus::Disconnected);
    Session& host = rig_->peer(0);
    LocalControls controls;
    host.record_local_input(host.current_tick() + 400, controls);
    rig_->starved.insert(0);
    for (int r = 0; r < 100; ++r) rig_->round();
    const std::uint64_t guests_at =
        std::max(rig_->peer(1).current_tick(), rig_->peer(2).current_tick());
    ASSERT_GT(guests_at, host.current_tick() + 3 * kDelay + 30);
    host.remove_player(3);
    rig_->starved.clear();
    ASSERT_TRUE(rig_->run_until(kTicks, kMembershipRounds));

    const auto entries = host_entries(3);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].kind, Kind::Left);
    EXPECT_GT(entries[2].tick, guests_at);
    for (const std::uint8_t p : {0, 1, 2}) {
        SCOPED_TRACE(int(p));
        ASSERT_TRUE(watch_.gone_from.contains(p));
        EXPECT_EQ(watch_.gone_from.at(p), entries[2].tick + 1);
        EXPECT_FALSE(rig_->peer(p).failure);
    }
    expect_logs_equal();
    watch_.expect_in_step();
}

// Each running peer's newest 12 inputs as a datagram, as its controls pump sends them.
void send_input_batches(StarRig& rig) {
    for (std::uint8_t p = 0; p < rig.size(); ++p) {
        if (!rig.running(p)) continue;
        Session& s = rig.peer(p);
        if (!s.net || !s.replay || s.next_local_tick < kRecentInputs) continue;
        WireMsg::InputBatch batch{p, s.next_local_tick - 1, {}};
        for (std::uint64_t t = s.next_local_tick - kRecentInputs; t < s.next_local_tick; ++t) {
            const auto it = s.replay->find(t);
            batch.inputs.push_back(it != s.replay->end() ? it->second : TickInput{});
        }
        net::NetHandle::send_unreliable(s.net->commands(), WireMsg{std::move(batch)});
    }
}

// Cy dropped long ago; the host removes it while its stream to Ann lags two seconds behind the
// datagrams, which bring Ann every input past the Left. Ann must not step past a tick whose Left
// may still be on the stream: it would keep Cy's climber there.
TEST_F(MembershipOnStar, ALeftThatTheStreamBringsLateIsNotSteppedPastOnDatagrams) {
    watch_.attach(*rig_, 3);
    ASSERT_TRUE(rig_->run_until(300, kMembershipRounds));
    rig_->star().cut(rig_->peer_id(3));
    ASSERT_TRUE(rig_->run_until(400, kMembershipRounds));
    ASSERT_EQ(rig_->peer(0).latest_status(3), PlayerStatus::Disconnected);
    rig_->before_round = [this] { send_input_batches(*rig_); };
    rig_->star().lag_stream(rig_->peer_id(1), 120);
    rig_->peer(0).remove_player(3);
    ASSERT_TRUE(rig_->run_until(kTicks, kMembershipRounds));

    const auto entries = host_entries(3);
    ASSERT_EQ(entries.size(), 3u);
    ASSERT_EQ(entries[2].kind, Kind::Left);
    for (const std::uint8_t p : {0, 1, 2}) {
        SCOPED_TRACE(int(p));
        EXPECT_FALSE(rig_->peer(p).sim.avatars.contains(3));
        ASSERT_TRUE(watch_.gone_from.contains(p));
        EXPECT_EQ(watch_.gone_from.at(p), entries[2].tick + 1);
        EXPECT_FALSE(rig_->peer(p).failure);
    }
    expect_logs_equal();
    watch_.expect_in_step();
}

// The guests measure how far ahead an input may lie from the host's newest input; so must the
// host, whose network layer relays every input to the other guests before its game files it.
TEST_F(MembershipOnStar, GuestInputsFarPastALaggingHostsTickStillCountOnTheHost) {
    watch_.attach(*rig_, 1);
    ASSERT_TRUE(rig_->run_until(200, kMembershipRounds));
    Session& host = rig_->peer(0);
    LocalControls controls;
    host.record_local_input(host.current_tick() + 500, controls);
    host.record_local_input(host.current_tick() + 950, controls);
    rig_->starved.insert(0);
    for (int r = 0; r < 400 && rig_->peer(1).current_tick() < host.current_tick() + 700; ++r)
        rig_->round();
    ASSERT_GT(rig_->peer(1).current_tick(), host.current_tick() + kRemoteHorizon + kDelay);
    rig_->starved.clear();
    ASSERT_TRUE(rig_->run_until(kTicks, kMembershipRounds));

    for (const std::uint8_t p : {1, 2, 3}) EXPECT_EQ(host_entries(p).size(), 1u) << int(p);
    for (std::uint8_t p = 0; p < 4; ++p) EXPECT_FALSE(rig_->peer(p).failure) << int(p);
    expect_logs_equal();
    watch_.expect_in_step();
}

TEST_F(MembershipOnStar, TheHostGoingEndsEveryGuestsGame) {
    ASSERT_TRUE(rig_->run_until(300, kMembershipRounds));
    rig_->drop(0);
    for (int r = 0; r < 5; ++r) rig_->round();
    for (std::uint8_t p = 1; p < 4; ++p) {
        EXPECT_EQ(rig_->peer(p).game_over, "The host left the game (The host closed the game.).");
    }
}

TEST_F(MembershipOnStar, AGuestSpeakingForAnotherChangesNothingOnTheHost) {
    ASSERT_TRUE(rig_->run_until(100, kMembershipRounds));
    Session& host = rig_->peer(0);
    for (net::NetEvent& e : host.net->drain()) host.handle_net_event(std::move(e));
    const Membership before = Membership::of(host);
    const std::uint64_t t = host.current_tick() + 50;
    TickInput in;
    in.forward = 1;
    net::NetHandle& ann = *rig_->peer(1).net;
    ann.send(WireMsg::Input{t, 2, in});
    ann.send(WireMsg::StateHash{120, 2, 99});
    net::NetHandle::send_unreliable(ann.commands(), WireMsg::InputBatch{2, t, {in, in}});
    rig_->star().deliver();
    for (net::NetEvent& e : host.net->drain()) host.handle_net_event(std::move(e));
    EXPECT_EQ(Membership::of(host), before);
}

}  // namespace
}  // namespace veltrock::session
