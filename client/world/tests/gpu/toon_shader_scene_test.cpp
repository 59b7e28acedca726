// toon.glsl in the real pipeline: an App with ToonPlugin, pixels of a Screenshot against the
// CPU reference (8-bit sRGB, within 2 per channel).
#include <glm/ext/quaternion_trigonometric.hpp>
#include <glm/matrix.hpp>
#include <set>

#include "client/session/engine_names.h"
#include "client/world/tests/gpu/shader_reference.h"
#include "client/world/tests/gpu/toon_gpu_helpers.h"

namespace veltrock::toon::testing {
namespace {

namespace ref = reference;

// About (0.427, 0.854, 0.299). The scenes pass it to spawn_sun and seen() uses it as L, so the GPU
// and the reference share one direction.
const glm::vec3 kSunDirection = glm::normalize(glm::vec3(1.0f, 2.0f, 0.7f));

class ToonShaderScene : public ToonAppTest {
  protected:
    // The reference case of a point seen by the camera spawned last, in the sun.
    ShaderCase seen(glm::vec3 p, glm::vec3 N, const Color& base,
                    glm::vec4 params = {0, 1, 90, 260}) {
        // The view matrix is the inverse of the camera entity's transform, so a camera must have
        // been spawned in the current app before this is called.
        const glm::mat4 view = glm::inverse(world().get<Transform>(camera_)->matrix());
        ShaderCase c;
        c.base_color = {base.r, base.g, base.b, base.a};
        // The test surfaces are flat with one normal throughout, so the shading normal and the
        // mesh normal are the same.
        c.N = c.mesh_normal = N;
        c.world_position = p;
        // glm indexes columns first, so [i][2] for i = 0..3 picks the third row. Its dot product
        // with (p, 1) is the view-space z, which is negative in front of the camera.
        c.view_z_row = {view[0][2], view[1][2], view[2][2], view[3][2]};
        c.L = kSunDirection;
        c.params = params;
        return c;
    }
    static Rgb expected(const ShaderCase& c) { return srgb8(glm::dvec3(ref::toon(c))); }

