// The tree and rock builders of the mountain view: faceted rocks cut from an icosphere, bark
// tubes along limb polylines, and bent leaf cards. They append world-space parts; the callers
// decide where and turn the parts into meshes.
#include <algorithm>
#include <cmath>
#include <glm/geometric.hpp>
#include <limits>
#include <numbers>

#include "client/world/mountain_view.h"
#include "client/world/mountain_view_shading.h"
#include "engine/check.h"
#include "engine/color.h"

namespace veltrock::mountain_view {

namespace {

// Appends triangles for rocks, limbs and leaves to vertex lists that the caller owns. A rock
// starts as sphere vertices that add_rock pulls in to random cutting planes, ripples with noise
// and writes out as flat faces; a limb is a ring of vertices swept along a polyline; a leaf is a
// single bent card. The builders read the current vertex count before they append and offset their
// indices by it, so one target can take many shapes. Random numbers are drawn in a fixed order, so
// the same generator state gives the same shape. The last function files circles into a sparse
// grid of cells.
const std::array<glm::vec3, 7> kLeafGreens{
    hex_color(0x7FBF4D), hex_color(0x6AAC3F), hex_color(0x8DC95A), hex_color(0x5F9E3A),
    hex_color(0x9CCF62), hex_color(0x74B447), hex_color(0x86C24F)};
const std::array<glm::vec3, 3> kLeafAutumn{hex_color(0xD6B84A), hex_color(0xC9A23C),
                                           hex_color(0xD9893E)};
const glm::vec3 kMoss = hex_color(0xA9C25A);

// Some unit vector perpendicular to the unit vector t.
glm::vec3 any_perpendicular(glm::vec3 t) {
    // Taking the sign of t.z keeps sigma + t.z at least 1 in size. For t = (0, 0, -1) the sum is
    // -2, a is 0.5 and the result is (0, -1, 0); a fixed sigma of 1 would divide by zero there.
    const float sigma = t.z >= 0.0f ? 1.0f : -1.0f;
    const float a = -1.0f / (sigma + t.z);
    return {t.x * t.y * a, sigma + t.y * t.y * a, -t.y};
}

void append_offset_indices(std::vector<std::uint32_t>& out, std::uint32_t base,
                           std::initializer_list<std::uint32_t> local) {
    for (const std::uint32_t i : local) out.push_back(base + i);
}

}  // namespace

RockTemplate rock_template(std::uint32_t subdivisions) {
    engine::Mesh sphere = engine::icosphere_mesh(1.0f, subdivisions);
    return {std::move(sphere.positions), std::move(sphere.indices)};
}

std::array<RockPlane, 7> rock_planes(sim::Mulberry32& rng) {
    std::array<RockPlane, 7> planes{};
    for (RockPlane& plane : planes) {
        const float x = 2.0f * rng.next() - 1.0f;
        // With draws in 0..1, y runs from -0.6 to 1.0 while x and z run from -1 to 1, so more cuts
        // face up than down.
        const float y = 1.6f * rng.next() - 0.6f;
        const float z = 2.0f * rng.next() - 1.0f;
        plane.direction = normalize_or({x, y, z}, {0.0f, 1.0f, 0.0f});
        // Between 0.82 and 0.97, so each plane slices into the unit sphere.
        plane.distance = 0.82f + 0.15f * rng.next();
    }
    return planes;
}

// Finds the factor at which the ray from the centre through v meets the nearest plane, capped at
// 1.12. For v = (0, 1, 0) and a plane facing straight up at 0.9 the factor is 0.9; where no plane
// cuts, v moves out to 1.12.
float rock_scale(glm::vec3 v, std::span<const RockPlane> planes) {
    float g = 1.12f;
    for (const RockPlane& plane : planes) {
        const float along = glm::dot(plane.direction, v);
        // Planes behind v or nearly edge-on are skipped, which keeps the divisor positive. No cut
        // from rock_planes is lost: at 0.05 the quotient is at least 0.82 / 0.05 = 16.4, far above
        // the cap.
        if (along > 0.05f) g = std::min(g, plane.distance / along);
    }
    return g;
}

namespace {

// Gives the triangle three vertices of its own, so one normal holds across the face and its edges
// stay sharp. The alpha of colour is not written as vertex alpha; it goes into the uv.
void add_rock_face(mesh_builders::MeshParts& target, mesh_builders::MeshParts* outline,
                   glm::vec3 centre, const std::array<glm::vec3, 3>& p, float size,
                   glm::vec4 colour) {
    const glm::vec3 normal = normalize_or(glm::cross(p[1] - p[0], p[2] - p[0]), {0, 1, 0});
    // 0 up to a normal.y of 0.6, one half at 0.75 and 1 from 0.9 on. The uv pair below carries
    // this upward weight: a steep face stores (1, 0), a flat top (0.55, colour.a).
    const float top = smoothstep01((normal.y - 0.6f) / 0.3f);
    const auto base = static_cast<std::uint32_t>(target.positions.size());
    for (const glm::vec3& offset : p) {
        target.positions.push_back(centre + offset);
        target.normals.push_back(normal);
        target.colors.emplace_back(colour.r, colour.g, colour.b, 1.0f);
        target.uvs.emplace_back(1.0f - 0.45f * top, colour.a * top);
    }
    append_offset_indices(target.indices, base, {0, 1, 2});
    if (!outline) return;
    const auto shell_base = static_cast<std::uint32_t>(outline->positions.size());
    for (const glm::vec3& offset : p) {
        // Pushes out from the rock's centre, not along the face normal. Faces that share a corner
        // then move it to the same place, and the outline has no cracks although its vertices are
        // not shared.
        const glm::vec3 out = normalize_or(offset, {0, 1, 0});
        outline->positions.push_back(centre + offset + out * (0.025f * size + 0.04f));
        outline->normals.push_back(out);
    }
    append_offset_indices(outline->indices, shell_base, {0, 1, 2});
}

}  // namespace

void add_rock(mesh_builders::MeshParts& target, mesh_builders::MeshParts* outline,
              std::span<const glm::vec3> positions, std::span<const std::uint32_t> indices,
              const sim::Noise& noise, std::uint32_t seed, glm::vec3 centre, float size,
              glm::vec4 colour) {
    sim::Mulberry32 rng{seed};
    const std::array<RockPlane, 7> planes = rock_planes(rng);
    // These draws follow the planes' draws on the same generator. o moves the noise window so
    // rocks differ in their ripple; k flattens the height to between 0.75 and 1 of the width.
    const float o = 100.0f * rng.next();
    const float k = 0.75f + 0.25f * rng.next();
    // Displaced once per shared vertex, before the faces are split, so neighbouring faces still
    // meet.
    std::vector<glm::vec3> offsets(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const glm::vec3 v = positions[i];
        float g = rock_scale(v, planes);
        // Sampled at the undisplaced vertex, so the ripple pattern does not depend on size.
        g *= 1.0f + 0.05f * noise.sample(2.2f * v.x + o, 1.7f * v.z + 2.2f * v.y - o);
        offsets[i] = {v.x * g * size, v.y * g * size * k, v.z * g * size};
    }
    for (std::size_t t = 0; t + 2 < indices.size(); t += 3)
        add_rock_face(target, outline, centre,
                      {offsets[indices[t]], offsets[indices[t + 1]], offsets[indices[t + 2]]}, size,
                      colour);
}

namespace {

// The two axes of a ring's plane. Both are unit length and perpendicular to the tangent.
struct LimbFrame {
    glm::vec3 normal;
    glm::vec3 binormal;
};

// Carries the normal of one point to the next and flattens it against the new tangent. The rings
// turn no more than the bend requires, so the tube does not twist between points.
std::vector<LimbFrame> limb_frames(std::span<const glm::vec3> points) {
    const std::size_t n = points.size();
    std::vector<LimbFrame> frames(n);
    glm::vec3 reference{0.0f};
    for (std::size_t i = 0; i < n; ++i) {
        // Runs from the previous point to the next; the ends use their one neighbour.
        const glm::vec3 tangent = normalize_or(
            points[std::min(i + 1, n - 1)] - points[i == 0 ? 0 : i - 1], {0.0f, 1.0f, 0.0f});
        // A nearly vertical start takes x as its reference, because y would leave almost nothing
        // after the projection.
        if (i == 0)
            reference = std::abs(tangent.y) > 0.9f ? glm::vec3(1, 0, 0) : glm::vec3(0, 1, 0);
        const glm::vec3 normal = normalize_or(reference - tangent * glm::dot(reference, tangent),
                                              any_perpendicular(tangent));
        frames[i] = {normal, glm::cross(tangent, normal)};
        reference = normal;
    }
    return frames;
}

glm::vec4 limb_colour(glm::vec3 position, glm::vec3 dir, float brightness, float moss,
                      const sim::Noise& noise) {
    const glm::vec3 c(brightness);
    const float nv =
        0.5f + 0.7f * noise.sample(0.4f * position.x + 0.2f * position.y, 0.4f * position.z);
    // Moss grows on the upper side: none up to a dir.y of 0.3, full weight from 0.85. A moss of 0
    // leaves plain grey at the given brightness.
    const float m = std::clamp(
        smoothstep01((dir.y - 0.3f) / 0.55f) * std::clamp(nv, 0.0f, 1.0f) * moss, 0.0f, 1.0f);
    return {c + m * (kMoss - c), 1.0f};
}

// A ring holds sides + 1 vertices, which is the stride between rings. With first = 0 and four
// sides, the first quad becomes (0, 1, 5) and (1, 6, 5).
void add_tube_indices(std::vector<std::uint32_t>& out, std::uint32_t first, std::size_t points,
                      std::uint32_t sides) {
    for (std::uint32_t i = 1; i < points; ++i) {
        const std::uint32_t p = first + (i - 1) * (sides + 1), c = first + i * (sides + 1);
        for (std::uint32_t j = 0; j < sides; ++j) {
            out.insert(out.end(), {p + j, p + j + 1, c + j});
            out.insert(out.end(), {p + j + 1, c + j + 1, c + j});
        }
    }
}

}  // namespace

void add_tree_limb(TreeParts& tree, std::span<const glm::vec3> points, std::span<const float> radii,
                   std::uint32_t sides, float brightness, float moss, const sim::Noise& noise,
                   bool shell) {
    if (radii.size() < points.size())
        engine::broken_invariant("a tree limb with fewer radii than points");
    // Repeats the size test so that a short radii list adds nothing even if the report returns.
    if (points.size() < 2 || radii.size() < points.size() || sides == 0) return;
    const std::vector<LimbFrame> frames = limb_frames(points);
    const auto body_first = static_cast<std::uint32_t>(tree.body.positions.size());
    const auto shell_first = static_cast<std::uint32_t>(tree.shell.positions.size());
    // The ring's angles are the same at every point.
    std::vector<glm::vec2> around(sides + 1);
    // The closing vertex repeats the position of the first but needs its own u at the seam.
    for (std::uint32_t j = 0; j <= sides; ++j) {
        const float theta =
            2.0f * std::numbers::pi_v<float> * static_cast<float>(j) / static_cast<float>(sides);
        around[j] = {std::cos(theta), std::sin(theta)};
    }
    float s = 0.0f;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Distance travelled so far, so the bark's v follows length and not the spacing of the
        // points.
        if (i > 0) s += glm::length(points[i] - points[i - 1]);
        const float r = radii[i];
        // A whole number of repeats round the ring, so a tiling texture meets itself at the seam.
        // A radius of 2 gives round(2.4) = 2.
        const float q = std::max(1.0f, std::round(std::max(r, 0.3f) * 1.2f));
        for (std::uint32_t j = 0; j <= sides; ++j) {
            const glm::vec3 dir = frames[i].normal * around[j].x + frames[i].binormal * around[j].y;
            const glm::vec3 position = points[i] + r * dir;
            tree.body.positions.push_back(position);
            tree.body.normals.push_back(dir);
            tree.body.uvs.emplace_back(q * static_cast<float>(j) / static_cast<float>(sides),
                                       s / 3.0f);
            tree.body.colors.push_back(limb_colour(position, dir, brightness, moss, noise));
            if (!shell) continue;
            // A radius of 1 gets a shell at 1.075. The constant part keeps the shell off the body
            // even at a tip of radius 0.
            tree.shell.positions.push_back(points[i] + (1.04f * r + 0.035f) * dir);
            tree.shell.normals.push_back(dir);
        }
    }
    add_tube_indices(tree.body.indices, body_first, points.size(), sides);
    if (shell) add_tube_indices(tree.shell.indices, shell_first, points.size(), sides);
}

