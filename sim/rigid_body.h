// The game's thin layer over Bullet: bodies and colliders behind generational handles, one
// fixed step per call, exact queries. Everything runs single-threaded in call order, so that the
// same calls in the same order give the same bits on every peer.
//
// Frames: a body's translation is the body origin (the climber's feet), not its centre of mass;
// the centre of mass is an offset in the body frame. The layer converts to Bullet's
// centre-of-mass frame and back, and keeps the values it was given bit for bit until the body
// moves in a step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/vec.h"

namespace veltrock::sim {

// An index and a generation: a handle to a removed object never names its successor.
template <typename Tag>
struct Handle {
    static constexpr std::uint32_t kNone = 0xffffffffu;
    std::uint32_t index = kNone;
    std::uint32_t generation = 0;

    constexpr bool valid() const { return index != kNone; }
    constexpr auto operator<=>(const Handle&) const = default;
};
struct BodyTag;
struct ColliderTag;
using BodyHandle = Handle<BodyTag>;
using ColliderHandle = Handle<ColliderTag>;

struct HandleHash {
    template <typename Tag>
    std::size_t operator()(Handle<Tag> h) const {
        return std::hash<std::uint64_t>{}((std::uint64_t{h.generation} << 32) | h.index);
    }
};

// Group bits: group 1 is bit value 1, group 2 bit value 2, group 3 bit value 4.
namespace Group {
inline constexpr std::uint32_t kNone = 0;
inline constexpr std::uint32_t kG1 = 1u << 0;
inline constexpr std::uint32_t kG2 = 1u << 1;
inline constexpr std::uint32_t kG3 = 1u << 2;
inline constexpr std::uint32_t kAll = 0xffffffffu;
}  // namespace Group

// Two colliders (or a query and a collider) interact when each one's memberships meet the
// other's filter.
struct InteractionGroups {
    std::uint32_t memberships = Group::kAll;
    std::uint32_t filter = Group::kAll;

    constexpr bool test(InteractionGroups o) const {
        return (memberships & o.filter) != 0 && (o.memberships & filter) != 0;
    }
    constexpr bool operator==(const InteractionGroups&) const = default;
};

// How a query treats a shape it starts inside: a Solid one hits at once (a ray at toi 0, a point
// projects onto itself); a Hollow one finds the shape's boundary from within.
enum class Solidity : std::uint8_t { Hollow, Solid };

// How the friction of two colliders combines; when they differ the larger value wins.
enum class CombineRule : std::uint8_t { Average = 0, Min = 1, Multiply = 2, Max = 3 };

float combine_friction(float a, CombineRule ra, float b, CombineRule rb);

// Heights of a regular grid: `rows` along z, `cols` along x, entry row * cols + col. The grid
// spans scale.x on x and scale.z on z, centred on the collider's origin; heights are multiplied
// by scale.y. Each cell is split along the diagonal from (col + 1, row) to (col, row + 1).
// Immutable once a collider uses it; colliders built from one HeightfieldData share the costly
// internal-edge tables, built on threads of their own from the first use on (a world's step
// waits for them).
struct HeightfieldData {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> heights;
    Vec3 scale{1.0f, 1.0f, 1.0f};

    struct InternalEdges;
    mutable std::shared_ptr<InternalEdges> edges;
    mutable std::once_flag edges_once;

    // Starts the internal-edge tables ahead of any world, on a thread of the data's own (joined
    // when the data goes), unless they are started already. Only once the data is complete.
    void start_internal_edges() const;
    HeightfieldData() = default;
    HeightfieldData(const HeightfieldData&) = delete;
    HeightfieldData& operator=(const HeightfieldData&) = delete;
    ~HeightfieldData();

  private:
    mutable std::thread edges_builder_;
};

enum class ShapeKind : std::uint8_t { Cuboid, Cylinder, Capsule, Ball, Heightfield };

// A collider's shape in its own frame. Cylinders have their axis along local y; capsules are a
// segment a-b grown by the radius.
struct Shape {
    ShapeKind kind = ShapeKind::Ball;
    Vec3 half_extents;         // cuboid
    float half_height = 0.0f;  // cylinder
    float radius = 0.0f;       // cylinder, capsule, ball
    Vec3 a, b;                 // capsule segment
    std::shared_ptr<const HeightfieldData> heightfield;

