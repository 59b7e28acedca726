// Foliage placement and streaming: the spot rules of both layers, a cell's content from its seed,
// and the per-frame pass that keeps the cells around the camera.
#include "client/world/foliage.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <set>
#include <utility>
#include <vector>

#include "client/session/engine_names.h"
#include "client/world/foliage_draws.h"
#include "client/world/mesh_streaming.h"
#include "client/world/mountain_view_shading.h"
#include "engine/color.h"
#include "engine/render_plugin.h"
#include "engine/render_types.h"
#include "engine/schedule.h"
#include "engine/visibility.h"

namespace veltrock::mountain_view {

namespace {

using detail::kTau;
using detail::mix;
using detail::pick;

using mesh_builders::MeshParts;

// Tries per cell from the cell's area.
constexpr float kClumpSpotsPerArea = 0.07f;
// The product with the cell's area is truncated to a whole count in foliage_cell_parts: a cell 8
// wide has area 64, so 2.2 * 64 = 140.8 gives 140 tries. A try may place nothing, so this is an
// upper limit on tufts.
constexpr float kGrassSpotsPerArea = 2.2f;
constexpr float kPebblesPerArea = 0.05f;
// Cells are made inside E + 0.7 S and despawned beyond E + 1.5 S, E the shrunk radius.
constexpr float kCreateMargin = 0.7f;
// Must stay above kCreateMargin. The gap of 0.8 cell keeps a cell at the edge from being made and
// despawned in turn as the camera moves back and forth.
constexpr float kDespawnMargin = 1.5f;
// Radius lost per unit of camera height above the ground: 40 up takes 20 off both layers' radii.
constexpr float kLiftShrink = 0.5f;

const glm::vec3 kStraw = hex_color(0xC9B06A);
// add_flower picks with a literal 5 and pebble_spot picks from kPebbleColors with a literal 3, so
// an array's size and its literal have to change together.
const std::array<glm::vec3, 5> kFlowerColors{hex_color(0xF4F1E6), hex_color(0xF2D34A),
                                             hex_color(0xB98BE0), hex_color(0xF08AA0),
                                             hex_color(0xFFFFFF)};
const std::array<glm::vec3, 3> kPebbleColors{hex_color(0x8D857A), hex_color(0x6F6A62),
                                             hex_color(0xA39787)};

// Converting a double outside the int32 range is undefined in C++, so the ends are clamped first:
// 3e9 becomes 2147483647.
std::int32_t saturate_i32(double v) {
    // The negated comparison also catches NaN, for which every ordered comparison is false, and
    // sends it to the minimum.
    if (!(v > static_cast<double>(std::numeric_limits<std::int32_t>::min())))
        return std::numeric_limits<std::int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

float horizontal_distance(float ax, float az, float bx, float bz) {
    const float dx = ax - bx, dz = az - bz;
    return std::sqrt(dx * dx + dz * dz);
}

GroundSample ground_at(const FoliageSource& source, float x, float z) {
    return sample_grid(source.ground_colors, source.rock_marks, source.snow_marks,
                       source.tree_shade, *source.terrain, x, z);
}

// The y part of the unit surface normal: 1 on flat ground, less as it steepens. A gradient of 1
// gives 1 / sqrt(2) = 0.707, which passes the 0.7 limit of clump_spot but fails the 0.72 limit of
// grass_spot.
float upward_normal(const FoliageSource& source, float x, float z) {
    const sim::TerrainGradient g = source.terrain->gradient_at(x, z);
    return 1.0f / std::sqrt(g.dx * g.dx + 1.0f + g.dz * g.dz);
}

bool marker_within(const FoliageSource& source, float x, float z, float distance) {
    return source.has_marker != 0 &&
           horizontal_distance(x, z, source.marker_x, source.marker_z) < distance;
}

// Only the spot's own 16-yd cell is searched.
bool obstacle_within(const FoliageSource& source, float x, float z, float margin) {
    // Rounds down rather than toward zero, so x = -1 belongs to cell -1 and not to cell 0. An
    // obstacle that reaches over a cell border is found from the far side only if the map lists it
    // under that cell too.
    const CellKey key{saturate_i32(std::floor(x / kObstacleCell)),
                      saturate_i32(std::floor(z / kObstacleCell))};
    const auto it = source.obstacles.find(key);
    if (it == source.obstacles.end()) return false;
    for (const Obstacle& o : it->second)
        if (horizontal_distance(x, z, o.x, o.z) < o.radius + margin) return true;
    return false;
}

struct SpotPosition {
    float x;
    float z;
};
// Takes the first two draws of every spot, x before z. All spots of a cell share one generator, so
// adding, removing or reordering a draw in any spot function changes everything placed after it in
// that cell.
SpotPosition draw_position(sim::Mulberry32& rng, float x0, float z0, float cell_size) {
    const float x = x0 + rng.next() * cell_size;
    const float z = z0 + rng.next() * cell_size;
    return {x, z};
}

// Places one clump and, in about 40% of cases, a smaller neighbour. `second` is written on every
// path and tells clump_spot which result to report.
void add_clumps(MeshParts& plants, sim::Mulberry32& rng, const FoliageSource& source, float x,
                float h, float z, const GroundSample& g, bool* second) {
    float scale = 0.75f + 0.75f * rng.next();
    if (g.shade > 0.4f) scale *= 0.85f;
    // The argument goes from 0 at height 100 to 1 at height 200, where a clump is down to 0.65 of
    // its size.
    scale *= 1.0f - 0.35f * smoothstep01((h - 100.0f) / 100.0f);
    add_plant_clump(plants, rng, {x, h - 0.05f, z}, scale);
    *second = false;
    if (!(rng.next() < 0.4f)) return;
    const float a = kTau * rng.next();
    // The neighbour stands 1.1 * scale away, at most 1.65 for the largest scale of 1.5, so it can
    // lie outside the cell's square. It therefore gets its own obstacle test and its own ground
    // height.
    const float x2 = x + std::cos(a) * scale * 1.1f, z2 = z + std::sin(a) * scale * 1.1f;
    if (obstacle_within(source, x2, z2, 0.8f)) return;
    const float second_scale = scale * (0.6f + 0.3f * rng.next());
    add_plant_clump(plants, rng, {x2, source.terrain->height_at(x2, z2) - 0.05f, z2},
                    second_scale);
    *second = true;
}

// Two values grass_spot has already worked out for the spot: blades grow longer with the first and
// shorter with the second.
struct TuftShape {
    float shape_noise;  // sa
    float altitude;     // a
};

// r5 is a draw the caller has already made; it sets the blade count, 3 to 6. The remaining draws
// are made here, in a fixed order for each blade.
void add_tall_grass(MeshParts& plants, sim::Mulberry32& rng, float x, float h, float z,
                    const GroundSample& g, float r5) {
    const std::size_t blades = pick(r5, 4) + 3;
    // One factor for the whole tuft, so its blades vary around a common height: from 0.7 * 0.75 =
    // 0.525 up to nearly 1.2 * 1.3 = 1.56.
    const float fb = 0.75f + 0.55f * rng.next();
    const glm::vec3 dry = mix(g.color, kStraw, 0.7f);
    for (std::size_t b = 0; b < blades; ++b) {
        const float dx = 0.4f * rng.next() - 0.2f;
        const float dz = 0.4f * rng.next() - 0.2f;
        const float height = (0.7f + 0.5f * rng.next()) * fb;
        const float k = 0.85f + 0.3f * rng.next();
        const bool is_dry = rng.next() < 0.22f;
        // A fresh blade's tip is a brightened ground colour and its root a darkened one, so the
        // blade blends into the ground below it. A dry blade keeps that root but fades to the
        // straw mix.
        const glm::vec3 tip = is_dry ? dry
                                     : glm::vec3(1.5f * k * g.color.x + 0.03f,
                                                 1.45f * k * g.color.y + 0.04f,
                                                 1.1f * k * g.color.z);
        const float width = is_dry ? 0.05f : 0.09f;
        const float angle = kTau * rng.next();
        const float lean = 0.15f + 0.3f * rng.next();
        add_grass_blade(plants, {x + dx, h - 0.03f, z + dz}, angle, height, width, lean,
                        (0.7f * k) * g.color, tip);
    }
}

void add_grass_tuft(MeshParts& plants, sim::Mulberry32& rng, float x, float h, float z,
                    const GroundSample& g, TuftShape shape, float r5) {
    const std::size_t blades = pick(r5, 5) + 4;
    // Blade height before the per-blade variation. Shape noise 1 at low altitude in full sun gives
    // 0.55; noise 0 at altitude 1 in full shade gives 0.22 * 0.55 * 0.7 = 0.085.
    float hf = (0.22f + 0.33f * shape.shape_noise) * (1.0f - 0.45f * shape.altitude) *
               (1.0f - 0.3f * g.shade);
    if (rng.next() < 0.1f) hf *= 1.6f;
    for (std::size_t b = 0; b < blades; ++b) {
        const float dx = 0.32f * rng.next() - 0.16f;
        const float dz = 0.32f * rng.next() - 0.16f;
        const float height = hf * (0.65f + 0.7f * rng.next());
        const float m = 0.82f + 0.36f * rng.next();
        const float w = 0.1f * rng.next();
        // w warms the blade by up to a tenth: red goes up and blue down by the same share while
        // green stays.
        const glm::vec3 c(g.color.x * m * (1.0f + w), g.color.y * m, g.color.z * m * (1.0f - w));
        const float angle = kTau * rng.next();
        const float width = rng.next() < 0.3f ? 0.21f : 0.15f;
        const float lean = 0.1f + 0.25f * rng.next();
        add_grass_blade(plants, {x + dx, h - 0.03f, z + dz}, angle, height, width, lean, 0.62f * c,
                        {1.4f * c.x + 0.03f, 1.38f * c.y + 0.04f, 0.95f * c.z});
    }
}

// Tries to add a flower to a tuft just placed. The shade test comes before the first draw, so a
// shaded tuft uses no random numbers here. In the open the chance falls from 6% at altitude 0 to
// 3% at altitude 1.
bool add_flower(MeshParts& plants, sim::Mulberry32& rng, float x, float h, float z,
                const GroundSample& g, float altitude) {
    if (!(g.shade < 0.3f)) return false;
    if (!(rng.next() < 0.06f * (1.0f - 0.5f * altitude))) return false;
    const glm::vec3 color = kFlowerColors[pick(rng.next(), 5)];
    const float stem = 0.35f + 0.3f * rng.next();
    const float angle = kTau * rng.next();
    add_grass_blade(plants, {x, h - 0.02f, z}, angle, stem, 0.04f, 0.05f, 0.6f * g.color,
                    g.color);
    add_flower_head(plants, rng, {x, h + stem, z}, color);
    return true;
}

}  // namespace

// Tries one spot of the Clumps layer: ground limits first, then the plant kind, then a density
// roll, and the obstacle test last. A refused spot adds no geometry but has still used up its
// draws.
FoliageSpot clump_spot(MeshParts& plants, sim::Mulberry32& rng, const FoliageSource& source,
                       float x0, float z0, float cell_size) {
    const auto [x, z] = draw_position(rng, x0, z0, cell_size);
    const float h = source.terrain->height_at(x, z);
    const GroundSample g = ground_at(source, x, z);
    if (g.rock > 0.35f || g.snow > 0.3f || h > 205.0f || h < source.water_height + 1.8f ||
        upward_normal(source, x, z) < 0.7f || marker_within(source, x, z, 9.0f))
        return FoliageSpot::Skipped;
    // The offsets make this read another part of the noise field than the two lookups in
    // grass_spot, so clump patches do not simply follow the grass patches.
    const float n = source.noise.fbm(0.03f * x - 70.0f, 0.03f * z + 15.0f, 2);
    // Shade favours fronds: the chance is 30% in full sun and 90% in full shade.
    const bool frond = rng.next() < 0.6f * g.shade + 0.3f;
    float density = 0.6f * g.shade + 0.1f;
    if (!frond) {
        const float s = smoothstep01((n + 0.2f) / 0.55f);
        // Clumps like half shade. At shade 0.5 the inner term is 3.5 * 0.25 = 0.875, so with s = 1
        // the density is 0.08 + 0.25 + 0.45 * 0.875 = 0.72; in full sun or full shade it is 0.33.
        density = 0.08f + s * (0.25f + 0.45f * std::min(3.5f * g.shade * (1.0f - g.shade), 1.0f));
    }
    const float altitude = 1.0f - 0.5f * smoothstep01((h - 120.0f) / 80.0f);
    if (rng.next() > density * altitude) return FoliageSpot::Skipped;
    // Fronds may stand closer to trunks and rocks than clumps do, so the margin depends on the
    // kind chosen above.
    if (obstacle_within(source, x, z, frond ? 0.4f : 0.9f)) return FoliageSpot::Skipped;
    if (frond) {
        add_frond_tuft(plants, rng, {x, h - 0.05f, z}, g.color);
        return FoliageSpot::FrondTuft;
    }
    bool second = false;
    add_clumps(plants, rng, source, x, h, z, g, &second);
    return second ? FoliageSpot::TwoClumps : FoliageSpot::Clump;
}

// Tries one spot of grass: ground limits, a density roll, the marker, obstacle and colour tests,
// and then either tall grass or a tuft that may carry a flower.
FoliageSpot grass_spot(MeshParts& plants, sim::Mulberry32& rng, const FoliageSource& source,
                       float x0, float z0, float cell_size) {
    const auto [x, z] = draw_position(rng, x0, z0, cell_size);
    const float h = source.terrain->height_at(x, z);
    const GroundSample g = ground_at(source, x, z);
    if (g.rock > 0.38f || g.snow > 0.35f || h < source.water_height + 1.4f ||
        upward_normal(source, x, z) < 0.72f)
        return FoliageSpot::Skipped;
    const float na = source.noise.fbm(0.05f * x + 400.0f, 0.05f * z + 20.0f, 2);
    const float sa = smoothstep01((na + 0.35f) / 0.65f);
    // The chance to keep the spot is a product of patchiness, shade and rock. Full noise on sunny,
    // rock-free ground always passes; noise 0 in full shade gives 0.35 * 0.55 = 0.19. Rock is at
    // most 0.38 here, so the last factor stays positive.
    if (rng.next() > (0.35f + 0.65f * sa) * (1.0f - 0.45f * g.shade) * (1.0f - 1.5f * g.rock))
        return FoliageSpot::Skipped;
    // The colour test keeps grass to ground that is clearly green: with red at 0.5, green has to
    // be at least 0.56.
    if (marker_within(source, x, z, 7.0f) || obstacle_within(source, x, z, 0.0f) ||
        g.color.x * 1.12f > g.color.y)
        return FoliageSpot::Skipped;
    const float a = smoothstep01((h - 90.0f) / 110.0f);
    const float nb = source.noise.fbm(0.045f * x + 900.0f, 0.045f * z - 300.0f, 2);
    // Turns the noise into patches with narrow edges: the argument is 0 at noise 0.25 and already
    // 1 at 0.5.
    const float fm = smoothstep01((nb - 0.25f) * 4.0f);
    // Both numbers are drawn before the branch, because either kind of grass takes its blade count
    // from r5.
    const float r4 = rng.next();
    const float r5 = rng.next();
    if (r4 < fm * (1.0f - a) * (1.0f - 0.7f * g.shade) * 0.7f) {
        add_tall_grass(plants, rng, x, h, z, g, r5);
        return FoliageSpot::TallGrass;
    }
    add_grass_tuft(plants, rng, x, h, z, g, {sa, a}, r5);
    return add_flower(plants, rng, x, h, z, g, a) ? FoliageSpot::GrassTuftAndFlower
                                                  : FoliageSpot::GrassTuft;
}

// Tries one pebble. Unlike the plants it needs no slope limit and may lie up to 0.5 under the
// water surface.
FoliageSpot pebble_spot(MeshParts& pebbles, sim::Mulberry32& rng, const FoliageSource& source,
                        float x0, float z0, float cell_size) {
    const auto [x, z] = draw_position(rng, x0, z0, cell_size);
    const GroundSample g = ground_at(source, x, z);
    if (g.snow > 0.5f) return FoliageSpot::Skipped;
    // Bare rock gathers pebbles: rock 0.1 keeps 35% of the spots, and from rock 0.75 on every spot
    // passes this roll.
    if (rng.next() > g.rock + 0.25f) return FoliageSpot::Skipped;
    if (obstacle_within(source, x, z, 0.2f)) return FoliageSpot::Skipped;
    const float h = source.terrain->height_at(x, z);
    if (h < source.water_height - 0.5f) return FoliageSpot::Skipped;
    float size = 0.08f + 0.24f * rng.next();
    if (rng.next() < 0.15f) size *= 2.0f;
    const glm::vec3 color = kPebbleColors[pick(rng.next(), 3)];
    add_pebble(pebbles, rng, {x, h + 0.2f * size, z}, size, color);
    return FoliageSpot::Pebble;
}

// The seed depends only on the layer and the cell, so a cell that was despawned grows back the
// same from the same source. Casting to unsigned first makes negative indices and the products
// wrap in a defined way. The salt gives the two layers different seeds for the same key.
std::uint32_t foliage_cell_seed(const FoliageLayer& layer, CellKey key) {
    return (static_cast<std::uint32_t>(key.ix) * 0x8DA6B343u) ^
           (static_cast<std::uint32_t>(key.iz) * 0xD8163841u) ^ layer.seed_salt;
}

// Builds a cell's geometry from its arguments alone, writing only to locals. That is what lets
// fill_all and pending_cell run it on pool threads.
FoliageCellParts foliage_cell_parts(const FoliageSource& source, const FoliageLayer& layer,
                                    CellKey key) {
    FoliageCellParts parts;
    sim::Mulberry32 rng{foliage_cell_seed(layer, key)};
    const float size = layer.cell_size;
    const float x0 = static_cast<float>(key.ix) * size, z0 = static_cast<float>(key.iz) * size;
    const float area = size * size;
    if (layer.content == FoliageContent::Clumps) {
        const auto spots = static_cast<std::uint32_t>(kClumpSpotsPerArea * area);
        for (std::uint32_t i = 0; i < spots; ++i)
            clump_spot(parts.plants, rng, source, x0, z0, size);
        return parts;
    }
    const auto spots = static_cast<std::uint32_t>(kGrassSpotsPerArea * area);
    for (std::uint32_t i = 0; i < spots; ++i) grass_spot(parts.plants, rng, source, x0, z0, size);
    // Pebbles go on with the generator where the grass left it, so a change to the grass draws
    // also moves the pebbles.
    const auto pebbles = static_cast<std::uint32_t>(kPebblesPerArea * area);
    for (std::uint32_t i = 0; i < pebbles; ++i)
        pebble_spot(parts.pebbles, rng, source, x0, z0, size);
    return parts;
}

FoliageCellMeshes foliage_cell_meshes(const FoliageSource& source, const FoliageLayer& layer,
                                      CellKey key) {
    FoliageCellParts parts = foliage_cell_parts(source, layer, key);
    FoliageCellMeshes meshes;
    const auto to_mesh = [](MeshParts&& p) -> std::optional<engine::Mesh> {
        // No geometry gives no mesh, and spawn_part then spawns no child for it.
        if (p.indices.empty()) return std::nullopt;
        engine::Mesh mesh = mesh_builders::mesh_from_parts(std::move(p), glm::vec3(0.0f));
        // Only the renderer needs the vertices: held once, on the GPU, when a window exists.
        mesh.release_after_upload = true;
        return mesh;
    };
    meshes.plants = to_mesh(std::move(parts.plants));
    meshes.pebbles = to_mesh(std::move(parts.pebbles));
    return meshes;
}

namespace {

struct Candidate {
    float distance;
    CellKey key;
};

// One layer of one root during a run.
struct LayerPass {
    const FoliageLayer& layer;
    std::uint8_t index;
    // Refers to the root's own map in Foliage, so cells added or erased during the pass are still
    // known in the next frame.
    std::map<CellKey, Entity>& cells;
    // Zero or negative when the camera is high. No cells are listed then, and the despawn limit
    // shrinks with it until the last ones go.
    float effective_radius;
};

float centre_distance(CellKey key, float cell_size, glm::vec3 camera) {
    const float cx = (static_cast<float>(key.ix) + 0.5f) * cell_size;
    const float cz = (static_cast<float>(key.iz) + 0.5f) * cell_size;
    return horizontal_distance(cx, cz, camera.x, camera.z);
}

void despawn_out_of_range(engine::Commands& commands, const LayerPass& pass, glm::vec3 camera) {
    // With cells of 16 and a radius of 40, cells are made within 51.2 and stay until they are more
    // than 64 away.
    const float limit = pass.effective_radius + kDespawnMargin * pass.layer.cell_size;
    for (auto it = pass.cells.begin(); it != pass.cells.end();) {
        if (centre_distance(it->first, pass.layer.cell_size, camera) > limit) {
            // Recursive, because the meshes hang under the cell's entity as children.
            commands.entity(it->second).despawn_recursive();
            it = pass.cells.erase(it);
        } else {
            ++it;
        }
    }
}

// Cells not yet made whose centre lies inside the creation limit, nearest first; equal
// distances keep the visiting order (z outer, x inner).
std::vector<Candidate> list_candidates(const LayerPass& pass, glm::vec3 camera) {
    std::vector<Candidate> out;
    const float e = pass.effective_radius, size = pass.layer.cell_size;
    if (!(e > 0.0f)) return out;
    const float limit = e + kCreateMargin * size;
    // Searching k + 1 cells each way is enough. A centre lies at most half a cell nearer than its
    // index offset suggests, so one inside e + 0.7 cells is fewer than e / size + 1.2 cells away
    // by index. For e = 40 and size 16, k is 3 and the search goes 4 cells out.
    const auto k = static_cast<std::int64_t>(std::ceil(e / size));
    // Kept in 64 bits so that adding or subtracting k + 1 near the int32 ends cannot overflow; the
    // loops then clamp to the range a CellKey can hold.
    const std::int64_t ccx = saturate_i32(std::floor(camera.x / size));
    const std::int64_t ccz = saturate_i32(std::floor(camera.z / size));
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    for (std::int64_t cz = std::max(ccz - k - 1, lo); cz <= std::min(ccz + k + 1, hi); ++cz) {
        for (std::int64_t cx = std::max(ccx - k - 1, lo); cx <= std::min(ccx + k + 1, hi); ++cx) {
            const CellKey key{static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cz)};
            if (pass.cells.contains(key)) continue;
            const float d = centre_distance(key, size, camera);
            if (d < limit) out.push_back({d, key});
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
    return out;
}

void spawn_part(engine::Commands& commands, engine::Assets<engine::Mesh>& meshes, Entity cell,
                std::optional<engine::Mesh>& mesh,
                const engine::Handle<toon::ToonMaterial>& material) {
    if (!mesh) return;
    commands
        .spawn(engine::Mesh3d{meshes.add(std::move(*mesh))},
               engine::MeshMaterial3d<toon::ToonMaterial>{material}, engine::Transform{},
               engine::Visibility::Inherited, engine::NotShadowCaster{})
        .set_parent(cell);
}

// Store adds, spawns and the map entry of one generated cell (also when it is empty).
void integrate_cell(engine::Commands& commands, engine::Assets<engine::Mesh>& meshes, Entity root,
                    const Foliage& foliage, const LayerPass& pass, CellKey key,
                    FoliageCellMeshes& made) {
    // The transform stays the identity because the vertices are already built at their full x,
    // height and z, not relative to the cell.
    const Entity cell =
        commands.spawn(engine::Transform{}, engine::Visibility::Inherited).id();
    spawn_part(commands, meshes, cell, made.plants, foliage.plant_material);
    spawn_part(commands, meshes, cell, made.pebbles, foliage.pebble_material);
    commands.entity(cell).set_parent(root);
    // An empty cell needs its entry as well: list_candidates skips only keys in this map, and
    // without one the cell would be generated again and again.
    pass.cells.emplace(key, cell);
}

// What the steps for one root share. frame_start is the same for every root, so the time budget
// covers the whole frame and not each root.
struct RootRun {
    engine::Commands& commands;
    engine::Assets<engine::Mesh>& meshes;
    FoliageStreaming& streaming;
    Entity root;
    Foliage& foliage;
    glm::vec3 camera;
    double frame_start;
};

// The first fill: every candidate of both layers generated on the pool, integrated in order.
void fill_all(RootRun& run, std::array<LayerPass, 2>& passes,
              const std::array<std::vector<Candidate>, 2>& candidates) {
    struct Slot {
        std::uint8_t layer;
        CellKey key;
        FoliageCellMeshes made;
    };
    // The list is complete before the parallel part starts and does not grow during it, so each
    // task can write to its own slot without a lock.
    std::vector<Slot> slots;
    for (std::uint8_t l = 0; l < 2; ++l)
        for (const Candidate& c : candidates[l]) slots.push_back({l, c.key, {}});
    const FoliageSource& source = *run.foliage.source;
    run.streaming.pool().parallel_for(slots.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            slots[i].made = foliage_cell_meshes(source, passes[slots[i].layer].layer, slots[i].key);
    });
    // Runs on the calling thread after all slots are made, since the commands, the mesh store and
    // the cell map are shared.
    for (Slot& slot : slots)
        integrate_cell(run.commands, run.meshes, run.root, run.foliage, passes[slot.layer],
                       slot.key, slot.made);
}

// Returns the cell's running or finished job, starting one if there is none. A job begun from
// another source is replaced, so its outdated result never reaches the world.
FoliageStreaming::Pending& pending_cell(RootRun& run, const LayerPass& pass, CellKey key) {
    auto& pending = run.streaming.pending();
    const FoliageStreaming::PendingKey id{run.root, pass.index, key};
    auto it = pending.find(id);
    if (it != pending.end() && it->second.source == run.foliage.source) return it->second;
    FoliageStreaming::Pending p;
    p.source = run.foliage.source;
    p.result = std::make_shared<FoliageCellMeshes>();
    // The job can outlive this frame and its own pending entry. It therefore holds copies of the
    // layer and key and shared ownership of the source and result, and no reference to the pass.
    const FoliageLayer layer = pass.layer;
    p.job = run.streaming.pool().submit([source = p.source, result = p.result, layer, key] {
        *result = foliage_cell_meshes(*source, layer, key);
    });
    return pending.insert_or_assign(id, std::move(p)).first->second;
}

// Later frames: nearest first, what has finished, while the frame's budget lasts.
void stream_layer(RootRun& run, const LayerPass& pass, const std::vector<Candidate>& candidates) {
    for (const Candidate& c : candidates) {
        // Checked before each cell, so the frame can overrun by the cell in hand. Cells after the
        // break wait for a later frame, and no job is started for them yet.
        if (run.streaming.now() - run.frame_start > kFoliageBudgetSeconds) break;
        FoliageStreaming::Pending& p = pending_cell(run, pass, c.key);
        // An unfinished cell is passed over rather than waited for, so a farther one that is ready
        // can still appear.
        if (!p.job->done()) continue;
        p.job->wait();  // rethrows a failed generation
        integrate_cell(run.commands, run.meshes, run.root, run.foliage, pass, c.key, *p.result);
        // Ends the life of p, which must not be used after this.
        run.streaming.pending().erase({run.root, pass.index, c.key});
    }
}

// Results no longer wanted: the cell left the candidates, or its root is gone.
void drop_stale(FoliageStreaming& streaming, Entity root, std::uint8_t layer,
                const std::vector<Candidate>& candidates) {
    std::set<CellKey> wanted;
    for (const Candidate& c : candidates) wanted.insert(c.key);
    auto& pending = streaming.pending();
    for (auto it = pending.begin(); it != pending.end();) {
        const auto& [r, l, key] = it->first;
        // Touches only this root and layer; the other entries are judged against their own
        // candidate lists. Erasing the entry of a job still running leaves the job its own hold on
        // the result it writes.
        const bool stale = r == root && l == layer && !wanted.contains(key);
        it = stale ? pending.erase(it) : std::next(it);
    }
}

void update_root(RootRun& run) {
    const FoliageSource& source = *run.foliage.source;
    const float ground = source.terrain->height_at(run.camera.x, run.camera.z);
    // Below the ground the lift is held at 0, so the radius never grows past the layer's own. A
    // camera 30 above the ground loses 15.
    const float lift = std::max(run.camera.y - ground, 0.0f) * kLiftShrink;
    // Each pass's index must equal its place in the array: stream_layer files pending cells under
    // the index, while drop_stale looks for them by the loop counter.
    std::array<LayerPass, 2> passes{
        LayerPass{kNearFoliage, 0, run.foliage.near_cells, kNearFoliage.radius - lift},
        LayerPass{kFarFoliage, 1, run.foliage.far_cells, kFarFoliage.radius - lift}};
    std::array<std::vector<Candidate>, 2> candidates;
    for (std::uint8_t l = 0; l < 2; ++l) {
        // Despawning comes before listing, so the candidates are compared with the cells that
        // remain.
        despawn_out_of_range(run.commands, passes[l], run.camera);
        candidates[l] = list_candidates(passes[l], run.camera);
    }
    // The first run ignores the budget and waits for all cells, so the foliage is there at once
    // instead of growing in around the camera.
    if (!run.foliage.filled) {
        fill_all(run, passes, candidates);
        return;
    }
    for (std::uint8_t l = 0; l < 2; ++l) {
        stream_layer(run, passes[l], candidates[l]);
        drop_stale(run.streaming, run.root, l, candidates[l]);
    }
}

// A source whose grids do not match its terrain would be read out of bounds: such a root is
// left alone.
bool usable(const std::shared_ptr<const FoliageSource>& source) {
    if (!source || !source->terrain) return false;
    // The grids hold one value per terrain vertex, one more per side than there are cells: 256
    // cells need 257 * 257 = 66049 values.
    const std::size_t side = source->terrain->cells + 1, count = side * side;
    return source->ground_colors.size() == count && source->rock_marks.size() == count &&
           source->snow_marks.size() == count && source->tree_shade.size() == count;
}

// Takes the first camera the query yields and ignores any others.
std::optional<glm::vec3> camera_position(engine::Query<const engine::GlobalTransform>& cameras) {
    for (auto [entity, transform] : cameras) return transform.translation();
    return std::nullopt;
}

}  // namespace

// A steady clock never runs backwards, so a change of the system time cannot distort the budget.
// Only differences between two readings mean anything.
double monotonic_seconds() {
    using Clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// An empty clock falls back to monotonic_seconds and a null pool to the shared one. A pool passed
// in is kept by pointer, so it has to outlive this object.
FoliageStreaming::FoliageStreaming(FoliageClock clock, engine::TaskPool* pool)
    : clock_(clock ? std::move(clock) : FoliageClock(monotonic_seconds)),
      pool_(pool ? pool : &engine::TaskPool::shared()) {}

// Updates every root around one camera, then clears pending work of roots that are gone. Without a
// camera nothing changes, not even the pending jobs.
void update_foliage(engine::Commands& commands,
                    engine::Query<const engine::GlobalTransform>& cameras,
                    engine::Query<Foliage>& roots, engine::Assets<engine::Mesh>& meshes,
                    FoliageStreaming& streaming) {
    const std::optional<glm::vec3> camera = camera_position(cameras);
    if (!camera) return;
    const double frame_start = streaming.now();
    // Stored so that run_mountain_view can measure the trees and rocks against the same start.
    streaming.set_frame_start(frame_start);
    const bool finite =
        std::isfinite(camera->x) && std::isfinite(camera->y) && std::isfinite(camera->z);
    std::set<Entity> served;
    for (auto [root, foliage] : roots) {
        // Entered before the checks below, so a root skipped this frame keeps its pending jobs;
        // only roots missing from the query lose theirs.
        served.insert(root);
        if (!finite || !usable(foliage.source)) continue;
        RootRun run{commands, meshes, streaming, root, foliage, *camera, frame_start};
        update_root(run);
        // Set even if the fill found no candidates, for instance from a high camera. Cells that
        // come into range later are then streamed within the budget.
        foliage.filled = true;
    }
    auto& pending = streaming.pending();
    for (auto it = pending.begin(); it != pending.end();)
        it = served.contains(std::get<0>(it->first)) ? std::next(it) : pending.erase(it);
}

void run_mountain_view(engine::SystemContext& ctx, FoliageStreaming& streaming) {
    auto* meshes = ctx.get_resource_mut<engine::Assets<engine::Mesh>>();
    if (!meshes) return;
    auto cameras = ctx.query<const engine::GlobalTransform>();
    cameras.with<engine::Camera3d>();
    auto roots = ctx.query<Foliage>();
    update_foliage(ctx.commands(), cameras, roots, *meshes, streaming);
    const std::optional<glm::vec3> camera = camera_position(cameras);
    // Also guards the step below: without a camera, update_foliage returns before it sets this
    // frame's start time.
    if (!camera) return;
    // The near trees and rocks share the foliage's budget: they get what it leaves.
    auto streamed = ctx.query<StreamedMeshes>();
    const StreamingFrame frame{[&streaming] { return streaming.now(); }, streaming.frame_start(),
                               kFoliageBudgetSeconds, &streaming.pool()};
    update_streamed_meshes(ctx.commands(), *camera, streamed, *meshes, frame);
}

void MountainViewPlugin::build(engine::App& app) const {
    // The streaming state lives inside the system's closure, so pending jobs last from frame to
    // frame; that is why the lambda is mutable. Running after the transform systems lets it read
    // camera positions already updated for this frame.
    app.add_systems(engine::Stage::PostUpdate,
                    engine::system(
                        [streaming = FoliageStreaming(clock, pool)](
                            engine::SystemContext& ctx) mutable { run_mountain_view(ctx, streaming); },
                        "run_mountain_view")
                        .after<engine::TransformSystems>());
}

}  // namespace veltrock::mountain_view
