/*
 * Exercises the physics world from outside: the tests build a small scene, change it through
 * handles, step it at a fixed 1/60 s and read the state back. The helpers at the top supply the
 * ground, balls and a capsule-shaped climber that most scenes share. The first tests cover single
 * bodies and handles, then come ray and point queries, contacts and friction, sleeping, fast
 * bodies and repeatability. Expected numbers follow from the shapes' sizes and simple mechanics,
 * with tolerances where the solver has a say and exact comparison where bits must survive.
 */
#include "sim/rigid_body.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim/numeric.h"

namespace veltrock::sim {
namespace {

constexpr float kBodyDt = 1.0f / 60.0f;
const Vec3 GRAVITY{0.0f, -25.0f, 0.0f};

// Checks each component on its own, so a failure names the axis that is off, and the error may
// reach the tolerance on all three at once.
void expect_vec_near(Vec3 got, Vec3 want, float tol = 1e-4f) {
    EXPECT_NEAR(got.x, want.x, tol);
    EXPECT_NEAR(got.y, want.y, tol);
    EXPECT_NEAR(got.z, want.z, tol);
}

// Inserts a collider without a body, so steps do not move it. The shape is taken by value and
// moved into the descriptor.
ColliderHandle add_static_body(PhysicsWorld& w, Shape shape, Vec3 at, Quat q = {},
                               float friction = 1.0f) {
    ColliderDesc d;
    d.shape = std::move(shape);
    d.translation = at;
    d.rotation = q;
    d.friction = friction;
    return w.insert_collider(d);
}

// Cuboids are given by half extents: a half height of 1 centred at y = -1 puts the top face at
// exactly y = 0, the level that the resting heights below are measured from.
ColliderHandle add_ground(PhysicsWorld& w) {
    return add_static_body(w, Shape::cuboid({500.0f, 1.0f, 500.0f}), {0.0f, -1.0f, 0.0f});
}

// A ball of radius 0.5 on a body of its own.
BodyHandle add_ball(PhysicsWorld& w, Vec3 at, bool sleeping) {
    BodyDesc b;
    b.translation = at;
    b.sleeping = sleeping;
    const BodyHandle body = w.insert_body(b);
    ColliderDesc c;
    c.shape = Shape::ball(0.5f);
    w.insert_collider_with_parent(c, body);
    return body;
}

// A climber-like body: feet at the origin, capsule 0.975 up, centre of mass 0.85 up.
struct Capsule {
    BodyHandle body;
    ColliderHandle collider;
};
// The body's origin sits at the feet. With a half segment of 0.475 and a radius of 0.5, a centre
// 0.975 up makes the capsule reach from 0 to 1.95.
Capsule add_climber(PhysicsWorld& w, Vec3 feet, float friction = 0.9f) {
    BodyDesc b;
    b.translation = feet;
    b.linear_damping = 0.05f;
    b.angular_damping = 0.6f;
    const BodyHandle body = w.insert_body(b);
    ColliderDesc c;
    c.shape = Shape::capsule_y(0.475f, 0.5f);
    c.translation = {0.0f, 0.975f, 0.0f};
    c.friction = friction;
    // The centre of mass is given relative to the collider's centre, so it ends up at 0.975 -
    // 0.125 = 0.85 above the feet. The last triple holds inverse inertias, which the spin test
    // below reads back directly.
    c.mass_properties =
        MassProperties{{0.0f, -0.125f, 0.0f}, 1.0f, {8.333334f, 11.11111f, 8.333334f}};
    // Member of group 2 only, but accepting every group. The filter and pass-through tests depend
    // on this membership.
    c.groups = {Group::kG2, Group::kAll};
    return {body, w.insert_collider_with_parent(c, body)};
}

// Translation means the body's origin, not its centre of mass. Turning the body must therefore
// pivot about the feet: the centre swings from 2 + 0.85 to 2 - 0.85 while the translation stays
// exactly the same.
TEST(RigidBody, BodyOriginIsKeptApartFromTheCentreOfMass) {
    PhysicsWorld w(GRAVITY);
    const Capsule c = add_climber(w, {1.0f, 2.0f, 3.0f});
    EXPECT_EQ(w.translation(c.body), (Vec3{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(w.local_center_of_mass(c.body), (Vec3{0.0f, 0.85f, 0.0f}));
    expect_vec_near(w.center_of_mass(c.body), {1.0f, 2.85f, 3.0f}, 1e-6f);
    EXPECT_FLOAT_EQ(w.mass(c.body), 1.0f);
    // Turned upside down about z the centre of mass lies below the feet.
    w.set_rotation(c.body, Quat::from_axis_angle({0.0f, 0.0f, 1.0f}, pm::kPi),
                   Activation::LeaveAsleep);
    expect_vec_near(w.center_of_mass(c.body), {1.0f, 1.15f, 3.0f}, 1e-5f);
    EXPECT_EQ(w.translation(c.body), (Vec3{1.0f, 2.0f, 3.0f}));
}

// The chosen values have no exact float form, so adding the centre-of-mass offset and taking it
// off again could change the last bit. Comparing the bytes catches that, where a tolerance would
// not.
TEST(RigidBody, SetTranslationReadsBackBitForBit) {
    PhysicsWorld w(GRAVITY);
    const Capsule c = add_climber(w, {0.0f, 0.0f, 0.0f});
    const Vec3 odd{0.1f, 0.3f, -7.77f};
    w.set_translation(c.body, odd, Activation::Wake);
    const Vec3 got = w.translation(c.body);
    EXPECT_EQ(std::memcmp(&odd, &got, sizeof odd), 0);
}

// Two seconds leave ample time for the fall of 0.5 and for settling. Rotation about x and z is
// locked, as an upright capsule would otherwise be free to tip over.
TEST(RigidBody, ClimberStandsOnTheGroundWithItsFeetAtZero) {
    PhysicsWorld w(GRAVITY);
    add_ground(w);
    const Capsule c = add_climber(w, {0.0f, 0.5f, 0.0f});
    w.set_locked_axes(c.body, {true, false, true}, Activation::Wake);
    for (int i = 0; i < 120; ++i) w.step(GRAVITY, kBodyDt);
    EXPECT_NEAR(w.translation(c.body).y, 0.0f, 0.05f);
    EXPECT_NEAR(w.linvel(c.body).y, 0.0f, 0.05f);
}

// The second climber has a gravity scale of 0 and hangs still, which shows that the scale belongs
// to one body and not to the world.
TEST(RigidBody, FreeFallFollowsGravityAndItsScale) {
    PhysicsWorld w(GRAVITY);
    const Capsule a = add_climber(w, {0.0f, 100.0f, 0.0f});
    const Capsule b = add_climber(w, {10.0f, 100.0f, 0.0f});
    w.set_gravity_scale(b.body, 0.0f, Activation::Wake);
    for (int i = 0; i < 60; ++i) w.step(GRAVITY, kBodyDt);
    // Semi-implicit Euler with damping 0.05: about -25 after one second.
    EXPECT_NEAR(w.linvel(a.body).y, -25.0f, 0.7f);
    EXPECT_NEAR(w.linvel(b.body).y, 0.0f, 1e-6f);
    EXPECT_NEAR(w.translation(b.body).y, 100.0f, 1e-4f);
}

TEST(RigidBody, DampingShrinksVelocityByOneOverOnePlusDtC) {
    PhysicsWorld w({});
    BodyDesc b;
    b.linear_damping = 3.0f;
    b.linvel = {6.0f, 0.0f, 0.0f};
    const BodyHandle body = w.insert_body(b);
    ColliderDesc c;
    c.shape = Shape::ball(0.5f);
    w.insert_collider_with_parent(c, body);
    w.step({}, kBodyDt);
    EXPECT_FLOAT_EQ(w.linvel(body).x, 6.0f * (1.0f / (1.0f + kBodyDt * 3.0f)));
}

// The climber's mass is 1, so a force of 60 over 1/60 s adds a speed of 1 in each step. The second
// step adds its share without another add_force call.
TEST(RigidBody, ForcesPersistUntilResetAndImpulsesActAtOnce) {
    PhysicsWorld w({});
    const Capsule c = add_climber(w, {});
    w.add_force(c.body, {60.0f, 0.0f, 0.0f}, Activation::Wake);
    w.step({}, kBodyDt);
    w.step({}, kBodyDt);
    // Two steps of a = 60 (the damping takes a little).
    EXPECT_NEAR(w.linvel(c.body).x, 2.0f, 0.01f);
    // Resetting clears the stored force but not the speed already gained, so one more step leaves
    // x at about 2.
    w.reset_forces(c.body, Activation::Wake);
    w.step({}, kBodyDt);
    EXPECT_NEAR(w.linvel(c.body).x, 2.0f, 0.01f);
    // Read back with no step in between, since an impulse has to change the velocity right away.
    w.apply_impulse(c.body, {0.0f, 0.0f, 3.0f}, Activation::Wake);
    EXPECT_NEAR(w.linvel(c.body).z, 3.0f, 1e-6f);
}

// The point at y = 1.85 is one unit above the centre of mass at 0.85. The linear part is the same
// as for a central impulse, here 1 for a mass of 1.
TEST(RigidBody, ImpulseOffTheCentreOfMassSpinsTheBody) {
    PhysicsWorld w({});
    const Capsule c = add_climber(w, {});
    w.apply_impulse_at_point(c.body, {1.0f, 0.0f, 0.0f}, {0.0f, 1.85f, 0.0f}, Activation::Wake);
    EXPECT_NEAR(w.linvel(c.body).x, 1.0f, 1e-6f);
    // r = (0, 1, 0), r x J = (0, 0, -1), times the inverse inertia about z.
    EXPECT_NEAR(w.angvel(c.body).z, -8.333334f, 1e-4f);
}

// The flags run in the order x, y, z and lock just the rotations marked true. The locked axes must
// stay at exactly zero, while the same torque still turns the body about y.
TEST(RigidBody, LockedRotationsIgnoreTorqueAboutThoseAxes) {
    PhysicsWorld w({});
    const Capsule c = add_climber(w, {});
    w.set_locked_axes(c.body, {true, false, true}, Activation::Wake);
    w.add_torque(c.body, {1.0f, 1.0f, 1.0f}, Activation::Wake);
    w.step({}, kBodyDt);
    EXPECT_EQ(w.angvel(c.body).x, 0.0f);
    EXPECT_EQ(w.angvel(c.body).z, 0.0f);
    EXPECT_GT(w.angvel(c.body).y, 0.0f);
}

TEST(RigidBody, DensityGivesTheMass) {
    // A pole: capsule of half segment 4.93 and radius 0.07 at density 6.5 weighs about 1.
    const MassProperties pole = mass_properties_of(Shape::capsule_y(4.93f, 0.07f), 6.5f);
    EXPECT_NEAR(pole.mass, 0.996f, 0.001f);
    const MassProperties coil = mass_properties_of(Shape::cylinder(0.07f, 0.34f), 12.0f);
    EXPECT_NEAR(coil.mass, 0.61f, 0.001f);
    const MassProperties ball = mass_properties_of(Shape::ball(1.0f), 3.0f);
    EXPECT_NEAR(ball.mass, 4.0f * pm::kPi, 1e-4f);
    EXPECT_NEAR(ball.principal_inv_inertia.x, 1.0f / (0.4f * 4.0f * pm::kPi), 1e-5f);
}

// A handle is an index plus a generation. Removing the body takes its collider along, and a later
// body may reuse the index, so only the generation tells the old handle from the new one.
TEST(RigidBody, RemovingABodyRemovesItsColliderAndStalesTheHandles) {
    PhysicsWorld w(GRAVITY);
    add_ground(w);
    const Capsule a = add_climber(w, {});
    EXPECT_EQ(w.body_count(), 1u);
    EXPECT_EQ(w.collider_count(), 2u);
    w.remove_body(a.body);
    EXPECT_FALSE(w.contains(a.body));
    EXPECT_FALSE(w.contains(a.collider));
    EXPECT_EQ(w.collider_count(), 1u);
    const Capsule b = add_climber(w, {});
    // The slot comes back with a new generation.
    EXPECT_EQ(b.body.index, a.body.index);
    EXPECT_NE(b.body, a.body);
    EXPECT_FALSE(w.contains(a.body));
    // Reading through a stale handle ends the process with this message instead of returning the
    // new body's position. Callers that may hold an old handle have to ask contains first.
    EXPECT_DEATH(w.translation(a.body), "no live body");
}

// Handles given out by the source world keep working in the target, because the bodies keep their
// slots and generations. The count of 2 shows that the target's former ground and climber did not
// stay behind.
TEST(RigidBody, WorldsMoveAndReplaceEachOther) {
    PhysicsWorld a(GRAVITY);
    add_ground(a);
    const Capsule c = add_climber(a, {0.0f, 3.0f, 0.0f});
    PhysicsWorld b(GRAVITY);
    add_ground(b);
    add_climber(b, {5.0f, 3.0f, 0.0f});
    b = std::move(a);  // b's old world is taken apart, a's lives on in b
    for (int i = 0; i < 60; ++i) b.step(GRAVITY, kBodyDt);
    // A fall of 3 under a gravity of 25 takes about half a second, so sixty steps are enough to
    // land.
    EXPECT_NEAR(b.translation(c.body).y, 0.0f, 0.1f);
    EXPECT_EQ(b.collider_count(), 2u);
}

// One shape, one ray and the expected answer. The time of impact is in multiples of the
// direction's length, and for a miss it and the normal are not looked at.
struct RayCase {
    const char* name;
    Shape shape;
    Vec3 at;
    Quat rotation;
    Vec3 origin, dir;
    Solidity solid;
    bool hit;
    float toi;
    Vec3 normal;
};

class RayShapes : public ::testing::TestWithParam<RayCase> {};

TEST_P(RayShapes, HitsAsTheShapeIs) {
    const RayCase& c = GetParam();
    PhysicsWorld w({});
    const ColliderHandle h = add_static_body(w, c.shape, c.at, c.rotation);
    // An empty filter lets the ray see the one collider in the world, so a miss can come only from
    // the shape, the pose or the direction.
    const std::optional<RayIntersection> hit = w.cast_ray(c.origin, c.dir, 100.0f, c.solid, {});
    ASSERT_EQ(hit.has_value(), c.hit);
    // Expected misses end here, as there is no intersection to compare.
    if (!hit) return;
    EXPECT_EQ(hit->collider, h);
    EXPECT_NEAR(hit->toi, c.toi, 1e-4f);
    expect_vec_near(hit->normal, c.normal);
}

// A quarter turn about z brings a shape's own x axis onto world y and its y axis onto -x. It makes
// the long box stand up and the thin cylinder lie down.
const Quat kQuarterZ = Quat::from_axis_angle({0.0f, 0.0f, 1.0f}, pm::kPi * 0.5f);

// From inside, a solid shape answers at time 0 with a zero normal, while a hollow one reports the
// wall ahead with the normal facing back. The ball's direction has length 2, so a distance of 8
// gives 4. The rotated box is half a unit deep along x, hence 5 - 0.5 = 4.5. The lying cylinder
// reaches to x = 0.2, so a ray at 0.1 hits at 2 - 1.05 = 0.95 and one at 0.3 misses.
INSTANTIATE_TEST_SUITE_P(Cases, RayShapes,
                         ::testing::Values(RayCase{"box_top",
                                                   Shape::cuboid({1, 1, 1}),
                                                   {0, 1, 0},
                                                   {},
                                                   {0, 5, 0},
                                                   {0, -1, 0},
                                                   Solidity::Hollow,
                                                   true,
                                                   3,
                                                   {0, 1, 0}},
                                           RayCase{"box_side_rotated",
                                                   Shape::cuboid({2, 0.5f, 0.5f}),
                                                   {0, 0, 0},
                                                   kQuarterZ,
                                                   {5, 1, 0},
                                                   {-1, 0, 0},
                                                   Solidity::Hollow,
                                                   true,
                                                   4.5f,
                                                   {1, 0, 0}},
                                           RayCase{"box_inside_solid",
                                                   Shape::cuboid({1, 1, 1}),
                                                   {},
                                                   {},
                                                   {0, 0, 0},
                                                   {1, 0, 0},
                                                   Solidity::Solid,
                                                   true,
                                                   0,
                                                   {0, 0, 0}},
                                           RayCase{"box_inside_hollow",
                                                   Shape::cuboid({1, 1, 1}),
                                                   {},
                                                   {},
                                                   {0, 0, 0},
                                                   {1, 0, 0},
                                                   Solidity::Hollow,
                                                   true,
                                                   1,
                                                   {-1, 0, 0}},
                                           RayCase{"box_miss",
                                                   Shape::cuboid({1, 1, 1}),
                                                   {},
                                                   {},
                                                   {0, 5, 3},
                                                   {0, -1, 0},
                                                   Solidity::Hollow,
                                                   false,
                                                   0,
                                                   {}},
                                           RayCase{"box_behind",
                                                   Shape::cuboid({1, 1, 1}),
                                                   {},
                                                   {},
                                                   {0, 5, 0},
                                                   {0, 1, 0},
                                                   Solidity::Hollow,
                                                   false,
                                                   0,
                                                   {}},
                                           RayCase{"ball",
                                                   Shape::ball(2),
                                                   {0, 0, 0},
                                                   {},
                                                   {-10, 0, 0},
                                                   {2, 0, 0},
                                                   Solidity::Hollow,
                                                   true,
                                                   4,
                                                   {-1, 0, 0}},
                                           RayCase{"ball_inside_solid",
                                                   Shape::ball(2),
                                                   {},
                                                   {},
                                                   {0.5f, 0, 0},
                                                   {1, 0, 0},
                                                   Solidity::Solid,
                                                   true,
                                                   0,
                                                   {}},
                                           RayCase{"capsule_side",
                                                   Shape::capsule({0, 0, 0}, {0, 4, 0}, 0.5f),
                                                   {},
                                                   {},
                                                   {3, 2, 0},
                                                   {-1, 0, 0},
                                                   Solidity::Hollow,
                                                   true,
                                                   2.5f,
                                                   {1, 0, 0}},
                                           RayCase{"capsule_end",
                                                   Shape::capsule({0, 0, 0}, {0, 4, 0}, 0.5f),
                                                   {},
                                                   {},
                                                   {0, 10, 0},
                                                   {0, -1, 0},
                                                   Solidity::Hollow,
                                                   true,
                                                   5.5f,
                                                   {0, 1, 0}},
                                           RayCase{"capsule_between_points",
                                                   Shape::capsule({0, 1, 0}, {4, 1, 0}, 0.25f),
                                                   {},
                                                   {},
                                                   {2, 5, 0},
                                                   {0, -1, 0},
                                                   Solidity::Hollow,
                                                   true,
                                                   3.75f,
                                                   {0, 1, 0}},
                                           RayCase{"capsule_inside_solid",
                                                   Shape::capsule({0, 0, 0}, {0, 4, 0}, 0.5f),
                                                   {},
                                                   {},
                                                   {0.1f, 2, 0},
                                                   {1, 0, 0},
                                                   Solidity::Solid,
                                                   true,
                                                   0,
                                                   {}},
                                           RayCase{"cylinder_cap",
                                                   Shape::cylinder(1, 0.5f),
                                                   {0, 1, 0},
                                                   {},
                                                   {0.2f, 5, 0},
                                                   {0, -1, 0},
                                                   Solidity::Hollow,
                                                   true,
                                                   3,
                                                   {0, 1, 0}},
                                           RayCase{"cylinder_side",
                                                   Shape::cylinder(1, 0.5f),
                                                   {0, 1, 0},
                                                   {},
                                                   {0, 1, -4},
                                                   {0, 0, 1},
                                                   Solidity::Hollow,
                                                   true,
                                                   3.5f,
                                                   {0, 0, -1}},
                                           RayCase{"cylinder_bar_along_x",
                                                   Shape::cylinder(0.2f, 0.05f),
                                                   {0, 1, 0},
                                                   kQuarterZ,
                                                   {0.1f, 2, 0},
                                                   {0, -1, 0},
                                                   Solidity::Hollow,
                                                   true,
                                                   0.95f,
                                                   {0, 1, 0}},
                                           RayCase{"cylinder_past_the_end",
                                                   Shape::cylinder(0.2f, 0.05f),
                                                   {0, 1, 0},
                                                   kQuarterZ,
                                                   {0.3f, 2, 0},
                                                   {0, -1, 0},
                                                   Solidity::Hollow,
                                                   false,
                                                   0,
                                                   {}}),
                         [](const ::testing::TestParamInfo<RayCase>& i) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // wants each name once, which the case names have to respect.
                             return std::string(i.param.name);
                         });

// The near box has its front face at z = 5 - 1 = 4, so a limit of 3.9 just falls short. The limit
// and the result are both measured in lengths of the direction.
TEST(RigidBodyQueries, RayTakesTheNearestAndHonoursMaxToi) {
    PhysicsWorld w({});
    const ColliderHandle near = add_static_body(w, Shape::cuboid({1, 1, 1}), {0, 0, 5});
    const ColliderHandle far = add_static_body(w, Shape::cuboid({1, 1, 1}), {0, 0, 10});
    auto hit = w.cast_ray({}, {0, 0, 1}, 100.0f, Solidity::Solid, {});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->collider, near);
    EXPECT_FLOAT_EQ(hit->toi, 4.0f);
    EXPECT_FALSE(w.cast_ray({}, {0, 0, 1}, 3.9f, Solidity::Solid, {}));
    // A direction of length 2 halves the time of impact.
    hit = w.cast_ray({}, {0, 0, 2}, 100.0f, Solidity::Solid, {});
    ASSERT_TRUE(hit);
    EXPECT_FLOAT_EQ(hit->toi, 2.0f);
    QueryFilter skip_near;
    skip_near.exclude_collider = near;
    hit = w.cast_ray({}, {0, 0, 1}, 100.0f, Solidity::Solid, skip_near);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->collider, far);
    // The predicate returns true for a collider to keep. Combined with the excluded near box it
    // leaves no candidate, which shows that the two conditions apply together.
    auto not_far = [&](ColliderHandle h) { return h != far; };
    QueryFilter pred;
    pred.predicate = not_far;
    pred.exclude_collider = near;
    EXPECT_FALSE(w.cast_ray({}, {0, 0, 1}, 100.0f, Solidity::Solid, pred));
}

// The list has to match whole handles and not slots. The box at z = 3 takes the slot of the
// removed one, so a stale handle in the list must not hide it.
TEST(RigidBodyQueries, ExcludeListLeavesOutExactlyItsColliders) {
    PhysicsWorld w({});
    const ColliderHandle near = add_static_body(w, Shape::cuboid({1, 1, 1}), {0, 0, 5});
    const ColliderHandle far = add_static_body(w, Shape::cuboid({1, 1, 1}), {0, 0, 10});
    const ColliderHandle gone = add_static_body(w, Shape::cuboid({1, 1, 1}), {0, 0, 20});
    w.remove_collider(gone);
    const ColliderHandle reused = add_static_body(w, Shape::cuboid({1, 1, 1}), {0, 0, 3});
    ASSERT_EQ(reused.index, gone.index);  // same slot, newer generation
    // Point and ray start at the same origin and the boxes line up along z, with faces at 2, 4 and
    // 9. One expected collider therefore serves both queries.
    struct Case {
        std::vector<ColliderHandle> list;
        std::optional<ColliderHandle> nearest;  // of the point and of the ray
    };
    const Case cases[] = {
        {{}, reused},
        {{reused}, near},
        {{gone}, reused},  // a stale handle leaves the live one in its slot alone
        {{reused, near}, far},
        {{far, reused, near}, std::nullopt},
    };
    for (const Case& c : cases) {
        QueryFilter f;
        // The filter holds a pointer, so the list must outlive the queries. Here it belongs to the
        // case array.
        f.exclude_list = &c.list;
        const auto proj = w.project_point({0, 0, 0}, 100.0f, Solidity::Solid, f);
        const auto hit = w.cast_ray({}, {0, 0, 1}, 100.0f, Solidity::Solid, f);
        ASSERT_EQ(proj.has_value(), c.nearest.has_value());
        ASSERT_EQ(hit.has_value(), c.nearest.has_value());
        if (!c.nearest) continue;
        EXPECT_EQ(proj->collider, *c.nearest);
        EXPECT_EQ(hit->collider, *c.nearest);
    }
}

// The ray runs at half height through the climber, so the geometry is a hit throughout. Each later
// miss is owed to the group filter, the excluded body or the disabled collider.
TEST(RigidBodyQueries, GroupFiltersAndDisabledColliders) {
    PhysicsWorld w({});
    const Capsule c = add_climber(w, {0, 0, 5});  // member of group 2 only
    const auto hit = w.cast_ray({0, 1, 0}, {0, 0, 1}, 100.0f, Solidity::Solid, {});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->collider, c.collider);
    EXPECT_FALSE(w.cast_ray({0, 1, 0}, {0, 0, 1}, 100.0f, Solidity::Solid,
                            QueryFilter::only_group(Group::kG1)));
    QueryFilter own;
    own.exclude_body = c.body;
    EXPECT_FALSE(w.cast_ray({0, 1, 0}, {0, 0, 1}, 100.0f, Solidity::Solid, own));
    w.set_enabled(c.collider, false);
    EXPECT_FALSE(w.cast_ray({0, 1, 0}, {0, 0, 1}, 100.0f, Solidity::Solid, {}));
    // The point lies inside the capsule, so an enabled collider would be found at distance 0.
    // Disabling has to hide it from projections as well as from rays.
    EXPECT_FALSE(w.project_point({0, 1, 5}, 10.0f, Solidity::Solid, {}));
}

// There is no step between the move and the query. The old place would give 4.5, and the new one
// gives 20 - 0.5 = 19.5, so queries must work with the pose as set.
TEST(RigidBodyQueries, RaySeesABodyWhereItWasMovedBetweenSteps) {
    PhysicsWorld w({});
    const Capsule c = add_climber(w, {0, 0, 5});
    w.set_translation(c.body, {0, 0, 20}, Activation::Wake);
    const auto hit = w.cast_ray({0, 1, 0}, {0, 0, 1}, 100.0f, Solidity::Solid, {});
    ASSERT_TRUE(hit);
    EXPECT_NEAR(hit->toi, 19.5f, 1e-4f);
}

// Solid and hollow differ only for points inside. Solid returns the point itself, while hollow
// goes to the nearest face, here the top at y = 2, which is 0.5 away against 0.8 or more for the
// sides.
TEST(RigidBodyQueries, PointProjectionReportsInsideAndTheNearestSurface) {
    PhysicsWorld w({});
    const ColliderHandle box = add_static_body(w, Shape::cuboid({1, 1, 1}), {0, 1, 0});
    const ColliderHandle ball = add_static_body(w, Shape::ball(1), {10, 1, 0});
    auto p = w.project_point({0, 1.5f, 0.2f}, 100.0f, Solidity::Solid, {});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->collider, box);
    EXPECT_TRUE(p->is_inside);
    EXPECT_EQ(p->point, (Vec3{0, 1.5f, 0.2f}));
    p = w.project_point({0, 1.5f, 0.2f}, 100.0f, Solidity::Hollow, {});
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->is_inside);
    expect_vec_near(p->point, {0, 2.0f, 0.2f});
    // Outside, the nearer of the two; a far one is found by widening the search.
    p = w.project_point({7, 1, 0}, 100.0f, Solidity::Solid, {});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->collider, ball);
    EXPECT_FALSE(p->is_inside);
    expect_vec_near(p->point, {9, 1, 0});
    EXPECT_NEAR(p->distance, 2.0f, 1e-5f);
    EXPECT_FALSE(w.project_point({7, 1, 0}, 1.5f, Solidity::Solid, {}));
    // The nearest surface is 29 units off, at x = 11, which tests a search well beyond the scene's
    // own size.
    p = w.project_point({40, 1, 0}, 1000.0f, Solidity::Solid, {});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->collider, ball);
}

