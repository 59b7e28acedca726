/*
 * Draws one frame per run of Last: it brings the renderer's meshes, images and materials up to
 * date, gathers draw items, camera, sun and ambient light into a FrameInput, and renders that.
 * RenderPlugin::build creates the renderer and keeps it in the RenderContext resource, whose event
 * cursors, first-sync flag and reusable buffers carry over from frame to frame. Uploads come
 * before extraction, and screenshots are requested before the render call that answers them. When
 * build ends up with no RenderContext, a different system runs in the same place and fails each
 * screenshot request.
 */
#include "engine/render_plugin.h"

#include <chrono>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <set>
#include <string_view>

#include "engine/window_plugin.h"

namespace veltrock::engine {
namespace detail {

// Returns a copy of the embedded text. The result is empty both when there is no EmbeddedAssets
// resource and when it has no text for the path, so the caller can't tell the two apart.
std::optional<std::string> extension_source(World& world, const std::string& path) {
    if (const EmbeddedAssets* embedded = world.get_resource<EmbeddedAssets>())
        if (auto text = embedded->text(path)) return std::string(*text);
    return std::nullopt;
}

// Cuts the text at each newline, strips trailing carriage returns and spaces, and skips lines left
// empty: "a\r\n\nb \n" becomes "a; b".
std::string one_line(const std::string& text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (!line.empty()) {
            if (!out.empty()) out += "; ";
            out += line;
        }
        // On a last line without a newline, end is the text size, so start passes it and the loop
        // stops.
        start = end + 1;
    }
    return out;
}

}  // namespace detail

