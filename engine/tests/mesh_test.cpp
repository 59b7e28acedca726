// Primitive meshes: counts, extents, outward normals and outward winding.
#include "engine/mesh.h"

#include <gtest/gtest.h>

#include <functional>
#include <glm/ext/matrix_transform.hpp>
#include <glm/geometric.hpp>

namespace veltrock::engine {
namespace {

// Builds each primitive mesh and checks its geometry, then covers validation, bounding boxes and
// releasing the vertex data. Each `PrimitiveCase` pairs a generator with the half extents its box
// should have, and one parameterised test runs over them all, so a new shape needs only a new
// entry in the list. The tests after it pin down exact counts and vertex positions for single
// shapes, and how `validate` and `Aabb` behave on meshes altered by hand.
struct PrimitiveCase {
    const char* name;
    std::function<Mesh()> make;
    glm::vec3 half_extents;
    // How far each half extent may be off. Shapes whose vertices don't fall exactly on the axes,
    // such as the icosphere, need more room.
    float tolerance = 1e-3f;
};

class Primitives : public ::testing::TestWithParam<PrimitiveCase> {};

TEST_P(Primitives, ValidWithExtentsAndOutwardFaces) {
    const PrimitiveCase& c = GetParam();
    Mesh m = c.make();
    const Status valid = m.validate();
    // Stops the test here on a bad mesh, since the loops below use the indices and normals without
    // checking their range.
    ASSERT_TRUE(valid) << valid.error();
    EXPECT_EQ(m.uv0.size(), m.positions.size());
    Aabb box = m.compute_aabb();
    EXPECT_NEAR(glm::length(box.center), 0.0f, 1e-4f);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(box.half_extents[k], c.half_extents[k], c.tolerance);
    for (const glm::vec3& n : m.normals) EXPECT_NEAR(glm::length(n), 1.0f, 1e-4f);
    // Every (non-degenerate) triangle turns counter-clockwise seen from outside: its face
    // normal agrees with its vertex normals.
    int checked = 0;
    // Takes three indices at a time, which relies on `validate` having refused a count that isn't
    // a multiple of three.
    for (size_t t = 0; t < m.indices.size(); t += 3) {
        glm::vec3 a = m.positions[m.indices[t]], b = m.positions[m.indices[t + 1]],
                  d = m.positions[m.indices[t + 2]];
        glm::vec3 face = glm::cross(b - a, d - a);
        // The cross product's length is twice the triangle's area. Where vertices coincide, as at
        // the poles of a sphere, it is about zero and has no usable direction.
        if (glm::length(face) < 1e-7f) continue;
        // The sum isn't normalised, because only the sign of the dot product matters.
        glm::vec3 n =
            m.normals[m.indices[t]] + m.normals[m.indices[t + 1]] + m.normals[m.indices[t + 2]];
        EXPECT_GT(glm::dot(face, n), 0.0f) << c.name << " triangle " << t / 3;
        ++checked;
    }
    // Without this, a mesh made only of degenerate triangles would pass, as each one is skipped.
    EXPECT_GT(checked, 0);
}

// Expected values are half sizes: the 4 by 2 plane gives {2, 0, 1}, the cylinder of height 10
// gives y = 5, and the capsule's y is 0.1 + 0.035 = 0.135. The names become part of the test
// names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    AllShapes, Primitives,
    ::testing::Values(
        PrimitiveCase{"plane", [] { return plane_mesh(4, 2, 3); }, {2, 0, 1}},
        PrimitiveCase{"box", [] { return box_mesh(2, 1, 4); }, {1, 0.5f, 2}},
        PrimitiveCase{"uv_sphere", [] { return uv_sphere_mesh(2, 32, 16); }, {2, 2, 2}},
        PrimitiveCase{
            "icosphere", [] { return icosphere_mesh(1.5f, 2); }, {1.5f, 1.5f, 1.5f}, 0.05f},
        PrimitiveCase{
            "capsule", [] { return capsule_mesh(0.1f, 0.035f, 32, 16); }, {0.1f, 0.135f, 0.1f}},
        PrimitiveCase{"cylinder", [] { return cylinder_mesh(0.07f, 10, 32); }, {0.07f, 5, 0.07f}},
        PrimitiveCase{"truncated_cone",
                      [] { return truncated_cone_mesh(0.085f, 0.049f, 0.3f, 32); },
                      {0.085f, 0.15f, 0.085f}},
        PrimitiveCase{"cone", [] { return cone_mesh(1, 2, 32); }, {1, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Icosphere, VertexAndTriangleCountsFollowTheEdgeSplit) {
    for (uint32_t s : {0u, 1u, 2u, 5u}) {
        Mesh m = icosphere_mesh(1.0f, s);
        // Each edge of the icosahedron is cut into s + 1 pieces, so each of its 20 faces becomes n
        // * n triangles. For s = 5, n is 6, which gives 362 vertices and 720 triangles.
        uint32_t n = s + 1;
        EXPECT_EQ(m.positions.size(), 10 * n * n + 2) << s;
        EXPECT_EQ(m.triangle_count(), 20 * n * n) << s;
        for (const glm::vec3& p : m.positions) EXPECT_NEAR(glm::length(p), 1.0f, 1e-5f);
    }
    Mesh one = icosphere_mesh(1.0f, 1);
    EXPECT_EQ(one.positions.size(), 42u);
    EXPECT_EQ(one.triangle_count(), 80u);
}

TEST(Box, FacesAndTopFaceSpan) {
    Mesh m = box_mesh(2, 1, 4);
    // Six faces with four vertices each: corners aren't shared, so each face can have its own flat
    // normal. Two triangles per face give 6 * 2 * 3 = 36 indices.
    EXPECT_EQ(m.positions.size(), 24u);
    EXPECT_EQ(m.indices.size(), 36u);
    // Face 5 (the fifth group of four vertices) is +y at y = 0.5, spanning x -1..1, z -2..2.
    for (int i = 16; i < 20; ++i) {
        EXPECT_FLOAT_EQ(m.positions[i].y, 0.5f);
        EXPECT_FLOAT_EQ(std::abs(m.positions[i].x), 1.0f);
        EXPECT_FLOAT_EQ(std::abs(m.positions[i].z), 2.0f);
    }
}

TEST(UvSphere, RingCounts) {
    Mesh m = uv_sphere_mesh(6000.0f, 32, 16);
    // One more than the 32 segments around and the 16 from pole to pole: the seam column is stored
    // twice, and both poles count as rings.
    EXPECT_EQ(m.positions.size(), 33u * 17u);
    float top = -1e9f;
    for (const glm::vec3& p : m.positions) top = std::max(top, p.y);
    EXPECT_FLOAT_EQ(top, 6000.0f);
}

TEST(MeshValidate, RejectsMismatchedAttributesAndBadIndices) {
    Mesh m = box_mesh(1, 1, 1);
    Mesh bad_index = m;
    // The box has vertices 0 to 23, so 24 is the first index past the end.
    bad_index.indices.back() = 24;
    const Status out_of_range = bad_index.validate();
    EXPECT_FALSE(out_of_range);
    EXPECT_NE(out_of_range.error().find("out of range"), std::string::npos);
    Mesh bad_colours = m;
    // Three colours for 24 positions: an optional attribute may be absent, but not partly filled.
    bad_colours.colors.assign(3, glm::vec4(1));
    EXPECT_FALSE(bad_colours.validate());
    Mesh ragged = m;
    // Leaves 35 indices, so the last triangle is incomplete.
    ragged.indices.pop_back();
    EXPECT_FALSE(ragged.validate());
}

TEST(AabbTransform, RotatedAndScaledBoxEnclosesTheShape) {
    Mesh m = box_mesh(2, 2, 2);
    // Applied from right to left: scale, then rotate, then move.
    glm::mat4 t = glm::translate(glm::mat4(1), glm::vec3(5, 0, 0)) *
                  glm::rotate(glm::mat4(1), glm::radians(45.0f), glm::vec3(0, 1, 0)) *
                  glm::scale(glm::mat4(1), glm::vec3(1, 3, 1));
    Aabb b = m.compute_aabb().transformed(t);
    EXPECT_NEAR(b.center.x, 5.0f, 1e-5f);
    // A square of half size 1 turned by 45 degrees reaches cos 45 + sin 45 = 1.414 along x. The
    // scale along y is untouched by a turn about y, so that half extent is 1 * 3.
    EXPECT_NEAR(b.half_extents.x, std::sqrt(2.0f), 1e-5f);
    EXPECT_NEAR(b.half_extents.y, 3.0f, 1e-5f);
}

TEST(Mesh, ReleasingDropsTheDataButKeepsTheBox) {
    Mesh m = box_mesh(2, 4, 6);
    const Aabb box = m.compute_aabb();
    EXPECT_FALSE(m.released());
    m.release_data();
    EXPECT_TRUE(m.released());
    EXPECT_TRUE(m.positions.empty() && m.normals.empty() && m.uv0.empty() && m.indices.empty());
    // Zero capacity shows that the memory was given back; clearing a vector would normally keep
    // it.
    EXPECT_EQ(m.positions.capacity(), 0u);
    EXPECT_EQ(m.compute_aabb().center, box.center);
    EXPECT_EQ(m.compute_aabb().half_extents, glm::vec3(1, 2, 3));
    m.release_data();  // twice keeps the box, not an empty one
    EXPECT_EQ(m.compute_aabb().half_extents, glm::vec3(1, 2, 3));
}

}  // namespace
}  // namespace veltrock::engine
