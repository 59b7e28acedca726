// Outlined objects drawn: an outlined box and a pole show a rim of the outline colour just
// outside their silhouettes and their bodies' colour inside; hiding the shells removes the rim.
#include "client/session/engine_names.h"
#include "client/world/mesh_builders.h"
#include "client/world/props.h"
#include "client/world/tests/gpu/toon_gpu_helpers.h"

namespace veltrock::props {
namespace {

using toon::testing::Rgb;
using toon::testing::Shot;
using toon::testing::srgb_bytes;

// In bytes this is about (43, 34, 25): 0.169 * 255 = 43.1, 0.133 * 255 = 33.9 and 0.098 * 255 =
// 25.0.
const Color kOutline = Color::srgb(0.169f, 0.133f, 0.098f);
constexpr int kOutlineTolerance = 12;

// The largest difference over the three channels, so a tolerance bounds each channel on its own:
// (43, 34, 25) against (50, 30, 25) gives 7.
int channel_gap(Rgb a, Rgb b) {
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

class PropsOutlineTest : public toon::testing::ToonAppTest {
  protected:
    // The plugin goes in before startup() runs; the pole test reads the PropAssets resource
    // straight after this returns.
    void build() {
        build_app();
        app().add_plugin(PropsPlugin{});
        app().startup();
    }
    // Commands are recorded and then applied before this returns, so the entities exist for the
    // capture that follows and an id stored by `spawn` can be used at once.
    template <class F>
    void queue(F&& spawn) {
        CommandQueue q;
        Commands commands(world(), q);
        spawn(commands);
        q.apply(world());
    }
    // The shell children (the entities with an outline material) below `root`.
    void hide_shells(Entity root) {
        // Walks the tree with an explicit stack. A StandardMaterial marks a shell here, as the
        // bodies use the toon material; hiding just those entities leaves the bodies drawn for the
        // second capture.
        std::vector<Entity> stack{root};
        while (!stack.empty()) {
            const Entity e = stack.back();
            stack.pop_back();
            if (world().has<MeshMaterial3d<StandardMaterial>>(e))
                world().insert(e, Visibility::Hidden);
            if (const Children* c = world().get<Children>(e))
                for (Entity child : *c) stack.push_back(child);
        }
    }
};

TEST_F(PropsOutlineTest, OutlinedBoxHasARimOutsideItsSilhouette) {
    build();
    spawn_camera({0, 0, 6}, {0, 0, 0});
    Entity root;
    queue([&](Commands& c) {
        const mesh_builders::MeshPair box = mesh_builders::build_box_mesh(
            world().resource_mut<Assets<Mesh>>(), 1.0f, 1.0f, 1.0f, mesh_builders::BoxUv::PerFace);
        const auto body = add_toon(toon::testing::srgb_base(0.25f, 0.55f, 0.85f));
        root =
            view::spawn_outlined_mesh(c, box.body, box.shell, body, outlines().shell, Transform{});
    });
    const Shot outlined = capture("props_outlined_box");
    // The front face's edges at z 0.5, the shell's far rim at 0.59 out and 0.59 nearer.
    const glm::ivec2 centre = project({0, 0, 0.5f});
    const glm::ivec2 right = project({0.5f, 0, 0.5f}), top = project({0, 0.5f, 0.5f});
    // Seen from z 6, the body's edge lies at 0.5 / 5.5 = 0.091 of the view depth and the shell's
    // at 0.59 / 5.41 = 0.109; the gap between them is the visible rim.
    const glm::ivec2 shell_right = project({0.59f, 0, 0.59f}),
                     shell_top = project({0, 0.59f, 0.59f});
    // Halfway between the two edges, where the sample is furthest from both the body and the sky.
    const glm::ivec2 rim_right{(right.x + shell_right.x) / 2, right.y};
    const glm::ivec2 rim_top{top.x, (top.y + shell_top.y) / 2};
    ASSERT_GE(shell_right.x - right.x, 4) << "the rim must be a few pixels wide";
    const Rgb brown = srgb_bytes(kOutline);
    EXPECT_LE(channel_gap(outlined.around(rim_right, 1), brown), kOutlineTolerance);
    EXPECT_LE(channel_gap(outlined.around(rim_top, 1), brown), kOutlineTolerance);
    const Rgb face = outlined.around(centre);
    // The outline must not cover the front face: a body sample this far from brown shows that the
    // shell stays behind it.
    EXPECT_GT(channel_gap(face, brown), 60);
    // The counter-check: without the shells the face must keep its colour while the rim's place
    // turns to sky, so the brown seen before came from the shell.
    hide_shells(root);
    const Shot plain = capture("props_box_without_shell");
    EXPECT_LE(channel_gap(plain.around(centre), face), 2) << "the face centre is the body's colour";
    EXPECT_LE(channel_gap(plain.around(rim_right, 1), srgb_bytes(toon::testing::kSkyColor)), 3);
}

TEST_F(PropsOutlineTest, PoleHasARimOnBothSides) {
    build();
    spawn_camera({0, 5, 1.0f}, {0, 5, 0});
    const Entity parent = world().spawn(Transform{}, Visibility::Inherited);
    queue([&](Commands& c) {
        spawn_pole_model(world().resource<PropAssets>(), c, parent, outlines().shell, Transform{});
    });
    const Shot outlined = capture("props_pole");
    const glm::ivec2 centre = project({0, 5, 0});
    const Rgb brown = srgb_bytes(kOutline);
    for (float side : {-1.0f, 1.0f}) {
        SCOPED_TRACE(side);
        // The silhouettes of radius 0.07 and 0.095 seen from 1 yd: tangents at r / sqrt(1 - r^2).
        const float body_edge = 0.07f / std::sqrt(1.0f - 0.07f * 0.07f);
        const float shell_edge = 0.095f / std::sqrt(1.0f - 0.095f * 0.095f);
        // A sight line touching a circle of radius r from distance 1 crosses the plane through the
        // axis at that offset: 0.0702 for the body and 0.0954 for the shell. Projecting the bare
        // radii would land slightly inside the silhouettes.
        const glm::ivec2 inner = project({side * body_edge, 5, 0});
        const glm::ivec2 outer = project({side * shell_edge, 5, 0});
        ASSERT_GE(std::abs(outer.x - inner.x), 5);
        const glm::ivec2 rim{(inner.x + outer.x) / 2, inner.y};
        EXPECT_LE(channel_gap(outlined.at(rim.x, rim.y), brown), kOutlineTolerance);
    }
    const Rgb body = outlined.around(centre);
    EXPECT_GT(channel_gap(body, brown), 60);
    // The walk starts at the parent the pole was spawned under, so it reaches the shells however
    // deep they sit below it.
    hide_shells(parent);
    const Shot plain = capture("props_pole_without_shell");
    EXPECT_LE(channel_gap(plain.around(centre), body), 2);
}

}  // namespace
}  // namespace veltrock::props
