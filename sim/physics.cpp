// Building the physics world from a level, the box grids, and the ray and box queries.
#include "sim/physics.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>

#include "sim/numeric.h"
#include "sim/pmath.h"
#include "sim/terrain.h"

namespace veltrock::sim {

// Turns a level into static colliders in the engine and keeps plain lists of boxes and rope
// capsules beside them, for queries that need no engine. One builder walks the level in a fixed
// order; uniform x-z grids are laid over the finished lists and hold indices into them, so a list
// must not change once its grid is built. Point and neighbour queries read the grids. Ray queries
// ask the engine without the terrain's collider and then let the terrain's own raycast look for a
// nearer hit. Heightfield data is shared between worlds through a mutex-guarded cache.
Aabb Aabb::of_segment(Vec3 a, Vec3 b, float g) {
    return {fmin(a.x, b.x) - g, fmin(a.y, b.y) - g, fmin(a.z, b.z) - g,
            fmax(a.x, b.x) + g, fmax(a.y, b.y) + g, fmax(a.z, b.z) + g};
}

bool NotInOwnedList::operator()(ColliderHandle h) const {
    return std::find(list.begin(), list.end(), h) == list.end();
}

// ---- Grid ----

namespace {

// The index counts from the grid's origin and is not limited: with origin -20, v = -3 gives 17 / 8
// = 2.125, cell 2, and v = -21 gives -1. Callers bring it into the grid.
std::int64_t cell_floor(float v, float origin) {
    return floor_to_i64((v - origin) / BoxGrid::kCell);
}

std::int64_t clamp_cell(std::int64_t c, std::uint64_t n) {
    const auto hi = static_cast<std::int64_t>(n) - 1;
    return std::max<std::int64_t>(0, std::min(c, hi));
}

}  // namespace

// One pass finds the bounds in x and z, a second appends each box's index to every cell its
// rectangle touches. A box across a border is listed in several cells, so readers must cope with
// repeats; visiting the boxes in list order keeps each cell ascending.
BoxGrid build_box_grid(const std::vector<Aabb>& boxes) {
    BoxGrid g;
    // nx and nz stay 0, the mark by which the queries know that there is no cell to read.
    if (boxes.empty()) return g;
    bool any = false;
    float ox = 0.0f, oz = 0.0f, X = 0.0f, Z = 0.0f;
    // NaN-aware min and max skip values that are not numbers.
    for (const Aabb& b : boxes) {
        if (!any) {
            ox = b.min_x;
            oz = b.min_z;
            X = b.max_x;
            Z = b.max_z;
            any = true;
            continue;
        }
        ox = fmin(ox, b.min_x);
        oz = fmin(oz, b.min_z);
        X = fmax(X, b.max_x);
        Z = fmax(Z, b.max_z);
    }
    g.origin_x = ox;
    g.origin_z = oz;
    // One more than the whole cells in the span, so that the far edge has a cell too: a span of 20
    // gives floor(2.5) + 1 = 3 cells, a span of 16 also 3.
    g.nx = sat_cast<std::uint64_t>(pm::floor((X - ox) / BoxGrid::kCell)) + 1;
    g.nz = sat_cast<std::uint64_t>(pm::floor((Z - oz) / BoxGrid::kCell)) + 1;
    g.cells.resize(g.nx * g.nz);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const Aabb& b = boxes[i];
        const std::int64_t x0 = std::max<std::int64_t>(0, cell_floor(b.min_x, ox));
        const std::int64_t x1 =
            std::min<std::int64_t>(static_cast<std::int64_t>(g.nx) - 1, cell_floor(b.max_x, ox));
        const std::int64_t z0 = std::max<std::int64_t>(0, cell_floor(b.min_z, oz));
        const std::int64_t z1 =
            std::min<std::int64_t>(static_cast<std::int64_t>(g.nz) - 1, cell_floor(b.max_z, oz));
        for (std::int64_t iz = z0; iz <= z1; ++iz) {
            for (std::int64_t ix = x0; ix <= x1; ++ix) {
                g.cells[static_cast<std::size_t>(iz) * g.nx + static_cast<std::size_t>(ix)]
                    .push_back(static_cast<std::uint32_t>(i));
            }
        }
    }
    return g;
}

// ---- Building ----

