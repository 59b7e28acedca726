// Runs a material's fragment file (toon.glsl, terrain.glsl) on hand-made inputs, one case per
// pixel, and reads the results back as floats: the file is compiled behind a test prelude that
// declares the names of the renderer's shared include (same signatures) and feeds them from a
// storage buffer. `post_lighting` is the identity there. Needs a current OpenGL 4.5 context
// (a NativeWindow); main thread only.
#pragma once

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <span>
#include <string>
#include <vector>

#include "engine/gl/gl_objects.h"
#include "engine/result.h"

namespace veltrock::toon::testing {

// What the shared include would hand the shader for one fragment.
struct ShaderCase {
    glm::vec4 base_color{1.0f};     // alpha mode already applied
    glm::vec3 N{0.0f, 1.0f, 0.0f};  // shading normal (unit)
    glm::vec3 world_position{0.0f};
    glm::vec3 mesh_normal{0.0f, 1.0f, 0.0f};
    glm::vec4 view_z_row{0.0f, 0.0f, 1.0f, 0.0f};  // view_z(p) = dot(row, (p, 1))
    bool light = true;
    glm::vec3 L{0.0f, 1.0f, 0.0f};  // towards the light (unit)
    bool casts = false;
    bool receives = true;
    float shadow = 1.0f;  // what directional_shadow returns
    glm::vec4 params{0.0f, 1.0f, 90.0f, 260.0f};
    glm::vec2 uv{0.0f};
    bool has_uv = true;
};

// An RGBA32F texture for the file's samplers: nearest filtering, one level, repeating. Texel
// (x, y) is texels[y * width + x]; texture coordinate (x + 0.5, y + 0.5) / size is its centre.
struct HarnessTexture {
    int width = 1;
    int height = 1;
    std::vector<glm::vec4> texels{glm::vec4(0.5f)};
    glm::vec4 at(int x, int y) const;  // wraps like the sampler
};

class ShaderHarness {
  public:
    static constexpr int kWidth = 64;  // cases per row of the target
    // Written where the file discarded the fragment.
    static constexpr float kDiscarded = -1000.0f;

    // Compiles `file_body` behind the prelude; the driver's log on failure. Each case's result
    // is `entry`, an expression the body defines (a probe of a helper function appended to the
    // file, for example).
    engine::Status compile(const std::string& file_body, const std::string& entry = "fragment()");
    // Unit 0 is the file's VELTROCK_TEXTURE_101 sampler, unit 1 its VELTROCK_TEXTURE_103 one.
    void set_texture(int unit, const HarnessTexture& texture);
    // One draw per distinct `params`; results in case order.
    std::vector<glm::vec4> run(std::span<const ShaderCase> cases);

    // The prelude and harness main around a body (for inspection and error messages).
    static std::string compose(const std::string& file_body,
                               const std::string& entry = "fragment()");

  private:
    engine::gl::Program program_;
    engine::gl::Texture textures_[2];
    engine::gl::VertexArray vao_;
};

}  // namespace veltrock::toon::testing
