// Climbing a column's trunk with the rope wrapped around it: the climber moves on a circle
// around the trunk axis, hand over hand up, sliding down, or around, with gravity off and the
// body driven by velocity toward the computed spot.
#include <cmath>
#include <limits>

#include "sim/avatar.h"
#include "sim/numeric.h"
#include "sim/sim.h"

namespace veltrock::sim {

namespace {

constexpr float kGap = kCapsuleRadius + 0.12f;  // capsule radius and the rope around the trunk
constexpr float kTopMargin = 2.1f;
constexpr float kRise = 1.5714287f;  // 1.1 per 0.7 s cycle, gained in its second half

float ground_at(const Sim& sim, float x, float z) {
    return sim.terrain ? sim.terrain->height_at(x, z) : 0.0f;
}

// The lowest ledge or branch underside above the climber's head; infinity when none.
float ceiling_above(const LedgeColumn& c, float h) {
    const float above = (h + kClimberHeight) - 0.1f;
    float ceiling = std::numeric_limits<float>::infinity();
    for (const Ledge& l : c.ledges) {
        const float under = l.height - l.width;
        if (under > above) ceiling = fmin(ceiling, under);
    }
    for (const ColumnPath& p : c.paths) {
        // Roots spread over the ground; limbs and twigs stand out above it.
        if (p.kind == PathKind::Root || p.points.empty() || p.radii.empty()) continue;
        const float under = p.points.front().y - p.radii.front();
        if (under > above) ceiling = fmin(ceiling, under);
    }
    return ceiling;
}

// The climber's distance from the trunk axis with its feet at h: tapered toward the top, flared
// at the foot of a rooted trunk.
float climb_distance(const LedgeColumn& c, float h) {
    const float b = c.base_y;
    const float t = clampf(((h + 1.0f) - b) / ((c.top_y + 1.0f) - b), 0.0f, 1.0f);
    float r = (1.0f - t * (1.0f - c.top_taper)) * c.radius;
    if (!c.paths.empty()) {
        const float flare = pm::exp(-fmax(((h + 1.0f) - b) - 0.6f, 0.0f) / (1.3f * c.radius));
        r = r * (0.5f * flare + 1.0f);
    }
    return r + kGap;
}

void set_gravity(PhysicsWorld& world, BodyHandle body, float scale) {
    if (world.gravity_scale(body) != scale) world.set_gravity_scale(body, scale, Activation::Wake);
}

}  // namespace

void Avatar::start_trunk_climb(std::uint64_t column, Sim& sim) {
    PhysicsWorld& world = sim.physics;
    const LedgeColumn& c = sim.columns.at(column);
    const Vec3 p = world.translation(body);
    float ground = ground_at(sim, p.x, p.z);
    if (std::isnan(ground)) ground = p.y;
    trunk = TrunkClimb{};
    trunk.state = TrunkState::Climbing;
    trunk.column = column;
    trunk.angle = pm::atan2(p.x - c.center_x, p.z - c.center_z);
    // The plain radius: the first tick corrects it for taper and flare.
    trunk.distance = c.radius + kGap;
    trunk.height = fmax(p.y, ground);
    set_gravity(world, body, 0.0f);
    const Vec3 v = world.linvel(body);
    if (v.x != 0.0f || v.y != 0.0f || v.z != 0.0f) world.set_linvel(body, Vec3{}, Activation::Wake);
    push_event(AvatarEventKind::TrunkClimbStarted);
}

void Avatar::update_trunk_climb(Sim& sim, UpdateContext& ctx) {
    PhysicsWorld& world = sim.physics;
    const LedgeColumn& c = sim.columns.at(trunk.column);
    const float dt = ctx.dt;
    const float forward = static_cast<float>(ctx.input.forward);
    const float right = static_cast<float>(ctx.input.right);
    float h = trunk.height;
    float a = trunk.angle;

    const float ceiling = ceiling_above(c, h);
    const float dist = climb_distance(c, h);
    trunk.time += dt;

    if (ctx.input.has(Buttons::JUMP)) {
        trunk.distance = dist;
        trunk.state = TrunkState::None;
        set_gravity(world, body, 1.0f);
        push_event(AvatarEventKind::GripReleased);
        const pm::SinCos away = pm::sincos(a);
        world.set_linvel(body, {5.0f * away.sin, 3.5f, 5.0f * away.cos}, Activation::Wake);
        facing = a;
        jump_cooldown = 0.3f;
        push_event(AvatarEventKind::LeapedOff);
        return;
    }

    bool moved = false;
    if (forward >= 1.0f) {
        const float q = ctx.input.has(Buttons::RUN) ? 1.3f : 1.0f;
        trunk.phase += dt * q / 0.7f;
        moved = true;
        if (trunk.phase - std::floor(trunk.phase) >= 0.5f) h += q * kRise * dt;
    }

    const float slide_target = forward < 0.0f ? 2.6f : 0.0f;
    trunk.slide += fmin(4.0f * dt, 1.0f) * (slide_target - trunk.slide);
    if (forward >= 0.0f && trunk.slide < 0.02f) trunk.slide = 0.0f;
    h -= dt * trunk.slide;
    if (trunk.slide > 0.1f) moved = true;

    if (std::fabs(right) > 0.1f) {
        moved = true;
        a += (1.2f * right / dist) * dt;
    }

    h = fmin(h, c.top_y - kTopMargin);
    h = fmin(h, (ceiling - kClimberHeight) - 0.05f);

    const pm::SinCos around = pm::sincos(a);
    const Vec3 spot{c.center_x + dist * around.sin, 0.0f, c.center_z + dist * around.cos};
    const float ground = ground_at(sim, spot.x, spot.z);

    trunk.angle = a;
    trunk.distance = dist;
    trunk.moving = moved;
    if (forward < 0.0f && ground >= h) {
        trunk.height = ground;
        trunk.state = TrunkState::None;
        set_gravity(world, body, 1.0f);
        push_event(AvatarEventKind::GripReleased);
        return;
    }
    h = fmax(h, ground);
    trunk.height = h;
    trunk.state = trunk.slide > 0.1f ? TrunkState::Sliding : TrunkState::Climbing;
    facing = a + pm::kPi;
    const Vec3 feet = world.translation(body);
    world.set_linvel(body, (Vec3{spot.x, h, spot.z} - feet) * 14.0f, Activation::Wake);
}

}  // namespace veltrock::sim
