// Fragment stage of the terrain material's main pass (GLSL 4.50, after toon_lighting.glsl).
// Grass is the vertex colour with a grain; rock and snow are decided per pixel from the marks in
// uv (u rock, v snow) and the two tiling textures, rock textured from three sides as leaning
// blocks with cracks. Lit like the toon material, by the same shared lines.
// R rock tone, G grass grain, B fine noise, A broad patches (linear, repeating).
layout(binding = VELTROCK_TEXTURE_101) uniform sampler2D detail_tex;
// RG block lean stored as 0..1 for -1..1, B 1 away from the cracks.
layout(binding = VELTROCK_TEXTURE_103) uniform sampler2D bump_tex;

const float kBlockTiling = 1.0 / 22.0;  // repeats per yard
const float kFineScale = 3.3;
const vec3 kFineOffset = vec3(17.0, 5.0, 31.0);
const float kBroadYards = 260.0;
const float kGrainFineYards = 2.2;
const float kGrainCoarseYards = 9.0;
const vec3 kRockLight = vec3(0.25, 0.235, 0.215);
const vec3 kRockDark = vec3(0.06, 0.056, 0.052);
const vec3 kRockCool = vec3(0.86, 0.9, 1.0);
const vec3 kRockWarm = vec3(1.08, 0.98, 0.86);
const vec3 kSnowShadowed = vec3(0.62, 0.70, 0.80);
const vec3 kSnowBright = vec3(0.89, 0.92, 0.96);

struct Tri {
    vec4 d;  // blended detail
    vec4 b;  // blended bumps
    vec3 n;  // the bumps as a nudge to the normal, world axes
};

// Triplanar reads of both textures at scale s (repeats per yard); weights |normal|^6.
Tri tri(vec3 p, vec3 normal, float s) {
    vec3 w = normal * normal;
    w = w * w * w;
    w /= w.x + w.y + w.z;
    vec2 ux = vec2(p.z, -p.y) * s;
    vec2 uy = vec2(p.x, p.z) * s;
    vec2 uz = vec2(p.x, -p.y) * s;
    vec4 bx = texture(bump_tex, ux);
    vec4 by = texture(bump_tex, uy);
    vec4 bz = texture(bump_tex, uz);
    Tri t;
    t.d = texture(detail_tex, ux) * w.x + texture(detail_tex, uy) * w.y +
          texture(detail_tex, uz) * w.z;
    t.b = bx * w.x + by * w.y + bz * w.z;
    vec2 tx = bx.rg * 2.0 - 1.0;
    vec2 ty = by.rg * 2.0 - 1.0;
    vec2 tz = bz.rg * 2.0 - 1.0;
    t.n = vec3(0.0, -tx.g, tx.r) * w.x + vec3(ty.r, 0.0, ty.g) * w.y + vec3(tz.r, -tz.g, 0.0) * w.z;
    return t;
}

vec3 rock_colour(Tri big, float rv, float broad) {
    vec3 rock = mix(kRockDark, kRockLight, smoothstep(0.1, 0.95, rv));
    rock *= mix(kRockCool, kRockWarm, smoothstep(0.3, 0.7, broad + (big.d.a - 0.5) * 0.4));
    return rock * (0.9 + 0.2 * big.d.a);
}

// Every texture read happens before any decision, in uniform control flow.
vec4 fragment() {
    StandardInput s = standard_input();
    vec3 p = s.world_position;
    vec3 N0 = normalize(s.N);
    // A mesh without texture coordinates is rock.
    vec2 mark = s.has_uv ? s.uv : vec2(1.0, 0.0);
    Tri big = tri(p, N0, kBlockTiling);
    Tri small = tri(p * kFineScale + kFineOffset, N0, kBlockTiling);
    float broad = texture(detail_tex, p.xz / kBroadYards).a;
    float g1 = texture(detail_tex, p.xz / kGrainFineYards).g;
    float g2 = texture(detail_tex, p.xz / kGrainCoarseYards).g;

    vec3 col = s.base_color.rgb * (0.8 + 0.22 * g1 + 0.18 * g2);
    float rv = big.d.r * 0.75 + small.d.r * 0.25;
    float rk = smoothstep(0.47, 0.53, mark.x + (big.d.b - 0.5) * 0.45 + (rv - 0.6) * 0.35);
    col = mix(col, rock_colour(big, rv, broad), rk);
    float sv = big.d.b * 0.6 + small.d.b * 0.4;
    float sk = smoothstep(0.48, 0.56, mark.y * 0.9 + (sv - 0.5) * 0.45 + (N0.y - 0.8) * 1.8 +
                                          (1.0 - big.b.b) * 0.2 * rk);
    col = mix(col, mix(kSnowShadowed, kSnowBright, smoothstep(0.3, 0.7, sv)), sk);

    // Only rock not covered by snow leans with its blocks and darkens in its cracks.
    float bare = rk * (1.0 - sk);
    vec3 N = normalize(N0 + (big.n * 0.85 + small.n * 0.3) * bare);
    float vz = view_z(p);
    float ao = mix(1.0, 0.55 + 0.45 * big.b.b, bare);
    vec3 lit = col * (toon_sun(s, N, vz) + toon_hemi(N)) * ao * toon.params.y;
    return post_lighting(vec4(mix(lit, kToonFogColor, toon_fog(vz)), 1.0));
}
