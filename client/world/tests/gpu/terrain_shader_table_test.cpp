// terrain.glsl on hand-made inputs and textures (the shader harness) against the CPU reference.
#include <cmath>
#include <functional>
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

// Absolute and per channel. One step of an 8-bit image is 1 / 255 = 0.0039, so this is several
// hundred times finer than the screenshot comparisons.
constexpr double kTerrainTolerance = 1e-5;

// `tri` of the file, read back through a probe: params.x picks d (0), b (1) or n (2); uv.x
// is the scale.
const char* kTriProbe = R"(
vec4 harness_tri() {
    StandardInput s = standard_input();
    Tri t = tri(s.world_position, s.N, s.uv.x);
    int part = int(toon.params.x);
    if (part == 0) return t.d;
    if (part == 1) return t.b;
    return vec4(t.n, 0.0);
}
)";

// A one-texel texture: every read gives v wherever the projections land, so a case's result
// depends on its marks and normals and not on its position in the texture.
HarnessTexture constant(glm::vec4 v) {
    HarnessTexture t;
    t.texels = {v};
    return t;
}

// Fills a size x size texture with independent channels, so reading a wrong texel or swapping two
// channels almost surely changes the result. The clear() drops whatever texels a new
// HarnessTexture starts with, leaving exactly size x size. The braces draw the four channels left
// to right, so the order is fixed for a given rng state.
HarnessTexture random_texture(std::mt19937& rng, int size) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    HarnessTexture t;
    t.width = t.height = size;
    t.texels.clear();
    for (int i = 0; i < size * size; ++i)
        t.texels.push_back({unit(rng), unit(rng), unit(rng), unit(rng)});
    return t;
}

// Runs the terrain shader and the CPU reference on the same cases. A test first calls use() to
// choose the textures, then check() or expect(); both sides read the textures set last.
class TerrainShaderTable : public engine::testing::GpuTest {
  protected:
    void SetUp() override {
        GpuTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // tested here before anything is compiled.
        if (HasFatalFailure()) return;
        const engine::Status compiled = terrain.compile(std::string(terrain_shader_file()));
        ASSERT_TRUE(compiled) << compiled.error();
    }

    // Keeps copies for expect() as well as handing the textures to the harness, so the reference
    // cannot drift from what the GPU reads. Slot 0 is detail and slot 1 is bumps.
    void use(const HarnessTexture& detail, const HarnessTexture& bumps) {
        detail_ = detail;
        bumps_ = bumps;
        terrain.set_texture(0, detail_);
        terrain.set_texture(1, bumps_);
    }
    ref::TerrainTerms expect(const ShaderCase& c) const {
        return ref::terrain(c, ref::TerrainTextures{detail_, bumps_});
    }

    // Runs the cases on the current textures and checks each against the reference.
    std::vector<glm::vec4> check(const std::vector<ShaderCase>& cases, const std::string& what) {
        // Results come back in the order of the cases. The loop stops at the shorter length, so a
        // short result is reported by the size check and not read past its end. The raw GPU output
        // is returned for tests that compare cases with each other.
        std::vector<glm::vec4> got = terrain.run(cases);
        EXPECT_EQ(got.size(), cases.size());
        for (size_t i = 0; i < std::min(got.size(), cases.size()); ++i) {
            const ref::TerrainTerms want = expect(cases[i]);
            // On a texel edge, float and double arithmetic may pick different texels, so a
            // mismatch would prove nothing. Callers have to leave such cases out beforehand.
            EXPECT_FALSE(want.ambiguous) << what << " case " << i;
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(got[i][k], want.out[k], kTerrainTolerance)
                    << what << " case " << i << " channel " << k;
        }
        return got;
    }

    ShaderHarness terrain;
    HarnessTexture detail_, bumps_;
};

