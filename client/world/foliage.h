// Foliage of the mountain view: the builders of single items (grass blades, frond tufts, flower
// heads, leafy clumps, pebbles) and the sampling of the terrain's per-vertex grids. Pure and
// thread-safe: they read only their arguments and the shared clump template.
#pragma once

#include <glm/vec3.hpp>
#include <span>

#include "client/world/mesh_builders.h"
#include "client/world/mountain_view.h"
#include "sim/mountain.h"
#include "sim/terrain.h"

namespace veltrock::mountain_view {

// The builders append world-space positions, normals and linear RGBA colours (alpha 1), never
// texture coordinates; indices count from the record's vertex count before the call. Colours
// passed in are linear RGB. Those taking `rng` draw from it in a fixed order, so what follows in
// the same cell depends on them.

// 7 vertices and 5 triangles from the foot up to a single tip; `angle` in radians turns the
// blade's face, `lean` bends the tip away (in yards per yard of height).
void add_grass_blade(mesh_builders::MeshParts& target, glm::vec3 foot, float angle, float height,
                     float width, float lean, glm::vec3 base_color, glm::vec3 tip_color);
// 8 to 11 arching fronds of 12 vertices and 10 triangles each, tinted toward the ground colour.
void add_frond_tuft(mesh_builders::MeshParts& target, sim::Mulberry32& rng, glm::vec3 foot,
                    glm::vec3 ground_color);
// A five-petal fan of 6 vertices around the stem top; one draw.
void add_flower_head(mesh_builders::MeshParts& target, sim::Mulberry32& rng, glm::vec3 top,
                     glm::vec3 color);
// 6 to 9 wobbly lumps of 42 vertices and 80 triangles each, sometimes with 14 blossom pebbles.
void add_plant_clump(mesh_builders::MeshParts& target, sim::Mulberry32& rng, glm::vec3 foot,
                     float scale);
// A flat-shaded eight-faced pebble: 24 vertices, faces pointing away from `centre`; 27 draws.
void add_pebble(mesh_builders::MeshParts& target, sim::Mulberry32& rng, glm::vec3 centre,
                float size, glm::vec3 color);

// The ground under a point: linear colour, rock and snow marks, tree shade (0 to 1 each).
struct GroundSample {
    glm::vec3 color{0.0f};
    float rock = 0.0f;
    float snow = 0.0f;
    float shade = 0.0f;
};

// The bilinear blend of the per-vertex grids at (x, z), clamped to the terrain's edge. Every
// grid holds (cells + 1)^2 values laid out like the terrain's heights.
GroundSample sample_grid(std::span<const glm::vec3> ground_colors,
                         std::span<const float> rock_marks, std::span<const float> snow_marks,
                         std::span<const float> tree_shade, const sim::Terrain& terrain, float x,
                         float z);

}  // namespace veltrock::mountain_view
