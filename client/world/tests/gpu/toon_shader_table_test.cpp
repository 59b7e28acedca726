// toon.glsl on hand-made inputs (the shader harness) against the CPU reference.
#include <cmath>
#include <random>

#include "client/world/tests/gpu/shader_harness.h"
#include "client/world/tests/gpu/shader_reference.h"
#include "client/world/toon.h"
#include "engine/gl/shader.h"
#include "engine/renderer_shaders.h"
#include "engine/tests/gpu/gpu_fixture.h"

namespace veltrock::toon::testing {
namespace {

namespace ref = reference;

// On linear float output, far finer than the 1/255 steps of a screenshot.
constexpr double kTolerance = 1e-5;

class ToonShaderTable : public engine::testing::GpuTest {
  protected:
    void SetUp() override {
        GpuTest::SetUp();
        // An ASSERT in the base SetUp returns from that function alone, so without this check the
        // compile would go on after a failed set-up.
        if (HasFatalFailure()) return;
        const engine::Status compiled = harness.compile(std::string(toon_shader_file()));
        ASSERT_TRUE(compiled) << compiled.error();
    }

    // Runs the cases and checks each against the reference; returns the GPU's results.
    std::vector<glm::vec4> check(const std::vector<ShaderCase>& cases,
                                 const std::vector<std::string>& names) {
        // The cases run as one batch and result i belongs to case i. A wrong count is reported,
        // and the loop then stops at the shorter list instead of reading past its end.
        std::vector<glm::vec4> got = harness.run(cases);
        EXPECT_EQ(got.size(), cases.size());
        for (size_t i = 0; i < std::min(got.size(), cases.size()); ++i) {
            // The reference works in double, so the tolerance mostly has to absorb the float
            // rounding of the GPU.
            const glm::dvec4 want = ref::toon(cases[i]);
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(got[i][k], want[k], kTolerance)
                    << (i < names.size() ? names[i] : "case " + std::to_string(i)) << " channel "
                    << k;
        }
        return got;
    }

