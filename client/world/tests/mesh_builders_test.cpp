// Mesh builders: generated meshes, the box and torus layouts and windings, and the spawn trees
// of outlined objects, outlined parts and the cone prop.
#include "client/world/mesh_builders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "client/session/engine_names.h"
#include "client/world/view.h"
#include "engine/render_plugin.h"
#include "engine/render_types.h"
#include "engine/visibility.h"

namespace veltrock::mesh_builders {
namespace {

// Checks generated meshes vertex by vertex against positions, normals, texture coordinates and
// indices worked out in the test, and checks spawned entity trees component by component. The mesh
// tests call a builder directly; where winding matters they pass the result to a shared helper
// that compares triangle directions with the vertex normals. The spawn tests share a fixture
// holding a world, a command queue and asset stores. Spawn functions write into the queue, so a
// test has to apply it before it reads the world.
constexpr float kPi = std::numbers::pi_v<float>;

// Compares component by component, so a failure names the axis that is off. A tolerance of 0
// demands exact equality. These are non-fatal checks, so the calling test carries on after a
// mismatch.
void expect_vec3_near(glm::vec3 a, glm::vec3 b, float tolerance = 1e-5f) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

TEST(MeshFromParts, PositionsAndNormalsOnlyWhenUvsAndColoursAreEmpty) {
    MeshParts parts;
    parts.positions = {{10, 0, -5}, {11, 0, -5}, {10, 1, -4}};
    parts.normals = {{0, 1, 0}, {0, 1, 0}, {0, 1, 0}};
    parts.indices = {0, 2, 1};
    // The second argument is the point that becomes the mesh's origin and is subtracted from every
    // position: (10, 1, -4) minus (10, 0, -5) gives (0, 1, 1). The values are small whole numbers
    // that floats hold exactly, which is why the loop below can use a tolerance of 0.
    const Mesh mesh = mesh_from_parts(parts, {10, 0, -5});
    EXPECT_TRUE(mesh.uv0.empty());
    EXPECT_TRUE(mesh.colors.empty());
    ASSERT_EQ(mesh.positions.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        expect_vec3_near(mesh.positions[i], parts.positions[i] + glm::vec3(-10, 0, 5), 0.0f);
    // Normals are directions, so moving the origin must leave them as they were.
    EXPECT_EQ(mesh.normals, parts.normals);
    EXPECT_EQ(mesh.indices, parts.indices);
    EXPECT_TRUE(mesh.validate());
}

TEST(MeshFromParts, KeepsUvsAndColoursWhenGiven) {
    MeshParts parts;
    parts.positions = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}};
    parts.normals = {{0, 1, 0}, {0, 1, 0}, {0, 1, 0}};
    parts.uvs = {{0, 0}, {1, 0}, {0, 1}};
    parts.colors = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 0.5f}};
    parts.indices = {0, 2, 1};
    // A zero origin leaves the positions unchanged, so all the arrays can be compared whole. The
    // 0.5 in the third colour shows that alpha is carried through too.
    const Mesh mesh = mesh_from_parts(parts, glm::vec3(0));
    EXPECT_EQ(mesh.uv0, parts.uvs);
    EXPECT_EQ(mesh.colors, parts.colors);
    EXPECT_EQ(mesh.positions, parts.positions);
}

// Every triangle's edge cross product points along its vertices' normals (outwards).
void expect_counter_clockwise_from_outside(const Mesh& mesh, const std::string& name) {
    // Writing the bound as t + 2 < size avoids an unsigned underflow on an empty index list and
    // never reads past an incomplete last triangle.
    for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
        const std::uint32_t a = mesh.indices[t], b = mesh.indices[t + 1], c = mesh.indices[t + 2];
        // With a, b, c counter-clockwise as seen by the viewer, (b - a) x (c - a) points towards
        // that viewer. Swapping two indices flips its sign.
        const glm::vec3 cross = glm::cross(mesh.positions[b] - mesh.positions[a],
                                           mesh.positions[c] - mesh.positions[a]);
        // The sum is not normalized because only the sign of the dot product matters. Adding all
        // three normals gives a fair outward direction on curved surfaces, where they differ.
        const glm::vec3 normal = mesh.normals[a] + mesh.normals[b] + mesh.normals[c];
        // Strictly greater than 0 also rejects triangles without area, whose cross product is
        // zero. The assertion leaves this helper at the first bad triangle, but the calling test
        // goes on.
        ASSERT_GT(glm::dot(cross, normal), 0.0f) << name << " triangle " << t / 3;
    }
}

