// The foliage item builders (counts, draws, shapes, thread-safe template) and grid sampling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <glm/geometric.hpp>
#include <set>
#include <thread>
#include <vector>

#include "client/world/foliage.h"

namespace veltrock::mountain_view {
namespace {

using mesh_builders::MeshParts;

// How many draws took the generator from `before` to `after` (the state moves by kStep per draw).
std::uint32_t draws_between(std::uint32_t before, std::uint32_t after) {
    std::uint32_t inverse = sim::Mulberry32::kStep;  // Newton's iteration for the odd inverse
    // An odd number is its own inverse modulo 8, so the start value has three correct low bits.
    // Each round doubles them, 3, 6, 12, 24, 48, which passes 32 bits after four rounds.
    for (int i = 0; i < 5; ++i) inverse *= 2u - sim::Mulberry32::kStep * inverse;
    // Unsigned subtraction wraps, so the count holds even when the state overflowed on the way.
    // Three draws give 3 * kStep * inverse = 3. A state that did not move by whole steps yields
    // some unrelated number, which fails the caller's comparison.
    return (after - before) * inverse;
}

// Every record keeps one normal and one colour per position, opaque, no texture coordinates,
// and only indices into the vertices appended since `first`.
void expect_well_formed(const MeshParts& parts, std::uint32_t first) {
    // A failed ASSERT leaves only this helper, and the calling test carries on. The sizes are
    // compared first because the checks below rely on matching arrays.
    ASSERT_EQ(parts.normals.size(), parts.positions.size());
    ASSERT_EQ(parts.colors.size(), parts.positions.size());
    EXPECT_TRUE(parts.uvs.empty());
    EXPECT_EQ(parts.indices.size() % 3, 0u);
    // The lower bound catches a builder that numbers its vertices from zero instead of from the
    // end of what was already in the record.
    for (const std::uint32_t i : parts.indices) {
        EXPECT_GE(i, first);
        EXPECT_LT(i, parts.positions.size());
    }
    for (const glm::vec4& c : parts.colors) EXPECT_EQ(c.a, 1.0f);
    for (const glm::vec3& n : parts.normals) EXPECT_NEAR(glm::length(n), 1.0f, 1e-5f);
}

// A record that already holds one vertex, so a builder must add 1 to its indices to pass. The
// vertex has a unit normal and full alpha because `expect_well_formed` checks the whole record,
// this entry included.
MeshParts with_one_vertex() {
    MeshParts parts;
    parts.positions.emplace_back(0.0f);
    parts.normals.emplace_back(0.0f, 1.0f, 0.0f);
    parts.colors.emplace_back(1.0f);
    return parts;
}

TEST(AddGrassBlade, SevenVerticesFiveTrianglesFromFootToLeaningTip) {
    MeshParts parts = with_one_vertex();
    const glm::vec3 foot{3.0f, 1.0f, -2.0f}, base{0.1f, 0.2f, 0.3f}, tip{0.5f, 0.7f, 0.9f};
    const float angle = 0.6f, height = 0.5f, lean = 0.3f;
    add_grass_blade(parts, foot, angle, height, 0.2f, lean, base, tip);
    ASSERT_EQ(parts.positions.size(), 8u);
    // Vertices 1-2, 3-4 and 5-6 are the pairs from the foot up and 7 is the tip. Each of the two
    // gaps between pairs takes two triangles and the tip closes with one, five in all.
    EXPECT_EQ(parts.indices, (std::vector<std::uint32_t>{1, 2, 3, 2, 4, 3, 3, 4, 5, 4, 6, 5, 5,
                                                         6, 7}));
    expect_well_formed(parts, 1);
    // The foot pair straddles the foot, 0.2 apart, in the base colour.
    EXPECT_NEAR(glm::distance(parts.positions[1], parts.positions[2]), 0.2f, 1e-6f);
    EXPECT_NEAR(glm::distance(0.5f * (parts.positions[1] + parts.positions[2]), foot), 0.0f,
                1e-6f);
    EXPECT_EQ(glm::vec3(parts.colors[1]), base);
    // Lean is a fraction of the height: 0.3 * 0.5 puts the tip 0.15 sideways in the direction of
    // `angle`, and the full height of 0.5 above the foot.
    const glm::vec3 expected_tip =
        foot + glm::vec3(std::cos(angle) * lean * height, height, std::sin(angle) * lean * height);
    EXPECT_NEAR(glm::distance(parts.positions[7], expected_tip), 0.0f, 1e-6f);
    EXPECT_NEAR(glm::distance(glm::vec3(parts.colors[7]), tip), 0.0f, 1e-6f);
}

TEST(AddGrassBlade, ZeroWidthStaysOnTheCentreLine) {
    MeshParts parts;
    const glm::vec3 foot{-1.0f, 4.0f, 2.0f};
    const float angle = 2.0f;
    add_grass_blade(parts, foot, angle, 0.8f, 0.0f, 0.4f, glm::vec3(0.2f), glm::vec3(0.6f));
    ASSERT_EQ(parts.positions.size(), 7u);
    // Pairs coincide, and every point lies in the vertical plane the blade leans in.
    for (std::size_t level = 0; level < 3; ++level)
        EXPECT_EQ(parts.positions[2 * level], parts.positions[2 * level + 1]);
    // The expression is the 2D cross product of the offset with the lean direction (cos, sin). It
    // is zero just when the point has no sideways distance from that plane, however far along the
    // lean it lies.
    for (const glm::vec3& p : parts.positions) {
        const glm::vec3 d = p - foot;
        EXPECT_NEAR(d.x * std::sin(angle) - d.z * std::cos(angle), 0.0f, 1e-6f);
    }
}

struct SeededCase {
    std::uint32_t seed;
};

TEST(AddFrondTuft, EightToElevenFrondsOfTwelveVerticesAndTheirDraws) {
    // Collects the counts met over all the seeds, so the test also fails if the builder stays in
    // range but never reaches 8 or 11.
    std::set<std::size_t> seen;
    for (std::uint32_t seed = 1; seed <= 64; ++seed) {
        SCOPED_TRACE(seed);
        MeshParts parts = with_one_vertex();
        sim::Mulberry32 rng{seed};
        add_frond_tuft(parts, rng, {5.0f, -0.05f, 7.0f}, glm::vec3(0.2f, 0.3f, 0.1f));
        // Leaves out the vertex that was there before the call.
        const std::size_t vertices = parts.positions.size() - 1;
        ASSERT_EQ(vertices % 12, 0u);
        const std::size_t fronds = vertices / 12;
        EXPECT_GE(fronds, 8u);
        EXPECT_LE(fronds, 11u);
        EXPECT_EQ(parts.indices.size(), 3 * 10 * fronds);
        // Two draws for the tuft and three for each frond: 26 for 8 fronds, 35 for 11. A changed
        // number of draws would shift the random values of whatever is built next from the same
        // generator.
        EXPECT_EQ(draws_between(seed, rng.state), 2 + 3 * fronds);
        expect_well_formed(parts, 1);
        seen.insert(fronds);
    }
    EXPECT_EQ(seen, (std::set<std::size_t>{8, 9, 10, 11}));
}

TEST(AddFlowerHead, SixVerticesAroundTheStemTopAndOneDraw) {
    MeshParts parts = with_one_vertex();
    sim::Mulberry32 rng{99u};
    const glm::vec3 top{1.0f, 2.0f, 3.0f}, color{0.8f, 0.4f, 0.2f};
    add_flower_head(parts, rng, top, color);
    ASSERT_EQ(parts.positions.size(), 7u);
    // A fan around vertex 1, the centre, over the five rim vertices 2 to 6; the last triangle
    // returns to 2 to close it.
    EXPECT_EQ(parts.indices, (std::vector<std::uint32_t>{1, 2, 3, 1, 3, 4, 1, 4, 5, 1, 5, 6, 1,
                                                         6, 2}));
    EXPECT_EQ(draws_between(99u, rng.state), 1u);
    expect_well_formed(parts, 1);
    // The centre sits 0.03 above the stem top and is darkened to 0.9 of the colour, while the rim
    // points below keep the full colour at 0.09 from the stem top.
    EXPECT_NEAR(glm::distance(parts.positions[1], top + glm::vec3(0.0f, 0.03f, 0.0f)), 0.0f,
                1e-6f);
    EXPECT_NEAR(glm::distance(glm::vec3(parts.colors[1]), 0.9f * color), 0.0f, 1e-6f);
    for (std::size_t k = 2; k < 7; ++k) {
        EXPECT_NEAR(glm::distance(parts.positions[k], top), 0.09f, 1e-6f);
        EXPECT_EQ(glm::vec3(parts.colors[k]), color);
    }
}

// What a clump turned out to contain, worked out from its vertex count alone.
struct ClumpShape {
    std::size_t lumps = 0;
    bool blossoms = false;
};

// Lumps of 42 vertices and 80 triangles, then 14 pebbles or none; checks the draws consumed.
ClumpShape expect_clump_counts(const MeshParts& parts, std::uint32_t first, std::uint32_t seed,
                               std::uint32_t state) {
    const std::size_t vertices = parts.positions.size() - first;
    const std::size_t blossom_vertices = 14 * 24;
    ClumpShape shape;
    // The 14 pebbles have 336 vertices, which is 8 * 42, so the remainder is zero with or without
    // them and the size decides. Nine lumps alone reach 378, while the smallest clump with
    // blossoms has 6 * 42 + 336 = 588. If the lump range or the vertices per lump or pebble
    // change, check that these two ranges still do not meet.
    shape.blossoms = vertices % 42 != 0 || vertices > 9 * 42;
    const std::size_t lump_vertices = vertices - (shape.blossoms ? blossom_vertices : 0);
    EXPECT_EQ(lump_vertices % 42, 0u);
    shape.lumps = lump_vertices / 42;
    EXPECT_EQ(parts.indices.size(), 3 * (80 * shape.lumps + (shape.blossoms ? 14 * 8 : 0)));
    // One draw for the blossoms as a whole, then for each three of its own and the 27 that
    // `add_pebble` takes: 1 + 14 * 30 = 421.
    const std::size_t blossom_draws = shape.blossoms ? 1 + 14 * (3 + 27) : 0;
    // The lone 1 is drawn whether or not blossoms follow. Six lumps take 2 + 48 + 1 = 51 draws, or
    // 472 with blossoms.
    EXPECT_EQ(draws_between(seed, state), 2 + 8 * shape.lumps + 1 + blossom_draws);
    return shape;
}

TEST(AddPlantClump, SixToNineLumpsAndExactlyFourteenBlossomsWhenAny) {
    std::set<std::size_t> lump_counts;
    int with_blossoms = 0, without = 0;
    for (std::uint32_t seed = 1; seed <= 120; ++seed) {
        SCOPED_TRACE(seed);
        MeshParts parts = with_one_vertex();
        sim::Mulberry32 rng{seed};
        add_plant_clump(parts, rng, {2.0f, 10.0f, -4.0f}, 1.2f);
        expect_well_formed(parts, 1);
        const ClumpShape shape = expect_clump_counts(parts, 1, seed, rng.state);
        EXPECT_GE(shape.lumps, 6u);
        EXPECT_LE(shape.lumps, 9u);
        lump_counts.insert(shape.lumps);
        (shape.blossoms ? with_blossoms : without) += 1;
    }
    // The seeds must between them produce every lump count, and below also clumps with and without
    // blossoms, so that neither branch goes untested.
    EXPECT_EQ(lump_counts, (std::set<std::size_t>{6, 7, 8, 9}));
    EXPECT_GT(with_blossoms, 0);
    EXPECT_GT(without, 0);
}

TEST(AddPlantClump, ConcurrentFirstUseGivesTheSameClumps) {
    constexpr std::uint32_t kThreads = 6;
    // Sized before any thread starts and never resized after, so each thread can write its own
    // slot without a lock.
    std::vector<MeshParts> results(kThreads);
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&results, t] {
            // Each thread has its own generator with the same seed, so any difference between
            // results must come from state shared inside the builder.
            sim::Mulberry32 rng{7u};
            add_plant_clump(results[t], rng, {0.0f, 0.0f, 0.0f}, 1.0f);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::uint32_t t = 1; t < kThreads; ++t) {
        EXPECT_EQ(results[t].positions, results[0].positions);
        EXPECT_EQ(results[t].indices, results[0].indices);
    }
}

TEST(AddPebble, EightOutwardFlatFacesAndTwentySevenDraws) {
    // The largest 32-bit seed makes the state wrap during the draws.
    for (const SeededCase c : {SeededCase{1}, SeededCase{2024}, SeededCase{0xFFFFFFFFu}}) {
        SCOPED_TRACE(c.seed);
        MeshParts parts = with_one_vertex();
        sim::Mulberry32 rng{c.seed};
        const glm::vec3 centre{4.0f, 1.0f, -6.0f}, color{0.4f, 0.35f, 0.3f};
        add_pebble(parts, rng, centre, 0.3f, color);
        // Eight faces with three corners each, plus the vertex already there. Faces share no
        // vertices because each one needs its own flat normal and colour.
        ASSERT_EQ(parts.positions.size(), 25u);
        EXPECT_EQ(parts.indices.size(), 24u);
        EXPECT_EQ(draws_between(c.seed, rng.state), 27u);
        expect_well_formed(parts, 1);
        for (std::size_t f = 0; f < 8; ++f) {
            const std::size_t b = 1 + 3 * f;
            EXPECT_EQ(parts.indices[3 * f], b);
            const glm::vec3 n = parts.normals[b];
            // The corner sum less three times the centre is three times the offset of the face's
            // middle from the pebble's centre. Only its sign against the normal matters, so it is
            // not divided.
            const glm::vec3 out = parts.positions[b] + parts.positions[b + 1] +
                                  parts.positions[b + 2] - 3.0f * centre;
            EXPECT_GT(glm::dot(n, out), 0.0f);
            for (std::size_t k = 1; k < 3; ++k) {
                EXPECT_EQ(parts.normals[b + k], n);
                EXPECT_EQ(parts.colors[b + k], parts.colors[b]);
                // A corner offset perpendicular to the normal shows that the stored normal is that
                // of the face itself.
                EXPECT_NEAR(glm::dot(parts.positions[b + k] - parts.positions[b], n), 0.0f,
                            1e-5f);
            }
            // Recovers the face's brightness factor from the red channel, which works because the
            // test colour's red is not zero.
            const float jitter = parts.colors[b].r / color.r;
            EXPECT_GE(jitter, 0.9f - 1e-6f);
            EXPECT_LT(jitter, 1.08f + 1e-6f);
        }
        // A corner may lie up to 1.25 times the nominal radius out, here 0.375.
        for (std::size_t v = 1; v < 25; ++v)
            EXPECT_LE(glm::distance(parts.positions[v], centre), 0.3f * 1.25f + 1e-5f);
    }
}

// A 2 x 2-cell terrain, 10 yd cells, centred on the origin, with distinct vertex values.
struct GridFixture {
    sim::Terrain terrain{2, 10.0f, std::vector<float>(9, 0.0f)};
    std::vector<glm::vec3> colors;
    std::vector<float> rock, snow, shade;