// Builds the card along the direction of yaw and pitch, rolls it up to 0.35 radians about that
// direction and bends the tip back. It takes four draws whichever colour is chosen, so a caller's
// later draws do not shift.
void add_leaf_card(TreeParts& tree, sim::Mulberry32& rng, glm::vec3 base, float yaw, float pitch,
                   float size) {
    const glm::vec3 d{std::cos(yaw) * std::cos(pitch), std::sin(pitch),
                      std::sin(yaw) * std::cos(pitch)};
    const glm::vec3 side = normalize_or(glm::cross(d, glm::vec3(0, 1, 0)), {1, 0, 0});
    const glm::vec3 up = normalize_or(glm::cross(side, d), {0, 1, 0});
    const float a = 0.7f * rng.next() - 0.35f;
    const glm::vec3 rolled = normalize_or(up * std::sin(a) + side * std::cos(a), side);
    const glm::vec3 n = normalize_or(glm::cross(rolled, d), up);
    const float length = (0.85f + 0.4f * rng.next()) * size;
    const float w = 0.58f + 0.1f * rng.next();
    const bool autumn = rng.next() < 0.04f;
    const float pick = rng.next();
    const glm::vec3 colour =
        autumn ? kLeafAutumn[std::min(static_cast<std::size_t>(std::floor(3.0f * pick)),
                                      std::size_t{2})]
               : kLeafGreens[std::min(static_cast<std::size_t>(std::floor(7.0f * pick)),
                                      std::size_t{6})];
    const auto first = static_cast<std::uint32_t>(tree.leaves.positions.size());
    constexpr float kCorners[4][2] = {{-0.5f, 0.0f}, {0.5f, 0.0f}, {-0.5f, 1.0f}, {0.5f, 1.0f}};
    for (const auto& [p, q] : kCorners) {
        // The bend grows with q squared: the base edge stays in place and the tip edge drops by
        // 0.12 of the length.
        tree.leaves.positions.push_back(base + rolled * (w * length * p) + d * (length * q) -
                                        n * (0.12f * length * q * q));
        tree.leaves.normals.push_back(n);
        tree.leaves.colors.emplace_back(colour * (0.82f + 0.18f * q), 1.0f);
        // The tip gets v = 0, matching leaf_canvas, which paints the tip in its first row.
        tree.leaves.uvs.emplace_back(p + 0.5f, 1.0f - q);
    }
    append_offset_indices(tree.leaves.indices, first, {0, 1, 3, 0, 3, 2});
}

