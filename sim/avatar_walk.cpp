// Walking and running on foot: the walking force with its slope handling, the slope hold, the
// wall slide, the step-up assist and the jump.
#include "sim/avatar.h"
#include "sim/numeric.h"
#include "sim/sim.h"

namespace veltrock::sim {

namespace {

bool is_zero(Vec3 v) {
    return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f;
}

float mass_of(const PhysicsWorld& world, BodyHandle body) {
    const float inv = world.inv_mass(body);
    return inv == 0.0f ? 0.0f : 1.0f / inv;
}

}  // namespace

void Avatar::walk(Sim& sim, const UpdateContext& ctx) {
    const TickInput& input = ctx.input;
    PhysicsWorld& world = sim.physics;
    const float m = mass_of(world, body);
    const Vec3 v = ctx.v;
    const float mx = ctx.mx, mz = ctx.mz;
    const bool moving = ctx.move_len > 0.1f;
    const float target_speed = input.has(Buttons::RUN) ? 8.5f : 5.0f;
    const Vec3 t{target_speed * mx, 0.0f, target_speed * mz};
    const bool ready = grounded && jump_cooldown <= 0.0f;
    const Vec3 n = ground_normal;

    // On the ground the velocity difference lies in the ground plane.
    Vec3 d;
    float a;
    Vec3 force;
    if (ready) {
        a = stand_up * 12.0f;
        const float ty = -(t.x * n.x + t.z * n.z) / fmax(n.y, 0.3f);
        d = {t.x - v.x, ty - v.y, t.z - v.z};
        d = d - n * d.dot(n);
        force.y = d.y * a * m;
    } else {
        a = falling ? 0.48f : 1.6f;
        d = {t.x - v.x, 0.0f, t.z - v.z};
        force.y = 0.0f;
    }
    // In the air without input nothing pushes; on the ground the climber brakes.
    if (moving || grounded) {
        force.x = d.x * a * m;
        force.z = d.z * a * m;
    } else {
        force = {};
    }
    // The drive toward the stick on the ground.
    if (moving && grounded) {
        force.x += 22.0f * mx * m;
        force.z += 22.0f * mz * m;
    }
    // The force is capped, lower while gripping a rope.
    const float limit = rope_grip ? fmin(70.0f, 30.0f) * speed_factor : 70.0f;
    const float len = force.length();
    if (len > limit * m) force = force / len * (limit * m);

    // Against a steep slope only the part away from it is kept; a running climber whose rope
    //    is loaded enough is dragged along the pull instead.
    bool horizontal_only = false;
    if (!grounded && steep_contact) {
        const Vec3 flat = Vec3{steep_contact->x, 0.0f, steep_contact->z}.normalized_or_zero();
        const float into = force.dot(flat);
        if (into < 0.0f) {
            force = force - flat * into;
            horizontal_only = true;
        }
    } else if (rope_grip && grounded && speed_factor > 1.0f) {
        const RopePull* pull = pull_record();
        const float threshold = input.has(Buttons::RUN) ? 48.0f : 40.0f;
        if (pull != nullptr && !is_zero(pull->direction) && pull->raw_weight > threshold) {
            const float g = fmin(2.0f * (pull->raw_weight - threshold) / threshold, 1.5f);
            const Vec3 dir = pull->direction;
            world.set_linvel(body, {0.35f * g * dir.x, v.y, 0.35f * g * dir.z}, Activation::Wake);
            return;
        }
    }

    if (horizontal_only) force.y = 0.0f;
    world.add_force(body, force, Activation::Wake);

    // Slope hold: cancels the part of gravity along the ground.
    if (ready && !rope_grip) {
        world.add_force(body, Vec3{-n.x * n.y, 1.0f - n.y * n.y, -n.z * n.y} * (25.0f * m),
                        Activation::Wake);
    }
    // Wall slide: down a steep slope.
    if (steep_contact && !rope_grip) {
        const Vec3 s = *steep_contact;
        const Vec3 down{s.x * s.y, s.y * s.y - 1.0f, s.z * s.y};
        if (down.can_normalize())
            world.add_force(body, down.normalized() * (10.0f * m), Activation::Wake);
    }
}

void Avatar::step_up(Sim& sim, const UpdateContext& ctx) {
    if (!(ctx.move_len > 0.1f) || !grounded || falling || rope_grip || jump_cooldown > 0.0f) {
        return;
    }
    PhysicsWorld& world = sim.physics;
    const Vec3 dir = Vec3{ctx.mx, 0.0f, ctx.mz} / ctx.move_len;
    const Vec3 feet = world.translation(body);
    // A wall at the feet ...
    const RayHit wall = sim.cast_ray(feet + Vec3{0.0f, 0.15f, 0.0f}, dir, 0.8f, true, collider);
    if (!wall.hit_count || !(pm::abs(wall.normal.y) < 0.35f)) return;
    // ... with a walkable top within reach of a step.
    const Vec3 above = feet + dir * 0.9f + Vec3{0.0f, 0.8f, 0.0f};
    const RayHit top = sim.cast_ray(above, {0.0f, -1.0f, 0.0f}, 0.65f, true, collider);
    if (!top.hit_count || !(top.normal.y >= 0.7f)) return;
    const Vec3 v = ctx.v;
    world.set_linvel(body, {v.x, fmax(v.y, 4.5f), v.z}, Activation::Wake);
}

void Avatar::try_jump(Sim& sim, const UpdateContext& ctx) {
    const TickInput& input = ctx.input;
    const bool on_ground = grounded || air_time < 0.12f;  // with coyote time
    if (!on_ground || jumped || !input.has(Buttons::JUMP) || falling || jump_cooldown > 0.0f ||
        !(stand_up > 0.5f)) {
        return;
    }
    const Vec3 v = ctx.v;
    sim.physics.set_linvel(body, {v.x, fmax(v.y, 0.0f) + 7.5f, v.z}, Activation::Wake);
    jump_cooldown = 0.25f;
    jumped = true;
    air_time = 1.0f;  // no second jump out of the coyote window
    push_event(AvatarEventKind::Jumped);
}

}  // namespace veltrock::sim
