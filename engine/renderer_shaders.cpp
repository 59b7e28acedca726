/*
 * Supplies the GLSL source of the renderer's programs as strings that are assembled on first use
 * and then kept. Material programs pair main_vertex with a fragment stage that compose_fragment
 * builds from the shared include and a body defining fragment(), the standard material's or an
 * extension's. The shadow programs share one vertex stage, with a masking fragment stage for
 * cut-out materials, and the composite pair turns the linear scene into sRGB output. The common
 * declarations fix block layouts, bindings and uniform locations, so a change there must be
 * matched in the C++ structs and calls that feed them.
 */
#include "engine/renderer_shaders.h"

namespace veltrock::engine::shaders {
namespace {

// Declarations common to the vertex stage and the shared fragment include.
const char* kCommon = R"(
#define VELTROCK_PI 3.14159265358979
layout(std140, binding = 0) uniform VeltrockView {
    mat4 clip_from_world;
    mat4 view_from_world;
    mat4 cascade_clip_from_world[4];
    vec4 camera_position;
    vec4 ambient;          // rgb light, exposure applied
    vec4 light_direction;  // xyz towards the light; w 1 when there is a light
    vec4 light_color;      // rgb light, exposure applied; w 1 when it casts shadows
    vec4 fog_color;
    vec4 fog_params;       // start, end, enabled
    vec4 shadow_params;    // depth bias, normal bias, cascade count, exposure
    vec4 cascade_far;
    vec4 cascade_texel;
    vec4 viewport;         // width, height, 1/width, 1/height
} view;

layout(std140, binding = 1) uniform VeltrockMaterial {
    vec4 base_color;
    vec4 emissive;
    vec4 uv_transform;  // scale xy, offset zw
    uvec4 flags;        // x: bits, y: alpha mode
    vec4 params;        // alpha cutoff, roughness, metallic, reflectance
} material;

layout(location = 0) uniform mat4 u_model;
layout(location = 4) uniform mat4 u_normal_matrix;
layout(location = 8) uniform uint u_mesh_flags;

#define VELTROCK_MATERIAL_HAS_TEXTURE 1u
#define VELTROCK_MATERIAL_UNLIT 2u
#define VELTROCK_MATERIAL_FOG 4u
#define VELTROCK_MATERIAL_DOUBLE_SIDED 8u
#define VELTROCK_ALPHA_OPAQUE 0u
#define VELTROCK_ALPHA_MASK 1u
#define VELTROCK_ALPHA_BLEND 2u
#define VELTROCK_MESH_HAS_UV 1u
#define VELTROCK_MESH_HAS_COLOR 2u
#define VELTROCK_MESH_RECEIVES_SHADOWS 4u
)";

// directional_shadow takes the first cascade whose far distance exceeds the view depth: with
// distances 10 and 40, a depth of 25 uses cascade 1, and a depth of 50 counts as lit. The point is
// first shifted towards the light and along its normal, the latter scaled by the cascade's texel
// size, so that a surface does not shadow itself. Depth needs no remapping from -1..1 because init
// sets clip depth to 0..1. Texture units 0 and 3 belong to the renderer and 1 and 2 to extensions.
const char* kInclude = R"(
// Material extensions: the uniform block of logical binding 100 and the texture + sampler pairs
// of logical bindings 101/102 and 103/104, as real bindings:
//   layout(std140, binding = VELTROCK_BINDING_100) uniform MyBlock { vec4 params; } my;
//   layout(binding = VELTROCK_TEXTURE_101) uniform sampler2D my_tex;   // 101 + 102
//   layout(binding = VELTROCK_TEXTURE_103) uniform sampler2D my_tex2;  // 103 + 104
#define VELTROCK_BINDING_100 2
#define VELTROCK_TEXTURE_101 1
#define VELTROCK_TEXTURE_103 2

layout(binding = 0) uniform sampler2D veltrock_base_color_texture;
layout(binding = 3) uniform sampler2DArrayShadow veltrock_shadow_map;

in VeltrockVertex {
    vec3 world_position;
    vec3 world_normal;
    vec2 uv;
    vec4 color;
} vin;

layout(location = 0) out vec4 veltrock_out_color;

// The standard material's prepared input of one fragment.
struct StandardInput {
    vec4 base_color;        // material colour x texture x vertex colour, alpha mode applied
    vec3 N;                 // shading normal, unit, towards the viewer on double-sided back faces
    vec3 world_position;
    vec3 world_normal;      // interpolated mesh normal, unit
    vec2 uv;                // first texture coordinates as the mesh has them
    bool has_uv;
    bool receives_shadows;
    bool front_facing;
    vec4 frag_coord;
};

bool material_fog_enabled() { return (material.flags.x & VELTROCK_MATERIAL_FOG) != 0u; }
bool material_unlit() { return (material.flags.x & VELTROCK_MATERIAL_UNLIT) != 0u; }

// Depth along the view: negative in front of the camera.
float view_z(vec3 world_position) {
    return dot(vec4(view.view_from_world[0].z, view.view_from_world[1].z,
                    view.view_from_world[2].z, view.view_from_world[3].z),
               vec4(world_position, 1.0));
}

bool has_directional_light() { return view.light_direction.w > 0.5; }
vec3 directional_light_direction() { return view.light_direction.xyz; }
bool directional_light_casts_shadows() { return view.light_color.w > 0.5; }

StandardInput standard_input() {
    StandardInput s;
    s.has_uv = (u_mesh_flags & VELTROCK_MESH_HAS_UV) != 0u;
    s.uv = vin.uv;
    vec4 c = material.base_color;
    if ((u_mesh_flags & VELTROCK_MESH_HAS_COLOR) != 0u) c *= vin.color;
    if ((material.flags.x & VELTROCK_MATERIAL_HAS_TEXTURE) != 0u)
        c *= texture(veltrock_base_color_texture,
                     vin.uv * material.uv_transform.xy + material.uv_transform.zw);
    uint mode = material.flags.y;
    if (mode == VELTROCK_ALPHA_MASK) {
        if (c.a < material.params.x) discard;
        c.a = 1.0;
    } else if (mode == VELTROCK_ALPHA_OPAQUE) {
        c.a = 1.0;
    }
    s.base_color = c;
    s.world_position = vin.world_position;
    s.world_normal = normalize(vin.world_normal);
    s.front_facing = gl_FrontFacing;
    s.N = s.world_normal;
    if ((material.flags.x & VELTROCK_MATERIAL_DOUBLE_SIDED) != 0u && !gl_FrontFacing) s.N = -s.N;
    s.receives_shadows = (u_mesh_flags & VELTROCK_MESH_RECEIVES_SHADOWS) != 0u;
    s.frag_coord = gl_FragCoord;
    return s;
}

// Light of the directional light reaching a point: 0 fully shadowed to 1 fully lit.
float directional_shadow(vec3 world_position, vec3 surface_normal, float vz) {
    if (!directional_light_casts_shadows()) return 1.0;
    float depth = -vz;
    int count = int(view.shadow_params.z);
    int c = -1;
    for (int i = 0; i < count; ++i) {
        if (depth < view.cascade_far[i]) { c = i; break; }
    }
    if (c < 0) return 1.0;
    vec3 offset = view.shadow_params.x * view.light_direction.xyz +
                  view.shadow_params.y * view.cascade_texel[c] * surface_normal;
    vec4 p = view.cascade_clip_from_world[c] * vec4(world_position + offset, 1.0);
    vec3 ndc = p.xyz / p.w;
    vec2 uv = ndc.xy * 0.5 + 0.5;
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0))) || ndc.z > 1.0)
        return 1.0;
    vec2 texel = 1.0 / vec2(textureSize(veltrock_shadow_map, 0).xy);
    float lit = 0.0;
    lit += texture(veltrock_shadow_map, vec4(uv + vec2(-0.5, -0.5) * texel, float(c), ndc.z));
    lit += texture(veltrock_shadow_map, vec4(uv + vec2(0.5, -0.5) * texel, float(c), ndc.z));
    lit += texture(veltrock_shadow_map, vec4(uv + vec2(-0.5, 0.5) * texel, float(c), ndc.z));
    lit += texture(veltrock_shadow_map, vec4(uv + vec2(0.5, 0.5) * texel, float(c), ndc.z));
    return lit * 0.25;
}

