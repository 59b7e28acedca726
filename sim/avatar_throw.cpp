// The climber's hands and the throw: where the hands are for every grip pose, and throwing the
// held rope item as a new rope whose hand end the thrower keeps gripping.
#include "sim/avatar.h"
#include "sim/items.h"
#include "sim/numeric.h"
#include "sim/pmath.h"
#include "sim/rope.h"
#include "sim/sim.h"

namespace veltrock::sim {

Vec3 Avatar::hand_position(const Sim& sim) const {
    const PhysicsWorld& world = sim.physics;
    const Vec3 c = world.center_of_mass(body);
    Vec3 f = world.rotation(body).rotate({0.0f, 0.0f, 1.0f});
    f.y = 0.0f;
    const float fl = f.length();
    if (fl > 0.0f) f = f / fl;

    const Vec3 plain{c.x + 0.35f * f.x, c.y + 0.25f, c.z + 0.35f * f.z};
    if (!rope_grip) return plain;
    const float v = rope_grip->climb_blend.value_or(rope_grip->climbing ? 1.0f : 0.0f);
    if (v <= 0.0f) return plain;

    // Hanging with the hands above the head (w = 1), or low in front (w = 0), or braced.
    const float w = rope_grip->hang.value_or(1.0f);
    const float a = w * rope_grip->brace;
    const float b = 1.15f * (1.0f - w);
    const Vec3 braced{c.x + 0.3f * f.x, c.y + 0.2f, c.z + 0.3f * f.z};
    const Vec3 reaching{c.x + b * f.x, c.y + 0.95f * w - 0.55f * (1.0f - w), c.z + b * f.z};
    const Vec3 grip = braced * a + reaching * (1.0f - a);
    return grip * v + plain * (1.0f - v);
}

void Avatar::throw_rope(float charge, Sim& sim, std::vector<Item>& items, std::vector<Rope>& ropes,
                        std::uint64_t& next_rope_id) {
    if (!held_item) return;
    const std::uint64_t index = *held_item;
    const PhysicsWorld& world = sim.physics;
    const float speed = 9.0f + (sim.max_throw_speed - 9.0f) * charge;

    // The head starts in a raised hand in front, about c + 0.68 forward + 0.83 up.
    const Vec3 c = world.center_of_mass(body);
    const pm::SinCos fs = pm::sincos(facing);
    const Vec3 forward{fs.sin, 0.0f, fs.cos};
    const Vec3 side{fs.cos, 0.0f, -fs.sin};
    const Vec3 up{0.0f, 1.0f, 0.0f};
    const Vec3 shoulder = c + up * 0.3f + forward * 0.15f - side * 0.62f;
    const float arm = 3.0f * pm::kPi / 4.0f;
    const Vec3 head =
        shoulder + (forward * pm::sin(arm) - up * pm::cos(arm)) * 0.75f + side * 0.62f;

    // Along the look direction, upwards by the elevation, plus the climber's own horizontal speed.
    const float e = clampf(0.55f - 1.2f * look_pitch, 0.12f, 1.35f);
    const pm::SinCos ys = pm::sincos(look_yaw);
    const pm::SinCos es = pm::sincos(e);
    const Vec3 v = world.linvel(body);
    const Vec3 velocity{v.x - ys.sin * es.cos * speed, es.sin * speed,
                        v.z - ys.cos * es.cos * speed};

    RopeGrip grip;
    grip.rope = next_rope_id;
    grip.climb_dir = -1.0f;
    rope_grip = grip;

    ropes.emplace_back(next_rope_id, index, hand_position(sim), head, velocity, id,
                       sim.rope_length);
    items.at(index).rope = next_rope_id;
    next_rope_id += 1;

    held_item.reset();
    facing = look_yaw + pm::kPi;
    push_event(AvatarEvent::thrown(charge));
}

}  // namespace veltrock::sim
