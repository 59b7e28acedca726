// Items in hand: picking up the nearest item, dropping the held one, swinging the grappling hook
// until it is thrown, starting a trunk climb with the rope item, and lowering the held pole for
// planting.
#include <limits>

#include "sim/avatar.h"
#include "sim/items.h"
#include "sim/numeric.h"
#include "sim/pmath.h"
#include "sim/sim.h"

namespace veltrock::sim {

namespace {

constexpr float kPoleReach = 2.6f;
constexpr float kRopeReach = 2.2f;
constexpr float kMinSwingTime = 0.25f;

}  // namespace

void Avatar::pick_up_nearest(Sim& sim, UpdateContext& ctx) {
    const Vec3 c = sim.physics.center_of_mass(body);
    // The nearest free item in reach; the first of equal distances wins.
    Item* candidate = nullptr;
    float best = std::numeric_limits<float>::infinity();
    for (Item& item : ctx.items) {
        if (item.held || item.rope) continue;
        const float d = item.distance_to(sim, c);
        const float reach = item.kind == ItemKind::Pole ? kPoleReach : kRopeReach;
        if (d < reach && (candidate == nullptr || d < best)) {
            candidate = &item;
            best = d;
        }
    }
    // A rope in reach that is strictly nearer is taken hold of instead.
    if (rope_in_reach.kind != RopeReachKind::None &&
        (candidate == nullptr || (rope_in_reach.point - c).length() < best)) {
        const RopeInReach reach = rope_in_reach;
        grab_rope(ctx.ropes, reach);
        return;
    }
    if (candidate == nullptr) return;
    candidate->pick_up(sim, id);
    held_item = candidate->index;
    pole_lowering = 0.0f;
    push_event(AvatarEvent::picked_up(candidate->kind, candidate->index));
}

void Avatar::drop_held_item(Sim& sim, UpdateContext& ctx) {
    PhysicsWorld& world = sim.physics;
    if (trunk.active()) {
        trunk = TrunkClimb{};
        world.set_gravity_scale(body, 1.0f, Activation::Wake);
        push_event(AvatarEventKind::GripReleased);
    }
    if (!held_item) return;
    Item& item = ctx.items.at(*held_item);
    const Vec3 c = world.center_of_mass(body);
    const pm::SinCos f = pm::sincos(facing);
    const Vec3 v = world.linvel(body);
    if (item.kind == ItemKind::Pole) {
        // Beside the climber, standing upright.
        item.release(sim, c + Vec3{0.8f * f.cos, 3.3f, -0.8f * f.sin},
                     Vec3{0.15f, 1.0f, 0.0f}.normalized(), v);
    } else {
        item.release(sim, c + Vec3{0.7f * f.sin, 0.0f, 0.7f * f.cos},
                     Vec3{0.3f, 1.0f, 0.2f}.normalized(), v);
    }
    push_event(AvatarEvent::dropped(item.index));
    held_item.reset();
    pole_lowering = 0.0f;
}

bool Avatar::update_held_items(Sim& sim, UpdateContext& ctx) {
    const bool rope_item = holds_rope_item(ctx.items);
    if (rope_item) hook_mode = ctx.input.has(Buttons::HOOK_MODE);
    if (rope_item && hook_mode) {
        if (swing_hook(sim, ctx)) return true;
    } else {
        hook_swing.reset();
    }
    if (rope_item && !hook_mode && ctx.primary_edge) {
        // Wraps the rope around a trunk in reach.
        if (const std::optional<std::uint64_t> column = find_trunk(sim)) {
            start_trunk_climb(*column, sim);
            return true;
        }
    }
    if (held_item && ctx.items.at(*held_item).kind == ItemKind::Pole) return lower_pole(sim, ctx);
    return false;
}

bool Avatar::swing_hook(Sim& sim, UpdateContext& ctx) {
    if (!hook_swing) {
        if (!ctx.throw_edge) return false;
        hook_swing = HookSwing{0.0f, 0.0f, 0.1f};
        push_event(AvatarEventKind::HookSwingStarted);
    }
    HookSwing& swing = *hook_swing;
    const float dt = ctx.dt;
    swing.time += dt;
    swing.charge = fmin(0.9f * swing.time / 1.2f + 0.1f, 1.0f);  // full after 1.2 s
    swing.angle += (11.0f * swing.charge + 5.0f) * dt;
    facing = look_yaw + pm::kPi;
    if (ctx.input.has(Buttons::DROP)) {
        hook_swing.reset();
        push_event(AvatarEventKind::HookSwingStopped);
        return true;
    }
    // A release before 0.25 s swings on until then: a tap still throws.
    if (!throw_down && swing.time >= kMinSwingTime) {
        const float charge = swing.charge;
        hook_swing.reset();
        throw_rope(charge, sim, ctx.items, ctx.ropes, ctx.next_rope_id);
        return true;
    }
    return false;
}

bool Avatar::lower_pole(Sim& sim, UpdateContext& ctx) {
    if (pole_cooldown && ground_time > 0.25f) pole_cooldown = false;
    const Vec3 v = ctx.v;
    const pm::SinCos f = pm::sincos(facing);
    const float forward_speed = f.sin * v.x + f.cos * v.z;
    const bool lower = grounded && forward_speed > 2.5f && !pole_cooldown && ctx.move_len > 0.1f;
    const float target = lower ? 1.0f : 0.0f;
    const float tau = pole_cooldown ? 0.06f : 0.175f;
    pole_lowering += (1.0f - pm::exp(-ctx.dt / tau)) * (target - pole_lowering);
    if (ctx.primary_edge && pole_lowering > 0.5f) {
        plant_pole(sim);
        if (pole_ride.active()) return true;
    }
    return false;
}

}  // namespace veltrock::sim