// The renderer's last step on a lit colour: the camera's distance fog on materials that have
// fog enabled. No tone mapping.
vec4 post_lighting(vec4 color) {
    if (view.fog_params.z > 0.5 && material_fog_enabled()) {
        float d = length(vin.world_position - view.camera_position.xyz);
        float range = max(view.fog_params.y - view.fog_params.x, 1e-6);
        float f = 1.0 - clamp((view.fog_params.y - d) / range, 0.0, 1.0);
        color.rgb = mix(color.rgb, view.fog_color.rgb, f * view.fog_color.a);
    }
    return color;
}
)";

}  // namespace

const std::string& shared_include() {
    // kCommon has to come first, because the include uses its blocks and defines. There is no
    // #version here, so whoever uses the string must put one in front.
    static const std::string s = std::string(kCommon) + kInclude;
    return s;
}

// The output block must match VeltrockVertex in the include by block name and members, or the
// program does not link; the instance names vout and vin may differ. The normal is not normalized
// here, since interpolation changes its length anyway and standard_input normalizes it per
// fragment.
const std::string& main_vertex() {
    static const std::string s = std::string("#version 450 core\n") + kCommon + R"(
layout(location = 0) in vec3 a_position;
layout(location = 1) in vec3 a_normal;
layout(location = 2) in vec2 a_uv;
layout(location = 3) in vec4 a_color;
out VeltrockVertex {
    vec3 world_position;
    vec3 world_normal;
    vec2 uv;
    vec4 color;
} vout;
void main() {
    vec4 world = u_model * vec4(a_position, 1.0);
    vout.world_position = world.xyz;
    vout.world_normal = mat3(u_normal_matrix) * a_normal;
    vout.uv = a_uv;
    vout.color = a_color;
    gl_Position = view.clip_from_world * world;
}
)";
    return s;
}