// This call asks one given collider, with no filter and no distance limit, so it returns a plain
// result and not an optional one.
TEST(RigidBodyQueries, ProjectionOntoCapsuleAndCylinder) {
    PhysicsWorld w({});
    const ColliderHandle cap = add_static_body(w, Shape::capsule({0, 0, 0}, {4, 0, 0}, 0.5f), {});
    PointProjection p = w.project_point_collider(cap, {2, 2, 0}, Solidity::Solid);
    EXPECT_FALSE(p.is_inside);
    expect_vec_near(p.point, {2, 0.5f, 0});
    p = w.project_point_collider(cap, {2, 0.3f, 0}, Solidity::Hollow);
    EXPECT_TRUE(p.is_inside);
    expect_vec_near(p.point, {2, 0.5f, 0});
    const ColliderHandle cyl = add_static_body(w, Shape::cylinder(1, 0.5f), {0, 10, 0});
    // The point is 0.1 below the cap at y = 11 but 0.4 from the side at radius 0.5, so the hollow
    // projection goes up to the cap.
    p = w.project_point_collider(cyl, {0.1f, 10.9f, 0}, Solidity::Hollow);
    EXPECT_TRUE(p.is_inside);
    expect_vec_near(p.point, {0.1f, 11, 0});
    p = w.project_point_collider(cyl, {2, 10, 0}, Solidity::Solid);
    EXPECT_FALSE(p.is_inside);
    expect_vec_near(p.point, {0.5f, 10, 0});
}

