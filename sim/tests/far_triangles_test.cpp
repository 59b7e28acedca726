// Capsules on heightfields with the far triangles left out move exactly as with every triangle
// sent through Bullet, and the segment-triangle distance behind it never overstates.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "sim/pmath.h"
#include "sim/rigid_body.h"
#include "sim/rigid_body_internal.h"

namespace veltrock::sim {
namespace {

// Checks that leaving out far triangles changes nothing in how capsules move. The segment-triangle
// distance is held against cases with known answers and a dense search, and its yes-or-no form
// against the distance itself. Then the same capsules are dropped on a bumpy field twice, first
// with every triangle and then with the cull, and the recorded states are compared bit by bit. The
// cull is a global switch with a running counter, so each run sets the switch, measures the
// counter's change and turns the cull back on at the end.
constexpr float DT = 1.0f / 60.0f;
const Vec3 GRAVITY{0.0f, -25.0f, 0.0f};

// ---- The distance ----

struct DistanceCase {
    const char* name;
    double p0[3], p1[3];
    double want;
};

// A right triangle in the plane y = 0 with its corner at the origin, legs of 2 along x and z, and
// the long edge on x + z = 2.
const double kTri[3][3] = {{0, 0, 0}, {2, 0, 0}, {0, 0, 2}};

// Triangles and segments with coordinates in [-2, 2), the same sequence for the same seed.
struct RandomShapes {
    std::uint64_t seed;
    double next() {
        // The multiplication wraps modulo 2^64 by design. The top 53 bits are kept, as the low
        // bits of such a generator are the least random; divided by 2^53 they give [0, 1), then
        // [-2, 2). A shifted value of 2^52 gives 0.5 and so 0.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(seed >> 11) / 9007199254740992.0 * 4.0 - 2.0;
    }
    // Takes 15 numbers, the triangle first and then the two ends in turn. Changing this order
    // changes the shapes a seed produces.
    void fill(double tri[3][3], double p0[3], double p1[3]) {
        for (int k = 0; k < 3; ++k) {
            for (int i = 0; i < 3; ++i) tri[k][i] = next();
        }
        for (int i = 0; i < 3; ++i) {
            p0[i] = next();
            p1[i] = next();
        }
    }
};

TEST(SegmentTriangleDistance, KnownCases) {
    const double s = std::sqrt(0.5);
    // The expected values follow from kTri. Beside the long edge, the end (2, 0, 2) is nearest to
    // (1, 0, 1), which gives the square root of 2; beside the plane, the segment crosses y = 0 at
    // (3, 0, 0), 1 away from the vertex (2, 0, 0).
    const DistanceCase cases[] = {
        {"standing above the inside", {0.5, 0.3, 0.5}, {0.5, 2.0, 0.5}, 0.3},
        {"hanging below the inside", {0.5, -0.7, 0.5}, {0.5, -2.0, 0.5}, 0.7},
        {"through the inside", {0.5, -1.0, 0.5}, {0.6, 1.0, 0.4}, 0.0},
        {"through the plane beside it", {3.0, -1.0, 0.0}, {3.0, 1.0, 0.0}, 1.0},
        {"lying flat above, crossing an edge", {-1.0, 0.25, 0.5}, {1.0, 0.25, 0.5}, 0.25},
        {"beside the long edge, level", {2.0, 0.0, 2.0}, {3.0, 0.0, 3.0}, std::sqrt(2.0)},
        {"across a corner, level", {-1.0, 0.0, 0.0}, {0.0, 0.0, -1.0}, s},
        {"upright beside a corner",
         {-0.3, 0.4, -0.4},
         {-0.3, 3.0, -0.4},
         std::sqrt(0.09 + 0.16 + 0.16)},
        {"parallel to an edge, off it", {0.5, 0.0, -0.5}, {1.5, 0.0, -0.5}, 0.5},
        {"touching a vertex", {2.0, 0.0, 0.0}, {2.0, 1.0, 0.0}, 0.0},
    };
    for (const DistanceCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(segment_triangle_distance(c.p0, c.p1, kTri), c.want, 1e-12);
        // Either end first gives the same.
        EXPECT_NEAR(segment_triangle_distance(c.p1, c.p0, kTri), c.want, 1e-12);
    }
}

TEST(SegmentTriangleDistance, NoPromiseForDegenerateOrNonFiniteInput) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double flat[3][3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const double nan_tri[3][3] = {{0, 0, 0}, {nan, 0, 0}, {0, 0, 2}};
    const double a[3] = {0.5, 1.0, 0.5}, b[3] = {0.5, 2.0, 0.5};
    const double n[3] = {nan, 1.0, 0.5}, i[3] = {inf, 1.0, 0.5};
    // A negative result means no distance is promised. It can never exceed a bound of zero or
    // more, so such a triangle is not taken for a far one.
    EXPECT_LT(segment_triangle_distance(a, b, flat), 0.0);
    EXPECT_LT(segment_triangle_distance(a, b, nan_tri), 0.0);
    EXPECT_LT(segment_triangle_distance(a, a, kTri), 0.0);  // a point, not a segment
    // Written as "not above zero" because the result may be NaN here, and a comparison with NaN is
    // false.
    EXPECT_FALSE(segment_triangle_distance(n, b, kTri) > 0.0);
    EXPECT_FALSE(segment_triangle_distance(i, b, kTri) > 0.0);
}

// Against a dense search over both shapes: never above the closest pair found (that would let a
// touching triangle be left out), and no further below it than the search's spacing allows.
TEST(SegmentTriangleDistance, NeverAboveASearchOverBothShapes) {
    RandomShapes shapes{0x9e3779b97f4a7c15ull};
    constexpr int kSteps = 60;
    for (int trial = 0; trial < 200; ++trial) {
        double tri[3][3], p0[3], p1[3];
        shapes.fill(tri, p0, p1);
        const double d = segment_triangle_distance(p0, p1, tri);
        // No distance is promised for this shape, so there is nothing to compare.
        if (d < 0.0) continue;
        double best = std::numeric_limits<double>::infinity();
        double longest = 0.0;
        for (int k = 0; k < 3; ++k) {
            double e = 0.0;
            for (int i = 0; i < 3; ++i)
                e += (tri[(k + 1) % 3][i] - tri[k][i]) * (tri[(k + 1) % 3][i] - tri[k][i]);
            // The longest edge and the segment's length set how coarse the search below is.
            longest = std::max(longest, std::sqrt(e));
        }
        double seg = 0.0;
        for (int i = 0; i < 3; ++i) seg += (p1[i] - p0[i]) * (p1[i] - p0[i]);
        for (int a = 0; a <= kSteps; ++a) {
            // Keeping a + b within kSteps keeps u + v at most 1, so the point stays inside the
            // triangle. That makes 1891 points, each tried against 61 points of the segment.
            for (int b = 0; a + b <= kSteps; ++b) {
                const double u = a / double(kSteps), v = b / double(kSteps);
                double q[3];
                for (int i = 0; i < 3; ++i) {
                    q[i] = tri[0][i] + u * (tri[1][i] - tri[0][i]) + v * (tri[2][i] - tri[0][i]);
                }
                for (int t = 0; t <= kSteps; ++t) {
                    double g = 0.0;
                    for (int i = 0; i < 3; ++i) {
                        const double p = p0[i] + (p1[i] - p0[i]) * (t / double(kSteps));
                        g += (p - q[i]) * (p - q[i]);
                    }
                    best = std::min(best, std::sqrt(g));
                }
            }
        }
        SCOPED_TRACE(trial);
        // The search only measures real pairs of points, so the true distance cannot be above its
        // best; the small margin is for rounding.
        EXPECT_LE(d, best + 1e-12);
        // The closest points lie within one search step of a sampled pair. With a longest edge of
        // 3 and a segment of 2.4 the search may be too high by up to 5.4 / 60 = 0.09.
        EXPECT_GE(d, best - (longest + std::sqrt(seg)) / kSteps);
    }
}

// The cull's test, which may stop before the whole distance, against the distance itself: the same
// answer for every bound, at the distance, a hair on either side, far off, and for input with
// NaN or infinity at either end (where the minimum keeps or skips a NaN by its position).
TEST(SegmentTriangleBeyond, AnswersAsTheDistanceDoesBitForBit) {
    RandomShapes shapes{0x2545f4914f6cdd1dull};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    int compared = 0;
    auto check = [&](const double p0[3], const double p1[3], const double tri[3][3]) {
        const double d = segment_triangle_distance(p0, p1, tri);
        // The bounds sit around the distance because the comparison is strict: at d the answer is
        // no, one representable step below it yes, one step above it no. A NaN bound must always
        // give no.
        const double bounds[] = {d,   std::nextafter(d, -inf), std::nextafter(d, inf),
                                 0.5 * d, 2.0 * d + 0.1,       0.0,
                                 -1.0, inf,                    nan};
        for (double b : bounds) {
            EXPECT_EQ(segment_triangle_beyond(p0, p1, tri, b), d > b)
                << "distance " << d << " bound " << b << " segment " << p0[0] << "," << p0[1]
                << "," << p0[2] << " .. " << p1[0] << "," << p1[1] << "," << p1[2];
            ++compared;
        }
    };
    for (int trial = 0; trial < 2000; ++trial) {
        double tri[3][3], p0[3], p1[3];
        shapes.fill(tri, p0, p1);
        check(p0, p1, tri);
        check(p1, p0, tri);
        // One coordinate of one end not finite.
        double q[3] = {p1[0], p1[1], p1[2]};
        // The coordinate cycles with period 3 and the value with period 2, so six trials in a row
        // put both infinity and NaN in each coordinate.
        q[trial % 3] = trial % 2 == 0 ? inf : nan;
        check(p0, q, tri);
        check(q, p0, tri);
    }
    const double flat[3][3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const double a[3] = {0.5, 1.0, 0.5};
    // The two degenerate inputs: a segment of no length, then a triangle whose corners lie on one
    // line.
    check(a, a, kTri);
    check(a, kTri[1], flat);
    // 2000 trials with 4 calls of 9 bounds each, plus the two calls above; the count shows that no
    // comparison was skipped.
    EXPECT_EQ(compared, 2000 * 4 * 9 + 2 * 9);
}

// ---- Capsules on a field, with and without the cull ----

std::shared_ptr<HeightfieldData> bumpy_field() {
    auto f = std::make_shared<HeightfieldData>();
    f->rows = f->cols = 81;
    f->scale = {40.0f, 1.0f, 40.0f};
    f->heights.resize(81 * 81);
    for (std::size_t k = 0; k < f->heights.size(); ++k) {
        const float x = static_cast<float>(k % 81), z = static_cast<float>(k / 81);
        // Smooth waves of height 1.5 plus a step of up to about 0.17 that varies from sample to
        // sample, so neighbouring triangles meet at uneven angles.
        f->heights[k] = 1.5f * pm::sin(0.21f * x) * pm::cos(0.17f * z) +
                        0.2f * static_cast<float>((k * 2654435761u) % 7) / 7.0f;
    }
    return f;
}

struct Drop {
    const char* name;
    Vec3 at;
    Quat q;
    Vec3 linvel, angvel;
    bool on_com;  // the capsule's centre is the body's (no compound shape in Bullet)
};

struct Trace {
    std::vector<std::uint32_t> bits;
    std::uint64_t culled = 0;
    float lowest = 1e9f;
};

void push(Trace& t, Vec3 v) {
    // Stored as bits so that even 0 against -0 shows up as a difference.
    for (float f : {v.x, v.y, v.z}) t.bits.push_back(std::bit_cast<std::uint32_t>(f));
}

// Every capsule of the table on one field placed off the world's origin, 150 ticks.
Trace run(const std::vector<Drop>& drops, bool cull) {
    set_far_triangle_cull(cull);
    // The counter runs on across worlds, so only its growth during this run is reported.
    const std::uint64_t culled_before = far_triangles_culled();
    Trace t;
    {
        PhysicsWorld w(GRAVITY);
        ColliderDesc fd;
        fd.shape = Shape::heightfield_of(bumpy_field());
        fd.translation = {310.0f, -2.0f, -180.0f};
        fd.rotation = Quat::from_axis_angle({0.0f, 1.0f, 0.0f}, 0.4f);
        fd.smooth_internal_edges = true;
        w.insert_collider(fd);
        std::vector<BodyHandle> bodies;
        for (const Drop& d : drops) {
            BodyDesc b;
            // Only x and z follow the field's offset; the drop's y is already a height in the
            // world.
            b.translation = d.at + Vec3{310.0f, 0.0f, -180.0f};
            b.rotation = d.q;
            b.linvel = d.linvel;
            b.angvel = d.angvel;
            const BodyHandle body = w.insert_body(b);
            ColliderDesc c;
            c.shape = Shape::capsule_y(0.475f, 0.5f);
            if (!d.on_com) {
                // 0.975 is 0.475 + 0.5, which puts the capsule's lowest point at the body's
                // origin.
                c.translation = {0.0f, 0.975f, 0.0f};
                c.mass_properties =
                    MassProperties{{0.0f, -0.125f, 0.0f}, 1.0f, {8.333334f, 11.11111f, 8.333334f}};
            }
            w.insert_collider_with_parent(c, body);
            bodies.push_back(body);
        }
        for (int i = 0; i < 150; ++i) {
            w.step(GRAVITY, DT);
            for (BodyHandle b : bodies) {
                // Ten numbers per capsule and tick: position 3, rotation 4, velocity 3. The
                // comparison in the test below relies on this count and order.
                push(t, w.translation(b));
                const Quat q = w.rotation(b);
                push(t, {q.x, q.y, q.z});
                t.bits.push_back(std::bit_cast<std::uint32_t>(q.w));
                push(t, w.linvel(b));
                t.lowest = std::min(t.lowest, w.translation(b).y);
            }
        }
    }
    t.culled = far_triangles_culled() - culled_before;
    // Leaves the global switch on for whatever runs next in the same process.
    set_far_triangle_cull(true);
    return t;
}

TEST(FarTriangles, CapsulesMoveAsWithEveryTriangle) {
    const Quat tilt = Quat::from_axis_angle({0.6f, 0.0f, 0.8f}, 0.9f);
    const Quat lying = Quat::from_axis_angle({1.0f, 0.0f, 0.0f}, 1.5707964f);
    const std::vector<Drop> drops = {
        {"standing", {-8.0f, 3.0f, -6.0f}, {}, {}, {}, false},
        {"sliding fast", {-3.0f, 2.5f, 4.0f}, {}, {9.0f, 0.0f, -3.0f}, {}, false},
        {"tilted, spinning",
         {4.0f, 3.5f, -2.0f},
         tilt,
         {1.0f, -4.0f, 0.5f},
         {3.0f, 5.0f, -2.0f},
         false},
        {"lying, rolling", {9.0f, 3.0f, 7.0f}, lying, {0.0f, 0.0f, 4.0f}, {6.0f, 0.0f, 0.0f}, true},
        {"dropped from high", {0.0f, 12.0f, 0.0f}, tilt, {}, {0.0f, 2.0f, 0.0f}, true},
        {"upside down",
         {-12.0f, 3.0f, 10.0f},
         Quat::from_axis_angle({0.0f, 0.0f, 1.0f}, 3.1f),
         {2.0f, 0.0f, 2.0f},
         {},
         false},
    };
    const Trace every = run(drops, false);
    const Trace culled = run(drops, true);
    // The reference run must not have left out a single triangle, or the comparison would prove
    // nothing.
    EXPECT_EQ(every.culled, 0u);
    EXPECT_GT(culled.culled, 1000u);  // the path is taken
    // The field's heights go down to -1.5 and it is placed at -2, so the ground reaches about
    // -3.5. A capsule that fell through would drop far below -6 in 150 ticks.
    EXPECT_GT(culled.lowest, -6.0f);  // and the capsules rest on the field
    ASSERT_EQ(every.bits.size(), culled.bits.size());
    const std::size_t per_tick = drops.size() * 10;
    for (std::size_t i = 0; i < every.bits.size(); ++i) {
        // The index is turned back into a tick, counted from 0, and a capsule. With six drops a
        // tick has 60 numbers, so 137 is tick 2, and 17 / 10 gives drop 1, "sliding fast".
        ASSERT_EQ(every.bits[i], culled.bits[i])
            << "tick " << i / per_tick << ", capsule " << drops[(i % per_tick) / 10].name;
    }
}

}  // namespace
}  // namespace veltrock::sim
