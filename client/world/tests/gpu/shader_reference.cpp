/*
 * Computes toon and terrain shading on the CPU in double precision for the same ShaderCase inputs
 * that the shader harness takes. toon() goes straight to lit(), which joins banded sunlight, a sky
 * and ground ambient term and distance fog; terrain() first blends grass, rock and snow from
 * texture samples and then ends in the same lit(). Its intermediate terms are returned beside the
 * final colour. The `ambiguous` flag and near_threshold() mark inputs where a tiny rounding
 * difference could pick another texel or light band.
 */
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

// The edges must differ, as their distance is the divisor. Halfway between them the result is 0.5.
double smoothstep(double e0, double e1, double x) {
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

double view_z(const ShaderCase& c) {
    const glm::dvec4 row(c.view_z_row);
    const glm::dvec3 p(c.world_position);
    return row.x * p.x + row.y * p.y + row.z * p.z + row.w;
}

// Maps -1..1 onto 0..1 and steps it, with each threshold belonging to the brighter band: ndl 0
// gives c = 0.5 and so 0.882. A surface facing fully away still gets 0.373.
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
    // The shadow value counts just when the light casts and the surface receives; otherwise the
    // sun is at full strength.
    const double shadow = c.casts && c.receives ? static_cast<double>(c.shadow) : 1.0;
    return kSunColor * kSunStrength * band(ndl) * shadow;
}

glm::dvec3 hemi(const glm::dvec3& N) {
    return mix(kHemiGround, kHemiSky, N.y * 0.5 + 0.5) * kHemiStrength;
}

double fog(const ShaderCase& c) {
    const double start = c.params.z, end = c.params.w;
    // Depth in front of the camera is negative view z, hence the sign. With start 90 and end 260,
    // a point at view z -175 gives 85 / 170 = 0.5. The two distances must differ.
    return std::clamp((-view_z(c) - start) / (end - start), 0.0, 1.0);
}

glm::dvec3 lit(const ShaderCase& c, const glm::dvec3& base, const glm::dvec3& N) {
    // The scale in params.y applies to the lit colour before the fog is mixed in, so it does not
    // change the fog's own colour.
    const glm::dvec3 l = base * (sun(c, N) + hemi(N)) * static_cast<double>(c.params.y);
    return mix(l, kFogColor, fog(c));
}

glm::dvec4 toon(const ShaderCase& c) {
    const glm::dvec3 N = glm::normalize(glm::dvec3(c.N));
    return glm::dvec4(lit(c, glm::dvec3(c.base_color), N), c.base_color.a);
}

glm::dvec4 sample(const HarnessTexture& t, glm::dvec2 uv, bool* ambiguous) {
    const glm::dvec2 texel = uv * glm::dvec2(t.width, t.height);
    // Floor rather than a plain cast, so that -0.2 falls in cell -1, which at() wraps to the last
    // texel; a cast would give 0.
    const glm::dvec2 cell = glm::floor(texel);
    const glm::dvec2 frac = texel - cell;
    constexpr double kEdge = 1e-3;
    // A one-texel axis reads the same texel on either side of an edge.
    const bool edge_x = t.width > 1 && (frac.x < kEdge || frac.x > 1 - kEdge);
    const bool edge_y = t.height > 1 && (frac.y < kEdge || frac.y > 1 - kEdge);
    // The flag is set here but not cleared, so one flag can gather the outcome of many samples.
    if (edge_x || edge_y) *ambiguous = true;
    return glm::dvec4(t.at(static_cast<int>(cell.x), static_cast<int>(cell.y)));
}

TriTerms tri(const TerrainTextures& tex, const glm::dvec3& p, const glm::dvec3& normal, double s,
             bool* ambiguous) {
    TriTerms t;
    glm::dvec3 w = normal * normal;
    // Together with the squaring above this is the eighth power, which favours the dominant axis:
    // a normal of (0.6, 0.8, 0) gives y a weight of 0.168 / 0.185 = 0.91. A zero normal would
    // divide by zero.
    w = w * w * w;
    t.w = w / (w.x + w.y + w.z);
    t.ux = glm::dvec2(p.z, -p.y) * s;
    t.uy = glm::dvec2(p.x, p.z) * s;
    t.uz = glm::dvec2(p.x, -p.y) * s;
    const glm::dvec2 at[3] = {t.ux, t.uy, t.uz};
    glm::dvec4 d[3], b[3];
    for (int i = 0; i < 3; ++i) {
        d[i] = sample(tex.detail, at[i], ambiguous);
        b[i] = sample(tex.bumps, at[i], ambiguous);
    }
    t.d = d[0] * t.w.x + d[1] * t.w.y + d[2] * t.w.z;
    t.b = b[0] * t.w.x + b[1] * t.w.y + b[2] * t.w.z;
    const glm::dvec2 tx = glm::dvec2(b[0]) * 2.0 - 1.0;
    const glm::dvec2 ty = glm::dvec2(b[1]) * 2.0 - 1.0;
    const glm::dvec2 tz = glm::dvec2(b[2]) * 2.0 - 1.0;
    // Turns the bump slopes back into world axes, following the projections above: on the x plane
    // u runs along z and v along -y, so tx.x goes to z and tx.y to -y.
    t.n = glm::dvec3(0, -tx.y, tx.x) * t.w.x + glm::dvec3(ty.x, 0, ty.y) * t.w.y +
          glm::dvec3(tz.x, -tz.y, 0) * t.w.z;
    return t;
}

