// The OpenGL 4.5 renderer: GPU copies of meshes, images and materials, and the frame: shadow
// cascades of the directional light, the 3-D pass (opaque front to back by state, transparent
// back to front), the composite to the window, overlay passes and screenshots.
//
// Extension fragment stages are GLSL 4.50 bodies that define `vec4 fragment()`. They are
// compiled after the shared include, which declares the standard input (`StandardInput`,
// `standard_input()`), the light queries (`has_directional_light()`,
// `directional_light_direction()`, `directional_light_casts_shadows()`,
// `directional_shadow(world_position, mesh_normal, view_z)`), `view_z(world_position)`,
// `view.view_from_world`, the post-lighting step `post_lighting(color)` and the real bindings
// of the logical slots (`VELTROCK_BINDING_100`, `VELTROCK_TEXTURE_101`, `VELTROCK_TEXTURE_103`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engine/gl/gl_objects.h"
#include "engine/image.h"
#include "engine/material.h"
#include "engine/mesh.h"
#include "engine/render_types.h"
#include "engine/renderer_cache.h"
#include "engine/result.h"
#include "engine/screenshot.h"

namespace veltrock::engine {

using MeshId = uint64_t;
using MaterialId = uint64_t;
using ExtensionId = uint32_t;  // 0: the standard material's own fragment stage
inline constexpr ExtensionId kStandardMaterial = 0;

struct DrawItem {
    MeshId mesh = 0;
    MaterialId material = 0;
    glm::mat4 world_from_local{1.0f};
    bool casts_shadows = true;
    bool receives_shadows = true;
    std::optional<VisibilityRange> visibility_range;
};

struct CameraView {
    glm::mat4 world_from_view{1.0f};  // camera looks along its local -z, +y up
    PerspectiveProjection projection;
    std::optional<DistanceFog> fog;
    Color clear_color = Color::black();
};

struct SunView {
    glm::vec3 direction_to_light{0.0f, 1.0f, 0.0f};  // unit
    DirectionalLight light;
    CascadeShadowConfig cascades;
};

struct FrameInput {
    CameraView camera;
    std::optional<SunView> sun;
    AmbientLight ambient;
    std::span<const DrawItem> items;
};

struct FrameStats {
    uint32_t drawn = 0;                       // draws in the 3-D pass
    uint32_t culled = 0;                      // outside the view frustum
    uint32_t out_of_range = 0;                // hidden by a visibility range
    uint32_t not_ready = 0;                   // mesh, material or a texture not on the GPU
    uint32_t shadow_draws = 0;                // draws over all cascades
    uint64_t triangles = 0;                   // drawn in the 3-D pass
    uint64_t shadow_triangles = 0;            // drawn over all cascades
    uint32_t refilled = 0;  // items whose cache was filled again (new, moved or a copy replaced)
    std::array<uint32_t, 4> cascade_draws{};  // per shadow cascade
    std::array<uint64_t, 4> cascade_triangles{};
    // Seconds of CPU time. Client CPU of a frame = App::update() time minus gl_seconds.
    double extract_seconds = 0.0;  // draw items gathered from the world (render plugin)
    double prepare_seconds = 0.0;  // visibility ranges, culling, shadow casters, sorting
    double gl_seconds = 0.0;       // GL calls: uploads, passes, overlays, read-backs, the swap
};

struct OverlayContext {
    glm::ivec2 size{0};  // the window's drawable size; the default framebuffer is bound
};
using OverlayPass = std::function<void(const OverlayContext&)>;

// Whether a GL_RENDERER string names one of Mesa's software rasterizers.
bool is_software_rasterizer(std::string_view gl_renderer);
// The anisotropy samplers are capped at: the driver's maximum (1 to 16), 1 in software.
float usable_anisotropy(float driver_max, bool software);

struct RendererSettings {
    uint32_t shadow_map_size = 2048;
    uint32_t msaa_samples = 4;  // 1: no multisampling
};

class Renderer {
  public:
    // Needs a current OpenGL 4.5 core context; the reason when it cannot start.
    static Result<std::unique_ptr<Renderer>> create(const RendererSettings& settings);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Compiles an extension's fragment stage; the compiler's log on failure. A type path already
    // registered gives its extension again.
    Result<ExtensionId> register_extension(const std::string& type_path,
                                           const std::string& fragment_body);
    std::optional<ExtensionId> find_extension(const std::string& type_path) const;

