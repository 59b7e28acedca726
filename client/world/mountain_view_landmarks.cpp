// The mountain view's rocks (grouped into 80-yd cells at two levels of detail; a cell depends
// only on its props, so cells can be built in any order and on any thread), the lake, the
// campfire and summit landmarks, and the foliage root.
#include <algorithm>
#include <cmath>
#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>
#include <limits>
#include <numbers>

#include "client/world/mesh_streaming.h"
#include "client/world/mountain_view.h"
#include "client/world/mountain_view_shading.h"
#include "client/world/view.h"
#include "engine/color.h"
#include "engine/render_plugin.h"
#include "engine/transform.h"
#include "engine/visibility.h"

namespace veltrock::mountain_view {

namespace {

// Rounds down rather than toward zero, so negative coordinates get cells of their own: 79.9 gives
// 0, 80 gives 1 and -1 gives -1. Casting a float outside the int32 range is undefined, so NaN goes
// to cell 0 and values too large either way stop at the end cells. The upper test uses 2147483648
// because the largest int32 has no exact float.
std::int32_t cell_of(float v) {
    const float f = std::floor(v / kRockCell);
    if (std::isnan(f)) return 0;
    if (f <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(f);
}

// Decodes each byte to linear light, because the result is blended with the terrain palette, which
// is linear too.
glm::vec3 linear_srgb8(unsigned r, unsigned g, unsigned b) {
    return {engine::srgb_to_linear(static_cast<float>(r) / 255.0f),
            engine::srgb_to_linear(static_cast<float>(g) / 255.0f),
            engine::srgb_to_linear(static_cast<float>(b) / 255.0f)};
}

}  // namespace

// The map sorts the cells by ix, then iz, and each list keeps its prop indices ascending, so the
// same level gives the same list each time. A cell exists only once a prop falls into it, so no
// entry is empty, and a level without props gives an empty list.
std::vector<RockCell> rock_cells(const sim::Level& level) {
    std::map<CellKey, std::vector<std::size_t>> cells;
    for (std::size_t i = 0; i < level.props.size(); ++i) {
        const sim::Vec3& p = level.props[i].position;
        cells[CellKey{cell_of(p.x), cell_of(p.z)}].push_back(i);
    }
    std::vector<RockCell> out;
    out.reserve(cells.size());
    for (auto& [key, props] : cells) {
        // The centre of the cell: ix 0 gives x = 40 and ix -1 gives x = -40. The height stays 0,
        // so only x and z are shifted by the origin and the rocks keep their world heights.
        const glm::vec3 origin(kRockCell * (static_cast<float>(key.ix) + 0.5f), 0.0f,
                               kRockCell * (static_cast<float>(key.iz) + 0.5f));
        out.push_back(RockCell{key, origin, std::move(props)});
    }
    return out;
}

namespace {

// A prop's rock: where, how large, its seed and its colour (linear RGB and a snow amount).
struct RockLook {
    glm::vec3 centre;
    float size;
    std::uint32_t seed;
    glm::vec4 colour;
};

// Both levels of detail take their look from here, so a rock keeps its place, size, seed and
// colour when the near body gives way to the far one. `i` indexes the level's whole prop list, not
// the cell's.
RockLook rock_look(std::span<const sim::Prop> props, std::size_t i, const sim::Terrain& terrain,
                   const sim::Noise& terrain_noise) {
    const glm::vec3 moss = linear_srgb8(95, 138, 53);
    const glm::vec3 olive = terrain_palette()[5];
    const sim::Prop& prop = props[i];
    const glm::vec3 centre(prop.position.x, prop.position.y, prop.position.z);
    const float g = terrain.height_at(centre.x, centre.z);
    // Sampled at a hundredth of the world position, so neighbouring rocks read nearly the same
    // noise and the snow line wanders gradually.
    const float q = terrain_noise.sample(0.01f * centre.x + 9.0f, 0.01f * centre.z);
    // The step's input runs from 0 at ground height 80 to 1 at 180, turning the moss colour to
    // olive on the way up. It uses the terrain height under the rock, not the rock's own y.
    const float high = smoothstep01((g - 80.0f) / 100.0f);
    const glm::vec3 tint = moss + high * (olive - moss);
    // With q at 0 the input runs from 0 at height 200 to 1 at 240; a q of 1 lowers both ends by
    // 15, to 185 and 225.
    const float snow = smoothstep01((g + 15.0f * q - 200.0f) / 40.0f);
    // The unsigned product wraps, and as the multiplier is odd, different 32-bit indices give
    // different seeds: index 0 gives 0x5EED0000, index 1 gives 0xC0DA79B9. The seed hangs on the
    // index, so reordering the level's props reshapes its rocks.
    const std::uint32_t seed = (static_cast<std::uint32_t>(i) * 0x9E3779B9u) ^ 0x5EED0000u;
    // rock_cell_reach repeats the factor 1.04; change both together, or the box no longer fits the
    // rocks.
    return {centre, 1.04f * prop.radius, seed, glm::vec4(tint, snow)};
}

// The most a rock vertex stands out from its centre, in sizes (1.12 with 5 % of a noise within
// +-1.41, rounded up), and the shell's push beyond it.
constexpr float kRockReach = 1.12f * 1.08f;
// For a rock of size s the allowance is 0.025 * s + 0.04, so 0.09 at size 2. It must not fall
// below the distance add_rock pushes the outline out, or the reach box would cut the shell off.
constexpr float kRockShellPush = 0.025f, kRockShellPushBase = 0.04f;

// Exact sizes for `rocks` flat-shaded rocks (3 vertices a template triangle): the parts become
// meshes as they are, capacity included.
void reserve_rocks(mesh_builders::MeshParts& parts, std::size_t rocks, const RockTemplate& shape,
                   bool coloured) {
    // Flat shading shares no vertices between triangles, so there is one vertex for each template
    // index and the same count serves all the arrays.
    const std::size_t vertices = rocks * shape.indices.size();
    parts.positions.reserve(vertices);
    parts.normals.reserve(vertices);
    parts.indices.reserve(vertices);
    if (!coloured) return;
    parts.uvs.reserve(vertices);
    parts.colors.reserve(vertices);
}

}  // namespace

// One add_rock call fills both meshes, so body and outline come from the same seed and shape. The
// result rests on the arguments alone; a later call gives the same meshes as long as `props` keeps
// the level's order.
RockNearMeshes rock_cell_near_meshes(const RockCell& cell, std::span<const sim::Prop> props,
                                     const sim::Terrain& terrain, const sim::Noise& terrain_noise,
                                     const RockTemplate& near_template) {
    mesh_builders::MeshParts near, outline;
    reserve_rocks(near, cell.props.size(), near_template, true);
    reserve_rocks(outline, cell.props.size(), near_template, false);
    for (const std::size_t i : cell.props) {
        const RockLook r = rock_look(props, i, terrain, terrain_noise);
        add_rock(near, &outline, near_template.positions, near_template.indices, terrain_noise,
                 r.seed, r.centre, r.size, r.colour);
    }
    // The vertices become relative to the cell's centre, and the entity's transform adds the
    // centre back. A rock at x = 100 lies in cell 1, centred on 120, so its mesh holds it around
    // -20.
    return {mesh_builders::mesh_from_parts(std::move(near), cell.origin),
            mesh_builders::mesh_from_parts(std::move(outline), cell.origin)};
}

engine::Mesh rock_cell_far_mesh(const RockCell& cell, std::span<const sim::Prop> props,
                                const sim::Terrain& terrain, const sim::Noise& terrain_noise,
                                const RockTemplate& far_template) {
    mesh_builders::MeshParts far;
    reserve_rocks(far, cell.props.size(), far_template, true);
    for (const std::size_t i : cell.props) {
        const RockLook r = rock_look(props, i, terrain, terrain_noise);
        // The null outline leaves the far bodies without a shell, so rocks lose their outline
        // where the far mesh takes over.
        add_rock(far, nullptr, far_template.positions, far_template.indices, terrain_noise, r.seed,
                 r.centre, r.size, r.colour);
    }
    return mesh_builders::mesh_from_parts(std::move(far), cell.origin);
}

RockCellMeshes rock_cell_meshes(const RockCell& cell, const sim::Level& level,
                                const sim::Terrain& terrain, const sim::Noise& terrain_noise,
                                const RockTemplate& near_template,
                                const RockTemplate& far_template) {
    RockNearMeshes near =
        rock_cell_near_meshes(cell, level.props, terrain, terrain_noise, near_template);
    return {std::move(near.near), std::move(near.outline),
            rock_cell_far_mesh(cell, level.props, terrain, terrain_noise, far_template)};
}

// Bounds the rocks from position and radius alone, without shaping them, so it can be known before
// the near meshes exist. For radius 1 the size is 1.04 and the half-side 1.258 + 0.026 + 0.04,
// about 1.324. The box is in world positions, unlike the meshes.
engine::Aabb rock_cell_reach(const RockCell& cell, std::span<const sim::Prop> props) {
    // Starts inside out so that the first prop sets both corners. `lowest` is needed for the upper
    // corner, since a float's `min` is the smallest positive value.
    glm::vec3 lo(std::numeric_limits<float>::max()), hi(std::numeric_limits<float>::lowest());
    for (const std::size_t i : cell.props) {
        const sim::Prop& prop = props[i];
        const float size = 1.04f * prop.radius;
        const float r = kRockReach * size + kRockShellPush * size + kRockShellPushBase;
        const glm::vec3 c(prop.position.x, prop.position.y, prop.position.z);
        lo = glm::min(lo, c - glm::vec3(r));
        hi = glm::max(hi, c + glm::vec3(r));
    }
    // Without props the corners are still inside out, so a box of no size at the cell's centre
    // stands in for them.
    if (cell.props.empty()) return engine::Aabb{cell.origin, glm::vec3(0.0f)};
    return engine::Aabb::from_min_max(lo, hi);
}

}  // namespace veltrock::mountain_view

// --- Everything standing on the terrain.

namespace veltrock::mountain_view {

namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// The base comes by value, so fog can be switched off here for every material that passes through
// without touching the caller's.
engine::Handle<toon::ToonMaterial> add_toon(engine::Assets<toon::ToonMaterial>& store,
                                            engine::StandardMaterial base) {
    base.fog_enabled = false;
    return store.add(toon::ToonMaterial{std::move(base), toon::ToonExtension{}});
}
engine::StandardMaterial plain(engine::Color colour) {
    engine::StandardMaterial base;
    base.base_color = colour;
    return base;
}
// For surfaces one layer thick, such as leaf cards and the flag, which would vanish from behind if
// back faces were culled.
engine::StandardMaterial two_sided(engine::StandardMaterial base) {
    base.cull_mode = engine::CullMode::None;
    base.double_sided = true;
    return base;
}

struct TreeMaterials {
    engine::Handle<toon::ToonMaterial> bark;
    engine::Handle<toon::ToonMaterial> leaf;
};

// Called once per build; all trees and levels share these two materials. The bark texture repeats
// along the limbs.
TreeMaterials add_tree_materials(ViewTargets& out) {
    engine::Handle<engine::Image> bark = out.images.add(
        textures::mipmapped_image(textures::strand_pattern(), textures::Addressing::Repeat, 1.0f));
    TreeMaterials m;
    m.bark = mesh_builders::make_toon_material(out.toon_materials, std::move(bark), 1.0f, 1.0f);
    // Clamped, so that filtering at the card's border does not mix in the opposite edge of the
    // leaf.
    engine::Handle<engine::Image> leaf = out.images.add(
        textures::mipmapped_image(leaf_canvas(), textures::Addressing::ClampToEdge, 1.25f));
    engine::StandardMaterial base;
    base.base_color_texture = std::move(leaf);
    // Pixels with alpha under 0.5 are dropped and the rest drawn solid, so overlapping leaf cards
    // need no sorting by depth.
    base.alpha_mode = engine::AlphaMode::Mask;
    base.alpha_cutoff = 0.5f;
    m.leaf = add_toon(out.toon_materials, two_sided(std::move(base)));
    return m;
}

engine::Handle<engine::Mesh> add_resident_once(engine::Assets<engine::Mesh>& meshes,
                                               engine::Mesh mesh) {
    // Only the renderer needs the vertices: held once, on the GPU, when a window exists.
    mesh.release_after_upload = true;
    return meshes.add(std::move(mesh));
}

// The nearest tree level and the near rocks get their meshes from the streaming.
struct Streamed {
    // What the streaming needs later: `items` refer by index into the columns and cells of
    // `source`, so neither list may be reordered once items exist.
    std::shared_ptr<StreamedSource> source;
    std::vector<StreamedItem> items;
};

// A tree part: with its mesh, or (`mesh` null) waiting for the streaming; returns the entity.
template <class... Cs>
engine::Entity spawn_tree_part(ViewTargets& out, engine::Mesh* mesh, Cs&&... components) {
    // The entity gets everything except a Mesh3d, so its id can be recorded now and the mesh
    // attached later.
    if (!mesh) return out.commands.spawn(std::forward<Cs>(components)...).id();
    return out.commands
        .spawn(engine::Mesh3d{add_resident_once(out.meshes, std::move(*mesh))},
               std::forward<Cs>(components)...)
        .id();
}

// Spawns all the levels at once, each with its own visibility range, so the distance to the camera
// picks which one is drawn. Level 0 is spawned without meshes and recorded as one streamed item.
void spawn_tree(ViewTargets& out, const TreeMaterials& m, TreeMeshes tree, std::uint32_t index,
                Streamed& streamed) {
    const engine::Transform at = engine::Transform::from_translation(tree.origin);
    StreamedItem near;
    near.index = index;
    // A box of no size, because tree ranges are measured to the tree's origin; rocks use a real
    // box instead.
    near.reach = engine::Aabb{tree.origin, glm::vec3(0.0f)};
    // The distance at which level 0 has wholly faded out, so its meshes matter until the very end
    // of the fade.
    near.range = tree_level_range(0).end_margin_end;
    for (std::uint32_t l = 0; l < kTreeLevels; ++l) {
        TreeLevelMeshes& level = tree.levels[l];
        const engine::VisibilityRange range = tree_level_range(l);
        const bool streamed_level = l == 0;
        // Level 0 was skipped by build_trees and its mesh slots are empty, so a null is passed on
        // instead of an empty mesh.
        const auto mesh = [&](engine::Mesh& m) { return streamed_level ? nullptr : &m; };
        const engine::Entity bark = spawn_tree_part(
            out, mesh(level.bark), engine::MeshMaterial3d<toon::ToonMaterial>{m.bark}, at,
            engine::Visibility::Inherited, range, view::GameScene{});
        // The nearest level's outline always exists: its trunk has a shell.
        engine::Entity outline;
        // `level.outline` is empty for level 0, so that level must be tested first here and below;
        // only the other levels may dereference it.
        if (streamed_level || level.outline) {
            outline = spawn_tree_part(out, streamed_level ? nullptr : &*level.outline,
                                      engine::MeshMaterial3d<engine::StandardMaterial>{out.outline},
                                      at, engine::Visibility::Inherited, range,
                                      engine::NotShadowCaster{}, view::GameScene{});
        }
        const engine::Entity leaves = spawn_tree_part(
            out, mesh(level.leaves), engine::MeshMaterial3d<toon::ToonMaterial>{m.leaf}, at,
            engine::Visibility::Inherited, range, view::GameScene{});
        // The order is bark, outline, leaves, and whoever fills in the meshes has to follow it.
        // `kind` keeps its default for trees; only build_rocks sets it.
        if (streamed_level) near.parts = {bark, outline, leaves};
    }
    streamed.items.push_back(std::move(near));
}

void build_trees(ViewTargets& out, const sim::Level& level, const sim::Terrain& terrain,
                 engine::TaskPool& pool, Streamed& streamed) {
    const TreeMaterials materials = add_tree_materials(out);
    const sim::Noise bark(kBarkNoiseSeed);
    // Sized in advance, so each worker writes only its own slots and needs no lock.
    std::vector<TreeMeshes> trees(level.columns.size());
    // The final 1 is the first level to build: the costly nearest level is left to the streaming.
    pool.parallel_for(trees.size(), 4, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t)
            trees[t] =
                tree_meshes(level.columns[t], static_cast<std::uint32_t>(t), terrain, bark, 1);
    });
    // The stores and the command queue are touched only here, on the calling thread and in column
    // order, so the spawn order does not depend on the workers.
    for (std::size_t t = 0; t < trees.size(); ++t)
        spawn_tree(out, materials, std::move(trees[t]), static_cast<std::uint32_t>(t), streamed);
}

