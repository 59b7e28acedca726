// Primitive shapes. Round shapes are lathed: rows of (radius, height) listed bottom to top,
// turned about the y axis, which gives counter-clockwise triangles seen from outside.
#include <algorithm>
#include <array>
#include <cmath>
#include <glm/geometric.hpp>
#include <map>
#include <numbers>
#include <utility>

#include "engine/mesh.h"

namespace veltrock::engine {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// One ring of a profile. The normal need not have unit length, since lathe normalises it, but it
// must not be zero.
struct Row {
    float r, y;    // ring radius and height
    float nr, ny;  // profile normal (radial, vertical)
    float v;       // texture v of the ring
};

// Appends to m, so it can be combined with other parts. Rows have to run bottom to top, or the
// triangles would face inwards; segments is a divisor and must be at least 1.
void lathe(Mesh& m, const std::vector<Row>& rows, uint32_t segments) {
    uint32_t base = static_cast<uint32_t>(m.positions.size());
    for (const Row& row : rows) {
        // The first column is repeated at the end with u = 1 instead of 0; sharing it would
        // squeeze the whole texture backwards into the last band.
        for (uint32_t j = 0; j <= segments; ++j) {
            float a = 2.0f * kPi * static_cast<float>(j) / static_cast<float>(segments);
            float s = std::sin(a), c = std::cos(a);
            // Angle 0 points along +z and a quarter turn along +x.
            m.positions.emplace_back(row.r * s, row.y, row.r * c);
            m.normals.push_back(glm::normalize(glm::vec3(row.nr * s, row.ny, row.nr * c)));
            m.uv0.emplace_back(static_cast<float>(j) / static_cast<float>(segments), row.v);
        }
    }
    // Written as i + 1 < size because size - 1 would wrap around for an empty list.
    for (uint32_t i = 0; i + 1 < rows.size(); ++i) {
        for (uint32_t k = 0; k < segments; ++k) {
            // c lies on the lower row and d directly above it. With 4 segments, base 0, i = 1 and
            // k = 2, c is 5 + 2 = 7 and d is 10 + 2 = 12, giving triangles (7, 8, 12) and (12, 8,
            // 13).
            uint32_t c = base + (segments + 1) * i + k;
            uint32_t d = base + (segments + 1) * (i + 1) + k;
            m.indices.insert(m.indices.end(), {c, c + 1, d, d, c + 1, d + 1});
        }
    }
}

// A flat disc at height y facing up (+y) or down.
void cap(Mesh& m, float radius, float y, bool up, uint32_t segments) {
    // The cap gets vertices of its own even where it meets the side, because its normals point
    // along y and the edge has to stay sharp.
    uint32_t center = static_cast<uint32_t>(m.positions.size());
    glm::vec3 n(0.0f, up ? 1.0f : -1.0f, 0.0f);
    m.positions.emplace_back(0.0f, y, 0.0f);
    m.normals.push_back(n);
    m.uv0.emplace_back(0.5f, 0.5f);
    for (uint32_t j = 0; j <= segments; ++j) {
        float a = 2.0f * kPi * static_cast<float>(j) / static_cast<float>(segments);
        float s = std::sin(a), c = std::cos(a);
        m.positions.emplace_back(radius * s, y, radius * c);
        m.normals.push_back(n);
        // Fits the disc into the texture square: the rim at +x maps to (1, 0.5) and at +z to (0.5,
        // 0).
        m.uv0.emplace_back(0.5f + 0.5f * s, 0.5f - 0.5f * c);
    }
    for (uint32_t j = 0; j < segments; ++j) {
        // Rim vertices follow the centre. The angle grows counter-clockwise seen from above, so
        // the lower cap swaps a and b to face down.
        uint32_t a = center + 1 + j, b = a + 1;
        if (up)
            m.indices.insert(m.indices.end(), {center, a, b});
        else
            m.indices.insert(m.indices.end(), {center, b, a});
    }
}

// Side of a closed frustum from bottom radius rb at -h/2 to top radius rt at +h/2.
void frustum_side(Mesh& m, float rt, float rb, float height, uint32_t resolution,
                  uint32_t segments) {
    // The side's normal is the slope (dr, dy) turned by a right angle, (dy, -dr). For rb = 1, rt =
    // 0 and height 1 it is (0.707, 0.707), outwards and up. A side of zero length falls back to a
    // horizontal normal instead of dividing by zero.
    float dr = rt - rb, dy = height;
    float len = std::sqrt(dr * dr + dy * dy);
    float nr = len > 0.0f ? dy / len : 1.0f, ny = len > 0.0f ? -dr / len : 0.0f;
    std::vector<Row> rows;
    for (uint32_t i = 0; i <= segments; ++i) {
        float t = static_cast<float>(i) / static_cast<float>(segments);
        rows.push_back({rb + dr * t, -height * 0.5f + height * t, nr, ny, 1.0f - t});
    }
    lathe(m, rows, resolution);
}

}  // namespace

