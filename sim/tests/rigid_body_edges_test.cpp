// The heightfield's internal-edge tables built from the grid equal Bullet's generic ones.
#include <cmath>
#include <memory>

#include "sim/tests/edges_reference.h"

namespace veltrock::sim {
namespace {

struct FieldCase {
    const char* name;
    std::size_t rows, cols;
    Vec3 scale;
    float roughness;  // height amplitude of the bumps
    float flat_share;  // part of the vertices set to one height (planar edges)
};

std::unique_ptr<HeightfieldData> make_field(const FieldCase& c) {
    auto field = std::make_unique<HeightfieldData>();
    HeightfieldData& h = *field;
    h.rows = c.rows;
    h.cols = c.cols;
    h.scale = c.scale;
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < c.rows * c.cols; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float u = static_cast<float>(seed >> 8) / 16777216.0f;
        const bool flat = static_cast<float>(i % 10) < c.flat_share * 10.0f;
        h.heights.push_back(flat ? 2.0f : 2.0f + c.roughness * (u - 0.5f));
    }
    return field;
}

TEST(RigidBodyEdges, GridTablesMatchBulletOnVariousFields) {
    const FieldCase cases[] = {
        {"tiny", 2, 2, {1.0f, 1.0f, 1.0f}, 1.0f, 0.0f},
        {"bumpy square", 17, 17, {24.0f, 1.0f, 24.0f}, 3.0f, 0.0f},
        {"wide, uneven scale", 9, 23, {66.0f, 0.5f, 12.0f}, 8.0f, 0.3f},
        {"cliffs", 12, 12, {11.0f, 2.0f, 11.0f}, 40.0f, 0.0f},
        {"mostly flat", 15, 11, {20.0f, 1.0f, 14.0f}, 0.2f, 0.8f},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::expect_grid_edges_match_bullet(*make_field(c));
    }
}

TEST(RigidBodyEdges, HolesAndTinyCellsTakeTheGenericBuilder) {
    const auto holes = make_field({"holes", 5, 5, {4.0f, 1.0f, 4.0f}, 1.0f, 0.0f});
    holes->heights[7] = std::nanf("");
    EXPECT_FALSE(grid_edges_apply(*holes));
    const auto tiny = make_field({"tiny cells", 5, 5, {0.001f, 1.0f, 0.001f}, 1.0f, 0.0f});
    EXPECT_FALSE(grid_edges_apply(*tiny));
    EXPECT_TRUE(grid_edges_apply(*make_field({"plain", 5, 5, {4.0f, 1.0f, 4.0f}, 1.0f, 0.0f})));
}

}  // namespace
}  // namespace veltrock::sim
