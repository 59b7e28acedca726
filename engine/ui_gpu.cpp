/*
 * Uploads a UiDrawList to a storage buffer and draws it as instanced four-vertex strips, with the
 * shaders fetching each quad by index. UiGpu::create builds the program and fixed objects once;
 * draw then converts the quads, grows the buffer if needed, sets the GL state and issues one call
 * per run of quads with the same atlas. Atlas textures are brought up to date by upload just
 * before the run that samples them, so glyphs added while the list was built are included. The
 * textures stay in a map by atlas id until forget_atlases drops them.
 */
#include "engine/ui_gpu.h"

#include <algorithm>
#include <vector>

#include "engine/gl/shader.h"

namespace veltrock::engine::ui {
namespace {

// One quad as the shaders read it (std430: vec4s only).
struct GpuQuad {
    // Field order and sizes must match the Quad struct in both shaders: eight vec4s, 128 bytes,
    // without padding. This one is x, y, width, height in logical pixels.
    float rect[4];
    // Edges rather than a size, so the fragment shader can compare against them directly.
    float clip[4];  // x0, y0, x1, y1
    float color[4];
    float border_color[4];
    float border[4];  // left, top, right, bottom
    float radius[4];  // top-left, top-right, bottom-right, bottom-left
    float uv[4];      // atlas pixels: x, y, width, height
    float kind[4];    // x: 1 for a glyph
};

// There are no vertex attributes: vertex ids 0 to 3 give the corners (0,0), (1,0), (0,1) and (1,1)
// of the strip. u_first is added because gl_InstanceID starts at 0 in each draw call. Logical y
// points down and clip space y points up, hence the flipped second coordinate; at a logical width
// of 800, x = 200 maps to -0.5.
constexpr const char* kVertex = R"(#version 450 core
struct Quad { vec4 rect; vec4 clip; vec4 color; vec4 border_color; vec4 border; vec4 radius;
              vec4 uv; vec4 kind; };
layout(std430, binding = 0) readonly buffer Quads { Quad quads[]; };
uniform int u_first;
uniform vec2 u_logical_size;
flat out int v_index;
out vec2 v_local;  // logical pixels from the quad's top-left corner
out vec2 v_uv;
void main() {
    v_index = u_first + gl_InstanceID;
    Quad q = quads[v_index];
    vec2 corner = vec2(gl_VertexID & 1, gl_VertexID >> 1);
    // Boxes get a pixel of room around them for their anti-aliased edge.
    float grow = q.kind.x > 0.5 ? 0.0 : 1.0;
    vec2 local = mix(vec2(-grow), q.rect.zw + grow, corner);
    v_local = local;
    v_uv = q.uv.xy + corner * q.uv.zw;
    vec2 p = q.rect.xy + local;
    gl_Position = vec4(p.x / u_logical_size.x * 2.0 - 1.0, 1.0 - p.y / u_logical_size.y * 2.0,
                       0.0, 1.0);
}
)";

// gl_FragCoord counts from the bottom, so it is flipped by the physical height before the clip
// test. Coverage is 0.5 minus the signed distance: a pixel centre on the edge gets 0.5, one half a
// pixel outside gets 0. The border is the outer coverage less the inner one. Each inner radius
// loses the wider of its two adjoining borders, so radius 10 with left 2 and top 4 leaves 6.
// Colours leave premultiplied, as the blend function in draw expects.
constexpr const char* kFragment = R"(#version 450 core
struct Quad { vec4 rect; vec4 clip; vec4 color; vec4 border_color; vec4 border; vec4 radius;
              vec4 uv; vec4 kind; };
layout(std430, binding = 0) readonly buffer Quads { Quad quads[]; };
layout(binding = 0) uniform sampler2D u_atlas;
uniform float u_scale;
uniform float u_physical_height;
flat in int v_index;
in vec2 v_local;
in vec2 v_uv;
out vec4 out_color;

// Signed distance to a box centred on the origin with one radius per corner (y down).
float rounded_box(vec2 p, vec2 half_size, vec4 r) {
    float radius = p.x < 0.0 ? (p.y < 0.0 ? r.x : r.w) : (p.y < 0.0 ? r.y : r.z);
    vec2 q = abs(p) - half_size + radius;
    return min(max(q.x, q.y), 0.0) + length(max(q, 0.0)) - radius;
}

void main() {
    Quad q = quads[v_index];
    vec2 frag = vec2(gl_FragCoord.x, u_physical_height - gl_FragCoord.y) / u_scale;
    if (frag.x < q.clip.x || frag.y < q.clip.y || frag.x >= q.clip.z || frag.y >= q.clip.w)
        discard;
    if (q.kind.x > 0.5) {
        float coverage = texelFetch(u_atlas, ivec2(floor(v_uv)), 0).r;
        float a = q.color.a * coverage;
        out_color = vec4(q.color.rgb * a, a);
        return;
    }
    // Distances in physical pixels, so edges are one pixel soft at any scale.
    vec2 size = q.rect.zw;
    float outer = rounded_box((v_local - size * 0.5) * u_scale, size * 0.5 * u_scale,
                              q.radius * u_scale);
    vec4 b = q.border;  // left, top, right, bottom
    vec2 inner_min = b.xy, inner_max = size - b.zw;
    vec2 inner_half = max((inner_max - inner_min) * 0.5, vec2(0.0));
    vec2 inner_centre = (inner_min + inner_max) * 0.5;
    vec4 inner_r = max(q.radius - vec4(max(b.x, b.y), max(b.z, b.y), max(b.z, b.w),
                                       max(b.x, b.w)), vec4(0.0));
    float inner = rounded_box((v_local - inner_centre) * u_scale, inner_half * u_scale,
                              inner_r * u_scale);
    float in_outer = clamp(0.5 - outer, 0.0, 1.0);
    float in_inner = (inner_half.x > 0.0 && inner_half.y > 0.0) ? clamp(0.5 - inner, 0.0, 1.0)
                                                                  : 0.0;
    in_inner = min(in_inner, in_outer);
    float fill_a = q.color.a * in_inner;
    float ring_a = q.border_color.a * (in_outer - in_inner);
    out_color = vec4(q.color.rgb * fill_a + q.border_color.rgb * ring_a, fill_a + ring_a);
}
)";

