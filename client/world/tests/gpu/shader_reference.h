// The toon lighting written again on the CPU in double precision, step by step as the design
// gives it, to check the shaders against (the terrain shader's sun, hemisphere and fog too).
#pragma once

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "client/world/tests/gpu/shader_harness.h"

namespace veltrock::toon::testing::reference {

inline constexpr double kBandThresholds[3] = {0.25, 0.5, 0.75};
inline const glm::dvec3 kFogColor{0.624, 0.791, 0.823};

glm::dvec3 mix(const glm::dvec3& a, const glm::dvec3& b, double t);
double smoothstep(double e0, double e1, double x);
double view_z(const ShaderCase& c);
// c = ndl x 0.5 + 0.5, bands 0.373 / 0.647 / 0.882 / 1.0, ties to the brighter.
double band(double ndl);
glm::dvec3 sun(const ShaderCase& c, const glm::dvec3& N);
glm::dvec3 hemi(const glm::dvec3& N);
double fog(const ShaderCase& c);
// The toon shader's output for one case.
glm::dvec4 toon(const ShaderCase& c);
// The shading normal N's sun and hemisphere on `base`, brightness and fog: steps 3 to 6 of the
// toon shader for a colour already worked out (the terrain's col x ao).
glm::dvec3 lit(const ShaderCase& c, const glm::dvec3& base, const glm::dvec3& N);

// ---- The terrain shader ----

struct TerrainTextures {
    const HarnessTexture& detail;
    const HarnessTexture& bumps;
};

// A nearest, repeating read as the harness's textures give it; `ambiguous` is set when the
// coordinate lies within 1e-3 texel of a texel edge (float rounding could pick either).
glm::dvec4 sample(const HarnessTexture& t, glm::dvec2 uv, bool* ambiguous);

struct TriTerms {
    glm::dvec3 w;           // normalised weights
    glm::dvec2 ux, uy, uz;  // the three projections
    glm::dvec4 d, b;
    glm::dvec3 n;
};
TriTerms tri(const TerrainTextures& tex, const glm::dvec3& p, const glm::dvec3& normal, double s,
             bool* ambiguous);

struct TerrainTerms {
    glm::dvec2 mark;
    double g1 = 0, g2 = 0, rk = 0, sk = 0, ao = 1;
    double rock_test = 0, snow_test = 0;  // the values fed to the two smoothsteps
    glm::dvec3 grass, col, N;
    glm::dvec4 out;
    bool ambiguous = false;  // some read lies on a texel edge
};
TerrainTerms terrain(const ShaderCase& c, const TerrainTextures& tex);

// Whether a case's c lies within `margin` of a band threshold (random cases skip those).
bool near_threshold(const ShaderCase& c, const glm::dvec3& N, double margin = 1e-4);

}  // namespace veltrock::toon::testing::reference
