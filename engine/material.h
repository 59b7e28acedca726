// The standard material, and material extensions: a uniform block and up to two textures of
// the game's own with a fragment stage of its own (GLSL 4.50) for the main pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <glm/vec2.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/asset.h"
#include "engine/color.h"
#include "engine/image.h"

namespace veltrock::engine {

// The renderer's key of an image asset (index and generation of its id).
using ImageId = uint64_t;
inline ImageId image_id(AssetId<Image> id) {
    return (static_cast<uint64_t>(id.generation) << 32) | id.index;
}
// The key of a handle's image, or nothing for an empty handle.
inline std::optional<ImageId> image_id(const Handle<Image>& h) {
    if (!h) return std::nullopt;
    return image_id(h.id());
}

enum class AlphaMode : uint8_t { Opaque, Mask, Blend };
enum class CullMode : uint8_t { None, Back, Front };

// Scale, then offset, of texture coordinates (rotation is not needed by any caller).
struct UvTransform {
    glm::vec2 scale{1.0f};
    glm::vec2 offset{0.0f};
    bool operator==(const UvTransform&) const = default;
};

struct StandardMaterial {
    Color base_color = Color::white();
    Handle<Image> base_color_texture;  // empty: none
    UvTransform uv_transform;
    AlphaMode alpha_mode = AlphaMode::Opaque;
    float alpha_cutoff = 0.5f;  // for AlphaMode::Mask
    CullMode cull_mode = CullMode::Back;
    bool double_sided = false;  // back faces are lit with the normal turned towards the viewer
    bool unlit = false;
    Color emissive = Color::linear(0.0f, 0.0f, 0.0f, 1.0f);
    bool fog_enabled = true;
    // Kept for callers that set them; the renderer's lighting is diffuse only.
    float perceptual_roughness = 0.5f;
    float metallic = 0.0f;
    float reflectance = 0.5f;

    bool operator==(const StandardMaterial&) const = default;
};

// What one extension material hands the renderer: the bytes of its uniform block (logical
// slot 100) and the images of its two texture/sampler pairs (slots 101/102 and 103/104).
struct ExtensionBinding {
    std::vector<std::byte> uniforms;
    std::array<std::optional<ImageId>, 2> textures{};
};

// Registration of an extension type with the renderer. C++ has no run-time reflection, so each
// extension type supplies a traits specialisation:
//
//   template <> struct MaterialExtensionTraits<MyExt> {
//       static constexpr const char* type_path = "game::MyExt";
//       static constexpr const char* fragment_shader = "embedded://game/shaders/my.glsl";
//       static ExtensionBinding bind(const MyExt&);
//   };
//
// The fragment source defines `vec4 fragment()` and may use everything of the shared include
// (see renderer.h).
template <class E>
struct MaterialExtensionTraits;

template <class E>
struct ExtendedMaterial {
    StandardMaterial base;
    E extension;
};

}  // namespace veltrock::engine
