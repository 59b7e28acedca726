// The controls pump: stamps the latest packed local input onto every due tick of its own 60 Hz
// clock and queues each for the network, on wall-clock time whatever the frame rate.
#include "client/session/controls_pump.h"

#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <system_error>

#include "client/session/clock.h"
#include "client/session/session.h"
#include "engine/log.h"

namespace veltrock::session {

namespace {

constexpr double kTicksPerSecond = 60.0;
constexpr std::uint64_t kNoTick = std::numeric_limits<std::uint64_t>::max();

// The whole part of a tick clock, saturated to the tick range (NaN gives 0).
std::uint64_t whole_ticks(double clock) {
    if (!(clock > 0.0)) return 0;
    // 2^64 as a double: every double at or above it saturates.
    if (clock >= 18446744073709551616.0) return kNoTick;
    return static_cast<std::uint64_t>(clock);
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > kNoTick - b ? kNoTick : a + b;
}

// Catching up stamps only the look: no movement and no presses while the session races ahead.
sim::TickInput input_to_stamp(const PumpShared& shared) {
    if (shared.catching_up) {
        sim::TickInput look;
        look.yaw = shared.latest.yaw;
        look.pitch = shared.latest.pitch;
        return look;
    }
    sim::TickInput in = shared.latest;
    in.buttons = static_cast<std::uint16_t>(in.buttons | shared.latched);
    return in;
}

void stamp_next(PumpShared& shared, const net::CommandSender& sender, std::uint8_t player) {
    const sim::TickInput in = input_to_stamp(shared);
    shared.latched = 0;
    shared.stamped.emplace_back(shared.next_tick, in);
    shared.recent.push(in);
    // As NetHandle::send queues it; a closed queue drops it and stamping goes on.
    (void)sender.send(net::NetCommand{net::WireMsg{net::msg::Input{shared.next_tick, player, in}},
                                      std::nullopt, false});
    ++shared.next_tick;
}

void send_batch(const PumpShared& shared, const net::CommandSender& sender, std::uint8_t player) {
    net::msg::InputBatch batch;
    batch.player = player;
    batch.last_tick = shared.next_tick - 1;
    batch.inputs.reserve(shared.recent.size());
    for (std::size_t i = 0; i < shared.recent.size(); ++i) batch.inputs.push_back(shared.recent[i]);
    net::NetHandle::send_unreliable(sender, net::WireMsg{std::move(batch)});
}

void name_this_thread() {
    pthread_setname_np(pthread_self(), kPumpThreadName);
}

}  // namespace

std::size_t pump_cycle(PumpShared& shared, double elapsed_s, const net::CommandSender& sender,
                       std::uint8_t player) {
    if (std::isfinite(elapsed_s) && elapsed_s > 0.0)
        shared.clock += elapsed_s * kTicksPerSecond * shared.rate;
    const std::uint64_t target = add_saturating(whole_ticks(shared.clock), shared.input_delay);
    std::size_t count = 0;
    // A bounded number per cycle (a clock jump is stamped over later cycles), and never past the
    // last tick, so that next_tick cannot wrap.
    while (shared.next_tick <= target && shared.next_tick != kNoTick && count < kRemoteHorizon) {
        stamp_next(shared, sender, player);
        ++count;
    }
    if (count > 0) send_batch(shared, sender, player);
    return count;
}

void run_controls_pump(std::shared_ptr<const std::atomic<bool>> stop,
                       std::shared_ptr<PumpRecord> record, net::CommandSender sender,
                       std::uint8_t player) {
    Instant previous = clock::now();
    for (;;) {
        if (stop->load(std::memory_order_acquire)) return;
        clock::sleep_for(kPumpPeriod);
        const Instant now = clock::now();
        const double elapsed = clock::seconds_between(previous, now);
        previous = now;
        std::lock_guard lock(record->mu);
        if (record->shared.failed) return;
        try {
            pump_cycle(record->shared, elapsed, sender, player);
        } catch (const std::exception& e) {
            // An allocation failed half-way: the record is not to be trusted any more.
            record->shared.failed = true;
            engine::log::error(kLogTarget, "controls pump failed: {}", e.what());
            return;
        }
    }
}

PumpHandle start_controls_pump(PumpShared initial, net::CommandSender sender,
                               std::uint8_t player) {
    PumpHandle handle(std::move(initial));
    try {
        std::shared_ptr<const std::atomic<bool>> stop = handle.pump_stop;
        handle.thread = std::thread(
            [stop = std::move(stop), record = handle.record, sender = std::move(sender),
             player]() mutable {
                name_this_thread();
                run_controls_pump(std::move(stop), std::move(record), std::move(sender), player);
            });
    } catch (const std::system_error& e) {
        // A game that cannot stamp its inputs cannot play: the record says so to the session.
        engine::log::error(kLogTarget, "spawn controls pump: {}", e.what());
        handle.record->shared.failed = true;
    }
    return handle;
}

}  // namespace veltrock::session
