// The blend between the previous and the current tick's snapshots.
#include "client/session/interpolation.h"

#include <algorithm>
#include <cmath>

#include "sim/world_constants.h"

namespace veltrock::session {

namespace {

// Above this dot product two rotations are blended linearly (1 - 2^-23).
constexpr float kNlerpDot = 0.99999988f;

sim::Quat scaled_sum(sim::Quat a, float wa, sim::Quat b, float wb) {
    return {a.x * wa + b.x * wb, a.y * wa + b.y * wb, a.z * wa + b.z * wb, a.w * wa + b.w * wb};
}

// Blending two unit rotations linearly shortens the result, so it is scaled back to length 1.
sim::Quat normalised(sim::Quat q) {
    const float n = std::sqrt(((q.x * q.x + q.y * q.y) + q.z * q.z) + q.w * q.w);
    // Written as a negated test so that a NaN length also ends in the identity, as a zero length
    // does, instead of in a division.
    if (!(n > 0.0f)) return sim::Quat::identity();
    return {q.x / n, q.y / n, q.z / n, q.w / n};
}

}  // namespace

float tick_fraction(float accumulator) {
    // An accumulator holding more than one tick gives 1, so views stop at the current snapshot and
    // never extrapolate.
    return std::clamp(accumulator / sim::kTickSeconds, 0.0f, 1.0f);
}

sim::Vec3 lerp(sim::Vec3 from, sim::Vec3 to, float alpha) {
    const float keep = 1.0f - alpha;
    return {to.x * alpha + from.x * keep, to.y * alpha + from.y * keep,
            to.z * alpha + from.z * keep};
}

sim::Quat slerp_shortest(sim::Quat from, sim::Quat to, float alpha) {
    float d = ((from.x * to.x + from.y * to.y) + from.z * to.z) + from.w * to.w;
    // q and -q are the same rotation; flipping one end when the dot is negative takes the shorter
    // way round.
    if (d < 0.0f) {
        to = {-to.x, -to.y, -to.z, -to.w};
        d = -d;
    }
    // Also catches a dot rounded above 1, where acos gives NaN, and a zero angle, where the
    // division below would be 0/0.
    if (d > kNlerpDot) return normalised(scaled_sum(from, 1.0f - alpha, to, alpha));
    const float theta = std::acos(d);
    const float s = std::sin(theta);
    // With d = 0 and alpha = 0.5, theta is pi/2 and both weights are about 0.707, which keeps unit
    // length without normalising.
    return scaled_sum(from, std::sin((1.0f - alpha) * theta) / s, to, std::sin(alpha * theta) / s);
}

std::optional<AvatarPose> interpolated_player(const Session& session, std::uint8_t player) {
    const auto current = session.current.poses.find(player);
    if (current == session.current.poses.end()) return std::nullopt;
    const auto previous_it = session.previous.poses.find(player);
    const AvatarPose& cur = current->second;
    // A climber new in this tick blends with itself, so it stands still at its current pose.
    const AvatarPose& prev =
        previous_it == session.previous.poses.end() ? cur : previous_it->second;
    const float alpha = tick_fraction(session.accumulator);
    return AvatarPose{lerp(prev.position, cur.position, alpha),
                      slerp_shortest(prev.rotation, cur.rotation, alpha)};
}

}  // namespace veltrock::session