namespace {

// The heightfield of a terrain, made once per terrain: every world built from the same terrain
// shares it and its internal-edge tables, which take seconds to compute for the mountain.
std::shared_ptr<const HeightfieldData> heightfield_of(
    const std::shared_ptr<const Terrain>& terrain) {
    // The terrain is held weakly, so the cache does not keep it alive; the field is held strongly
    // and stays until a later call finds its terrain expired.
    struct Entry {
        std::weak_ptr<const Terrain> terrain;
        std::shared_ptr<const HeightfieldData> field;
    };
    static std::mutex mutex;
    static std::map<const Terrain*, Entry> cache;
    // Dropped after the lock: a field going may wait for its edge tables' thread.
    std::vector<std::shared_ptr<const HeightfieldData>> gone;
    // Declared after `gone`, so it is destroyed first and the mutex is free again when the old
    // fields go.
    const std::lock_guard<std::mutex> lock(mutex);
    for (auto it = cache.begin(); it != cache.end();) {
        if (!it->second.terrain.expired()) {
            ++it;
            continue;
        }
        gone.push_back(std::move(it->second.field));
        it = cache.erase(it);
    }
    const auto found = cache.find(terrain.get());
    // An address can be used again once its terrain is freed, so the key alone does not prove a
    // match; comparing the locked pointer does.
    if (found != cache.end() && found->second.terrain.lock() == terrain) return found->second.field;
    const Terrain& t = *terrain;
    auto hf = std::make_shared<HeightfieldData>();
    hf->rows = t.cells + 1;
    hf->cols = t.cells + 1;
    hf->heights = t.heights;  // row k, column j is vertex (x index j, z index k)
    // The scale is the size of the whole field, not of a cell: 4 cells of 2.5 give 10, which
    // make_bt_heightfield divides by cols - 1 = 4 to get 2.5 back.
    const float span = static_cast<float>(t.cells) * t.cell_size;
    hf->scale = {span, 1.0f, span};
    cache[terrain.get()] = {terrain, hf};
    return hf;
}

}  // namespace

void prepare_terrain_physics(const std::shared_ptr<const Terrain>& terrain) {
    try {
        heightfield_of(terrain)->start_internal_edges();
    } catch (const std::system_error&) {
        // No thread to spare: the first world on the terrain builds the tables instead.
    }
}

namespace {

// Adds the level's static pieces to the side it refers to. Handles and list indices follow the
// order of insertion, so the order of these calls, and of the steps inside them, is part of the
// result.
struct Builder {
    PhysicsSide& side;

    ColliderHandle add(Shape shape, Vec3 at, Quat q, float friction, ColliderOwner owner) {
        ColliderDesc d;
        d.shape = std::move(shape);
        d.translation = at;
        d.rotation = q;
        d.friction = friction;
        d.density = 1.0f;
        d.restitution = 0.0f;
        const ColliderHandle h = side.physics.insert_collider(d);
        side.collider_owners.emplace(h, owner);
        return h;
    }

    // Nothing goes into the engine here. The box is grown by the reach, not the radius, so that a
    // search by cell also finds a capsule that is near but not touched: radius 0.5 gives 0.56.
    void rope_capsule(Vec3 a, Vec3 b, float radius, float top_y) {
        const float reach = 1.12f * radius;
        side.rope_capsules.push_back({Aabb::of_segment(a, b, reach), a, b, reach, top_y, radius});
    }

    void ground(const Level& level) {
        if (!level.terrain) {
            // The slab is 2 thick with its centre 1 below zero, so its top lies at y = 0, the
            // height that point_in_static_box takes for flat ground.
            add(Shape::cuboid({500.0f, 1.0f, 500.0f}), {0.0f, -1.0f, 0.0f}, {}, 1.0f,
                ColliderOwner::ground());
            return;
        }
        const Terrain& t = *level.terrain;
        const float H = t.half_extent;
        const std::shared_ptr<const HeightfieldData> hf = heightfield_of(level.terrain);
        ColliderDesc d;
        d.shape = Shape::heightfield_of(hf);
        d.friction = 1.0f;
        d.smooth_internal_edges = true;
        const ColliderHandle h = side.physics.insert_collider(d);
        side.collider_owners.emplace(h, ColliderOwner::ground());
        // Ray queries filter out this handle and also report it for a terrain hit, so it must be
        // set whenever `terrain` is.
        side.terrain_collider = h;
        const ColliderOwner piece = ColliderOwner::static_piece();
        // Four walls, 2 thick and 800 high, centred on the border lines, so their inner faces
        // stand 1 inside the field. They are not entered in static_boxes, so the box queries do
        // not see them.
        add(Shape::cuboid({1.0f, 400.0f, H}), {H, 0.0f, 0.0f}, {}, 0.5f, piece);
        add(Shape::cuboid({1.0f, 400.0f, H}), {-H, 0.0f, 0.0f}, {}, 0.5f, piece);
        add(Shape::cuboid({H, 400.0f, 1.0f}), {0.0f, 0.0f, H}, {}, 0.5f, piece);
        add(Shape::cuboid({H, 400.0f, 1.0f}), {0.0f, 0.0f, -H}, {}, 0.5f, piece);
    }

