// The passes of a frame: shadow cascades, the 3-D pass, the composite and screenshots.
#include <algorithm>
#include <chrono>
#include <glm/gtc/type_ptr.hpp>
#include <tuple>

#include "engine/frustum.h"
#include "engine/renderer_internal.h"
#include "engine/renderer_shaders.h"
#include "engine/screenshot.h"

namespace veltrock::engine {
namespace {

// Turns the list left by prepare_items() into GL draws. The shadow pass sorts the casters once,
// then fits a depth range for each cascade and draws into its layer of the shadow map; the main
// pass sorts what is in view and draws it with reversed depth, and the composite brings the result
// to the window. Local variables track bound state so that neighbouring draws skip repeated binds.
// The sorted lists hold pointers into prepared_, which must therefore stay unchanged until the
// passes are done.
constexpr GLint kLightClipLocation = 9;
// Shadow-map texels around a lookup point that its filter reads: four bilinear taps half a
// texel out reach 1.5 texels; rounded up.
constexpr float kShadowFilterReachTexels = 2.0f;

void set_cull(CullMode mode) {
    if (mode == CullMode::None) {
        glDisable(GL_CULL_FACE);
        return;
    }
    glEnable(GL_CULL_FACE);
    glCullFace(mode == CullMode::Back ? GL_BACK : GL_FRONT);
}

// A GPU copy's address as a sort key.
uintptr_t address(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

}  // namespace

// Binds what a material needs for drawing. The shadow programs are chosen by alpha mode alone,
// whatever the extension, so the shadow pass stops before the extension's data.
void Renderer::bind_material(const GpuMaterial& m, bool shadow_pass) {
    glBindBufferBase(GL_UNIFORM_BUFFER, shaders::kMaterialBlockBinding, m.block.get());
    if (m.base_texture) {
        const GpuImage& img = *images_.at(*m.base_texture);
        glBindTextureUnit(shaders::kBaseColorUnit, img.texture.get());
        glBindSampler(shaders::kBaseColorUnit, img.sampler.get());
    }
    set_cull(m.standard.cull_mode);
    if (shadow_pass) return;
    if (m.extension_block)
        glBindBufferRange(GL_UNIFORM_BUFFER, shaders::kExtensionBlockBinding,
                          m.extension_block.get(), 0, m.extension_size);
    const int units[2] = {shaders::kExtensionTextureUnit0, shaders::kExtensionTextureUnit1};
    for (int i = 0; i < 2; ++i) {
        if (!m.extension_textures[i]) continue;
        const GpuImage& img = *images_.at(*m.extension_textures[i]);
        glBindTextureUnit(units[i], img.texture.get());
        glBindSampler(units[i], img.sampler.get());
    }
}

// Draws a mesh from its pool; the pool's vertex array is bound only when another one is.
void Renderer::draw_mesh(const GpuMesh& mesh, GLuint& bound_vao) const {
    const GLuint vao = pools_[mesh.pool].vao.get();
    // The caller's bound_vao has to match what is really bound; callers start it at 0, so their
    // first draw binds.
    if (vao != bound_vao) {
        glBindVertexArray(vao);
        bound_vao = vao;
    }
    // With an element buffer in the vertex array, GL takes the pointer as a byte offset:
    // first_index 300 gives 1200. The base vertex is added to each index, so a mesh's indices can
    // count from 0 wherever its vertices lie in the pool.
    const uintptr_t first_byte = static_cast<uintptr_t>(mesh.first_index) * sizeof(uint32_t);
    glDrawElementsBaseVertex(GL_TRIANGLES, mesh.index_count, GL_UNSIGNED_INT,
                             reinterpret_cast<const void*>(first_byte),
                             static_cast<GLint>(mesh.first_vertex));
}

// Every item that casts shadows, with its light-space box, sorted by state once for all cascades
// (the order of the last frame when the casters' states are met as then).
void Renderer::select_casters(glm::vec3 dir_to_light) {
    const glm::mat4 light_from_world = light_view(dir_to_light);
    met_.clear();
    auto& keys = caster_sort_.keys();
    for (const Prepared& p : prepared_) {
        if (!p.item->casts_shadows) continue;
        CachedItem& c = *p.cached;
        // The box is transformed again only when the sun turns or refill() has zeroed the key. The
        // comparison is exact, so a sun that moves slightly every frame costs a transform per
        // caster.
        if (c.light_key != dir_to_light) {
            c.light_box = c.world_box.transformed(light_from_world);
            c.light_key = dir_to_light;
        }
        met_.push_back(&p);
        keys.emplace_back(address(p.material), address(p.mesh));
    }
    caster_sort_.sort();
    casters_.clear();
    for (uint32_t i : caster_sort_.order()) casters_.push_back(met_[i]);
}

void Renderer::render_shadows(const FrameInput& frame, float aspect, FrameStats& stats) {
    const SunView& sun = *frame.sun;
    const CascadeShadowConfig& cfg = sun.cascades;
    // The cascade arrays have four places; further bounds are ignored, and an empty list gives
    // zero cascades.
    const uint32_t count =
        std::min<uint32_t>(static_cast<uint32_t>(cfg.bounds.size()), kMaxCascades);
    const glm::vec3 L = glm::normalize(sun.direction_to_light);
    const GLsizei n = static_cast<GLsizei>(settings_.shadow_map_size);
    const CameraView& cam = frame.camera;

    glBindFramebuffer(GL_FRAMEBUFFER, shadow_fbo_.get());
    glViewport(0, 0, n, n);
    glEnable(GL_DEPTH_TEST);
    // Shadow maps use ordinary depth, cleared to 1 with the smaller value winning, the opposite of
    // the main pass.
    glDepthFunc(GL_LESS);
    glDepthMask(GL_TRUE);
    glDisable(GL_BLEND);
    glClearDepth(1.0);
    // Slope-scaled offset against acne on surfaces at a grazing angle to the light; the
    // light's own depth and normal biases come on top in the lookup.
    glEnable(GL_POLYGON_OFFSET_FILL);
    glPolygonOffset(1.5f, 1.0f);

    auto prepare_start = std::chrono::steady_clock::now();
    select_casters(L);
    stats.prepare_seconds += seconds_since(prepare_start);
    for (uint32_t i = 0; i < count; ++i) {
        prepare_start = std::chrono::steady_clock::now();
        // Each later cascade starts before the previous one ends: with a previous bound of 10 and
        // an overlap of 0.2 it begins at 8.
        float near_d =
            i == 0 ? cfg.minimum_distance : (1.0f - cfg.overlap_proportion) * cfg.bounds[i - 1];
        CascadeFit fit = fit_cascade(cam.world_from_view, cam.projection.fov_y, aspect, near_d,
                                     cfg.bounds[i], L, settings_.shadow_map_size);
        // The lookup picks the first cascade whose far bound lies beyond a pixel: this one sees
        // the view from the previous bound on (from the eye for the first).
        const float receivers_from = i == 0 ? 0.0f : cfg.bounds[i - 1];
        const CascadeReceivers receivers =
            cascade_receivers(fit, cam.world_from_view, cam.projection.fov_y, aspect,
                              receivers_from, cfg.bounds[i], fit.texel_size);
        // How far across the light a caster's shadow still reaches a lookup: the filter's taps,
        // the normal offset of the lookup point.
        const float reach =
            (kShadowFilterReachTexels + std::max(0.0f, sun.light.shadow_normal_bias)) *
            fit.texel_size;
        // The depth range reaches up to the highest caster over the footprint that is not wholly
        // beyond its far side; only those that can shade a receiver are drawn.
        float near_z = fit.receiver_max_z;
        cascade_casters_.clear();
        for (const Prepared* p : casters_) {
            const Aabb& lb = p->cached->light_box;
            glm::vec3 lo = lb.min(), hi = lb.max();
            // Boxes are in light space, where larger z is nearer the light. A caster is dropped
            // when it misses the footprint or lies wholly behind the farthest receiver, but not
            // for standing high above the receivers.
            if (hi.x < fit.min_xy.x || lo.x > fit.max_xy.x || hi.y < fit.min_xy.y ||
                lo.y > fit.max_xy.y || hi.z < fit.receiver_min_z)
                continue;
            near_z = std::max(near_z, hi.z);
            if (caster_reaches(fit, receivers, lb, reach)) cascade_casters_.push_back(p);
        }
        // Stored before draw_casters(), which uploads it. The extra unit leaves room beyond the
        // highest caster: a near_z of 12 is passed as 13.
        cascade_clip_[i] = fit.clip_from_world(near_z + 1.0f);
        cascade_texel_[i] = fit.texel_size;
        stats.prepare_seconds += seconds_since(prepare_start);
        draw_casters(i, stats);
    }
    // Left on, the offset would also shift the depths of the main pass.
    glDisable(GL_POLYGON_OFFSET_FILL);
    cascade_count_ = count;
}

void Renderer::draw_casters(uint32_t cascade, FrameStats& stats) {
    // The cascades share one framebuffer; swapping the attached layer makes the clear and the
    // draws below touch this cascade only.
    glNamedFramebufferTextureLayer(shadow_fbo_.get(), GL_DEPTH_ATTACHMENT, shadow_map_.get(), 0,
                                   static_cast<GLint>(cascade));
    glClear(GL_DEPTH_BUFFER_BIT);
    const GpuMaterial* bound_material = nullptr;
    // Starting from 0 makes the first draw set its program, and with it this cascade's matrix.
    // Uniform values belong to a program, so the matrix is sent again at every switch.
    GLuint bound_program = 0, bound_vao = 0;
    for (const Prepared* p : cascade_casters_) {
        // Only masked materials take the mask program; blended ones cast shadows through the same
        // program as opaque ones.
        bool masked = p->material->standard.alpha_mode == AlphaMode::Mask;
        GLuint program = masked ? shadow_mask_program_.get() : shadow_program_.get();
        if (program != bound_program) {
            glUseProgram(program);
            glUniformMatrix4fv(kLightClipLocation, 1, GL_FALSE,
                               glm::value_ptr(cascade_clip_[cascade]));
            bound_program = program;
        }
        if (p->material != bound_material) {
            bind_material(*p->material, true);
            bound_material = p->material;
        }
        glUniformMatrix4fv(shaders::kModelLocation, 1, GL_FALSE,
                           glm::value_ptr(p->item->world_from_local));
        glUniform1ui(shaders::kMeshFlagsLocation, p->mesh->flags);
        draw_mesh(*p->mesh, bound_vao);
        const uint64_t triangles = static_cast<uint64_t>(p->mesh->index_count / 3);
        ++stats.shadow_draws;
        ++stats.cascade_draws[cascade];
        stats.shadow_triangles += triangles;
        stats.cascade_triangles[cascade] += triangles;
    }
}

void Renderer::render_main(const FrameInput& frame, FrameStats& stats) {
    glBindFramebuffer(GL_FRAMEBUFFER, scene_fbo_.get());
    glViewport(0, 0, target_size_.x, target_size_.y);
    const Color& cc = frame.camera.clear_color;
    glClearColor(cc.r, cc.g, cc.b, cc.a);
    // Reversed depth puts infinity at 0, so the buffer is cleared to 0 and the larger value wins.
    glClearDepth(0.0);
    glDepthMask(GL_TRUE);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_GREATER);
    glDisable(GL_BLEND);
    glBindBufferBase(GL_UNIFORM_BUFFER, shaders::kViewBlockBinding, view_ubo_.get());
    glBindTextureUnit(shaders::kShadowMapUnit, shadow_map_.get());
    glBindSampler(shaders::kShadowMapUnit, shadow_sampler_.get());

