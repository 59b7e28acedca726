// Frustum culling, cascade bounds and fitting, visibility ranges.
#include "engine/frustum.h"

#include <gtest/gtest.h>

#include <glm/ext/matrix_clip_space.hpp>
#include <glm/ext/matrix_transform.hpp>
#include <glm/geometric.hpp>
#include <glm/matrix.hpp>
#include <vector>

#include "engine/render_types.h"

namespace veltrock::engine {
namespace {

TEST(Frustum, BoxesInsideOutsideAndStraddling) {
    // The eye stands at z = 10 and looks along -z, so the far plane, 100 away, lies at z = -90.
    glm::mat4 view = glm::lookAtRH(glm::vec3(0, 0, 10), glm::vec3(0), glm::vec3(0, 1, 0));
    Frustum f = Frustum::from_clip(
        glm::perspectiveRH_ZO(glm::radians(60.0f), 16.0f / 9.0f, 0.1f, 100.0f) * view);
    EXPECT_TRUE(f.intersects({{0, 0, 0}, {1, 1, 1}}));
    EXPECT_FALSE(f.intersects({{0, 0, 20}, {1, 1, 1}})) << "behind the camera";
    EXPECT_FALSE(f.intersects({{0, 0, -200}, {1, 1, 1}})) << "beyond the far plane";
    EXPECT_FALSE(f.intersects({{50, 0, 0}, {1, 1, 1}})) << "off to the side";
    // The box spans z from 9.5 to 11.5 with the eye inside it, so it crosses the near plane at z =
    // 9.9 and has to count as visible.
    EXPECT_TRUE(f.intersects({{0, 0, 10.5f}, {1, 1, 1}})) << "around the camera";
    EXPECT_TRUE(f.contains({0, 0, 0}));
    EXPECT_FALSE(f.contains({0, 0, 11}));
}

TEST(Cascades, BoundsOfThreeCascadesTo220) {
    // Bounds grow by a constant factor from the first, 30, to the last, 220: the factor is
    // sqrt(220 / 30), about 2.708, and 30 * 2.708 gives 81.24. With a single cascade the maximum
    // distance wins and the first bound of 5 is not used.
    CascadeShadowConfig c = CascadeShadowConfig::build(3, 0.3f, 220.0f, 30.0f, 0.2f);
    ASSERT_EQ(c.bounds.size(), 3u);
    EXPECT_FLOAT_EQ(c.bounds[0], 30.0f);
    EXPECT_NEAR(c.bounds[1], 81.24f, 0.01f);
    EXPECT_NEAR(c.bounds[2], 220.0f, 1e-3f);
    EXPECT_FLOAT_EQ(c.minimum_distance, 0.3f);
    EXPECT_EQ(CascadeShadowConfig::build(1, 0.1f, 50.0f, 5.0f, 0.2f).bounds,
              std::vector<float>{50.0f});
}

TEST(Cascades, FitCoversTheViewSlice) {
    glm::mat4 world_from_view =
        glm::inverse(glm::lookAtRH(glm::vec3(3, 5, 10), glm::vec3(0), glm::vec3(0, 1, 0)));
    glm::vec3 L = glm::normalize(glm::vec3(1, 2, 0.7f));
    float fov = glm::radians(60.0f), aspect = 16.0f / 9.0f;
    CascadeFit fit = fit_cascade(world_from_view, fov, aspect, 0.3f, 30.0f, L, 2048);
    glm::mat4 clip = fit.clip_from_world(fit.receiver_max_z);
    // Every point of the slice lands inside the cascade's clip volume.
    for (float d : {0.3f, 15.0f, 30.0f})
        for (float sx : {-1.0f, 1.0f})
            for (float sy : {-1.0f, 1.0f}) {
                // Half height and half width of the view at depth d; at d = 30 they are about 17.3
                // and 30.8. The signs sx and sy then pick the four corners, and the view looks
                // along -z.
                float hy = d * std::tan(fov / 2), hx = hy * aspect;
                glm::vec4 w = world_from_view * glm::vec4(sx * hx, sy * hy, -d, 1);
                glm::vec4 c = clip * w;
                EXPECT_LE(std::abs(c.x / c.w), 1.0f + 1e-4f);
                EXPECT_LE(std::abs(c.y / c.w), 1.0f + 1e-4f);
                EXPECT_GE(c.z / c.w, -1e-4f);
                EXPECT_LE(c.z / c.w, 1.0f + 1e-4f);
            }
    EXPECT_NEAR(fit.texel_size, (fit.max_xy.x - fit.min_xy.x) / 2048.0f, 1e-6f);
    // A point towards the light from the slice is nearer to the light (smaller depth).
    glm::vec4 c0 = clip * glm::vec4(0, 0, 0, 1), c1 = clip * glm::vec4(L * 2.0f, 1);
    EXPECT_LT(c1.z, c0.z);
}

TEST(Cascades, TexelSnappingKeepsTheGridStillUnderSmallMoves) {
    glm::vec3 L = glm::normalize(glm::vec3(1, 2, 0.7f));
    auto fit_at = [&](glm::vec3 eye) {
        glm::mat4 w =
            glm::inverse(glm::lookAtRH(eye, eye + glm::vec3(0, -0.3f, -1), glm::vec3(0, 1, 0)));
        return fit_cascade(w, 1.0f, 1.5f, 0.3f, 30.0f, L, 1024);
    };
    CascadeFit a = fit_at({0, 5, 0}), b = fit_at({0.013f, 5, 0.007f});
    float t = a.texel_size;
    // The shift below is measured in texels, which makes sense only while both fits have the same
    // texel size, so the test stops here if they differ.
    ASSERT_FLOAT_EQ(t, b.texel_size);
    // Without snapping, the offset would follow the camera by fractions of a texel and shadow
    // edges would shimmer. The tolerance covers float rounding.
    float shift = (b.min_xy.x - a.min_xy.x) / t;
    EXPECT_NEAR(shift, std::round(shift), 1e-2f) << "offsets move in whole texels";
}

// A camera at (0, 2, 0) looking along -z, the sun from (1, 2, 0.7), the view slice from 0 to 30.
struct CasterScene {
    // Later initializers use members above them: fit needs the view, fov, aspect and L, receivers
    // needs fit, and reach needs its texel size. The declaration order must therefore be kept.
    glm::mat4 world_from_view =
        glm::inverse(glm::lookAtRH(glm::vec3(0, 2, 0), glm::vec3(0, 2, -1), glm::vec3(0, 1, 0)));
    float fov = glm::radians(45.0f), aspect = 16.0f / 9.0f;
    glm::vec3 L = glm::normalize(glm::vec3(1, 2, 0.7f));
    CascadeFit fit = fit_cascade(world_from_view, fov, aspect, 0.3f, 30.0f, L, 1024);
    CascadeReceivers receivers =
        cascade_receivers(fit, world_from_view, fov, aspect, 0.0f, 30.0f, fit.texel_size);
    float reach = 2.0f * fit.texel_size;

