// Frustum culling, cascade bounds and fitting, visibility ranges.
#include "engine/frustum.h"

#include <gtest/gtest.h>

#include <glm/ext/matrix_clip_space.hpp>
#include <glm/ext/matrix_transform.hpp>
#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "engine/render_types.h"

namespace veltrock::engine {
namespace {

TEST(Frustum, BoxesInsideOutsideAndStraddling) {
    glm::mat4 view = glm::lookAtRH(glm::vec3(0, 0, 10), glm::vec3(0), glm::vec3(0, 1, 0));
    Frustum f = Frustum::from_clip(
        glm::perspectiveRH_ZO(glm::radians(60.0f), 16.0f / 9.0f, 0.1f, 100.0f) * view);
    EXPECT_TRUE(f.intersects({{0, 0, 0}, {1, 1, 1}}));
    EXPECT_FALSE(f.intersects({{0, 0, 20}, {1, 1, 1}})) << "behind the camera";
    EXPECT_FALSE(f.intersects({{0, 0, -200}, {1, 1, 1}})) << "beyond the far plane";
    EXPECT_FALSE(f.intersects({{50, 0, 0}, {1, 1, 1}})) << "off to the side";
    EXPECT_TRUE(f.intersects({{0, 0, 10.5f}, {1, 1, 1}})) << "around the camera";
    EXPECT_TRUE(f.contains({0, 0, 0}));
    EXPECT_FALSE(f.contains({0, 0, 11}));
}

TEST(Cascades, BoundsOfThreeCascadesTo220) {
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
    ASSERT_FLOAT_EQ(t, b.texel_size);
    float shift = (b.min_xy.x - a.min_xy.x) / t;
    EXPECT_NEAR(shift, std::round(shift), 1e-2f) << "offsets move in whole texels";
}

TEST(VisibilityRanges, AbruptAndMarginRanges) {
    VisibilityRange near = VisibilityRange::abrupt(0.0f, 150.0f);
    EXPECT_TRUE(near.visible_at(0.0f));
    EXPECT_TRUE(near.visible_at(149.9f));
    EXPECT_FALSE(near.visible_at(150.0f));
    VisibilityRange mid = VisibilityRange::abrupt(150.0f, 420.0f);
    EXPECT_FALSE(mid.visible_at(149.9f));
    EXPECT_TRUE(mid.visible_at(150.0f));
    EXPECT_FALSE(mid.visible_at(420.0f));
    // Margins without fading switch at their middle.
    VisibilityRange soft{10.0f, 20.0f, 100.0f, 120.0f, false};
    EXPECT_FALSE(soft.visible_at(14.9f));
    EXPECT_TRUE(soft.visible_at(15.0f));
    EXPECT_TRUE(soft.visible_at(109.9f));
    EXPECT_FALSE(soft.visible_at(110.0f));
}

}  // namespace
}  // namespace veltrock::engine
