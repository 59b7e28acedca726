// Capsule contacts against a heightfield without the triangles that cannot give a point.
//
// Bullet runs GJK for every triangle under a capsule's box. A triangle adds a contact point only
// when GJK's distance, |v| - (capsule margin + triangle margin), is at most the manifold's
// breaking threshold (btManifoldResult::addContactPoint drops deeper ones); |v| is the length of
// a point of the hull of Minkowski points GJK found, never shorter than the true distance between
// the capsule's segment and the triangle by more than the rounding of float coordinates. A
// triangle whose true distance exceeds margins + threshold by a wide allowance for that rounding
// is left out before Bullet sees it. Nothing else of a triangle's pass outlives it: the pair
// algorithm goes back to the pool it came from (the free list as it was), the GJK detector and
// simplex are locals, the result's shape ids are set afresh for the next triangle and read only
// for points that are added, and the contact hook runs only for added points.
#include <BulletCollision/CollisionDispatch/btConvexConcaveCollisionAlgorithm.h>
#include <LinearMath/btAabbUtil2.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "sim/rigid_body_internal.h"

namespace veltrock::sim {

namespace {

struct D3 {
    double x, y, z;
};
D3 operator-(D3 a, D3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
D3 operator+(D3 a, D3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
D3 operator*(D3 a, double s) {
    return {a.x * s, a.y * s, a.z * s};
}
double dot(D3 a, D3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
D3 cross(D3 a, D3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Squared distance from p to the triangle abc (not degenerate).
double point_triangle_sq(D3 p, D3 a, D3 b, D3 c) {
    const D3 ab = b - a, ac = c - a, ap = p - a;
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0.0 && d2 <= 0.0) return dot(ap, ap);
    const D3 bp = p - b;
    const double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0.0 && d4 <= d3) return dot(bp, bp);
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) {
        const D3 q = a + ab * (d1 / (d1 - d3));
        return dot(p - q, p - q);
    }
    const D3 cp = p - c;
    const double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0.0 && d5 <= d6) return dot(cp, cp);
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) {
        const D3 q = a + ac * (d2 / (d2 - d6));
        return dot(p - q, p - q);
    }
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) {
        const D3 q = b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
        return dot(p - q, p - q);
    }
    const double denom = 1.0 / (va + vb + vc);
    const D3 q = a + ab * (vb * denom) + ac * (vc * denom);
    return dot(p - q, p - q);
}

// Squared distance between the segments p0p1 and q0q1 (both of positive length).
double segment_segment_sq(D3 p0, D3 p1, D3 q0, D3 q1) {
    const D3 d1 = p1 - p0, d2 = q1 - q0, r = p0 - q0;
    const double a = dot(d1, d1), e = dot(d2, d2), f = dot(d2, r);
    const double c = dot(d1, r), b = dot(d1, d2);
    const double denom = a * e - b * b;
    double s = denom > 0.0 ? std::clamp((b * f - c * e) / denom, 0.0, 1.0) : 0.0;
    double t = (b * s + f) / e;
    if (t < 0.0) {
        t = 0.0;
        s = std::clamp(-c / a, 0.0, 1.0);
    } else if (t > 1.0) {
        t = 1.0;
        s = std::clamp((b - c) / a, 0.0, 1.0);
    }
    const D3 gap = (p0 + d1 * s) - (q0 + d2 * t);
    return dot(gap, gap);
}

// The distance between the segment and the triangle, or -1 when either is degenerate or not
// finite. With kMayStop it may return early: the first candidate distance that is a number and
// not above `stop`. The whole computation's result is then not above `stop` either: the minimum
// keeps its first entry when that is NaN (the square root of NaN is above nothing) and otherwise
// ends at or below every number it meets. Which candidate is looked at first does not matter for
// that, so the segment's second end (a standing capsule's foot) comes first; the minimum is taken
// in the written order.
template <bool kMayStop>
double distance_or_first_within(const double p0[3], const double p1[3], const double tri[3][3],
                                double stop) {
    const D3 s0{p0[0], p0[1], p0[2]}, s1{p1[0], p1[1], p1[2]};
    const D3 a{tri[0][0], tri[0][1], tri[0][2]}, b{tri[1][0], tri[1][1], tri[1][2]},
        c{tri[2][0], tri[2][1], tri[2][2]};
    const D3 n = cross(b - a, c - a);
    const double n2 = dot(n, n);
    const double scale = std::max({dot(b - a, b - a), dot(c - a, c - a), dot(c - b, c - b)});
    const D3 seg = s1 - s0;
    // Degenerate or non-finite input: no promise (the comparison with any bound fails).
    if (!(n2 > 1e-12 * scale * scale) || !(dot(seg, seg) > 0.0)) return -1.0;
    const auto within = [stop](double sq) {
        return kMayStop && sq == sq && !(std::sqrt(sq) > stop);
    };
    double sq[5];
    sq[1] = point_triangle_sq(s1, a, b, c);
    if (within(sq[1])) return std::sqrt(sq[1]);
    sq[0] = point_triangle_sq(s0, a, b, c);
    if (within(sq[0])) return std::sqrt(sq[0]);
    sq[2] = segment_segment_sq(s0, s1, a, b);
    if (within(sq[2])) return std::sqrt(sq[2]);
    sq[3] = segment_segment_sq(s0, s1, b, c);
    if (within(sq[3])) return std::sqrt(sq[3]);
    sq[4] = segment_segment_sq(s0, s1, c, a);
    double best = std::min({sq[0], sq[1], sq[2], sq[3], sq[4]});
    // A segment through the triangle's plane: its crossing point may lie inside.
    const double h0 = dot(n, s0 - a), h1 = dot(n, s1 - a);
    if ((h0 <= 0.0 && h1 >= 0.0) || (h0 >= 0.0 && h1 <= 0.0)) {
        if (h0 != h1)
            best = std::min(best, point_triangle_sq(s0 + seg * (h0 / (h0 - h1)), a, b, c));
    }
    return std::sqrt(best);
}

}  // namespace

