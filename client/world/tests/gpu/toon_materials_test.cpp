// The toon module in a running app with a window: shader bindings, outlines, camera fog on
// outlines, terrain materials waiting for their images, and broken shader sources.
#include <epoxy/gl.h>

#include "client/session/engine_names.h"
#include "client/world/tests/gpu/toon_gpu_helpers.h"
#include "engine/gl/shader.h"
#include "engine/renderer_shaders.h"

namespace veltrock::toon::testing {
namespace {

namespace gl = engine::gl;

// Copied into an owning string because File::source and ShaderSources hold std::string.
std::string toon_file() {
    return std::string(toon_shader_file());
}

std::string terrain_file() {
    return std::string(terrain_shader_file());
}

// About (43, 34, 25) in 8-bit sRGB. The r, g and b fields hold linear values, which is why the fog
// test can mix them and pass the result to Color::linear.
const Color kBrown = Color::srgb(0.169f, 0.133f, 0.098f);

class ToonMaterialsTest : public ToonAppTest {};

// Links each fragment source behind the engine's own vertex stage and asks the driver where the
// block and samplers ended up. build_app() comes first because linking and the queries need a
// current GL context.
TEST_F(ToonMaterialsTest, BothFilesLinkWithTheirBlockAndSamplersOnTheEngineSlots) {
    build_app();
    struct File {
        const char* name;
        std::string source;
        bool samplers;
    };
    for (const File& f :
         {File{"toon", toon_file(), false}, File{"terrain", terrain_file(), true}}) {
        const Result<gl::Program> linked = gl::link_program(
            engine::shaders::main_vertex(), engine::shaders::compose_fragment(f.source));
        ASSERT_TRUE(linked) << f.name << ": " << linked.error();
        const gl::Program& p = linked.value();
        // The lookup gives GL_INVALID_INDEX when no active block has this name, so a renamed block
        // stops the test here, before the index is used in the next query.
        const GLuint block = glGetProgramResourceIndex(p.get(), GL_UNIFORM_BLOCK, "Toon");
        ASSERT_NE(block, GL_INVALID_INDEX) << f.name;
        // The driver fills `values` in the order of `props`: the binding point first, then the
        // block's size in bytes. Both start at -1, so a query that writes nothing fails the checks
        // below.
        const GLenum props[2] = {GL_BUFFER_BINDING, GL_BUFFER_DATA_SIZE};
        GLint values[2] = {-1, -1};
        glGetProgramResourceiv(p.get(), GL_UNIFORM_BLOCK, block, 2, props, 2, nullptr, values);
        EXPECT_EQ(values[0], engine::shaders::kExtensionBlockBinding)
            << f.name << ": VELTROCK_BINDING_100";
        // Sixteen bytes is one vec4, the size of the four toon params. A member added to the block
        // in the shader would change it.
        EXPECT_EQ(values[1], 16) << f.name;
        if (!f.samplers) continue;
        struct Sampler {
            const char* name;
            int unit;
        };
        for (const Sampler& s : {Sampler{"detail_tex", engine::shaders::kExtensionTextureUnit0},
                                 Sampler{"bump_tex", engine::shaders::kExtensionTextureUnit1}}) {
            // A sampler that the linked program doesn't use has location -1, so this also proves
            // that the terrain code reads the texture.
            const GLint loc = glGetUniformLocation(p.get(), s.name);
            ASSERT_GE(loc, 0) << s.name;
            GLint unit = -1;
            // No draw or glUniform call has happened in this test since linking, so the unit read
            // here is the one the program was linked or set up with.
            glGetUniformiv(p.get(), loc, &unit);
            EXPECT_EQ(unit, s.unit) << s.name;
        }
    }
    // GL keeps an error flag until it is read, so one check at the end covers the queries of both
    // programs.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ToonMaterialsTest, RealFilesRegisterBothTypesWithoutErrors) {
    build_app();
    frames(1);
    EXPECT_TRUE(renderer().find_extension("veltrock::toon::ToonExtension"));
    EXPECT_TRUE(renderer().find_extension("veltrock::toon::TerrainExtension"));
    // The streamed front() runs just when the expectation fails, that is when the list has an
    // element, so an empty list is never dereferenced.
    EXPECT_TRUE(logs.at_level(LogLevel::Error).empty()) << logs.at_level(LogLevel::Error).front();
}

TEST_F(ToonMaterialsTest, ShellAroundASphereShowsAnOutlineRing) {
    build_app();
    spawn_camera({0, 0, 4}, {0, 0, 0});
    spawn_sun({1, 2, 0.7f}, false);
    Handle<Mesh> sphere = add_mesh(uv_sphere_mesh(1.0f, 48, 32));
    spawn_part(sphere, add_toon(srgb_base(0.9f, 0.3f, 0.2f)), Transform{});
    // The shell is the same sphere scaled by 1.05 with its front faces culled. What remains is its
    // far half, which the body hides except for a thin band beyond the body's rim.
    Entity shell = spawn_part(sphere, outlines().shell, Transform::from_scale(glm::vec3(1.05f)));
    world().insert(shell, NotShadowCaster{});
    Shot shot = capture("toon_outline_ring");
    // From 4 yd the body's rim lies 79.8 px from the centre, the shell's 84.1 px.
    const glm::ivec2 c{kWidth / 2, kHeight / 2};
    const Rgb brown = srgb_bytes(kBrown);
    for (glm::ivec2 dir :
         {glm::ivec2(1, 0), glm::ivec2(-1, 0), glm::ivec2(0, 1), glm::ivec2(0, -1)}) {
        // 82 px falls between the two rims at 79.8 and 84.1 px, about 2 px from either. Changing
        // the camera distance, the scale or the window size moves the rims and needs new offsets;
        // 92 px must stay outside the shell and 70 px inside the body.
        const Rgb ring = shot.at(c.x + dir.x * 82, c.y + dir.y * 82);
        EXPECT_LE(channel_gap(ring, brown), 3) << ring.r << "," << ring.g << "," << ring.b;
        EXPECT_LE(channel_gap(shot.at(c.x + dir.x * 92, c.y + dir.y * 92), srgb_bytes(kSkyColor)),
                  2);
        EXPECT_GT(channel_gap(shot.at(c.x + dir.x * 70, c.y + dir.y * 70), brown), 60)
            << "the body covers the shell's near half";
    }
}

TEST_F(ToonMaterialsTest, SolidDrawsFrontFacesInTheOutlineColourAndShellCullsThem) {
    build_app();
    spawn_camera({0, 0, 4}, {0, 0, 0});
    // Both parts share one mesh that faces the camera, so the material alone decides whether the
    // quad is seen. At x = -1.2 and 1.2 the 2-wide quads leave a gap of 0.4 between them.
    Handle<Mesh> quad = add_mesh(facing_quad(2.0f, 2.0f));
    spawn_part(quad, outlines().solid, Transform::from_xyz(-1.2f, 0, 0));
    spawn_part(quad, outlines().shell, Transform::from_xyz(1.2f, 0, 0));
    Shot shot = capture("toon_outline_solid");
    EXPECT_LE(channel_gap(shot.around(project({-1.2f, 0, 0})), srgb_bytes(kBrown)), 1);
    EXPECT_LE(channel_gap(shot.around(project({1.2f, 0, 0})), srgb_bytes(kSkyColor)), 2)
        << "the shell's front faces are culled";
}

TEST_F(ToonMaterialsTest, OutlineFarAwayTakesTheCameraFog) {
    build_app();
    spawn_camera({0, 0, 0}, {0, 0, -1}, DistanceFog{kFogColor, 90.0f, 260.0f});
    Handle<Mesh> quad = add_mesh(facing_quad(40.0f, 40.0f));
    spawn_part(quad, outlines().solid, Transform::from_xyz(0, 0, -175.0f));
    frames(1);  // the fog sync writes (90, 260) into the camera; the same values
    Shot shot = capture("toon_outline_fog");
    // (175 - 90) / (260 - 90) = 85 / 170 = 0.5, so the outline should be half fog. The centre
    // pixel is used because there the view depth and the straight-line distance are both 175.
    const float f = (175.0f - 90.0f) / (260.0f - 90.0f);
    // The mix is done on linear values and encoded to sRGB afterwards; averaging the sRGB bytes
    // would give a different colour.
    const Color half = Color::linear(kBrown.r + (kFogColor.r - kBrown.r) * f,
                                     kBrown.g + (kFogColor.g - kBrown.g) * f,
                                     kBrown.b + (kFogColor.b - kBrown.b) * f);
    const Rgb centre = shot.at(kWidth / 2, kHeight / 2);
    EXPECT_LE(channel_gap(centre, srgb_bytes(half)), 2)
        << centre.r << "," << centre.g << "," << centre.b;
}

TEST_F(ToonMaterialsTest, TerrainMaterialWithARemovedImageIsNotDrawn) {
    build_app();
    // The 0.01 in z keeps the view direction from being exactly vertical, where a look-at with y
    // as its up vector has no defined sideways axis.
    spawn_camera({0, 6, 0.01f}, {0, 0, 0});
    Image flat = Image::solid(4, 4, 128, 128, 255, 255, ImageFormat::Rgba8Unorm);
    flat.sampler.address_u = flat.sampler.address_v = AddressMode::Repeat;
    TerrainMaterial m;
    m.base.base_color = Color::srgb(0.2f, 0.7f, 0.3f);
    m.extension.detail = add_image(flat);
    m.extension.bumps = add_image(flat);
    // Taken before `m` is moved into the asset store below, after which its handles can't be
    // relied on.
    const AssetId<Image> detail = m.extension.detail.id();
    auto mat = world().resource_mut<Assets<TerrainMaterial>>().add(std::move(m));
    spawn_part(add_mesh(plane_mesh(20.0f, 20.0f)), mat, Transform{});
    const Rgb sky = srgb_bytes(kSkyColor);
    // Shows that the ground is drawn at all; without this capture the sky check after the removal
    // could pass on a scene that never worked.
    Shot before = capture("terrain_with_images");
    EXPECT_GT(channel_gap(before.at(kWidth / 2, kHeight / 2), sky), 30) << "drawn with both images";
    // Just the detail image goes, while the material still refers to it and the bumps image stays.
    // One missing image must be enough to stop the draw.
    world().resource_mut<Assets<Image>>().remove(detail);
    Shot after = capture("terrain_image_removed");
    EXPECT_LE(channel_gap(after.at(kWidth / 2, kHeight / 2), sky), 2) << "not drawn any more";
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ToonMaterialsTest, BrokenToonSourceIsOneErrorLineAndOnlyItsMeshesGoUndrawn) {
    // The undeclared name `oops` stands on the second line of the source, which the line number
    // check below relies on.
    build_app(ShaderSources{"vec4 fragment() {\n    return oops;\n}\n", terrain_file()});
    spawn_camera({0, 0, 4}, {0, 0, 0});
    Handle<Mesh> quad = add_mesh(facing_quad(1.5f, 1.5f));
    StandardMaterial red = srgb_base(1, 0, 0);
    spawn_part(quad, add_toon(red), Transform::from_xyz(-1.2f, 0, 0));
    // The same mesh and base colour with the engine's standard material, as a control: it must
    // still draw while the toon quad does not.
    spawn_part(quad, world().resource_mut<Assets<StandardMaterial>>().add(red),
               Transform::from_xyz(1.2f, 0, 0));
    Shot shot = capture("toon_broken_source");
    // Two more frames give a repeated compile attempt the chance to log again; the count below
    // must still be one.
    frames(2);
    const std::vector<std::string> errors = logs.at_level(LogLevel::Error);
    ASSERT_EQ(errors.size(), 1u);
    const std::string& line = errors.front();
    EXPECT_NE(line.find("veltrock::toon::ToonExtension"), std::string::npos) << line;
    // The first and last occurrence coincide just when the name appears once; the check above
    // rules out that both are npos.
    EXPECT_EQ(line.find("veltrock::toon::ToonExtension"),
              line.rfind("veltrock::toon::ToonExtension"))
        << "the type is named once: " << line;
    EXPECT_NE(line.find("embedded://veltrock/shaders/toon.glsl"), std::string::npos) << line;
    EXPECT_NE(line.find("oops"), std::string::npos) << "the driver's message: " << line;
    EXPECT_NE(line.find("1:2("), std::string::npos) << "numbered by the file's lines: " << line;
    // Driver logs often span several lines; the event must arrive as a single one.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_FALSE(renderer().find_extension("veltrock::toon::ToonExtension"));
    EXPECT_TRUE(renderer().find_extension("veltrock::toon::TerrainExtension"));
    EXPECT_LE(channel_gap(shot.around(project({-1.2f, 0, 0})), srgb_bytes(kSkyColor)), 2);
    // The base is unlit, so pure red is expected although the scene has no sun.
    EXPECT_LE(channel_gap(shot.around(project({1.2f, 0, 0})), Rgb{255, 0, 0}), 1);
}

}  // namespace
}  // namespace veltrock::toon::testing
