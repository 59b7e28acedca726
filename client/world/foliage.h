// Foliage of the mountain view: grass, flowers, fronds, clumps and pebbles made in square cells
// around the camera and despawned again behind it; never simulated, never hashed. The item
// builders and the cell generation are pure and thread-safe (they read only their arguments, the
// immutable FoliageSource and the shared clump template); the streaming runs on the game thread
// and hands cell generation to the task pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <glm/vec3.hpp>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <tuple>

#include "client/world/mesh_builders.h"
#include "client/world/mountain_view.h"
#include "engine/app.h"
#include "engine/asset.h"
#include "engine/commands.h"
#include "engine/mesh.h"
#include "engine/query.h"
#include "engine/system.h"
#include "engine/task_pool.h"
#include "engine/transform.h"
#include "sim/mountain.h"
#include "sim/terrain.h"

namespace veltrock::mountain_view {

// The builders append world-space positions, normals and linear RGBA colours (alpha 1), never
// texture coordinates; indices count from the record's vertex count before the call. Colours
// passed in are linear RGB. Those taking `rng` draw from it in a fixed order, so what follows in
// the same cell depends on them.

// 7 vertices and 5 triangles from the foot up to a single tip; `angle` in radians turns the
// blade's face, `lean` bends the tip away (in yards per yard of height).
void add_grass_blade(mesh_builders::MeshParts& target, glm::vec3 foot, float angle, float height,
                     float width, float lean, glm::vec3 base_color, glm::vec3 tip_color);
// 8 to 11 arching fronds of 12 vertices and 10 triangles each, tinted toward the ground colour.
void add_frond_tuft(mesh_builders::MeshParts& target, sim::Mulberry32& rng, glm::vec3 foot,
                    glm::vec3 ground_color);
// A five-petal fan of 6 vertices around the stem top; one draw.
void add_flower_head(mesh_builders::MeshParts& target, sim::Mulberry32& rng, glm::vec3 top,
                     glm::vec3 color);
// 6 to 9 wobbly lumps of 42 vertices and 80 triangles each, sometimes with 14 blossom pebbles.
void add_plant_clump(mesh_builders::MeshParts& target, sim::Mulberry32& rng, glm::vec3 foot,
                     float scale);
// A flat-shaded eight-faced pebble: 24 vertices, faces pointing away from `centre`; 27 draws.
void add_pebble(mesh_builders::MeshParts& target, sim::Mulberry32& rng, glm::vec3 centre,
                float size, glm::vec3 color);

// The ground under a point: linear colour, rock and snow marks, tree shade (0 to 1 each).
struct GroundSample {
    glm::vec3 color{0.0f};
    float rock = 0.0f;
    float snow = 0.0f;
    float shade = 0.0f;
};

// The bilinear blend of the per-vertex grids at (x, z), clamped to the terrain's edge. Every
// grid holds (cells + 1)^2 values laid out like the terrain's heights.
GroundSample sample_grid(std::span<const glm::vec3> ground_colors,
                         std::span<const float> rock_marks, std::span<const float> snow_marks,
                         std::span<const float> tree_shade, const sim::Terrain& terrain, float x,
                         float z);

// --- Cells.

enum class FoliageContent : std::uint8_t { GrassAndPebbles, Clumps };

// One layer of cells: square cells of `cell_size` yards, made within about `radius` yards.
struct FoliageLayer {
    float cell_size;
    float radius;
    std::uint32_t seed_salt;
    FoliageContent content;
};
inline constexpr FoliageLayer kNearFoliage{12.0f, 66.0f, 0x51ED270Bu,
                                           FoliageContent::GrassAndPebbles};
inline constexpr FoliageLayer kFarFoliage{24.0f, 150.0f, 0x9AF79414u, FoliageContent::Clumps};

// What one spot became; a skipped spot keeps the draws it made.
enum class FoliageSpot : std::uint8_t {
    Skipped,
    GrassTuft,
    GrassTuftAndFlower,
    TallGrass,
    Pebble,
    FrondTuft,
    Clump,
    TwoClumps,
};

// The spots of a cell whose corner is (x0, z0); each makes its position draws first.
FoliageSpot clump_spot(mesh_builders::MeshParts& plants, sim::Mulberry32& rng,
                       const FoliageSource& source, float x0, float z0, float cell_size);
FoliageSpot grass_spot(mesh_builders::MeshParts& plants, sim::Mulberry32& rng,
                       const FoliageSource& source, float x0, float z0, float cell_size);
FoliageSpot pebble_spot(mesh_builders::MeshParts& pebbles, sim::Mulberry32& rng,
                        const FoliageSource& source, float x0, float z0, float cell_size);

// The generator seed of cell (cx, cz) of a layer.
std::uint32_t foliage_cell_seed(const FoliageLayer& layer, CellKey key);

// A cell's content, in world positions: the two-sided plants and the pebbles.
struct FoliageCellParts {
    mesh_builders::MeshParts plants;
    mesh_builders::MeshParts pebbles;
};
FoliageCellParts foliage_cell_parts(const FoliageSource& source, const FoliageLayer& layer,
                                    CellKey key);

// The cell's meshes; a part without triangles gives none.
struct FoliageCellMeshes {
    std::optional<engine::Mesh> plants;
    std::optional<engine::Mesh> pebbles;
};
FoliageCellMeshes foliage_cell_meshes(const FoliageSource& source, const FoliageLayer& layer,
                                      CellKey key);

// --- Streaming.

// Monotonic seconds from any fixed origin.
using FoliageClock = std::function<double()>;
double monotonic_seconds();

// Time a frame may spend on new cells once a root is filled.
inline constexpr double kFoliageBudgetSeconds = 0.004;

// What the streaming keeps besides the Foliage components: its clock, its pool and the cells
// being generated on the pool. Game thread only. Move-only.
class FoliageStreaming {
  public:
    // A null pool means the process's shared pool.
    explicit FoliageStreaming(FoliageClock clock = monotonic_seconds,
                              engine::TaskPool* pool = nullptr);

