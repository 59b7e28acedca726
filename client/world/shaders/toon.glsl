// Fragment stage of the toon material's main pass (GLSL 4.50 body after the renderer's shared
// include). Placeholder until the banded lighting: the base colour times the brightness.
layout(std140, binding = VELTROCK_BINDING_100) uniform Toon {
    vec4 params;  // x unused, y brightness, z fog start, w fog end (yards of view depth)
} toon;

vec4 fragment() {
    StandardInput s = standard_input();
    return post_lighting(vec4(s.base_color.rgb * toon.params.y, s.base_color.a));
}