namespace {

const glm::dvec3 kRockLight{0.25, 0.235, 0.215};
const glm::dvec3 kRockDark{0.06, 0.056, 0.052};
const glm::dvec3 kRockCool{0.86, 0.9, 1.0};
const glm::dvec3 kRockWarm{1.08, 0.98, 0.86};
const glm::dvec3 kSnowShadowed{0.62, 0.70, 0.80};
const glm::dvec3 kSnowBright{0.89, 0.92, 0.96};

glm::dvec3 rock_colour(const TriTerms& big, double rv, double broad) {
    glm::dvec3 rock = mix(kRockDark, kRockLight, smoothstep(0.1, 0.95, rv));
    rock *= mix(kRockCool, kRockWarm, smoothstep(0.3, 0.7, broad + (big.d.a - 0.5) * 0.4));
    return rock * (0.9 + 0.2 * big.d.a);
}

}  // namespace

TerrainTerms terrain(const ShaderCase& c, const TerrainTextures& tex) {
    TerrainTerms t;
    const glm::dvec3 p(c.world_position);
    const glm::dvec3 N0 = glm::normalize(glm::dvec3(c.N));
    // Without texture coordinates the mark is full rock and no snow: with texture values in 0..1
    // the rock test stays at 0.565 or more, above the 0.53 where the blend is complete.
    t.mark = c.has_uv ? glm::dvec2(c.uv) : glm::dvec2(1, 0);
    const TriTerms big = tri(tex, p, N0, 1.0 / 22.0, &t.ambiguous);
    // The same textures 3.3 times finer, shifted so the two patterns do not line up at the origin.
    const TriTerms small = tri(tex, p * 3.3 + glm::dvec3(17, 5, 31), N0, 1.0 / 22.0, &t.ambiguous);
    const glm::dvec2 xz(p.x, p.z);
    const double broad = sample(tex.detail, xz / 260.0, &t.ambiguous).a;
    t.g1 = sample(tex.detail, xz / 2.2, &t.ambiguous).g;
    t.g2 = sample(tex.detail, xz / 9.0, &t.ambiguous).g;
    t.grass = glm::dvec3(c.base_color) * (0.8 + 0.22 * t.g1 + 0.18 * t.g2);
    const double rv = big.d.r * 0.75 + small.d.r * 0.25;
    t.rock_test = t.mark.x + (big.d.b - 0.5) * 0.45 + (rv - 0.6) * 0.35;
    t.rk = smoothstep(0.47, 0.53, t.rock_test);
    t.col = mix(t.grass, rock_colour(big, rv, broad), t.rk);
    const double sv = big.d.b * 0.6 + small.d.b * 0.4;
    // Slope counts around a normal height of 0.8: flat ground gains 0.36 and a normal with y 0.6
    // loses 0.36. The last term needs `rk`, so the rock blend has to come first.
    t.snow_test =
        t.mark.y * 0.9 + (sv - 0.5) * 0.45 + (N0.y - 0.8) * 1.8 + (1.0 - big.b.b) * 0.2 * t.rk;
    t.sk = smoothstep(0.48, 0.56, t.snow_test);
    t.col = mix(t.col, mix(kSnowShadowed, kSnowBright, smoothstep(0.3, 0.7, sv)), t.sk);
    // The share of rock not under snow. Bumps and occlusion are scaled by it, so grass and full
    // snow keep the plain normal and an occlusion of 1.
    const double bare = t.rk * (1.0 - t.sk);
    t.N = glm::normalize(N0 + (big.n * 0.85 + small.n * 0.3) * bare);
    t.ao = 1.0 + ((0.55 + 0.45 * big.b.b) - 1.0) * bare;
    t.out = glm::dvec4(lit(c, t.col * t.ao, t.N), 1.0);
    return t;
}

// The margin is measured on the 0..1 scale that band() steps on, so it equals twice that distance
// in the dot product.
bool near_threshold(const ShaderCase& c, const glm::dvec3& N, double margin) {
    const double v = glm::dot(N, glm::dvec3(c.L)) * 0.5 + 0.5;
    for (double t : kBandThresholds)
        if (std::abs(v - t) < margin) return true;
    return false;
}

}  // namespace veltrock::toon::testing::reference
