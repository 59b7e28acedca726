// The mountain view's trees, rocks, lake and landmarks on the generated mountain, on one core
// (Arg 0) and on the shared pool (Arg 1): time, and vertices and bytes per level of detail. With
// a display, the whole mountain at the spawn without foliage: the first upload, memory with each
// mesh resident once, and a still frame (client CPU, draws, shadow draws, triangles in range);
// and the still frame's passes under the game's sun at the spawn and in a mountainside grove.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fstream>
#include <glm/geometric.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/mountain_view_app.h"
#include "client/world/mountain_view.h"
#include "client/world/toon.h"
#include "client/world/view.h"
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

// Meshes that change every frame of a walk (a rope's tubes, a held item), in front of the eye.
struct ChangingMeshes {
    ve::Handle<ve::Mesh> a, b;
};

ChangingMeshes spawn_changing_meshes(ve::World& w) {
    auto& meshes = w.resource_mut<ve::Assets<ve::Mesh>>();
    auto& materials = w.resource_mut<ve::Assets<ve::StandardMaterial>>();
    ChangingMeshes out{meshes.add(ve::box_mesh(0.2f, 0.2f, 1.0f)),
                       meshes.add(ve::icosphere_mesh(0.3f, 2))};
    const auto material = materials.add(ve::StandardMaterial{});
    glm::mat4 eye(1.0f);
    for (auto [e, c, global] : w.query<const ve::Camera3d, const ve::GlobalTransform>())
        eye = global.matrix;
    for (auto [mesh, ahead] : {std::pair{out.a, 3.0f}, std::pair{out.b, 4.0f}}) {
        const glm::vec3 at = glm::vec3(eye * glm::vec4(0.0f, -0.5f, -ahead, 1.0f));
        w.spawn(ve::Mesh3d{mesh}, ve::MeshMaterial3d<ve::StandardMaterial>{material},
                ve::Transform::from_translation(at));
    }
    return out;
}

// Both meshes made again with new vertices, as their owners do each frame.
void change_meshes(ve::World& w, const ChangingMeshes& m, int frame) {
    auto& meshes = w.resource_mut<ve::Assets<ve::Mesh>>();
    const float s = 1.0f + 0.01f * static_cast<float>(frame % 8);
    *meshes.get_mut(m.a) = ve::box_mesh(0.2f * s, 0.2f, 1.0f);
    *meshes.get_mut(m.b) = ve::icosphere_mesh(0.3f * s, 2);
}

// The whole mountain at the spawn while two meshes upload each frame: client CPU and how many of
// the frame's draw items had their cached copies and boxes filled again.
void BM_MountainFrameWithTwoUploads(benchmark::State& state) {
    std::unique_ptr<ve::App> app = veltrock::bench::mountain_window_app(mountain());
    if (!app) {
        state.SkipWithError("no display");
        return;
    }
    ve::World& w = app->world();
    const ChangingMeshes changing = spawn_changing_meshes(w);
    for (int i = 0; i < 2; ++i) {
        if (!veltrock::bench::timed_update(*app)) {
            state.SkipWithError(veltrock::bench::kAppExited);
            return;
        }
    }
    int frame = 0;
    veltrock::bench::time_still_frames(state, *app, [&] {
        state.PauseTiming();
        change_meshes(w, changing, frame++);
        state.ResumeTiming();
    });
    state.counters["items"] =
        static_cast<double>(w.resource<ve::RenderContext>().draw_items.size());
}
BENCHMARK(BM_MountainFrameWithTwoUploads)->Unit(benchmark::kMillisecond)->Iterations(200);

// Radius (yd) around a tree column in which the grove's trees are counted, and the height (yd)
// above the spawn from which the ground counts as mountainside.
constexpr float kGroveRadius = 25.0f, kMountainsideRise = 30.0f;
constexpr float kEyeHeight = 1.6f;  // yd above the ground

// The mountainside grove: the tree column with the most others within kGroveRadius among those
// at least kMountainsideRise above the spawn; the eye beside it, looking along the slope's
// contour (level, across the fall line).
ve::Transform grove_camera() {
    const sim::Level& m = mountain();
    std::size_t best = 0, best_count = 0;
    for (std::size_t i = 0; i < m.columns.size(); ++i) {
        const sim::LedgeColumn& c = m.columns[i];
        if (c.base_y < m.spawn.y + kMountainsideRise) continue;
        std::size_t count = 0;
        for (const sim::LedgeColumn& o : m.columns) {
            const float dx = o.center_x - c.center_x, dz = o.center_z - c.center_z;
            count += dx * dx + dz * dz < kGroveRadius * kGroveRadius;
        }
        if (count > best_count) best = i, best_count = count;
    }
    const sim::LedgeColumn& c = m.columns[best];
    const sim::TerrainGradient g = m.terrain->gradient_at(c.center_x, c.center_z);
    glm::vec3 uphill(g.dx, 0.0f, g.dz);
    uphill = glm::length(uphill) > 1e-6f ? glm::normalize(uphill) : glm::vec3(1, 0, 0);
    const glm::vec3 along = glm::cross(uphill, glm::vec3(0, 1, 0));
    // A few yards downhill of the trunk, clear of it.
    const glm::vec3 foot = glm::vec3(c.center_x, 0.0f, c.center_z) - (c.radius + 3.0f) * uphill;
    const glm::vec3 eye(foot.x, m.terrain->height_at(foot.x, foot.z) + kEyeHeight, foot.z);
    return ve::Transform::from_translation(eye).looking_at(eye + along);
}

// The game's sun: its cascades and biases.
void use_the_games_sun(ve::World& w) {
    for (auto [e, light, cascades] : w.query<ve::DirectionalLight, ve::CascadeShadowConfig>()) {
        light.shadow_depth_bias = 0.04f;
        light.shadow_normal_bias = 0.0f;
        cascades = veltrock::view::sun_cascades();
    }
}

// Heap allocations of one still frame, after two to settle.
double allocations_per_frame(ve::App& app) {
    app.update();
    app.update();
    const std::size_t before = veltrock::bench::allocations();
    app.update();
    return static_cast<double>(veltrock::bench::allocations() - before);
}

// A still frame of the whole mountain under the game's sun at the spawn (Arg 0) and in the
// mountainside grove (Arg 1): triangles and draws of the 3-D pass and of each shadow cascade,
// client CPU and heap allocations per frame.
void BM_StillFramePasses(benchmark::State& state) {
    std::unique_ptr<ve::App> app = veltrock::bench::mountain_window_app(mountain());
    if (!app) {
        state.SkipWithError("no display");
        return;
    }
    ve::World& w = app->world();
    use_the_games_sun(w);
    if (state.range(0) == 1)
        for (auto [e, c, t] : w.query<const ve::Camera3d, ve::Transform>()) t = grove_camera();
    if (!veltrock::bench::timed_update(*app)) {
        state.SkipWithError(veltrock::bench::kAppExited);
        return;
    }
    state.counters["allocations_per_frame"] = allocations_per_frame(*app);
    veltrock::bench::time_still_frames(state, *app);
    const ve::FrameStats& s = w.resource<ve::FrameStats>();
    for (int i = 0; i < 3; ++i) {
        const std::string c = "cascade" + std::to_string(i);
        state.counters[c + "_draws"] = s.cascade_draws[static_cast<std::size_t>(i)];
        state.counters[c + "_triangles"] =
            static_cast<double>(s.cascade_triangles[static_cast<std::size_t>(i)]);
    }
    state.SetLabel(state.range(0) == 1 ? "grove" : "spawn");
}
BENCHMARK(BM_StillFramePasses)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
