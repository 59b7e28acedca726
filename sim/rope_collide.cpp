// Rope collisions, run on five of the twelve relaxation iterations: every free node is swept
// from its last safe position, pushed out of the level's colliders and lifted above the terrain;
// then every segment is pushed out of the rope capsules (roots, limbs, ledges, thin beams).
// Ropes never touch climbers or items: every query sees group 1 only.
#include <optional>
#include <vector>

#include "sim/numeric.h"
#include "sim/pmath.h"
#include "sim/rope.h"
#include "sim/sim.h"
#include "sim/terrain.h"

namespace veltrock::sim {

namespace {

constexpr Vec3 kUp{0.0f, 1.0f, 0.0f};

// Takes the contact normal when the node had none this tick or the new one faces further up.
void touch(RopeNode& node, Vec3 normal) {
    if (!node.contact || normal.y > node.normal.y) node.normal = normal;
    node.contact = true;
}

// Up to three sweeps from the safe position, sliding along each surface hit.
void sweep_node(const Sim& sim, RopeNode& node) {
    const float r = node.radius;
    if (!((node.pos - node.safe_pos).length() > 0.25f)) return;
    if (!sim.segment_near_static(node.safe_pos, node.pos, r + 0.05f)) return;
    Vec3 c = node.safe_pos;
    for (int hits = 0;;) {
        const Vec3 to = node.pos - c;
        const float len = to.length();
        if (len < 0.00001f) return;
        const Vec3 dir = to / len;
        const RayHit hit = sim.cast_ray_static(c, dir, len, Solidity::Solid);
        if (!hit.hit_count || hit.toi <= 0.0001f) return;
        const Vec3 n = hit.normal;
        node.contact = true;
        node.normal = n;
        c = c + dir * hit.toi + n * r;  // one radius off the surface
        if (++hits == 3) {
            node.pos = c;
            return;
        }
        Vec3 rest = node.pos - c;
        const float into = rest.dot(n);
        if (into < 0.0f) rest -= n * into;
        node.pos = c + rest;
    }
}

// Out of at most three colliders, nearest first; the terrain's heightfield is left to the
// terrain step. `handled` is scratch space kept across nodes.
void push_out_of_colliders(const Sim& sim, RopeNode& node, std::vector<ColliderHandle>& handled) {
    const float r = node.radius;
    if (!sim.point_in_static_box(node.pos, r + 0.05f)) return;
    const PhysicsWorld& world = sim.physics;
    handled.clear();
    if (sim.terrain_collider) handled.push_back(*sim.terrain_collider);
    for (int push = 0; push < 3; ++push) {
        QueryFilter filter = QueryFilter::only_group(Group::kG1);
        filter.exclude_list = &handled;
        // Only a collider within the radius can push, so the search stops just beyond it.
        if (push > 0 && world.finds_nothing_in_region(node.pos, r + 0.1f, filter)) return;
        const std::optional<PointProjection> nearest =
            world.project_point(node.pos, r + 0.1f, Solidity::Solid, filter);
        if (!nearest) return;
        const ColliderHandle collider = nearest->collider;
        Vec3 p;
        Vec3 normal;
        if (!nearest->is_inside) {
            p = nearest->point;
            if ((node.pos - p).length_squared() > r * r) return;
            normal = (node.pos - p).normalized_or_zero();
        } else {
            p = world.project_point_collider(collider, node.pos, Solidity::Hollow).point;
            const Vec3 q = p + (p - node.pos).normalized_or_zero() * r;
            bool placed = false;
            const NotThisCollider other{collider};
            QueryFilter others = QueryFilter::only_group(Group::kG1);
            others.predicate = other;
            const std::optional<PointProjection> beyond =
                world.project_point(q, 0.001f, Solidity::Solid, others);
            if (beyond && beyond->is_inside) {
                // Pushed out into another collider: back along the node's own path instead.
                const Vec3 to = node.pos - node.safe_pos;
                const float len = to.length();
                if (!(len < 0.00001f)) {
                    const Vec3 dir = to / len;
                    const RayHit hit =
                        sim.cast_ray_static(node.safe_pos, dir, len, Solidity::Solid);
                    if (hit.hit_count && hit.toi > 0.0001f) {
                        p = node.safe_pos + dir * hit.toi;
                        normal = hit.normal;
                        placed = true;
                    }
                }
            }
            if (!placed) normal = (p - node.pos).normalized_or_zero();
        }
        if (normal.length_squared() < 1e-10f) normal = kUp;
        node.pos = p + normal * r;
        if (!node.contact || push == 0 || normal.y > node.normal.y) node.normal = normal;
        node.contact = true;
        handled.push_back(collider);
    }
}

// Above the heightfield by the radius, measured along the surface normal; twice, since one push
// may move the node over a steeper triangle.
void lift_above_terrain(const Sim& sim, RopeNode& node) {
    if (!sim.terrain) return;
    const Terrain& terrain = *sim.terrain;
    const float r = node.radius;
    for (int pass = 0; pass < 2; ++pass) {
        const float h = terrain.height_at(node.pos.x, node.pos.z);
        if (!(node.pos.y <= h + r + 1.0f)) return;
        const TerrainGradient g = terrain.gradient_at(node.pos.x, node.pos.z);
        const float len = pm::sqrt(g.dx * g.dx + 1.0f + g.dz * g.dz);
        const Vec3 n = Vec3{-g.dx, 1.0f, -g.dz} / len;
        const float above = (node.pos.y - h) * n.y;
        if (!(above < r)) return;
        node.pos += n * (r - above);
        touch(node, n);
    }
}

struct ClosestPoints {
    float s = 0.0f;  // on the first segment
    float t = 0.0f;  // on the second
    Vec3 first, second;
};

// The standard clamped closest points between segments p1-q1 and p2-q2.
ClosestPoints closest_points(Vec3 p1, Vec3 q1, Vec3 p2, Vec3 q2) {
    constexpr float kDegenerate = 1e-9f;
    const Vec3 d1 = q1 - p1;
    const Vec3 d2 = q2 - p2;
    const Vec3 r = p1 - p2;
    const float a = d1.dot(d1);
    const float e = d2.dot(d2);
    const float f = d2.dot(r);
    float s = 0.0f, t = 0.0f;
    if (a <= kDegenerate && e <= kDegenerate) {
        // Both points.
    } else if (a <= kDegenerate) {
        t = clampf(f / e, 0.0f, 1.0f);
    } else {
        const float c = d1.dot(r);
        if (e <= kDegenerate) {
            s = clampf(-c / a, 0.0f, 1.0f);
        } else {
            const float b = d1.dot(d2);
            const float denom = a * e - b * b;
            s = denom != 0.0f ? clampf((b * f - c * e) / denom, 0.0f, 1.0f) : 0.0f;
            t = (b * s + f) / e;
            if (t < 0.0f) {
                t = 0.0f;
                s = clampf(-c / a, 0.0f, 1.0f);
            } else if (t > 1.0f) {
                t = 1.0f;
                s = clampf((b - c) / a, 0.0f, 1.0f);
            }
        }
    }
    return {s, t, p1 + d1 * s, p2 + d2 * t};
}

bool overlaps(const Aabb& a, const Aabb& b) {
    return a.min_x <= b.max_x && b.min_x <= a.max_x && a.min_y <= b.max_y && b.min_y <= a.max_y &&
           a.min_z <= b.max_z && b.min_z <= a.max_z;
}

bool well_inside(float t) {
    return 0.02f < t && t < 0.98f;
}

// A box around the free nodes' positions and last safe positions, grown by `grow`, for a rope
// with a free node. Only a hint for the query region (any box gives the same answers), so
// plain comparisons do: a NaN may leave the box short or not finite.
void free_node_bounds(const RopeNode* first, const RopeNode* end, float grow, Vec3& lo, Vec3& hi) {
    bool any = false;
    for (const RopeNode* node = first; node != end; ++node) {
        if (node->inv_mass == 0.0f) continue;
        if (!any) lo = hi = node->pos;
        any = true;
        take_into_box(node->pos, lo, hi);
        take_into_box(node->safe_pos, lo, hi);
    }
    const Vec3 g{grow, grow, grow};
    lo -= g;
    hi += g;
}

}  // namespace

void Rope::collide_nodes(const Sim& sim, std::size_t pass,
                         std::optional<PhysicsWorld::QueryRegion>& near_rope) {
    // The nodes' queries all lie near the rope: their candidates come from one list, made
    // around the nodes as they are at the first node that is not replayed. Any box gives the
    // same answers, so the region serves the later passes too; queries that reach out of it
    // (a node pushed or moved far) find theirs as usual.
    std::vector<ColliderHandle> handled;
    handled.reserve(4);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        RopeNode& node = nodes[i];
        if (node.inv_mass == 0.0f) continue;
        const std::size_t slot = i * kCollisionPasses + pass;
        if (collision_memo_.replay(slot, node)) continue;
        if (!near_rope) {
            Vec3 lo, hi;
            free_node_bounds(nodes.data(), nodes.data() + nodes.size(), 1.0f, lo, hi);
            near_rope.emplace(sim.physics, lo, hi, QueryFilter::only_group(Group::kG1).groups);
        }
        sweep_node(sim, node);
        push_out_of_colliders(sim, node, handled);
        lift_above_terrain(sim, node);
        collision_memo_.record(slot, node);
    }
}

