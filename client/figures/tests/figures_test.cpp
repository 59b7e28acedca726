// Climber figures without a window: the part tree and its colours, body poses from climbers the
// test sets up, held items and strands, and the full-activity run drawn at three frame rates.
#include <gtest/gtest.h>

#include <cmath>
#include <glm/geometric.hpp>
#include <vector>

#include "client/figures/character.h"
#include "client/figures/palette.h"
#include "client/figures/tests/playground_session.h"
#include "client/session/engine_names.h"
#include "client/session/session.h"
#include "client/world/props.h"
#include "client/world/tests/headless_app.h"
#include "client/world/toon.h"
#include "client/world/view.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"
#include "engine/time.h"
#include "engine/visibility.h"
#include "sim/items.h"
#include "sim/sim.h"
#include "sim/tests/harness.h"
#include "sim/world_constants.h"

namespace veltrock::character {
namespace {

using session::Session;

// This is the time one frame() advances in seconds, matching the fixed step of 16,666,667 ns to
// within rounding. Expected phases, decays and blends below are computed from it.
constexpr float kDt = 1.0f / 60.0f;

// The tolerance bounds the distance between the two points, not the gap on a single axis, so one
// check covers all three components. Both points are printed on failure, since the distance alone
// wouldn't show which axis is off.
void expect_near(glm::vec3 a, glm::vec3 b, float tolerance, const std::string& what) {
    EXPECT_NEAR(glm::distance(a, b), 0.0f, tolerance)
        << what << ": (" << a.x << ", " << a.y << ", " << a.z << ") vs (" << b.x << ", " << b.y
        << ", " << b.z << ")";
}

using figures_testing::playground_solo;

class FigureApp : public ::testing::Test {
  public:
    // The order matters: the Session must be in the world before snap() writes to it, and the
    // snapshots must be filled before the first frame poses a figure from them.
    void SetUp() override {
        view::testing::add_headless_view_plugins(app);
        app.add_plugin(CharacterPlugin{});
        // A fixed step cuts the frames loose from the wall clock, so the same test gives the same
        // phases and blends on a slow or a fast machine.
        world().resource_mut<TimeUpdateStrategy>().fixed_step =
            std::chrono::nanoseconds(16'666'667);
        world().insert_resource(playground_solo());
        snap();
        frame();  // start-up (zero step): assets; the figure comes in the same frame's post-update
    }
    World& world() { return app.world(); }
    Session& session() { return world().resource_mut<Session>(); }
    sim::Sim& sim() { return session().sim; }
    sim::Avatar& climber(std::uint8_t id = 0) { return sim().avatars.at(id); }
    // An ASSERT inside a helper leaves only the helper. A true result from update() marks the test
    // as failed, but the lines after the call still run.
    void frame() { ASSERT_FALSE(app.update()); }
    // Both snapshots at the simulation's current state, alpha 1.
    void snap() {
        // With both snapshots equal, interpolation has nothing to blend and the drawn pose is the
        // simulation's own. Call this again after adding avatars or editing the poses; tests that
        // only set climber fields do without it.
        session().current = Session::snapshot(sim());
        session().previous = session().current;
        session().accumulator = kTickSeconds;
    }
    // The pointers refer to the components in the world, not to copies, so a Figure held across
    // frame() shows the values of the latest frame. Copy a value out first to compare it with a
    // later one.
    std::vector<std::pair<Entity, const Figure*>> figures() {
        std::vector<std::pair<Entity, const Figure*>> out;
        for (auto [e, f] : world().query<const Figure>()) out.emplace_back(e, &f);
        return out;
    }
    // Finds the figure by its player id, not by its place in the list. A miss records a failure
    // and returns a static empty Figure, so the caller still gets a valid reference and the test
    // can go on to report.
    const Figure& figure(std::uint8_t id = 0) {
        for (auto [e, f] : figures())
            if (f->player == id) return *f;
        ADD_FAILURE() << "no figure for " << int(id);
        static Figure none;
        return none;
    }
    // Returns the entity that carries the Figure, which is also the top of its part tree. Unlike
    // figure(), a miss gives a default Entity and records no failure.
    Entity root(std::uint8_t id = 0) {
        for (auto [e, f] : figures())
            if (f->player == id) return e;
        return Entity{};
    }
    // The transform is relative to the parent, so hand and eye positions in these tests are in the
    // torso's frame and foot positions in the leg frame. The entity must have a Transform, as the
    // pointer is dereferenced unchecked.
    const Transform& at(Entity e) { return *world().get<Transform>(e); }
    Visibility shown(Entity e) { return *world().get<Visibility>(e); }
    void set_velocity(glm::vec3 v, std::uint8_t id = 0) {
        sim().physics.set_linvel(climber(id).body, {v.x, v.y, v.z}, sim::Activation::Wake);
    }
    // Hands the playground's free item of `kind` to the climber.
    void hand_item(sim::ItemKind kind, std::uint8_t id = 0) {
        // The link between item and climber has two sides, and both are set here: pick_up() on the
        // item with the player's id, and the item's index in sim().items on the climber. If no
        // free item of the kind is left, the test fails.
        for (std::uint64_t i = 0; i < sim().items.size(); ++i) {
            sim::Item& item = sim().items[i];
            if (item.kind != kind || item.held) continue;
            item.pick_up(sim(), id);
            climber(id).held_item = i;
            return;
        }
        FAIL() << "no free item";
    }
    // Works back from the mesh to the points the strand was built from. Each ring has 7 vertices
    // and each span between points adds kStrandSubdivisions rings, plus one closing ring. With 4
    // subdivisions, 147 vertices are 21 rings, and 20 / 4 + 1 gives 6 points.
    std::size_t strand_points(const RopeStrand& strand) {
        const Mesh* m = world().resource<Assets<Mesh>>().get(strand.mesh);
        const std::size_t rings = m->positions.size() / 7;
        return (rings - 1) / kStrandSubdivisions + 1;  // input points of the n = 4 curve
    }