    // Adds or replaces the GPU copy; the reason for an invalid mesh or image.
    Status set_mesh(MeshId id, const Mesh& mesh);
    void remove_mesh(MeshId id);
    Status set_image(ImageId id, const Image& image);
    void remove_image(ImageId id);
    bool has_image(ImageId id) const { return images_.count(id) > 0; }
    // `base_texture` is the image of the material's base colour texture (from its handle).
    void set_material(MaterialId id, const StandardMaterial& material,
                      std::optional<ImageId> base_texture = std::nullopt,
                      ExtensionId extension = kStandardMaterial,
                      const ExtensionBinding* binding = nullptr);
    void remove_material(MaterialId id);
    size_t mesh_count() const { return meshes_.size(); }
    size_t image_count() const { return images_.size(); }
    size_t material_count() const { return materials_.size(); }
    // Bytes of the buffers the meshes' copies share; they grow and are never given back.
    size_t mesh_pool_bytes() const;
    // The anisotropy every sampler is capped at (see usable_anisotropy).
    float max_anisotropy() const { return max_anisotropy_; }

    // Passes drawn after the 3-D view, in the order added (the UI draws here).
    void add_overlay_pass(OverlayPass pass) { overlays_.push_back(std::move(pass)); }

    // Captures the window at the end of the next frame and writes it to `path` (the format by
    // the extension); `done` gets the outcome.
    void request_screenshot(std::string path, std::function<void(const ImageWrite&)> done = {});

    // Draws one frame into the default framebuffer of `target_size`; the caller swaps.
    FrameStats render(const FrameInput& frame, glm::ivec2 target_size);

  private:
    struct GpuMesh;
    struct MeshPool;
    struct GpuImage;
    struct GpuMaterial;
    struct Extension;
    struct Prepared;
    struct CachedItem;

    Renderer() = default;
    Status init(const RendererSettings& settings);
    void init_anisotropy();
    void init_mesh_pools();
    void release_mesh(MeshId id);
    void draw_mesh(const GpuMesh& mesh, GLuint& bound_vao) const;
    void ensure_targets(glm::ivec2 size);
    bool material_ready(const GpuMaterial& m) const;
    void bind_material(const GpuMaterial& m, bool shadow_pass);
    void prepare_items(const FrameInput& frame, float aspect, FrameStats& stats);
    bool still_valid(const CachedItem& c, const DrawItem& item) const;
    void refill(CachedItem& c, const DrawItem& item);
    void select_casters(glm::vec3 dir_to_light);
    void render_shadows(const FrameInput& frame, float aspect, FrameStats& stats);
    void draw_casters(uint32_t cascade, FrameStats& stats);
    void render_main(const FrameInput& frame, FrameStats& stats);
    void composite(glm::ivec2 size);
    void write_screenshots(glm::ivec2 size);

    RendererSettings settings_;
    SlotTable<MeshId, GpuMesh> meshes_;
    std::vector<MeshPool> pools_;     // by vertex layout (GpuMesh::pool)
    std::vector<std::byte> staging_;  // a mesh's interleaved vertices on their way up
    std::unordered_map<ImageId, std::unique_ptr<GpuImage>> images_;
    SlotTable<MaterialId, GpuMaterial> materials_;
    std::vector<std::unique_ptr<Extension>> extensions_;  // index = ExtensionId
    gl::Program shadow_program_, shadow_mask_program_, composite_program_;
    gl::Buffer view_ubo_;
    gl::Texture shadow_map_;
    gl::Framebuffer shadow_fbo_;
    gl::Sampler shadow_sampler_, composite_sampler_;
    gl::Texture color_target_, depth_target_;  // drawn into, multisampled when MSAA is on
    gl::Texture resolved_;                     // single-sampled colour for the composite
    gl::Framebuffer scene_fbo_, resolve_fbo_;
    gl::VertexArray empty_vao_;
    glm::ivec2 target_size_{0};
    float max_anisotropy_ = 1.0f;  // 1 without anisotropic filtering or on a software rasterizer
    bool anisotropic_filtering_ = false;
    std::vector<OverlayPass> overlays_;
    struct ScreenshotRequest {
        std::string path;
        std::function<void(const ImageWrite&)> done;
    };
    std::vector<ScreenshotRequest> screenshots_;
    glm::mat4 cascade_clip_[4]{};
    float cascade_texel_[4]{};
    uint32_t cascade_count_ = 0;
    // A cached item is filled again when a copy it uses changes its slot's version; one that
    // was not ready retries whenever a mesh, image or material is added or replaced.
    uint64_t arrivals_ = 1;
    // Kept between frames so that a frame allocates nothing once they have grown.
    std::vector<CachedItem> cached_items_;
    std::vector<Prepared> prepared_;
    std::vector<const Prepared*> casters_, cascade_casters_, opaque_, transparent_;
    // Items in the order they were met, before their sort: (material, mesh) for the casters,
    // (extension, material, mesh) for the opaque items; copies' addresses as numbers.
    std::vector<const Prepared*> met_;
    KeptSort<std::pair<uintptr_t, uintptr_t>> caster_sort_;
    KeptSort<std::tuple<ExtensionId, uintptr_t, uintptr_t>> opaque_sort_;
};

}  // namespace veltrock::engine
