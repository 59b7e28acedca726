// The controls pump: one cycle against a recording command queue, and the thread on a fake and on
// the real clock.
#include "client/session/controls_pump.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "client/session/clock.h"
#include "client/session/session.h"
#include "client/session/tests/session_test_support.h"
#include "net/tests/thread_refusal.h"
#include "tests/hang_bound.h"

namespace veltrock::session {
namespace {

using net::NetCommand;
using sim::TickInput;
namespace Buttons = sim::Buttons;
using std::chrono::milliseconds;

// Not zero, so a message that went out with a default player id would fail the comparisons below.
constexpr std::uint8_t kPlayer = 2;
using testing::kDelay;

// The commands a cycle queued, split by kind.
struct Queued {
    std::vector<net::msg::Input> inputs;
    std::vector<net::msg::InputBatch> batches;
    // Counts each drained command, also one of an unexpected kind, so a total of 4 beside three
    // inputs and one batch shows that nothing else went out.
    std::size_t total = 0;
};

// Holds the receiving end of a command queue; what a pump sends lands here.
class Recorder {
  public:
    // The test keeps the reading end and hands copies of `sender` to the pump, so what the pump
    // queues can be looked at without a network.
    Recorder() {
        auto [tx, rx] = net::make_queue<NetCommand>();
        sender = std::move(tx);
        receiver_ = std::move(rx);
    }
    // Every command since the last call; reliable Inputs and unreliable batches only, to all.
    Queued take() {
        Queued out;
        // Draining empties the queue, so each call sees just what came since the one before. The
        // checks on address and reliability sit in this loop, so every test that calls take()
        // makes them too.
        for (NetCommand& c : receiver_.drain()) {
            ++out.total;
            EXPECT_FALSE(c.to.has_value());
            if (const auto* in = c.msg.get_if<net::msg::Input>()) {
                EXPECT_FALSE(c.unreliable);
                out.inputs.push_back(*in);
            } else if (const auto* batch = c.msg.get_if<net::msg::InputBatch>()) {
                EXPECT_TRUE(c.unreliable);
                out.batches.push_back(*batch);
            } else {
                ADD_FAILURE() << "unexpected message kind " << c.msg.index();
            }
        }
        return out;
    }
    // Replacing the receiver lets go of the queue's reading end while `sender` lives on, which
    // gives a test a sender with nobody behind it.
    void close() { receiver_ = net::CommandReceiver{}; }

    net::CommandSender sender;