// The frame of one box face: n points outwards, u to the right and v up as seen from outside. In
// each row of the table below u x v = n, for example x cross y = z for the first face.
struct BoxFace {
    glm::vec3 n, u, v;
};
// The order is part of the layout under test: row f describes vertices 4f to 4f + 3, so reordering
// the rows would compare the wrong faces.
const BoxFace kFaces[] = {
    {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},  {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}},
    {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}, {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
    {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}}, {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
};
// Signs along u and v for top left, top right, bottom right and bottom left. This runs clockwise
// seen from outside, so the expected indices below walk it backwards.
const glm::vec2 kCorners[] = {{-1, 1}, {1, 1}, {1, -1}, {-1, -1}};

TEST(BoxMesh, FacesCornersIndicesAndBothUvKinds) {
    Assets<Mesh> meshes;
    // Three different half extents, so a builder that mixed up two axes would give wrong
    // positions.
    const glm::vec3 h(1.0f, 0.5f, 2.0f);  // a 2 x 1 x 4 box
    for (BoxUv kind : {BoxUv::PerFace, BoxUv::World}) {
        const MeshPair pair = build_box_mesh(meshes, 2.0f, 1.0f, 4.0f, kind);
        const Mesh& box = *meshes.get(pair.body);
        ASSERT_EQ(box.positions.size(), 24u);
        ASSERT_EQ(box.indices.size(), 36u);
        ASSERT_EQ(box.uv0.size(), 24u);
        for (std::uint32_t f = 0; f < 6; ++f) {
            const BoxFace& face = kFaces[f];
            // Multiplying the half extents by a unit axis keeps one component, and the length
            // drops its sign. For the +x face, n gives 1, u = -z gives 2 and v = +y gives 0.5.
            const float dn = glm::length(h * face.n), du = glm::length(h * face.u),
                        dv = glm::length(h * face.v);
            const std::uint32_t b = 4 * f;
            for (std::uint32_t k = 0; k < 4; ++k) {
                const glm::vec2 st = kCorners[k];
                SCOPED_TRACE("face " + std::to_string(f + 1) + " corner " + std::to_string(k));
                // Face centre plus signed steps along u and v. The first corner of the +x face is
                // (1, 0, 0) - 2 * (0, 0, -1) + 0.5 * (0, 1, 0) = (1, 0.5, 2).
                expect_vec3_near(box.positions[b + k],
                                 face.n * dn + face.u * (du * st.x) + face.v * (dv * st.y));
                EXPECT_EQ(box.normals[b + k], face.n);
                // World coordinates measure lengths from the face's centre with v growing
                // downwards; per-face ones run from 0 to 1 from the top left. The first corner of
                // the +z face has (-1, -0.5) in the first kind and (0, 0) in the second.
                const glm::vec2 uv = kind == BoxUv::World
                                         ? glm::vec2(st.x * du, -st.y * dv)
                                         : glm::vec2((st.x + 1) / 2, (1 - st.y) / 2);
                EXPECT_NEAR(box.uv0[b + k].x, uv.x, 1e-6f);
                EXPECT_NEAR(box.uv0[b + k].y, uv.y, 1e-6f);
            }
            // Two triangles that share the diagonal from b to b + 2: top left, bottom left, bottom
            // right, then top left, bottom right, top right. Both run counter-clockwise from
            // outside.
            const std::vector<std::uint32_t> want{b, b + 3, b + 2, b, b + 2, b + 1};
            EXPECT_EQ(std::vector<std::uint32_t>(box.indices.begin() + 6 * f,
                                                 box.indices.begin() + 6 * f + 6),
                      want);
        }
        EXPECT_TRUE(box.validate());
        expect_counter_clockwise_from_outside(box, "box");
        EXPECT_TRUE(meshes.get(pair.shell)->validate());
        expect_counter_clockwise_from_outside(*meshes.get(pair.shell), "box shell");
    }
}

