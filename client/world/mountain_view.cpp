// The mountain view's terrain half: detail textures, the terrain material, per-vertex ground
// colours and marks, and the terrain chunks. Fixed seeds and no clock: every run paints the same.
#include "client/world/mountain_view.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "client/world/mountain_view_shading.h"
#include "client/world/textures.h"
#include "client/world/view.h"
#include "engine/color.h"
#include "engine/render_plugin.h"
#include "engine/render_types.h"
#include "engine/transform.h"
#include "engine/visibility.h"

namespace veltrock::mountain_view {

namespace {

// A plain tally that orders no other memory, hence relaxed access throughout.
std::atomic<std::uint64_t> builds{0};

// sRGB bytes, turned into linear colours by terrain_palette. The shading rules pick entries by
// index, so reordering them repaints the ground.
constexpr std::array<std::array<unsigned, 3>, 13> kPaletteSrgb{{{47, 111, 42},
                                                                {90, 158, 54},
                                                                {147, 200, 69},
                                                                {178, 166, 58},
                                                                {31, 82, 38},
                                                                {127, 154, 68},
                                                                {138, 106, 71},
                                                                {181, 147, 104},
                                                                {95, 70, 49},
                                                                {154, 145, 132},
                                                                {125, 93, 49},
                                                                {220, 201, 148},
                                                                {168, 148, 102}}};

float clamp01(float t) {
    return std::clamp(t, 0.0f, 1.0f);
}
// Maps -1..1 to 0..1, so that thresholds on signed noise can be written as fractions.
float unit(float f) {
    return 0.5f * f + 0.5f;
}
// Wraps negative input upwards too: -0.25 gives 0.75.
float frac(float t) {
    return t - std::floor(t);
}
// Does not clamp `t`; a weight outside 0..1 would overshoot the two colours.
glm::vec3 lerp(glm::vec3 a, glm::vec3 b, float t) {
    return {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), a.z + t * (b.z - a.z)};
}

// V(p, s) and the octave sum O(p; seeds...): period doubles and weight halves per octave.
float vnoise(float u, float v, std::int64_t period, std::uint32_t seed) {
    return textures::value_noise(u, v, period, seed);
}
// Dividing by the summed weights keeps the result in the range of a single octave, however many
// seeds are given: three seeds weigh 1, 0.5 and 0.25 and are divided by 1.75. At least one seed is
// needed, or this is 0 / 0.
float octaves(float u, float v, std::int64_t period, std::initializer_list<std::uint32_t> seeds) {
    float sum = 0.0f;
    float weights = 0.0f;
    float weight = 1.0f;
    std::int64_t p = period;
    for (const std::uint32_t seed : seeds) {
        sum += weight * vnoise(u, v, p, seed);
        weights += weight;
        weight *= 0.5f;
        p *= 2;
    }
    return sum / weights;
}
// Depends on the cell and not on the position inside it, so a whole cell gets one flat value per
// seed.
float cell_hash(const textures::CellularSample& c, std::uint32_t seed) {
    return textures::lattice_value(static_cast<std::uint32_t>(c.cell_x),
                                   static_cast<std::uint32_t>(c.cell_y), seed);
}

// Vertex index clamped to the grid.
std::uint64_t clamp_index(std::int64_t i, std::uint64_t n) {
    return static_cast<std::uint64_t>(std::clamp<std::int64_t>(i, 0, static_cast<std::int64_t>(n)));
}

// A view of the height field: `n` cells and `side` = n + 1 vertices along each edge, stored row by
// row in z. It holds a reference, so the terrain must outlive it.
struct Grid {
    const sim::Terrain& terrain;
    std::uint64_t n;
    std::uint64_t side;
    // Indices outside the grid read the nearest border vertex, which lets the gradient and rim
    // code ask for neighbours without checks.
    float h(std::int64_t ix, std::int64_t iz) const {
        return terrain.heights[clamp_index(iz, n) * side + clamp_index(ix, n)];
    }
    // Vertex 0 lies at -half_extent: with cells of 2 and a half extent of 100, vertex 50 is at 0.
    float coord(std::uint64_t i) const {
        return static_cast<float>(i) * terrain.cell_size - terrain.half_extent;
    }
    // Central differences over two cells, one-sided at the border.
    float gx(std::int64_t ix, std::int64_t iz) const {
        return (h(ix + 1, iz) - h(ix - 1, iz)) / (2.0f * terrain.cell_size);
    }
    float gz(std::int64_t ix, std::int64_t iz) const {
        return (h(ix, iz + 1) - h(ix, iz - 1)) / (2.0f * terrain.cell_size);
    }
};

Grid grid_of(const sim::Terrain& terrain) {
    return Grid{terrain, terrain.cells, terrain.cells + 1};
}

// The largest horizontal distance from the column's centre to any path point, and at least its
// radius. Heights are ignored.
float column_reach(const sim::LedgeColumn& column) {
    float reach = column.radius;
    for (const sim::ColumnPath& path : column.paths) {
        for (const sim::Vec3& p : path.points) {
            const float dx = p.x - column.center_x;
            const float dz = p.z - column.center_z;
            reach = std::max(reach, std::sqrt(dx * dx + dz * dz));
        }
    }
    return reach;
}

// Vertex index of a coordinate, truncated and clamped to 0..n.
std::uint64_t box_index(float coord, const sim::Terrain& terrain) {
    const float t = std::trunc((coord + terrain.half_extent) / terrain.cell_size);
    const float n = static_cast<float>(terrain.cells);
    // Written as a negation so that NaN also ends here; converting NaN or a negative float to an
    // unsigned integer is undefined.
    if (!(t > 0.0f)) return 0;
    if (t >= n) return terrain.cells;
    return static_cast<std::uint64_t>(t);
}

// Only rows z_begin <= iz < z_end are touched.
void add_crown_shade(std::vector<float>& shade, const Grid& g, const sim::LedgeColumn& column,
                     std::uint64_t z_begin, std::uint64_t z_end) {
    // Radius of the shaded disc: a reach of 10 gives 0.85 * 10 + 1.5 = 10.
    const float w = 0.85f * column_reach(column) + 1.5f;
    const float cx = column.center_x;
    const float cz = column.center_z;
    // Bounding square of the disc in vertex indices. It may include vertices outside the disc,
    // which the distance test below rejects.
    const std::uint64_t x_lo = box_index(cx - w, g.terrain), x_hi = box_index(cx + w, g.terrain);
    const std::uint64_t z_lo = box_index(cz - w, g.terrain), z_hi = box_index(cz + w, g.terrain);
    for (std::uint64_t iz = std::max(z_lo, z_begin); iz <= z_hi && iz < z_end; ++iz) {
        for (std::uint64_t ix = x_lo; ix <= x_hi; ++ix) {
            const float dx = g.coord(ix) - cx;
            const float dz = g.coord(iz) - cz;
            const float d = std::sqrt(dx * dx + dz * dz) / w;
            if (!(d < 1.0f)) continue;
            // Shade is 0.6 over the inner 30 percent of the disc and falls smoothly to 0 at its
            // edge. At d = 0.65, t is 0.5 and a is 0.3.
            const float t = clamp01((d - 0.3f) / 0.7f);
            const float a = 0.6f * (1.0f - t * t * (3.0f - 2.0f * t));
            float& s = shade[iz * g.side + ix];
            // Overlapping crowns multiply the light that is left: two full shades of 0.6 give 1 -
            // 0.4 * 0.4 = 0.84. The sum can approach 1 but not pass it.
            s = 1.0f - (1.0f - s) * (1.0f - a);
        }
    }
}

// What the colour rules know of one vertex. `slope` is rise over run, so 1 means 45 degrees; `rim`
// is how far nearby ground rises above the vertex; `shade` comes from the tree shade grid.
struct VertexInputs {
    float x, z, h, slope, rim, shade;
};

// Looks at eight vertices about three cells away; the diagonals use 2, 2, which is about 2.8.
// Starting from 0 means a summit gets 0, not a negative rim. The offsets count cells, so the
// distance looked at grows with the cell size.
float rim_of(const Grid& g, std::int64_t ix, std::int64_t iz, float h) {
    constexpr std::array<std::array<std::int64_t, 2>, 8> kOffsets{
        {{3, 0}, {-3, 0}, {0, 3}, {0, -3}, {2, 2}, {2, -2}, {-2, 2}, {-2, -2}}};
    float rim = 0.0f;
    for (const auto& o : kOffsets) rim = std::max(rim, g.h(ix + o[0], iz + o[1]) - h);
    return rim;
}

// Rock and snow stay separate marks instead of being mixed into the colour; terrain_chunk_parts
// passes them on in the texture coordinates.
struct VertexGround {
    glm::vec3 color;
    float rock;
    float snow;
};

// Ground colour rules 1 to 8: grass, patches, forest floor, earth and scree.
glm::vec3 base_ground(const VertexInputs& in, const sim::Noise& noise,
                      const std::array<glm::vec3, 13>& c, float& j_out) {
    // The rules below paint over one another, so their order decides what shows. The constant
    // offsets make the noise samples read different places of the same field.
    const float x = in.x, z = in.z, shade = in.shade;
    const float f1 = noise.fbm(0.012f * x + 200.0f, 0.012f * z - 40.0f, 3);
    const float f2 = noise.fbm(0.005f * x + 91.0f, 0.005f * z + 13.0f, 3);
    const float f3 = noise.fbm(0.008f * x + 300.0f, 0.008f * z - 70.0f, 2);
    const float f4 = noise.fbm(0.06f * x, 0.06f * z, 2);
    glm::vec3 col = lerp(c[0], c[1], smoothstep01((unit(f1) - 0.3f) / 0.35f));
    // The factor 1 - shade holds this patch and the next back under trees, where the forest floor
    // colours take over.
    col = lerp(col, c[2], clamp01(0.7f * (1.0f - shade) * smoothstep01((unit(f2) - 0.55f) * 4.0f)));
    col =
        lerp(col, c[3], clamp01((1.0f - shade) * 0.3f * smoothstep01((unit(f3) - 0.58f) / 0.22f)));
    // Kept for later: the same value blends the two earth tones below, so the earth pattern
    // follows these patches.
    const float j = smoothstep01((unit(noise.sample(0.08f * x, 0.08f * z)) - 0.3f) * 2.0f);
    col = lerp(col, c[5], 0.7f * j * j * (3.0f - 2.0f * j));
    col = lerp(col, c[4], clamp01(0.75f * shade));
    // Needs both shade above 0.25 and f4 above -0.1, which breaks the forest floor into patches
    // instead of covering it evenly.
    col = lerp(
        col, c[10],
        clamp01(0.6f * smoothstep01((shade - 0.25f) / 0.35f) * smoothstep01((f4 + 0.1f) / 0.45f)));
    const glm::vec3 earth = lerp(lerp(c[6], c[7], j), c[8], 0.3f);
    // The ramp's argument goes from 0 at a slope of 0.55 to 1 at 0.85.
    col = lerp(col, earth, 0.75f * smoothstep01((in.slope - 0.55f) / 0.3f));
    const float q = 0.5f * smoothstep01((unit(noise.sample(0.2f * x, 0.2f * z)) - 0.2f) * 2.0f);
    // Scree gathers below higher ground: the rim ramp runs from 3 to 7 yards, so a rim of 5 is
    // halfway. The slope factor fades it out between 0.8 and 1.2, leaving steep faces to the rock
    // mark.
    col = lerp(col, lerp(c[9], c[6], q),
               0.85f * (1.0f - smoothstep01((in.slope - 0.8f) / 0.4f)) *
                   smoothstep01((in.rim - 3.0f) * 0.25f));
    j_out = j;
    return col;
}

// Blends bare dirt around the marker, measured horizontally. With zero noise the clearing is full
// up to 5.5 yards and gone at 8; the noise term shifts that distance so that the border is not a
// clean circle.
glm::vec3 campfire_clearing(glm::vec3 col, const VertexInputs& in, const sim::Vec3& marker,
                            const sim::Noise& noise, const std::array<glm::vec3, 13>& c) {
    const float x = in.x, z = in.z;
    const float dx = x - marker.x, dz = z - marker.z;
    const float d = std::sqrt(dx * dx + dz * dz);
    const float clearing =
        1.0f - smoothstep01((d + 0.9f * noise.sample(0.5f * x, 0.5f * z) - 5.5f) / 2.5f);
    const float v =
        clamp01(0.6f * smoothstep01((unit(noise.sample(1.3f * x, 1.3f * z)) - 0.1f) / 0.7f));
    const float m = noise.sample(0.35f * x + 7.0f, 0.35f * z);
    const float p = clamp01(0.5f * smoothstep01((unit(m) - 0.35f) / 0.55f));
    // Two noise patterns of different scale mix three browns, so the dirt is not one flat colour.
    const glm::vec3 dirt = lerp(lerp(c[6], c[8], v), c[7], p);
    return lerp(col, dirt, clamp01(0.95f * clearing));
}

VertexGround vertex_ground(const VertexInputs& in, const sim::Level& level, const sim::Noise& noise,
                           const std::array<glm::vec3, 13>& c) {
    // Layers run from the base ground through shore sand to the campfire dirt, so a fire on a
    // beach still gets its clearing. The darkening under trees comes last and applies to all of
    // them.
    float j = 0.0f;
    glm::vec3 col = base_ground(in, noise, c, j);
    float sand = 0.0f;
    // Without water `sand` stays 0 and the rock mark below is not reduced.
    if (level.water_height) {
        const float w = *level.water_height;
        // Fully wet up to 0.3 below the water and dry from 0.4 above it; `wet` moves the sand from
        // palette entry 11 to 12.
        const float wet = 1.0f - smoothstep01((in.h - (w - 0.3f)) / 0.7f);
        // Sand is full up to 1.2 above the water, then fades over a width varied by noise. For
        // noise within -1..1 that width is 0.8 to 3.8, so the divisor stays above zero.
        sand = 1.0f - smoothstep01((in.h - (w + 1.2f)) /
                                   (2.3f + 1.5f * noise.sample(0.03f * in.x, 0.03f * in.z)));
        col = lerp(col, lerp(c[11], c[12], wet), sand);
    }
    if (level.marker) col = campfire_clearing(col, in, *level.marker, noise, c);
    col = col * (1.0f - 0.15f * in.shade);
    const float f5 = noise.fbm(0.02f * in.x + 5.0f, 0.02f * in.z - 9.0f, 3);
    // Steepness alone can reach full rock between slopes of 0.7 and 1.1. Height adds up to 0.6 in
    // noisy patches between 120 and 190. The sum is capped at 1 before sand takes its share away,
    // so beaches stay free of rock.
    const float rock = std::min(smoothstep01((in.slope - 0.7f) / 0.4f) +
                                    0.6f * smoothstep01((in.h - 120.0f) / 70.0f) *
                                        smoothstep01((f5 - 0.1f) / 0.35f),
                                1.0f) *
                       (1.0f - sand);
    const float snow_line = 240.0f + 20.0f * noise.sample(0.01f * in.x + 9.0f, 0.01f * in.z);
    // Starts 15 below the local snow line and is full 25 above it: for a line at 240, a height of
    // 245 gives the argument 20 / 40 = 0.5.
    const float snow = smoothstep01((in.h - (snow_line - 15.0f)) / 40.0f);
    return {col, rock, snow};
}

// Writes only the entries of row `iz` and reads heights and shade, which is what lets ground_grids
// hand rows to different workers. The shade grid must be finished before.
void ground_row(GroundGrids& grids, const Grid& g, std::uint64_t iz, const sim::Level& level,
                const std::vector<float>& shade, const sim::Noise& noise,
                const std::array<glm::vec3, 13>& palette) {
    for (std::uint64_t ix = 0; ix < g.side; ++ix) {
        // Signed copies, because neighbours of the first rows and columns have negative indices
        // until Grid::h clamps them.
        const auto sx = static_cast<std::int64_t>(ix), sz = static_cast<std::int64_t>(iz);
        const std::uint64_t i = iz * g.side + ix;
        const float h = g.terrain.heights[i];
        const float gx = g.gx(sx, sz), gz = g.gz(sx, sz);
        const VertexInputs in{g.coord(ix),          g.coord(iz), h, std::sqrt(gx * gx + gz * gz),
                              rim_of(g, sx, sz, h), shade[i]};
        const VertexGround v = vertex_ground(in, level, noise, palette);
        grids.ground_colors[i] = v.color;
        grids.rock_marks[i] = v.rock;
        grids.snow_marks[i] = v.snow;
    }
}

// Two triangles per cell for a block of width x rows vertices. Both counts must be at least 1,
// since the unsigned reserve size would wrap at 0.
std::vector<std::uint32_t> chunk_indices(std::uint64_t width, std::uint64_t rows) {
    std::vector<std::uint32_t> indices;
    indices.reserve((width - 1) * (rows - 1) * 6);
    const auto w = static_cast<std::uint32_t>(width);
    for (std::uint32_t r = 0; r + 1 < rows; ++r) {
        for (std::uint32_t col = 0; col + 1 < w; ++col) {
            const std::uint32_t a = r * w + col;
            // Counter-clockwise seen from above, which the material's back-face culling needs; the
            // other winding would hide the ground. With width 3 the first cell gives 0, 3, 1 and
            // 3, 4, 1.
            indices.insert(indices.end(), {a, a + w, a + 1, a + w, a + w + 1, a + 1});
        }
    }
    return indices;
}

// Takes both texture handles over and returns the one material that all chunks share.
engine::Handle<toon::TerrainMaterial> make_terrain_material(
    engine::Assets<toon::TerrainMaterial>& materials, engine::Handle<engine::Image> detail,
    engine::Handle<engine::Image> bumps) {
    engine::StandardMaterial base;
    base.base_color = engine::Color::white();
    base.alpha_mode = engine::AlphaMode::Opaque;
    base.cull_mode = engine::CullMode::Back;
    base.fog_enabled = false;
    toon::TerrainExtension ext;
    ext.params = {0.0f, 1.0f, 90.0f, 260.0f};
    ext.detail = std::move(detail);
    ext.bumps = std::move(bumps);
    return materials.add(toon::TerrainMaterial{std::move(base), std::move(ext)});
}

}  // namespace