double segment_triangle_distance(const double p0[3], const double p1[3], const double tri[3][3]) {
    return distance_or_first_within<false>(p0, p1, tri, 0.0);
}

bool segment_triangle_beyond(const double p0[3], const double p1[3], const double tri[3][3],
                             double bound) {
    return distance_or_first_within<true>(p0, p1, tri, bound) > bound;
}

namespace {

std::atomic<bool> g_cull_enabled{true};
thread_local std::uint64_t t_culled = 0;

// What a capsule's pass over one field needs to leave triangles out, in Bullet's world frame.
struct CapsuleOverField {
    const FarTriangleField* field;
    double basis[3][3];  // the field's, as Bullet holds it
    double origin[3];
    double seg0[3], seg1[3];  // the capsule's core segment
    double reach;             // margins + breaking threshold
    double scale;             // largest coordinate of the capsule and the field's origin
};

thread_local const CapsuleOverField* t_active = nullptr;

void to_world(const CapsuleOverField& c, const btVector3& v, double out[3]) {
    const double x = v.x(), y = v.y(), z = v.z();
    for (int i = 0; i < 3; ++i) {
        out[i] = c.basis[i][0] * x + c.basis[i][1] * y + c.basis[i][2] * z + c.origin[i];
    }
}

// True only when the triangle (field frame) provably gives no contact point.
bool too_far(const CapsuleOverField& c, const btVector3* tri) {
    double w[3][3];
    double scale = c.scale;
    for (int k = 0; k < 3; ++k) {
        to_world(c, tri[k], w[k]);
        for (int i = 0; i < 3; ++i) scale = std::max(scale, std::fabs(w[k][i]));
    }
    // GJK's float coordinates round by ~6e-8 of their size per operation; 1e-5 of the size is
    // over a hundred operations' worth, and 0.01 more covers the smallest scenes.
    const double allowance = 0.01 + 1e-5 * scale;
    const double far = c.reach + allowance;
    // The gap between the two bounding boxes first: never more than the distance, and cheap.
    double gap_sq = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double lo = std::min({w[0][i], w[1][i], w[2][i]});
        const double hi = std::max({w[0][i], w[1][i], w[2][i]});
        const double gap = std::max(
            {0.0, lo - std::max(c.seg0[i], c.seg1[i]), std::min(c.seg0[i], c.seg1[i]) - hi});
        gap_sq += gap * gap;
    }
    if (gap_sq > far * far) return true;
    return segment_triangle_beyond(c.seg0, c.seg1, w, far);
}

struct CullingCallback : btTriangleCallback {
    const CapsuleOverField& cull;
    btTriangleCallback& inner;
    const btVector3& aabb_min;
    const btVector3& aabb_max;
    CullingCallback(const CapsuleOverField& c, btTriangleCallback& i, const btVector3& lo,
                    const btVector3& hi)
        : cull(c), inner(i), aabb_min(lo), aabb_max(hi) {}

    void processTriangle(btVector3* tri, int part, int index) override {
        // Bullet's own first test, so that boxes it rejects cost no distance.
        if (!TestTriangleAgainstAabb2(tri, aabb_min, aabb_max)) return;
        if (too_far(cull, tri)) {
            ++t_culled;
            return;
        }
        t_active = nullptr;  // whatever the triangle's pass asks of a field is not culled
        inner.processTriangle(tri, part, index);
        t_active = &cull;
    }
};

// Bullet's convex-concave algorithm, told which capsule its triangles are for.
class CapsuleFieldAlgorithm : public btConvexConcaveCollisionAlgorithm {
  public:
    using btConvexConcaveCollisionAlgorithm::btConvexConcaveCollisionAlgorithm;

