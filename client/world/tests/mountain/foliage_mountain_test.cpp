// Foliage on the generated mountain, filled around the spawn from a source made of the level's
// own grids, trunks and rocks: both layers fill, and every item keeps to the ground it may grow on.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "client/session/engine_names.h"
#include "client/world/foliage.h"
#include "client/world/tests/headless_app.h"
#include "client/world/tests/mountain_foliage_source.h"
#include "client/world/toon.h"
#include "engine/hierarchy.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"
#include "engine/task_pool.h"

namespace veltrock::mountain_view {
namespace {

using engine::system;

const sim::Level& level() {
    static const sim::Level made = sim::mountain_level();
    return made;
}

std::shared_ptr<const FoliageSource> mountain_source() {
    static const std::shared_ptr<const FoliageSource> source =
        testing::mountain_foliage_source(level());
    return source;
}

// The nearest obstacle circle of the 16-yd cell of (x, z): distance beyond its radius.
float clearance(const FoliageSource& source, float x, float z) {
    const CellKey key{static_cast<std::int32_t>(std::floor(x / kObstacleCell)),
                      static_cast<std::int32_t>(std::floor(z / kObstacleCell))};
    float best = 1e9f;
    const auto it = source.obstacles.find(key);
    if (it == source.obstacles.end()) return best;
    for (const Obstacle& o : it->second)
        best = std::min(best, std::hypot(x - o.x, z - o.z) - o.radius);
    return best;
}

struct Filled {
    App app;
    FoliageStreaming streaming{monotonic_seconds, &TaskPool::shared()};
    Entity root;
    Filled() {
        view::testing::add_headless_view_plugins(app, view::testing::Props::Without);
        app.add_systems(Stage::PostUpdate,
                        system([this](SystemContext& ctx) { run_mountain_view(ctx, streaming); })
                            .after<TransformSystems>());
        const sim::Vec3 spawn = level().spawn;
        app.world().spawn(Camera3d{},
                          Transform::from_translation({spawn.x, spawn.y + 1.7f, spawn.z}));
        Foliage f;
        f.source = mountain_source();
        root = app.world().spawn(std::move(f), Transform{}, Visibility::Inherited);
        EXPECT_FALSE(app.update());
    }
    const Foliage& foliage() { return *app.world().get<Foliage>(root); }
    // Every vertex of the cells of one layer, by the material it is drawn with.
    template <class F>
    void each_vertex(const std::map<CellKey, Entity>& cells, F&& f) {
        const World& w = app.world();
        for (const auto& [key, cell] : cells) {
            const Children* children = w.get<Children>(cell);
            if (!children) continue;
            for (const Entity child : *children) {
                const Mesh* mesh = w.resource<Assets<Mesh>>().get(w.get<Mesh3d>(child)->mesh);
                const bool pebble =
                    w.get<MeshMaterial3d<toon::ToonMaterial>>(child)->material ==
                    foliage().pebble_material;
                for (const glm::vec3& p : mesh->positions) f(p, pebble);
            }
        }
    }
};

Filled& filled() {
    static const auto made = std::make_unique<Filled>();  // one fill for the process
    return *made;
}

TEST(FoliageOnTheMountain, BothLayersFillAroundTheSpawn) {
    const Foliage& f = filled().foliage();
    EXPECT_TRUE(f.filled);
    EXPECT_GT(f.near_cells.size(), 100u);
    EXPECT_GT(f.far_cells.size(), 100u);
    std::size_t near_vertices = 0, far_vertices = 0;
    filled().each_vertex(f.near_cells, [&](glm::vec3, bool) { ++near_vertices; });
    filled().each_vertex(f.far_cells, [&](glm::vec3, bool) { ++far_vertices; });
    EXPECT_GT(near_vertices, 10000u);
    EXPECT_GT(far_vertices, 10000u);
}

// Items stand on the ground, clear of trunk and rock cores, and not on rock or snow: every vertex
// stays near its spot, so the tolerances allow for a blade's spread and a clump's size.
TEST(FoliageOnTheMountain, ItemsSitOnGrowableGroundOutsideObstacles) {
    const FoliageSource& source = *mountain_source();
    const sim::Terrain& terrain = *source.terrain;
    const auto check = [&](const std::map<CellKey, Entity>& cells, float spread, float mark) {
        std::size_t bad_height = 0, inside = 0, on_rock = 0, on_snow = 0, total = 0;
        filled().each_vertex(cells, [&](glm::vec3 p, bool pebble) {
            ++total;
            const float h = terrain.height_at(p.x, p.z);
            if (p.y < h - spread || p.y > h + 4.0f) ++bad_height;
            if (clearance(source, p.x, p.z) < -spread) ++inside;
            const GroundSample g =
                sample_grid(source.ground_colors, source.rock_marks, source.snow_marks,
                            source.tree_shade, terrain, p.x, p.z);
            if (!pebble && g.rock > 0.38f + mark) ++on_rock;
            if (g.snow > (pebble ? 0.5f : 0.35f) + mark) ++on_snow;
        });
        EXPECT_GT(total, 0u);
        EXPECT_EQ(bad_height, 0u);
        EXPECT_EQ(inside, 0u);
        EXPECT_EQ(on_rock, 0u);
        EXPECT_EQ(on_snow, 0u);
    };
    {
        SCOPED_TRACE("near");
        check(filled().foliage().near_cells, 0.6f, 0.15f);
    }
    {
        SCOPED_TRACE("far");
        check(filled().foliage().far_cells, 2.0f, 0.35f);
    }
}

}  // namespace
}  // namespace veltrock::mountain_view