TEST(BoxMesh, TopFaceSpanAndWorldCoordinatesFromItsTopLeft) {
    Assets<Mesh> meshes;
    const MeshPair pair = build_box_mesh(meshes, 2.0f, 1.0f, 4.0f, BoxUv::World);
    const Mesh& box = *meshes.get(pair.body);
    // Face 5 (+y): vertices 16 to 19.
    for (std::uint32_t i = 16; i < 20; ++i) EXPECT_FLOAT_EQ(box.positions[i].y, 0.5f);
    // On the top face u is +x and v is -z, so top left means the corner at -x and -z, and vertex
    // 18 is the one diagonally opposite.
    expect_vec3_near(box.positions[16], {-1, 0.5f, -2});
    expect_vec3_near(box.positions[18], {1, 0.5f, 2});
    // On this face the world coordinates equal the vertex's own x and z, here (-1, -2) for the
    // position (-1, 0.5, -2).
    EXPECT_EQ(box.uv0[16], glm::vec2(-1, -2));  // top left
    EXPECT_EQ(box.uv0[18], glm::vec2(1, 2));
    const MeshPair plain = build_box_mesh(meshes, 2.0f, 1.0f, 4.0f, BoxUv::PerFace);
    EXPECT_EQ(meshes.get(plain.body)->uv0[16], glm::vec2(0, 0));
    EXPECT_EQ(meshes.get(plain.body)->uv0[18], glm::vec2(1, 1));
}

TEST(BoxMesh, ShellIsLargerByPointZeroNineOnEverySideWithTheSameCentre) {
    Assets<Mesh> meshes;
    const MeshPair pair = build_box_mesh(meshes, 2.0f, 1.0f, 4.0f, BoxUv::PerFace);
    const Aabb shell = meshes.get(pair.shell)->compute_aabb();
    expect_vec3_near(shell.center, glm::vec3(0));
    // Every side moves out by the same 0.09, so each size grows by 0.18: 2 to 2.18, 1 to 1.18, 4
    // to 4.18. Scaling the body instead would give a thicker outline on the longer axes.
    expect_vec3_near(shell.half_extents * 2.0f, {2.18f, 1.18f, 4.18f});
    EXPECT_NE(pair.body, pair.shell);
}

TEST(TorusMesh, HookProngLayout) {
    // Ring radius, tube radius, sweep angle, ring steps, tube steps. Both directions store one
    // more row than they have steps: 15 * 7 = 105 vertices, and 14 * 6 quads of 6 indices make
    // 504.
    const Mesh prong = torus_mesh(0.13f, 0.026f, 2.984513f, 14, 6);
    ASSERT_EQ(prong.positions.size(), 105u);
    EXPECT_EQ(prong.indices.size(), 504u);
    ASSERT_EQ(prong.uv0.size(), 105u);
    // Vertex 0 lies on the outer side of the tube at angle 0: 0.13 + 0.026 = 0.156 along x.
    expect_vec3_near(prong.positions[0], {0.156f, 0, 0});
    expect_vec3_near(prong.normals[0], {1, 0, 0});
    // Tube step j of ring step i is vertex 7 i + j; the last ring lies at 0.95 pi, short of a turn.
    const float a = 2.984513f;
    expect_vec3_near(prong.positions[7 * 14], {0.156f * std::cos(a), 0, 0.156f * std::sin(a)});
    // The first texture coordinate is the arc length along the ring's centre line times 6:
    // 2.984513 * 0.13 * 6 is about 2.328. It follows length rather than the share of the sweep, so
    // rings of different size get the same texture density.
    EXPECT_NEAR(prong.uv0[7 * 14].x, a * 0.13f * 6.0f, 1e-5f);
    // A quarter round the tube (j = 1.5 of 6 is between; j = 3 is the inner side).
    expect_vec3_near(prong.positions[3], {0.104f, 0, 0}, 1e-6f);
    EXPECT_NEAR(prong.uv0[3].y, 0.5f, 1e-7f);
    // The arc sweeps from +x towards +z.
    EXPECT_GT(prong.positions[7].z, 0.0f);
    // First triangle (e, e + 1, g), second (e + 1, g + 1, g) with e = 0, g = 7.
    EXPECT_EQ(std::vector<std::uint32_t>(prong.indices.begin(), prong.indices.begin() + 6),
              (std::vector<std::uint32_t>{0, 1, 7, 1, 8, 7}));
}