namespace {

// The box of the nodes' positions as fmin and fmax fold them from the first node's. From a
// first node without NaN, the fold never holds a NaN: fmin(a, b) for a not NaN is
// `b < a ? b : a`, which a NaN b never wins (and fmax alike), so the plain selects give the
// same box.
void node_box(const std::vector<RopeNode>& nodes, Vec3& lo, Vec3& hi) {
    lo = hi = nodes[0].pos;
    if (!(lo.x == lo.x && lo.y == lo.y && lo.z == lo.z)) {
        for (const RopeNode& node : nodes) {
            lo = {fmin(lo.x, node.pos.x), fmin(lo.y, node.pos.y), fmin(lo.z, node.pos.z)};
            hi = {fmax(hi.x, node.pos.x), fmax(hi.y, node.pos.y), fmax(hi.z, node.pos.z)};
        }
        return;
    }
    const auto lower = [](float a, float b) { return b < a ? b : a; };
    const auto higher = [](float a, float b) { return b > a ? b : a; };
    for (const RopeNode& node : nodes) {
        const Vec3 p = node.pos;
        lo = {lower(lo.x, p.x), lower(lo.y, p.y), lower(lo.z, p.z)};
        hi = {higher(hi.x, p.x), higher(hi.y, p.y), higher(hi.z, p.z)};
    }
}

}  // namespace

