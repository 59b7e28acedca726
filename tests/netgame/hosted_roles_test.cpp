// Hosted games of several peers in one process over the real roles on 127.0.0.1 (a relay of the
// test's own), real pump threads and real time: started through the lobby stand-ins and
// start_hosted_game with the delay from the measured pings; joins in progress, returns, removal,
// a forged input and departures.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "client/session/hosted_game.h"
#include "client/session/tests/peer_rig.h"
#include "client/session/tests/session_test_support.h"
#include "net/roles.h"
#include "p2p/tests/test_support.h"

namespace veltrock::session {
namespace {

using testing::HostedStart;
using testing::PeerRig;
using testing::RigMode;

// Not speed checks: only bounds on a hang.
constexpr double kHangLimitSeconds = 90.0;

using HashTable = std::map<std::uint64_t, std::map<std::uint8_t, std::uint64_t>>;

class HostedRolesTest : public testing::PlaygroundTest {
  protected:
    HostedRolesTest() {
        settings.endpoint.relays = std::vector<p2p::RelayAddress>{relay.address()};
        settings.endpoint.loopback_only = true;
        settings.endpoint.lan_port_base = p2p::test::test_lan_base();
    }

    // A host and its guests started through the lobby; scripted walkers; every own hash kept.
    std::unique_ptr<PeerRig> start(std::vector<std::string> names) {
        auto rig = std::make_unique<PeerRig>(RigMode::Real, std::move(names), HostedStart{},
                                             settings);
        rig->script = [](std::uint8_t player, const Session& s, LocalControls& c) {
            c.active = true;
            c.yaw = static_cast<float>(player) + 0.001f * static_cast<float>(s.current_tick());
            c.forward = (s.current_tick() / 90 + player) % 2 == 0 ? 1 : 0;
            if (s.current_tick() % 200 == 100) c.pressed = sim::Buttons::JUMP;
        };
        rig->after_frame = [this](std::uint8_t player, Session& s) {
            for (const auto& [tick, hash] : s.own_hashes) hashes[tick][player] = hash;
        };
        return rig;
    }

    // Every hash tick from `from` to `to` that two or more peers hashed agrees; returns how many
    // ticks were compared between two or more peers.
    std::size_t expect_agreement(std::uint64_t from, std::uint64_t to) {
        std::size_t compared = 0;
        for (auto it = hashes.lower_bound(from); it != hashes.end() && it->first <= to; ++it) {
            if (it->second.size() < 2) continue;
            ++compared;
            const std::uint64_t first = it->second.begin()->second;
            for (const auto& [player, hash] : it->second)
                EXPECT_EQ(hash, first) << "tick " << it->first << " player " << int(player);
        }
        return compared;
    }

