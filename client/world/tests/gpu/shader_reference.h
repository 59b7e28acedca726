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
// Whether a case's c lies within `margin` of a band threshold (random cases skip those).
bool near_threshold(const ShaderCase& c, const glm::dvec3& N, double margin = 1e-4);

}  // namespace veltrock::toon::testing::reference
