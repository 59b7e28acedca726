/*
 * Checks the parent and child links between entities, and the world-space transforms and
 * visibility derived from them. The earlier tests edit a bare World and call propagate_transforms
 * or propagate_visibility by hand, because the derived components are stale until such a pass has
 * run. The later ones drive an App, where update() runs the propagation and has to notice every
 * kind of change since the previous update. Commands add one more delay: their edits reach the
 * World when the queue is applied.
 */
#include <gtest/gtest.h>

#include <glm/gtc/constants.hpp>

#include "engine/commands.h"
#include "engine/plugins.h"
#include "engine/transform.h"
#include "engine/visibility.h"
#include "engine/world.h"

namespace veltrock::engine {
namespace {

// A component with no effect on transforms or visibility, for entities that matter only through
// their links.
struct Name {
    int id = 0;
};

// Compares each axis with a tolerance of 1e-5, since rotations leave small rounding errors. A
// failure is reported at these lines, not at the caller's.
void expect_near(glm::vec3 a, glm::vec3 b) {
    EXPECT_NEAR(a.x, b.x, 1e-5f);
    EXPECT_NEAR(a.y, b.y, 1e-5f);
    EXPECT_NEAR(a.z, b.z, 1e-5f);
}

// The tree is root with children keep and gone, then grandchild under gone and great under
// grandchild. Despawning gone removes 3 of the 5 entities, counting gone itself, and must also
// take it out of root's child list.
TEST(Hierarchy, RecursiveDespawnRemovesTheWholeSubtreeOnly) {
    World world;
    const Entity root = world.spawn(Name{0});
    const Entity keep = world.spawn(Name{1});
    const Entity gone = world.spawn(Name{2});
    const Entity grandchild = world.spawn(Name{3});
    const Entity great = world.spawn(Name{4});
    world.set_parent(keep, root);
    world.set_parent(gone, root);
    world.set_parent(grandchild, gone);
    world.set_parent(great, grandchild);

    EXPECT_EQ(world.despawn_recursive(gone), 3u);
    for (Entity e : {gone, grandchild, great}) EXPECT_FALSE(world.alive(e));
    EXPECT_TRUE(world.alive(root));
    EXPECT_TRUE(world.alive(keep));
    EXPECT_EQ(world.children(root), std::vector<Entity>{keep});
    EXPECT_EQ(world.query<const Name>().count(), 2u);
}

TEST(Hierarchy, RecursiveDespawnThroughCommands) {
    World world;
    CommandQueue queue;
    Commands commands(world, queue);
    // The id is usable at once, before the queue is applied, so further commands can refer to the
    // entity.
    const Entity root = commands.spawn(Name{0}).id();
    commands.entity(root).with_children([](ChildSpawner& c) {
        const Entity mid = c.spawn(Name{1}).id();
        c.spawn(Name{2});
        (void)mid;
    });
    // The links made in with_children reach the World here; reading world.children(root) any
    // earlier would not find them. Children keep their spawn order, so at(0) is Name{1}.
    queue.apply(world);
    const Entity mid = world.children(root).at(0);
    const Entity leaf = commands.spawn(Name{3}).set_parent(mid).id();
    queue.apply(world);
    ASSERT_EQ(world.parent(leaf), mid);
    EXPECT_EQ(world.children(root).size(), 2u);

    // The four entities are root, its two children and the leaf added under the first child.
    commands.entity(root).despawn_recursive();
    EXPECT_EQ(world.entity_count(), 4u);  // not before the queue is applied
    queue.apply(world);
    EXPECT_EQ(world.entity_count(), 0u);
}

// Despawning only the parent must also clear the child's link, or the child would keep pointing at
// a dead entity.
TEST(Hierarchy, PlainDespawnOrphansTheChildren) {
    World world;
    const Entity parent = world.spawn(Name{});
    const Entity child = world.spawn(Name{});
    world.set_parent(child, parent);
    world.despawn(parent);
    EXPECT_TRUE(world.alive(child));
    EXPECT_FALSE(world.parent(child));
}

// Starts from the chain a, b, c. A refused set_parent returns false and changes nothing, so a
// still has no parent afterwards. Moving c under a takes it out of b's list and appends it after b
// in a's.
TEST(Hierarchy, ReparentingMovesTheChildAndCyclesAreRefused) {
    World world;
    const Entity a = world.spawn(Name{});
    const Entity b = world.spawn(Name{});
    const Entity c = world.spawn(Name{});
    ASSERT_TRUE(world.set_parent(b, a));
    ASSERT_TRUE(world.set_parent(c, b));
    EXPECT_FALSE(world.set_parent(a, c));  // a is c's ancestor
    EXPECT_FALSE(world.set_parent(a, a));
    EXPECT_FALSE(world.parent(a));
    ASSERT_TRUE(world.set_parent(c, a));
    EXPECT_TRUE(world.children(b).empty());
    EXPECT_EQ(world.children(a), (std::vector<Entity>{b, c}));
    EXPECT_TRUE(world.remove_parent(c));
    EXPECT_EQ(world.children(a), std::vector<Entity>{b});
}

TEST(Transform, PropagatesThroughThreeLevels) {
    World world;
    const glm::quat quarter = glm::angleAxis(glm::half_pi<float>(), glm::vec3(0, 1, 0));
    const Entity root = world.spawn(Transform::from_xyz(10, 0, 0).with_rotation(quarter));
    const Entity mid = world.spawn(Transform::from_xyz(1, 0, 0).with_scale(glm::vec3(2)));
    const Entity leaf = world.spawn(Transform::from_xyz(0, 0, -1));
    world.set_parent(mid, root);
    world.set_parent(leaf, mid);
    propagate_transforms(world);

    // Root turned a quarter about +y: its +x is world -z, its -z is world -x.
    expect_near(world.get<GlobalTransform>(root)->translation(), {10, 0, 0});
    // Mid's offset (1, 0, 0) is turned to (0, 0, -1) and added to root's (10, 0, 0).
    expect_near(world.get<GlobalTransform>(mid)->translation(), {10, 0, -1});
    // The leaf's offset is scaled by 2 in mid's frame, then turned by the root.
    expect_near(world.get<GlobalTransform>(leaf)->translation(), {8, 0, -1});
    // The scale read back is the accumulated one: the leaf's own scale is 1 and the 2 comes from
    // mid.
    const Transform back = world.get<GlobalTransform>(leaf)->to_transform();
    expect_near(back.scale, glm::vec3(2));

    // Moving the root moves the whole subtree on the next propagation.
    world.get_mut<Transform>(root)->translation = {0, 5, 0};
    propagate_transforms(world);
    // Root keeps its quarter turn, so mid lands at (0, 5, -1) and the leaf's turned offset (-2, 0,
    // 0) is added to that.
    expect_near(world.get<GlobalTransform>(leaf)->translation(), {-2, 5, -1});
}

// A propagation that rewrote an unchanged GlobalTransform would mark it as changed and fail here,
// as it would make every system that filters on changes do needless work.
TEST(Transform, OnlyMovedGlobalTransformsCountAsChanged) {
    World world;
    const Entity still = world.spawn(Transform::from_xyz(1, 2, 3));
    const Entity moved = world.spawn(Transform::from_xyz(0, 0, 0));
    propagate_transforms(world);
    const Tick seen = world.increment_change_tick();
    // Moves the clock past the tick kept in seen, so the writes below are clearly newer than it.
    world.increment_change_tick();
    world.get_mut<Transform>(moved)->translation.x = 4;
    propagate_transforms(world);
    EXPECT_FALSE(world.changed_since<GlobalTransform>(still, seen));
    EXPECT_TRUE(world.changed_since<GlobalTransform>(moved, seen));
}

TEST(Transform, LookingAtPointsForwardAtTheTarget) {
    const Transform t = Transform::from_xyz(0, 0, 0).looking_at({3, 0, 0});
    expect_near(t.forward(), {1, 0, 0});
    expect_near(t.up(), {0, 1, 0});
    // Degenerate targets leave the rotation alone.
    EXPECT_EQ(Transform::from_xyz(1, 1, 1).looking_at({1, 1, 1}).rotation, glm::quat(1, 0, 0, 0));
}

// Hidden passes down through any number of Inherited levels, here two, until an entity says
// Visible. An Inherited entity without a parent has nothing to inherit and counts as visible.
TEST(Visibility, HiddenIsInheritedAndVisibleOverrides) {
    World world;
    const Entity root = world.spawn(Visibility::Hidden);
    const Entity child = world.spawn(Visibility::Inherited);
    const Entity grandchild = world.spawn(Visibility::Inherited);
    const Entity shown = world.spawn(Visibility::Visible);
    const Entity other_root = world.spawn(Visibility::Inherited);
    world.set_parent(child, root);
    world.set_parent(grandchild, child);
    world.set_parent(shown, root);
    propagate_visibility(world);
    EXPECT_FALSE(world.get<InheritedVisibility>(root)->visible);
    EXPECT_FALSE(world.get<InheritedVisibility>(child)->visible);
    EXPECT_FALSE(world.get<InheritedVisibility>(grandchild)->visible);
    EXPECT_TRUE(world.get<InheritedVisibility>(shown)->visible);
    EXPECT_TRUE(world.get<InheritedVisibility>(other_root)->visible);

    *world.get_mut<Visibility>(root) = Visibility::Inherited;
    propagate_visibility(world);
    EXPECT_TRUE(world.get<InheritedVisibility>(grandchild)->visible);
}

// The middle entity carries only a Name. Propagation must walk through it and hand the root's
// hidden state on, not restart from visible below it.
TEST(Visibility, EntityWithoutVisibilityPassesItsParentsOn) {
    World world;
    const Entity root = world.spawn(Visibility::Hidden);
    const Entity plain = world.spawn(Name{});
    const Entity leaf = world.spawn(Visibility::Inherited);
    world.set_parent(plain, root);
    world.set_parent(leaf, plain);
    propagate_visibility(world);
    EXPECT_FALSE(world.get<InheritedVisibility>(leaf)->visible);
}

// Tags the parent so that the two systems below can tell it from its child.
struct Mover {};

// The parent moves by 1 in each update, before propagation, and the child sits 1 above it. After
// two updates the child must be at (2, 1, 0); if propagation ran before the move, x would lag one
// frame behind at 1.
TEST(CorePlugins, SystemsBeforePropagationAreDrawnTheSameFrame) {
    App app;
    app.add_plugins(CorePlugins{});
    struct Seen {
        glm::vec3 after{0};
    };
    app.init_resource<Seen>();
    app.add_systems(Stage::Startup, [](SystemContext& ctx) {
        ctx.commands()
            .spawn(Transform{}, Visibility::Inherited, Mover{})
            .with_children([](ChildSpawner& c) { c.spawn(Transform::from_xyz(0, 1, 0)); });
    });
    app.add_systems(Stage::PostUpdate, system([](SystemContext& ctx) {
                                           for (auto [e, t] : ctx.query<Transform>().with<Mover>())
                                               t.translation.x += 1;
                                       }).before<TransformSystems>());
    app.add_systems(Stage::PostUpdate,
                    system([](SystemContext& ctx) {
                        for (auto [e, g] : ctx.query<const GlobalTransform>().without<Mover>())
                            ctx.resource_mut<Seen>().after = g.translation();
                    }).after<VisibilitySystems>());
    app.update();
    app.update();
    expect_near(app.world().resource<Seen>().after, {2, 1, 0});
    // single() expects exactly one match. That holds because the child was spawned with a
    // Transform alone, so only the parent has InheritedVisibility. Element 0 of the tuple is the
    // entity, hence get<1>.
    auto inherited = app.world().query<const InheritedVisibility>().single();
    ASSERT_TRUE(inherited);
    EXPECT_TRUE(std::get<1>(*inherited).visible);
}

// Frame by frame through the app, where propagation only revisits what changed since its
// previous run: each kind of change must still reach every entity it affects.
class IncrementalPropagation : public ::testing::Test {
  protected:
    // Builds the chain root, mid, leaf, plus a separate hidden entity to reparent under. The two
    // updates let the changes made by spawning and linking settle, so that a test's later edits
    // are the only new ones.
    IncrementalPropagation() {
        app.add_plugins(TransformPlugin{}, VisibilityPlugin{});
        root = world().spawn(Transform::from_xyz(1, 0, 0), Visibility::Inherited);
        mid = world().spawn(Transform::from_xyz(0, 1, 0), Visibility::Inherited);
        leaf = world().spawn(Transform::from_xyz(0, 0, 1), Visibility::Inherited);
        other = world().spawn(Transform::from_xyz(0, 0, 10), Visibility::Hidden);
        world().set_parent(mid, root);
        world().set_parent(leaf, mid);
        app.update();
        app.update();
    }
    World& world() { return app.world(); }
    // This and shown() dereference the component without a check, so the entity must be alive and
    // have been through propagation.
    glm::vec3 at(Entity e) { return world().get<GlobalTransform>(e)->translation(); }
    bool shown(Entity e) { return world().get<InheritedVisibility>(e)->visible; }
    App app;
    Entity root, mid, leaf, other;
};

TEST_F(IncrementalPropagation, AncestorMoveReachesUnchangedDescendants) {
    expect_near(at(leaf), {1, 1, 1});
    world().get_mut<Transform>(root)->translation.x = 5;
    app.update();
    expect_near(at(leaf), {5, 1, 1});
    // With only the leaf changed, its new offset must be combined with mid's stored result (5, 1,
    // 0), which this pass has no reason to recompute.
    world().get_mut<Transform>(leaf)->translation.z = 2;  // only the leaf changes
    app.update();
    expect_near(at(leaf), {5, 1, 2});
    expect_near(at(mid), {5, 1, 0});
}

TEST_F(IncrementalPropagation, LinkChangesAndRemovedTransformsAreNoticed) {
    // The leaf's own Transform is untouched; only its link changes. Its offset (0, 0, 1) now adds
    // to other's (0, 0, 10), and it becomes hidden with its new parent.
    world().set_parent(leaf, other);
    app.update();
    expect_near(at(leaf), {0, 0, 11});
    EXPECT_FALSE(shown(leaf));
    world().remove_parent(leaf);
    app.update();
    expect_near(at(leaf), {0, 0, 1});
    EXPECT_TRUE(shown(leaf));
    // Without a Transform, mid adds no offset of its own and takes root's position: (1, 1, 0)
    // becomes (1, 0, 0). A removal leaves no changed component behind to find, so it has to be
    // noticed in some other way.
    world().remove<Transform>(mid);
    app.update();
    expect_near(at(mid), {1, 0, 0});
}

// Each step edits one ancestor and checks the leaf, whose own Visibility stays Inherited
// throughout. Visible on mid shields the leaf from the hidden root until that component is
// removed.
TEST_F(IncrementalPropagation, VisibilityChangesReachDescendants) {
    EXPECT_TRUE(shown(leaf));
    *world().get_mut<Visibility>(root) = Visibility::Hidden;
    app.update();
    EXPECT_FALSE(shown(mid));
    EXPECT_FALSE(shown(leaf));
    *world().get_mut<Visibility>(mid) = Visibility::Visible;
    app.update();
    EXPECT_TRUE(shown(leaf));
    world().remove<Visibility>(mid);  // passes the hidden root on again
    app.update();
    EXPECT_FALSE(shown(leaf));
}

// The despawn of mid and leaf, the new spawn and the new link all fall between two updates, so one
// propagation has to cope with them together. The new child ends at root's (1, 0, 0) plus (0, 3,
// 0).
TEST_F(IncrementalPropagation, DespawnedChildrenDoNotDisturbTheRest) {
    world().despawn_recursive(mid);
    const Entity fresh = world().spawn(Transform::from_xyz(0, 3, 0), Visibility::Inherited);
    world().set_parent(fresh, root);
    app.update();
    expect_near(at(fresh), {1, 3, 0});
    EXPECT_TRUE(shown(fresh));
    EXPECT_EQ(world().children(root), std::vector<Entity>{fresh});
}

}  // namespace
}  // namespace veltrock::engine
