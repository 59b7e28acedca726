// Foliage placement and streaming on synthetic sources: the draws of every spot path, cells as
// replays of their spots, and the per-frame streaming in a headless app with a fake clock.
#include "client/world/foliage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "client/session/engine_names.h"
#include "client/world/tests/headless_app.h"
#include "client/world/toon.h"
#include "engine/hierarchy.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"
#include "engine/render_types.h"

namespace veltrock::mountain_view {
namespace {

using engine::system;
using mesh_builders::MeshParts;

// How far one draw moves the generator's state.
constexpr std::uint32_t kDrawStep = [] {
    // Starting at state 0, one draw leaves the state equal to the step itself. This holds because
    // the generator adds the same constant on each draw, wrapping at 32 bits; draws_of_step rests
    // on that too.
    sim::Mulberry32 rng{0};
    rng.next();
    return rng.state;
}();

// Solves after - before = draws * kDrawStep modulo 2^32, so a draw count is read from two states
// without counting calls. Unsigned wrap-around is intended: a state that passed zero in between
// still gives the right count. The step must be odd, or it has no inverse.
std::uint32_t draws_of_step(std::uint32_t before, std::uint32_t after) {
    // An odd number is its own inverse modulo 8, so this start has 3 correct bits. Each round
    // doubles them: 6, 12, 24, 48, which covers all 32 bits.
    std::uint32_t inverse = kDrawStep;  // Newton's iteration for the odd inverse
    for (int i = 0; i < 5; ++i) inverse *= 2u - kDrawStep * inverse;
    return (after - before) * inverse;
}

// A flat synthetic level: n = 16 cells of `cell` yards, constant grids.
struct SourceLook {
    float height = 10.0f;
    float cell = 100.0f;  // 1600 yd across
    // Green enough for grass: 0.05 * 1.12 = 0.056 stays below the green 0.2. The brown case in the
    // grass test fails this same comparison.
    glm::vec3 color{0.05f, 0.2f, 0.03f};
    float rock = 0.0f, snow = 0.0f, shade = 0.0f;
    // Minus infinity means no water: no ground height can lie below it, whatever margin a spot
    // adds.
    float water = -std::numeric_limits<float>::infinity();
    bool marker = false;
    float marker_x = 0.0f, marker_z = 0.0f;
    std::vector<Obstacle> obstacles;
};

// Fills each grid with one value, so a spot's outcome depends on its draws, its place relative to
// the marker and obstacles, and the look, but not on grid interpolation.
std::shared_ptr<const FoliageSource> make_source(const SourceLook& look) {
    constexpr std::uint64_t n = 16;
    // Grids hold corners, not cells: 17 * 17 = 289 values for 16 * 16 cells. The streaming test
    // with a grid one value short shows that such a source is not used.
    const std::size_t count = (n + 1) * (n + 1);
    auto source = std::make_shared<FoliageSource>();
    source->ground_colors.assign(count, look.color);
    source->rock_marks.assign(count, look.rock);
    source->snow_marks.assign(count, look.snow);
    source->tree_shade.assign(count, look.shade);
    source->terrain =
        std::make_shared<sim::Terrain>(n, look.cell, std::vector<float>(count, look.height));
    for (const Obstacle& o : look.obstacles) add_to_cell_grid(source->obstacles, o.x, o.z, o.radius);
    source->has_marker = look.marker ? 1u : 0u;
    source->marker_x = look.marker_x;
    source->marker_z = look.marker_z;
    source->water_height = look.water;
    return source;
}

using SpotFn = FoliageSpot (*)(MeshParts&, sim::Mulberry32&, const FoliageSource&, float, float,
                               float);

// What one spot left behind: its outcome, how far it moved the generator, and how many vertices it
// added. The tests derive blade, frond and clump counts from the vertices and check them against
// the draws.
struct SpotRun {
    FoliageSpot spot;
    std::uint32_t draws;
    std::size_t vertices;
};

SpotRun run_spot(SpotFn fn, const FoliageSource& source, std::uint32_t seed, float x0, float z0,
                 float size) {
    // Parts and generator are fresh for each run, so the vertex count and the draw count belong to
    // this one spot alone.
    MeshParts parts;
    sim::Mulberry32 rng{seed};
    const FoliageSpot spot = fn(parts, rng, source, x0, z0, size);
    return {spot, draws_of_step(seed, rng.state), parts.positions.size()};
}

// Draws a clump makes from `state` (found by building one aside), and its vertices.
std::pair<std::uint32_t, std::size_t> clump_draws(std::uint32_t state) {
    // Built at the origin with scale 1, whatever the real clump had. Callers therefore rely on
    // place and scale changing neither the number of draws nor the number of vertices.
    MeshParts scratch;
    sim::Mulberry32 rng{state};
    add_plant_clump(scratch, rng, glm::vec3(0.0f), 1.0f);
    return {draws_of_step(state, rng.state), scratch.positions.size()};
}

// The draws each outcome must have made, worked out from the rules by hand.
std::uint32_t expected_grass_draws(const SpotRun& r, float shade) {
    // A blade has 7 vertices, so the mesh tells how many blades were drawn. Tall grass with 35
    // vertices has 5 blades and must have made 6 + 7 * 5 = 41 draws. Skipped spots are checked by
    // the caller and do not come here.
    switch (r.spot) {
        case FoliageSpot::TallGrass:  // x, z, density, r4, r5, fb, 7 per blade
            return 6 + 7 * static_cast<std::uint32_t>(r.vertices / 7);
        case FoliageSpot::GrassTuft:  // x, z, density, r4, r5, tall-factor, 8 per blade, flower?
            return 6 + 8 * static_cast<std::uint32_t>(r.vertices / 7) + (shade < 0.3f ? 1 : 0);
        case FoliageSpot::GrassTuftAndFlower:  // + flower draw, colour, stem, angle, head
            // The flower's stem and head take 13 vertices, which must come off before counting
            // blades. With 41 vertices there are (41 - 13) / 7 = 4 blades, hence 6 + 32 + 5 = 43
            // draws.
            return 6 + 8 * static_cast<std::uint32_t>((r.vertices - 13) / 7) + 5;
        default:
            return 0;
    }
}

struct GrassPathCase {
    const char* name;
    SourceLook look;
    // Outcomes that have to turn up at least once over the seeds, so that a branch which is no
    // longer reached fails the test instead of passing unchecked.
    std::set<FoliageSpot> must_see;
};

// Draw counts matter because all spots of a cell share one generator: a spot that draws one number
// more or less moves every spot after it. Each look steers the spots into different branches, and
// each outcome has its own exact count.
TEST(GrassSpot, EveryPathMakesItsDraws) {
    SourceLook open;
    SourceLook shaded = open;
    shaded.shade = 0.5f;
    SourceLook rocky = open;
    rocky.rock = 0.5f;
    SourceLook flooded = open;
    flooded.water = 9.0f;  // 10 < 9 + 1.4
    SourceLook brown = open;
    // Red times 1.12 is 0.336, above the green 0.3, so the ground counts as not green and every
    // spot is skipped after the density draw.
    brown.color = {0.3f, 0.3f, 0.1f};
    const std::vector<GrassPathCase> cases{
        {"open", open,
         {FoliageSpot::Skipped, FoliageSpot::GrassTuft, FoliageSpot::GrassTuftAndFlower,
          FoliageSpot::TallGrass}},
        {"shaded: no flower draw", shaded, {FoliageSpot::GrassTuft}},
        {"rocky", rocky, {FoliageSpot::Skipped}},
        {"flooded", flooded, {FoliageSpot::Skipped}},
        {"brown ground", brown, {FoliageSpot::Skipped}}};
    for (const GrassPathCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = make_source(c.look);
        std::set<FoliageSpot> seen;
        for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
            // Moves the 12-yard square through 50 places, from x = -300 to x = 288, so the result
            // does not hang on one stretch of ground.
            const float x0 = static_cast<float>(seed % 50) * 12.0f - 300.0f;
            const SpotRun r = run_spot(grass_spot, *source, seed * 7919u, x0, 40.0f, 12.0f);
            seen.insert(r.spot);
            if (r.spot == FoliageSpot::Skipped) {
                // Before the density draw (2) or after it (3).
                const bool early = c.look.rock > 0.38f || c.look.water > 0.0f;
                // Rock and water are tested as soon as x and z are known, which makes 2 draws. The
                // other reasons to skip come after the density draw, which makes 3.
                EXPECT_EQ(r.draws, early ? 2u : 3u) << seed;
                EXPECT_EQ(r.vertices, 0u);
            } else {
                EXPECT_EQ(r.draws, expected_grass_draws(r, c.look.shade)) << seed;
            }
        }
        // This is a lower bound only: a shaded look, for instance, may also give skipped spots or
        // tall grass.
        for (const FoliageSpot s : c.must_see) EXPECT_TRUE(seen.contains(s)) << int(s);
        if (c.look.rock > 0.38f || c.look.water > 0.0f ||
            c.look.color.x * 1.12f > c.look.color.y) {
            // For the looks where nothing may grow, the set must match exactly, since the check
            // above would let other outcomes through.
            EXPECT_EQ(seen, std::set<FoliageSpot>{FoliageSpot::Skipped});
        }
    }
}

TEST(GrassSpot, MarkerAndObstaclesSkipAfterTheDensityDraw) {
    SourceLook marked;
    marked.marker = true;
    marked.marker_x = 100.5f;
    marked.marker_z = 40.5f;
    SourceLook blocked;
    // The farthest corner of the 1-yard square is about 0.71 yd from its centre, so a radius of
    // 0.8 covers every point a spot can draw.
    blocked.obstacles = {{100.5f, 40.5f, 0.8f}};
    for (const SourceLook& look : {marked, blocked}) {
        const auto source = make_source(look);
        for (std::uint32_t seed = 1; seed <= 300; ++seed) {
            // 1-yd "cells" right at the marker or inside the obstacle.
            const SpotRun r = run_spot(grass_spot, *source, seed, 100.0f, 40.0f, 1.0f);
            ASSERT_EQ(r.spot, FoliageSpot::Skipped);
            // x, z and density are the most a skipped spot may draw. Anything above 3 would mean
            // the spot had begun its blades before finding the marker or the obstacle.
            EXPECT_LE(r.draws, 3u);
        }
    }
}

// Constant looks make the outcome the same for every seed, so each case names one outcome and one
// exact count. Snow stops a spot after x and z; deep water and obstacles are tested only after the
// gathering draw.
TEST(PebbleSpot, EveryPathMakesItsDraws) {
    struct Case {
        const char* name;
        SourceLook look;
        FoliageSpot only;
        std::uint32_t draws;
    };
    SourceLook rocky;
    rocky.rock = 1.0f;  // the gathering draw never skips
    SourceLook snowy = rocky;
    snowy.snow = 0.6f;
    SourceLook deep = rocky;
    deep.water = 10.6f;  // 10 < 10.6 - 0.5
    SourceLook shallow = rocky;
    // The ground at 10 is above 10.4 - 0.5 = 9.9, so the spot is still shallow enough. Together
    // with the deep case this brackets the half-yard limit from both sides.
    shallow.water = 10.4f;  // pebbles lie in shallow water
    SourceLook blocked = rocky;
    blocked.obstacles = {{100.5f, 40.5f, 0.6f}};
    // x, z, gathering, size, doubling, colour, then the pebble's 27.
    for (const Case& c : {Case{"rocky", rocky, FoliageSpot::Pebble, 33},
                          Case{"snowy", snowy, FoliageSpot::Skipped, 2},
                          Case{"deep water", deep, FoliageSpot::Skipped, 3},
                          Case{"shallow water", shallow, FoliageSpot::Pebble, 33},
                          Case{"obstacle", blocked, FoliageSpot::Skipped, 3}}) {
        SCOPED_TRACE(c.name);
        const auto source = make_source(c.look);
        for (std::uint32_t seed = 1; seed <= 200; ++seed) {
            const SpotRun r = run_spot(pebble_spot, *source, seed, 100.0f, 40.0f, 1.0f);
            EXPECT_EQ(r.spot, c.only);
            EXPECT_EQ(r.draws, c.draws);
            // A pebble has 24 vertices whatever size, doubling and colour came out, and a skipped
            // spot must leave the mesh untouched.
            EXPECT_EQ(r.vertices, c.only == FoliageSpot::Pebble ? 24u : 0u);
        }
    }
}

TEST(ClumpSpot, EveryPathMakesItsDraws) {
    SourceLook open;
    SourceLook shaded = open;
    shaded.shade = 0.5f;
    SourceLook high = open;
    // Above the 205 limit, so each of these spots ends after x and z, before kind and density are
    // drawn.
    high.height = 210.0f;
    std::set<FoliageSpot> seen;
    for (const SourceLook& look : {open, shaded, high}) {
        const auto source = make_source(look);
        for (std::uint32_t seed = 1; seed <= 1500; ++seed) {
            const float x0 = static_cast<float>(seed % 40) * 24.0f - 480.0f;
            const std::uint32_t start = seed * 104729u;
            const SpotRun r = run_spot(clump_spot, *source, start, x0, 48.0f, 24.0f);
            seen.insert(r.spot);
            // The state in which the first clump begins, after x, z, kind, density and scale.
            // clump_draws can then rebuild that clump aside. It has meaning only for the two clump
            // outcomes; the others never reach this point.
            const std::uint32_t after_scale = start + 5 * kDrawStep;
            switch (r.spot) {
                case FoliageSpot::Skipped:  // before the tests pass (2) or after density (4)
                    EXPECT_EQ(r.draws, look.height > 205.0f ? 2u : 4u);
                    break;
                case FoliageSpot::FrondTuft:  // x, z, kind, density, then 2 + 3 per frond
                    // A frond has 12 vertices. A tuft of 60 vertices has 5 fronds and so made 4 +
                    // 2 + 15 = 21 draws.
                    EXPECT_EQ(r.draws, 4 + 2 + 3 * static_cast<std::uint32_t>(r.vertices / 12));
                    break;
                case FoliageSpot::Clump: {  // x, z, kind, density, scale, clump, second?
                    const auto [d1, v1] = clump_draws(after_scale);
                    // The final 1 is the draw that decides on a second clump. It is made even when
                    // the answer is no.
                    EXPECT_EQ(r.draws, 5 + d1 + 1);
                    EXPECT_EQ(r.vertices, v1);
                    break;
                }
                case FoliageSpot::TwoClumps: {  // + angle, second scale, second clump
                    const auto [d1, v1] = clump_draws(after_scale);
                    // The second clump starts after the first one's d1 draws and three more: the
                    // decision, the angle and the second scale. Starting it from any other state
                    // would give a different plant and a wrong count.
                    const auto [d2, v2] = clump_draws(after_scale + (d1 + 3) * kDrawStep);
                    EXPECT_EQ(r.draws, 5 + d1 + 3 + d2);
                    EXPECT_EQ(r.vertices, v1 + v2);
                    break;
                }
                default:
                    ADD_FAILURE() << "not a clump spot outcome";
            }
        }
    }
    // Taken over all three looks, and compared exactly: each of the four outcomes has to occur.
    EXPECT_EQ(seen, (std::set<FoliageSpot>{FoliageSpot::Skipped, FoliageSpot::FrondTuft,
                                           FoliageSpot::Clump, FoliageSpot::TwoClumps}));
}

TEST(ClumpSpot, AnObstacleAtTheSecondClumpLeavesTheFirst) {
    // Four trunks 3 yd around the spot: the first clump clears radius + 0.9, every second clump
    // (at least 0.8 yd out) comes within radius + 0.8 of one of them.
    SourceLook look;
    // The spot lies within 0.01 yd of (110, 40), so each trunk is at least 2.99 yd away. That
    // clears the 2.9 the first clump needs, while leaving no room for a second one.
    look.obstacles = {{113.0f, 40.0f, 2.0f}, {107.0f, 40.0f, 2.0f}, {110.0f, 43.0f, 2.0f},
                      {110.0f, 37.0f, 2.0f}};
    const auto source = make_source(look);
    int blocked_seconds = 0;
    for (std::uint32_t seed = 1; seed <= 2000; ++seed) {
        const std::uint32_t start = seed * 31u;
        const SpotRun r = run_spot(clump_spot, *source, start, 109.99f, 39.99f, 0.02f);
        ASSERT_NE(r.spot, FoliageSpot::TwoClumps);
        if (r.spot != FoliageSpot::Clump) continue;
        const auto [d1, v1] = clump_draws(start + 5 * kDrawStep);
        // The refused second clump must leave no vertices behind; the mesh is exactly the first
        // clump.
        EXPECT_EQ(r.vertices, v1);
        // The second-clump draw, and its angle when it came below 0.4.
        EXPECT_TRUE(r.draws == 5 + d1 + 1 || r.draws == 5 + d1 + 2) << seed;
        // Two draws after the first clump mean that a second was wanted, its angle drawn and its
        // place refused. A single draw means that none was wanted.
        blocked_seconds += r.draws == 5 + d1 + 2 ? 1 : 0;
    }
    // Without at least one refusal the test would pass on seeds that never tried a second clump.
    EXPECT_GT(blocked_seconds, 0);
}

TEST(FoliageCell, SeedsAndNoWaterOrMarkerMeansNoSkipForThem) {
    // Cell (0, 0) adds nothing to the mix, so the layer's own constant is left.
    EXPECT_EQ(foliage_cell_seed(kNearFoliage, {0, 0}), 0x51ED270Bu);
    // Negative cell coordinates enter as unsigned 32-bit values, so -1 becomes 0xFFFFFFFF and the
    // product wraps. Changing this conversion would change the plants of every cell with a
    // negative coordinate.
    EXPECT_EQ(foliage_cell_seed(kFarFoliage, {-1, 2}),
              (0xFFFFFFFFu * 0x8DA6B343u) ^ (2u * 0xD8163841u) ^ 0x9AF79414u);
    // A marker that is not there, and no water, change nothing against a level far from both.
    SourceLook plain;
    SourceLook ghost = plain;
    ghost.marker_x = 18.0f;
    ghost.marker_z = 18.0f;  // inside cell (1, 1), but has_marker is 0
    SourceLook far_away = plain;
    far_away.marker = true;
    far_away.marker_x = 700.0f;
    far_away.water = -500.0f;
    const auto a = foliage_cell_parts(*make_source(ghost), kNearFoliage, {1, 1});
    const auto b = foliage_cell_parts(*make_source(far_away), kNearFoliage, {1, 1});
    EXPECT_FALSE(a.plants.positions.empty());
    EXPECT_EQ(a.plants.positions, b.plants.positions);
    SourceLook real = ghost;
    // The same marker position as before, now switched on. It is at the centre of the cell, which
    // spans 12 to 24 on both axes.
    real.marker = true;
    const auto c = foliage_cell_parts(*make_source(real), kNearFoliage, {1, 1});
    // Only the totals can be compared. A skipped spot makes fewer draws than one that grows, so
    // the spots after it start from other states and change as well.
    EXPECT_LT(c.plants.positions.size(), a.plants.positions.size());
}

// A cell equals its spots replayed from its seed: 316 grass spots then 7 pebbles near, 40
// clump spots far. One spot more would show in at least one of the cells checked.
TEST(FoliageCell, IsItsSpotsReplayedWithThePartsTries) {
    SourceLook look;
    // Below the 0.38 at which grass stops, but high enough for some pebbles to pass their
    // gathering draw.
    look.rock = 0.3f;  // grass and pebbles both
    const auto source = make_source(look);
    bool an_extra_near_spot_shows = false, an_extra_far_spot_shows = false;
    for (const CellKey key : {CellKey{0, 0}, CellKey{-3, 5}, CellKey{7, -2}, CellKey{-9, -9},
                              CellKey{4, 4}, CellKey{11, 1}}) {
        SCOPED_TRACE(testing::Message() << key.ix << ", " << key.iz);
        for (const FoliageLayer& layer : {kNearFoliage, kFarFoliage}) {
            const FoliageCellParts cell = foliage_cell_parts(*source, layer, key);
            FoliageCellParts replay;
            // One generator runs through the whole cell. The grass loop must come before the
            // pebble loop, because the pebbles continue from the state the grass left.
            sim::Mulberry32 rng{foliage_cell_seed(layer, key)};
            const float s = layer.cell_size, x0 = key.ix * s, z0 = key.iz * s;
            const bool near = layer.content == FoliageContent::GrassAndPebbles;
            for (int i = 0; i < (near ? 316 : 40); ++i)
                (near ? grass_spot : clump_spot)(replay.plants, rng, *source, x0, z0, s);
            for (int i = 0; near && i < 7; ++i)
                pebble_spot(replay.pebbles, rng, *source, x0, z0, s);
            EXPECT_EQ(cell.plants.positions, replay.plants.positions);
            EXPECT_EQ(cell.plants.colors, replay.plants.colors);
            EXPECT_EQ(cell.pebbles.positions, replay.pebbles.positions);
            MeshParts extra;
            // Continues from where the replay stopped. If one more spot here would add vertices, a
            // cell with a spot too many could not have matched the replay above.
            sim::Mulberry32 next = rng;
            const SpotFn fn = near ? pebble_spot : clump_spot;
            if (fn(extra, next, *source, x0, z0, s) != FoliageSpot::Skipped)
                (near ? an_extra_near_spot_shows : an_extra_far_spot_shows) = true;
            // Pebbles belong to the near layer; a far cell must have none.
            EXPECT_TRUE(cell.pebbles.positions.empty() || near);
        }
    }
    // An extra spot is often skipped and then leaves no trace, so at least one cell of each layer
    // has to show it for the counts above to be proven.
    EXPECT_TRUE(an_extra_near_spot_shows);
    EXPECT_TRUE(an_extra_far_spot_shows);
}

// --- Streaming in a headless app.

// Each read returns the time and then moves it on by `step`.
struct FakeClock {
    // Shared pointers, because the function from clock() copies them: the test changes the time
    // step or reads the counter here, and the streaming sees the same values. With the default
    // step of 0 time stands still and no budget runs out.
    std::shared_ptr<double> now = std::make_shared<double>(100.0);
    std::shared_ptr<double> step = std::make_shared<double>(0.0);
    std::shared_ptr<int> reads = std::make_shared<int>(0);
    FoliageClock clock() const {
        return [now = now, step = step, reads = reads] {
            ++*reads;
            const double t = *now;
            *now += *step;
            return t;
        };
    }
};

// A headless app whose foliage system runs with a fake clock and a pool of `workers`.
struct FoliageHarness {
    // The clock and the pool are handed to streaming_ on construction, so both must be built
    // first; the order of the members at the end of the struct sees to that.
    explicit FoliageHarness(std::size_t workers) : pool_(workers), streaming_(fake_.clock(), &pool_) {
        view::testing::add_headless_view_plugins(app_, view::testing::Props::Without);
        app_.add_systems(Stage::PostUpdate,
                         system([this](SystemContext& ctx) { run_mountain_view(ctx, streaming_); },
                                "foliage_under_test")
                             .after<TransformSystems>());
        frame();
        auto& materials = world().resource_mut<Assets<toon::ToonMaterial>>();
        plant_ = materials.add(toon::ToonMaterial{});
        pebble_ = materials.add(toon::ToonMaterial{});
    }

