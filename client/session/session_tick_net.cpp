// The networked frame: the guest's ping and clock target, the exchange of values with the
// controls pump under its lock (never stepping under it), and the steps up to the pump's clock.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "client/session/session_tick.h"
#include "client/session/session_tick_internal.h"
#include "engine/log.h"

namespace veltrock::session::detail {

namespace {

// One-way latency in ticks per millisecond of round trip.
constexpr double kTicksPerRttMs = 0.5 / 16.666666666666668;

// Press bits beyond bit 11 are never set.
constexpr std::uint16_t kButtonBits = 0x0fff;

// What the frame reads back from the pump.
struct Exchange {
    double clock = 0.0;
    bool failed = false;
};

// The clock's rate while it has no target: the host's runs; a guest's holds until it has heard
// the host. The host's game may begin long after a guest's (it waits for slower guests to build
// theirs), and a guest's clock running on meanwhile would stamp its inputs further past the
// others' ticks than they keep, each peer keeping a different part of them by when it hears them.
double untargeted_rate(const Session& s) {
    return s.is_host() || s.catching_up ? 1.0 : 0.0;
}

void start_pump(Session& s) {
    PumpShared initial;
    initial.clock = static_cast<double>(s.current_tick());
    initial.rate = untargeted_rate(s);
    initial.next_tick = s.next_local_tick;
    initial.input_delay = s.input_delay;
    s.pump = start_controls_pump(std::move(initial), s.net->commands(), s.local_player);
}

void ping_host(Session& s) {
    const Instant now = clock::now();
    if (s.last_ping_at && clock::seconds_between(*s.last_ping_at, now) <= kPingIntervalSeconds)
        return;
    s.last_ping_at = now;
    s.net->send(net::WireMsg::Ping{clock::millis_between(s.started_at, now)});
}

// Where a guest's clock should be: the host's newest input, less the delay, plus the one-way
// latency. The host, and a guest without a host input yet, has none.
std::optional<double> clock_target(const Session& s) {
    if (s.is_host()) return std::nullopt;
    const auto host = s.last_input_tick.find(0);
    if (host == s.last_input_tick.end()) return std::nullopt;
    double target = static_cast<double>(host->second) - static_cast<double>(s.input_delay);
    if (s.rtt_ms) target += static_cast<double>(*s.rtt_ms) * kTicksPerRttMs;
    return target;
}

void sync_clock(PumpShared& p, std::optional<double> target, const Session& s) {
    if (!target || s.catching_up) {
        p.rate = target ? 1.0 : untargeted_rate(s);
        return;
    }
    const double d = *target - p.clock;
    if (std::abs(d) > kClockSnapTicks) {
        p.clock = *target;
        p.rate = 1.0;
        return;
    }
    p.rate = std::clamp(1.0 + kClockGain * d, kMinClockRate, kMaxClockRate);
}

// Under the pump's lock: hand over the controls, nudge the clock, take the stamped inputs.
void exchange_under_lock(Session& s, PumpShared& p, LocalControls& controls,
                         std::optional<double> target, std::uint64_t goal) {
    p.latest = pack_controls(controls);
    if (controls.active) p.latched |= static_cast<std::uint16_t>(controls.pressed & kButtonBits);
    controls.pressed = 0;
    p.catching_up = s.catching_up;
    if (s.catching_up) p.clock = std::max(p.clock, static_cast<double>(goal));
    sync_clock(p, target, s);
    for (const auto& [tick, input] : p.stamped) s.pending[tick][s.local_player] = input;
    p.stamped.clear();
    s.next_local_tick = p.next_tick;
}

Exchange exchange_with_pump(Session& s, LocalControls& controls, std::optional<double> target,
                            std::uint64_t goal) {
    PumpRecord& record = *s.pump->record;
    std::lock_guard lock(record.mu);
    if (record.shared.failed) return {0.0, true};
    try {
        exchange_under_lock(s, record.shared, controls, target, goal);
    } catch (const std::exception& e) {
        // Half-way through filing: neither side can trust the record any more.
        record.shared.failed = true;
        engine::log::error(kLogTarget, "controls exchange failed: {}", e.what());
        return {0.0, true};
    }
    return {record.shared.clock, false};
}

// The whole part of a pump clock as a tick (0 when negative or NaN, saturated above).
std::uint64_t whole_tick(double clock) {
    if (!(clock > 0.0)) return 0;
    if (clock >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(clock);
}

// Steps up to floor(clock), at most kMaxNetworkedSteps; sets the accumulator; whether the frame
// stalled (a step was due and the very first one was refused).
bool step_to_clock(Session& s, double clock) {
    const std::uint64_t goal = whole_tick(clock);
    bool stalled = false;
    for (unsigned n = 0; s.current_tick() < goal && n < kMaxNetworkedSteps; ++n) {
        if (!s.step()) {
            stalled = n == 0;
            break;
        }
    }
    if (s.current_tick() >= goal) {
        const auto covered = static_cast<float>(clock - static_cast<double>(s.current_tick()));
        s.accumulator = std::clamp(covered * kTickSeconds, 0.0f, kTickSeconds);
    } else {
        s.accumulator = kTickSeconds;
    }
    return stalled;
}

// The present players without an input for the current tick, as "1, 4".
std::string players_lacking(const Session& s) {
    const std::uint64_t t = s.current_tick();
    const auto filed = s.pending.find(t);
    std::string out;
    for (const std::uint8_t id : s.present_players_at(t)) {
        if (filed != s.pending.end() && filed->second.contains(id)) continue;
        if (!out.empty()) out += ", ";
        out += std::to_string(id);
    }
    return out;
}

// A guest that has waited on one tick for longer than the host's stall limit says once what it
// waits for, so that a wait that never ends explains itself.
void log_long_wait(Session& s) {
    constexpr float kStallLimitSeconds = std::chrono::duration<float>(kStallLimit).count();
    if (s.is_host() || s.waited <= kStallLimitSeconds) return;
    if (s.long_wait_logged == s.current_tick()) return;
    s.long_wait_logged = s.current_tick();
    const std::string lacking = players_lacking(s);
    if (lacking.empty()) {
        engine::log::warn(kLogTarget,
                          "waiting {:.1f} s on tick {}: every input is in, but the host's "
                          "stream is heard only up to its tick {}",
                          s.waited, s.current_tick(), s.host_stream_tick);
    } else {
        engine::log::warn(kLogTarget, "waiting {:.1f} s on tick {}: no input yet from players {}",
                          s.waited, s.current_tick(), lacking);
    }
}

void account_wait(Session& s, bool stalled, float dt) {
    if (stalled) {
        s.waited += dt;
        log_long_wait(s);
        return;
    }
    if (s.waited > kWaitWorthLogging) {
        engine::log::info(kLogTarget, "waited {:.0f} ms on someone's controls at tick {}",
                          s.waited * 1000.0f, s.current_tick());
    }
    s.waited = 0.0f;
}

void warn_replay_once(Session& s) {
    if (!s.replay || s.replay_ignored_warned) return;
    s.replay_ignored_warned = true;
    engine::log::warn(kLogTarget,
                      "a networked game plays the live controls; the replay is ignored");
}

}  // namespace

void networked_frame(Session& s, LocalControls& controls, float dt) {
    warn_replay_once(s);
    if (!s.pump) start_pump(s);
    if (!s.is_host()) {
        ping_host(s);
        s.watch_host_silence();
        if (s.game_over) return;
    }
    const std::optional<double> target = clock_target(s);
    const std::uint64_t goal = s.catch_up_target();
    const Exchange ex = exchange_with_pump(s, controls, target, goal);
    if (ex.failed) return;
    if (s.catching_up) {
        catch_up_loop(s);
        return;
    }
    const bool stalled = step_to_clock(s, ex.clock);
    s.drop_stalled_players();
    account_wait(s, stalled, dt);
}

}  // namespace veltrock::session::detail
