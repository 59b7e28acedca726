// Fragment stage of the terrain material's main pass (GLSL 4.50 body after the renderer's shared
// include). Placeholder until the rock and snow shading: the ground colour, with both textures
// read so that their bindings stay live.
layout(std140, binding = VELTROCK_BINDING_100) uniform Toon {
    vec4 params;  // x unused, y brightness, z fog start, w fog end (yards of view depth)
} toon;
layout(binding = VELTROCK_TEXTURE_101) uniform sampler2D detail_tex;
layout(binding = VELTROCK_TEXTURE_103) uniform sampler2D bump_tex;

vec4 fragment() {
    StandardInput s = standard_input();
    vec2 at = s.world_position.xz / 22.0;
    float probe = texture(detail_tex, at).r + texture(bump_tex, at).b;
    vec3 ground = s.base_color.rgb * toon.params.y;
    return post_lighting(vec4(probe >= 0.0 ? ground : vec3(0.0), 1.0));
}