    bool reaches(glm::vec3 center, glm::vec3 half) const {
        return caster_reaches(fit, receivers, light_space_box(fit, {center, half}), reach);
    }
    // A point of the view slice at view depth `d` and screen position (sx, sy) in -1..1.
    glm::vec3 in_view(float d, float sx, float sy) const {
        float hy = d * std::tan(fov / 2), hx = hy * aspect;
        return glm::vec3(world_from_view * glm::vec4(sx * hx, sy * hy, -d, 1));
    }
};

TEST(ShadowCasters, OnlyBoxesWhoseShadowCanFallIntoTheSliceAreKept) {
    // L points from the scene to the sun, so adding 12 * L to a point in view puts the box between
    // that point and the sun. It then shades the point although the box itself is behind the
    // camera.
    const CasterScene s;
    const glm::vec3 half(0.5f);
    const struct {
        const char* what;
        glm::vec3 center;
        bool kept;
    } cases[] = {
        {"in the view", s.in_view(10, 0, 0), true},
        {"behind the camera, towards the sun: shades the view", s.in_view(2, 0, 0) + 12.0f * s.L,
         true},
        {"behind the camera, away from the sun", glm::vec3(0, 2, 12) - 6.0f * s.L, false},
        {"far beside the view, on the side away from the sun", s.in_view(10, -3, 0), false},
        {"beyond the slice's far end", s.in_view(45, 0, 0), false},
        {"just outside the view's edge, within its shadow's reach",
         s.in_view(10, -1, 0) + glm::vec3(-0.5f, 0, 0), true},
    };
    for (const auto& c : cases) EXPECT_EQ(s.reaches(c.center, half), c.kept) << c.what;
}

// Against brute force: a box is kept whenever some point of the slice lies under it as the
// light sees it (within the reach across the light, not nearer to the light than the box).
TEST(ShadowCasters, NothingThatShadesTheSliceIsRefused) {
    const CasterScene s;
    std::vector<glm::vec3> receivers;  // light space
    // 20 depths by 17 by 17 screen positions give 5780 samples. The steps 1.5 and 0.125 are exact
    // in binary, so the loops do reach sx = 1 and sy = 1.
    for (float d = 0.5f; d <= 30.0f; d += 1.5f)
        for (float sx = -1.0f; sx <= 1.0f; sx += 0.125f)
            for (float sy = -1.0f; sy <= 1.0f; sy += 0.125f)
                receivers.push_back(
                    glm::vec3(s.fit.light_from_world * glm::vec4(s.in_view(d, sx, sy), 1)));
    uint32_t seed = 12345u, kept = 0, refused = 0;
    auto next = [&] {
        // Unsigned arithmetic wraps, so overflow is well defined here. The top 24 bits fit a float
        // exactly, and dividing by 2^24 gives a value from 0 up to but not including 1.
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
    };
    for (int i = 0; i < 2000; ++i) {
        const glm::vec3 c(60.0f * next() - 30.0f, 20.0f * next() - 5.0f, 60.0f * next() - 50.0f);
        const glm::vec3 half(0.1f + 2.0f * next(), 0.1f + 4.0f * next(), 0.1f + 2.0f * next());
        const Aabb lb = light_space_box(s.fit, {c, half});
        bool shades = false;
        // Light-space z grows towards the light, so the last condition leaves out samples nearer
        // to the light than the box.
        for (const glm::vec3& p : receivers)
            shades = shades || (p.x >= lb.min().x - s.reach && p.x <= lb.max().x + s.reach &&
                                p.y >= lb.min().y - s.reach && p.y <= lb.max().y + s.reach &&
                                p.z <= lb.max().z);
        const bool reaches = caster_reaches(s.fit, s.receivers, lb, s.reach);
        // Checked one way: refusing a box that shades a sample is an error, keeping one that
        // shades none is not, because culling may be conservative and the samples are coarse.
        if (shades) {
            EXPECT_TRUE(reaches) << "box at " << c.x << "," << c.y << "," << c.z;
        }
        (reaches ? kept : refused) += 1;
    }
    EXPECT_GT(refused, 200u) << "the test refuses nothing: it shows nothing";
    EXPECT_GT(kept, 200u);
}

TEST(VisibilityRanges, AbruptAndMarginRanges) {
    VisibilityRange near = VisibilityRange::abrupt(0.0f, 150.0f);
    EXPECT_TRUE(near.visible_at(0.0f));
    EXPECT_TRUE(near.visible_at(149.9f));
    EXPECT_FALSE(near.visible_at(150.0f));
    // The start is inclusive and the end exclusive, so at 150 the first range gives way to the
    // second with neither gap nor overlap.
    VisibilityRange mid = VisibilityRange::abrupt(150.0f, 420.0f);
    EXPECT_FALSE(mid.visible_at(149.9f));
    EXPECT_TRUE(mid.visible_at(150.0f));
    EXPECT_FALSE(mid.visible_at(420.0f));
    // Margins without fading switch at their middle.
    VisibilityRange soft{10.0f, 20.0f, 100.0f, 120.0f, false};
    // The margins run from 10 to 20 and from 100 to 120, so the switches are at 15 and 110, again
    // with an inclusive start and an exclusive end.
    EXPECT_FALSE(soft.visible_at(14.9f));
    EXPECT_TRUE(soft.visible_at(15.0f));
    EXPECT_TRUE(soft.visible_at(109.9f));
    EXPECT_FALSE(soft.visible_at(110.0f));
}

}  // namespace
}  // namespace veltrock::engine
