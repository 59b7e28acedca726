// Private state of PhysicsWorld, shared by its source files. Not for use outside rigid_body*.cpp.
#pragma once

#include <BulletCollision/CollisionShapes/btHeightfieldTerrainShape.h>
#include <BulletCollision/CollisionShapes/btTriangleInfoMap.h>
#include <btBulletCollisionCommon.h>
#include <btBulletDynamicsCommon.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/rigid_body.h"

namespace veltrock::sim {

inline btVector3 to_bt(Vec3 v) {
    return {v.x, v.y, v.z};
}
inline Vec3 from_bt(const btVector3& v) {
    return {v.x(), v.y(), v.z()};
}
inline btQuaternion to_bt(Quat q) {
    return {q.x, q.y, q.z, q.w};
}

// Memory for a triangle-info table's arrays, taken outside Bullet's allocator (which zeroes
// every block twice) in blocks the kernel may back with large pages.
class TriangleInfoBlocks {
  protected:
    void* block(std::size_t bytes);

  private:
    struct Free {
        void operator()(void* p) const;
    };
    std::vector<std::unique_ptr<void, Free>> blocks_;
};

// Bullet's triangle-info table, filled in one pass: entry i is linked into its bucket in index
// order, as one insert after another would, but without Bullet's rehash at every doubling. The
// arrays live in the blocks (a base class, so that they outlive the table's arrays).
struct PresizedTriangleInfoMap : TriangleInfoBlocks, btTriangleInfoMap {
    // Only while empty. Makes room for `slots` entries, each set at most once by set_slot (from
    // any thread, one slot each), then taken in slot order by finish.
    void open_slots(int slots);
    void set_slot(int slot, int key, const btTriangleInfo& info) {
        keys_[slot] = btHashInt(key);
        values_[slot] = info;
        slot_used_[static_cast<std::size_t>(slot)] = 1;
    }
    // Drops the slots never set, keeping the order, and links the entries into the buckets on
    // up to `threads` threads: each links its own range of buckets, still in index order, so
    // the table is the same for any thread count. The keys are distinct.
    void finish(unsigned threads);

  private:
    btHashInt* keys_ = nullptr;
    btTriangleInfo* values_ = nullptr;
    int* heads_ = nullptr;
    int* next_ = nullptr;
    std::vector<std::uint8_t> slot_used_;
};

// Filled by a thread of the world that first used the data; read only once ready.
struct HeightfieldData::InternalEdges {
    PresizedTriangleInfoMap map;
    std::mutex mutex;
    std::condition_variable filled;
    bool ready = false;

