// The level record: everything a world is made of, shared by the simulation and the views.
// Also the ledge-column geometry (ledge boxes, crown spheres) that colliders and meshes both use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/terrain.h"
#include "sim/vec.h"

namespace veltrock::sim {

// A cube of edge `size` standing on y = 0, centred at (x, z).
struct LevelBox {
    float size = 0.0f;
    float x = 0.0f;
    float z = 0.0f;
    std::array<float, 3> color{};  // red, green, blue in 0..1; read by the views only
    bool operator==(const LevelBox&) const = default;
};

// An axis-aligned box: walls, stairs, platforms, posts and beams.
// The view's material for a step; the simulation ignores it.
enum class StepStyle : std::uint8_t { Stone = 0, Plank = 1 };

struct LevelStep {
    Vec3 center;
    Vec3 half_extents;
    StepStyle style = StepStyle::Stone;
    bool operator==(const LevelStep&) const = default;
};

enum class ItemKind : std::uint8_t { Pole = 0, Rope = 1 };

// AlongSegment: lies from a to b; AtPoint: at a, oriented along direction b.
enum class SpawnPlacement : std::uint8_t { AlongSegment = 0, AtPoint = 1 };

// Where an item lies at the start.
struct ItemSpawn {
    SpawnPlacement placement = SpawnPlacement::AlongSegment;
    ItemKind kind = ItemKind::Pole;
    std::uint8_t fixed = 0;  // read only with AtPoint
    Vec3 a;
    Vec3 b;
    bool operator==(const ItemSpawn&) const = default;
};

// The centre of a horizontal rod (a peg) 0.4 long and 0.05 in radius, along x.
struct Bar {
    Vec3 point;
    bool operator==(const Bar&) const = default;
};

// A sphere obstacle (a rock).
struct Prop {
    Vec3 position;
    float radius = 0.0f;
    bool operator==(const Prop&) const = default;
};

// A straight branch: a box sticking out of the trunk along (cos angle, 0, sin angle).
struct Ledge {
    float height = 0.0f;
    float angle = 0.0f;
    float length = 0.0f;  // reach beyond the trunk surface
    float width = 0.0f;   // half thickness of the branch box
    bool operator==(const Ledge&) const = default;
};

// A curved root, limb or twig: one radius per point.
enum class PathKind : std::uint8_t { Root = 0, Limb = 1, Twig = 2 };

struct ColumnPath {
    std::vector<Vec3> points;
    std::vector<float> radii;
    PathKind kind = PathKind::Root;
    bool operator==(const ColumnPath&) const = default;
};

// A climbable tree-like column around a vertical trunk axis.
struct LedgeColumn {
    std::vector<Ledge> ledges;
    std::vector<ColumnPath> paths;
    float center_x = 0.0f;
    float center_z = 0.0f;
    float base_y = 0.0f;
    float radius = 0.0f;  // at the foot
    float top_y = 0.0f;
    float top_taper = 0.0f;  // radius factor at the top of a tapered trunk
    bool operator==(const LedgeColumn&) const = default;
};

// The oriented box of one ledge. Its half extents are (half_length, width, width) along its local
// axes; it is turned by `rotation` and centred at `center`.
struct LedgeBox {
    Quat rotation;  // a turn by -angle about y: carries +x onto `dir`
    Vec3 inner;     // inner end of the branch line, just inside the trunk surface
    Vec3 outer;     // outer end
    Vec3 dir;       // (cos angle, 0, sin angle)
    float half_length = 0.0f;
    float width = 0.0f;  // half thickness
    float height = 0.0f;
    Vec3 center;
    bool operator==(const LedgeBox&) const = default;
};

struct CrownSphere {
    Vec3 center;
    float radius = 0.0f;
    bool operator==(const CrownSphere&) const = default;
};

// One world. A plain value: copies are independent, except the terrain, which is shared
// read-only between copies and views.
struct Level {
    std::vector<LevelBox> boxes;
    std::vector<LevelStep> steps;
    std::vector<ItemSpawn> item_spawns;  // in item index order
    std::vector<Bar> bars;
    std::vector<LedgeColumn> columns;  // the index here is the column index everywhere
    std::vector<Prop> props;
    std::optional<Vec3> summit;
    std::optional<Vec3> marker;
    std::optional<float> water_height;
    std::shared_ptr<const Terrain> terrain;  // null: the ground is the plane y = 0
    Vec3 spawn;
    float max_throw_speed = 0.0f;
    float rope_length = 0.0f;
    bool own_rope = false;  // every player (id 0 to 99) starts with a rope item of its own

    // Terrains compare by identity: copies of one level share theirs.
    bool operator==(const Level&) const = default;
};

// The hand-made playground; the same value on every call.
Level playground_level();

// A copy of the generated mountain. The first call generates it (slow) on the calling thread;
// every copy shares one read-only terrain.
Level mountain_level();

// One box per ledge of the column, in ledge order.
std::vector<LedgeBox> column_ledge_boxes(const LedgeColumn& column);

// The four crown spheres of a column.
std::array<CrownSphere, 4> column_top_boxes(const LedgeColumn& column);

}  // namespace veltrock::sim
