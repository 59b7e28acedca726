// The world view without a window: the rebuild rule, what a playground and a terrain level
// build, item views made late, asset stores across rebuilds, the sun and the sky.
#include "client/world/view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "client/session/engine_names.h"
#include "client/session/session.h"
#include "client/session/session_tick.h"
#include "client/world/mountain_view.h"
#include "client/world/tests/headless_app.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"
#include "engine/render_types.h"
#include "engine/visibility.h"

namespace veltrock::view {
namespace {

using session::Session;

// Counts the frames in which `Fog` was marked changed after the first.
struct FogChanges {
    int frames = 0;
};

// The first run is left out, since there is no earlier run of this system to measure a change
// against.
void count_fog_changes(SystemContext& ctx) {
    if (!ctx.first_run() && ctx.resource_changed<toon::Fog>())
        ++ctx.resource_mut<FogChanges>().frames;
}

// The rebuild tests count on each call giving a session with a new world_id, as the view compares
// that id with the one it last built for.
Session backdrop_session() {
    return Session::create(std::nullopt, 0, {}, 0, {});
}

class ViewApp : public ::testing::Test {
  protected:
    // One frame runs without a session, so the sun and sky exist and the fog counter has used up
    // its first run before a test inserts anything.
    void SetUp() override {
        view::testing::add_headless_view_plugins(app);
        app.add_plugin(ViewPlugin{});
        app.insert_resource(FogChanges{});
        // Stage::Last comes after the update stages, so a fog write made during a frame is counted
        // in that same frame.
        app.add_systems(Stage::Last, VELTROCK_SYSTEM(count_fog_changes));
        frame();
    }

    World& world() { return app.world(); }
    void frame() { ASSERT_FALSE(app.update()); }
    Session& insert_session(Session s) { return world().insert_resource(std::move(s)); }
    Session& session() { return world().resource_mut<Session>(); }

    // Ids are copied out of the query, so callers can look up or change components without a query
    // still open.
    std::vector<Entity> scene_roots() {
        std::vector<Entity> out;
        for (auto [e, m] : world().query<const GameScene>()) {
            (void)m;
            out.push_back(e);
        }
        return out;
    }
    template <class T>
    std::size_t count() {
        std::size_t n = 0;
        for (auto item : world().query<const T>()) {
            (void)item;
            ++n;
        }
        return n;
    }
    // Gives a copy, empty when the entity has no Children component, so callers can loop without a
    // check.
    std::vector<Entity> children(Entity e) {
        const Children* c = world().get<Children>(e);
        return c ? c->get() : std::vector<Entity>{};
    }
    // The scene root whose translation is `at`, if any.
    std::optional<Entity> root_at(glm::vec3 at) {
        for (Entity e : scene_roots())
            if (glm::distance(world().get<Transform>(e)->translation, at) < 1e-4f) return e;
        return std::nullopt;
    }
    // Looks at direct children only, not at the root itself, and returns the material of the first
    // child with a toon material, or null if there is none.
    const toon::ToonMaterial* body_material(Entity root) {
        for (Entity c : children(root))
            if (const auto* m = world().get<MeshMaterial3d<toon::ToonMaterial>>(c))
                return world().resource<Assets<toon::ToonMaterial>>().get(m->material);
        return nullptr;
    }
    // Null either when the entity has no mesh component or when the store no longer holds the mesh
    // behind its handle.
    const Mesh* mesh_of(Entity e) {
        const Mesh3d* m = world().get<Mesh3d>(e);
        return m ? world().resource<Assets<Mesh>>().get(m->mesh) : nullptr;
    }
    std::vector<Entity> item_views() {
        std::vector<Entity> out;
        for (auto [e, v] : world().query<const ItemView>()) out.push_back(e);
        return out;
    }
    // Sizes of the three asset stores that a rebuild fills. Comparing them before and after shows
    // whether old images, materials or meshes were left behind.
    struct StoreSizes {
        std::size_t images, toon_materials, meshes;
        bool operator==(const StoreSizes&) const = default;
    };
    StoreSizes store_sizes() {
        return {world().resource<Assets<Image>>().size(),
                world().resource<Assets<toon::ToonMaterial>>().size(),
                world().resource<Assets<Mesh>>().size()};
    }

