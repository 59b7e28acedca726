// Inputs into the session: the packing of the local controls, recording the local input, filing
// remote inputs and the hash comparison.
#include <gtest/gtest.h>

#include "client/session/clock.h"
#include "client/session/session.h"
#include "client/session/tests/session_test_support.h"
#include "sim/pmath.h"

namespace veltrock::session {
namespace {

namespace Buttons = sim::Buttons;
using testing::LogCapture;
using testing::PlaygroundTest;

// Follows inputs on their way into a session's pending map, which is keyed by tick and then by
// player. Local controls are packed into a TickInput and filed from next_local_tick on by
// record_local_input, which also spends the key presses; inputs of other players come in through
// insert_input, which limits how far ahead they may lie and notes when each player was last heard.
// The last tests cover check_hash, which turns the first differing hash into the session's failure
// text. Default controls are inactive and would lose their keys in packing, hence this helper.
LocalControls active_controls() {
    LocalControls c;
    c.active = true;
    return c;
}

TEST(PackControls, LookAndKeys) {
    LocalControls c = active_controls();
    // A full turn is 65536 yaw units, so pi gives 32768. Pitch is in ten-thousandths of a radian:
    // 0.12345 is 1234.5 units, rounded to 1235.
    c.yaw = sim::pm::kPi;
    c.pitch = 0.12345f;
    EXPECT_EQ(pack_controls(c).yaw, 32768);
    EXPECT_EQ(pack_controls(c).pitch, 1235);
    // About a hundredth of a unit below zero, which must round to 0 and not wrap round to 65535.
    c.yaw = -0.000001f;
    EXPECT_EQ(pack_controls(c).yaw, 0);

    c.yaw = 0.0f;
    c.forward = 1;
    c.right = 1;
    // At yaw 0, ahead is -z and right is +x. Both keys together split the movement evenly, 90 on
    // each axis for a length of about 127, so a diagonal is not faster by the sum of two full
    // axes. The raw key directions are kept beside it.
    const TickInput in = pack_controls(c);
    EXPECT_EQ(in.move_x, 90);
    EXPECT_EQ(in.move_z, -90);
    EXPECT_EQ(in.forward, 1);
    EXPECT_EQ(in.right, 1);
}

TEST(PackControls, HeldBitsAndHookModeButNoPresses) {
    LocalControls c = active_controls();
    c.held = Buttons::RUN | Buttons::PRIMARY;
    // Presses are left out of packing because record_local_input adds them itself, to a single
    // tick; packed here, they would repeat in each tick of a call.
    c.pressed = Buttons::JUMP;
    c.hook_mode = 1;
    EXPECT_EQ(pack_controls(c).buttons, Buttons::RUN | Buttons::PRIMARY | Buttons::HOOK_MODE);
    c.held = 0xffff;  // bits 12 to 15 never reach an input
    EXPECT_EQ(pack_controls(c).buttons, 0x0fff);
}

TEST(PackControls, InactiveKeepsOnlyTheLook) {
    LocalControls c;
    c.yaw = 1.0f;
    c.pitch = -0.5f;
    c.forward = 1;
    c.right = -1;
    c.held = Buttons::RUN;
    c.hook_mode = 1;
    TickInput expected;
    // One radian is 65536 / (2 pi) = 10430.4 units, rounded to 10430, and -0.5 gives -5000.
    // Movement, held keys and the hook mode all stay zero.
    expected.yaw = 10430;
    expected.pitch = -5000;
    EXPECT_EQ(pack_controls(c), expected);
}

class RecordLocalInput : public PlaygroundTest {};

TEST_F(RecordLocalInput, PressBitsGoIntoTheFirstTickOfACall) {
    Session s = Session::solo();
    LocalControls c = active_controls();
    c.held = Buttons::RUN;
    c.hook_mode = 1;
    c.pressed = Buttons::JUMP | Buttons::USE;
    // One call files ticks 0, 1 and 2. The two presses go into tick 0 alone, so one key press acts
    // once, while the held bits go into all three.
    s.record_local_input(2, c);
    EXPECT_EQ(c.pressed, 0);
    EXPECT_EQ(s.next_local_tick, 3u);
    const std::uint16_t held = Buttons::RUN | Buttons::HOOK_MODE;
    EXPECT_EQ(s.pending.at(0).at(0).buttons, held | Buttons::JUMP | Buttons::USE);
    EXPECT_EQ(s.pending.at(1).at(0).buttons, held);
    EXPECT_EQ(s.pending.at(2).at(0).buttons, held);
}

TEST_F(RecordLocalInput, InactivePressesAreDroppedYetCleared) {
    Session s = Session::solo();
    LocalControls c;
    c.pressed = Buttons::JUMP;
    s.record_local_input(0, c);
    // Cleared although unused, so that a press made while inactive does not act later when the
    // controls become active.
    EXPECT_EQ(c.pressed, 0);
    EXPECT_EQ(s.pending.at(0).at(0).buttons, 0);
}

TEST_F(RecordLocalInput, NothingWhenAlreadyRecorded) {
    Session s = Session::create(std::nullopt, 0, {"a"}, 4, {});
    LocalControls c = active_controls();
    c.pressed = Buttons::JUMP;
    // next_local_tick is already 4, so no tick is filed and the press stays for the next call that
    // files one. Clearing it here would lose it.
    s.record_local_input(3, c);  // ticks 0 to 3 are the zero inputs of the start
    EXPECT_EQ(c.pressed, Buttons::JUMP);
    EXPECT_EQ(s.next_local_tick, 4u);
    EXPECT_EQ(s.pending.at(3).at(0), TickInput{});
}

TEST_F(RecordLocalInput, ALaterRecordingReplacesTheLocalInput) {
    Session s = Session::solo();
    LocalControls c = active_controls();
    c.forward = 1;
    s.record_local_input(0, c);
    // Winding the counter back makes tick 0 due again. The local input is overwritten, whereas
    // insert_input keeps the first copy.
    s.next_local_tick = 0;
    c.forward = -1;
    s.record_local_input(0, c);
    EXPECT_EQ(s.pending.at(0).at(0).forward, -1);
}

TEST_F(RecordLocalInput, CallsFileAtMostTheHorizon) {
    Session s = Session::solo();
    LocalControls c = active_controls();
    // The largest 64-bit tick would mean a practically endless loop, so one call stops after
    // kRemoteHorizon ticks, here 0 to kRemoteHorizon - 1.
    s.record_local_input(~std::uint64_t{0}, c);
    EXPECT_EQ(s.next_local_tick, kRemoteHorizon);
    EXPECT_EQ(s.pending.size(), kRemoteHorizon);
}

// The tick serves as both the next tick to record and the last one asked for, so each case files
// exactly one input.
struct SourceCase {
    const char* what;
    bool backdrop, catching_up, replay;
    std::uint64_t tick;
    TickInput expected;
};

TEST_F(RecordLocalInput, ReplayBeatsLiveBackdropAndCatchUp) {
    TickInput replayed;
    replayed.move_x = 5;
    replayed.yaw = 77;
    LocalControls c = active_controls();
    c.yaw = 1.0f;
    c.forward = 1;
    TickInput live = pack_controls(c);
    // A replay wins over the other sources even where it has no entry: its map holds only tick 1,
    // so tick 2 gets a zero input, not the live one.
    const SourceCase cases[] = {
        {"live", false, false, false, 1, live},
        {"backdrop", true, false, false, 1, TickInput{}},
        {"catching up", false, true, false, 1, TickInput{}},
        {"replay over live", false, false, true, 1, replayed},
        {"replay over backdrop", true, false, true, 1, replayed},
        {"replay over catch-up", false, true, true, 1, replayed},
        {"replay without the tick", false, false, true, 2, TickInput{}},
    };
    for (const SourceCase& k : cases) {
        SCOPED_TRACE(k.what);
        Session s = Session::solo();
        s.backdrop = k.backdrop;
        s.catching_up = k.catching_up;
        if (k.replay) s.replay = std::map<std::uint64_t, TickInput>{{1, replayed}};
        s.next_local_tick = k.tick;
        // Recording may clear the presses in the controls it is given, so each case works on its
        // own copy.
        LocalControls copy = c;
        s.record_local_input(k.tick, copy);
        EXPECT_EQ(s.pending.at(k.tick).at(0), k.expected);
    }
}

class InsertInput : public PlaygroundTest {
  protected:
    // Steps the session to `tick` with zero inputs for everyone present.
    static void step_to(Session& s, std::uint64_t tick) {
        // Who is present is asked afresh for each tick, and try_emplace fills only the gaps, so
        // inputs a test has already filed are kept.
        while (s.sim.tick < tick) {
            for (std::uint8_t id : s.present_players_at(s.sim.tick)) {
                s.pending[s.sim.tick].try_emplace(id, TickInput{});
            }
            ASSERT_TRUE(s.step());
        }
    }
};

TEST_F(InsertInput, FirstCopyStaysAndContactIsNoted) {
    clock::FakeClock fake;
    Session s = Session::create(std::nullopt, 0, {"a", "b"}, 4, {9});
    TickInput other;
    other.yaw = 123;
    s.insert_input(10, 1, testing::walk_input());
    // The time between the two copies shows that a duplicate, though not filed, still renews
    // last_heard.
    fake.advance(std::chrono::milliseconds(30));
    s.insert_input(10, 1, other);
    EXPECT_EQ(s.pending.at(10).at(1), testing::walk_input());
    EXPECT_EQ(s.last_input_tick.at(1), 10u);
    EXPECT_EQ(s.last_heard.at(1), fake.now());

    // The zero inputs of the first ticks are never replaced.
    s.insert_input(2, 1, other);
    EXPECT_EQ(s.pending.at(2).at(1), TickInput{});
    // An input for an older tick does not lower the newest tick noted for the player.
    EXPECT_EQ(s.last_input_tick.at(1), 10u);
}

TEST_F(InsertInput, AStepppedTickCountsOnlyAsContact) {
    clock::FakeClock fake;
    Session s = Session::create(std::nullopt, 0, {"a", "b"}, 0, {});
    step_to(s, 5);
    fake.advance(std::chrono::seconds(2));
    // Tick 3 has already run, so the input is not filed. It is still the first noted for player 1,
    // since step_to writes to pending without insert_input.
    s.insert_input(3, 1, testing::walk_input());
    EXPECT_FALSE(s.pending.contains(3));
    EXPECT_EQ(s.last_input_tick.at(1), 3u);
    EXPECT_EQ(s.last_heard.at(1), fake.now());
}

TEST_F(InsertInput, HostDropsInputsPastTheHorizon) {
    Session s = Session::create(std::nullopt, 0, {"a", "b"}, 0, {});
    step_to(s, 7);
    s.insert_input(7 + kRemoteHorizon + 1, 1, testing::walk_input());
    s.insert_input(~std::uint64_t{0}, 1, testing::walk_input());
    // A refused input leaves no trace, not even as contact. The ticks stepped before have left
    // pending too, so it is empty.
    EXPECT_TRUE(s.pending.empty());
    EXPECT_TRUE(s.last_input_tick.empty());
    EXPECT_TRUE(s.last_heard.empty());
    // The limit itself is included: from tick 7, an input at 7 + kRemoteHorizon is filed and the
    // one after it is not.
    s.insert_input(7 + kRemoteHorizon, 1, testing::walk_input());
    EXPECT_EQ(s.pending.at(7 + kRemoteHorizon).at(1), testing::walk_input());
}

TEST_F(InsertInput, GuestHorizonFollowsTheFloorAndTheHostOnly) {
    // A joiner at tick 0 catching up with a game at tick 5000.
    Session s = Session::build(std::nullopt, 2, {"h", "g", "me"}, {}, 4);
    // A guest's limit counts from this floor while it is ahead of its own tick. With a horizon of
    // 600, 5000 allows up to 5600, so 5400 fits and 5601 does not.
    s.catch_up_floor = 5000;
    s.insert_input(5400, 1, testing::walk_input());  // live input of another guest
    EXPECT_TRUE(s.pending.at(5400).contains(1));
    s.insert_input(5601, 1, testing::walk_input());
    EXPECT_FALSE(s.pending.contains(5601));

    s.insert_input(5500, 0, testing::walk_input());  // the host's newest lifts the reference
    // The host's input at 5500 moves the limit to 6100, which is just reached. Had player 1's own
    // 6100 moved it further, 6101 would be filed below.
    s.insert_input(6100, 1, testing::walk_input());
    EXPECT_TRUE(s.pending.contains(6100));
    s.insert_input(6050, 1, testing::walk_input());  // another guest's newest does not
    s.insert_input(6101, 1, testing::walk_input());
    EXPECT_FALSE(s.pending.contains(6101));
    EXPECT_EQ(s.last_input_tick.at(1), 6100u);
    EXPECT_EQ(s.remote_reference_tick(), 5500u);
}

class CheckHash : public PlaygroundTest {};

TEST_F(CheckHash, OnlyTheFirstMismatchIsReported) {
    LogCapture log;
    Session s = Session::create(std::nullopt, 0, {"Ann", "Bo"}, 4, {});
    s.check_hash(60, 5, 1, 5);
    EXPECT_FALSE(s.failure);
    // The second and fourth arguments are the hashes compared, and the third is the player named
    // in the failure.
    s.check_hash(60, 5, 1, 6);
    EXPECT_EQ(s.failure, "Out of step with Bo (tick 60)");
    // Neither another player's mismatch nor a repeated one replaces the first failure or adds a
    // log line, so the text keeps pointing to where the games first parted.
    s.check_hash(120, 5, 0, 7);
    s.check_hash(60, 5, 1, 8);
    EXPECT_EQ(s.failure, "Out of step with Bo (tick 60)");
    EXPECT_EQ(log.count("desync with player"), 1u);
    EXPECT_EQ(log.count("veltrock::session: desync with player 1 at tick 60"), 1u);
    EXPECT_NE(log.text().find("warn"), std::string::npos);
}

TEST_F(CheckHash, APlayerWithoutANameHasAnEmptyName) {
    LogCapture log;
    Session s = Session::create(std::nullopt, 0, {"Ann"}, 4, {});
    // Player 7 lies beyond the single name, so the lookup has to allow for a missing one. The
    // empty name leaves two spaces in the text, while the log still gives the number.
    s.check_hash(120, 1, 7, 2);
    EXPECT_EQ(s.failure, "Out of step with  (tick 120)");
    EXPECT_EQ(log.count("desync with player 7 at tick 120"), 1u);
}

}  // namespace
}  // namespace veltrock::session
