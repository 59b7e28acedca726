// GPU copies of meshes (in pools shared by the meshes of one vertex layout), images and materials.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

#include "engine/check.h"
#include "engine/gl/shader.h"
#include "engine/log.h"
#include "engine/renderer_internal.h"
#include "engine/renderer_shaders.h"

namespace veltrock::engine {
namespace {

// Room a mesh pool starts with; it doubles when a mesh does not fit.
constexpr uint32_t kPoolStartVertices = 1u << 16;
// This gives three indices for each starting vertex: 3 << 16 is 196608 indices, or 65536
// triangles.
constexpr uint32_t kPoolStartIndices = 3u << 16;

// ClampToEdge leaves the switch and shares the final return, so a value outside the enum also
// clamps. With no default case, a compiler can warn when a new enumerator is not handled.
GLint gl_address(AddressMode m) {
    switch (m) {
        case AddressMode::Repeat:
            return GL_REPEAT;
        case AddressMode::MirrorRepeat:
            return GL_MIRRORED_REPEAT;
        case AddressMode::ClampToEdge:
            break;
    }
    return GL_CLAMP_TO_EDGE;
}

// Without mip levels the mipmap filter is ignored, because a GL_*_MIPMAP_* filter selects between
// levels. With them both settings count: a linear min filter and a nearest mipmap filter give
// GL_LINEAR_MIPMAP_NEAREST.
GLint gl_min_filter(const ImageSampler& s, bool mipmapped) {
    bool lin = s.min_filter == FilterMode::Linear;
    if (!mipmapped) return lin ? GL_LINEAR : GL_NEAREST;
    bool mip_lin = s.mipmap_filter == FilterMode::Linear;
    if (lin) return mip_lin ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR_MIPMAP_NEAREST;
    return mip_lin ? GL_NEAREST_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST;
}

// Packs a material into the layout of the std140 block VeltrockMaterial in the shaders, so field
// order and the meaning of each component must change in both places together. The flag bits are
// read there through the VELTROCK_MATERIAL_* masks: a textured material with fog gets 1 | 4 = 5.
// The alpha mode goes over as its plain enum number, which the shader compares with 0 for opaque,
// 1 for mask and 2 for blend.
MaterialBlock material_block(const StandardMaterial& m, bool textured) {
    MaterialBlock b{};
    b.base_color = m.base_color.vec4();
    b.emissive = m.emissive.vec4();
    b.uv_transform = glm::vec4(m.uv_transform.scale, m.uv_transform.offset);
    uint32_t bits = 0;
    if (textured) bits |= kMaterialHasTexture;
    if (m.unlit) bits |= kMaterialUnlit;
    if (m.fog_enabled) bits |= kMaterialFog;
    if (m.double_sided) bits |= kMaterialDoubleSided;
    b.flags = glm::uvec4(bits, static_cast<uint32_t>(m.alpha_mode), 0, 0);
    b.params = glm::vec4(m.alpha_cutoff, m.perceptual_roughness, m.metallic, m.reflectance);
    return b;
}

}  // namespace

// Looks for the name anywhere in the string, since GL_RENDERER usually carries more than the bare
// driver name. The match is case sensitive.
bool is_software_rasterizer(std::string_view gl_renderer) {
    for (std::string_view name : {"llvmpipe", "softpipe", "swrast"})
        if (gl_renderer.find(name) != std::string_view::npos) return true;
    return false;
}

// An anisotropy of 1 means ordinary filtering. A driver maximum of 8 stays 8, 32 is cut to 16, and
// anything below 1 is raised to 1, so the result can serve as the upper bound of the clamp in
// set_image.
float usable_anisotropy(float driver_max, bool software) {
    if (software) return 1.0f;
    return std::clamp(driver_max, 1.0f, 16.0f);
}

// Anisotropic filtering the context can afford: the driver's maximum, or 1 on a software
// rasterizer, where it costs minutes per frame at grazing angles.
void Renderer::init_anisotropy() {
    // Core only from GL 4.6: under 4.5 it needs one of the two extensions.
    anisotropic_filtering_ = epoxy_gl_version() >= 46 ||
                             epoxy_has_gl_extension("GL_ARB_texture_filter_anisotropic") ||
                             epoxy_has_gl_extension("GL_EXT_texture_filter_anisotropic");
    // Stays 1 when the feature is absent, because querying the limit would then be a GL error.
    float driver_max = 1.0f;
    if (anisotropic_filtering_) glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY, &driver_max);
    const char* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    // glGetString can return null. The test of name comes first, since a string_view must not be
    // built from a null pointer; a null name counts as hardware.
    const bool software = name && is_software_rasterizer(name);
    max_anisotropy_ = usable_anisotropy(driver_max, software);
    // Shared by the renderers of the whole process, so the message appears once. exchange stands
    // last in the condition: a renderer that has nothing to report does not use up the single
    // message.
    static std::atomic<bool> logged{false};
    if (software && anisotropic_filtering_ && !logged.exchange(true))
        log::info(kEngineTarget, "software rasterizer ({}): anisotropic filtering off", name);
}