    App app;
    static constexpr float kTickSeconds = sim::kTickSeconds;
};

// ---- the tree ----

std::vector<Entity> children(World& w, Entity e) {
    // An entity without a Children component yields an empty list, so size checks work on leaves
    // too. The list keeps the stored order, which the index lookups below rely on.
    const Children* c = w.get<Children>(e);
    return c ? c->get() : std::vector<Entity>{};
}

// Walks the chain of frames from the top: root, tilt pivot, hip pivot, leg frame, then torso and
// feet. A pose turns or moves a frame and carries everything below it, so a part under the wrong
// parent would move with the wrong joint.
TEST_F(FigureApp, TreeOfFramesAndParts) {
    ASSERT_EQ(figures().size(), 1u);
    const Figure& f = figure();
    World& w = world();
    const Entity r = root();
    EXPECT_TRUE(w.get<view::GameScene>(r));
    EXPECT_TRUE(w.get<toon::Unshadowed>(r));
    EXPECT_FALSE(w.get<Parent>(r));
    EXPECT_EQ(w.get<Parent>(f.tilt_pivot)->get(), r);
    EXPECT_EQ(w.get<Parent>(f.hip_pivot)->get(), f.tilt_pivot);
    // The leg frame has no field used here, so it is reached as the torso's parent; the feet must
    // then name the same entity as theirs.
    const Entity leg = w.get<Parent>(f.torso)->get();
    EXPECT_EQ(w.get<Parent>(leg)->get(), f.hip_pivot);
    // The offset cancels the hip pivot's standing height of 0.85. At rest the leg frame's origin
    // is therefore back at the root's height, while a turn of the hip pivot still swings the body
    // about the hip.
    EXPECT_EQ(at(leg).translation, glm::vec3(0, -0.85f, 0));
    EXPECT_EQ(w.get<Parent>(f.left_foot)->get(), leg);
    EXPECT_EQ(w.get<Parent>(f.right_foot)->get(), leg);
    // An exact count also catches a part hung on the leg frame by mistake, which the parent checks
    // above would miss.
    EXPECT_EQ(children(w, leg).size(), 3u) << "the feet and the torso only";
    for (const Entity e : {f.left_hand, f.right_hand, f.left_eye, f.right_eye, f.tuft, f.backpack,
                           f.coil, f.hook, f.hand_strand.entity})
        EXPECT_EQ(w.get<Parent>(e)->get(), f.torso);
    // Body, head, hair, 2 sideburns, tuft, backpack, 2 hands; per side eye frame, blush, glasses
    // ring; bridge, mouth frame; coil, hook, hand strand.
    EXPECT_EQ(children(w, f.torso).size(), 9u + 6u + 2u + 3u);
    EXPECT_LT(at(f.left_eye).translation.x, 0.0f);
    EXPECT_GT(at(f.right_eye).translation.x, 0.0f);
    // Highlights sit at the same offset in both eyes.
    for (const Entity eye : {f.left_eye, f.right_eye})
        EXPECT_EQ(at(children(w, eye)[1]).translation, glm::vec3(0.022f, 0.035f, 0.03f));
    // Top level, hidden, carrying the markers: the pole root; the world strand under its root.
    EXPECT_FALSE(w.get<Parent>(f.pole));
    EXPECT_TRUE(w.get<view::GameScene>(f.pole));
    const Entity strand_root = w.get<Parent>(f.world_strand.entity)->get();
    EXPECT_TRUE(w.get<view::GameScene>(strand_root));
    EXPECT_TRUE(w.get<toon::Unshadowed>(strand_root));
    // The strand's root stays visible while the strand under it is hidden. Showing the strand then
    // takes a change to its own Visibility alone; a hidden root would keep it out of sight.
    EXPECT_EQ(shown(strand_root), Visibility::Inherited);
    for (const Entity e : {f.coil, f.hook, f.pole, f.hand_strand.entity, f.world_strand.entity})
        EXPECT_EQ(shown(e), Visibility::Hidden);
    EXPECT_EQ(at(f.coil).scale, glm::vec3(0.9f));
    EXPECT_EQ(at(f.hook).scale, glm::vec3(1.1f));
    // Scaled parts: the shell is 0.03 larger on every axis.
    const std::vector<Entity> tuft = children(w, f.tuft);
    // The tuft's children are taken by index: 0 is the coloured part, 1 its shell. On the first
    // axis that is 0.32 against 0.32 + 0.03 = 0.35.
    EXPECT_EQ(at(tuft[0]).scale, glm::vec3(0.32f, 0.1f, 0.17f));
    expect_near(at(tuft[1]).scale, glm::vec3(0.35f, 0.13f, 0.2f), 1e-6f, "tuft shell");
    EXPECT_TRUE(w.get<NotShadowCaster>(tuft[1]));
    EXPECT_EQ(f.next_blink, 3.5f);
    // An air time of 9 means no leap arc is running. The pole leap test below recognises a leap by
    // this value dropping to a single frame's time.
    EXPECT_EQ(f.air_time, 9.0f);
}

// Rotations multiply right to left, so in this product the turn about z acts on a vector first and
// the turn about x last. The three angles differ and none is zero, so a wrong order shows up in
// the result.
TEST(EulerXyz, IsRotXThenRotYThenRotZ) {
    const glm::quat q = euler_xyz(-0.55f, 0.15f, 0.42f);
    const glm::quat expected = glm::angleAxis(-0.55f, glm::vec3(1, 0, 0)) *
                               glm::angleAxis(0.15f, glm::vec3(0, 1, 0)) *
                               glm::angleAxis(0.42f, glm::vec3(0, 0, 1));
    EXPECT_NEAR(glm::dot(q, expected), 1.0f, 1e-6f);
    const glm::quat zyx = glm::quat(glm::vec3(-0.55f, 0.15f, 0.42f));
    // A quaternion and its negative are the same rotation, so the absolute value is compared.
    // Without it, an equal rotation of opposite sign would pass as a different one.
    EXPECT_LT(std::fabs(glm::dot(q, zyx)), 0.9999f) << "not glm's own Z-Y-X order";
    // The front direction itself must give the exact identity, with no rounding left over, so a
    // face part pointing straight ahead isn't turned at all.
    EXPECT_EQ(face_alignment({0, 0, 1}), glm::quat(1, 0, 0, 0));
    const glm::vec3 n = glm::normalize(glm::vec3(0.3f, -0.2f, 0.9f));
    expect_near(face_alignment(n) * glm::vec3(0, 0, 1), n, 1e-6f, "R(n) turns +z onto n");
}

// Follows the first child twice, from torso to body frame to body mesh, and reads the colour from
// that mesh's material. Another part placed ahead of the body would make this return the wrong
// colour.
Color jacket_of(World& w, const Figure& f) {
    const Entity body = w.get<Children>(f.torso)->get()[0];
    const Entity mesh = w.get<Children>(body)->get()[0];
    const auto& m = w.get<MeshMaterial3d<toon::ToonMaterial>>(mesh)->material;
    return w.resource<Assets<toon::ToonMaterial>>().get(m)->base.base_color;
}

TEST_F(FigureApp, PaletteColoursAndTwoClimbersInOneFrame) {
    // The avatars go into the simulation before snap(), because a figure is posed from the
    // snapshot and the new ids need a pose there. A single frame must then both create and pose
    // the two figures.
    sim().add_avatar(7);
    sim().add_avatar(100);
    snap();
    frame();
    ASSERT_EQ(figures().size(), 3u);
    struct Case {
        std::uint8_t id;
        std::uint32_t jacket;
    };
    for (const Case c : {Case{0, 0x9fc2e8}, Case{7, 0xff9ec7}, Case{100, 0xe8e0d0}}) {
        // The hex colour is split into bytes and scaled to the range 0 to 1. For 0x9fc2e8 that is
        // 159, 194 and 232, or about 0.624, 0.761 and 0.910.
        const Rgb8 want = rgb8(c.jacket);
        EXPECT_EQ(jacket_of(world(), figure(c.id)),
                  Color::srgb(want.r / 255.0f, want.g / 255.0f, want.b / 255.0f))
            << int(c.id);
        const auto& material = *world().resource<Assets<toon::ToonMaterial>>().get(
            world()
                .get<MeshMaterial3d<toon::ToonMaterial>>(
                    world()
                        .get<Children>(world().get<Children>(figure(c.id).torso)->get()[0])
                        ->get()[0])
                ->material);
        EXPECT_EQ(material.base.perceptual_roughness, 0.9f);
        EXPECT_EQ(material.base.reflectance, 0.1f);
        EXPECT_EQ(material.extension.params, glm::vec4(0, 1, 90, 260));
    }
    // The first blink is shifted by player id, 70 s later for id 100 than for id 0, so these two
    // figures don't blink in step.
    EXPECT_FLOAT_EQ(figure(100).next_blink, 3.5f + 70.0f);
    // Both new figures are posed in the frame they appear in.
    EXPECT_EQ(shown(root(7)), Visibility::Inherited);
    EXPECT_EQ(at(root(7)).translation.y, session().current.poses.at(7).position.y);
}

TEST_F(FigureApp, AHiddenFigureBlocksASecondAndComesBack) {
    const Entity first = root();
    // Only the current snapshot loses the pose; the previous one still has it. That alone must
    // hide the figure, and the hidden figure must still count as the one for id 0 so that its
    // return doesn't create a duplicate.
    session().current.poses.erase(0);
    frame();
    EXPECT_EQ(shown(first), Visibility::Hidden);
    EXPECT_EQ(figures().size(), 1u);
    snap();
    frame();
    EXPECT_EQ(shown(first), Visibility::Inherited);
    EXPECT_EQ(figures().size(), 1u);
}

TEST(FigureSpawn, NoneForTheBackdropOrWithoutASession) {
    App app;
    view::testing::add_headless_view_plugins(app);
    app.add_plugin(CharacterPlugin{});
    ASSERT_FALSE(app.update());
    // Two frames run with no Session resource at all, so the plugin must cope with its absence.
    // The third has a session created with an empty first argument, and it must not produce a
    // figure either.
    ASSERT_FALSE(app.update());
    app.world().insert_resource(Session::create(std::nullopt, 0, {}, 0, {}));
    ASSERT_FALSE(app.update());
    std::size_t count = 0;
    for (const auto& item : app.world().query<const Figure>()) {
        (void)item;
        ++count;
    }
    EXPECT_EQ(count, 0u);
}

// ---- body poses ----

TEST_F(FigureApp, StandingStill) {
    climber().grounded = true;
    set_velocity({0, 0, 0});
    frame();
    // The phase is copied before the next frame because the Figure itself changes. It advances
    // even at rest, by 5 per second, which is 5 / 60 or about 0.083 in one frame.
    const float phase = figure().walk_phase;
    frame();
    const Figure& f = figure();
    EXPECT_FLOAT_EQ(f.walk_phase - phase, 5.0f * kDt);
    expect_near(at(f.left_hand).translation, {-0.6f, 0.52f, 0.02f}, 1e-6f, "left hand");
    expect_near(at(f.right_hand).translation, {0.6f, 0.52f, 0.02f}, 1e-6f, "right hand");
    expect_near(at(f.left_foot).translation, {-0.17f, 0.13f, 0.07f}, 1e-6f, "left foot");
    EXPECT_EQ(at(f.hip_pivot).translation, glm::vec3(0, 0.85f, 0));
    EXPECT_EQ(at(f.torso).scale, glm::vec3(1));
    EXPECT_EQ(f.lean, 0.0f);
    const sim::Vec3 p = session().current.poses.at(0).position;
    EXPECT_EQ(at(root()).translation, glm::vec3(p.x, p.y, p.z));
}

TEST_F(FigureApp, LandingSquashesTheTorso) {
    Figure& f = *world().get_mut<Figure>(root());
    // Fakes the frame before touchdown: in the air and falling at 15. Together with grounded
    // below, the next frame sees the change from air to ground and starts the squash.
    f.was_grounded = false;
    f.last_vy = -15.0f;
    climber().grounded = true;
    set_velocity({0, 0, 0});
    frame();
    // exp(-8 / 60) is about 0.875, so the torso's height is 1 - 0.22 * 0.875, or about 0.807. Its
    // width and depth grow by 1 / sqrt(0.807), about 1.113, which keeps the volume unchanged.
    const float squash = std::exp(-8.0f * kDt);  // 1, clamped, then decayed once
    EXPECT_NEAR(figure().squash, squash, 1e-6f);
    const float s = 1.0f - 0.22f * squash;
    expect_near(at(figure().torso).scale, {1 / std::sqrt(s), s, 1 / std::sqrt(s)}, 1e-6f, "torso");
}

TEST_F(FigureApp, BlinkAtItsTimeForATenthOfItsHeight) {
    climber().grounded = true;
    Figure& f = *world().get_mut<Figure>(root());
    // Half a frame before the blink is due, so the next frame ends at about 3.508, just past 3.5,
    // and the blink starts in exactly that frame.
    f.clock = 3.5f - 0.5f * kDt;
    frame();
    EXPECT_NEAR(figure().blink_end, figure().clock + 0.12f, 1e-6f);
    EXPECT_EQ(at(figure().left_eye).scale.y, 0.1f);
    EXPECT_GE(figure().next_blink, figure().clock + 2.0f);
    EXPECT_LE(figure().next_blink, figure().clock + 5.0f);
    // 0.12 s is 7.2 frames, so the eighth is the first one past the end of the blink. The next
    // blink is at least 2 s away and can't close the eyes again within this loop.
    for (int i = 0; i < 8; ++i) frame();
    EXPECT_EQ(at(figure().right_eye).scale.y, 1.0f) << "0.12 s later the eyes are open";
}

TEST_F(FigureApp, PoleLeapStartsTheArcAPlainJumpDoesNot) {
    climber().grounded = false;
    set_velocity({0, 2, 0});
    // A plain jump leaves the air time at its resting value and the blend at zero, although the
    // climber is in the air and rising.
    climber().events = {sim::AvatarEvent::of(sim::AvatarEventKind::Jumped)};
    frame();
    EXPECT_GE(figure().air_time, 9.0f);
    EXPECT_EQ(figure().jump_blend, 0.0f);
    // Assigning the list replaces the earlier Jumped event, so this frame sees the leap alone. The
    // leap resets the air time to zero and the same frame adds its own step, which leaves exactly
    // one kDt.
    climber().events = {sim::AvatarEvent::of(sim::AvatarEventKind::PoleLeap)};
    frame();
    EXPECT_FLOAT_EQ(figure().air_time, kDt);
    // The target is 0.9 * min(1.222, 0.139) = 0.125. The blend covers 18 / 60 = 0.3 of the way to
    // it in one frame, which gives 0.0375.
    const float j = 0.9f * std::fmin(2.0f / 9.0f + 1.0f, kDt / 0.12f);
    EXPECT_NEAR(figure().jump_blend, j * std::fmin(18.0f * kDt, 1.0f), 1e-6f);
    // For a turn about x alone, the quaternion's x is the sine of half the angle, so twice its
    // arcsine gives the angle back. The hip pitches by the blend with its sign reversed.
    EXPECT_NEAR(std::asin(at(figure().hip_pivot).rotation.x) * 2.0f, -figure().jump_blend, 1e-5f);
}

TEST_F(FigureApp, NoAirborneLiftWithTheRopeItem) {
    // With the rope item in hand, the hands must keep their carrying positions in the air; the
    // airborne lift is for empty hands.
    hand_item(sim::ItemKind::Rope);
    climber().grounded = false;
    frame();
    expect_near(at(figure().left_hand).translation, {-0.56f, 0.56f, 0.2f}, 1e-6f, "left hand");
    expect_near(at(figure().right_hand).translation, {0.55f, 0.66f, 0.2f}, 1e-6f, "right hand");
}

TEST_F(FigureApp, TrunkRows) {
    struct Case {
        const char* name;
        sim::TrunkState state;
        float cycle, slide;
        glm::vec3 left_hand, right_foot;
        float pitch;
    };
    // The fraction of the phase picks the half of the climbing cycle: 2.25 counts as 0.25 and
    // falls in the first half, 0.75 in the second. There the foot rises by 0.4 * sin(2 pi * 0.25)
    // = 0.4 and reaches 0.58.
    const Case cases[] = {
        {"climbing, first half", sim::TrunkState::Climbing, 2.25f, 0, {-0.32f, 1.16f, 0.5f},
         {0.2f, 0.18f, 0.42f}, -0.28f},
        {"climbing, second half",
         sim::TrunkState::Climbing,
         0.75f,
         0,
         {-0.32f, 1.16f, 0.5f},
         {0.2f, 0.4f * std::sin(2.0f * 3.1415927f * 0.25f) + 0.18f, 0.42f},
         -0.28f},
        {"sliding at full speed", sim::TrunkState::Sliding, 0, 2.6f, {-0.3f, 1.26f, 0.48f},
         {0.15f, 0.3f, 0.46f}, -0.4f},
    };
    climber().grounded = true;  // no airborne lift of empty hands
    for (const Case& c : cases) {
        climber().trunk.state = c.state;
        climber().trunk.phase = c.cycle;
        climber().trunk.slide = c.slide;
        // The clock is set back for every row, as it runs on between frames and the shaking term
        // would otherwise differ from row to row.
        world().get_mut<Figure>(root())->clock = -kDt;  // sin(55 c) = 0 this frame
        frame();
        const Figure& f = figure();
        expect_near(at(f.left_hand).translation, c.left_hand, 1e-5f, c.name);
        expect_near(at(f.right_foot).translation, c.right_foot, 1e-5f, c.name);
        EXPECT_NEAR(std::asin(at(f.hip_pivot).rotation.x) * 2.0f, c.pitch, 1e-5f) << c.name;
    }
}

TEST_F(FigureApp, GripRows) {
    sim::Rope rope;
    // The grip names its rope by id, not by index, so this must match grip.rope below for the
    // climber to count as holding this rope.
    rope.id = 3;
    for (int i = 0; i < 6; ++i) {
        sim::RopeNode n;
        n.pos = {20.0f, 0.1f, static_cast<float>(i) * 0.5f};
        rope.nodes.push_back(n);
    }
    sim().ropes.push_back(rope);
    climber().grounded = true;
    struct Case {
        const char* name;
        bool climbing;
        float hang;
        bool pulling;
        float charge;
        glm::vec3 left_hand;
        float hip;
    };
    const Case cases[] = {
        {"4.9 half way up the grip",
         true,
         0.5f,
         false,
         0,
         {-(0.05f + 0.09f), 0, 0.12f},
         0.85f - 0.265f},
        {"4.10 pulling", false, 1, true, 0, {-0.12f, 1.0f, 0.65f}, 0.85f},
        {"4.11 winding up", false, 1, false, 1.1f, {-0.38f, 1.55f, -0.4f}, 0.85f},
        {"4.12 holding the end", false, 1, false, 0, {-0.12f, 1.08f, 0.36f}, 0.85f},
    };
    for (const Case& c : cases) {
        // Every row sets the grip, the pulling flag and the charge afresh, so nothing carries over
        // from the row before.
        sim::RopeGrip grip;
        grip.rope = 3;
        grip.climbing = c.climbing;
        grip.hang = c.hang;
        climber().rope_grip = grip;
        climber().pulling = c.pulling;
        climber().throw_charge = c.charge;
        frame();
        const Figure& f = figure();
        const glm::vec3 hand = at(f.left_hand).translation;
        EXPECT_NEAR(hand.x, c.left_hand.x, 1e-5f) << c.name;
        // This row's hand height sways with the clock, so it is computed here and the table's y
        // and z go unused. At hang 0.5 the hand is halfway between 2.05 + v and 1.82, which is
        // 1.935 when v is 0.
        if (c.climbing) {
            const float v = 0.1f * std::sin(6.0f * f.clock);
            EXPECT_NEAR(hand.y, (2.05f + v) * 0.5f + 0.91f, 1e-5f) << c.name;
        } else {
            EXPECT_NEAR(hand.y, c.left_hand.y, 1e-5f) << c.name;
            EXPECT_NEAR(hand.z, c.left_hand.z, 1e-5f) << c.name;
        }
        EXPECT_NEAR(at(f.hip_pivot).translation.y, c.hip, 1e-5f) << c.name;
    }
}

TEST_F(FigureApp, LedgeSwitchesToThePullOver) {
    climber().grounded = false;
    climber().ledge.state = sim::LedgeState::Hanging;
    const float feet = session().current.poses.at(0).position.y;
    climber().ledge.top = feet + 1.5f;
    // 0.6 itself still counts as hanging, and 0.605 below is already the pull-over. The hand's z
    // steps from 0.48 to 0.45 there and ends at -0.1, behind the climber's origin. Its height of
    // 1.56 while hanging is the ledge's 1.5 above the feet plus 0.06.
    climber().ledge.time = 0.6f;
    frame();
    EXPECT_NEAR(at(figure().left_hand).translation.y, 1.56f, 1e-5f) << "hanging";
    EXPECT_NEAR(at(figure().left_hand).translation.z, 0.48f, 1e-6f);
    climber().ledge.time = 0.605f;
    frame();
    EXPECT_NEAR(at(figure().left_hand).translation.z, 0.45f, 1e-5f) << "pulling over";
    climber().ledge.time = 1.1f;
    frame();
    EXPECT_NEAR(at(figure().left_hand).translation.z, -0.1f, 1e-5f);
}

TEST_F(FigureApp, FallingAndStunnedRows) {
    climber().falling = true;
    frame();
    // The clock is read after the frame because the pose uses the advanced value. The hand swings
    // between 1.2 and 1.7, so a fixed expected height wouldn't do.
    const float c = figure().clock;
    EXPECT_NEAR(at(figure().left_hand).translation.y, 1.45f + 0.25f * std::sin(13.0f * c), 1e-5f);
    // Falling is cleared before the stun is set, so the second half checks the stunned pose on its
    // own.
    climber().falling = false;
    climber().stun = 1.0f;
    frame();
    expect_near(at(figure().right_hand).translation, {0.8f, 1.1f, 0.05f}, 1e-6f, "stunned");
    expect_near(at(figure().left_foot).translation, {-0.32f, 0.05f, 0.1f}, 1e-6f, "stunned");
}

TEST_F(FigureApp, PoleRideTiltsTowardsTheBase) {
    const sim::Vec3 p = session().current.poses.at(0).position;
    climber().pole_ride.state = sim::PoleRideState::Riding;
    // The base is 2 below and 2 behind a point 1.15 above the climber's position, and equal legs
    // make the 45 degrees.
    climber().pole_ride.tip = {p.x, p.y + 1.15f - 2.0f, p.z - 2.0f};
    // The tilt eases towards its target, so two seconds of frames let it settle before the angle
    // is measured.
    for (int i = 0; i < 120; ++i) frame();
    // The base lies 45 degrees below and behind: 65 % of that lean, about x.
    const glm::quat t = figure().tilt;
    const glm::quat r = glm::quat(
        session().current.poses.at(0).rotation.w, session().current.poses.at(0).rotation.x,
        session().current.poses.at(0).rotation.y, session().current.poses.at(0).rotation.z);
    const glm::vec3 up = r * (t * glm::vec3(0, 1, 0));
    // Rounding can push the dot product slightly above 1, where acos gives NaN; the clamp prevents
    // that. The expected angle is 0.65 * 45 = 29.25 degrees, or about 0.511 radians.
    const float angle = std::acos(std::clamp(glm::dot(up, glm::vec3(0, 1, 0)), -1.0f, 1.0f));
    EXPECT_NEAR(angle, 0.65f * 3.1415927f / 4.0f, 1e-3f);
    EXPECT_GT(up.z, 0.0f) << "leaning away from the base";
}

TEST_F(FigureApp, OpenAirGripHasNoWallPoseAndTheGroundIsNeverAWall) {
    sim::Rope rope;
    rope.id = 3;
    const sim::Vec3 c = sim().physics.center_of_mass(climber().body);
    for (int i = 0; i < 8; ++i) {
        sim::RopeNode n;
        // The rope hangs straight through the centre of mass, from 4 above it down to 0.5 above
        // it, with no wall beside it.
        n.pos = {c.x, c.y + 4.0f - 0.5f * static_cast<float>(i), c.z};
        rope.nodes.push_back(n);
    }
    rope.holders[0] = 2.0f;
    sim().ropes.push_back(rope);
    sim::RopeGrip grip;
    grip.rope = 3;
    grip.climbing = true;
    // Full brace is asked for although there is no wall to brace against. The pose must follow the
    // missing wall, not this value.
    grip.brace = 1.0f;
    climber().rope_grip = grip;
    climber().grounded = true;  // on open ground: the down ray hits the ground only
    frame();
    const Figure& f = figure();
    EXPECT_EQ(f.grip_blend, 1.0f);
    EXPECT_EQ(f.wall_normal, glm::vec3(0)) << "a ground hit is never stored";
    const float v = 0.08f * std::sin(7.0f * f.clock);
    expect_near(at(f.left_hand).translation, {-0.1f, 1.82f + v, 0.12f}, 1e-5f, "row 4.8 hands");
    const sim::Quat q = session().current.poses.at(0).rotation;
    EXPECT_EQ(at(root()).rotation, glm::quat(q.w, q.x, q.y, q.z)) << "no upright correction";
}

// ---- held items ----

TEST_F(FigureApp, RopeItemOnTheGround) {
    hand_item(sim::ItemKind::Rope);
    climber().grounded = true;
    frame();
    const Figure& f = figure();
    EXPECT_EQ(shown(f.coil), Visibility::Inherited);
    EXPECT_EQ(at(f.coil).translation, glm::vec3(0.61f, 0.46f, 0.22f));
    EXPECT_EQ(at(f.coil).scale, glm::vec3(0.9f));
    EXPECT_EQ(shown(f.hook), Visibility::Hidden);
    EXPECT_EQ(shown(f.hand_strand.entity), Visibility::Inherited);
    // Carried without the hook, the strand has 6 points; hook mode adds a seventh so that the
    // strand reaches the hook.
    EXPECT_EQ(strand_points(f.hand_strand), 6u);
    EXPECT_EQ(shown(f.world_strand.entity), Visibility::Hidden);
    climber().hook_mode = true;
    frame();
    EXPECT_EQ(shown(f.hook), Visibility::Inherited);
    EXPECT_EQ(at(f.hook).scale, glm::vec3(1.1f));
    EXPECT_EQ(strand_points(f.hand_strand), 7u);
    const Mesh& strand = *world().resource<Assets<Mesh>>().get(f.hand_strand.mesh);
    // The last 7 vertices are the end ring, with the seventh closing a six-sided ring. Its first
    // and fourth vertices are opposite each other, so their midpoint is the centre of the strand's
    // end.
    const glm::vec3 last = 0.5f * (strand.positions[strand.positions.size() - 7] +
                                   strand.positions[strand.positions.size() - 4]);
    expect_near(last, at(f.hook).translation, 1e-4f, "the hook at the strand's end");
}

TEST_F(FigureApp, SwingingTheHook) {
    hand_item(sim::ItemKind::Rope);
    climber().hook_mode = true;
    // Whatever the swing angle, the hook must stay on a circle of radius 0.75 about a fixed point
    // by the left hand, with its own -y pointing away from the hand.
    for (const float angle : {0.0f, 1.0f, 2.5f, 4.0f}) {
        climber().hook_swing = sim::HookSwing{0.1f, angle, 0.5f};
        frame();
        const Figure& f = figure();
        const glm::vec3 hook = at(f.hook).translation;
        EXPECT_NEAR(glm::distance(hook, glm::vec3(-0.62f, 1.15f, 0.15f)), 0.75f, 1e-5f) << angle;
        const glm::vec3 hand = at(f.left_hand).translation;
        const glm::vec3 away = glm::normalize(hook - hand);
        expect_near(at(f.hook).rotation * glm::vec3(0, -1, 0), away, 1e-5f, "points away");
        EXPECT_EQ(strand_points(f.hand_strand), 6u);
    }
}

TEST_F(FigureApp, PoleCarriedAndRidden) {
    hand_item(sim::ItemKind::Pole);
    climber().grounded = true;
    frame();
    const Figure& f = figure();
    EXPECT_EQ(shown(f.pole), Visibility::Inherited);
    expect_near(at(f.pole).rotation * glm::vec3(0, 1, 0), {0, 1, 0}, 1e-5f,
                "upright when not lowered");
    climber().pole_ride.state = sim::PoleRideState::Riding;
    // The pole's origin is 1.2 below the hand while carried, so the hand's height is recovered by
    // adding that back. The base is then put 3 below it.
    const glm::vec3 hand = at(f.pole).translation + glm::vec3(0, 1.2f, 0);
    climber().pole_ride.tip = {hand.x, hand.y - 3.0f, hand.z};
    frame();
    // The hand moves with the ride pose; the scale follows its distance to the base.
    const Transform& t = at(f.pole);
    const glm::vec3 base{hand.x, hand.y - 3.0f, hand.z};
    // While ridden, the pole's origin is 1.2 beyond the hand, on the side away from the base. The
    // model is 10 long at scale 1, so a hand 3 above the base needs a scale of 4.2 / 10 = 0.42.
    const float d = glm::distance(t.translation, base) - 1.2f;
    EXPECT_NEAR(t.scale.y, (d + 1.2f) / 10.0f, 1e-4f);
    expect_near(t.rotation * glm::vec3(0, t.scale.y * 10.0f, 0), base - t.translation, 1e-3f,
                "the model runs down to the base");
}

TEST_F(FigureApp, TrunkLoopAroundTheColumn) {
    // The loop is built around column 0, so the playground must have one for the rest of the test
    // to mean anything.
    ASSERT_FALSE(sim().columns.empty());
    hand_item(sim::ItemKind::Rope);
    climber().trunk.state = sim::TrunkState::Climbing;
    climber().trunk.column = 0;
    climber().trunk.time = 1.0f;
    frame();
    const Figure& f = figure();
    EXPECT_EQ(shown(f.world_strand.entity), Visibility::Inherited);
    EXPECT_EQ(shown(f.hand_strand.entity), Visibility::Hidden);
    EXPECT_EQ(shown(f.coil), Visibility::Hidden);
    EXPECT_EQ(strand_points(f.world_strand), 22u);
    // An index equal to the size is the first one out of range. It must hide the loop, not read
    // past the end of the columns.
    climber().trunk.column = sim().columns.size();  // no such column: no loop
    frame();
    EXPECT_EQ(shown(f.world_strand.entity), Visibility::Hidden);
}

TEST_F(FigureApp, EmptyHandsHideEverything) {
    hand_item(sim::ItemKind::Rope);
    frame();
    // The item is released first, as its index is only known through held_item, which the next
    // line clears.
    sim().items[*climber().held_item].held = false;
    climber().held_item.reset();
    frame();
    const Figure& f = figure();
    for (const Entity e : {f.coil, f.hook, f.pole, f.hand_strand.entity, f.world_strand.entity})
        EXPECT_EQ(shown(e), Visibility::Hidden);
}

// ---- the full-activity run ----

bool finite(const Transform& t) {
    // Covers all ten numbers of a transform, so a single NaN or infinity in position, rotation or
    // scale is enough to fail it.
    const float v[] = {t.translation.x, t.translation.y, t.translation.z, t.rotation.x,
                       t.rotation.y,    t.rotation.z,    t.rotation.w,    t.scale.x,
                       t.scale.y,       t.scale.z};
    for (const float x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

// The full-activity run stepped by the harness; after each step the session takes the world,
// its snapshots roll, the frames of that tick are drawn, and the harness takes the world back.
std::vector<std::uint64_t> draw_full_activity(FigureApp& t, int fps, std::uint64_t ticks) {
    sim::testing::Harness h(sim::testing::playground_with_ropes());
    sim::testing::setup_full_activity(h, ticks);
    std::vector<std::uint64_t> hashes;
    const float frame_dt = 1.0f / static_cast<float>(fps);
    float owed = 0.0f;
    World& w = t.world();
    // The app's clock must advance by the same step as the frames counted below, so it is set from
    // the same rate: 33,333,333 ns at 30 fps and 6,944,444 ns at 144.
    w.resource_mut<TimeUpdateStrategy>().fixed_step =
        std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / fps));
    for (std::uint64_t i = 0; i < ticks; ++i) {
        h.run(1);
        // The hash is taken before drawing. The drawn simulation goes back to the harness, so a
        // change made by drawing would show from the next tick's hash on.
        hashes.push_back(h.sim().state_hash());
        Session& s = t.session();
        // Swapping hands over the running simulation itself without a copy. It must be swapped
        // back after the frames, or the harness would step the wrong one.
        std::swap(s.sim, h.sim());
        // The old current snapshot has to move to previous before the new one replaces it, or the
        // frames would have no earlier state to blend from.
        s.previous = std::move(s.current);
        s.current = Session::snapshot(s.sim);
        // Each tick adds 1/60 s of drawing time and each frame uses up its share. At 30 fps a
        // frame comes about every second tick, while at 144 fps a tick gets two or three.
        owed += 1.0f / 60.0f;
        while (owed >= frame_dt) {
            owed -= frame_dt;
            t.session().accumulator = std::fmod(owed, 1.0f / 60.0f);
            t.frame();
            for (auto [e, transform] : w.query<const Transform>())
                if (!finite(transform)) {
                    ADD_FAILURE() << "tick " << i << " at " << fps << " fps: not finite";
                    // Stops at the first bad frame, so one broken pose doesn't flood the output
                    // with a failure for every frame after it.
                    return hashes;
                }
        }
        std::swap(s.sim, h.sim());
    }
    return hashes;
}

TEST_F(FigureApp, FullActivityDrawnAtThreeRatesStaysFiniteAndHashesAlike) {
    constexpr std::uint64_t kTicks = 3600;
    // These are the reference hashes of the same 3600 ticks, one minute of play, run with no
    // drawing at all. Drawing must read the simulation without changing it, so they have to match
    // at every rate.
    std::vector<std::uint64_t> bare;
    sim::testing::run_full_activity(kTicks,
                                    [&](const sim::Sim& s) { bare.push_back(s.state_hash()); });
    for (const int fps : {30, 60, 144}) {
        world().insert_resource(playground_solo());
        const std::vector<std::uint64_t> drawn = draw_full_activity(*this, fps, kTicks);
        // The sizes must agree before the loop below indexes both lists, since a run that stopped
        // early returns a shorter one.
        ASSERT_EQ(drawn.size(), bare.size()) << fps;
        for (std::size_t i = 0; i < bare.size(); ++i)
            ASSERT_EQ(drawn[i], bare[i]) << "tick " << i << " at " << fps << " fps";
        // Matching hashes alone would also pass if nothing were drawn; this shows that the
        // climbers of the run did get figures.
        EXPECT_GE(figures().size(), 8u);
    }
}

}  // namespace
}  // namespace veltrock::character