// After a full turn the last ring of vertices lies on the first, but they stay separate vertices
// because their texture coordinates differ: 0 at the start and 2 pi * 0.07 * 6, about 2.639, at
// the end. Merging them would squeeze the whole texture backwards into the last segment.
TEST(TorusMesh, FullTurnDoublesTheSeamVertices) {
    const float r = 0.07f;
    const Mesh eye = torus_mesh(r, 0.022f, 2.0f * kPi, 14, 6);
    for (std::uint32_t j = 0; j <= 6; ++j) {
        SCOPED_TRACE(j);
        // Near rather than equal, since the sine and cosine of a rounded 2 pi are not exactly 0
        // and 1.
        expect_vec3_near(eye.positions[j], eye.positions[7 * 14 + j]);
        expect_vec3_near(eye.normals[j], eye.normals[7 * 14 + j]);
        EXPECT_EQ(eye.uv0[j].x, 0.0f);
        EXPECT_NEAR(eye.uv0[7 * 14 + j].x, 2.0f * kPi * r * 6.0f, 1e-5f);
        EXPECT_EQ(eye.uv0[7 * 14 + j].y, eye.uv0[j].y);
    }
    // The tube's seam: steps 0 and M of one ring.
    expect_vec3_near(eye.positions[0], eye.positions[6]);
    // The tube closes in the same way: steps 0 and 6 share a place while the second coordinate
    // runs from 0 to 1.
    EXPECT_EQ(eye.uv0[0].y, 0.0f);
    EXPECT_EQ(eye.uv0[6].y, 1.0f);
}

TEST(TorusMesh, EveryCallersSegmentCountsAndWinding) {
    struct Case {
        const char* caller;
        float ring, tube, sweep;
        std::uint32_t n, m;
    };
    const Case cases[] = {
        {"hook eye", 0.07f, 0.022f, 2 * kPi, 14, 6},
        {"hook prong", 0.13f, 0.026f, 2.984513f, 14, 6},
        {"coil ring", 0.289f, 0.05f, 2 * kPi, 36, 8},
        {"coil ring shell", 0.24854f, 0.072f, 2 * kPi, 36, 8},
        {"figure ring", 0.12f, 0.018f, 2 * kPi, 28, 8},
        {"figure half torus", 0.06f, 0.012f, kPi, 20, 6},
        {"grab ring", 0.2f, 0.025f, 2 * kPi, 32, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caller);
        const Mesh mesh = torus_mesh(c.ring, c.tube, c.sweep, c.n, c.m);
        // For the coil ring with 36 and 8 steps this is 37 * 9 = 333 vertices and 6 * 36 * 8 =
        // 1728 indices.
        EXPECT_EQ(mesh.positions.size(), static_cast<std::size_t>((c.n + 1) * (c.m + 1)));
        EXPECT_EQ(mesh.indices.size(), static_cast<std::size_t>(6 * c.n * c.m));
        const Status valid = mesh.validate();
        EXPECT_TRUE(valid) << valid.error();
        EXPECT_TRUE(mesh.colors.empty());
        expect_counter_clockwise_from_outside(mesh, c.caller);
        for (const glm::vec3& n : mesh.normals) ASSERT_NEAR(glm::length(n), 1.0f, 1e-5f);
    }
}

TEST(RingMeshes, BodyAndShellTori) {
    Assets<Mesh> meshes;
    const MeshPair ring = build_ring_meshes(meshes, 0.289f);
    const Mesh& body = *meshes.get(ring.body);
    const Mesh& shell = *meshes.get(ring.shell);
    EXPECT_EQ(body.positions.size(), 37u * 9u);
    EXPECT_EQ(shell.positions.size(), 37u * 9u);
    expect_vec3_near(body.positions[0], {0.339f, 0, 0});
    // The shell keeps the ring radius of 0.289 and thickens the tube from 0.05 to 0.072, so it
    // wraps the body evenly inside and outside: 0.289 + 0.072 = 0.361.
    expect_vec3_near(shell.positions[0], {0.361f, 0, 0});
    // With 8 tube steps, step 2 falls exactly on the top of the tube, so the half height is the
    // full tube radius.
    EXPECT_NEAR(body.compute_aabb().half_extents.y, 0.05f, 1e-6f);
    EXPECT_NEAR(shell.compute_aabb().half_extents.y, 0.072f, 1e-6f);
}

// A world with a command queue, for spawn trees checked after the commands apply.
class SpawnTree : public ::testing::Test {
  protected:
    // Members are initialized in the order declared: the commands need the world and the queue,
    // and the handles below need their stores, so a member must stay below whatever it is built
    // from.
    World world;
    CommandQueue queue;
    Commands commands{world, queue};
    Assets<Mesh> meshes;
    Assets<toon::ToonMaterial> toons;
    Assets<StandardMaterial> standards;
    Handle<Mesh> body = meshes.add(box_mesh(1, 1, 1));
    // A separate mesh from the body, so the checks can tell by handle which of the two a child was
    // given.
    Handle<Mesh> shell = meshes.add(box_mesh(1.18f, 1.18f, 1.18f));
    Handle<toon::ToonMaterial> toon = toons.add(toon::ToonMaterial{});
    Handle<StandardMaterial> outline = standards.add(StandardMaterial{});

