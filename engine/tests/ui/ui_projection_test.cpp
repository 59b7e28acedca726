#include "engine/ui_projection.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

namespace veltrock::engine::ui {
namespace {

struct Camera {
    glm::mat4 projection = glm::perspective(glm::radians(60.0f), 1600.0f / 900.0f, 0.1f, 100.0f);
    // At (0, 2, 10) looking at the origin.
    glm::mat4 world = glm::inverse(glm::lookAt(glm::vec3(0, 2, 10), glm::vec3(0, 2, 0), {0, 1, 0}));
    std::optional<glm::vec2> project(glm::vec3 p, glm::vec2 size = {1600, 900}) const {
        return world_to_viewport(projection, world, size, p);
    }
};

TEST(UiProjection, MapsToLogicalPixelsFromTheTopLeft) {
    const Camera cam;
    const auto centre = cam.project({0, 2, 0});
    ASSERT_TRUE(centre);
    EXPECT_NEAR(centre->x, 800, 1e-3f);
    EXPECT_NEAR(centre->y, 450, 1e-3f);
    const auto up_right = cam.project({1, 3, 0});
    ASSERT_TRUE(up_right);
    EXPECT_GT(up_right->x, 800);
    EXPECT_LT(up_right->y, 450);  // higher in the world is further up the screen
    // Half the vertical field of view reaches the top edge: tan(30 deg) * 10 above the centre.
    const auto top = cam.project({0, 2 + std::tan(glm::radians(30.0f)) * 10, 0});
    ASSERT_TRUE(top);
    EXPECT_NEAR(top->y, 0, 1e-2f);
    // The same point in a smaller viewport scales with it.
    const auto small = cam.project({1, 3, 0}, {800, 450});
    ASSERT_TRUE(small);
    EXPECT_NEAR(small->x * 2, up_right->x, 1e-3f);
}

TEST(UiProjection, PointsBesideTheViewLandOutsideTheViewport) {
    const Camera cam;
    const auto aside = cam.project({40, 2, 0});
    ASSERT_TRUE(aside);
    EXPECT_GT(aside->x, 1600);
}

TEST(UiProjection, FailsBehindTheCameraOutsideDepthOrWithoutViewport) {
    const Camera cam;
    EXPECT_FALSE(cam.project({0, 2, 20}));          // behind
    EXPECT_FALSE(cam.project({0, 2, 10}));          // in the camera's plane
    EXPECT_FALSE(cam.project({0, 2, 10 - 0.05f}));  // nearer than the near plane
    EXPECT_FALSE(cam.project({0, 2, -95}));         // beyond the far plane
    EXPECT_TRUE(cam.project({0, 2, -85}));
    EXPECT_FALSE(cam.project({0, 2, 0}, {0, 900}));
    EXPECT_FALSE(cam.project({0, 2, 0}, {1600, 0}));
}

TEST(UiProjection, PerspectiveCameraAgreesWithItsMatrix) {
    const Camera cam;
    PerspectiveProjection p;
    p.fov_y = glm::radians(60.0f);
    p.near = 0.1f;
    p.far = 100.0f;
    for (glm::vec3 point : {glm::vec3(1, 3, 0), glm::vec3(-4, 0, -30), glm::vec3(0, 2, 20)}) {
        const auto a = cam.project(point);
        const auto b = world_to_viewport(p, cam.world, {1600, 900}, point);
        ASSERT_EQ(a.has_value(), b.has_value());
        if (a) {
            EXPECT_NEAR(a->x, b->x, 1e-2f);
            EXPECT_NEAR(a->y, b->y, 1e-2f);
        }
    }
    EXPECT_FALSE(world_to_viewport(p, cam.world, {0, 0}, {0, 2, 0}));
}

}  // namespace
}  // namespace veltrock::engine::ui