std::shared_ptr<HeightfieldData> ramp_field() {
    // 5 x 5 vertices over 8 x 8 units: height = x index (a slope of 0.5 along x).
    auto h = std::make_shared<HeightfieldData>();
    h->rows = 5;
    h->cols = 5;
    h->scale = {8.0f, 1.0f, 8.0f};
    for (std::size_t r = 0; r < 5; ++r) {
        // Heights are stored row after row. The value follows the column, so the ramp rises along
        // x and is level along z.
        for (std::size_t c = 0; c < 5; ++c) h->heights.push_back(static_cast<float>(c));
    }
    return h;
}

// The field is centred on the collider's position and columns run along x. With rows and columns
// swapped, z = 0.3 would give a height of 2.15 and a time of 7.85 instead of 7.5, so the test also
// fixes the orientation.
TEST(RigidBodyQueries, HeightfieldIsPlacedLikeTheGrid) {
    PhysicsWorld w({});
    ColliderDesc d;
    d.shape = Shape::heightfield_of(ramp_field());
    d.smooth_internal_edges = true;
    const ColliderHandle hf = w.insert_collider(d);
    // At x = 1 the height is (1 + 4) / 2 = 2.5.
    const auto hit = w.cast_ray({1, 10, 0.3f}, {0, -1, 0}, 20.0f, Solidity::Hollow, {});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->collider, hf);
    EXPECT_NEAR(hit->toi, 7.5f, 1e-3f);
    expect_vec_near(hit->normal, Vec3{-0.5f, 1, 0}.normalized(), 1e-3f);
    // Below the surface: inside, and solid rays start hit.
    auto p = w.project_point({1, 2, 0.3f}, 10.0f, Solidity::Solid, {});
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->is_inside);
    const auto solid = w.cast_ray({1, 2, 0.3f}, {0, 1, 0}, 20.0f, Solidity::Solid, {});
    ASSERT_TRUE(solid);
    // The point at y = 2 is under the surface height of 2.5. A solid heightfield counts the space
    // below it as its inside, so the ray hits before it travels.
    EXPECT_EQ(solid->toi, 0.0f);
    p = w.project_point({1, 3.5f, 0.3f}, 10.0f, Solidity::Solid, {});
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->is_inside);
    // The nearest point of a 0.5 slope lies along its normal.
    const float along_normal = Vec3{-0.5f, 1, 0}.normalized().y;
    // The point is one unit straight above the surface, and on this slope the perpendicular
    // distance is the cosine of the angle, about 0.894.
    EXPECT_NEAR(p->distance, along_normal, 1e-3f);
}

