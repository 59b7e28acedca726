// The pole: planting its tip ahead and riding it over the tip like a vaulter. The held pole stays
// in the hands for the whole ride; only a vault or a slip lets it go.
#include "sim/avatar.h"
#include "sim/items.h"
#include "sim/numeric.h"
#include "sim/sim.h"

namespace veltrock::sim {

namespace {

constexpr float kPoleReachSquared = 77.44f;  // 8.8 from the hands to the tip
constexpr float kChestAbove = 0.3f;
// Preferred planting distances first.
constexpr float kSpots[] = {6.2f, 5.2f, 7.2f, 4.2f, 3.2f};

Vec3 chest_of(const Sim& sim, BodyHandle body) {
    return sim.physics.center_of_mass(body) + Vec3{0.0f, kChestAbove, 0.0f};
}

}  // namespace

void Avatar::plant_pole(Sim& sim) {
    PhysicsWorld& world = sim.physics;
    const Vec3 o = chest_of(sim, body);
    const float y_feet = world.translation(body).y;
    const float y0 = y_feet + 0.8f;
    const pm::SinCos f = pm::sincos(facing);
    const float s = f.sin, k = f.cos;

    std::optional<Vec3> tip;
    for (const float w : kSpots) {
        const Vec3 start{o.x + s * w, y0, o.z + k * w};
        // The tip can reach no lower than the pole's length below the hands.
        const float depth = (pm::sqrt(kPoleReachSquared - w * w) - o.y) + y0;
        if (!(depth > 0.0f)) continue;
        const RayHit down = sim.cast_ray(start, {0.0f, -1.0f, 0.0f}, depth, true, collider);
        if (down.hit_count == 0) continue;
        const float top = y0 - down.toi;
        if (!(down.normal.y >= 0.75f) || top > y_feet + 0.5f) continue;
        const Vec3 t{start.x, top, start.z};
        const Vec3 to_tip = t - o;
        const float dist = to_tip.length();
        const RayHit block = sim.cast_ray(o, to_tip / dist, dist - 0.15f, true, collider);
        if (block.hit_count != 0) continue;
        tip = t;
        break;
    }
    if (!tip) {
        push_event(AvatarEventKind::NothingToPlantOn);
        return;
    }

    const Vec3 up_pole = o - *tip;
    const float length = up_pole.length();
    const Vec3 p = up_pole / length;
    const Vec3 ahead{s, 0.0f, k};
    // The launch is at right angles to the pole in the vertical plane of the facing.
    Vec3 g = ahead - p * ahead.dot(p);
    if (g.length_squared() < 1e-4f) {
        g = {0.0f, 1.0f, 0.0f};
    } else {
        g = g.normalized();
    }
    const Vec3 v = world.linvel(body);
    const float forward_speed = fmax(s * v.x + k * v.z, 0.0f);
    world.set_linvel(body, g * (2.5f + 1.8f * forward_speed), Activation::Wake);
    upright = false;
    world.set_locked_axes(body, LockedAxes{}, Activation::Wake);
    // Tips the climber backward, away from its facing; the spin about y stays.
    const Vec3 w = world.angvel(body);
    world.set_angvel(body, {-4.5f * k, w.y, 4.5f * s}, Activation::Wake);

    pole_ride.state = PoleRideState::Planted;
    pole_ride.tip = *tip;
    pole_ride.length = fmax(length, 2.0f);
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

    // The pole leaves the hands lying along the line from the tip to the chest.
    const auto let_pole_go = [&](Vec3 n, Vec3 impulse, Vec3 at) {
        Item& item = ctx.items.at(*held_item);
        item.release(sim, tip + n * (item.length / 2.0f), n * -1.0f, Vec3{});
        if (item.body) world.apply_impulse_at_point(*item.body, impulse, at, Activation::Wake);
        push_event(AvatarEvent::dropped(item.index));
        held_item.reset();
    };

    if (ctx.input.has(Buttons::JUMP)) {
        const Vec3 u = pole_ride.plant_facing + Vec3{0.0f, 0.7f, 0.0f};
        const float ul = u.length();
        world.set_linvel(body, world.linvel(body) + u * 8.0f / ul, Activation::Wake);
        // The pole is kicked back as the climber pushes off it.
        const Vec3 kick = pole_ride.plant_facing * -8.0f / ul;
        end_pole_ride();
        if (held_item) {
            const Vec3 d = chest - tip;
            let_pole_go(d / d.length(), kick, chest);
        }
        pole_lowering = 0.0f;
        push_event(AvatarEventKind::PoleLeap);
        jump_cooldown = 0.3f;
        return;
    }

    if (!primary_down) {
        end_pole_ride();
        return;
    }

    const Vec3 d = chest - tip;
    const float dist = d.length();
    const Vec3 n = dist == 0.0f ? d : d / dist;
    const Vec3 from = tip + n * 0.35f;
    const float reach = fmax((dist - 0.35f) - 0.2f, 0.0f);
    const RayHit hit = sim.cast_ray(from, n, reach, true, collider);
    Vec3 v = world.linvel(body);
    if (hit.hit_count != 0) {
        if ((hit.toi + 0.35f) / dist < 0.3f) {
            // Something near the tip: the pole slips out from under the climber.
            if (!held_item) return;
            const Vec3 facing_at_plant = pole_ride.plant_facing;
            end_pole_ride();
            pole_lowering = 0.0f;
            stand_up = 0.15f;
            push_event(AvatarEventKind::PoleSlipped);
            let_pole_go(n, Vec3{-3.0f * facing_at_plant.x, 0.0f, -3.0f * facing_at_plant.z},
                        tip + Vec3{0.0f, 0.05f, 0.0f});
            return;
        }
        // An obstacle along the pole: the part of the motion into it is removed and a third of
        // it reflected.
        const Vec3 m = hit.normal;
        const Vec3 tangent = m - n * m.dot(n);
        if (tangent.length_squared() > 0.0001f) {
            const Vec3 kh = tangent / tangent.length();
            const float s = v.dot(kh);
            if (s < 0.0f) {
                v = v - kh * (1.35f * s);
                if (s < -0.75f) push_event(AvatarEventKind::Bonk);
            }
        }
    }
    // The radial spring keeps the chest at the pole's length from the tip.
    v = v + n * ((pole_ride.length - dist) * 10.0f - v.dot(n));
    world.set_linvel(body, v, Activation::Wake);
    pole_ride.state = PoleRideState::Riding;
    pole_ride.lean = n;
}

}  // namespace veltrock::sim
