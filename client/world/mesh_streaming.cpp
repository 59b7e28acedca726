// Streaming of the mountain view's near meshes by camera reach.
#include "client/world/mesh_streaming.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "client/session/engine_names.h"
#include "client/world/foliage.h"
#include "engine/render_plugin.h"
#include "engine/render_types.h"

namespace veltrock::mountain_view {

namespace {

// A mesh without indices counts as no geometry: its slot stays empty, and integrate then leaves
// that part without a Mesh3d.
std::optional<engine::Mesh> resident_once(engine::Mesh mesh) {
    if (mesh.indices.empty()) return std::nullopt;
    // Only the renderer needs the vertices: held once, on the GPU, when a window exists.
    mesh.release_after_upload = true;
    return mesh;
}

// Fills the slots in the order of the item's parts (bark, outline, leaves), because integrate
// matches slot and part by position alone. A tree without an outline leaves slot 1 empty rather
// than moving the leaves up.
StreamedMeshSet near_tree(const StreamedSource& source, std::uint32_t index) {
    const sim::LedgeColumn& column = source.columns[index];
    TreeLevelMeshes m = tree_level_meshes(column, index, tree_origin(column, *source.terrain), 0,
                                          source.bark_noise);
    StreamedMeshSet out;
    out[0] = resident_once(std::move(m.bark));
    if (m.outline) out[1] = resident_once(std::move(*m.outline));
    out[2] = resident_once(std::move(m.leaves));
    return out;
}

// Two slots only; the third stays empty, as a rock cell has no third part.
StreamedMeshSet near_rocks(const StreamedSource& source, std::uint32_t index) {
    RockNearMeshes m = rock_cell_near_meshes(source.cells[index], source.props, *source.terrain,
                                             source.terrain_noise, source.near_template);
    StreamedMeshSet out;
    out[0] = resident_once(std::move(m.near));
    out[1] = resident_once(std::move(m.outline));
    return out;
}

// Puts finished meshes on the item's parts. The item becomes resident even when every slot was
// empty, so that one without geometry is not built again each frame.
void integrate(engine::Commands& commands, engine::Assets<engine::Mesh>& meshes, StreamedItem& item,
               StreamedMeshSet& made) {
    for (std::size_t k = 0; k < item.parts.size(); ++k) {
        if (item.parts[k].is_null() || !made[k]) continue;
        commands.entity(item.parts[k]).insert(engine::Mesh3d{meshes.add(std::move(*made[k]))});
    }
    item.resident = true;
    // Only after the loop: `made` may refer to the very set this pointer holds.
    item.made.reset();
    item.job.reset();
}

// The entities stay. No mesh set is kept on the item, so coming back into range means a new build.
void release(engine::Commands& commands, StreamedItem& item) {
    for (const Entity part : item.parts)
        if (!part.is_null()) commands.entity(part).remove<engine::Mesh3d>();
    item.resident = false;
}

StreamedMeshSet make_meshes(const StreamedSource& source, StreamedKind kind, std::uint32_t index) {
    return kind == StreamedKind::NearTree ? near_tree(source, index) : near_rocks(source, index);
}

// The job shares ownership of the source and the result set and copies kind and index. It never
// touches the item, which may therefore drop both pointers while the build still runs.
void submit(const std::shared_ptr<const StreamedSource>& source, StreamedItem& item,
            engine::TaskPool& pool) {
    item.made = std::make_shared<StreamedMeshSet>();
    item.job = pool.submit([source, made = item.made, kind = item.kind, index = item.index] {
        *made = make_meshes(*source, kind, index);
    });
}

// In range and not resident: made now, those already handed to the pool finished here.
void make_in_range(engine::Commands& commands, engine::Assets<engine::Mesh>& meshes,
                   StreamedMeshes& root, engine::TaskPool& pool) {
    const std::vector<std::size_t>& urgent = root.urgent;
    if (urgent.empty()) return;
    // One slot per urgent entry, so workers write to separate elements without a lock.
    std::vector<StreamedMeshSet> made(urgent.size());
    pool.parallel_for(urgent.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t u = begin; u < end; ++u) {
            StreamedItem& item = root.items[urgent[u]];
            // Already being built on the pool: its slot here stays empty and the loop below takes
            // the job's own set instead.
            if (item.job) continue;
            made[u] = make_streamed_meshes(*root.source, item);
        }
    });
    // Commands and the mesh store are used only here on the calling thread, after the parallel
    // part has returned.
    for (std::size_t u = 0; u < urgent.size(); ++u) {
        StreamedItem& item = root.items[urgent[u]];
        if (item.job) {
            item.job->wait();  // runs it here when no worker has started it
            integrate(commands, meshes, item, *item.made);
        } else {
            integrate(commands, meshes, item, made[u]);
        }
    }
}