// The field's middle is 2 high and the ball starts at 4, so it lands after roughly twenty of the
// thirty steps. Only then is there a pair to inspect.
TEST(RigidBodyContacts, BallRestsOnTheHeightfield) {
    PhysicsWorld w(GRAVITY);
    ColliderDesc d;
    d.shape = Shape::heightfield_of(ramp_field());
    d.smooth_internal_edges = true;
    const ColliderHandle hf = w.insert_collider(d);
    BodyDesc b;
    b.translation = {0.0f, 4.0f, 0.0f};
    const BodyHandle ball = w.insert_body(b);
    ColliderDesc c;
    c.shape = Shape::ball(0.5f);
    const ColliderHandle bc = w.insert_collider_with_parent(c, ball);
    for (int i = 0; i < 30; ++i) w.step(GRAVITY, kBodyDt);
    const auto pairs = w.contact_pairs_with(bc);
    ASSERT_EQ(pairs.size(), 1u);
    // The collider asked about comes first in the pair, and the normal points away from it. For
    // that reason the expected normal is the slope's own, negated.
    EXPECT_EQ(pairs[0].collider1, bc);
    EXPECT_EQ(pairs[0].collider2, hf);
    ASSERT_FALSE(pairs[0].manifolds.empty());
    // The normal points out of the ball, into the slope.
    const ContactManifold& m = pairs[0].manifolds[0];
    ASSERT_FALSE(m.points.empty());
    expect_vec_near(m.normal, -Vec3{-0.5f, 1, 0}.normalized(), 0.05f);
    EXPECT_LT(m.points[0].distance, 0.05f);
}

