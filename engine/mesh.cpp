/*
 * Bounding boxes, data release and consistency checks for Mesh. Once release_data has stored the
 * box, compute_aabb answers from that copy instead of the freed positions.
 */
#include "engine/mesh.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace veltrock::engine {

Aabb Aabb::transformed(const glm::mat4& m) const {
    glm::vec3 c = glm::vec3(m * glm::vec4(center, 1.0f));
    glm::vec3 e(0.0f);
    // Absolute matrix entries give the farthest reach along each axis: half extents of 1 turned 45
    // degrees about y reach 0.707 + 0.707 = 1.414 in x.
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) e[row] += std::abs(m[col][row]) * half_extents[col];
    return {c, e};
}

void Mesh::release_data() {
    if (released()) return;
    // Has to run before the positions go, or the kept box would be the zero box.
    const Aabb bounds = compute_aabb();
    // Swapping with empty vectors gives the memory back; clear() would keep it.
    std::vector<glm::vec3>().swap(positions);
    std::vector<glm::vec3>().swap(normals);
    std::vector<glm::vec2>().swap(uv0);
    std::vector<glm::vec4>().swap(colors);
    std::vector<uint32_t>().swap(indices);
    released_bounds = bounds;
}

Aabb Mesh::compute_aabb() const {
    if (released_bounds) return *released_bounds;
    if (positions.empty()) return {};
    // Starting inverted lets the first point set both corners.
    glm::vec3 lo(std::numeric_limits<float>::max());
    glm::vec3 hi(std::numeric_limits<float>::lowest());
    for (const glm::vec3& p : positions) {
        lo = glm::min(lo, p);
        hi = glm::max(hi, p);
    }
    return Aabb::from_min_max(lo, hi);
}

Status Mesh::validate() const {
    size_t n = positions.size();
    // Normals are required, while texture coordinates and colours may be absent altogether.
    if (normals.size() != n) return failure("normals do not match positions");
    if (!uv0.empty() && uv0.size() != n)
        return failure("texture coordinates do not match positions");
    if (!colors.empty() && colors.size() != n) return failure("colours do not match positions");
    if (indices.size() % 3 != 0) return failure("index count is not a multiple of 3");
    for (uint32_t i : indices)
        if (i >= n) return failure("index " + std::to_string(i) + " out of range");
    return {};
}

}  // namespace veltrock::engine
