// The mountain view's trees, rocks, lake and landmarks on the generated mountain, on one core
// (Arg 0) and on the shared pool (Arg 1): time, and vertices and bytes per level of detail. With
// a display, the whole mountain at the spawn without foliage: the first upload, memory with each
// mesh resident once, and a still frame (client CPU, draws, shadow draws, triangles in range).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fstream>
#include <glm/geometric.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/mountain_view_app.h"
#include "client/world/mountain_view.h"
#include "client/world/toon.h"
#include "engine/commands.h"
#include "engine/render_plugin.h"
#include "engine/task_pool.h"
#include "sim/level.h"

namespace mv = veltrock::mountain_view;
namespace ve = veltrock::engine;
namespace sim = veltrock::sim;

namespace {

using veltrock::bench::mountain;
using veltrock::bench::pool_for;

// Bytes an engine mesh holds: positions, normals, uvs, colours and indices.
double mesh_bytes(const ve::Mesh& m) {
    return static_cast<double>(
        m.positions.size() * sizeof(glm::vec3) + m.normals.size() * sizeof(glm::vec3) +
        m.uv0.size() * sizeof(glm::vec2) + m.colors.size() * sizeof(glm::vec4) +
        m.indices.size() * sizeof(std::uint32_t));
}

// Every column's tree at its three levels, into fixed slots as the build makes them.
void BM_Trees(benchmark::State& state) {
    ve::TaskPool& pool = pool_for(state);
    const sim::Noise bark(mv::kBarkNoiseSeed);
    const auto& columns = mountain().columns;
    std::vector<mv::TreeMeshes> trees(columns.size());
    for (auto _ : state) {
        pool.parallel_for(trees.size(), 4, [&](std::size_t begin, std::size_t end) {
            for (std::size_t t = begin; t < end; ++t)
                trees[t] = mv::tree_meshes(columns[t], static_cast<std::uint32_t>(t),
                                           *mountain().terrain, bark);
        });
        benchmark::DoNotOptimize(trees.data());
    }
    double vertices[3] = {}, triangles[3] = {}, bytes[3] = {};
    for (const mv::TreeMeshes& tree : trees) {
        for (std::uint32_t l = 0; l < mv::kTreeLevels; ++l) {
            const mv::TreeLevelMeshes& m = tree.levels[l];
            for (const ve::Mesh* mesh : {&m.bark, m.outline ? &*m.outline : nullptr, &m.leaves}) {
                if (!mesh) continue;
                vertices[l] += static_cast<double>(mesh->positions.size());
                triangles[l] += static_cast<double>(mesh->triangle_count());
                bytes[l] += mesh_bytes(*mesh);
            }
        }
    }
    state.counters["trees"] = static_cast<double>(trees.size());
    for (int l = 0; l < 3; ++l) {
        const std::string level = "lod" + std::to_string(l);
        state.counters[level + "_vertices"] = vertices[l];
        state.counters[level + "_triangles"] = triangles[l];
        state.counters[level + "_MB"] = bytes[l] / 1e6;
    }
}
BENCHMARK(BM_Trees)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Rocks(benchmark::State& state) {
    ve::TaskPool& pool = pool_for(state);
    const sim::Noise noise(mv::kTerrainNoiseSeed);
    const mv::RockTemplate near = mv::rock_template(2), far = mv::rock_template(1);
    const std::vector<mv::RockCell> cells = mv::rock_cells(mountain());
    std::vector<mv::RockCellMeshes> meshes(cells.size());
    for (auto _ : state) {
        pool.parallel_for(cells.size(), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t c = begin; c < end; ++c)
                meshes[c] = mv::rock_cell_meshes(cells[c], mountain(), *mountain().terrain, noise,
                                                 near, far);
        });
        benchmark::DoNotOptimize(meshes.data());
    }
    double near_vertices = 0, outline_vertices = 0, far_vertices = 0, bytes = 0;
    for (const mv::RockCellMeshes& m : meshes) {
        near_vertices += static_cast<double>(m.near.positions.size());
        outline_vertices += static_cast<double>(m.outline.positions.size());
        far_vertices += static_cast<double>(m.far.positions.size());
        bytes += mesh_bytes(m.near) + mesh_bytes(m.outline) + mesh_bytes(m.far);
    }
    state.counters["rocks"] = static_cast<double>(mountain().props.size());
    state.counters["cells"] = static_cast<double>(cells.size());
    state.counters["near_vertices"] = near_vertices;
    state.counters["outline_vertices"] = outline_vertices;
    state.counters["far_vertices"] = far_vertices;
    state.counters["MB"] = bytes / 1e6;
}
BENCHMARK(BM_Rocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The lake, campfire, summit and the foliage source (grids copied in outside the timing).
void BM_Landmarks(benchmark::State& state) {
    ve::TaskPool& pool = pool_for(state);
    sim::Level bare = mountain();
    bare.columns.clear();
    bare.props.clear();
    const std::vector<float> shade = mv::tree_shade_grid(mountain(), *mountain().terrain);
    const sim::Noise noise(mv::kTerrainNoiseSeed);
    const mv::GroundGrids grids =
        mv::ground_grids(mountain(), *mountain().terrain, shade, noise, mv::terrain_palette());
    for (auto _ : state) {
        state.PauseTiming();
        veltrock::bench::ViewStores s;
        const auto outline = s.standards.add(ve::StandardMaterial{});
        mv::ViewTargets out{s.commands, s.meshes, s.images, s.toons, outline};
        mv::GroundGrids copy = grids;
        std::vector<float> shade_copy = shade;
        state.ResumeTiming();
        mv::build_standing_features(out, {}, bare, mountain().terrain, noise, std::move(copy),
                                    std::move(shade_copy), pool);
        s.queue.apply(s.world);
        benchmark::DoNotOptimize(s.meshes.size());
    }
}
BENCHMARK(BM_Landmarks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Resident memory of this process in MB (VmRSS).
double resident_mb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kb = 0.0;
            status >> kb;
            return kb / 1024.0;
        }
        std::getline(status, key);
    }
    return 0.0;
}

