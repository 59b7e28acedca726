// A host and a guest on the in-process star, the guest with its real pump thread on a fake clock
// that the test moves one tick a frame: while the guest's game skips its frames, its pump goes on
// stamping and sending, and the host keeps stepping.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "client/session/clock.h"
#include "client/session/controls_pump.h"
#include "client/session/session.h"
#include "client/session/tests/session_test_support.h"
#include "net/tests/memory_star.h"
#include "tests/hang_bound.h"

namespace veltrock::session {
namespace {

using testing::kDelay;
constexpr std::chrono::nanoseconds kFrame{16'666'667};  // one tick of the fake clock a frame
constexpr std::uint64_t kSkipFrom = 60;                  // the guest's game goes silent here...
constexpr std::uint64_t kSkipTicks = 30;                 // ...for this many of the host's ticks
constexpr int kFrames = 240;

// The record as the session tick starts it.
PumpShared initial_record(const Session& s) {
    PumpShared p;
    p.clock = static_cast<double>(s.current_tick());
    p.rate = 1.0;
    p.next_tick = s.next_local_tick;
    p.input_delay = s.input_delay;
    return p;
}

// Files the remote inputs that reached the session (the rest of the traffic is not ours here):
// a guest's as the session does; the host's whatever the sender's player.
void file_inputs(Session& s) {
    for (net::NetEvent& e : s.net->drain()) {
        const auto* m = e.get_if<net::NetEvent::Message>();
        if (!m) continue;
        const bool an_input = m->msg.is<net::msg::Input>() || m->msg.is<net::msg::InputBatch>();
        if (!s.is_host()) {
            if (an_input) s.handle_net_event(std::move(e));
            continue;
        }
        if (const auto* in = m->msg.get_if<net::msg::Input>()) {
            s.insert_input(in->tick, in->player, in->input);
        } else if (const auto* batch = m->msg.get_if<net::msg::InputBatch>()) {
            const std::uint64_t n = batch->inputs.size();
            if (n == 0 || batch->last_tick + 1 < n) continue;
            for (std::uint64_t i = 0; i < n; ++i)
                s.insert_input(batch->last_tick + 1 - n + i, batch->player, batch->inputs[i]);
        }
    }
}

// The session tick's exchange: the stamped inputs filed as the local player's; returns the clock.
double exchange(Session& s, PumpShared& shared) {
    for (const auto& [tick, in] : shared.stamped) s.pending[tick][s.local_player] = in;
    shared.stamped.clear();
    s.next_local_tick = shared.next_tick;
    return shared.clock;
}

// Steps up to the clock, at most 30 ticks; true when a step was due and the first one failed.
bool step_to(Session& s, double clock) {
    const auto goal = static_cast<std::uint64_t>(std::floor(std::max(clock, 0.0)));
    for (int n = 0; n < 30 && s.current_tick() < goal; ++n)
        if (!s.step()) return n == 0;
    return false;
}

// Waits (up to 10 s of real time) until the pump's clock has reached `clock`. A pump that began
// its sleep after the last step of the fake clock wakes only at the next one, so the clock is
// nudged on by one pump period whenever the pump has not got there for a while.
bool pump_reaches(PumpRecord& record, double clock, clock::FakeClock& fake) {
    auto nudge_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    return veltrock::testing::eventually(
        [&] {
            {
                std::lock_guard lock(record.mu);
                if (record.shared.clock >= clock) return true;
            }
            if (const auto now = std::chrono::steady_clock::now(); now >= nudge_at) {
                fake.advance(kPumpPeriod);
                nudge_at = now + std::chrono::milliseconds(20);
            }
            return false;
        },
        std::chrono::seconds(10), std::chrono::microseconds(50));
}

TickInput walking(std::uint16_t yaw) {
    TickInput in = testing::walk_input();
    in.yaw = yaw;
    return in;
}

// Stops the guest's pump before the sessions go: the flag, then the real clock, which ends a
// sleep that waits for the fake one.
struct PumpStopper {
    std::shared_ptr<std::atomic<bool>> stop;
    ~PumpStopper() {
        if (stop) stop->store(true);
        clock::use_real();
    }
};

class PumpOnTheStar : public testing::PlaygroundTest {};

TEST_F(PumpOnTheStar, AGuestsSkippedFramesNeverStallTheHost) {
    clock::FakeClock fake(clock::FakeSleep::Waits);
    net::testing::MemoryStar star;
    const net::PeerId guest_peer = star.connect_guest();
    const std::vector<std::string> names{"Ada", "Bo"};
    Session host = Session::create(star.take_handle(0), 0, names, kDelay, {guest_peer});
    Session guest = Session::create(star.take_handle(guest_peer), 1, names, kDelay, {});
    star.deliver();

    // The host's pump runs on this thread, cycle by cycle; the guest's is its own thread.
    PumpShared host_pump = initial_record(host);
    host_pump.latest = walking(0);
    PumpShared guest_initial = initial_record(guest);
    guest_initial.latest = walking(16384);
    guest.pump.emplace(start_controls_pump(guest_initial, guest.net->commands(), 1));
    PumpStopper stopper{guest.pump->pump_stop};
    PumpRecord& guest_record = *guest.pump->record;
    // The thread may begin after any step of the clock: once its pump has run, the host's
    // starts at the guest's clock.
    ASSERT_TRUE(pump_reaches(guest_record, 0.01, fake));
    {
        std::lock_guard lock(guest_record.mu);
        ASSERT_GT(guest_record.shared.clock, 0.0);
        host_pump.clock = guest_record.shared.clock;
    }
    Instant host_previous = clock::now();

    int host_stalls = 0;
    std::uint64_t skipped_ticks = 0;
    std::size_t stamped_while_skipped = 0;
    for (int frame = 0; frame < kFrames; ++frame) {
        fake.advance(kFrame);
        const Instant now = clock::now();
        pump_cycle(host_pump, clock::seconds_between(host_previous, now), host.net->commands(), 0);
        host_previous = now;
        // The guest's pump has run its cycle for this step of time (and sent what it stamped).
        ASSERT_TRUE(pump_reaches(guest_record, host_pump.clock - 0.01, fake)) << "frame " << frame;
        star.deliver();

        const std::uint64_t host_before = host.current_tick();
        file_inputs(host);
        host_stalls += step_to(host, exchange(host, host_pump)) ? 1 : 0;

        const bool skipping = host_before >= kSkipFrom && host_before < kSkipFrom + kSkipTicks;
        if (skipping) {
            skipped_ticks += host.current_tick() - host_before;
            continue;
        }
        file_inputs(guest);
        double guest_clock = 0.0;
        {
            std::lock_guard lock(guest_record.mu);
            if (skipped_ticks > 0 && stamped_while_skipped == 0)
                stamped_while_skipped = guest_record.shared.stamped.size();
            guest_clock = exchange(guest, guest_record.shared);
        }
        (void)step_to(guest, guest_clock);
    }

    EXPECT_EQ(host_stalls, 0);
    EXPECT_GE(skipped_ticks, kSkipTicks);
    // The pump stamped every tick of the silence (and more, input delay ahead).
    EXPECT_GE(stamped_while_skipped, kSkipTicks);
    EXPECT_GE(host.current_tick(), static_cast<std::uint64_t>(kFrames) - 2);
    // The guest caught up, and both stepped the same game.
    const auto apart = static_cast<std::int64_t>(host.current_tick() - guest.current_tick());
    EXPECT_LE(std::abs(apart), 1);
    std::size_t compared = 0;
    for (const auto& [tick, hash] : host.own_hashes) {
        if (!guest.own_hashes.contains(tick)) continue;
        EXPECT_EQ(guest.own_hashes.at(tick), hash) << tick;
        ++compared;
    }
    EXPECT_GE(compared, 3u);
    EXPECT_FALSE(host.failure.has_value());
    EXPECT_FALSE(guest.failure.has_value());
}

}  // namespace
}  // namespace veltrock::session