// Makes the far meshes at once and leaves the near ones to the streaming, spawning their entities
// without meshes. The template and cells needed for that go into the shared source first.
void build_rocks(ViewTargets& out, const engine::Handle<toon::TerrainMaterial>& material,
                 const sim::Level& level, const sim::Terrain& terrain, const sim::Noise& noise,
                 engine::TaskPool& pool, Streamed& streamed) {
    const RockTemplate far = rock_template(1);
    streamed.source->near_template = rock_template(2);
    streamed.source->cells = rock_cells(level);
    // A reference into the source, not a copy: the items below store positions in this very list.
    const std::vector<RockCell>& cells = streamed.source->cells;
    std::vector<engine::Mesh> meshes(cells.size());
    pool.parallel_for(cells.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c)
            meshes[c] = rock_cell_far_mesh(cells[c], level.props, terrain, noise, far);
    });
    // Both ranges meet at 220, so the near and far bodies take turns without a gap between them.
    const engine::VisibilityRange close = engine::VisibilityRange::abrupt(0.0f, kRockFarFrom, true);
    const engine::VisibilityRange distant =
        engine::VisibilityRange::abrupt(kRockFarFrom, 1000000.0f, true);
    for (std::size_t c = 0; c < cells.size(); ++c) {
        const engine::Transform at = engine::Transform::from_translation(cells[c].origin);
        StreamedItem near;
        near.kind = StreamedKind::NearRocks;
        near.index = static_cast<std::uint32_t>(c);
        near.reach = rock_cell_reach(cells[c], level.props);
        near.range = kRockFarFrom;
        // Slot 0 is the body and slot 1 its outline, matching RockNearMeshes; a rock cell has no
        // third part.
        near.parts[0] = out.commands
                            .spawn(engine::MeshMaterial3d<toon::TerrainMaterial>{material}, at,
                                   engine::Visibility::Inherited, close, view::GameScene{})
                            .id();
        near.parts[1] = out.commands
                            .spawn(engine::MeshMaterial3d<engine::StandardMaterial>{out.outline},
                                   at, engine::Visibility::Inherited, close,
                                   engine::NotShadowCaster{}, view::GameScene{})
                            .id();
        // The far body has its mesh already, so it is not recorded as a streamed item.
        out.commands.spawn(engine::Mesh3d{add_resident_once(out.meshes, std::move(meshes[c]))},
                           engine::MeshMaterial3d<toon::TerrainMaterial>{material}, at,
                           engine::Visibility::Inherited, distant, view::GameScene{});
        streamed.items.push_back(std::move(near));
    }
}

