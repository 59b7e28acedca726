// Fragment stage of the toon material's main pass (GLSL 4.50, after toon_lighting.glsl): the
// base colour lit by the shared sun bands and hemisphere light, a brightness factor, then fog.
vec4 fragment() {
    StandardInput s = standard_input();
    vec3 N = normalize(s.N);
    float vz = view_z(s.world_position);
    vec3 lit = s.base_color.rgb * (toon_sun(s, N, vz) + toon_hemi(N)) * toon.params.y;
    return post_lighting(vec4(mix(lit, kToonFogColor, toon_fog(vz)), s.base_color.a));
}