    void boxes(const Level& level) {
        for (const LevelBox& b : level.boxes) {
            const float h = b.size / 2.0f;
            // The collider goes below the ground while its top stays at the size: for size 2, half
            // height 1.5 about y = 0.5 spans -1 to 2. The box kept for queries starts at 0.
            add(Shape::cuboid({h, h + 0.5f, h}), {b.x, h - 0.5f, b.z}, {}, 0.9f,
                ColliderOwner::box(b.size));
            side.static_boxes.push_back({b.x - h, 0.0f, b.z - h, b.x + h, b.size, b.z + h});
        }
    }

    void trunk(const LedgeColumn& c, std::uint64_t i) {
        const ColliderOwner owner = ColliderOwner::column(OwnerKind::ColumnBody, i);
        const float b = c.base_y, r = c.radius;
        if (c.paths.empty()) {
            // One cylinder from 1 below the foot to 1 above top_y: with b = 0 and top_y = 8, hh is
            // 5 and the centre 4, so it spans -1 to 9.
            const float hh = (c.top_y - b + 2.0f) / 2.0f;
            add(Shape::cylinder(hh, r), {c.center_x, (c.top_y + 1.0f) - hh, c.center_z}, {}, 0.9f,
                owner);
            return;
        }
        // Segments of 1 near the foot (where the trunk flares), 4 above, tapering to the top.
        const float U = c.top_y + 1.0f;
        float m = b - 1.0f;
        while (m < U - 0.01f) {
            const float len = m < b + 3.5f * r ? 1.0f : 4.0f;
            const float d = fmin(m + len, U);
            const float w = (m + d) / 2.0f;
            // The radius is taken at the piece's middle height w. F runs from 0 at the foot to 1
            // at the top and leads the radius towards top_taper: with a taper of 0.5, F = 0.5
            // gives 0.75 r. The flare multiplies this by 1.5 up to 0.6 above the foot and then
            // decays towards 1.
            const float F = clampf((w - b) / (U - b), 0.0f, 1.0f);
            const float flare = 1.0f + 0.5f * pm::exp(-fmax(w - b - 0.6f, 0.0f) / (1.3f * r));
            const float W = ((1.0f - F * (1.0f - c.top_taper)) * r) * flare;
            add(Shape::cylinder((d - m) / 2.0f, W), {c.center_x, w, c.center_z}, {}, 0.9f, owner);
            m = d;
        }
    }

    void paths(const LedgeColumn& c, std::uint64_t i) {
        const ColliderOwner owner = ColliderOwner::column(OwnerKind::ColumnLedge, i);
        for (const ColumnPath& path : c.paths) {
            // Written as a negated test so that a first radius that is not a number skips the root
            // as well.
            if (path.kind == PathKind::Root && !(path.radii.at(0) > 0.3f)) continue;
            for (std::size_t j = 0; j + 1 < path.points.size(); ++j) {
                const float r0 = path.radii.at(j), r1 = path.radii.at(j + 1);
                // A capsule has one radius, so the thinner end counts: 0.5 and 0.3 give 0.3. A
                // second radius that is not a number falls back to r0.
                const float radius = (r1 != r1) ? r0 : (r1 < r0 ? r1 : r0);
                // Ends the path here: later segments get no collider even if they grow thicker
                // again.
                if (radius < 0.22f) break;
                const Vec3 a = path.points[j], b = path.points[j + 1];
                add(Shape::capsule(a, b, radius), {}, {}, 0.9f, owner);
                rope_capsule(a, b, radius, fmax(a.y, b.y) + radius);
                side.static_boxes.push_back(Aabb::of_segment(a, b, radius));
            }
        }
    }

