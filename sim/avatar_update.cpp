// The climber's update before the physics step: the fixed order of its steps, the upright lock,
// facing, balance torques and friction switching. The order decides which action wins when
// several buttons arrive in one tick.
#include "sim/avatar.h"
#include "sim/numeric.h"
#include "sim/sim.h"

namespace veltrock::sim {

namespace {

constexpr float kYawToRadians = 9.58738e-05f;  // 2 pi / 65536

bool is_zero(Vec3 v) {
    return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f;
}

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
    av.look_pitch = static_cast<float>(input.pitch) / 10000.0f;
}

// A fresh primary press keeps a rope grab open for 0.2 s.
void grab_rope_in_reach(Avatar& av, Avatar::UpdateContext& ctx) {
    bool buffer_open;
    if (!av.rope_grip && !av.held_item && ctx.primary_edge) {
        av.grab_buffer = 0.2f;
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
    ctx.mx = static_cast<float>(input.move_x) / 127.0f;
    ctx.mz = static_cast<float>(input.move_z) / 127.0f;
    ctx.move_len = Vec3{ctx.mx, 0.0f, ctx.mz}.length();

    stun = fmax(stun - dt, 0.0f);

    apply_upright_lock(sim, ctx);

    // Stand-up progress, the up vector and the jump cooldown.
    stand_up = fmin(stand_up + 1.2f * dt, 1.0f);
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
    const bool now_upright = up_y > 0.97f;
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
    const float target = slippery ? 0.0f : 0.9f;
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
    const TickInput& input = ctx.input;
    PhysicsWorld& world = sim.physics;
    const float mx = ctx.mx, mz = ctx.mz;
    const bool moving = ctx.move_len > 0.1f;

    // Facing.
    ctx.along_pull = true;
    const auto face_move = [&] {
        if (moving && !pole_ride.active() && !trunk.active()) facing = pm::atan2(mx, mz);
    };
    if (!rope_grip) {
        face_move();
    } else {
        const RopePull* pull = pull_record();
        if (rope_grip->climbing || pull == nullptr || is_zero(pull->direction)) {
            if (!rope_grip->climbing) face_move();
            rope_walk_factor = 0.0f;
        } else {
            const Vec3 d = pull->direction;
            facing = pm::atan2(d.x, d.z);
            const float a = mx * d.x + mz * d.z;
            const float e = moving ? -a : 0.0f;
            float k;
            if (pull->felt_weight > 0.0f) {
                k = 0.7f;
            } else {
                k = e > 0.0f ? 0.7f : 0.35f;
            }
            rope_walk_factor = k * clampf(e, 0.25f, 1.0f);
            ctx.along_pull = !(a < -0.5f);
        }
    }

    // Balance torques: the tilt as a spring of angular frequency s, damping ratio 0.9, and the
    // yaw as a critically damped spring of frequency k, scaled by the body's inertia.
    const bool control = !pole_ride.active() && stun <= 0.0f && !falling;
    const float stand2 = stand_up * stand_up;
    const float c = control ? stand2 : 0.0f;
    const float s = (rope_grip && !rope_grip->climbing && grounded) ? 28.8f : 16.0f;
    const Vec3 f = ctx.q.rotate({0.0f, 0.0f, 1.0f});
    const float body_yaw = pm::atan2(f.x, f.z);
    const pm::SinCos dyaw = pm::sincos(facing - body_yaw);
    const float d = pm::atan2(dyaw.sin, dyaw.cos);
    const float up_y = up.y;
    float yaw_torque = 0.0f;
    if (control) {
        const float k = grounded ? 9.0f : 4.5f;
        yaw_torque = fmax(up_y, 0.0f) * stand2 * (0.09f * (k * k) * d - 0.18f * k * ctx.w.y);
    }
    float ax = -up.z, az = up.x;
    if (up_y < 0.0f) {
        float len = Vec3{ax, 0.0f, az}.length();
        if (len == 0.0f) len = 1.0f;
        ax = ax / len;
        az = az / len;
    }
    const float kp = 0.12f * (s * s) * c;
    const float kd = 0.24f * 0.9f * s * c;
    const Vec3 torque{kp * ax - kd * ctx.w.x, yaw_torque, kp * az - kd * ctx.w.z};
    // Clearing a torque that was there wakes the body; clearing nothing leaves its sleep.
    world.reset_torques(
        body, is_zero(world.user_torque(body)) ? Activation::LeaveAsleep : Activation::Wake);
    if (!is_zero(torque) && world.body_type(body) == BodyType::Dynamic) {
        world.add_torque(body, torque, Activation::Wake);
    }
    if (up_y > 0.3f && stun > 0.0f) {
        // Tips the stunned climber forward.
        const pm::SinCos fc = pm::sincos(facing);
        world.add_torque(body, {7.2f * fc.cos, 0.0f, -7.2f * fc.sin}, Activation::Wake);
    }
    world.reset_forces(
        body, is_zero(world.user_force(body)) ? Activation::LeaveAsleep : Activation::Wake);

    // Speed factor and second friction choice.
    if (ctx.along_pull) {
        speed_factor = 1.0f;
    } else {
        speed_factor = input.has(Buttons::RUN) ? 3.75f : 2.5f;
    }
    bool want_low = false;
    if (rope_grip) {
        const auto& hang = rope_grip->hang;
        want_low = !rope_grip->climbing || (hang && *hang < 0.5f) ||
                   ((!hang || *hang >= 0.5f) && !grounded);
    }
    if (want_low != low_friction) {
        low_friction = want_low;
        if (want_low) {
            world.set_friction(collider, 0.1f, CombineRule::Min);
        } else {
            world.set_friction(collider, 0.9f, CombineRule::Average);
        }
    }
    if (collider_off != ledge.active()) {
        collider_off = ledge.active();
        world.set_enabled(collider, !collider_off);
    }
}

}  // namespace veltrock::sim