    p2p::test::TestRelay relay;
    net::NetSettings settings;
    HashTable hashes;
};

std::optional<PlayerEventEntry> last_entry(const Session& s, std::uint8_t player,
                                           PlayerEventKind kind) {
    std::optional<PlayerEventEntry> found;
    for (const PlayerEventEntry& e : s.events)
        if (e.player == player && e.kind == kind) found = e;
    return found;
}

bool has_entry(const Session& s, std::uint8_t player, PlayerEventKind kind) {
    return last_entry(s, player, kind).has_value();
}

void expect_no_failure(PeerRig& rig) {
    for (std::uint8_t p = 0; p < rig.size(); ++p) {
        if (!rig.has(p)) continue;
        EXPECT_FALSE(rig.peer(p).failure.has_value()) << int(p) << ": " << *rig.peer(p).failure;
    }
}

// The joiner of `player` is in and no longer catching up.
bool caught_up(PeerRig& rig, std::uint8_t player) {
    return rig.has(player) && !rig.peer(player).catching_up;
}

TEST_F(HostedRolesTest, HostAndTwoGuestsStartFromTheLobbyAndPlayTwentySecondsInStep) {
    auto rig = start({"Ann", "Bo", "Cy"});
    ASSERT_TRUE(rig->has(1) && rig->has(2));
    EXPECT_EQ(rig->chosen_delay, input_delay_for_pings(rig->lobby_pings));
    for (std::uint8_t p = 1; p < 3; ++p) {
        EXPECT_EQ(rig->peer(p).input_delay, rig->chosen_delay);
        EXPECT_EQ(rig->peer(p).names, rig->peer(0).names);
        EXPECT_EQ(rig->peer(p).local_player, p);
    }
    ASSERT_TRUE(rig->run_until([&] { return rig->all_reached(1200); }, kHangLimitSeconds));
    for (std::uint64_t tick = 60; tick <= 1200; tick += 60) {
        SCOPED_TRACE(tick);
        ASSERT_EQ(hashes[tick].size(), 3u);
    }
    EXPECT_EQ(expect_agreement(0, 1200), 20u);
    expect_no_failure(*rig);
}

TEST_F(HostedRolesTest, AThirdPlayerJoinsAtTenSecondsWithOneChunkAndCatchesUp) {
    auto rig = start({"Ann", "Bo", "Cy"});
    ASSERT_TRUE(rig->run_until([&] { return rig->all_reached(600); }, kHangLimitSeconds));
    rig->join("Di");
    ASSERT_TRUE(rig->run_until([&] { return caught_up(*rig, 3); }, kHangLimitSeconds));
    EXPECT_EQ(rig->join_chunks[3], std::vector<std::uint64_t>{0});
    const std::uint64_t joined = rig->peer(3).current_tick();
    ASSERT_TRUE(
        rig->run_until([&] { return rig->all_reached(joined + 300); }, kHangLimitSeconds));
    EXPECT_TRUE(rig->peer(3).sim.avatars.contains(3));
    EXPECT_TRUE(rig->peer(0).sim.avatars.contains(3));
    std::size_t with_joiner = 0;
    for (const auto& [tick, by] : hashes) with_joiner += by.contains(3) && by.size() >= 2;
    EXPECT_GE(with_joiner, 3u);
    expect_agreement(0, rig->peer(0).current_tick());
    expect_no_failure(*rig);
    EXPECT_TRUE(rig->join_failures.empty());
}

TEST_F(HostedRolesTest, AHostSteppedAloneTo4500SendsEachJoinerThreeChunksAndBothAgree) {
    auto rig = start({"Ann"});
    Session& host = rig->peer(0);
    LocalControls idle;
    while (host.current_tick() < 4500) {
        host.record_local_input(host.current_tick() + host.input_delay, idle);
        ASSERT_TRUE(host.step());
    }
    rig->join("Bo");
    ASSERT_TRUE(rig->run_until([&] { return caught_up(*rig, 1); }, kHangLimitSeconds));
    rig->join("Cy");
    ASSERT_TRUE(rig->run_until([&] { return caught_up(*rig, 2); }, kHangLimitSeconds));
    EXPECT_EQ(rig->join_chunks[1], (std::vector<std::uint64_t>{0, 2000, 4000}));
    EXPECT_EQ(rig->join_chunks[2], (std::vector<std::uint64_t>{0, 2000, 4000}));
    const std::uint64_t now = rig->peer(0).current_tick();
    ASSERT_TRUE(rig->run_until([&] { return rig->all_reached(now + 300); }, kHangLimitSeconds));
    std::size_t all_three = 0;
    for (const auto& [tick, by] : hashes) all_three += by.size() == 3;
    EXPECT_GE(all_three, 3u);
    expect_agreement(0, rig->peer(0).current_tick());
    expect_no_failure(*rig);
}

// Disconnected for `player` on every other peer at one tick.
void expect_disconnected_alike(PeerRig& rig, std::uint8_t player) {
    const auto at_host = last_entry(rig.peer(0), player, PlayerEventKind::Disconnected);
    ASSERT_TRUE(at_host.has_value());
    for (std::uint8_t p = 1; p < rig.size(); ++p) {
        if (p == player || !rig.has(p)) continue;
        const auto there = last_entry(rig.peer(p), player, PlayerEventKind::Disconnected);
        ASSERT_TRUE(there.has_value()) << int(p);
        EXPECT_EQ(there->tick, at_host->tick) << int(p);
    }
}

bool every_other_has(PeerRig& rig, std::uint8_t player, PlayerEventKind kind, std::size_t count) {
    for (std::uint8_t p = 0; p < rig.size(); ++p) {
        if (p == player || !rig.has(p)) continue;
        const auto& ev = rig.peer(p).events;
        const auto n = static_cast<std::size_t>(std::count_if(ev.begin(), ev.end(), [&](const auto& e) {
            return e.player == player && e.kind == kind;
        }));
        if (n < count) return false;
    }
    return true;
}

TEST_F(HostedRolesTest, AGuestThatLeavesOrVanishesComesBackAsTheSamePlayer) {
    auto rig = start({"Ann", "Bo", "Cy"});
    ASSERT_TRUE(rig->run_until([&] { return rig->all_reached(300); }, kHangLimitSeconds));

    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round == 1 ? "session dropped" : "endpoint cut");
        if (round == 1) {
            rig->leave(2);
        } else {
            rig->cut(2);
        }
        ASSERT_TRUE(rig->run_until(
            [&] { return every_other_has(*rig, 2, PlayerEventKind::Disconnected, round); },
            kHangLimitSeconds));
        expect_disconnected_alike(*rig, 2);
        if (round == 2) rig->leave(2);
        const std::uint64_t gone_at = rig->peer(0).current_tick();
        ASSERT_TRUE(
            rig->run_until([&] { return rig->all_reached(gone_at + 60); }, kHangLimitSeconds));

