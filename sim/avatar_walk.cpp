// Walking and running on foot: the walking force with its slope handling, the slope hold, the
// wall slide, the step-up assist and the jump.
#include "sim/avatar.h"
#include "sim/avatar_tuning.h"
#include "sim/numeric.h"
#include "sim/sim.h"

namespace veltrock::sim {

namespace {

constexpr float kGroundResponse = 12.0f;   // 1/s toward the target velocity, times stand-up
constexpr float kFlattestGround = 0.3f;    // ground normal y the slope speed is figured with
constexpr float kFallingResponse = 0.48f;  // 1/s in the air while falling
constexpr float kAirResponse = 1.6f;       // 1/s in the air
constexpr float kDrive = 22.0f;            // m/s^2 toward the stick on the ground
constexpr float kForceLimit = 70.0f;       // m/s^2
constexpr float kRopeForceLimit = 30.0f;   // m/s^2 while gripping a rope, times the speed factor
constexpr float kSlopeHold = 25.0f;        // m/s^2: gravity along the ground cancelled
constexpr float kWallSlide = 10.0f;        // m/s^2 down a steep slope
constexpr float kWallProbeHeight = 0.15f;  // m above the feet
constexpr float kWallProbeReach = 0.8f;    // m
constexpr float kWallNormalY = 0.35f;      // a wall's normal y stays below this
constexpr float kStepAhead = 0.9f;         // m ahead of the feet the step top is looked for
constexpr float kStepProbeHeight = 0.8f;   // m above the feet
constexpr float kStepProbeDepth = 0.65f;   // m down from there
constexpr float kStepUpSpeed = 4.5f;       // m/s upward
constexpr float kCoyoteTime = 0.12f;       // s after leaving the ground a jump still counts
constexpr float kJumpStandUp = 0.5f;       // stand-up progress a jump needs
constexpr float kJumpSpeed = 7.5f;         // m/s added upward
constexpr float kJumpCooldown = 0.25f;     // s
constexpr float kNoCoyote = 1.0f;          // s of air time that closes the coyote window

// The force toward the stick's target velocity: in the ground plane on the ground, where the
// climber also brakes without input; nothing in the air without input. Capped, lower while
// gripping a rope.
Vec3 walking_force(const Avatar& av, const Avatar::UpdateContext& ctx, float m) {
    const Vec3 v = ctx.v;
    const float mx = ctx.mx, mz = ctx.mz;
    const bool moving = ctx.move_len > kStickDeadZone;
    const float target_speed = ctx.input.has(Buttons::RUN) ? kRunSpeed : kWalkSpeed;
    const Vec3 t{target_speed * mx, 0.0f, target_speed * mz};
    const bool ready = av.grounded && av.jump_cooldown <= 0.0f;
    const Vec3 n = av.ground_normal;
    Vec3 d;
    float a;
    Vec3 force;
    if (ready) {
        a = av.stand_up * kGroundResponse;
        const float ty = -(t.x * n.x + t.z * n.z) / fmax(n.y, kFlattestGround);
        d = {t.x - v.x, ty - v.y, t.z - v.z};
        d = d - n * d.dot(n);
        force.y = d.y * a * m;
    } else {
        a = av.falling ? kFallingResponse : kAirResponse;
        d = {t.x - v.x, 0.0f, t.z - v.z};
        force.y = 0.0f;
    }
    if (moving || av.grounded) {
        force.x = d.x * a * m;
        force.z = d.z * a * m;
    } else {
        force = {};
    }
    if (moving && av.grounded) {
        force.x += kDrive * mx * m;
        force.z += kDrive * mz * m;
    }
    const float limit =
        av.rope_grip ? fmin(kForceLimit, kRopeForceLimit) * av.speed_factor : kForceLimit;
    const float len = force.length();
    if (len > limit * m) force = force / len * (limit * m);
    return force;
}

// Against a steep slope only the part of the force away from it is kept, and nothing upward.
Vec3 away_from_steep(Vec3 steep, Vec3 force) {
    const Vec3 flat = Vec3{steep.x, 0.0f, steep.z}.normalized_or_zero();
    const float into = force.dot(flat);
    if (into < 0.0f) {
        force = force - flat * into;
        force.y = 0.0f;
    }
    return force;
}

// A running climber whose rope is loaded enough is dragged along the pull; whether it was.
bool dragged_along_pull(const Avatar& av, PhysicsWorld& world, const Avatar::UpdateContext& ctx) {
    const RopePull* pull = av.pull_record();
    const float threshold = ctx.input.has(Buttons::RUN) ? kYankLimitRun : kYankLimitWalk;
    if (pull == nullptr || is_zero(pull->direction) || !(pull->raw_weight > threshold)) {
        return false;
    }
    const float g = fmin(kOverloadGain * (pull->raw_weight - threshold) / threshold, kMaxLoadShare);
    const Vec3 dir = pull->direction;
    const Vec3 v = ctx.v;
    world.set_linvel(av.body, {kDragSpeed * g * dir.x, v.y, kDragSpeed * g * dir.z},
                     Activation::Wake);
    return true;
}

}  // namespace

void Avatar::walk(Sim& sim, const UpdateContext& ctx) {
    PhysicsWorld& world = sim.physics;
    const float m = mass_of(world, body);
    const bool ready = grounded && jump_cooldown <= 0.0f;
    const Vec3 n = ground_normal;
    Vec3 force = walking_force(*this, ctx, m);
    if (!grounded && steep_contact) {
        force = away_from_steep(*steep_contact, force);
    } else if (rope_grip && grounded && speed_factor > 1.0f &&
               dragged_along_pull(*this, world, ctx)) {
        return;
    }
    world.add_force(body, force, Activation::Wake);

    // Slope hold: cancels the part of gravity along the ground.
    if (ready && !rope_grip) {
        world.add_force(body, Vec3{-n.x * n.y, 1.0f - n.y * n.y, -n.z * n.y} * (kSlopeHold * m),
                        Activation::Wake);
    }
    // Wall slide: down a steep slope.
    if (steep_contact && !rope_grip) {
        const Vec3 s = *steep_contact;
        const Vec3 down{s.x * s.y, s.y * s.y - 1.0f, s.z * s.y};
        if (down.can_normalize())
            world.add_force(body, down.normalized() * (kWallSlide * m), Activation::Wake);
    }
}

void Avatar::step_up(Sim& sim, const UpdateContext& ctx) {
    if (!(ctx.move_len > kStickDeadZone) || !grounded || falling || rope_grip ||
        jump_cooldown > 0.0f) {
        return;
    }
    PhysicsWorld& world = sim.physics;
    const Vec3 dir = Vec3{ctx.mx, 0.0f, ctx.mz} / ctx.move_len;
    const Vec3 feet = world.translation(body);
    // A wall at the feet ...
    const RayHit wall = sim.cast_ray(feet + Vec3{0.0f, kWallProbeHeight, 0.0f}, dir,
                                     kWallProbeReach, Solidity::Solid, collider);
    if (!wall.hit_count || !(pm::abs(wall.normal.y) < kWallNormalY)) return;
    // ... with a walkable top within reach of a step.
    const Vec3 above = feet + dir * kStepAhead + Vec3{0.0f, kStepProbeHeight, 0.0f};
    const RayHit top =
        sim.cast_ray(above, {0.0f, -1.0f, 0.0f}, kStepProbeDepth, Solidity::Solid, collider);
    if (!top.hit_count || !(top.normal.y >= kWalkableNormalY)) return;
    const Vec3 v = ctx.v;
    world.set_linvel(body, {v.x, fmax(v.y, kStepUpSpeed), v.z}, Activation::Wake);
}

void Avatar::try_jump(Sim& sim, const UpdateContext& ctx) {
    const TickInput& input = ctx.input;
    const bool on_ground = grounded || air_time < kCoyoteTime;
    if (!on_ground || jumped || !input.has(Buttons::JUMP) || falling || jump_cooldown > 0.0f ||
        !(stand_up > kJumpStandUp)) {
        return;
    }
    const Vec3 v = ctx.v;
    sim.physics.set_linvel(body, {v.x, fmax(v.y, 0.0f) + kJumpSpeed, v.z}, Activation::Wake);
    jump_cooldown = kJumpCooldown;
    jumped = true;
    air_time = kNoCoyote;  // no second jump out of the coyote window
    push_event(AvatarEventKind::Jumped);
}

}  // namespace veltrock::sim