    // Must run after the spawn calls and before any check, since the spawned components reach the
    // world here.
    void apply() { queue.apply(world); }
    // An entity without a Children component gives an empty list, so the size checks fail cleanly
    // instead of reading through null.
    std::vector<Entity> children(Entity e) const {
        const Children* c = world.get<Children>(e);
        return c ? c->get() : std::vector<Entity>{};
    }
    // The entity must have a Parent, as the result is dereferenced unchecked.
    Entity parent_of(Entity e) const { return world.get<Parent>(e)->get(); }

    // A body child: the mesh and toon material, identity, casting shadows.
    void expect_body(Entity e, const Handle<Mesh>& mesh) {
        EXPECT_EQ(world.get<Mesh3d>(e)->mesh, mesh);
        EXPECT_EQ(world.get<MeshMaterial3d<toon::ToonMaterial>>(e)->material, toon);
        EXPECT_EQ(*world.get<Transform>(e), Transform{});
        EXPECT_FALSE(world.has<NotShadowCaster>(e));
        // The marker belongs to roots. A marked child would also turn up in the queries below that
        // look for roots by this component.
        EXPECT_FALSE(world.has<view::GameScene>(e));
    }
    // The shell takes the plain outline material instead of the toon one and casts no shadow, so
    // the shadow keeps the body's own outline.
    void expect_shell(Entity e, const Handle<Mesh>& mesh, float scale) {
        EXPECT_EQ(world.get<Mesh3d>(e)->mesh, mesh);
        EXPECT_EQ(world.get<MeshMaterial3d<StandardMaterial>>(e)->material, outline);
        EXPECT_FALSE(world.has<MeshMaterial3d<toon::ToonMaterial>>(e));
        EXPECT_EQ(*world.get<Transform>(e), Transform::from_scale(glm::vec3(scale)));
        EXPECT_TRUE(world.has<NotShadowCaster>(e));
        EXPECT_FALSE(world.has<view::GameScene>(e));
    }
};

TEST_F(SpawnTree, OutlinedMeshRootWithBodyAndShellAtItsOrigin) {
    const Transform at = Transform::from_xyz(3, 1, -2).with_scale(glm::vec3(2));
    const long toon_refs = toon.strong_count();
    Entity roots[2];
    // Two functions of the same name from different namespaces must build the same tree. They take
    // the outline material at different places in the argument list.
    roots[0] = view::spawn_outlined_mesh(commands, body, shell, toon, outline, at);
    mountain_view::spawn_outlined_mesh(outline, commands, body, shell, toon, at);
    apply();
    roots[1] = Entity{};
    // The second root's entity is not at hand, so it is found as the scene root that is not the
    // first.
    for (auto [e, scene] : world.query<view::GameScene>())
        if (e != roots[0]) roots[1] = e;
    for (Entity root : roots) {
        ASSERT_TRUE(world.alive(root));
        EXPECT_TRUE(world.has<view::GameScene>(root));
        EXPECT_EQ(*world.get<Visibility>(root), Visibility::Inherited);
        EXPECT_EQ(*world.get<Transform>(root), at);
        EXPECT_FALSE(world.has<Parent>(root));
        EXPECT_FALSE(world.has<Mesh3d>(root));
        const std::vector<Entity> kids = children(root);
        // Fatal, because the next lines index both children.
        ASSERT_EQ(kids.size(), 2u);
        expect_body(kids[0], body);
        expect_shell(kids[1], shell, 1.0f);
    }
    // Two spawned bodies add two references to the count taken before. A higher count would mean
    // that something else, such as the applied queue, still holds the material.
    EXPECT_EQ(toon.strong_count(), toon_refs + 2) << "one clone per body; the caller keeps its own";
}

TEST_F(SpawnTree, OutlinedPartWithItsOwnShellIgnoresTheShellScale) {
    const Entity parent = world.spawn(Transform{});
    const Transform at = Transform::from_xyz(0, -0.27f, 0);
    // Passes both a shell mesh and a scale of 1.25. The shell is already larger, so it must end up
    // at scale 1, or the outline would be enlarged twice.
    const Entity part =
        spawn_outlined_part(commands, parent, body, shell, 1.25f, toon, outline, at);
    apply();
    EXPECT_EQ(parent_of(part), parent);
    EXPECT_EQ(*world.get<Transform>(part), at);
    EXPECT_EQ(*world.get<Visibility>(part), Visibility::Inherited);
    EXPECT_FALSE(world.has<view::GameScene>(part));
    EXPECT_FALSE(world.has<Mesh3d>(part));
    const std::vector<Entity> kids = children(part);
    ASSERT_EQ(kids.size(), 2u);
    expect_body(kids[0], body);
    expect_shell(kids[1], shell, 1.0f);
    EXPECT_GE(body.strong_count(), 2) << "the caller keeps its handles";
}