// Covers linking only and draws nothing: the terrain source is joined to the engine's own fragment
// code and linked with its main vertex shader, which the harness runs in the other tests do not
// show.
TEST_F(TerrainShaderTable, FileAlsoLinksBehindTheRealInclude) {
    const engine::Result<engine::gl::Program> p = engine::gl::link_program(
        engine::shaders::main_vertex(),
        engine::shaders::compose_fragment(std::string(terrain_shader_file())));
    EXPECT_TRUE(p) << p.error();
}

TEST_F(TerrainShaderTable, TriplanarWeightsProjectionsAndNudge) {
    // A separate harness, because the probe text is appended to the terrain source and
    // harness_tri() is named as the expression to output in place of the shader's normal result.
    ShaderHarness probe;
    const engine::Status compiled =
        probe.compile(std::string(terrain_shader_file()) + kTriProbe, "harness_tri()");
    ASSERT_TRUE(compiled) << compiled.error();
    std::mt19937 rng(28);
    const HarnessTexture detail = random_texture(rng, 8), bumps = random_texture(rng, 8);
    probe.set_texture(0, detail);
    probe.set_texture(1, bumps);
    const ref::TerrainTextures tex{detail, bumps};
    // The axis normals, in both signs for x, leave a single projection in play; the two oblique
    // ones blend all three.
    const glm::vec3 normals[] = {{1, 0, 0},
                                 {-1, 0, 0},
                                 {0, 1, 0},
                                 {0, 0, -1},
                                 glm::normalize(glm::vec3(1, 2, 3)),
                                 glm::normalize(glm::vec3(-0.3f, 0.5f, -0.8f))};
    std::uniform_real_distribution<float> sym(-40.0f, 40.0f);
    std::vector<ShaderCase> cases;
    std::vector<ref::TriTerms> want;
    for (const glm::vec3& n : normals) {
        // k advances only for an accepted point, so each normal gets exactly 8 points however many
        // are redrawn for lying on a texel edge.
        for (int k = 0; k < 8;) {
            const glm::vec3 p{sym(rng), sym(rng), sym(rng)};
            bool ambiguous = false;
            const ref::TriTerms t =
                ref::tri(tex, glm::dvec3(p), glm::dvec3(n), 1.0 / 22.0, &ambiguous);
            if (ambiguous) continue;
            ++k;
            // One output holds four numbers, so d, b and n need a case each. The same terms are
            // pushed three times to keep want and cases index for index: 6 normals x 8 points x 3
            // parts = 144 entries.
            for (int part = 0; part < 3; ++part) {
                ShaderCase c;
                c.world_position = p;
                c.N = n;
                // The float scale differs slightly from the reference's double 1 / 22. At the far
                // end, 40 / 22 x 8 = 14.5 texels, that moves a read by about 1e-6 texel, far
                // inside the 1e-3 margin that marks a point ambiguous.
                c.uv = {1.0f / 22.0f, 0.0f};
                c.params.x = static_cast<float>(part);
                cases.push_back(c);
                want.push_back(t);
            }
        }
    }
    const std::vector<glm::vec4> got = probe.run(cases);
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const ref::TriTerms& t = want[i];
        const int part = static_cast<int>(cases[i].params.x);
        const glm::dvec4 expected = part == 0 ? t.d : part == 1 ? t.b : glm::dvec4(t.n, 0.0);
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(got[i][k], expected[k], kTerrainTolerance) << i << "/" << k;
    }
    // Along +x only the z-y plane counts: d is the detail texel at (p.z, -p.y) / 22.
    int told_apart = 0;
    // The first 24 cases belong to the normal (1, 0, 0), 8 points with 3 parts each; a step of 3
    // picks part 0, which is d.
    for (size_t i = 0; i < 24; i += 3) {
        const glm::dvec3 p(cases[i].world_position);
        bool ambiguous = false;
        const glm::dvec4 zy = ref::sample(detail, glm::dvec2(p.z, -p.y) / 22.0, &ambiguous);
        // The texel a shader would fetch if it used the x-z plane by mistake. Counting the points
        // where it differs from the right one shows that the comparison can fail; at least 6 of
        // the 8 must.
        const glm::dvec4 xz = ref::sample(detail, glm::dvec2(p.x, p.z) / 22.0, &ambiguous);
        // Exact equality is meant: along an axis the other two weights must vanish completely, not
        // just become small.
        EXPECT_EQ(want[i].w, glm::dvec3(1, 0, 0));
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[i][k], zy[k], kTerrainTolerance);
        told_apart += glm::length(zy - xz) > 1e-3;
    }
    EXPECT_GE(told_apart, 6) << "the planes' texels mostly differ, so the test can tell";
}

