// Triangle meshes on the CPU: positions, normals, optional first texture coordinates and linear
// vertex colours, 32-bit indices; their bounding boxes; and the primitive shapes.
#pragma once

#include <cstdint>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/result.h"

namespace veltrock::engine {

// Axis-aligned box as centre and half extents.
struct Aabb {
    glm::vec3 center{0.0f};
    glm::vec3 half_extents{0.0f};

    static Aabb from_min_max(glm::vec3 lo, glm::vec3 hi) {
        return {(lo + hi) * 0.5f, (hi - lo) * 0.5f};
    }
    glm::vec3 min() const { return center - half_extents; }
    glm::vec3 max() const { return center + half_extents; }
    // The box around this one after an affine transform.
    Aabb transformed(const glm::mat4& m) const;
};

struct Mesh {
    std::vector<glm::vec3> positions;
    std::vector<glm::vec3> normals;
    std::vector<glm::vec2> uv0;     // empty, or one per position
    std::vector<glm::vec4> colors;  // linear RGBA; empty, or one per position
    std::vector<uint32_t> indices;  // triangle list, counter-clockwise seen from the front
    // Drop the vertex data here once the renderer holds its copy (large meshes that never
    // change); the bounding box is kept. A released mesh is not uploaded again.
    bool release_after_upload = false;
    std::optional<Aabb> released_bounds;  // set when the data was dropped

    bool released() const { return released_bounds.has_value(); }
    // Frees the vertex data, keeping the bounding box.
    void release_data();
    // Bounding box of the positions (a zero box at the origin for an empty mesh; the kept box
    // of a released one).
    Aabb compute_aabb() const;
    // Checks attribute counts and index ranges; the failure's text names the first fault.
    Status validate() const;
    size_t triangle_count() const { return indices.size() / 3; }
};

// Primitive shapes. Every one is centred on the origin, with outward normals and texture
// coordinates; the round ones have their axis along y.
// A flat rectangle in the x-z plane facing +y; `subdivisions` extra cuts along each side.
Mesh plane_mesh(float size_x, float size_z, uint32_t subdivisions = 0);
// A box of full edge lengths x, y, z; 24 vertices, 36 indices.
Mesh box_mesh(float size_x, float size_y, float size_z);
// Latitude-longitude sphere: `sectors` around the axis, `stacks` from pole to pole.
Mesh uv_sphere_mesh(float radius, uint32_t sectors, uint32_t stacks);
// Icosahedron with every edge cut into (s + 1) parts pushed onto the sphere:
// 10 (s + 1)^2 + 2 vertices and 20 (s + 1)^2 triangles.
Mesh icosphere_mesh(float radius, uint32_t subdivisions);
// Capsule of a cylinder of half length `half_length` between two hemispheres; `latitudes`
// counts the bands of both hemispheres together (made even), `rings` extra cylinder cuts.
Mesh capsule_mesh(float radius, float half_length, uint32_t longitudes, uint32_t latitudes,
                  uint32_t rings = 0);
// Closed cylinder of the given height; `segments` bands along the axis.
Mesh cylinder_mesh(float radius, float height, uint32_t resolution, uint32_t segments = 1);
// Closed truncated cone, `top_radius` at +height/2 and `bottom_radius` at -height/2.
Mesh truncated_cone_mesh(float top_radius, float bottom_radius, float height, uint32_t resolution,
                         uint32_t segments = 1);
// Cone with its base at -height/2 (capped) and its tip at +height/2.
Mesh cone_mesh(float radius, float height, uint32_t resolution);

}  // namespace veltrock::engine
