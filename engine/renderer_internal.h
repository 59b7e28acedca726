// Internal records of the renderer, shared by its source files.
#pragma once

#include <chrono>
#include <glm/vec4.hpp>

#include "engine/renderer.h"

namespace veltrock::engine {

// A mesh's ranges in the pool of its vertex layout.
struct Renderer::GpuMesh {
    uint32_t pool = 0;  // index into pools_: kMeshHasUv | kMeshHasColor
    uint32_t first_vertex = 0, vertex_count = 0;
    uint32_t first_index = 0;
    GLsizei index_count = 0;
    Aabb aabb;
    uint32_t flags = 0;  // VELTROCK_MESH_HAS_UV, _HAS_COLOR
};

// The GPU copies of every mesh of one vertex layout: one vertex array over shared vertex and
// index buffers, so that drawing one mesh after another changes no vertex state.
struct Renderer::MeshPool {
    gl::VertexArray vao;
    gl::Buffer vertices, indices;
    GLuint stride = 0;
    RangeAllocator vertex_ranges, index_ranges;
};

struct Renderer::GpuImage {
    gl::Texture texture;
    gl::Sampler sampler;
};

struct Renderer::GpuMaterial {
    StandardMaterial standard;
    std::optional<ImageId> base_texture;
    ExtensionId extension = kStandardMaterial;
    std::array<std::optional<ImageId>, 2> extension_textures{};
    gl::Buffer block;            // the standard material's uniform block
    gl::Buffer extension_block;  // logical slot 100, may be empty
    GLsizeiptr extension_size = 0;
};

struct Renderer::Extension {
    std::string type_path;
    gl::Program program;
};

// What the renderer keeps of one draw item between frames (by its place in the frame's list):
// the GPU copies it uses and its world boxes, valid while its mesh, material and transform stay
// the same and the slots of its copies keep their versions.
struct Renderer::CachedItem {
    MeshId mesh = 0;
    MaterialId material = 0;
    glm::mat4 world_from_local{0.0f};
    uint32_t mesh_slot = SlotTable<MeshId, GpuMesh>::kNone;
    uint32_t material_slot = SlotTable<MaterialId, GpuMaterial>::kNone;
    uint64_t mesh_version = 0, material_version = 0;
    uint64_t arrivals = 0;  // arrivals_ when filled; 0: never filled
    const GpuMesh* gpu_mesh = nullptr;
    const GpuMaterial* gpu_material = nullptr;
    bool ready = false;  // mesh, material and its textures on the GPU
    Aabb world_box;
    glm::mat4 normal_matrix{1.0f};
    glm::vec3 light_key{0.0f};  // the light direction `light_box` was made for
    Aabb light_box;             // the world box in the sun's light space
};

// One item of the frame after visibility: what to draw and where.
struct Renderer::Prepared {
    const DrawItem* item = nullptr;
    const GpuMesh* mesh = nullptr;
    const GpuMaterial* material = nullptr;
    CachedItem* cached = nullptr;
    float view_depth = 0.0f;  // distance along the view direction
    bool in_view = false;
};

// std140 blocks, laid out as the shaders declare them.
struct ViewBlock {
    glm::mat4 clip_from_world;
    glm::mat4 view_from_world;
    glm::mat4 cascade_clip_from_world[4];
    glm::vec4 camera_position;
    glm::vec4 ambient;
    glm::vec4 light_direction;
    glm::vec4 light_color;
    glm::vec4 fog_color;
    glm::vec4 fog_params;
    glm::vec4 shadow_params;
    glm::vec4 cascade_far;
    glm::vec4 cascade_texel;
    glm::vec4 viewport;
};

struct MaterialBlock {
    glm::vec4 base_color;
    glm::vec4 emissive;
    glm::vec4 uv_transform;
    glm::uvec4 flags;
    glm::vec4 params;
};

inline constexpr uint32_t kMaterialHasTexture = 1, kMaterialUnlit = 2, kMaterialFog = 4,
                          kMaterialDoubleSided = 8;
inline constexpr uint32_t kMeshHasUv = 1, kMeshHasColor = 2, kMeshReceivesShadows = 4;
inline constexpr int kMaxCascades = 4;

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace veltrock::engine