void spawn_plane(ViewTargets& out, const engine::Handle<toon::ToonMaterial>& material, float y) {
    out.commands.spawn(engine::Mesh3d{out.meshes.add(engine::plane_mesh(kWaterSize, kWaterSize))},
                       engine::MeshMaterial3d<toon::ToonMaterial>{material},
                       engine::Transform::from_xyz(0.0f, y, 0.0f), engine::Visibility::Inherited,
                       engine::NotShadowCaster{}, view::GameScene{});
}

// The surface is blended at alpha 228/255, about 0.89, so the bed shows faintly through it. With
// water at height 10 the bed lies at 8.48.
void build_water(ViewTargets& out, float w) {
    engine::StandardMaterial water = plain(engine::Color::srgb_u8(58, 156, 189, 228.0f / 255.0f));
    water.alpha_mode = engine::AlphaMode::Blend;
    spawn_plane(out, add_toon(out.toon_materials, std::move(water)), w);
    spawn_plane(out, add_toon(out.toon_materials, plain(engine::Color::srgb_u8(168, 148, 102))),
                w - kLakeBedDepth);
}

// The shortest turn taking +y onto the unit vector `axis` (which must not point straight down).
glm::quat rotation_from_up(glm::vec3 axis) {
    const glm::vec3 up(0.0f, 1.0f, 0.0f);
    const glm::vec3 c = glm::cross(up, axis);
    // For an angle t between the two, (1 + cos t, sin t * n) is the half-angle quaternion times 2
    // cos(t/2), so normalising is enough and no trigonometry is needed. For +x it gives (1, 0, 0,
    // -1) before normalising: a quarter turn about -z. Straight down would give all zeros.
    return glm::normalize(glm::quat(1.0f + glm::dot(up, axis), c.x, c.y, c.z));
}