    void ledges(const LedgeColumn& c, std::uint64_t i) {
        const ColliderOwner owner = ColliderOwner::column(OwnerKind::ColumnLedge, i);
        for (const LedgeBox& lb : column_ledge_boxes(c)) {
            const float hl = lb.half_length, w = lb.width;
            add(Shape::cuboid({hl, w, w}), lb.center, lb.rotation, 0.9f, owner);
            rope_capsule(lb.inner, lb.outer, w, lb.height + w);
            // Half extents of the turned box along the world axes: for dir (0.6, 0, 0.8), hl = 2
            // and w = 0.5, x is 0.8 * 0.5 + 0.6 * 2 = 1.6 and z is 0.6 * 0.5 + 0.8 * 2 = 1.9.
            const float ca = pm::abs(lb.dir.x), sa = pm::abs(lb.dir.z);
            side.static_boxes.push_back(
                Aabb::around(lb.center, {sa * w + ca * hl, w, ca * w + sa * hl}));
        }
    }

    void crown(const LedgeColumn& c, std::uint64_t i) {
        const ColliderOwner owner = ColliderOwner::column(OwnerKind::ColumnTop, i);
        for (const CrownSphere& s : column_top_boxes(c)) {
            add(Shape::ball(s.radius), s.center, {}, 0.5f, owner);
            side.static_boxes.push_back(Aabb::around(s.center, {s.radius, s.radius, s.radius}));
        }
    }

    void columns(const Level& level) {
        for (std::uint64_t i = 0; i < level.columns.size(); ++i) {
            const LedgeColumn& c = level.columns[i];
            trunk(c, i);
            paths(c, i);
            const float r = 1.5f * c.radius;
            side.static_boxes.push_back({c.center_x - r, c.base_y, c.center_z - r, c.center_x + r,
                                         c.top_y + 1.0f, c.center_z + r});
            ledges(c, i);
            if (c.ledges.empty() && c.paths.empty()) crown(c, i);
        }
    }

    void props(const Level& level) {
        for (const Prop& p : level.props) {
            add(Shape::ball(p.radius), p.position, {}, 0.9f, ColliderOwner::static_piece());
            side.static_boxes.push_back(Aabb::around(p.position, {p.radius, p.radius, p.radius}));
        }
    }

    void bars(const Level& level) {
        // A y-axis cylinder turned a quarter about z lies along x.
        const Quat along_x = Quat::from_axis_angle({0.0f, 0.0f, 1.0f}, pm::kPi * 0.5f);
        for (const Bar& b : level.bars) {
            add(Shape::cylinder(0.2f, 0.05f), b.point, along_x, 0.5f,
                ColliderOwner::static_piece());
            side.static_boxes.push_back(Aabb::around(b.point, {0.2f, 0.2f, 0.2f}));
        }
    }

    void steps(const Level& level, std::vector<LevelStep>& thin) {
        for (const LevelStep& s : level.steps) {
            const Vec3 c = s.center, h = s.half_extents;
            // A step standing on the ground reaches 0.5 below it.
            if (pm::abs(c.y - h.y) < 0.01f) {
                add(Shape::cuboid({h.x, h.y + 0.5f, h.z}), {c.x, c.y - 0.5f, c.z}, {}, 0.9f,
                    ColliderOwner::static_piece());
            } else {
                add(Shape::cuboid(h), c, {}, 0.9f, ColliderOwner::static_piece());
            }
            side.static_boxes.push_back(Aabb::around(c, h));
            // Each test adds 0 or 1, so two or more mean a slim cross-section: half extents (0.2,
            // 3, 0.2) count 2 and are thin, a slab (3, 0.2, 3) counts 1 and is not.
            const int small = (h.x <= 0.5f) + (h.y <= 0.5f) + (h.z <= 0.5f);
            if (small >= 2) thin.push_back(s);
        }
    }