void copy4(float (&out)[4], float a, float b, float c, float d) {
    out[0] = a, out[1] = b, out[2] = c, out[3] = d;
}

void encode(float (&out)[4], const Color& c) {
    // Alpha is a blend weight, not a light value, so it is passed on without encoding.
    copy4(out, linear_to_srgb(c.r), linear_to_srgb(c.g), linear_to_srgb(c.b), c.a);
}

}  // namespace

Result<std::unique_ptr<UiGpu>> UiGpu::create() {
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<UiGpu> gpu(new UiGpu());
    Result<gl::Program> program = gl::link_program(kVertex, kFragment);
    if (!program) return failure(program.error());
    gpu->program_ = std::move(program).value();
    // It stays without attributes, but a core profile context needs a vertex array bound to draw.
    gpu->vao_ = gl::make_vertex_array();
    gpu->blank_ = gl::make_texture(GL_TEXTURE_2D);
    glTextureStorage2D(gpu->blank_.get(), 1, GL_R8, 1, 1);
    const std::uint8_t zero = 0;
    glTextureSubImage2D(gpu->blank_.get(), 0, 0, 0, 1, 1, GL_RED, GL_UNSIGNED_BYTE, &zero);
    return gpu;
}

void UiGpu::forget_atlases(const GlyphAtlases& live) {
    std::erase_if(atlases_, [&live](const auto& entry) {
        bool found = false;
        // Textures are matched by atlas id, not by address, since a new atlas may be allocated
        // where an old one was.
        live.for_each([&](const GlyphAtlas& atlas) { found = found || atlas.id() == entry.first; });
        return !found;
    });
}

UiGpu::AtlasTexture& UiGpu::upload(const GlyphAtlas& atlas) {
    // A new entry has no texture, so it falls through to creation. The returned reference stays
    // valid while other atlases are added, because std::map does not move its nodes.
    AtlasTexture& t = atlases_[atlas.id()];
    if (t.texture && t.revision == atlas.revision() && t.height == atlas.height()) return t;
    if (!t.texture || t.width != atlas.width() || t.height != atlas.height()) {
        // Storage from glTextureStorage2D cannot be resized, so a change of size needs a new
        // texture object.
        t.texture = gl::make_texture(GL_TEXTURE_2D);
        glTextureStorage2D(t.texture.get(), 1, GL_R8, atlas.width(), atlas.height());
        t.width = atlas.width();
        t.height = atlas.height();
    }
    // Rows are single bytes packed without gaps. With GL's default alignment of 4, a 30 pixel wide
    // atlas would be read as if its rows were 32 bytes apart.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTextureSubImage2D(t.texture.get(), 0, 0, 0, atlas.width(), atlas.height(), GL_RED,
                        GL_UNSIGNED_BYTE, atlas.pixels().data());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    t.revision = atlas.revision();
    return t;
}