Renderer::~Renderer() = default;

// A failed init returns its error and destroys the partly built renderer through r, so a caller
// gets either a fully set up renderer or none. The GL context must already be current.
Result<std::unique_ptr<Renderer>> Renderer::create(const RendererSettings& settings) {
    std::unique_ptr<Renderer> r(new Renderer());
    if (Status started = r->init(settings); !started) return failure(started.error());
    return r;
}

// The version test comes before the other GL work because the setup relies on direct state access,
// which is core from 4.5. The number is major * 10 + minor, so 33 is printed as 3.3.
Status Renderer::init(const RendererSettings& settings) {
    settings_ = settings;
    if (epoxy_gl_version() < 45) {
        return failure("OpenGL 4.5 is needed, the context has " +
                       std::to_string(epoxy_gl_version() / 10) + "." +
                       std::to_string(epoxy_gl_version() % 10));
    }
    std::string error;
    // Writes the target program only after a successful link. On failure it leaves the message in
    // error, prefixed with the program's name; the || chains below stop at the first failure, so
    // that message is the one returned.
    auto link = [&](gl::Program& into, const std::string& vs, const std::string& fs,
                    const char* what) {
        Result<gl::Program> linked = gl::link_program(vs, fs);
        if (!linked) {
            error = std::string(what) + ": " + linked.error();
            return false;
        }
        into = std::move(linked).value();
        return true;
    };
    if (!link(shadow_program_, shaders::shadow_vertex(), "", "shadow program") ||
        !link(shadow_mask_program_, shaders::shadow_vertex(), shaders::shadow_mask_fragment(),
              "masked shadow program") ||
        !link(composite_program_, shaders::composite_vertex(), shaders::composite_fragment(),
              "composite program"))
        return failure(error);
    // Has to be the first entry of extensions_: ids are indices into that vector, and
    // find_extension starts its search at 1 on the assumption that index 0 is the built-in
    // material.
    auto standard = std::make_unique<Extension>();
    standard->type_path = "StandardMaterial";
    if (!link(standard->program, shaders::main_vertex(),
              shaders::compose_fragment(shaders::standard_fragment()), "standard material"))
        return failure(error);
    extensions_.push_back(std::move(standard));

    // The storage starts without contents; GL_DYNAMIC_STORAGE_BIT is what allows
    // glNamedBufferSubData to fill it later.
    view_ubo_ = gl::make_buffer(nullptr, sizeof(ViewBlock), GL_DYNAMIC_STORAGE_BIT);
    // A core profile draw needs a bound vertex array even if its vertex shader, like
    // composite_vertex, reads no attributes.
    empty_vao_ = gl::make_vertex_array();
    init_mesh_pools();
    init_anisotropy();

    // Cascaded shadow maps: one layer per cascade, hardware depth comparison.
    uint32_t n = settings_.shadow_map_size;
    shadow_map_ = gl::make_texture(GL_TEXTURE_2D_ARRAY);
    glTextureStorage3D(shadow_map_.get(), 1, GL_DEPTH_COMPONENT32F, static_cast<GLsizei>(n),
                       static_cast<GLsizei>(n), kMaxCascades);
    // With linear filtering and depth comparison together, one fetch blends the results of up to
    // four texel comparisons. directional_shadow averages four such fetches for a softer edge.
    shadow_sampler_ = gl::make_sampler();
    glSamplerParameteri(shadow_sampler_.get(), GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameteri(shadow_sampler_.get(), GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glSamplerParameteri(shadow_sampler_.get(), GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(shadow_sampler_.get(), GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // The shader reads this map through a sampler2DArrayShadow, which needs comparison mode on.
    // GL_LEQUAL yields 1, lit, where the point's depth is not beyond the stored one, so shadow
    // depth grows away from the light.
    glSamplerParameteri(shadow_sampler_.get(), GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
    glSamplerParameteri(shadow_sampler_.get(), GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
    shadow_fbo_ = gl::make_framebuffer();
    // The framebuffer is for depth alone, so no colour buffer is selected for drawing or reading.
    glNamedFramebufferDrawBuffer(shadow_fbo_.get(), GL_NONE);
    glNamedFramebufferReadBuffer(shadow_fbo_.get(), GL_NONE);
    composite_sampler_ = gl::make_sampler();
    glSamplerParameteri(composite_sampler_.get(), GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glSamplerParameteri(composite_sampler_.get(), GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // Depth runs from 1 at the near plane to 0 at infinity: float precision stays even.
    glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    // What a mesh without texture coordinates or colours reads: zero coordinates, white.
    glVertexAttrib2f(2, 0.0f, 0.0f);
    // These constants are context state and not part of a vertex array, so setting them once
    // serves all the mesh pools.
    glVertexAttrib4f(3, 1.0f, 1.0f, 1.0f, 1.0f);
    return {};
}

// Registering a known type_path again returns its id and ignores the new fragment_body. The first
// extension gets id 1, after the standard material.
Result<ExtensionId> Renderer::register_extension(const std::string& type_path,
                                                 const std::string& fragment_body) {
    if (auto existing = find_extension(type_path)) return *existing;
    auto ext = std::make_unique<Extension>();
    ext->type_path = type_path;
    Result<gl::Program> program =
        gl::link_program(shaders::main_vertex(), shaders::compose_fragment(fragment_body));
    // Returns before push_back, so a body that does not link takes up no id and the same type_path
    // can be tried again.
    if (!program) return failure(program.error());
    ext->program = std::move(program).value();
    extensions_.push_back(std::move(ext));
    return static_cast<ExtensionId>(extensions_.size() - 1);
}

// Starts at 1 to pass over the built-in material, so an extension that happens to be called
// "StandardMaterial" is not mistaken for it.
std::optional<ExtensionId> Renderer::find_extension(const std::string& type_path) const {
    for (size_t i = 1; i < extensions_.size(); ++i)
        if (extensions_[i]->type_path == type_path) return static_cast<ExtensionId>(i);
    return std::nullopt;
}

namespace {

// The vertex layout of a mesh: position and normal always, then texture coordinates and colours
// only when the mesh has them (an absent attribute reads the context's constant value).
struct VertexLayout {
    bool uv = false;
    bool color = false;
    // 24 bytes are the position and normal, three floats each. Texture coordinates alone give 32,
    // colours alone 40, and both 48.
    GLuint stride() const { return 24 + (uv ? 8 : 0) + (color ? 16 : 0); }
    GLuint uv_offset() const { return 24; }
    // Colours follow the texture coordinates if there are some, and otherwise move up to take
    // their place.
    GLuint color_offset() const { return uv ? 32 : 24; }
};

// Interleaves the mesh's separate arrays into one record per vertex. out needs room for
// positions.size() * stride bytes, and the normals, as well as the arrays the layout selects, must
// be as long as positions because they are read with the same index.
void write_vertices(const Mesh& mesh, const VertexLayout& layout, std::byte* out) {
    const size_t stride = layout.stride();
    const size_t uv_at = layout.uv_offset(), color_at = layout.color_offset();
    for (size_t i = 0; i < mesh.positions.size(); ++i, out += stride) {
        std::memcpy(out, &mesh.positions[i], 12);
        std::memcpy(out + 12, &mesh.normals[i], 12);
        if (layout.uv) std::memcpy(out + uv_at, &mesh.uv0[i], 8);
        if (layout.color) std::memcpy(out + color_at, &mesh.colors[i], 16);
    }
}

// Each attribute reads from buffer binding 0 at its own offset. A pool whose vertex buffer is
// replaced therefore needs just that one binding renewed, not its attribute formats.
void bind_attribute(GLuint vao, GLuint location, GLint size, GLuint offset) {
    glEnableVertexArrayAttrib(vao, location);
    glVertexArrayAttribFormat(vao, location, size, GL_FLOAT, GL_FALSE, offset);
    glVertexArrayAttribBinding(vao, location, 0);
}

// A free range of `count` units in `ranges`, the buffer (of `unit_bytes` units) made anew with
// what it held when no free range is long enough.
uint32_t take_range(RangeAllocator& ranges, gl::Buffer& buffer, uint32_t count,
                    GLsizeiptr unit_bytes) {
    // An empty request takes nothing from the allocator. release_mesh matches this by giving back
    // only ranges with a count above zero.
    if (count == 0) return 0;
    if (std::optional<uint32_t> first = ranges.take(count)) return *first;
    const uint64_t old = ranges.capacity();
    // The added part alone is at least count units long, so the second take succeeds however
    // fragmented the old part is. With 65536 units and a request for 100000, doubling gives 131072
    // but the sum gives 165536, which wins. The 64-bit arithmetic keeps the sum from wrapping
    // before the limit is tested.
    const uint64_t capacity = std::max(old * 2, old + count);
    if (capacity > UINT32_MAX) broken_invariant("renderer: a mesh pool outgrew 2^32 units");
    gl::Buffer grown = gl::make_buffer(nullptr, static_cast<GLsizeiptr>(capacity) * unit_bytes,
                                       GL_DYNAMIC_STORAGE_BIT);
    // Old contents keep their offsets, so the ranges held by other meshes stay valid. The copy
    // must come before the move below, which releases the old buffer.
    glCopyNamedBufferSubData(buffer.get(), grown.get(), 0, 0,
                             static_cast<GLsizeiptr>(old) * unit_bytes);
    buffer = std::move(grown);
    ranges.grow(static_cast<uint32_t>(capacity));
    return *ranges.take(count);
}

}  // namespace

// One pool per vertex layout, each with room for kPoolStartVertices / kPoolStartIndices.
void Renderer::init_mesh_pools() {
    // The pool index is the mesh's flag bits, uv as 1 and colour as 2, which gives four
    // combinations. set_mesh uses the same bits to pick a pool.
    pools_.resize(4);
    for (uint32_t i = 0; i < pools_.size(); ++i) {
        MeshPool& pool = pools_[i];
        const VertexLayout layout{(i & kMeshHasUv) != 0, (i & kMeshHasColor) != 0};
        pool.stride = layout.stride();
        pool.vertices =
            gl::make_buffer(nullptr, kPoolStartVertices * pool.stride, GL_DYNAMIC_STORAGE_BIT);
        pool.indices =
            gl::make_buffer(nullptr, kPoolStartIndices * sizeof(uint32_t), GL_DYNAMIC_STORAGE_BIT);
        // The allocators count vertices and indices, not bytes; offsets are multiplied by the unit
        // size at upload.
        pool.vertex_ranges.grow(kPoolStartVertices);
        pool.index_ranges.grow(kPoolStartIndices);
        pool.vao = gl::make_vertex_array();
        const GLuint vao = pool.vao.get();
        glVertexArrayVertexBuffer(vao, 0, pool.vertices.get(), 0,
                                  static_cast<GLsizei>(pool.stride));
        glVertexArrayElementBuffer(vao, pool.indices.get());
        // The locations 0 to 3 are those declared in main_vertex. Locations 2 and 3 stay disabled
        // in pools without that data, which makes the shader read the constants set in init.
        bind_attribute(vao, 0, 3, 0);
        bind_attribute(vao, 1, 3, 12);
        if (layout.uv) bind_attribute(vao, 2, 2, layout.uv_offset());
        if (layout.color) bind_attribute(vao, 3, 4, layout.color_offset());
    }
}

// An invalid mesh is turned away before anything changes, so an earlier copy under the same id
// stays usable. For a valid one the old ranges are freed first, which lets the new data reuse
// them; put at the end then replaces the record that still names them.
Status Renderer::set_mesh(MeshId id, const Mesh& mesh) {
    if (Status valid = mesh.validate(); !valid) return valid;
    release_mesh(id);
    auto g = std::make_unique<GpuMesh>();
    const VertexLayout layout{!mesh.uv0.empty(), !mesh.colors.empty()};
    g->flags = (layout.uv ? kMeshHasUv : 0) | (layout.color ? kMeshHasColor : 0);
    g->pool = g->flags;
    MeshPool& pool = pools_[g->pool];
    // take_range may swap in a larger buffer. The new one is created while the old still exists,
    // so comparing GL names shows reliably whether that happened.
    const GLuint vertices_before = pool.vertices.get(), indices_before = pool.indices.get();
    g->vertex_count = static_cast<uint32_t>(mesh.positions.size());
    g->first_vertex = take_range(pool.vertex_ranges, pool.vertices, g->vertex_count, pool.stride);
    g->index_count = static_cast<GLsizei>(mesh.indices.size());
    g->first_index = take_range(pool.index_ranges, pool.indices,
                                static_cast<uint32_t>(mesh.indices.size()), sizeof(uint32_t));
    // The vertex array still refers to the replaced buffer, so draws from this pool would miss the
    // new data without this binding.
    if (pool.vertices.get() != vertices_before)
        glVertexArrayVertexBuffer(pool.vao.get(), 0, pool.vertices.get(), 0,
                                  static_cast<GLsizei>(pool.stride));
    if (pool.indices.get() != indices_before)
        glVertexArrayElementBuffer(pool.vao.get(), pool.indices.get());
    // staging_ is a member so that its memory can be reused from one upload to the next.
    staging_.resize(mesh.positions.size() * pool.stride);
    write_vertices(mesh, layout, staging_.data());
    // The offset is widened before the multiplication, since a large pool can pass 4 GiB. A first
    // vertex of 100 with stride 32 starts at byte 3200.
    glNamedBufferSubData(pool.vertices.get(), static_cast<GLintptr>(g->first_vertex) * pool.stride,
                         static_cast<GLsizeiptr>(staging_.size()), staging_.data());
    // Index values are stored unchanged and count from the mesh's own first vertex, so a draw has
    // to supply first_vertex as its base vertex.
    glNamedBufferSubData(
        pool.indices.get(), static_cast<GLintptr>(g->first_index) * sizeof(uint32_t),
        static_cast<GLsizeiptr>(mesh.indices.size() * sizeof(uint32_t)), mesh.indices.data());
    g->aabb = mesh.compute_aabb();
    meshes_.put(id, std::move(g));
    ++arrivals_;
    return {};
}

// Counts reserved capacity, not what meshes occupy. Right after init the strides 24, 32, 40 and 48
// give 9 MiB of vertices, and the indices 3 MiB, 12 MiB in all.
size_t Renderer::mesh_pool_bytes() const {
    size_t bytes = 0;
    for (const MeshPool& pool : pools_)
        bytes += size_t{pool.vertex_ranges.capacity()} * pool.stride +
                 size_t{pool.index_ranges.capacity()} * sizeof(uint32_t);
    return bytes;
}

// Gives the ranges of `id`'s copy back to its pool.
void Renderer::release_mesh(MeshId id) {
    // The record itself stays in meshes_, so the caller must replace or erase it next; a second
    // release of the same record would return its ranges twice.
    const GpuMesh* old = meshes_.find(id);
    if (!old) return;
    MeshPool& pool = pools_[old->pool];
    if (old->vertex_count > 0) pool.vertex_ranges.give_back(old->first_vertex, old->vertex_count);
    if (old->index_count > 0)
        pool.index_ranges.give_back(old->first_index, static_cast<uint32_t>(old->index_count));
}

void Renderer::remove_mesh(MeshId id) {
    // Must precede erase, which drops the only record of which ranges the mesh holds.
    release_mesh(id);
    meshes_.erase(id);
}

// Builds a new texture for each call, as immutable storage cannot be resized. The previous texture
// and sampler are replaced only at the end, so an invalid image leaves them untouched.
Status Renderer::set_image(ImageId id, const Image& image) {
    if (Status valid = image.validate(); !valid) return valid;
    auto g = std::make_unique<GpuImage>();
    g->texture = gl::make_texture(GL_TEXTURE_2D);
    GLuint t = g->texture.get();
    // Sampling an sRGB texture converts it to linear values, which the lighting works in. Other
    // formats are read as they are.
    GLenum format = image.format == ImageFormat::Rgba8UnormSrgb ? GL_SRGB8_ALPHA8 : GL_RGBA8;
    glTextureStorage2D(t, static_cast<GLsizei>(image.mip_levels), format,
                       static_cast<GLsizei>(image.width), static_cast<GLsizei>(image.height));
    // Rows in image.data follow each other without padding.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (uint32_t l = 0; l < image.mip_levels; ++l)
        glTextureSubImage2D(t, static_cast<GLint>(l), 0, 0,
                            static_cast<GLsizei>(image.level_width(l)),
                            static_cast<GLsizei>(image.level_height(l)), GL_RGBA, GL_UNSIGNED_BYTE,
                            image.data.data() + image.level_offset(l));
    glTextureParameteri(t, GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(image.mip_levels - 1));

    const ImageSampler& s = image.sampler;
    g->sampler = gl::make_sampler();
    GLuint sm = g->sampler.get();
    glSamplerParameteri(sm, GL_TEXTURE_MAG_FILTER,
                        s.mag_filter == FilterMode::Linear ? GL_LINEAR : GL_NEAREST);
    glSamplerParameteri(sm, GL_TEXTURE_MIN_FILTER, gl_min_filter(s, image.mip_levels > 1));
    glSamplerParameteri(sm, GL_TEXTURE_WRAP_S, gl_address(s.address_u));
    glSamplerParameteri(sm, GL_TEXTURE_WRAP_T, gl_address(s.address_v));
    glSamplerParameteri(sm, GL_TEXTURE_WRAP_R, gl_address(s.address_w));
    glSamplerParameterf(sm, GL_TEXTURE_MIN_LOD, s.lod_min);
    glSamplerParameterf(sm, GL_TEXTURE_MAX_LOD, s.lod_max);
    // Setting this parameter without support is a GL error. A request for 16 on a driver limited
    // to 8 becomes 8, and on a software rasterizer it becomes 1.
    if (anisotropic_filtering_)
        glSamplerParameterf(sm, GL_TEXTURE_MAX_ANISOTROPY,
                            std::clamp(s.anisotropy, 1.0f, max_anisotropy_));
    images_[id] = std::move(g);
    ++arrivals_;
    return {};
}

// The items of every material that uses the image are filled again (and are then not ready).
void Renderer::remove_image(ImageId id) {
    if (images_.erase(id) == 0) return;
    materials_.for_each_slot([&](uint32_t slot, const GpuMaterial& m) {
        // Extension textures are optional entries; the id is wrapped to compare with them, and an
        // empty entry does not match.
        const bool uses = m.base_texture == id ||
                          std::find(m.extension_textures.begin(), m.extension_textures.end(),
                                    std::optional<ImageId>(id)) != m.extension_textures.end();
        if (uses) materials_.touch(slot);
    });
}

void Renderer::set_material(MaterialId id, const StandardMaterial& material,
                            std::optional<ImageId> base_texture, ExtensionId extension,
                            const ExtensionBinding* binding) {
    auto g = std::make_unique<GpuMaterial>();
    g->standard = material;
    g->standard.base_color_texture = Handle<Image>();  // the GPU copy needs only the key
    g->base_texture = base_texture;
    // An id that is not registered falls back to the standard material, so the stored value can
    // index extensions_.
    g->extension = extension < extensions_.size() ? extension : kStandardMaterial;
    // The texture bit follows base_texture, not the handle inside the material.
    MaterialBlock block = material_block(material, base_texture.has_value());
    g->block = gl::make_buffer(&block, sizeof(block), 0);
    if (binding) {
        g->extension_textures = binding->textures;
        // std140 blocks are whole vec4s; pad so that the binding range is never short.
        std::vector<std::byte> bytes = binding->uniforms;
        // Rounds up to a multiple of 16 with a minimum of 16: 20 bytes become 32, and none become
        // 16. resize fills the added bytes with zeros.
        bytes.resize(std::max<size_t>(16, (bytes.size() + 15) / 16 * 16));
        g->extension_size = static_cast<GLsizeiptr>(bytes.size());
        g->extension_block = gl::make_buffer(bytes.data(), g->extension_size, 0);
    }
    materials_.put(id, std::move(g));
    ++arrivals_;
}

void Renderer::remove_material(MaterialId id) {
    materials_.erase(id);
}

// Only queues the request; neither the capture nor the callback happens here.
void Renderer::request_screenshot(std::string path, std::function<void(const ImageWrite&)> done) {
    screenshots_.push_back({std::move(path), std::move(done)});
}

}  // namespace veltrock::engine