    // A thin step (posts, beams, narrow stairs) is a capsule along its longest axis.
    void thin_step_capsule(const LevelStep& s) {
        const Vec3 c = s.center, h = s.half_extents;
        Vec3 axis;
        float radius;
        // On a tie x goes before y and y before z. The radius is the larger of the other two half
        // extents, and the round ends go past the step: (3, 0.2, 0.4) gives radius 0.4 and a
        // capsule reaching 3.4 from the centre.
        if (h.x >= h.y && h.x >= h.z) {
            axis = {h.x, 0.0f, 0.0f};
            radius = fmax(h.y, h.z);
        } else if (h.y >= h.z) {
            axis = {0.0f, h.y, 0.0f};
            radius = fmax(h.x, h.z);
        } else {
            axis = {0.0f, 0.0f, h.z};
            radius = fmax(h.x, h.y);
        }
        rope_capsule(c - axis, c + axis, radius, c.y + h.y);
    }
};

// Room for the static colliders the builder makes for the level, meant to be more than it
// makes (a trunk gets one piece per unit of height and 8 besides); a short estimate only costs
// the regrowth it was to save.
std::size_t static_piece_estimate(const Level& level) {
    std::size_t n = 5 + level.boxes.size() + level.props.size() + level.bars.size() +
                    level.steps.size();
    for (const LedgeColumn& c : level.columns) {
        const float height = fmax(c.top_y - c.base_y, 0.0f);
        n += 8 + c.ledges.size() + sat_cast<std::size_t>(height);
        for (const ColumnPath& p : c.paths) n += p.points.size();
    }
    return n;
}

// The ground around each column from which Avatar::find_trunk can pick it: its gap, the
// distance less the trunk radius (at most 1.5 x radius x max(1, taper) with the flare) and
// the capsule radius, must be below 1.4. One more unit of slack covers rounding.
std::vector<Aabb> column_reach_boxes(const std::vector<LedgeColumn>& columns) {
    std::vector<Aabb> boxes;
    boxes.reserve(columns.size());
    for (const LedgeColumn& c : columns) {
        const float widest = pm::abs(c.radius) * fmax(1.0f, pm::abs(c.top_taper)) * 1.5f;
        const float reach = (1.9f + widest) + 1.0f;
        boxes.push_back({c.center_x - reach, 0.0f, c.center_z - reach, c.center_x + reach, 0.0f,
                         c.center_z + reach});
    }
    return boxes;
}

}  // namespace

// The order matters: the lists are complete before the grids index them, and the static tree is
// settled after the last static piece and before any body goes in, which settle_static_tree
// checks. The final wait means that no thread is still filling edge tables for the world returned.
PhysicsSide build_physics_world(const Level& level) {
    PhysicsSide side;
    side.terrain = level.terrain;
    side.columns = level.columns;
    side.max_throw_speed = level.max_throw_speed;
    side.rope_length = level.rope_length;
    const std::size_t pieces = static_piece_estimate(level);
    side.physics.reserve_colliders(pieces);
    side.collider_owners.reserve(pieces);
    side.static_boxes.reserve(pieces);
    Builder b{side};
    b.ground(level);
    b.boxes(level);
    b.columns(level);
    b.props(level);
    b.bars(level);
    std::vector<LevelStep> thin;
    b.steps(level, thin);
    for (const LevelStep& s : thin) b.thin_step_capsule(s);
    side.box_grid = build_box_grid(side.static_boxes);
    std::vector<Aabb> bounds;
    bounds.reserve(side.rope_capsules.size());
    for (const RopeCapsule& c : side.rope_capsules) bounds.push_back(c.bounds);
    side.capsule_grid = build_box_grid(bounds);
    side.column_grid = build_box_grid(column_reach_boxes(side.columns));
    side.physics.settle_static_tree();
    side.physics.finish_background_work();
    return side;
}

// ---- Box and capsule queries ----

bool PhysicsSide::point_in_static_box(Vec3 p, float m) const {
    if (!terrain && p.y < m) return true;
    const BoxGrid& g = box_grid;
    if (g.nx == 0 || g.nz == 0) return false;
    const float x_end = g.origin_x + static_cast<float>(g.nx) * BoxGrid::kCell;
    const float z_end = g.origin_z + static_cast<float>(g.nz) * BoxGrid::kCell;
    // Without this, clamp_cell would pull a far point into an edge cell and the boxes there would
    // be tested for nothing.
    if (p.x + m < g.origin_x || p.x - m > x_end || p.z + m < g.origin_z || p.z - m > z_end) {
        return false;
    }
    const std::int64_t x0 = clamp_cell(cell_floor(p.x - m, g.origin_x), g.nx);
    const std::int64_t x1 = clamp_cell(cell_floor(p.x + m, g.origin_x), g.nx);
    const std::int64_t z0 = clamp_cell(cell_floor(p.z - m, g.origin_z), g.nz);
    const std::int64_t z1 = clamp_cell(cell_floor(p.z + m, g.origin_z), g.nz);
    for (std::int64_t iz = z0; iz <= z1; ++iz) {
        for (std::int64_t ix = x0; ix <= x1; ++ix) {
            for (std::uint32_t i :
                 g.cells[static_cast<std::size_t>(iz) * g.nx + static_cast<std::size_t>(ix)]) {
                const Aabb& b = static_boxes[i];
                // The cells only narrow the choice; this test decides. With m = 0.5 and max_x = 2,
                // p.x = 2.4 is inside and 2.5 is not.
                if (b.min_x - m < p.x && p.x < b.max_x + m && b.min_y - m < p.y &&
                    p.y < b.max_y + m && b.min_z - m < p.z && p.z < b.max_z + m) {
                    return true;
                }
            }
        }
    }
    return false;
}