// Without internal-edge smoothing a capsule sliding over a flat heightfield bumps on the
// triangle edges and loses most of its speed.
TEST(RigidBodyContacts, CapsuleSlidesSmoothlyAcrossHeightfieldEdges) {
    PhysicsWorld w(GRAVITY);
    auto flat = std::make_shared<HeightfieldData>();
    // 41 vertices over 40 units make cells one unit wide. The path from x = -15 to about 9.5
    // crosses some two dozen cell borders and the diagonals between them, and it ends well inside
    // the field.
    flat->rows = flat->cols = 41;
    flat->scale = {40.0f, 1.0f, 40.0f};
    flat->heights.assign(41 * 41, 0.0f);
    ColliderDesc d;
    d.shape = Shape::heightfield_of(flat);
    d.smooth_internal_edges = true;
    d.friction = 0.0f;
    d.friction_combine = CombineRule::Min;
    w.insert_collider(d);
    const Capsule c = add_climber(w, {-15.0f, 0.0f, -14.3f}, 0.0f);
    w.set_friction(c.collider, 0.0f, CombineRule::Min);
    // With the rotations locked, a bump cannot hide as spin and has to appear in the linear
    // velocity that is checked.
    w.set_locked_axes(c.body, {true, true, true}, Activation::Wake);
    w.set_linvel(c.body, {8.0f, 0.0f, 3.0f}, Activation::Wake);
    float bump = 0.0f;
    float damped = 8.0f;  // only the climber's linear damping of 0.05 slows it
    for (int i = 0; i < 200; ++i) {
        w.step(GRAVITY, kBodyDt);
        // Repeats the world's damping rule step by step, so the expected speed is exact enough for
        // a tolerance of 0.05.
        damped *= 1.0f / (1.0f + kBodyDt * 0.05f);
        // The first steps are left out, as the capsule may still be settling onto the surface
        // then.
        if (i > 20) bump = fmax(bump, pm::abs(w.linvel(c.body).y));
    }
    EXPECT_LT(bump, 0.1f);
    EXPECT_NEAR(w.linvel(c.body).x, damped, 0.05f);
    EXPECT_NEAR(w.translation(c.body).y, 0.0f, 0.01f);
}