    World& world() { return app_.world(); }
    // A true result from update() counts as a failure. The assertion leaves only this function, so
    // the calling test carries on after it.
    void frame() { ASSERT_FALSE(app_.update()); }

    Entity spawn_camera(glm::vec3 at) {
        camera_ = world().spawn(Camera3d{}, Transform::from_translation(at), GlobalTransform{});
        return camera_;
    }
    void move_camera(glm::vec3 at) {
        // Sets the local transform only. The foliage system runs after TransformSystems, so the
        // next frame() sees the new place. A camera must have been spawned first.
        world().get_mut<Transform>(camera_)->translation = at;
    }
    Entity spawn_root(std::shared_ptr<const FoliageSource> source) {
        Foliage f;
        f.plant_material = plant_;
        f.pebble_material = pebble_;
        f.source = std::move(source);
        // root_ holds the latest root only, and foliage() reads through it, so a test that spawns
        // several roots has to despawn the old one itself.
        root_ = world().spawn(std::move(f), Transform{}, GlobalTransform{}, Visibility::Inherited);
        return root_;
    }
    const Foliage& foliage() { return *world().get<Foliage>(root_); }
    std::size_t mesh_count() { return world().resource<Assets<Mesh>>().size(); }

    // Every cell of the layer whose centre lies inside the creation limit, found by brute force.
    std::set<CellKey> expected_cells(const FoliageLayer& layer, glm::vec3 camera, float lift = 0) {
        std::set<CellKey> out;
        // Height above the ground shortens the reach through `lift`. For the near layer on the
        // ground the limit is 66 + 0.7 * 12 = 74.4 yd.
        const float e = layer.radius - lift, limit = e + 0.7f * layer.cell_size;
        // Wide enough that no cell inside the limit is missed: for 74.4 yd and 12-yard cells it is
        // 6 + 3 = 9 cells to each side.
        const int span = static_cast<int>(limit / layer.cell_size) + 3;
        // Rounds down, not towards zero: x = -20 with 12-yard cells lies in cell -2, where a plain
        // cast would give -1.
        const int cx0 = static_cast<int>(std::floor(camera.x / layer.cell_size));
        const int cz0 = static_cast<int>(std::floor(camera.z / layer.cell_size));
        for (int cz = cz0 - span; cz <= cz0 + span; ++cz)
            for (int cx = cx0 - span; cx <= cx0 + span; ++cx) {
                const float dx = (cx + 0.5f) * layer.cell_size - camera.x;
                const float dz = (cz + 0.5f) * layer.cell_size - camera.z;
                // The test on e is needed because the margin alone would leave a limit of 8.4 yd
                // for a near layer that the height has shrunk to nothing. The distance comparison
                // is strict: a cell exactly at the limit is not made.
                if (e > 0.0f && std::sqrt(dx * dx + dz * dz) < limit) out.insert({cx, cz});
            }
        return out;
    }
    static std::set<CellKey> keys(const std::map<CellKey, Entity>& cells) {
        std::set<CellKey> out;
        for (const auto& [k, e] : cells) out.insert(k);
        return out;
    }
    // Positions of every mesh of a cell, plants then pebbles.
    std::vector<glm::vec3> cell_positions(Entity cell) {
        std::vector<glm::vec3> out;
        const Children* children = world().get<Children>(cell);
        // A cell in which nothing grew has no children and yields an empty list, which still
        // compares equal to another empty cell.
        if (!children) return out;
        for (const Entity child : *children) {
            const Mesh* m = world().resource<Assets<Mesh>>().get(world().get<Mesh3d>(child)->mesh);
            out.insert(out.end(), m->positions.begin(), m->positions.end());
        }
        return out;
    }
    // Runs frames (at most `limit`) until nothing is in flight and no cell is missing.
    void settle(int limit = 400) {
        for (int i = 0; i < limit; ++i) {
            frame();
            // At least two frames run, so an empty queue right after the first one does not end
            // the wait.
            if (streaming_.in_flight() == 0 && i > 0) return;
            // Gives the worker threads time to finish, otherwise the frames could be used up
            // before the results arrive.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        FAIL() << "foliage did not settle";
    }

    // The order of these members matters. streaming_ is built from fake_ and pool_, and the system
    // in app_ refers to streaming_. Destruction runs backwards, so the app goes first and the pool
    // outlives the streaming that uses it.
    FakeClock fake_;
    TaskPool pool_;
    FoliageStreaming streaming_;
    App app_;
    Handle<toon::ToonMaterial> plant_, pebble_;
    Entity camera_, root_;
};

class FoliageApp : public ::testing::Test, public FoliageHarness {
  protected:
    // With no worker threads the cells are built within the frame, so a test can check them right
    // after frame().
    FoliageApp() : FoliageHarness(0) {}
};

TEST_F(FoliageApp, NoCameraOrNoRootDoesNothing) {
    spawn_root(make_source({}));
    const std::size_t entities = world().entity_count();
    frame();
    EXPECT_FALSE(foliage().filled);
    EXPECT_EQ(world().entity_count(), entities);
    // Now the other half: a camera without a root. The entity count is taken again after the
    // camera is spawned, so that the camera itself does not count as a change.
    world().despawn(root_);
    spawn_camera({0.0f, 10.0f, 0.0f});
    const std::size_t with_camera = world().entity_count();
    frame();
    EXPECT_EQ(world().entity_count(), with_camera);
    EXPECT_EQ(streaming_.in_flight(), 0u);
}

TEST_F(FoliageApp, FirstFillCompletesWhateverTheClockAndShapesTheCells) {
    *fake_.step = 1.0;  // every read a second later
    const glm::vec3 at{30.0f, 10.0f, -20.0f};
    spawn_camera(at);
    SourceLook look;
    look.rock = 0.3f;  // grass and pebbles
    spawn_root(make_source(look));
    frame();
    // At a second per read any per-frame budget is spent at once, so a complete fill shows that
    // the first one does not stop for the budget.
    ASSERT_TRUE(foliage().filled);
    EXPECT_EQ(keys(foliage().near_cells), expected_cells(kNearFoliage, at));
    EXPECT_EQ(keys(foliage().far_cells), expected_cells(kFarFoliage, at));
    Entity cell;
    for (const auto& [k, e] : foliage().near_cells) {
        EXPECT_EQ(world().get<Parent>(e)->get(), root_);
        // Cells sit at the root's origin, so the mesh positions themselves carry the place of each
        // plant. A cell transform other than identity would move them twice.
        EXPECT_EQ(*world().get<Transform>(e), Transform{});
        const Children* c = world().get<Children>(e);
        if (c && c->size() == 2) cell = e;
    }
    ASSERT_FALSE(cell.is_null()) << "no near cell with both plants and pebbles";
    const Children* children = world().get<Children>(cell);
    // The order of the children is part of the contract: plants first, then pebbles, each with its
    // own material.
    const Entity plants = children->get()[0], pebbles = children->get()[1];
    EXPECT_EQ(world().get<MeshMaterial3d<toon::ToonMaterial>>(plants)->material, plant_);
    EXPECT_EQ(world().get<MeshMaterial3d<toon::ToonMaterial>>(pebbles)->material, pebble_);
    for (const Entity e : {plants, pebbles}) {
        EXPECT_TRUE(world().has<NotShadowCaster>(e));
        EXPECT_EQ(*world().get<Transform>(e), Transform{});
    }
}

TEST_F(FoliageApp, AfterTheFillNoCellStartsPastTheBudgetNearestFirst) {
    const glm::vec3 a{0.0f, 10.0f, 0.0f}, b{500.0f, 10.0f, 300.0f};
    // The two places are about 583 yd apart, so no cell around the first is still wanted at the
    // second.
    spawn_camera(a);
    spawn_root(make_source({}));
    frame();
    std::vector<Entity> old_cells;
    for (const auto& [k, e] : foliage().near_cells) old_cells.push_back(e);
    for (const auto& [k, e] : foliage().far_cells) old_cells.push_back(e);
    *fake_.step = 1.0 / 1024.0;  // ~1 ms per read: cells start at reads 1 to 4, not at 5
    move_camera(b);
    frame();
    // Removing old cells is not held back by the budget: all are gone in the frame of the move.
    for (const Entity e : old_cells) EXPECT_FALSE(world().alive(e));
    // The step is a power of two, so the fake times add up without rounding. The fourth cell
    // starts about 3.9 ms after the frame began and the fifth would start at about 4.9 ms, past
    // the budget.
    EXPECT_EQ(foliage().near_cells.size(), 4u);
    EXPECT_TRUE(foliage().far_cells.empty());  // the budget went on the near layer
    const auto distance = [&](CellKey k, float s) {
        return std::hypot((k.ix + 0.5f) * s - b.x, (k.iz + 0.5f) * s - b.z);
    };
    float farthest_made = 0.0f;
    for (const auto& [k, e] : foliage().near_cells)
        farthest_made = std::max(farthest_made, distance(k, 12.0f));
    for (const CellKey k : expected_cells(kNearFoliage, b))
        if (!foliage().near_cells.contains(k)) {
            // Cells at equal distance may be made in either order, hence "not nearer" and not
            // "farther".
            EXPECT_GE(distance(k, 12.0f), farthest_made);
        }
    // The rest follows over frames.
    const std::size_t near_total = expected_cells(kNearFoliage, b).size();
    int frames = 1;
    // Waiting for the far layer is enough, as it gets its turn after the near one. The cap of 200
    // frames keeps a stalled stream from looping forever.
    while (foliage().far_cells.size() < expected_cells(kFarFoliage, b).size() && frames < 200) {
        frame();
        ++frames;
    }
    EXPECT_EQ(keys(foliage().near_cells), expected_cells(kNearFoliage, b));
    EXPECT_EQ(keys(foliage().far_cells), expected_cells(kFarFoliage, b));
    // At four cells a frame the near layer alone needs near_total / 4 frames. Being done sooner
    // would mean that later frames overran the budget.
    EXPECT_GT(frames, static_cast<int>(near_total / 4));
}

TEST_F(FoliageApp, AStillCameraDoesNothingAndEmptyCellsAreNotRetried) {
    SourceLook barren;
    barren.rock = 1.0f;
    barren.snow = 1.0f;  // every spot of both layers skipped
    spawn_camera({0.0f, 10.0f, 0.0f});
    spawn_root(make_source(barren));
    const std::size_t meshes = mesh_count();
    frame();
    // Empty cells are still recorded under their key. That record is what keeps them from being
    // tried again each frame.
    ASSERT_FALSE(foliage().near_cells.empty());
    ASSERT_FALSE(foliage().far_cells.empty());
    EXPECT_EQ(mesh_count(), meshes);
    for (const auto& [k, e] : foliage().near_cells) EXPECT_EQ(world().get<Children>(e), nullptr);
    const std::size_t entities = world().entity_count();
    const auto near = keys(foliage().near_cells), far = keys(foliage().far_cells);
    const int reads = *fake_.reads;
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(*fake_.reads - reads, 3);  // the frame start only: no cell was tried
    EXPECT_EQ(world().entity_count(), entities);
    EXPECT_EQ(keys(foliage().near_cells), near);
    EXPECT_EQ(keys(foliage().far_cells), far);
}

TEST_F(FoliageApp, BothDistanceLimitsHoldExactly) {
    // Near cell (10, 0) has its centre at (126, 6); the camera stands on the ground (no lift).
    const float create = 66.0f + 0.7f * 12.0f, despawn = 66.0f + 1.5f * 12.0f;
    const CellKey edge{10, 0};
    // The camera shares z = 6 with the cell's centre, so the distance is the difference in x alone
    // and the limit can be hit exactly.
    spawn_camera({126.0f - create, 10.0f, 6.0f});
    spawn_root(make_source({}));
    frame();
    EXPECT_FALSE(foliage().near_cells.contains(edge));  // exactly at the limit: not made
    move_camera({126.0f - std::nextafter(create, 0.0f), 10.0f, 6.0f});  // one step nearer
    frame();
    ASSERT_TRUE(foliage().near_cells.contains(edge));
    move_camera({126.0f - despawn, 10.0f, 6.0f});
    frame();
    EXPECT_TRUE(foliage().near_cells.contains(edge));  // exactly at the limit: stays
    move_camera({126.0f - std::nextafter(despawn, 200.0f), 10.0f, 6.0f});  // one step beyond
    frame();
    EXPECT_FALSE(foliage().near_cells.contains(edge));
}

TEST_F(FoliageApp, AHighCameraShrinksBothLayers) {
    struct Case {
        float above;
        bool near, far;
    };
    spawn_camera({0.0f, 10.0f, 0.0f});
    // Half the height above the ground comes off each radius. At 131 yd the near layer keeps 66 -
    // 65.5 = 0.5, at 132 it has nothing left; the far layer still has cells at a lift of 149.5 and
    // none at 150.
    for (const Case c : {Case{131.0f, true, true}, Case{132.0f, false, true},
                         Case{299.0f, false, true}, Case{300.0f, false, false}}) {
        SCOPED_TRACE(c.above);
        // A new root for each height makes every case a first fill, free of cells kept from the
        // height before. The old one goes recursively because its cells are its children.
        if (!root_.is_null()) world().despawn_recursive(root_);
        const glm::vec3 at{0.0f, 10.0f + c.above, 0.0f};
        move_camera(at);
        spawn_root(make_source({}));
        frame();
        EXPECT_EQ(!foliage().near_cells.empty(), c.near);
        EXPECT_EQ(!foliage().far_cells.empty(), c.far);
        EXPECT_EQ(keys(foliage().far_cells), expected_cells(kFarFoliage, at, 0.5f * c.above));
    }
}

TEST_F(FoliageApp, ARootWithoutAUsableSourceIsLeftAlone) {
    spawn_camera({0.0f, 10.0f, 0.0f});
    auto short_grids = std::make_shared<FoliageSource>(*make_source({}));
    // 288 values where the terrain needs 289: one grid that does not fit makes the whole source
    // unusable.
    short_grids->rock_marks.pop_back();
    for (const std::shared_ptr<const FoliageSource>& source :
         {std::shared_ptr<const FoliageSource>{}, std::shared_ptr<const FoliageSource>(short_grids)}) {
        spawn_root(source);
        frame();
        EXPECT_TRUE(foliage().near_cells.empty());
        // The root stays unfilled, as if it had not been visited.
        EXPECT_FALSE(foliage().filled);
        world().despawn(root_);
    }
}

TEST_F(FoliageApp, ANonFiniteCameraMakesAndDespawnsNothing) {
    spawn_camera({0.0f, 10.0f, 0.0f});
    spawn_root(make_source({}));
    frame();
    const auto near = keys(foliage().near_cells);
    move_camera({std::numeric_limits<float>::quiet_NaN(), 10.0f, 0.0f});
    frame();
    EXPECT_EQ(keys(foliage().near_cells), near);
    // An infinite x puts every cell infinitely far away, beyond the removal limit, and still no
    // cell may go.
    move_camera({std::numeric_limits<float>::infinity(), 10.0f, 0.0f});
    frame();
    EXPECT_EQ(keys(foliage().near_cells), near);
}

TEST_F(FoliageApp, ReenteredCellsAreIdenticalAndTheStoreComesBack) {
    const glm::vec3 home{10.0f, 10.0f, 10.0f};
    spawn_camera(home);
    spawn_root(make_source({}));
    frame();
    frame();  // store maintenance
    const std::size_t meshes = mesh_count();
    std::map<CellKey, std::vector<glm::vec3>> before;
    for (const auto& [k, e] : foliage().near_cells) before[k] = cell_positions(e);
    for (const auto& [k, e] : foliage().far_cells) before[k] = cell_positions(e);
    // More than 1000 yd from home, so all the home cells are dropped and must be built anew on
    // return.
    move_camera({900.0f, 10.0f, -600.0f});
    for (int i = 0; i < 3; ++i) frame();
    move_camera(home);
    for (int i = 0; i < 3; ++i) frame();  // no budget with a still fake clock
    frame();
    // The meshes of dropped cells have to leave the store with them; otherwise the count would
    // grow with every trip.
    EXPECT_EQ(mesh_count(), meshes);
    std::map<CellKey, std::vector<glm::vec3>> after;
    for (const auto& [k, e] : foliage().near_cells) after[k] = cell_positions(e);
    for (const auto& [k, e] : foliage().far_cells) after[k] = cell_positions(e);
    EXPECT_EQ(after, before);
}

struct Snapshot {
    // Kept per layer, because both layers use the same kind of key and a near and a far cell can
    // share one.
    std::map<CellKey, std::vector<glm::vec3>> near, far;
};

// A fixed path from a first fill; pooled runs settle at every step.
Snapshot walk(FoliageHarness& f, bool pooled) {
    f.spawn_camera({0.0f, 10.0f, 0.0f});
    SourceLook look;
    look.rock = 0.2f;
    look.shade = 0.2f;
    f.spawn_root(make_source(look));
    f.frame();
    // The path mixes small steps, a rise to 30 that shortens the reach by 10 yd, and a jump that
    // leaves the near cells behind.
    for (const glm::vec3 at : {glm::vec3(20, 10, 5), glm::vec3(45, 30, -15),
                               glm::vec3(200, 10, 90), glm::vec3(210, 12, 95)}) {
        f.move_camera(at);
        if (pooled) {
            // Which cells remain between the creation and removal limits depends on the path, so
            // each step must be finished before the next. Without the wait a pooled run could skip
            // cells that the synchronous run made and kept.
            f.settle();
        } else {
            f.frame();
        }
    }
    Snapshot s;
    for (const auto& [k, e] : f.foliage().near_cells) s.near[k] = f.cell_positions(e);
    for (const auto& [k, e] : f.foliage().far_cells) s.far[k] = f.cell_positions(e);
    return s;
}

TEST(FoliagePool, PooledFillAndWalkEqualTheSynchronousOnes) {
    FoliageHarness sync(0), pooled(3);
    const Snapshot a = walk(sync, false);
    const Snapshot b = walk(pooled, true);
    // Two empty snapshots would be equal too, so the comparison below needs at least one cell.
    EXPECT_FALSE(a.near.empty());
    EXPECT_EQ(a.near, b.near);
    EXPECT_EQ(a.far, b.far);
}

TEST(FoliagePlugin, RunsAfterTransformPropagationAndFillsAtOnce) {
    App app;
    app.add_plugin(CorePlugins{});
    app.add_plugin(RenderPlugin{});
    app.add_plugin(MountainViewPlugin{});
    // Only the local transform is set: the camera's global transform comes this frame.
    app.world().spawn(Camera3d{}, Transform::from_translation({500.0f, 10.0f, 0.0f}));
    Foliage f;
    f.source = make_source({});
    const Entity root = app.world().spawn(std::move(f), Transform{}, Visibility::Inherited);
    ASSERT_FALSE(app.update());
    const Foliage& filled = *app.world().get<Foliage>(root);
    EXPECT_TRUE(filled.filled);
    // 500 / 12 rounds down to 41, and that cell's centre (498, 6) is about 6 yd from the camera. A
    // fill made before the camera's global transform was computed would not be centred here.
    EXPECT_TRUE(filled.near_cells.contains(CellKey{41, 0}));  // around x = 500
}

}  // namespace
}  // namespace veltrock::mountain_view