std::array<glm::vec3, 13> terrain_palette() {
    std::array<glm::vec3, 13> palette{};
    for (std::size_t i = 0; i < palette.size(); ++i) {
        const auto& s = kPaletteSrgb[i];
        // Converted before any mixing, because the shading rules blend in linear space and vertex
        // colours are linear.
        palette[i] = {engine::srgb_to_linear(static_cast<float>(s[0]) / 255.0f),
                      engine::srgb_to_linear(static_cast<float>(s[1]) / 255.0f),
                      engine::srgb_to_linear(static_cast<float>(s[2]) / 255.0f)};
    }
    return palette;
}

// One texel as a pure function of its position, so texels can be painted in any order and on any
// thread. The cell patterns use bent coordinates, the plain noise layers the straight ones.
DetailTexel detail_texel(float u, float v) {
    // Subtracting 0.5 centres the noise so that it bends cell borders both ways. A broad wobble of
    // weight 0.05 carries a finer one of 0.015.
    const float uw = u + 0.05f * (octaves(u, v, 4, {101, 102, 103}) - 0.5f) +
                     0.015f * (octaves(u, v, 16, {103, 104}) - 0.5f);
    const float vw = v + 0.05f * (octaves(u, v, 4, {107, 108, 109}) - 0.5f) +
                     0.015f * (octaves(u, v, 16, {109, 110}) - 0.5f);
    // Bending can push a coordinate out of the unit square; frac brings 1.02 back to 0.02, on the
    // opposite side of the tile.
    const textures::CellularSample b1 = textures::cellular_noise(frac(uw), frac(vw), 6, 13, 11);
    // The second, finer cell pattern is read at a shifted place so that its borders do not start
    // from the same corner as the first.
    const textures::CellularSample b2 =
        textures::cellular_noise(frac(uw + 0.37f), frac(vw + 0.61f), 17, 31, 23);
    // Each large cell gets its own brightness, and each small cell varies it slightly.
    const float tone = (0.68f + 0.32f * cell_hash(b1, 5)) * (0.9f + 0.1f * cell_hash(b2, 9));
    const float base =
        tone * (0.78f + 0.3f * octaves(u, v, 32, {41, 42, 43, 44}) + 0.1f * vnoise(u, v, 128, 43));
    const float k = 0.35f + 0.5f * octaves(u, v, 8, {45, 46});
    // Full at a cell border and gone from an edge value of 1.6; 0.8 gives 0.5. `k` varies the
    // strength so that some cracks nearly vanish.
    const float e1 = std::max(1.0f - b1.edge / 1.6f, 0.0f);
    const float crack = k * e1;
    const float e2 = std::max(1.0f - b2.edge / 0.9f, 0.0f);
    // Fine cracks show only where the noise exceeds 0.35, so they come in groups.
    const float fine =
        std::min(1.6f * std::max(octaves(u, v, 16, {47, 48}) - 0.35f, 0.0f) * e2, 1.0f);
    // A faint bright lip beside each large crack: strongest at an edge value of 2.5, zero at 1 and
    // at 4.
    const float rim = 0.08f * k * (1.0f - std::min(std::fabs(b1.edge - 2.5f) / 1.5f, 1.0f));
    DetailTexel texel;
    texel.detail.r = base * (1.0f - 0.8f * crack) * (1.0f - 0.3f * fine) + rim;
    texel.detail.g = clamp01(0.55f * octaves(u, v, 64, {77, 78}) + 0.45f * vnoise(u, v, 256, 91));
    texel.detail.b = octaves(u, v, 12, {55, 56, 57, 58});
    texel.detail.a = octaves(u, v, 4, {63, 64, 65});
    // A random tilt per cell, mostly from the large one. With hashes in 0..1 each component stays
    // within 0.625 of zero, so the stored value 0.5 + 0.5 * nx lies between 0.1875 and 0.8125.
    const float nx = 0.9f * (cell_hash(b1, 31) - 0.5f) + 0.35f * (cell_hash(b2, 43) - 0.5f);
    const float ny = 0.9f * (cell_hash(b1, 37) - 0.5f) + 0.35f * (cell_hash(b2, 47) - 0.5f);
    texel.bumps = {0.5f + 0.5f * nx, 0.5f + 0.5f * ny, 1.0f - crack, 1.0f};
    return texel;
}

