// The sun and the sky dome: made once at start-up, never part of a rebuilt world.
#include <algorithm>
#include <glm/geometric.hpp>

#include "client/world/view_internal.h"
#include "engine/render_plugin.h"

namespace veltrock::view {

namespace {

// The sky gradient is scaled by this radius too, so changing it moves the colour bands along with
// the dome.
constexpr float kSkyRadius = 6000.0f;
constexpr std::uint32_t kSkySectors = 32, kSkyStacks = 16;

constexpr float kSunIlluminance = 11000.0f;  // lux
constexpr float kSunDepthBias = 0.04f, kSunNormalBias = 0.0f;
constexpr glm::vec3 kSunDirection{1.0f, 2.0f, 0.7f};  // towards the sun, normalised on use
constexpr std::uint32_t kCascades = 3;
constexpr float kCascadeNear = 0.3f, kCascadeFar = 220.0f, kFirstCascadeEnd = 30.0f;
constexpr float kCascadeOverlap = 0.2f;

glm::vec3 linear_of_srgb(float r, float g, float b) {
    return {engine::srgb_to_linear(r), engine::srgb_to_linear(g), engine::srgb_to_linear(b)};
}

// One colour is pushed per vertex, in the order of the positions, so both arrays stay the same
// length. The height is read in the mesh's own space, which keeps the gradient fixed to the dome
// when the dome moves.
engine::Mesh sky_mesh() {
    engine::Mesh mesh = engine::uv_sphere_mesh(kSkyRadius, kSkySectors, kSkyStacks);
    mesh.colors.clear();
    mesh.colors.reserve(mesh.positions.size());
    for (const glm::vec3& p : mesh.positions) mesh.colors.push_back(sky_color_at(p.y));
    return mesh;
}

engine::StandardMaterial sky_material() {
    engine::StandardMaterial m;
    m.base_color = engine::Color::white();
    // The vertex colours are the finished sky, so lights must not shade them and fog must not
    // cover them. Culling is off because the camera sees the sphere from inside.
    m.unlit = true;
    m.fog_enabled = false;
    m.cull_mode = engine::CullMode::None;
    return m;
}

void spawn_sun(engine::Commands& commands) {
    engine::DirectionalLight sun;
    sun.color = engine::Color::srgb_u8(255, 240, 212);
    sun.illuminance = kSunIlluminance;
    sun.shadows_enabled = true;
    sun.shadow_depth_bias = kSunDepthBias;
    sun.shadow_normal_bias = kSunNormalBias;
    // A directional light needs only a rotation: the transform sits one unit out, at about (0.43,
    // 0.85, 0.30), and gets it by looking at the origin.
    const engine::Transform at = engine::Transform::from_translation(glm::normalize(kSunDirection))
                                     .looking_at(glm::vec3(0.0f));
    commands.spawn(sun, sun_cascades(), at);
}

}  // namespace

glm::vec4 sky_color_at(float y) {
    // The gradient is used up at half the radius: heights of 0 and below give the horizon colour,
    // 3000 and above the zenith. At 750, t is 0.25 and the smoothed s about 0.16; at 1500 both are
    // 0.5.
    const float t = std::clamp(2.0f * std::clamp(y / kSkyRadius, 0.0f, 1.0f), 0.0f, 1.0f);
    const float s = t * t * (3.0f - 2.0f * t);
    const glm::vec3 horizon = linear_of_srgb(207.0f / 255.0f, 230.0f / 255.0f, 234.0f / 255.0f);
    const glm::vec3 zenith = linear_of_srgb(127.0f / 255.0f, 184.0f / 255.0f, 232.0f / 255.0f);
    const glm::vec3 c = horizon + s * (zenith - horizon);
    // The blend is taken as sRGB and decoded once more: the dome's colours as they are meant.
    return {engine::srgb_to_linear(c.r), engine::srgb_to_linear(c.g), engine::srgb_to_linear(c.b),
            1.0f};
}

engine::CascadeShadowConfig sun_cascades() {
    return engine::CascadeShadowConfig::build(kCascades, kCascadeNear, kCascadeFar,
                                              kFirstCascadeEnd, kCascadeOverlap);
}

void spawn_sun_and_sky(engine::SystemContext& ctx) {
    spawn_sun(ctx.commands());
    engine::Handle<engine::Mesh> mesh =
        ctx.resource_mut<engine::Assets<engine::Mesh>>().add(sky_mesh());
    engine::Handle<engine::StandardMaterial> material =
        ctx.resource_mut<engine::Assets<engine::StandardMaterial>>().add(sky_material());
    // The dome starts at the origin; center_sky_on_camera finds it by the Sky marker and moves it.
    // It surrounds the scene, so as a shadow caster it could block the sun.
    ctx.commands().spawn(
        engine::Mesh3d{std::move(mesh)}, engine::MeshMaterial3d<engine::StandardMaterial>{material},
        engine::Transform{}, engine::Visibility::Inherited, engine::NotShadowCaster{}, Sky{});
}

// The markers are fetched, not filtered: a query walks its smallest fetched store, so each
// visits one entity instead of every transform.
void center_sky_on_camera(engine::SystemContext& ctx) {
    auto camera = ctx.query<const engine::Transform, const MainCamera>().single();
    if (!camera) return;
    const glm::vec3 eye = std::get<1>(*camera).translation;
    auto sky = ctx.query<const engine::Transform, const Sky>().single();
    // With an unmoved camera this returns before get_mut asks for write access. Only the
    // translation is copied, so the dome does not turn with the camera.
    if (!sky || std::get<1>(*sky).translation == eye) return;
    ctx.world().get_mut<engine::Transform>(std::get<0>(*sky))->translation = eye;
}

}  // namespace veltrock::view