// Triangles of every mesh whose visibility range holds the camera's distance (no frustum test).
// Read before the first upload, while the meshes still hold their data; ranged entities are
// roots, so their transform places them.
double triangles_in_range(ve::World& w, glm::vec3 eye) {
    const auto& meshes = w.resource<ve::Assets<ve::Mesh>>();
    double triangles = 0.0;
    for (auto [e, m] : w.query<const ve::Mesh3d>()) {
        const ve::Mesh* mesh = meshes.get(m.mesh);
        if (!mesh) continue;
        const ve::VisibilityRange* r = w.get<ve::VisibilityRange>(e);
        const ve::Transform* t = w.get<ve::Transform>(e);
        if (r && t) {
            const glm::vec3 at =
                r->use_aabb ? mesh->compute_aabb().center + t->translation : t->translation;
            if (!r->visible_at(glm::length(at - eye))) continue;
        }
        triangles += static_cast<double>(mesh->indices.size() / 3);
    }
    return triangles;
}

std::size_t released_meshes(const ve::World& w) {
    std::size_t n = 0;
    w.resource<ve::Assets<ve::Mesh>>().for_each(
        [&](ve::AssetId<ve::Mesh>, const ve::Mesh& m) { n += m.released(); });
    return n;
}

// The whole mountain (trees, rocks, lake, landmarks; no foliage streaming) at the spawn: the
// first frame's upload, memory with each mesh resident once, and a still frame.
void BM_MountainFrameAtTheSpawn(benchmark::State& state) {
    const double before = resident_mb();
    std::unique_ptr<ve::App> app = veltrock::bench::mountain_window_app(mountain());
    if (!app) {
        state.SkipWithError("no display");
        return;
    }
    const double built = resident_mb();
    glm::vec3 eye{0.0f};
    for (auto [e, c, t] : app->world().query<const ve::Camera3d, const ve::Transform>())
        eye = t.translation;
    const double triangles = triangles_in_range(app->world(), eye);
    const std::optional<double> first = veltrock::bench::timed_update(*app);
    if (!first) {
        state.SkipWithError(veltrock::bench::kAppExited);
        return;
    }
    const double first_gl = app->world().resource<ve::FrameStats>().gl_seconds;
    malloc_trim(0);  // hand the released vertex data back, so that the figure shows it
    const double uploaded = resident_mb();
    app->update();
    veltrock::bench::time_still_frames(state, *app);
    state.counters["rss_before_MB"] = before;
    state.counters["rss_built_MB"] = built;
    state.counters["rss_uploaded_MB"] = uploaded;
    state.counters["first_frame_s"] = *first;
    state.counters["first_gl_s"] = first_gl;
    state.counters["triangles_in_range"] = triangles;
    state.counters["released_meshes"] = static_cast<double>(released_meshes(app->world()));
    state.counters["meshes"] =
        static_cast<double>(app->world().resource<ve::Assets<ve::Mesh>>().size());
}
BENCHMARK(BM_MountainFrameAtTheSpawn)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
