// Inputs into the session: packing the local controls, recording the local input, filing remote
// inputs, and comparing state hashes.
#include <algorithm>
#include <limits>

#include "client/session/session.h"
#include "engine/log.h"

namespace veltrock::session {

namespace {

// Bits 12 to 15 of Buttons are never set.
constexpr std::uint16_t kButtonBits = 0x0fff;
constexpr int kHookModeShift = 10;

}  // namespace

TickInput pack_controls(const LocalControls& controls) {
    TickInput in;
    in.yaw = sim::yaw_units(controls.yaw);
    in.pitch = sim::pitch_units(controls.pitch);
    if (!controls.active) return in;
    const auto [mx, mz] = sim::pack_keys(controls.forward, controls.right, controls.yaw);
    in.move_x = mx;
    in.move_z = mz;
    in.forward = controls.forward;
    in.right = controls.right;
    const auto hook = static_cast<std::uint16_t>(controls.hook_mode << kHookModeShift);
    in.buttons = static_cast<std::uint16_t>((controls.held | hook) & kButtonBits);
    return in;
}

void Session::record_local_input(std::uint64_t up_to, LocalControls& controls) {
    if (next_local_tick > up_to) return;
    const TickInput live = pack_controls(controls);
    const std::uint16_t presses =
        controls.active ? static_cast<std::uint16_t>(controls.pressed & kButtonBits) : 0;
    const std::uint64_t last = std::min(up_to, saturating_add(next_local_tick, kRemoteHorizon - 1));
    for (std::uint64_t t = next_local_tick;; ++t) {
        controls.pressed = 0;
        TickInput in = live;
        if (t == next_local_tick) in.buttons = static_cast<std::uint16_t>(in.buttons | presses);
        if (backdrop || catching_up) in = TickInput{};
        if (replay) {
            const auto it = replay->find(t);
            in = it != replay->end() ? it->second : TickInput{};
        }
        pending[t][local_player] = in;
        if (net) net->send(net::WireMsg::Input{t, local_player, in});
        if (t == last) break;
    }
    next_local_tick = saturating_add(last, 1);
}

std::uint64_t Session::remote_reference_tick() const {
    // The host's network layer relays a guest's input before the game files it, and the guests
    // measure from the host's newest input: the host must not drop what they keep.
    if (is_host()) return std::max(sim.tick, next_local_tick);
    std::uint64_t reference = std::max(sim.tick, catch_up_floor);
    if (const auto it = last_input_tick.find(0); it != last_input_tick.end()) {
        reference = std::max(reference, it->second);
    }
    return reference;
}

bool Session::beyond_remote_horizon(std::uint64_t tick) const {
    return tick > saturating_add(remote_reference_tick(), kRemoteHorizon);
}

void Session::insert_input(std::uint64_t tick, std::uint8_t player, TickInput input) {
    if (beyond_remote_horizon(tick)) return;
    auto [newest, fresh] = last_input_tick.try_emplace(player, tick);
    if (!fresh) newest->second = std::max(newest->second, tick);
    last_heard[player] = clock::now();
    awaited.erase(player);
    if (tick < sim.tick) return;
    pending[tick].try_emplace(player, input);
}

void Session::file_input(net::PeerId from, const net::WireMsg::Input& in) {
    if (!sender_speaks_for(from, in.player)) return;
    // Input frames come only on the stream, which carries the host's events in the order it
    // placed them; its batches come as datagrams and say nothing of the events.
    if (!is_host() && in.player == 0) host_stream_tick = std::max(host_stream_tick, in.tick);
    if (is_host()) {
        auto [newest, fresh] = stream_input_tick.try_emplace(in.player, in.tick);
        if (!fresh) newest->second = std::max(newest->second, in.tick);
    }
    insert_input(in.tick, in.player, in.input);
}

bool Session::heard_events_through(std::uint64_t t) const {
    if (is_host() || !net) return true;
    return t < saturating_add(host_stream_tick, kStreamLeadTicks);
}

void Session::check_hash(std::uint64_t tick, std::uint64_t own, std::uint8_t player,
                         std::uint64_t theirs) {
    if (own == theirs || failure) return;
    failure = fmt::format("Out of step with {} (tick {})", name_of(player), tick);
    engine::log::warn(kLogTarget, "desync with player {} at tick {}", player, tick);
}

}  // namespace veltrock::session
