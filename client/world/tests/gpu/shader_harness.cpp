/*
 * Evaluates a fragment shader body on the GPU for a list of cases and returns one float colour per
 * case. compile() joins generated defines, a prelude, the body and a main function into one
 * program; run() uploads the cases to a storage buffer, where the pixel at (x, y) reads case y *
 * kWidth + x. The fog and scale parameters live in a uniform block instead, so run() draws once
 * per distinct value and the shader skips pixels whose case wants another. compile() must have
 * succeeded before run(), and the textures the body samples must be set by then too.
 */
#include "client/world/tests/gpu/shader_harness.h"

#include <epoxy/gl.h>

#include <cstring>

#include "engine/gl/shader.h"
#include "engine/renderer_shaders.h"

namespace veltrock::toon::testing {

namespace gl = engine::gl;
namespace es = engine::shaders;

namespace {

// The storage-buffer form of one case (std430, nine vec4).
struct GpuCase {
    // The order and types here must match HarnessCase in the prelude, since the bytes are copied
    // over unchanged.
    glm::vec4 base_color;
    glm::vec4 N;
    glm::vec4 world_position;
    glm::vec4 mesh_normal;
    glm::vec4 view_z_row;
    glm::vec4 light;  // xyz L, w present
    glm::vec4 flags;  // x casts, y receives, z shadow, w has_uv
    glm::vec4 params;
    glm::vec4 uv;
};
// Nine vec4 make a std430 array stride of 144 bytes. With another size on the C++ side, case 0
// might still read correctly while later cases came from shifted offsets.
static_assert(sizeof(GpuCase) == 9 * 16);

// Used twice, in the define that compose() writes for the prelude and in the buffer binding in
// run(), so the two cannot drift apart.
constexpr int kCaseBinding = 5;

// One triangle covers the whole target without vertex data: ids 0, 1 and 2 give the corners (-1,
// -1), (3, -1) and (-1, 3) in clip space.
const char* kVertex = R"(#version 450 core
void main() {
    vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// The shared include's names with the same signatures, fed from the case buffer.
const char* kPrelude = R"(
struct HarnessCase {
    vec4 base_color;
    vec4 N;
    vec4 world_position;
    vec4 mesh_normal;
    vec4 view_z_row;
    vec4 light;
    vec4 flags;
    vec4 params;
    vec4 uv;
};
layout(std430, binding = HARNESS_CASE_BINDING) readonly buffer HarnessCases {
    HarnessCase harness_cases[];
};
layout(location = 0) out vec4 harness_out;

int harness_index() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    return p.y * HARNESS_WIDTH + p.x;
}
HarnessCase harness_case() { return harness_cases[harness_index()]; }

struct StandardInput {
    vec4 base_color;
    vec3 N;
    vec3 world_position;
    vec3 world_normal;
    vec2 uv;
    bool has_uv;
    bool receives_shadows;
    bool front_facing;
    vec4 frag_coord;
};

bool material_fog_enabled() { return false; }
bool material_unlit() { return false; }
float view_z(vec3 world_position) {
    return dot(harness_case().view_z_row, vec4(world_position, 1.0));
}
bool has_directional_light() { return harness_case().light.w > 0.5; }
vec3 directional_light_direction() { return harness_case().light.xyz; }
bool directional_light_casts_shadows() { return harness_case().flags.x > 0.5; }
StandardInput standard_input() {
    HarnessCase c = harness_case();
    StandardInput s;
    s.base_color = c.base_color;
    s.N = c.N.xyz;
    s.world_position = c.world_position.xyz;
    s.world_normal = c.mesh_normal.xyz;
    s.uv = c.uv.xy;
    s.has_uv = c.flags.w > 0.5;
    s.receives_shadows = c.flags.y > 0.5;
    s.front_facing = true;
    s.frag_coord = gl_FragCoord;
    return s;
}
float directional_shadow(vec3 world_position, vec3 surface_normal, float vz) {
    return harness_case().flags.z;
}
vec4 post_lighting(vec4 color) { return color; }
)";

// The length test drops the unused pixels at the end of the last row. A discarded pixel keeps what
// the target already holds, so a result from an earlier draw survives the later ones. The body has
// to declare the block that `toon.params` names.
const char* kMain = R"(
void main() {
    int i = harness_index();
    if (i >= harness_cases.length()) discard;
    // One draw per distinct params: the other cases wait for theirs.
    if (any(notEqual(harness_cases[i].params, toon.params))) discard;
    harness_out = HARNESS_ENTRY;
}
)";

