// The rope view without a window: the curve and tube builders, the rope pass over snapshots the
// test writes, the grab ring, and a solo playground game that throws, lets go and coils a rope.
#include "client/figures/rope_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <glm/geometric.hpp>
#include <map>
#include <set>
#include <vector>

#include "client/figures/tests/playground_session.h"
#include "client/session/engine_names.h"
#include "client/session/session.h"
#include "client/world/props.h"
#include "client/world/tests/headless_app.h"
#include "client/world/toon.h"
#include "client/world/view.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"
#include "engine/render_types.h"
#include "engine/time.h"
#include "engine/visibility.h"
#include "sim/rope.h"
#include "sim/sim.h"
#include "sim/tests/harness.h"

namespace veltrock::rope_view {
namespace {

using session::Session;
using Points = std::vector<glm::vec3>;

// One NaN or infinite component is enough to fail, so a normal that was divided by a zero length
// is caught before its length is compared.
bool finite(glm::vec3 v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Compares by distance, so the tolerance is the radius of a sphere around b and not a bound for
// each axis. A NaN in either point fails too, because no comparison with NaN holds.
void expect_near(glm::vec3 a, glm::vec3 b, float tolerance, const char* what) {
    EXPECT_NEAR(glm::distance(a, b), 0.0f, tolerance)
        << what << ": (" << a.x << ", " << a.y << ", " << a.z << ") vs (" << b.x << ", " << b.y
        << ", " << b.z << ")";
}

// ---- curves and tubes ----

TEST(CatmullRom, CountsCopiesAndThePointsItPassesThrough) {
    struct Case {
        const char* name;
        Points input;
        std::uint32_t n;
        std::size_t count;
        bool copy;
    };
    const Points three{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const Points bent{{0, 0, 0}, {1, 1, 0}, {2, 0, 1}, {4, 0, 0}};
    // A curve has (points - 1) * n + 1 points: three points at n 3 give 2 * 3 + 1 = 7, four at n 4
    // give 3 * 4 + 1 = 13. With fewer than three points, or n 1, the input comes back as it is.
    const Case cases[] = {
        {"empty, n 3", {}, 3, 0, true},
        {"one point, n 4", {{1, 2, 3}}, 4, 1, true},
        {"two points, n 3", {{0, 0, 0}, {1, 1, 1}}, 3, 2, true},
        {"two points, n 1", {{0, 0, 0}, {1, 1, 1}}, 1, 2, true},
        {"three points, n 1", three, 1, 3, true},
        {"three points, n 3", three, 3, 7, false},
        {"four bent points, n 4", bent, 4, 13, false},
    };
    for (const Case& c : cases) {
        const Points out = catmull_rom_points(c.input, c.n);
        ASSERT_EQ(out.size(), c.count) << c.name;
        if (c.copy) {
            EXPECT_EQ(out, c.input) << c.name;
        }
        // Each segment adds n points, so input point k must sit at out[k * n]; for three points at
        // n 3 the last one is out[6], the end of the curve.
        for (std::size_t k = 0; k < c.input.size() && !c.copy; ++k)
            expect_near(out[k * c.n], c.input[k], 1e-6f, c.name);
    }
    const Points line = catmull_rom_points(three, 3);
    // The steps are uneven because the end segments lack an outer neighbour and the values fit one
    // that repeats the end point. On the first segment x = 0.5 * (t + 2t^2 - t^3), so t = 1/3
    // gives 0.2593 instead of 0.3333. The second half mirrors the first: 2 - 0.2593 = 1.7407.
    const float xs[] = {0.0f, 0.2593f, 0.6296f, 1.0f, 1.3704f, 1.7407f, 2.0f};
    for (std::size_t i = 0; i < line.size(); ++i) {
        EXPECT_NEAR(line[i].x, xs[i], 1e-4f) << i;
        EXPECT_EQ(line[i].y, 0.0f);
        EXPECT_EQ(line[i].z, 0.0f);
    }
}

// Vertex j of ring i.
glm::vec3 ring_vertex(const Mesh& m, std::size_t i, std::size_t j) {
    // The 7 is the ring's vertex count: six sides and one more vertex that closes the ring.
    return m.positions[7 * i + j];
}

TEST(TubeMesh, CountsRingsAndFrames) {
    struct Case {
        const char* name;
        Points points;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one point", {{1, 2, 3}}},
        {"two points", {{0, 0, 0}, {1, 0, 0}}},
        {"five points", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {3, 2, 1}}},
    };
    for (const Case& c : cases) {
        const Mesh m = tube_mesh(c.points, 0.1f);
        const std::size_t n = c.points.size();
        EXPECT_EQ(m.positions.size(), 7 * n) << c.name;
        EXPECT_EQ(m.normals.size(), 7 * n) << c.name;
        EXPECT_EQ(m.uv0.size(), 7 * n) << c.name;
        // Two neighbouring rings are joined by six quads of two triangles, 6 * 6 = 36 indices.
        // Fewer than two points have no segment; the explicit 0 also keeps the unsigned n - 1 from
        // wrapping when n is 0.
        EXPECT_EQ(m.indices.size(), n < 2 ? 0 : 36 * (n - 1)) << c.name;
        EXPECT_TRUE(m.validate()) << c.name;
        // The seventh vertex repeats the position of the first but carries v = 1 instead of 0.
        // Sharing one vertex would make the last side run the texture backwards from 5/6 to 0.
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(m.uv0[7 * i + 6].y, 1.0f) << c.name;
            EXPECT_EQ(m.uv0[7 * i].y, 0.0f) << c.name;
            expect_near(ring_vertex(m, i, 6), ring_vertex(m, i, 0), 1e-6f, c.name);
        }
    }
}

// A single point has no segment to take a direction from, so the tangent falls back to +y and the
// normal to +x. The ring around (1, 2, 3) then keeps y at 2, and vertex 0 is one radius along x: 1
// + 0.5 = 1.5.
TEST(TubeMesh, OnePointRingLiesInTheXZPlane) {
    const Mesh m = tube_mesh({{1, 2, 3}}, 0.5f);
    expect_near(m.normals[0], {1, 0, 0}, 1e-6f, "n");
    // b = t x n = (0, 1, 0) x (1, 0, 0) = (0, 0, -1): a quarter turn later.
    expect_near(m.normals[0] * std::cos(1.5707964f) + glm::vec3(0, 0, -1) * std::sin(1.5707964f),
                glm::vec3(0, 0, -1), 1e-6f, "b");
    for (std::size_t j = 0; j < 7; ++j) EXPECT_NEAR(m.positions[j].y, 2.0f, 1e-6f) << j;
    expect_near(m.positions[0], {1.5f, 2, 3}, 1e-6f, "vertex 0");
}

// With the tangent on x the ring starts at +y, and the second axis is x cross y = +z. Vertex 1 is
// a sixth of a turn on, so its offset is r * cos 60 = r * 0.5 in y and r * sin 60 = r * sqrt(3) /
// 2 in z.
TEST(TubeMesh, RunAlongXStartsFromYAndTurnsTowardsZ) {
    const float r = 0.2f;
    const Mesh m = tube_mesh({{0, 0, 0}, {1, 0, 0}, {2.5f, 0, 0}}, r);
    for (std::size_t i = 0; i < 3; ++i) {
        const glm::vec3 p{i == 2 ? 2.5f : static_cast<float>(i), 0, 0};
        expect_near(ring_vertex(m, i, 0), p + glm::vec3(0, r, 0), 1e-6f, "vertex 0");
        expect_near(ring_vertex(m, i, 1), p + glm::vec3(0, r * 0.5f, r * std::sqrt(3.0f) / 2.0f),
                    1e-6f, "vertex 1");
    }
    // u follows the length run so far and not the ring's number: 6 per unit here, so 1 gives 6 and
    // 2.5 gives 15. Uneven node spacing therefore doesn't stretch the texture. Indices 7 and 14
    // are the first vertices of rings 1 and 2.
    EXPECT_FLOAT_EQ(m.uv0[7].x, 6.0f);
    EXPECT_FLOAT_EQ(m.uv0[14].x, 15.0f);
    // The first quad's winding faces outward: its normal agrees with the vertex normal.
    const glm::vec3 a = m.positions[m.indices[0]], b = m.positions[m.indices[1]],
                    c = m.positions[m.indices[2]];
    // The cross product of two edges points to the side from which the corners run
    // counter-clockwise. A positive dot product with the vertex normals puts that side outside the
    // tube; reversed indices would turn the sign.
    const glm::vec3 face = glm::cross(b - a, c - a);
    EXPECT_GT(glm::dot(face, m.normals[m.indices[0]] + m.normals[m.indices[1]]), 0.0f);
}

// A vertical tangent is parallel to y, so y can't serve as the first normal and x takes its place.
// The last segment then runs along that very x, which forces the carried normal to turn; the loop
// checks that it stays finite and of unit length.
TEST(TubeMesh, VerticalFirstSegmentStartsFromXThenCarriesTheNormal) {
    const Mesh m = tube_mesh({{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {1, 2, 0}}, 0.1f);
    expect_near(m.normals[0], {1, 0, 0}, 1e-6f, "first ring from x");
    expect_near(m.normals[7], {1, 0, 0}, 1e-6f, "second ring carries it");
    for (const glm::vec3& n : m.normals) {
        ASSERT_TRUE(finite(n));
        EXPECT_NEAR(glm::length(n), 1.0f, 1e-5f);
    }
}

// Coinciding points give a zero direction, and normalising that would spread NaN through the
// normals and positions. The cases cover a whole tube without direction, a repeated point inside a
// run, and a path that doubles back on itself.
TEST(TubeMesh, EqualPointsKeepNormalsFiniteAndUnit) {
    const Points cases[] = {
        {{1, 1, 1}, {1, 1, 1}},
        {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {2, 0, 0}},
        {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
        {{0, 0, 0}, {0, 0, 1}, {0, 0, -1}},  // tangent along -z at the middle
    };
    for (const Points& p : cases) {
        const Mesh m = tube_mesh(p, 0.05f);
        for (const glm::vec3& n : m.normals) {
            ASSERT_TRUE(finite(n));
            EXPECT_NEAR(glm::length(n), 1.0f, 1e-5f);
        }
        for (const glm::vec3& v : m.positions) ASSERT_TRUE(finite(v));
    }
}

// The hook model hangs along -y and the ring's axis is +y, so those directions need no turn. The
// opposite direction has no unique turning axis; z is the fixed choice there.
TEST(Rotations, HookAndRingTurns) {
    const glm::quat identity(1, 0, 0, 0);
    EXPECT_EQ(hook_rotation({0, -1, 0}), identity);
    const glm::quat half = hook_rotation({0, 1, 0});
    // glm takes w first. For a half turn w is the cosine of half of pi, which in float is
    // -4.371139e-8 and not 0, and EXPECT_EQ compares it exactly.
    EXPECT_EQ(half, glm::quat(-4.371139e-8f, 0, 0, 1));
    EXPECT_EQ(ring_rotation({0, 1, 0}), identity);
    EXPECT_EQ(ring_rotation({0, -1, 0}), glm::quat(-4.371139e-8f, 0, 0, 1));
    for (const glm::vec3 d : {glm::vec3(1, 0, 0), glm::normalize(glm::vec3(0.3f, -0.2f, -0.9f))}) {
        expect_near(hook_rotation(d) * glm::vec3(0, -1, 0), d, 1e-5f, "hook onto d");
        expect_near(ring_rotation(d) * glm::vec3(0, 1, 0), d, 1e-5f, "ring onto d");
    }
}

// The first argument is what is shown and the second the target. Small offsets close slowly, which
// calms jitter, while large ones land at once so that a fast rope doesn't trail behind its nodes.
TEST(EasedPoints, DeadBandSpanAndCountChange) {
    const float dt = 1.0f / 60.0f;
    struct Case {
        // `moved` is the share of the distance covered in one step. At 0.01 away e remains, so 1 -
        // 0.60653 = 0.39347 is covered; at 0.05 just half of e remains, so 1 - 0.30327 = 0.69673.
        float away, moved;
    };
    // e = exp(-0.5) = 0.60653: 0.01 away moves 39.3 %, 0.05 away 69.7 %, 0.08 and more all.
    const Case cases[] = {{0.01f, 0.393469f}, {0.05f, 0.696735f}, {0.08f, 1.0f}, {0.5f, 1.0f}};
    for (const Case& c : cases) {
        const Points out =
            eased_points({{1, 0, 0}, {2, 0, 0}}, {{1, 0, 0}, {2 + c.away, 0, 0}}, dt);
        EXPECT_NEAR((out[1].x - 2.0f) / c.away, c.moved, 1e-4f) << c.away;
        EXPECT_EQ(out[0], glm::vec3(1, 0, 0));
    }
    // Two shown points can't be paired with three targets, so the target is returned whole. The
    // 0.001 offset would be held back if it were eased, which is why exact equality is a real
    // check.
    const Points target{{0, 0, 0}, {0.001f, 0, 0}, {1, 0, 0}};
    EXPECT_EQ(eased_points({{0, 0, 0}, {0, 0, 0}}, target, dt), target);
}

// ---- the rope pass ----

using figures_testing::playground_solo;

// Runs the view plugins without a window on a session the tests edit directly. The tubes follow
// the ropes in the `previous` and `current` snapshots, while the grab ring follows the live `sim`,
// so a test has to write to the side it checks. Nothing shows until frame() runs.
class RopeViewApp : public ::testing::Test {
  public:
    void SetUp() override {
        view::testing::add_headless_view_plugins(app);
        app.add_plugin(RopeViewPlugin{});
        // A fixed 1/60 s step makes the easing and the ring's pulse repeatable; with the real
        // clock the expected fractions would change from run to run.
        world().resource_mut<TimeUpdateStrategy>().fixed_step =
            std::chrono::nanoseconds(16'666'667);
        world().insert_resource(playground_solo());
        // Both snapshots are emptied so that the views the tests count come from the ropes they
        // set themselves.
        session().current.ropes.clear();
        session().previous.ropes.clear();
        frame();  // start-up; the first frame's step is zero
    }
    World& world() { return app.world(); }
    // Looked up on each call, because some tests replace or remove the session; a reference kept
    // across that would no longer be good.
    Session& session() { return world().resource_mut<Session>(); }
    // A fatal assertion leaves just this helper, so the calling test goes on after a failed
    // update.
    void frame() { ASSERT_FALSE(app.update()); }
    // nullopt takes the rope out of that snapshot, whereas an empty list leaves a rope with no
    // nodes in it. The view pass treats the two differently: a missing rope loses its view, and
    // one that is too short keeps the view it had.
    void set_rope(std::uint64_t id, std::optional<Points> previous, std::optional<Points> current) {
        auto to_sim = [](const Points& p) {
            std::vector<sim::Vec3> out;
            for (const glm::vec3& v : p) out.push_back({v.x, v.y, v.z});
            return out;
        };
        if (previous)
            session().previous.ropes[id] = to_sim(*previous);
        else
            session().previous.ropes.erase(id);
        if (current)
            session().current.ropes[id] = to_sim(*current);
        else
            session().current.ropes.erase(id);
    }
    // The pointers lead into the world's own components. Fetch them again after a frame, or copy
    // the values that are to be compared across frames.
    std::vector<std::pair<Entity, const RopeView*>> views() {
        std::vector<std::pair<Entity, const RopeView*>> out;
        for (auto [e, v] : world().query<const RopeView>()) out.emplace_back(e, &v);
        return out;
    }
    const RopeView* view_of(std::uint64_t id) {
        for (auto [e, v] : views())
            if (v->rope_id == id) return v;
        return nullptr;
    }
    std::optional<Entity> view_entity(std::uint64_t id) {
        for (auto [e, v] : views())
            if (v->rope_id == id) return e;
        return std::nullopt;
    }
    // Needs a view of `id` to exist, so draw a frame with a rope of at least two nodes first.
    const Transform& hook_of(std::uint64_t id) {
        return *world().get<Transform>(view_of(id)->hook);
    }

    App app;
};

// Alpha is the accumulator divided by the tick length and capped at 1: 0.5 s would be 30 ticks and
// still shows the current nodes. A rope missing from `previous` has nothing to blend from, so half
// a tick gives y = 2 for it and not 1.5.
TEST_F(RopeViewApp, AlphaPicksTheTickAndANewRopeUsesTheCurrentNodes) {
    const Points before{{0, 1, 0}, {1, 1, 0}, {2, 1, 0}};
    const Points after{{0, 2, 0}, {1, 2, 0}, {2, 2, 0}};
    struct Case {
        const char* name;
        std::uint64_t id;
        bool in_previous;
        float accumulator;
        const Points* expected;
    };
    const Case cases[] = {
        {"alpha 0", 1, true, 0.0f, &before},
        {"alpha 1", 2, true, 1.0f / 60.0f, &after},
        {"more than a tick", 3, true, 0.5f, &after},
        {"new in current, alpha 0", 4, false, 0.0f, &after},
        {"new in current, half a tick", 5, false, 0.5f / 60.0f, &after},
    };
    for (const Case& c : cases) {
        session().current.ropes.clear();
        session().previous.ropes.clear();
        // A new id in each case gives a new view, which starts on its target. Reusing one id would
        // ease from the last case's points and spoil the exact comparison.
        set_rope(c.id, c.in_previous ? std::optional(before) : std::nullopt, after);
        session().accumulator = c.accumulator;
        frame();
        const RopeView* v = view_of(c.id);
        ASSERT_TRUE(v) << c.name;
        EXPECT_EQ(v->points, *c.expected) << c.name;
        EXPECT_EQ(hook_of(c.id).translation, (*c.expected)[0]) << c.name;
        EXPECT_EQ(hook_of(c.id).scale, glm::vec3(1.3f)) << c.name;
        EXPECT_EQ(views().size(), 1u) << c.name << ": the earlier rope's view went";
    }
}

// One rope makes two top-level entities: a root with the body tube and the outline shell below it,
// and the hook. The hook isn't a child of the root, so despawning the root alone would leave it
// behind; RopeView keeps its entity for that.
TEST_F(RopeViewApp, TheTreeOfOneView) {
    set_rope(7, std::nullopt, Points{{0, 1, 0}, {1, 1, 0}});
    frame();
    const auto root = view_entity(7);
    ASSERT_TRUE(root);
    const RopeView& v = *view_of(7);
    EXPECT_TRUE(world().get<view::GameScene>(*root));
    EXPECT_TRUE(world().get<toon::Unshadowed>(*root));
    EXPECT_EQ(*world().get<Transform>(*root), Transform{});
    EXPECT_TRUE(world().get<view::GameScene>(v.hook));
    EXPECT_TRUE(world().get<toon::Unshadowed>(v.hook));
    EXPECT_FALSE(world().get<Parent>(v.hook)) << "the hook root is top level";
    EXPECT_GT(world().get<Children>(v.hook)->size(), 0u) << "the hook model is below it";
    // The order of the children matters to the checks below: the body comes first and the shell
    // second. The body casts a shadow and the shell doesn't.
    const std::vector<Entity>& kids = world().get<Children>(*root)->get();
    ASSERT_EQ(kids.size(), 2u);
    const auto& props = world().resource<props::PropAssets>();
    const auto& outlines = world().resource<toon::OutlineMaterials>();
    EXPECT_EQ(world().get<Mesh3d>(kids[0])->mesh, v.body_mesh);
    EXPECT_EQ(world().get<MeshMaterial3d<toon::ToonMaterial>>(kids[0])->material,
              props.strand_material);
    EXPECT_FALSE(world().get<NotShadowCaster>(kids[0]));
    EXPECT_EQ(world().get<Mesh3d>(kids[1])->mesh, v.shell_mesh);
    EXPECT_EQ(world().get<MeshMaterial3d<StandardMaterial>>(kids[1])->material, outlines.shell);
    EXPECT_TRUE(world().get<NotShadowCaster>(kids[1]));
    // Two nodes: the curve is the two nodes, two rings a tube.
    const auto& meshes = world().resource<Assets<Mesh>>();
    // Two rings of 7 vertices make 14, and the one segment between them takes 36 indices.
    EXPECT_EQ(meshes.get(v.body_mesh)->positions.size(), 14u);
    EXPECT_EQ(meshes.get(v.shell_mesh)->indices.size(), 36u);
    // The first vertex lies one radius from the head node. The body's 0.045 and the shell's 0.065
    // leave an outline 0.02 wide.
    EXPECT_NEAR(glm::distance(meshes.get(v.body_mesh)->positions[0], glm::vec3(0, 1, 0)), 0.045f,
                1e-6f);
    EXPECT_NEAR(glm::distance(meshes.get(v.shell_mesh)->positions[0], glm::vec3(0, 1, 0)), 0.065f,
                1e-6f);
}

TEST_F(RopeViewApp, EasingLandsFarNodesAndACountChangeTakesTheTarget) {
    session().accumulator = 1.0f;
    set_rope(3, std::nullopt, Points{{0, 1, 0}, {1, 1, 0}, {2, 1, 0}});
    frame();
    // Same id and same node count, so this frame eases from the points just shown: node 1 is 0.08
    // away and lands, node 2 is 0.01 away and gets to about 2.0039.
    set_rope(3, std::nullopt, Points{{0, 1, 0}, {1.08f, 1, 0}, {2.01f, 1, 0}});
    frame();
    const RopeView* v = view_of(3);
    EXPECT_FLOAT_EQ(v->points[1].x, 1.08f) << "0.08 away lands";
    EXPECT_NEAR(v->points[2].x, 2.0f + 0.01f * 0.393469f, 1e-5f) << "0.01 away is eased";
    EXPECT_EQ(v->points[0], glm::vec3(0, 1, 0));
    // The fourth node rules out pairing with the three shown points. Eased values would miss the
    // target slightly at node 2, so equality shows that the easing was skipped.
    const Points four{{0, 1, 0}, {1, 1, 0}, {2, 1.001f, 0}, {3, 1, 0}};
    set_rope(3, std::nullopt, four);
    frame();
    EXPECT_EQ(view_of(3)->points, four) << "a new node count is taken unsmoothed";
    EXPECT_EQ(hook_of(3).translation, four[0]);
}

// A tube needs two points. A shorter rope gets no view, but one that shrinks while still in the
// snapshot keeps its last shape; removal depends on the id being gone and not on the node count.
TEST_F(RopeViewApp, UnderTwoPointsNoViewAndTheOldOneStays) {
    set_rope(1, std::nullopt, Points{{0, 1, 0}});
    set_rope(2, std::nullopt, Points{});
    frame();
    EXPECT_TRUE(views().empty());
    set_rope(1, std::nullopt, Points{{0, 1, 0}, {1, 1, 0}});
    frame();
    const Points shown = view_of(1)->points;
    set_rope(1, std::nullopt, Points{{5, 5, 5}});
    frame();
    ASSERT_TRUE(view_of(1)) << "still in the snapshot: kept";
    EXPECT_EQ(view_of(1)->points, shown);
}

TEST_F(RopeViewApp, RemovalTakesViewAndHookAndNoSessionTakesAll) {
    set_rope(1, std::nullopt, Points{{0, 1, 0}, {1, 1, 0}});
    set_rope(2, std::nullopt, Points{{0, 2, 0}, {1, 2, 0}});
    frame();
    // The entities are copied out now, since the RopeView that names the hook goes away together
    // with its rope.
    const Entity hook1 = view_of(1)->hook, root1 = *view_entity(1);
    const Entity hook2 = view_of(2)->hook, root2 = *view_entity(2);
    set_rope(1, std::nullopt, std::nullopt);
    frame();
    EXPECT_FALSE(world().alive(hook1));
    EXPECT_FALSE(world().alive(root1));
    EXPECT_TRUE(world().alive(hook2));
    // A hook the world view already took: the rest still goes, nothing else happens.
    world().despawn_recursive(hook2);
    world().remove_resource<Session>();
    frame();
    EXPECT_FALSE(world().alive(root2));
    EXPECT_TRUE(views().empty());
}

TEST_F(RopeViewApp, WithoutPropAssetsOrOutlinesNothingChanges) {
    set_rope(1, std::nullopt, Points{{0, 1, 0}, {1, 1, 0}});
    frame();
    // Without the outline materials the whole pass stands still, the clean-up included: rope 1 has
    // left the snapshot and keeps its view, and rope 2 is there and gets none.
    world().remove_resource<toon::OutlineMaterials>();
    set_rope(1, std::nullopt, std::nullopt);
    set_rope(2, std::nullopt, Points{{0, 2, 0}, {1, 2, 0}});
    frame();
    EXPECT_TRUE(view_of(1));
    EXPECT_FALSE(view_of(2));
}

// The hook points from the second node towards the head. Rope 1 gives a zero vector and falls back
// to -y, rope 2 gives (0, 3, 0) - (0, 2, 0) = +y, and rope 3 gives (1, 1, 0) - (0, 1, 0) = +x.
TEST_F(RopeViewApp, HookSpecialTurns) {
    session().accumulator = 1.0f;
    set_rope(1, std::nullopt, Points{{0, 1, 0}, {0, 1, 0}, {1, 1, 0}});
    set_rope(2, std::nullopt, Points{{0, 3, 0}, {0, 2, 0}, {0, 1, 0}});
    set_rope(3, std::nullopt, Points{{1, 1, 0}, {0, 1, 0}});
    frame();
    EXPECT_EQ(hook_of(1).rotation, glm::quat(1, 0, 0, 0)) << "coinciding nodes hang along -y";
    EXPECT_EQ(hook_of(2).rotation, glm::quat(-4.371139e-8f, 0, 0, 1)) << "head above: half turn";
    expect_near(hook_of(3).rotation * glm::vec3(0, -1, 0), {1, 0, 0}, 1e-6f, "towards the head");
}

// A moving rope must rewrite its two meshes in place. Adding new ones each frame would show up
// here as Added events, a growing asset count or changed handles.
TEST_F(RopeViewApp, HundredFramesAddNothingAndModifyEachTubeOnce) {
    Points nodes;
    for (int i = 0; i < 20; ++i) nodes.push_back({static_cast<float>(i) * 0.5f, 1, 0});
    set_rope(9, std::nullopt, nodes);
    frame();
    frame();
    // A copy and not a reference, as it has to hold the old points and handles until the end. The
    // counts are taken after a second frame, so what the new view sets off in its first two isn't
    // charged to the loop.
    const RopeView first = *view_of(9);
    const std::size_t entities = world().entity_count();
    const std::size_t mesh_count = world().resource<Assets<Mesh>>().size();
    // The read below moves the cursor past the events of the set-up, so the loop sees just those
    // of its own frames.
    EventCursor<AssetEvent<Mesh>> cursor;
    (void)world().resource<Assets<Mesh>>().events().read(cursor);
    for (int f = 0; f < 100; ++f) {
        // The wave gives the nodes new heights in each frame, so there is a real change to write
        // to the tubes.
        for (std::size_t i = 0; i < nodes.size(); ++i)
            nodes[i].y = 1.0f + 0.3f * std::sin(0.1f * static_cast<float>(f + i));
        set_rope(9, std::nullopt, nodes);
        frame();
        std::map<std::uint32_t, int> modified;
        for (const AssetEvent<Mesh>& e : world().resource<Assets<Mesh>>().events().read(cursor)) {
            EXPECT_NE(e.kind, AssetEventKind::Added) << "frame " << f;
            if (e.kind == AssetEventKind::Modified) ++modified[e.id.index];
        }
        // operator[] makes a missing entry 0, so a tube that wasn't modified fails this check just
        // as one modified twice does.
        EXPECT_EQ(modified[first.body_mesh.id().index], 1) << "frame " << f;
        EXPECT_EQ(modified[first.shell_mesh.id().index], 1) << "frame " << f;
    }
    EXPECT_EQ(world().entity_count(), entities);
    EXPECT_EQ(world().resource<Assets<Mesh>>().size(), mesh_count);
    const RopeView& last = *view_of(9);
    EXPECT_EQ(last.body_mesh, first.body_mesh);
    EXPECT_EQ(last.shell_mesh, first.shell_mesh);
    EXPECT_EQ(last.hook, first.hook);
    // Shows that the tubes followed the wave; a pass that did nothing would meet the count checks
    // above as well.
    EXPECT_NE(last.points, first.points);
}

// ---- the grab ring ----

TEST(RingAxis, ArcZeroFarEndAndStraightDown) {
    sim::Rope rope;
    for (int i = 0; i < 4; ++i) {
        sim::RopeNode n;
        n.pos = {static_cast<float>(i) * 0.5f, 1, 0};
        n.prev = n.pos;
        rope.nodes.push_back(n);
    }
    expect_near(ring_axis(rope, 0.0f), {1, 0, 0}, 1e-6f, "arc 0 runs from the head");
    // The rope is 3 * 0.5 = 1.5 long, so arc 5 has no segment. The fallback axis +y is the ring's
    // own axis and means no turn, which leaves the ring lying flat.
    EXPECT_EQ(ring_axis(rope, 5.0f), glm::vec3(0, 1, 0)) << "past the far end: flat";
    // The same nodes are laid again from y = 3 down to 1.5. The axis becomes -y, the one direction
    // that needs the fixed half turn.
    for (int i = 0; i < 4; ++i) rope.nodes[i].pos = {0, 3.0f - 0.5f * static_cast<float>(i), 0};
    expect_near(ring_axis(rope, 0.5f), {0, -1, 0}, 1e-6f, "straight down");
    EXPECT_EQ(ring_rotation(ring_axis(rope, 0.5f)), glm::quat(-4.371139e-8f, 0, 0, 1));
}

// Adds the live sim's side: a rope in `sim.ropes` and the local climber's `rope_in_reach`. These
// tests write both by hand and don't step the sim, so a reach may name a rope or a point that
// doesn't fit.
class GrabRingApp : public RopeViewApp {
  public:
    // Works while there is exactly one ring, so TwoRingsChangeNothing fetches its entity before it
    // spawns the second.
    Entity ring() {
        auto single = world().query<const GrabRing>().single();
        EXPECT_TRUE(single);
        return std::get<0>(*single);
    }
    sim::Avatar& climber() { return session().sim.avatars.at(session().local_player); }
    // The first rope of the playground's world: a straight one laid along +x at height 1.
    void lay_rope(std::uint64_t id) {
        // Five nodes at 0.5 apart, so the rope is 2 long and arcs beyond that are past its far
        // end.
        sim::Rope rope;
        rope.id = id;
        for (int i = 0; i < 5; ++i) {
            sim::RopeNode n;
            n.pos = {static_cast<float>(i) * 0.5f, 1, 0};
            n.prev = n.pos;
            rope.nodes.push_back(n);
        }
        session().sim.ropes.push_back(rope);
    }
    void reach(std::uint64_t id, float arc, sim::Vec3 point) {
        climber().rope_in_reach = {id, arc, point, sim::RopeReachKind::Take};
    }
};

TEST_F(GrabRingApp, StartsHiddenWithItsMeshAndMaterial) {
    const Entity e = ring();
    EXPECT_EQ(*world().get<Visibility>(e), Visibility::Hidden);
    EXPECT_TRUE(world().get<NotShadowCaster>(e));
    // The ring lacks the tags that a rope's root and hook carry. It is there before any rope is in
    // reach and is hidden and shown again instead of being spawned for each one.
    EXPECT_FALSE(world().get<view::GameScene>(e));
    EXPECT_FALSE(world().get<toon::Unshadowed>(e));
    const StandardMaterial& m = *world().resource<Assets<StandardMaterial>>().get(
        world().get<MeshMaterial3d<StandardMaterial>>(e)->material);
    EXPECT_TRUE(m.unlit);
    EXPECT_GT(m.base_color.r, m.base_color.g);
    EXPECT_GT(m.base_color.g, m.base_color.b) << "yellow: red over green over blue";
    const Mesh& mesh = *world().resource<Assets<Mesh>>().get(world().get<Mesh3d>(e)->mesh);
    // 33 rings of seven vertices, the count tube_mesh gives for 33 points.
    EXPECT_EQ(mesh.positions.size(), 33u * 7u);
}

TEST_F(GrabRingApp, PlacedAtTheGrabPointAcrossTheRope) {
    lay_rope(41);
    // The point is set off the rope on purpose: arc 0 of this rope is (0, 1, 0), so a ring placed
    // from the arc would land elsewhere. The arc decides just the turn.
    reach(41, 0.0f, {0.1f, 1.2f, 0.3f});
    frame();
    const Entity e = ring();
    EXPECT_EQ(*world().get<Visibility>(e), Visibility::Inherited);
    const Transform& t = *world().get<Transform>(e);
    EXPECT_EQ(t.translation, glm::vec3(0.1f, 1.2f, 0.3f)) << "the climber's point, not the rope's";
    expect_near(t.rotation * glm::vec3(0, 1, 0), {1, 0, 0}, 1e-6f, "axis along the rope");
    const float elapsed = world().resource<Time>().elapsed_secs();
    // The scale swings between 0.88 and 1.12. The set-up frame had a zero step, so this one is at
    // 1/60 s: sin(6 / 60) is about 0.0998 and the scale about 1.012.
    EXPECT_FLOAT_EQ(t.scale.x, 1.0f + 0.12f * std::sin(6.0f * elapsed));
    reach(41, 9.0f, {2, 1, 0});
    frame();
    EXPECT_EQ(world().get<Transform>(e)->rotation, glm::quat(1, 0, 0, 0)) << "far end lies flat";
}

// Needs an app of its own, because the fixture has already used up its zero-step frame. Here the
// session is in place before the first update, so the ring is placed while the clock still reads 0
// and sin(0) leaves the scale at exactly 1.
TEST_F(GrabRingApp, ScaleIsOneAtTimeZero) {
    App fresh;
    fresh.add_plugin(CorePlugins{});
    fresh.add_plugin(RenderPlugin{});
    fresh.add_plugin(RopeViewPlugin{});
    Session s = playground_solo();
    sim::Rope rope;
    rope.id = 5;
    for (int i = 0; i < 3; ++i) {
        sim::RopeNode n;
        n.pos = {static_cast<float>(i), 1, 0};
        rope.nodes.push_back(n);
    }
    s.sim.ropes.push_back(rope);
    s.sim.avatars.at(0).rope_in_reach = {5, 0.5f, {0.5f, 1, 0}, sim::RopeReachKind::Climb};
    fresh.world().insert_resource(std::move(s));
    ASSERT_FALSE(fresh.update());
    ASSERT_EQ(fresh.world().resource<Time>().elapsed_secs(), 0.0f);
    auto single = fresh.world().query<const GrabRing, const Transform>().single();
    ASSERT_TRUE(single);
    // Element 0 of a query row is the entity, so the Transform, second in the query, is element 2.
    EXPECT_EQ(std::get<2>(*single).scale, glm::vec3(1.0f));
}

TEST_F(GrabRingApp, HiddenOnEveryMissingInput) {
    struct Case {
        const char* name;
        std::function<void(GrabRingApp&)> setup;
    };
    const Case cases[] = {
        {"no rope in reach", [](GrabRingApp& a) { a.climber().rope_in_reach = {}; }},
        {"a rope just gone",
         [](GrabRingApp& a) {
             // No rope in the sim has id 99, so the lookup by id finds nothing.
             a.reach(99, 0.0f, {0, 1, 0});
         }},
        {"a rope of one node",
         [](GrabRingApp& a) {
             a.lay_rope(50);
             // One node has no segment to set the ring across.
             a.session().sim.ropes.back().nodes.resize(1);
             a.reach(50, 0.0f, {0, 1, 0});
         }},
        {"no local climber", [](GrabRingApp& a) { a.session().sim.avatars.clear(); }},
        {"the backdrop",
         [](GrabRingApp& a) {
             a.world().insert_resource(Session::create(std::nullopt, 0, {}, 0, {}));
         }},
        {"no session", [](GrabRingApp& a) { a.world().remove_resource<Session>(); }},
    };
    for (const Case& c : cases) {
        // A new session and rope undo what the last case removed. The ring is then shown first, so
        // that Hidden afterwards comes from this case's set-up and isn't left over.
        world().insert_resource(playground_solo());
        lay_rope(41);
        reach(41, 0.5f, {0.5f, 1, 0});
        frame();
        ASSERT_EQ(*world().get<Visibility>(ring()), Visibility::Inherited) << c.name;
        c.setup(*this);
        frame();
        EXPECT_EQ(*world().get<Visibility>(ring()), Visibility::Hidden) << c.name;
    }
}

// With a second ring there is no single one to drive, so the pass leaves both alone. The reach
// moves from 0.5 to 1.5, yet the first ring keeps its place and stays visible instead of being
// hidden.
TEST_F(GrabRingApp, TwoRingsChangeNothing) {
    lay_rope(41);
    reach(41, 0.5f, {0.5f, 1, 0});
    frame();
    const Entity first = ring();
    const Transform before = *world().get<Transform>(first);
    world().spawn(GrabRing{}, Transform{}, Visibility::Hidden);
    reach(41, 1.5f, {1.5f, 1, 0});
    frame();
    EXPECT_EQ(*world().get<Transform>(first), before);
    EXPECT_EQ(*world().get<Visibility>(first), Visibility::Inherited);
}

}  // namespace
}  // namespace veltrock::rope_view

namespace veltrock::rope_view {
namespace {

// ---- a solo playground game ----

namespace Buttons = sim::Buttons;
using sim::testing::Script;

// Plays the real sim instead of written snapshots: start() prepares the session once, then each
// tick() steps it and draws the result, so views and ring are checked against ropes the sim made
// itself.
class RopeGame : public RopeViewApp {
  public:
    // The playground's rope item in the climber's hands before tick 0; `script` drives player 0.
    void start(const Script& script) {
        Session& s = session();
        sim::Sim& sim = s.sim;
        // The item count stands for "not found", since no index reaches it; the assertion after
        // the loop relies on that.
        std::uint64_t rope_item = sim.items.size();
        for (std::uint64_t i = 0; i < sim.items.size(); ++i)
            if (sim.items[i].kind == sim::ItemKind::Rope && !sim.items[i].held) {
                rope_item = i;
                break;
            }
        ASSERT_LT(rope_item, sim.items.size());
        // The holding is recorded on both sides, on the item and on the avatar, and the two must
        // agree before the first tick.
        sim.items[rope_item].pick_up(sim, 0);
        sim.avatars.at(0).held_item = rope_item;
        std::map<std::uint64_t, sim::TickInput> inputs;
        for (std::uint64_t t = 0; t < script.end(); ++t) inputs[t] = script.input(0, t);
        s.replay = std::move(inputs);
        // Taken again after the pick-up, so the first frame doesn't blend from a state in which
        // the rope still lay in the world.
        s.previous = Session::snapshot(sim);
        s.current = s.previous;
    }
    // One tick stepped, then one frame drawn at alpha 1.
    void tick() {
        Session& s = session();
        session::LocalControls controls;
        // The input is recorded under the tick about to run, so it has to come before step().
        s.record_local_input(s.sim.tick, controls);
        ASSERT_TRUE(s.step());
        // Set after the step: a full tick in the accumulator means alpha 1, so the frame aims at
        // the nodes the sim holds now and the test can compare the two directly.
        s.accumulator = sim::kTickSeconds;
        frame();
    }
    const sim::Avatar& me() { return session().sim.avatars.at(0); }
};

// Follows one rope from the throw until it is coiled. While the sim has a rope there must be
// exactly one view with its id, and without one there must be none.
TEST_F(RopeGame, ThrowLetGoTakeAndCoil) {
    Script script;
    script.during(0, 0, 400).look(0.0f, 0.3f);
    script.during(0, 0, 100).hold(Buttons::HOOK_MODE);
    script.during(0, 10, 40).hold(Buttons::THROW);  // swing the hook, then throw it
    script.at(0, 200).hold(Buttons::DROP);          // let go of the end
    script.at(0, 260).hold(Buttons::USE);           // take the loose end again
    script.at(0, 300).hold(Buttons::USE);           // and coil the rope
    start(script);
    std::set<Entity> hooks;
    std::size_t ring_frames = 0;
    while (session().sim.tick < 340) {
        tick();
        const auto& ropes = session().sim.ropes;
        // Read after the step, so it is one more than the tick whose input was just used: the DROP
        // of tick 200 shows at t = 201.
        const std::uint64_t t = session().sim.tick;
        if (ropes.empty()) {
            EXPECT_TRUE(views().empty()) << "tick " << t;
            continue;
        }
        ASSERT_EQ(views().size(), 1u) << "tick " << t;
        const RopeView& v = *views()[0].second;
        hooks.insert(v.hook);
        EXPECT_EQ(v.rope_id, ropes[0].id);
        // RopeView keeps one point for each sim node; the finer curve exists just in the meshes.
        ASSERT_EQ(v.points.size(), ropes[0].nodes.size()) << "tick " << t;
        for (std::size_t i = 0; i < v.points.size(); ++i) {
            const sim::Vec3 n = ropes[0].nodes[i].pos;
            // Easing may leave a point behind its node, but an offset of 0.08 or more lands at
            // once, so the lag stays below 0.08 however fast the hook flies.
            EXPECT_LT(glm::distance(v.points[i], glm::vec3(n.x, n.y, n.z)), 0.08f)
                << "tick " << t << " node " << i;
        }
        EXPECT_EQ(world().get<Transform>(v.hook)->translation, v.points[0]);
        const Entity ring = std::get<0>(*world().query<const GrabRing>().single());
        const sim::RopeInReach& reach = me().rope_in_reach;
        // The window lies between letting go and the USE of tick 260, when the loose end is free
        // to take. It spans t = 202 to 259, 58 frames, which is why more than 50 are expected at
        // the end.
        if (t > 201 && t < 260) {
            ASSERT_EQ(reach.kind, sim::RopeReachKind::Take) << "tick " << t;
            EXPECT_EQ(*world().get<Visibility>(ring), Visibility::Inherited) << "tick " << t;
            const glm::vec3 at = world().get<Transform>(ring)->translation;
            EXPECT_EQ(at, glm::vec3(reach.point.x, reach.point.y, reach.point.z));
            const sim::Vec3 end = ropes[0].nodes.back().pos;
            EXPECT_LT(glm::distance(at, glm::vec3(end.x, end.y, end.z)), 2.0f)
                << "the ring is by the loose end";
            // Arcs run from the head, so a grab point by the loose end has an arc close to the
            // full length.
            EXPECT_GT(reach.arc, ropes[0].arc_length() - 2.0f);
            ++ring_frames;
        } else if (reach.kind == sim::RopeReachKind::None) {
            EXPECT_EQ(*world().get<Visibility>(ring), Visibility::Hidden) << "tick " << t;
        }
    }
    // One hook entity over the whole run means the view was updated in place and not respawned
    // when the rope was let go and taken again.
    EXPECT_EQ(hooks.size(), 1u) << "one view all along";
    EXPECT_GT(ring_frames, 50u);
    EXPECT_TRUE(session().sim.ropes.empty()) << "coiled";
    EXPECT_EQ(me().held_item.has_value(), true);
    EXPECT_FALSE(world().alive(*hooks.begin())) << "the hook went with the view";
}

}  // namespace
}  // namespace veltrock::rope_view
