// Holding a gripped rope: coiling, letting go, climbing, sliding, flicking, and the swing push.
#include <cmath>
#include <limits>

#include "sim/avatar.h"
#include "sim/items.h"
#include "sim/numeric.h"
#include "sim/rope.h"
#include "sim/sim.h"

namespace veltrock::sim {

namespace {

constexpr float kTwoPi = 2.0f * pm::PI;
constexpr float kBraceRayLength = 1.7f;  // brace rays from the climber's centre, in units

float wrap_angle(float a) {
    a = std::fmod(a, kTwoPi);
    if (a < 0.0f) a += kTwoPi;
    return a;
}

// |a - b| folded into [0, pi].
float angle_between(float a, float b) {
    const float d = wrap_angle(a - b);
    return d > pm::PI ? kTwoPi - d : d;
}

float horizontal_distance(Vec3 a, Vec3 b) {
    const float dx = b.x - a.x;
    const float dz = b.z - a.z;
    return pm::sqrt(dx * dx + dz * dz);
}

RayHit nearer(const RayHit& a, const RayHit& b) {
    if (!b.hit_count) return a;
    if (!a.hit_count || b.toi < a.toi) return b;
    return a;
}

}  // namespace

void Avatar::coil_rope(std::vector<Rope>& ropes, std::vector<Item>& items, std::size_t index) {
    const std::uint64_t item = ropes[index].item;
    ropes.erase(ropes.begin() + static_cast<std::ptrdiff_t>(index));
    Item& it = items.at(item);
    it.rope.reset();
    it.held = true;
    it.holder = id;
    held_item = item;
    rope_grip.reset();
    push_event(AvatarEventKind::RopeCoiled);
}

bool Avatar::update_gripped_rope(Sim& sim, UpdateContext& ctx) {
    PhysicsWorld& world = sim.physics;
    const TickInput& input = ctx.input;
    const float dt = ctx.dt;
    std::vector<Rope>& ropes = ctx.ropes;

    // The rope, and this climber among its holders.
    std::size_t index = ropes.size();
    for (std::size_t i = 0; i < ropes.size(); ++i) {
        if (ropes[i].id == rope_grip->rope) {
            index = i;
            break;
        }
    }
    if (index == ropes.size() || ropes[index].holders.count(id) == 0) {
        rope_grip.reset();
        return false;
    }
    Rope& rope = ropes[index];
    RopeGrip& g = *rope_grip;
    auto arc = [&]() { return rope.holders.at(id); };

    // The last pull stays in mind a little while after the rope goes slack.
    if (rope_pull) {
        recent_rope_pull = rope_pull;
        recent_pull_time = 0.25f;
    } else {
        recent_pull_time = recent_pull_time - dt;
    }

    // The climbing pose blends in and out over a quarter of a second.
    const float blend = g.climb_blend.value_or(g.climbing ? 1.0f : 0.0f);
    g.climb_blend = clampf(g.climbing ? blend + 4.0f * dt : blend - 4.0f * dt, 0.0f, 1.0f);

    // Coil, unless someone besides this climber and its buddy holds the rope.
    if (input.has(Buttons::USE)) {
        const auto buddy = static_cast<std::uint8_t>(id + 100);
        bool other = false;
        for (const auto& [holder, at] : rope.holders) other = other || (holder != id && holder != buddy);
        if (other) {
            push_event(AvatarEventKind::RopeHeldByOther);
        } else {
            coil_rope(ropes, ctx.items, index);
            return false;
        }
    }

    // Jumping while standing with the end in the hands keeps the grip.
    if (input.has(Buttons::DROP) || (input.has(Buttons::JUMP) && !(!g.climbing && grounded))) {
        let_go_rope(ropes, true);
        return false;
    }

    // Climb input: a primary held from before the grip counts only after a release.
    float in = 0.0f;
    if (!ctx.primary_edge) {
        if (!input.has(Buttons::PRIMARY) && !input.has(Buttons::PRIMARY_PRESSED)) {
            g.primary_released = true;
            in = 0.0f;
        } else {
            in = g.primary_released ? 1.0f : 0.0f;
        }
    } else {
        if (rope.paying_out && rope.owner == id) {
            const pm::SinCos f = pm::sincos(facing);
            rope.drop_coil(id, world.translation(body), {f.sin, 0.0f, f.cos});
            g.primary_released = false;
            throw_charge = 0.0f;
            push_event(AvatarEventKind::PayOutStopped);
            return false;
        }
        g.primary_released = true;
        in = 1.0f;
    }
    if (input.has(Buttons::SECONDARY)) in = in - 1.0f;
    pulling = in > 0.0f;

    // Time in the air and on the ground while holding the rope.
    if (!grounded) {
        g.grip_air_time = g.grip_air_time + dt;
        g.grip_ground_time = 0.0f;
        g.was_airborne = true;
    } else {
        g.grip_air_time = 0.0f;
        g.grip_ground_time = g.grip_ground_time + dt;
    }

    // Automatic switches between holding the end and climbing.
    {
        const float a = arc();
        const bool other_pulls = rope.pull && rope.pull->puller != id;
        const bool hauled_steep = other_pulls && rope.is_hauled(id) && rope.steepness_at(a) > 0.9f;
        const bool own_payout = rope.paying_out && rope.owner == id;
        const bool to_climb =
            !g.climbing && !own_payout && ((in <= 0.0f && hauled_steep) || g.grip_air_time > 0.1f);
        const bool step_ok = g.brace > 0.5f ? rope.steepness_at(a) <= 0.35f : true;
        if (g.climbing && in <= 0.0f && !g.hands_low && g.grip_ground_time > 0.25f &&
            !hauled_steep && (g.auto_grip || g.was_airborne)) {
            if (step_ok) rope_step(rope);
        } else if (to_climb) {
            take_climbing_grip(rope, true, false);
        }
    }

    // Standing up takes a climbing grip, at the arc in reach when that is this rope.
    if (input.has(Buttons::STAND_UP)) {
        if (!g.climbing) {
            if (rope_in_reach.kind == RopeReachKind::Climb && rope_in_reach.rope == rope.id) {
                rope.holders.at(id) = rope_in_reach.arc;
                take_climbing_grip(rope, false, true);
            } else {
                take_climbing_grip(rope, false, false);
            }
        } else if (grounded) {
            rope_step(rope);
        }
    }

    if (!g.climbing) return hold_rope_end(sim, ctx, rope, in);
    return climb_rope(sim, ctx, rope, in);
}

bool Avatar::hold_rope_end(Sim& sim, UpdateContext& ctx, Rope& rope, float in) {
    const TickInput& input = ctx.input;
    rope_grip->hands_low = false;
    pull_blocked = PullBlock::None;
    // Winding up a flick.
    if (input.has(Buttons::THROW) && (throw_charge > 0.0f || ctx.throw_edge)) {
        throw_charge = fmin(throw_charge + ctx.dt, 1.1f);
        return false;
    }
    if (!input.has(Buttons::THROW) && throw_charge > 0.0f) {
        const float k = throw_charge / 1.1f;
        throw_charge = 0.0f;
        const Vec3 dir = throw_direction(look_yaw, look_pitch);
        const Vec3 v = sim.physics.linvel(body);
        const int r = rope.swing_near_grip(id, dir, k, {v.x, 0.0f, v.z});
        facing = look_yaw + pm::PI;
        if (r != 2) {
            push_event(AvatarEvent::rope_flicked(static_cast<std::uint8_t>(r)));
            let_go_rope(ctx.ropes, false);
        }
        return false;
    }
    if (in != 0.0f && grounded) return pull_along(rope, input, ctx.dt, in, sim);
    return false;
}

bool Avatar::climb_rope(Sim& sim, UpdateContext& ctx, Rope& rope, float in) {
    PhysicsWorld& world = sim.physics;
    const TickInput& input = ctx.input;
    const float dt = ctx.dt;
    RopeGrip& g = *rope_grip;
    const float length = rope.arc_length();
    auto arc = [&]() { return rope.holders.at(id); };
    auto set_arc = [&](float a) { rope.holders.at(id) = clampf(a, 0.0f, length); };

    // Tipped over.
    if (!g.hands_low && up.y < 0.5f) {
        let_go_rope(ctx.ropes, true);
        return false;
    }
    float a = arc();
    const float u = rope.up_direction(a);

    // Hands up on a steep rope or in the air, low on a gentle rope on the ground.
    const float s = rope.steepness_at(a);
    bool hysteresis = false;
    float h = 1.0f;
    float target = 1.0f;
    if (s >= 0.42f || !grounded || g.brace >= 0.5f) {
        if (!grounded) {
            if (!g.hang) g.hang = 1.0f;
            h = *g.hang;
            target = 1.0f;
        } else {
            hysteresis = true;
        }
    } else if (g.auto_grip || g.was_airborne) {
        rope_step(rope);
        return false;
    } else {
        hysteresis = true;
    }
    if (hysteresis) {
        if (!g.hang) g.hang = s < 0.5f ? 0.0f : 1.0f;
        h = *g.hang;
        if (s > 0.64f) {
            target = 1.0f;
        } else if (s < 0.42f) {
            target = 0.0f;
        } else {
            target = h < 0.5f ? 0.0f : 1.0f;
        }
    }
    g.hang = h + clampf(target - h, -1.5f * dt, 1.5f * dt);
    g.hands_low = *g.hang < 0.5f;

    const Vec3 feet = world.translation(body);

    // Hands low: walking along the rope.
    if (g.hands_low) {
        if (g.walk_dir == 0.0f) {
            const pm::SinCos look = pm::sincos(look_yaw);
            auto score = [&](float k) {
                const float want = a + 3.0f * k;
                const float at = clampf(want, 0.0f, length);
                if (std::fabs(at - want) > 2.0f) return -std::numeric_limits<float>::infinity();
                const Vec3 p = rope.point_at(at);
                const float dx = p.x - feet.x;
                const float dz = p.z - feet.z;
                const float d = pm::sqrt(dx * dx + dz * dz);
                if (d < 0.01f) return -1.0f;
                return (dx * -look.sin + dz * -look.cos) / d;
            };
            g.walk_dir = score(1.0f) < score(-1.0f) ? -1.0f : 1.0f;
        }
        if (std::fabs(static_cast<float>(input.forward)) > 0.1f) {
            const float sign = input.forward > 0 ? 1.0f : -1.0f;
            a = clampf(a + sign * g.walk_dir * 1.8f * dt, 0.0f, length);
            set_arc(a);
        }
        const Vec3 p = rope.point_at(clampf(a + 1.5f * g.walk_dir, 0.0f, length));
        if (horizontal_distance(feet, p) > 0.2f) facing = pm::atan2(p.x - feet.x, p.z - feet.z);
        return true;
    }

    // Brace rays from the centre.
    const Vec3 centre = world.center_of_mass(body);
    Vec3 f = ctx.q.rotate({0.0f, 0.0f, 1.0f});
    f = Vec3{f.x, 0.0f, f.z};
    f = f.can_normalize() ? f.normalized() : Vec3{0.0f, 0.0f, 1.0f};
    const RayHit down = sim.cast_ray(centre, {0.0f, -1.0f, 0.0f}, kBraceRayLength, true, collider);
    const RayHit slant = sim.cast_ray(centre, Vec3{0.4f * f.x, -1.0f, 0.4f * f.z}.normalized(),
                                      kBraceRayLength, true, collider);
    const RayHit diag =
        sim.cast_ray(centre, Vec3{f.x, -1.0f, f.z}.normalized(), kBraceRayLength, true, collider);
    const RayHit ahead = sim.cast_ray(centre, f, kBraceRayLength, true, collider);
    const RayHit first = nearer(nearer(down, slant), diag);
    const RayHit wall =
        (first.hit_count && (!ahead.hit_count || first.toi <= ahead.toi)) ? first : ahead;

    // Bracing lets the hands slide down the rope.
    const bool braced = wall.hit_count && -0.3f < wall.normal.y && wall.normal.y < 0.95f &&
                        f.dot(wall.normal) < -0.15f;
    const float old_brace = g.brace;
    g.brace = clampf(braced ? g.brace + 6.0f * dt : g.brace - 6.0f * dt, 0.0f, 1.0f);
    const float d = 0.75f * (g.brace - old_brace);
    if (d != 0.0f) {
        a = clampf(a - d * u, 0.0f, length);
        set_arc(a);
    }

    // A climber rising in the air keeps a short lift time.
    const Vec3 v = world.linvel(body);
    g.lift_time = (v.y > 0.3f && !grounded) ? 0.4f : fmax(g.lift_time - dt, 0.0f);
    const bool other_pull = rope.pull && rope.pull->puller != id;

    // The ledge at the top.
    if ((g.lift_time > 0.0f && in <= 0.1f) || (g.lift_time <= 0.0f && in <= 0.1f && other_pull)) {
        if (!(!other_pull && rope.rises_ahead(a, u, a + 0.05f * u))) {
            if (grab_ledge(rope, a, u, sim)) return true;
        }
    }

    // Climbing and sliding.
    if (in > 0.1f) {
        if (!rope.is_hauled(id) && grounded) {
            a = clampf(a + 3.0f * u * dt, 0.0f, length);
            set_arc(a);
        } else {
            float speed = 1.4f * u;
            if (input.has(Buttons::RUN)) speed = speed * 1.3f;
            const float a2 = a + speed * dt;
            if ((a2 < 1.2f && u < 0.0f && rope.anchored != 0) || !rope.rises_ahead(a, u, a2)) {
                if (grab_ledge(rope, a, u, sim)) return true;
            } else {
                a = clampf(a2, 0.0f, length);
                set_arc(a);
            }
        }
    } else if (in < -0.1f) {
        a = clampf(a - 2.6f * u * dt, 0.0f, length);
        set_arc(a);
        if (grounded) {
            rope_step(rope);
            a = arc();
        }
    }

    // Face the rope or turn the back to it, following the camera with some hysteresis.
    const Vec3 p = rope.point_at(clampf(a + 1.5f * u, 0.0f, length));
    const float look = wrap_angle(look_yaw + pm::PI);
    if (horizontal_distance(feet, p) <= 0.35f) {
        const RopeNode& node = rope.nodes[rope.segment_at(a).index];
        if (node.contact && std::fabs(node.normal.y) < 0.5f) {
            facing = pm::atan2(-node.normal.x, -node.normal.z);
        } else {
            facing = look;
        }
    } else {
        const float b = pm::atan2(p.x - feet.x, p.z - feet.z);
        if (g.brace > 0.5f) {
            facing = b;
        } else {
            const bool b_near = angle_between(b, facing) <= pm::PI * 0.5f;
            const float c_near = b_near ? b : b + pm::PI;
            const float c_far = b_near ? b + pm::PI : b;
            const bool far = angle_between(c_far, look) < angle_between(c_near, look) - 0.6f;
            facing = wrap_angle(far ? c_far : c_near);
        }
    }
    return true;
}

void Avatar::swing_push(Sim& sim, const UpdateContext& ctx) {
    if (ctx.move_len < 0.1f || !rope_grip || !rope_grip->climbing || grounded ||
        rope_grip->hands_low) {
        return;
    }
    PhysicsWorld& world = sim.physics;
    const float dx = ctx.mx / ctx.move_len;
    const float dz = ctx.mz / ctx.move_len;
    const Vec3 v = world.linvel(body);
    if (dx * v.x + dz * v.z <= 9.0f) {
        const float m = world.mass(body);
        world.add_force(body, Vec3{dx, 0.0f, dz} * (7.0f * m), Activation::Wake);
    }
}

}  // namespace veltrock::sim
