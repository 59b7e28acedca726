// The renderer in the app: mesh, image and material assets, the components that put meshes,
// cameras and lights into the world, screenshots, and the frame drawn at the end of Last.
//
//   commands.spawn(Mesh3d{mesh}, MeshMaterial3d<StandardMaterial>{material}, Transform{...});
//   commands.spawn(Camera3d{}, Transform{...}.looking_at(target), DistanceFog{...});
//   commands.spawn(DirectionalLight{...}, CascadeShadowConfig::build(...), Transform{...});
//   commands.spawn(Screenshot{"shot.png"});
//
// Each drawn frame leaves its `FrameStats` as a resource (counts and CPU/GL times, the swap's
// time included). Without a window the assets and components still exist, but nothing is drawn.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/app.h"
#include "engine/log.h"
#include "engine/material.h"
#include "engine/mesh.h"
#include "engine/render_types.h"
#include "engine/renderer.h"
#include "engine/transform.h"
#include "engine/visibility.h"
#include "engine/window.h"

namespace veltrock::engine {

struct Mesh3d {
    Handle<Mesh> mesh;
};

template <class M>
struct MeshMaterial3d {
    Handle<M> material;
};

// A 3-D camera; the first active one draws the frame (the aspect ratio follows the window).
struct Camera3d {
    PerspectiveProjection projection;
    bool active = true;
};

// Asks for the window to be captured at the end of the frame and written to `path` (the
// format by the extension). The entity is despawned once the request is taken; the outcome is
// logged and sent as a ScreenshotOutcome. Without a renderer the request fails at once.
struct Screenshot {
    std::string path;
};

// Event: what became of one Screenshot request.
struct ScreenshotOutcome {
    std::string path;
    bool written = false;
    std::string error;  // why nothing was written; empty when written
};

template <>
struct RequiredComponents<Mesh3d> {
    using type = std::tuple<Transform, Visibility>;
};
template <>
struct RequiredComponents<Camera3d> {
    using type = std::tuple<Transform>;
};
template <>
struct RequiredComponents<DirectionalLight> {
    using type = std::tuple<Transform>;
};

// Last: drawing the frame (before PresentSystems).
struct RenderSystems {};

// What the renderer keeps in the world while a window is open.
struct RenderContext {
    // Keeps the window (and its OpenGL context) alive until the renderer's objects are gone.
    std::shared_ptr<NativeWindow> window;
    std::unique_ptr<Renderer> renderer;
    struct MaterialType {
        std::string name;
        // Brings the GPU copies of the type's materials up to date.
        std::function<void(World&, Renderer&, bool full)> sync;
        // Appends the draws of the entities carrying this material type.
        std::function<void(World&, std::vector<DrawItem>&)> extract;
    };
    std::vector<MaterialType> material_types;
    bool synced_once = false;
    EventCursor<AssetEvent<Mesh>> mesh_cursor;
    EventCursor<AssetEvent<Image>> image_cursor;
    // Vertex data dropped after upload since the heap last gave its free pages back.
    size_t released_bytes = 0;
    // The last frame's draw items and input, kept for their storage.
    std::vector<DrawItem> draw_items;
    FrameInput frame;
};

// Keys of assets in the renderer. Material keys carry their store's tag in the top byte.
inline MeshId mesh_key(AssetId<Mesh> id) {
    return (static_cast<uint64_t>(id.generation) << 32) | id.index;
}
template <class M>
MaterialId material_key(uint8_t tag, AssetId<M> id) {
    return (static_cast<uint64_t>(tag) << 56) |
           (static_cast<uint64_t>(id.generation & 0xFFFFFFu) << 32) | id.index;
}

namespace detail {

// One material type's draw items, kept between frames. They are made again in full when an
// entity joins or leaves a store they come from, or when one starts or stops drawing; otherwise
// only the items of entities whose components changed are.
struct KeptDraws {
    // The stores: mesh, material, transform, visibility, range, then the two shadow markers,
    // which count only by membership.
    static constexpr size_t kStores = 7, kValueStores = 5;
    using Stores = std::array<const ComponentStoreBase*, kStores>;
    // By entity index: item + 1, kNotDrawn for an entity the query matched but that draws
    // nothing (hidden, or a handle missing), 0 for others.
    static constexpr uint32_t kNotDrawn = UINT32_MAX;
    std::vector<DrawItem> items;
    std::vector<uint32_t> member;
    Stores stores{};
    std::array<uint64_t, kStores> memberships{};
    Tick read_at = 0;  // the world's change tick when the items were last brought up to date
    bool filled = false;
};

template <class M>
KeptDraws::Stores draw_stores(const World& w) {
    const ComponentRegistry& r = w.components();
    return {r.find<Mesh3d>(),          r.find<MeshMaterial3d<M>>(),   r.find<GlobalTransform>(),
            r.find<InheritedVisibility>(), r.find<VisibilityRange>(), r.find<NotShadowCaster>(),
            r.find<NotShadowReceiver>()};
}

// The draw of one entity; nothing when it draws nothing.
template <class M>
std::optional<DrawItem> draw_of(const World& w, Entity e, uint8_t tag, const Mesh3d& mesh,
                                const MeshMaterial3d<M>& mat, const GlobalTransform& global,
                                const InheritedVisibility& vis) {
    if (!vis.visible || !mesh.mesh || !mat.material) return std::nullopt;
    DrawItem d;
    d.mesh = mesh_key(mesh.mesh.id());
    d.material = material_key(tag, mat.material.id());
    d.world_from_local = global.matrix;
    d.casts_shadows = !w.has<NotShadowCaster>(e);
    d.receives_shadows = !w.has<NotShadowReceiver>(e);
    if (const VisibilityRange* range = w.get<VisibilityRange>(e)) d.visibility_range = *range;
    return d;
}

template <class M>
void extract_all(World& w, uint8_t tag, KeptDraws& kept) {
    kept.items.clear();
    std::fill(kept.member.begin(), kept.member.end(), 0u);
    for (auto [e, mesh, mat, global, vis] :
         w.query<const Mesh3d, const MeshMaterial3d<M>, const GlobalTransform,
                 const InheritedVisibility>()) {
        if (kept.member.size() <= e.index) kept.member.resize(e.index + 1, 0u);
        const std::optional<DrawItem> d = draw_of<M>(w, e, tag, mesh, mat, global, vis);
        if (!d) {
            kept.member[e.index] = KeptDraws::kNotDrawn;
            continue;
        }
        kept.items.push_back(*d);
        kept.member[e.index] = static_cast<uint32_t>(kept.items.size());
    }
}

// Makes the items of the entities changed in `store` again; false when that needs a full pass.
template <class M>
bool remake_changed(World& w, uint8_t tag, KeptDraws& kept, const ComponentStoreBase& store) {
    for (size_t s = 0; s < store.size(); ++s) {
        if (store.changed_tick(s) <= kept.read_at) continue;
        const Entity e = store.entities()[s];
        const uint32_t member = e.index < kept.member.size() ? kept.member[e.index] : 0u;
        if (member == 0) continue;
        const std::optional<DrawItem> d =
            draw_of<M>(w, e, tag, *w.get<Mesh3d>(e), *w.get<MeshMaterial3d<M>>(e),
                       *w.get<GlobalTransform>(e), *w.get<InheritedVisibility>(e));
        // One that still draws nothing (a hidden item that follows a hand) changes nothing.
        if (member == KeptDraws::kNotDrawn && !d) continue;
        if (member == KeptDraws::kNotDrawn || !d) return false;
        kept.items[member - 1] = *d;
    }
    return true;
}

// Brings one material type's kept draw items up to date with the world.
template <class M>
void extract_draws(World& w, uint8_t tag, KeptDraws& kept) {
    const KeptDraws::Stores stores = draw_stores<M>(w);
    std::array<uint64_t, KeptDraws::kStores> memberships{};
    for (size_t i = 0; i < stores.size(); ++i)
        memberships[i] = stores[i] ? stores[i]->membership() : 0;
    bool whole = !kept.filled || stores != kept.stores || memberships != kept.memberships;
    for (size_t i = 0; i < KeptDraws::kValueStores && !whole; ++i)
        if (stores[i] && stores[i]->last_changed() > kept.read_at)
            whole = !remake_changed<M>(w, tag, kept, *stores[i]);
    if (whole) extract_all<M>(w, tag, kept);
    kept.stores = stores;
    kept.memberships = memberships;
    kept.read_at = w.change_tick();
    kept.filled = true;
}

// Registers a material asset type with the renderer: `to_gpu(material, renderer)` hands one
// material's GPU form over.
template <class M, class ToGpu>
void register_material_type(App& app, std::string name, ToGpu to_gpu) {
    app.init_asset<M>();
    auto* ctx = app.world().get_resource_mut<RenderContext>();
    if (!ctx) return;  // no window, no renderer
    const uint8_t tag = static_cast<uint8_t>(ctx->material_types.size());
    RenderContext::MaterialType type;
    type.name = std::move(name);
    auto cursor = std::make_shared<EventCursor<AssetEvent<M>>>();
    type.sync = [tag, cursor, to_gpu](World& w, Renderer& r, bool full) {
        const Assets<M>& store = w.resource<Assets<M>>();
        auto upload = [&](AssetId<M> id, const M& m) { to_gpu(r, material_key(tag, id), m); };
        if (full) store.for_each(upload);
        // Many changes to one material in a frame make one upload.
        std::set<AssetId<M>> changed;
        for (const AssetEvent<M>& ev : store.events().read(*cursor)) {
            if (ev.kind == AssetEventKind::Removed) {
                r.remove_material(material_key(tag, ev.id));
                changed.erase(ev.id);
            } else if (!full) {
                changed.insert(ev.id);
            }
        }
        for (AssetId<M> id : changed)
            if (const M* m = store.get(id)) upload(id, *m);
    };
    auto kept = std::make_shared<KeptDraws>();
    type.extract = [tag, kept](World& w, std::vector<DrawItem>& out) {
        extract_draws<M>(w, tag, *kept);
        out.insert(out.end(), kept->items.begin(), kept->items.end());
    };
    ctx->material_types.push_back(std::move(type));
}

std::optional<std::string> extension_source(World& world, const std::string& path);
// A multi-line driver log as one log line ("; " between its lines, no trailing blank).
std::string one_line(const std::string& text);

}  // namespace detail

struct RenderPlugin {
    RendererSettings settings;
    void build(App& app) const;
};

// Registers the material type ExtendedMaterial<E> (see MaterialExtensionTraits). Add it after
// RenderPlugin and after the extension's fragment source has been embedded.
template <class E>
struct MaterialPlugin {
    void build(App& app) const {
        using Traits = MaterialExtensionTraits<E>;
        auto* ctx = app.world().get_resource_mut<RenderContext>();
        ExtensionId ext = kStandardMaterial;
        if (ctx && ctx->renderer) {
            std::optional<std::string> source =
                detail::extension_source(app.world(), Traits::fragment_shader);
            if (!source) {
                log::error(kEngineTarget, "material {}: no shader source at {}", Traits::type_path,
                           Traits::fragment_shader);
            } else if (Result<ExtensionId> registered =
                           ctx->renderer->register_extension(Traits::type_path, *source)) {
                ext = registered.value();
            } else {
                log::error(kEngineTarget, "material {} ({}): {}", Traits::type_path,
                           Traits::fragment_shader, detail::one_line(registered.error()));
            }
        }
        detail::register_material_type<ExtendedMaterial<E>>(
            app, Traits::type_path,
            [ext](Renderer& r, MaterialId key, const ExtendedMaterial<E>& m) {
                // A type whose shader failed is not drawn at all rather than drawn wrongly.
                if (ext == kStandardMaterial) return;
                ExtensionBinding binding = Traits::bind(m.extension);
                r.set_material(key, m.base, image_id(m.base.base_color_texture), ext, &binding);
            });
    }
};

}  // namespace veltrock::engine
