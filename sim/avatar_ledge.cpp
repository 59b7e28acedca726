// Grabbing the edge a climbed rope lies over and pulling up over it. The hang follows a fixed
// 1.1 s path with the collider off and gravity off, so nothing can block it halfway.
#include <cmath>
#include <limits>

#include "sim/avatar.h"
#include "sim/numeric.h"
#include "sim/rope.h"
#include "sim/sim.h"

namespace veltrock::sim {

namespace {

constexpr float kClimbOverTime = 1.1f;
constexpr float kCatchSearch = 2.4f;
constexpr float kHangOut = 0.58f;  // the hanging spot's distance out from the edge

float smoothstep(float x) {
    return (3.0f - 2.0f * x) * (x * x);
}

// The first rope node within reach of the hands that rests on a walkable surface, searching from
// arc g along u.
std::optional<Vec3> find_catch_point(const Rope& rope, float g, float u, Vec3 hand) {
    const float seg = rope.segment;
    const float count = static_cast<float>(rope.nodes.size());
    const float total = (count - 1.0f) * seg;
    for (int step = 0;; ++step) {
        const float s = static_cast<float>(step) * (0.5f * seg);
        if (!(s <= kCatchSearch)) return std::nullopt;
        const float arc = g + u * s;
        if (arc < 0.0f || arc > total) return std::nullopt;
        const float i = std::floor(clampf(arc / seg, 0.0f, count - 1.0001f));
        const RopeNode& node = rope.nodes.at(sat_cast<std::size_t>(i));
        if (node.contact && node.normal.y > 0.3f && node.pos.y > hand.y - 0.4f) return node.pos;
    }
}

// The level edge piece nearest the catch point, when it is long enough and nearly level.
const RopeCapsule* nearest_edge_capsule(const Sim& sim, Vec3 p) {
    const RopeCapsule* best = nullptr;
    float best_dist = std::numeric_limits<float>::infinity();
    for (const RopeCapsule& cap : sim.rope_capsules) {
        const Vec3 ab = cap.b - cap.a;
        const float len = ab.length();
        if (len < 1e-6f || std::fabs(cap.b.y - cap.a.y) > 0.3f * len) continue;
        const float t = clampf((p - cap.a).dot(ab) / ab.length_squared(), 0.0f, 1.0f);
        const float d = (cap.a + ab * t - p).length();
        if (d < cap.reach + 0.4f && d < best_dist) {
            best = &cap;
            best_dist = d;
        }
    }
    return best;
}

}  // namespace

bool Avatar::grab_ledge(Rope& rope, float g, float u, Sim& sim) {
    return grab_ledge_at(hand_position(sim), rope, g, u, sim);
}

bool Avatar::grab_ledge_at(Vec3 hand, Rope& rope, float g, float u, Sim& sim) {
    PhysicsWorld& world = sim.physics;
    const std::optional<Vec3> catch_point = find_catch_point(rope, g, u, hand);
    if (!catch_point) return false;
    const Vec3 p = *catch_point;
    const Vec3 c = world.center_of_mass(body);

    LedgeHang hang;
    hang.state = LedgeState::Hanging;
    hang.start = world.translation(body);
    if (const RopeCapsule* cap = nearest_edge_capsule(sim, p)) {
        const float dx = cap->b.x - cap->a.x, dz = cap->b.z - cap->a.z;
        const float l = pm::sqrt(dx * dx + dz * dz);
        // Keep the grip off the very ends of the piece.
        const float m = fmin(l / 2.0f, 0.4f) / l;
        const float t =
            clampf(((c.x - cap->a.x) * dx + (c.z - cap->a.z) * dz) / (l * l), m, 1.0f - m);
        const float qx = cap->a.x + t * dx, qz = cap->a.z + t * dz;
        Vec3 n{-dz / l, 0.0f, dx / l};
        if ((qx - c.x) * n.x + (qz - c.z) * n.z < 0.0f) n = n * -1.0f;
        const float o = cap->radius;
        hang.edge = {qx - o * n.x, cap->top_y, qz - o * n.z};
        hang.normal = n;
        hang.top = cap->top_y;
        hang.depth = o;
    } else {
        Vec3 dir{p.x - c.x, 0.0f, p.z - c.z};
        if (dir.x * dir.x + dir.z * dir.z < 0.01f) {
            const pm::SinCos f = pm::sincos(facing);
            dir = {f.sin, 0.0f, f.cos};
        } else {
            dir = dir.normalized();
        }
        float wx = p.x, wz = p.z;
        RayHit wall = sim.cast_ray(c, dir, 2.5f, true, collider);
        if (wall.hit_count == 0)
            wall = sim.cast_ray({c.x, p.y - 0.2f, c.z}, dir, 2.5f, true, collider);
        if (wall.hit_count != 0) {
            wx = c.x + wall.toi * dir.x;
            wz = c.z + wall.toi * dir.z;
        }
        const float y0 = p.y + 1.0f;
        const auto walkable_below = [&](float k, float from_y, float max_toi) {
            const RayHit h = sim.cast_ray({wx + k * dir.x, from_y, wz + k * dir.z},
                                          {0.0f, -1.0f, 0.0f}, max_toi, true, collider);
            return h.hit_count != 0 && h.normal.y >= 0.7f ? std::optional<float>(h.toi)
                                                          : std::nullopt;
        };
        std::optional<float> top;
        float k = 0.0f;
        for (const float probe : {0.6f, 0.45f, 0.3f, 0.15f}) {
            if (const std::optional<float> toi = walkable_below(probe, y0, 2.0f)) {
                top = y0 - *toi;
                k = probe;
                break;
            }
        }
        if (!top) return false;
        float depth = 0.75f;
        if (k != 0.6f) {
            while (k + 0.1f <= 1.2f && walkable_below(k + 0.1f, *top + 0.3f, 0.6f)) k += 0.1f;
            depth = 0.5f * k;
        }
        hang.edge = {wx, *top, wz};
        hang.normal = dir;
        hang.top = *top;
        hang.depth = depth;
    }

    // Let go of the rope without an event: the hands move to the edge.
    rope.holders.erase(id);
    rope_grip.reset();
    facing = pm::atan2(hang.normal.x, hang.normal.z);
    ledge = hang;
    world.set_gravity_scale(body, 0.0f, Activation::Wake);
    push_event(AvatarEventKind::LedgeGrabbed);
    return true;
}

void Avatar::update_ledge_hang(Sim& sim, UpdateContext& ctx) {
    PhysicsWorld& world = sim.physics;
    const float dt = ctx.dt;
    const Vec3 s = ledge.start, e = ledge.edge, n = ledge.normal;
    const float t = ledge.time + dt;
    if (t / kClimbOverTime >= 1.0f) {
        const bool deep = ledge.depth >= 0.75f;
        ledge = LedgeHang{};
        world.set_gravity_scale(body, 1.0f, Activation::Wake);
        world.set_linvel(body, deep ? Vec3{1.5f * n.x, 0.0f, 1.5f * n.z} : Vec3{},
                         Activation::Wake);
        push_event(AvatarEventKind::LedgeClimbed);
        return;
    }
    ledge.time = t;
    const float q = fmin((t + dt) / kClimbOverTime, 1.0f);
    const float y = ledge.top + 0.12f;
    const float hx = e.x - kHangOut * n.x, hz = e.z - kHangOut * n.z;
    const float fx = e.x + ledge.depth * n.x, fz = e.z + ledge.depth * n.z;
    Vec3 target;
    if (q >= 0.55f) {
        // Over the top and in.
        const float w = smoothstep(fmin((q - 0.55f) / 0.45f, 1.0f));
        target = {hx + (fx - hx) * w, y, hz + (fz - hz) * w};
    } else {
        // To the hanging spot within 0.21 s while rising to the top in 0.605 s.
        const float wh = smoothstep(fmin(q / 0.1925f, 1.0f));
        const float wv = smoothstep(q / 0.55f);
        target = {s.x + (hx - s.x) * wh, s.y + (y - s.y) * wv, s.z + (hz - s.z) * wh};
    }
    world.set_linvel(body, (target - world.translation(body)) / dt, Activation::Wake);
}

}  // namespace veltrock::sim