void UiGpu::draw(const UiDrawList& list, glm::ivec2 physical_size, float scale_factor) {
    // scale_factor must not be zero, as the logical size below is divided by it.
    if (list.quads.empty() || physical_size.x <= 0 || physical_size.y <= 0) return;
    std::vector<GpuQuad> data(list.quads.size());
    for (std::size_t i = 0; i < list.quads.size(); ++i) {
        const UiQuad& q = list.quads[i];
        GpuQuad& g = data[i];
        copy4(g.rect, q.rect.x, q.rect.y, q.rect.width, q.rect.height);
        copy4(g.clip, q.clip.x, q.clip.y, q.clip.right(), q.clip.bottom());
        // The window's framebuffer holds sRGB-encoded values and blends them as they are, as
        // a browser blends CSS colours.
        encode(g.color, q.color);
        encode(g.border_color, q.border_color);
        copy4(g.border, q.border[0], q.border[1], q.border[2], q.border[3]);
        copy4(g.radius, q.radius[0], q.radius[1], q.radius[2], q.radius[3]);
        copy4(g.uv, q.uv.x, q.uv.y, q.uv.width, q.uv.height);
        copy4(g.kind, q.atlas ? 1.0f : 0.0f, 0, 0, 0);
    }
    const auto bytes = static_cast<GLsizeiptr>(data.size() * sizeof(GpuQuad));
    if (data.size() > capacity_) {
        // Growth at least doubles the buffer: with room for 100 quads, 101 need 200 and 250 need
        // 250. Old contents need no copying because the whole list is written again in each draw.
        capacity_ = std::max<std::size_t>(data.size(), capacity_ * 2);
        quads_ = gl::make_buffer(nullptr, static_cast<GLsizeiptr>(capacity_ * sizeof(GpuQuad)),
                                 GL_DYNAMIC_STORAGE_BIT);
    }
    glNamedBufferSubData(quads_.get(), 0, bytes, data.data());

    // List order alone decides what is on top, so depth plays no part. Culling is off because the
    // flipped y makes the strips wind clockwise, which GL by default takes for back faces.
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);  // premultiplied
    glUseProgram(program_.get());
    glBindVertexArray(vao_.get());
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, quads_.get());
    glBindSampler(0, 0);
    const float logical_w = static_cast<float>(physical_size.x) / scale_factor;
    const float logical_h = static_cast<float>(physical_size.y) / scale_factor;
    glUniform2f(glGetUniformLocation(program_.get(), "u_logical_size"), logical_w, logical_h);
    glUniform1f(glGetUniformLocation(program_.get(), "u_scale"), scale_factor);
    glUniform1f(glGetUniformLocation(program_.get(), "u_physical_height"),
                static_cast<float>(physical_size.y));
    const GLint first_loc = glGetUniformLocation(program_.get(), "u_first");

    // Consecutive quads that sample the same atlas (or none) go in one draw.
    std::size_t begin = 0;
    // Runs keep the list's order, so an atlas may come up more than once. Box, box, glyph, glyph,
    // box gives three draws with u_first 0, 2 and 4.
    while (begin < list.quads.size()) {
        const GlyphAtlas* atlas = list.quads[begin].atlas;
        std::size_t end = begin + 1;
        while (end < list.quads.size() && list.quads[end].atlas == atlas) ++end;
        glBindTextureUnit(0, atlas ? upload(*atlas).texture.get() : blank_.get());
        glUniform1i(first_loc, static_cast<GLint>(begin));
        glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, static_cast<GLsizei>(end - begin));
        begin = end;
    }
    // Depth testing and face culling stay disabled for whatever is drawn next.
    glBindVertexArray(0);
    glUseProgram(0);
    glDisable(GL_BLEND);
}

}  // namespace veltrock::engine::ui