// Body and shell share one transform, so the shell must itself be the larger mesh. The handles are
// reused for each copy of a shape.
struct OutlinedShape {
    engine::Handle<engine::Mesh> body;
    engine::Handle<engine::Mesh> shell;
};

// Takes half lengths, whereas the mesh wants the full height: a log's 0.65 becomes 1.3.
OutlinedShape cylinder_pair(engine::Assets<engine::Mesh>& meshes, float radius, float half,
                            float shell_radius, float shell_half) {
    return {meshes.add(engine::cylinder_mesh(radius, 2.0f * half, 32, 1)),
            meshes.add(engine::cylinder_mesh(shell_radius, 2.0f * shell_half, 32, 1))};
}
OutlinedShape stone_pair(engine::Assets<engine::Mesh>& meshes, float radius, float shell_radius) {
    return {meshes.add(engine::icosphere_mesh(radius, 5)),
            meshes.add(engine::icosphere_mesh(shell_radius, 5))};
}

void spawn_outlined(ViewTargets& out, const OutlinedShape& shape,
                    const engine::Handle<toon::ToonMaterial>& material,
                    const engine::Transform& at) {
    spawn_outlined_mesh(out.outline, out.commands, shape.body, shape.shell, material, at);
}

void build_campfire(ViewTargets& out, const engine::Handle<toon::ToonMaterial>& log_material,
                    const sim::Vec3& marker) {
    const glm::vec3 m(marker.x, marker.y, marker.z);
    const OutlinedShape log = cylinder_pair(out.meshes, 0.09f, 0.65f, 0.13f, 0.68f);
    for (int k = 0; k < 4; ++k) {
        const float a = kTwoPi * static_cast<float>(k) / 4.0f + 0.4f;
        // Each log stands 0.35 out from the fire and leans back over it by about 31 degrees. Its
        // top ends 0.957 up and just 0.016 from the middle, so the four meet; its foot is 0.684
        // out and 0.157 below the marker. The y part is positive, as rotation_from_up requires.
        const glm::vec3 axis =
            glm::normalize(glm::vec3(-0.6f * std::cos(a), 1.0f, -0.6f * std::sin(a)));
        engine::Transform at = engine::Transform::from_translation(
            m + glm::vec3(0.35f * std::cos(a), 0.4f, 0.35f * std::sin(a)));
        at.rotation = rotation_from_up(axis);
        spawn_outlined(out, log, log_material, at);
    }
    const OutlinedShape bench = cylinder_pair(out.meshes, 0.25f, 1.1f, 0.3f, 1.13f);
    // Each row is x offset, z offset and yaw in radians.
    constexpr float kBenches[2][3] = {{-2.6f, 0.4f, 0.2f}, {1.9f, -2.0f, 1.2f}};
    for (const auto& [dx, dz, yaw] : kBenches) {
        engine::Transform at = engine::Transform::from_translation(m + glm::vec3(dx, 0.22f, dz));
        // The right-hand turn applies first: it lays the upright cylinder along x, and the yaw
        // then swings it round. Swapped, the yaw would only spin the cylinder about its own length
        // and both benches would lie parallel.
        at.rotation = glm::angleAxis(yaw, glm::vec3(0.0f, 1.0f, 0.0f)) *
                      glm::angleAxis(0.25f * kTwoPi, glm::vec3(0.0f, 0.0f, 1.0f));
        spawn_outlined(out, bench, log_material, at);
    }
    const engine::Handle<toon::ToonMaterial> stone_material =
        add_toon(out.toon_materials, plain(engine::Color::srgb_u8(141, 133, 122)));
    const OutlinedShape stone = stone_pair(out.meshes, 0.2f, 0.25f);
    for (int k = 0; k < 9; ++k) {
        // Nine stones 40 degrees apart. Flattened to 0.7, a stone of radius 0.2 is 0.14 high
        // either way and reaches from 0.09 below the marker to 0.19 above it.
        const float a = kTwoPi * static_cast<float>(k) / 9.0f;
        const engine::Transform at =
            engine::Transform::from_translation(
                m + glm::vec3(0.85f * std::cos(a), 0.05f, 0.85f * std::sin(a)))
                .with_scale({1.0f, 0.7f, 1.0f});
        spawn_outlined(out, stone, stone_material, at);
    }
    mesh_builders::ConePropContext cone{out.meshes, out.commands, out.toon_materials, m};
    mesh_builders::spawn_cone_prop(cone, 0.38f, 0.9f, engine::Color::srgb_u8(255, 122, 34), 0.45f);
}

