// Starting, moving and ending rope grips.
#include <cmath>

#include "sim/avatar.h"
#include "sim/items.h"
#include "sim/numeric.h"
#include "sim/rope.h"
#include "sim/sim.h"

namespace veltrock::sim {

namespace {

// A linear search by id. The pointer points into the vector, so it holds only until ropes are
// added or removed; null means no rope has that id.
Rope* find_rope(std::vector<Rope>& ropes, std::uint64_t id) {
    for (Rope& r : ropes) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

// How well the rope runs along the look direction from P towards the point at arc s; empty when
// s is off the rope or the rope there runs nearly vertically.
std::optional<float> side_score(const Rope& rope, Vec3 p, float s, float lx, float lz) {
    // Written as a negated range test so that a NaN arc is rejected too.
    if (!(s >= 0.0f && s <= rope.arc_length())) return std::nullopt;
    const Vec3 q = rope.point_at(s);
    const float dx = q.x - p.x;
    const float dz = q.z - p.z;
    const float d = pm::sqrt(dx * dx + dz * dz);
    // The floor of 0.3 also keeps the division below away from zero. The score is the cosine
    // between look and rope: 1 straight ahead, -1 straight behind.
    if (!(d > 0.3f)) return std::nullopt;
    return (lx * dx + lz * dz) / d;
}

}  // namespace

Vec3 throw_direction(float yaw, float pitch) {
    // Elevation in radians: a level pitch of 0 gives 0.55, a pitch of 0.5 gives -0.05 and is
    // raised to 0.12. The result has unit length.
    const float e = clampf(0.55f - 1.2f * pitch, 0.12f, 1.35f);
    const pm::SinCos y = pm::sincos(yaw);
    const pm::SinCos el = pm::sincos(e);
    return {-y.sin * el.cos, el.sin, -y.cos * el.cos};
}

void Avatar::leave_gripped_rope(std::vector<Rope>& ropes) {
    if (!rope_grip) return;
    // Copied first, because the reset destroys the grip that holds the id.
    const std::uint64_t rope_id = rope_grip->rope;
    rope_grip.reset();
    if (Rope* r = find_rope(ropes, rope_id)) r->holders.erase(id);
}

void Avatar::let_go_rope(std::vector<Rope>& ropes, LetGoEvent event) {
    // Read before leaving, which clears the grip; without one, no event is sent.
    const bool had = rope_grip.has_value();
    leave_gripped_rope(ropes);
    if (had && event == LetGoEvent::Announce) push_event(AvatarEventKind::LetGo);
}

void Avatar::grab_rope(std::vector<Rope>& ropes, const RopeInReach& reach) {
    // Taking a new rope first removes this climber from the old rope's holders, so the old rope
    // keeps no stale entry.
    if (rope_grip && rope_grip->rope != reach.rope) leave_gripped_rope(ropes);
    Rope* rope = find_rope(ropes, reach.rope);
    if (rope == nullptr) return;
    rope->holders[id] = reach.arc;

    const float s = reach.arc;
    const Vec3 p = rope->point_at(s);
    const pm::SinCos look = pm::sincos(look_yaw);
    const float lx = -look.sin;
    const float lz = -look.cos;
    // Compares the rope 1.5 to either side of the hands. Looking along -z at a rope whose arc
    // grows that way scores 1 against -1, so climb_dir becomes +1; a tie also gives +1.
    const std::optional<float> up = side_score(*rope, p, s + 1.5f, lx, lz);
    const std::optional<float> down = side_score(*rope, p, s - 1.5f, lx, lz);
    float climb_dir = 0.0f;
    if (up && down) {
        climb_dir = *up >= *down ? 1.0f : -1.0f;
    } else if (up) {
        climb_dir = 1.0f;
    } else if (down) {
        climb_dir = -1.0f;
    } else {
        climb_dir = rope->toward_partner(id, s);
    }

    // Starts from defaults, so no timers, brace or hang carry over from an earlier grip.
    RopeGrip grip;
    grip.rope = reach.rope;
    grip.climbing = reach.kind == RopeReachKind::Climb;
    grip.climb_dir = climb_dir;
    rope_grip = grip;
    push_event(grip.climbing ? AvatarEventKind::RopeGripped : AvatarEventKind::RopeEndTaken);
}

void Avatar::take_climbing_grip(Rope& rope, GripSwitch by, GripHands hands) {
    if (rope_grip) {
        rope_grip->climbing = true;
        rope_grip->auto_grip = by == GripSwitch::ByItself;
        rope_grip->walk_dir = 0.0f;
        rope_grip->hang.reset();
        rope_grip->was_airborne = !grounded;
        rope_grip->grip_ground_time = 0.0f;
    }
    throw_charge = 0.0f;
    if (hands == GripHands::StepUp) {
        const auto held = rope.holders.find(id);
        if (held != rope.holders.end()) {
            const float a = held->second;
            const float l = rope.arc_length();
            // Heights up to 3 either side of the hands tell which arc direction rises.
            const Vec3 p1 = rope.point_at(fmax(a - 3.0f, 0.0f));
            const Vec3 p2 = rope.point_at(fmin(a + 3.0f, l));
            const float step = p2.y >= p1.y ? 0.7f : -0.7f;
            // Climbing towards a higher, anchored arc 0 stops at 1.2: from 1.5 the step to 0.8 is
            // clamped to 1.2. Hands already at 0.9 stay there instead of being pushed back down.
            const float e = (p1.y > p2.y && rope.anchored != 0) ? fmin(a, 1.2f) : 0.0f;
            held->second = clampf(a + step, e, l);
        }
    }
    push_event(AvatarEventKind::RopeGripped);
}

void Avatar::rope_step(Rope& rope) {
    float step = 0.7f;
    if (rope_grip) {
        // Bracing shortens the slip: a brace of 0.5 gives 0.35, a brace of 1 none.
        step = 0.7f * (1.0f - rope_grip->brace);
        rope_grip->hang.reset();
        rope_grip->grip_air_time = 0.0f;
        rope_grip->climbing = false;
        rope_grip->hands_low = false;
        rope_grip->auto_grip = false;
    }
    const auto held = rope.holders.find(id);
    if (held != rope.holders.end()) {
        float s = held->second;
        const float l = rope.arc_length();
        const Vec3 p1 = rope.point_at(fmax(s - 3.0f, 0.0f));
        const Vec3 p2 = rope.point_at(fmin(s + 3.0f, l));
        // Moves towards the lower side, the reverse of the climbing step; on a level rope that
        // means down the arc.
        s = p1.y > p2.y ? s + step : s - step;
        held->second = clampf(s, 0.0f, l);
    }
    push_event(AvatarEventKind::RopeStep);
}

void Avatar::release_all(Sim& sim, std::vector<Item>& items, std::vector<Rope>& ropes) {
    PhysicsWorld& world = sim.physics;
    leave_gripped_rope(ropes);
    hook_swing.reset();
    pole_ride = PoleRide{};
    if (trunk.active()) {
        trunk = TrunkClimb{};
        world.set_gravity_scale(body, 1.0f, Activation::Wake);
        push_event(AvatarEventKind::GripReleased);
    }
    if (held_item) {
        const std::uint64_t index = *held_item;
        held_item.reset();
        const Vec3 feet = world.translation(body);
        const Vec3 axis = Vec3{0.2f, 1.0f, 0.0f}.normalized();
        items.at(index).release(sim, feet + Vec3{0.0f, 1.0f, 0.0f}, axis, Vec3{});
        push_event(AvatarEvent::dropped(index));
    }
    pole_lowering = 0.0f;
    if (ledge.active()) {
        ledge = LedgeHang{};
        // A ledge hang runs with gravity off, so clearing its state alone would leave the body
        // weightless.
        world.set_gravity_scale(body, 1.0f, Activation::Wake);
    }
}

}  // namespace veltrock::sim
