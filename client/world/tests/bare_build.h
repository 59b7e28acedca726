// A level's mountain view built straight into fresh stores and a bare world (no app, no plugins),
// for the tests of what the builders make and of streaming. Meshes come back in the order they
// were added.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "client/world/foliage.h"
#include "client/world/mesh_streaming.h"
#include "client/world/mountain_view.h"
#include "client/world/toon.h"
#include "engine/asset.h"
#include "engine/commands.h"
#include "engine/image.h"
#include "engine/material.h"
#include "engine/mesh.h"
#include "engine/task_pool.h"
#include "engine/world.h"
#include "sim/level.h"

namespace veltrock::mountain_view::testing {

struct BareBuild {
    engine::World world;
    engine::CommandQueue queue;
    engine::Assets<engine::Mesh> meshes;
    engine::Assets<engine::Image> images;
    engine::Assets<toon::ToonMaterial> toons;
    engine::Assets<toon::TerrainMaterial> terrains;
    engine::Assets<engine::StandardMaterial> standards;
    engine::Handle<engine::StandardMaterial> outline = standards.add(engine::StandardMaterial{});

    explicit BareBuild(const sim::Level& level,
                       engine::TaskPool& pool = engine::TaskPool::shared()) {
        build(level, pool);
    }

    // Builds `level` once more into the same stores (a second copy).
    void build(const sim::Level& level, engine::TaskPool& pool = engine::TaskPool::shared()) {
        engine::Commands commands{world, queue};
        build_mountain_view(commands, meshes, images, toons, terrains, outline, level,
                            level.terrain, pool);
        queue.apply(world);
    }

    // One streaming pass with the camera at `camera` (world yards), applied; `budget` seconds
    // for integrating meshes made ahead.
    void stream_pass(glm::vec3 camera, double budget) {
        engine::Commands commands{world, queue};
        auto roots = world.query<StreamedMeshes>();
        const StreamingFrame frame{monotonic_seconds, monotonic_seconds(), budget,
                                   &engine::TaskPool::shared()};
        update_streamed_meshes(commands, camera, roots, meshes, frame);
        queue.apply(world);
    }

    std::vector<const engine::Mesh*> meshes_in_order() const {
        std::vector<std::pair<std::uint32_t, const engine::Mesh*>> all;
        meshes.for_each([&](engine::AssetId<engine::Mesh> id, const engine::Mesh& m) {
            all.emplace_back(id.index, &m);
        });
        std::sort(all.begin(), all.end());
        std::vector<const engine::Mesh*> out;
        for (const auto& [index, m] : all) out.push_back(m);
        return out;
    }
};

}  // namespace veltrock::mountain_view::testing
