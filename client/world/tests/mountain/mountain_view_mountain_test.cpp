// The mountain view of the generated mountain. One process, one pooled build shared by every
// test (a view is large); other builds are compared with it by digest only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <glm/geometric.hpp>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "client/session/engine_names.h"
#include "client/session/session.h"
#include "client/world/mountain_view.h"
#include "client/world/tests/bare_build.h"
#include "client/world/tests/headless_app.h"
#include "client/world/view.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"
#include "engine/task_pool.h"

namespace veltrock::mountain_view {
namespace {

// FNV-1a over the bytes of every vector handed in.
class Digest {
  public:
    // Hashes raw bytes, so two floats match only if their bits match: 0.0 and -0.0 give different
    // digests. T must therefore have no padding bytes. The products wrap modulo 2^64, as unsigned
    // arithmetic allows.
    template <class T>
    void add(std::span<const T> values) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
        for (std::size_t i = 0; i < values.size_bytes(); ++i) hash_ = (hash_ ^ bytes[i]) * kPrime;
        // Mixing in the element count marks where each vector ends. Without it, moving the last
        // position to the front of the normals would feed in the same bytes and give the same
        // digest.
        hash_ = (hash_ ^ values.size()) * kPrime;
    }
    // The element types are spelled out because a vector does not deduce the span's T. The order
    // of the fields is part of the digest.
    void add(const Mesh& m) {
        add<glm::vec3>(m.positions);
        add<glm::vec3>(m.normals);
        add<glm::vec2>(m.uv0);
        add<glm::vec4>(m.colors);
        add<std::uint32_t>(m.indices);
    }
    void add(const Image& image) { add<std::uint8_t>(image.data); }
    std::uint64_t value() const { return hash_; }