namespace {

// Freed vertex data stays in the heap until it is trimmed; past this much it goes back to the
// system (the heap holds it in the middle, where only a trim reaches it).
constexpr size_t kTrimAfterBytes = 32u << 20;

// Counts capacity, not size, because the whole allocation is what the heap gets back.
size_t vertex_data_bytes(const Mesh& m) {
    return m.positions.capacity() * sizeof(glm::vec3) + m.normals.capacity() * sizeof(glm::vec3) +
           m.uv0.capacity() * sizeof(glm::vec2) + m.colors.capacity() * sizeof(glm::vec4) +
           m.indices.capacity() * sizeof(uint32_t);
}

// The count adds up over meshes and frames: after 20 MiB nothing happens, and 15 MiB more makes
// 35, which trims and starts again from zero.
void return_freed_memory(RenderContext& ctx) {
    if (ctx.released_bytes < kTrimAfterBytes) return;
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    ctx.released_bytes = 0;
}

// With `full`, everything in both stores is uploaded and the events serve to apply removals and
// move the cursors on; otherwise only assets named by new events are uploaded.
void sync_meshes_and_images(World& world, RenderContext& ctx, bool full) {
    Renderer& r = *ctx.renderer;
    Assets<Mesh>& meshes = world.resource_mut<Assets<Mesh>>();
    // Each copy is dropped as soon as its upload is done, so the two never all exist at once.
    auto upload_mesh = [&](AssetId<Mesh> id, const Mesh& m) {
        if (m.released()) return;  // the GPU copy is the only one
        // A failed upload keeps the vertex data, so a later change event can try again.
        if (const Status uploaded = r.set_mesh(mesh_key(id), m); !uploaded) {
            log::error(kEngineTarget, "mesh {} not drawn: {}", id.index, uploaded.error());
        } else if (m.release_after_upload) {
            // Must be counted before release_data drops the buffers being measured.
            ctx.released_bytes += vertex_data_bytes(m);
            meshes.get_mut_untracked(id)->release_data();
            // Before the next uploads: the driver's copies then take pages the heap gave back.
            return_freed_memory(ctx);
        }
    };
    if (full) meshes.for_each(upload_mesh);
    // A set, so several events for one mesh cost one upload. A removal takes the id out again:
    // changed then removed leaves nothing to upload.
    std::set<AssetId<Mesh>> changed_meshes;
    for (const AssetEvent<Mesh>& ev : meshes.events().read(ctx.mesh_cursor)) {
        if (ev.kind == AssetEventKind::Removed) {
            r.remove_mesh(mesh_key(ev.id));
            changed_meshes.erase(ev.id);
        } else if (!full) {
            changed_meshes.insert(ev.id);
        }
    }
    // The asset may be gone from the store by now, so the lookup is checked.
    for (AssetId<Mesh> id : changed_meshes)
        if (const Mesh* m = meshes.get(id)) upload_mesh(id, *m);
    const Assets<Image>& images = world.resource<Assets<Image>>();
    auto upload_image = [&](AssetId<Image> id, const Image& img) {
        if (const Status uploaded = r.set_image(image_id(id), img); !uploaded)
            log::error(kEngineTarget, "image {} not used: {}", id.index, uploaded.error());
    };
    if (full) images.for_each(upload_image);
    std::set<AssetId<Image>> changed_images;
    for (const AssetEvent<Image>& ev : images.events().read(ctx.image_cursor)) {
        if (ev.kind == AssetEventKind::Removed) {
            r.remove_image(image_id(ev.id));
            changed_images.erase(ev.id);
        } else if (!full) {
            changed_images.insert(ev.id);
        }
    }
    for (AssetId<Image> id : changed_images)
        if (const Image* img = images.get(id)) upload_image(id, *img);
}

// Into the frame's last sun, so that its cascade bounds keep their storage.
void find_sun(World& world, std::optional<SunView>& out) {
    for (auto [e, light, global] : world.query<const DirectionalLight, const GlobalTransform>()) {
        SunView& sun = out ? *out : out.emplace();
        sun.light = light;
        // The light travels along its forward axis (-z).
        sun.direction_to_light = -global.forward();
        // Both branches assign, because a reused SunView still holds the last frame's cascades.
        if (const CascadeShadowConfig* c = world.get<CascadeShadowConfig>(e))
            sun.cascades = *c;
        else
            sun.cascades = CascadeShadowConfig{};
        // The first light the query yields is the sun; further ones are ignored.
        return;
    }
    out.reset();
}

void report_screenshot(World& world, const std::string& path, const ImageWrite& outcome) {
    if (outcome.ok)
        log::info(kEngineTarget, "{}", outcome.message);
    else
        log::error(kEngineTarget, "{}", outcome.message);
    if (auto* events = world.get_resource_mut<Events<ScreenshotOutcome>>())
        events->send(ScreenshotOutcome{path, outcome.ok, outcome.error});
}

// Collected into a list first, since the callers despawn these entities and that must not happen
// while a query iterates.
std::vector<std::pair<Entity, std::string>> screenshot_requests(World& world) {
    std::vector<std::pair<Entity, std::string>> requests;
    for (auto [e, shot] : world.query<const Screenshot>()) requests.emplace_back(e, shot.path);
    return requests;
}

// The renderer calls back from render(), which only render_frame calls with this world.
void take_screenshots(World& world, Renderer& r) {
    for (auto& [e, path] : screenshot_requests(world)) {
        // The path is captured by value because the request list is gone by the time render()
        // calls back.
        r.request_screenshot(path, [&world, path = path](const ImageWrite& outcome) {
            report_screenshot(world, path, outcome);
        });
        world.despawn(e);
    }
}

// Without a renderer nothing can be captured: every request fails in the frame it appears.
void refuse_screenshots(World& world) {
    for (auto& [e, path] : screenshot_requests(world)) {
        const std::string why = "no renderer to capture the window";
        report_screenshot(world, path, ImageWrite{false, "screenshot " + path + ": " + why, why});
        world.despawn(e);
    }
}

double elapsed_seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void render_frame(World& world) {
    RenderContext* ctx = world.get_resource_mut<RenderContext>();
    PrimaryWindow* primary = world.get_resource_mut<PrimaryWindow>();
    // Leaving here keeps synced_once false, so the first frame that does draw still makes the full
    // upload.
    if (!ctx || !ctx->renderer || !primary || !primary->native) return;
    const auto upload_start = std::chrono::steady_clock::now();
    const bool full = !ctx->synced_once;
    sync_meshes_and_images(world, *ctx, full);
    for (auto& type : ctx->material_types) type.sync(world, *ctx->renderer, full);
    // Set even if some uploads failed; those assets wait for their next change event.
    ctx->synced_once = true;
    const double upload_seconds = elapsed_seconds(upload_start);

    const auto extract_start = std::chrono::steady_clock::now();
    std::vector<DrawItem>& items = ctx->draw_items;
    items.clear();
    for (auto& type : ctx->material_types) type.extract(world, items);

    FrameInput& frame = ctx->frame;
    // The frame input is reused, so camera and ambient light go back to defaults first; otherwise
    // a removed fog or camera would linger.
    frame.camera = CameraView{};
    frame.ambient = AmbientLight{};
    if (const ClearColor* clear = world.get_resource<ClearColor>())
        frame.camera.clear_color = clear->color;
    for (auto [e, cam, global] : world.query<const Camera3d, const GlobalTransform>()) {
        if (!cam.active) continue;
        frame.camera.world_from_view = global.matrix;
        frame.camera.projection = cam.projection;
        if (const DistanceFog* fog = world.get<DistanceFog>(e)) frame.camera.fog = *fog;
        break;
    }
    find_sun(world, frame.sun);
    if (const AmbientLight* ambient = world.get_resource<AmbientLight>()) frame.ambient = *ambient;
    frame.items = items;
    take_screenshots(world, *ctx->renderer);
    const double extract_seconds = elapsed_seconds(extract_start);
    FrameStats stats = ctx->renderer->render(frame, primary->native->drawable_size());
    stats.extract_seconds = extract_seconds;
    // Added to the time render() reported, while extract_seconds is simply set.
    stats.gl_seconds += upload_seconds;
    // The swap adds its time in PresentSystems. Assigned in place: a new slot would allocate.
    if (FrameStats* last = world.get_resource_mut<FrameStats>())
        *last = stats;
    else
        world.insert_resource(stats);
}

}  // namespace

