// The lighting shared by the toon and the terrain materials' fragment stages (GLSL 4.50, after
// the renderer's shared include; each material's own file follows it): the sun in four hard bands
// cut by shadow, a two-colour hemisphere light and fog by view depth, with the material's uniform
// block. The renderer's lights' colours play no part.
layout(std140, binding = VELTROCK_BINDING_100) uniform Toon {
    vec4 params;  // x unused, y brightness, z fog start, w fog end (yards of view depth)
} toon;

const vec3 kSunColor = vec3(1.0, 0.871, 0.658);
const float kSunStrength = 0.8276;
const vec3 kHemiGround = vec3(0.114, 0.195, 0.0423);
const vec3 kHemiSky = vec3(0.716, 0.855, 1.0);
const float kHemiStrength = 0.4456;
const vec3 kToonFogColor = vec3(0.624, 0.791, 0.823);

// Ties go to the brighter band.
float sun_band(float ndl) {
    float c = ndl * 0.5 + 0.5;
    float band = 0.373;
    if (c >= 0.25) band = 0.647;
    if (c >= 0.5) band = 0.882;
    if (c >= 0.75) band = 1.0;
    return band;
}

// The shadow is looked up with the mesh's own normal, not the shading normal.
vec3 toon_sun(StandardInput s, vec3 N, float vz) {
    if (!has_directional_light()) return vec3(0.0);
    float band = sun_band(dot(N, directional_light_direction()));
    float shadow = 1.0;
    if (directional_light_casts_shadows() && s.receives_shadows)
        shadow = directional_shadow(s.world_position, s.world_normal, vz);
    return kSunColor * kSunStrength * band * shadow;
}

vec3 toon_hemi(vec3 N) {
    return mix(kHemiGround, kHemiSky, N.y * 0.5 + 0.5) * kHemiStrength;
}

// By depth along the view (-view_z), not by distance.
float toon_fog(float vz) {
    return clamp((-vz - toon.params.z) / (toon.params.w - toon.params.z), 0.0, 1.0);
}