namespace {

// floor(v), saturated to i32; not-a-number gives 0.
std::int32_t floor_to_i32(float v) {
    if (std::isnan(v)) return 0;
    const float f = std::floor(v);
    // The bounds are tested as floats before the cast, since casting a value outside the range is
    // undefined. The upper test uses 2147483648 because a float cannot hold 2147483647.
    if (f <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(f);
}

}  // namespace

// Files the circle under the cells its bounding square touches. A square from 1.9 to 2.1 cells in
// x lands in columns 1 and 2.
void add_to_cell_grid(ObstacleGrid& grid, float x, float z, float radius) {
    // A negative radius gives an inverted square and adds nothing.
    if (x - radius > x + radius || z - radius > z + radius) return;
    // The counters are 64-bit so that stepping past a saturated upper bound cannot overflow.
    const std::int64_t x0 = floor_to_i32((x - radius) / kObstacleCell);
    const std::int64_t x1 = floor_to_i32((x + radius) / kObstacleCell);
    const std::int64_t z0 = floor_to_i32((z - radius) / kObstacleCell);
    const std::int64_t z1 = floor_to_i32((z + radius) / kObstacleCell);
    for (std::int64_t iz = z0; iz <= z1; ++iz)
        for (std::int64_t ix = x0; ix <= x1; ++ix)
            grid[CellKey{static_cast<std::int32_t>(ix), static_cast<std::int32_t>(iz)}].push_back(
                {x, z, radius});
}

}  // namespace veltrock::mountain_view
