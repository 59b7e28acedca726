/*
 * Builds the meshes and plain materials that the figures share, and schedules the systems that
 * spawn and pose those figures. The body and hair start as (r, y) profiles; shell_offset grows a
 * profile into its outline and lathe_mesh turns either into a surface, while capsules get their
 * outline from a larger radius. setup_character_assets runs once at start-up, stores each result
 * in the asset collections and queues the handles as one CharacterAssets resource.
 */
#include "client/figures/character.h"

#include <algorithm>
#include <cmath>

#include "client/figures/character_internal.h"
#include "client/session/engine_names.h"
#include "client/world/mesh_builders.h"
#include "engine/app.h"
#include "engine/color.h"
#include "engine/system.h"
#include "engine/transform.h"

namespace veltrock::character {

namespace {

using detail::kPi;

constexpr float kTwoPi = 6.2831855f;
constexpr std::uint32_t kBodySegments = 48;
constexpr std::uint32_t kHairSegments = 44;
constexpr std::uint32_t kCapsuleLongitudes = 32;
constexpr std::uint32_t kCapsuleLatitudes = 16;
// fan_mesh divides its sweep by a literal 24, so a change here must be made there too or the fan
// will not end at the right angle.
constexpr std::uint32_t kFanTriangles = 24;

// The profile's normal at point i from its neighbours, (0, 0) where they coincide.
glm::vec2 profile_normal(const Profile& p, std::size_t i, bool& degenerate) {
    // The tangent spans both neighbours, or the point and its one neighbour at either end. Turning
    // it by a right angle gives the outward side for a profile running upwards: (0, 1) becomes (1,
    // 0).
    const glm::vec2 d = p[std::min(i + 1, p.size() - 1)] - p[i == 0 ? 0 : i - 1];
    const float len = std::sqrt(d.x * d.x + d.y * d.y);
    // Written as a negation so that a NaN length counts as degenerate as well.
    degenerate = !(len > 0.0f && std::isfinite(len));
    if (degenerate) return {0.0f, 0.0f};
    return {d.y / len, -d.x / len};
}

// 17 points over the dome from (0.5974, 0.04) to the top at (0.0005, 0.48).
Profile dome_arc() {
    Profile arc;
    for (int k = 0; k <= 16; ++k) {
        // A quarter turn in 16 steps. The power 0.72 makes the dome fuller than an ellipse: at k =
        // 8 the radius is about 0.466 at y = 0.351, where a plain cosine would give 0.422.
        const float theta = (static_cast<float>(k) / 16.0f) * (kPi / 2.0f);
        // cos(pi / 2) is slightly negative in f32, so pow gives NaN there: fmax drops it.
        const float r = std::fmax(0.5974f * std::pow(std::cos(theta), 0.72f), kMinRadius);
        arc.emplace_back(r, 0.04f + 0.44f * std::sin(theta));
    }
    return arc;
}

Mesh capsule(float radius, float half_length) {
    return engine::capsule_mesh(radius, half_length, kCapsuleLongitudes, kCapsuleLatitudes, 0);
}

// Both lathes use the same segment count, so the facets of body and outline line up around the
// axis even when the profiles differ in length.
ShelledMesh add_lathes(engine::Assets<Mesh>& meshes, const Profile& body, const Profile& shell,
                       std::uint32_t segments) {
    ShelledMesh out;
    out.mesh = meshes.add(lathe_mesh(body, segments));
    out.shell = meshes.add(lathe_mesh(shell, segments));
    return out;
}

engine::StandardMaterial plain_material(engine::Color colour) {
    engine::StandardMaterial m;
    m.base_color = colour;
    return m;
}

}  // namespace

Profile body_profile() {
    Profile p;
    p.reserve(45);
    for (int i = 0; i < 44; ++i) {
        const float t = kPi * static_cast<float>(i) / 44.0f;
        const float c = std::cos(t);
        // A negative base under the fractional power below would give NaN, so the sine is floored
        // at 0.
        const float s = std::fmax(std::sin(t), 0.0f);
        // Runs from 0 at the bottom to 1 at the top and sets both the height and the exponent.
        const float a = (1.0f - c) / 2.0f;
        const float e = 0.45f + 0.40000004f * a;
        // The cosine term and the growing exponent put the weight low: i = 11 gives a radius of
        // about 0.426 at y = 0.105, its mirror i = 33 only 0.282 at y = 0.615.
        const float r = std::fmax(0.44f * (1.0f + 0.22f * c) * std::pow(s, e), kMinRadius);
        p.emplace_back(r, 0.72f * a);
    }
    // The top point is written out, so its height and radius are exact instead of depending on the
    // sine and cosine of a rounded pi.
    p.emplace_back(kMinRadius, 0.72f);
    return p;
}

Profile shell_offset(const Profile& profile) {
    Profile out;
    out.reserve(profile.size());
    for (std::size_t i = 0; i < profile.size(); ++i) {
        bool degenerate = false;
        // Near the body's bottom the profile runs almost flat outwards, so the normal points down
        // and the lowest point moves to about y = -0.03 instead of sideways.
        const glm::vec2 n = profile_normal(profile, i, degenerate);
        const glm::vec2 p = profile[i];
        if (degenerate) {
            out.emplace_back(std::fmax(p.x + kShellOffset, kMinRadius), p.y);
            continue;
        }
        // n = (dy, -dr) / len: r grows by dy / len, y by -dr / len.
        out.emplace_back(std::fmax(p.x + kShellOffset * n.x, kMinRadius), p.y + kShellOffset * n.y);
    }
    return out;
}

DomeProfiles dome_profiles() {
    const Profile arc = dome_arc();
    DomeProfiles d;
    // Starts at the axis inside the hollow and runs down and out to the rim. The order matters:
    // profile_normal then points these faces down into the hollow, while the dome's point
    // outwards.
    d.cap = {{kMinRadius, 0.216f},
             {0.348f, 0.144f},
             {0.5336f, 0.05f},
             {0.5626f, -0.005f},
             {0.5974f, 0.0f}};
    d.cap.insert(d.cap.end(), arc.begin(), arc.end());
    // The outline leaves out the three inner points of the underside, so the hollow gets no shell.
    Profile covered{{0.5626f, -0.005f}, {0.5974f, 0.0f}};
    covered.insert(covered.end(), arc.begin(), arc.end());
    d.cap_shell = shell_offset(covered);
    return d;
}

Mesh lathe_mesh(const Profile& profile, std::uint32_t n) {
    Mesh mesh;
    const std::size_t count = profile.size();
    mesh.positions.reserve(count * (n + 1));
    mesh.normals.reserve(count * (n + 1));
    for (std::size_t i = 0; i < count; ++i) {
        bool degenerate = false;
        glm::vec2 normal = profile_normal(profile, i, degenerate);
        // The zero normal is replaced by a radial one, so every vertex still has a unit normal to
        // light with.
        if (degenerate) normal = {1.0f, 0.0f};
        for (std::uint32_t j = 0; j <= n; ++j) {
            const float angle = kTwoPi * static_cast<float>(j) / static_cast<float>(n);
            const float sa = std::sin(angle), ca = std::cos(angle);
            // Angle 0 lies on +z and grows towards +x; the triangle order below depends on this
            // direction.
            mesh.positions.emplace_back(profile[i].x * sa, profile[i].y, profile[i].x * ca);
            mesh.normals.emplace_back(normal.x * sa, normal.y, normal.x * ca);
        }
    }
    mesh.indices.reserve(6 * n * (count - 1));
    for (std::uint32_t j = 0; j + 1 < count; ++j) {
        for (std::uint32_t k = 0; k < n; ++k) {
            // Each ring holds n + 1 vertices. With n = 48, j = 1 and k = 2, c is 51 and d is 100,
            // giving triangles (51, 52, 100) and (100, 52, 101), counter-clockwise from outside
            // when the profile runs upwards.
            const std::uint32_t c = (n + 1) * j + k, d = (n + 1) * (j + 1) + k;
            mesh.indices.insert(mesh.indices.end(), {c, c + 1, d, d, c + 1, d + 1});
        }
    }
    return mesh;
}

Mesh fan_mesh(float radius, FanShape shape) {
    Mesh mesh;
    mesh.positions.emplace_back(0.0f, 0.0f, 0.0f);
    // Inclusive, so 25 rim points follow the centre; on a full disc the last repeats the first
    // position and closes the fan.
    for (std::uint32_t c = 0; c <= kFanTriangles; ++c) {
        const float step = static_cast<float>(c);
        // Both sweeps go counter-clockwise seen from +z, which matches the normals; the half runs
        // from pi to 2 pi, through -y.
        const float angle =
            shape == FanShape::Half ? kPi + step * kPi / 24.0f : step * kTwoPi / 24.0f;
        mesh.positions.emplace_back(radius * std::cos(angle), radius * std::sin(angle), 0.0f);
    }
    mesh.normals.assign(mesh.positions.size(), glm::vec3(0.0f, 0.0f, 1.0f));
    for (std::uint32_t k = 1; k <= kFanTriangles; ++k)
        mesh.indices.insert(mesh.indices.end(), {0u, k, k + 1});
    return mesh;
}

ShelledMesh build_capsule_meshes(engine::Assets<Mesh>& meshes, float radius, float length) {
    ShelledMesh out;
    out.mesh = meshes.add(capsule(radius, length / 2.0f));
    // Only the radius grows, which moves the whole surface out by the same amount; scaling the
    // mesh would thicken the outline unevenly. The hand gets 0.1 and 0.13 around the same
    // half-length 0.035.
    out.shell = meshes.add(capsule(radius + kShellOffset, length / 2.0f));
    return out;
}

void setup_character_assets(engine::SystemContext& ctx) {
    auto& meshes = ctx.resource_mut<engine::Assets<Mesh>>();
    auto& materials = ctx.resource_mut<engine::Assets<engine::StandardMaterial>>();
    const Profile body = body_profile();
    const DomeProfiles dome = dome_profiles();
    CharacterAssets a;
    a.hand = build_capsule_meshes(meshes, 0.1f, 0.07f);
    a.foot = build_capsule_meshes(meshes, 0.13f, 0.17f);
    a.sideburn = build_capsule_meshes(meshes, 0.045f, 0.1f);
    a.sphere = meshes.add(engine::uv_sphere_mesh(1.0f, 24, 16));
    a.body = add_lathes(meshes, body, shell_offset(body), kBodySegments);
    a.hair = add_lathes(meshes, dome.cap, dome.cap_shell, kHairSegments);
    a.glasses_ring = meshes.add(mesh_builders::torus_mesh(0.12f, 0.018f, kTwoPi, 28, 8));
    a.glasses_bridge = meshes.add(capsule(0.014f, 0.04f));
    a.mouth = meshes.add(fan_mesh(0.06f, FanShape::Half));
    // Shares the radius 0.06 with the mouth's half disc above, so change the two together.
    a.lip = meshes.add(mesh_builders::torus_mesh(0.06f, 0.012f, kPi, 20, 6));
    a.mouth_line = meshes.add(capsule(0.012f, 0.06f));
    a.disc = meshes.add(fan_mesh(1.0f, FanShape::Full));
    a.white_material = materials.add(plain_material(engine::Color::linear(1, 1, 1, 1)));
    a.mouth_material = materials.add(plain_material(engine::Color::srgb_u8(90, 31, 34)));
    engine::StandardMaterial blush =
        plain_material(engine::Color::srgb_u8(255, 111, 111, 90.0f / 255.0f));
    // The alpha of 90 / 255, about 0.35, takes effect only with blending on.
    blush.alpha_mode = engine::AlphaMode::Blend;
    a.blush_material = materials.add(blush);
    ctx.commands().insert_resource(std::move(a));
}

void CharacterPlugin::build(engine::App& app) const {
    app.add_systems(engine::Stage::Startup, VELTROCK_SYSTEM(setup_character_assets));
    // Chained so that posing follows spawning, and placed before propagation so that the parts'
    // new transforms count in this frame.
    app.add_systems(engine::Stage::PostUpdate, engine::chain(VELTROCK_SYSTEM(spawn_figures),
                                                             VELTROCK_SYSTEM(run_animate_figures))
                                                   .before<engine::TransformSystems>());
}

}  // namespace veltrock::character