        rig->join("Cy");
        ASSERT_TRUE(rig->run_until([&] { return caught_up(*rig, 2); }, kHangLimitSeconds));
        EXPECT_EQ(rig->peer(2).local_player, 2);
        ASSERT_TRUE(rig->run_until(
            [&] { return every_other_has(*rig, 2, PlayerEventKind::Back, round); },
            kHangLimitSeconds));
        const auto back = last_entry(rig->peer(0), 2, PlayerEventKind::Back);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(last_entry(rig->peer(1), 2, PlayerEventKind::Back)->tick, back->tick);
        EXPECT_EQ(last_entry(rig->peer(2), 2, PlayerEventKind::Back)->tick, back->tick);
        ASSERT_TRUE(
            rig->run_until([&] { return rig->all_reached(back->tick + 300); }, kHangLimitSeconds));
        EXPECT_EQ(rig->peer(0).names.size(), 3u);
        EXPECT_FALSE(rig->peer(2).marked_disconnected);
    }
    expect_agreement(0, rig->peer(0).current_tick());
    expect_no_failure(*rig);
}

// Every session built while it lives takes `ms` longer, as on a slow machine.
class SlowBuilds {
  public:
    explicit SlowBuilds(std::uint32_t ms) { SLOW_BUILD_MS.store(ms); }
    ~SlowBuilds() { SLOW_BUILD_MS.store(0); }
    SlowBuilds(const SlowBuilds&) = delete;
    SlowBuilds& operator=(const SlowBuilds&) = delete;
};

// Far past the host's lead before a joiner's first tick and its wait on that tick together.
constexpr std::uint32_t kSlowBuildMs = 8000;

std::size_t count_entries(const Session& s, std::uint8_t player, PlayerEventKind kind) {
    return static_cast<std::size_t>(
        std::count_if(s.events.begin(), s.events.end(),
                      [&](const auto& e) { return e.player == player && e.kind == kind; }));
}

// A new player and a returning one whose worlds each take 8 s to build: the host schedules them
// and plays on, and their inputs come in time for their first tick; nobody is marked
// disconnected, and every peer stays in step.
TEST_F(HostedRolesTest, AJoinerOrAReturnerWhoseBuildTakesEightSecondsGetsIn) {
    struct Case {
        const char* what;
        bool returns;  // Cy plays from the start, leaves, and comes back
    };
    for (const Case& c : {Case{"new player", false}, Case{"returning player", true}}) {
        SCOPED_TRACE(c.what);
        hashes.clear();
        auto rig = start(c.returns ? std::vector<std::string>{"Ann", "Bo", "Cy"}
                                   : std::vector<std::string>{"Ann", "Bo"});
        ASSERT_TRUE(rig->run_until([&] { return rig->all_reached(300); }, kHangLimitSeconds));
        const std::size_t lost_before = c.returns ? 1 : 0;
        if (c.returns) {
            rig->leave(2);
            ASSERT_TRUE(rig->run_until(
                [&] { return every_other_has(*rig, 2, PlayerEventKind::Disconnected, 1); },
                kHangLimitSeconds));
        }
        const PlayerEventKind kind = c.returns ? PlayerEventKind::Back : PlayerEventKind::Joined;
        std::optional<PlayerEventEntry> first;
        {
            SlowBuilds slow(kSlowBuildMs);
            rig->join("Cy", true);
            ASSERT_TRUE(rig->run_until(
                [&] { return (first = last_entry(rig->peer(0), 2, kind)).has_value(); },
                kHangLimitSeconds));
            ASSERT_TRUE(rig->run_until([&] { return caught_up(*rig, 2); }, kHangLimitSeconds));
        }
        // The game went on while Cy built its world: the others stepped past its first tick.
        EXPECT_GT(rig->peer(0).current_tick(), first->tick);
        ASSERT_TRUE(
            rig->run_until([&] { return rig->all_reached(first->tick + 300); }, kHangLimitSeconds));
        for (std::uint8_t p = 0; p < 3; ++p) {
            SCOPED_TRACE(int(p));
            EXPECT_EQ(count_entries(rig->peer(p), 2, PlayerEventKind::Disconnected), lost_before);
            EXPECT_EQ(last_entry(rig->peer(p), 2, kind)->tick, first->tick);
            EXPECT_TRUE(rig->peer(p).sim.avatars.contains(2));
        }
        EXPECT_FALSE(rig->peer(2).marked_disconnected);
        std::size_t with_cy = 0;
        for (auto it = hashes.upper_bound(first->tick); it != hashes.end(); ++it)
            with_cy += it->second.contains(2) && it->second.size() >= 2;
        EXPECT_GE(with_cy, 3u);
        expect_agreement(0, rig->peer(0).current_tick());
        expect_no_failure(*rig);
        EXPECT_TRUE(rig->join_failures.empty());
    }
}

