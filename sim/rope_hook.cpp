// The grappling hook: a seated head holds until the rope is pulled past the seat, rises above it
// or a climber grips close to it; a free head seats when it catches on a lip it touched, when
// it lies on a top and the rope leaves it over an edge, or when the rope is drawn sideways along
// an edge close to it.
#include "sim/numeric.h"
#include "sim/pmath.h"
#include "sim/rope.h"
#include "sim/sim.h"
#include "sim/terrain.h"

namespace veltrock::sim {

namespace {

constexpr Vec3 kDown{0.0f, -1.0f, 0.0f};

// Inside a collider of the level geometry, the terrain's included.
bool inside_level(const Sim& sim, Vec3 p) {
    const std::optional<PointProjection> proj =
        sim.physics.project_point(p, 0.001f, true, QueryFilter::only_group(Group::kG1));
    return proj && proj->is_inside;
}

float horizontal_distance(Vec3 a, Vec3 b) {
    return Vec3{b.x - a.x, 0.0f, b.z - a.z}.length();
}

}  // namespace

bool Sim::drop_ahead(Vec3 p, Vec3 d) const {
    const float len = d.length();
    const Vec3 q{p.x + 0.8f * d.x / len, p.y + 0.3f, p.z + 0.8f * d.z / len};
    if (terrain && q.y < terrain->height_at(q.x, q.z)) return false;
    if (inside_level(*this, q)) return false;
    const RayHit hit = cast_ray_static(q, kDown, 1.2f, true);
    return !hit.hit_count || hit.toi > 0.9f;
}

void Rope::update_hook(const Sim& sim) {
    const Vec3 h = nodes[0].pos;
    bool near = false;
    for (const auto& [climber, arc] : holders) near = near || arc < 1.0f;

    if (anchored == 1) {
        RopeNode& head = nodes[0];
        const Vec3 p = point_at(2.0f);
        const float past_seat = (p.x - h.x) * anchor_dir.x + (p.z - h.z) * anchor_dir.z;
        if (near || past_seat > 1.0f || p.y > h.y + 1.0f) {
            anchored = 0;
            head.inv_mass = kHeadInvMass;
            return;
        }
        const Vec3 to = anchor_target - anchor_point;
        const float dist = to.length();
        anchor_point = dist <= 0.03f ? anchor_target : anchor_point + to * (0.03f / dist);
        head.pos = anchor_point;
        head.prev = anchor_point;
        head.contact = true;
        head.normal = {0.0f, 1.0f, 0.0f};
        return;
    }
    if (paying_out || near || nodes.size() < 3) return;

    const RopeNode& head = nodes[0];
    const Vec3 n1 = nodes[1].pos;
    const Vec3 d{n1.x - h.x, 0.0f, n1.z - h.z};

    // A touch of a steep wall with the rope below the head.
    if (head.contact && pm::abs(head.normal.y) < 0.5f && n1.y > h.y + 0.2f) {
        wall_touch = WallTouch{head.normal, h.x, h.z, age};
    }

    // Catch on the lip of that wall: a flat top just inside it, a little above the head.
    if (wall_touch && age - wall_touch->at < 0.4f && n1.y > h.y - 0.5f) {
        const WallTouch w = *wall_touch;
        const Vec3 q{w.x - 0.35f * w.normal.x, h.y + 0.5f, w.z - 0.35f * w.normal.z};
        if (sim.terrain && sim.terrain->height_at(q.x, q.z) > q.y) return;
        if (inside_level(sim, q)) return;
        const RayHit top = sim.cast_ray_static(q, kDown, 1.6f, true);
        if (top.hit_count && top.normal.y >= 0.7f) {
            // Never above the head.
            const Vec3 seat{w.x, fmin(h.y, q.y - top.toi - 0.16f), w.z};
            wall_touch.reset();
            anchor(seat, {w.normal.x, 0.0f, w.normal.z}, seat);
        }
        return;
    }

    // The head lies on a top and the rope leaves it over an edge.
    if (head.normal.y > 0.8f) {
        if (!head.contact) {
            const RayHit below = sim.cast_ray_static(h, kDown, head.radius + 0.3f, true);
            if (!(below.hit_count && below.normal.y > 0.8f)) return;
        }
        if (d.length_squared() > 0.000001f &&
            (n1.y < h.y - 0.2f || (n1.y < h.y + 0.05f && sim.drop_ahead(h, d)))) {
            anchor(h, -d, h);
            return;
        }
    }

    // The taut rope drawn sideways along an edge close to a resting head.
    if (head_bend && head.normal.y > 0.6f && head.contact) {
        const auto [e1, e2] = *head_bend;
        const float a = horizontal_distance(e1, e2);
        const float off = horizontal_distance(h, e1);
        if (!(0.5f * a > pm::abs(e2.y - e1.y) && pm::abs(e1.y - h.y) < 0.6f && a > 0.3f &&
              off < 0.6f)) {
            return;
        }
        const Vec3 u =
            off > 0.05f ? Vec3{e1.x - h.x, 0.0f, e1.z - h.z} / off : d.normalized_or_zero();
        const Vec3 edge = Vec3{e2.x - e1.x, 0.0f, e2.z - e1.z} / a;
        if (pm::acos(clampf(edge.dot(u), -1.0f, 1.0f)) > 0.8f) {
            anchor(h, {-(e2.x - e1.x), 0.0f, -(e2.z - e1.z)}, h);
        }
    }
}

}  // namespace veltrock::sim