namespace {

// Indices in the grid cells under the x-z rectangle, ascending.
void grid_near(const BoxGrid& g, Vec3 min, Vec3 max, std::vector<std::uint32_t>& out) {
    out.clear();
    if (g.nx == 0 || g.nz == 0) return;
    if (max.x < g.origin_x || max.z < g.origin_z ||
        min.x > g.origin_x + BoxGrid::kCell * static_cast<float>(g.nx) ||
        min.z > g.origin_z + BoxGrid::kCell * static_cast<float>(g.nz)) {
        return;
    }
    const std::int64_t x0 = std::max<std::int64_t>(0, cell_floor(min.x, g.origin_x));
    const std::int64_t x1 =
        std::min<std::int64_t>(static_cast<std::int64_t>(g.nx) - 1, cell_floor(max.x, g.origin_x));
    const std::int64_t z0 = std::max<std::int64_t>(0, cell_floor(min.z, g.origin_z));
    const std::int64_t z1 =
        std::min<std::int64_t>(static_cast<std::int64_t>(g.nz) - 1, cell_floor(max.z, g.origin_z));
    for (std::int64_t iz = z0; iz <= z1; ++iz) {
        for (std::int64_t ix = x0; ix <= x1; ++ix) {
            const auto& cell =
                g.cells[static_cast<std::size_t>(iz) * g.nx + static_cast<std::size_t>(ix)];
            out.insert(out.end(), cell.begin(), cell.end());
        }
    }
    // A box that lies in several cells comes up once for each. Cells {0, 2} and {1, 2} join as 0,
    // 2, 1, 2 and end as 0, 1, 2, which also gives the ascending order callers are promised.
    if (out.size() >= 2) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
}

}  // namespace

void PhysicsSide::capsules_near(Vec3 min, Vec3 max, std::vector<std::uint32_t>& out) const {
    grid_near(capsule_grid, min, max, out);
}

void PhysicsSide::columns_near(Vec3 p, std::vector<std::uint32_t>& out) const {
    grid_near(column_grid, p, p, out);
}

// ---- Rays ----

RayHit PhysicsSide::combine_with_terrain(Vec3 o, Vec3 v, float t_max,
                                         const std::optional<RayIntersection>& engine) const {
    if (terrain) {
        // An engine hit shortens the terrain ray, so a terrain hit found within it wins without a
        // comparison: with an engine hit at 7 and t_max 20, the terrain is searched only up to 7.
        const std::optional<TerrainHit> t = terrain->raycast(o, v, engine ? engine->toi : t_max);
        if (t) return {1, *terrain_collider, t->toi, t->normal};
    }
    if (engine) return {1, engine->collider, engine->toi, engine->normal};
    return {};
}

// The engine skips the terrain's collider because combine_with_terrain tests the terrain
// separately. `solid` and `excluded` reach only the engine's part: the terrain is tested whatever
// they are.
RayHit PhysicsSide::cast_ray(Vec3 o, Vec3 v, float t_max, Solidity solid,
                             ColliderHandle excluded) const {
    const NotTerrainCollider pred = not_terrain_collider();
    QueryFilter f;
    f.predicate = pred;
    f.exclude_collider = excluded;
    return combine_with_terrain(o, v, t_max, physics.cast_ray(o, v, t_max, solid, f));
}

RayHit PhysicsSide::cast_ray_static(Vec3 o, Vec3 v, float t_max, Solidity solid) const {
    const NotTerrainCollider pred = not_terrain_collider();
    QueryFilter f = QueryFilter::only_group(Group::kG1);
    f.predicate = pred;
    return combine_with_terrain(o, v, t_max, physics.cast_ray(o, v, t_max, solid, f));
}

RayToi PhysicsSide::ray_toi(Vec3 o, Vec3 v, float t_max, Solidity solid) const {
    const RayHit h = cast_ray_static(o, v, t_max, solid);
    return {h.hit_count != 0, h.toi};
}

}  // namespace veltrock::sim