// The same slow build, but the joiner's link goes dark once its first inputs have reached the
// host, while it still builds: the host marks it disconnected at the first tick it lacks, every
// peer alike, and the others play on without it.
TEST_F(HostedRolesTest, AJoinerThatVanishesWhileItBuildsIsMarkedDisconnected) {
    auto rig = start({"Ann", "Bo"});
    ASSERT_TRUE(rig->run_until([&] { return rig->all_reached(300); }, kHangLimitSeconds));
    {
        SlowBuilds slow(kSlowBuildMs);
        const std::shared_ptr<p2p::TestSwitches> cy = rig->join("Cy", true);
        // (A joiner whose inputs do not come while it builds is marked before any is heard.)
        ASSERT_TRUE(rig->run_until(
            [&] {
                return rig->peer(0).last_input_tick.contains(2) ||
                       has_entry(rig->peer(0), 2, PlayerEventKind::Disconnected);
            },
            kHangLimitSeconds));
        cy->drop_all = true;
        ASSERT_TRUE(rig->run_until(
            [&] { return every_other_has(*rig, 2, PlayerEventKind::Disconnected, 1); },
            kHangLimitSeconds));
    }
    expect_disconnected_alike(*rig, 2);
    const auto joined = last_entry(rig->peer(0), 2, PlayerEventKind::Joined);
    ASSERT_TRUE(joined.has_value());
    EXPECT_GE(last_entry(rig->peer(0), 2, PlayerEventKind::Disconnected)->tick, joined->tick);
    const std::uint64_t now = rig->peer(0).current_tick();
    ASSERT_TRUE(rig->run_until(
        [&] {
            return rig->peer(0).current_tick() >= now + 300 &&
                   rig->peer(1).current_tick() >= now + 300;
        },
        kHangLimitSeconds));
    // Cy never hears that it was cut off and plays a game of its own from its first tick.
    for (auto it = hashes.lower_bound(joined->tick); it != hashes.end(); ++it) it->second.erase(2);
    EXPECT_GE(expect_agreement(joined->tick, now + 300), 3u);
    for (std::uint8_t p = 0; p < 2; ++p) EXPECT_FALSE(rig->peer(p).failure.has_value());
}

TEST_F(HostedRolesTest, TheHostRemovesAGuest) {
    auto rig = start({"Ann", "Bo", "Cy"});
    ASSERT_TRUE(rig->run_until([&] { return rig->all_reached(300); }, kHangLimitSeconds));
    rig->peer(0).remove_player(2);
    const auto left = last_entry(rig->peer(0), 2, PlayerEventKind::Left);
    ASSERT_TRUE(left.has_value());
    ASSERT_TRUE(rig->run_until(
        [&] {
            return rig->peer(2).game_over.has_value() && has_entry(rig->peer(1), 2, PlayerEventKind::Left) &&
                   rig->peer(0).current_tick() > left->tick + 1 &&
                   rig->peer(1).current_tick() > left->tick + 1;
        },
        kHangLimitSeconds));
    EXPECT_EQ(*rig->peer(2).game_over, "The host removed you from the game.");
    EXPECT_EQ(last_entry(rig->peer(1), 2, PlayerEventKind::Left)->tick, left->tick);
    EXPECT_FALSE(rig->peer(0).sim.avatars.contains(2));
    EXPECT_FALSE(rig->peer(1).sim.avatars.contains(2));
    rig->leave(2);
    const std::uint64_t now = rig->peer(0).current_tick();
    ASSERT_TRUE(rig->run_until([&] { return rig->all_reached(now + 120); }, kHangLimitSeconds));
    // Cy has its own inputs at hand and steps them until it hears that it is cut off, at the
    // first tick the host lacks its input, which Cy may have stepped by then: from there on Cy
    // computes a game of its own that no other peer hears of.
    const auto cut = last_entry(rig->peer(0), 2, PlayerEventKind::Disconnected);
    ASSERT_TRUE(cut.has_value());
    for (auto it = hashes.upper_bound(cut->tick); it != hashes.end(); ++it) it->second.erase(2);
    expect_agreement(0, rig->peer(0).current_tick());
    expect_no_failure(*rig);
}