    // Constructed with the fixture, before SetUp runs, so its constructor can't depend on anything
    // made there.
    ShaderHarness harness;
};

// ndl_z must lie in -1..1, or the square root is not a number. For 0.5 the light is (0, 0.866,
// 0.5), which has length 1.
ShaderCase facing_light(glm::vec3 N, float ndl_z) {
    // N = (0, 0, 1), L = (0, sqrt(1 - z z), z): ndl is exactly z.
    ShaderCase c;
    c.N = c.mesh_normal = N;
    c.L = glm::vec3(0.0f, std::sqrt(1.0f - ndl_z * ndl_z), ndl_z);
    return c;
}

// The other tests here compile the file through the harness; this one links it with the engine's
// real vertex stage and fragment wrapper, so that the two set-ups can't drift apart unnoticed.
TEST_F(ToonShaderTable, FileAlsoLinksBehindTheRealInclude) {
    const engine::Result<engine::gl::Program> p = engine::gl::link_program(
        engine::shaders::main_vertex(),
        engine::shaders::compose_fragment(std::string(toon_shader_file())));
    EXPECT_TRUE(p) << p.error();
}

TEST_F(ToonShaderTable, HeadOnUpwardFaceIsBaseTimesSunPlusHemisphere) {
    ShaderCase c;
    c.base_color = {0.5f, 0.25f, 1.0f, 1.0f};
    c.world_position = {0, 0, -10};  // depth 10, before the fog
    std::vector<glm::vec4> got = check({c}, {"head on"});
    // Written out as numbers, so a mistake shared by the shader and the reference still shows. The
    // sum is (1.1466, 1.1018, 0.9902), which makes the expected colour (0.5733, 0.2755, 0.9902).
    // The constants have four decimals, hence the wider tolerance of 1e-4.
    const glm::dvec3 sun{0.8276, 0.7208, 0.5446}, hemi{0.3190, 0.3810, 0.4456};
    const glm::dvec3 want = glm::dvec3(0.5, 0.25, 1.0) * (sun + hemi);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[0][k], want[k], 1e-4) << k;
}

TEST_F(ToonShaderTable, EdgeCasesOfTheLighting) {
    struct Row {
        std::string name;
        ShaderCase c;
        glm::dvec3 sun_share;  // expected sun band x shadow, as a check on the reference
    };
    std::vector<Row> rows;
    const glm::vec3 out{0, 0, 1};
    // The values 0.5, 0 and -0.5 sit exactly on band edges and pin down which side each edge
    // belongs to: the brighter one.
    rows.push_back({"ndl 0.5 takes the top band", facing_light(out, 0.5f), glm::dvec3(1.0)});
    rows.push_back({"ndl 0 takes 0.882", facing_light(out, 0.0f), glm::dvec3(0.882)});
    rows.push_back({"ndl -0.5 takes 0.647", facing_light(out, -0.5f), glm::dvec3(0.647)});
    ShaderCase away;
    away.L = {0, -1, 0};
    rows.push_back({"ndl -1 keeps 0.373 of the sun", away, glm::dvec3(0.373)});
    ShaderCase shadowed;
    shadowed.casts = true;
    shadowed.shadow = 0.0f;
    rows.push_back({"full shadow leaves the hemisphere", shadowed, glm::dvec3(0.0)});
    ShaderCase half;
    half.casts = true;
    half.shadow = 0.5f;
    rows.push_back({"half shadow", half, glm::dvec3(0.5)});
    // The shadow factor is put back to 1, so the missing light is the one thing left that can
    // remove the sun.
    ShaderCase dark = shadowed;
    dark.light = false;
    dark.shadow = 1.0f;
    rows.push_back({"no light leaves the hemisphere", dark, glm::dvec3(0.0)});
    // The shadow factor stays 0 in this row and the next; the full sun share shows that it is
    // ignored when either side opts out.
    ShaderCase unreceiving = shadowed;
    unreceiving.receives = false;
    rows.push_back({"a mesh receiving no shadow is never darkened", unreceiving, glm::dvec3(1.0)});
    ShaderCase not_casting = shadowed;
    not_casting.casts = false;
    rows.push_back({"a light casting no shadow is not looked up", not_casting, glm::dvec3(1.0)});
    std::vector<ShaderCase> cases;
    std::vector<std::string> names;
    for (const Row& r : rows) {
        const glm::dvec3 N(r.c.N);
        // 0.8276 is the red part of the sun colour. For the row at ndl 0 the reference must give
        // 0.8276 * 0.882 = 0.7299.
        EXPECT_NEAR(ref::sun(r.c, N).x, 0.8276 * r.sun_share.x, 1e-12) << r.name;
        cases.push_back(r.c);
        names.push_back(r.name);
    }
    check(cases, names);
}

TEST_F(ToonShaderTable, FogByViewDepthAndBrightnessBeforeIt) {
    struct Row {
        std::string name;
        float depth;
        float brightness;
        double fog;
    };
    const std::vector<Row> rows = {
        {"before the start", 50.0f, 1.0f, 0.0},
        {"at the start", 90.0f, 1.0f, 0.0},
        {"halfway", 175.0f, 1.0f, 0.5},
        {"at the end", 260.0f, 1.0f, 1.0},
        {"beyond the end", 900.0f, 1.0f, 1.0},
        {"brightness 1.6 near", 10.0f, 1.6f, 0.0},
        {"brightness 1.6 halfway", 175.0f, 1.6f, 0.5},
    };
    std::vector<ShaderCase> cases;
    std::vector<std::string> names;
    for (const Row& r : rows) {
        ShaderCase c;
        c.base_color = {0.3f, 0.6f, 0.2f, 1.0f};
        // A view row that is not the plain z axis: depth along a turned camera.
        c.view_z_row = {0.6f, 0.0f, 0.8f, 5.0f};
        // The row's direction has length 1, so its dot product with this point is -(depth + 5),
        // and the offset 5 brings it to -depth. For 175 the point is (-108, 0, -144): -64.8 -
        // 115.2 + 5 = -175.
        c.world_position = glm::vec3(-0.6f, 0.0f, -0.8f) * (r.depth + 5.0f);
        c.params.y = r.brightness;
        EXPECT_NEAR(-ref::view_z(c), r.depth, 1e-4) << r.name;
        EXPECT_NEAR(ref::fog(c), r.fog, 1e-6) << r.name;
        cases.push_back(c);
        names.push_back(r.name);
    }
    std::vector<glm::vec4> got = check(cases, names);
    // Indices into `rows`: "at the end" and "beyond the end". Inserting a row above them shifts
    // these and the index 5 used below.
    for (size_t i : {3u, 4u})
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(got[i][k], ref::kFogColor[k], 1e-6) << rows[i].name << ": the fog colour";
    // Row 5 has depth 10 and so no fog, which leaves brightness as a plain factor of 1.6. Row 6
    // covers the order: brightness applied after the fog would scale the fog colour as well.
    ShaderCase plain = cases[5];
    plain.params.y = 1.0f;
    const glm::dvec4 one = ref::toon(plain);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[5][k], one[k] * 1.6, kTolerance);
}