void spawn_flag(ViewTargets& out, glm::vec3 s) {
    engine::StandardMaterial base = two_sided(engine::StandardMaterial{});
    const engine::Handle<toon::ToonMaterial> material =
        add_toon(out.toon_materials, std::move(base));
    mesh_builders::MeshParts flag;
    // World positions, hence the zero origin and identity transform below. The inner edge sits at
    // x = 0.05, inside the pole's radius of 0.06, so no gap shows.
    flag.positions = {s + glm::vec3(0.05f, 4.4f, 0.0f), s + glm::vec3(0.05f, 3.2f, 0.0f),
                      s + glm::vec3(1.9f, 3.85f, 0.15f)};
    flag.normals.assign(3, glm::vec3(0.0f, 0.0f, 1.0f));
    const engine::Color red = engine::Color::srgb_u8(217, 72, 59);
    flag.colors.assign(3, glm::vec4(red.r, red.g, red.b, 1.0f));
    flag.indices = {0, 1, 2};
    out.commands.spawn(engine::Mesh3d{out.meshes.add(
                           mesh_builders::mesh_from_parts(std::move(flag), glm::vec3(0.0f)))},
                       engine::MeshMaterial3d<toon::ToonMaterial>{material}, engine::Transform{},
                       engine::Visibility::Inherited, view::GameScene{});
}