// Booleans travel as 1 or 0 and the prelude reads them back with a test against 0.5; `shadow` goes
// through as a plain number.
GpuCase to_gpu(const ShaderCase& c) {
    GpuCase g;
    g.base_color = c.base_color;
    g.N = glm::vec4(c.N, 0.0f);
    g.world_position = glm::vec4(c.world_position, 1.0f);
    g.mesh_normal = glm::vec4(c.mesh_normal, 0.0f);
    g.view_z_row = c.view_z_row;
    g.light = glm::vec4(c.L, c.light ? 1.0f : 0.0f);
    g.flags = glm::vec4(c.casts ? 1.0f : 0.0f, c.receives ? 1.0f : 0.0f, c.shadow,
                        c.has_uv ? 1.0f : 0.0f);
    g.params = c.params;
    g.uv = glm::vec4(c.uv, 0.0f, 0.0f);
    return g;
}

std::vector<glm::vec4> distinct_params(std::span<const ShaderCase> cases) {
    std::vector<glm::vec4> out;
    for (const ShaderCase& c : cases) {
        bool seen = false;
        // Compares bytes, so 0.0 and -0.0 count as different values and cost one more draw.
        for (const glm::vec4& p : out) seen = seen || std::memcmp(&p, &c.params, sizeof p) == 0;
        if (!seen) out.push_back(c.params);
    }
    return out;
}

}  // namespace

glm::vec4 HarnessTexture::at(int x, int y) const {
    // In C++ the remainder takes the sign of the dividend, hence the added width: for x = -1 and
    // width 4, -1 % 4 is -1, plus 4 is 3, the last column.
    x = ((x % width) + width) % width;
    y = ((y % height) + height) % height;
    return texels[static_cast<size_t>(y) * width + x];
}

std::string ShaderHarness::compose(const std::string& file_body, const std::string& entry) {
    std::string defines = "#version 450 core\n";
    defines += "#define VELTROCK_BINDING_100 " + std::to_string(es::kExtensionBlockBinding) + "\n";
    defines += "#define VELTROCK_TEXTURE_101 " + std::to_string(es::kExtensionTextureUnit0) + "\n";
    defines += "#define VELTROCK_TEXTURE_103 " + std::to_string(es::kExtensionTextureUnit1) + "\n";
    defines += "#define HARNESS_CASE_BINDING " + std::to_string(kCaseBinding) + "\n";
    defines += "#define HARNESS_WIDTH " + std::to_string(kWidth) + "\n";
    // The #line directive restarts the numbering, so the driver's messages count lines from the
    // start of the body. The entry is defined after the body and expands inside main, where the
    // functions the body defines are visible.
    return defines + kPrelude + "\n#line 1 1\n" + file_body + "\n#define HARNESS_ENTRY " + entry +
           "\n" + kMain;
}

engine::Status ShaderHarness::compile(const std::string& file_body, const std::string& entry) {
    // A core profile needs a bound vertex array even for a draw without attributes. It is made
    // here, on first use, because creating it takes a current context.
    if (!vao_) vao_ = gl::make_vertex_array();
    engine::Result<gl::Program> linked = gl::link_program(kVertex, compose(file_body, entry));
    if (!linked) {
        // Drops the previous program on failure, so run() then returns nothing instead of results
        // from the shader compiled before.
        program_ = gl::Program();
        return engine::failure(linked.error());
    }
    program_ = std::move(linked).value();
    return {};
}

