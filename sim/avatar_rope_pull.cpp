// Pulling a rope in hand over hand, or letting it out, while standing with its end.
#include "sim/avatar.h"
#include "sim/check.h"
#include "sim/numeric.h"
#include "sim/rope.h"
#include "sim/sim.h"

namespace veltrock::sim {

bool Avatar::pull_along(Rope& rope, const TickInput& input, float dt, float in, Sim& sim) {
    PhysicsWorld& world = sim.physics;
    const auto held = rope.holders.find(id);
    if (held == rope.holders.end()) {
        broken_invariant("pull_along: climber %u does not hold rope %llu", unsigned{id},
                         static_cast<unsigned long long>(rope.id));
    }
    const float a = held->second;
    const float length = rope.arc_length();
    const float mx = static_cast<float>(input.move_x) / 127.0f;
    const float mz = static_cast<float>(input.move_z) / 127.0f;
    const float m_len = pm::sqrt(mx * mx + mz * mz);
    const Vec3 v = world.linvel(body);
    const bool run = input.has(Buttons::RUN);

    // The pull record and the direction along the rope.
    const RopePull* p = pull_record();
    float t = rope_grip->climb_dir;
    if (t == 0.0f) t = (p != nullptr && p->toward != 0.0f) ? p->toward : rope.toward_partner(id, a);
    const bool counts = p != nullptr && (p->toward == 0.0f || p->toward == t);
    const bool has_dir = p != nullptr && !(p->direction == Vec3{});

    // Walking away against the rope's pull is a yank.
    const bool yank = counts && has_dir && in > 0.0f &&
                      p->direction.x * mx + p->direction.z * mz < -0.5f;
    float limit = 0.0f;
    float load = 0.0f;
    if (yank) {
        limit = run ? 48.0f : 40.0f;
        load = p->raw_weight;
    } else {
        const float mass = world.inv_mass(body) == 0.0f ? 0.0f : world.mass(body);
        limit = speed_factor * 1.2f * 25.0f * mass;
        load = counts ? p->felt_weight : 0.0f;
    }

    // Hand speed along t.
    float speed = 0.0f;
    if (in <= 0.0f) {
        pull_blocked = PullBlock::None;
        speed = -1.5f;
    } else if (rope_stretch > 0.04f) {
        if (rope.is_hauled(id)) {
            take_climbing_grip(rope, true, false);
            return true;
        }
        pull_blocked = PullBlock::Stuck;
        rope.pull = RopePullIn{id, 0.3f};
        speed = 0.0f;
    } else {
        rope.pull = RopePullIn{id, 0.3f};
        if (load >= limit) {
            pull_blocked = PullBlock::Heavy;
            speed = 0.0f;
        } else {
            pull_blocked = PullBlock::None;
            speed = (1.0f - 0.75f * load / limit) * (load < 12.5f ? 3.0f : 2.2f);
        }
    }

    // Walking along the rope carries the hands with it.
    if (m_len > 0.1f && !yank) {
        const Vec3 hand = hand_position(sim);
        const Vec3 q = rope.point_at(clampf(a + 1.5f * t, 0.0f, length));
        const float dx = q.x - hand.x;
        const float dz = q.z - hand.z;
        const float d = pm::sqrt(dx * dx + dz * dz);
        if (d > 0.2f) {
            const float ux = dx / d;
            const float uz = dz / d;
            const float along = (run ? 8.5f : 5.0f) * (mx * ux + mz * uz);
            const float moving = v.x * ux + v.z * uz;
            if (in > 0.0f && speed > 0.0f) speed = fmax(fmax(speed, moving), along);
            if (in < 0.0f) speed = fmin(fmin(speed, moving), along);
        }
    }

    // The grip moves along the rope at the hands' speed.
    held->second = clampf(a + dt * t * speed, 0.0f, length);

    // The rope drags the climber while the load is high.
    float k = 0.0f;
    Vec3 dir;
    if (counts) {
        if (in > 0.0f && load > 0.0f) {
            if (yank) {
                k = load > limit ? fmin(2.0f * (load - limit) / limit, 1.5f) * 0.35f : 0.0f;
            } else {
                k = fmin(load / limit, 1.5f) * 0.35f;
            }
        }
        k = fmax(k, 0.0f);
        if (!has_dir) k = 0.0f;
        dir = p->direction;
    }

    // How fast the climber walks against the rope, and where it faces.
    rope_walk_factor = yank ? 1.0f : (in > 0.0f ? 0.45f : 0.3f);
    if (!(dir == Vec3{})) facing = pm::atan2(dir.x, dir.z);

    // Walking speed along the rope, unless nothing moves the climber.
    if (m_len > 0.1f && k == 0.0f && !yank) return false;
    world.set_linvel(body, {dir.x * k, v.y, dir.z * k}, Activation::Wake);
    return true;
}

}  // namespace veltrock::sim
