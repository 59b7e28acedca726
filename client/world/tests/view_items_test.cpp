// Item views between two ticks: what the post-update system writes for present, just dropped,
// held and unknown items.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "client/session/engine_names.h"
#include "client/session/session.h"
#include "client/world/tests/headless_app.h"
#include "client/world/view.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"
#include "engine/visibility.h"

namespace veltrock::view {
namespace {

using session::ItemSnapshot;
using session::Session;

// Builds a turn of `angle` radians about +Y in x, y, z, w order from the half angle, so about_y(0)
// is {0, 0, 0, 1}, no turn at all.
sim::Quat about_y(float angle) {
    return {0.0f, std::sin(angle / 2.0f), 0.0f, std::cos(angle / 2.0f)};
}

class ItemViewApp : public ::testing::Test {
  protected:
    // The session goes in before the first frame, so that this one frame already builds the item
    // views and the loop can pick the one for item 0.
    void SetUp() override {
        view::testing::add_headless_view_plugins(app);
        app.add_plugin(ViewPlugin{});
        world().insert_resource(Session::create(std::nullopt, 0, {}, 0, {}));
        frame();
        for (auto [e, v] : world().query<const ItemView>())
            if (v.index == 0) view = e;
        // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
        // `view` without a check.
        ASSERT_TRUE(view);
    }
    World& world() { return app.world(); }
    Session& session() { return world().resource_mut<Session>(); }
    void frame() { ASSERT_FALSE(app.update()); }
    // Fills slot 0 of both snapshots, which must exist. The two poses differ in position and turn,
    // so a blend can be told from either end. The accumulator is left alone and each test sets it.
    void set_item(bool previous_present, bool current_present) {
        session().previous.items[0] = {previous_present, {0, 0, 0}, about_y(0.0f)};
        session().current.items[0] = {current_present, {2, 4, 6}, about_y(1.0f)};
    }
    const Transform& transform() { return *world().get<Transform>(*view); }
    Visibility visibility() { return *world().get<Visibility>(*view); }

    App app;
    std::optional<Entity> view;
};

TEST_F(ItemViewApp, PresentInBothTicksIsBlendedAndPlacedThisFrame) {
    struct Case {
        float accumulator;
        glm::vec3 position;
    };
    // The blend factor is the accumulator over one tick of 1/60 s, capped at 1. Half a tick gives
    // 0.5 and so (1, 2, 3), while a whole second still gives the current pose.
    const Case cases[] = {{0.0f, {0, 0, 0}},
                          {0.016666668f / 2.0f, {1, 2, 3}},
                          {0.016666668f, {2, 4, 6}},
                          {1.0f, {2, 4, 6}}};
    set_item(true, true);
    for (const Case& c : cases) {
        session().accumulator = c.accumulator;
        frame();
        EXPECT_EQ(visibility(), Visibility::Inherited);
        EXPECT_NEAR(glm::distance(transform().translation, c.position), 0.0f, 1e-5f);
        EXPECT_EQ(transform().scale, glm::vec3(1.0f));
        // Propagated in the same frame: the pole's world position follows at once.
        EXPECT_NEAR(glm::distance(world().get<GlobalTransform>(*view)->translation(), c.position),
                    0.0f, 1e-5f);
    }
}

TEST_F(ItemViewApp, JustDroppedShowsTheCurrentPose) {
    // With no previous pose there is nothing to blend from. At accumulator 0 a blend would sit at
    // the origin, so (2, 4, 6) can only come from the current snapshot.
    set_item(false, true);
    session().accumulator = 0.0f;
    frame();
    EXPECT_EQ(visibility(), Visibility::Inherited);
    EXPECT_EQ(transform().translation, glm::vec3(2, 4, 6));
}

TEST_F(ItemViewApp, HeldOrPastTheListIsHiddenAndKeepsItsTransform) {
    set_item(true, true);
    session().accumulator = 1.0f;
    frame();
    // Taken by value, because transform() refers to the live component that later frames may
    // write.
    const Transform before = transform();
    set_item(true, false);
    frame();
    EXPECT_EQ(visibility(), Visibility::Hidden);
    EXPECT_EQ(transform(), before);
    // Shows the item again first; otherwise the view would still be hidden from the step above and
    // the next check would prove nothing.
    set_item(true, true);
    frame();
    // An empty list puts index 0 past its end, which has to be handled like a held item.
    session().current.items.clear();
    frame();
    EXPECT_EQ(visibility(), Visibility::Hidden);
    EXPECT_EQ(transform(), before);
}

TEST_F(ItemViewApp, WithoutSessionNothingChanges) {
    set_item(true, true);
    session().accumulator = 1.0f;
    frame();
    const Transform before = transform();
    // Taking the session away and calling the system directly: no change to the view.
    Session s = *world().take_resource<Session>();
    CommandQueue queue;
    SystemLocals locals;
    // A full frame would not do here: the rebuild step clears the world once the session is gone,
    // and the view with it. The system therefore runs alone on a context made by hand.
    SystemContext ctx(world(), queue, locals, 0, 1);
    interpolate_item_views(ctx);
    EXPECT_EQ(transform(), before);
    EXPECT_EQ(visibility(), Visibility::Inherited);
    world().insert_resource(std::move(s));
}

}  // namespace
}  // namespace veltrock::view