DetailCanvases paint_detail_canvases(engine::TaskPool& pool) {
    // Both canvases have their full size before the workers start, as these write by index and
    // must not cause a reallocation.
    DetailCanvases canvases{
        std::vector<glm::vec4>(kDetailSide * kDetailSide, glm::vec4(0.0f)),
        std::vector<glm::vec4>(kDetailSide * kDetailSide, glm::vec4(0.5f, 0.5f, 1.0f, 1.0f))};
    pool.parallel_for(kDetailSide, 8, [&](std::size_t y0, std::size_t y1) {
        for (std::uint64_t y = y0; y < y1; ++y) {
            for (std::uint64_t x = 0; x < kDetailSide; ++x) {
                // Samples the texel's centre. The divisor must equal kDetailSide for the canvas to
                // span exactly the unit square.
                const float u = (static_cast<float>(x) + 0.5f) / 512.0f;
                const float v = (static_cast<float>(y) + 0.5f) / 512.0f;
                const DetailTexel texel = detail_texel(u, v);
                canvases.detail[x + kDetailSide * y] = texel.detail;
                canvases.bumps[x + kDetailSide * y] = texel.bumps;
            }
        }
    });
    return canvases;
}

std::vector<float> tree_shade_grid(const sim::Level& level, const sim::Terrain& terrain,
                                   engine::TaskPool& pool) {
    const Grid g = grid_of(terrain);
    std::vector<float> shade(g.side * g.side, 0.0f);
    // Split by rows: each vertex still combines the columns in level order.
    pool.parallel_for(g.side, 16, [&](std::size_t z0, std::size_t z1) {
        // Every band walks all columns, and add_crown_shade clips each to the band's rows. Workers
        // thus never write the same vertex, even where a crown crosses several bands.
        for (const sim::LedgeColumn& column : level.columns)
            add_crown_shade(shade, g, column, z0, z1);
    });
    return shade;
}