    void mark_ready();
    void wait_ready();
};

// The internal-edge tables of a heightfield shape made by make_bt_shape, straight from the grid
// (rigid_body_edges.cpp): the same entries as Bullet's btGenerateInternalEdgeInfo, for fields
// where grid_edges_apply holds (no holes, cells wider than Bullet's vertex-sharing distance).
bool grid_edges_apply(const HeightfieldData& data);
void build_grid_internal_edges(const HeightfieldData& data, const btHeightfieldTerrainShape& field,
                               PresizedTriangleInfoMap& map);

struct BodyRec {
    std::uint32_t generation = 0;
    bool live = false;
    BodyType type = BodyType::Dynamic;
    std::unique_ptr<btRigidBody> rb;
    std::unique_ptr<btCompoundShape> compound;  // when the collider sits off the centre of mass
    bool in_world = false;
    // Game frame, exact as last set or as read back after a step.
    Vec3 translation;
    Quat rotation;
    btTransform synced =
        btTransform::getIdentity();  // Bullet's transform when the two above were last synced
    Vec3 local_com;
    float mass = 0.0f;
    float inv_mass = 0.0f;
    Vec3 inv_inertia;
    Vec3 force, torque;
    float gravity_scale = 1.0f;
    float linear_damping = 0.0f, angular_damping = 0.0f;
    LockedAxes locked;
    bool can_sleep = true;
    bool ccd = false;
    // Kept until the collider is attached and the body enters the world.
    Vec3 pending_linvel, pending_angvel;
    bool pending_sleeping = false;
    ColliderHandle collider;
};

struct ColliderRec {
    std::uint32_t generation = 0;
    bool live = false;
    Shape shape;
    Vec3 local_t;  // in the parent's body frame, or world for a static collider
    Quat local_q;
    float friction = 0.5f;
    CombineRule rule = CombineRule::Average;
    float restitution = 0.0f;
    InteractionGroups groups;
    bool enabled = true;
    BodyHandle parent;
    std::unique_ptr<btCollisionShape> bt_shape;
    std::unique_ptr<btCollisionObject> static_obj;              // only without a parent
    std::shared_ptr<HeightfieldData::InternalEdges> edge_info;  // shared with the data
    btCollisionObject* obj = nullptr;  // the static object or the parent's rigid body
};

// Pose of a collider in world space.
struct Pose {
    Vec3 t;
    Quat q;
    Vec3 to_local(Vec3 p) const { return q.conjugate().rotate(p - t); }
    Vec3 dir_to_local(Vec3 d) const { return q.conjugate().rotate(d); }
    Vec3 to_world(Vec3 p) const { return q.rotate(p) + t; }
    Vec3 dir_to_world(Vec3 d) const { return q.rotate(d); }
};

// A heightfield whose triangles, while a capsule's contacts against it are made, are first
// checked for distance (rigid_body_far_triangles.cpp); any other use sees Bullet's own.
class FarTriangleField final : public btHeightfieldTerrainShape {
  public:
    using btHeightfieldTerrainShape::btHeightfieldTerrainShape;
    void processAllTriangles(btTriangleCallback* callback, const btVector3& aabb_min,
                             const btVector3& aabb_max) const override;
};
void register_far_triangle_cull(btCollisionDispatcher& dispatcher);
// For tests: worlds made while it is off send every triangle through Bullet; the count of
// triangles left out on this thread.
void set_far_triangle_cull(bool on);
std::uint64_t far_triangles_culled();
// For tests: while off on this thread, queries in a QueryRegion test every candidate of the
// region instead of those of its cells.
void set_region_cells(bool on);
// For tests: while off on this thread, point projections on static colliders without a
// rotation rotate anyway.
void set_identity_shortcut(bool on);
// For tests: while off on this thread, a point search inside a QueryRegion whose filter
// excludes all of the region's candidates within reach visits them anyway.
void set_exclusion_shortcut(bool on);
// For tests: while off on this thread, point projections inside a QueryRegion take every
// candidate through the general projection, also the region's plain boxes.
void set_region_boxes(bool on);
// Distance between the segment p0p1 and a triangle; negative (no promise) when either is
// degenerate or not finite.
double segment_triangle_distance(const double p0[3], const double p1[3], const double tri[3][3]);
// segment_triangle_distance(p0, p1, tri) > bound, bit for bit, often without the whole distance.
bool segment_triangle_beyond(const double p0[3], const double p1[3], const double tri[3][3],
                             double bound);

// Bullet's heightfield for the data, and the pose of that shape in the collider's frame.
std::unique_ptr<btHeightfieldTerrainShape> make_bt_heightfield(const HeightfieldData& data,
                                                               Pose& shape_in_collider);

// A number never handed out before in this process; never 0.
std::uint64_t fresh_collider_set_epoch();

// Bullet's broadphase, able to take the level's pieces into its fixed set ready-built
// (rigid_body_static_tree.cpp, see PhysicsWorld::settle_static_tree): Bullet moves resting
// proxies from its moving set into its fixed set one by one, two steps after they rest; here the
// tree that move gives is built beforehand, and the moving set's tree after it is built from the
// few leaves left (the tree Bullet's removals give). Bullet's incremental passes over the fixed
// tree are made just before its collide, a few at a time with their paths walked ahead (the same
// passes: only the order of memory reads differs). Everything else is Bullet's.
class SettlingBroadphase final : public btDbvtBroadphase {
  public:
    // None until prebuilt; Waiting for Bullet's move; MovedIn from the step of the move; Dropped
    // when Bullet's move was another.
    enum class Prebuilt : std::uint8_t { None, Waiting, MovedIn, Dropped };
    SettlingBroadphase() = default;
    ~SettlingBroadphase() override;
    SettlingBroadphase(const SettlingBroadphase&) = delete;
    SettlingBroadphase& operator=(const SettlingBroadphase&) = delete;

    // With the level's pieces in and no body yet: the fixed set's tree for the proxies Bullet
    // moves next, in the order it moves them.
    void prebuild_fixed_set();
    // For tests: no prebuilt tree, and Bullet's passes made in its own way.
    void leave_to_bullet() { walk_ahead_ = false; }
    Prebuilt prebuilt() const { return prebuilt_; }
    // Bullet's, except in the step where Bullet would move exactly the prebuilt proxies, at the
    // boxes they had, into an empty fixed set: then the prebuilt tree goes in instead, with the
    // same result in every field Bullet keeps. Any other move drops the prebuilt tree.
    void calculateOverlappingPairs(btDispatcher* dispatcher) override;

  private:
    void collide(btDispatcher* dispatcher);
    void pass_over_fixed_set(int passes);
    // A subtree of the moving set with the moved leaves gone: its root (nullptr when nothing
    // stays) and whether a leaf went below it.
    struct Kept {
        btDbvtNode* node;
        bool changed;
    };
    bool moves_prebuilt(const btDbvtProxy* list) const;
    void take_prebuilt();
    void keep_staying_leaves(int moved);
    Kept keep_below(const btDbvtNode* n) const;
    void free_retired_moving_tree();
    void drop_prebuilt(Prebuilt then);