// Defines only fragment(), so it compiles only through compose_fragment. Metallic reduces the
// diffuse colour: 0.25 keeps three quarters of it. Emissive alpha blends between unscaled emission
// at 0 and emission multiplied by the exposure at 1. Unlit materials skip lighting and emission
// but still pass through the fog in post_lighting: with start 10 and end 50, a distance of 20
// gives 1 - 30/40, a quarter of the fog colour's strength.
const std::string& standard_fragment() {
    static const std::string s = R"(
vec4 fragment() {
    StandardInput s = standard_input();
    vec4 c = s.base_color;
    if (!material_unlit()) {
        vec3 diffuse = c.rgb * (1.0 - material.params.z);
        vec3 light = view.ambient.rgb;
        if (has_directional_light()) {
            vec3 L = directional_light_direction();
            float ndl = max(dot(s.N, L), 0.0);
            float shadow = s.receives_shadows
                ? directional_shadow(s.world_position, s.world_normal, view_z(s.world_position))
                : 1.0;
            light += view.light_color.rgb * (ndl * shadow / VELTROCK_PI);
        }
        c.rgb = diffuse * light + material.emissive.rgb * mix(1.0, view.shadow_params.w, material.emissive.a) * c.a;
    }
    return post_lighting(c);
}
)";
    return s;
}

// The body must define vec4 fragment() and must not bring its own #version or main, which are
// added here.
std::string compose_fragment(const std::string& body) {
    // #version has to precede everything else. The #line directive makes compiler messages count
    // the body's lines from 1 under source number 1, apart from the include. The newline before
    // main keeps it intact when the body ends in a line comment.
    return "#version 450 core\n" + shared_include() + "\n#line 1 1\n" + body +
           "\nvoid main() { veltrock_out_color = fragment(); }\n";
}

// Serves both shadow programs; the texture coordinates and colour are passed on for the masked
// one. The light matrix sits at location 9 because u_model takes 0 to 3, u_normal_matrix 4 to 7
// and u_mesh_flags 8. The attribute locations are those of main_vertex, so the same mesh pools can
// be drawn.
const std::string& shadow_vertex() {
    static const std::string s = std::string("#version 450 core\n") + kCommon + R"(
layout(location = 0) in vec3 a_position;
layout(location = 2) in vec2 a_uv;
layout(location = 3) in vec4 a_color;
layout(location = 9) uniform mat4 u_light_clip;
out vec2 v_uv;
out vec4 v_color;
void main() {
    v_uv = a_uv;
    v_color = a_color;
    gl_Position = u_light_clip * (u_model * vec4(a_position, 1.0));
}
)";
    return s;
}

// Repeats the alpha computation of standard_input, and the two must stay in step or a shadow's
// outline would differ from the visible surface. A material alpha of 0.8 and a texel of 0.5 give
// 0.4, which a cutoff of 0.5 discards. The alpha mode is not tested here, so choosing this program
// only for masked materials is up to the caller.
const std::string& shadow_mask_fragment() {
    static const std::string s = std::string("#version 450 core\n") + kCommon + R"(
layout(binding = 0) uniform sampler2D veltrock_base_color_texture;
in vec2 v_uv;
in vec4 v_color;
void main() {
    float a = material.base_color.a;
    if ((u_mesh_flags & VELTROCK_MESH_HAS_COLOR) != 0u) a *= v_color.a;
    if ((material.flags.x & VELTROCK_MATERIAL_HAS_TEXTURE) != 0u)
        a *= texture(veltrock_base_color_texture,
                     v_uv * material.uv_transform.xy + material.uv_transform.zw).a;
    if (a < material.params.x) discard;
}
)";
    return s;
}

// Makes one triangle that covers the screen from gl_VertexID alone, for a draw of three vertices.
// Ids 0, 1 and 2 give p = (0,0), (2,0) and (0,2), hence the corners (-1,-1), (3,-1) and (-1,3);
// the parts outside the viewport are clipped.
const std::string& composite_vertex() {
    static const std::string s = R"(#version 450 core
void main() {
    vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";
    return s;
}

// Copies texel for pixel without filtering, so the scene and the target must line up at the same
// size. Values above 1 are cut off, and the clamp also keeps negative input away from pow. The
// step picks the linear segment below 0.0031308 and the power curve from there on: 0.001 becomes
// 0.01292 and 0.5 about 0.735. Since the encoding is done here, the target must not apply it a
// second time.
const std::string& composite_fragment() {
    static const std::string s = R"(#version 450 core
layout(binding = 0) uniform sampler2D scene;
layout(location = 0) out vec4 out_color;
vec3 encode_srgb(vec3 v) {
    v = clamp(v, 0.0, 1.0);
    return mix(v * 12.92, 1.055 * pow(v, vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), v));
}
void main() {
    vec4 c = texelFetch(scene, ivec2(gl_FragCoord.xy), 0);
    out_color = vec4(encode_srgb(c.rgb), 1.0);
}
)";
    return s;
}

}  // namespace veltrock::engine::shaders
