// terrain.glsl in the real pipeline: a TerrainMaterial with engine images on ground patches that
// mark grass, rock and snow, a cliff, a far strip and a shadow, against the CPU reference.
#include <glm/matrix.hpp>

#include "client/session/engine_names.h"
#include "client/world/tests/gpu/shader_reference.h"
#include "client/world/tests/gpu/toon_gpu_helpers.h"

namespace veltrock::toon::testing {
namespace {

namespace ref = reference;

// Points towards the light. spawn_sun and the reference's L both take it, so the two sides light
// alike. Its y is 2 / 2.343 = 0.854, so flat ground has c = 0.854 x 0.5 + 0.5 = 0.927, well inside
// the brightest band above 0.75.
const glm::vec3 kTerrainSunDirection = glm::normalize(glm::vec3(1.0f, 2.0f, 0.7f));
const glm::vec4 kGroundColor{0.25f, 0.5f, 0.15f, 1.0f};  // linear vertex colour
constexpr uint8_t kDetail[4] = {140, 128, 150, 110};
constexpr uint8_t kBumps[4] = {200, 90, 160, 255};

// A patch of `size` facing +y whose vertices all carry one mark pair and the ground colour.
Mesh marked_patch(float size, glm::vec2 mark) {
    Mesh m = plane_mesh(size, size, 2);
    m.uv0.assign(m.positions.size(), mark);
    m.colors.assign(m.positions.size(), kGroundColor);
    return m;
}

// Unorm rather than an sRGB format, so a byte reads back as byte / 255, the same number stored()
// gives the reference. Repeat is needed because the texture coordinates come from world positions
// and leave 0..1.
Image repeating(const uint8_t (&rgba)[4]) {
    Image img = Image::solid(4, 4, rgba[0], rgba[1], rgba[2], rgba[3], ImageFormat::Rgba8Unorm);
    img.sampler.address_u = img.sampler.address_v = AddressMode::Repeat;
    return img;
}

// The reference's twin of repeating(): a single texel can stand for the 4 x 4 image because all
// its texels are equal. Byte 140 becomes 140 / 255 = 0.549.
HarnessTexture stored(const uint8_t (&rgba)[4]) {
    HarnessTexture t;
    t.texels = {glm::vec4(rgba[0], rgba[1], rgba[2], rgba[3]) / 255.0f};
    return t;
}

class TerrainShaderScene : public ToonAppTest {
  protected:
    void build_scene() {
        build_app();
        spawn_sun(kTerrainSunDirection, true);
        TerrainMaterial m;
        // This switches off the base material's own fog. CliffAndFarStrip still expects the fog
        // colour on its far strip, so that fog has to come from the terrain shader.
        m.base.fog_enabled = false;
        m.extension.detail = add_image(repeating(kDetail));
        m.extension.bumps = add_image(repeating(kBumps));
        material = world().resource_mut<Assets<TerrainMaterial>>().add(std::move(m));
    }

    // Describes to the reference what the camera sees at world point p. It reads camera_, so
    // spawn_camera must have run first. N serves as both shading and mesh normal because the test
    // meshes are flat.
    ShaderCase seen(glm::vec3 p, glm::vec3 N, glm::vec2 mark, bool has_uv = true) {
        const glm::mat4 view = glm::inverse(world().get<Transform>(camera_)->matrix());
        ShaderCase c;
        c.base_color = kGroundColor;
        c.N = c.mesh_normal = N;
        c.world_position = p;
        // glm indexes by column first, so these four are the third row of the view matrix; its dot
        // product with (p, 1) is the point's view-space z.
        c.view_z_row = {view[0][2], view[1][2], view[2][2], view[3][2]};
        c.L = kTerrainSunDirection;
        c.casts = true;
        c.uv = mark;
        c.has_uv = has_uv;
        return c;
    }
    Rgb expected(const ShaderCase& c) {
        const HarnessTexture detail = stored(kDetail), bumps = stored(kBumps);
        return srgb8(glm::dvec3(ref::terrain(c, ref::TerrainTextures{detail, bumps}).out));
    }
    void expect_pixel(const Shot& shot, glm::vec3 at, Rgb want, const std::string& what) {
        const Rgb got = median(shot, project(at));
        EXPECT_LE(channel_gap(got, want), 2)
            << what << ": got " << got.r << "," << got.g << "," << got.b << " want " << want.r
            << "," << want.g << "," << want.b;
    }