    std::vector<btDbvtNode*> moved_leaves_;  // in Bullet's order of the move
    btDbvt moved_;                           // the fixed set as Bullet's move builds it
    Prebuilt prebuilt_ = Prebuilt::None;
    bool walk_ahead_ = true;
    btDbvtNode* retired_root_ = nullptr;                // the moving set's tree before the move
    std::vector<btDbvtNode*> retired_staying_;          // its leaves that stayed, sorted
    std::vector<const btDbvtNode*> staying_ancestors_;  // theirs, sorted, during the move
};

// For tests: whether worlds settled on this thread take the prebuilt tree and make the passes
// with their paths walked ahead (the default) or are left to Bullet's own move and passes.
enum class StaticTreeBuild : std::uint8_t { Prebuilt, LeftToBullet };
void set_static_tree_build(StaticTreeBuild build);

struct PhysicsWorld::Impl {
    Vec3 gravity;
    std::unique_ptr<btDefaultCollisionConfiguration> config;
    std::unique_ptr<btCollisionDispatcher> dispatcher;
    std::unique_ptr<SettlingBroadphase> broadphase;
    std::unique_ptr<btSequentialImpulseConstraintSolver> solver;
    std::unique_ptr<btDiscreteDynamicsWorld> world;
    std::unique_ptr<btOverlapFilterCallback> pair_filter;

    std::vector<BodyRec> bodies;
    std::vector<ColliderRec> colliders;
    std::vector<std::uint32_t> free_bodies;
    std::vector<std::uint32_t> free_colliders;
    std::size_t live_bodies = 0;
    std::size_t live_colliders = 0;

    // Query candidates (rigid_body_query.cpp): a grid of 4 x 4 cells over the static colliders'
    // broadphase boxes, rebuilt lazily after a static collider comes, goes or gets a new proxy.
    // It keeps a copy of each static collider's leaf box in Bullet's tree (fixed while the proxy
    // is), and grid candidates pass Bullet's own leaf-box test on it, so a query sees exactly the
    // colliders that the broadphase's box test reports.
    struct StaticGrid {
        std::vector<std::vector<std::uint32_t>> cells;  // collider indices, ascending
        std::vector<std::uint32_t> large;               // too large for the cells
        std::vector<btDbvtVolume> leaves;               // by collider index
        std::uint64_t nx = 0, nz = 0;
        float origin_x = 0.0f, origin_z = 0.0f;
    };
    mutable StaticGrid static_grid;
    mutable bool static_grid_stale = true;
    // Every group that some collider with a parent body belongs to, or has belonged to since
    // the last recount: a query whose filter meets none of them skips the bodies.
    mutable std::uint32_t body_memberships = 0;
    mutable bool body_memberships_stale = true;
    mutable std::vector<std::uint32_t> query_scratch;
    // The live QueryRegion: its box, groups, candidates (ascending) and their leaf boxes, and
    // those candidates sorted into a small grid over the box: the positions in `found` of the
    // leaf boxes over each cell (ascending, cell after cell from cell_start), and of those over
    // too many cells to list (`wide`, ascending), which every query meets.
    struct Region {
        bool active = false;
        Vec3 lo, hi;
        InteractionGroups groups;
        std::vector<std::uint32_t> found;
        std::vector<const btDbvtVolume*> leaves;
        std::uint32_t n[3] = {0, 0, 0};  // cells on each axis; 0 without cells
        float inv_cell[3] = {0.0f, 0.0f, 0.0f};
        std::vector<std::uint32_t> cell_start;
        std::vector<std::uint32_t> cell_items;
        std::vector<std::uint32_t> wide;
        std::vector<std::uint32_t> cell_fill;  // scratch for the build
        // Without cells, one for each candidate, what the queries read of it: a box without
        // rotation and parent is `plain` where project_point can project onto it directly.
        struct Box {
            Vec3 t, h;  // translation, half extents
            std::uint32_t generation = 0;
            BodyHandle parent;
            bool open = false;  // live, enabled and in the region's groups
            bool plain = false;
        };
        std::vector<Box> boxes;
    };
    mutable Region region;
    // Edge tables the colliders use, until step has seen them ready (their data's own threads
    // build them).
    std::vector<std::shared_ptr<HeightfieldData::InternalEdges>> unready_edges;
    void finish_background_work();
    // Replaced by a number no world has had whenever a collider comes or goes or changes its
    // groups or enabled state (see fixed_query_epoch).
    std::uint64_t collider_set_epoch = fresh_collider_set_epoch();
    void collider_set_changed() { collider_set_epoch = fresh_collider_set_epoch(); }

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl();

    BodyRec& body(BodyHandle h);
    const BodyRec& body(BodyHandle h) const;
    ColliderRec& collider(ColliderHandle h);
    const ColliderRec& collider(ColliderHandle h) const;
    ColliderHandle handle_of(const btCollisionObject* obj) const;

    Pose collider_pose(const ColliderRec& c) const;
    void refresh_proxy(ColliderRec& c);
    void link_static(btCollisionObject& o, int group, int mask);
    void unlink_static(btCollisionObject& o);
    void write_transform(BodyRec& b);
    void sync_from_bullet(BodyRec& b);
};

// Exact shape queries in the shape's own frame (rigid_body_query.cpp).
std::optional<RayIntersection> ray_shape_local(const Shape& s, Vec3 o, Vec3 d, float max_toi,
                                               Solidity solid);
PointProjection project_shape_local(const Shape& s, Vec3 p, Solidity solid);

}  // namespace veltrock::sim
