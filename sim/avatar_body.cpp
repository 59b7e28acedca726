// The climber's body: creation and the return to the start spot.
#include "sim/numeric.h"
#include "sim/sim.h"
#include "sim/terrain.h"

namespace veltrock::sim {

Avatar Avatar::create_body(Sim& sim, std::uint8_t id, Vec3 position) {
    BodyDesc bd;
    bd.type = BodyType::Dynamic;
    bd.translation = position;
    bd.gravity_scale = 1.0f;
    bd.linear_damping = 0.05f;
    bd.angular_damping = 0.6f;
    const BodyHandle body = sim.physics.insert_body(bd);

    // A capsule 1.95 tall standing on the body origin (the feet); the centre of mass sits
    // 0.125 below the capsule's centre, 0.85 above the feet.
    ColliderDesc cd;
    cd.shape = Shape::capsule_y(kCapsuleHalfSegment, kCapsuleRadius);
    cd.translation = {0.0f, 0.975f, 0.0f};
    cd.mass_properties =
        MassProperties{{0.0f, -0.125f, 0.0f}, 1.0f, {8.333334f, 11.11111f, 8.333334f}};
    cd.friction = 0.9f;
    cd.friction_combine = CombineRule::Average;
    cd.restitution = 0.0f;
    cd.groups = {Group::kG2, Group::kAll};
    const ColliderHandle collider = sim.physics.insert_collider_with_parent(cd, body);
    sim.collider_owners.emplace(collider, ColliderOwner::climber(id));

    Avatar a;
    a.id = id;
    a.body = body;
    a.collider = collider;
    a.start_point = position;
    a.reset_to_start(sim);
    return a;
}

void Avatar::reset_to_start(Sim& sim) {
    // Players 0 to 4 stand in a row 1.5 apart; every five ids start a new row 1.5 along z.
    const float x = start_point.x + static_cast<float>(id % 5) * 1.5f;
    const float z = start_point.z + static_cast<float>(id / 5) * 1.5f;
    const float ground = sim.terrain ? sim.terrain->height_at(x, z) + 0.1f : 0.1f;
    const float y = pm::is_nan(ground) ? start_point.y : fmax(start_point.y, ground);

    PhysicsWorld& w = sim.physics;
    w.set_translation(body, {x, y, z}, Activation::LeaveAsleep);
    w.set_rotation(body, Quat::identity(), Activation::LeaveAsleep);
    w.set_linvel(body, {}, Activation::LeaveAsleep);
    w.set_angvel(body, {}, Activation::LeaveAsleep);
    w.set_gravity_scale(body, 1.0f, Activation::LeaveAsleep);
    w.wake_up(body);

    grounded = false;
    ground_owner = ColliderOwner{};
    stand_up = 1.0f;
    facing = pm::kPi;
    pole_cooldown = false;
    hook_swing.reset();
    ledge = LedgeHang{};
    jump_cooldown = 0.0f;
    pole_lowering = 0.0f;
    ground_time = 0.0f;
    pole_ride = PoleRide{};
    trunk = TrunkClimb{};
    throw_charge = 0.0f;
    falling = false;
    stun = 0.0f;
    prev_vy = 0.0f;
}

}  // namespace veltrock::sim
