// The physics side of the simulation world: the engine world built from a level, what every
// collider belongs to, the static boxes and rope capsules with their grids, and the queries that
// combine the engine with the terrain heightfield.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "sim/level.h"
#include "sim/rigid_body.h"
#include "sim/vec.h"
#include "sim/world_constants.h"

namespace veltrock::sim {

struct Terrain;

enum class OwnerKind : std::uint8_t {
    Ground = 0,
    Box = 1,
    ColumnBody = 2,
    ColumnLedge = 3,
    ColumnTop = 4,
    StaticPiece = 5,
    Climber = 6,
    ItemBody = 7,
    None = 0xff,  // no owner (a climber's `ground_owner` when it stands on nothing known)
};

// What a collider belongs to; at most one payload is meaningful, by kind.
struct ColliderOwner {
    OwnerKind kind = OwnerKind::None;
    float box_size = 0.0f;    // Box: the cube's size, also its top height
    std::uint64_t index = 0;  // ColumnBody, ColumnLedge, ColumnTop: column; ItemBody: item
    std::uint8_t player = 0;  // Climber

    static ColliderOwner ground() { return {OwnerKind::Ground}; }
    static ColliderOwner box(float size) { return {OwnerKind::Box, size}; }
    static ColliderOwner column(OwnerKind kind, std::uint64_t column) {
        return {kind, 0.0f, column};
    }
    static ColliderOwner static_piece() { return {OwnerKind::StaticPiece}; }
    static ColliderOwner climber(std::uint8_t id) { return {OwnerKind::Climber, 0.0f, 0, id}; }
    static ColliderOwner item(std::uint64_t index) { return {OwnerKind::ItemBody, 0.0f, index}; }
    bool operator==(const ColliderOwner&) const = default;
};

using ColliderOwners = std::unordered_map<ColliderHandle, ColliderOwner, HandleHash>;

struct Aabb {
    float min_x = 0.0f, min_y = 0.0f, min_z = 0.0f;
    float max_x = 0.0f, max_y = 0.0f, max_z = 0.0f;

    static Aabb around(Vec3 center, Vec3 half) {
        return {center.x - half.x, center.y - half.y, center.z - half.z,
                center.x + half.x, center.y + half.y, center.z + half.z};
    }
    // The box of two points grown by g on every side.
    static Aabb of_segment(Vec3 a, Vec3 b, float g);
    bool operator==(const Aabb&) const = default;
};

// Widens the box [lo, hi] to take in p, by plain comparisons: quick, for boxes that only
// narrow a search (a NaN coordinate is passed over, or kept once in the box).
inline void take_into_box(Vec3 p, Vec3& lo, Vec3& hi) {
    lo.x = p.x < lo.x ? p.x : lo.x;
    lo.y = p.y < lo.y ? p.y : lo.y;
    lo.z = p.z < lo.z ? p.z : lo.z;
    hi.x = p.x > hi.x ? p.x : hi.x;
    hi.y = p.y > hi.y ? p.y : hi.y;
    hi.z = p.z > hi.z ? p.z : hi.z;
}

// A uniform grid of 8 x 8 cells in the x-z plane over a list of boxes; cell (ix, iz) is entry
// iz * nx + ix and lists box indices in ascending order.
struct BoxGrid {
    static constexpr float kCell = 8.0f;
    std::vector<std::vector<std::uint32_t>> cells;
    std::uint64_t nx = 0;
    std::uint64_t nz = 0;
    float origin_x = 0.0f;
    float origin_z = 0.0f;
};

BoxGrid build_box_grid(const std::vector<Aabb>& boxes);

// A capsule of the static level that ropes collide with and ledge grabs look for.
struct RopeCapsule {
    Aabb bounds;  // the segment's box grown by the reach
    Vec3 a, b;
    float reach = 0.0f;  // 1.12 x radius
    float top_y = 0.0f;  // top surface of the piece
    float radius = 0.0f;
};

struct RayHit {
    std::uint32_t hit_count = 0;  // 0 or 1; the other fields mean nothing when 0
    ColliderHandle collider;
    float toi = 0.0f;
    Vec3 normal;
};

struct RayToi {
    bool found = false;  // toi means nothing when false
    float toi = 0.0f;
};

struct IntegrationParameters {
    float dt = kTickSeconds;
};

// Query-filter predicates on collider handles.
struct NotTerrainCollider {
    std::optional<ColliderHandle> terrain;
    bool operator()(ColliderHandle h) const { return !terrain || h != *terrain; }
};
struct NotInList {  // borrows the list
    const std::vector<ColliderHandle>* list;
    bool operator()(ColliderHandle h) const {  // inline: asked for every query candidate
        for (const ColliderHandle& in : *list) {
            if (in == h) return false;
        }
        return true;
    }
};
struct NotInOwnedList {  // owns the list
    std::vector<ColliderHandle> list;
    bool operator()(ColliderHandle h) const;
};
struct NotThisCollider {
    ColliderHandle collider;
    bool operator()(ColliderHandle h) const { return h != collider; }
};
struct OnlyThisCollider {
    ColliderHandle collider;
    bool operator()(ColliderHandle h) const { return h == collider; }
};

// The physics-side fields of `Sim`, in their order there, and the queries over them.
struct PhysicsSide {
    ColliderOwners collider_owners;  // looked up and erased, never iterated
    BoxGrid box_grid;                // over static_boxes
    BoxGrid capsule_grid;            // over the bounds of rope_capsules
    BoxGrid column_grid;             // over the ground within each column's trunk reach
    IntegrationParameters integration;
    // Bodies, colliders and the engine's broad phase, narrow phase, solver and pipeline.
    PhysicsWorld physics{Vec3{0.0f, -kGravity, 0.0f}};
    Vec3 gravity{0.0f, -kGravity, 0.0f};
    std::shared_ptr<const Terrain> terrain;
    std::vector<LedgeColumn> columns;
    std::vector<Aabb> static_boxes;
    std::vector<RopeCapsule> rope_capsules;
    float max_throw_speed = 0.0f;
    float rope_length = 0.0f;
    std::optional<ColliderHandle> terrain_collider;