TEST_F(HostedRolesTest, AGuestSendingInputsAsAnotherPlayerChangesNothing) {
    auto rig = start({"Ann", "Bo", "Cy"});
    ASSERT_TRUE(rig->run_until([&] { return rig->all_reached(300); }, kHangLimitSeconds));
    // Cy speaks for Bo, ahead of Bo's own inputs: counted anywhere, they would win the tick.
    Session& cy = rig->peer(2);
    const std::uint64_t from = rig->peer(1).next_local_tick + 2;
    TickInput forged = testing::walk_input();
    forged.yaw = 20000;
    forged.buttons = sim::Buttons::JUMP;
    for (std::uint64_t t = from; t < from + 120; ++t) cy.net->send(net::WireMsg::Input{t, 1, forged});
    net::NetHandle::send_unreliable(
        cy.net->commands(),
        net::WireMsg::InputBatch{1, from + 180, std::vector<TickInput>(60, forged)});
    ASSERT_TRUE(
        rig->run_until([&] { return rig->all_reached(from + 600); }, kHangLimitSeconds));
    EXPECT_GE(expect_agreement(from, from + 600), 9u);
    expect_agreement(0, rig->peer(0).current_tick());
    expect_no_failure(*rig);
    for (std::uint8_t p = 0; p < 3; ++p) EXPECT_FALSE(rig->peer(p).game_over.has_value());
}

TEST_F(HostedRolesTest, TheHostLeavesAndEveryGuestHearsWhy) {
    auto rig = start({"Ann", "Bo", "Cy"});
    ASSERT_TRUE(rig->run_until([&] { return rig->all_reached(300); }, kHangLimitSeconds));
    rig->leave(0);
    ASSERT_TRUE(rig->run_until(
        [&] { return rig->peer(1).game_over.has_value() && rig->peer(2).game_over.has_value(); },
        kHangLimitSeconds));
    for (std::uint8_t p = 1; p < 3; ++p)
        EXPECT_EQ(*rig->peer(p).game_over,
                  fmt::format("The host left the game ({}).", net::kHostClosedReason));
}

// The host leaves while one guest's link is dark and the host's stream writes are held back, so
// its network thread tears down with that guest's connection still open and a write under way.
// The dark guest loses the connection; the other is told why: a write held for less than the
// host's grace leaves its Closing, with the frames queued ahead of it, time to get out.
TEST_F(HostedRolesTest, TheHostLeavesWhileAGuestIsDarkAndItsWritesAreHeld) {
    auto host_switches = std::make_shared<p2p::TestSwitches>();
    settings.endpoint.test = host_switches;
    auto rig = start({"Ann", "Bo", "Cy"});
    ASSERT_TRUE(rig->run_until([&] { return rig->all_reached(120); }, kHangLimitSeconds));
    rig->cut(2);
    host_switches->write_done_delay_ms = static_cast<std::uint32_t>(net::kClosingGrace.count() / 2);
    rig->leave(0);
    ASSERT_TRUE(rig->run_until(
        [&] { return rig->peer(1).game_over.has_value() && rig->peer(2).game_over.has_value(); },
        kHangLimitSeconds));
    EXPECT_EQ(*rig->peer(1).game_over,
              fmt::format("The host left the game ({}).", net::kHostClosedReason));
    EXPECT_EQ(*rig->peer(2).game_over,
              fmt::format("The host left the game ({}).", net::kHostLostReason));
}

}  // namespace
}  // namespace veltrock::session
