// The generated mountain's terrain as build_mountain_view draws it, lit by a sun and ambient
// light: from the spawn pad looking uphill (no cracks between chunks, grass in front), and from
// above the summit (snow).
#include <algorithm>
#include <glm/geometric.hpp>

#include "client/session/engine_names.h"
#include "client/world/foliage.h"
#include "client/world/mountain_view.h"
#include "client/world/tests/gpu/mountain_view_scene.h"
#include "client/world/tests/gpu/toon_gpu_helpers.h"
#include "engine/system.h"
#include "sim/level.h"

namespace veltrock::mountain_view {
namespace {

using engine::system;
using engine::testing::Rgb;
using engine::testing::Shot;

constexpr int kShotWidth = 320, kShotHeight = 180;
// A clear colour nothing on the mountain has: any pixel of it is a hole in the ground.
const Color kHoleColor = Color::srgb_u8(255, 0, 255);

class MountainScene : public testing::MountainViewScene {
  protected:
    void build_mountain() {
        sim::Level level = sim::mountain_level();
        // The terrain alone: the trees and rocks would take llvmpipe minutes per frame.
        level.columns.clear();
        level.props.clear();
        build_scene(level, kHoleColor, kShotWidth, kShotHeight);
    }
    void look(glm::vec3 eye, glm::vec3 target) {
        PerspectiveProjection projection;
        projection.far = 3000.0f;
        if (camera_ != Entity{}) world().despawn(camera_);
        camera_ = world().spawn(Camera3d{projection, true},
                                Transform::from_translation(eye).looking_at(target));
    }
    static bool is_hole(Rgb c) { return c.r >= 250 && c.g <= 5 && c.b >= 250; }
    static bool is_grass(Rgb c) { return c.g > c.r + 8 && c.g > c.b + 8; }
};

TEST_F(MountainScene, SpawnUphillWithoutCracksOnGrassAndTheSummitUnderSnow) {
    build_mountain();
    ASSERT_TRUE(level_.summit && level_.marker);
    // From the spawn pad towards the summit, level, so the horizon is the middle row; the
    // campfire lies behind.
    const glm::vec3 eye{level_.spawn.x, level_.spawn.y + 1.6f, level_.spawn.z};
    const glm::vec3 summit{level_.summit->x, level_.summit->y, level_.summit->z};
    glm::vec3 uphill = summit - eye;
    uphill.y = 0.0f;
    uphill = glm::normalize(uphill);
    const glm::vec3 to_fire = glm::vec3(level_.marker->x, eye.y, level_.marker->z) - eye;
    ASSERT_LT(glm::dot(to_fire, uphill), 0.0f) << "the campfire should be behind the camera";
    look(eye, eye + uphill);
    frames(2);
    const Shot spawn = capture("mountain_view_spawn_uphill");
    ASSERT_EQ(spawn.width, kShotWidth);
    int holes = 0, grass = 0, lower_third = 0;
    for (int y = kShotHeight / 2 + 1; y < kShotHeight; ++y) {
        for (int x = 0; x < kShotWidth; ++x) {
            holes += is_hole(spawn.at(x, y));
            if (y >= 2 * kShotHeight / 3) {
                ++lower_third;
                grass += is_grass(spawn.at(x, y));
            }
        }
    }
    EXPECT_EQ(holes, 0) << "clear colour below the horizon";
    EXPECT_GT(grass, lower_third / 2) << grass << " of " << lower_third;

    // Straight down (nearly) onto the summit from 40 yd above.
    look(summit + glm::vec3(0.0f, 40.0f, 0.5f), summit);
    frames(1);
    const Shot top = capture("mountain_view_summit");
    int snow = 0, seen = 0;
    for (int y = 0; y < kShotHeight; ++y) {
        for (int x = 0; x < kShotWidth; ++x) {
            const Rgb c = top.at(x, y);
            const int lo = std::min({c.r, c.g, c.b}), hi = std::max({c.r, c.g, c.b});
            snow += lo >= 190 && hi - lo <= 35;
            ++seen;
        }
    }
    EXPECT_GT(snow, seen / 4) << snow << " near-white of " << seen;
}

// The same low view with and without foliage: what the foliage changes lies mostly below the
// horizon, in front of the camera.
TEST_F(MountainScene, FoliageAtTheSpawnChangesMainlyTheLowerHalf) {
    build_mountain();
    ASSERT_TRUE(level_.summit);
    const glm::vec3 eye{level_.spawn.x, level_.spawn.y + 1.0f, level_.spawn.z};
    glm::vec3 uphill = glm::vec3(level_.summit->x, eye.y, level_.summit->z) - eye;
    uphill = glm::normalize(uphill);
    look(eye, eye + uphill);
    frames(2);
    const Shot bare = capture("mountain_view_spawn_low_bare");

    // The view's own foliage root, streamed from here on.
    Entity root;
    for (auto [e, foliage] : world().query<const Foliage>()) root = e;
    ASSERT_FALSE(root.is_null()) << "the mountain view spawns a foliage root";
    app().add_systems(Stage::PostUpdate,
                      system([streaming = FoliageStreaming()](SystemContext& ctx) mutable {
                          run_mountain_view(ctx, streaming);
                      }).after<TransformSystems>());
    frames(2);
    ASSERT_TRUE(world().get<Foliage>(root)->filled);
    const Shot grown = capture("mountain_view_spawn_low_foliage");
    int upper = 0, lower = 0;
    for (int y = 0; y < kShotHeight; ++y) {
        for (int x = 0; x < kShotWidth; ++x) {
            if (toon::testing::channel_gap(bare.at(x, y), grown.at(x, y)) <= 24) continue;
            (y < kShotHeight / 2 ? upper : lower) += 1;
        }
    }
    EXPECT_GT(lower, kShotWidth * kShotHeight / 20) << lower << " changed pixels below";
    EXPECT_GT(lower, 3 * upper) << upper << " above, " << lower << " below";
}

}  // namespace
}  // namespace veltrock::mountain_view
