// Drawing between ticks: how far the session's accumulator is into the next tick, and the blend of
// a snapshot value between the previous and the current tick. Every view (camera, figures, item
// views, ropes, HUD) blends through these, so that all of them show the same moment. Game thread.
#pragma once

#include <cstdint>
#include <optional>

#include "client/session/session.h"
#include "sim/vec.h"

namespace veltrock::session {

// The fraction of a tick that `accumulator` (seconds) holds, clamped to 0..1.
float tick_fraction(float accumulator);
// `from` at 0, `to` at 1: to x alpha + from x (1 - alpha), per component.
sim::Vec3 lerp(sim::Vec3 from, sim::Vec3 to, float alpha);
// The shortest-arc interpolation of two unit quaternions (nlerp when nearly equal).
sim::Quat slerp_shortest(sim::Quat from, sim::Quat to, float alpha);

// The climber's pose at this frame: between the previous and the current tick's snapshot by the
// session's accumulator (the current pose alone when the previous snapshot lacks the climber);
// none when the current snapshot lacks the climber.
std::optional<AvatarPose> interpolated_player(const Session& session, std::uint8_t player);

}  // namespace veltrock::session