    const auto prepare_start = std::chrono::steady_clock::now();
    met_.clear();
    transparent_.clear();
    auto& keys = opaque_sort_.keys();
    for (const Prepared& p : prepared_) {
        if (!p.in_view) continue;
        if (p.material->standard.alpha_mode == AlphaMode::Blend) {
            transparent_.push_back(&p);
            continue;
        }
        met_.push_back(&p);
        // The extension comes first since it selects the program, then the material, then the
        // mesh, so that draws sharing a program end up together, and within them those sharing a
        // material's bindings.
        keys.emplace_back(p.material->extension, address(p.material), address(p.mesh));
    }
    opaque_sort_.sort();
    opaque_.clear();
    for (uint32_t i : opaque_sort_.order()) opaque_.push_back(met_[i]);
    // Back to front; equal depths keep the caller's order (prepared_ is in that order).
    std::sort(transparent_.begin(), transparent_.end(), [](const Prepared* a, const Prepared* b) {
        // Addresses follow list order because prepared_ is one contiguous array that no longer
        // grows at this point.
        return a->view_depth > b->view_depth || (a->view_depth == b->view_depth && a < b);
    });
    stats.prepare_seconds += seconds_since(prepare_start);

    // 0 is the standard material's extension, so the start value has to be one that no extension
    // index takes.
    ExtensionId bound_ext = static_cast<ExtensionId>(-1);
    const GpuMaterial* bound_material = nullptr;
    GLuint bound_vao = 0;
    auto draw = [&](const Prepared* p) {
        if (p->material->extension != bound_ext) {
            bound_ext = p->material->extension;
            glUseProgram(extensions_[bound_ext]->program.get());
        }
        if (p->material != bound_material) {
            bind_material(*p->material, false);
            bound_material = p->material;
        }
        glUniformMatrix4fv(shaders::kModelLocation, 1, GL_FALSE,
                           glm::value_ptr(p->item->world_from_local));
        glUniformMatrix4fv(shaders::kNormalMatrixLocation, 1, GL_FALSE,
                           glm::value_ptr(p->cached->normal_matrix));
        uint32_t flags = p->mesh->flags | (p->item->receives_shadows ? kMeshReceivesShadows : 0u);
        glUniform1ui(shaders::kMeshFlagsLocation, flags);
        draw_mesh(*p->mesh, bound_vao);
        ++stats.drawn;
        stats.triangles += static_cast<uint64_t>(p->mesh->index_count / 3);
    };
    for (const Prepared* p : opaque_) draw(p);
    if (!transparent_.empty()) {
        glEnable(GL_BLEND);
        // Alpha has its own factors: a source alpha of 0.5 over 1 gives 0.5 + 1 * 0.5 = 1, where
        // the colour factors would give 0.75.
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        // Blended surfaces are still tested against opaque depth but write none, so they do not
        // hide one another.
        glDepthMask(GL_FALSE);
        for (const Prepared* p : transparent_) draw(p);
        glDepthMask(GL_TRUE);
        glDisable(GL_BLEND);
    }
    glBindVertexArray(0);
}

void Renderer::composite(glm::ivec2 size) {
    GLuint scene = color_target_.get();
    // Multisampled colour is resolved before it is sampled. GL wants equal source and destination
    // sizes for that, which ensure_targets() provides.
    if (resolve_fbo_) {
        glBlitNamedFramebuffer(scene_fbo_.get(), resolve_fbo_.get(), 0, 0, size.x, size.y, 0, 0,
                               size.x, size.y, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        scene = resolved_.get();
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(0, 0, size.x, size.y);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    glUseProgram(composite_program_.get());
    glBindTextureUnit(0, scene);
    glBindSampler(0, composite_sampler_.get());
    // The core profile draws only with a vertex array bound, and render_main() has left none.
    glBindVertexArray(empty_vao_.get());
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glBindVertexArray(0);
    // A sampler left on unit 0 would override the texture parameters of whatever an overlay binds
    // there.
    glBindSampler(0, 0);
    glUseProgram(0);
}

void Renderer::write_screenshots(glm::ivec2 size) {
    if (screenshots_.empty()) return;
    // Widened to size_t before multiplying, so that a large window does not overflow int; 1920 by
    // 1080 takes 8294400 bytes.
    std::vector<uint8_t> pixels(static_cast<size_t>(size.x) * size.y * 4);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, size.x, size.y, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    CapturedImage shot = CapturedImage::from_gl_rows(size.x, size.y, std::move(pixels));
    // One read-back serves all waiting requests, and each callback gets the outcome of its own
    // write.
    for (ScreenshotRequest& r : screenshots_) {
        const ImageWrite outcome = write_image_file(r.path, shot);
        if (r.done) r.done(outcome);
    }
    screenshots_.clear();
}

}  // namespace veltrock::engine
