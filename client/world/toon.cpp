// The toon module's plugin, its material bindings and its four systems.
#include "client/world/toon.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/check.h"
#include "engine/render_plugin.h"

namespace veltrock::shaders::data {
extern const unsigned char toon_glsl[];
extern const std::size_t toon_glsl_size;
extern const unsigned char terrain_glsl[];
extern const std::size_t terrain_glsl_size;
extern const unsigned char toon_lighting_glsl[];
extern const std::size_t toon_lighting_glsl_size;
}  // namespace veltrock::shaders::data

namespace veltrock::toon {

namespace {

// sRGB colour of both outline materials.
const engine::Color kOutlineColor = engine::Color::srgb(0.169f, 0.133f, 0.098f);

std::string_view embedded_text(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The shared lighting lines, then a material's own file; compile errors name the lighting as
// source 1 and the material's file as source 2, each with its own line numbers.
std::string after_lighting(std::string_view material_file) {
    namespace data = ::veltrock::shaders::data;
    std::string source(embedded_text(data::toon_lighting_glsl, data::toon_lighting_glsl_size));
    source += "\n#line 1 2\n";
    source += material_file;
    return source;
}

// Whether a fog sync has work: an "added" event of the store since the last run (read up to the
// first one), or a change of `Fog` (the first run counts as one).
template <class M>
bool fog_sync_due(engine::SystemContext& ctx) {
    const engine::Assets<M>* store = ctx.get_resource<engine::Assets<M>>();
    if (!store || !ctx.get_resource<Fog>()) return false;
    auto& cursor = ctx.local<engine::EventCursor<engine::AssetEvent<M>>>();
    bool added = false;
    while (const engine::AssetEvent<M>* ev = store->events().next(cursor)) {
        if (ev->kind == engine::AssetEventKind::Added) {
            added = true;
            break;
        }
    }
    return added || ctx.resource_changed<Fog>();
}

// Writes the fog into the materials whose fog differs (a NaN always differs), touching no
// other, so that only those are prepared again.
template <class M>
void correct_material_fog(engine::SystemContext& ctx, const Fog& fog) {
    engine::Assets<M>& store = ctx.resource_mut<engine::Assets<M>>();
    std::vector<engine::AssetId<M>> stale;
    store.for_each([&](engine::AssetId<M> id, const M& m) {
        if (m.extension.params.z != fog.start || m.extension.params.w != fog.end)
            stale.push_back(id);
    });
    for (engine::AssetId<M> id : stale) {
        M* m = store.get_mut(id);
        m->extension.params.z = fog.start;
        m->extension.params.w = fog.end;
    }
}

template <class M>
bool sync_material_fog(engine::SystemContext& ctx) {
    if (!fog_sync_due<M>(ctx)) return false;
    const Fog fog = ctx.resource<Fog>();
    if (!(fog.end > fog.start)) engine::broken_invariant("fog must end beyond its start");
    correct_material_fog<M>(ctx, fog);
    return true;
}

bool below_unshadowed(const engine::World& world, engine::Entity e) {
    for (engine::Entity at = e;;) {
        if (world.has<Unshadowed>(at)) return true;
        const engine::Parent* parent = world.get<engine::Parent>(at);
        if (!parent) return false;
        at = parent->get();
    }
}

}  // namespace

std::array<std::byte, 16> pack_params(const glm::vec4& params) {
    const float values[4] = {params.x, params.y, params.z, params.w};
    std::array<std::byte, 16> out;
    std::memcpy(out.data(), values, sizeof values);
    return out;
}

engine::StandardMaterial outline_material(engine::CullMode cull) {
    engine::StandardMaterial m;
    m.base_color = kOutlineColor;
    m.unlit = true;
    m.fog_enabled = true;
    m.alpha_mode = engine::AlphaMode::Opaque;
    m.double_sided = false;
    m.cull_mode = cull;
    return m;
}

void setup_outline_materials(engine::SystemContext& ctx) {
    engine::Assets<engine::StandardMaterial>& store =
        ctx.resource_mut<engine::Assets<engine::StandardMaterial>>();
    OutlineMaterials outlines;
    outlines.shell = store.add(outline_material(engine::CullMode::Front));
    outlines.solid = store.add(outline_material(engine::CullMode::Back));
    ctx.commands().insert_resource(std::move(outlines));
}

void sync_toon_fog(engine::SystemContext& ctx) {
    if (!sync_material_fog<ToonMaterial>(ctx)) return;
    const Fog fog = ctx.resource<Fog>();
    // The engine's distance fog is linear; its colour stays as the camera set it.
    for (auto [e, camera_fog] : ctx.query<engine::DistanceFog>()) {
        camera_fog.start = fog.start;
        camera_fog.end = fog.end;
    }
}

void sync_terrain_fog(engine::SystemContext& ctx) {
    sync_material_fog<TerrainMaterial>(ctx);
}

void unshadow_descendants(engine::SystemContext& ctx) {
    const engine::World& world = ctx.world();
    // Straight over the store's added ticks: a still frame with many meshes stays cheap.
    const auto* meshes = world.components().find<engine::Mesh3d>();
    if (!meshes) return;
    const std::vector<engine::Entity>& entities = meshes->entities();
    for (std::size_t slot = 0; slot < entities.size(); ++slot) {
        if (meshes->added_tick(slot) <= ctx.last_run()) continue;
        if (below_unshadowed(world, entities[slot]))
            ctx.commands().entity(entities[slot]).insert(engine::NotShadowReceiver{});
    }
}

void add_toon_materials(engine::App& app, std::string_view toon_source,
                        std::string_view terrain_source) {
    engine::World& world = app.world();
    if (!world.has_resource<engine::EmbeddedAssets>()) app.init_resource<engine::EmbeddedAssets>();
    engine::EmbeddedAssets& embedded = world.resource_mut<engine::EmbeddedAssets>();
    embedded.insert_text(kToonShaderPath, toon_source);
    embedded.insert_text(kTerrainShaderPath, terrain_source);
    app.add_plugin(engine::MaterialPlugin<ToonExtension>{});
    app.add_plugin(engine::MaterialPlugin<TerrainExtension>{});
    app.init_asset<engine::StandardMaterial>();
    app.add_systems(engine::Stage::PreStartup, VELTROCK_SYSTEM(setup_outline_materials));
    if (!world.has_resource<Fog>()) app.insert_resource(Fog{});
    app.add_systems(engine::Stage::PostUpdate,
                    systems(VELTROCK_SYSTEM(unshadow_descendants), VELTROCK_SYSTEM(sync_toon_fog),
                            VELTROCK_SYSTEM(sync_terrain_fog)));
}

std::string_view toon_shader_file() {
    namespace data = ::veltrock::shaders::data;
    static const std::string source =
        after_lighting(embedded_text(data::toon_glsl, data::toon_glsl_size));
    return source;
}

std::string_view terrain_shader_file() {
    namespace data = ::veltrock::shaders::data;
    static const std::string source =
        after_lighting(embedded_text(data::terrain_glsl, data::terrain_glsl_size));
    return source;
}

void ToonPlugin::build(engine::App& app) const {
    add_toon_materials(app, toon_shader_file(), terrain_shader_file());
}

}  // namespace veltrock::toon

namespace veltrock::engine {

namespace {

ExtensionBinding bind_params(const glm::vec4& params) {
    ExtensionBinding b;
    const std::array<std::byte, 16> bytes = toon::pack_params(params);
    b.uniforms.assign(bytes.begin(), bytes.end());
    return b;
}

}  // namespace

ExtensionBinding MaterialExtensionTraits<toon::ToonExtension>::bind(const toon::ToonExtension& e) {
    return bind_params(e.params);
}

ExtensionBinding MaterialExtensionTraits<toon::TerrainExtension>::bind(
    const toon::TerrainExtension& e) {
    ExtensionBinding b = bind_params(e.params);
    b.textures = {image_id(e.detail), image_id(e.bumps)};
    return b;
}

}  // namespace veltrock::engine