TEST_F(SpawnTree, OutlinedPartWithoutAShellDrawsTheBodyAgainAtTheShellScale) {
    const Entity parent = world.spawn(Transform{});
    // Both parts hang on the same parent, which therefore ends with two children. Applying inside
    // the loop makes each part readable before the next is queued.
    for (float scale : {1.25f, 1.2f}) {
        const Entity part =
            spawn_outlined_part(commands, parent, body, std::nullopt, scale, toon, outline, {});
        apply();
        const std::vector<Entity> kids = children(part);
        ASSERT_EQ(kids.size(), 2u);
        expect_body(kids[0], body);
        expect_shell(kids[1], body, scale);
    }
    EXPECT_EQ(children(parent).size(), 2u);
}

TEST_F(SpawnTree, ConePropIsOneUnlitBrightToonEntityWithoutShell) {
    ConePropContext ctx{meshes, commands, toons, {4, 2, -1}};
    const Color ember = Color::srgb_u8(255, 140, 40);
    spawn_cone_prop(ctx, 0.5f, 1.2f, ember, 0.6f);
    apply();
    std::vector<Entity> found;
    for (auto [e, mesh] : world.query<Mesh3d>())
        if (world.has<view::GameScene>(e)) found.push_back(e);
    ASSERT_EQ(found.size(), 1u);
    const Entity cone = found[0];
    // The cone ends up 0.6 above the context's y, 2 + 0.6 = 2.6, while x and z are taken over
    // unchanged.
    EXPECT_EQ(*world.get<Transform>(cone), Transform::from_xyz(4, 2.6f, -1));
    EXPECT_TRUE(world.has<NotShadowCaster>(cone));
    EXPECT_FALSE(world.has<Children>(cone));
    EXPECT_FALSE(world.has<Parent>(cone));
    const Mesh& mesh = *meshes.get(world.get<Mesh3d>(cone)->mesh);
    EXPECT_EQ(mesh.positions, cone_mesh(0.5f, 1.2f, 32).positions);
    const toon::ToonMaterial& m =
        *toons.get(world.get<MeshMaterial3d<toon::ToonMaterial>>(cone)->material);
    // The second value is 1.6 here and 1 for the textured material below; the other three are the
    // same for both.
    EXPECT_EQ(m.extension.params, glm::vec4(0, 1.6f, 90, 260));
    StandardMaterial expected;
    expected.base_color = ember;
    expected.unlit = true;
    expected.fog_enabled = false;
    // Comparing whole materials against a default one with three changes catches any other field
    // the builder might touch.
    EXPECT_EQ(m.base, expected) << "roughness and reflectance stay at the defaults";
}

TEST(ToonMaterialOfATexture, SettingsOfTheTexturedToonMaterial) {
    Assets<toon::ToonMaterial> toons;
    Assets<Image> images;
    Handle<Image> texture = images.add(Image::solid(4, 4, 1, 2, 3, 255));
    const Handle<toon::ToonMaterial> h = make_toon_material(toons, texture, 80.0f, 0.25f);
    const toon::ToonMaterial& m = *toons.get(h);
    StandardMaterial expected;
    expected.base_color = Color::white();
    expected.base_color_texture = texture;
    expected.perceptual_roughness = 0.9f;
    expected.metallic = 0.0f;
    expected.reflectance = 0.1f;
    expected.uv_transform.scale = {80.0f, 0.25f};
    expected.fog_enabled = false;
    EXPECT_EQ(m.base, expected);
    // The expected material starts from the defaults, so a changed default would slip through the
    // comparison above. These lines pin the values themselves.
    EXPECT_EQ(m.base.uv_transform.offset, glm::vec2(0));
    EXPECT_EQ(m.base.alpha_mode, AlphaMode::Opaque);
    EXPECT_EQ(m.base.cull_mode, CullMode::Back);
    EXPECT_FALSE(m.base.double_sided);
    EXPECT_FALSE(m.base.unlit);
    EXPECT_EQ(m.extension.params, glm::vec4(0, 1, 90, 260));
}

}  // namespace
}  // namespace veltrock::mesh_builders
