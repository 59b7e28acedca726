// The streamed near meshes of the mountain view: made in range before the pass ends, ahead on
// the pool within the budget, released past the margin, the same meshes as a direct build, and
// never an in-range part without its mesh.
#include "client/world/mesh_streaming.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "client/session/engine_names.h"
#include "client/world/foliage.h"
#include "client/world/mountain_view.h"
#include "client/world/tests/bare_build.h"
#include "client/world/view.h"
#include "engine/render_plugin.h"
#include "engine/render_types.h"
#include "engine/transform.h"
#include "engine/world.h"

namespace veltrock::mountain_view {
namespace {

// Moves a camera over a small flat level and checks which streamed parts hold a mesh after each
// pass. A level goes into a view, which builds the scene; each pass then adds or removes meshes on
// the parts of the streamed items, and the tests read the result from the world and the mesh
// store. Results carry over from pass to pass, so the order of camera positions matters. Work made
// ahead runs on a pool, so a test that wants its result has to wait for the jobs and then run
// another pass with budget to spare.
constexpr std::uint64_t kStreamCells = 400;
constexpr float kStreamCell = 2.0f;  // the terrain spans +-400 yd

// A trunk 20 high with a single limb. The limb's points and radii run in step, one radius for each
// point, so both lists must keep the same length.
sim::LedgeColumn ledge_column(float x, float z) {
    sim::LedgeColumn c;
    c.center_x = x;
    c.center_z = z;
    c.radius = 1.0f;
    c.base_y = 0.0f;
    c.top_y = 20.0f;
    c.top_taper = 0.5f;
    sim::ColumnPath limb;
    limb.kind = sim::PathKind::Twig;
    limb.points = {{x + 0.8f, 9.0f, z}, {x + 4.0f, 11.0f, z + 1.0f}, {x + 7.0f, 12.0f, z + 1.5f}};
    limb.radii = {0.4f, 0.25f, 0.1f};
    c.paths.push_back(limb);
    return c;
}

// Trees at (0, 0) and (300, 0); rocks in the cells around (40, 40) and (-280, -280).
sim::Level level_with(bool trees, bool rocks) {
    sim::Level level;
    // Heights sit on the corners of the cells, so 400 cells a side need 401 * 401 values. All are
    // 0, which keeps the ground flat.
    level.terrain = std::make_shared<sim::Terrain>(
        kStreamCells, kStreamCell,
        std::vector<float>((kStreamCells + 1) * (kStreamCells + 1), 0.0f));
    if (trees) level.columns = {ledge_column(0.0f, 0.0f), ledge_column(300.0f, 0.0f)};
    // Three rocks but two cells: the first two share the cell around (40, 40), and the third lies
    // alone in the one around (-280, -280).
    if (rocks)
        level.props = {sim::Prop{{10.0f, 0.5f, 10.0f}, 1.2f}, sim::Prop{{30.0f, 0.5f, 60.0f}, 0.8f},
                       sim::Prop{{-300.0f, 0.5f, -300.0f}, 1.0f}};
    return level;
}

struct View : testing::BareBuild {
    using BareBuild::BareBuild;

