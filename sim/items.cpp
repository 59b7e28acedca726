// Creating items, their bodies, and taking them into the hands.
#include "sim/items.h"

#include <limits>
#include <vector>

#include "sim/numeric.h"
#include "sim/sim.h"

namespace veltrock::sim {

namespace {

// The shortest rotation that turns the local y axis onto the unit vector u.
Quat rotation_onto(Vec3 u) {
    // The quaternion is the cross product of y and u with 1 + their dot product as w, normalized.
    // For u = (1, 0, 0) that is (0, 0, -1, 1) before scaling, a quarter turn about z.
    const float c = u.y;
    if (c > 0.99999976f) return Quat::identity();
    // Near the opposite direction all four components approach zero and could not be normalized,
    // so a fixed half turn is used.
    if (c < -0.99999976f) return {0.0f, 0.0f, 1.0f, 0.0f};  // a half turn about z
    return Quat{u.z, 0.0f, -u.x, 1.0f + c}.normalized();
}

// Member of group 3; while dropped the filter leaves out group 2, the climbers.
InteractionGroups item_groups(bool dropped) {
    return {Group::kG3, dropped ? (Group::kAll & ~Group::kG2) : Group::kAll};
}

constexpr float kPoleRadius = 0.07f;
constexpr float kCoilRadius = 0.34f;

}  // namespace

Item Item::spawn(Sim& sim, std::uint64_t index, const ItemSpawn& s) {
    Item item;
    item.index = index;
    item.kind = s.kind;
    // Matches the capsule built in create_body: 2 x (4.93 + 0.07) = 10. pole_ends relies on the
    // two agreeing.
    item.length = s.kind == ItemKind::Pole ? 10.0f : 0.0f;
    ItemBodyParams params;
    Vec3 position, direction;
    if (s.placement == SpawnPlacement::AtPoint) {
        position = s.a;
        direction = s.b;
        params.fixed = s.fixed != 0;
    } else {
        // The segment sets only the middle and the direction, not the length of the item. Its ends
        // must differ, since the direction is divided by their distance.
        position = (s.a + s.b) / 2.0f;
        direction = (s.b - s.a) / (s.b - s.a).length();
        // Asleep from the start, so a leaning pole stays as placed until something wakes it.
        params.asleep = true;
    }
    item.create_body(sim, position, direction, params);
    return item;
}

// Expects an item without a body: the old handles are overwritten, not removed. The direction may
// have any length but zero.
void Item::create_body(Sim& sim, Vec3 position, Vec3 direction, const ItemBodyParams& params) {
    const Vec3 u = direction / direction.length();
    BodyDesc bd;
    bd.type = params.fixed ? BodyType::Fixed : BodyType::Dynamic;
    bd.translation = position;
    bd.rotation = rotation_onto(u);
    bd.linvel = params.velocity;
    bd.gravity_scale = 1.0f;
    bd.linear_damping = 0.0f;
    bd.angular_damping = params.fixed ? 0.0f : 0.4f;
    bd.can_sleep = true;
    bd.sleeping = params.asleep;
    bd.ccd = !params.fixed;
    const BodyHandle b = sim.physics.insert_body(bd);
    // Set before the collider is described, because its groups below are chosen from this flag.
    dropped = params.dropped;
    dropper = params.dropper;
    ColliderDesc cd;
    if (kind == ItemKind::Pole) {
        cd.shape = Shape::capsule_y(4.93f, 0.07f);
        cd.density = 6.5f;
        cd.friction = 0.7f;
    } else {
        cd.shape = Shape::cylinder(0.07f, 0.34f);
        cd.density = 12.0f;
        cd.friction = 0.9f;
    }
    cd.restitution = 0.0f;
    cd.groups = item_groups(dropped);
    const ColliderHandle c = sim.physics.insert_collider_with_parent(cd, b);
    // push_test finds the owner of a collider through this map, so each new collider needs its
    // entry; pick_up erases it again.
    sim.collider_owners.emplace(c, ColliderOwner::item(index));
    body = b;
    collider = c;
}

// Clears the handles and the owner entry along with the body, so nothing still refers to a
// collider that is gone. An item without a body is just marked as held.
void Item::pick_up(Sim& sim, std::uint8_t holder_id) {
    const std::optional<BodyHandle> had = body;
    body.reset();
    if (had) {
        if (collider) sim.collider_owners.erase(*collider);
        collider.reset();
        sim.physics.remove_body(*had);
    }
    held = true;
    holder = holder_id;
}

void Item::release(Sim& sim, Vec3 position, Vec3 direction, Vec3 velocity) {
    // The former holder becomes the dropper: the item passes through it until it is clear.
    const bool was_held = held;
    held = false;
    ItemBodyParams params;
    params.velocity = velocity;
    params.dropped = was_held;
    params.dropper = holder;
    create_body(sim, position, direction, params);
}

// A rope item has length 0, so both its ends fall on the body's centre.
std::optional<std::pair<Vec3, Vec3>> Item::pole_ends(const Sim& sim) const {
    if (!body) return std::nullopt;
    const Vec3 t = sim.physics.translation(*body);
    const Vec3 half = sim.physics.rotation(*body).rotate({0.0f, length * 0.5f, 0.0f});
    return std::pair{t - half, t + half};
}

float Item::distance_to(const Sim& sim, Vec3 p) const {
    if (!body) return std::numeric_limits<float>::infinity();
    if (kind != ItemKind::Pole) {
        // A coil counts as a sphere of radius 0.34 around its centre; a point inside it is at
        // distance 0.
        return fmax((p - sim.physics.translation(*body)).length() - kCoilRadius, 0.0f);
    }
    // The pole's radius is not subtracted.
    const auto [a, b] = *pole_ends(sim);
    const Vec3 ab = b - a;
    // The position of the nearest axis point, from 0 at a to 1 at b. The clamp makes points beyond
    // an end measure to that end.
    const float s = clampf((p - a).dot(ab) / ab.length_squared(), 0.0f, 1.0f);
    return (a + ab * s - p).length();
}

// Ends the pass-through state once the item is far enough from three points up the dropper's body.
// If the dropper is no longer among the avatars, it ends at once.
void Item::clear_dropper(Sim& sim, const std::map<std::uint8_t, Avatar>& avatars) {
    if (!dropped || !collider) return;
    const auto it = avatars.find(dropper);
    if (it != avatars.end()) {
        const Vec3 feet = sim.physics.translation(it->second.body);
        // distance_to already takes 0.34 off for a coil, so its centre must be 1.13 away; for a
        // pole the 0.655 is measured from the axis.
        const float clear = kind == ItemKind::Rope ? 0.79f : 0.655f;
        for (float height : {0.5f, 0.975f, 1.45f}) {
            if (distance_to(sim, feet + Vec3{0.0f, height, 0.0f}) < clear) return;
        }
    }
    dropped = false;
    if (sim.physics.groups(*collider) != item_groups(false)) {
        sim.physics.set_groups(*collider, item_groups(false));
    }
}

// Pushes the item along with climbers moving against it and returns whether one touches it. The
// result is not stored here; update reads the pushed field, which keeps an item from settling.
bool Item::push_test(Sim& sim, const std::map<std::uint8_t, Avatar>& avatars) {
    if (!body || !collider) return false;
    PhysicsWorld& world = sim.physics;
    if (world.body_type(*body) == BodyType::Fixed || dropped) return false;
    const float m = mass_of(world, *body);
    const Vec3 item_v = world.linvel(*body);

    struct Push {
        Vec3 impulse, point;
    };
    std::vector<Push> pushes;
    bool touched = false;
    for (const ContactPair& pair : world.contact_pairs_with(*collider)) {
        const bool item_first = pair.collider1 == *collider;
        const ColliderOwner owner = owner_of(sim, item_first ? pair.collider2 : pair.collider1);
        if (owner.kind != OwnerKind::Climber) continue;
        bool close = false;
        for (const ContactManifold& manifold : pair.manifolds) {
            for (const ContactPoint& point : manifold.points) {
                // Points up to 0.05 apart still count, so a climber need not actually press into
                // the item.
                close = close || point.distance < 0.05f;
            }
        }
        if (!close) continue;
        touched = true;
        // A climber standing or moving slowly only marks the item as pushed.
        const auto climber = avatars.find(owner.player);
        if (climber == avatars.end()) continue;
        const Vec3 cv = world.linvel(climber->second.body);
        if (Vec3{cv.x, 0.0f, cv.z}.length() < 0.5f) continue;
        // At most one impulse per pair, at its first contact point on the item's side.
        Vec3 at = world.translation(*body);
        for (const ContactManifold& manifold : pair.manifolds) {
            if (manifold.points.empty()) continue;
            const ContactPoint& first = manifold.points.front();
            at = item_first ? first.point1 : first.point2;
            break;
        }
        // Gives 0.3 of the horizontal velocity difference as impulse: with mass 2, climber at 3
        // and item at 1 it is 1.2, adding 0.6 to the item's speed.
        const Vec3 impulse{0.3f * m * (cv.x - item_v.x), 0.0f, 0.3f * m * (cv.z - item_v.z)};
        pushes.push_back({impulse, at});
    }
    // Applied after the loop, so the body is not woken or moved while its contact pairs are being
    // read.
    for (const Push& push : pushes)
        world.apply_impulse_at_point(*body, push.impulse, push.point, Activation::Wake);
    return touched;
}

// Brings a nearly still item to rest: after 0.25 s of unbroken calm on flat ground its motion
// shrinks each tick until it can be put to sleep. A failed condition starts the wait again.
void Item::update(Sim& sim, float dt) {
    PhysicsWorld& world = sim.physics;
    if (!body || world.body_type(*body) == BodyType::Fixed || world.is_sleeping(*body)) {
        settle_time = 0.0f;
        return;
    }
    // An estimate of the fastest speed of any point of the item.
    const Vec3 v = world.linvel(*body);
    const Vec3 w = world.angvel(*body);
    const Vec3 axis = world.rotation(*body).rotate({0.0f, 1.0f, 0.0f});
    // Splits the rotation into spin about the item's own axis and tumbling across it, since the
    // two move its surface at very different radii.
    const float w_axis = w.dot(axis);
    const Vec3 w_perp = w - axis * w_axis;
    const bool pole = kind == ItemKind::Pole;
    const float r_spin = pole ? kPoleRadius : kCoilRadius;
    // Half the pole's length: tumbling at only 0.1 rad/s moves its ends at 0.5, already too fast
    // to settle.
    const float r_tumble = pole ? 5.0f : kCoilRadius;
    const float motion = r_spin * pm::abs(w_axis) + v.length() + r_tumble * w_perp.length();
    if (motion > 0.35f || pushed || !collider) {
        settle_time = 0.0f;
        return;
    }
    // Only nearly flat ground settles an item: on a slope it keeps rolling.
    const RayHit ground = sim.cast_ray(world.translation(*body), {0.0f, -1.0f, 0.0f}, 0.32f,
                                       Solidity::Solid, *collider);
    // A normal with y above 0.985 means a slope under about 10 degrees. The ray is 0.32 long, so a
    // coil standing on its rim, centre 0.34 up, finds no ground.
    if (!ground.hit_count || ground.normal.y <= 0.985f) {
        settle_time = 0.0f;
        return;
    }
    settle_time += dt;
    if (settle_time < 0.25f) return;
    if (motion < 0.03f) {
        world.sleep(*body);  // zeroes both velocities
    } else {
        // A fall is never slowed: only upward bounces shrink.
        world.set_linvel(*body, {0.8f * v.x, fmin(v.y, 0.8f * v.y), 0.8f * v.z}, Activation::Wake);
        world.set_angvel(*body, w * 0.8f, Activation::Wake);
    }
}

}  // namespace veltrock::sim