// `shade` must come from the same terrain, since it is read with this grid's vertex indices.
GroundGrids ground_grids(const sim::Level& level, const sim::Terrain& terrain,
                         const std::vector<float>& shade, const sim::Noise& noise,
                         const std::array<glm::vec3, 13>& palette, engine::TaskPool& pool) {
    const Grid g = grid_of(terrain);
    GroundGrids grids;
    grids.ground_colors.resize(g.side * g.side);
    grids.rock_marks.resize(g.side * g.side);
    grids.snow_marks.resize(g.side * g.side);
    pool.parallel_for(g.side, 8, [&](std::size_t z0, std::size_t z1) {
        for (std::uint64_t iz = z0; iz < z1; ++iz)
            ground_row(grids, g, iz, level, shade, noise, palette);
    });
    return grids;
}

std::uint64_t chunks_per_side(const sim::Terrain& terrain) {
    // Rounds up so that a partial chunk covers the remainder: 100 cells in chunks of 32 would give
    // 4 per side.
    return (terrain.cells + kChunkCells - 1) / kChunkCells;
}

// Builds the block whose first vertex is (x0, z0). Neighbouring chunks both contain their shared
// border vertices and compute them from the same whole-terrain grid, so positions, normals and
// colours agree and no seam shows.
mesh_builders::MeshParts terrain_chunk_parts(const sim::Terrain& terrain, const GroundGrids& grids,
                                             std::uint64_t x0, std::uint64_t z0) {
    const Grid g = grid_of(terrain);
    // The last chunk of a row or column ends at the terrain's edge and may be smaller.
    const std::uint64_t x1 = std::min(x0 + kChunkCells, g.n);
    const std::uint64_t z1 = std::min(z0 + kChunkCells, g.n);
    mesh_builders::MeshParts parts;
    const std::size_t vertices = (x1 - x0 + 1) * (z1 - z0 + 1);
    parts.positions.reserve(vertices);
    parts.normals.reserve(vertices);
    parts.uvs.reserve(vertices);
    parts.colors.reserve(vertices);
    for (std::uint64_t iz = z0; iz <= z1; ++iz) {
        for (std::uint64_t ix = x0; ix <= x1; ++ix) {
            const auto sx = static_cast<std::int64_t>(ix), sz = static_cast<std::int64_t>(iz);
            const std::uint64_t i = iz * g.side + ix;
            parts.positions.emplace_back(g.coord(ix), terrain.heights[i], g.coord(iz));
            // The upward normal of a height field. Its y of 1 keeps the length from being zero; a
            // gradient of 1 along x alone gives about (-0.707, 0.707, 0).
            const glm::vec3 n(-g.gx(sx, sz), 1.0f, -g.gz(sx, sz));
            parts.normals.push_back(n / std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z));
            // Not texture coordinates: u carries the rock mark and v the snow mark of the vertex.
            parts.uvs.emplace_back(grids.rock_marks[i], grids.snow_marks[i]);
            parts.colors.emplace_back(grids.ground_colors[i], 1.0f);
        }
    }
    parts.indices = chunk_indices(x1 - x0 + 1, z1 - z0 + 1);
    return parts;
}