void ShaderHarness::set_texture(int unit, const HarnessTexture& t) {
    gl::Texture tex = gl::make_texture(GL_TEXTURE_2D);
    // Float texels reach the shader without rounding to bytes or clamping to 0..1.
    glTextureStorage2D(tex.get(), 1, GL_RGBA32F, t.width, t.height);
    glTextureSubImage2D(tex.get(), 0, 0, 0, t.width, t.height, GL_RGBA, GL_FLOAT, t.texels.data());
    glTextureParameteri(tex.get(), GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTextureParameteri(tex.get(), GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTextureParameteri(tex.get(), GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTextureParameteri(tex.get(), GL_TEXTURE_WRAP_T, GL_REPEAT);
    glTextureParameteri(tex.get(), GL_TEXTURE_MAX_LEVEL, 0);
    textures_[unit] = std::move(tex);
}

std::vector<glm::vec4> ShaderHarness::run(std::span<const ShaderCase> cases) {
    // Rounds up to whole rows: 64 cases need one row, 65 need (65 + 63) / 64 = 2.
    const int height = static_cast<int>((cases.size() + kWidth - 1) / kWidth);
    if (cases.empty() || !program_) return {};
    std::vector<GpuCase> gpu;
    for (const ShaderCase& c : cases) gpu.push_back(to_gpu(c));
    gl::Buffer ssbo =
        gl::make_buffer(gpu.data(), static_cast<GLsizeiptr>(gpu.size() * sizeof(GpuCase)), 0);
    gl::Texture target = gl::make_texture(GL_TEXTURE_2D);
    glTextureStorage2D(target.get(), 1, GL_RGBA32F, kWidth, height);
    gl::Framebuffer fbo = gl::make_framebuffer();
    glNamedFramebufferTexture(fbo.get(), GL_COLOR_ATTACHMENT0, target.get(), 0);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo.get());
    glViewport(0, 0, kWidth, height);
    // State left over from other drawing could reject or alter pixels; blending, for one, would
    // mix a result with the clear value.
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    const float clear[4] = {kDiscarded, kDiscarded, kDiscarded, kDiscarded};
    glClearBufferfv(GL_COLOR, 0, clear);
    glUseProgram(program_.get());
    glBindVertexArray(vao_.get());
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kCaseBinding, ssbo.get());
    for (int u = 0; u < 2; ++u) {
        const GLuint unit =
            static_cast<GLuint>(u == 0 ? es::kExtensionTextureUnit0 : es::kExtensionTextureUnit1);
        // A bound sampler object would override the texture's own nearest filter and repeat mode.
        glBindSampler(unit, 0);
        glBindTextureUnit(unit, textures_[u].get());
    }
    std::vector<gl::Buffer> blocks;  // alive until the pixels are read
    // Each draw covers the whole target, and the comparison in the shader picks the pixels that
    // belong to this value.
    for (const glm::vec4& params : distinct_params(cases)) {
        blocks.push_back(gl::make_buffer(&params, sizeof params, 0));
        glBindBufferBase(GL_UNIFORM_BUFFER, es::kExtensionBlockBinding, blocks.back().get());
        glDrawArrays(GL_TRIANGLES, 0, 3);
    }
    std::vector<glm::vec4> pixels(static_cast<size_t>(kWidth) * height);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // Rows come back from the bottom up, the same order in which gl_FragCoord numbers them, so
    // pixel i is case i without a flip.
    glReadPixels(0, 0, kWidth, height, GL_RGBA, GL_FLOAT, pixels.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Cuts off the padding of the last row: for 65 cases 128 pixels were read and 63 go.
    pixels.resize(cases.size());
    return pixels;
}

}  // namespace veltrock::toon::testing