    NotTerrainCollider not_terrain_collider() const { return {terrain_collider}; }

    // Strictly inside one of the static boxes grown by margin m (or below m over flat ground).
    bool point_in_static_box(Vec3 p, float m) const;
    // Whether the static boxes strictly overlap the box lo-hi; walks the grid cells under it.
    bool static_box_overlap(const Aabb& query) const;
    // May the box around a-b grown by margin touch the terrain or the static level? False is
    // certain, true may be a false alarm.
    bool segment_near_static(Vec3 a, Vec3 b, float margin) const;
    // Indices of the rope capsules in the grid cells under the x-z rectangle, ascending.
    void capsules_near(Vec3 min, Vec3 max, std::vector<std::uint32_t>& out) const;
    // Indices of the columns whose trunk a climber standing at p might find, ascending: every
    // column within 1.9 plus 1.5 trunk radii of p (and some farther ones).
    void columns_near(Vec3 p, std::vector<std::uint32_t>& out) const;

    // Nearest hit among every collider but `excluded` and the terrain's, then the terrain.
    RayHit cast_ray(Vec3 origin, Vec3 dir, float max_toi, Solidity solid,
                    ColliderHandle excluded = {}) const;
    // The level geometry only (group 1), then the terrain.
    RayToi ray_toi(Vec3 origin, Vec3 dir, float max_toi, Solidity solid) const;
    RayHit cast_ray_static(Vec3 origin, Vec3 dir, float max_toi, Solidity solid) const;

  private:
    RayHit combine_with_terrain(Vec3 origin, Vec3 dir, float max_toi,
                                const std::optional<RayIntersection>& engine) const;
};

// The whole physics side of a Sim built from the level, colliders in their fixed order.
PhysicsSide build_physics_world(const Level& level);

// Starts the terrain's heightfield internal-edge tables (the costly part of the first world on
// it) on a thread of their own, so that the first world finds them ready or nearly. Results are
// the same either way; worlds on the terrain wait for the tables before they step.
void prepare_terrain_physics(const std::shared_ptr<const Terrain>& terrain);

// The owner entry of a collider; kind None when it has none.
inline ColliderOwner owner_of(const PhysicsSide& side, ColliderHandle collider) {
    const auto it = side.collider_owners.find(collider);
    return it == side.collider_owners.end() ? ColliderOwner{} : it->second;
}

}  // namespace veltrock::sim