    static Shape cuboid(Vec3 half_extents);
    static Shape cylinder(float half_height, float radius);
    static Shape capsule(Vec3 a, Vec3 b, float radius);
    // A capsule along local y with segment (0, -h, 0) to (0, h, 0).
    static Shape capsule_y(float half_height, float radius);
    static Shape ball(float radius);
    static Shape heightfield_of(std::shared_ptr<const HeightfieldData> data);
};

// Mass, centre of mass in the collider's frame, and the inverse principal inertia about the
// collider's axes.
struct MassProperties {
    Vec3 local_com;
    float mass = 0.0f;
    Vec3 principal_inv_inertia;
};

MassProperties mass_properties_of(const Shape& shape, float density);

struct ColliderDesc {
    Shape shape;
    // The pose in the parent body's frame, or in the world for a collider without parent.
    Vec3 translation;
    Quat rotation;
    float friction = 0.5f;
    CombineRule friction_combine = CombineRule::Average;
    float restitution = 0.0f;
    float density = 1.0f;
    std::optional<MassProperties> mass_properties;  // replaces the density's
    InteractionGroups groups;
    bool enabled = true;
    // Heightfields only: contacts slide across internal triangle edges without bumps.
    bool smooth_internal_edges = false;
};

enum class BodyType : std::uint8_t { Dynamic, Fixed };

// What a setter does to a sleeping body: wake it, or leave its sleep as it is.
enum class Activation : std::uint8_t { Wake, LeaveAsleep };

struct LockedAxes {
    bool rot_x = false, rot_y = false, rot_z = false;
    constexpr bool operator==(const LockedAxes&) const = default;
};

struct BodyDesc {
    BodyType type = BodyType::Dynamic;
    Vec3 translation;
    Quat rotation;
    Vec3 linvel;
    Vec3 angvel;
    float gravity_scale = 1.0f;
    // Velocities shrink by 1 / (1 + dt * damping) each step.
    float linear_damping = 0.0f;
    float angular_damping = 0.0f;
    LockedAxes locked;
    bool can_sleep = true;
    bool sleeping = false;
    bool ccd = false;
};

struct RayIntersection {
    ColliderHandle collider;
    float toi = 0.0f;  // in multiples of the ray direction
    Vec3 normal;       // zero for a solid ray that starts inside
};

struct PointProjection {
    ColliderHandle collider;
    Vec3 point;  // nearest surface point, or the point itself when solid and inside
    bool is_inside = false;
    float distance = 0.0f;
};

// A non-owning reference to a callable; cheap to pass into the queries.
template <typename Sig>
class FunctionRef;
template <typename R, typename... A>
class FunctionRef<R(A...)> {
  public:
    FunctionRef() = default;
    template <typename F,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
    FunctionRef(const F& f)
        : obj_(&f),
          call_([](const void* o, A... a) -> R { return (*static_cast<const F*>(o))(a...); }) {}
    explicit operator bool() const { return call_ != nullptr; }
    R operator()(A... a) const { return call_(obj_, a...); }

  private:
    const void* obj_ = nullptr;
    R (*call_)(const void*, A...) = nullptr;
};

struct QueryFilter {
    InteractionGroups groups;  // the query's memberships and filter
    ColliderHandle exclude_collider;
    BodyHandle exclude_body;
    const std::vector<ColliderHandle>* exclude_list = nullptr;  // borrowed; none of these
    FunctionRef<bool(ColliderHandle)> predicate;                // keeps a collider when true

