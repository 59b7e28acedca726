// The toon module: the game's two materials (toon and terrain) as extensions of the engine's
// standard material, the world's fog distances, the outline materials and the no-shadow marker.
// Everything here runs on the main thread; distances are yards along the view direction.
#pragma once

#include <array>
#include <cstddef>
#include <glm/vec4.hpp>
#include <string_view>

#include "engine/app.h"
#include "engine/image.h"
#include "engine/material.h"
#include "engine/system.h"

namespace veltrock::toon {

inline constexpr const char* kToonShaderPath = "embedded://veltrock/shaders/toon.glsl";
inline constexpr const char* kTerrainShaderPath = "embedded://veltrock/shaders/terrain.glsl";

// Fog distances every new material starts with; the fog sync corrects them to `Fog`.
inline constexpr float kDefaultFogStart = 90.0f;
inline constexpr float kDefaultFogEnd = 260.0f;

// x unused (0), y brightness (1 for ordinary surfaces), z fog start, w fog end.
struct ToonExtension {
    glm::vec4 params{0.0f, 1.0f, kDefaultFogStart, kDefaultFogEnd};
};

// `params` as for the toon material; `detail` (R rock tone, G grass grain, B fine noise,
// A broad patches) and `bumps` (RG block lean stored as 0..1 for -1..1, B crack depth) are
// linear, repeating, mip-mapped images.
struct TerrainExtension {
    glm::vec4 params{0.0f, 1.0f, kDefaultFogStart, kDefaultFogEnd};
    engine::Handle<engine::Image> detail;
    engine::Handle<engine::Image> bumps;
};

using ToonMaterial = engine::ExtendedMaterial<ToonExtension>;
using TerrainMaterial = engine::ExtendedMaterial<TerrainExtension>;

// The 16 bytes of the uniform block: x, y, z, w as f32 in that order.
std::array<std::byte, 16> pack_params(const glm::vec4& params);

// Fog of the current world, copied into every toon and terrain material and the camera's fog.
// Writers change it only when the values differ, so that an unchanged fog stays unchanged.
struct Fog {
    float start = kDefaultFogStart;
    float end = kDefaultFogEnd;
};

// Dark-brown unlit standard materials: `shell` culls front faces and draws every outline
// shell; `solid` culls back faces and draws small solid dark parts. Present before Startup.
struct OutlineMaterials {
    engine::Handle<engine::StandardMaterial> shell;
    engine::Handle<engine::StandardMaterial> solid;
};

// Marker: meshes at or below this entity receive no shadows (decided when a mesh is added).
struct Unshadowed {};

// The settings of both outline materials, with the given culling.
engine::StandardMaterial outline_material(engine::CullMode cull);

// PreStartup: makes both outline materials and queues `OutlineMaterials`.
void setup_outline_materials(engine::SystemContext& ctx);
// PostUpdate: after a material was added or `Fog` changed, corrects the materials whose fog
// differs; the toon sync also sets every camera's `DistanceFog` start and end.
void sync_toon_fog(engine::SystemContext& ctx);
void sync_terrain_fog(engine::SystemContext& ctx);
// PostUpdate: gives each newly added mesh below an `Unshadowed` entity `NotShadowReceiver`.
void unshadow_descendants(engine::SystemContext& ctx);

// The shader sources as compiled into the program (what ToonPlugin embeds): the shared lighting
// lines of shaders/toon_lighting.glsl, then shaders/toon.glsl or shaders/terrain.glsl.
std::string_view toon_shader_file();
std::string_view terrain_shader_file();

// The plugin's work with the given shader sources (the embedded ones, or a broken one in tests).
void add_toon_materials(engine::App& app, std::string_view toon_source,
                        std::string_view terrain_source);

// The first client plugin, after the engine's RenderPlugin.
struct ToonPlugin {
    void build(engine::App& app) const;
};

}  // namespace veltrock::toon

namespace veltrock::engine {

template <>
struct MaterialExtensionTraits<toon::ToonExtension> {
    static constexpr const char* type_path = "veltrock::toon::ToonExtension";
    static constexpr const char* fragment_shader = toon::kToonShaderPath;
    static ExtensionBinding bind(const toon::ToonExtension& e);
};

template <>
struct MaterialExtensionTraits<toon::TerrainExtension> {
    static constexpr const char* type_path = "veltrock::toon::TerrainExtension";
    static constexpr const char* fragment_shader = toon::kTerrainShaderPath;
    static ExtensionBinding bind(const toon::TerrainExtension& e);
};

}  // namespace veltrock::engine