void build_summit(ViewTargets& out, const engine::Handle<toon::ToonMaterial>& log_material,
                  const sim::Vec3& summit) {
    const glm::vec3 s(summit.x, summit.y, summit.z);
    // The pole runs from 2.2 - 2.25 = -0.05 to 4.45: its foot is sunk into the ground and its top
    // ends just above the flag's 4.4.
    spawn_outlined(out, cylinder_pair(out.meshes, 0.06f, 2.25f, 0.1f, 2.28f), log_material,
                   engine::Transform::from_translation(s + glm::vec3(0.0f, 2.2f, 0.0f)));
    spawn_flag(out, s);
    const engine::Handle<toon::ToonMaterial> stone_material =
        add_toon(out.toon_materials, plain(engine::Color::srgb_u8(154, 146, 134)));
    const OutlinedShape stone = stone_pair(out.meshes, 0.35f, 0.4f);
    // Four stones around and one on top. Flattened, each is 0.245 high either way, so the lower
    // ones reach 0.395 and the top one starts at 0.305, sinking in between them.
    constexpr glm::vec3 kCairn[5] = {{-0.35f, 0.15f, 0.0f},
                                     {0.35f, 0.15f, 0.1f},
                                     {0.0f, 0.15f, -0.35f},
                                     {0.0f, 0.15f, 0.35f},
                                     {0.0f, 0.55f, 0.0f}};
    for (int j = 0; j < 5; ++j) {
        // Stone j is turned by j radians about the vertical, which leaves the flattening upright.
        const engine::Transform at{
            s + kCairn[j], glm::angleAxis(static_cast<float>(j), glm::vec3(0.0f, 1.0f, 0.0f)),
            glm::vec3(1.0f, 0.7f, 1.0f)};
        spawn_outlined(out, stone, stone_material, at);
    }
}