    // One pass; a budget of 0 integrates nothing made ahead.
    void stream(glm::vec3 camera, double budget = 0.0) { stream_pass(camera, budget); }
    // Returns pointers into the components in the world, so they reflect later passes but must be
    // fetched again once the streaming root is despawned.
    std::vector<StreamedItem*> items() {
        std::vector<StreamedItem*> out;
        for (auto [e, root] : world.query<StreamedMeshes>())
            for (StreamedItem& item : root.items) out.push_back(&item);
        return out;
    }
    StreamedItem& item(StreamedKind kind, std::uint32_t index) {
        for (StreamedItem* i : items())
            if (i->kind == kind && i->index == index) return *i;
        // Throwing ends the test with a clear message, as there is no item that a reference could
        // be returned to.
        throw std::out_of_range("no such item");
    }
    // Every part of the item has its mesh (parts without geometry aside: none here).
    bool drawn(const StreamedItem& item) {
        for (const Entity part : item.parts)
            if (!part.is_null() && !world.has<Mesh3d>(part)) return false;
        return true;
    }
    // Not the opposite of drawn: an item with some of its meshes is neither. Checking both
    // therefore shows that an item gains and loses its meshes as a whole.
    bool bare(const StreamedItem& item) {
        for (const Entity part : item.parts)
            if (!part.is_null() && world.has<Mesh3d>(part)) return false;
        return true;
    }
    // Finishes what is being made ahead, then integrates it.
    void settle(glm::vec3 camera) {
        // Waiting first makes the outcome independent of thread timing. Items without a job are
        // skipped, so an earlier pass must already have handed the work to the pool.
        for (StreamedItem* i : items())
            if (i->job) i->job->wait();
        // A budget this large lets the pass integrate everything that is finished.
        stream(camera, 1e9);
    }
};

glm::vec3 eye(float x, float z) {
    return {x, 1.6f, z};
}

TEST(MeshStreaming, TreesAreMadeInRangeAheadWithinTheBudgetAndReleasedPastTheMargin) {
    View v(level_with(true, false));
    StreamedItem& tree = v.item(StreamedKind::NearTree, 0);
    EXPECT_TRUE(v.bare(tree)) << "nothing is made before a camera is seen";
    struct Step {
        float x;
        bool settle;
        bool drawn;
        const char* why;
    };
    // Tree 0 stands at the origin: range 150, made ahead to 180, released past 210.
    const Step steps[] = {
        {0.0f, false, true, "in range: made in the pass itself"},
        {-200.0f, false, true, "between range and release: kept"},
        {-215.0f, false, false, "past the release margin"},
        {-175.0f, false, false, "ahead: handed to the pool, the budget is spent"},
        {-175.0f, true, true, "ahead: integrated once made, within the budget"},
        {-185.0f, false, true, "past the ahead margin, short of release: kept"},
        {-220.0f, false, false, "released again"},
        {-100.0f, false, true, "a jump into range: made before the pass ends"},
    };
    // The rows run on one view and build on each other. At 200 the tree is still drawn because it
    // was made at 0, while at 175 it is bare because it was released at 215 just before.
    for (const Step& s : steps) {
        // The settling row repeats the camera of the row before, which started the job that is
        // finished here.
        if (s.settle)
            v.settle(eye(s.x, 0.0f));
        else
            v.stream(eye(s.x, 0.0f));
        EXPECT_EQ(v.drawn(tree), s.drawn) << s.why << " at x " << s.x;
        EXPECT_EQ(v.bare(tree), !s.drawn) << s.why << " at x " << s.x;
    }
    // The second tree stands at x 300 and the camera gets no nearer than x 0, well outside the 180
    // at which work starts.
    EXPECT_TRUE(v.bare(v.item(StreamedKind::NearTree, 1))) << "the far tree is never made";
}

TEST(MeshStreaming, StreamedMeshesAreTheDirectBuildsAndFreedOnRelease) {
    const sim::Level level = level_with(true, true);
    View v(level);
    // Taken before the first pass, so it counts the meshes that belong to the scene itself and are
    // not streamed.
    const std::size_t built = v.meshes.size();
    v.stream(eye(0.0f, 0.0f));
    const StreamedItem& tree = v.item(StreamedKind::NearTree, 0);
    const StreamedItem& rocks = v.item(StreamedKind::NearRocks, 1);  // cell (0, 0)
    ASSERT_TRUE(v.drawn(tree) && v.drawn(rocks));
    // Three meshes for the tree (bark, outline, leaves) and two for the rock cell (rocks,
    // outline). The other tree and the other cell are too far away to add any.
    EXPECT_EQ(v.meshes.size(), built + 3 + 2);

    // The direct build needs the same seeds as the view, or the noise and with it the vertices
    // would differ.
    const sim::Noise bark(kBarkNoiseSeed), terrain_noise(kTerrainNoiseSeed);
    const sim::LedgeColumn& c = level.columns[0];
    TreeLevelMeshes direct = tree_level_meshes(c, 0, tree_origin(c, *level.terrain), 0, bark);
    const std::vector<RockCell> cells = rock_cells(level);
    RockNearMeshes near = rock_cell_near_meshes(cells[1], level.props, *level.terrain,
                                                terrain_noise, rock_template(2));
    const Mesh* expected[] = {&direct.bark, &*direct.outline, &direct.leaves, &near.near,
                              &near.outline};
    // Listed in the same order as the expected meshes above, since the loop pairs them by index.
    const Entity parts[] = {tree.parts[0], tree.parts[1], tree.parts[2], rocks.parts[0],
                            rocks.parts[1]};
    for (std::size_t i = 0; i < 5; ++i) {
        const Mesh& m = *v.meshes.get(v.world.get<Mesh3d>(parts[i])->mesh);
        EXPECT_EQ(m.positions, expected[i]->positions) << i;
        EXPECT_EQ(m.normals, expected[i]->normals) << i;
        EXPECT_EQ(m.uv0, expected[i]->uv0) << i;
        EXPECT_EQ(m.colors, expected[i]->colors) << i;
        EXPECT_EQ(m.indices, expected[i]->indices) << i;
        EXPECT_TRUE(m.release_after_upload) << i;
    }
    EXPECT_TRUE(v.meshes.get(v.world.get<Mesh3d>(parts[1])->mesh)->uv0.empty())
        << "outline shells carry positions and normals only";

    // This corner is more than 560 from both the tree and the rock cell, so both are released, and
    // the other two items are out of range as well.
    v.stream(eye(-399.0f, 399.0f));
    // Dropping the last handle does not shrink the store at once; the count is right after this
    // call.
    v.meshes.maintain();
    EXPECT_EQ(v.meshes.size(), built) << "released meshes leave the store";
}

TEST(MeshStreaming, NoPartInRangeIsEverLeftWithoutItsMesh) {
    View v(level_with(true, true));
    // Where the renderer measures each part's distance from: the transform's origin, or the
    // centre of the mesh's box for rocks (made here once to know it).
    std::map<Entity, glm::vec3> measured_from;
    // Runs before any pass, while the parts are still bare. It builds the meshes directly and adds
    // nothing to the world, so the walk below starts from an untouched state.
    for (auto [e, root] : v.world.query<const StreamedMeshes>()) {
        for (const StreamedItem& item : root.items) {
            const StreamedMeshSet made = make_streamed_meshes(*root.source, item);
            for (std::size_t k = 0; k < item.parts.size(); ++k) {
                if (item.parts[k].is_null()) continue;
                const glm::vec3 at = v.world.get<Transform>(item.parts[k])->translation;
                const bool box = v.world.get<VisibilityRange>(item.parts[k])->use_aabb;
                // Rock parts are measured from the centre of their geometry, which may lie away
                // from the transform's origin. Using the origin for them would test the wrong
                // distance.
                measured_from[item.parts[k]] = box ? at + made[k]->compute_aabb().center : at;
            }
        }
    }
    // Two trees with three parts and two rock cells with two parts make 10. This guards against a
    // loop that passes because it found nothing to check.
    ASSERT_EQ(measured_from.size(), 2u * 3u + 2u * 2u);
    // A walk with jumps (a new game, a respawn, a teleport) past both trees and rock cells.
    const glm::vec3 path[] = {eye(0, 0),      eye(60, 30),     eye(140, 0),         eye(230, 10),
                              eye(300, 0),    eye(-280, -280), eye(-60, -60),       eye(0, 150),
                              eye(150, -149), eye(0, 0),       {0.0f, 160.0f, 0.0f}};
    for (const glm::vec3& camera : path) {
        // With no budget for work made ahead, whatever is in range has to be made within this
        // pass.
        v.stream(camera);
        for (const auto& [part, from] : measured_from) {
            const VisibilityRange& range = *v.world.get<VisibilityRange>(part);
            // The rule goes one way: a visible part must have its mesh, but a part out of range
            // may still keep one until it is released. The distance includes height, which matters
            // for the last camera, 160 above the origin.
            if (range.visible_at(glm::length(from - camera))) {
                EXPECT_TRUE(v.world.has<Mesh3d>(part))
                    << "camera " << camera.x << "," << camera.y << "," << camera.z;
            }
        }
    }
}

TEST(MeshStreaming, ANonFiniteCameraChangesNothing) {
    View v(level_with(true, true));
    v.stream(eye(0.0f, 0.0f));
    const std::size_t meshes = v.meshes.size();
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // The last camera has a usable x right at the second tree, so it shows that one bad component
    // is enough to make the pass do nothing.
    for (const glm::vec3 camera : {glm::vec3(kNan, 0, 0), glm::vec3(0, kInf, 0),
                                   glm::vec3(0, 0, -kInf), glm::vec3(300.0f, kNan, 0.0f)}) {
        // The generous budget rules out that nothing changes merely because there was no time for
        // it.
        v.stream(camera, 1e9);
        EXPECT_TRUE(v.drawn(v.item(StreamedKind::NearTree, 0))) << "kept";
        EXPECT_TRUE(v.bare(v.item(StreamedKind::NearTree, 1))) << "nothing made";
        EXPECT_EQ(v.meshes.size(), meshes);
    }
}

TEST(MeshStreaming, LevelsWithoutColumnsOrPropsStreamWhatTheyHave) {
    struct Case {
        bool trees, rocks;
        std::size_t items;
    };
    for (const Case c : {Case{false, false, 0}, Case{true, false, 2}, Case{false, true, 2}}) {
        View v(level_with(c.trees, c.rocks));
        // The case without trees and rocks has no items, and the two passes below must cope with
        // that.
        ASSERT_EQ(v.items().size(), c.items) << c.trees << c.rocks;
        v.stream(eye(0.0f, 0.0f));
        // From here both trees and the rock cell around (40, 40) are several hundred away, so what
        // the first pass made for them is released. The rock cell around (-280, -280) is the one
        // left drawn.
        v.stream(eye(-280.0f, -280.0f));
        for (StreamedItem* item : v.items())
            EXPECT_EQ(v.drawn(*item), item->kind == StreamedKind::NearRocks &&
                                          streamed_distance(*item, eye(-280, -280)) < 220.0f);
    }
}

TEST(MeshStreaming, ASecondSessionsBuildLeavesNothingOfTheFirst) {
    const sim::Level level = level_with(true, true);
    View v(level);
    v.stream(eye(0.0f, 0.0f));
    v.stream(eye(-176.0f, 0.0f));  // tree 0 kept; the near rocks at the origin being made
    // A new session: the world view despawns the old scene, then builds again.
    std::vector<Entity> old;
    // Collected first and despawned afterwards, because despawning during the query would change
    // what it is walking over.
    for (auto [e, marker] : v.world.query<const view::GameScene>()) old.push_back(e);
    for (const Entity e : old) v.world.despawn_recursive(e);
    v.meshes.maintain();
    // Reaching 0 shows that neither the despawned scene nor an unfinished job keeps a mesh of the
    // first session alive.
    EXPECT_EQ(v.meshes.size(), 0u);
    v.build(level);
    const std::size_t built = v.meshes.size();
    // Two trees and two rock cells. A streaming root left over from the first session would raise
    // this to 8.
    ASSERT_EQ(v.items().size(), 4u) << "one streaming root, the new one";
    v.stream(eye(0.0f, 0.0f));
    // The item is looked up again, as references from before the despawn would point at removed
    // components.
    EXPECT_TRUE(v.drawn(v.item(StreamedKind::NearTree, 0)));
    // The same increase as in a first session, so no late result from the old one has been added.
    EXPECT_EQ(v.meshes.size(), built + 3 + 2);
}

}  // namespace
}  // namespace veltrock::mountain_view
