// The mountain's internal-edge tables from the grid equal Bullet's generic ones, value for value.
#include "sim/level.h"
#include "sim/mountain.h"
#include "sim/terrain.h"
#include "sim/tests/edges_reference.h"

namespace veltrock::sim {
namespace {

TEST(MountainEdges, GridTablesMatchBulletOverTheWholeMountain) {
    const Level level = mountain_level();
    const Terrain& t = *level.terrain;
    HeightfieldData h;
    h.rows = t.cells + 1;
    h.cols = t.cells + 1;
    h.heights = t.heights;
    const float span = static_cast<float>(t.cells) * t.cell_size;
    h.scale = {span, 1.0f, span};
    testing::expect_grid_edges_match_bullet(h);
}

}  // namespace
}  // namespace veltrock::sim
