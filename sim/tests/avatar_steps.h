// Driving climbers by hand in the simulation's tests: a tick's length, buttons held, one update
// of one climber, and a climber settled on flat ground.
#pragma once

#include <cstdint>

#include "sim/sim.h"
#include "sim/tests/harness.h"

namespace veltrock::sim::testing {

inline constexpr float kDt = 1.0f / 60.0f;

inline TickInput with_buttons(std::uint16_t buttons) {
    TickInput in;
    in.buttons = buttons;
    return in;
}

// One climber update outside the tick, so that its effect on the body can be read before the
// physics step blurs it.
inline void update_once(Harness& h, std::uint8_t id, const TickInput& in) {
    Sim& sim = h.sim();
    h.climber(id).update(in, kDt, sim, sim.items, sim.ropes, sim.next_rope_id);
}

// A climber standing still on flat ground.
inline Harness standing_climber(Level level = empty_level()) {
    Harness h(std::move(level));
    h.add(0);
    h.run(45);
    return h;
}

}  // namespace veltrock::sim::testing