    void processCollision(const btCollisionObjectWrapper* w0, const btCollisionObjectWrapper* w1,
                          const btDispatcherInfo& info, btManifoldResult* out) override {
        const bool capsule_first =
            w0->getCollisionShape()->getShapeType() == CAPSULE_SHAPE_PROXYTYPE;
        const btCollisionObjectWrapper* cw = capsule_first ? w0 : w1;
        const btCollisionObjectWrapper* fw = capsule_first ? w1 : w0;
        const auto* field = dynamic_cast<const FarTriangleField*>(fw->getCollisionShape());
        btPersistentManifold* manifold = nullptr;
        if (field != nullptr && out->m_closestPointDistanceThreshold <= 0.0f) {
            // On the stack: nothing of Bullet's allocator for a look at the one manifold.
            btPersistentManifold* slots[4];
            btManifoldArray manifolds;
            manifolds.initializeFromBuffer(slots, 0, 4);
            getAllContactManifolds(manifolds);
            if (manifolds.size() == 1) manifold = manifolds[0];
        }
        if (manifold == nullptr ||
            cw->getCollisionShape()->getShapeType() != CAPSULE_SHAPE_PROXYTYPE) {
            btConvexConcaveCollisionAlgorithm::processCollision(w0, w1, info, out);
            return;
        }
        CapsuleOverField c{};
        c.field = field;
        const btTransform& ft = fw->getWorldTransform();
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) c.basis[i][j] = ft.getBasis()[i][j];
            c.origin[i] = ft.getOrigin()[i];
        }
        const auto* capsule = static_cast<const btCapsuleShape*>(cw->getCollisionShape());
        const btTransform& ct = cw->getWorldTransform();
        const int up = capsule->getUpAxis();
        const double h = capsule->getHalfHeight();
        c.scale = 0.0;
        for (int i = 0; i < 3; ++i) {
            const double o = ct.getOrigin()[i], axis = ct.getBasis()[i][up];
            c.seg0[i] = o + axis * h;
            c.seg1[i] = o - axis * h;
            c.scale = std::max({c.scale, std::fabs(o), std::fabs(c.origin[i]), std::fabs(c.seg0[i]),
                                std::fabs(c.seg1[i])});
        }
        c.reach = static_cast<double>(capsule->getMargin()) + field->getMargin() +
                  manifold->getContactBreakingThreshold();
        const CapsuleOverField* outer = t_active;
        t_active = &c;
        btConvexConcaveCollisionAlgorithm::processCollision(w0, w1, info, out);
        t_active = outer;
    }

    struct CreateFunc : btCollisionAlgorithmCreateFunc {
        bool swapped;
        explicit CreateFunc(bool s) : swapped(s) {}
        btCollisionAlgorithm* CreateCollisionAlgorithm(
            btCollisionAlgorithmConstructionInfo& ci, const btCollisionObjectWrapper* w0,
            const btCollisionObjectWrapper* w1) override {
            // The same pool block Bullet's own algorithm takes.
            void* mem = ci.m_dispatcher1->allocateCollisionAlgorithm(
                sizeof(btConvexConcaveCollisionAlgorithm));
            return new (mem) CapsuleFieldAlgorithm(ci, w0, w1, swapped);
        }
    };
};
static_assert(sizeof(CapsuleFieldAlgorithm) == sizeof(btConvexConcaveCollisionAlgorithm));

}  // namespace

void FarTriangleField::processAllTriangles(btTriangleCallback* callback, const btVector3& aabb_min,
                                           const btVector3& aabb_max) const {
    const CapsuleOverField* c = t_active;
    if (c == nullptr || c->field != this) {
        btHeightfieldTerrainShape::processAllTriangles(callback, aabb_min, aabb_max);
        return;
    }
    CullingCallback culling(*c, *callback, aabb_min, aabb_max);
    btHeightfieldTerrainShape::processAllTriangles(&culling, aabb_min, aabb_max);
}

void register_far_triangle_cull(btCollisionDispatcher& dispatcher) {
    if (!g_cull_enabled.load(std::memory_order_relaxed)) return;
    static CapsuleFieldAlgorithm::CreateFunc direct(false), swapped(true);
    dispatcher.registerCollisionCreateFunc(CAPSULE_SHAPE_PROXYTYPE, TERRAIN_SHAPE_PROXYTYPE,
                                           &direct);
    dispatcher.registerCollisionCreateFunc(TERRAIN_SHAPE_PROXYTYPE, CAPSULE_SHAPE_PROXYTYPE,
                                           &swapped);
}

void set_far_triangle_cull(bool on) {
    g_cull_enabled.store(on, std::memory_order_relaxed);
}

std::uint64_t far_triangles_culled() {
    return t_culled;
}

}  // namespace veltrock::sim