Mesh plane_mesh(float size_x, float size_z, uint32_t subdivisions) {
    Mesh m;
    // One subdivision gives n = 3, hence 9 vertices and 2 * 2 cells of two triangles each.
    uint32_t n = subdivisions + 2;  // vertices per side
    for (uint32_t iz = 0; iz < n; ++iz) {
        for (uint32_t ix = 0; ix < n; ++ix) {
            float u = static_cast<float>(ix) / static_cast<float>(n - 1);
            float v = static_cast<float>(iz) / static_cast<float>(n - 1);
            m.positions.emplace_back((u - 0.5f) * size_x, 0.0f, (v - 0.5f) * size_z);
            m.normals.emplace_back(0.0f, 1.0f, 0.0f);
            m.uv0.emplace_back(u, v);
        }
    }
    for (uint32_t iz = 0; iz + 1 < n; ++iz) {
        for (uint32_t ix = 0; ix + 1 < n; ++ix) {
            uint32_t a = iz * n + ix, b = a + 1, c = a + n, d = c + 1;
            // (a, c, b) turns counter-clockwise seen from +y.
            m.indices.insert(m.indices.end(), {a, c, b, b, c, d});
        }
    }
    return m;
}

// Each face has four vertices of its own, so that normals stay flat and every face shows the full
// texture.
Mesh box_mesh(float size_x, float size_y, float size_z) {
    struct Face {
        glm::vec3 n, u, v;
    };
    // In each row the cross product of u and v is n, which lets one index order below serve all
    // six faces.
    static constexpr std::array<Face, 6> kFaces = {{
        {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
        {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}},
        {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
        {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
        {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
        {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
    }};
    static constexpr std::array<glm::vec2, 4> kCorners = {{{-1, 1}, {1, 1}, {1, -1}, {-1, -1}}};
    glm::vec3 h(size_x * 0.5f, size_y * 0.5f, size_z * 0.5f);
    Mesh m;
    for (const Face& f : kFaces) {
        uint32_t b = static_cast<uint32_t>(m.positions.size());
        // Multiplying by a signed unit axis and taking the length picks the half size along it
        // without its sign. For a 2 x 4 x 6 box the +x face gets dn = 1, du = 3 and dv = 2.
        float dn = glm::length(h * f.n), du = glm::length(h * f.u), dv = glm::length(h * f.v);
        for (glm::vec2 st : kCorners) {
            m.positions.push_back(f.n * dn + f.u * (du * st.x) + f.v * (dv * st.y));
            m.normals.push_back(f.n);
            m.uv0.emplace_back((st.x + 1.0f) * 0.5f, (1.0f - st.y) * 0.5f);
        }
        // kCorners runs clockwise from the top left, so the indices go round the other way: top
        // left, bottom left, bottom right.
        m.indices.insert(m.indices.end(), {b, b + 3, b + 2, b, b + 2, b + 1});
    }
    return m;
}

Mesh uv_sphere_mesh(float radius, uint32_t sectors, uint32_t stacks) {
    std::vector<Row> rows;
    for (uint32_t i = 0; i <= stacks; ++i) {
        // From the bottom pole (-pi/2) to the top pole (+pi/2).
        float a = -0.5f * kPi + kPi * static_cast<float>(i) / static_cast<float>(stacks);
        float c = std::cos(a), s = std::sin(a);
        // The cosine of a rounded pi/2 is not exactly 0; forcing it closes the pole to a point
        // with a vertical normal.
        if (i == 0 || i == stacks) c = 0.0f;
        rows.push_back({radius * c, radius * s, c, s, 1.0f - static_cast<float>(i) / stacks});
    }
    Mesh m;
    lathe(m, rows, sectors);
    return m;
}

// Subdivides the flat faces first and pushes all points onto the sphere at the end. Faces refer to
// points by index, since the growing vector may move its elements.
Mesh icosphere_mesh(float radius, uint32_t subdivisions) {
    const float t = (1.0f + std::sqrt(5.0f)) * 0.5f;
    const std::array<glm::vec3, 12> corners = {{{-1, t, 0},
                                                {1, t, 0},
                                                {-1, -t, 0},
                                                {1, -t, 0},
                                                {0, -1, t},
                                                {0, 1, t},
                                                {0, -1, -t},
                                                {0, 1, -t},
                                                {t, 0, -1},
                                                {t, 0, 1},
                                                {-t, 0, -1},
                                                {-t, 0, 1}}};
    static constexpr std::array<std::array<uint32_t, 3>, 20> kFaces = {{
        {0, 11, 5},  {0, 5, 1},  {0, 1, 7},  {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
        {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
        {3, 8, 9},   {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1},
    }};
    const uint32_t n = subdivisions + 1;  // parts per edge
    std::vector<glm::vec3> points(corners.begin(), corners.end());
    auto add_point = [&](glm::vec3 p) {
        points.push_back(p);
        return static_cast<uint32_t>(points.size() - 1);
    };
    // Interior points of each edge, stored from its lower to its higher corner index.
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> edges;
    // Returns the k-th point on the way from a to b. Neighbouring faces walk a shared edge in
    // opposite directions, so its points are created once and looked up by both, leaving no
    // duplicate vertices along it.
    auto edge_point = [&](uint32_t a, uint32_t b, uint32_t k) -> uint32_t {
        if (k == 0) return a;
        if (k == n) return b;
        uint32_t lo = std::min(a, b), hi = std::max(a, b);
        auto [it, fresh] = edges.try_emplace({lo, hi});
        if (fresh) {
            for (uint32_t q = 1; q < n; ++q)
                it->second.push_back(add_point(glm::mix(
                    points[lo], points[hi], static_cast<float>(q) / static_cast<float>(n))));
        }
        // Counts from the lower corner. With n = 4, a = 7, b = 2 and k = 1 this is 3, the point
        // three quarters of the way from 2 to 7.
        uint32_t from_lo = a == lo ? k : n - k;
        return it->second[from_lo - 1];
    };

    Mesh m;
    for (const auto& f : kFaces) {
        const uint32_t A = f[0], B = f[1], C = f[2];
        // Grid point (i, j) = A + (B - A) i / n + (C - A) j / n, for i + j <= n.
        std::map<std::pair<uint32_t, uint32_t>, uint32_t> grid;
        for (uint32_t i = 0; i <= n; ++i) {
            for (uint32_t j = 0; i + j <= n; ++j) {
                uint32_t idx;
                // Border points come from the shared edges, corners included: (n, 0) yields B and
                // (0, n) yields C. Only points strictly inside belong to this face alone, and they
                // first appear at n = 3.
                if (j == 0)
                    idx = edge_point(A, B, i);
                else if (i == 0)
                    idx = edge_point(A, C, j);
                else if (i + j == n)
                    idx = edge_point(B, C, j);
                else
                    idx = add_point(points[A] +
                                    (points[B] - points[A]) * (static_cast<float>(i) / n) +
                                    (points[C] - points[A]) * (static_cast<float>(j) / n));
                grid[{i, j}] = idx;
            }
        }
        for (uint32_t i = 0; i < n; ++i) {
            for (uint32_t j = 0; i + j < n; ++j) {
                m.indices.insert(m.indices.end(),
                                 {grid[{i, j}], grid[{i + 1, j}], grid[{i, j + 1}]});
                // The inverted triangle between two upright ones is missing in the last cell of
                // each row. For n = 2 that makes 3 upright and 1 inverted, n * n in total.
                if (i + j + 1 < n)
                    m.indices.insert(m.indices.end(),
                                     {grid[{i + 1, j}], grid[{i + 1, j + 1}], grid[{i, j + 1}]});
            }
        }
    }
    // Vertices keep the order of points, so the indices gathered above stay valid. The clamp
    // guards asin against a y that rounding has pushed just past 1.
    for (const glm::vec3& p : points) {
        glm::vec3 u = glm::normalize(p);
        m.positions.push_back(u * radius);
        m.normals.push_back(u);
        m.uv0.emplace_back(0.5f + std::atan2(u.z, u.x) / (2.0f * kPi),
                           0.5f - std::asin(std::clamp(u.y, -1.0f, 1.0f)) / kPi);
    }
    return m;
}

Mesh capsule_mesh(float radius, float half_length, uint32_t longitudes, uint32_t latitudes,
                  uint32_t rings) {
    // An odd count is rounded down, so 7 latitudes give 3 bands per hemisphere; at least one band
    // each remains.
    uint32_t half = std::max<uint32_t>(latitudes / 2, 1);
    float total = 2.0f * half_length + 2.0f * radius;
    auto v_of = [&](float y) {
        // v falls linearly with height over the whole capsule: with radius 1 and half length 1, y
        // = 1 gives 1 - 3 / 4 = 0.25.
        return total > 0.0f ? 1.0f - (y + half_length + radius) / total : 0.0f;
    };
    std::vector<Row> rows;
    for (uint32_t k = 0; k <= half; ++k) {  // lower hemisphere, pole to equator
        float a = -0.5f * kPi + 0.5f * kPi * static_cast<float>(k) / static_cast<float>(half);
        float c = k == 0 ? 0.0f : std::cos(a), s = std::sin(a);
        float y = -half_length + radius * s;
        rows.push_back({radius * c, y, c, s, v_of(y)});
    }
    // Only cuts strictly between the two equators, hence rings + 1 in the divisor; one ring lies
    // at y = 0. With none, lathe joins the equators directly and that band is the cylinder.
    for (uint32_t k = 1; k <= rings; ++k) {
        float y = -half_length + 2.0f * half_length * static_cast<float>(k) / (rings + 1);
        rows.push_back({radius, y, 1.0f, 0.0f, v_of(y)});
    }
    for (uint32_t k = 0; k <= half; ++k) {  // upper hemisphere, equator to pole
        float a = 0.5f * kPi * static_cast<float>(k) / static_cast<float>(half);
        float c = k == half ? 0.0f : std::cos(a), s = std::sin(a);
        float y = half_length + radius * s;
        rows.push_back({radius * c, y, c, s, v_of(y)});
    }
    Mesh m;
    lathe(m, rows, longitudes);
    return m;
}

Mesh cylinder_mesh(float radius, float height, uint32_t resolution, uint32_t segments) {
    return truncated_cone_mesh(radius, radius, height, resolution, segments);
}

Mesh truncated_cone_mesh(float top_radius, float bottom_radius, float height, uint32_t resolution,
                         uint32_t segments) {
    Mesh m;
    // frustum_side divides by the band count, so 0 is raised to 1.
    frustum_side(m, top_radius, bottom_radius, height, resolution, std::max<uint32_t>(segments, 1));
    // An end of radius 0 is a tip and gets no cap.
    if (top_radius > 0.0f) cap(m, top_radius, height * 0.5f, true, resolution);
    if (bottom_radius > 0.0f) cap(m, bottom_radius, -height * 0.5f, false, resolution);
    return m;
}

// The tip is a row of coincident vertices, each with the slanted normal of its own direction.
Mesh cone_mesh(float radius, float height, uint32_t resolution) {
    return truncated_cone_mesh(0.0f, radius, height, resolution, 1);
}

}  // namespace veltrock::engine