// One hand-made situation: a case, a single colour for each texture, and a check that the
// reference really reaches the edge the row's name describes.
struct EdgeRow {
    std::string name;
    ShaderCase c;
    glm::vec4 detail;
    glm::vec4 bumps;
    // Checks on the reference's terms (the GPU is then checked against the reference).
    std::function<void(const ref::TerrainTerms&)> terms;
};

// N and mesh_normal start out equal, so a row can test whether the final normal was left alone.
// Rows change the mark, the tilt and the textures; position, sun and colour stay fixed.
ShaderCase ground_case(glm::vec2 mark, glm::vec3 N = {0, 1, 0}) {
    ShaderCase c;
    c.base_color = {0.3f, 0.55f, 0.2f, 1.0f};
    c.N = c.mesh_normal = N;
    c.L = glm::normalize(glm::vec3(1, 2, 0.7f));
    c.world_position = {3.1f, 0.4f, -7.3f};
    c.uv = mark;
    return c;
}

// A unit normal with the given y, leaning towards +x; ny must lie in -1..1. For 0.6 it gives (0.8,
// 0.6, 0).
glm::vec3 tilted(float ny) {
    return {std::sqrt(1.0f - ny * ny), ny, 0.0f};
}

std::vector<EdgeRow> edge_rows() {
    using T = const ref::TerrainTerms&;
    const glm::vec4 lean{0.9f, 0.15f, 0.5f, 0.5f};
    std::vector<EdgeRow> rows = {
        {"rock mark 0, most rock-friendly textures",
         ground_case({0, 0}),
         {1, 0.5f, 1, 0.5f},
         lean,
         [](T t) {
             // Even with the textures at their most favourable, 0.365 yields rk of exactly 0,
             // while 0.53 in the next row yields 1: the whole rock ramp lies between these two
             // values.
             EXPECT_NEAR(t.rock_test, 0.365, 1e-9);
             EXPECT_EQ(t.rk, 0.0);
         }},
        {"rock mark 0.965, least friendly textures",
         ground_case({0.965f, 0}),
         {0, 0.5f, 0, 0.5f},
         lean,
         [](T t) {
             // Looser than the 1e-9 above because the mark 0.965 is stored as a float, whose
             // rounding error of up to 3e-8 carries into the sum.
             EXPECT_NEAR(t.rock_test, 0.53, 1e-7);
             EXPECT_NEAR(t.rk, 1.0, 1e-9);
         }},
        {"flat snow mark 0, sv 0.76: none",
         ground_case({0, 0}),
         {0.5f, 0.5f, 0.76f, 0.5f},
         {0.5f, 0.5f, 1, 0},
         [](T t) { EXPECT_EQ(t.sk, 0.0); }},
        {"flat snow mark 0, sv 0.7667: begins",
         ground_case({0, 0}),
         {0.5f, 0.5f, 0.76667f, 0.5f},
         {0.5f, 0.5f, 1, 0},
         [](T t) {
             EXPECT_NEAR(t.snow_test, 0.48, 1e-5);
             EXPECT_EQ(t.rk, 0.0);
         }},
        {"flat snow mark 0, sv 0.85: part",
         ground_case({0, 0}),
         {0.5f, 0.5f, 0.85f, 0.5f},
         {0.5f, 0.5f, 1, 0},
         [](T t) {
             // The neighbouring rows put the test at 0.48 for sv 0.7667 and at 0.56 for 0.9444. On
             // a straight line between them sv 0.85 gives about 0.5175, and a smoothstep from 0.48
             // to 0.56 turns that into sk of about 0.45.
             EXPECT_GT(t.sk, 0.1);
             EXPECT_LT(t.sk, 0.9);
         }},
        {"flat snow mark 0, sv 0.9444: full",
         ground_case({0, 0}),
         {0.5f, 0.5f, 0.94445f, 0.5f},
         {0.5f, 0.5f, 1, 0},
         [](T t) {
             EXPECT_NEAR(t.snow_test, 0.56, 1e-5);
             EXPECT_NEAR(t.sk, 1.0, 1e-6);
         }},
        {"cliff with both marks 1 and open cracks never snows",
         ground_case({1, 1}, {1, 0, 0}),
         {0, 0.5f, 1, 0.5f},
         {0.5f, 0.5f, 0, 0.5f},
         [](T t) {
             // Far under the 0.48 where snow begins, so the steepness outweighs a full snow mark
             // and a favourable detail texel together.
             EXPECT_NEAR(t.snow_test, -0.115, 1e-6);
             EXPECT_EQ(t.sk, 0.0);
         }},
        {"snow mark 1, sv 0.5, no crack, N0.y 0.55: none",
         ground_case({0, 1}, tilted(0.55f)),
         {0.5f, 0.5f, 0.5f, 0.5f},
         {0.5f, 0.5f, 1, 0.5f},
         [](T t) { EXPECT_EQ(t.sk, 0.0); }},
        {"snow mark 1, sv 0.5, no crack, N0.y 0.5667: begins",
         ground_case({0, 1}, tilted(0.566667f)),
         {0.5f, 0.5f, 0.5f, 0.5f},
         {0.5f, 0.5f, 1, 0.5f},
         [](T t) { EXPECT_NEAR(t.snow_test, 0.48, 1e-5); }},
        {"snow mark 1, sv 0.5, no crack, N0.y 0.6: some",
         ground_case({0, 1}, tilted(0.6f)),
         {0.5f, 0.5f, 0.5f, 0.5f},
         {0.5f, 0.5f, 1, 0.5f},
         [](T t) { EXPECT_GT(t.sk, 0.05); }},
        {"rock 0: mesh normal, ao 1",
         ground_case({0, 0}, tilted(0.7f)),
         {0.5f, 0.5f, 0.5f, 0.5f},
         {1, 0, 0.2f, 0.5f},
         [](T t) {
             EXPECT_EQ(t.rk, 0.0);
             EXPECT_NEAR(glm::length(t.N - glm::dvec3(tilted(0.7f))), 0.0, 1e-7);
             EXPECT_EQ(t.ao, 1.0);
         }},
        {"full snow on rock: mesh normal, ao 1",
         ground_case({1, 1}),
         {0.5f, 0.5f, 0.9f, 0.5f},
         {1, 0, 0.2f, 0.5f},
         [](T t) {
             EXPECT_NEAR(t.rk, 1.0, 1e-9);
             // rk is 1 here as well, yet the rock's lean and darkening must both be gone: snow
             // covers the rock instead of mixing with its bumps.
             EXPECT_EQ(t.sk, 1.0);
             EXPECT_NEAR(glm::length(t.N - glm::dvec3(0, 1, 0)), 0.0, 1e-12);
             EXPECT_EQ(t.ao, 1.0);
         }},
        {"bare rock leans and darkens in its cracks",
         ground_case({1, 0}, tilted(0.7f)),
         {0.5f, 0.5f, 0.5f, 0.5f},
         {1, 0, 0.2f, 0.5f},
         [](T t) {
             EXPECT_GT(glm::length(t.N - glm::dvec3(tilted(0.7f))), 0.02);
             // With 0.2 in the third bumps channel, ao is 0.55 + 0.45 x 0.2 = 0.64. The
             // double(0.2f) repeats the float rounding the texel itself has.
             EXPECT_NEAR(t.ao, 0.55 + 0.45 * double(0.2f), 1e-7);
         }},
        {"grain 0: ground x 0.8",
         ground_case({0, 0}),
         {0.5f, 0, 0.5f, 0.5f},
         {0.5f, 0.5f, 1, 0.5f},
         [](T t) { EXPECT_NEAR(t.col.g, double(0.55f) * 0.8, 1e-9); }},
        {"grain 1: ground x 1.2",
         ground_case({0, 0}),
         {0.5f, 1, 0.5f, 0.5f},
         {0.5f, 0.5f, 1, 0.5f},
         [](T t) { EXPECT_NEAR(t.col.g, double(0.55f) * 1.2, 1e-9); }},
    };
    ShaderCase no_uv = ground_case({0, 0});
    // The mark stays (0, 0), which would give grass if it were read, so rk = 1 can only come from
    // has_uv.
    no_uv.has_uv = false;
    rows.push_back({"a mesh without uv is rock (its zero uv unread)",
                    no_uv,
                    {0.5f, 0.5f, 0.5f, 0.5f},
                    lean,
                    [](T t) { EXPECT_NEAR(t.rk, 1.0, 1e-9); }});
    ShaderCase faint = ground_case({0, 0});
    faint.base_color.a = 0.3f;
    rows.push_back(
        {"vertex alpha 0.3 still gives alpha 1", faint, {0.5f, 0.5f, 0.5f, 0.5f}, lean, [](T t) {
             EXPECT_EQ(t.out.a, 1.0);
         }});
    return rows;
}