  private:
    net::CommandReceiver receiver_;
};

// Leaves movement and buttons at their defaults, which is also the exact shape of an input stamped
// while catching up. A distinct yaw serves as a label that tells one tick's input from another's.
TickInput look(std::uint16_t yaw, std::int16_t pitch = 0) {
    TickInput in;
    in.yaw = yaw;
    in.pitch = pitch;
    return in;
}

// Sets movement and held buttons on top of the same look as look(1000, -200), so the catch-up test
// can show which part survives and which is dropped.
TickInput walking() {
    TickInput in = look(1000, -200);
    in.move_z = -127;
    in.forward = 1;
    in.buttons = Buttons::RUN | Buttons::HOOK_MODE;
    return in;
}

// A running pump's record: tick `kDelay` was stamped at clock 0.
PumpShared running_record() {
    // The last tick due is the whole part of the clock plus the delay. At clock 0 that is tick
    // kDelay, already stamped, so tick kDelay + 1 comes due when the clock reaches 1.
    PumpShared s;
    s.clock = 0.0;
    s.rate = 1.0;
    s.input_delay = kDelay;
    s.next_tick = kDelay + 1;
    s.latest = walking();
    return s;
}

// Keeps the order of the record and does not sort, so comparing the result with tick_range also
// catches gaps, repeats and ticks out of order.
std::vector<std::uint64_t> stamped_ticks(const PumpShared& s) {
    std::vector<std::uint64_t> ticks;
    for (const auto& [tick, in] : s.stamped) ticks.push_back(tick);
    return ticks;
}

// Both ends count: tick_range(5, 7) gives 5, 6, 7. A `first` above `last` gives an empty list.
std::vector<std::uint64_t> tick_range(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> ticks;
    for (std::uint64_t t = first; t <= last; ++t) ticks.push_back(t);
    return ticks;
}

TEST(PumpCycle, LateWakeUpStampsThreeTicksAndSendsOneBatch) {
    Recorder rec;
    PumpShared s = running_record();
    // 2 ms late by 50 ms: the clock covers 3.12 ticks.
    EXPECT_EQ(pump_cycle(s, 0.052, rec.sender, kPlayer), 3u);
    // 0.052 s at 60 ticks a second and rate 1 is 3.12 ticks. The whole part 3 plus the delay of 4
    // makes tick 7 the last one due, so 5, 6 and 7 are stamped, and the 0.12 stays in the clock
    // for the next cycle.
    EXPECT_DOUBLE_EQ(s.clock, 3.12);
    EXPECT_EQ(stamped_ticks(s), tick_range(5, 7));
    EXPECT_EQ(s.next_tick, 8u);

    const Queued sent = rec.take();
    // One reliable Input for each of the three ticks, and a single batch for the whole cycle
    // however many ticks it stamped.
    ASSERT_EQ(sent.total, 4u);
    ASSERT_EQ(sent.inputs.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(sent.inputs[i], (net::msg::Input{5 + i, kPlayer, walking()}));
    ASSERT_EQ(sent.batches.size(), 1u);
    // A batch carries just the tick of its newest input. The others count back from it, so these
    // three belong to ticks 5, 6 and 7.
    EXPECT_EQ(sent.batches[0],
              (net::msg::InputBatch{kPlayer, 7, {walking(), walking(), walking()}}));
}

TEST(PumpCycle, NothingDueSendsNothing) {
    Recorder rec;
    PumpShared s = running_record();
    // 0.002 s is 0.12 of a tick, so the last tick due is still 4 while next_tick is 5. A cycle
    // that stamps nothing does not repeat an older batch either.
    EXPECT_EQ(pump_cycle(s, 0.002, rec.sender, kPlayer), 0u);
    EXPECT_EQ(pump_cycle(s, 0.0, rec.sender, kPlayer), 0u);
    EXPECT_TRUE(s.stamped.empty());
    EXPECT_EQ(s.recent.size(), 0u);
    EXPECT_EQ(s.next_tick, kDelay + 1);
    EXPECT_EQ(rec.take().total, 0u);
}

TEST(PumpCycle, RateScalesTheClockAndAnEarlierReadingAddsNothing) {
    Recorder rec;
    PumpShared s = running_record();
    s.rate = 1.2;
    // Half a second is 30 ticks at rate 1, and 36 at rate 1.2.
    pump_cycle(s, 0.5, rec.sender, kPlayer);
    EXPECT_DOUBLE_EQ(s.clock, 36.0);
    // The second argument is the time since the last cycle. A negative, NaN or infinite value must
    // leave the clock as it is: NaN would stick in every later sum, and a step back would break
    // the rule that the clock does not fall.
    for (double bad : {-1.0, std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity()}) {
        pump_cycle(s, bad, rec.sender, kPlayer);
        EXPECT_DOUBLE_EQ(s.clock, 36.0) << bad;
    }
    EXPECT_EQ(s.next_tick, 36 + kDelay + 1);
}

TEST(PumpCycle, APressGoesIntoTheFirstTickStampedAfterItOnly) {
    Recorder rec;
    PumpShared s = running_record();
    s.latched = Buttons::JUMP | Buttons::USE;
    // The latched bits are ORed over the held buttons of tick 5 and then cleared, so ticks 6 and 7
    // of the same cycle carry the held buttons alone. Otherwise one press would act three times.
    ASSERT_EQ(pump_cycle(s, 0.052, rec.sender, kPlayer), 3u);
    EXPECT_EQ(s.stamped[0].second.buttons, walking().buttons | Buttons::JUMP | Buttons::USE);
    EXPECT_EQ(s.stamped[1].second, walking());
    EXPECT_EQ(s.stamped[2].second, walking());
    EXPECT_EQ(s.latched, 0);
    // Latched while nothing is due: waits for the next stamped tick.
    s.latched = Buttons::DROP;
    // The clock goes from 3.12 to 3.18, which brings no new tick, so the press has nowhere to go
    // and must stay latched.
    EXPECT_EQ(pump_cycle(s, 0.001, rec.sender, kPlayer), 0u);
    EXPECT_EQ(s.latched, Buttons::DROP);
    // One full tick of time moves the clock to about 4.18, so tick 8 is stamped and takes the
    // waiting press.
    pump_cycle(s, 1.0 / 60.0, rec.sender, kPlayer);
    EXPECT_EQ(s.stamped.back().second.buttons, walking().buttons | Buttons::DROP);
}

TEST(PumpCycle, CatchingUpStampsOnlyTheLookAndDropsPresses) {
    Recorder rec;
    PumpShared s = running_record();
    s.catching_up = true;
    s.latched = Buttons::JUMP;
    // Movement, held buttons and the latched jump are left out, but yaw and pitch stay. The press
    // is thrown away and not kept for later, as the cleared latch shows.
    ASSERT_EQ(pump_cycle(s, 0.052, rec.sender, kPlayer), 3u);
    for (const auto& [tick, in] : s.stamped) EXPECT_EQ(in, look(1000, -200)) << tick;
    EXPECT_EQ(s.latched, 0);
    for (const auto& in : rec.take().inputs) EXPECT_EQ(in.input, look(1000, -200));
}

TEST(PumpCycle, BatchHoldsTheLastTwelveOldestFirst) {
    Recorder rec;
    PumpShared s = running_record();
    for (std::uint16_t i = 0; i < 20; ++i) {
        s.latest = look(i);
        // Setting the clock by hand and passing no time makes exactly one tick due in each pass:
        // pass i stamps tick kDelay + 1 + i with yaw i.
        s.clock = static_cast<double>(i + 1);
        ASSERT_EQ(pump_cycle(s, 0.0, rec.sender, kPlayer), 1u) << i;
    }
    const Queued sent = rec.take();
    ASSERT_EQ(sent.batches.size(), 20u);
    const net::msg::InputBatch& last = sent.batches.back();
    EXPECT_EQ(last.player, kPlayer);
    EXPECT_EQ(last.last_tick, kDelay + 20);
    std::vector<TickInput> expected;
    // Twenty inputs went through a ring of twelve, so yaws 0 to 7 have been pushed out and 8 to 19
    // remain, oldest first.
    for (std::uint16_t i = 8; i < 20; ++i) expected.push_back(look(i));
    EXPECT_EQ(last.inputs, expected);
    // Before the ring fills, a batch holds everything stamped so far.
    EXPECT_EQ(sent.batches[4].inputs.size(), 5u);
    EXPECT_EQ(sent.batches[4].inputs.front(), look(0));
}

TEST(PumpCycle, ARaisedClockStampsThroughTheTargetPlusTheDelay) {
    Recorder rec;
    PumpShared s = running_record();
    s.clock = 250.0;  // the session raised it to its catch-up target
    // The last tick due is 250 + 4 = 254 and stamping starts at 5, which makes 250 ticks. That is
    // below the limit for one cycle, so no second cycle is needed.
    EXPECT_EQ(pump_cycle(s, 0.0, rec.sender, kPlayer), 250u);
    EXPECT_EQ(stamped_ticks(s), tick_range(kDelay + 1, 250 + kDelay));
    const Queued sent = rec.take();
    // Each of the 250 ticks goes out as its own reliable Input. The batch holds just the newest
    // few, so the older ticks reach the others through the Inputs.
    EXPECT_EQ(sent.inputs.size(), 250u);
    ASSERT_EQ(sent.batches.size(), 1u);
    EXPECT_EQ(sent.batches[0].last_tick, 250 + kDelay);
    EXPECT_EQ(sent.batches[0].inputs.size(), kRecentInputs);
}

TEST(PumpCycle, AHugeJumpIsStampedSixHundredTicksACycle) {
    Recorder rec;
    PumpShared s = running_record();
    // About a million ticks are due at once. Each cycle stamps at most 600 and leaves the rest
    // due, so the next cycles go on although no time passes: 5 to 604, 605 to 1204, 1205 to 1804.
    s.clock = 1e6;
    std::uint64_t expected_next = s.next_tick;
    for (int cycle = 0; cycle < 3; ++cycle) {
        EXPECT_EQ(pump_cycle(s, 0.0, rec.sender, kPlayer), 600u) << cycle;
        expected_next += 600;
        EXPECT_EQ(s.next_tick, expected_next);
        const Queued sent = rec.take();
        EXPECT_EQ(sent.inputs.size(), 600u);
        ASSERT_EQ(sent.batches.size(), 1u);
        EXPECT_EQ(sent.batches[0].last_tick, expected_next - 1);
    }
    // The pump appends to `stamped` and does not clear it between cycles, so the ticks of all
    // three cycles are there without a gap.
    EXPECT_EQ(stamped_ticks(s), tick_range(kDelay + 1, expected_next - 1));
}

TEST(PumpCycle, TicksSaturateInsteadOfWrapping) {
    Recorder rec;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    PumpShared s = running_record();
    s.clock = 1e30;  // past the tick range: the target saturates
    s.input_delay = 24;
    // Converting a double this large to an integer is undefined in C++, so the target has to be
    // clamped first. Adding the delay must saturate too: the maximum plus 24 would wrap to 23, and
    // nothing would be due.
    EXPECT_EQ(pump_cycle(s, 0.0, rec.sender, kPlayer), 600u);

    s.stamped.clear();
    s.next_tick = kMax - 2;
    // next_tick is always one past the last stamped tick, so the largest value can't be stamped
    // itself, as it has no successor. Stamping ends with next_tick at the maximum.
    EXPECT_EQ(pump_cycle(s, 0.0, rec.sender, kPlayer), 2u);
    EXPECT_EQ(stamped_ticks(s), (std::vector<std::uint64_t>{kMax - 2, kMax - 1}));
    EXPECT_EQ(pump_cycle(s, 1.0, rec.sender, kPlayer), 0u);
    EXPECT_EQ(s.next_tick, kMax);
}

TEST(PumpCycle, AClosedQueueDropsTheMessagesButStampingGoesOn) {
    Recorder rec;
    rec.close();
    PumpShared s = running_record();
    // The results match those of an open queue. The local game reads its own inputs from the
    // record, so stamping must not depend on whether a message found a reader.
    EXPECT_EQ(pump_cycle(s, 0.052, rec.sender, kPlayer), 3u);
    EXPECT_EQ(stamped_ticks(s), tick_range(5, 7));
    EXPECT_EQ(s.recent.size(), 3u);
    EXPECT_EQ(s.next_tick, 8u);
}

// Waits up to `limit` of real time for `done`, checking it under the record's lock.
template <class F>
bool wait_on_record(PumpRecord& record, F done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    // The lock is held for one check at a time, so the pump can take it between polls. `done` runs
    // with the lock held and must not take it again.
    return veltrock::testing::eventually(
        [&] {
            std::lock_guard lock(record.mu);
            return done(record.shared);
        },
        limit, std::chrono::microseconds(200));
}

// A pump thread over `record` that reports when run_controls_pump has returned.
struct PumpThread {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<PumpRecord> record = std::make_shared<PumpRecord>();
    // Becomes ready when the pump function returns. It gives the tests a wait with a time limit,
    // which std::thread::join does not have.
    std::future<void> ended;
    std::thread thread;

    void start(PumpShared initial, net::CommandSender sender) {
        // Written without the lock, as the thread that shares the record does not exist yet. This
        // must stay ahead of creating the thread.
        record->shared = std::move(initial);
        std::packaged_task<void()> task(
            [stop = std::shared_ptr<const std::atomic<bool>>(stop), record = record,
             sender = std::move(sender)] { run_controls_pump(stop, record, sender, kPlayer); });
        // The future has to be taken before the task is moved into the thread, since a moved-from
        // task has none to give.
        ended = task.get_future();
        thread = std::thread(std::move(task));
    }
    bool ends_within(milliseconds limit) {
        const bool done = ended.wait_for(limit) == std::future_status::ready;
        // Joins just when the pump has returned, so a pump that ignores its stop signal makes the
        // test fail here instead of blocking it.
        if (done) thread.join();
        return done;
    }
    ~PumpThread() {
        // Stop comes before the join, which would otherwise wait on a running pump, also when a
        // failed ASSERT leaves the test early. The thread may already be joined by ends_within or
        // never started, hence the check.
        stop->store(true);
        if (thread.joinable()) thread.join();
    }
};

TEST(RunControlsPump, StampingGoesOnWhileTheGameIsSilent) {
    // Declared before the pump, so it is destroyed after it: the thread is joined while the clock
    // it sleeps on still exists.
    clock::FakeClock fake;  // each 2 ms sleep of the pump moves it on
    Recorder rec;
    PumpThread pump;
    PumpShared initial = running_record();
    // One lower than running_record sets it, so tick kDelay is due in the first cycle, at clock 0,
    // and the record starts there.
    initial.next_tick = kDelay;
    pump.start(initial, rec.sender);
    // Thirty cycles of 2 ms: 3.6 ticks, with nobody taking `stamped`.
    ASSERT_TRUE(wait_on_record(*pump.record, [](const PumpShared& s) { return s.clock >= 3.6; }));
    std::uint64_t next = 0;
    {
        std::lock_guard lock(pump.record->mu);
        next = pump.record->shared.next_tick;
        // At clock 3.6 the last tick due is 3 + 4 = 7, so ticks 4 to 7 are stamped and next_tick
        // is at least 8. The pump is still running, so it may be further on.
        EXPECT_GE(next, kDelay + 4);
        EXPECT_EQ(stamped_ticks(pump.record->shared), tick_range(kDelay, next - 1));
        for (const auto& [tick, in] : pump.record->shared.stamped) EXPECT_EQ(in, walking());
    }
    pump.stop->store(true);
    ASSERT_TRUE(pump.ends_within(milliseconds(5000)));
    const Queued sent = rec.take();
    // The pump may have stamped more ticks between the look at the record and the stop, so the
    // count is a lower bound. The ticks must still follow one another from kDelay.
    ASSERT_GE(sent.inputs.size(), next - kDelay);
    for (std::size_t i = 0; i < sent.inputs.size(); ++i) EXPECT_EQ(sent.inputs[i].tick, kDelay + i);
    EXPECT_FALSE(sent.batches.empty());
}

TEST(RunControlsPump, StopEndsItWithinACycleWhileTicksAreDue) {
    Recorder rec;
    PumpThread pump;
    PumpShared initial = running_record();
    initial.rate = 100.0;  // 12 ticks every 2 ms cycle
    pump.start(initial, rec.sender);
    // Waits until the pump is well into its work. With ticks due in every cycle it must look at
    // the stop flag even when it is never idle.
    ASSERT_TRUE(wait_on_record(*pump.record, [](const PumpShared& s) { return s.stamped.size() > 24; }));
    pump.stop->store(true);
    EXPECT_TRUE(pump.ends_within(milliseconds(1000)));
}

TEST(RunControlsPump, TheFailedFlagEndsIt) {
    Recorder rec;
    PumpThread pump;
    pump.start(running_record(), rec.sender);
    {
        std::lock_guard lock(pump.record->mu);
        pump.record->shared.failed = true;
    }
    EXPECT_TRUE(pump.ends_within(milliseconds(2000)));
    // The stop flag was not touched, so the record's `failed` flag alone ended the loop.
    EXPECT_FALSE(pump.stop->load());
}

TEST(ControlsPumpHandle, ThreadIsNamedAndTheHandleStopsIt) {
    Recorder rec;
    std::shared_ptr<std::atomic<bool>> stop;
    {
        // The inner scope ends the handle's life before the last check. `stop` is a second owner
        // of the flag, so the flag can still be read afterwards.
        PumpHandle handle = start_controls_pump(running_record(), rec.sender, kPlayer);
        stop = handle.pump_stop;
        ASSERT_TRUE(handle.thread.joinable());
        std::string name;
        veltrock::testing::eventually(
            [&] {
                // Linux limits a thread name to 16 bytes with its terminator, and "controls-pump"
                // takes 14. The name is polled for, as it may not be set yet when the start
                // returns.
                char buf[16] = {};
                pthread_getname_np(handle.thread.native_handle(), buf, sizeof buf);
                name = buf;
                return name == "controls-pump";
            },
            std::chrono::seconds(5), milliseconds(1));
        EXPECT_EQ(name, "controls-pump");
        // The pump keeps its clock: ticks come due on the real clock.
        EXPECT_TRUE(wait_on_record(*handle.record,
                                   [](const PumpShared& s) { return !s.stamped.empty(); }));
    }
    EXPECT_TRUE(stop->load());  // set, and the thread joined, by the handle's destructor
}

// A pump that cannot start leaves the record failed, which the session's tick stops on, instead
// of ending the program. In a child process, as the cap on new threads stays with the process.
TEST(ControlsPumpHandleDeathTest, APumpThatCannotStartLeavesTheRecordFailed) {
    // This style runs the test binary afresh for the child process instead of going on from a bare
    // fork, which matters in a program that has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code tells the outcomes apart: 3 if the cap on threads could not be set, 2 if the
    // record did not fail, 0 if it did. std::_Exit ends the child without running destructors or
    // exit handlers.
    EXPECT_EXIT(
        {
            Recorder rec;
            if (!net::testing::refuse_new_threads()) std::_Exit(3);
            PumpHandle handle = start_controls_pump(running_record(), rec.sender, kPlayer);
            const bool failed = handle.record->shared.failed && !handle.thread.joinable();
            std::fprintf(stderr, "%s\n", failed ? "record failed" : "record running");
            std::_Exit(failed ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "record failed");
}

}  // namespace
}  // namespace veltrock::session