    // Takes the median of the 5 x 5 pixels around the projected point, so a stray pixel doesn't
    // matter, but the surface must have one colour over that patch.
    void expect_pixel(const Shot& shot, glm::vec3 at, Rgb want, const std::string& what) {
        const Rgb got = median(shot, project(at));
        EXPECT_LE(channel_gap(got, want), 2)
            << what << ": got " << got.r << "," << got.g << "," << got.b << " want " << want.r
            << "," << want.g << "," << want.b;
    }
};

TEST_F(ToonShaderScene, QuadsFacingSixWaysEachInTheirBand) {
    build_app();
    spawn_camera({0, 0, 0}, {0, 0, -1});
    spawn_sun(kSunDirection, false);
    const StandardMaterial base = srgb_base(0.8f, 0.55f, 0.4f);
    // One material for all six quads, so any difference between them comes from their normals.
    auto material = add_toon(base);
    // The vertex normals differ but the geometry of each quad faces +z, so the camera sees all
    // six. Their dot products with the sun are +-0.427, +-0.854 and +-0.299.
    const glm::vec3 normals[6] = {{1, 0, 0},  {-1, 0, 0}, {0, 1, 0},
                                  {0, -1, 0}, {0, 0, 1},  {0, 0, -1}};
    std::vector<std::pair<glm::vec3, glm::vec3>> quads;
    for (int i = 0; i < 6; ++i) {
        // Three columns at x = -2.6, 0 and 2.6 in two rows. For i = 4 that is column 1, row 2: (0,
        // -1.3, -10). Quads 1.4 wide leave gaps of 1.2, so no sample patch touches a neighbour.
        const glm::vec3 at{-2.6f + 2.6f * static_cast<float>(i % 3), i < 3 ? 1.3f : -1.3f, -10.0f};
        spawn_part(add_mesh(facing_quad(1.4f, 1.4f, normals[i])), material,
                   Transform::from_translation(at));
        quads.emplace_back(at, normals[i]);
    }
    Shot shot = capture("toon_scene_bands");
    std::set<int> bands;
    for (auto [at, n] : quads) {
        const ShaderCase c = seen(at, n, base.base_color);
        // Scaled to whole thousandths to make a set key; the band factors lie more than 0.1 apart,
        // so truncation can't merge two of them.
        bands.insert(
            static_cast<int>(ref::band(glm::dot(glm::dvec3(n), glm::dvec3(kSunDirection))) * 1000));
        expect_pixel(shot, at, expected(c),
                     "normal " + std::to_string(n.x) + "," + std::to_string(n.y) + "," +
                         std::to_string(n.z));
    }
    EXPECT_EQ(bands.size(), 4u) << "the six normals cover the four bands";
}

TEST_F(ToonShaderScene, ShadowLeavesTheHemisphereUnlessUnderAnUnshadowedRoot) {
    // The same scene twice, first with the ground on its own and then under a marked root, each in
    // a new app.
    for (bool marked : {false, true}) {
        build_app();
        spawn_camera({0, 8, 6}, {0, 0, 0});
        spawn_sun(kSunDirection, true);
        const StandardMaterial grey = srgb_base(0.7f, 0.7f, 0.7f);
        const Entity ground = spawn_part(add_mesh(plane_mesh(20, 20)), add_toon(grey), Transform{});
        if (marked) {
            // The marker sits on the parent and not on the ground itself, so the test covers
            // inheritance down the hierarchy. The root's identity transform leaves the ground
            // where it was.
            const Entity root = world().spawn(Transform{}, Visibility::Inherited, Unshadowed{});
            world().set_parent(ground, root);
        }
        spawn_part(add_mesh(box_mesh(2, 2, 2)), add_toon(srgb_base(0.8f, 0.3f, 0.2f)),
                   Transform::from_xyz(0, 1, 0));
        frames(1);  // the marker is queued in the first frame's PostUpdate
        Shot shot = capture(marked ? "toon_scene_unshadowed" : "toon_scene_shadow");
        // The box fills x and z from -1 to 1 and y from 0 to 2. From `umbra` a ray along (1, 2,
        // 0.7) reaches x = -1 after t = 0.4 at y = 0.8, z = -0.22, on the box's side. From `open`
        // the ray leads away from the box.
        const glm::vec3 umbra{-1.4f, 0, -0.5f}, open{3.0f, 0, 2.0f};
        ShaderCase in_shadow = seen(umbra, {0, 1, 0}, grey.base_color);
        in_shadow.casts = true;
        // The shadow factor is the share of sunlight that arrives: 0 is full shadow, 1 is none.
        // Under the marked root the point must look as if nothing stood in the way.
        in_shadow.shadow = marked ? 1.0f : 0.0f;
        expect_pixel(shot, umbra, expected(in_shadow), marked ? "not darkened" : "umbra");
        expect_pixel(shot, open, expected(seen(open, {0, 1, 0}, grey.base_color)), "open ground");
        // Ends this app, with its window and world, before the next pass builds another.
        app_.reset();
    }
}

TEST_F(ToonShaderScene, FarQuadIsTheFogColour) {
    build_app();
    spawn_camera({0, 0, 0}, {0, 0, -1});
    spawn_sun(kSunDirection, false);
    // At depth 300 the quad is past the fog's end at 260, so nothing of its red may remain. It is
    // large enough to cover the centre; the sky behind it differs from the fog by about 49 in red,
    // so an undrawn quad fails too.
    spawn_part(add_mesh(facing_quad(200, 200)), add_toon(srgb_base(0.9f, 0.2f, 0.1f)),
               Transform::from_xyz(0, 0, -300));
    Shot shot = capture("toon_scene_fog");
    // Compared with the literal bytes of the fog colour, without the CPU reference.
    EXPECT_LE(channel_gap(median(shot, {kWidth / 2, kHeight / 2}), {0xcf, 0xe6, 0xea}), 2);
}

TEST_F(ToonShaderScene, DoubleSidedBackFaceIsLitByTheFlippedNormal) {
    build_app();
    spawn_camera({0, 0, 0}, {0, 0, -1});
    spawn_sun(kSunDirection, false);
    StandardMaterial two_sided = srgb_base(0.4f, 0.7f, 0.9f);
    // Both settings are needed: without culling off the back face isn't drawn, and double_sided is
    // what asks for the normal to be flipped.
    two_sided.double_sided = true;
    two_sided.cull_mode = CullMode::None;
    const glm::vec3 at{0, 0, -8};
    // Turned away from the camera: its own normal points along -z.
    spawn_part(add_mesh(facing_quad(3, 3)), add_toon(two_sided),
               Transform::from_translation(at).with_rotation(
                   glm::angleAxis(glm::radians(180.0f), glm::vec3(0, 1, 0))));
    Shot shot = capture("toon_scene_double_sided");
    const ShaderCase flipped = seen(at, {0, 0, 1}, two_sided.base_color);
    const ShaderCase own = seen(at, {0, 0, -1}, two_sided.base_color);
    // The flipped normal gives a dot product of 0.299 with the sun and the unflipped one -0.299.
    // If both led to nearly the same colour, the pixel check below would prove nothing.
    ASSERT_GT(channel_gap(expected(flipped), expected(own)), 10)
        << "the two normals are told apart";
    expect_pixel(shot, at, expected(flipped), "back face");
}

TEST_F(ToonShaderScene, CameraFogGoesOnTopOfFogEnabledToonMaterials) {
    build_app();
    // Set before the first frame, so the sync has this range when it updates the camera and the
    // materials.
    world().resource_mut<Fog>() = Fog{5.0f, 30.0f};
    const Color magenta = Color::linear(1.0f, 0.0f, 1.0f);
    // The range 0 to 1 is deliberately not the one expected: left in place, it would turn the quad
    // at distance 10 wholly magenta. Magenta also keeps this fog distinct from the toon fog
    // colour.
    spawn_camera({0, 0, 0}, {0, 0, -1}, DistanceFog{magenta, 0.0f, 1.0f});
    spawn_sun(kSunDirection, false);
    const StandardMaterial with_fog = srgb_base(0.3f, 0.8f, 0.3f);
    StandardMaterial without_fog = with_fog;
    // Turns off the camera's fog for this material; the toon shader's own fog stays, which is why
    // the expected colour for `b` still uses the range 5 to 30.
    without_fog.fog_enabled = false;
    const glm::vec3 a{-1.5f, 0, -10}, b{1.5f, 0, -10};
    spawn_part(add_mesh(facing_quad(2, 2)), add_toon(with_fog), Transform::from_translation(a));
    spawn_part(add_mesh(facing_quad(2, 2)), add_toon(without_fog), Transform::from_translation(b));
    Shot shot = capture("toon_scene_camera_fog");
    const glm::vec4 params{0, 1, 5, 30};
    // The toon shader's own fog is part of this value and goes by view depth: (10 - 5) / 25 = 0.2.
    const glm::dvec4 shaded = ref::toon(seen(a, {0, 0, 1}, with_fog.base_color, params));
    // The camera's fog by straight-line distance, linear from 5 to 30 (set by the fog sync).
    const double f = std::clamp((glm::length(glm::dvec3(a)) - 5.0) / 25.0, 0.0, 1.0);
    // The camera's fog is applied to the finished toon colour in linear space, before the sRGB
    // encoding in srgb8.
    const glm::dvec3 fogged = ref::mix(glm::dvec3(shaded), glm::dvec3(1, 0, 1), f);
    expect_pixel(shot, a, srgb8(fogged), "fog enabled");
    expect_pixel(shot, b, expected(seen(b, {0, 0, 1}, with_fog.base_color, params)), "fog off");
}

TEST_F(ToonShaderScene, OnlyBaseColourTextureAndVertexColourChangeTheColour) {
    build_app();
    spawn_camera({0, 0, 0}, {0, 0, -1});
    spawn_sun(kSunDirection, false);
    auto material = add_toon(srgb_base(0.6f, 0.5f, 0.4f));
    Handle<Mesh> quad = add_mesh(facing_quad(3, 3));
    spawn_part(quad, material, Transform::from_xyz(0, 0, -8));
    const glm::ivec2 centre{kWidth / 2, kHeight / 2};
    const Rgb first = median(capture("toon_scene_settings_a"), centre);
    // Edits the stored material in place, so the spawned quad keeps its handle and the changes add
    // up. Each capture below is therefore compared with the one before it, not with the first.
    auto edit = [&](auto change) {
        change(*world().resource_mut<Assets<ToonMaterial>>().get_mut(material));
    };
    edit([](ToonMaterial& m) {
        m.base.perceptual_roughness = 0.95f;
        m.base.reflectance = 0.05f;
        m.base.metallic = 0.7f;
    });
    // No tolerance here: the frame must give the same bytes.
    EXPECT_EQ(channel_gap(median(capture("toon_scene_settings_b"), centre), first), 0)
        << "roughness, reflectance and metallic change nothing";
    edit([](ToonMaterial& m) { m.base.base_color = Color::srgb(0.2f, 0.5f, 0.8f); });
    const Rgb recoloured = median(capture("toon_scene_settings_c"), centre);
    EXPECT_GT(channel_gap(recoloured, first), 40) << "base colour";
    Handle<Image> tex = add_image(Image::solid(2, 2, 255, 40, 40, 255));
    edit([&](ToonMaterial& m) { m.base.base_color_texture = tex; });
    const Rgb textured = median(capture("toon_scene_settings_d"), centre);
    EXPECT_GT(channel_gap(textured, recoloured), 40) << "texture";
    Mesh coloured = facing_quad(3, 3);
    // One colour per vertex of the quad. The strong green works against the reddish texture, so
    // the change is easy to measure.
    coloured.colors.assign(4, glm::vec4(0.1f, 1.0f, 0.1f, 1.0f));
    // Replaced under the same id, so the entity spawned earlier picks up the new mesh without
    // being touched.
    world().resource_mut<Assets<Mesh>>().replace(quad.id(), coloured);
    EXPECT_GT(channel_gap(median(capture("toon_scene_settings_e"), centre), textured), 20)
        << "vertex colour";
}

TEST_F(ToonShaderScene, ToonCubeCastsTheStandardCubesShadowAndMaskedCardsKeepTheirHoles) {
    // The same ground seen with a standard cube and with a toon cube.
    std::vector<Rgb> ground[2];
    // The cube's shadow reaches x = -2 on the ground. The first point lies in it, the second 0.2
    // beyond its far edge, which catches a shadow that is too large, and the third is in the open.
    const glm::vec3 samples[3] = {{-1.4f, 0, -0.5f}, {-2.2f, 0, -1.0f}, {3, 0, 2}};
    for (int toon_cube = 0; toon_cube < 2; ++toon_cube) {
        build_app();
        spawn_camera({0, 8, 6}, {0, 0, 0});
        spawn_sun(kSunDirection, true);
        Handle<StandardMaterial> grey =
            world().resource_mut<Assets<StandardMaterial>>().add(srgb_base(0.7f, 0.7f, 0.7f));
        StandardMaterial lit_grey = srgb_base(0.7f, 0.7f, 0.7f);
        // The ground must be lit, otherwise no shadow would show on it. It has the standard
        // material in both passes, so the two captures can differ on the ground just through the
        // cube.
        lit_grey.unlit = false;
        spawn_part(add_mesh(plane_mesh(20, 20)),
                   world().resource_mut<Assets<StandardMaterial>>().add(lit_grey), Transform{});
        Handle<Mesh> cube = add_mesh(box_mesh(2, 2, 2));
        if (toon_cube)
            spawn_part(cube, add_toon(srgb_base(0.8f, 0.3f, 0.2f)), Transform::from_xyz(0, 1, 0));
        else
            spawn_part(cube, grey, Transform::from_xyz(0, 1, 0));
        Shot shot = capture(toon_cube ? "toon_scene_cast_toon" : "toon_scene_cast_standard");
        for (glm::vec3 p : samples) ground[toon_cube].push_back(median(shot, project(p)));
        app_.reset();
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_LE(channel_gap(ground[0][i], ground[1][i]), 1) << "sample " << i;
    // Guards the comparison above, which would also pass if neither cube cast a shadow.
    EXPECT_LT(ground[0][0].sum() + 60, ground[0][2].sum()) << "there is a shadow";

    build_app();
    spawn_camera({0, 4, 8}, {0, 0.5f, -1});
    spawn_sun(kSunDirection, true);
    StandardMaterial lit_grey = srgb_base(0.7f, 0.7f, 0.7f);
    lit_grey.unlit = false;
    spawn_part(add_mesh(plane_mesh(20, 20)), add_toon(lit_grey), Transform{});
    // Left half opaque, right half a hole.
    Image holes = Image::solid(2, 1, 230, 120, 60, 255);
    // Two RGBA texels of four bytes each, so byte 7 is the alpha of the second one.
    holes.data[7] = 0;
    // Linear filtering would blend the two alphas around the middle; nearest keeps a hard edge at
    // u = 0.5, which is x = 0 on the card.
    holes.sampler.mag_filter = holes.sampler.min_filter = FilterMode::Nearest;
    StandardMaterial card = srgb_base(1, 1, 1);
    card.alpha_mode = AlphaMode::Mask;
    card.base_color_texture = add_image(holes);
    spawn_part(add_mesh(facing_quad(2, 2)), add_toon(card), Transform::from_xyz(0, 1.5f, 0));
    Shot shot = capture("toon_scene_masked_card");
    const Rgb hole = median(shot, project({0.5f, 1.5f, 0}));
    const Rgb solid = median(shot, project({-0.5f, 1.5f, 0}));
    EXPECT_GT(channel_gap(hole, solid), 40) << "the hole shows what lies behind";
    // Light through (x, 1.5, 0) meets the ground 0.75 sun steps further on, shifted by (-0.75,
    // -0.525) in x and z. So the solid point at x = -0.5 lands on x = -1.25 and the hole at x =
    // 0.5 on x = -0.25.
    const Rgb under_solid = median(shot, project({-1.25f, 0, -0.525f}));
    const Rgb under_hole = median(shot, project({-0.25f, 0, -0.525f}));
    EXPECT_LT(under_solid.sum() + 60, under_hole.sum()) << "light passes the hole";
}

TEST_F(ToonShaderScene, MaterialMadeUnderMountainFogDrawsWithIt) {
    build_app();
    // add_toon creates its material with the range 90 to 260, which no longer matches this
    // resource; the range in the material has to be brought in line before it draws.
    world().resource_mut<Fog>() = Fog{700.0f, 5000.0f};
    spawn_camera({0, 0, 0}, {0, 0, -1});
    spawn_sun(kSunDirection, false);
    const StandardMaterial base = srgb_base(0.9f, 0.4f, 0.3f);
    const glm::vec3 at{0, 0, -175};
    spawn_part(add_mesh(facing_quad(60, 60)), add_toon(base), Transform::from_translation(at));
    // Captured without a frames() call first, so a correction that came one frame late would show.
    Shot shot = capture("toon_scene_mountain_fog");
    // Depth 175 lies before the start at 700, so no fog at all; with 90 to 260 the same quad would
    // be half fog.
    const Rgb mountain = expected(seen(at, {0, 0, 1}, base.base_color, {0, 1, 700, 5000}));
    const Rgb playground = expected(seen(at, {0, 0, 1}, base.base_color, {0, 1, 90, 260}));
    ASSERT_GT(channel_gap(mountain, playground), 20);
    expect_pixel(shot, at, mountain, "corrected in the first frame");
}

TEST_F(ToonShaderScene, TwoScreenshotsOfOneSceneAreIdentical) {
    build_app();
    spawn_camera({0, 3, 6}, {0, 0, 0});  // and no light at all
    spawn_part(add_mesh(uv_sphere_mesh(1.5f, 32, 16)), add_toon(srgb_base(0.5f, 0.6f, 0.7f)),
               Transform{});
    spawn_part(add_mesh(plane_mesh(10, 10)), add_toon(srgb_base(0.3f, 0.5f, 0.2f)), Transform{});
    const Shot a = capture("toon_scene_repeat_a");
    const Shot b = capture("toon_scene_repeat_b");
    // Two empty captures would compare equal, so there must be an image before the bytes are
    // compared.
    ASSERT_GT(a.width, 0);
    EXPECT_TRUE(a.rgba == b.rgba);
}

}  // namespace
}  // namespace veltrock::toon::testing