TEST_F(TerrainShaderTable, EdgeCasesOfRockSnowGrainAndNormal) {
    for (const EdgeRow& row : edge_rows()) {
        SCOPED_TRACE(row.name);
        use(constant(row.detail), constant(row.bumps));
        // The terms are checked before the GPU run, so a row that misses its edge is told apart
        // from a shader that disagrees. use() has to come first because expect() reads the stored
        // textures.
        row.terms(expect(row.c));
        check({row.c}, row.name);
    }
    // The same ground with and without texture coordinates: grass against rock.
    use(constant({0.5f, 0.5f, 0.5f, 0.5f}), constant({0.5f, 0.5f, 1, 0.5f}));
    ShaderCase with_uv = ground_case({0, 0}), without = with_uv;
    without.has_uv = false;
    const std::vector<glm::vec4> got = check({with_uv, without}, "uv or none");
    // Agreement with the reference alone would not show that has_uv changes the picture; this
    // does, on the GPU's own output.
    EXPECT_GT(glm::length(glm::vec3(got[0]) - glm::vec3(got[1])), 0.05f);
}

// With no rock, no snow and a grain factor of 1 the terrain shader has only the toon lighting left
// to do. That allows a direct comparison of the two shaders on the GPU, besides the usual one
// against the reference.
TEST_F(TerrainShaderTable, BareGroundWithEvenGrainIsTheToonColour) {
    ShaderHarness toon_harness;
    const engine::Status compiled = toon_harness.compile(std::string(toon_shader_file()));
    ASSERT_TRUE(compiled) << compiled.error();
    // rk = 0 (mark 0), sk = 0 (mark 0, N0.y < 1), grain factor 0.8 + 0.11 + 0.09 = 1.
    use(constant({0.5f, 0.5f, 0.5f, 0.5f}), constant({0.8f, 0.1f, 0.3f, 0.5f}));
    std::mt19937 rng(2028);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), sym(-1.0f, 1.0f);
    std::vector<ShaderCase> cases;
    while (cases.size() < 500) {
        ShaderCase c;
        c.base_color = {unit(rng), unit(rng), unit(rng), 1.0f};
        c.N = glm::normalize(glm::vec3(sym(rng), 0.2f + unit(rng), sym(rng)));
        c.mesh_normal = c.N;
        c.L = glm::normalize(glm::vec3(sym(rng), sym(rng), sym(rng)));
        c.world_position = glm::vec3(sym(rng), sym(rng), sym(rng)) * 200.0f;
        c.view_z_row = glm::vec4(glm::normalize(glm::vec3(sym(rng), sym(rng), -1.0f)), 3.0f);
        c.casts = unit(rng) < 0.5f;
        c.shadow = unit(rng);
        c.light = unit(rng) < 0.9f;
        // The last two numbers are the fog's start and end. Positions reach at most about 350 in
        // view depth, so the first choice covers clear, partial and full fog, while 700 is never
        // reached and leaves the other cases unfogged.
        c.params = unit(rng) < 0.5f ? glm::vec4(0, 1, 90, 260) : glm::vec4(0, 1.6f, 700, 5000);
        c.uv = {0, 0};
        const ref::TerrainTerms t = expect(c);
        // Close to a threshold, float and double may choose different bands, and a jump such as
        // 0.882 to 1.0 dwarfs the tolerance. The mesh normal will do for this test because rk = 0
        // leaves it unchanged.
        if (t.rk != 0.0 || t.sk != 0.0 || ref::near_threshold(c, glm::dvec3(c.N))) continue;
        cases.push_back(c);
    }
    const std::vector<glm::vec4> ground = check(cases, "bare ground");
    const std::vector<glm::vec4> toon = toon_harness.run(cases);
    ASSERT_EQ(toon.size(), ground.size());
    for (size_t i = 0; i < cases.size(); ++i)
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(ground[i][k], toon[i][k], kTerrainTolerance) << i << "/" << k;
}