    static QueryFilter only_group(std::uint32_t filter) {
        QueryFilter f;
        f.groups = {Group::kAll, filter};
        return f;
    }
};

struct ContactPoint {
    Vec3 point1;            // on collider1, in world space at the current poses
    Vec3 point2;            // on collider2
    float distance = 0.0f;  // negative when penetrating
};

struct ContactManifold {
    Vec3 normal;  // world unit normal pointing out of collider1 toward collider2
    std::vector<ContactPoint> points;
};

// All manifolds between two colliders, in the engine's order.
struct ContactPair {
    ColliderHandle collider1;
    ColliderHandle collider2;
    std::vector<ContactManifold> manifolds;
};

// The world: a body set, a collider set and Bullet's pipeline. Movable, not copyable.
class PhysicsWorld {
  public:
    explicit PhysicsWorld(Vec3 gravity);
    ~PhysicsWorld();
    PhysicsWorld(PhysicsWorld&&) noexcept;
    PhysicsWorld& operator=(PhysicsWorld&&) noexcept;
    PhysicsWorld(const PhysicsWorld&) = delete;
    PhysicsWorld& operator=(const PhysicsWorld&) = delete;

    // One step of dt with the given gravity; no interpolation, no substeps.
    void step(Vec3 gravity, float dt);
    // Waits for the work that inserting colliders left running (a heightfield's internal-edge
    // tables); step waits for it too.
    void finish_background_work();
    // For a level whose static colliders are all in and no body yet (aborts otherwise): the
    // broadphase's tree of fixed pieces is built now, as the step that first moves them into it
    // would build it, and taken in by that step.
    void settle_static_tree();

    // Sets and objects.
    BodyHandle insert_body(const BodyDesc& desc);
    // Room for that many colliders in all, so that a large level is not moved as it grows.
    void reserve_colliders(std::size_t count);
    // A collider without a parent body: static at its world pose.
    ColliderHandle insert_collider(const ColliderDesc& desc);
    // A body has at most one collider; its mass properties come from it. Attached colliders are
    // not rotated in the body frame.
    ColliderHandle insert_collider_with_parent(const ColliderDesc& desc, BodyHandle parent);
    // Removes the body together with its collider.
    void remove_body(BodyHandle body);
    void remove_collider(ColliderHandle collider);
    bool contains(BodyHandle body) const;
    bool contains(ColliderHandle collider) const;
    std::size_t body_count() const;
    std::size_t collider_count() const;

    // Bodies. Any handle that names no live body is a broken invariant and aborts.
    BodyType body_type(BodyHandle b) const;
    Vec3 translation(BodyHandle b) const;
    Quat rotation(BodyHandle b) const;
    Vec3 linvel(BodyHandle b) const;
    Vec3 angvel(BodyHandle b) const;
    Vec3 center_of_mass(BodyHandle b) const;  // world space
    Vec3 local_center_of_mass(BodyHandle b) const;
    float mass(BodyHandle b) const;
    float inv_mass(BodyHandle b) const;
    ColliderHandle body_collider(BodyHandle b) const;

    void set_translation(BodyHandle b, Vec3 t, Activation activation);
    void set_rotation(BodyHandle b, Quat q, Activation activation);
    void set_linvel(BodyHandle b, Vec3 v, Activation activation);
    void set_angvel(BodyHandle b, Vec3 w, Activation activation);

    // Forces and torques accumulate until reset; impulses change the velocity at once.
    Vec3 user_force(BodyHandle b) const;
    Vec3 user_torque(BodyHandle b) const;
    void add_force(BodyHandle b, Vec3 f, Activation activation);
    void add_torque(BodyHandle b, Vec3 t, Activation activation);
    void add_force_at_point(BodyHandle b, Vec3 f, Vec3 world_point, Activation activation);
    void reset_forces(BodyHandle b, Activation activation);
    void reset_torques(BodyHandle b, Activation activation);
    void apply_impulse(BodyHandle b, Vec3 j, Activation activation);
    void apply_torque_impulse(BodyHandle b, Vec3 j, Activation activation);
    void apply_impulse_at_point(BodyHandle b, Vec3 j, Vec3 world_point, Activation activation);