TEST_F(ToonShaderTable, AlphaPassesThroughUnchanged) {
    ShaderCase c;
    c.base_color = {0.8f, 0.4f, 0.2f, 0.3f};
    c.world_position = {0, 0, -200};  // inside the fog
    std::vector<glm::vec4> got = check({c}, {"alpha 0.3"});
    // Exact equality, since alpha must not be mixed with the fog even at a depth where the colour
    // is.
    EXPECT_EQ(got[0].a, 0.3f);
}

TEST_F(ToonShaderTable, RandomCases) {
    // A fixed seed, so a failing case number means the same case on the next run.
    std::mt19937 rng(20261216);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), sym(-1.0f, 1.0f);
    // Draws again while the vector is shorter than 0.1, because normalising one near zero divides
    // by almost nothing.
    auto direction = [&] {
        glm::vec3 v;
        do v = {sym(rng), sym(rng), sym(rng)};
        while (glm::length(v) < 0.1f);
        return glm::normalize(v);
    };
    std::vector<ShaderCase> cases;
    while (cases.size() < 2000) {
        ShaderCase c;
        c.base_color = {unit(rng), unit(rng), unit(rng), unit(rng)};
        c.N = direction();
        c.mesh_normal = direction();
        c.L = direction();
        c.world_position = glm::vec3(sym(rng), sym(rng), sym(rng)) * 300.0f;
        c.view_z_row = glm::vec4(direction(), sym(rng) * 50.0f);
        c.light = unit(rng) < 0.9f;
        c.casts = unit(rng) < 0.6f;
        c.receives = unit(rng) < 0.7f;
        c.shadow = unit(rng);
        // Gives 0, 1 or 2 with equal chance; the last branch below takes whatever is neither 0 nor
        // 1.
        const int fog_kind = static_cast<int>(unit(rng) * 3.0f);
        c.params = fog_kind == 0   ? glm::vec4(0, 1, 90, 260)
                   : fog_kind == 1 ? glm::vec4(0, 1, 700, 5000)
                                   : glm::vec4(0, 1.6f, 90, 260);
        // Next to a band edge, float and double can fall on different sides and differ by a whole
        // band. Such cases are dropped and drawn again, so the batch still reaches 2000.
        if (ref::near_threshold(c, glm::dvec3(c.N))) continue;
        cases.push_back(c);
    }
    check(cases, {});
}

}  // namespace
}  // namespace veltrock::toon::testing
