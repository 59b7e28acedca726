#include "client/world/tests/gpu/shader_reference.h"

#include <algorithm>
#include <cmath>
#include <glm/geometric.hpp>

namespace veltrock::toon::testing::reference {

namespace {

const glm::dvec3 kSunColor{1.0, 0.871, 0.658};
constexpr double kSunStrength = 0.8276;
const glm::dvec3 kHemiGround{0.114, 0.195, 0.0423};
const glm::dvec3 kHemiSky{0.716, 0.855, 1.0};
constexpr double kHemiStrength = 0.4456;

}  // namespace

glm::dvec3 mix(const glm::dvec3& a, const glm::dvec3& b, double t) {
    return a + (b - a) * t;
}

double smoothstep(double e0, double e1, double x) {
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

double view_z(const ShaderCase& c) {
    const glm::dvec4 row(c.view_z_row);
    const glm::dvec3 p(c.world_position);
    return row.x * p.x + row.y * p.y + row.z * p.z + row.w;
}

double band(double ndl) {
    const double c = ndl * 0.5 + 0.5;
    double b = 0.373;
    if (c >= 0.25) b = 0.647;
    if (c >= 0.5) b = 0.882;
    if (c >= 0.75) b = 1.0;
    return b;
}

glm::dvec3 sun(const ShaderCase& c, const glm::dvec3& N) {
    if (!c.light) return glm::dvec3(0.0);
    const double ndl = glm::dot(N, glm::dvec3(c.L));
    const double shadow = c.casts && c.receives ? static_cast<double>(c.shadow) : 1.0;
    return kSunColor * kSunStrength * band(ndl) * shadow;
}

glm::dvec3 hemi(const glm::dvec3& N) {
    return mix(kHemiGround, kHemiSky, N.y * 0.5 + 0.5) * kHemiStrength;
}

double fog(const ShaderCase& c) {
    const double start = c.params.z, end = c.params.w;
    return std::clamp((-view_z(c) - start) / (end - start), 0.0, 1.0);
}

glm::dvec4 toon(const ShaderCase& c) {
    const glm::dvec3 N = glm::normalize(glm::dvec3(c.N));
    const glm::dvec3 base(c.base_color);
    const glm::dvec3 lit = base * (sun(c, N) + hemi(N)) * static_cast<double>(c.params.y);
    return glm::dvec4(mix(lit, kFogColor, fog(c)), c.base_color.a);
}

bool near_threshold(const ShaderCase& c, const glm::dvec3& N, double margin) {
    const double v = glm::dot(N, glm::dvec3(c.L)) * 0.5 + 0.5;
    for (double t : kBandThresholds)
        if (std::abs(v - t) < margin) return true;
    return false;
}

}  // namespace veltrock::toon::testing::reference
