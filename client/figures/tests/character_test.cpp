// The figures' shared meshes without a window: profiles, lathes, fans, capsules and the assets
// built at start-up.
#include "client/figures/character.h"

#include <gtest/gtest.h>

#include <cmath>
#include <glm/geometric.hpp>

#include "client/session/engine_names.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"

namespace veltrock::character {
namespace {

// A lathe has points x (segments + 1) vertices, the seam column being doubled, and 2 x segments x
// (points - 1) triangles. The body's 45 points and 48 segments give 45 x 49 = 2205 and 2 x 48 x 44
// = 4224.
TEST(LatheMesh, CountsOfVerticesAndTriangles) {
    struct Case {
        const char* name;
        Profile profile;
        std::uint32_t segments;
        std::size_t vertices, triangles;
    };
    const Case cases[] = {
        {"two points, 3 segments", {{1, 0}, {1, 1}}, 3, 8, 6},
        {"body, 48 segments", body_profile(), 48, 2205, 4224},
        {"cap, 44 segments", dome_profiles().cap, 44, 22 * 45, 2 * 44 * 21},
        {"cap shell, 44 segments", dome_profiles().cap_shell, 44, 19 * 45, 2 * 44 * 18},
    };
    for (const Case& c : cases) {
        const Mesh m = lathe_mesh(c.profile, c.segments);
        EXPECT_EQ(m.positions.size(), c.vertices) << c.name;
        EXPECT_EQ(m.normals.size(), c.vertices) << c.name;
        EXPECT_EQ(m.triangle_count(), c.triangles) << c.name;
        EXPECT_TRUE(m.uv0.empty()) << c.name;
        EXPECT_TRUE(m.validate()) << c.name;
    }
}

TEST(LatheMesh, FaceNormalsAgreeWithVertexNormals) {
    const Mesh m = lathe_mesh(body_profile(), 48);
    std::size_t checked = 0;
    for (std::size_t t = 0; t < m.indices.size(); t += 3) {
        const glm::vec3 a = m.positions[m.indices[t]], b = m.positions[m.indices[t + 1]],
                        c = m.positions[m.indices[t + 2]];
        // Its length is twice the triangle's area, so the test below drops slivers whose direction
        // is mostly rounding. Only the sign of the dot product matters, hence neither this nor the
        // summed normals are normalised.
        const glm::vec3 face = glm::cross(b - a, c - a);
        if (glm::length(face) < 1e-7f) continue;  // the tiny pole rings
        const glm::vec3 n =
            m.normals[m.indices[t]] + m.normals[m.indices[t + 1]] + m.normals[m.indices[t + 2]];
        EXPECT_GT(glm::dot(face, n), 0.0f) << "triangle " << t / 3;
        ++checked;
    }
    // Keeps the skip above from hollowing out the test: at least 4001 of the 4224 triangles must
    // really have been compared.
    EXPECT_GT(checked, 4000u);
    for (const glm::vec3& n : m.normals) EXPECT_NEAR(glm::length(n), 1.0f, 1e-5f);
}

// The middle point's neighbours are the same point, so their difference gives no tangent. The
// normal must then fall back to pointing straight out from the axis, and the shell moves the point
// by 0.03 in radius alone, from 0.6 to 0.63.
TEST(LatheMesh, CoincidingNeighboursGiveTheRadialNormalAndOffset) {
    const Profile p{{0.5f, 0.0f}, {0.6f, 1.0f}, {0.5f, 0.0f}};
    const Mesh m = lathe_mesh(p, 4);
    // Ring 1 starts at vertex 5; angle 0 points along +z.
    EXPECT_EQ(m.normals[5], glm::vec3(0, 0, 1));
    EXPECT_EQ(m.positions[5], glm::vec3(0, 1.0f, 0.6f));
    const Profile shell = shell_offset(p);
    EXPECT_FLOAT_EQ(shell[1].x, 0.63f);
    EXPECT_EQ(shell[1].y, 1.0f);
}

// The end points have one neighbour only and must still move like the middle one, so all three
// wall points reach 0.23.
TEST(ShellOffset, MovesOutwardAlongTheNormalAndKeepsTheMinimum) {
    // A vertical wall: the normal is +r, the shell 0.03 further out.
    const Profile wall = shell_offset({{0.2f, 0.0f}, {0.2f, 0.5f}, {0.2f, 1.0f}});
    for (const glm::vec2& q : wall) EXPECT_FLOAT_EQ(q.x, 0.23f);
    EXPECT_FLOAT_EQ(wall[1].y, 0.5f);
    // A flat top stepping inward: the normal is +y; r never goes below the minimum.
    const Profile top = shell_offset({{0.3f, 1.0f}, {0.1f, 1.0f}, {kMinRadius, 1.0f}});
    for (const glm::vec2& q : top) {
        EXPECT_FLOAT_EQ(q.y, 1.03f);
        EXPECT_GE(q.x, kMinRadius);
    }
    EXPECT_EQ(top[2].x, kMinRadius);
}

// Pins the profiles' lengths, on which the vertex counts elsewhere depend, and a few points by
// value. The outlines close at kMinRadius instead of 0, so the rings at the poles keep a small
// size.
TEST(Profiles, BodyAndDomeEnds) {
    const Profile body = body_profile();
    ASSERT_EQ(body.size(), 45u);
    EXPECT_EQ(body[0], glm::vec2(kMinRadius, 0.0f));
    EXPECT_EQ(body[44], glm::vec2(kMinRadius, 0.72f));
    // The strict comparison below keeps the first, lowest point if several share the greatest
    // radius.
    float widest = 0.0f, at = 0.0f;
    for (const glm::vec2& q : body)
        if (q.x > widest) widest = q.x, at = q.y;
    EXPECT_NEAR(widest, 0.456f, 0.002f);
    EXPECT_NEAR(at, 0.234f, 0.02f);

    const DomeProfiles dome = dome_profiles();
    ASSERT_EQ(dome.cap.size(), 22u);
    ASSERT_EQ(dome.cap_shell.size(), 19u);
    EXPECT_EQ(dome.cap[0], glm::vec2(kMinRadius, 0.216f));
    EXPECT_EQ(dome.cap[5], glm::vec2(0.5974f, 0.04f));
    // cos(pi / 2) is negative in f32: the top still has the minimum radius, not NaN.
    EXPECT_EQ(dome.cap[21].x, kMinRadius);
    EXPECT_FLOAT_EQ(dome.cap[21].y, 0.48f);
    for (const glm::vec2& q : dome.cap_shell) {
        ASSERT_TRUE(std::isfinite(q.x) && std::isfinite(q.y));
        EXPECT_GE(q.x, kMinRadius);
    }
    EXPECT_GT(dome.cap_shell[18].y, 0.48f) << "the shell rises over the top";
}

// A centre and 25 rim points make 24 triangles in both shapes. The full fan steps by 15 degrees
// and ends on its starting point, the half one by 7.5 degrees.
TEST(FanMesh, FullAndHalf) {
    for (const FanShape shape : {FanShape::Full, FanShape::Half}) {
        const Mesh m = fan_mesh(2.0f, shape);
        ASSERT_EQ(m.positions.size(), 26u);
        EXPECT_EQ(m.triangle_count(), 24u);
        EXPECT_EQ(m.positions[0], glm::vec3(0));
        for (const glm::vec3& n : m.normals) EXPECT_EQ(n, glm::vec3(0, 0, 1));
        for (const glm::vec3& p : m.positions) EXPECT_EQ(p.z, 0.0f);
        // Counter-clockwise seen from +z.
        const glm::vec3 a = m.positions[m.indices[0]], b = m.positions[m.indices[1]],
                        c = m.positions[m.indices[2]];
        EXPECT_GT(glm::cross(b - a, c - a).z, 0.0f);
    }
    const Mesh half = fan_mesh(2.0f, FanShape::Half);
    // The half fan runs counter-clockwise from -x through -y to +x. Its middle rim point, 12 steps
    // after the first, is therefore vertex 13 and lies lowest.
    EXPECT_NEAR(half.positions[1].x, -2.0f, 1e-6f);
    EXPECT_NEAR(half.positions[13].y, -2.0f, 1e-6f);
    EXPECT_NEAR(half.positions[25].x, 2.0f, 1e-6f);
    for (const glm::vec3& p : half.positions) EXPECT_LE(p.y, 1e-6f) << "below the x axis";
    const Mesh full = fan_mesh(1.0f, FanShape::Full);
    EXPECT_EQ(full.positions[1], glm::vec3(1, 0, 0));
    EXPECT_NEAR(glm::distance(full.positions[25], full.positions[1]), 0.0f, 1e-6f);
}

// The distance is taken in the xz plane, leaving height out, so for a capsule it gives the radius
// whatever its length.
float farthest_from_axis(const Mesh& m) {
    float r = 0.0f;
    for (const glm::vec3& p : m.positions) r = std::fmax(r, std::hypot(p.x, p.z));
    return r;
}

// Starts far below any of these meshes, so one lying wholly under y = 0 would still be measured
// correctly.
float top(const Mesh& m) {
    float y = -1e9f;
    for (const glm::vec3& p : m.positions) y = std::fmax(y, p.y);
    return y;
}

TEST(CharacterAssets, BuiltAtStartUp) {
    App app;
    app.add_plugin(CorePlugins{});
    app.add_plugin(RenderPlugin{});
    app.add_plugin(CharacterPlugin{});
    // One update is enough for the start-up systems to build the meshes and materials and store
    // the handles.
    ASSERT_FALSE(app.update());
    const auto* a = app.world().get_resource<CharacterAssets>();
    ASSERT_TRUE(a);
    const auto& meshes = app.world().resource<Assets<Mesh>>();
    EXPECT_EQ(meshes.get(a->body.mesh)->positions.size(), 2205u);
    EXPECT_EQ(meshes.get(a->body.shell)->positions.size(), 2205u);
    // The shell offset moves points without adding any, hence the equal counts above. The widest
    // points of the two outlines need not match exactly, so the 0.03 gets a tolerance of 0.002.
    EXPECT_NEAR(farthest_from_axis(*meshes.get(a->body.shell)) -
                    farthest_from_axis(*meshes.get(a->body.mesh)),
                0.03f, 0.002f);
    // Capsules: r and r + 0.03, the cylinder L long (half-length L / 2).
    EXPECT_NEAR(farthest_from_axis(*meshes.get(a->hand.mesh)), 0.1f, 1e-5f);
    EXPECT_NEAR(farthest_from_axis(*meshes.get(a->hand.shell)), 0.13f, 1e-5f);
    // A capsule's top lies at radius plus half the cylinder's length, so the foot's 0.13 + 0.085
    // means a cylinder 0.17 long. The two checks after it work the same way.
    EXPECT_NEAR(top(*meshes.get(a->foot.mesh)), 0.13f + 0.085f, 1e-5f);
    EXPECT_NEAR(top(*meshes.get(a->glasses_bridge)), 0.014f + 0.04f, 1e-5f);
    EXPECT_NEAR(top(*meshes.get(a->mouth_line)), 0.012f + 0.06f, 1e-5f);
    EXPECT_NEAR(farthest_from_axis(*meshes.get(a->sphere)), 1.0f, 1e-5f);
    EXPECT_EQ(meshes.get(a->mouth)->positions.size(), 26u);
    EXPECT_EQ(meshes.get(a->glasses_ring)->positions.size(), 29u * 9u);
    EXPECT_EQ(meshes.get(a->lip)->positions.size(), 21u * 7u);
    const auto& materials = app.world().resource<Assets<StandardMaterial>>();
    const StandardMaterial& white = *materials.get(a->white_material);
    EXPECT_EQ(white.base_color, Color::linear(1, 1, 1, 1));
    EXPECT_EQ(white.alpha_mode, AlphaMode::Opaque);
    EXPECT_EQ(materials.get(a->mouth_material)->base_color, Color::srgb_u8(0x5a, 0x1f, 0x22));
    const StandardMaterial& blush = *materials.get(a->blush_material);
    // The blush is see-through, with alpha 90 / 255, about 0.35, so it needs blending; an opaque
    // mode would ignore the alpha.
    EXPECT_EQ(blush.alpha_mode, AlphaMode::Blend);
    EXPECT_FLOAT_EQ(blush.base_color.a, 90.0f / 255.0f);
    EXPECT_EQ(blush.perceptual_roughness, 0.5f);
    EXPECT_EQ(blush.cull_mode, CullMode::Back);
}

}  // namespace
}  // namespace veltrock::character
