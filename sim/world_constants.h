// The simulation's fixed tick and gravity, named once for the whole library.
#pragma once

namespace veltrock::sim {

// Length of one tick, in seconds: 60 ticks a second.
inline constexpr float kTickSeconds = 1.0f / 60.0f;
// Downward acceleration of bodies and rope nodes, in units per second squared.
inline constexpr float kGravity = 25.0f;
// A surface whose normal's y is at least this can be stood on: a step's or a ledge's top, a
// hook's seat.
inline constexpr float kWalkableNormalY = 0.7f;

}  // namespace veltrock::sim