void RenderPlugin::build(App& app) const {
    app.init_asset<Mesh>();
    app.init_asset<Image>();
    app.init_resource<AmbientLight>();
    app.add_event<ScreenshotOutcome>();
    if (app.world().has_resource<PrimaryWindow>()) {
        Result<std::unique_ptr<Renderer>> renderer = Renderer::create(settings);
        if (!renderer) {
            log::error(kEngineTarget, "the renderer could not start: {}", renderer.error());
            // No RenderContext is inserted on this path, so the rest of build proceeds as it does
            // without a window.
            request_exit(app.world(), AppExit::failure());
        } else {
            RenderContext ctx;
            ctx.window = app.world().resource<PrimaryWindow>().native;
            ctx.renderer = std::move(renderer).value();
            app.insert_resource(std::move(ctx));
            app.add_systems(Stage::Last,
                            system(render_frame).in_set<RenderSystems>().before<PresentSystems>());
        }
    }
    // Tests for the context rather than the window, which covers a renderer that failed to start
    // as well.
    if (!app.world().has_resource<RenderContext>())
        app.add_systems(Stage::Last, system(refuse_screenshots, "refuse_screenshots")
                                         .in_set<RenderSystems>()
                                         .before<PresentSystems>());
    // Has to follow the insertion of RenderContext: without one, registration stops after setting
    // up the asset type. Being first in a new context, this type gets tag 0.
    detail::register_material_type<StandardMaterial>(
        app, "StandardMaterial", [](Renderer& r, MaterialId key, const StandardMaterial& m) {
            r.set_material(key, m, image_id(m.base_color_texture));
        });
}

}  // namespace veltrock::engine