void Rope::collide_capsules(const Sim& sim) {
    if (nodes.size() < 2) return;
    Vec3 lo, hi;
    node_box(nodes, lo, hi);
    const Vec3 grow{0.7f, 0.7f, 0.7f};
    std::vector<std::uint32_t> found;
    sim.capsules_near(lo - grow, hi + grow, found);
    for (const std::uint32_t index : found) {
        const RopeCapsule& cap = sim.rope_capsules[index];
        for (std::size_t i = 0; i + 1 < nodes.size(); ++i) {
            RopeNode& p = nodes[i];
            RopeNode& q = nodes[i + 1];
            if (!overlaps(cap.bounds, Aabb::of_segment(p.pos, q.pos, p.radius + 0.6f))) continue;
            const ClosestPoints now = closest_points(p.pos, q.pos, cap.a, cap.b);
            const float s = now.s;
            const float reach = cap.reach + p.radius + (q.radius - p.radius) * s;
            const Vec3 offset = now.first - now.second;
            const float dist = offset.length();
            const ClosestPoints before = closest_points(p.safe_pos, q.safe_pos, cap.a, cap.b);
            const Vec3 offset0 = before.first - before.second;
            const float dist0 = offset0.length();
            const auto along_offset = [&] { return dist > 0.000001f ? offset / dist : kUp; };
            bool push = false;
            Vec3 normal;
            if (well_inside(now.t) && well_inside(before.t) && dist < reach + 0.6f &&
                dist0 < reach + 0.6f) {
                if (offset.dot(offset0) < 0.0f) {
                    // Passed through the capsule since the last safe state: back to the old side.
                    push = true;
                    normal = offset0.normalized_or_zero();
                    if (normal.length_squared() == 0.0f) normal = kUp;
                } else if (dist < reach) {
                    push = true;
                    normal = along_offset();
                }
            } else if (dist < reach) {
                push = true;
                normal = along_offset();
            }
            if (!push) continue;
            const float wi = p.inv_mass, wj = q.inv_mass;
            const float m = wj * (s * s) + wi * ((1.0f - s) * (1.0f - s));
            if (m < 1e-9f) continue;
            const Vec3 corr = (now.second + normal * reach) - now.first;
            p.pos += corr * wi * (1.0f - s) / m;
            q.pos += corr * wj * s / m;
            touch(s < 0.5f ? p : q, normal);
        }
    }
}

}  // namespace veltrock::sim
