// PhysicsWorld: sets, bodies, colliders and the step, over Bullet.
#include <BulletCollision/CollisionDispatch/btInternalEdgeUtility.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "sim/check.h"
#include "sim/numeric.h"
#include "sim/rigid_body_internal.h"
#include "slots/slots.h"

namespace veltrock::sim {

// Puts Bullet behind handles: bodies and colliders are records in slots, and a handle pairs the
// slot's index with its generation, so that a stale one is caught. A collider without a body goes
// into the broadphase alone; a body enters Bullet's world once its one collider is attached, and
// until then its velocities wait in the record. step hands damping and stored forces to Bullet,
// runs it, then copies changed poses back. Records hold the pose of the body's origin, Bullet that
// of the centre of mass; write_transform and sync_from_bullet convert between them.
std::uint64_t fresh_collider_set_epoch() {
    static std::atomic<std::uint64_t> last{0};
    // fetch_add returns the old value, so the first epoch is 1. The counter serves all worlds, on
    // any thread; relaxed order is enough because the number alone matters and no other data is
    // published through it.
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

// Thin shapes need a margin well below Bullet's 0.04 default, or their corners round off.
float margin_for(float smallest_half_extent) {
    // A half extent of 0.05 gets a margin of 0.01; from 0.2 upwards the default of 0.04 holds.
    return fmin(0.04f, 0.2f * smallest_half_extent);
}

// The shortest rotation carrying +y onto the unit vector u.
Quat rotation_y_to(Vec3 u) {
    const float c = u.y;
    if (c > 0.99999976f) return Quat::identity();
    // Opposite to +y the formula below would give a zero quaternion, as no single axis is the
    // shortest way round, so a half turn about z is chosen.
    if (c < -0.99999976f) return {0.0f, 0.0f, 1.0f, 0.0f};
    // The cross product of +y and u, with 1 + cosine as the real part, normalises to the
    // half-angle quaternion without trigonometry: u = (1, 0, 0) gives (0, 0, -1, 1), a quarter
    // turn about -z.
    return Quat{u.z, 0.0f, -u.x, 1.0f + c}.normalized();
}

// Friction and internal edges for every new or refreshed contact point.
bool on_contact_added(btManifoldPoint& cp, const btCollisionObjectWrapper* w0, int, int,
                      const btCollisionObjectWrapper* w1, int part1, int index1) {
    // The concave side of a convex-concave pair is always the manifold's second object.
    const btCollisionObject* o1 = w1->getCollisionObject();
    if (o1->getCollisionShape()->getShapeType() == TERRAIN_SHAPE_PROXYTYPE &&
        static_cast<const btHeightfieldTerrainShape*>(o1->getCollisionShape())
                ->getTriangleInfoMap() != nullptr) {
        // Corrects the contact normal at edges shared by two triangles, where a body sliding over
        // the surface would otherwise catch. The field's wrapper goes first in this call, and a
        // field without tables is left as it is.
        btAdjustInternalEdgeContacts(cp, w1, w0, part1, index1);
    }
    const btCollisionObject* o0 = w0->getCollisionObject();
    // Replaces the friction Bullet combined by its own rule. User index 2 of each object carries
    // its CombineRule, so code that changes a rule must store it there too, as set_friction does.
    cp.m_combinedFriction =
        combine_friction(o0->getFriction(), static_cast<CombineRule>(o0->getUserIndex2()),
                         o1->getFriction(), static_cast<CombineRule>(o1->getUserIndex2()));
    cp.m_combinedRestitution = o0->getRestitution() * o1->getRestitution();
    return true;
}

// Group test, and no pairs between two immovable objects (the static level has thousands).
struct PairFilter : btOverlapFilterCallback {
    bool needBroadphaseCollision(btBroadphaseProxy* p0, btBroadphaseProxy* p1) const override {
        // Both sides must agree: each group has to appear in the other's mask. A disabled collider
        // has 0 for both and so pairs with nothing.
        if ((p0->m_collisionFilterGroup & p1->m_collisionFilterMask) == 0 ||
            (p1->m_collisionFilterGroup & p0->m_collisionFilterMask) == 0) {
            return false;
        }
        const auto* o0 = static_cast<const btCollisionObject*>(p0->m_clientObject);
        const auto* o1 = static_cast<const btCollisionObject*>(p1->m_clientObject);
        return !(o0->isStaticOrKinematicObject() && o1->isStaticOrKinematicObject());
    }
};

int as_bt_bits(std::uint32_t bits) {
    // Copies the bits as they are, so a mask with its top bit set becomes a negative int with the
    // same pattern.
    int v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

}  // namespace

std::unique_ptr<btHeightfieldTerrainShape> make_bt_heightfield(const HeightfieldData& h,
                                                               Pose& shape_in_collider) {
    // A grid with fewer than 2 rows or columns has no cell, and would make a divisor below zero or
    // negative once 1 is taken off.
    if (h.rows < 2 || h.cols < 2 || h.heights.size() != h.rows * h.cols) {
        broken_invariant("rigid_body: heightfield size does not match its grid");
    }
    float lo = 0.0f, hi = 0.0f;
    bool any = false;
    for (float v : h.heights) {
        // True only for a value that is not a number; such heights stay out of the range.
        if (v != v) continue;
        if (!any) lo = hi = v;
        lo = fmin(lo, v);
        hi = fmax(hi, v);
        any = true;
    }
    // Bullet reads the heights through this pointer and keeps no copy, so the data must outlive
    // the shape. The collider's record sees to that by holding the Shape, which shares ownership
    // of the data.
    auto hf = std::make_unique<FarTriangleField>(static_cast<int>(h.cols), static_cast<int>(h.rows),
                                                 h.heights.data(), lo, hi, 1, false);
    // The scale given is the full width, Bullet's is per cell: 11 columns over a width of 50 make
    // cells of 5.
    hf->setLocalScaling(btVector3(h.scale.x / static_cast<float>(h.cols - 1), h.scale.y,
                                  h.scale.z / static_cast<float>(h.rows - 1)));
    // Bullet centres the field on the middle of its height range.
    shape_in_collider = {};
    // Undoes that centring: heights from 2 to 10 move the shape up by 6, so that a height of 2
    // lies at y = 2 again.
    shape_in_collider.t = {0.0f, ((lo + hi) * 0.5f) * h.scale.y, 0.0f};
    return hf;
}

namespace {

// Bullet's shape for a collider and the pose of that shape in the collider's frame.
std::unique_ptr<btCollisionShape> make_bt_shape(const Shape& s, Pose& shape_in_collider) {
    shape_in_collider = {};
    switch (s.kind) {
        case ShapeKind::Cuboid: {
            auto box = std::make_unique<btBoxShape>(to_bt(s.half_extents));
            box->setMargin(
                margin_for(fmin(fmin(s.half_extents.x, s.half_extents.y), s.half_extents.z)));
            return box;
        }
        case ShapeKind::Cylinder: {
            auto cyl =
                std::make_unique<btCylinderShape>(btVector3(s.radius, s.half_height, s.radius));
            cyl->setMargin(margin_for(fmin(s.radius, s.half_height)));
            return cyl;
        }
        case ShapeKind::Capsule: {
            const Vec3 axis = s.b - s.a;
            const float len = axis.length();
            // Bullet's capsule stands along y about its own centre, so the segment's middle
            // becomes the offset and its direction the rotation. The length is that between the
            // centres of the round ends. A segment of no length keeps the identity, which avoids a
            // division by zero.
            shape_in_collider.t = (s.a + s.b) * 0.5f;
            shape_in_collider.q = len > 0.0f ? rotation_y_to(axis / len) : Quat::identity();
            return std::make_unique<btCapsuleShape>(s.radius, len);
        }
        case ShapeKind::Ball:
            return std::make_unique<btSphereShape>(s.radius);
        case ShapeKind::Heightfield:
            return make_bt_heightfield(*s.heightfield, shape_in_collider);
    }
    broken_invariant("rigid_body: unknown shape");
}

btTransform bt_transform(Vec3 t, Quat q) {
    return btTransform(to_bt(q), to_bt(t));
}

bool same_transform(const btTransform& a, const btTransform& b) {
    // Compares bits, not values: the question is whether Bullet has written the transform since it
    // was last copied. A pose that is not a number thus still equals its own copy.
    return std::memcmp(&a, &b, sizeof(btTransform)) == 0;
}

}  // namespace

// The rule with the higher enum value wins, so the order of the enumerators is part of the
// behaviour and swapping the two sides changes nothing. Frictions 0.9 and 0.5 give 0.7 under
// Average and 0.45 under Multiply.
float combine_friction(float a, CombineRule ra, float b, CombineRule rb) {
    const CombineRule r = static_cast<std::uint8_t>(ra) > static_cast<std::uint8_t>(rb) ? ra : rb;
    switch (r) {
        case CombineRule::Average:
            return (a + b) * 0.5f;
        case CombineRule::Min:
            return fmin(a, b);
        case CombineRule::Multiply:
            return a * b;
        case CombineRule::Max:
            return fmax(a, b);
    }
    return (a + b) * 0.5f;
}

// ---- Shapes and mass properties ----

Shape Shape::cuboid(Vec3 he) {
    Shape s;
    s.kind = ShapeKind::Cuboid;
    s.half_extents = he;
    return s;
}
Shape Shape::cylinder(float hh, float r) {
    Shape s;
    s.kind = ShapeKind::Cylinder;
    s.half_height = hh;
    s.radius = r;
    return s;
}
Shape Shape::capsule(Vec3 a, Vec3 b, float r) {
    Shape s;
    s.kind = ShapeKind::Capsule;
    s.a = a;
    s.b = b;
    s.radius = r;
    return s;
}
Shape Shape::capsule_y(float hh, float r) {
    // hh is half the segment without the round ends: hh = 0.5 and r = 0.3 stand 1.6 tall.
    return capsule({0.0f, -hh, 0.0f}, {0.0f, hh, 0.0f}, r);
}
Shape Shape::ball(float r) {
    Shape s;
    s.kind = ShapeKind::Ball;
    s.radius = r;
    return s;
}
Shape Shape::heightfield_of(std::shared_ptr<const HeightfieldData> data) {
    Shape s;
    s.kind = ShapeKind::Heightfield;
    s.heightfield = std::move(data);
    return s;
}

// Gives the mass, its centre and the inverse inertia about that centre along the shape's own axes.
// No rotation of those axes is kept, so each shape must have them as its principal axes.
MassProperties mass_properties_of(const Shape& s, float density) {
    constexpr float kPi = pm::kPi;
    MassProperties m;
    Vec3 inertia;
    // A zero moment gives a zero inverse, which stands for an axis that cannot be turned, rather
    // than a division by zero.
    auto inv = [](float i) { return i > 0.0f ? 1.0f / i : 0.0f; };
    switch (s.kind) {
        case ShapeKind::Cuboid: {
            const Vec3 h = s.half_extents;
            m.mass = density * ((8.0f * h.x) * h.y) * h.z;
            // Divided by 3 and not by 12 because these are half extents. Half extents of (0.5, 1,
            // 0.5) at density 2 have mass 4 and a moment about x of 4 * 1.25 / 3.
            inertia = {m.mass * (h.y * h.y + h.z * h.z) / 3.0f,
                       m.mass * (h.x * h.x + h.z * h.z) / 3.0f,
                       m.mass * (h.x * h.x + h.y * h.y) / 3.0f};
            break;
        }
        case ShapeKind::Cylinder: {
            const float r2 = s.radius * s.radius;
            const float len = 2.0f * s.half_height;
            m.mass = density * ((kPi * r2) * len);
            const float side = m.mass * (3.0f * r2 + len * len) / 12.0f;
            inertia = {side, m.mass * r2 * 0.5f, side};
            break;
        }
        case ShapeKind::Capsule: {
            // Along local y: a cylinder of the segment's length and two hemispheres.
            const float r = s.radius, r2 = r * r;
            const float len = (s.b - s.a).length();
            const float m_cyl = density * ((kPi * r2) * len);
            const float m_hemi = density * ((2.0f / 3.0f) * kPi * r2 * r);
            m.mass = m_cyl + 2.0f * m_hemi;
            // The last part moves the two half balls out to the ends. 0.4 r2 is a half ball about
            // the middle of its flat face; its centre of mass lies 3/8 r beyond that face, hence
            // the 0.375 len r when it is shifted by len / 2. With len = 0 the sum is that of a
            // ball.
            const float side = m_cyl * (len * len / 12.0f + r2 / 4.0f) +
                               2.0f * m_hemi * (0.4f * r2 + len * len / 4.0f + 0.375f * len * r);
            const float axial = m_cyl * r2 * 0.5f + 2.0f * m_hemi * 0.4f * r2;
            inertia = {side, axial, side};
            m.local_com = (s.a + s.b) * 0.5f;
            // The three moments are taken along x, y and z, so a segment tilted away from y could
            // not be described by them.
            if (!(s.a.x == 0.0f && s.a.z == 0.0f && s.b.x == 0.0f && s.b.z == 0.0f)) {
                broken_invariant("rigid_body: mass properties of a capsule off the local y axis");
            }
            break;
        }
        case ShapeKind::Ball: {
            const float r2 = s.radius * s.radius;
            m.mass = density * ((4.0f / 3.0f) * kPi * r2 * s.radius);
            const float i = 0.4f * m.mass * r2;
            inertia = {i, i, i};
            break;
        }
        case ShapeKind::Heightfield:
            return m;  // static only
    }
    m.principal_inv_inertia = {inv(inertia.x), inv(inertia.y), inv(inertia.z)};
    return m;
}

// ---- Records ----

BodyRec& PhysicsWorld::Impl::body(BodyHandle h) {
    // Range, liveness and generation are tested in that order, since each guards the next. The
    // reference returned points into a vector and does not survive the insertion of another body.
    if (h.index >= bodies.size() || !bodies[h.index].live ||
        bodies[h.index].generation != h.generation) {
        broken_invariant("rigid_body: handle names no live body");
    }
    return bodies[h.index];
}
const BodyRec& PhysicsWorld::Impl::body(BodyHandle h) const {
    return const_cast<Impl*>(this)->body(h);
}
ColliderRec& PhysicsWorld::Impl::collider(ColliderHandle h) {
    if (h.index >= colliders.size() || !colliders[h.index].live ||
        colliders[h.index].generation != h.generation) {
        broken_invariant("rigid_body: handle names no live collider");
    }
    return colliders[h.index];
}
const ColliderRec& PhysicsWorld::Impl::collider(ColliderHandle h) const {
    return const_cast<Impl*>(this)->collider(h);
}
ColliderHandle PhysicsWorld::Impl::handle_of(const btCollisionObject* obj) const {
    // The slot index was stored as the user index when the object was made. The generation is the
    // slot's present one, so obj must belong to a live collider of this world.
    const auto index = static_cast<std::uint32_t>(obj->getUserIndex());
    return {index, colliders[index].generation};
}

Pose PhysicsWorld::Impl::collider_pose(const ColliderRec& c) const {
    // Without a body the local pose is the world pose. Otherwise the offset is turned by the
    // body's rotation before its position is added.
    if (!c.parent.valid()) return {c.local_t, c.local_q};
    const BodyRec& b = body(c.parent);
    return {b.rotation.rotate(c.local_t) + b.translation, b.rotation * c.local_q};
}

// Bullet keeps no group changes for live pairs: the proxy is rebuilt, keeping the object's place.
void PhysicsWorld::Impl::refresh_proxy(ColliderRec& c) {
    btBroadphaseProxy* proxy = c.obj->getBroadphaseHandle();
    if (proxy == nullptr) return;
    const int group = c.enabled ? as_bt_bits(c.groups.memberships) : 0;
    const int mask = c.enabled ? as_bt_bits(c.groups.filter) : 0;
    if (c.static_obj) {
        // Static objects are not in Bullet's object list, so their proxy is removed and made anew
        // by hand. The old pairs go with it, and the overlap search finds new ones under the new
        // filter.
        unlink_static(*c.static_obj);
        link_static(*c.static_obj, group, mask);
        static_grid_stale = true;
        return;
    }
    // Set before the refresh, because Bullet reads both values off the old proxy when it makes the
    // new one.
    proxy->m_collisionFilterGroup = group;
    proxy->m_collisionFilterMask = mask;
    world->refreshBroadphaseProxy(c.obj);
}

void PhysicsWorld::Impl::write_transform(BodyRec& b) {
    // Bullet's transform is that of the centre of mass: a body at (1, 0, 0), not turned, with
    // local_com (0, 0.5, 0) goes in at (1, 0.5, 0). `synced` is read back from Bullet so that the
    // bitwise test in sync_from_bullet compares what Bullet really holds.
    const btTransform tr = bt_transform(b.translation + b.rotation.rotate(b.local_com), b.rotation);
    b.rb->setCenterOfMassTransform(tr);
    b.synced = b.rb->getWorldTransform();
    // The world does not refresh all bounds by itself, so a query before the next step would
    // otherwise look for the body at its old place.
    if (b.in_world) world->updateSingleAabb(b.rb.get());
}

void PhysicsWorld::Impl::sync_from_bullet(BodyRec& b) {
    const btTransform& tr = b.rb->getWorldTransform();
    // A pose that Bullet did not touch is left alone: turning it into the record's form again
    // would let rounding creep into the position of a resting body.
    if (same_transform(tr, b.synced)) return;
    const btQuaternion r = tr.getRotation();
    Quat q{r.x(), r.y(), r.z(), r.w()};
    // Keep the sign of the previous rotation so that readers see a continuous quaternion.
    const float d =
        ((q.x * b.rotation.x + q.y * b.rotation.y) + q.z * b.rotation.z) + q.w * b.rotation.w;
    if (d < 0.0f) q = {-q.x, -q.y, -q.z, -q.w};
    b.rotation = q;
    // The reverse of write_transform, with the new rotation: the centre of mass less the turned
    // offset.
    b.translation = from_bt(tr.getOrigin()) - q.rotate(b.local_com);
    b.synced = tr;
}

// Static colliders live in the broadphase only, never in the world's object list: Bullet walks
// that list several times per step, which with the mountain's 130 000 pieces costs milliseconds.
// Contacts, islands, the solver (as a fixed body) and CCD sweeps all reach them through the
// broadphase pairs.
void PhysicsWorld::Impl::link_static(btCollisionObject& o, int group, int mask) {
    btVector3 lo, hi;
    o.getCollisionShape()->getAabb(o.getWorldTransform(), lo, hi);
    // Bullet's world grows the bounds of its own objects by the same amount, so that near contacts
    // are found before the shapes touch; static pieces must match.
    const btVector3 threshold(gContactBreakingThreshold, gContactBreakingThreshold,
                              gContactBreakingThreshold);
    // With no body in the world, every pair the new proxy's overlap search could find joins two
    // static objects, which the pair filter drops, so the search is skipped: the level's 130 000
    // pieces would each search the tree of all before them. The search's only other trace is its
    // pair count, which sizes the next cleanup pass; every pair that pass meets was counted after
    // this point (the cache is empty now), so the pass covers all of them either way.
    broadphase->m_deferedcollide = world->getNumCollisionObjects() == 0;
    o.setBroadphaseHandle(broadphase->createProxy(lo - threshold, hi + threshold,
                                                  o.getCollisionShape()->getShapeType(), &o, group,
                                                  mask, dispatcher.get()));
    broadphase->m_deferedcollide = false;
}

void PhysicsWorld::Impl::unlink_static(btCollisionObject& o) {
    btBroadphaseProxy* proxy = o.getBroadphaseHandle();
    if (proxy == nullptr) return;
    // The pairs go first, so that no cached pair, nor its contact points, refers to the proxy
    // freed on the next line.
    broadphase->getOverlappingPairCache()->cleanProxyFromPairs(proxy, dispatcher.get());
    broadphase->destroyProxy(proxy, dispatcher.get());
    o.setBroadphaseHandle(nullptr);
}

void HeightfieldData::InternalEdges::mark_ready() {
    // Setting the flag under the mutex means that a waiter cannot miss it between its test and its
    // sleep, and that it sees all that was written to the map before.
    const std::lock_guard<std::mutex> lock(mutex);
    ready = true;
    filled.notify_all();
}

void HeightfieldData::InternalEdges::wait_ready() {
    std::unique_lock<std::mutex> lock(mutex);
    // The test covers both a flag that was set before the wait began and a wake-up without cause.
    filled.wait(lock, [this] { return ready; });
}

namespace {

// On a shape of its own, so that it needs nothing of the world that started it.
void fill_internal_edges(const HeightfieldData& data, HeightfieldData::InternalEdges& edges) {
    Pose unused;
    const std::unique_ptr<btHeightfieldTerrainShape> field = make_bt_heightfield(data, unused);
    if (grid_edges_apply(data)) {
        build_grid_internal_edges(data, *field, edges.map);
    } else {
        btGenerateInternalEdgeInfo(field.get(), &edges.map);
    }
    // Must come last: a waiting world goes on to read the map as soon as this is set.
    edges.mark_ready();
}

}  // namespace

void HeightfieldData::start_internal_edges() const {
    // The data's own builder holds no reference to it: the data outlives the thread, since
    // its destructor joins it.
    std::call_once(edges_once, [this] {
        auto started = std::make_shared<InternalEdges>();
        edges_builder_ = std::thread(fill_internal_edges, std::cref(*this), std::ref(*started));
        edges = std::move(started);
    });
}

HeightfieldData::~HeightfieldData() {
    // The thread reads the heights and writes the map, so it must end before the members are
    // destroyed. Data whose tables were not started has no thread to join.
    if (edges_builder_.joinable()) edges_builder_.join();
}

void PhysicsWorld::Impl::finish_background_work() {
    // Once the list is cleared, later steps skip the wait until another smoothed heightfield is
    // inserted.
    for (const auto& edges : unready_edges) edges->wait_ready();
    unready_edges.clear();
}

// ---- World ----

PhysicsWorld::PhysicsWorld(Vec3 gravity) : impl_(std::make_unique<Impl>()) {
    Impl& w = *impl_;
    w.gravity = gravity;
    w.config = std::make_unique<btDefaultCollisionConfiguration>();
    // Built from the bottom up: each part is given raw pointers to earlier ones, and owns none of
    // them, so those must outlive it.
    w.dispatcher = std::make_unique<btCollisionDispatcher>(w.config.get());
    register_far_triangle_cull(*w.dispatcher);
    w.broadphase = std::make_unique<SettlingBroadphase>();
    w.solver = std::make_unique<btSequentialImpulseConstraintSolver>();
    w.world = std::make_unique<btDiscreteDynamicsWorld>(w.dispatcher.get(), w.broadphase.get(),
                                                        w.solver.get(), w.config.get());
    w.pair_filter = std::make_unique<PairFilter>();
    w.broadphase->getOverlappingPairCache()->setOverlapFilterCallback(w.pair_filter.get());
    w.world->setGravity(to_bt(gravity));
    // Static bounds never change; moved bodies refresh their own.
    w.world->setForceUpdateAllAabbs(false);
    // Bullet's hook is process-wide; every world installs the same one.
    static std::once_flag hook_once;
    std::call_once(hook_once, [] { gContactAddedCallback = on_contact_added; });
}

// Here rather than in ~PhysicsWorld so that a world replaced by move assignment is taken apart
// the same way: objects leave Bullet's world and broadphase before they are freed.
PhysicsWorld::Impl::~Impl() {
    finish_background_work();
    for (BodyRec& b : bodies) {
        // A body that has had no collider did not enter the world, hence the test of in_world.
        if (b.live && b.in_world) world->removeRigidBody(b.rb.get());
    }
    for (ColliderRec& c : colliders) {
        if (c.live && c.static_obj) unlink_static(*c.static_obj);
    }
}

PhysicsWorld::~PhysicsWorld() = default;

PhysicsWorld::PhysicsWorld(PhysicsWorld&&) noexcept = default;
PhysicsWorld& PhysicsWorld::operator=(PhysicsWorld&&) noexcept = default;

std::size_t PhysicsWorld::body_count() const {
    return impl_->live_bodies;
}
std::size_t PhysicsWorld::collider_count() const {
    return impl_->live_colliders;
}

// The test that Impl::body makes, given as an answer instead of a failure, for a handle that may
// be stale.
bool PhysicsWorld::contains(BodyHandle h) const {
    const Impl& w = *impl_;
    return h.index < w.bodies.size() && w.bodies[h.index].live &&
           w.bodies[h.index].generation == h.generation;
}
bool PhysicsWorld::contains(ColliderHandle h) const {
    const Impl& w = *impl_;
    return h.index < w.colliders.size() && w.colliders[h.index].live &&
           w.colliders[h.index].generation == h.generation;
}

void PhysicsWorld::finish_background_work() {
    impl_->finish_background_work();
}

namespace {
// One value for each thread, so a test that changes it does not affect worlds settled on other
// threads.
thread_local StaticTreeBuild static_tree_build_for_tests = StaticTreeBuild::Prebuilt;
}  // namespace

void set_static_tree_build(StaticTreeBuild build) {
    static_tree_build_for_tests = build;
}

// Bullet moves resting proxies into its fixed set two steps after they stop (the level's pieces
// in the second step), inserting them one by one: with the mountain's 130 000 pieces, most of
// that step. Here the tree those inserts give is built now, and that move takes it in; the
// move stays in the second step (made now, it changes which pairs the first steps find, and in
// what order), and the tree stays Bullet's, re-optimised by its incremental passes: a tree of
// another shape, however well built, reorders the pairs too. Should Bullet's move differ from
// the one prebuilt (pieces come or go first), it is Bullet's own.
void PhysicsWorld::settle_static_tree() {
    Impl& w = *impl_;
    // Static pieces do not count here, since they are kept out of that list: a count above 0 means
    // that a body is already in.
    if (w.world->getNumCollisionObjects() != 0) {
        broken_invariant("rigid_body: the static tree is settled before any body is inserted");
    }
    if (static_tree_build_for_tests == StaticTreeBuild::Prebuilt) {
        w.broadphase->prebuild_fixed_set();
    } else {
        w.broadphase->leave_to_bullet();
    }
}

// Runs one tick of length dt. The stored force and torque are handed to Bullet again at each step
// and are not cleared here, so they act until reset_forces or reset_torques.
void PhysicsWorld::step(Vec3 gravity, float dt) {
    Impl& w = *impl_;
    if (!w.unready_edges.empty()) w.finish_background_work();
    const bool gravity_changed = !(gravity == w.gravity);
    w.gravity = gravity;
    w.world->setGravity(to_bt(gravity));
    for (BodyRec& b : w.bodies) {
        if (!b.live || !b.in_world || b.type != BodyType::Dynamic) continue;
        btRigidBody& rb = *b.rb;
        // Bodies are exempt from the world's own gravity, so a change is given to each with its
        // scale. This comes before the activity test, so that a sleeping body has the right value
        // when it wakes.
        if (gravity_changed) rb.setGravity(to_bt(gravity * b.gravity_scale));
        if (!rb.isActive()) continue;
        // Damping as 1 / (1 + dt c), applied here so that it does not depend on Bullet's pow.
        if (b.linear_damping != 0.0f) {
            // With dt = 0.1 and c = 2.5 the velocity is multiplied by 0.8. For c of 0 or more the
            // factor lies between 0 and 1, so damping cannot reverse the motion.
            rb.setLinearVelocity(rb.getLinearVelocity() * (1.0f / (1.0f + dt * b.linear_damping)));
        }
        if (b.angular_damping != 0.0f) {
            rb.setAngularVelocity(rb.getAngularVelocity() *
                                  (1.0f / (1.0f + dt * b.angular_damping)));
        }
        rb.applyCentralForce(to_bt(b.force));
        rb.applyTorque(to_bt(b.torque));
    }
    // With 0 substeps Bullet takes dt as one step of just that length, instead of saving up time
    // for fixed steps.
    w.world->stepSimulation(dt, 0, dt);
    // Queries between steps see the bounds of the new poses.
    w.world->updateAabbs();
    for (BodyRec& b : w.bodies) {
        if (b.live && b.in_world) w.sync_from_bullet(b);
    }
}

// ---- Bodies ----

namespace {
// A slot from the shared allocator (identical call sequences give identical handles), holding a
// fresh live record that keeps its generation.
template <typename Rec>
std::uint32_t take_live_slot(std::vector<Rec>& records, std::vector<std::uint32_t>& free_slots) {
    // May grow the vector, so references to records of this kind taken before the call are no
    // longer good.
    const std::uint32_t index = slots::take(records, free_slots);
    Rec& rec = records[index];
    // Carried over the reset because removal raised it: started again from its default, it would
    // let an old handle match the new record.
    const std::uint32_t generation = rec.generation;
    rec = Rec{};
    rec.generation = generation;
    rec.live = true;
    return index;
}
}  // namespace

// Only fills a record. Bullet's body needs a shape and a mass, so it is made when
// insert_collider_with_parent is called, and the velocities and the sleep state wait as pending
// values until then.
BodyHandle PhysicsWorld::insert_body(const BodyDesc& desc) {
    Impl& w = *impl_;
    const std::uint32_t index = take_live_slot(w.bodies, w.free_bodies);
    BodyRec& b = w.bodies[index];
    b.type = desc.type;
    b.translation = desc.translation;
    b.rotation = desc.rotation;
    b.gravity_scale = desc.gravity_scale;
    b.linear_damping = desc.linear_damping;
    b.angular_damping = desc.angular_damping;
    b.locked = desc.locked;
    b.can_sleep = desc.can_sleep;
    b.ccd = desc.ccd;
    b.pending_linvel = desc.linvel;
    b.pending_angvel = desc.angvel;
    b.pending_sleeping = desc.sleeping;
    ++w.live_bodies;
    return {index, b.generation};
}

namespace {

void apply_locks(btRigidBody& rb, LockedAxes l) {
    rb.setAngularFactor(
        btVector3(l.rot_x ? 0.0f : 1.0f, l.rot_y ? 0.0f : 1.0f, l.rot_z ? 0.0f : 1.0f));
}

void apply_ccd(btRigidBody& rb, bool on, const Shape& s) {
    if (!on) {
        rb.setCcdMotionThreshold(0.0f);
        rb.setCcdSweptSphereRadius(0.0f);
        return;
    }
    // Bullet sweeps a body when its motion in one step exceeds the threshold. r is the least half
    // thickness, and the swept sphere is kept smaller so that it fits inside: half extents (0.5,
    // 0.2, 0.3) give r = 0.2 and a sphere of 0.16.
    float r = s.radius;
    if (s.kind == ShapeKind::Cuboid) {
        r = fmin(fmin(s.half_extents.x, s.half_extents.y), s.half_extents.z);
    } else if (s.kind == ShapeKind::Cylinder) {
        r = fmin(s.radius, s.half_height);
    }
    rb.setCcdMotionThreshold(r);
    rb.setCcdSweptSphereRadius(0.8f * r);
}

}  // namespace

ColliderHandle PhysicsWorld::insert_collider_with_parent(const ColliderDesc& desc,
                                                         BodyHandle parent) {
    Impl& w = *impl_;
    ColliderHandle handle;
    {
        BodyRec& b = w.body(parent);
        if (b.collider.valid()) broken_invariant("rigid_body: a body holds one collider");
        // The inertia below is taken along the body's own axes, so a shape turned against the body
        // would not match it.
        if (!(desc.rotation == Quat::identity()))
            broken_invariant("rigid_body: attached colliders are not rotated");
        if (desc.shape.kind == ShapeKind::Heightfield)
            broken_invariant("rigid_body: a heightfield cannot move");
    }
    const std::uint32_t index = take_live_slot(w.colliders, w.free_colliders);
    BodyRec& b = w.body(parent);
    ColliderRec& c = w.colliders[index];
    c.shape = desc.shape;
    c.local_t = desc.translation;
    c.local_q = desc.rotation;
    c.friction = desc.friction;
    c.rule = desc.friction_combine;
    c.restitution = desc.restitution;
    c.groups = desc.groups;
    c.enabled = desc.enabled;
    c.parent = parent;
    handle = {index, c.generation};
    ++w.live_colliders;

    // Mass properties in the body frame.
    MassProperties mp =
        desc.mass_properties ? *desc.mass_properties : mass_properties_of(desc.shape, desc.density);
    // Moved from the collider's frame to the body's by the offset alone, which is enough since the
    // rotation is the identity.
    b.local_com = desc.translation + mp.local_com;
    if (b.type == BodyType::Dynamic) {
        b.mass = mp.mass;
        b.inv_mass = mp.mass > 0.0f ? 1.0f / mp.mass : 0.0f;
        b.inv_inertia = mp.principal_inv_inertia;
    }
    Pose shape_pose;
    c.bt_shape = make_bt_shape(desc.shape, shape_pose);
    // The shape's pose relative to the centre of mass.
    const Vec3 child_t = (desc.translation + shape_pose.t) - b.local_com;
    btCollisionShape* body_shape = c.bt_shape.get();
    // Bullet puts a body's origin at its centre of mass. A shape already centred there is used as
    // it is; any other is wrapped in a compound that carries the offset, without a tree, as there
    // is just one child.
    if (!(child_t == Vec3{}) || !(shape_pose.q == Quat::identity())) {
        b.compound = std::make_unique<btCompoundShape>(false, 1);
        b.compound->addChildShape(bt_transform(child_t, shape_pose.q), c.bt_shape.get());
        body_shape = b.compound.get();
    }
    // Bullet asks for the moments, not their inverses, and reads 0 as an axis that cannot turn, so
    // a zero inverse is passed on as 0.
    auto inertia = [](float inv) { return inv > 0.0f ? 1.0f / inv : 0.0f; };
    const btVector3 local_inertia(inertia(b.inv_inertia.x), inertia(b.inv_inertia.y),
                                  inertia(b.inv_inertia.z));
    btRigidBody::btRigidBodyConstructionInfo info(
        b.type == BodyType::Dynamic ? b.mass : 0.0f, nullptr, body_shape,
        b.type == BodyType::Dynamic ? local_inertia : btVector3(0, 0, 0));
    info.m_friction = desc.friction;
    info.m_restitution = desc.restitution;
    // Bullet's damping is off because step applies its own; with both, a body would be slowed
    // twice.
    info.m_linearDamping = 0.0f;
    info.m_angularDamping = 0.0f;
    b.rb = std::make_unique<btRigidBody>(info);
    btRigidBody& rb = *b.rb;
    rb.setUserIndex(static_cast<int>(index));
    rb.setUserIndex2(static_cast<int>(desc.friction_combine));
    // The callback flag is what makes Bullet call on_contact_added; if neither object of a pair
    // had it, the friction rules would be ignored.
    rb.setCollisionFlags(rb.getCollisionFlags() | btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK |
                         (b.type == BodyType::Fixed ? btCollisionObject::CF_STATIC_OBJECT : 0));
    rb.setFlags(0);  // no gyroscopic terms
    // Otherwise the world's setGravity, called at each step, would overwrite the scaled gravity of
    // active bodies.
    rb.setFlags(rb.getFlags() | BT_DISABLE_WORLD_GRAVITY);
    if (b.type == BodyType::Dynamic && b.inv_mass == 0.0f)
        broken_invariant("rigid_body: a dynamic body needs mass");
    c.obj = &rb;
    // in_world is still false, so this sets the pose without touching bounds; adding the body then
    // works out its bounds from that pose.
    w.write_transform(b);
    const int group = c.enabled ? as_bt_bits(c.groups.memberships) : 0;
    const int mask = c.enabled ? as_bt_bits(c.groups.filter) : 0;
    w.world->addRigidBody(&rb, group, mask);
    w.body_memberships_stale = true;
    // Every function here that adds, removes, refilters, enables or disables a collider makes this
    // call, and a new one must do so too.
    w.collider_set_changed();
    b.in_world = true;
    b.collider = handle;
    rb.setGravity(to_bt(w.gravity * b.gravity_scale));
    apply_locks(rb, b.locked);
    apply_ccd(rb, b.ccd && b.type == BodyType::Dynamic, desc.shape);
    if (b.type == BodyType::Dynamic) {
        rb.setLinearVelocity(to_bt(b.pending_linvel));
        rb.setAngularVelocity(to_bt(b.pending_angvel));
        // A body that may not sleep starts awake even if sleeping was asked for. One that starts
        // asleep loses the velocity just set, so that it does not set off with it when woken.
        if (!b.can_sleep) {
            rb.setActivationState(DISABLE_DEACTIVATION);
        } else if (b.pending_sleeping) {
            rb.setActivationState(ISLAND_SLEEPING);
            rb.setLinearVelocity(btVector3(0, 0, 0));
            rb.setAngularVelocity(btVector3(0, 0, 0));
        }
    }
    return handle;
}

void PhysicsWorld::remove_body(BodyHandle h) {
    Impl& w = *impl_;
    BodyRec& b = w.body(h);
    // The body leaves Bullet's world before its shape and itself are freed below. Its collider
    // goes with it, so the handles to both become stale.
    if (b.in_world) w.world->removeRigidBody(b.rb.get());
    w.collider_set_changed();
    if (b.collider.valid()) {
        ColliderRec& c = w.collider(b.collider);
        c.bt_shape.reset();
        c.live = false;
        // After this, a handle made with generation 2 no longer fits the slot, now at 3, even when
        // another collider takes it.
        ++c.generation;
        w.free_colliders.push_back(b.collider.index);
        --w.live_colliders;
    }
    b.rb.reset();
    b.compound.reset();
    b.live = false;
    b.in_world = false;
    ++b.generation;
    w.free_bodies.push_back(h.index);
    --w.live_bodies;
}

BodyType PhysicsWorld::body_type(BodyHandle b) const {
    return impl_->body(b).type;
}
Vec3 PhysicsWorld::translation(BodyHandle b) const {
    return impl_->body(b).translation;
}
Quat PhysicsWorld::rotation(BodyHandle b) const {
    return impl_->body(b).rotation;
}
Vec3 PhysicsWorld::linvel(BodyHandle h) const {
    const BodyRec& b = impl_->body(h);
    // Before a collider is attached there is no Bullet body to ask, so the velocity waiting in the
    // record is the answer.
    return b.rb ? from_bt(b.rb->getLinearVelocity()) : b.pending_linvel;
}
Vec3 PhysicsWorld::angvel(BodyHandle h) const {
    const BodyRec& b = impl_->body(h);
    return b.rb ? from_bt(b.rb->getAngularVelocity()) : b.pending_angvel;
}
Vec3 PhysicsWorld::center_of_mass(BodyHandle h) const {
    const BodyRec& b = impl_->body(h);
    return b.translation + b.rotation.rotate(b.local_com);
}
Vec3 PhysicsWorld::local_center_of_mass(BodyHandle h) const {
    return impl_->body(h).local_com;
}
float PhysicsWorld::mass(BodyHandle h) const {
    return impl_->body(h).mass;
}
float PhysicsWorld::inv_mass(BodyHandle h) const {
    return impl_->body(h).inv_mass;
}
ColliderHandle PhysicsWorld::body_collider(BodyHandle h) const {
    return impl_->body(h).collider;
}

// The record is changed first and write_transform then sends the whole pose, so the rotation is
// kept. Without a Bullet body the record alone changes, and attaching a collider picks it up.
void PhysicsWorld::set_translation(BodyHandle h, Vec3 t, Activation activation) {
    BodyRec& b = impl_->body(h);
    b.translation = t;
    if (!b.rb) return;
    impl_->write_transform(b);
    if (activation == Activation::Wake) wake_up(h);
}
void PhysicsWorld::set_rotation(BodyHandle h, Quat q, Activation activation) {
    BodyRec& b = impl_->body(h);
    b.rotation = q;
    if (!b.rb) return;
    impl_->write_transform(b);
    if (activation == Activation::Wake) wake_up(h);
}
void PhysicsWorld::set_linvel(BodyHandle h, Vec3 v, Activation activation) {
    BodyRec& b = impl_->body(h);
    if (b.type != BodyType::Dynamic) return;
    if (!b.rb) {
        b.pending_linvel = v;
        return;
    }
    b.rb->setLinearVelocity(to_bt(v));
    if (activation == Activation::Wake) wake_up(h);
}
void PhysicsWorld::set_angvel(BodyHandle h, Vec3 v, Activation activation) {
    BodyRec& b = impl_->body(h);
    if (b.type != BodyType::Dynamic) return;
    if (!b.rb) {
        b.pending_angvel = v;
        return;
    }
    b.rb->setAngularVelocity(to_bt(v));
    if (activation == Activation::Wake) wake_up(h);
}

Vec3 PhysicsWorld::user_force(BodyHandle h) const {
    return impl_->body(h).force;
}
Vec3 PhysicsWorld::user_torque(BodyHandle h) const {
    return impl_->body(h).torque;
}
// Adds to a sum in the record, which works before a collider is attached as well. The sum acts at
// each step until reset, whereas an impulse acts once.
void PhysicsWorld::add_force(BodyHandle h, Vec3 f, Activation activation) {
    BodyRec& b = impl_->body(h);
    if (b.type != BodyType::Dynamic) return;
    b.force += f;
    if (activation == Activation::Wake) wake_up(h);
}
void PhysicsWorld::add_torque(BodyHandle h, Vec3 t, Activation activation) {
    BodyRec& b = impl_->body(h);
    if (b.type != BodyType::Dynamic) return;
    b.torque += t;
    if (activation == Activation::Wake) wake_up(h);
}
void PhysicsWorld::add_force_at_point(BodyHandle h, Vec3 f, Vec3 p, Activation activation) {
    BodyRec& b = impl_->body(h);
    if (b.type != BodyType::Dynamic) return;
    b.force += f;
    // p is a world point, and the arm runs to it from the centre of mass: an arm of (1, 0, 0) and
    // a force of (0, 2, 0) add a torque of (0, 0, 2).
    b.torque += (p - center_of_mass(h)).cross(f);
    if (activation == Activation::Wake) wake_up(h);
}
// Clears the force only: a torque left by add_force_at_point goes on until reset_torques.
void PhysicsWorld::reset_forces(BodyHandle h, Activation activation) {
    impl_->body(h).force = {};
    if (activation == Activation::Wake) wake_up(h);
}
void PhysicsWorld::reset_torques(BodyHandle h, Activation activation) {
    impl_->body(h).torque = {};
    if (activation == Activation::Wake) wake_up(h);
}
void PhysicsWorld::apply_impulse(BodyHandle h, Vec3 j, Activation activation) {
    BodyRec& b = impl_->body(h);
    // Without a Bullet body the impulse is dropped, not kept: there is no mass yet to turn it into
    // a velocity.
    if (b.type != BodyType::Dynamic || !b.rb) return;
    b.rb->applyCentralImpulse(to_bt(j));
    if (activation == Activation::Wake) wake_up(h);
}
void PhysicsWorld::apply_torque_impulse(BodyHandle h, Vec3 j, Activation activation) {
    BodyRec& b = impl_->body(h);
    if (b.type != BodyType::Dynamic || !b.rb) return;
    b.rb->applyTorqueImpulse(to_bt(j));
    if (activation == Activation::Wake) wake_up(h);
}
void PhysicsWorld::apply_impulse_at_point(BodyHandle h, Vec3 j, Vec3 p, Activation activation) {
    BodyRec& b = impl_->body(h);
    if (b.type != BodyType::Dynamic || !b.rb) return;
    // Bullet takes the arm from the centre of mass, not the world point.
    b.rb->applyImpulse(to_bt(j), to_bt(p - center_of_mass(h)));
    if (activation == Activation::Wake) wake_up(h);
}

float PhysicsWorld::gravity_scale(BodyHandle h) const {
    return impl_->body(h).gravity_scale;
}
void PhysicsWorld::set_gravity_scale(BodyHandle h, float s, Activation activation) {
    BodyRec& b = impl_->body(h);
    b.gravity_scale = s;
    // Needed here because step passes gravity on only when the world's own has changed.
    if (b.rb) b.rb->setGravity(to_bt(impl_->gravity * s));
    if (activation == Activation::Wake) wake_up(h);
}
LockedAxes PhysicsWorld::locked_axes(BodyHandle h) const {
    return impl_->body(h).locked;
}
void PhysicsWorld::set_locked_axes(BodyHandle h, LockedAxes l, Activation activation) {
    BodyRec& b = impl_->body(h);
    b.locked = l;
    if (b.rb) apply_locks(*b.rb, l);
    if (activation == Activation::Wake) wake_up(h);
}
float PhysicsWorld::linear_damping(BodyHandle h) const {
    return impl_->body(h).linear_damping;
}
float PhysicsWorld::angular_damping(BodyHandle h) const {
    return impl_->body(h).angular_damping;
}
// Nothing is sent to Bullet, since step reads both values from the record.
void PhysicsWorld::set_damping(BodyHandle h, float linear, float angular) {
    BodyRec& b = impl_->body(h);
    b.linear_damping = linear;
    b.angular_damping = angular;
}
bool PhysicsWorld::ccd_enabled(BodyHandle h) const {
    return impl_->body(h).ccd;
}
void PhysicsWorld::set_ccd(BodyHandle h, bool on) {
    BodyRec& b = impl_->body(h);
    b.ccd = on;
    // The flag is stored in any case; the sizes need the collider's shape, so a body without one
    // gets them on attachment.
    if (b.rb && b.collider.valid() && b.type == BodyType::Dynamic) {
        apply_ccd(*b.rb, on, impl_->collider(b.collider).shape);
    }
}
bool PhysicsWorld::is_sleeping(BodyHandle h) const {
    const BodyRec& b = impl_->body(h);
    if (!b.rb) return b.pending_sleeping;
    return b.rb->getActivationState() == ISLAND_SLEEPING;
}
void PhysicsWorld::wake_up(BodyHandle h) {
    BodyRec& b = impl_->body(h);
    if (b.type != BodyType::Dynamic) return;
    if (!b.rb) {
        b.pending_sleeping = false;
        return;
    }
    if (b.can_sleep) {
        b.rb->activate(true);
    } else {
        b.rb->setDeactivationTime(0.0f);
    }
}
void PhysicsWorld::sleep(BodyHandle h) {
    BodyRec& b = impl_->body(h);
    if (b.type != BodyType::Dynamic) return;
    if (!b.rb) {
        b.pending_sleeping = true;
        b.pending_linvel = b.pending_angvel = {};
        return;
    }
    // Cleared so that the body does not take up its old motion when it is woken.
    b.rb->setLinearVelocity(btVector3(0, 0, 0));
    b.rb->setAngularVelocity(btVector3(0, 0, 0));
    b.rb->forceActivationState(ISLAND_SLEEPING);
}

// ---- Colliders ----

void PhysicsWorld::reserve_colliders(std::size_t count) {
    // Saves moving the records while a level is built; handles hold indices, so they do not depend
    // on it.
    impl_->colliders.reserve(count);
}

// Makes a collider with no body: a bare collision object that link_static enters in the
// broadphase. Its translation and rotation are its world pose.
ColliderHandle PhysicsWorld::insert_collider(const ColliderDesc& desc) {
    Impl& w = *impl_;
    const std::uint32_t index = take_live_slot(w.colliders, w.free_colliders);
    ColliderRec& c = w.colliders[index];
    c.shape = desc.shape;
    c.local_t = desc.translation;
    c.local_q = desc.rotation;
    c.friction = desc.friction;
    c.rule = desc.friction_combine;
    c.restitution = desc.restitution;
    c.groups = desc.groups;
    c.enabled = desc.enabled;
    Pose shape_pose;
    c.bt_shape = make_bt_shape(desc.shape, shape_pose);
    if (desc.shape.kind == ShapeKind::Heightfield && desc.smooth_internal_edges) {
        const HeightfieldData& data = *desc.shape.heightfield;
        auto* field = static_cast<btHeightfieldTerrainShape*>(c.bt_shape.get());
        // Must come before `edges` is read, as this call sets it. The map may still be filling,
        // but its address is fixed, so the shape can point to it now; unready_edges makes the
        // first step wait for its content.
        data.start_internal_edges();  // built once per data, then shared
        c.edge_info = data.edges;
        w.unready_edges.push_back(data.edges);
        field->setTriangleInfoMap(&c.edge_info->map);
    }
    c.static_obj = std::make_unique<btCollisionObject>();
    btCollisionObject& o = *c.static_obj;
    o.setCollisionShape(c.bt_shape.get());
    // The shape's own offset is turned before it is added: a capsule from (0, 0, 0) to (4, 0, 0)
    // placed at (0, 1, 0) without rotation gets its centre at (2, 1, 0).
    const Pose world_pose{desc.rotation.rotate(shape_pose.t) + desc.translation,
                          desc.rotation * shape_pose.q};
    o.setWorldTransform(bt_transform(world_pose.t, world_pose.q));
    o.setFriction(desc.friction);
    o.setRestitution(desc.restitution);
    o.setUserIndex(static_cast<int>(index));
    o.setUserIndex2(static_cast<int>(desc.friction_combine));
    o.setCollisionFlags(btCollisionObject::CF_STATIC_OBJECT |
                        btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK);
    // Inactive, as Bullet keeps static bodies: otherwise every step refreshes its bounds and
    // pulls it back into the broadphase's moving set (tens of ms with the mountain's pieces).
    o.forceActivationState(ISLAND_SLEEPING);
    c.obj = &o;
    const int group = c.enabled ? as_bt_bits(c.groups.memberships) : 0;
    const int mask = c.enabled ? as_bt_bits(c.groups.filter) : 0;
    // Shape and transform must be set by now, because link_static works out the bounds from them.
    w.link_static(o, group, mask);
    w.static_grid_stale = true;
    w.collider_set_changed();
    ++w.live_colliders;
    return {index, c.generation};
}

void PhysicsWorld::remove_collider(ColliderHandle h) {
    Impl& w = *impl_;
    ColliderRec& c = w.collider(h);
    if (c.parent.valid()) {
        // An attached collider is not removed alone: its body goes too, and the caller's handle to
        // that body becomes stale.
        remove_body(c.parent);
        return;
    }
    // First out of the broadphase, then the object is freed, then the shape it points to, so that
    // nothing refers to freed memory on the way.
    w.unlink_static(*c.static_obj);
    w.static_grid_stale = true;
    w.collider_set_changed();
    c.static_obj.reset();
    c.bt_shape.reset();
    c.edge_info.reset();
    c.live = false;
    ++c.generation;
    w.free_colliders.push_back(h.index);
    --w.live_colliders;
}

BodyHandle PhysicsWorld::collider_parent(ColliderHandle c) const {
    return impl_->collider(c).parent;
}
const Shape& PhysicsWorld::collider_shape(ColliderHandle c) const {
    return impl_->collider(c).shape;
}
Vec3 PhysicsWorld::collider_translation(ColliderHandle c) const {
    return impl_->collider_pose(impl_->collider(c)).t;
}
Quat PhysicsWorld::collider_rotation(ColliderHandle c) const {
    return impl_->collider_pose(impl_->collider(c)).q;
}
float PhysicsWorld::friction(ColliderHandle c) const {
    return impl_->collider(c).friction;
}
CombineRule PhysicsWorld::friction_combine(ColliderHandle c) const {
    return impl_->collider(c).rule;
}

void PhysicsWorld::set_friction(ColliderHandle h, float friction, CombineRule rule) {
    Impl& w = *impl_;
    ColliderRec& c = w.collider(h);
    c.friction = friction;
    c.rule = rule;
    // The object must carry the new values before the loop, which reads both sides of a pair from
    // the objects.
    c.obj->setFriction(friction);
    c.obj->setUserIndex2(static_cast<int>(rule));
    // Points that persist keep their combined friction unless refreshed here.
    const int n = w.dispatcher->getNumManifolds();
    for (int i = 0; i < n; ++i) {
        btPersistentManifold* m = w.dispatcher->getManifoldByIndexInternal(i);
        if (m->getBody0() != c.obj && m->getBody1() != c.obj) continue;
        const btCollisionObject* a = m->getBody0();
        const btCollisionObject* b = m->getBody1();
        // One value serves all points of the manifold, as the frictions and rules belong to the
        // two objects.
        const float f =
            combine_friction(a->getFriction(), static_cast<CombineRule>(a->getUserIndex2()),
                             b->getFriction(), static_cast<CombineRule>(b->getUserIndex2()));
        for (int p = 0; p < m->getNumContacts(); ++p) m->getContactPoint(p).m_combinedFriction = f;
    }
}

InteractionGroups PhysicsWorld::groups(ColliderHandle c) const {
    return impl_->collider(c).groups;
}
void PhysicsWorld::set_groups(ColliderHandle h, InteractionGroups g) {
    ColliderRec& c = impl_->collider(h);
    // Equal groups change nothing, and going on would rebuild the proxy and throw away its live
    // pairs.
    if (c.groups == g) return;
    c.groups = g;
    impl_->body_memberships_stale = true;
    impl_->collider_set_changed();
    impl_->refresh_proxy(c);
}
bool PhysicsWorld::is_enabled(ColliderHandle c) const {
    return impl_->collider(c).enabled;
}
void PhysicsWorld::set_enabled(ColliderHandle h, bool enabled) {
    ColliderRec& c = impl_->collider(h);
    if (c.enabled == enabled) return;
    // The groups stay in the record while the proxy gets 0 for both, so enabling the collider
    // again restores its old filter.
    c.enabled = enabled;
    impl_->collider_set_changed();
    impl_->refresh_proxy(c);
}

// ---- Contacts ----

std::vector<ContactPair> PhysicsWorld::contact_pairs_with(ColliderHandle h) const {
    const Impl& w = *impl_;
    const ColliderRec& c = w.collider(h);
    std::vector<ContactPair> pairs;
    if (!c.enabled) return pairs;
    const int n = w.dispatcher->getNumManifolds();
    for (int i = 0; i < n; ++i) {
        const btPersistentManifold* m = w.dispatcher->getManifoldByIndexInternal(i);
        const btCollisionObject* a = m->getBody0();
        const btCollisionObject* b = m->getBody1();
        if (a != c.obj && b != c.obj) continue;
        // The order is Bullet's, so the collider asked about may be either of the two; callers
        // must look at both.
        const ColliderHandle h1 = w.handle_of(a), h2 = w.handle_of(b);
        ContactPair* pair = nullptr;
        // Bullet can keep several manifolds for the same two objects; they are gathered in one
        // pair.
        for (ContactPair& p : pairs) {
            if (p.collider1 == h1 && p.collider2 == h2) pair = &p;
        }
        if (pair == nullptr) {
            pairs.push_back({h1, h2, {}});
            pair = &pairs.back();
        }
        // A manifold may hold no points, when the bounds meet but the shapes do not. It is still
        // reported, so a pair alone does not prove a touch.
        ContactManifold manifold;
        const btTransform& ta = a->getWorldTransform();
        const btTransform& tb = b->getWorldTransform();
        for (int p = 0; p < m->getNumContacts(); ++p) {
            const btManifoldPoint& cp = m->getContactPoint(p);
            // Bullet's normal points from the second object to the first; negated, it runs from
            // collider1 to collider2. The first point's normal stands for the whole manifold.
            if (p == 0) manifold.normal = from_bt(-cp.m_normalWorldOnB);
            // The points are stored in each object's own frame and placed by its present
            // transform. The distance is negative where the shapes overlap.
            manifold.points.push_back(
                {from_bt(ta * cp.m_localPointA), from_bt(tb * cp.m_localPointB), cp.getDistance()});
        }
        pair->manifolds.push_back(std::move(manifold));
    }
    return pairs;
}

}  // namespace veltrock::sim