    GridFixture() {
        // Squares rather than a plain count: with linear values a wrong neighbour or weight could
        // still average to the right result. Each layer is a different function of the square, so
        // swapped layers show up too.
        for (int k = 0; k < 9; ++k) {
            const auto v = static_cast<float>(k * k);
            colors.emplace_back(v, 2.0f * v, -v);
            rock.push_back(v);
            snow.push_back(v + 100.0f);
            shade.push_back(-v);
        }
    }
    GroundSample at(float x, float z) const {
        return sample_grid(colors, rock, snow, shade, terrain, x, z);
    }
};

TEST(SampleGrid, BilinearAtCornersAndCentresClampedPastTheEdge) {
    const GridFixture g;
    struct Case {
        float x, z;
        float rock;
    };
    const float f = 0.999f, e = 0.001f;  // the far edge is kept 0.001 inside the last cell
    // The four corners of the last cell, vertices 4, 5, 7 and 8, weighted by fractions of 0.999 in
    // x and z. The sum is about 63.946, far enough from 64 for the 1e-3 tolerance to tell this
    // clamp from one that reaches the edge.
    const float near_far_corner = e * e * 16.0f + f * e * 25.0f + e * f * 49.0f + f * f * 64.0f;
    for (const Case c : {Case{-10.0f, -10.0f, 0.0f},               // vertex (0, 0)
                         Case{0.0f, -10.0f, 1.0f},                 // vertex (1, 0)
                         Case{-10.0f, 0.0f, 9.0f},                 // vertex (0, 1): rows by z
                         Case{0.0f, 0.0f, 16.0f},                  // vertex (1, 1)
                         Case{-5.0f, -5.0f, (0 + 1 + 9 + 16) / 4.0f},  // centre of cell (0, 0)
                         Case{5.0f, 5.0f, (16 + 25 + 49 + 64) / 4.0f},  // centre of cell (1, 1)
                         Case{-500.0f, -500.0f, 0.0f},            // clamped below
                         Case{-500.0f, 0.0f, 9.0f},               // clamped in x only
                         Case{500.0f, 500.0f, near_far_corner}}) {  // clamped just inside
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.z);
        const GroundSample s = g.at(c.x, c.z);
        EXPECT_NEAR(s.rock, c.rock, 1e-3f);
        EXPECT_NEAR(s.snow, c.rock + 100.0f, 1e-3f);
        EXPECT_NEAR(s.shade, -c.rock, 1e-3f);
        EXPECT_NEAR(s.color.x, c.rock, 1e-3f);
        // This channel holds twice the rock value, so its tolerance is doubled as well.
        EXPECT_NEAR(s.color.y, 2.0f * c.rock, 2e-3f);
        EXPECT_NEAR(s.color.z, -c.rock, 1e-3f);
    }
    // A NaN x has to end up at the low edge, not in an index: with z = 0 that is vertex (0, 1),
    // number 3, whose value is 9.
    const GroundSample nan = g.at(std::nanf(""), 0.0f);
    EXPECT_NEAR(nan.rock, 9.0f, 1e-6f);
}

}  // namespace
}  // namespace veltrock::mountain_view
