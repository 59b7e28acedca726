// Points along a rope's arc and the rising test used by the reach search.
#include <gtest/gtest.h>

#include "sim/rope.h"

namespace veltrock::sim {
namespace {

Rope rope_along(std::vector<Vec3> points) {
    Rope r;
    r.segment = 0.5f;
    for (Vec3 p : points) {
        RopeNode n;
        n.pos = p;
        r.nodes.push_back(n);
    }
    return r;
}

// Straight line from (0, 0, 0) along +x, nodes 0.5 apart.
Rope level_rope(int nodes) {
    std::vector<Vec3> points;
    for (int i = 0; i < nodes; ++i) points.push_back({0.5f * static_cast<float>(i), 0.0f, 0.0f});
    return rope_along(points);
}

TEST(RopePointAt, InterpolatesAndStaysOnTheChain) {
    const Rope r = level_rope(5);  // arc 0 to 2
    EXPECT_EQ(r.arc_length(), 2.0f);
    EXPECT_EQ(r.point_at(0.75f), (Vec3{0.75f, 0.0f, 0.0f}));
    EXPECT_EQ(r.point_at(-3.0f), r.nodes[0].pos);
    // At or past the far end: 0.0001 of a segment short of the last node.
    const Vec3 end = r.point_at(5.0f);
    EXPECT_LT(end.x, 2.0f);
    EXPECT_NEAR(end.x, 2.0f - 0.0001f * 0.5f, 1e-5f);
    EXPECT_EQ(r.point_at(2.0f), end);
}

TEST(RopePointAtDeathTest, ARopeOfOneNodeStops) {
    const Rope r = level_rope(1);
    EXPECT_DEATH(r.point_at(0.0f), "fewer than 2 nodes");
}

TEST(RopeTopAhead, AVerticalRopeRisesAndALevelOneDoesNot) {
    std::vector<Vec3> up;
    for (int i = 0; i <= 20; ++i) up.push_back({0.0f, 10.0f - 0.5f * static_cast<float>(i), 0.0f});
    const Rope hanging = rope_along(up);    // head on top
    EXPECT_TRUE(hanging.top_ahead(8.0f));   // 2 above the ground end
    EXPECT_FALSE(level_rope(30).top_ahead(5.0f));
}

TEST(RopeTopAhead, AShallowSlopeIsNotSteepEnough) {
    // Rising 1 in 2 (about 27 degrees) toward the head.
    std::vector<Vec3> pts;
    for (int i = 0; i <= 40; ++i) {
        const float s = 0.5f * static_cast<float>(i);
        pts.push_back({s * 0.894f, 10.0f - s * 0.447f, 0.0f});
    }
    EXPECT_FALSE(rope_along(pts).top_ahead(15.0f));
}

TEST(RopeTopAhead, ANodeRestingOnATopWinsOverAHigherPoint) {
    // A level rope with a steep bump 1 ahead of arc 5.5 and a higher but shallow one 7 ahead.
    Rope r = level_rope(40);
    r.nodes[13].pos.y = 1.5f;         // arc 6.5
    r.nodes[25].pos.y = 3.0f;         // arc 12.5
    EXPECT_FALSE(r.top_ahead(5.5f));  // the highest point is too far for its height
    r.nodes[13].contact = true;
    r.nodes[13].normal = {0.0f, 1.0f, 0.0f};
    EXPECT_TRUE(r.top_ahead(5.5f));
}

}  // namespace
}  // namespace veltrock::sim
