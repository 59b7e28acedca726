// The climber's update before the physics step: the fixed order of its steps, the upright lock,
// facing, balance torques and friction switching. The order decides which action wins when
// several buttons arrive in one tick.
#include "sim/avatar.h"
#include "sim/avatar_tuning.h"
#include "sim/numeric.h"
#include "sim/sim.h"

namespace veltrock::sim {

namespace {

constexpr float kYawToRadians = 9.58738e-05f;  // 2 pi / 65536
constexpr float kPitchUnits = 10000.0f;        // pitch units per radian
constexpr float kGrabBuffer = 0.2f;            // s a primary press keeps a rope grab open
constexpr float kStandUpRate = 1.2f;           // stand-up progress per s
constexpr float kUprightY = 0.97f;             // up vector y above which the tilt locks
constexpr float kFootFriction = 0.9f;
constexpr float kLowFriction = 0.1f;               // on a rope off the ground
constexpr float kLoadedWalkFactor = 0.7f;          // walking factor against a loaded rope or away
constexpr float kSlackWalkFactor = 0.35f;          // walking factor toward a slack rope
constexpr float kMinAwayShare = 0.25f;             // the walking factor's share at least
constexpr float kAgainstPullCosine = -0.5f;        // stick against the pull beyond this
constexpr float kTiltFrequency = 16.0f;            // rad/s
constexpr float kTiltFrequencyHoldingEnd = 28.8f;  // rad/s holding a rope's end on the ground
constexpr float kTiltInertia = 0.12f;              // kg m^2: the body's inertia about X and Z
constexpr float kTiltDamping = 0.24f;              // twice the tilt inertia
constexpr float kTiltDampingRatio = 0.9f;
constexpr float kYawFrequencyGrounded = 9.0f;   // rad/s
constexpr float kYawFrequencyAir = 4.5f;        // rad/s
constexpr float kYawInertia = 0.09f;            // kg m^2: the body's inertia about Y
constexpr float kYawDamping = 0.18f;            // twice the yaw inertia: critical damping
constexpr float kTipUpY = 0.3f;                 // up vector y above which a stun tips forward
constexpr float kTipTorque = 7.2f;              // N m
constexpr float kAgainstPullFactor = 2.5f;      // speed factor walking against the rope's pull
constexpr float kAgainstPullRunFactor = 3.75f;  // the same running
constexpr float kLowHang = 0.5f;                // hang below which a climber on a rope slides

// Press edges against the previous tick's controls, and the look angles.
void read_controls(Avatar& av, Avatar::UpdateContext& ctx) {
    const TickInput& input = ctx.input;
    const bool primary = input.has(Buttons::PRIMARY) || input.has(Buttons::PRIMARY_PRESSED);
    ctx.primary_edge = primary && !av.primary_down;
    av.primary_down = primary;
    const bool throw_control =
        input.has(Buttons::THROW) || (input.has(Buttons::HOOK_MODE) && !av.rope_grip &&
                                      av.holds_rope_item(ctx.items) && primary);
    ctx.throw_edge = throw_control && !av.throw_down;
    av.throw_down = throw_control;
    av.look_yaw = static_cast<float>(input.yaw) * kYawToRadians;
    av.look_pitch = static_cast<float>(input.pitch) / kPitchUnits;
}

// A fresh primary press keeps a rope grab open for 0.2 s.
void grab_rope_in_reach(Avatar& av, Avatar::UpdateContext& ctx) {
    bool buffer_open;
    if (!av.rope_grip && !av.held_item && ctx.primary_edge) {
        av.grab_buffer = kGrabBuffer;
        buffer_open = true;
    } else {
        av.grab_buffer = fmax(av.grab_buffer - ctx.dt, 0.0f);
        buffer_open = av.grab_buffer > 0.0f;
    }
    if (buffer_open && av.rope_in_reach.kind != RopeReachKind::None) {
        av.grab_buffer = 0.0f;
        if (!av.rope_grip && !av.ledge.active() && !av.held_item) {
            const RopeInReach reach = av.rope_in_reach;
            av.grab_rope(ctx.ropes, reach);
        }
    }
}

// Hands: the first match wins.
void use_hands(Avatar& av, Sim& sim, Avatar::UpdateContext& ctx) {
    const TickInput& input = ctx.input;
    if (av.ledge.active()) {
        // Hanging from a ledge: the hands are busy.
    } else if (av.rope_grip) {
        ctx.rope_handled = av.update_gripped_rope(sim, ctx);
    } else if (input.has(Buttons::USE) && !av.held_item) {
        av.pick_up_nearest(sim, ctx);
    } else if (input.has(Buttons::DROP) && !av.hook_swing && !av.pole_ride.active()) {
        av.drop_held_item(sim, ctx);
    }
}

// Activity: the first match wins and ends the update.
void run_activity(Avatar& av, Sim& sim, Avatar::UpdateContext& ctx) {
    if (av.ledge.active()) {
        av.update_ledge_hang(sim, ctx);
        return;
    }
    if (av.pole_ride.active()) {
        av.update_pole_ride(sim, ctx);
        return;
    }
    if (av.trunk.active()) {
        av.update_trunk_climb(sim, ctx);
        return;
    }
    if (ctx.rope_handled) {
        av.swing_push(sim, ctx);
        return;
    }
    if (av.stun > 0.0f) return;
    if (av.update_held_items(sim, ctx)) return;
    av.walk(sim, ctx);
    av.step_up(sim, ctx);
    av.try_jump(sim, ctx);
}

// Facing: along the stick, or along the gripped rope's pull while holding its end, where the
// walking factor and whether walking counts as along the pull are set too.
void face(Avatar& av, Avatar::UpdateContext& ctx) {
    const float mx = ctx.mx, mz = ctx.mz;
    const bool moving = ctx.move_len > kStickDeadZone;
    ctx.along_pull = true;
    const auto face_move = [&] {
        if (moving && !av.pole_ride.active() && !av.trunk.active()) av.facing = pm::atan2(mx, mz);
    };
    if (!av.rope_grip) {
        face_move();
        return;
    }
    const RopePull* pull = av.pull_record();
    if (av.rope_grip->climbing || pull == nullptr || is_zero(pull->direction)) {
        if (!av.rope_grip->climbing) face_move();
        av.rope_walk_factor = 0.0f;
        return;
    }
    const Vec3 d = pull->direction;
    av.facing = pm::atan2(d.x, d.z);
    const float a = mx * d.x + mz * d.z;
    const float e = moving ? -a : 0.0f;
    float k;
    if (pull->felt_weight > 0.0f) {
        k = kLoadedWalkFactor;
    } else {
        k = e > 0.0f ? kLoadedWalkFactor : kSlackWalkFactor;
    }
    av.rope_walk_factor = k * clampf(e, kMinAwayShare, 1.0f);
    ctx.along_pull = !(a < kAgainstPullCosine);
}

// The yaw torque: a critically damped spring of frequency k toward the facing, scaled by the
// body's inertia and by how upright it stands.
float yaw_torque(const Avatar& av, const Avatar::UpdateContext& ctx, float stand2) {
    const Vec3 f = ctx.q.rotate({0.0f, 0.0f, 1.0f});
    const float body_yaw = pm::atan2(f.x, f.z);
    const pm::SinCos dyaw = pm::sincos(av.facing - body_yaw);
    const float d = pm::atan2(dyaw.sin, dyaw.cos);
    const float k = av.grounded ? kYawFrequencyGrounded : kYawFrequencyAir;
    return fmax(av.up.y, 0.0f) * stand2 * (kYawInertia * (k * k) * d - kYawDamping * k * ctx.w.y);
}

// Balance torques: the tilt as a spring of angular frequency s, damping ratio 0.9, and the yaw;
// a stunned climber is tipped forward. The last tick's torques and forces are cleared first.
void apply_balance_torques(Avatar& av, PhysicsWorld& world, const Avatar::UpdateContext& ctx) {
    const bool control = !av.pole_ride.active() && av.stun <= 0.0f && !av.falling;
    const float stand2 = av.stand_up * av.stand_up;
    const float c = control ? stand2 : 0.0f;
    const bool holds_end = av.rope_grip && !av.rope_grip->climbing && av.grounded;
    const float s = holds_end ? kTiltFrequencyHoldingEnd : kTiltFrequency;
    const float up_y = av.up.y;
    const float yaw = control ? yaw_torque(av, ctx, stand2) : 0.0f;
    float ax = -av.up.z, az = av.up.x;
    if (up_y < 0.0f) {
        float len = Vec3{ax, 0.0f, az}.length();
        if (len == 0.0f) len = 1.0f;
        ax = ax / len;
        az = az / len;
    }
    const float kp = kTiltInertia * (s * s) * c;
    const float kd = kTiltDamping * kTiltDampingRatio * s * c;
    const Vec3 torque{kp * ax - kd * ctx.w.x, yaw, kp * az - kd * ctx.w.z};
    // Clearing a torque that was there wakes the body; clearing nothing leaves its sleep.
    world.reset_torques(
        av.body, is_zero(world.user_torque(av.body)) ? Activation::LeaveAsleep : Activation::Wake);
    if (!is_zero(torque) && world.body_type(av.body) == BodyType::Dynamic) {
        world.add_torque(av.body, torque, Activation::Wake);
    }
    if (up_y > kTipUpY && av.stun > 0.0f) {
        const pm::SinCos fc = pm::sincos(av.facing);
        world.add_torque(av.body, {kTipTorque * fc.cos, 0.0f, -kTipTorque * fc.sin},
                         Activation::Wake);
    }
    world.reset_forces(
        av.body, is_zero(world.user_force(av.body)) ? Activation::LeaveAsleep : Activation::Wake);
}

// The speed factor, low friction while on a rope off the ground, and the collider off while
// hanging from a ledge.
void speed_and_second_friction(Avatar& av, PhysicsWorld& world, const Avatar::UpdateContext& ctx) {
    if (ctx.along_pull) {
        av.speed_factor = 1.0f;
    } else {
        av.speed_factor = ctx.input.has(Buttons::RUN) ? kAgainstPullRunFactor : kAgainstPullFactor;
    }
    bool want_low = false;
    if (av.rope_grip) {
        const auto& hang = av.rope_grip->hang;
        want_low = !av.rope_grip->climbing || (hang && *hang < kLowHang) ||
                   ((!hang || *hang >= kLowHang) && !av.grounded);
    }
    if (want_low != av.low_friction) {
        av.low_friction = want_low;
        if (want_low) {
            world.set_friction(av.collider, kLowFriction, CombineRule::Min);
        } else {
            world.set_friction(av.collider, kFootFriction, CombineRule::Average);
        }
    }
    if (av.collider_off != av.ledge.active()) {
        av.collider_off = av.ledge.active();
        world.set_enabled(av.collider, !av.collider_off);
    }
}

}  // namespace

void Avatar::update(const TickInput& input, float dt, Sim& sim, std::vector<Item>& items,
                    std::vector<Rope>& ropes, std::uint64_t& next_rope_id) {
    PhysicsWorld& world = sim.physics;

    // Last tick's events and pull are cleared.
    events.clear();
    pulling = false;

    // The update goes on with the same input after a restart.
    if (input.has(Buttons::RESTART)) {
        release_all(sim, items, ropes);
        reset_to_start(sim);
        push_event(AvatarEventKind::Restarted);
    }

    // What the steps below share: the input, the body's pose and the move stick.
    UpdateContext ctx{input,
                      dt,
                      items,
                      ropes,
                      next_rope_id,
                      world.rotation(body),
                      world.linvel(body),
                      world.angvel(body)};
    ctx.mx = static_cast<float>(input.move_x) / kStickRange;
    ctx.mz = static_cast<float>(input.move_z) / kStickRange;
    ctx.move_len = Vec3{ctx.mx, 0.0f, ctx.mz}.length();

    stun = fmax(stun - dt, 0.0f);

    apply_upright_lock(sim, ctx);

    // Stand-up progress, the up vector and the jump cooldown.
    stand_up = fmin(stand_up + kStandUpRate * dt, 1.0f);
    up = ctx.q.rotate({0.0f, 1.0f, 0.0f});
    jump_cooldown = jump_cooldown - dt;

    read_controls(*this, ctx);
    grab_rope_in_reach(*this, ctx);
    choose_first_friction(sim);
    use_hands(*this, sim, ctx);
    balance(sim, ctx);
    jumped = false;
    run_activity(*this, sim, ctx);
}

void Avatar::apply_upright_lock(Sim& sim, const UpdateContext& ctx) {
    PhysicsWorld& world = sim.physics;
    if (stun > 0.0f || falling || pole_ride.active()) {
        if (upright) {
            upright = false;
            world.set_locked_axes(body, LockedAxes{}, Activation::Wake);
        }
        return;
    }
    const float up_y = ctx.q.rotate({0.0f, 1.0f, 0.0f}).y;
    const bool now_upright = up_y > kUprightY;
    if (now_upright == upright) return;
    upright = now_upright;
    world.wake_up(body);
    if (now_upright) {
        // Keep only the heading: the tilt axes are locked from here on.
        const Vec3 f = ctx.q.rotate({0.0f, 0.0f, 1.0f});
        const float yaw = pm::atan2(f.x, f.z);
        const pm::SinCos half = pm::sincos(yaw / 2.0f);
        world.set_rotation(body, Quat{0.0f, half.sin, 0.0f, half.cos}, Activation::Wake);
        world.set_angvel(body, {0.0f, ctx.w.y, 0.0f}, Activation::Wake);
        world.set_locked_axes(body, LockedAxes{true, false, true}, Activation::Wake);
    } else {
        world.set_locked_axes(body, LockedAxes{}, Activation::Wake);
    }
}

void Avatar::choose_first_friction(Sim& sim) {
    const bool holds_end = rope_grip && !rope_grip->climbing;
    const bool climbs_rope = rope_grip && rope_grip->climbing;
    bool slippery;
    if (steep_contact && !grounded) {
        slippery = !holds_end;
    } else {
        slippery = climbs_rope;
    }
    const float target = slippery ? 0.0f : kFootFriction;
    PhysicsWorld& world = sim.physics;
    if (world.friction(collider) != target) {
        world.set_friction(collider, target, slippery ? CombineRule::Min : CombineRule::Average);
    }
}

bool Avatar::holds_rope_item(const std::vector<Item>& items) const {
    return held_item && items.at(*held_item).kind == ItemKind::Rope;
}

const RopePull* Avatar::pull_record() const {
    if (rope_pull) return &*rope_pull;
    if (recent_pull_time > 0.0f && recent_rope_pull) return &*recent_rope_pull;
    return nullptr;
}

void Avatar::balance(Sim& sim, UpdateContext& ctx) {
    face(*this, ctx);
    apply_balance_torques(*this, sim.physics, ctx);
    speed_and_second_friction(*this, sim.physics, ctx);
}

}  // namespace veltrock::sim
