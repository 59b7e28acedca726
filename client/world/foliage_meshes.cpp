// The foliage item builders and the grid sampling. Every draw is taken in a fixed order so that
// a cell's content depends only on its seed.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "client/world/foliage.h"
#include "client/world/foliage_draws.h"
#include "client/world/mountain_view_shading.h"
#include "engine/color.h"

namespace veltrock::mountain_view {

namespace {

using detail::kTau;
using detail::mix;
using detail::pick;

using mesh_builders::MeshParts;

// Turns seeded random draws into foliage geometry and blends the per-vertex ground grids at a
// point. The builders note the current vertex count, append vertices, then add indices offset by
// that count, so many items can pile up in one MeshParts. A tuft loops over fronds; a clump loops
// over lumps bent from one shared sphere and may end with blossoms, which are pebbles. The
// generator passed by reference is the state they share, so adding, dropping or reordering a draw
// changes whatever is made after it.
constexpr glm::vec3 kUp{0.0f, 1.0f, 0.0f};

// The blade profile from foot to tip.
struct BladeLevel {
    float height_fraction;
    float width_factor;
    float lean_factor;
};
// The lean lags behind the height, which curves the blade: at 0.34 of the height it has 0.1 of its
// lean, at 0.68 it has 0.4. The last width is 0, so that level gets a single vertex.
constexpr std::array<BladeLevel, 4> kBladeProfile{
    {{0.0f, 1.0f, 0.0f}, {0.34f, 0.86f, 0.1f}, {0.68f, 0.56f, 0.4f}, {1.0f, 0.0f, 1.0f}}};

// The divisor 5 in add_frond is this count less one; change both together, or t no longer ends at
// 1.
constexpr std::uint32_t kFrondLevels = 6;

const glm::vec3 kFrondDark = hex_color(0x2A6A2C);
const glm::vec3 kFrondLight = hex_color(0x7AB83E);
const std::array<std::array<glm::vec3, 2>, 2> kClumpColorPairs{
    {{hex_color(0x3D8A2E), hex_color(0x6CAE3A)}, {hex_color(0x4A7F2C), hex_color(0x86A83A)}}};
const glm::vec3 kClumpHighlight = hex_color(0xC8E04A);
const std::array<glm::vec3, 4> kBlossomColors{hex_color(0xF7E7F0), hex_color(0xFF8FB4),
                                              hex_color(0xFFD84A), hex_color(0xFFF7EE)};
constexpr std::uint32_t kBlossoms = 14;

// Corner numbers follow the axes in add_pebble: 0 and 1 are +x and -x, 2 and 3 are +y and -y, 4
// and 5 are +z and -z. Each face takes one corner per axis, counter-clockwise seen from outside;
// {0, 2, 4} faces (1, 1, 1).
constexpr std::array<std::array<std::uint32_t, 3>, 8> kPebbleFaces{
    {{0, 2, 4}, {4, 2, 1}, {1, 2, 5}, {5, 2, 0}, {4, 3, 0}, {1, 3, 4}, {5, 3, 1}, {0, 3, 5}}};

float length_of(glm::vec3 v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

glm::vec3 cross_of(glm::vec3 a, glm::vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Read this before pushing an item's vertices, since it becomes the base their indices count from.
std::uint32_t vertex_count(const MeshParts& target) {
    return static_cast<std::uint32_t>(target.positions.size());
}

void push_vertex(MeshParts& target, glm::vec3 position, glm::vec3 normal, glm::vec3 color) {
    target.positions.push_back(position);
    target.normals.push_back(normal);
    target.colors.emplace_back(color, 1.0f);
}

void push_indices(MeshParts& target, std::uint32_t base,
                  std::initializer_list<std::uint32_t> local) {
    for (const std::uint32_t i : local) target.indices.push_back(base + i);
}

// The unit icosphere the clumps are shaped from, made once and shared read-only.
const RockTemplate& clump_template() {
    // Cells are generated on pool threads; a function-local static is initialised once even when
    // first calls coincide.
    static const RockTemplate shape = rock_template(1);
    return shape;
}

// Takes three draws: turn, length and droop. The height rises with t and is pulled back by droop
// times t squared, so the arch peaks at t = 1 / (2 * droop), about 0.91 for a droop of 0.55 and
// 0.59 for 0.85.
void add_frond(MeshParts& target, sim::Mulberry32& rng, glm::vec3 foot, float tuft_height,
               float theta_base, glm::vec3 base_color, glm::vec3 tip_color) {
    const float a = 0.3f * rng.next() - 0.15f;
    const float frond_length = (0.75f + 0.35f * rng.next()) * tuft_height;
    const float droop = 0.55f + 0.3f * rng.next();
    const float theta = a + theta_base;
    const float width = 0.22f * tuft_height;
    const float s = std::sin(theta), c = std::cos(theta);
    const std::uint32_t b = vertex_count(target);
    for (std::uint32_t j = 0; j < kFrondLevels; ++j) {
        const float t = static_cast<float>(j) / 5.0f;
        // The width falls to 8 percent at the tip, not to 0, so the last level still has two
        // vertices and the strip needs no special end.
        const float w = (1.0f - 0.92f * (t * t)) * width * 0.5f;
        const float rho = frond_length * t;
        const float rise = (rho - droop * (t * t) * frond_length) * 0.75f + 0.05f;
        const glm::vec3 centre = foot + glm::vec3(c * 0.85f * rho, rise, s * 0.85f * rho);
        const glm::vec3 color = mix(base_color, tip_color, std::min(t, 1.0f));
        push_vertex(target, centre + glm::vec3(w * s, 0.0f, -w * c), kUp, color);
        push_vertex(target, centre + glm::vec3(-w * s, 0.0f, w * c), kUp, color);
    }
    for (std::uint32_t j = 0; j + 1 < kFrondLevels; ++j)
        push_indices(target, b + 2 * j, {0, 1, 2, 1, 3, 2});
}

// Holds all of a lump's draws, so that shaping its vertices needs no generator. p1 to p3 shift the
// three waves that dent the surface.
struct Lump {
    glm::vec3 centre;
    float radius;
    float p1, p2, p3;
    glm::vec3 color;
};

// Eight draws, each in its own statement, because C++ does not fix the order of evaluation among
// function arguments. For scale 1 the radius is 0.26 to 0.46 and the centre sits 0.3 to 0.72 above
// the foot.
Lump draw_lump(sim::Mulberry32& rng, glm::vec3 foot, float scale, glm::vec3 base, glm::vec3 tip) {
    const float yaw = kTau * rng.next();
    const float reach = 0.55f * rng.next();
    const float lift = 0.42f * rng.next();
    Lump lump{};
    lump.radius = (0.26f + 0.2f * rng.next()) * scale;
    lump.p1 = 6.0f * rng.next();
    lump.p2 = 6.0f * rng.next();
    lump.p3 = 6.0f * rng.next();
    const float t = rng.next();
    lump.centre = foot + glm::vec3(scale * reach * std::cos(yaw), scale * (0.3f + lift),
                                   scale * reach * std::sin(yaw));
    lump.color = mix(base, tip, t);
    return lump;
}

// Maps the unit sphere point v onto the lump's dented, slightly flattened surface. The scale must
// be above zero, as the distance from the clump's centre is divided by it.
void add_lump_vertex(MeshParts& target, const Lump& lump, glm::vec3 v, glm::vec3 clump_centre,
                     float scale) {
    // The weights sum to 1, so w stays within -1 to 1 and d within 0.7 to 1.3.
    const float w = 0.5f * std::sin(3.1f * v.x + 1.7f * v.y + lump.p1) +
                    0.3f * std::sin(4.3f * v.y + 2.1f * v.z + lump.p2) +
                    0.2f * std::sin(5.2f * v.z - 2.3f * v.x + lump.p3);
    const float d = 1.0f + 0.3f * w;
    const glm::vec3 p = lump.centre + glm::vec3(1.1f * v.x * d * lump.radius,
                                                0.85f * v.y * d * lump.radius,
                                                1.1f * v.z * d * lump.radius);
    const glm::vec3 from_centre = p - clump_centre;
    const glm::vec3 u = normalize_or(from_centre, kUp);
    // Mixing in the direction from the clump's centre makes the separate lumps shade like one
    // rounded plant; the 0.12 tilts the normals upward.
    const glm::vec3 normal = normalize_or(0.6f * u + 0.4f * v + glm::vec3(0.0f, 0.12f, 0.0f), kUp);
    // sa follows the bulges, sb the height on the lump and sc the distance from the clump's
    // centre. Low and inner points come out darker, and the highlight needs all three at once.
    const float sa = smoothstep01((w + 0.4f) / 0.8f);
    const float sb = smoothstep01((v.y * d + 1.0f) / 2.0f);
    const float sc = smoothstep01((length_of(from_centre) / (1.1f * scale) - 0.15f) / 0.85f);
    const float brightness = (0.45f + 0.65f * sb) * (0.6f + 0.4f * sc) * (1.0f + 0.18f * w);
    const float highlight = std::clamp(0.18f * sa * sb * sc, 0.0f, 1.0f);
    push_vertex(target, p, normal, mix(lump.color * brightness, kClumpHighlight, highlight));
}

// One colour serves the whole set. Each blossom then takes 30 draws, three for its place and 27 in
// add_pebble, so a set uses 421. phi stays between 0.15 and 1.25 radians, under a quarter turn,
// which keeps the blossoms on the upper dome.
void add_blossoms(MeshParts& target, sim::Mulberry32& rng, glm::vec3 foot, float scale) {
    const glm::vec3 color = kBlossomColors[pick(rng.next(), 4)];
    for (std::uint32_t i = 0; i < kBlossoms; ++i) {
        const float theta = kTau * rng.next();
        const float phi = 0.15f + 1.1f * rng.next();
        const float rho = (0.75f + 0.2f * rng.next()) * scale;
        const glm::vec3 at = foot + glm::vec3(0.75f * rho * std::cos(phi) * std::cos(theta),
                                              0.38f * scale + 0.62f * rho * std::sin(phi),
                                              0.75f * rho * std::cos(phi) * std::sin(theta));
        add_pebble(target, rng, at, 0.07f * scale, color);
    }
}

}  // namespace

// Takes no draws. The lean moves along (cos, sin) of the angle and the width lies at right angles
// to it. With height 1 and lean 0.5 the tip shifts by 0.5 and the level at 0.68 by 0.2.
void add_grass_blade(MeshParts& target, glm::vec3 foot, float angle, float height, float width,
                     float lean, glm::vec3 base_color, glm::vec3 tip_color) {
    const float s = std::sin(angle), c = std::cos(angle);
    const std::uint32_t b = vertex_count(target);
    for (std::size_t index = 0; index < kBladeProfile.size(); ++index) {
        const BladeLevel& level = kBladeProfile[index];
        const float f = level.height_fraction;
        const float t = std::clamp(std::pow(f, 1.3f), 0.0f, 1.0f);
        const glm::vec3 color = mix(base_color, tip_color, t);
        const float lean_offset = level.lean_factor * lean * height;
        const glm::vec3 centre = foot + glm::vec3(c * lean_offset, f * height, s * lean_offset);
        if (index + 1 == kBladeProfile.size()) {  // the tip
            push_vertex(target, centre, kUp, color);
            continue;
        }
        const float hw = level.width_factor * width * 0.5f;
        push_vertex(target, centre + glm::vec3(-s * hw, 0.0f, c * hw), kUp, color);
        push_vertex(target, centre + glm::vec3(s * hw, 0.0f, -c * hw), kUp, color);
    }
    // Vertices 0 to 5 are three pairs and 6 is the tip: two quads, then the closing triangle.
    push_indices(target, b, {0, 1, 2, 1, 3, 2, 2, 3, 4, 3, 5, 4, 4, 5, 6});
}

void add_frond_tuft(MeshParts& target, sim::Mulberry32& rng, glm::vec3 foot,
                    glm::vec3 ground_color) {
    const float height = 0.8f + 0.8f * rng.next();
    const auto count = static_cast<std::uint32_t>(pick(rng.next(), 4) + 8);
    const glm::vec3 base = mix(kFrondDark, ground_color, 0.2f);
    for (std::uint32_t i = 0; i < count; ++i) {
        // The spacing is even; add_frond turns each by at most 0.15 radians, under half the
        // smallest gap of about 0.57, so neighbours never swap places.
        const float theta_base = kTau * static_cast<float>(i) / static_cast<float>(count);
        add_frond(target, rng, foot, height, theta_base, base, kFrondLight);
    }
}

// The middle vertex sits 0.03 above the rim and is a little darker, and the last triangle returns
// to vertex 1 to close the fan.
void add_flower_head(MeshParts& target, sim::Mulberry32& rng, glm::vec3 top, glm::vec3 color) {
    const float phi = kTau * rng.next();
    const std::uint32_t b = vertex_count(target);
    push_vertex(target, top + glm::vec3(0.0f, 0.03f, 0.0f), kUp, color * 0.9f);
    for (std::uint32_t k = 0; k < 5; ++k) {
        const float a = phi + static_cast<float>(k) * kTau / 5.0f;
        push_vertex(target, top + glm::vec3(std::cos(a) * 0.09f, 0.0f, std::sin(a) * 0.09f), kUp,
                    color);
    }
    push_indices(target, b, {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 5, 0, 5, 1});
}

// Draws the colour pair, the lump count, eight numbers per lump, then the blossom test. Seven
// lumps without blossoms take 2 + 56 + 1 = 59 draws.
void add_plant_clump(MeshParts& target, sim::Mulberry32& rng, glm::vec3 foot, float scale) {
    const auto& pair = kClumpColorPairs[rng.next() < 0.5f ? 0 : 1];
    const std::size_t lumps = pick(rng.next(), 4) + 5 + 1;
    const glm::vec3 clump_centre = foot + glm::vec3(0.0f, 0.55f * scale, 0.0f);
    const RockTemplate& shape = clump_template();
    for (std::size_t l = 0; l < lumps; ++l) {
        const Lump lump = draw_lump(rng, foot, scale, pair[0], pair[1]);
        const std::uint32_t b = vertex_count(target);
        for (const glm::vec3& v : shape.positions)
            add_lump_vertex(target, lump, v, clump_centre, scale);
        for (const std::uint32_t i : shape.indices) target.indices.push_back(b + i);
    }
    if (rng.next() < 0.2f) add_blossoms(target, rng, foot, scale);
}

void add_pebble(MeshParts& target, sim::Mulberry32& rng, glm::vec3 centre, float size,
                glm::vec3 color) {
    const float turn = kTau * rng.next();
    const float s = std::sin(turn), c = std::cos(turn);
    const std::array<glm::vec3, 6> axes{glm::vec3(1, 0, 0), glm::vec3(-1, 0, 0),
                                        glm::vec3(0, 1, 0), glm::vec3(0, -1, 0),
                                        glm::vec3(0, 0, 1), glm::vec3(0, 0, -1)};
    std::array<glm::vec3, 6> corners{};
    for (std::size_t i = 0; i < corners.size(); ++i) {
        const glm::vec3 a = axes[i];
        const glm::vec3 turned(c * a.x + s * a.z, a.y, -s * a.x + c * a.z);
        // All three factors are drawn even where a coordinate is 0, so the draw count is the same
        // for each corner. The smaller range of fy flattens the pebble.
        const float fx = 0.8f + 0.45f * rng.next();
        const float fy = 0.4f + 0.2f * rng.next();
        const float fz = 0.8f + 0.45f * rng.next();
        corners[i] = centre + size * glm::vec3(turned.x * fx, turned.y * fy, turned.z * fz);
    }
    for (const auto& face : kPebbleFaces) {
        const glm::vec3 a = corners[face[0]], b = corners[face[1]], d = corners[face[2]];
        glm::vec3 normal = normalize_or(cross_of(b - a, d - a), kUp);
        // Three times the offset from the pebble's centre to the face's middle; only the sign of
        // its dot product with the normal matters, so no division is needed.
        const glm::vec3 outward = (a + b + d) - 3.0f * centre;
        if (normal.x * outward.x + normal.y * outward.y + normal.z * outward.z < 0.0f)
            normal = -normal;
        const glm::vec3 shaded = color * (0.9f + 0.18f * rng.next());
        // Corners are copied per face because a shared vertex could carry only one normal and one
        // shade.
        const std::uint32_t base = vertex_count(target);
        push_vertex(target, a, normal, shaded);
        push_vertex(target, b, normal, shaded);
        push_vertex(target, d, normal, shaded);
        push_indices(target, base, {0, 1, 2});
    }
}

GroundSample sample_grid(std::span<const glm::vec3> ground_colors,
                         std::span<const float> rock_marks, std::span<const float> snow_marks,
                         std::span<const float> tree_shade, const sim::Terrain& terrain, float x,
                         float z) {
    // Stopping short of the last vertex keeps i + 1 and j + 1 inside the grid. With 4 cells, a
    // point past the edge becomes 3.999: cell 3, fraction 0.999.
    const float top = static_cast<float>(terrain.cells) - 0.001f;
    // NaN lands on the first vertex rather than indexing anywhere.
    const auto grid_coord = [&](float w) {
        const float g = (w + terrain.half_extent) / terrain.cell_size;
        return g > 0.0f ? std::min(g, top) : 0.0f;
    };
    // With half_extent 4 and cell_size 2, x = 1 gives gx = 2.5, so column 2 and fraction 0.5.
    const float gx = grid_coord(x), gz = grid_coord(z);
    const auto i = static_cast<std::size_t>(gx), j = static_cast<std::size_t>(gz);
    const float fx = gx - static_cast<float>(i), fz = gz - static_cast<float>(j);
    const std::size_t side = terrain.cells + 1;
    const std::array<std::size_t, 4> at{j * side + i, j * side + i + 1, (j + 1) * side + i,
                                        (j + 1) * side + i + 1};
    const std::array<float, 4> weight{(1.0f - fx) * (1.0f - fz), fx * (1.0f - fz),
                                      (1.0f - fx) * fz, fx * fz};
    // Starting from the first term lets one lambda blend both colours and floats without a typed
    // zero.
    const auto blend = [&](auto get) {
        auto sum = weight[0] * get(at[0]);
        for (std::size_t k = 1; k < 4; ++k) sum = sum + weight[k] * get(at[k]);
        return sum;
    };
    GroundSample sample;
    sample.color = blend([&](std::size_t k) { return ground_colors[k]; });
    sample.rock = blend([&](std::size_t k) { return rock_marks[k]; });
    sample.snow = blend([&](std::size_t k) { return snow_marks[k]; });
    sample.shade = blend([&](std::size_t k) { return tree_shade[k]; });
    return sample;
}

}  // namespace veltrock::mountain_view
