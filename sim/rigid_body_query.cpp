// Exact ray casts and point projections. Bullet finds the candidates by their bounds; the
// answers come from the shapes themselves, so that solid rays hit at 0 from inside and a
// projection knows whether the point is inside.
#include <algorithm>
#include <cmath>
#include <limits>

#include "sim/numeric.h"
#include "sim/rigid_body_internal.h"

namespace veltrock::sim {

namespace {

// ---- Rays in the shape's frame ----

// Slab test against the box [-h, h].
std::optional<RayIntersection> ray_box(Vec3 h, Vec3 o, Vec3 d, float max_toi, Solidity solid) {
    const float oc[3] = {o.x, o.y, o.z}, dc[3] = {d.x, d.y, d.z}, hc[3] = {h.x, h.y, h.z};
    float t_in = -kInf, t_out = kInf;
    int in_axis = -1, out_axis = -1;
    float in_sign = 0.0f, out_sign = 0.0f;
    for (int i = 0; i < 3; ++i) {
        if (dc[i] == 0.0f) {
            if (oc[i] < -hc[i] || oc[i] > hc[i]) return std::nullopt;
            continue;
        }
        const float inv = 1.0f / dc[i];
        float t1 = (-hc[i] - oc[i]) * inv;
        float t2 = (hc[i] - oc[i]) * inv;
        const float enter_sign = dc[i] > 0.0f ? -1.0f : 1.0f;
        if (t1 > t2) std::swap(t1, t2);
        if (t1 > t_in) {
            t_in = t1;
            in_axis = i;
            in_sign = enter_sign;
        }
        if (t2 < t_out) {
            t_out = t2;
            out_axis = i;
            out_sign = -enter_sign;
        }
    }
    if (t_in > t_out || t_out < 0.0f) return std::nullopt;
    auto axis_normal = [](int axis, float sign) {
        Vec3 n;
        if (axis == 0) n.x = sign;
        if (axis == 1) n.y = sign;
        if (axis == 2) n.z = sign;
        return n;
    };
    if (t_in >= 0.0f) {
        if (t_in > max_toi) return std::nullopt;
        return RayIntersection{{}, t_in, axis_normal(in_axis, in_sign)};
    }
    if (solid == Solidity::Solid) return RayIntersection{{}, 0.0f, {}};
    if (t_out > max_toi || out_axis < 0) return std::nullopt;
    return RayIntersection{{}, t_out, axis_normal(out_axis, -out_sign)};
}

// Entry and exit of the ray through the ball of radius r at c; false when it misses.
bool ray_ball_span(Vec3 c, float r, Vec3 o, Vec3 d, float& t_in, float& t_out) {
    const Vec3 oc = o - c;
    const float a = d.dot(d);
    const float b = oc.dot(d);
    const float k = oc.dot(oc) - r * r;
    if (!(a > 0.0f)) {
        if (k > 0.0f) return false;
        t_in = -kInf;
        t_out = kInf;
        return true;
    }
    const float disc = b * b - a * k;
    if (disc < 0.0f) return false;
    const float s = pm::sqrt(disc);
    t_in = (-b - s) / a;
    t_out = (-b + s) / a;
    return true;
}

std::optional<RayIntersection> ray_ball(float r, Vec3 o, Vec3 d, float max_toi, Solidity solid) {
    float t_in, t_out;
    if (!ray_ball_span({}, r, o, d, t_in, t_out) || t_out < 0.0f) return std::nullopt;
    if (t_in >= 0.0f) {
        if (t_in > max_toi) return std::nullopt;
        return RayIntersection{{}, t_in, (o + d * t_in).normalized_or_zero()};
    }
    if (solid == Solidity::Solid) return RayIntersection{{}, 0.0f, {}};
    if (t_out > max_toi) return std::nullopt;
    return RayIntersection{{}, t_out, -(o + d * t_out).normalized_or_zero()};
}

// Closest point on the segment a-b to p, as the parameter in [0, 1].
float segment_param(Vec3 a, Vec3 b, Vec3 p) {
    const Vec3 ab = b - a;
    const float l2 = ab.dot(ab);
    if (!(l2 > 0.0f)) return 0.0f;
    return clampf((p - a).dot(ab) / l2, 0.0f, 1.0f);
}

// The capsule is convex: its entry is the first entry into the side or either end ball, its
// exit the last exit.
std::optional<RayIntersection> ray_capsule(Vec3 a, Vec3 b, float r, Vec3 o, Vec3 d, float max_toi,
                                           Solidity solid) {
    const Vec3 ab = b - a;
    const float baba = ab.dot(ab);
    const Vec3 oa = o - a;
    const bool inside = (o - (a + ab * segment_param(a, b, o))).length_squared() <= r * r;
    if (inside && solid == Solidity::Solid) return RayIntersection{{}, 0.0f, {}};

    float best_in = kInf, best_out = -kInf;
    Vec3 n_in, n_out;
    // Side: points whose projection falls strictly within the segment.
    if (baba > 0.0f) {
        const float bard = ab.dot(d), baoa = ab.dot(oa);
        const float qa = baba * d.dot(d) - bard * bard;
        const float qb = baba * oa.dot(d) - baoa * bard;
        const float qc = baba * oa.dot(oa) - baoa * baoa - (r * r) * baba;
        if (qa > 0.0f) {
            const float disc = qb * qb - qa * qc;
            if (disc >= 0.0f) {
                const float s = pm::sqrt(disc);
                const float ts[2] = {(-qb - s) / qa, (-qb + s) / qa};
                for (int k = 0; k < 2; ++k) {
                    const float y = baoa + ts[k] * bard;
                    if (!(y > 0.0f && y < baba)) continue;
                    const Vec3 n = ((oa + d * ts[k]) - ab * (y / baba)) / r;
                    if (k == 0 && ts[k] < best_in) {
                        best_in = ts[k];
                        n_in = n;
                    }
                    if (k == 1 && ts[k] > best_out) {
                        best_out = ts[k];
                        n_out = n;
                    }
                }
            }
        }
    }
    for (Vec3 c : {a, b}) {
        float t_in, t_out;
        if (!ray_ball_span(c, r, o, d, t_in, t_out)) continue;
        if (t_in < best_in) {
            best_in = t_in;
            n_in = ((o + d * t_in) - c) / r;
        }
        if (t_out > best_out) {
            best_out = t_out;
            n_out = ((o + d * t_out) - c) / r;
        }
    }
    if (!inside) {
        if (best_in == kInf || best_in < 0.0f || best_in > max_toi) return std::nullopt;
        return RayIntersection{{}, best_in, n_in.normalized_or_zero()};
    }
    if (best_out == -kInf || best_out < 0.0f || best_out > max_toi) return std::nullopt;
    return RayIntersection{{}, best_out, -n_out.normalized_or_zero()};
}

// A capped cylinder along y: the slab |y| <= hh intersected with the infinite cylinder.
std::optional<RayIntersection> ray_cylinder(float hh, float r, Vec3 o, Vec3 d, float max_toi,
                                            Solidity solid) {
    float t_in = -kInf, t_out = kInf;
    Vec3 n_in, n_out;
    if (d.y == 0.0f) {
        if (o.y < -hh || o.y > hh) return std::nullopt;
    } else {
        float t1 = (-hh - o.y) / d.y, t2 = (hh - o.y) / d.y;
        Vec3 n1{0.0f, -1.0f, 0.0f}, n2{0.0f, 1.0f, 0.0f};
        if (t1 > t2) {
            std::swap(t1, t2);
            std::swap(n1, n2);
        }
        t_in = t1;
        n_in = n1;
        t_out = t2;
        n_out = n2;
    }
    const float a = d.x * d.x + d.z * d.z;
    const float b = o.x * d.x + o.z * d.z;
    const float k = (o.x * o.x + o.z * o.z) - r * r;
    if (a == 0.0f) {
        if (k > 0.0f) return std::nullopt;
    } else {
        const float disc = b * b - a * k;
        if (disc < 0.0f) return std::nullopt;
        const float s = pm::sqrt(disc);
        const float c1 = (-b - s) / a, c2 = (-b + s) / a;
        if (c1 > t_in) {
            t_in = c1;
            const Vec3 p = o + d * c1;
            n_in = Vec3{p.x, 0.0f, p.z}.normalized_or_zero();
        }
        if (c2 < t_out) {
            t_out = c2;
            const Vec3 p = o + d * c2;
            n_out = Vec3{p.x, 0.0f, p.z}.normalized_or_zero();
        }
    }
    if (t_in > t_out || t_out < 0.0f) return std::nullopt;
    if (t_in >= 0.0f) {
        if (t_in > max_toi) return std::nullopt;
        return RayIntersection{{}, t_in, n_in};
    }
    if (solid == Solidity::Solid) return RayIntersection{{}, 0.0f, {}};
    if (t_out > max_toi) return std::nullopt;
    return RayIntersection{{}, t_out, -n_out};
}

// ---- Heightfield helpers (local frame: the grid centred on the origin) ----

struct Grid {
    const HeightfieldData& h;
    float cell_x, cell_z, half_x, half_z;
    explicit Grid(const HeightfieldData& d)
        : h(d),
          cell_x(d.scale.x / static_cast<float>(d.cols - 1)),
          cell_z(d.scale.z / static_cast<float>(d.rows - 1)),
          half_x(d.scale.x * 0.5f),
          half_z(d.scale.z * 0.5f) {}
    Vec3 vertex(std::size_t col, std::size_t row) const {
        return {static_cast<float>(col) * cell_x - half_x,
                h.heights[row * h.cols + col] * h.scale.y,
                static_cast<float>(row) * cell_z - half_z};
    }
    bool covers(float x, float z) const {
        return x >= -half_x && x <= half_x && z >= -half_z && z <= half_z;
    }
    // The surface height over (x, z), clamped into the grid; split like the terrain.
    float height(float x, float z) const {
        const float max_x = static_cast<float>(h.cols - 1) - 0.001f;
        const float max_z = static_cast<float>(h.rows - 1) - 0.001f;
        const float gx = clampf((x + half_x) / cell_x, 0.0f, max_x);
        const float gz = clampf((z + half_z) / cell_z, 0.0f, max_z);
        const float fx0 = pm::floor(gx), fz0 = pm::floor(gz);
        const std::size_t ix = sat_cast<std::size_t>(fx0), iz = sat_cast<std::size_t>(fz0);
        const float fx = gx - fx0, fz = gz - fz0;
        const float h00 = vertex(ix, iz).y, h10 = vertex(ix + 1, iz).y;
        const float h01 = vertex(ix, iz + 1).y, h11 = vertex(ix + 1, iz + 1).y;
        if (fx + fz <= 1.0f) return (h00 + fx * (h10 - h00)) + fz * (h01 - h00);
        return (h11 + (1.0f - fx) * (h01 - h11)) + (1.0f - fz) * (h10 - h11);
    }
};

// Closest point to p on the triangle abc (Ericson, Real-Time Collision Detection 5.1.5).
Vec3 closest_on_triangle(Vec3 p, Vec3 a, Vec3 b, Vec3 c) {
    const Vec3 ab = b - a, ac = c - a, ap = p - a;
    const float d1 = ab.dot(ap), d2 = ac.dot(ap);
    if (d1 <= 0.0f && d2 <= 0.0f) return a;
    const Vec3 bp = p - b;
    const float d3 = ab.dot(bp), d4 = ac.dot(bp);
    if (d3 >= 0.0f && d4 <= d3) return b;
    const float vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f) return a + ab * (d1 / (d1 - d3));
    const Vec3 cp = p - c;
    const float d5 = ab.dot(cp), d6 = ac.dot(cp);
    if (d6 >= 0.0f && d5 <= d6) return c;
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f) return a + ac * (d2 / (d2 - d6));
    const float va = d3 * d6 - d5 * d4;
    if (va <= 0.0f && (d4 - d3) >= 0.0f && (d5 - d6) >= 0.0f) {
        return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    }
    const float denom = 1.0f / ((va + vb) + vc);
    return (a + ab * (vb * denom)) + ac * (vc * denom);
}