    float gravity_scale(BodyHandle b) const;
    void set_gravity_scale(BodyHandle b, float scale, Activation activation);
    LockedAxes locked_axes(BodyHandle b) const;
    void set_locked_axes(BodyHandle b, LockedAxes locked, Activation activation);
    float linear_damping(BodyHandle b) const;
    float angular_damping(BodyHandle b) const;
    void set_damping(BodyHandle b, float linear, float angular);
    bool ccd_enabled(BodyHandle b) const;
    void set_ccd(BodyHandle b, bool on);
    bool is_sleeping(BodyHandle b) const;
    void wake_up(BodyHandle b);
    // Zeroes the velocities and puts the body to sleep.
    void sleep(BodyHandle b);

    // Colliders.
    BodyHandle collider_parent(ColliderHandle c) const;
    const Shape& collider_shape(ColliderHandle c) const;
    Vec3 collider_translation(ColliderHandle c) const;  // world
    Quat collider_rotation(ColliderHandle c) const;     // world
    float friction(ColliderHandle c) const;
    CombineRule friction_combine(ColliderHandle c) const;
    // Also refreshes the contact points that exist now.
    void set_friction(ColliderHandle c, float friction, CombineRule rule);
    InteractionGroups groups(ColliderHandle c) const;
    void set_groups(ColliderHandle c, InteractionGroups groups);
    bool is_enabled(ColliderHandle c) const;
    // A disabled collider takes part in no contact and no query.
    void set_enabled(ColliderHandle c, bool enabled);

    // Queries over every enabled collider that passes the filter. Rays: origin + toi * dir with
    // 0 <= toi <= max_toi; a Solid ray starting inside a shape hits at 0.
    std::optional<RayIntersection> cast_ray(Vec3 origin, Vec3 dir, float max_toi, Solidity solid,
                                            const QueryFilter& filter) const;
    // The nearest collider within max_dist; Solid: a point inside a shape projects onto itself.
    std::optional<PointProjection> project_point(Vec3 point, float max_dist, Solidity solid,
                                                 const QueryFilter& filter) const;
    // True only where project_point(point, max_dist, any solidity, filter) is sure to find
    // nothing: a live QueryRegion covers the search and the filter's exclude list holds every
    // one of its candidates within max_dist's box. A cheap check; false says nothing.
    bool finds_nothing_in_region(Vec3 point, float max_dist, const QueryFilter& filter) const;
    // Equal on two calls (of this or any world) only if every query whose group filter is
    // `filter` answers alike in between for the same arguments: it changes when a collider
    // comes or goes or changes its groups or enabled state. 0 promises nothing: it is returned
    // while a collider with a body (which may move) could pass the filter.
    std::uint64_t fixed_query_epoch(std::uint32_t filter) const;
    // Every contact pair of the collider, with the manifolds the last step left.
    std::vector<ContactPair> contact_pairs_with(ColliderHandle c) const;

    // Exact queries against one collider, ignoring filters and the enabled flag.
    std::optional<RayIntersection> cast_ray_collider(ColliderHandle c, Vec3 origin, Vec3 dir,
                                                     float max_toi, Solidity solid) const;
    PointProjection project_point_collider(ColliderHandle c, Vec3 point, Solidity solid) const;

    struct Impl;
    // For rigid_body*.cpp and their tests (rigid_body_internal.h).
    const Impl& internals() const { return *impl_; }

    // While one lives, queries with these groups whose box lies inside [lo, hi] pick their
    // candidates from a list found once for the whole box (many small queries close together,
    // such as a rope's nodes). Answers are exactly those without it. The world must not change
    // while it lives; one at a time (a second one does nothing).
    class QueryRegion {
      public:
        QueryRegion(const PhysicsWorld& world, Vec3 lo, Vec3 hi, InteractionGroups groups);
        ~QueryRegion();
        QueryRegion(const QueryRegion&) = delete;
        QueryRegion& operator=(const QueryRegion&) = delete;

      private:
        const Impl* impl_ = nullptr;  // null when it did not take effect
    };

  private:
    std::unique_ptr<Impl> impl_;
};

// A body's mass; 0 for a fixed body (inverse mass 0).
inline float mass_of(const PhysicsWorld& world, BodyHandle body) {
    const float inv = world.inv_mass(body);
    return inv == 0.0f ? 0.0f : 1.0f / inv;
}

}  // namespace veltrock::sim
