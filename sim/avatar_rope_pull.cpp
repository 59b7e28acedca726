// Pulling a rope in hand over hand, or letting it out, while standing with its end.
#include "sim/avatar.h"
#include "sim/avatar_tuning.h"
#include "sim/check.h"
#include "sim/numeric.h"
#include "sim/rope.h"
#include "sim/sim.h"

namespace veltrock::sim {

namespace {

constexpr float kYankCosine = -0.5f;        // stick against the pull beyond this is a yank
constexpr float kPullStrength = 1.2f;       // times the speed factor
constexpr float kPullAcceleration = 25.0f;  // m/s^2: the load limit per unit of mass
constexpr float kLetOutSpeed = -1.5f;       // m/s along the rope
constexpr float kStuckStretch = 0.04f;      // rope stretch at which hauling gets nowhere
constexpr float kPullInHold = 0.3f;         // s the rope feels a pull after it
constexpr float kLoadSlowdown = 0.75f;      // share of the hand speed the limit load takes
constexpr float kLightLoad = 12.5f;         // load below which the hands move fast
constexpr float kLightHandSpeed = 3.0f;     // m/s
constexpr float kHeavyHandSpeed = 2.2f;     // m/s
constexpr float kLookAhead = 1.5f;          // m of arc ahead of the grip the climber walks to
constexpr float kNearHands = 0.2f;          // m: closer than this, walking carries nothing
constexpr float kYankWalkFactor = 1.0f;
constexpr float kPullInWalkFactor = 0.45f;
constexpr float kLetOutWalkFactor = 0.3f;

// What the steps of one pull share: the grip, the stick, the pull record and the load.
struct PullAlong {
    float a = 0.0f;       // the grip's arc position at the start of the tick
    float length = 0.0f;  // the rope's arc length
    float mx = 0.0f, mz = 0.0f, m_len = 0.0f;
    Vec3 v;  // the body's velocity
    bool run = false;
    const RopePull* p = nullptr;
    float t = 0.0f;  // the arc direction the hands pull toward
    bool counts = false;
    bool has_dir = false;
    bool yank = false;
    float limit = 0.0f;
    float load = 0.0f;
};

// The direction along the rope, whether the pull record counts for it and whether walking away
// against the rope's pull is a yank.
void read_direction(const Avatar& av, const Rope& rope, float in, PullAlong& s) {
    const RopePull* p = av.pull_record();
    float t = av.rope_grip->climb_dir;
    if (t == 0.0f) {
        t = (p != nullptr && p->toward != 0.0f) ? p->toward : rope.toward_partner(av.id, s.a);
    }
    s.p = p;
    s.t = t;
    s.counts = p != nullptr && (p->toward == 0.0f || p->toward == t);
    s.has_dir = p != nullptr && !(p->direction == Vec3{});
    s.yank = s.counts && s.has_dir && in > 0.0f &&
             p->direction.x * s.mx + p->direction.z * s.mz < kYankCosine;
}

// The load the hands feel and the most they overcome.
void read_load(const Avatar& av, const PhysicsWorld& world, PullAlong& s) {
    if (s.yank) {
        s.limit = s.run ? kYankLimitRun : kYankLimitWalk;
        s.load = s.p->raw_weight;
    } else {
        const float mass = world.inv_mass(av.body) == 0.0f ? 0.0f : world.mass(av.body);
        s.limit = av.speed_factor * kPullStrength * kPullAcceleration * mass;
        s.load = s.counts ? s.p->felt_weight : 0.0f;
    }
}

PullAlong read_pull(const Avatar& av, const Rope& rope, const TickInput& input, float a, float in,
                    const PhysicsWorld& world) {
    PullAlong s;
    s.a = a;
    s.length = rope.arc_length();
    s.mx = static_cast<float>(input.move_x) / kStickRange;
    s.mz = static_cast<float>(input.move_z) / kStickRange;
    s.m_len = pm::sqrt(s.mx * s.mx + s.mz * s.mz);
    s.v = world.linvel(av.body);
    s.run = input.has(Buttons::RUN);
    read_direction(av, rope, in, s);
    read_load(av, world, s);
    return s;
}

// Hauling in against a stretched rope or a load past the limit gets nowhere.
float pull_in_speed(Avatar& av, Rope& rope, const PullAlong& s) {
    rope.pull = RopePullIn{av.id, kPullInHold};
    if (s.load >= s.limit) {
        av.pull_blocked = PullBlock::Heavy;
        return 0.0f;
    }
    av.pull_blocked = PullBlock::None;
    return (1.0f - kLoadSlowdown * s.load / s.limit) *
           (s.load < kLightLoad ? kLightHandSpeed : kHeavyHandSpeed);
}

// Walking along the rope carries the hands with it.
float walk_with_hands(const Avatar& av, const Rope& rope, const Sim& sim, const PullAlong& s,
                      float in, float speed) {
    if (!(s.m_len > kStickDeadZone) || s.yank) return speed;
    const Vec3 hand = av.hand_position(sim);
    const Vec3 q = rope.point_at(clampf(s.a + kLookAhead * s.t, 0.0f, s.length));
    const float dx = q.x - hand.x;
    const float dz = q.z - hand.z;
    const float d = pm::sqrt(dx * dx + dz * dz);
    if (!(d > kNearHands)) return speed;
    const float ux = dx / d;
    const float uz = dz / d;
    const float along = (s.run ? kRunSpeed : kWalkSpeed) * (s.mx * ux + s.mz * uz);
    const float moving = s.v.x * ux + s.v.z * uz;
    if (in > 0.0f && speed > 0.0f) speed = fmax(fmax(speed, moving), along);
    if (in < 0.0f) speed = fmin(fmin(speed, moving), along);
    return speed;
}

// How hard the rope drags the climber while the load is high.
float drag_share(const PullAlong& s, float in) {
    if (!s.counts) return 0.0f;
    float k = 0.0f;
    if (in > 0.0f && s.load > 0.0f) {
        if (s.yank) {
            k = s.load > s.limit
                    ? fmin(kOverloadGain * (s.load - s.limit) / s.limit, kMaxLoadShare) * kDragSpeed
                    : 0.0f;
        } else {
            k = fmin(s.load / s.limit, kMaxLoadShare) * kDragSpeed;
        }
    }
    k = fmax(k, 0.0f);
    if (!s.has_dir) k = 0.0f;
    return k;
}

}  // namespace

bool Avatar::pull_along(Rope& rope, const TickInput& input, float dt, float in, Sim& sim) {
    PhysicsWorld& world = sim.physics;
    const auto held = rope.holders.find(id);
    if (held == rope.holders.end()) {
        broken_invariant("pull_along: climber %u does not hold rope %llu", unsigned{id},
                         static_cast<unsigned long long>(rope.id));
    }
    const PullAlong s = read_pull(*this, rope, input, held->second, in, world);

    // Hand speed along t.
    float speed = 0.0f;
    if (in <= 0.0f) {
        pull_blocked = PullBlock::None;
        speed = kLetOutSpeed;
    } else if (rope_stretch > kStuckStretch) {
        if (rope.is_hauled(id)) {
            take_climbing_grip(rope, GripSwitch::ByItself, GripHands::StepUp);
            return true;
        }
        pull_blocked = PullBlock::Stuck;
        rope.pull = RopePullIn{id, kPullInHold};
    } else {
        speed = pull_in_speed(*this, rope, s);
    }
    speed = walk_with_hands(*this, rope, sim, s, in, speed);

    // The grip moves along the rope at the hands' speed.
    held->second = clampf(s.a + dt * s.t * speed, 0.0f, s.length);

    const float k = drag_share(s, in);
    const Vec3 dir = s.counts ? s.p->direction : Vec3{};
    rope_walk_factor =
        s.yank ? kYankWalkFactor : (in > 0.0f ? kPullInWalkFactor : kLetOutWalkFactor);
    if (!(dir == Vec3{})) facing = pm::atan2(dir.x, dir.z);

    // Walking speed along the rope, unless nothing moves the climber.
    if (s.m_len > kStickDeadZone && k == 0.0f && !s.yank) return false;
    world.set_linvel(body, {dir.x * k, s.v.y, dir.z * k}, Activation::Wake);
    return true;
}

}  // namespace veltrock::sim