PointProjection project_heightfield(const HeightfieldData& data, Vec3 p, Solidity solid) {
    const Grid g(data);
    const bool inside = g.covers(p.x, p.z) && p.y < g.height(p.x, p.z);
    if (inside && solid == Solidity::Solid) return {{}, p, true, 0.0f};
    // The surface point straight above or below the clamped point bounds the distance; search
    // the cells within that bound (at most 8 cells each way) for a nearer triangle point.
    const float cx = clampf(p.x, -g.half_x, g.half_x), cz = clampf(p.z, -g.half_z, g.half_z);
    Vec3 best{cx, g.height(cx, cz), cz};
    float best_d2 = (best - p).length_squared();
    const float bound = pm::sqrt(best_d2);
    auto cell_range = [](float v, float half, float cell, float reach, std::size_t cells,
                         std::size_t& lo, std::size_t& hi) {
        const float span = fmin(reach, 8.0f * cell);
        lo = sat_cast<std::size_t>((v - span + half) / cell);
        hi = sat_cast<std::size_t>((v + span + half) / cell);
        lo = std::min(lo, cells - 1);
        hi = std::min(hi, cells - 1);
    };
    std::size_t x0, x1, z0, z1;
    cell_range(cx, g.half_x, g.cell_x, bound, data.cols - 1, x0, x1);
    cell_range(cz, g.half_z, g.cell_z, bound, data.rows - 1, z0, z1);
    for (std::size_t iz = z0; iz <= z1; ++iz) {
        for (std::size_t ix = x0; ix <= x1; ++ix) {
            const Vec3 v00 = g.vertex(ix, iz), v10 = g.vertex(ix + 1, iz);
            const Vec3 v01 = g.vertex(ix, iz + 1), v11 = g.vertex(ix + 1, iz + 1);
            for (const Vec3& q :
                 {closest_on_triangle(p, v00, v10, v01), closest_on_triangle(p, v10, v11, v01)}) {
                const float d2 = (q - p).length_squared();
                if (d2 < best_d2) {
                    best_d2 = d2;
                    best = q;
                }
            }
        }
    }
    return {{}, best, inside, pm::sqrt(best_d2)};
}

}  // namespace

