// Props without a window: the assets made at start-up, the rope texture, and the pole and hook
// models measured in the world after transform propagation.
#include "client/world/props.h"

#include <gtest/gtest.h>

#include <cmath>
#include <glm/gtc/quaternion.hpp>
#include <numbers>
#include <string>

#include "client/session/engine_names.h"
#include "client/world/tests/headless_app.h"
#include "client/world/view.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"
#include "engine/render_types.h"
#include "engine/visibility.h"

namespace veltrock::props {
namespace {

// Checks the prop assets and the pole and hook models by running an app that has no window. The
// first update lets start-up make the assets; the tests then take handles from the PropAssets
// resource and look them up in the world's stores. The model tests go further: they queue a spawn,
// apply it, update once more so that transforms are propagated, and measure mesh boxes or single
// points in world space. GoogleTest builds a new fixture for each test, so no entity or asset
// change passes from one test to the next.
class PropsApp : public ::testing::Test {
  protected:
    void SetUp() override {
        view::testing::add_headless_view_plugins(app);
        // PropAssets is read by the accessors below, so this update has to come before any of
        // them. A fatal failure in SetUp makes GoogleTest skip the test body, which would
        // otherwise read assets that were never made.
        ASSERT_FALSE(app.update());
    }

    World& world() { return app.world(); }
    const PropAssets& assets() { return world().resource<PropAssets>(); }
    // The handle must resolve, because the store's pointer is dereferenced at once. The test of
    // the fourteen entries checks the same handles for null, so a missing asset shows there as an
    // ordinary failure.
    const Mesh& mesh(const Handle<Mesh>& h) { return *world().resource<Assets<Mesh>>().get(h); }
    const toon::ToonMaterial& toon_of(const Handle<toon::ToonMaterial>& h) {
        return *world().resource<Assets<toon::ToonMaterial>>().get(h);
    }
    const Handle<StandardMaterial>& outline() {
        return world().resource<toon::OutlineMaterials>().shell;
    }

    // Runs `spawn` with a command queue, applies it and propagates transforms.
    template <class F>
    void spawn_and_settle(F&& spawn) {
        CommandQueue queue;
        Commands commands(world(), queue);
        spawn(commands);
        // The queue has to be applied before the update, or the update would propagate transforms
        // without the new entities and their GlobalTransform could not be measured.
        queue.apply(world());
        // A fatal assertion leaves only this helper, not the test that called it, so the caller
        // carries on with its own checks.
        ASSERT_FALSE(app.update());
    }
    std::vector<Entity> children(Entity e) {
        // An entity without a Children component counts as having no children. Callers index into
        // the returned list, so they rely on the order in which a model's parts are attached as
        // well as on their number.
        const Children* c = world().get<Children>(e);
        return c ? c->get() : std::vector<Entity>{};
    }
    // The world-space box of an entity's mesh.
    Aabb world_box(Entity e) {
        // The mesh's local box is transformed, not its vertices, so the result fits tightly when a
        // part is moved, scaled or turned by quarter circles, but can be too large for other
        // angles. The prongs, turned by 120 degrees, are followed by points on their arc instead.
        const Mesh& m = mesh(world().get<Mesh3d>(e)->mesh);
        return m.compute_aabb().transformed(world().get<GlobalTransform>(e)->matrix);
    }