// Within reach: handed to the pool, integrated nearest first once made, while the budget lasts.
void make_ahead(engine::Commands& commands, engine::Assets<engine::Mesh>& meshes,
                StreamedMeshes& root, const StreamingFrame& frame) {
    // Nearest first; (distance, index) pairs are unique, so the order is the same every time.
    std::sort(root.ahead.begin(), root.ahead.end());
    // Everything is submitted before anything is integrated, so builds can overlap. An item still
    // waiting from an earlier frame keeps its job.
    for (const auto& [distance, index] : root.ahead) {
        StreamedItem& item = root.items[index];
        if (!item.job) submit(root.source, item, *frame.pool);
    }
    for (const auto& [distance, index] : root.ahead) {
        // Checked before each item, so one integration may overrun. Time spent on in-range items
        // counts too, as the clock started before them. Items left over keep their job for a later
        // frame.
        if (frame.now() - frame.start > frame.budget) break;
        StreamedItem& item = root.items[index];
        // An unfinished near item does not hold back a farther one that is ready.
        if (!item.job->done()) continue;
        item.job->wait();  // rethrows a failed build
        integrate(commands, meshes, item, *item.made);
    }
}

void serve(engine::Commands& commands, glm::vec3 camera, StreamedMeshes& root,
           engine::Assets<engine::Mesh>& meshes, const StreamingFrame& frame) {
    root.urgent.clear();
    root.ahead.clear();
    for (std::size_t i = 0; i < root.items.size(); ++i) {
        StreamedItem& item = root.items[i];
        const float d = streamed_distance(item, camera);
        // With a range of 100, an item is urgent below 100, made ahead from 100 to below 130 and
        // released beyond 160. Between 130 and 160 a resident item stays but a missing one is not
        // started, so a camera swaying around one limit does not build and release in turn.
        if (item.resident) {
            if (d > item.range + kStreamRelease) release(commands, item);
        } else if (d < item.range) {
            root.urgent.push_back(i);
        } else if (d < item.range + kStreamAhead) {
            root.ahead.emplace_back(d, i);
        } else if (item.job) {
            item.job.reset();  // no longer wanted; a running build finishes into nothing
            item.made.reset();
        }
    }
    // In-range items come first because this frame cannot be drawn without them; the budget limits
    // only the second call.
    make_in_range(commands, meshes, root, *frame.pool);
    make_ahead(commands, meshes, root, frame);
}

}  // namespace

StreamedMeshSet make_streamed_meshes(const StreamedSource& source, const StreamedItem& item) {
    return make_meshes(source, item.kind, item.index);
}

float streamed_distance(const StreamedItem& item, glm::vec3 camera) {
    const glm::vec3 lo = item.reach.min(), hi = item.reach.max();
    // For a box from 0 to 10 on each axis, the camera (13, 5, 14) clamps to (10, 5, 10), which
    // leaves (3, 0, 4) and a distance of 5.
    const glm::vec3 nearest = glm::clamp(camera, lo, hi);
    const glm::vec3 d = camera - nearest;
    return std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
}

void update_streamed_meshes(engine::Commands& commands, glm::vec3 camera,
                            engine::Query<StreamedMeshes>& roots,
                            engine::Assets<engine::Mesh>& meshes, const StreamingFrame& frame) {
    // An infinite distance would release every resident item, and a NaN one would fail each
    // comparison and drop the pending jobs.
    if (!std::isfinite(camera.x) || !std::isfinite(camera.y) || !std::isfinite(camera.z)) return;
    for (auto [e, root] : roots) {
        // The makers dereference the terrain without a check of their own.
        if (!root.source || !root.source->terrain) continue;
        serve(commands, camera, root, meshes, frame);
    }
}

void run_mesh_streaming(engine::SystemContext& ctx) {
    auto* meshes = ctx.get_resource_mut<engine::Assets<engine::Mesh>>();
    if (!meshes) return;
    auto cameras = ctx.query<const engine::GlobalTransform>();
    cameras.with<engine::Camera3d>();
    for (auto [e, transform] : cameras) {
        auto roots = ctx.query<StreamedMeshes>();
        // The clock is read once for the call, so all roots share one budget.
        const StreamingFrame frame{monotonic_seconds, monotonic_seconds(), kFoliageBudgetSeconds,
                                   &engine::TaskPool::shared()};
        update_streamed_meshes(ctx.commands(), transform.translation(), roots, *meshes, frame);
        return;
    }
}

}  // namespace veltrock::mountain_view