    double now() const { return clock_(); }
    engine::TaskPool& pool() const { return *pool_; }
    // Cells handed to the pool and not yet integrated or dropped.
    std::size_t in_flight() const { return pending_.size(); }
    // When the last update_foliage with a camera began, by the clock; what follows it in the
    // frame spends the same budget.
    double frame_start() const { return frame_start_; }
    void set_frame_start(double t) { frame_start_ = t; }

    struct Pending {
        std::shared_ptr<const FoliageSource> source;
        std::shared_ptr<FoliageCellMeshes> result;
        std::shared_ptr<engine::BackgroundJob> job;
    };
    // (root, layer index, cell) of a cell being made.
    using PendingKey = std::tuple<engine::Entity, std::uint8_t, CellKey>;
    std::map<PendingKey, Pending>& pending() { return pending_; }

  private:
    FoliageClock clock_;
    engine::TaskPool* pool_;
    double frame_start_ = 0.0;
    std::map<PendingKey, Pending> pending_;
};

// Serves every Foliage root around the first camera: despawns cells that fell out of range and
// makes new ones nearest first; after a root's first fill, only within the frame's budget.
void update_foliage(engine::Commands& commands, engine::Query<const engine::GlobalTransform>& cameras,
                    engine::Query<Foliage>& roots, engine::Assets<engine::Mesh>& meshes,
                    FoliageStreaming& streaming);

// The post-update system: the cameras (3-D cameras with a global transform), the roots and the
// mesh store handed to update_foliage.
void run_mountain_view(engine::SystemContext& ctx, FoliageStreaming& streaming);

// Adds run_mountain_view after transform propagation. The clock and pool are for tests and
// benchmarks; by default a steady clock and the shared pool.
struct MountainViewPlugin {
    FoliageClock clock = monotonic_seconds;
    engine::TaskPool* pool = nullptr;
    void build(engine::App& app) const;
};

}  // namespace veltrock::mountain_view