TEST_F(TerrainShaderTable, RandomCases) {
    std::mt19937 rng(5104);
    use(random_texture(rng, 8), random_texture(rng, 8));
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), sym(-1.0f, 1.0f);
    std::vector<ShaderCase> cases;
    int skipped = 0;
    while (cases.size() < 1500) {
        ShaderCase c;
        c.base_color = {unit(rng), unit(rng), unit(rng), unit(rng)};
        c.N = glm::normalize(glm::vec3(sym(rng), sym(rng) + 0.3f, sym(rng)));
        // Drawn separately from N, so using one normal where the other belongs shows up as a
        // mismatch.
        c.mesh_normal = glm::normalize(glm::vec3(sym(rng), 1.0f, sym(rng)));
        c.L = glm::normalize(glm::vec3(sym(rng), sym(rng), sym(rng)));
        c.world_position = glm::vec3(sym(rng), sym(rng), sym(rng)) * 60.0f;
        c.view_z_row = glm::vec4(glm::normalize(glm::vec3(sym(rng), sym(rng), -1.0f)), 0.0f);
        c.casts = unit(rng) < 0.5f;
        c.shadow = unit(rng);
        c.uv = {unit(rng), unit(rng)};
        c.has_uv = unit(rng) < 0.9f;
        c.params = unit(rng) < 0.5f ? glm::vec4(0, 1, 30, 80) : glm::vec4(0, 1.6f, 90, 260);
        const ref::TerrainTerms t = expect(c);
        // t.N rather than c.N, because rock can tilt the normal that picks the band. With 8 x 8
        // random textures a read on a texel edge matters too, so those cases are dropped.
        if (t.ambiguous || ref::near_threshold(c, t.N)) {
            ++skipped;
            continue;
        }
        cases.push_back(c);
    }
    check(cases, "random");
    // The loop keeps exactly 1500 cases, so fewer than 1500 skips means that more than half of all
    // draws were used.
    EXPECT_LT(skipped, 1500) << "most cases are usable";
}

}  // namespace
}  // namespace veltrock::toon::testing
