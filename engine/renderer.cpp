// The frame: visibility, view block, passes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <glm/ext/matrix_clip_space.hpp>
#include <glm/matrix.hpp>

#include "engine/frustum.h"
#include "engine/renderer_internal.h"
#include "engine/renderer_shaders.h"

namespace veltrock::engine {
namespace {

// Reversed-depth perspective with an infinite far plane: depth 1 at `near`, 0 at infinity.
glm::mat4 infinite_reverse_perspective(float fov_y, float aspect, float near) {
    // In GLM's column-major layout this makes clip w equal -z and clip z the constant near, so
    // depth is near / distance: with near 0.1, a point at 0.1 gets 1 and one at 10 gets 0.01.
    float f = 1.0f / std::tan(fov_y * 0.5f);
    glm::mat4 m(0.0f);
    m[0][0] = f / aspect;
    m[1][1] = f;
    m[2][3] = -1.0f;
    m[3][2] = near;
    return m;
}

}  // namespace

// Remakes the offscreen targets when the size changes. Storage made by glTextureStorage* is
// immutable, so new textures replace the old ones, and the framebuffers are made again to hold
// them.
void Renderer::ensure_targets(glm::ivec2 size) {
    if (size == target_size_ && color_target_) return;
    target_size_ = size;
    const GLsizei samples = static_cast<GLsizei>(settings_.msaa_samples);
    if (samples > 1) {
        color_target_ = gl::make_texture(GL_TEXTURE_2D_MULTISAMPLE);
        glTextureStorage2DMultisample(color_target_.get(), samples, GL_RGBA16F, size.x, size.y,
                                      GL_TRUE);
        depth_target_ = gl::make_texture(GL_TEXTURE_2D_MULTISAMPLE);
        glTextureStorage2DMultisample(depth_target_.get(), samples, GL_DEPTH_COMPONENT32F, size.x,
                                      size.y, GL_TRUE);
        resolved_ = gl::make_texture(GL_TEXTURE_2D);
        glTextureStorage2D(resolved_.get(), 1, GL_RGBA16F, size.x, size.y);
        resolve_fbo_ = gl::make_framebuffer();
        glNamedFramebufferTexture(resolve_fbo_.get(), GL_COLOR_ATTACHMENT0, resolved_.get(), 0);
    } else {
        color_target_ = gl::make_texture(GL_TEXTURE_2D);
        glTextureStorage2D(color_target_.get(), 1, GL_RGBA16F, size.x, size.y);
        depth_target_ = gl::make_texture(GL_TEXTURE_2D);
        glTextureStorage2D(depth_target_.get(), 1, GL_DEPTH_COMPONENT32F, size.x, size.y);
        // composite() tests resolve_fbo_ to decide whether to resolve; with it empty,
        // color_target_ is sampled directly.
        resolved_.reset();
        resolve_fbo_.reset();
    }
    scene_fbo_ = gl::make_framebuffer();
    glNamedFramebufferTexture(scene_fbo_.get(), GL_COLOR_ATTACHMENT0, color_target_.get(), 0);
    glNamedFramebufferTexture(scene_fbo_.get(), GL_DEPTH_ATTACHMENT, depth_target_.get(), 0);
}

// bind_material() looks these images up with at(), which throws for a missing one, so an item has
// to pass here before it is drawn.
bool Renderer::material_ready(const GpuMaterial& m) const {
    if (m.base_texture && !has_image(*m.base_texture)) return false;
    for (const auto& t : m.extension_textures)
        if (t && !has_image(*t)) return false;
    return true;
}

// Tells whether a cache entry still describes the item at its place in the list. The transform is
// compared byte for byte, so -0.0 in place of 0.0 counts as a change and merely costs a refill.
bool Renderer::still_valid(const CachedItem& c, const DrawItem& item) const {
    if (c.mesh != item.mesh || c.material != item.material ||
        std::memcmp(&c.world_from_local, &item.world_from_local, sizeof(glm::mat4)) != 0)
        return false;
    // An entry that was not ready may have no slot to ask for a version, so it waits for arrivals_
    // to move instead. A new entry holds 0 while arrivals_ starts at 1, so its first use fills it.
    if (!c.ready) return c.arrivals == arrivals_;
    return meshes_.version(c.mesh_slot) == c.mesh_version &&
           materials_.version(c.material_slot) == c.material_version;
}

void Renderer::refill(CachedItem& c, const DrawItem& item) {
    c.mesh = item.mesh;
    c.material = item.material;
    c.world_from_local = item.world_from_local;
    c.arrivals = arrivals_;
    c.mesh_slot = meshes_.slot_of(item.mesh);
    c.material_slot = materials_.slot_of(item.material);
    const bool both = c.mesh_slot != meshes_.kNone && c.material_slot != materials_.kNone;
    c.gpu_mesh = both ? meshes_.get(c.mesh_slot) : nullptr;
    c.gpu_material = both ? materials_.get(c.material_slot) : nullptr;
    c.ready = both && material_ready(*c.gpu_material);
    // Without all copies the fill stops here: versions, box and normal matrix may be left from an
    // earlier fill and must not be read while ready is false.
    if (!c.ready) return;
    c.mesh_version = meshes_.version(c.mesh_slot);
    c.material_version = materials_.version(c.material_slot);
    c.world_box = c.gpu_mesh->aabb.transformed(item.world_from_local);
    // The inverse transpose keeps normals perpendicular under uneven scale: stretching x by 2
    // scales a normal's x by 0.5.
    c.normal_matrix = glm::mat4(glm::transpose(glm::inverse(glm::mat3(item.world_from_local))));
    c.light_key = glm::vec3(0.0f);  // no light direction is zero: made again when needed
}

// Visibility: visibility range, GPU copies present, view frustum. An item whose mesh,
// material and transform are as last frame, and whose copies are too, takes its boxes and copies
// from the cache.
void Renderer::prepare_items(const FrameInput& frame, float aspect, FrameStats& stats) {
    const auto prepare_start = std::chrono::steady_clock::now();
    const CameraView& cam = frame.camera;
    const glm::vec3 cam_pos = glm::vec3(cam.world_from_view[3]);
    const glm::vec3 cam_forward = -glm::normalize(glm::vec3(cam.world_from_view[2]));
    const PerspectiveProjection& proj = cam.projection;
    const Frustum frustum =
        Frustum::from_clip(glm::perspectiveRH_ZO(proj.fov_y, aspect, proj.near, proj.far) *
                           glm::inverse(cam.world_from_view));
    // Grown before the loop because each Prepared keeps a pointer into this vector, which a later
    // resize could break.
    if (cached_items_.size() < frame.items.size()) cached_items_.resize(frame.items.size());
    prepared_.clear();
    for (size_t i = 0; i < frame.items.size(); ++i) {
        const DrawItem& item = frame.items[i];
        CachedItem& c = cached_items_[i];
        const bool fresh = still_valid(c, item);
        const VisibilityRange* range = item.visibility_range ? &*item.visibility_range : nullptr;
        // A range by the origin needs nothing else; one by the box needs the box.
        auto in_range = [&] {
            glm::vec3 at =
                range->use_aabb ? c.world_box.center : glm::vec3(item.world_from_local[3]);
            return range->visible_at(glm::length(at - cam_pos));
        };
        // The box can be tested up front only if the entry is current and ready; otherwise the
        // test waits until after refill(). An item rejected here may keep a stale entry, which
        // still_valid() catches once it is back in range.
        const bool range_first = range && (!range->use_aabb || (fresh && c.ready));
        if (range_first && !in_range()) {
            ++stats.out_of_range;
            continue;
        }
        if (!fresh) {
            refill(c, item);
            ++stats.refilled;
        }
        if (!c.ready) {
            ++stats.not_ready;
            continue;
        }
        if (range && !range_first && !in_range()) {
            ++stats.out_of_range;
            continue;
        }
        Prepared& p = prepared_.emplace_back();
        p.item = &item;
        p.mesh = c.gpu_mesh;
        p.material = c.gpu_material;
        p.cached = &c;
        // Items outside the view stay in the list, because select_casters() still needs them:
        // their shadows may fall into view.
        p.in_view = frustum.intersects(c.world_box);
        if (!p.in_view) ++stats.culled;
        p.view_depth = glm::dot(glm::vec3(item.world_from_local[3]) - cam_pos, cam_forward);
    }
    stats.prepare_seconds += seconds_since(prepare_start);
}

// The order of steps matters: prepare_items() fills the list that the shadow and main passes walk,
// and render_shadows() sets the cascade values that the view block copies before render_main()
// uses it.
FrameStats Renderer::render(const FrameInput& frame, glm::ivec2 size) {
    const auto start = std::chrono::steady_clock::now();
    FrameStats stats;
    // At least 1 in each direction keeps the aspect ratio finite and the texture sizes valid.
    size = glm::max(size, glm::ivec2(1));
    ensure_targets(size);
    const float aspect = static_cast<float>(size.x) / static_cast<float>(size.y);
    const CameraView& cam = frame.camera;
    const glm::mat4 view_from_world = glm::inverse(cam.world_from_view);
    const glm::vec3 cam_pos = glm::vec3(cam.world_from_view[3]);
    const PerspectiveProjection& proj = cam.projection;

    prepare_items(frame, aspect, stats);

    glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    // Zeroed each frame, so that without a shadow-casting sun the view block reports no cascades
    // instead of last frame's.
    cascade_count_ = 0;
    if (frame.sun && frame.sun->light.shadows_enabled) render_shadows(frame, aspect, stats);

    // Value-initialized, so what is not set below reads as zero, such as w of light_direction
    // without a sun and z of fog_params without fog.
    ViewBlock vb{};
    vb.clip_from_world =
        infinite_reverse_perspective(proj.fov_y, aspect, proj.near) * view_from_world;
    vb.view_from_world = view_from_world;
    for (uint32_t i = 0; i < cascade_count_; ++i) vb.cascade_clip_from_world[i] = cascade_clip_[i];
    vb.camera_position = glm::vec4(cam_pos, 1.0f);
    const AmbientLight& amb = frame.ambient;
    vb.ambient = glm::vec4(glm::vec3(amb.color.vec4()) * amb.brightness * kDefaultExposure, 0.0f);
    if (frame.sun) {
        const SunView& sun = *frame.sun;
        vb.light_direction = glm::vec4(glm::normalize(sun.direction_to_light), 1.0f);
        vb.light_color =
            glm::vec4(glm::vec3(sun.light.color.vec4()) * sun.light.illuminance * kDefaultExposure,
                      cascade_count_ > 0 ? 1.0f : 0.0f);
        vb.shadow_params = glm::vec4(sun.light.shadow_depth_bias, sun.light.shadow_normal_bias,
                                     static_cast<float>(cascade_count_), kDefaultExposure);
        for (uint32_t i = 0; i < cascade_count_; ++i) {
            vb.cascade_far[static_cast<int>(i)] = sun.cascades.bounds[i];
            vb.cascade_texel[static_cast<int>(i)] = cascade_texel_[i];
        }
    } else {
        vb.shadow_params = glm::vec4(0.0f, 0.0f, 0.0f, kDefaultExposure);
    }
    if (cam.fog) {
        vb.fog_color = cam.fog->color.vec4();
        vb.fog_params = glm::vec4(cam.fog->start, cam.fog->end, 1.0f, 0.0f);
    }
    vb.viewport = glm::vec4(size.x, size.y, 1.0f / size.x, 1.0f / size.y);
    glNamedBufferSubData(view_ubo_.get(), 0, sizeof(vb), &vb);

    render_main(frame, stats);
    composite(size);

    // Overlays draw in the window's own (sRGB-encoded) colour space with GL's default depth range.
    glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    OverlayContext ctx{size};
    for (const OverlayPass& pass : overlays_) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glViewport(0, 0, size.x, size.y);
        pass(ctx);
    }
    // Read after the overlays so that they appear in the image, and before the caller swaps.
    write_screenshots(size);
    // Everything but the preparation is GL calls (and the few lines that feed them).
    stats.gl_seconds = seconds_since(start) - stats.prepare_seconds;
    return stats;
}

}  // namespace veltrock::engine