  private:
    static constexpr std::uint64_t kPrime = 1099511628211ull;
    std::uint64_t hash_ = 14695981039346656037ull;
};

const sim::Level& mountain() {
    static const sim::Level level = sim::mountain_level();
    return level;
}

// A build straight into fresh stores; meshes and images in the order they were added.
struct DirectBuild : testing::BareBuild {
    explicit DirectBuild(TaskPool& pool) : BareBuild(mountain(), pool) {}
    std::uint64_t digest() const {
        Digest d;
        for (const Mesh* m : meshes_in_order()) d.add(*m);
        std::vector<std::pair<std::uint32_t, const Image*>> all;
        images.for_each([&](AssetId<Image> id, const Image& i) { all.emplace_back(id.index, &i); });
        // Sorting by id index makes the digest independent of the order in which for_each visits
        // the store.
        std::sort(all.begin(), all.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [index, image] : all) d.add(*image);
        return d.value();
    }
};

// Built on the first call and kept for the process, so whichever test runs first pays for it. The
// result is const: tests share it and must not change it.
const DirectBuild& pooled() {
    static const auto build = std::make_unique<DirectBuild>(TaskPool::shared());
    return *build;
}

// 800 cells and 801 vertices a side, in chunks of 64 cells. Twelve chunks cover 768 cells and the
// thirteenth takes the remaining 32.
constexpr std::uint64_t kN = 800, kSide = kN + 1, kChunks = 13;

// Relies on the terrain chunks being the first meshes added, row by row: chunk (2, 1) is mesh 1 *
// 13 + 2 = 15. The list of pointers is made once, since these lookups sit inside loops over
// vertices.
const Mesh& chunk(std::uint64_t cx, std::uint64_t cz) {
    static const std::vector<const Mesh*> all = pooled().meshes_in_order();
    return *all.at(cz * kChunks + cx);
}
// The extra 1 is the border vertex that both neighbours store. For c = 12 this is min(64, 800 -
// 768) + 1 = 33. c must stay below 13, because 800 - 832 would wrap around as unsigned and give
// 65.
std::uint64_t chunk_width(std::uint64_t c) {
    return std::min<std::uint64_t>(64, kN - c * 64) + 1;  // vertices
}

TEST(MountainViewOnTheMountain, ThirteenByThirteenChunksLastOnes32CellsWide) {
    EXPECT_GT(pooled().meshes_in_order().size(), kChunks * kChunks);  // chunks come first
    EXPECT_EQ(pooled().images.size(), 4u);                            // detail, bumps, bark, leaf
    EXPECT_EQ(pooled().terrains.size(), 1u);
    std::uint64_t triangles = 0;
    for (std::uint64_t cz = 0; cz < kChunks; ++cz) {
        for (std::uint64_t cx = 0; cx < kChunks; ++cx) {
            const Mesh& m = chunk(cx, cz);
            ASSERT_EQ(m.positions.size(), chunk_width(cx) * chunk_width(cz)) << cx << "," << cz;
            triangles += m.triangle_count();
        }
    }
    EXPECT_EQ(chunk_width(12), 33u);
    // Two triangles for each cell, 1,280,000 in all, so no cell is left out or drawn twice at the
    // chunk borders.
    EXPECT_EQ(triangles, 2 * kN * kN);
}

TEST(MountainViewOnTheMountain, EveryColumnATreeAtThreeLevelsRocksLandmarksAndOneFoliageRoot) {
    const World& w = pooled().world;
    std::size_t tree_parts = 0, rock_parts = 0, roots = 0;
    // Trees and rocks both switch by distance; use_aabb is what tells them apart here.
    for (auto [e, range] : w.query<const VisibilityRange>())
        (range.use_aabb ? rock_parts : tree_parts)++;
    for (auto [e, f] : w.query<const Foliage>()) {
        ++roots;
        ASSERT_TRUE(f.source);
        EXPECT_EQ(f.source->ground_colors.size(), kSide * kSide);
        EXPECT_EQ(f.source->tree_shade.size(), kSide * kSide);
        EXPECT_EQ(f.source->has_marker, 1u);
        // A level without water must carry minus infinity, which lies below every finite ground
        // height.
        EXPECT_EQ(f.source->water_height,
                  mountain().water_height.value_or(-std::numeric_limits<float>::infinity()));
        std::size_t listed = 0;
        for (const auto& [key, list] : f.source->obstacles) listed += list.size();
        // An obstacle is listed in each grid cell its square touches, so the lists together may
        // hold more entries than there are trunks and rocks, and an exact count would be wrong.
        EXPECT_GE(listed, mountain().columns.size() + mountain().props.size());
    }
    EXPECT_EQ(roots, 1u);
    // Bark and leaves, and the trunk's outline, at each level.
    EXPECT_EQ(tree_parts, 3 * 3 * mountain().columns.size());
    EXPECT_EQ(rock_parts, 3 * rock_cells(mountain()).size());
    EXPECT_GT(rock_cells(mountain()).size(), 0u);
}

// Vertex (ix, iz) of the terrain as it appears in the chunk (cx, cz).
std::size_t local_index(std::uint64_t ix, std::uint64_t iz, std::uint64_t cx, std::uint64_t cz) {
    // Terrain vertex (64, 3) is 3 * 65 + 64 = 259 in chunk (0, 0) and 3 * 65 + 0 = 195 in chunk
    // (1, 0). The caller must pick a chunk that holds the vertex, or the unsigned differences
    // wrap.
    return (iz - cz * 64) * chunk_width(cx) + (ix - cx * 64);
}

// Compares exactly, with no tolerance, since any difference could show as a crack or a shading
// seam. A failed ASSERT leaves only this helper, so the calling loop goes on to the next vertex.
void expect_same_vertex(const Mesh& a, std::size_t ia, const Mesh& b, std::size_t ib) {
    ASSERT_EQ(a.positions[ia], b.positions[ib]);
    ASSERT_EQ(a.normals[ia], b.normals[ib]);
    ASSERT_EQ(a.uv0[ia], b.uv0[ib]);
    ASSERT_EQ(a.colors[ia], b.colors[ib]);
}

TEST(MountainViewOnTheMountain, NeighboursShareIdenticalBorderVertices) {
    for (std::uint64_t cz = 0; cz < kChunks; ++cz) {
        for (std::uint64_t cx = 0; cx + 1 < kChunks; ++cx) {
            const std::uint64_t ix = (cx + 1) * 64;
            // The range includes both end vertices, so the corners where four chunks meet are
            // compared in this pass and again in the next one.
            for (std::uint64_t iz = cz * 64; iz < cz * 64 + chunk_width(cz); ++iz)
                expect_same_vertex(chunk(cx, cz), local_index(ix, iz, cx, cz), chunk(cx + 1, cz),
                                   local_index(ix, iz, cx + 1, cz));
        }
    }
    for (std::uint64_t cz = 0; cz + 1 < kChunks; ++cz) {
        for (std::uint64_t cx = 0; cx < kChunks; ++cx) {
            const std::uint64_t iz = (cz + 1) * 64;
            for (std::uint64_t ix = cx * 64; ix < cx * 64 + chunk_width(cx); ++ix)
                expect_same_vertex(chunk(cx, cz), local_index(ix, iz, cx, cz), chunk(cx, cz + 1),
                                   local_index(ix, iz, cx, cz + 1));
        }
    }
}

TEST(MountainViewOnTheMountain, StoredHeightsUpwardTrianglesAndTheSimulatedSurface) {
    const sim::Terrain& terrain = *mountain().terrain;
    for (std::uint64_t cz = 0; cz < kChunks; ++cz) {
        for (std::uint64_t cx = 0; cx < kChunks; ++cx) {
            const Mesh& m = chunk(cx, cz);
            const std::uint64_t w = chunk_width(cx);
            for (std::size_t v = 0; v < m.positions.size(); ++v) {
                // Undoes the row-by-row vertex order of the chunk, so each height is compared with
                // its own entry in the level's grid of 801 by 801.
                const std::uint64_t ix = cx * 64 + v % w, iz = cz * 64 + v / w;
                ASSERT_EQ(m.positions[v].y, terrain.heights[iz * kSide + ix]) << ix << "," << iz;
            }
            // Each cell takes six indices. The first triangle is a, b, c; the second is taken as
            // b, d, c, with d read from its middle index.
            for (std::size_t t = 0; t < m.indices.size(); t += 6) {
                const glm::vec3 a = m.positions[m.indices[t]], b = m.positions[m.indices[t + 1]],
                                c = m.positions[m.indices[t + 2]],
                                d = m.positions[m.indices[t + 4]];
                ASSERT_GT(glm::cross(b - a, c - a).y, 0.0f);
                ASSERT_GT(glm::cross(d - b, c - b).y, 0.0f);
                // Quarter and three quarters along the diagonal from b (row below) to c.
                for (const float f : {0.25f, 0.75f}) {
                    // On a cell that is not flat, this fails if the simulation splits it along the
                    // other diagonal. With a = d = 0 and b = c = 1, the drawn height at the
                    // quarter point is 1, while the other split gives 0.5.
                    const glm::vec3 q = b + f * (c - b);
                    ASSERT_NEAR(q.y, terrain.height_at(q.x, q.z), 2e-3f) << q.x << "," << q.z;
                }
            }
        }
    }
}

TEST(MountainViewOnTheMountain, PoolAndSingleThreadGiveTheSameBuild) {
    TaskPool single(0);
    // The temporary build is freed at the end of this statement, so only one large view exists
    // beside the shared one. Meshes are hashed in the order they were added, so adding them as
    // tasks happen to finish would change the digest.
    const std::uint64_t inline_digest = DirectBuild(single).digest();
    EXPECT_EQ(inline_digest, pooled().digest());
    TaskPool two(2);
    EXPECT_EQ(DirectBuild(two).digest(), inline_digest);
}

// The world view of a mountain session, without a window.
class MountainWorldView : public ::testing::Test {
  protected:
    void SetUp() override {
        view::testing::add_headless_view_plugins(app);
        app.add_plugin(view::ViewPlugin{});
        frame();
    }
    void frame() { ASSERT_FALSE(app.update()); }
    std::vector<Entity> chunks() {
        std::vector<Entity> out;
        // Rocks share the terrain material but switch by distance.
        for (auto [e, m] : app.world().query<const MeshMaterial3d<toon::TerrainMaterial>>())
            if (app.world().has<view::GameScene>(e) && !app.world().has<VisibilityRange>(e))
                out.push_back(e);
        return out;
    }
    App app;
};

TEST_F(MountainWorldView, OneBuildPerSessionAndANewSessionDespawnsEveryChunk) {
    session::Session s = session::Session::create(std::nullopt, 0, {"Ann"}, 0, {});
    ASSERT_TRUE(s.sim.level.terrain);
    // The comparison with the shared build below only makes sense if the session generated the
    // same terrain.
    ASSERT_EQ(s.sim.level.terrain->heights, mountain().terrain->heights);
    // Fetched before the counter is read: if this test runs alone, the shared build is made here
    // and cannot fall between the two readings.
    const DirectBuild& reference = pooled();
    const std::uint64_t before = mountain_view_builds();
    app.world().insert_resource(std::move(s));
    // Several frames, so that a view rebuilt on each frame would push the counter past before + 1.
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(mountain_view_builds(), before + 1);
    std::vector<Entity> built = chunks();
    ASSERT_EQ(built.size(), kChunks * kChunks);
    // The drawn chunks are the direct build's, bit for bit.
    std::map<std::tuple<float, float>, const Mesh*> by_corner;
    const Assets<Mesh>& store = app.world().resource<Assets<Mesh>>();
    for (Entity e : built) {
        const Mesh* m = store.get(app.world().get<Mesh3d>(e)->mesh);
        ASSERT_TRUE(m);
        // Keyed by z, then x, so walking the map gives the row-by-row order of the direct build,
        // whatever order the query used. Two chunks with the same corner would collapse into one
        // entry and change the digest.
        by_corner[{m->positions[0].z, m->positions[0].x}] = m;
    }
    Digest drawn, direct;
    for (const auto& [corner, m] : by_corner) drawn.add(*m);
    for (std::uint64_t c = 0; c < kChunks * kChunks; ++c)
        direct.add(*reference.meshes_in_order()[c]);
    EXPECT_EQ(drawn.value(), direct.value());

    app.world().insert_resource(session::Session::create(std::nullopt, 0, {}, 0, {}));
    frame();
    frame();
    // The handles come from the first session, so this proves that those very entities are gone.
    for (Entity e : built) EXPECT_FALSE(app.world().alive(e));
    EXPECT_TRUE(chunks().empty());
    EXPECT_EQ(mountain_view_builds(), before + 1) << "the playground has no terrain";
}

}  // namespace
}  // namespace veltrock::mountain_view