    Handle<TerrainMaterial> material;
};

TEST_F(TerrainShaderScene, GrassRockAndSnowBandsAndAShadow) {
    build_scene();
    // The 0.01 in z keeps the view just off vertical, since a camera looking exactly along y could
    // not use y as its up direction.
    spawn_camera({0, 14, 0.01f}, {0, 0, 0});
    struct Band {
        const char* name;
        float x;
        glm::vec2 mark;
    };
    const Band bands[3] = {
        {"grass", -4.5f, {0, 0}}, {"rock", 0.0f, {1, 0}}, {"snow", 4.5f, {0, 1}}};
    for (const Band& b : bands)
        spawn_part(add_mesh(marked_patch(4.4f, b.mark)), material, Transform::from_xyz(b.x, 0, 0));
    // A box on the snow casting its shadow towards -x, where the camera sees past the box.
    spawn_part(add_mesh(box_mesh(1.2f, 1.2f, 1.2f)), add_toon(srgb_base(0.8f, 0.3f, 0.2f)),
               Transform::from_xyz(5.4f, 0.6f, 1.0f));
    Shot shot = capture("terrain_scene_bands");
    std::vector<Rgb> seen_bands;
    for (const Band& b : bands) {
        // On the snow patch this is clear of the box's shadow: with the sun along (1, 2, 0.7), the
        // box top at y 1.2 throws its shadow 0.42 towards -z, ending at z = 0.4 - 0.42 = -0.02,
        // well short of -1.2.
        const glm::vec3 at{b.x + 0.3f, 0, -1.2f};
        expect_pixel(shot, at, expected(seen(at, {0, 1, 0}, b.mark)), b.name);
        seen_bands.push_back(expected(seen(at, {0, 1, 0}, b.mark)));
    }
    // These compare expected colours with each other. If two bands looked alike, the pixel checks
    // above could pass with the wrong band drawn.
    EXPECT_GT(channel_gap(seen_bands[0], seen_bands[1]), 20);
    EXPECT_GT(channel_gap(seen_bands[1], seen_bands[2]), 20);
    // Deep in the box's shadow only the hemisphere light remains.
    const glm::vec3 umbra{4.56f, 0, 0.7f};
    // From (4.56, 0, 0.7) the ray to the sun meets the box's face at x 4.8 at height 0.48 and z
    // 0.87, so the point is shadowed; lying left of that face, it is not hidden from the camera
    // above.
    ShaderCase shadowed = seen(umbra, {0, 1, 0}, {0, 1});
    shadowed.shadow = 0.0f;
    expect_pixel(shot, umbra, expected(shadowed), "umbra");
}

TEST_F(TerrainShaderScene, CliffAndFarStrip) {
    build_scene();
    spawn_camera({0, 0, 0}, {0, 0, -1});
    // A cliff facing the camera, marked for snow too: too steep to hold any.
    const glm::vec3 cliff{-2.0f, 0, -10};
    Mesh wall = facing_quad(3, 3);
    wall.uv0.assign(4, glm::vec2(0.3f, 1.0f));
    wall.colors.assign(4, kGroundColor);
    spawn_part(add_mesh(wall), material, Transform::from_translation(cliff));
    Mesh far = facing_quad(200, 60);
    far.uv0.assign(4, glm::vec2(0, 0));
    far.colors.assign(4, kGroundColor);
    spawn_part(add_mesh(far), material, Transform::from_xyz(0, -40, -300));
    Shot shot = capture("terrain_scene_cliff");
    expect_pixel(shot, cliff, expected(seen(cliff, {0, 0, 1}, {0.3f, 1.0f})), "cliff");
    // The literal is the reference's kFogColor as sRGB bytes: linear 0.624 becomes 207 = 0xcf. At
    // full fog neither marks nor lighting show.
    expect_pixel(shot, {40, -40, -300}, {0xcf, 0xe6, 0xea}, "past the fog end");
}

TEST_F(TerrainShaderScene, PatchWithoutTextureCoordinatesIsRock) {
    build_scene();
    spawn_camera({0, 14, 0.01f}, {0, 0, 0});
    Mesh bare = marked_patch(4.4f, {0, 0});
    // Without uv0 the vertices have no mark at all, which must come out differently from the
    // neighbour patch's mark of (0, 0).
    bare.uv0.clear();
    spawn_part(add_mesh(bare), material, Transform::from_xyz(-2.5f, 0, 0));
    spawn_part(add_mesh(marked_patch(4.4f, {0, 0})), material, Transform::from_xyz(2.5f, 0, 0));
    Shot shot = capture("terrain_scene_no_uv");
    const glm::vec3 a{-2.5f, 0, 0}, b{2.5f, 0, 0};
    expect_pixel(shot, a, expected(seen(a, {0, 1, 0}, {0, 0}, false)), "no uv: rock");
    expect_pixel(shot, b, expected(seen(b, {0, 1, 0}, {0, 0})), "uv (0, 0): grass");
    EXPECT_GT(channel_gap(expected(seen(a, {0, 1, 0}, {0, 0}, false)),
                          expected(seen(b, {0, 1, 0}, {0, 0}))),
              20);
}

TEST_F(TerrainShaderScene, BrokenTerrainSourceDrawsNoGroundButToonMeshes) {
    build_app(ShaderSources{std::string(toon_shader_file()), "vec4 fragment() { return nope; }\n"});
    spawn_camera({0, 0, 4}, {0, 0, 0});
    spawn_sun(kTerrainSunDirection, false);
    TerrainMaterial m;
    m.extension.detail = add_image(repeating(kDetail));
    m.extension.bumps = add_image(repeating(kBumps));
    auto ground = world().resource_mut<Assets<TerrainMaterial>>().add(std::move(m));
    Mesh wall = facing_quad(1.5f, 1.5f);
    wall.uv0.assign(4, glm::vec2(0, 0));
    spawn_part(add_mesh(wall), ground, Transform::from_xyz(-1.2f, 0, 0));
    spawn_part(add_mesh(facing_quad(1.5f, 1.5f)), add_toon(srgb_base(1, 0, 0)),
               Transform::from_xyz(1.2f, 0, 0));
    Shot shot = capture("terrain_broken_source");
    const std::vector<std::string> errors = logs.at_level(LogLevel::Error);
    // One error is allowed for the whole run, however many frames the capture draws. ASSERT rather
    // than EXPECT, since errors[0] is read next.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("veltrock::toon::TerrainExtension"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("embedded://veltrock/shaders/terrain.glsl"), std::string::npos);
    EXPECT_NE(errors[0].find("nope"), std::string::npos) << errors[0];
    EXPECT_LE(channel_gap(median(shot, project({-1.2f, 0, 0})), srgb_bytes(kSkyColor)), 2);
    EXPECT_GT(median(shot, project({1.2f, 0, 0})).r, 150) << "the toon quad is drawn";
}

}  // namespace
}  // namespace veltrock::toon::testing
