// Near meshes of the mountain view made by camera reach: the nearest level of every tree and the
// near rocks with their outlines. Their entities exist from the build on; only their Mesh3d comes
// and goes. What is within its level's range is made before the frame is drawn; what is within a
// margin beyond it is made ahead on the task pool, within the frame's budget; what lies further
// still is released. Game thread; never simulated, never hashed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <glm/vec3.hpp>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "client/world/mountain_view.h"
#include "engine/asset.h"
#include "engine/commands.h"
#include "engine/entity.h"
#include "engine/mesh.h"
#include "engine/query.h"
#include "engine/system.h"
#include "engine/task_pool.h"
#include "engine/transform.h"
#include "sim/level.h"

namespace veltrock::mountain_view {

// Yards beyond a level's range: made ahead within the first, released beyond the second.
inline constexpr float kStreamAhead = 30.0f;
inline constexpr float kStreamRelease = 60.0f;

// What the streamed meshes are made from, copied out of the level at the build; never changed.
struct StreamedSource {
    std::vector<sim::LedgeColumn> columns;
    std::vector<sim::Prop> props;
    std::vector<RockCell> cells;
    std::shared_ptr<const sim::Terrain> terrain;
    sim::Noise bark_noise{kBarkNoiseSeed};
    sim::Noise terrain_noise{kTerrainNoiseSeed};
    RockTemplate near_template;
};

enum class StreamedKind : std::uint8_t { NearTree, NearRocks };

// Up to three meshes, in the order of the item's parts; none where a part has no geometry.
using StreamedMeshSet = std::array<std::optional<engine::Mesh>, 3>;

// One tree's nearest level (bark, outline, leaves) or one rock cell's near bodies and outlines.
struct StreamedItem {
    StreamedKind kind = StreamedKind::NearTree;
    std::uint32_t index = 0;                // column or rock cell
    std::array<engine::Entity, 3> parts{};  // null past the item's last part
    engine::Aabb reach;                     // the distance is taken to this box
    float range = 0.0f;                     // drawn while nearer than this
    bool resident = false;
    std::shared_ptr<StreamedMeshSet> made;  // being made on the pool
    std::shared_ptr<engine::BackgroundJob> job;
};

// The component of the view's streaming root (one per built mountain).
struct StreamedMeshes {
    std::shared_ptr<const StreamedSource> source;
    std::vector<StreamedItem> items;
    // A frame's wanted items, kept for their storage so that a still frame allocates nothing.
    std::vector<std::size_t> urgent;
    std::vector<std::pair<float, std::size_t>> ahead;  // distance, item
};

// The meshes of `item`, relative to its parts' transforms; each released after upload.
StreamedMeshSet make_streamed_meshes(const StreamedSource& source, const StreamedItem& item);

// Distance from `camera` to the item's reach box (0 inside it).
float streamed_distance(const StreamedItem& item, glm::vec3 camera);

// Monotonic seconds, and where a frame's streaming started by that clock.
struct StreamingFrame {
    std::function<double()> now;
    double start = 0.0;
    double budget = 0.0;  // seconds for made-ahead items; in-range ones are made regardless
    engine::TaskPool* pool = nullptr;
};

// Serves every StreamedMeshes root from the camera at `camera`; a non-finite camera changes
// nothing.
void update_streamed_meshes(engine::Commands& commands, glm::vec3 camera,
                            engine::Query<StreamedMeshes>& roots,
                            engine::Assets<engine::Mesh>& meshes, const StreamingFrame& frame);

// The system on its own (the first 3-D camera, the shared pool, the foliage's budget), for views
// drawn without the foliage.
void run_mesh_streaming(engine::SystemContext& ctx);

}  // namespace veltrock::mountain_view