// ---- Shape-level entry points ----

std::optional<RayIntersection> ray_shape_local(const Shape& s, Vec3 o, Vec3 d, float max_toi,
                                               Solidity solid) {
    switch (s.kind) {
        case ShapeKind::Cuboid:
            return ray_box(s.half_extents, o, d, max_toi, solid);
        case ShapeKind::Cylinder:
            return ray_cylinder(s.half_height, s.radius, o, d, max_toi, solid);
        case ShapeKind::Capsule:
            return ray_capsule(s.a, s.b, s.radius, o, d, max_toi, solid);
        case ShapeKind::Ball:
            return ray_ball(s.radius, o, d, max_toi, solid);
        case ShapeKind::Heightfield:
            break;  // through Bullet, see cast_ray_collider
    }
    return std::nullopt;
}

PointProjection project_shape_local(const Shape& s, Vec3 p, Solidity solid) {
    switch (s.kind) {
        case ShapeKind::Cuboid: {
            const Vec3 h = s.half_extents;
            const bool inside = pm::abs(p.x) <= h.x && pm::abs(p.y) <= h.y && pm::abs(p.z) <= h.z;
            if (!inside) {
                const Vec3 q{clampf(p.x, -h.x, h.x), clampf(p.y, -h.y, h.y),
                             clampf(p.z, -h.z, h.z)};
                return {{}, q, false, (q - p).length()};
            }
            if (solid == Solidity::Solid) return {{}, p, true, 0.0f};
            // Nearest face.
            const float gaps[3] = {h.x - pm::abs(p.x), h.y - pm::abs(p.y), h.z - pm::abs(p.z)};
            int axis = 0;
            if (gaps[1] < gaps[axis]) axis = 1;
            if (gaps[2] < gaps[axis]) axis = 2;
            Vec3 q = p;
            if (axis == 0) q.x = p.x < 0.0f ? -h.x : h.x;
            if (axis == 1) q.y = p.y < 0.0f ? -h.y : h.y;
            if (axis == 2) q.z = p.z < 0.0f ? -h.z : h.z;
            return {{}, q, true, gaps[axis]};
        }
        case ShapeKind::Ball: {
            const float len = p.length();
            const bool inside = len <= s.radius;
            if (inside && solid == Solidity::Solid) return {{}, p, true, 0.0f};
            const Vec3 dir = len > 0.0f ? p / len : Vec3{0.0f, 1.0f, 0.0f};
            return {{}, dir * s.radius, inside, pm::abs(len - s.radius)};
        }
        case ShapeKind::Capsule: {
            const Vec3 c = s.a + (s.b - s.a) * segment_param(s.a, s.b, p);
            const Vec3 v = p - c;
            const float len = v.length();
            const bool inside = len <= s.radius;
            if (inside && solid == Solidity::Solid) return {{}, p, true, 0.0f};
            Vec3 dir;
            if (len > 0.0f) {
                dir = v / len;
            } else {
                // On the axis: any direction across it.
                const Vec3 axis = (s.b - s.a).normalized_or_zero();
                dir = pm::abs(axis.x) < 0.9f ? axis.cross({1.0f, 0.0f, 0.0f}).normalized_or_zero()
                                             : axis.cross({0.0f, 1.0f, 0.0f}).normalized_or_zero();
                if (dir == Vec3{}) dir = {0.0f, 1.0f, 0.0f};
            }
            return {{}, c + dir * s.radius, inside, pm::abs(len - s.radius)};
        }
        case ShapeKind::Cylinder: {
            const float rl = p.length_xz();
            const bool inside = pm::abs(p.y) <= s.half_height && rl <= s.radius;
            if (inside && solid == Solidity::Solid) return {{}, p, true, 0.0f};
            if (!inside) {
                Vec3 q{p.x, clampf(p.y, -s.half_height, s.half_height), p.z};
                if (rl > s.radius) {
                    q.x = p.x / rl * s.radius;
                    q.z = p.z / rl * s.radius;
                }
                return {{}, q, false, (q - p).length()};
            }
            const float cap_gap = s.half_height - pm::abs(p.y);
            const float side_gap = s.radius - rl;
            Vec3 q = p;
            if (cap_gap <= side_gap) {
                q.y = p.y < 0.0f ? -s.half_height : s.half_height;
                return {{}, q, true, cap_gap};
            }
            const Vec3 dir = rl > 0.0f ? Vec3{p.x / rl, 0.0f, p.z / rl} : Vec3{1.0f, 0.0f, 0.0f};
            q.x = dir.x * s.radius;
            q.z = dir.z * s.radius;
            return {{}, q, true, side_gap};
        }
        case ShapeKind::Heightfield:
            return project_heightfield(*s.heightfield, p, solid);
    }
    return {};
}

// ---- World queries ----

