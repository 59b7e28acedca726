// A small hand-made mountain as build_mountain_view draws it: at the campfire (an orange flame,
// a tree with green leaves and dark outline rims) and over the lake (the water's colour).
#include <algorithm>
#include <cstdlib>
#include <glm/geometric.hpp>
#include <memory>

#include "client/world/mountain_view.h"
#include "client/world/tests/gpu/mountain_view_scene.h"
#include "client/world/tests/gpu/toon_gpu_helpers.h"
#include "sim/level.h"

namespace veltrock::mountain_view {
namespace {

using engine::testing::Rgb;
using engine::testing::Shot;

constexpr int kLandmarkShotWidth = 320, kLandmarkShotHeight = 240;
constexpr std::uint64_t kCells = 80;
constexpr float kCellSize = 1.5f;

class HandMadeMountainScene : public testing::MountainViewScene {
  protected:
    void build(const sim::Level& level) {
        build_scene(level, toon::testing::kSkyColor, kLandmarkShotWidth, kLandmarkShotHeight);
    }
};

sim::Level flat_level(float height) {
    sim::Level level;
    level.terrain = std::make_shared<sim::Terrain>(
        kCells, kCellSize, std::vector<float>((kCells + 1) * (kCells + 1), height));
    return level;
}

// A tree 8 yd behind the fire with a leafy limb reaching towards the camera.
sim::LedgeColumn tree_behind_the_fire() {
    sim::LedgeColumn c;
    c.center_x = 0.0f;
    c.center_z = -8.0f;
    c.radius = 0.6f;
    c.top_y = 5.0f;
    c.top_taper = 0.4f;
    sim::ColumnPath limb;
    limb.kind = sim::PathKind::Limb;
    limb.points = {{0.4f, 3.0f, -7.6f}, {1.5f, 3.6f, -6.5f}, {2.5f, 4.0f, -5.5f}};
    limb.radii = {0.3f, 0.2f, 0.1f};
    c.paths.push_back(limb);
    return c;
}

bool orange(Rgb c) {
    return c.r > 200 && c.r > c.g + 50 && c.g > c.b + 30;
}
bool green(Rgb c) {
    return c.g > c.r + 10 && c.g > c.b + 10;
}
// The outline shells' unlit colour, sRGB (43, 34, 25).
bool dark(Rgb c) {
    return std::abs(c.r - 43) <= 8 && std::abs(c.g - 34) <= 8 && std::abs(c.b - 25) <= 8;
}

// Pixels within `r` of p that satisfy `test`.
template <class F>
int count_near(const Shot& shot, glm::ivec2 p, int r, F test) {
    int n = 0;
    for (int y = std::max(p.y - r, 0); y <= std::min(p.y + r, shot.height - 1); ++y)
        for (int x = std::max(p.x - r, 0); x <= std::min(p.x + r, shot.width - 1); ++x)
            n += test(shot.at(x, y));
    return n;
}

TEST_F(HandMadeMountainScene, CampfireFlameTreeLeavesAndOutlines) {
    sim::Level level = flat_level(0.0f);
    level.marker = sim::Vec3{0.0f, 0.0f, 0.0f};
    level.columns.push_back(tree_behind_the_fire());
    build(level);
    spawn_camera({0.0f, 2.0f, 6.0f}, {0.0f, 2.5f, -6.0f});
    frames(2);
    const Shot shot = capture("mountain_view_campfire");
    // The logs lean over the flame's tip: look at its lower half.
    const glm::ivec2 flame = project({0.0f, 0.3f, 0.0f});
    EXPECT_GT(count_near(shot, flame, 12, orange), 40) << "flame at " << flame.x << "," << flame.y;
    const glm::vec3 crown(0.0f, 6.0f + 0.24f + 1.0f, -8.0f);
    const glm::ivec2 top = project(crown);
    EXPECT_GT(count_near(shot, top, 20, green), 150) << "crown at " << top.x << "," << top.y;
    const glm::ivec2 trunk = project({0.0f, 1.5f, -8.0f});
    EXPECT_GT(count_near(shot, trunk, 12, dark), 5) << "outline rims at the trunk's sides";
    EXPECT_GT(count_near(shot, project({1.5f, 3.6f, -6.5f}), 12, dark), 3) << "limb outline";
}

TEST_F(HandMadeMountainScene, OverTheLakeTheWaterColour) {
    sim::Level level = flat_level(0.0f);
    level.water_height = 2.0f;
    build(level);
    spawn_camera({0.0f, 30.0f, 0.5f}, {0.0f, 2.0f, 0.0f});
    frames(2);
    const Shot shot = capture("mountain_view_lake");
    int blue = 0;
    for (int y = 0; y < kLandmarkShotHeight; ++y) {
        for (int x = 0; x < kLandmarkShotWidth; ++x) {
            const Rgb c = shot.at(x, y);
            blue += c.b > c.r + 50 && c.g > c.r + 30 && c.b > c.g;
        }
    }
    EXPECT_GT(blue, kLandmarkShotWidth * kLandmarkShotHeight * 9 / 10) << blue;
}

}  // namespace
}  // namespace veltrock::mountain_view