// Columns count wider than their radius (2 becomes 3) and rocks slightly narrower. These are the
// 16-yd foliage cells, not the 80-yd rock cells, though both use CellKey. Within a cell, columns
// come before props.
ObstacleGrid obstacle_grid(const sim::Level& level) {
    ObstacleGrid grid;
    for (const sim::LedgeColumn& c : level.columns)
        add_to_cell_grid(grid, c.center_x, c.center_z, 1.5f * c.radius);
    for (const sim::Prop& p : level.props)
        add_to_cell_grid(grid, p.position.x, p.position.z, 0.95f * p.radius);
    return grid;
}

void build_foliage_root(ViewTargets& out, const sim::Level& level,
                        const std::shared_ptr<const sim::Terrain>& terrain, GroundGrids grids,
                        std::vector<float> shade) {
    Foliage foliage;
    foliage.plant_material = add_toon(out.toon_materials, two_sided(engine::StandardMaterial{}));
    foliage.pebble_material = add_toon(out.toon_materials, engine::StandardMaterial{});
    // Filled while still mutable; once moved into `foliage.source` it is seen as const, and the
    // local pointer is null, so any further field must be set before that.
    auto source = std::make_shared<FoliageSource>();
    source->ground_colors = std::move(grids.ground_colors);
    source->rock_marks = std::move(grids.rock_marks);
    source->snow_marks = std::move(grids.snow_marks);
    source->tree_shade = std::move(shade);
    source->terrain = terrain;
    source->obstacles = obstacle_grid(level);
    // Without a marker the coordinates stay 0, which is also a real place, so readers must check
    // `has_marker` first.
    if (level.marker) {
        source->has_marker = 1;
        source->marker_x = level.marker->x;
        source->marker_z = level.marker->z;
    }
    // Without water the height stays at minus infinity, so a test for being under water fails at
    // any finite height.
    if (level.water_height) source->water_height = *level.water_height;
    foliage.source = std::move(source);
    out.commands.spawn(std::move(foliage), engine::Transform{}, engine::Visibility::Inherited,
                       view::GameScene{});
}

}  // namespace