namespace {

struct Collect : btBroadphaseAabbCallback {
    std::vector<std::uint32_t>& out;
    explicit Collect(std::vector<std::uint32_t>& o) : out(o) {}
    bool process(const btBroadphaseProxy* proxy) override {
        const auto* obj = static_cast<const btCollisionObject*>(proxy->m_clientObject);
        out.push_back(static_cast<std::uint32_t>(obj->getUserIndex()));
        return true;
    }
};

// The filter's tests by name: the collider h of body `parent` is not excluded.
bool not_excluded(ColliderHandle h, BodyHandle parent, const QueryFilter& f) {
    if (f.exclude_collider == h) return false;
    if (f.exclude_body.valid() && parent == f.exclude_body) return false;
    if (f.exclude_list != nullptr) {
        for (const ColliderHandle& excluded : *f.exclude_list) {
            if (excluded == h) return false;
        }
    }
    if (f.predicate && !f.predicate(h)) return false;
    return true;
}

bool passes(const PhysicsWorld::Impl& w, std::uint32_t index, const QueryFilter& f) {
    const ColliderRec& c = w.colliders[index];
    if (!c.live || !c.enabled) return false;
    if (!f.groups.test(c.groups)) return false;
    return not_excluded({index, c.generation}, c.parent, f);
}

constexpr float kGridCell = 4.0f;
// Growth of the grid's boxes over the broadphase boxes, so that the grid never misses one.
constexpr float kGridSlack = 0.5f;
// A static collider over more cells than this is tested on every query instead.
constexpr std::uint64_t kMaxCellsPerCollider = 256;
// A query box over more cells than this asks the broadphase itself.
constexpr std::uint64_t kMaxCellsPerQuery = 1024;

// Truncation is the floor here: negatives and NaN go to cell 0 first.
std::uint64_t grid_cell(float v, float origin, std::uint64_t n) {
    const float c = (v - origin) * (1.0f / kGridCell);
    if (!(c > 0.0f)) return 0;
    const std::uint64_t i = sat_cast<std::uint64_t>(c);
    return i < n ? i : n - 1;
}

bool static_box_of(const ColliderRec& c, btVector3& lo, btVector3& hi) {
    if (!c.live || !c.static_obj) return false;
    const auto* proxy = static_cast<const btDbvtProxy*>(c.static_obj->getBroadphaseHandle());
    if (proxy == nullptr || proxy->leaf == nullptr) return false;
    lo = proxy->m_aabbMin - btVector3(kGridSlack, kGridSlack, kGridSlack);
    hi = proxy->m_aabbMax + btVector3(kGridSlack, kGridSlack, kGridSlack);
    return lo.x() <= hi.x() && lo.z() <= hi.z();
}

void build_static_grid(const PhysicsWorld::Impl& w) {
    PhysicsWorld::Impl::StaticGrid g;
    bool any = false;
    float x0 = 0.0f, z0 = 0.0f, x1 = 0.0f, z1 = 0.0f;
    btVector3 lo, hi;
    for (const ColliderRec& c : w.colliders) {
        if (!static_box_of(c, lo, hi)) continue;
        x0 = any ? fmin(x0, lo.x()) : lo.x();
        z0 = any ? fmin(z0, lo.z()) : lo.z();
        x1 = any ? fmax(x1, hi.x()) : hi.x();
        z1 = any ? fmax(z1, hi.z()) : hi.z();
        any = true;
    }
    if (any) {
        g.origin_x = x0;
        g.origin_z = z0;
        g.nx = std::min<std::uint64_t>(sat_cast<std::uint64_t>((x1 - x0) / kGridCell) + 1, 4096);
        g.nz = std::min<std::uint64_t>(sat_cast<std::uint64_t>((z1 - z0) / kGridCell) + 1, 4096);
        g.cells.resize(g.nx * g.nz);
        g.leaves.resize(w.colliders.size());
    }
    for (std::uint32_t i = 0; any && i < w.colliders.size(); ++i) {
        if (!static_box_of(w.colliders[i], lo, hi)) continue;
        const auto* proxy =
            static_cast<const btDbvtProxy*>(w.colliders[i].static_obj->getBroadphaseHandle());
        g.leaves[i] = proxy->leaf->volume;
        const std::uint64_t cx0 = grid_cell(lo.x(), g.origin_x, g.nx);
        const std::uint64_t cx1 = grid_cell(hi.x(), g.origin_x, g.nx);
        const std::uint64_t cz0 = grid_cell(lo.z(), g.origin_z, g.nz);
        const std::uint64_t cz1 = grid_cell(hi.z(), g.origin_z, g.nz);
        if ((cx1 - cx0 + 1) * (cz1 - cz0 + 1) > kMaxCellsPerCollider) {
            g.large.push_back(i);
            continue;
        }
        for (std::uint64_t z = cz0; z <= cz1; ++z) {
            for (std::uint64_t x = cx0; x <= cx1; ++x) g.cells[z * g.nx + x].push_back(i);
        }
    }
    w.static_grid = std::move(g);
    w.static_grid_stale = false;
}

// Bullet's broadphase box test on a static collider's copied leaf box.
void test_static_leaf(const PhysicsWorld::Impl::StaticGrid& g, std::uint32_t index,
                      const btDbvtVolume& box, std::vector<std::uint32_t>& out) {
    if (Intersect(g.leaves[index], box)) out.push_back(index);
}

// Bullet's broadphase box test: the object's leaf box in the tree against the query box.
void test_leaf(const btCollisionObject* obj, const btDbvtVolume& box,
               std::vector<std::uint32_t>& out) {
    const auto* proxy = static_cast<const btDbvtProxy*>(obj->getBroadphaseHandle());
    if (proxy == nullptr || proxy->leaf == nullptr) return;
    if (Intersect(proxy->leaf->volume, box)) {
        out.push_back(static_cast<std::uint32_t>(obj->getUserIndex()));
    }
}

std::uint32_t body_memberships(const PhysicsWorld::Impl& w) {
    if (w.body_memberships_stale) {
        w.body_memberships = 0;
        for (const BodyRec& b : w.bodies) {
            if (b.live && b.collider.valid()) {
                w.body_memberships |= w.colliders[b.collider.index].groups.memberships;
            }
        }
        w.body_memberships_stale = false;
    }
    return w.body_memberships;
}

bool from_grid(const PhysicsWorld::Impl::StaticGrid& g, Vec3 lo, Vec3 hi) {
    const std::uint64_t cx0 = grid_cell(lo.x, g.origin_x, g.nx);
    const std::uint64_t cx1 = grid_cell(hi.x, g.origin_x, g.nx);
    const std::uint64_t cz0 = grid_cell(lo.z, g.origin_z, g.nz);
    const std::uint64_t cz1 = grid_cell(hi.z, g.origin_z, g.nz);
    return !g.cells.empty() && (cx1 - cx0 + 1) * (cz1 - cz0 + 1) <= kMaxCellsPerQuery;
}

// outer_lo <= lo <= hi <= outer_hi on every axis.
bool ordered_within(Vec3 lo, Vec3 hi, Vec3 outer_lo, Vec3 outer_hi) {
    return outer_lo.x <= lo.x && lo.x <= hi.x && hi.x <= outer_hi.x && outer_lo.y <= lo.y &&
           lo.y <= hi.y && hi.y <= outer_hi.y && outer_lo.z <= lo.z && lo.z <= hi.z &&
           hi.z <= outer_hi.z;
}

// A box inside the live region's box meets only colliders whose leaf boxes meet the region's
// box, all of them in its list: the leaf-box test on that list finds what the grid finds.
bool region_covers(const PhysicsWorld::Impl::Region& r, Vec3 lo, Vec3 hi,
                   InteractionGroups groups) {
    // Both corners inside, so both finite; a box with lo above hi is left to candidates().
    return r.active && r.groups == groups && ordered_within(lo, hi, r.lo, r.hi);
}

// Collider indices whose bounds meet the box, ascending; every collider for unbounded boxes.
// The same set as the broadphase's box test, found through the static grid and the bodies,
// less bodies that no collider passing `groups` can belong to (the filter drops them anyway).
void candidates(const PhysicsWorld::Impl& w, Vec3 lo, Vec3 hi, InteractionGroups groups,
                std::vector<std::uint32_t>& out) {
    out.clear();
    if (!lo.is_finite() || !hi.is_finite()) {
        for (std::uint32_t i = 0; i < w.colliders.size(); ++i) {
            if (w.colliders[i].live) out.push_back(i);
        }
        return;
    }
    if (w.static_grid_stale) build_static_grid(w);
    const PhysicsWorld::Impl::StaticGrid& g = w.static_grid;
    const std::uint64_t cx0 = grid_cell(lo.x, g.origin_x, g.nx);
    const std::uint64_t cx1 = grid_cell(hi.x, g.origin_x, g.nx);
    const std::uint64_t cz0 = grid_cell(lo.z, g.origin_z, g.nz);
    const std::uint64_t cz1 = grid_cell(hi.z, g.origin_z, g.nz);
    if (g.cells.empty() || (cx1 - cx0 + 1) * (cz1 - cz0 + 1) > kMaxCellsPerQuery) {
        Collect cb(out);
        w.broadphase->aabbTest(to_bt(lo), to_bt(hi), cb);
    } else {
        const btDbvtVolume box = btDbvtVolume::FromMM(to_bt(lo), to_bt(hi));
        for (std::uint32_t i : g.large) test_static_leaf(g, i, box, out);
        for (std::uint64_t z = cz0; z <= cz1; ++z) {
            for (std::uint64_t x = cx0; x <= cx1; ++x) {
                for (std::uint32_t i : g.cells[z * g.nx + x]) test_static_leaf(g, i, box, out);
            }
        }
        if ((body_memberships(w) & groups.filter) != 0) {
            for (const BodyRec& b : w.bodies) {
                if (b.live && b.in_world) test_leaf(b.rb.get(), box, out);
            }
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

// The region's grid: cells of at least this size (m) on each axis, at most so many on one axis.
constexpr float kRegionCell = 1.5f;
constexpr std::uint32_t kRegionCellsPerAxis = 16;
// A leaf box over more of the region's cells than this is listed once, for every query.
constexpr std::uint64_t kRegionCellsPerLeaf = 32;
// A query box over more of the region's cells than this tests the region's whole list.
constexpr std::uint64_t kRegionCellsPerQuery = 8;
// A region of no more candidates than this has no cells: testing them all is cheaper.
constexpr std::size_t kRegionWithoutCells = 16;

thread_local bool t_region_cells = true;
thread_local bool t_identity_shortcut = true;
thread_local bool t_exclusion_shortcut = true;
thread_local bool t_region_boxes = true;

// Quat::rotate(v) is (v + t * w) + q x t with t = 2 (q x v). Without a vector part every term
// of q x v and q x t is a product of a signed zero with a finite value, so t and q x t are
// signed zeros, and so is t * w for a finite w. Adding a signed zero to a finite non-zero
// float returns it unchanged, so such a rotation gives v back bit for bit when every
// component of v is finite and not zero. A zero component (whose sign the sums may flip) or
// a non-finite one (0 * inf) takes the rotation itself.
bool without_rotation(Quat q) {
    return q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && pm::is_finite(q.w);
}
bool rotates_onto_itself(Vec3 v) {
    return v.x != 0.0f && v.y != 0.0f && v.z != 0.0f && v.is_finite();
}
// rotate(v) + t == v + t for a rotation without a vector part: a zero component of v turns
// into some signed zero, which a non-zero t component absorbs the same way.
bool moves_like_unrotated(Vec3 v, Vec3 t) {
    return v.is_finite() && (v.x != 0.0f || t.x != 0.0f) && (v.y != 0.0f || t.y != 0.0f) &&
           (v.z != 0.0f || t.z != 0.0f);
}

using Region = PhysicsWorld::Impl::Region;

// Non-decreasing in v (so boxes that meet share a cell); negatives and NaN go to cell 0.
std::uint32_t region_cell(float v, float origin, float inv_size, std::uint32_t n) {
    const float c = (v - origin) * inv_size;
    if (!(c > 0.0f)) return 0;
    const auto i = sat_cast<std::uint32_t>(c);
    return i < n ? i : n - 1;
}

// The cells [lo, hi] on each axis that a box spans, clamped to the grid.
struct CellSpan {
    std::uint32_t lo[3], hi[3];

    std::uint64_t count() const {
        std::uint64_t c = 1;
        for (int a = 0; a < 3; ++a) c *= hi[a] - lo[a] + 1;
        return c;
    }
};

CellSpan span_of(const Region& r, const btVector3& mi, const btVector3& mx) {
    const float origin[3] = {r.lo.x, r.lo.y, r.lo.z};
    CellSpan s;
    for (int a = 0; a < 3; ++a) {
        s.lo[a] = region_cell(mi[a], origin[a], r.inv_cell[a], r.n[a]);
        s.hi[a] = region_cell(mx[a], origin[a], r.inv_cell[a], r.n[a]);
    }
    return s;
}

std::uint32_t cell_at(const Region& r, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return (z * r.n[1] + y) * r.n[0] + x;
}

// Calls f(cell) for every cell of the span.
template <typename F>
void for_each_cell(const Region& r, const CellSpan& s, const F& f) {
    for (std::uint32_t z = s.lo[2]; z <= s.hi[2]; ++z) {
        for (std::uint32_t y = s.lo[1]; y <= s.hi[1]; ++y) {
            for (std::uint32_t x = s.lo[0]; x <= s.hi[0]; ++x) f(cell_at(r, x, y, z));
        }
    }
}

// A finite box with min <= max on every axis meets a box only where their cells meet; any other
// box goes to the wide list, as does one over many cells.
bool listed_in_cells(const btDbvtVolume& leaf, const CellSpan& s) {
    const btVector3& mi = leaf.Mins();
    const btVector3& mx = leaf.Maxs();
    for (int a = 0; a < 3; ++a) {
        if (!(std::isfinite(mi[a]) && std::isfinite(mx[a]) && mi[a] <= mx[a])) return false;
    }
    return s.count() <= kRegionCellsPerLeaf;
}

// Sorts the region's candidates into its cells, each cell's list in the order of `found`.
void build_region_cells(Region& r) {
    if (r.found.size() <= kRegionWithoutCells) {
        r.n[0] = r.n[1] = r.n[2] = 0;
        return;
    }
    const float extent[3] = {r.hi.x - r.lo.x, r.hi.y - r.lo.y, r.hi.z - r.lo.z};
    for (int a = 0; a < 3; ++a) {
        const float size = fmax(kRegionCell, extent[a] / static_cast<float>(kRegionCellsPerAxis));
        r.inv_cell[a] = 1.0f / size;
        const auto n = sat_cast<std::uint32_t>(extent[a] * r.inv_cell[a]) + 1;
        r.n[a] = std::min(n, kRegionCellsPerAxis);
    }
    const std::size_t cells = std::size_t{r.n[0]} * r.n[1] * r.n[2];
    r.cell_start.assign(cells + 1, 0);
    r.wide.clear();
    for (std::uint32_t k = 0; k < r.found.size(); ++k) {
        const btDbvtVolume& leaf = *r.leaves[k];
        const CellSpan s = span_of(r, leaf.Mins(), leaf.Maxs());
        if (!listed_in_cells(leaf, s)) {
            r.wide.push_back(k);
            continue;
        }
        for_each_cell(r, s, [&](std::uint32_t c) { ++r.cell_start[c + 1]; });
    }
    for (std::size_t c = 0; c < cells; ++c) r.cell_start[c + 1] += r.cell_start[c];
    r.cell_items.resize(r.cell_start[cells]);
    std::vector<std::uint32_t>& next = r.cell_fill;
    next.assign(r.cell_start.begin(), r.cell_start.end() - 1);
    std::size_t wide = 0;
    for (std::uint32_t k = 0; k < r.found.size(); ++k) {
        if (wide < r.wide.size() && r.wide[wide] == k) {
            ++wide;
            continue;
        }
        const btDbvtVolume& leaf = *r.leaves[k];
        const CellSpan s = span_of(r, leaf.Mins(), leaf.Maxs());
        for_each_cell(r, s, [&](std::uint32_t c) { r.cell_items[next[c]++] = k; });
    }
}

// project_on takes both of its shortcuts on a static box without rotation wherever the offset
// d of the point has no zero or non-finite component, if on every axis the translation or the
// half extent is not zero: each component of the clamped point is d's, the half extent's or
// its negation (finite: an infinite bound never clamps a finite value), so not zero where the
// translation is, and moves_like_unrotated holds for it.
// A candidate is `open` to the region's groups when live, enabled and in a group they meet.
void build_region_boxes(const PhysicsWorld::Impl& w, InteractionGroups groups, Region& r) {
    r.boxes.clear();
    if (r.n[0] != 0) return;
    for (const std::uint32_t index : r.found) {
        const ColliderRec& c = w.colliders[index];
        Region::Box b;
        b.t = c.local_t;
        b.h = c.shape.half_extents;
        b.generation = c.generation;
        b.parent = c.parent;
        b.open = c.live && c.enabled && groups.test(c.groups);
        const Vec3 t = b.t, h = b.h;
        b.plain = c.shape.kind == ShapeKind::Cuboid && !c.parent.valid() &&
                  without_rotation(c.local_q) && (t.x != 0.0f || h.x != 0.0f) &&
                  (t.y != 0.0f || h.y != 0.0f) && (t.z != 0.0f || h.z != 0.0f);
        r.boxes.push_back(b);
    }
}

struct Run {
    const std::uint32_t* at;
    const std::uint32_t* end;
};

// The positions in `found` listed in the runs, ascending and each once.
void merge_runs(Run* runs, int m, std::vector<std::uint32_t>& out) {
    if (m == 1) {
        out.assign(runs[0].at, runs[0].end);
        return;
    }
    for (;;) {
        std::uint32_t next = std::numeric_limits<std::uint32_t>::max();
        for (int i = 0; i < m; ++i) {
            if (runs[i].at != runs[i].end && *runs[i].at < next) next = *runs[i].at;
        }
        if (next == std::numeric_limits<std::uint32_t>::max()) return;
        for (int i = 0; i < m; ++i) {
            if (runs[i].at != runs[i].end && *runs[i].at == next) ++runs[i].at;
        }
        out.push_back(next);
    }
}

// The positions in `found` of the wide candidates and of those in the cells the box spans,
// ascending and each once, into `out`: a superset of those whose leaf boxes meet the box. False
// when the box spans too many cells.
bool near_positions(const Region& r, Vec3 lo, Vec3 hi, std::vector<std::uint32_t>& out) {
    out.clear();
    const CellSpan s = span_of(r, to_bt(lo), to_bt(hi));
    if (s.count() > kRegionCellsPerQuery) return false;
    Run runs[kRegionCellsPerQuery + 1];
    int m = 0;
    if (!r.wide.empty()) runs[m++] = {r.wide.data(), r.wide.data() + r.wide.size()};
    for_each_cell(r, s, [&](std::uint32_t c) {
        if (r.cell_start[c] != r.cell_start[c + 1]) {
            runs[m++] = {r.cell_items.data() + r.cell_start[c],
                         r.cell_items.data() + r.cell_start[c + 1]};
        }
    });
    if (m > 0) merge_runs(runs, m, out);
    return true;
}

// Calls visit(index) for every candidate of the box, as candidates() lists them; from the live
// region's cells, or its whole list, where the region covers the box. Every path visits the
// same colliders in ascending index order, so ties and first hits keep their answers.
template <typename Visit>
void for_each_candidate(const PhysicsWorld::Impl& w, Vec3 lo, Vec3 hi, InteractionGroups groups,
                        const Visit& visit) {
    const Region& r = w.region;
    if (region_covers(r, lo, hi, groups)) {
        const btDbvtVolume box = btDbvtVolume::FromMM(to_bt(lo), to_bt(hi));
        if (t_region_cells && r.n[0] != 0 && near_positions(r, lo, hi, w.query_scratch)) {
            for (std::uint32_t k : w.query_scratch) {
                if (Intersect(*r.leaves[k], box)) visit(r.found[k]);
            }
            return;
        }
        for (std::size_t k = 0; k < r.found.size(); ++k) {
            if (Intersect(*r.leaves[k], box)) visit(r.found[k]);
        }
        return;
    }
    std::vector<std::uint32_t>& found = w.query_scratch;
    candidates(w, lo, hi, groups, found);
    for (std::uint32_t index : found) visit(index);
}

// The leaf box a candidate was tested on: the grid's copy for a static collider, the tree's
// own for a body.
const btDbvtVolume* leaf_of(const PhysicsWorld::Impl& w, std::uint32_t index) {
    const ColliderRec& c = w.colliders[index];
    if (c.static_obj) return &w.static_grid.leaves[index];
    const auto* proxy = static_cast<const btDbvtProxy*>(c.obj->getBroadphaseHandle());
    return &proxy->leaf->volume;
}

Vec3 vmin(Vec3 a, Vec3 b) {
    return {fmin(a.x, b.x), fmin(a.y, b.y), fmin(a.z, b.z)};
}
Vec3 vmax(Vec3 a, Vec3 b) {
    return {fmax(a.x, b.x), fmax(a.y, b.y), fmax(a.z, b.z)};
}

}  // namespace

std::optional<RayIntersection> PhysicsWorld::cast_ray_collider(ColliderHandle h, Vec3 o, Vec3 d,
                                                               float max_toi,
                                                               Solidity solid) const {
    const Impl& w = *impl_;
    const ColliderRec& c = w.collider(h);
    const Pose pose = w.collider_pose(c);
    const Vec3 lo = pose.to_local(o), ld = pose.dir_to_local(d);
    std::optional<RayIntersection> hit;
    if (c.shape.kind == ShapeKind::Heightfield) {
        const Grid g(*c.shape.heightfield);
        if (g.covers(lo.x, lo.z) && lo.y < g.height(lo.x, lo.z)) {
            if (solid == Solidity::Solid) return RayIntersection{h, 0.0f, {}};
        }
        const btVector3 from = to_bt(o), to = to_bt(o + d * max_toi);
        btCollisionWorld::ClosestRayResultCallback cb(from, to);
        btCollisionWorld::rayTestSingle(btTransform(btQuaternion::getIdentity(), from),
                                        btTransform(btQuaternion::getIdentity(), to), c.obj,
                                        c.obj->getCollisionShape(), c.obj->getWorldTransform(), cb);
        if (!cb.hasHit()) return std::nullopt;
        return RayIntersection{h, cb.m_closestHitFraction * max_toi,
                               from_bt(cb.m_hitNormalWorld).normalized_or_zero()};
    }
    hit = ray_shape_local(c.shape, lo, ld, max_toi, solid);
    if (!hit) return std::nullopt;
    hit->collider = h;
    hit->normal = pose.dir_to_world(hit->normal);
    return hit;
}

namespace {

// project_point_collider for a live collider `c` named by `h`.
PointProjection project_on(const PhysicsWorld::Impl& w, const ColliderRec& c, ColliderHandle h,
                           Vec3 p, Solidity solid) {
    // A static collider's pose is its own (as collider_pose gives it), without the call.
    const Pose pose = c.parent.valid() ? w.collider_pose(c) : Pose{c.local_t, c.local_q};
    const bool unrotated = !c.parent.valid() && without_rotation(pose.q);
    const Vec3 d = p - pose.t;
    const bool skip_in = t_identity_shortcut && unrotated && rotates_onto_itself(d);
    PointProjection r = project_shape_local(c.shape, skip_in ? d : pose.to_local(p), solid);
    r.collider = h;
    if (r.is_inside && solid == Solidity::Solid) {
        r.point = p;
    } else if (t_identity_shortcut && unrotated && moves_like_unrotated(r.point, pose.t)) {
        r.point = r.point + pose.t;
    } else {
        r.point = pose.to_world(r.point);
    }
    return r;
}

// project_on for a plain region box (with the identity shortcut on): its steps for a box with
// both shortcuts taken, so the same bits. False where the offset has a zero or non-finite
// component or the query is hollow from inside; project_on answers those.
bool project_on_plain_box(const Region::Box& b, Vec3 p, Solidity solid, PointProjection& r) {
    const Vec3 d = p - b.t;
    if (!rotates_onto_itself(d)) return false;
    const Vec3 h = b.h;
    if (pm::abs(d.x) <= h.x && pm::abs(d.y) <= h.y && pm::abs(d.z) <= h.z) {
        if (solid != Solidity::Solid) return false;
        r.point = p;
        r.is_inside = true;
        r.distance = 0.0f;
        return true;
    }
    const Vec3 q{clampf(d.x, -h.x, h.x), clampf(d.y, -h.y, h.y), clampf(d.z, -h.z, h.z)};
    r.point = q + b.t;
    r.is_inside = false;
    r.distance = (q - d).length();
    return true;
}

// The projections for_each_candidate's visits would give where the live region, without cells,
// covers the box: its whole list in order, each candidate that passes the filter projected by
// project_on, or directly where it is a plain box. False, and nothing kept, where the region
// does not serve the box this way.
template <typename Keep>
bool project_in_region_boxes(const PhysicsWorld::Impl& w, Vec3 p, Vec3 lo, Vec3 hi,
                             Solidity solid, const QueryFilter& filter, const Keep& keep) {
    const Region& r = w.region;
    // region_covers, written out.
    if (!t_region_boxes || !t_identity_shortcut || r.boxes.empty() || !r.active ||
        !(r.groups == filter.groups && ordered_within(lo, hi, r.lo, r.hi))) {
        return false;
    }
    const btDbvtVolume box = btDbvtVolume::FromMM(to_bt(lo), to_bt(hi));
    for (std::size_t k = 0; k < r.found.size(); ++k) {
        if (!Intersect(*r.leaves[k], box)) continue;
        const Region::Box& b = r.boxes[k];
        const std::uint32_t index = r.found[k];
        const ColliderHandle h{index, b.generation};
        // passes(), with what the region fixed taken from the box.
        if (!b.open || !not_excluded(h, b.parent, filter)) continue;
        PointProjection proj;
        if (b.plain && project_on_plain_box(b, p, solid, proj)) {
            proj.collider = h;
        } else {
            proj = project_on(w, w.colliders[index], h, p, solid);
        }
        keep(proj);
    }
    return true;
}

}  // namespace

PointProjection PhysicsWorld::project_point_collider(ColliderHandle h, Vec3 p,
                                                     Solidity solid) const {
    const Impl& w = *impl_;
    return project_on(w, w.collider(h), h, p, solid);
}

PhysicsWorld::QueryRegion::QueryRegion(const PhysicsWorld& world, Vec3 lo, Vec3 hi,
                                       InteractionGroups groups) {
    const Impl& w = *world.impl_;
    if (w.region.active || !lo.is_finite() || !hi.is_finite()) return;
    if (w.static_grid_stale) build_static_grid(w);
    if (!from_grid(w.static_grid, lo, hi)) return;
    Impl::Region& r = w.region;
    candidates(w, lo, hi, groups, r.found);
    r.leaves.clear();
    for (std::uint32_t index : r.found) r.leaves.push_back(leaf_of(w, index));
    r.lo = lo;
    r.hi = hi;
    build_region_cells(r);
    build_region_boxes(w, groups, r);
    r.groups = groups;
    r.active = true;
    impl_ = &w;
}

void set_region_cells(bool on) {
    t_region_cells = on;
}

void set_identity_shortcut(bool on) {
    t_identity_shortcut = on;
}

void set_exclusion_shortcut(bool on) {
    t_exclusion_shortcut = on;
}

void set_region_boxes(bool on) {
    t_region_boxes = on;
}

PhysicsWorld::QueryRegion::~QueryRegion() {
    if (impl_ != nullptr) impl_->region.active = false;
}

std::uint64_t PhysicsWorld::fixed_query_epoch(std::uint32_t filter) const {
    const Impl& w = *impl_;
    return (body_memberships(w) & filter) != 0 ? 0 : w.collider_set_epoch;
}

std::optional<RayIntersection> PhysicsWorld::cast_ray(Vec3 o, Vec3 d, float max_toi, Solidity solid,
                                                      const QueryFilter& filter) const {
    const Impl& w = *impl_;
    if (!(max_toi >= 0.0f)) return std::nullopt;
    const Vec3 end = o + d * max_toi;
    std::optional<RayIntersection> best;
    for_each_candidate(w, vmin(o, end), vmax(o, end), filter.groups, [&](std::uint32_t index) {
        if (!passes(w, index, filter)) return;
        const ColliderHandle h{index, w.colliders[index].generation};
        const std::optional<RayIntersection> hit = cast_ray_collider(h, o, d, max_toi, solid);
        if (hit && (!best || hit->toi < best->toi)) best = hit;
    });
    return best;
}

bool PhysicsWorld::finds_nothing_in_region(Vec3 p, float max_dist, const QueryFilter& f) const {
    const Impl& w = *impl_;
    const Impl::Region& r = w.region;
    if (!t_exclusion_shortcut || f.exclude_list == nullptr || !r.active) return false;
    // Every box project_point widens to lies within p -/+ max_dist, so inside the region: it
    // visits only the region's candidates whose leaf boxes meet its box, and so meet this
    // larger one. When the filter turns every one of those away, it finds nothing.
    const Vec3 m{max_dist, max_dist, max_dist};
    const Vec3 lo = p - m, hi = p + m;
    if (!(r.groups == f.groups && ordered_within(lo, hi, r.lo, r.hi))) return false;
    const btDbvtVolume box = btDbvtVolume::FromMM(to_bt(lo), to_bt(hi));
    const std::vector<ColliderHandle>& excluded = *f.exclude_list;
    for (std::size_t k = 0; k < r.found.size(); ++k) {
        if (!Intersect(*r.leaves[k], box)) continue;
        const ColliderHandle h{r.found[k], w.colliders[r.found[k]].generation};
        bool listed = false;
        for (const ColliderHandle& e : excluded) listed = listed || e == h;
        if (!listed) return false;
    }
    return true;
}

std::optional<PointProjection> PhysicsWorld::project_point(Vec3 p, float max_dist, Solidity solid,
                                                           const QueryFilter& filter) const {
    const Impl& w = *impl_;
    if (!(max_dist >= 0.0f)) return std::nullopt;
    // Widen the search box until the best answer lies within it: a collider whose bounds miss
    // the box is farther than its half width.
    float reach = fmin(1.0f, max_dist);
    for (;;) {
        const Vec3 r{reach, reach, reach};
        std::optional<PointProjection> best;
        const auto keep = [&](const PointProjection& proj) {
            const float dist = (proj.is_inside && solid == Solidity::Solid) ? 0.0f : proj.distance;
            if (!best || dist < best->distance) {
                best = proj;
                best->distance = dist;
            }
        };
        if (!project_in_region_boxes(w, p, p - r, p + r, solid, filter, keep)) {
            for_each_candidate(w, p - r, p + r, filter.groups, [&](std::uint32_t index) {
                if (!passes(w, index, filter)) return;
                const ColliderRec& c = w.colliders[index];
                keep(project_on(w, c, {index, c.generation}, p, solid));
            });
        }
        if (best && best->distance <= reach) {
            if (best->distance > max_dist) return std::nullopt;
            return best;
        }
        if (reach >= max_dist) {
            if (best && best->distance <= max_dist) return best;
            return std::nullopt;
        }
        reach = fmin(reach * 4.0f, max_dist);
    }
}

}  // namespace veltrock::sim
