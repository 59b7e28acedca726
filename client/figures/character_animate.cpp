// Figure animation: the root at the climber's pose between ticks, the figure's own state (walk,
// lean, squash, blinks, the airborne arc, wall steps) and the body pose chosen by what the
// climber does, written into the parts.
#include <algorithm>
#include <cmath>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "client/figures/character.h"
#include "client/figures/character_internal.h"
#include "client/session/engine_names.h"
#include "client/session/interpolation.h"
#include "client/session/session.h"
#include "client/world/to_glm.h"
#include "engine/time.h"
#include "engine/visibility.h"
#include "sim/items.h"
#include "sim/rope.h"
#include "sim/sim.h"

namespace veltrock::character {

using detail::HandRow;
using detail::Pose;
using detail::Posing;
using view::to_glm;

namespace {

using detail::about_x;
using detail::kPi;

// Turns simulated avatars into the moving parts of their figures. run_animate_figures hands the
// session and frame time to animate_figures, which calls animate_one per figure; that copies the
// avatar into a ClimberView, joins it with the lasting Figure state in a Posing and passes this
// through a fixed chain of steps. Later steps overwrite or blend what earlier ones left, so their
// order decides which activity shows. write_parts then copies the result into the entities. The
// frame helpers in detail compute from the pose as it stands when they are called, so the fields
// they read must be set first.
constexpr float kRayReach = 1.7f;
sim::Vec3 to_sim(glm::vec3 v) {
    return {v.x, v.y, v.z};
}
float fract(float x) {
    return x - std::floor(x);
}

// Per-frame rates shared by every figure.
struct Rates {
    // lean is the share of the remaining gap closed this frame, capped at 1, whereas squash is a
    // factor that the old value is multiplied by.
    float lean, squash, k8;
};

// ---- state ----

void update_state(Posing& p, float h, const Rates& r) {
    Figure& f = p.fig;
    const ClimberView& c = p.c;
    const float dt = p.dt;
    f.clock += dt;
    // Eases toward the speed over 6, capped at 1, and toward 0 in the air. At speed 3 on the
    // ground the target is 0.5.
    f.lean += ((c.grounded ? std::fmin(h / 6.0f, 1.0f) : 0.0f) - f.lean) * r.lean;
    // The phase keeps turning even at rest, at 5 radians per second. Standing feet stay still
    // because trunk_rows multiplies the swing by lean.
    f.walk_phase += (1.3f * h + 5.0f) * dt * (c.grounded ? 1.0f : 0.3f);
    // Landing is the change from airborne to grounded, so it is tested before was_grounded and
    // last_vy are refreshed. The previous frame's fall speed counts, as the current one may
    // already be stopped: -7.5 adds 0.5 squash.
    if (c.grounded && !f.was_grounded)
        f.squash = std::fmin(f.squash + std::fmax(-f.last_vy, 0.0f) / 15.0f, 1.0f);
    f.was_grounded = c.grounded;
    f.last_vy = c.velocity.y;
    f.squash *= r.squash;
    // A leap restarts the airborne clock even in mid-air, which starts both the pitch below and
    // the arm sweep in lift_rows.
    if (c.pole_leap) f.air_time = 0.0f;
    f.air_time += dt;
    float j = 0.0f;
    if (c.grounded) {
        // A value beyond both the 2.0 and 0.35 limits, so that merely stepping off an edge
        // afterwards plays no leap arc.
        f.air_time = 9.0f;
    } else if (f.air_time < 2.0f) {
        // Full while rising, fading to nothing at a vertical speed of -9, and ramped in over the
        // first 0.12 seconds. At -4.5 after the ramp, j is 0.45.
        j = 0.9f * std::fmin(std::clamp(c.velocity.y / 9.0f + 1.0f, 0.0f, 1.0f),
                             std::fmin(f.air_time / 0.12f, 1.0f));
    }
    // Entering the arc is quicker than leaving it.
    const float rate = j > f.jump_blend ? 18.0f : 7.0f;
    f.jump_blend += (j - f.jump_blend) * std::fmin(rate * dt, 1.0f);
    // A blink lasts 0.12 seconds. The sine of the clock stands in for a random number and puts the
    // next one 2 to 5 seconds ahead.
    if (f.clock > f.next_blink) {
        f.blink_end = f.clock + 0.12f;
        f.next_blink = f.clock + 2.0f + (0.5f * std::sin(7.31f * f.clock) + 0.5f) * 3.0f;
    }
    // A full squash shortens the torso to 0.78. In the air it stretches with vertical speed, by at
    // most 0.1, reached at speed 25.
    p.torso_s = 1.0f - 0.22f * f.squash +
                (c.grounded ? 0.0f : std::fmin(0.004f * std::fabs(c.velocity.y), 0.1f));
    // The absolute sine gives two rises per phase cycle, one for each foot's step.
    p.bob = 0.07f * f.lean * std::fabs(std::sin(f.walk_phase));
}

// ---- rows 4.1 to 4.14 ----

void trunk_rows(Posing& p) {
    const ClimberView& c = p.c;
    Pose& o = p.pose;
    const float phi = p.fig.walk_phase, lam = p.fig.lean, clock = p.fig.clock;
    if (c.trunk_state == sim::TrunkState::Climbing) {
        // In the first half of the cycle the hands climb from 1.0 to 1.32 while the feet rest; in
        // the second the hands sink back as the feet lift. At f = 0.75, w is 0.4, r is 1.16 and
        // the right foot is at 0.58.
        const float f = fract(c.trunk_cycle);
        const float w = f < 0.5f ? 0.0f : 0.4f * std::sin(2.0f * kPi * (f - 0.5f));
        const float r = f < 0.5f ? 1.0f + 0.64f * f : 1.32f - 0.64f * (f - 0.5f);
        o.feet = {glm::vec3(-0.2f, 0.7f * w + 0.18f, 0.42f), glm::vec3(0.2f, w + 0.18f, 0.42f)};
        o.hands = {glm::vec3(-0.32f, r, 0.5f), glm::vec3(0.32f, r, 0.5f)};
        o.pitch = -0.28f;
    } else if (c.trunk_state == sim::TrunkState::Sliding) {
        // The tremble and the extra pitch grow with the slide value until it reaches 2.6.
        const float m = std::fmin(c.trunk_slide / 2.6f, 1.0f);
        const float v = 0.012f * m * std::sin(55.0f * clock);
        o.feet = {glm::vec3(-0.15f, v + 0.3f, 0.46f), glm::vec3(0.15f, v + 0.3f, 0.46f)};
        o.hands = {glm::vec3(-0.3f, 1.26f + v, 0.48f), glm::vec3(0.3f, 1.26f - v, 0.48f)};
        o.pitch = -0.12f * m - 0.28f;
    } else {
        const bool riding = c.pole_ride != sim::PoleRideState::None;
        // On a pole the feet are raised by 0.15 and drawn back by 0.35.
        const float p1 = riding ? 0.15f : 0.0f, p2 = riding ? 0.35f : 0.0f;
        const float s = std::sin(phi) * lam;
        // The left foot's z goes as minus sin(phi), so it moves forward while cos(phi) is
        // negative, and that is when this term lifts it. The right foot does the same half a cycle
        // later.
        const float yl =
            std::fmax(0.09f * lam * std::fmax(-std::cos(phi), 0.0f) + p1 + 0.13f, 0.0f);
        const float yr = std::fmax(0.09f * lam * std::fmax(std::cos(phi), 0.0f) + p1 + 0.13f, 0.0f);
        o.feet = {glm::vec3(-0.17f, yl, 0.07f - 0.2f * s - p2),
                  glm::vec3(0.17f, yr, 0.07f + 0.2f * s - p2)};
        o.hands = {glm::vec3(-0.6f, 0.52f, 0.02f - 0.18f * s),
                   glm::vec3(0.6f, 0.52f, 0.02f + 0.18f * s)};
        o.pitch = -p.fig.jump_blend;
    }
}

// Adjusts the hands left by trunk_rows, so it has to follow that step. rope_item_rows and the grip
// steps may then replace the result.
void lift_rows(Posing& p) {
    const ClimberView& c = p.c;
    Pose& o = p.pose;
    if (c.held == HeldKind::None && !c.grounded && c.grip == GripState::None)
        for (glm::vec3& hand : o.hands) hand.y += 0.3f;
    if (p.fig.air_time < 0.35f) {
        // a rises from 0 to 1 and back within 0.35 seconds. At 0.175 seconds both hands are fully
        // at height 1.05 and 0.62 behind the torso; at either end they match the pose they started
        // from.
        const float a = std::sin(std::fmin(p.fig.air_time / 0.35f, 1.0f) * kPi);
        for (int i = 0; i < 2; ++i) {
            glm::vec3& hand = o.hands[i];
            hand.y = hand.y * (1.0f - a) + 1.05f * a;
            hand.x = hand.x * (1.0f - a) + (i == 0 ? -0.32f : 0.32f) * a;
            hand.z = hand.z * (1.0f - a) - 0.62f * a;
        }
    }
}

void rope_item_rows(Posing& p) {
    const ClimberView& c = p.c;
    // On a trunk both hands are already placed by trunk_rows, so a held rope must not claim them.
    if (c.held != HeldKind::Rope || c.trunk_state != sim::TrunkState::None) return;
    Pose& o = p.pose;
    if (c.hook_mode && c.swinging) {
        const float t = c.swing_angle;
        // The left hand circles with radius 0.14 around (-0.62, 1.15, 0.15) in the y-z plane. At
        // angle 0 it is at the bottom, y = 1.01.
        o.hands = {glm::vec3(-0.62f, 1.15f - 0.14f * std::cos(t), 0.15f + 0.14f * std::sin(t)),
                   glm::vec3(0.55f, 0.66f, 0.2f)};
        p.row = HandRow::HookSwing;
        return;
    }
    o.hands = {glm::vec3(-0.56f, 0.56f, 0.2f + 0.05f * std::sin(p.fig.walk_phase) * p.fig.lean),
               glm::vec3(0.55f, 0.66f, 0.2f)};
    p.row = HandRow::RopeItem;
}

// Has two phases: a transition while grip_progress is below 1, then the settled hang. A grip
// without a hang value gets progress 1 in climber_view and goes straight to the second.
void climbing_grip_rows(Posing& p) {
    const ClimberView& c = p.c;
    Pose& o = p.pose;
    const float clock = p.fig.clock;
    const float prog = c.grip_progress;
    if (c.grip == GripState::Along && prog < 1.0f) {
        // t runs from 1 down to 0 as the grip settles. Hands, hip lift and pitch meet the settled
        // values at t = 0, apart from the small bobbing of the hands, so the change of phase
        // hardly jumps.
        const float t = 1.0f - prog, v = 0.1f * std::sin(6.0f * clock);
        o.hands = {glm::vec3(-(0.1f * prog + 0.18f * t), (2.05f + v) * t + 1.82f * prog, 0.12f),
                   glm::vec3(0.1f * prog + 0.18f * t, 1.62f * prog + (2.05f - v) * t, 0.12f)};
        o.hip_lift = 0.85f - 0.53f * t;
        o.pitch = 1.45f * t;
        if (t > 0.5f) o.feet = {glm::vec3(-0.16f, 0.13f, 0.07f), glm::vec3(0.16f, 0.13f, 0.07f)};
        return;
    }
    // The hands bob in opposite directions, and the right foot lifts while v is positive.
    const float v = 0.08f * std::sin(7.0f * clock);
    o.hands = {glm::vec3(-0.1f, 1.82f + v, 0.12f), glm::vec3(0.1f, 1.62f - v, 0.12f)};
    o.feet = {glm::vec3(-0.12f, 0.08f, 0.1f), glm::vec3(0.12f, std::fmax(v, 0.0f) + 0.08f, 0.1f)};
    o.hip_lift = 0.85f;
    p.row = HandRow::RopeHang;
}

void end_grip_rows(Posing& p) {
    const ClimberView& c = p.c;
    Pose& o = p.pose;
    o.hip_lift = 0.85f;
    // Charging a throw takes precedence over pulling.
    if (c.throw_charge <= 0.0f && c.pull_amount > 0.0f) {
        const float u = std::fmin(c.pull_amount, 1.0f);
        o.hands = {glm::vec3(-0.12f, 1.15f - 0.15f * u, 0.5f + 0.15f * u),
                   glm::vec3(0.12f, 1.05f - 0.15f * u, 0.42f + 0.15f * u)};
        // Added to the feet from trunk_rows, so the walking steps remain visible while pulling.
        o.feet[0].z += 0.15f * u;
        o.feet[1].z += 0.25f * u;
        o.pitch = -0.55f * u;
    } else if (c.throw_charge > 0.0f) {
        // Full wind-up at a charge of 1.1. At 0.55, t is 0.5 and the left hand is at (-0.25,
        // 1.315, -0.02). At t = 0 it equals the idle grip below, so the throw starts without a
        // jump.
        const float t = std::fmin(c.throw_charge / 1.1f, 1.0f);
        o.hands = {glm::vec3(-(0.38f * t + 0.12f * (1.0f - t)), 1.55f * t + 1.08f * (1.0f - t),
                             0.36f * (1.0f - t) - 0.4f * t),
                   glm::vec3(0.3f, 0.98f, 0.3f)};
        o.pitch = -0.12f * t;
    } else {
        o.hands = {glm::vec3(-0.12f, 1.08f, 0.36f), glm::vec3(0.3f, 0.98f, 0.3f)};
    }
}

void grip_rows(Posing& p) {
    if (p.c.grip == GripState::None) {
        // leg_frame subtracts 0.85 again, so this lift puts the feet frame at the root, as in
        // standing.
        p.pose.hip_lift = 0.85f;
        return;
    }
    if (p.c.climbing) return climbing_grip_rows(p);
    end_grip_rows(p);
}

// Called after the rope and ledge steps so that it replaces their hands and feet; pitch, hip lift
// and push keep what those steps gave them. Falling takes precedence over a stun.
void fall_and_stun_rows(Posing& p) {
    const ClimberView& c = p.c;
    Pose& o = p.pose;
    const float clock = p.fig.clock;
    if (c.falling) {
        // Two different rates and an offset keep the flailing from repeating as one simple loop.
        // Each foot lifts in the half of g's swing where its own term is positive.
        const float g = std::sin(13.0f * clock), e = std::sin(11.0f * clock + 1.3f);
        o.hands = {glm::vec3(-0.7f, 1.45f + 0.25f * g, 0.1f + 0.15f * e),
                   glm::vec3(0.7f, 1.45f - 0.25f * g, 0.1f - 0.15f * e)};
        o.feet = {glm::vec3(-0.25f, 0.3f * std::fmax(g, 0.0f) + 0.1f, 0.1f + 0.2f * e),
                  glm::vec3(0.25f, 0.3f * std::fmax(-g, 0.0f) + 0.1f, 0.1f - 0.2f * e)};
    } else if (c.stun > 0.0f) {
        o.hands = {glm::vec3(-0.8f, 1.0f, 0.0f), glm::vec3(0.8f, 1.1f, 0.05f)};
        o.feet = {glm::vec3(-0.32f, 0.05f, 0.1f), glm::vec3(0.3f, 0.1f, 0.05f)};
    }
}

// ---- step 5: rope grip and wall ----

// The arc position at which this climber holds its gripped rope, when that counts as held.
std::optional<std::pair<const sim::Rope*, float>> held_rope(const Posing& p) {
    const ClimberView& c = p.c;
    if (c.grip == GripState::None || !c.climbing || c.ledge) return std::nullopt;
    // During the first half of the transition the hands still follow climbing_grip_rows, so the
    // rope does not count yet.
    if (c.grip == GripState::Along && c.grip_progress < 0.5f) return std::nullopt;
    for (const sim::Rope& rope : p.sim.ropes) {
        if (rope.id != c.grip_rope) continue;
        const auto holder = rope.holders.find(p.fig.player);
        // A rope with fewer than two nodes has no direction to align the hands with.
        if (holder == rope.holders.end() || rope.nodes.size() < 2) return std::nullopt;
        // The pointer refers into the simulation's rope container, so it must be used within this
        // frame and not stored.
        return std::make_pair(&rope, holder->second);
    }
    return std::nullopt;
}

glm::vec3 flat_forward(glm::quat rotation) {
    const glm::vec3 f = rotation * glm::vec3(0, 0, 1);
    const glm::vec3 flat{f.x, 0.0f, f.z};
    const float len = glm::length(flat);
    // A rotation that points forward straight up or down leaves no horizontal part; +z then avoids
    // a division by zero.
    return len > 0.0f ? flat / len : glm::vec3(0, 0, 1);
}

// Casts four rays from the centre of mass and keeps the nearest hit. f must be a horizontal unit
// vector, because hit distances are multiplied by these directions to get the wall point.
void find_wall(Posing& p, glm::vec3 f) {
    const glm::vec3 origin = p.c.centre_of_mass;
    // From straight down through about 68 and 45 degrees below the horizon to straight ahead, so
    // both slopes and upright walls are found.
    const glm::vec3 dirs[4] = {glm::vec3(0, -1, 0), glm::normalize(0.4f * f - glm::vec3(0, 1, 0)),
                               glm::normalize(f - glm::vec3(0, 1, 0)), f};
    std::optional<std::pair<float, int>> best;
    sim::Vec3 normal;
    for (int i = 0; i < 4; ++i) {
        const sim::RayHit hit = p.sim.cast_ray(to_sim(origin), to_sim(dirs[i]), kRayReach,
                                               sim::Solidity::Solid, p.c.collider);
        // The comparison is strict, so on equal distances the earlier, steeper ray wins.
        if (hit.hit_count == 0 || (best && !(hit.toi < best->first))) continue;
        best = std::make_pair(hit.toi, i);
        normal = hit.normal;
    }
    // Near-level ground, within about 18 degrees of flat, and marked overhangs do not count as
    // walls. The wall stored earlier then stays in place.
    if (!best || !(normal.y > -0.3f && normal.y < 0.95f)) return;
    // The ray ran in simulation space; the offset moves the hit to where the figure is drawn
    // between ticks.
    p.fig.wall_point = origin + best->first * dirs[best->second] + p.offset;
    p.fig.wall_normal = to_glm(normal);
}

// Turns the root upright toward the wall, pitches the body and then pushes it out. The order
// matters, because leg_frame reads the new rotation and pitch when the clearance is measured.
void lean_on_wall(Posing& p, glm::vec3 f) {
    Figure& fig = p.fig;
    const float k = p.k;
    const glm::quat heading = glm::angleAxis(std::atan2(f.x, f.z), glm::vec3(0, 1, 0));
    p.root_rotation = detail::slerp_short(p.pose_rotation, heading, k);
    // An upright wall gives 0.8 * 1.571 = 1.257, clamped to a pitch of -1.1. A normal with y = 0.8
    // gives about -0.51.
    const float lean =
        -std::clamp(0.8f * std::acos(std::clamp(fig.wall_normal.y, -1.0f, 1.0f)), 0.4f, 1.1f);
    p.pose.pitch += (lean - p.pose.pitch) * k;
    const glm::vec3 above_feet = detail::apply(detail::leg_frame(p), {0, 0.1f, 0});
    // A point 0.1 above the feet should keep 0.25 from the wall. If it is 0.1 away, d is 0.15 and
    // the body moves out by that much at full blend.
    const float d = 0.25f - glm::dot(above_feet - fig.wall_point, fig.wall_normal);
    if (d > 0.0f)
        p.pose.push += (glm::inverse(p.root_rotation * fig.tilt) * fig.wall_normal) * d * k;
}

void step_along_wall(Posing& p, const glm::vec3& velocity) {
    Figure& fig = p.fig;
    const glm::mat4 frame = detail::leg_frame(p);
    // The same rotation as in leg_frame, which puts the normal and the velocity in the coordinates
    // of the feet.
    const glm::quat m = p.root_rotation * fig.tilt * about_x(p.pose.pitch);
    glm::vec3 n = glm::inverse(m) * fig.wall_normal;
    n = glm::length(n) > 0.0f ? glm::normalize(n) : glm::vec3(0, 1, 0);
    const glm::vec3 v = glm::inverse(m) * velocity;
    // Removing the part along the normal leaves the movement along the wall surface.
    const glm::vec3 across = v - n * glm::dot(v, n);
    const float e = glm::length(across);
    fig.sway += (std::fmin(e / 1.5f, 1.0f) - fig.sway) * std::fmin(8.0f * p.dt, 1.0f);
    // Scaled by sway, so the stepping comes to a stop when the climber does.
    fig.sway_phase += (2.0f * e + 3.5f) * p.dt * fig.sway;
    glm::vec3 w = glm::vec3(0, 1, 0) - n * n.y;
    // Below speed 0.05 the direction of travel is unreliable, so steps go up the wall instead. If
    // the normal itself points along local up, that projection is zero and plain up is used.
    w = e > 0.05f ? across / e : (glm::length(w) > 0.0f ? glm::normalize(w) : glm::vec3(0, 1, 0));
    const glm::vec3 wall = detail::apply(glm::inverse(frame), fig.wall_point);
    const glm::vec3 rest[2] = {{-0.22f, 0.15f, 0.35f}, {0.22f, 0.15f, 0.35f}};
    for (int i = 0; i < 2; ++i) {
        const float psi = fig.sway_phase + (i == 0 ? 0.0f : kPi);
        // Moves the resting foot along the normal until it is 0.1 off the wall. With the rest
        // point 0.5 away, t is 0.4; the clamp limits how far a leg can reach.
        const float t = std::clamp(glm::dot(n, rest[i] - wall) - 0.1f, -1.0f, 1.2f);
        // While the cosine is positive the foot leaves the wall and travels ahead along w; in the
        // other half it stays at the wall and moves back.
        const glm::vec3 step = rest[i] - t * n +
                               0.18f * fig.sway * std::fmax(std::cos(psi), 0.0f) * n +
                               0.24f * fig.sway * std::sin(psi) * w;
        p.pose.feet[i] = p.k * step + (1.0f - p.k) * p.pose.feet[i];
    }
}

// The strand from the right hand to the ground when little rope is left below the grip.
void rope_end_strand(Posing& p, float below) {
    // Written as negated comparisons, so a NaN also ends here.
    if (!(p.k > 0.3f) || !(below < 1.0f)) return;
    const glm::vec3 n = p.fig.wall_normal;
    glm::vec3 u = glm::vec3(0, 1, 0) - n.y * n;
    u = glm::length(u) > 0.0f ? glm::normalize(u) : glm::vec3(0, -1, 0);
    const glm::mat4 torso = detail::torso_frame(p);
    const glm::mat4 leg = detail::leg_frame(p);
    // Hands are stored in torso space and feet in leg space, so both are taken to world space
    // before being combined.
    const glm::vec3 q = detail::apply(torso, p.pose.hands[1]);
    const glm::vec3 m =
        0.5f * (detail::apply(leg, p.pose.feet[0]) + detail::apply(leg, p.pose.feet[1]));
    const glm::mat4 into = glm::inverse(torso);
    std::vector<glm::vec3> out;
    // The strand goes from the hand through a midpoint held off the wall to a point between the
    // feet, then 1.6 further down the slope. The points are stored in torso space, as
    // spawn_held_items hangs the hand strand under the torso.
    for (const glm::vec3 w : {q, (m + q) / 2.0f + 0.12f * n, m + 0.08f * n,
                              m - 0.8f * u + 0.05f * n, m - 1.6f * u + 0.04f * n})
        out.push_back(detail::apply(into, w));
    p.rope_end_strand = std::move(out);
}

// a is the arc position of the grip. The torso frame is taken after the lean, push and foot steps,
// so the hands meet the rope where the body finally is.
void hands_on_rope(Posing& p, const sim::Avatar& avatar, const sim::Rope& rope, float a) {
    const float length = rope.arc_length();
    const glm::vec3 p1 = to_glm(rope.point_at(std::fmax(a - 3.0f, 0.0f)));
    const glm::vec3 p2 = to_glm(rope.point_at(std::fmin(a + 3.0f, length)));
    // Compares the rope 3 units to either side of the grip, clamped to its ends, to learn in which
    // arc direction it goes up.
    const float sigma = p2.y < p1.y ? -1.0f : 1.0f;
    const glm::vec3 g = to_glm(rope.point_at(a));
    // Both points are in simulation space, which does no harm because only their difference is
    // used. At the upper end of the rope the difference is zero and plain up is used.
    glm::vec3 dir = to_glm(rope.point_at(std::clamp(a + 0.6f * sigma, 0.0f, length))) - g;
    dir = glm::length(dir) > 0.0f ? glm::normalize(dir) : glm::vec3(0, 1, 0);
    const glm::vec3 hand = to_glm(avatar.hand_position(p.sim)) + p.offset;
    const glm::vec3 side = p.root_rotation * glm::vec3(-1, 0, 0) * 0.05f;
    // The hands sit between 0 and 0.24 from the grip point, the left above and the right below,
    // and slide in time with the foot steps.
    const float h = 0.12f + 0.12f * p.fig.sway * std::sin(p.fig.sway_phase);
    const glm::mat4 into = glm::inverse(detail::torso_frame(p));
    const glm::vec3 targets[2] = {hand + h * dir + side, hand - h * dir - side};
    for (int i = 0; i < 2; ++i)
        p.pose.hands[i] = p.k * detail::apply(into, targets[i]) + (1.0f - p.k) * p.pose.hands[i];
    // The rope left below the grip. With length 10, a = 9.5 and the upper end at arc 0, that is
    // 0.5, short enough for the loose strand.
    rope_end_strand(p, sigma > 0.0f ? a : length - a);
}

void rope_and_wall(Posing& p, const sim::Avatar& avatar) {
    Figure& fig = p.fig;
    const auto held = held_rope(p);
    const glm::vec3 f = flat_forward(p.root_rotation);
    if (held) find_wall(p, f);
    // While held, the blend follows the simulated brace; after release it falls from 1 to 0 in an
    // eighth of a second.
    fig.grip_blend = held ? p.c.grip_settle : std::fmax(fig.grip_blend - 8.0f * p.dt, 0.0f);
    const float b = fig.grip_blend;
    // A smoothstep, level at both ends: b = 0.25 gives about 0.156 and b = 0.5 gives 0.5.
    p.k = (3.0f - 2.0f * b) * b * b;
    // A zero normal is treated as having no wall yet.
    if (!(b > 0.01f) || fig.wall_normal == glm::vec3(0.0f)) return;
    lean_on_wall(p, f);
    step_along_wall(p, p.c.velocity);
    // After release the lean and the foot steps fade out on the stored wall, but the hands need a
    // real rope and so are left alone.
    if (held) hands_on_rope(p, avatar, *held->first, held->second);
}

// ---- steps 6 to 8 ----

void ledge_hang(Posing& p) {
    const ClimberView& c = p.c;
    if (!c.ledge) return;
    Pose& o = p.pose;
    const float u0 = std::fmin(c.ledge_time / 1.1f, 1.0f);
    // Measured from the drawn position, so the hands stay at the ledge while the body rises.
    const float delta = c.ledge_top - p.pose_position.y;
    // The pull-up takes the last 45 percent of the 1.1 seconds, starting at 0.605. In it u runs
    // from 0 to 1 and the hands pass from in front of the body to behind it.
    if (u0 >= 0.55f) {
        const float u = (u0 - 0.55f) / 0.45f;
        const float y = std::fmax(delta + 0.06f, 0.05f), z = 0.45f - 0.55f * u;
        // The left foot swings up and over, highest at u of about 0.36 and back down from about
        // 0.71 on.
        const float m = std::sin(std::fmin(1.4f * u, 1.0f) * kPi);
        o.hands = {glm::vec3(-0.32f, y, z), glm::vec3(0.32f, y, z)};
        o.feet = {glm::vec3(-0.14f, 0.45f * m, 0.3f * m),
                  glm::vec3(0.14f, 0.05f, -0.1f * (1.0f - u))};
        return;
    }
    // The clamp keeps the hands within arm's reach even when the ledge is far above or below.
    const float y = std::clamp(delta + 0.06f, 0.9f, 2.25f), e = std::sin(14.0f * p.fig.clock);
    o.hands = {glm::vec3(-0.28f, y, 0.48f), glm::vec3(0.28f, y, 0.48f)};
    o.feet = {glm::vec3(-0.14f, 0.3f * std::fmax(-e, 0.0f) + 0.25f, 0.3f),
              glm::vec3(0.14f, 0.3f * std::fmax(e, 0.0f) + 0.25f, 0.3f)};
}

// Comes after rope_and_wall, so the frames computed there use the previous frame's tilt, while
// pole_hands and write_parts see the new one. Off the pole the target is no turn, and the figure
// eases upright.
void tilt(Posing& p) {
    glm::quat target{1, 0, 0, 0};
    float rate = 8.0f;
    if (p.c.pole_ride != sim::PoleRideState::None) {
        glm::vec3 u = p.pose_position + glm::vec3(0, 1.15f, 0) - p.c.pole_base;
        u = glm::length(u) > 0.0f ? glm::normalize(u) : glm::vec3(0, 1, 0);
        const glm::quat q = detail::shortest_turn({0, 1, 0}, u);
        const glm::quat r = p.root_rotation;
        // q is a turn in world space, but the tilt pivot hangs below the root, so it is
        // re-expressed in root coordinates. The figure takes on 65 percent of the pole's lean.
        target = detail::slerp_short(glm::quat(1, 0, 0, 0), glm::inverse(r) * q * r, 0.65f);
        rate = 12.0f;
    }
    p.fig.tilt = detail::slerp_short(p.fig.tilt, target, std::fmin(rate * p.dt, 1.0f));
}

// Runs last because the right hand is found through torso_frame, which depends on the final pitch,
// tilt and root rotation.
void pole_hands(Posing& p) {
    if (p.c.held != HeldKind::Pole) return;
    Pose& o = p.pose;
    o.hands[0] = {-0.55f, 0.78f, 0.12f};
    if (p.c.pole_ride != sim::PoleRideState::None) {
        o.hands[1] = {-0.39f, 0.66f, 0.08f};
        return;
    }
    const glm::mat4 torso = detail::torso_frame(p);
    const glm::vec3 g = detail::apply(torso, {-0.55f, 0.78f, 0.12f});
    const glm::vec3 d = detail::carried_pole_direction(p, g);
    const float lowering = p.c.pole_lowering;
    // The right hand reaches the pole when lowering is two thirds, at a point 0.75 along it from
    // the left hand. Before that it blends from its earlier place.
    const float m = std::fmin(1.5f * lowering, 1.0f);
    o.hands[1] = (1.0f - m) * o.hands[1] + m * detail::apply(glm::inverse(torso), g + 0.75f * d);
}

// ---- step 9 ----

template <class F>
void write(engine::World& world, Entity e, F&& f) {
    // Parts that no longer exist, or have no Transform, are skipped.
    if (!world.alive(e)) return;
    if (Transform* t = world.get_mut<Transform>(e)) f(*t);
}

// The transforms set here must match leg_frame and torso_frame; otherwise hands and strands
// computed through those would miss their targets.
void write_parts(engine::World& world, Entity root, const Posing& p) {
    const Figure& fig = p.fig;
    const Pose& o = p.pose;
    const float vy = p.c.velocity.y;
    write(world, root, [&](Transform& t) { t = {p.pose_position, p.root_rotation, glm::vec3(1)}; });
    write(world, fig.tilt_pivot, [&](Transform& t) { t.rotation = fig.tilt; });
    write(world, fig.hip_pivot, [&](Transform& t) {
        t.rotation = about_x(o.pitch);
        t.translation = {o.push.x, o.hip_lift + o.push.y, o.push.z};
    });
    // Widening by the inverse root keeps the volume: a height of 0.78 gives about 1.13 in x and z.
    const float wide = 1.0f / std::sqrt(p.torso_s);
    write(world, fig.torso, [&](Transform& t) {
        t.scale = {wide, p.torso_s, wide};
        t.translation.y = p.bob;
    });
    write(world, fig.left_hand, [&](Transform& t) { t.translation = o.hands[0]; });
    write(world, fig.right_hand, [&](Transform& t) { t.translation = o.hands[1]; });
    write(world, fig.left_foot, [&](Transform& t) { t.translation = o.feet[0]; });
    write(world, fig.right_foot, [&](Transform& t) { t.translation = o.feet[1]; });
    write(world, fig.tuft, [&](Transform& t) {
        // The resting angles equal those given in spawn_body_parts. Falling at 10 adds 0.2 radians
        // of lift.
        t.rotation =
            euler_xyz(-0.55f, 0.15f, 0.42f - 0.02f * vy + 0.03f * std::sin(2.0f * fig.clock));
    });
    write(world, fig.backpack, [&](Transform& t) {
        t.translation.y = 0.6f - 0.04f * fig.squash + 0.01f * std::fmax(-vy, 0.0f);
    });
    const float eye_y = fig.clock < fig.blink_end ? 0.1f : 1.0f;
    write(world, fig.left_eye, [&](Transform& t) { t.scale.y = eye_y; });
    write(world, fig.right_eye, [&](Transform& t) { t.scale.y = eye_y; });
}

void set_visibility(engine::World& world, Entity e, Visibility v) {
    if (!world.alive(e)) return;
    if (Visibility* current = world.get_mut<Visibility>(e)) *current = v;
}

void animate_one(engine::World& world, const session::Session& s, Entity root, Figure& fig,
                 float dt, const Rates& rates) {
    const auto pose = session::interpolated_player(s, fig.player);
    // With no pose to draw, the figure is hidden but kept, so it can reappear with its state
    // intact.
    if (!pose) return set_visibility(world, root, Visibility::Hidden);
    set_visibility(world, root, Visibility::Inherited);
    const glm::vec3 position = to_glm(pose->position);
    const glm::quat rotation = to_glm(pose->rotation);
    const auto climber = s.sim.avatars.find(fig.player);
    // Without an avatar there is nothing to pose from, so the root is placed and the parts keep
    // their last pose.
    if (climber == s.sim.avatars.end())
        return write(world, root, [&](Transform& t) { t = {position, rotation, glm::vec3(1)}; });
    const ClimberView c = climber_view(climber->second, s.sim);
    // The rotation goes in twice: lean_on_wall changes root_rotation and blends from the untouched
    // pose_rotation. The difference of positions carries simulation points to the drawn figure.
    Posing p{s.sim,    c,           fig,      dt,
             position, rotation,    rotation, position - c.position,
             1.0f,     0.0f,        {},       HandRow::Other,
             0.0f,     std::nullopt};
    update_state(p, std::hypot(c.velocity.x, c.velocity.z), rates);
    trunk_rows(p);
    lift_rows(p);
    rope_item_rows(p);
    grip_rows(p);
    rope_and_wall(p, climber->second);
    ledge_hang(p);
    fall_and_stun_rows(p);
    tilt(p);
    pole_hands(p);
    write_parts(world, root, p);
    detail::place_held_items(world, p);
}

}  // namespace

namespace detail {

glm::vec3 apply(const glm::mat4& m, glm::vec3 point) {
    return glm::vec3(m * glm::vec4(point, 1.0f));
}

// Follows the chain of pivots built in spawn_figure, from the root through tilt and hip to the
// feet, so points can be placed before any entity is written.
glm::mat4 leg_frame(const Posing& p) {
    const Pose& o = p.pose;
    glm::mat4 m =
        glm::translate(glm::mat4(1.0f), p.pose_position) * glm::mat4_cast(p.root_rotation);
    m = m * glm::mat4_cast(p.fig.tilt);
    m = glm::translate(m, {o.push.x, o.hip_lift + o.push.y, o.push.z}) *
        glm::mat4_cast(about_x(o.pitch));
    return glm::translate(m, {0.0f, -0.85f, 0.0f});
}

glm::mat4 torso_frame(const Posing& p) {
    const float wide = 1.0f / std::sqrt(p.torso_s);
    const glm::mat4 m = glm::translate(leg_frame(p), {0.0f, p.bob, 0.0f});
    return glm::scale(m, {wide, p.torso_s, wide});
}

// Expects unit vectors. One plus the dot product with the cross product gives the half-way
// quaternion; for opposite vectors that would be zero, so a half turn about z is returned, which
// suits the +y start used by tilt.
glm::quat shortest_turn(glm::vec3 from, glm::vec3 to) {
    const float c = glm::dot(from, to);
    if (c > 0.99999976f) return {1, 0, 0, 0};
    if (c < -0.99999976f) return glm::quat(-4.371139e-8f, 0, 0, 1);
    const glm::vec3 axis = glm::cross(from, to);
    return glm::normalize(glm::quat(1.0f + c, axis.x, axis.y, axis.z));
}

glm::quat slerp_short(glm::quat from, glm::quat to, float t) {
    float d = glm::dot(from, to);
    // A quaternion and its negative are the same rotation; flipping the sign takes the shorter way
    // round.
    if (d < 0.0f) {
        to = -to;
        d = -d;
    }
    // For nearly equal rotations sin(theta) goes to zero, so a normalized linear blend avoids the
    // division.
    if (d > 0.9999999f) return glm::normalize(from * (1.0f - t) + to * t);
    const float theta = std::acos(d);
    const float s = std::sin(theta);
    return from * (std::sin((1.0f - t) * theta) / s) + to * (std::sin(t * theta) / s);
}

// At lowering 0 the pole points straight up. At 1 it has passed the horizontal by the angle whose
// sine is rise, at most 30 degrees. A grip 1.03 above the feet gives rise 0.1 and ends about 96
// degrees from upright.
glm::vec3 carried_pole_direction(const Posing& p, glm::vec3 grip) {
    const float lowering = p.c.pole_lowering;
    const float rise =
        std::fmin(std::fmax((grip.y - p.pose_position.y - 0.15f) / 8.8f, 0.0f), 0.5f);
    const float beta = (std::asin(rise) + kPi / 2.0f) * lowering;
    const glm::vec3 f = flat_forward(p.root_rotation);
    return {std::sin(beta) * f.x, std::cos(beta), std::sin(beta) * f.z};
}

}  // namespace detail

// Flattens the avatar's optional states into plain values for the pose steps. Where a state is
// absent, the field keeps the default of ClimberView.
ClimberView climber_view(const sim::Avatar& a, const sim::Sim& sim) {
    ClimberView c;
    c.position = to_glm(sim.physics.translation(a.body));
    c.velocity = to_glm(sim.physics.linvel(a.body));
    c.centre_of_mass = to_glm(sim.physics.center_of_mass(a.body));
    c.collider = a.collider;
    c.grounded = a.grounded;
    c.falling = a.falling;
    c.stun = a.stun;
    // An index outside the item list counts as holding nothing, and any kind other than a pole is
    // shown as a rope.
    if (a.held_item && *a.held_item < sim.items.size())
        c.held = sim.items[*a.held_item].kind == sim::ItemKind::Pole ? HeldKind::Pole : HeldKind::Rope;
    c.hook_mode = a.hook_mode;
    if (a.hook_swing) {
        c.swinging = true;
        c.swing_angle = a.hook_swing->angle;
        c.swing_charge = a.hook_swing->charge;
    }
    if (a.rope_grip) {
        c.grip = a.rope_grip->climbing ? GripState::Along : GripState::End;
        c.climbing = a.rope_grip->climbing;
        c.grip_progress = a.rope_grip->hang.value_or(1.0f);
        c.grip_settle = a.rope_grip->brace;
        c.grip_rope = a.rope_grip->rope;
    }
    c.pull_amount = a.pulling ? 1.0f : 0.0f;
    c.throw_charge = a.throw_charge;
    c.trunk_state = a.trunk.state;
    c.trunk_column = a.trunk.column;
    c.trunk_angle = a.trunk.angle;
    c.trunk_cycle = a.trunk.phase;
    c.trunk_time = a.trunk.time;
    c.trunk_slide = a.trunk.slide;
    c.ledge = a.ledge.active();
    c.ledge_time = a.ledge.time;
    c.ledge_top = a.ledge.top;
    c.pole_ride = a.pole_ride.state;
    c.pole_base = to_glm(a.pole_ride.tip);
    c.pole_lowering = a.pole_lowering;
    c.pole_leap = std::any_of(a.events.begin(), a.events.end(), [](const sim::AvatarEvent& e) {
        return e.kind == sim::AvatarEventKind::PoleLeap;
    });
    return c;
}

void animate_figures(engine::World& world, const session::Session* session, float dt) {
    if (!session) return;
    // The cap at 1 keeps a long frame from overshooting the target. With dt = 0.1, lean arrives in
    // one frame and squash shrinks to about 0.45.
    const Rates rates{std::fmin(10.0f * dt, 1.0f), std::exp(-8.0f * dt),
                      std::fmin(8.0f * dt, 1.0f)};
    std::vector<Entity> roots;
    // Collects the entities first, so no component is changed while the query is being walked.
    for (auto [e, figure] : world.query<const Figure>()) roots.push_back(e);
    for (const Entity root : roots) {
        Figure* fig = world.get_mut<Figure>(root);
        if (fig) animate_one(world, *session, root, *fig, dt, rates);
    }
}

void run_animate_figures(engine::SystemContext& ctx) {
    engine::World& world = ctx.world();
    animate_figures(world, world.get_resource<session::Session>(),
                    world.resource<engine::Time>().delta_secs());
}

}  // namespace veltrock::character
