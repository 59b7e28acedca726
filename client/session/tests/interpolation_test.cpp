// Drawing between ticks: the tick fraction, the position blend and the shortest-arc rotation
// blend (a climber's pose between two snapshots: client/figures/tests/camera_test.cpp).
#include "client/session/interpolation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace veltrock::session {
namespace {

// Past one whole tick the fraction stays at 1: 0.05 is about three ticks of 0.016666668 and still
// gives 1, while -0.01 gives 0.
TEST(TickFraction, ClampedFractionOfOneTick) {
    struct Case {
        float accumulator, alpha;
    };
    const Case cases[] = {{0.0f, 0.0f},
                          {0.016666668f / 2.0f, 0.5f},
                          {0.016666668f, 1.0f},
                          {0.05f, 1.0f},
                          {-0.01f, 0.0f}};
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(tick_fraction(c.accumulator), c.alpha) << c.accumulator;
}

// The absolute value makes q and -q count as one rotation. The min guards acos, which gives NaN if
// rounding lifts the dot product just above 1.
float angle_between(sim::Quat a, sim::Quat b) {
    const float d = std::fabs(a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w);
    return 2.0f * std::acos(std::min(d, 1.0f));
}

sim::Quat about_y(float angle) {
    return {0.0f, std::sin(angle / 2.0f), 0.0f, std::cos(angle / 2.0f)};
}

TEST(SlerpShortest, HalfWayBetweenTwoTurns) {
    const sim::Quat q = slerp_shortest(about_y(0.0f), about_y(1.0f), 0.5f);
    EXPECT_NEAR(angle_between(q, about_y(0.5f)), 0.0f, 1e-3f);
}

TEST(SlerpShortest, NegativeDotTakesTheShortArc) {
    // -q is the same rotation as q: going there must not swing round the long way.
    const sim::Quat from = about_y(0.2f);
    const sim::Quat to = about_y(0.6f);
    // The dot of turns 0.2 and 0.6 is cos(0.2), about 0.98; negating one end makes it -0.98. The
    // short arc still has its middle at 0.4.
    const sim::Quat neg{-to.x, -to.y, -to.z, -to.w};
    const sim::Quat q = slerp_shortest(from, neg, 0.5f);
    EXPECT_NEAR(angle_between(q, about_y(0.4f)), 0.0f, 1e-3f);
}

// Equal ends have an angle of zero, where a blend that divides by the sine of the angle would
// compute 0/0.
TEST(SlerpShortest, EqualRotationsGiveThatRotationWithoutNaN) {
    const sim::Quat r = about_y(0.7f);
    for (float alpha : {0.0f, 0.3f, 1.0f}) {
        const sim::Quat q = slerp_shortest(r, r, alpha);
        EXPECT_FALSE(std::isnan(q.x) || std::isnan(q.y) || std::isnan(q.z) || std::isnan(q.w));
        EXPECT_NEAR(q.y, r.y, 1e-6f);
        EXPECT_NEAR(q.w, r.w, 1e-6f);
    }
}

TEST(Lerp, EndsAreExactAndTheMiddleIsTheWrittenBlend) {
    const sim::Vec3 from{1.0f, -2.0f, 0.1f};
    const sim::Vec3 to{3.0f, 6.0f, 0.7f};
    EXPECT_EQ(lerp(from, to, 0.0f), from);
    EXPECT_EQ(lerp(from, to, 1.0f), to);
    const float a = 0.3f;
    const sim::Vec3 m = lerp(from, to, a);
    // Exact equality holds only if lerp evaluates this same expression, since a rearranged blend
    // may round differently. Here x is 3 * 0.3 + 1 * 0.7, about 1.6.
    EXPECT_EQ(m.x, to.x * a + from.x * (1.0f - a));
    EXPECT_EQ(m.y, to.y * a + from.y * (1.0f - a));
    EXPECT_EQ(m.z, to.z * a + from.z * (1.0f - a));
}

}  // namespace
}  // namespace veltrock::session