// A field of bumps, large enough that its internal-edge tables take a while.
std::shared_ptr<HeightfieldData> bumpy_body_field() {
    auto f = std::make_shared<HeightfieldData>();
    f->rows = f->cols = 161;
    f->scale = {80.0f, 1.0f, 80.0f};
    f->heights.resize(161 * 161);
    for (std::size_t k = 0; k < f->heights.size(); ++k) {
        // The heights take seven levels from 0 to about 0.257 in a fixed pattern. Two calls give
        // equal fields, which the comparison of separately built worlds needs.
        f->heights[k] = 0.3f * static_cast<float>((k * 2654435761u) % 7) / 7.0f;
    }
    return f;
}

// A climber sliding over one field, with a world of its own. It starts 0.5 up, above the highest
// bump of about 0.257, and each step returns the position for comparison with another run.
struct Slider {
    PhysicsWorld world{GRAVITY};
    Capsule climber;
    // The field is shared and not copied, so several sliders can rest on the same edge tables.
    explicit Slider(std::shared_ptr<const HeightfieldData> field) {
        ColliderDesc d;
        d.shape = Shape::heightfield_of(std::move(field));
        d.smooth_internal_edges = true;
        world.insert_collider(d);
        climber = add_climber(world, {-5.0f, 0.5f, -4.3f});
        world.set_linvel(climber.body, {6.0f, 0.0f, 2.0f}, Activation::Wake);
    }
    Vec3 step() {
        world.step(GRAVITY, kBodyDt);
        return world.translation(climber.body);
    }
};