std::vector<engine::Mesh> terrain_chunk_meshes(const sim::Terrain& terrain,
                                               const GroundGrids& grids, engine::TaskPool& pool) {
    const std::uint64_t per_side = chunks_per_side(terrain);
    std::vector<engine::Mesh> chunks(per_side * per_side);
    pool.parallel_for(chunks.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            // Chunks are numbered along x first: with 4 per side, chunk 6 is column 2 of row 1.
            const std::uint64_t x0 = (c % per_side) * kChunkCells,
                                z0 = (c / per_side) * kChunkCells;
            // The temporary selects the overload that takes the storage over. The origin is zero
            // because positions are already world coordinates, matching the identity transform the
            // chunks are spawned with.
            chunks[c] = mesh_builders::mesh_from_parts(terrain_chunk_parts(terrain, grids, x0, z0),
                                                       glm::vec3(0.0f));
            // Only the renderer needs the vertices: held once, on the GPU, when a window exists.
            chunks[c].release_after_upload = true;
        }
    });
    return chunks;
}

void build_mountain_view(engine::Commands& commands, engine::Assets<engine::Mesh>& meshes,
                         engine::Assets<engine::Image>& images,
                         engine::Assets<toon::ToonMaterial>& toon_materials,
                         engine::Assets<toon::TerrainMaterial>& terrain_materials,
                         const engine::Handle<engine::StandardMaterial>& outline,
                         const sim::Level& level,
                         const std::shared_ptr<const sim::Terrain>& terrain,
                         engine::TaskPool& pool) {
    // Counted before the terrain check, so a call that builds nothing counts as well.
    builds.fetch_add(1, std::memory_order_relaxed);
    if (!terrain) return;
    // The same seed constant as StreamedSource's terrain noise, so the streamed rocks sample the
    // field that coloured the ground.
    const sim::Noise noise(kTerrainNoiseSeed);
    const std::array<glm::vec3, 13> palette = terrain_palette();
    const DetailCanvases canvases = paint_detail_canvases(pool);
    std::array<engine::Image, 2> made;
    // The callback handles only its first index and ignores the end, so it relies on the grain of
    // 1 giving it one image per call.
    pool.parallel_for(2, 1, [&](std::size_t i, std::size_t) {
        made[i] = textures::linear_mipmapped_image(i == 0 ? canvases.detail : canvases.bumps);
    });
    engine::Handle<engine::Image> detail = images.add(std::move(made[0]));
    engine::Handle<engine::Image> bumps = images.add(std::move(made[1]));
    const engine::Handle<toon::TerrainMaterial> material =
        make_terrain_material(terrain_materials, std::move(detail), std::move(bumps));
    // The shade must be complete before the ground grids, which read it for every vertex.
    std::vector<float> shade = tree_shade_grid(level, *terrain, pool);
    GroundGrids grids = ground_grids(level, *terrain, shade, noise, palette, pool);
    for (engine::Mesh& chunk : terrain_chunk_meshes(*terrain, grids, pool)) {
        commands.spawn(engine::Mesh3d{meshes.add(std::move(chunk))},
                       engine::MeshMaterial3d<toon::TerrainMaterial>{material}, engine::Transform{},
                       engine::Visibility::Inherited, view::GameScene{});
    }
    // The grids and the shade are moved out here, after their last use in this function; the
    // chunks above had to be made first.
    ViewTargets out{commands, meshes, images, toon_materials, outline};
    build_standing_features(out, material, level, terrain, noise, std::move(grids),
                            std::move(shade), pool);
}

std::uint64_t mountain_view_builds() {
    return builds.load(std::memory_order_relaxed);
}

}  // namespace veltrock::mountain_view