    App app;
};

TEST_F(PropsApp, AssetsHoldFourteenEntriesThatResolveInTheirStores) {
    const PropAssets& a = assets();
    const auto& toons = world().resource<Assets<toon::ToonMaterial>>();
    const auto& meshes = world().resource<Assets<Mesh>>();
    const Handle<toon::ToonMaterial>* materials[] = {&a.coil_material, &a.strand_material,
                                                     &a.hook_material, &a.pole_material,
                                                     &a.band_material, &a.tip_material};
    for (const auto* m : materials) EXPECT_NE(toons.get(*m), nullptr);
    const mesh_builders::MeshPair* pairs[] = {&a.pole_mesh, &a.coil_outer, &a.coil_inner};
    for (const auto* p : pairs) {
        EXPECT_NE(meshes.get(p->body), nullptr);
        EXPECT_NE(meshes.get(p->shell), nullptr);
        // The shell is a larger mesh of its own, as the pole's radii of 0.07 and 0.095 show, so
        // one handle used for both would lose the outline.
        EXPECT_NE(p->body, p->shell);
    }
    const Handle<Mesh>* singles[] = {&a.band_mesh, &a.tip_mesh, &a.hook_eye_mesh,
                                     &a.hook_shank_mesh, &a.hook_prong_mesh};
    for (const auto* m : singles) {
        ASSERT_NE(meshes.get(*m), nullptr);
        EXPECT_TRUE(meshes.get(*m)->validate());
    }
    // Six materials, three pairs and five single meshes: a pair counts as one entry although it
    // holds two meshes. The sum counts the lists written above, so a field added to PropAssets is
    // covered only once it is listed here too.
    EXPECT_EQ(std::size(materials) + std::size(pairs) + std::size(singles), 14u);
}

TEST_F(PropsApp, PlainColourMaterials) {
    struct Case {
        const char* name;
        // A pointer to member lets the table name a field without reading the asset; the loop
        // applies it to the fixture's PropAssets.
        Handle<toon::ToonMaterial> PropAssets::*field;
        unsigned r, g, b;
    };
    const Case cases[] = {{"hook", &PropAssets::hook_material, 109, 118, 130},
                          {"pole", &PropAssets::pole_material, 227, 180, 106},
                          {"band", &PropAssets::band_material, 217, 72, 59},
                          {"tip", &PropAssets::tip_material, 58, 53, 51}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const toon::ToonMaterial& m = toon_of(assets().*c.field);
        // Starting from the default material makes the comparison cover the fields not set here
        // too: a change to any field that takes part in equality fails the test.
        StandardMaterial expected;
        expected.base_color = Color::srgb_u8(c.r, c.g, c.b);
        expected.perceptual_roughness = 0.9f;
        expected.metallic = 0.0f;
        expected.reflectance = 0.1f;
        expected.fog_enabled = false;
        EXPECT_EQ(m.base, expected);
        EXPECT_EQ(m.extension.params, glm::vec4(0, 1, 90, 260));
    }
}

TEST_F(PropsApp, CoilAndStrandAreTwoMaterialsOnOneRopeImage) {
    const toon::ToonMaterial& coil = toon_of(assets().coil_material);
    const toon::ToonMaterial& strand = toon_of(assets().strand_material);
    EXPECT_NE(assets().coil_material, assets().strand_material);
    ASSERT_TRUE(coil.base.base_color_texture);
    // Equal handles mean that both materials sample one stored image, so a change to that image
    // shows on the coil and on the strand alike.
    EXPECT_EQ(coil.base.base_color_texture, strand.base.base_color_texture);
    EXPECT_EQ(coil.base.uv_transform.scale, glm::vec2(1, 1));
    EXPECT_EQ(coil.base.base_color, Color::white());
    EXPECT_FALSE(coil.base.fog_enabled);
    const Image& rope = *world().resource<Assets<Image>>().get(coil.base.base_color_texture);
    EXPECT_EQ(rope.width, 64u);
    EXPECT_EQ(rope.height, 32u);
    // Halving stops when the shorter side reaches 1: 64x32, 32x16, 16x8, 8x4, 4x2, 2x1 make six
    // levels.
    EXPECT_EQ(rope.mip_levels, 6u);
    EXPECT_EQ(rope.format, ImageFormat::Rgba8UnormSrgb);
    EXPECT_EQ(rope.sampler.address_u, AddressMode::Repeat);
    EXPECT_EQ(rope.sampler.address_v, AddressMode::Repeat);
    EXPECT_TRUE(rope.validate());
}

TEST_F(PropsApp, RopeTextureStripeAndBackgroundPixels) {
    const Image& rope = *world().resource<Assets<Image>>().get(
        toon_of(assets().coil_material).base.base_color_texture);
    auto pixel = [&](int x, int y) {
        // Pixels lie row by row with four bytes each, and the full-size level comes first. Pixel
        // (8, 0) starts at byte 32 and pixel (0, 1) at byte 256.
        const std::uint8_t* p = rope.data.data() + (x + 64 * y) * 4;
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(pixel(0, 0), (std::vector<int>{165, 125, 71, 255}));   // on a broad stripe
    EXPECT_EQ(pixel(8, 0), (std::vector<int>{210, 173, 116, 255}));  // between two
    // A highlight runs along one edge of each stripe: brighter than the background there.
    EXPECT_GT(pixel(5, 0)[0], 210);
    // The canvas tiles: its bytes are those of the image's first level.
    const textures::Canvas canvas = rope_texture_canvas();
    // The conversion takes a list of levels, so the single canvas is wrapped in an array of one.
    const textures::Canvas level[] = {canvas};
    const std::vector<std::uint8_t> bytes = textures::canvas_to_rgba8(level);
    // The image's data goes on with the smaller levels, so only the length of the canvas's bytes
    // is compared: 64 x 32 x 4 = 8192.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), rope.data.begin()));
}

TEST_F(PropsApp, MeshSizes) {
    struct Case {
        const char* name;
        Handle<Mesh> handle;
        glm::vec3 half;
    };
    const PropAssets& a = assets();
    // Half sizes, so the pole is 10 tall. Its shell stands 0.025 further out on every side: 0.07 +
    // 0.025 = 0.095 and 5 + 0.025 = 5.025.
    const Case cases[] = {{"pole", a.pole_mesh.body, {0.07f, 5.0f, 0.07f}},
                          {"pole shell", a.pole_mesh.shell, {0.095f, 5.025f, 0.095f}},
                          {"band", a.band_mesh, {0.082f, 0.16f, 0.082f}},
                          {"tip", a.tip_mesh, {0.085f, 0.15f, 0.085f}},
                          {"shank", a.hook_shank_mesh, {0.03f, 0.21f, 0.03f}},
                          // 6 tube steps reach 0.022 sin 60 up; 14 ring steps 0.092 sin(3pi/7)
                          {"eye", a.hook_eye_mesh, {0.092f, 0.0190526f, 0.0896934f}},
                          {"outer coil", a.coil_outer.body, {0.339f, 0.05f, 0.339f}},
                          {"inner coil shell", a.coil_inner.shell, {0.32054f, 0.072f, 0.32054f}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Aabb box = mesh(c.handle).compute_aabb();
        // The meshes are centred in height and the models move them into place: the pole's body
        // spans -5 to 5 here, but 0 to 10 once spawned at identity.
        EXPECT_NEAR(box.center.y, 0.0f, 1e-6f);
        EXPECT_NEAR(box.half_extents.x, c.half.x, 1e-5f);
        EXPECT_NEAR(box.half_extents.y, c.half.y, 1e-5f);
        EXPECT_NEAR(box.half_extents.z, c.half.z, 1e-5f);
    }
    // The cap widens towards +y; cylinders have 32 sides and one band, so 0.085 and 0.049.
    for (const glm::vec3& p : mesh(a.tip_mesh).positions) {
        const float radius = std::hypot(p.x, p.z);
        // Points on the axis, such as the middle of an end disc, belong to no rim and have no
        // radius to compare.
        if (radius < 1e-6f) continue;
        EXPECT_NEAR(radius, p.y > 0 ? 0.085f : 0.049f, 1e-5f);
    }
    // Vertex counts catch a change of subdivision that could leave the boxes within their
    // tolerance. For the outer coil the product is 333.
    EXPECT_EQ(mesh(a.hook_prong_mesh).positions.size(), 105u);
    EXPECT_EQ(mesh(a.coil_outer.body).positions.size(), 37u * 9u);
}

TEST_F(PropsApp, PoleModelAtIdentity) {
    // With the parent and the model both at identity, world coordinates are the model's own, so
    // the heights below can be read as offsets along the pole.
    const Entity parent = world().spawn(Transform{});
    spawn_and_settle(
        [&](Commands& c) { spawn_pole_model(assets(), c, parent, outline(), Transform{}); });
    const std::vector<Entity> roots = children(parent);
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(*world().get<Visibility>(roots[0]), Visibility::Inherited);
    const std::vector<Entity> parts = children(roots[0]);
    // The loop and the fixed indices below need exactly six parts, so a wrong count has to end the
    // test here.
    ASSERT_EQ(parts.size(), 6u);
    struct Want {
        const char* name;
        float lo, hi;
        bool casts;
    };
    // Heights are centre plus and minus half height. The bands are centred at 0.9, 1.5 and 2.1
    // with half height 0.16, so the first spans 0.74 to 1.06; the cap, centred at 9.85 with 0.15,
    // ends flush with the top of the body at 10.
    const Want want[] = {{"body", 0.0f, 10.0f, true},    {"shell", -0.025f, 10.025f, false},
                         {"band 1", 0.74f, 1.06f, true}, {"band 2", 1.34f, 1.66f, true},
                         {"band 3", 1.94f, 2.26f, true}, {"cap", 9.7f, 10.0f, true}};
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(want[i].name);
        const Aabb box = world_box(parts[i]);
        EXPECT_NEAR(box.min().y, want[i].lo, 1e-5f);
        EXPECT_NEAR(box.max().y, want[i].hi, 1e-5f);
        // Casting shadows is the default and the marker component turns it off, so the test looks
        // for its absence. Of the six parts only the outline shell carries it.
        EXPECT_EQ(!world().has<NotShadowCaster>(parts[i]), want[i].casts);
        EXPECT_EQ(world().get<Transform>(parts[i])->rotation, glm::quat(1, 0, 0, 0));
    }
    // The shell is looked up by its StandardMaterial component and the bands and cap by their toon
    // one, because the material type is part of the component type.
    EXPECT_EQ(world().get<MeshMaterial3d<StandardMaterial>>(parts[1])->material, outline());
    EXPECT_EQ(world().get<MeshMaterial3d<toon::ToonMaterial>>(parts[2])->material,
              assets().band_material);
    EXPECT_EQ(world().get<MeshMaterial3d<toon::ToonMaterial>>(parts[5])->material,
              assets().tip_material);
}

glm::vec3 apply_global(const World& w, Entity e, glm::vec3 p) {
    // GlobalTransform holds the whole chain of parents as of the last propagation, so the entity
    // must have been through an update since it was spawned or moved.
    return w.get<GlobalTransform>(e)->transform_point(p);
}

TEST_F(PropsApp, HookModelScaledForTheFigures) {
    const Entity parent = world().spawn(Transform{});
    // The scale of 2 is there to be overridden, as the check on the root's scale shows.
    const Transform given = Transform::from_xyz(0, 0, 0).with_scale(glm::vec3(2.0f));
    Entity root;
    spawn_and_settle(
        [&](Commands& c) { root = spawn_hook_model(assets(), c, parent, outline(), given, 1.1f); });
    EXPECT_EQ(world().get<Parent>(root)->get(), parent);
    // The last argument replaces the given scale instead of multiplying it: the result is 1.1, not
    // 2.2.
    EXPECT_EQ(world().get<Transform>(root)->scale, glm::vec3(1.1f));
    EXPECT_EQ(*world().get<Visibility>(root), Visibility::Inherited);
    const std::vector<Entity> parts = children(root);
    // The order is eye, shank, then three prongs. In the eye and the shank, child 0 is the body
    // and child 1 its shell.
    ASSERT_EQ(parts.size(), 5u);
    const float s = 1.1f;
    // Eye: its shell is the eye torus again at 1.25 around the same centre.
    const std::vector<Entity> eye = children(parts[0]);
    ASSERT_EQ(eye.size(), 2u);
    EXPECT_EQ(world().get<Mesh3d>(eye[1])->mesh, assets().hook_eye_mesh);
    EXPECT_EQ(world().get<Transform>(eye[1])->scale, glm::vec3(1.25f));
    EXPECT_TRUE(world().has<NotShadowCaster>(eye[1]));
    const Aabb eye_box = world_box(eye[0]), eye_shell = world_box(eye[1]);
    EXPECT_NEAR(glm::length(eye_box.center - eye_shell.center), 0.0f, 1e-6f);
    EXPECT_NEAR(eye_shell.half_extents.y, eye_box.half_extents.y * 1.25f, 1e-5f);
    // The torus mesh lies flat, thin along y. In the model its wide side of 0.092 runs along y and
    // its thickness along x, which takes a quarter turn; scaled by 1.1 these are about 0.101 and
    // 0.021.
    EXPECT_NEAR(eye_box.half_extents.y, 0.092f * s, 1e-5f) << "the eye stands in the y-z plane";
    EXPECT_NEAR(eye_box.half_extents.x, 0.0190526f * s, 1e-5f);
    // Shank from -0.06 to -0.48.
    const Aabb shank = world_box(children(parts[1])[0]);
    // The shank mesh is 0.42 tall, so its centre sits at -0.27: -0.27 + 0.21 = -0.06 and -0.27 -
    // 0.21 = -0.48, both then scaled by 1.1.
    EXPECT_NEAR(shank.max().y, -0.06f * s, 1e-5f);
    EXPECT_NEAR(shank.min().y, -0.48f * s, 1e-5f);
    EXPECT_EQ(world().get<Transform>(children(parts[1])[1])->scale, glm::vec3(1.2f));
    // Prong 1 along its arc: from the shank's end down to -0.61 at 0.13 out, up to its tip.
    const float r = 0.13f, tip = 2.984513f;
    const Entity prong = children(parts[2])[0];
    // Gives the world position of the point at angle a on the centre line of the prong's tube,
    // which lies in the mesh's own x-z plane with radius 0.13.
    auto arc = [&](Entity e, float a) {
        return apply_global(world(), e, {r * std::cos(a), 0, r * std::sin(a)});
    };
    // Before scaling, the arc's centre is 0.13 out at the height of the shank's end. A quarter
    // turn is 0.13 lower, at -0.61. The tip angle is 171 degrees, which gives 0.13 + 0.13 x 0.988
    // = 0.258 out and -0.48 - 0.13 x 0.156 = -0.50 in height.
    const glm::vec3 start = arc(prong, 0), bottom = arc(prong, std::numbers::pi_v<float> / 2),
                    end = arc(prong, tip);
    EXPECT_NEAR(glm::length(start - glm::vec3(0, -0.48f * s, 0)), 0.0f, 1e-5f);
    EXPECT_NEAR(bottom.x, 0.13f * s, 1e-5f);
    EXPECT_NEAR(bottom.y, -0.61f * s, 1e-5f);
    // The expected tip position is rounded to two or three decimals, so the tolerance is wider
    // here than for the exact points.
    EXPECT_NEAR(std::hypot(end.x, end.z), 0.258f * s, 1e-3f);
    EXPECT_NEAR(end.y, -0.50f * s, 1e-3f);
    EXPECT_NEAR(end.z, 0.0f, 1e-5f) << "prong 1 points towards +x";
    // Prongs 2 and 3: prong 1 turned -120 and +120 degrees about y.
    for (auto [index, degrees] : {std::pair{3, -120.0f}, std::pair{4, 120.0f}}) {
        SCOPED_TRACE(index);
        const glm::quat turn = glm::angleAxis(glm::radians(degrees), glm::vec3(0, 1, 0));
        const Entity other = children(parts[index])[0];
        for (float a : {0.0f, 0.7f, 1.5f, tip}) {
            // The parent and root are not rotated, so the world's y axis is also the model's. At
            // angle 0 the point lies on that axis and the turn leaves it in place: all three
            // prongs meet at the shank's end.
            const glm::vec3 want = turn * arc(prong, a);
            const glm::vec3 got = arc(other, a);
            EXPECT_NEAR(glm::length(got - want), 0.0f, 1e-5f) << a;
        }
    }
    for (Entity part : parts) {
        EXPECT_FALSE(world().has<view::GameScene>(part));
        EXPECT_EQ(world().get<MeshMaterial3d<toon::ToonMaterial>>(children(part)[0])->material,
                  assets().hook_material);
    }
}

TEST_F(PropsApp, HookAtScaleOneKeepsTheGivenTranslationAndRotation) {
    const Entity parent = world().spawn(Transform{});
    // angleAxis expects an axis of unit length; without normalize the quaternion would not be a
    // pure rotation.
    const glm::quat turn = glm::angleAxis(0.5f, glm::normalize(glm::vec3(1, 2, 3)));
    const Transform given{{1, 2, 3}, turn, {3, 3, 3}};
    Entity root;
    spawn_and_settle(
        [&](Commands& c) { root = spawn_hook_model(assets(), c, parent, outline(), given, 1.0f); });
    // Exact equality works because translation and rotation are passed through without arithmetic.
    // Only the scale differs, from the given 3 to the size argument 1.
    EXPECT_EQ(*world().get<Transform>(root), (Transform{{1, 2, 3}, turn, glm::vec3(1)}));
}

}  // namespace
}  // namespace veltrock::props