// The tables are built on threads of their own; every world on the field sees them whole,
// also one built while they are still being made or after the world that started them is gone.
TEST(RigidBodyContacts, WorldsSharingAFieldSeeItsEdgeTablesWhole) {
    // The reference run has a field to itself. The other worlds must reproduce its positions
    // exactly, whichever way their tables came about.
    std::vector<Vec3> alone;
    {
        Slider s(bumpy_body_field());
        for (int i = 0; i < 60; ++i) alone.push_back(s.step());
    }
    const std::shared_ptr<const HeightfieldData> shared = bumpy_body_field();
    { const Slider first(shared); }  // started the tables and went
    // These two use a field whose first world is already gone, while the next one has an equal
    // field of its own.
    Slider a(shared), b(shared);
    Slider c(bumpy_body_field());
    // Tables started ahead of any world, and a field that goes while its tables are built.
    const std::shared_ptr<const HeightfieldData> ahead = bumpy_body_field();
    ahead->start_internal_edges();
    bumpy_body_field()->start_internal_edges();
    Slider d(ahead);
    // The worlds advance in turn, so they are all alive and stepping within the same stretch of
    // time. Exact equality is asked for, because a contact solved with half-filled tables would
    // send the climber on a different path.
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(a.step(), alone[static_cast<std::size_t>(i)]);
        ASSERT_EQ(b.step(), alone[static_cast<std::size_t>(i)]);
        ASSERT_EQ(c.step(), alone[static_cast<std::size_t>(i)]);
        ASSERT_EQ(d.step(), alone[static_cast<std::size_t>(i)]);
    }
}

// Min wins as soon as either side asks for it: 1.0 and 0.1 give 0.1, not the average of 0.55. Only
// when both sides say Average does 0.9 with 0.5 give 0.7.
TEST(RigidBodyContacts, FrictionCombineRules) {
    EXPECT_FLOAT_EQ(combine_friction(0.9f, CombineRule::Average, 0.5f, CombineRule::Average), 0.7f);
    EXPECT_FLOAT_EQ(combine_friction(0.0f, CombineRule::Min, 1.0f, CombineRule::Average), 0.0f);
    EXPECT_FLOAT_EQ(combine_friction(1.0f, CombineRule::Average, 0.1f, CombineRule::Min), 0.1f);
}

// A climber standing on a slope: full friction holds it, zero friction with the min rule lets
// it slide, and the change reaches contacts that already exist.
TEST(RigidBodyContacts, FrictionChangeReachesExistingContacts) {
    PhysicsWorld w(GRAVITY);
    const Quat tilt = Quat::from_axis_angle({0.0f, 0.0f, 1.0f}, 0.25f);
    add_static_body(w, Shape::cuboid({20, 1, 20}), {0, -1, 0}, tilt, 1.0f);
    const Capsule c = add_climber(w, {0, 0.5f, 0});
    w.set_locked_axes(c.body, {true, true, true}, Activation::Wake);
    for (int i = 0; i < 60; ++i) w.step(GRAVITY, kBodyDt);
    // Taken after a second of settling, so the landing does not count as sliding.
    const Vec3 rest = w.translation(c.body);
    for (int i = 0; i < 30; ++i) w.step(GRAVITY, kBodyDt);
    EXPECT_NEAR(w.translation(c.body).x, rest.x, 0.02f);
    w.set_friction(c.collider, 0.0f, CombineRule::Min);
    for (int i = 0; i < 30; ++i) w.step(GRAVITY, kBodyDt);
    // Turning the slab about +z raises its +x side, so downhill is towards negative x.
    EXPECT_LT(w.translation(c.body).x, rest.x - 0.5f);
}

