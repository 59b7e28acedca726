// The mountain view's entry point (drawing still to come; see the header).
#include "client/world/mountain_view.h"

#include <atomic>

namespace veltrock::mountain_view {

namespace {
std::atomic<std::uint64_t> builds{0};
}  // namespace

void build_mountain_view(engine::Commands& commands, engine::Assets<engine::Mesh>& meshes,
                         engine::Assets<engine::Image>& images,
                         engine::Assets<toon::ToonMaterial>& toon_materials,
                         engine::Assets<toon::TerrainMaterial>& terrain_materials,
                         const engine::Handle<engine::StandardMaterial>& outline,
                         const sim::Level& level,
                         const std::shared_ptr<const sim::Terrain>& terrain) {
    (void)commands, (void)meshes, (void)images, (void)toon_materials, (void)terrain_materials,
        (void)outline, (void)level, (void)terrain;
    builds.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t mountain_view_builds() {
    return builds.load(std::memory_order_relaxed);
}

}  // namespace veltrock::mountain_view
