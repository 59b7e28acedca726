// The mountain view: everything drawn of a level with a terrain (terrain chunks, column trees,
// rocks, water, landmarks, the foliage root), built once per world by the world view. Game
// thread; every root it spawns carries `view::GameScene`.
#pragma once

#include <array>
#include <cstdint>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "client/world/mesh_builders.h"
#include "client/world/textures.h"
#include "client/world/toon.h"
#include "engine/asset.h"
#include "engine/color.h"
#include "engine/commands.h"
#include "engine/entity.h"
#include "engine/image.h"
#include "engine/material.h"
#include "engine/mesh.h"
#include "engine/render_types.h"
#include "engine/task_pool.h"
#include "sim/level.h"
#include "sim/mountain.h"
#include "sim/terrain.h"

namespace veltrock::mountain_view {

// Draws the level's terrain and everything standing on it: adds textures, materials and meshes
// to the stores and queues the spawns. Calling it again draws a second copy. The pieces are
// computed on `pool` into fixed slots (the same result for any worker count); store adds and
// spawns happen on the calling thread, in order.
void build_mountain_view(engine::Commands& commands, engine::Assets<engine::Mesh>& meshes,
                         engine::Assets<engine::Image>& images,
                         engine::Assets<toon::ToonMaterial>& toon_materials,
                         engine::Assets<toon::TerrainMaterial>& terrain_materials,
                         const engine::Handle<engine::StandardMaterial>& outline,
                         const sim::Level& level,
                         const std::shared_ptr<const sim::Terrain>& terrain,
                         engine::TaskPool& pool = engine::TaskPool::shared());

// How many times `build_mountain_view` ran in this process (read by tests).
std::uint64_t mountain_view_builds();

inline constexpr std::uint32_t kTerrainNoiseSeed = 1782452721u;
inline constexpr std::uint64_t kChunkCells = 64;
inline constexpr std::uint64_t kDetailSide = 512;

// The 13 ground colours in linear RGB, in their fixed order.
std::array<glm::vec3, 13> terrain_palette();

// One pixel of both detail textures at texture coordinates (u, v).
struct DetailTexel {
    glm::vec4 detail{0.0f};
    glm::vec4 bumps{0.5f, 0.5f, 1.0f, 1.0f};
};
DetailTexel detail_texel(float u, float v);

// Both 512 x 512 canvases, pixel (x, y) at x + 512 * y.
struct DetailCanvases {
    std::vector<glm::vec4> detail;
    std::vector<glm::vec4> bumps;
};
DetailCanvases paint_detail_canvases(engine::TaskPool& pool = engine::TaskPool::shared());

// Per-vertex grids, N x N row by row like the terrain's heights.
std::vector<float> tree_shade_grid(const sim::Level& level, const sim::Terrain& terrain,
                                   engine::TaskPool& pool = engine::TaskPool::shared());

struct GroundGrids {
    std::vector<glm::vec3> ground_colors;
    std::vector<float> rock_marks;
    std::vector<float> snow_marks;
};
GroundGrids ground_grids(const sim::Level& level, const sim::Terrain& terrain,
                         const std::vector<float>& shade, const sim::Noise& noise,
                         const std::array<glm::vec3, 13>& palette,
                         engine::TaskPool& pool = engine::TaskPool::shared());

// Number of chunks along one side of the terrain.
std::uint64_t chunks_per_side(const sim::Terrain& terrain);

// The mesh of the chunk whose first cell is (x0, z0), in world positions.
mesh_builders::MeshParts terrain_chunk_parts(const sim::Terrain& terrain, const GroundGrids& grids,
                                             std::uint64_t x0, std::uint64_t z0);
// Every chunk's mesh, row by row.
std::vector<engine::Mesh> terrain_chunk_meshes(const sim::Terrain& terrain,
                                               const GroundGrids& grids,
                                               engine::TaskPool& pool = engine::TaskPool::shared());

// --- Tree and rock builders (mountain_view_meshes.cpp). They append world-space parts; indices
// count from the record's vertex count before the call.

// The records of one tree being built: limbs (bark), their outline shells, leaf cards.
struct TreeParts {
    mesh_builders::MeshParts body;
    mesh_builders::MeshParts shell;
    mesh_builders::MeshParts leaves;
};

// The unit icosphere rocks and clumps are shaped from, in the engine primitive's order.
struct RockTemplate {
    std::vector<glm::vec3> positions;
    std::vector<std::uint32_t> indices;
};
RockTemplate rock_template(std::uint32_t subdivisions);

// One of a rock's seven cutting planes, from its first 28 draws.
struct RockPlane {
    glm::vec3 direction{0.0f, 1.0f, 0.0f};
    float distance = 0.0f;
};
std::array<RockPlane, 7> rock_planes(sim::Mulberry32& rng);
// How far the template vertex v stands out (before the noise): 1.12, or less where a plane
// facing it cuts it.
float rock_scale(glm::vec3 v, std::span<const RockPlane> planes);

// One flat-shaded rock: 3 vertices per template triangle (and as many in `outline` when given).
// `colour` is linear RGB and a snow amount.
void add_rock(mesh_builders::MeshParts& target, mesh_builders::MeshParts* outline,
              std::span<const glm::vec3> positions, std::span<const std::uint32_t> indices,
              const sim::Noise& noise, std::uint32_t seed, glm::vec3 centre, float size,
              glm::vec4 colour);

// A bark tube of `sides` sides along the polyline, one radius per point (at least as many radii
// as points); nothing for fewer than two points. With `shell`, its outline shell too.
void add_tree_limb(TreeParts& tree, std::span<const glm::vec3> points, std::span<const float> radii,
                   std::uint32_t sides, float brightness, float moss, const sim::Noise& noise,
                   bool shell);

// One bent leaf quad; makes exactly five draws from `rng`.
void add_leaf_card(TreeParts& tree, sim::Mulberry32& rng, glm::vec3 base, float yaw, float pitch,
                   float size);

// --- Obstacles for the foliage: trunks and rocks by 16-yd cell.
struct Obstacle {
    float x = 0.0f;
    float z = 0.0f;
    float radius = 0.0f;
    bool operator==(const Obstacle&) const = default;
};
struct CellKey {
    std::int32_t ix = 0;
    std::int32_t iz = 0;
    auto operator<=>(const CellKey&) const = default;
};
using ObstacleGrid = std::map<CellKey, std::vector<Obstacle>>;
inline constexpr float kObstacleCell = 16.0f;

// Adds (x, z, radius) to every cell its square touches, z outer, x inner; a negative radius
// touches none.
void add_to_cell_grid(ObstacleGrid& grid, float x, float z, float radius);

// --- Column trees (mountain_view_trees.cpp).

inline constexpr std::uint32_t kBarkNoiseSeed = 189418513u;
inline constexpr std::uint32_t kTreeLevels = 3;

// The 128 x 256 leaf canvas: a pale leaf with a dark rim, midrib and veins on transparency.
textures::Canvas leaf_canvas();

// Where a tree's level of detail is drawn, by camera distance to the tree's origin.
engine::VisibilityRange tree_level_range(std::uint32_t level);

// One level of detail of the tree on column `index`, in world positions; `ground` is the terrain
// height at the column's centre. Depends only on these.
TreeParts tree_level_parts(const sim::LedgeColumn& column, std::uint32_t index, float ground,
                           std::uint32_t level, const sim::Noise& bark_noise);

// A level's meshes, relative to the tree's origin; no outline mesh when it has no shell.
struct TreeLevelMeshes {
    engine::Mesh bark;
    std::optional<engine::Mesh> outline;
    engine::Mesh leaves;
};
struct TreeMeshes {
    glm::vec3 origin{0.0f};  // (x, ground, z)
    std::array<TreeLevelMeshes, kTreeLevels> levels;
};
// (x, ground, z) of the column's tree.
glm::vec3 tree_origin(const sim::LedgeColumn& column, const sim::Terrain& terrain);
// One level's meshes of the tree standing at `origin` (from tree_origin).
TreeLevelMeshes tree_level_meshes(const sim::LedgeColumn& column, std::uint32_t index,
                                  glm::vec3 origin, std::uint32_t level,
                                  const sim::Noise& bark_noise);
// The levels from `first_level` on; those before it stay empty.
TreeMeshes tree_meshes(const sim::LedgeColumn& column, std::uint32_t index,
                       const sim::Terrain& terrain, const sim::Noise& bark_noise,
                       std::uint32_t first_level = 0);

// --- Rocks, water and landmarks (mountain_view_landmarks.cpp).

inline constexpr float kRockCell = 80.0f;
inline constexpr float kRockFarFrom = 220.0f;
inline constexpr float kWaterSize = 14000.0f;
inline constexpr float kLakeBedDepth = 1.52f;

// The props of one 80-yd cell, by index in level order; `origin` is the cell's centre.
struct RockCell {
    CellKey key;
    glm::vec3 origin{0.0f};
    std::vector<std::size_t> props;
};
// Every cell holding a prop, in key order.
std::vector<RockCell> rock_cells(const sim::Level& level);

// A cell's three meshes relative to its centre: near bodies, their outlines, far bodies.
struct RockCellMeshes {
    engine::Mesh near;
    engine::Mesh outline;
    engine::Mesh far;
};
RockCellMeshes rock_cell_meshes(const RockCell& cell, const sim::Level& level,
                                const sim::Terrain& terrain, const sim::Noise& terrain_noise,
                                const RockTemplate& near_template,
                                const RockTemplate& far_template);
// The near bodies and their outlines alone, and the far bodies alone (the same meshes);
// `props` is the level's prop list.
struct RockNearMeshes {
    engine::Mesh near;
    engine::Mesh outline;
};
RockNearMeshes rock_cell_near_meshes(const RockCell& cell, std::span<const sim::Prop> props,
                                     const sim::Terrain& terrain, const sim::Noise& terrain_noise,
                                     const RockTemplate& near_template);
engine::Mesh rock_cell_far_mesh(const RockCell& cell, std::span<const sim::Prop> props,
                                const sim::Terrain& terrain, const sim::Noise& terrain_noise,
                                const RockTemplate& far_template);
// A box holding every vertex of the cell's near bodies and outlines.
engine::Aabb rock_cell_reach(const RockCell& cell, std::span<const sim::Prop> props);

// Where the build puts what it makes.
struct ViewTargets {
    engine::Commands& commands;
    engine::Assets<engine::Mesh>& meshes;
    engine::Assets<engine::Image>& images;
    engine::Assets<toon::ToonMaterial>& toon_materials;
    const engine::Handle<engine::StandardMaterial>& outline;
};

// Everything standing on the terrain, in order: trees, rocks, water and bed, campfire, summit,
// then the foliage source (taking over the grids) and the foliage root.
void build_standing_features(ViewTargets& out,
                             const engine::Handle<toon::TerrainMaterial>& terrain_material,
                             const sim::Level& level,
                             const std::shared_ptr<const sim::Terrain>& terrain,
                             const sim::Noise& terrain_noise, GroundGrids grids,
                             std::vector<float> shade,
                             engine::TaskPool& pool = engine::TaskPool::shared());

inline constexpr std::uint32_t kFoliageNoiseSeed = 251730542u;

// The foliage's fixed input, made once per mountain and never changed afterwards. The grids are
// N x N, row by row like the terrain's heights.
struct FoliageSource {
    std::vector<glm::vec3> ground_colors;
    std::vector<float> rock_marks;
    std::vector<float> snow_marks;
    std::vector<float> tree_shade;
    std::shared_ptr<const sim::Terrain> terrain;
    sim::Noise noise{kFoliageNoiseSeed};
    ObstacleGrid obstacles;
    std::uint32_t has_marker = 0;
    float marker_x = 0.0f;
    float marker_z = 0.0f;
    float water_height = -std::numeric_limits<float>::infinity();
};

// The foliage root's component: one per generated mountain. The cell maps and `filled` belong to
// the foliage streamer; they start empty and false.
struct Foliage {
    engine::Handle<toon::ToonMaterial> plant_material;
    engine::Handle<toon::ToonMaterial> pebble_material;
    std::shared_ptr<const FoliageSource> source;
    std::map<CellKey, engine::Entity> near_cells;
    std::map<CellKey, engine::Entity> far_cells;
    bool filled = false;
};

}  // namespace veltrock::mountain_view
