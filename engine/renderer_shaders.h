// GLSL sources of the renderer (internal).
#pragma once

#include <string>

namespace veltrock::engine::shaders {

// Real GL bindings behind the logical slots.
inline constexpr int kViewBlockBinding = 0;
inline constexpr int kMaterialBlockBinding = 1;
inline constexpr int kExtensionBlockBinding = 2;  // logical slot 100
inline constexpr int kBaseColorUnit = 0;
inline constexpr int kExtensionTextureUnit0 = 1;  // logical slots 101 (texture) + 102 (sampler)
inline constexpr int kExtensionTextureUnit1 = 2;  // logical slots 103 (texture) + 104 (sampler)
inline constexpr int kShadowMapUnit = 3;

// Per-draw uniform locations.
inline constexpr int kModelLocation = 0;         // mat4, locations 0..3
inline constexpr int kNormalMatrixLocation = 4;  // mat4, locations 4..7
inline constexpr int kMeshFlagsLocation = 8;     // uint

const std::string& shared_include();
const std::string& main_vertex();
const std::string& standard_fragment();  // defines vec4 fragment()
// A full fragment stage: version line, shared include, the given body, and main().
std::string compose_fragment(const std::string& body);
const std::string& shadow_vertex();
const std::string& shadow_mask_fragment();
const std::string& composite_vertex();
const std::string& composite_fragment();

}  // namespace veltrock::engine::shaders
