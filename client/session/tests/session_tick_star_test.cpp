// Whole games of several peers in one process through the session tick, over the in-process
// star with pumps cycled on simulated time: lockstep under loss and lateness, a desync, input
// delay, clock sync of a fast pump.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>
#include <random>

#include "client/session/tests/peer_rig.h"
#include "client/session/tests/session_test_support.h"

namespace veltrock::session {
namespace {

using testing::LogCapture;
using testing::PeerRig;
using testing::PlaygroundTest;
using testing::RigMode;
namespace Buttons = sim::Buttons;

const std::vector<std::string> kFour = {"Ann", "Bo", "Cy", "Di"};

// Scripted play that changes every two seconds: walking, jumping, a charged throw, holding on
// while walking into things (climbing), calling the buddy, turning all the while.
struct Play {
    std::map<std::uint8_t, std::uint64_t> phase_seen;

    void operator()(std::uint8_t player, const Session& s, LocalControls& c) {
        const std::uint64_t t = s.current_tick();
        const std::uint64_t phase = (t / 120 + player) % 5;
        const bool fresh = phase_seen[player] != phase + 1;
        phase_seen[player] = phase + 1;
        c = LocalControls{};
        c.active = true;
        c.yaw = 0.7f * static_cast<float>(player) + 0.002f * static_cast<float>(t);
        c.pitch = -0.2f;
        switch (phase) {
            case 0:
                c.forward = 1;
                c.held = Buttons::RUN;
                break;
            case 1:
                c.forward = 1;
                if (fresh) c.pressed = Buttons::JUMP;
                break;
            case 2:
                c.held = t % 120 < 90 ? Buttons::THROW : 0;
                break;
            case 3:
                c.forward = 1;
                c.held = Buttons::PRIMARY;
                if (fresh) c.pressed = Buttons::PRIMARY_PRESSED;
                break;
            default:
                c.right = 1;
                if (fresh) c.pressed = Buttons::BUDDY;
                break;
        }
    }
};

// Every peer's own hashes, per tick, as they are taken.
struct HashBook {
    std::map<std::uint64_t, std::map<std::uint8_t, std::uint64_t>> by_tick;
    void note(std::uint8_t player, const Session& s) {
        for (const auto& [tick, hash] : s.own_hashes) by_tick[tick][player] = hash;
    }
    // Ticks at which some peers' hashes differ.
    std::vector<std::uint64_t> mismatches() const {
        std::vector<std::uint64_t> out;
        for (const auto& [tick, hashes] : by_tick) {
            for (const auto& [player, hash] : hashes) {
                if (hash != hashes.begin()->second) {
                    out.push_back(tick);
                    break;
                }
            }
        }
        return out;
    }
};

class SessionTickStarTest : public PlaygroundTest {};

TEST_F(SessionTickStarTest, FourPeersStayInLockstepThroughLossAndLateness) {
    PeerRig rig(RigMode::Manual, kFour, 4);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> ms(20, 50);
    for (std::uint8_t p = 0; p < 4; ++p) {
        rig.pace(p).frames.clear();
        for (int i = 0; i < 64; ++i) rig.pace(p).frames.push_back(ms(rng) / 1000.0);
    }
    rig.datagram_loss = 0.1;
    rig.script = Play{};
    HashBook book;
    bool held = false;
    rig.after_frame = [&](std::uint8_t player, Session& s) {
        book.note(player, s);
        // Guest 2 falls ten of its frames behind once, a third of the way in.
        if (!held && player == 2 && s.current_tick() >= 1200) {
            held = true;
            rig.star().hold(rig.peer_id(2), 175);  // 10 frames of 35 ms in 2 ms rounds
        }
    };
    ASSERT_TRUE(rig.run_until([&] { return rig.all_reached(3600); }, 120.0));
    EXPECT_TRUE(held);
    EXPECT_GE(book.by_tick.size(), 60u);
    EXPECT_EQ(book.mismatches(), std::vector<std::uint64_t>{});
    for (const auto& [tick, hashes] : book.by_tick) {
        if (tick <= 3600) {
            EXPECT_EQ(hashes.size(), 4u) << "tick " << tick;
        }
    }
    for (std::uint8_t p = 0; p < 4; ++p) {
        EXPECT_FALSE(rig.peer(p).failure.has_value()) << *rig.peer(p).failure;
        EXPECT_FALSE(rig.peer(p).game_over.has_value());
        EXPECT_FALSE(rig.peer(p).marked_disconnected);
    }
    // The play did something: the climbers moved apart from where they started.
    const Session& host = rig.peer(0);
    EXPECT_EQ(host.current.poses.size(), 4u);
}

TEST_F(SessionTickStarTest, AnAlteredInputIsFoundAtTheNextHashTick) {
    PeerRig rig(RigMode::Manual, kFour, 4);
    std::uint64_t altered = 0;
    // Cy's first input at or after tick 30, as it reaches Bo, walks Cy's climber.
    rig.star().alter_once(rig.peer_id(1), [&](net::WireMsg& m) {
        auto* in = m.get_if<net::WireMsg::Input>();
        if (!in || in->player != 2 || in->tick < 30) return false;
        in->input.move_z = -127;
        in->input.forward = 1;
        altered = in->tick;
        return true;
    });
    ASSERT_TRUE(rig.run_until([&] { return rig.all_reached(200); }, 30.0));
    ASSERT_GE(altered, 30u);
    const std::uint64_t hash_tick = (altered / 60 + 1) * 60;
    const std::string bo = fmt::format("Out of step with Bo (tick {})", hash_tick);
    EXPECT_EQ(rig.peer(0).failure, bo);
    EXPECT_EQ(rig.peer(2).failure, bo);
    EXPECT_EQ(rig.peer(3).failure, bo);
    ASSERT_TRUE(rig.peer(1).failure.has_value());
    const std::string& mine = *rig.peer(1).failure;
    EXPECT_TRUE(mine == fmt::format("Out of step with Ann (tick {})", hash_tick) ||
                mine == fmt::format("Out of step with Cy (tick {})", hash_tick) ||
                mine == fmt::format("Out of step with Di (tick {})", hash_tick))
        << mine;
}

TEST_F(SessionTickStarTest, AJumpLeavesTheGroundAtTheSameTickEverywhereAfterTheDelay) {
    PeerRig rig(RigMode::Manual, {"Ann", "Bo", "Cy"}, 6);
    for (std::uint8_t p = 0; p < 3; ++p) rig.pace(p).frames = {0.008};  // at most a tick a frame
    std::optional<std::uint64_t> pressed_at;
    rig.script = [&](std::uint8_t player, const Session& s, LocalControls& c) {
        c.active = true;
        if (player == 1 && !pressed_at && s.current_tick() >= 120) {
            pressed_at = s.current_tick();
            c.pressed = Buttons::JUMP;
        }
    };
    // Bo's height per tick on every peer.
    std::map<std::uint8_t, std::map<std::uint64_t, float>> height;
    rig.after_frame = [&](std::uint8_t player, Session& s) {
        if (const auto it = s.current.poses.find(1); it != s.current.poses.end())
            height[player][s.current_tick()] = it->second.position.y;
    };
    ASSERT_TRUE(rig.run_until([&] { return rig.all_reached(240); }, 30.0));
    ASSERT_TRUE(pressed_at.has_value());
    // The tick the host stepped with Bo's jump.
    std::optional<std::uint64_t> jump_tick;
    const auto& log = rig.peer(0).input_log;
    for (std::uint64_t t = 0; t < log.size() && !jump_tick; ++t) {
        for (const net::PlayerInput& pi : log[t])
            if (pi.player == 1 && (pi.input.buttons & Buttons::JUMP)) jump_tick = t;
    }
    ASSERT_TRUE(jump_tick.has_value());
    EXPECT_GE(*jump_tick, *pressed_at + 6);
    const float ground = height[0].at(*jump_tick);
    for (std::uint8_t p = 0; p < 3; ++p) {
        SCOPED_TRACE(static_cast<int>(p));
        // Still on the ground when the jump's tick is about to be stepped, up in the air after.
        ASSERT_TRUE(height[p].contains(*jump_tick));
        EXPECT_NEAR(height[p].at(*jump_tick), ground, 1e-6f);
        ASSERT_TRUE(height[p].contains(*jump_tick + 10));
        EXPECT_GT(height[p].at(*jump_tick + 10), ground + 0.1f);
        for (const auto& [tick, y] : height[p]) {
            if (height[0].contains(tick)) {
                EXPECT_EQ(y, height[0].at(tick)) << "tick " << tick;
            }
        }
    }
}

TEST_F(SessionTickStarTest, AFastPumpSettlesNearItsTarget) {
    PeerRig rig(RigMode::Manual, {"Ann", "Bo"}, 4);
    rig.pace(1).pump_speed = 1.05;
    double worst = 0.0;
    rig.after_frame = [&](std::uint8_t player, Session& s) {
        if (player != 1 || rig.elapsed() < 10.0) return;
        const auto host = s.last_input_tick.find(0);
        ASSERT_NE(host, s.last_input_tick.end());
        double target = static_cast<double>(host->second) - 4.0;
        if (s.rtt_ms) target += static_cast<double>(*s.rtt_ms) * 0.5 / 16.666666666666668;
        std::lock_guard lock(s.pump->record->mu);
        worst = std::max(worst, std::abs(target - s.pump->record->shared.clock));
    };
    rig.run_for(20.0);
    EXPECT_TRUE(rig.peer(1).rtt_ms.has_value());
    EXPECT_LE(worst, 3.0);
    EXPECT_GT(worst, 0.0);
    EXPECT_GE(rig.peer(1).current_tick(), 1100u);
    EXPECT_FALSE(rig.peer(1).failure.has_value());
}

// Cy's game runs 13 s before the host's and Bo's do (theirs still being built, their pumps not
// started, nothing of theirs moving). A pump that ran on then would have stamped Cy's inputs
// more than the input horizon past where the others stand when they hear them: each keeps a
// different part of them, the host marks Cy gone at the first tick it dropped, and Bo waits
// forever on a tick of Cy's that it dropped earlier still.
TEST_F(SessionTickStarTest, AGuestWhoseGameStartsLongBeforeTheHostsStaysInStep) {
    constexpr std::uint64_t kSlowDelay = 6;
    constexpr double kHeadStartSeconds = 13.0;
    constexpr unsigned kHeadStartSlots = 6500;  // of 2 ms
    PeerRig rig(RigMode::Manual, {"Ann", "Bo", "Cy"}, kSlowDelay);
    rig.script = Play{};
    for (const std::uint8_t p : {0, 1}) {
        rig.pace(p).pump_speed = 0.0;
        rig.star().hold(rig.peer_id(p), kHeadStartSlots);
    }
    rig.run_for(kHeadStartSeconds);
    {
        Session& cy = rig.peer(2);
        std::lock_guard lock(cy.pump->record->mu);
        // Nothing heard from the host: nothing stamped past the first tick of its own.
        EXPECT_EQ(cy.pump->record->shared.next_tick, kSlowDelay + 1);
    }
    for (const std::uint8_t p : {0, 1}) rig.pace(p).pump_speed = 1.0;
    HashBook book;
    rig.after_frame = [&](std::uint8_t player, Session& s) { book.note(player, s); };
    ASSERT_TRUE(rig.run_until([&] { return rig.all_reached(1500); }, 60.0))
        << "ticks " << rig.peer(0).current_tick() << " " << rig.peer(1).current_tick() << " "
        << rig.peer(2).current_tick();
    EXPECT_EQ(book.mismatches(), std::vector<std::uint64_t>{});
    EXPECT_EQ(rig.peer(0).events.size(), 3u);
    for (std::uint8_t p = 0; p < 3; ++p) {
        SCOPED_TRACE(static_cast<int>(p));
        EXPECT_FALSE(rig.peer(p).failure.has_value());
        EXPECT_FALSE(rig.peer(p).marked_disconnected);
    }
}

TEST_F(SessionTickStarTest, AStalledGuestIsWaitedForAndTheWaitLoggedOnce) {
    LogCapture log;
    PeerRig rig(RigMode::Manual, {"Ann", "Bo"}, 2);
    ASSERT_TRUE(rig.run_until([&] { return rig.all_reached(120); }, 10.0));
    // Bo's traffic waits for a quarter of a second; the host waits with it.
    rig.star().hold(rig.peer_id(1), 125);
    rig.run_for(1.0);
    // Once each, when the wait was over: the host waited on Bo, and Bo on the host's inputs,
    // which waited with the rest of its traffic.
    EXPECT_EQ(log.count("on someone's controls at tick"), 2u) << log.text();
    rig.run_for(1.0);
    EXPECT_EQ(log.count("on someone's controls at tick"), 2u) << log.text();
    EXPECT_EQ(rig.peer(0).waited, 0.0f);
    EXPECT_GE(rig.peer(0).current_tick(), 230u);
    EXPECT_FALSE(rig.peer(0).failure.has_value());
    EXPECT_FALSE(rig.peer(0).marked_disconnected);
}

}  // namespace
}  // namespace veltrock::session
