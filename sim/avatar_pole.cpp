// The pole: planting its tip ahead and riding it over the tip like a vaulter. The held pole stays
// in the hands for the whole ride; only a vault or a slip lets it go.
#include "sim/avatar.h"
#include "sim/items.h"
#include "sim/numeric.h"
#include "sim/sim.h"

namespace veltrock::sim {

namespace {

constexpr float kPoleReachSquared = 77.44f;  // 8.8 from the hands to the tip
constexpr float kChestAbove = 0.3f;          // m above the centre of mass
// Preferred planting distances first, m ahead of the chest.
constexpr float kSpots[] = {6.2f, 5.2f, 7.2f, 4.2f, 3.2f};
constexpr float kSpotProbeHeight = 0.8f;  // m above the feet the tip probes start
constexpr float kPlantNormalY = 0.75f;    // the tip's ground has a normal y at least this
constexpr float kHighestTip = 0.5f;       // m above the feet
constexpr float kTipClearance = 0.15f;    // m short of the tip the line to it must be free
constexpr float kUprightPole = 1e-4f;     // squared launch direction below which it is +y
constexpr float kLaunchSpeed = 2.5f;      // m/s
constexpr float kLaunchPerSpeed = 1.8f;   // m/s of launch per m/s of forward speed
constexpr float kTipBackSpin = 4.5f;      // rad/s
constexpr float kShortestPole = 2.0f;     // m of ride length at least
constexpr float kLeapLift = 0.7f;         // upward part of the leap direction
constexpr float kLeapSpeed = 8.0f;        // m/s
constexpr float kPoleKick = 8.0f;         // impulse the pole gets back from a leap
constexpr float kLeapCooldown = 0.3f;     // s
constexpr float kRayOffTip = 0.35f;       // m from the tip the obstacle ray starts
constexpr float kRayShortOfChest = 0.2f;  // m before the chest it stops
constexpr float kSlipShare = 0.3f;        // an obstacle nearer the tip than this share slips it
constexpr float kSlipStandUp = 0.15f;     // stand-up progress after a slip
constexpr float kSlipKick = 3.0f;         // impulse the slipping pole gets backward
constexpr float kSlipKickHeight = 0.05f;  // m above the tip the slip impulse acts
constexpr float kMinTangent = 0.0001f;    // squared: a smaller obstacle tangent is ignored
constexpr float kReflect = 1.35f;         // the motion into an obstacle removed and a third back
constexpr float kBonkSpeed = -0.75f;      // m/s into an obstacle that makes a bonk
constexpr float kRadialSpring = 10.0f;    // 1/s toward the pole's length

Vec3 chest_of(const Sim& sim, BodyHandle body) {
    return sim.physics.center_of_mass(body) + Vec3{0.0f, kChestAbove, 0.0f};
}

// The pole leaves the hands lying along the line n from the tip, pushed by `impulse` at `at`.
void let_pole_go(Avatar& av, Sim& sim, std::vector<Item>& items, Vec3 tip, Vec3 n, Vec3 impulse,
                 Vec3 at) {
    Item& item = items.at(*av.held_item);
    item.release(sim, tip + n * (item.length / 2.0f), n * -1.0f, Vec3{});
    if (item.body) sim.physics.apply_impulse_at_point(*item.body, impulse, at, Activation::Wake);
    av.push_event(AvatarEvent::dropped(item.index));
    av.held_item.reset();
}

// A jump leaps off the pole along the plant facing and upward; the pole is kicked back as the
// climber pushes off it.
void leap_off(Avatar& av, Sim& sim, Avatar::UpdateContext& ctx, Vec3 tip, Vec3 chest) {
    PhysicsWorld& world = sim.physics;
    const Vec3 u = av.pole_ride.plant_facing + Vec3{0.0f, kLeapLift, 0.0f};
    const float ul = u.length();
    world.set_linvel(av.body, world.linvel(av.body) + u * kLeapSpeed / ul, Activation::Wake);
    const Vec3 kick = av.pole_ride.plant_facing * -kPoleKick / ul;
    av.end_pole_ride();
    if (av.held_item) {
        const Vec3 d = chest - tip;
        let_pole_go(av, sim, ctx.items, tip, d / d.length(), kick, chest);
    }
    av.pole_lowering = 0.0f;
    av.push_event(AvatarEventKind::PoleLeap);
    av.jump_cooldown = kLeapCooldown;
}

// An obstacle along the pole from the tip toward the chest: near the tip the pole slips out
// from under the climber and the ride ends; farther up the part of the motion `v` into it is
// removed and a third of it reflected. Whether the update ends.
bool meet_obstacle(Avatar& av, Sim& sim, Avatar::UpdateContext& ctx, Vec3 tip, Vec3 n, float dist,
                   Vec3& v) {
    const Vec3 from = tip + n * kRayOffTip;
    const float reach = fmax((dist - kRayOffTip) - kRayShortOfChest, 0.0f);
    const RayHit hit = sim.cast_ray(from, n, reach, Solidity::Solid, av.collider);
    if (hit.hit_count == 0) return false;
    if ((hit.toi + kRayOffTip) / dist < kSlipShare) {
        if (!av.held_item) return true;
        const Vec3 facing_at_plant = av.pole_ride.plant_facing;
        av.end_pole_ride();
        av.pole_lowering = 0.0f;
        av.stand_up = kSlipStandUp;
        av.push_event(AvatarEventKind::PoleSlipped);
        let_pole_go(av, sim, ctx.items, tip, n,
                    Vec3{-kSlipKick * facing_at_plant.x, 0.0f, -kSlipKick * facing_at_plant.z},
                    tip + Vec3{0.0f, kSlipKickHeight, 0.0f});
        return true;
    }
    const Vec3 m = hit.normal;
    const Vec3 tangent = m - n * m.dot(n);
    if (tangent.length_squared() > kMinTangent) {
        const Vec3 kh = tangent / tangent.length();
        const float s = v.dot(kh);
        if (s < 0.0f) {
            v = v - kh * (kReflect * s);
            if (s < kBonkSpeed) av.push_event(AvatarEventKind::Bonk);
        }
    }
    return false;
}

// The first spot ahead along (s, k), from the chest o, where the tip finds ground it can stand
// on within the pole's reach, not too high, with a free line from the chest to it.
std::optional<Vec3> find_plant_spot(const Sim& sim, ColliderHandle collider, Vec3 o, float y_feet,
                                    float s, float k) {
    const float y0 = y_feet + kSpotProbeHeight;
    for (const float w : kSpots) {
        const Vec3 start{o.x + s * w, y0, o.z + k * w};
        // The tip can reach no lower than the pole's length below the hands.
        const float depth = (pm::sqrt(kPoleReachSquared - w * w) - o.y) + y0;
        if (!(depth > 0.0f)) continue;
        const RayHit down =
            sim.cast_ray(start, {0.0f, -1.0f, 0.0f}, depth, Solidity::Solid, collider);
        if (down.hit_count == 0) continue;
        const float top = y0 - down.toi;
        if (!(down.normal.y >= kPlantNormalY) || top > y_feet + kHighestTip) continue;
        const Vec3 t{start.x, top, start.z};
        const Vec3 to_tip = t - o;
        const float dist = to_tip.length();
        const RayHit block =
            sim.cast_ray(o, to_tip / dist, dist - kTipClearance, Solidity::Solid, collider);
        if (block.hit_count == 0) return t;
    }
    return std::nullopt;
}

// Launches the climber at right angles to the pole p in the vertical plane of the facing and
// tips it backward, away from its facing, keeping its spin about y; its forward speed.
float launch(Avatar& av, PhysicsWorld& world, Vec3 p, Vec3 ahead) {
    Vec3 g = ahead - p * ahead.dot(p);
    if (g.length_squared() < kUprightPole) {
        g = {0.0f, 1.0f, 0.0f};
    } else {
        g = g.normalized();
    }
    const float s = ahead.x, k = ahead.z;
    const Vec3 v = world.linvel(av.body);
    const float forward_speed = fmax(s * v.x + k * v.z, 0.0f);
    world.set_linvel(av.body, g * (kLaunchSpeed + kLaunchPerSpeed * forward_speed),
                     Activation::Wake);
    av.upright = false;
    world.set_locked_axes(av.body, LockedAxes{}, Activation::Wake);
    const Vec3 w = world.angvel(av.body);
    world.set_angvel(av.body, {-kTipBackSpin * k, w.y, kTipBackSpin * s}, Activation::Wake);
    return forward_speed;
}

}  // namespace

void Avatar::plant_pole(Sim& sim) {
    PhysicsWorld& world = sim.physics;
    const Vec3 o = chest_of(sim, body);
    const pm::SinCos f = pm::sincos(facing);
    const float s = f.sin, k = f.cos;
    const std::optional<Vec3> tip =
        find_plant_spot(sim, collider, o, world.translation(body).y, s, k);
    if (!tip) {
        push_event(AvatarEventKind::NothingToPlantOn);
        return;
    }
    const Vec3 up_pole = o - *tip;
    const float length = up_pole.length();
    const Vec3 ahead{s, 0.0f, k};
    const float forward_speed = launch(*this, world, up_pole / length, ahead);

    pole_ride.state = PoleRideState::Planted;
    pole_ride.tip = *tip;
    pole_ride.length = fmax(length, kShortestPole);
    pole_ride.plant_facing = ahead;
    pole_ride.timer = 0.0f;
    pole_ride.plant_speed = forward_speed;
    push_event(AvatarEventKind::PolePlanted);
}

void Avatar::update_pole_ride(Sim& sim, UpdateContext& ctx) {
    PhysicsWorld& world = sim.physics;
    pole_ride.timer += ctx.dt;
    const Vec3 tip = pole_ride.tip;
    const Vec3 chest = chest_of(sim, body);
    if (ctx.input.has(Buttons::JUMP)) {
        leap_off(*this, sim, ctx, tip, chest);
        return;
    }
    if (!primary_down) {
        end_pole_ride();
        return;
    }
    const Vec3 d = chest - tip;
    const float dist = d.length();
    const Vec3 n = dist == 0.0f ? d : d / dist;
    Vec3 v = world.linvel(body);
    if (meet_obstacle(*this, sim, ctx, tip, n, dist, v)) return;
    // The radial spring keeps the chest at the pole's length from the tip.
    v = v + n * ((pole_ride.length - dist) * kRadialSpring - v.dot(n));
    world.set_linvel(body, v, Activation::Wake);
    pole_ride.state = PoleRideState::Riding;
    pole_ride.lean = n;
}

}  // namespace veltrock::sim