void build_standing_features(ViewTargets& out,
                             const engine::Handle<toon::TerrainMaterial>& terrain_material,
                             const sim::Level& level,
                             const std::shared_ptr<const sim::Terrain>& terrain,
                             const sim::Noise& terrain_noise, GroundGrids grids,
                             std::vector<float> shade, engine::TaskPool& pool) {
    // Created before the trees and rocks, as build_rocks writes through this pointer. `terrain`
    // must not be null, since it is dereferenced below.
    Streamed streamed{std::make_shared<StreamedSource>(), {}};
    // Columns and props keep the level's order, because tree items and rock cells refer to them by
    // index.
    streamed.source->columns = level.columns;
    streamed.source->props = level.props;
    streamed.source->terrain = terrain;
    build_trees(out, level, *terrain, pool, streamed);
    build_rocks(out, terrain_material, level, *terrain, terrain_noise, pool, streamed);
    // Must follow both builds: it moves the source and the collected items away, leaving
    // `streamed` empty.
    out.commands.spawn(
        StreamedMeshes{std::move(streamed.source), std::move(streamed.items), {}, {}},
        engine::Transform{}, engine::Visibility::Inherited, view::GameScene{});
    if (level.water_height) build_water(out, *level.water_height);
    // Shared by the campfire's logs and benches and the summit pole.
    const engine::Handle<toon::ToonMaterial> log_material =
        add_toon(out.toon_materials, plain(engine::Color::srgb_u8(107, 74, 46)));
    if (level.marker) build_campfire(out, log_material, *level.marker);
    if (level.summit) build_summit(out, log_material, *level.summit);
    // Last, because it consumes the grids and the shade.
    build_foliage_root(out, level, terrain, std::move(grids), std::move(shade));
}

}  // namespace veltrock::mountain_view
