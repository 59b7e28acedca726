// Creating items, their bodies, and taking them into the hands.
#include "sim/items.h"

#include "sim/sim.h"

namespace veltrock::sim {

namespace {

// The shortest rotation that turns the local y axis onto the unit vector u.
Quat rotation_onto(Vec3 u) {
    const float c = u.y;
    if (c > 0.99999976f) return Quat::identity();
    if (c < -0.99999976f) return {0.0f, 0.0f, 1.0f, 0.0f};  // a half turn about z
    return Quat{u.z, 0.0f, -u.x, 1.0f + c}.normalized();
}

// Member of group 3; while dropped the filter leaves out group 2, the climbers.
InteractionGroups item_groups(bool dropped) {
    return {Group::G3, dropped ? (Group::ALL & ~Group::G2) : Group::ALL};
}

}  // namespace

Item Item::spawn(Sim& sim, std::uint64_t index, const ItemSpawn& s) {
    Item item;
    item.index = index;
    item.kind = s.kind;
    item.length = s.kind == POLE ? 10.0f : 0.0f;
    ItemBodyParams params;
    Vec3 position, direction;
    if (s.placement == ItemSpawn::AT_POINT) {
        position = s.a;
        direction = s.b;
        params.fixed = s.fixed != 0;
    } else {
        position = (s.a + s.b) / 2.0f;
        direction = (s.b - s.a) / (s.b - s.a).length();
        params.asleep = true;
    }
    item.create_body(sim, position, direction, params);
    return item;
}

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
    dropped = params.dropped;
    dropper = params.dropper;
    ColliderDesc cd;
    if (kind == POLE) {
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
    sim.collider_owners.emplace(c, ColliderOwner::item(index));
    body = b;
    collider = c;
}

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

// The per-tick steps come with the item behaviour; until then items only lie where the physics
// puts them.
void Item::clear_dropper(Sim&, const std::map<std::uint8_t, Avatar>&) {}
bool Item::push_test(Sim&, const std::map<std::uint8_t, Avatar>&) {
    return false;
}
void Item::update(Sim&, float) {}

}  // namespace veltrock::sim
