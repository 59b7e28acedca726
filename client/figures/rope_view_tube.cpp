// Curves and tubes: pure builders shared by the rope view and the figures' rope strands.
#include <algorithm>
#include <array>
#include <cmath>
#include <glm/geometric.hpp>

#include "client/figures/rope_view.h"

namespace veltrock::rope_view {

namespace {

constexpr float kTwoPi = 6.2831855f;
// Vertex 6 lies where vertex 0 does but has v = 1 instead of 0. With six vertices the last side
// would run the texture backwards from 5/6 to 0.
constexpr std::uint32_t kRingVertices = 7;  // six sides and the texture seam
constexpr float kUPerUnit = 6.0f;
// 1 - 2 x 2^-23: closer than this to (anti)parallel, the turn is the identity or a half turn.
constexpr float kParallelDot = 0.99999976f;

// The four weights sum to 1. At t = 0 they are (0, 1, 0, 0) and at t = 1 (0, 0, 1, 0), so the
// curve passes through p1 and p2. At t = 0.5 they are (-0.0625, 0.5625, 0.5625, -0.0625).
glm::vec3 catmull_rom(const glm::vec3& p0, const glm::vec3& p1, const glm::vec3& p2,
                      const glm::vec3& p3, float t) {
    const float t2 = t * t;
    const float t3 = t2 * t;
    const float w0 = t2 - 0.5f * t3 - 0.5f * t;
    const float w1 = 1.0f - 2.5f * t2 + 1.5f * t3;
    const float w2 = 0.5f * t + 2.0f * t2 - 1.5f * t3;
    const float w3 = 0.5f * t3 - 0.5f * t2;
    return p0 * w0 + p1 * w1 + p2 * w2 + p3 * w3;
}

// Takes 1 / length. Zero length gives infinity, infinite length gives 0 and NaN fails the
// comparison, so callers fall back in all three cases.
bool usable_inverse(float inverse) {
    return inverse > 0.0f && std::isfinite(inverse);
}

// The central-difference tangent of point i, (0, 1, 0) where the neighbours coincide.
glm::vec3 tangent_at(const std::vector<glm::vec3>& p, std::size_t i) {
    // The ends clamp to themselves, giving a one-sided difference. A single point yields zero and
    // so the fallback. `p` must not be empty, or size() - 1 wraps.
    const glm::vec3 d = p[std::min(i + 1, p.size() - 1)] - p[i == 0 ? 0 : i - 1];
    const float length = glm::length(d);
    if (!usable_inverse(1.0f / length)) return {0.0f, 1.0f, 0.0f};
    return d / length;
}

// `reference` without its part along `t`, or Duff et al.'s orthonormal vector when nothing is left.
glm::vec3 normal_from(glm::vec3 reference, glm::vec3 t) {
    const glm::vec3 m = reference - t * glm::dot(reference, t);
    const float length = glm::length(m);
    if (usable_inverse(1.0f / length)) return m / length;
    // Taking the sign of t.z keeps |sign + t.z| at 1 or more, so the division cannot blow up. For
    // t = (0, 1, 0) the result is (0, 0, -1).
    const float sign = std::signbit(t.z) ? -1.0f : 1.0f;
    const float a = -1.0f / (sign + t.z);
    return {t.x * t.y * a, sign + t.y * t.y * a, -t.y};
}

// The seven ring angles' v, cosine and sine, worked out once (every ring uses the same).
struct RingAngles {
    std::array<float, kRingVertices> f, cos, sin;
    RingAngles() {
        for (std::uint32_t j = 0; j < kRingVertices; ++j) {
            f[j] = static_cast<float>(j) / 6.0f;
            cos[j] = std::cos(f[j] * kTwoPi);
            sin[j] = std::sin(f[j] * kTwoPi);
        }
    }
};

void append_ring(engine::Mesh& mesh, glm::vec3 centre, glm::vec3 n, glm::vec3 b, float radius,
                 float arc) {
    static const RingAngles angles;
    for (std::uint32_t j = 0; j < kRingVertices; ++j) {
        // n and b are perpendicular unit vectors, so e has length 1 and serves as both offset
        // direction and normal.
        const glm::vec3 e = n * angles.cos[j] + b * angles.sin[j];
        mesh.positions.push_back(centre + e * radius);
        mesh.normals.push_back(e);
        mesh.uv0.emplace_back(kUPerUnit * arc, angles.f[j]);
    }
}

// Needs ring >= 1 with both rings already appended, since m reaches back seven vertices. Ring 1,
// side 0 gives (0, 1, 7) and (1, 8, 7), counter-clockwise seen from outside.
void join_rings(engine::Mesh& mesh, std::uint32_t ring) {
    for (std::uint32_t j = 0; j < 6; ++j) {
        const std::uint32_t l = kRingVertices * ring + j;
        const std::uint32_t m = l - kRingVertices;
        mesh.indices.insert(mesh.indices.end(), {m, m + 1, l, m + 1, l + 1, l});
    }
}

}  // namespace

std::vector<glm::vec3> catmull_rom_points(const std::vector<glm::vec3>& p,
                                          std::uint32_t subdivisions) {
    const std::size_t c = p.size();
    if (c < 3) return p;
    std::vector<glm::vec3> out;
    out.reserve(static_cast<std::size_t>(subdivisions) * (c - 1) + 1);
    for (std::size_t j = 0; j + 1 < c; ++j) {
        const glm::vec3& p0 = p[j == 0 ? 0 : j - 1];
        const glm::vec3& p3 = p[std::min(j + 2, c - 1)];
        // t stops short of 1 because the next span's t = 0 supplies that point; the final point is
        // pushed after the loop. Three points with 4 subdivisions give 2 x 4 + 1 = 9.
        for (std::uint32_t k = 0; k < subdivisions; ++k) {
            const float t = static_cast<float>(k) / static_cast<float>(subdivisions);
            out.push_back(catmull_rom(p0, p[j], p[j + 1], p3, t));
        }
    }
    out.push_back(p[c - 1]);
    return out;
}

// Carries one normal along the curve and projects it onto each new tangent's plane, so
// neighbouring rings barely twist against each other. One point gives a ring without triangles,
// and the ends stay open.
engine::Mesh tube_mesh(const std::vector<glm::vec3>& p, float radius) {
    engine::Mesh mesh;
    const std::size_t count = p.size();
    mesh.positions.reserve(kRingVertices * count);
    mesh.normals.reserve(kRingVertices * count);
    mesh.uv0.reserve(kRingVertices * count);
    // Six sides of two triangles make 36 indices per span. The test for count < 2 keeps count - 1
    // from wrapping on an empty curve.
    mesh.indices.reserve(count < 2 ? 0 : 36 * (count - 1));
    glm::vec3 carried{0.0f, 1.0f, 0.0f};
    float arc = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        const glm::vec3 t = tangent_at(p, i);
        // A nearly vertical start leaves little of +y after the projection, so the first normal is
        // taken from +x instead.
        const bool upright_start = i == 0 && std::fabs(t.y) > 0.9f;
        const glm::vec3 n = normal_from(upright_start ? glm::vec3(1, 0, 0) : carried, t);
        carried = n;
        if (i > 0) arc += glm::length(p[i] - p[i - 1]);
        append_ring(mesh, p[i], n, glm::cross(t, n), radius, arc);
        if (i > 0) join_rings(mesh, static_cast<std::uint32_t>(i));
    }
    return mesh;
}

// The shortest rotation from -y onto the unit vector `d`, as (1 + dot, cross) normalised. d = (1,
// 0, 0) gives a quarter turn about +z. Near d = +y both parts vanish, hence the fixed half turn
// about z.
glm::quat hook_rotation(glm::vec3 d) {
    const float c = -d.y;
    if (c > kParallelDot) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    if (c < -kParallelDot) return glm::quat(-4.371139e-8f, 0.0f, 0.0f, 1.0f);
    return glm::normalize(glm::quat(1.0f + c, -d.z, 0.0f, d.x));
}

// As hook_rotation, but from +y onto `axis`, so the cross product's signs are reversed. axis = (1,
// 0, 0) gives a quarter turn about -z.
glm::quat ring_rotation(glm::vec3 axis) {
    const float c = axis.y;
    if (c > kParallelDot) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    if (c < -kParallelDot) return glm::quat(-4.371139e-8f, 0.0f, 0.0f, 1.0f);
    return glm::normalize(glm::quat(1.0f + c, axis.z, 0.0f, -axis.x));
}

}  // namespace veltrock::rope_view