// Two colliders meet only if each accepts the other's membership. The climber accepts every group,
// but the item leaves out group 2, and that one refusal is enough.
TEST(RigidBodyContacts, GroupsChangedOnTheFlyLetBodiesPassThrough) {
    PhysicsWorld w(GRAVITY);
    add_ground(w);
    const Capsule climber = add_climber(w, {0, 0, 0});
    w.set_locked_axes(climber.body, {true, true, true}, Activation::Wake);
    BodyDesc b;
    b.translation = {0, 4, 0};
    const BodyHandle item = w.insert_body(b);
    ColliderDesc c;
    c.shape = Shape::ball(0.3f);
    c.groups = {Group::kG3, Group::kAll & ~Group::kG2};
    const ColliderHandle ic = w.insert_collider_with_parent(c, item);
    for (int i = 0; i < 90; ++i) w.step(GRAVITY, kBodyDt);
    // Passed through the climber down to the ground.
    EXPECT_NEAR(w.translation(item).y, 0.3f, 0.05f);
    // The item is lifted back and its speed cleared, so the second fall starts like the first and
    // only the groups differ.
    w.set_translation(item, {0, 4, 0}, Activation::Wake);
    w.set_linvel(item, {}, Activation::Wake);
    w.set_groups(ic, {Group::kG3, Group::kAll});
    // Now it lands on the climber's head (1.95 tall) instead of passing through.
    float lowest = 4.0f;
    for (int i = 0; i < 40; ++i) {
        w.step(GRAVITY, kBodyDt);
        // Follows the lowest point over the whole fall, since a single reading at the end could
        // miss a dip into the climber. Resting on the head would put the centre at 1.95 + 0.3 =
        // 2.25, above the limit of 2.
        lowest = fmin(lowest, w.translation(item).y);
    }
    EXPECT_GT(lowest, 2.0f);
}

// A static collider inserted while a body is in the world pairs with it at once. Nothing else
// would find the pair: the body does not move out of its broadphase box, so no step looks again.
TEST(RigidBodyContacts, StaticInsertedUnderABodyInTheWorldPairsWithIt) {
    // Sleeping and awake bodies are both tried, as the new pair must be made in either state.
    for (const bool asleep : {true, false}) {
        SCOPED_TRACE(asleep ? "asleep" : "awake");
        PhysicsWorld w({});
        // The ball reaches down to y = -0.01 and the floor's top will be at 0, so the two overlap
        // slightly from the moment of insertion. There is no gravity to bring them together.
        const BodyHandle body = add_ball(w, {0, 0.49f, 0}, asleep);
        // This step runs before the floor exists, so the body is already part of a stepped world
        // when the floor arrives.
        w.step({}, kBodyDt);
        const ColliderHandle floor = add_static_body(w, Shape::cuboid({2, 0.5f, 2}), {0, -0.5f, 0});
        w.wake_up(body);
        w.step({}, kBodyDt);
        const std::vector<ContactPair> pairs = w.contact_pairs_with(floor);
        ASSERT_EQ(pairs.size(), 1u);
        ASSERT_FALSE(pairs[0].manifolds.empty());
        EXPECT_FALSE(pairs[0].manifolds[0].points.empty());
    }
}

// A body inserted asleep ignores gravity and keeps its exact position until wake_up. Putting it
// back to sleep also clears the speed it gained, so it does not carry on with the old motion when
// woken again.
TEST(RigidBodySleep, SleepingBodiesStayPutUntilWoken) {
    PhysicsWorld w(GRAVITY);
    const BodyHandle body = add_ball(w, {0, 5, 0}, true);
    EXPECT_TRUE(w.is_sleeping(body));
    for (int i = 0; i < 10; ++i) w.step(GRAVITY, kBodyDt);
    EXPECT_EQ(w.translation(body), (Vec3{0, 5, 0}));
    w.wake_up(body);
    EXPECT_FALSE(w.is_sleeping(body));
    w.step(GRAVITY, kBodyDt);
    EXPECT_LT(w.translation(body).y, 5.0f);
    w.sleep(body);
    EXPECT_TRUE(w.is_sleeping(body));
    EXPECT_EQ(w.linvel(body), Vec3{});
}

// At 300 units per second the ball covers 5 units in one step, fifty times the wall's thickness of
// 0.1. Checking only the positions at the ends of steps could miss the wall, so the body asks for
// continuous detection.
TEST(RigidBodyCcd, FastThinBodyDoesNotTunnelThroughAThinWall) {
    PhysicsWorld w({});
    add_static_body(w, Shape::cuboid({0.05f, 5, 5}), {5, 0, 0});
    BodyDesc b;
    b.ccd = true;
    b.linvel = {300.0f, 0, 0};
    const BodyHandle body = w.insert_body(b);
    ColliderDesc c;
    c.shape = Shape::ball(0.1f);
    w.insert_collider_with_parent(c, body);
    for (int i = 0; i < 5; ++i) w.step({}, kBodyDt);
    EXPECT_LT(w.translation(body).x, 5.0f);
}

// The whole scene is built afresh for each run, so the result must not depend on addresses,
// leftover state or timing. The stacked climbers fall on each other and on the box, which gives
// the solver many contacts whose order could matter.
TEST(RigidBodyDeterminism, TwoWorldsGiveTheSameBits) {
    auto run = [] {
        PhysicsWorld w(GRAVITY);
        add_ground(w);
        add_static_body(w, Shape::cuboid({1, 2, 1}), {2, 2, 0});
        std::vector<BodyHandle> bodies;
        for (int i = 0; i < 6; ++i) {
            bodies.push_back(add_climber(w, {0.3f * i, 1.0f + 2.1f * i, 0.1f * i}).body);
        }
        std::vector<float> out;
        for (int t = 0; t < 200; ++t) {
            // The push goes to each climber in turn. Forces stay until reset and there is no reset
            // here, so they add up and keep the pile moving.
            w.add_force(bodies[t % 6], {3.0f, 0, 1.0f}, Activation::Wake);
            w.step(GRAVITY, kBodyDt);
            for (BodyHandle b : bodies) {
                const Vec3 p = w.translation(b);
                const Quat q = w.rotation(b);
                out.insert(out.end(), {p.x, p.y, p.z, q.x, q.y, q.z, q.w});
            }
        }
        return out;
    };
    const std::vector<float> a = run(), b = run();
    ASSERT_EQ(a.size(), b.size());
    // Compares bytes and not values, so even a zero with a different sign counts as a difference.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace veltrock::sim