    App app;
};

TEST(ViewPluginOrder, WorldViewAfterTheSessionStepAndItemViewsBeforePropagation) {
    App app;
    view::testing::add_headless_view_plugins(app);
    // Added before the session plugin on purpose of the check: the session step must still come
    // first, so the order cannot rest on which plugin was added first.
    app.add_plugin(ViewPlugin{});
    app.add_plugin(session::SessionPlugin{});
    const std::vector<std::string> update = app.system_order(Stage::Update);
    // A missing name fails the expectation but does not stop the test; the position returned is
    // then the length of the list.
    auto at = [](const std::vector<std::string>& order, const std::string& name) {
        const auto it = std::find(order.begin(), order.end(), name);
        EXPECT_NE(it, order.end()) << name;
        return it - order.begin();
    };
    EXPECT_LT(at(update, "session_tick"), at(update, "clear_world_view"));
    EXPECT_LT(at(update, "clear_world_view"), at(update, "run_world_view"));
    const std::vector<std::string> post = app.system_order(Stage::PostUpdate);
    // Both systems write local transforms, so they must run before propagation or the world
    // positions would lag one frame behind.
    EXPECT_LT(at(post, "interpolate_item_views"), at(post, "propagate_transforms"));
    EXPECT_LT(at(post, "center_sky_on_camera"), at(post, "propagate_transforms"));
}

// SetUp has already run a frame without a session, so this is the second one and also shows that
// the sun and sky are not spawned again.
TEST_F(ViewApp, WithoutSessionNothingIsBuiltButSunAndSkyExist) {
    frame();
    EXPECT_TRUE(scene_roots().empty());
    EXPECT_FALSE(world().resource<WorldFor>().id);
    EXPECT_EQ(count<Sky>(), 1u);
    EXPECT_EQ(count<DirectionalLight>(), 1u);
    const AmbientLight& ambient = world().resource<AmbientLight>();
    EXPECT_EQ(ambient.color, Color::srgb_u8(220, 238, 255));
    EXPECT_EQ(ambient.brightness, 900.0f);
}

TEST_F(ViewApp, SessionBuildsOnceAndStillFramesAddNothing) {
    const std::uint64_t id = insert_session(backdrop_session()).world_id;
    frame();
    EXPECT_EQ(world().resource<WorldFor>().id, id);
    const std::size_t roots = scene_roots().size();
    const std::size_t entities = world().entity_count();
    const StoreSizes sizes = store_sizes();
    // Without this check, a build that made nothing would pass the comparisons below.
    ASSERT_GT(roots, 0u);
    // Read after the build, so only a fog write during the still frames can raise it.
    const int fog_changes = world().resource<FogChanges>().frames;
    // A hundred frames with the same world_id must leave every count equal, so a leak of even one
    // entity or asset per frame would show.
    for (int i = 0; i < 100; ++i) frame();
    EXPECT_EQ(scene_roots().size(), roots);
    EXPECT_EQ(world().entity_count(), entities);
    EXPECT_EQ(store_sizes(), sizes);
    EXPECT_EQ(world().resource<FogChanges>().frames, fog_changes);
}

TEST_F(ViewApp, ReplacedSessionIsRebuiltInTheSameFrameAndSunAndSkyStay) {
    insert_session(backdrop_session());
    frame();
    const std::size_t roots = scene_roots().size();
    // This entity was not made by the view and carries only the GameScene marker, so its removal
    // shows that clearing goes by the marker and not by a list of what was built.
    const Entity stray = world().spawn();
    world().insert(stray, GameScene{});
    // The child has no marker of its own; it can go only because despawning the parent takes its
    // children along.
    const Entity stray_child = world().spawn();
    world().insert(stray_child, Transform{});
    world().set_parent(stray_child, stray);
    const std::uint64_t next = insert_session(backdrop_session()).world_id;
    frame();
    EXPECT_EQ(world().resource<WorldFor>().id, next);
    EXPECT_FALSE(world().alive(stray));
    EXPECT_FALSE(world().alive(stray_child));
    // An equal count means the old roots were removed as well as new ones built; without the
    // clearing there would be about twice as many.
    EXPECT_EQ(scene_roots().size(), roots);
    EXPECT_EQ(count<Sky>(), 1u);
    EXPECT_EQ(count<DirectionalLight>(), 1u);
    // Same level kind: the fog stays as it was.
    EXPECT_EQ(world().resource<FogChanges>().frames, 0);
}

TEST_F(ViewApp, RemovedSessionClearsTheWorld) {
    insert_session(backdrop_session());
    frame();
    // No new session takes its place, so the id in WorldFor must become empty instead of keeping
    // the old world.
    world().remove_resource<Session>();
    frame();
    EXPECT_TRUE(scene_roots().empty());
    EXPECT_FALSE(world().resource<WorldFor>().id);
    EXPECT_EQ(count<Sky>(), 1u);
    // One more frame without a session checks that the cleared state is stable and nothing is
    // built again.
    frame();
    EXPECT_TRUE(scene_roots().empty());
}

// Whole sizes carry no decimal point, 0.1f prints as 0.1 and not as the longer decimal value of
// the float, and 100 is not turned into an exponent.
TEST(SignNumber, ShortestRoundTripInFixedNotation) {
    struct Case {
        float size;
        const char* text;
    };
    const Case cases[] = {{3.0f, "3"},   {4.5f, "4.5"}, {6.0f, "6"},   {9.0f, "9"},
                          {12.0f, "12"}, {15.0f, "15"}, {0.1f, "0.1"}, {100.0f, "100"}};
    for (const Case& c : cases) EXPECT_EQ(sign_number(c.size), c.text) << c.size;
}

TEST_F(ViewApp, PlaygroundBoxesStepsBarsTreesAndItems) {
    Session& s = insert_session(backdrop_session());
    // Every item held in both snapshots: the views must stay hidden.
    for (auto* snap : {&s.previous, &s.current})
        for (session::ItemSnapshot& item : snap->items) item.present = false;
    const sim::Level& level = s.sim.level;
    frame();
    for (const sim::LevelBox& box : level.boxes) {
        // Boxes stand on the ground, so the centre is half the size up: a box of size 3 is looked
        // for at y = 1.5.
        const std::optional<Entity> root = root_at({box.x, box.size / 2.0f, box.z});
        ASSERT_TRUE(root) << box.size;
        EXPECT_EQ(body_material(*root)->base.uv_transform.scale, glm::vec2(1.0f));
    }
    ASSERT_EQ(level.steps.size(), 19u);
    for (std::size_t i = 0; i < level.steps.size(); ++i) {
        const sim::LevelStep& step = level.steps[i];
        const std::optional<Entity> root = root_at({step.center.x, step.center.y, step.center.z});
        ASSERT_TRUE(root) << i;
        const float scale = body_material(*root)->base.uv_transform.scale.x;
        // Step 0 is the only one here that is not a plank and has its own texture scale, 0.25; the
        // 18 planks share 1/3.
        EXPECT_FLOAT_EQ(scale, i == 0 ? 0.25f : 1.0f / 3.0f) << i;
        EXPECT_EQ(step.style == sim::StepStyle::Plank, i != 0);
    }
    for (const sim::Bar& bar : level.bars) {
        const std::optional<Entity> root = root_at({bar.point.x, bar.point.y, bar.point.z});
        ASSERT_TRUE(root);
        const glm::quat r = world().get<Transform>(*root)->rotation;
        // z and w are both the sine and cosine of 45 degrees, which leaves x and y at zero: a
        // quarter turn about Z, laying a shape that stands along Y down along X.
        EXPECT_FLOAT_EQ(r.z, 0.70710677f);
        EXPECT_FLOAT_EQ(r.w, 0.70710677f);
    }
    // The tree is placed by its middle: a height of 6, given by the Y scale below, puts the centre
    // at y = 3.
    const std::optional<Entity> tree0 = root_at({85.0f, 3.0f, 0.0f});
    ASSERT_TRUE(tree0);
    EXPECT_EQ(world().get<Transform>(*tree0)->scale, glm::vec3(1.0f, 6.0f, 1.0f));
    std::size_t hidden = 0;
    // Adds 1 for each hidden view. Held items keep their views, so three must exist and all three
    // must be hidden.
    for (Entity e : item_views()) hidden += *world().get<Visibility>(e) == Visibility::Hidden;
    EXPECT_EQ(item_views().size(), 3u);
    EXPECT_EQ(hidden, 3u);
    const toon::Fog& fog = world().resource<toon::Fog>();
    // The playground has the near fog range; the terrain test further down expects 700 to 5000.
    EXPECT_EQ(fog.start, 90.0f);
    EXPECT_EQ(fog.end, 260.0f);
}

TEST_F(ViewApp, PlaygroundGroundIsA400YardPlaneRepeatingEvery5Yards) {
    insert_session(backdrop_session());
    frame();
    const std::optional<Entity> ground = root_at({0, 0, 0});
    ASSERT_TRUE(ground);
    const Mesh* mesh = mesh_of(*ground);
    ASSERT_NE(mesh, nullptr);
    const Aabb box = mesh->compute_aabb();
    // Half extents of 200 make a side of 400, and 400 yards at one repeat per 5 yards give the
    // texture scale of 80 checked below.
    EXPECT_FLOAT_EQ(box.half_extents.x, 200.0f);
    EXPECT_FLOAT_EQ(box.half_extents.z, 200.0f);
    const auto* m = world().get<MeshMaterial3d<toon::ToonMaterial>>(*ground);
    const toon::ToonMaterial* mat = world().resource<Assets<toon::ToonMaterial>>().get(m->material);
    EXPECT_EQ(mat->base.uv_transform.scale, glm::vec2(80.0f));
}

// Whether `e` or an ancestor carries T.
template <class T>
bool below(const World& w, Entity e) {
    // Starts at `e` itself and climbs one Parent at a time; an entity without a Parent ends the
    // search with false.
    for (Entity at = e;;) {
        if (w.has<T>(at)) return true;
        const Parent* p = w.get<Parent>(at);
        if (!p) return false;
        at = p->get();
    }
}

TEST_F(ViewApp, OnlyItemViewsAndLeafClumpsReceiveNoShadows) {
    const sim::Level& level = insert_session(backdrop_session()).sim.level;
    frame();
    frame();
    std::size_t unshadowed = 0;
    for (auto [e, mesh] : world().query<const Mesh3d>()) {
        const bool receiver_off = world().has<NotShadowReceiver>(e);
        // Checked both ways: a mesh under an Unshadowed entity must have the receiver switched
        // off, and a mesh outside one must not.
        EXPECT_EQ(receiver_off, below<toon::Unshadowed>(world(), e));
        unshadowed += receiver_off;
    }
    std::size_t clumps = 0;
    for (auto [e, m] : world().query<const toon::Unshadowed>())
        clumps += world().has<GameScene>(e) && !world().has<ItemView>(e);
    std::size_t ledges = 0;
    for (const sim::LedgeColumn& c : level.columns) ledges += c.ledges.size();
    EXPECT_EQ(clumps, ledges);
    // The equality in the loop would also hold if nothing were marked, so at least one mesh has to
    // be.
    EXPECT_GT(unshadowed, 0u);
}

TEST_F(ViewApp, ColumnTreesHaveCrownsOnEveryColumn) {
    const sim::Level& level = insert_session(backdrop_session()).sim.level;
    frame();
    ASSERT_FALSE(level.columns.empty());
    for (const sim::LedgeColumn& c : level.columns) {
        // The trunk ends one unit above top_y and is placed by its middle: top_y = 9 gives a
        // height of 10 and a centre at y = 5.
        const float h = c.top_y + 1.0f;
        EXPECT_TRUE(root_at({c.center_x, h / 2.0f, c.center_z}));
        // Crown positions come from the sim's own function, so the drawn spheres have to sit
        // exactly where the sim has them.
        for (const sim::CrownSphere& s : sim::column_top_boxes(c))
            EXPECT_TRUE(root_at({s.center.x, s.center.y, s.center.z}));
    }
}

TEST(ColumnTrunk, FlaredAtTheFootOnlyWithPaths) {
    // Without paths the radius only tapers over the height of top_y + 1 = 10: from 1.0 at the foot
    // to 1.0 * 0.5 at the top.
    sim::LedgeColumn bare;
    bare.radius = 1.0f;
    bare.top_y = 9.0f;
    bare.top_taper = 0.5f;
    EXPECT_FLOAT_EQ(column_trunk_radius(bare, 0.0f), 1.0f);
    EXPECT_FLOAT_EQ(column_trunk_radius(bare, 10.0f), 0.5f);
    sim::LedgeColumn rooted = bare;
    // An empty path is enough, because the flare depends here on there being a path at all.
    rooted.paths.push_back({});
    EXPECT_FLOAT_EQ(column_trunk_radius(rooted, 0.0f), 1.5f);
    // At 0.6 the flare is still the full 1.5 and the taper has taken off 0.5 * 0.06, so the radius
    // is 1.5 * 0.97 = 1.455.
    EXPECT_FLOAT_EQ(column_trunk_radius(rooted, 0.6f), 1.5f * (1.0f - 0.5f * 0.06f));
    // Above 0.6 the flare fades as exp(-(y - 0.6) / 1.3). At the top it adds under 0.04 percent,
    // which leaves about 0.5002.
    EXPECT_NEAR(column_trunk_radius(rooted, 10.0f), 0.5f * (1.0f + 0.5f * std::exp(-9.4f / 1.3f)),
                1e-6f);
}

TEST_F(ViewApp, TerrainLevelGoesToTheMountainView) {
    Session& s = insert_session(backdrop_session());
    // Set before the first frame so that the build already sees a terrain. Two cells a side need 3
    // x 3 = 9 corner heights, all flat here.
    s.sim.level.terrain = std::make_shared<sim::Terrain>(2, 1.0f, std::vector<float>(9, 0.0f));
    const sim::Level& level = s.sim.level;
    // The build counter belongs to no App, so builds from other tests may be in it and only the
    // difference counts.
    const std::uint64_t before = mountain_view::mountain_view_builds();
    frame();
    // A second frame must not build again, which the count of exactly one more build checks.
    frame();
    EXPECT_EQ(mountain_view::mountain_view_builds(), before + 1);
    const std::optional<Entity> chunk = root_at({0, 0, 0});  // the one terrain chunk, no plane
    ASSERT_TRUE(chunk);
    EXPECT_TRUE(world().get<MeshMaterial3d<toon::TerrainMaterial>>(*chunk));
    EXPECT_EQ(count<MeshMaterial3d<toon::TerrainMaterial>>(), 1u);
    EXPECT_FALSE(root_at({85.0f, 3.0f, 0.0f}));      // no ring
    for (const sim::LedgeColumn& c : level.columns)  // no column trees
        EXPECT_FALSE(root_at({c.center_x, (c.top_y + 1.0f) / 2.0f, c.center_z}));
    // Boxes are built on a terrain level as well, at the same places as on the playground.
    for (const sim::LevelBox& box : level.boxes)
        EXPECT_TRUE(root_at({box.x, box.size / 2.0f, box.z}));
    EXPECT_EQ(item_views().size(), 3u);
    const toon::Fog& fog = world().resource<toon::Fog>();
    EXPECT_EQ(fog.start, 700.0f);
    EXPECT_EQ(fog.end, 5000.0f);
}

TEST_F(ViewApp, ItemAddedAfterTheBuildGetsAHiddenViewShownOncePresent) {
    Session& s = insert_session(backdrop_session());
    frame();
    ASSERT_EQ(item_views().size(), 3u);
    sim::ItemSpawn spawn;
    spawn.placement = sim::SpawnPlacement::AtPoint;
    spawn.kind = sim::ItemKind::Rope;
    spawn.a = {2.0f, 1.0f, 2.0f};
    spawn.b = {0.0f, 1.0f, 0.0f};
    // Taken before the push, so it equals the position the new item gets in the list.
    const std::uint64_t index = s.sim.items.size();
    s.sim.items.push_back(sim::Item::spawn(s.sim, index, spawn));
    frame();
    std::optional<Entity> late;
    for (Entity e : item_views())
        if (world().get<ItemView>(e)->index == index) late = e;
    ASSERT_TRUE(late);
    // The view exists as soon as the sim has the item, but neither snapshot lists it yet, so it
    // has to stay hidden.
    EXPECT_EQ(*world().get<Visibility>(*late), Visibility::Hidden);
    // Only the current snapshot is renewed. The previous one still lacks the item, which makes it
    // a just dropped item, shown without a blend.
    s.current = Session::snapshot(s.sim);
    frame();
    EXPECT_EQ(*world().get<Visibility>(*late), Visibility::Inherited);
    // Still four after another frame, so the late item got one view and not one per frame.
    EXPECT_EQ(item_views().size(), 4u);
}

TEST_F(ViewApp, TwentyRebuildsLeaveTheStoresAtTheFirstBuildsSizes) {
    insert_session(backdrop_session());
    frame();
    // Another frame before measuring lets the stores settle, so that the later comparison is
    // between two settled states.
    frame();
    const StoreSizes first = store_sizes();
    for (int i = 0; i < 20; ++i) {
        // Every new session has another world_id, so each pass clears and rebuilds everything.
        // Assets left behind would add up over twenty passes.
        insert_session(backdrop_session());
        frame();
    }
    // A despawned material frees its texture at the next store maintenance, one frame on.
    frame();
    frame();
    EXPECT_EQ(store_sizes(), first);
}

TEST_F(ViewApp, SunFacesTheOriginWithItsCascades) {
    std::vector<Entity> suns;
    for (auto [e, light, cascades, t] :
         world().query<const DirectionalLight, const CascadeShadowConfig, const Transform>())
        suns.push_back(e);
    ASSERT_EQ(suns.size(), 1u);
    for (Entity e : suns) {
        const DirectionalLight& light = *world().get<DirectionalLight>(e);
        const CascadeShadowConfig& cascades = *world().get<CascadeShadowConfig>(e);
        const Transform& t = *world().get<Transform>(e);
        EXPECT_EQ(light.color, Color::srgb_u8(255, 240, 212));
        EXPECT_EQ(light.illuminance, 11000.0f);
        EXPECT_TRUE(light.shadows_enabled);
        EXPECT_FLOAT_EQ(light.shadow_depth_bias, 0.04f);
        EXPECT_FLOAT_EQ(light.shadow_normal_bias, 0.0f);
        ASSERT_EQ(cascades.bounds.size(), 3u);
        EXPECT_NEAR(cascades.bounds[0], 30.0f, 1e-4f);
        // The middle bound is the geometric mean of the outer two: sqrt(30 * 220) is about 81.24,
        // so each cascade reaches 2.71 times as far as the one before.
        EXPECT_NEAR(cascades.bounds[1], 81.24f, 0.01f);
        EXPECT_NEAR(cascades.bounds[2], 220.0f, 1e-3f);
        EXPECT_FLOAT_EQ(cascades.minimum_distance, 0.3f);
        EXPECT_FLOAT_EQ(cascades.overlap_proportion, 0.2f);
        // The position is the direction (1, 2, 0.7) scaled to length 1: its length is about 2.343,
        // and 1 / 2.343 is 0.42679.
        EXPECT_NEAR(t.translation.x, 0.42679f, 1e-5f);
        EXPECT_NEAR(t.translation.y, 0.85358f, 1e-5f);
        EXPECT_NEAR(t.translation.z, 0.29875f, 1e-5f);
        // The sun sits one unit from the origin, so the way to the origin is its negated position;
        // a dot product of 1 means it looks exactly there.
        const glm::vec3 towards_origin = -glm::normalize(t.translation);
        EXPECT_NEAR(glm::dot(t.forward(), towards_origin), 1.0f, 1e-5f);
    }
}

TEST(SkyColour, HorizonBelowAndZenithFromHalfTheRadius) {
    const glm::vec4 horizon{0.3472f, 0.5892f, 0.6432f, 1.0f};
    const glm::vec4 zenith{0.0370f, 0.1954f, 0.6157f, 1.0f};
    // At or below the horizon the colour stays fixed, and it is fixed again from 3000, half the
    // sphere's radius, upwards.
    for (float y : {-6000.0f, -1.0f, 0.0f})
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(sky_color_at(y)[c], horizon[c], 1e-4f) << y;
    for (float y : {3000.0f, 4500.0f, 6000.0f})
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(sky_color_at(y)[c], zenith[c], 1e-4f) << y;
    // At 1500 the blend is half way (s = 0.5) before the second decode.
    const glm::vec4 mid = sky_color_at(1500.0f);
    // These are the red bytes of horizon and zenith. Decoded once they are about 0.624 and 0.212,
    // and decoded again 0.347 and 0.037, the values above. Blending after the first decode gives
    // about 0.146 at half way, while blending the final values would give 0.192.
    const float h = srgb_to_linear(207.0f / 255.0f), z = srgb_to_linear(127.0f / 255.0f);
    EXPECT_NEAR(mid.r, srgb_to_linear(h + 0.5f * (z - h)), 1e-6f);
}

TEST_F(ViewApp, SkyMeshIsAColouredSphereOfRadius6000) {
    std::vector<Entity> skies;
    for (auto [e, sky, mesh, mat] :
         world().query<const Sky, const Mesh3d, const MeshMaterial3d<StandardMaterial>>())
        skies.push_back(e);
    ASSERT_EQ(skies.size(), 1u);
    for (Entity e : skies) {
        const Mesh3d& mesh = *world().get<Mesh3d>(e);
        const MeshMaterial3d<StandardMaterial>& mat =
            *world().get<MeshMaterial3d<StandardMaterial>>(e);
        const Mesh* m = world().resource<Assets<Mesh>>().get(mesh.mesh);
        ASSERT_NE(m, nullptr);
        // The gradient lives in the vertex colours, so there must be one for each position.
        ASSERT_EQ(m->colors.size(), m->positions.size());
        // The tolerance leaves room for a sphere made of flat triangles.
        EXPECT_NEAR(m->compute_aabb().half_extents.y, 6000.0f, 0.5f);
        const StandardMaterial* s = world().resource<Assets<StandardMaterial>>().get(mat.material);
        ASSERT_NE(s, nullptr);
        // Light and fog must not touch the sky: at 6000 units it lies far beyond the playground's
        // fog end of 260 and would vanish in it.
        EXPECT_TRUE(s->unlit);
        EXPECT_FALSE(s->fog_enabled);
        // The camera is inside the sphere and sees the back of its faces, so culling has to be
        // off.
        EXPECT_EQ(s->cull_mode, CullMode::None);
        // The sphere encloses the whole world and would otherwise shadow it.
        EXPECT_TRUE(world().has<NotShadowCaster>(e));
        // Without the GameScene marker the sky is not cleared when a session is replaced or
        // removed.
        EXPECT_FALSE(world().has<GameScene>(e));
    }
}

TEST_F(ViewApp, SkyFollowsOneMainCameraOnly) {
    auto sky_at = [&]() {
        for (auto [e, s, t] : world().query<const Sky, const Transform>()) return t.translation;
        // NaN equals nothing, so a missing sky fails each comparison instead of passing by chance.
        return glm::vec3(NAN);
    };
    frame();
    EXPECT_EQ(sky_at(), glm::vec3(0.0f));
    const Entity cam = world().spawn();
    world().insert(cam, Transform::from_xyz(3, 4, 5));
    world().insert(cam, view::MainCamera{});
    frame();
    EXPECT_EQ(sky_at(), glm::vec3(3, 4, 5));
    const Entity second = world().spawn();
    world().insert(second, Transform::from_xyz(9, 9, 9));
    world().insert(second, view::MainCamera{});
    // The first camera moves while two exist. The sky must go neither to (7, 7, 7) nor to (9, 9,
    // 9), since with two main cameras it follows none.
    world().get_mut<Transform>(cam)->translation = {7, 7, 7};
    frame();
    EXPECT_EQ(sky_at(), glm::vec3(3, 4, 5));
    // With no camera left the sky keeps its last place and does not return to the origin.
    world().despawn(second);
    world().despawn(cam);
    frame();
    EXPECT_EQ(sky_at(), glm::vec3(3, 4, 5));
}

}  // namespace
}  // namespace veltrock::view
