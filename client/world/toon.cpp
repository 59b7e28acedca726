// The toon module's plugin, its material bindings and its four systems.
#include "client/world/toon.h"

#include <cassert>
#include <cstring>
#include <string>
#include <vector>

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

using namespace engine;

namespace {

// sRGB colour of both outline materials.
const Color kOutlineColor = Color::srgb(0.169f, 0.133f, 0.098f);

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
bool fog_sync_due(SystemContext& ctx) {
    const Assets<M>* store = ctx.get_resource<Assets<M>>();
    if (!store || !ctx.get_resource<Fog>()) return false;
    auto& cursor = ctx.local<EventCursor<AssetEvent<M>>>();
    bool added = false;
    while (const AssetEvent<M>* ev = store->events().next(cursor)) {
        if (ev->kind == AssetEventKind::Added) {
            added = true;
            break;
        }
    }
    return added || ctx.resource_changed<Fog>();
}

// Writes the fog into the materials whose fog differs (a NaN always differs), touching no
// other, so that only those are prepared again.
template <class M>
void correct_material_fog(SystemContext& ctx, const Fog& fog) {
    Assets<M>& store = ctx.resource_mut<Assets<M>>();
    std::vector<AssetId<M>> stale;
    store.for_each([&](AssetId<M> id, const M& m) {
        if (m.extension.params.z != fog.start || m.extension.params.w != fog.end)
            stale.push_back(id);
    });
    for (AssetId<M> id : stale) {
        M* m = store.get_mut(id);
        m->extension.params.z = fog.start;
        m->extension.params.w = fog.end;
    }
}

template <class M>
bool sync_material_fog(SystemContext& ctx) {
    if (!fog_sync_due<M>(ctx)) return false;
    const Fog fog = ctx.resource<Fog>();
    assert(fog.end > fog.start && "fog must end beyond its start");
    correct_material_fog<M>(ctx, fog);
    return true;
}

bool below_unshadowed(const World& world, Entity e) {
    for (Entity at = e;;) {
        if (world.has<Unshadowed>(at)) return true;
        const Parent* parent = world.get<Parent>(at);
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

StandardMaterial outline_material(CullMode cull) {
    StandardMaterial m;
    m.base_color = kOutlineColor;
    m.unlit = true;
    m.fog_enabled = true;
    m.alpha_mode = AlphaMode::Opaque;
    m.double_sided = false;
    m.cull_mode = cull;
    return m;
}

void setup_outline_materials(SystemContext& ctx) {
    Assets<StandardMaterial>& store = ctx.resource_mut<Assets<StandardMaterial>>();
    OutlineMaterials outlines;
    outlines.shell = store.add(outline_material(CullMode::Front));
    outlines.solid = store.add(outline_material(CullMode::Back));
    ctx.commands().insert_resource(std::move(outlines));
}

void sync_toon_fog(SystemContext& ctx) {
    if (!sync_material_fog<ToonMaterial>(ctx)) return;
    const Fog fog = ctx.resource<Fog>();
    // The engine's distance fog is linear; its colour stays as the camera set it.
    for (auto [e, camera_fog] : ctx.query<DistanceFog>()) {
        camera_fog.start = fog.start;
        camera_fog.end = fog.end;
    }
}

void sync_terrain_fog(SystemContext& ctx) {
    sync_material_fog<TerrainMaterial>(ctx);
}

void unshadow_descendants(SystemContext& ctx) {
    const World& world = ctx.world();
    // Straight over the store's added ticks: a still frame with many meshes stays cheap.
    const auto* meshes = world.components().find<Mesh3d>();
    if (!meshes) return;
    const std::vector<Entity>& entities = meshes->entities();
    for (std::size_t slot = 0; slot < entities.size(); ++slot) {
        if (meshes->added_tick(slot) <= ctx.last_run()) continue;
        if (below_unshadowed(world, entities[slot]))
            ctx.commands().entity(entities[slot]).insert(NotShadowReceiver{});
    }
}

void add_toon_materials(App& app, std::string_view toon_source, std::string_view terrain_source) {
    World& world = app.world();
    if (!world.has_resource<EmbeddedAssets>()) app.init_resource<EmbeddedAssets>();
    EmbeddedAssets& embedded = world.resource_mut<EmbeddedAssets>();
    embedded.insert_text(kToonShaderPath, toon_source);
    embedded.insert_text(kTerrainShaderPath, terrain_source);
    app.add_plugin(MaterialPlugin<ToonExtension>{});
    app.add_plugin(MaterialPlugin<TerrainExtension>{});
    app.init_asset<StandardMaterial>();
    app.add_systems(Stage::PreStartup, VELTROCK_SYSTEM(setup_outline_materials));
    if (!world.has_resource<Fog>()) app.insert_resource(Fog{});
    app.add_systems(Stage::PostUpdate,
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

void ToonPlugin::build(App& app) const {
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
