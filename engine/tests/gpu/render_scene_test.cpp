// Scenes drawn on Mesa's software renderer and checked on the screenshot's pixels.
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include "engine/tests/gpu/gpu_fixture.h"

namespace veltrock::engine::testing {
namespace {

// As bytes the sky is (158, 204, 245) and the fog (207, 230, 234): far enough apart for the tests
// to tell one from the other.
const Color kSky = Color::srgb(0.62f, 0.8f, 0.96f);
const Color kFog = Color::srgb(0.8117647f, 0.9019608f, 0.9176471f);

glm::mat4 at(glm::vec3 p) {
    return glm::translate(glm::mat4(1.0f), p);
}

// Sets what a test must choose; the remaining fields keep DrawItem's defaults, and the tests
// change them on the item afterwards.
DrawItem di(MeshId mesh, MaterialId material, const glm::mat4& transform) {
    DrawItem d;
    d.mesh = mesh;
    d.material = material;
    d.world_from_local = transform;
    return d;
}

// Adds to GpuTest a ground plane, a cube of side 2, two materials and a standard camera and sun,
// which most scenes here share. Meshes and materials go straight to the renderer under keys picked
// by the test, with no App in between.
class SceneTest : public GpuTest {
  protected:
    void SetUp() override {
        GpuTest::SetUp();
        // A fatal failure in the base SetUp() returns only from that function. Without this check
        // the next line would use a renderer that was never made.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(renderer_->set_mesh(kPlane, plane_mesh(20.0f, 20.0f)));
        ASSERT_TRUE(renderer_->set_mesh(kCube, box_mesh(2.0f, 2.0f, 2.0f)));
        StandardMaterial ground;
        ground.base_color = Color::srgb(0.8f, 0.8f, 0.8f);
        renderer_->set_material(kGround, ground);
        StandardMaterial red;
        red.base_color = Color::srgb(0.85f, 0.25f, 0.2f);
        renderer_->set_material(kRed, red);
    }

    // The frame only refers to the items and does not own them: the vector must outlive it. After
    // a change in the vector's size, `frame.items` has to be assigned again.
    FrameInput lit_frame(std::span<const DrawItem> items) {
        FrameInput f;
        f.camera = look_at({0, 8, 12}, {0, 0, -4}, kSky);
        f.camera.fog = DistanceFog{kFog, 15.0f, 40.0f};
        SunView sun;
        // The sun stands to the left and behind the scene, so shadows fall towards +x and +z: a
        // point at height 2 throws its shadow 1 to the right and 1.5 to the front. Faces turned to
        // +z get no sun.
        sun.direction_to_light = glm::normalize(glm::vec3(-1.0f, 2.0f, -1.5f));
        sun.light.illuminance = 2500.0f;
        sun.light.shadows_enabled = true;
        sun.light.shadow_depth_bias = 0.04f;
        sun.light.shadow_normal_bias = 0.0f;
        sun.cascades = CascadeShadowConfig::build(3, 0.3f, 60.0f, 15.0f, 0.2f);
        f.sun = sun;
        f.ambient = AmbientLight{Color::white(), 150.0f};
        f.items = items;
        return f;
    }

    // The frame as a renderer that never drew before draws it, given `upload`.
    Shot fresh_capture(const FrameInput& frame, const std::function<void(Renderer&)>& upload,
                       const std::string& name, FrameStats* stats) {
        Result<std::unique_ptr<Renderer>> fresh = Renderer::create(RendererSettings{1024, 4});
        EXPECT_TRUE(fresh);
        if (!fresh) return {};
        // render_and_capture() works on renderer_, so the fresh renderer takes its place for one
        // picture. The second swap brings back the kept one with all its state, and the fresh one
        // is destroyed on return.
        std::swap(renderer_, fresh.value());
        upload(*renderer_);
        Shot shot = render_and_capture(frame, name, stats);
        std::swap(renderer_, fresh.value());
        return shot;
    }
    static void expect_same_frame(const FrameStats& kept, const Shot& kept_shot,
                                  const FrameStats& first, const Shot& fresh_shot) {
        // `refilled` is not compared: a fresh renderer fills its items for the first time, a kept
        // one only those that changed. The pictures must agree byte for byte, as the same software
        // rasterizer draws both.
        EXPECT_EQ(kept.drawn, first.drawn);
        EXPECT_EQ(kept.not_ready, first.not_ready);
        EXPECT_EQ(kept.triangles, first.triangles);
        EXPECT_EQ(kept.shadow_draws, first.shadow_draws);
        EXPECT_EQ(kept.shadow_triangles, first.shadow_triangles);
        EXPECT_EQ(kept.cascade_draws, first.cascade_draws);
        EXPECT_TRUE(kept_shot.rgba == fresh_shot.rgba) << "the pictures differ";
    }

    static constexpr MeshId kPlane = 1, kCube = 2;
    // Keys are plain numbers picked by the caller. A test that adds its own takes numbers not used
    // here, or it would replace the fixture's copies.
    static constexpr MaterialId kGround = 10, kRed = 11, kGreen = 13;

    // The fixture's ground and red, and a green, for a renderer of a test's own.
    static void set_three_materials(Renderer& r) {
        // Ground and red must keep the values of SetUp(), since pictures of a fresh renderer are
        // compared with those of the fixture's.
        StandardMaterial ground, red, green;
        ground.base_color = Color::srgb(0.8f, 0.8f, 0.8f);
        red.base_color = Color::srgb(0.85f, 0.25f, 0.2f);
        green.base_color = Color::srgb(0.2f, 0.8f, 0.3f);
        r.set_material(kGround, ground);
        r.set_material(kRed, red);
        r.set_material(kGreen, green);
    }
};

TEST_F(SceneTest, LitCubeCastsShadowUnderFogAndClearColour) {
    // The vector has to stay alive until the frame is rendered, which is why it is a named local
    // and not a temporary in the call.
    std::vector<DrawItem> items = {
        di(kPlane, kGround, glm::mat4(1.0f)), di(kCube, kRed, at({0, 1, 0})),
        di(kCube, kRed, at({-5, 1, -22})),  // far away: almost all fog
    };
    FrameInput frame = lit_frame(items);
    FrameStats stats;
    Shot shot = render_and_capture(frame, "lit_cube", &stats);
    ASSERT_EQ(shot.width, kWidth);
    EXPECT_EQ(stats.drawn, 3u);
    EXPECT_GT(stats.shadow_draws, 0u);

    // Clear colour in the two top corners (the ground ends before the horizon).
    Rgb sky = srgb_bytes(kSky);
    EXPECT_LE(shot.at(1, 1).distance(sky), 3);
    EXPECT_LE(shot.at(kWidth - 2, 1).distance(sky), 3);

    // The top face faces the sun; the front face (+z) faces away from it.
    Rgb top = shot.around(project(frame.camera, {0, 2, 0}));
    Rgb front = shot.around(project(frame.camera, {0, 1, 1}));
    EXPECT_GT(top.r, front.r + 40) << "top " << top.r << " front " << front.r;

    // The cube's shadow on the ground is darker than the open ground.
    Rgb shadow = shot.around(project(frame.camera, {1.2f, 0, 1.9f}));
    Rgb open = shot.around(project(frame.camera, {-4, 0, 3}));
    EXPECT_LT(shadow.sum() + 90, open.sum()) << "shadow " << shadow.sum() << " open " << open.sum();

    // The far cube is drawn close to the fog colour, the near one is not.
    Rgb fog = srgb_bytes(kFog);
    // The near top is 13.4 from the eye, before the fog starts at 15; the far one is 34.9 away,
    // close to its end at 40. Radius 1, because the far face covers few pixels.
    Rgb far_top = shot.around(project(frame.camera, {-5, 2, -22}), 1);
    EXPECT_LT(far_top.distance(fog) * 3, top.distance(fog))
        << "far " << far_top.r << "," << far_top.g << "," << far_top.b;
}

// A cube out of the view, between the sun and a patch of ground in it: still a caster.
TEST_F(SceneTest, ACasterOutsideTheViewStillShadesTheGroundInIt) {
    const glm::vec3 patch{0, 0, -2};
    // Made without items first, as the cube's place is worked out from the frame's own sun.
    FrameInput frame = lit_frame({});
    // The centre comes to about (-5.2, 10.4, -9.8), on the straight line from the patch to the
    // sun. That is higher than the eye at y = 8, which looks down, so the cube is above the
    // picture while its shadow falls into it.
    const glm::vec3 cube = patch + 14.0f * glm::normalize(frame.sun->direction_to_light);
    std::vector<DrawItem> items = {di(kPlane, kGround, glm::mat4(1.0f)), di(kCube, kRed, at(cube))};
    frame.items = items;
    FrameStats stats;
    Shot shot = render_and_capture(frame, "caster_outside_view", &stats);
    ASSERT_EQ(shot.width, kWidth);
    // Culling counts the camera's view only. A renderer that dropped culled items from the shadow
    // pass too would pass here and fail on the colours below.
    EXPECT_EQ(stats.culled, 1u) << "the cube is out of the view";
    Rgb shadow = shot.around(project(frame.camera, patch));
    // Four units to the side is clear of the shadow, as the cube is only 2 wide.
    Rgb open = shot.around(project(frame.camera, patch + glm::vec3(4, 0, 0)));
    EXPECT_LT(shadow.sum() + 90, open.sum()) << "shadow " << shadow.sum() << " open " << open.sum();
}

// Boxes are kept between frames: moving an item or replacing its mesh is seen at once.
TEST_F(SceneTest, BoundsFollowTransformAndMeshChanges) {
    FrameInput frame = lit_frame({});
    // Only the counts for the camera's view matter here, so the frames go without the shadow
    // passes.
    frame.sun.reset();
    std::vector<DrawItem> items = {di(kCube, kRed, at({60, 1, 0}))};
    frame.items = items;
    const glm::ivec2 size = window_->drawable_size();
    // Renders with whatever `items` holds now: the frame points into the vector, so writing to an
    // element in place is enough.
    auto drawn = [&] { return renderer_->render(frame, size); };
    FrameStats s = drawn();
    EXPECT_EQ(s.drawn, 0u);
    EXPECT_EQ(s.culled, 1u);
    items[0].world_from_local = at({0, 1, 0});
    s = drawn();
    EXPECT_EQ(s.drawn, 1u) << "moved into the view";
    // Six faces of two triangles: the whole cube was drawn and nothing else.
    EXPECT_EQ(s.triangles, 12u);
    items[0].world_from_local = at({60, 1, 0});
    EXPECT_EQ(drawn().drawn, 0u) << "moved out again";
    // The same key, a mesh wide enough to reach into the view from there.
    ASSERT_TRUE(renderer_->set_mesh(kCube, box_mesh(130.0f, 2.0f, 2.0f)));
    EXPECT_EQ(drawn().drawn, 1u) << "the replaced mesh's box";
    // A range by the box centre, from the cached box: it follows the transform.
    ASSERT_TRUE(renderer_->set_mesh(kCube, box_mesh(2.0f, 2.0f, 2.0f)));
    // The eye is at (0, 8, 12). The cube at (0, 1, 0) is 13.9 away, inside the range of 40; at (0,
    // 1, -45) it is 57.4 away and counts as out of range.
    items[0].visibility_range = VisibilityRange::abrupt(0.0f, 40.0f, true);
    items[0].world_from_local = at({0, 1, 0});
    EXPECT_EQ(drawn().drawn, 1u);
    EXPECT_EQ(drawn().drawn, 1u) << "a second frame from the cache";
    items[0].world_from_local = at({0, 1, -45});
    EXPECT_EQ(drawn().out_of_range, 1u);
}

// A changed GPU copy fills again the cached items that use it, and only those; they show it.
TEST_F(SceneTest, AChangedCopyRefillsOnlyTheItemsThatUseIt) {
    constexpr MeshId kFar = 3, kUnused = 4;
    constexpr MaterialId kBlue = 12;
    constexpr ImageId kBlueTexture = 78, kOtherImage = 79;
    struct Case {
        const char* what;
        std::function<void(Renderer&)> change;
        // The counts of the first frame after the change. Before it, the plane and the near cube
        // are drawn and the two far cubes are culled, which gives drawn 2 and not_ready 0.
        uint32_t refilled, drawn, not_ready;
    };
    // The case below holds a reference to this material, so it has to outlive the loop over the
    // cases.
    StandardMaterial blue;
    blue.base_color = Color::srgb(0.2f, 0.3f, 0.9f);
    // An item whose mesh, material or texture is gone counts as not ready even when it lies
    // outside the view: dropping the far mesh gives not_ready 2 and still leaves the 2 visible
    // items drawn. An upload under a key that no item uses refills nothing.
    const Case cases[] = {
        {"nothing", [](Renderer&) {}, 0, 2, 0},
        // From 60 yd off to the side the wider box reaches into the view.
        {"the far mesh replaced",
         [](Renderer& r) { ASSERT_TRUE(r.set_mesh(kFar, box_mesh(130.0f, 2.0f, 2.0f))); }, 2, 4,
         0},
        {"the near cube replaced",
         [](Renderer& r) { ASSERT_TRUE(r.set_mesh(kCube, box_mesh(1.0f, 1.0f, 1.0f))); }, 1, 2, 0},
        {"the far mesh dropped", [](Renderer& r) { r.remove_mesh(kFar); }, 2, 2, 2},
        {"the blue material changed",
         [&](Renderer& r) { r.set_material(kBlue, blue, kBlueTexture); }, 1, 2, 0},
        {"the blue material's texture dropped", [](Renderer& r) { r.remove_image(kBlueTexture); },
         1, 1, 1},
        {"the red material dropped", [](Renderer& r) { r.remove_material(kRed); }, 2, 2, 2},
        {"another mesh and image added",
         [](Renderer& r) {
             ASSERT_TRUE(r.set_mesh(kUnused, box_mesh(1.0f, 1.0f, 1.0f)));
             ASSERT_TRUE(r.set_image(kOtherImage, Image::solid(1, 1, 0, 0, 0, 255)));
         },
         0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Brings back the copies that an earlier case replaced or dropped, so the cases do not
        // depend on their order.
        ASSERT_TRUE(renderer_->set_mesh(kCube, box_mesh(2.0f, 2.0f, 2.0f)));
        ASSERT_TRUE(renderer_->set_mesh(kFar, box_mesh(2.0f, 2.0f, 2.0f)));
        ASSERT_TRUE(renderer_->set_image(kBlueTexture, Image::solid(1, 1, 255, 255, 255, 255)));
        renderer_->set_material(kBlue, blue, kBlueTexture);
        StandardMaterial red;
        red.base_color = Color::srgb(0.85f, 0.25f, 0.2f);
        renderer_->set_material(kRed, red);
        // The far mesh is used by two items and the near cube by one, so a refill count of 2 or 1
        // tells which copy the renderer took as changed.
        std::vector<DrawItem> items = {
            di(kPlane, kGround, glm::mat4(1.0f)), di(kFar, kRed, at({60, 1, 0})),
            di(kCube, kBlue, at({0, 1, 0})), di(kFar, kRed, at({60, 1, 3}))};
        FrameInput frame = lit_frame(items);
        frame.sun.reset();
        const glm::ivec2 size = window_->drawable_size();
        renderer_->render(frame, size);
        // The first frame after the uploads fills the cache. Unless the second one refills
        // nothing, the count after the change would say nothing about the change.
        EXPECT_EQ(renderer_->render(frame, size).refilled, 0u) << "a second frame from the cache";
        c.change(*renderer_);
        const FrameStats s = renderer_->render(frame, size);
        EXPECT_EQ(s.refilled, c.refilled);
        EXPECT_EQ(s.drawn, c.drawn);
        EXPECT_EQ(s.not_ready, c.not_ready);
        EXPECT_EQ(renderer_->render(frame, size).refilled, 0u) << "then from the cache again";
    }
}

// The casters' and the 3-D pass's orders are kept between frames: whatever changes, a frame
// draws as a renderer that never saw the earlier frames draws it.
TEST_F(SceneTest, KeptOrdersDrawAsAFreshRenderer) {
    constexpr MeshId kBall = 5;
    struct Case {
        const char* what;
        std::function<void(std::vector<DrawItem>&, Renderer&)> change;
    };
    // Used for both renderers, so they start from the same copies. For the kept one it also undoes
    // the mesh replaced in an earlier case.
    auto upload = [](Renderer& r) {
        ASSERT_TRUE(r.set_mesh(kPlane, plane_mesh(20.0f, 20.0f)));
        ASSERT_TRUE(r.set_mesh(kCube, box_mesh(2.0f, 2.0f, 2.0f)));
        ASSERT_TRUE(r.set_mesh(kBall, icosphere_mesh(1.0f, 1)));
        set_three_materials(r);
    };
    // Most changes touch only the items, which both renderers then get through the frame. The last
    // one touches the renderer's copy and leaves the items alone.
    const Case cases[] = {
        {"nothing", [](auto&, Renderer&) {}},
        {"an item added", [](auto& items, Renderer&) { items.push_back(di(kBall, kGreen, at({3, 1, 2}))); }},
        {"an item gone", [](auto& items, Renderer&) { items.erase(items.begin() + 1); }},
        {"a transform", [](auto& items, Renderer&) { items[1].world_from_local = at({-3, 1, 1}); }},
        {"a caster no more", [](auto& items, Renderer&) { items[2].casts_shadows = false; }},
        {"a mesh swapped", [](auto& items, Renderer&) { items[1].mesh = kBall; }},
        {"a material swapped", [](auto& items, Renderer&) { items[2].material = kRed; }},
        {"a mesh replaced",
         [](auto&, Renderer& r) { ASSERT_TRUE(r.set_mesh(kCube, icosphere_mesh(1.5f, 2))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        upload(*renderer_);
        // Two meshes and three materials are mixed across the items, so a swapped mesh or material
        // can move an item to another place in the sorted orders.
        std::vector<DrawItem> items = {di(kPlane, kGround, glm::mat4(1.0f)),
                                       di(kCube, kRed, at({0, 1, 0})),
                                       di(kBall, kGreen, at({-2, 1, -3})),
                                       di(kCube, kGreen, at({2, 1, -1}))};
        FrameInput frame = lit_frame(items);
        const glm::ivec2 size = window_->drawable_size();
        // One frame makes the orders and the second reuses them, so the change meets a renderer
        // that has something to keep.
        renderer_->render(frame, size);
        renderer_->render(frame, size);
        c.change(items, *renderer_);
        // An added item may move the vector's storage, and an added or removed one changes its
        // size; the old view in the frame would still have the former address and count.
        frame.items = items;
        FrameStats kept;
        const Shot kept_shot = render_and_capture(frame, "kept_orders", &kept);
        FrameStats first;
        const Shot fresh_shot = fresh_capture(
            frame,
            [&](Renderer& r) {
                upload(r);
                // This change was made to the kept renderer itself, so the fresh one needs it as
                // well. The text must match the name in `cases`, or the two would draw different
                // cubes.
                if (std::string_view(c.what) == "a mesh replaced") {
                    ASSERT_TRUE(r.set_mesh(kCube, icosphere_mesh(1.5f, 2)));
                }
            },
            "fresh_orders", &first);
        expect_same_frame(kept, kept_shot, first, fresh_shot);
    }
}

// Meshes share buffers by vertex layout: after a copy is replaced (larger, smaller, with another
// layout), dropped and its room taken by another, or a pool grown past its first size, a frame
// draws as a new renderer that was given only the final meshes draws it.
TEST_F(SceneTest, SharedMeshBuffersDrawAsAFreshRenderer) {
    // kSpare is in the item list of every case but has a mesh in only one of them. In the others
    // both renderers meet an item without a copy, and their not_ready counts have to agree.
    constexpr MeshId kBall = 5, kSpare = 6, kTinted = 7;
    using Meshes = std::map<MeshId, std::optional<Mesh>>;  // nullopt: dropped
    // One colour for each vertex adds an attribute, which gives the mesh another vertex layout
    // than the same box without it.
    auto tinted = [](Mesh m) {
        m.colors.assign(m.positions.size(), glm::vec4(0.3f, 0.5f, 0.9f, 1.0f));
        return m;
    };
    // The plane has 4 steps a side, so 5 x 5 = 25 vertices, small beside the 301 x 301 = 90,601 of
    // the case that makes the pool grow.
    const Meshes start = {{kPlane, plane_mesh(20.0f, 20.0f, 4)},
                          {kCube, box_mesh(2.0f, 2.0f, 2.0f)},
                          {kBall, icosphere_mesh(1.0f, 1)},
                          {kTinted, tinted(box_mesh(1.0f, 3.0f, 1.0f))}};
    struct Case {
        const char* what;
        Meshes changes;
    };
    // In the drop case the map goes by ascending id: kBall (5) is removed before kSpare (6) is
    // set. Both are spheres of the same subdivision, so the new mesh needs as much room as the old
    // one has just given back.
    const Case cases[] = {
        {"nothing", {}},
        {"a copy replaced by a larger one", {{kCube, icosphere_mesh(1.5f, 3)}}},
        {"a copy replaced by a smaller one", {{kBall, box_mesh(1.0f, 1.0f, 1.0f)}}},
        {"a copy dropped, its room taken",
         {{kBall, std::nullopt}, {kSpare, icosphere_mesh(0.8f, 1)}}},
        // 301 x 301 vertices: past the pool's first room, so the pool is made anew.
        {"a pool grown", {{kPlane, plane_mesh(20.0f, 20.0f, 300)}}},
        {"a copy of another layout", {{kCube, tinted(box_mesh(2.0f, 2.0f, 2.0f))}}},
        {"a copy to the layout of others", {{kTinted, box_mesh(1.0f, 3.0f, 1.0f)}}},
    };
    // Takes a full set or only the changes: an id with a mesh is set, an id with nullopt is
    // removed, and ids not in the map stay as they are.
    auto upload = [](Renderer& r, const Meshes& meshes) {
        for (const auto& [id, mesh] : meshes) {
            if (!mesh) {
                r.remove_mesh(id);
                continue;
            }
            ASSERT_TRUE(r.set_mesh(id, *mesh));
        }
        set_three_materials(r);
    };
    const std::vector<DrawItem> items = {
        di(kPlane, kGround, glm::mat4(1.0f)),    di(kCube, kRed, at({0, 1, 0})),
        di(kBall, kGreen, at({-2, 1, -3})),      di(kSpare, kRed, at({3, 1, 2})),
        di(kTinted, kGround, at({2, 1.5f, -2})), di(kCube, kGreen, at({-4, 1, 1}))};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        upload(*renderer_, start);
        FrameInput frame = lit_frame(items);
        const glm::ivec2 size = window_->drawable_size();
        // Draws once from the starting meshes, so the changes come to buffers that have already
        // been used and not to a new pool.
        renderer_->render(frame, size);
        upload(*renderer_, c.changes);
        FrameStats kept;
        const Shot kept_shot = render_and_capture(frame, "shared_meshes", &kept);
        // Start and changes merged: the fresh renderer is given the end state directly, without
        // the replacing and dropping that the kept one went through.
        Meshes final_meshes = start;
        for (const auto& [id, mesh] : c.changes) final_meshes[id] = mesh;
        FrameStats first;
        const Shot fresh_shot = fresh_capture(
            frame, [&](Renderer& r) { upload(r, final_meshes); }, "fresh_meshes", &first);
        // `start` has no kSpare, so uploading it again for the next case would leave this one in
        // place.
        renderer_->remove_mesh(kSpare);
        expect_same_frame(kept, kept_shot, first, fresh_shot);
    }
}

// A copy replaced or dropped gives its room back: meshes made again and again (as streamed ones
// are) do not grow the shared buffers.
TEST_F(SceneTest, ReplacedAndDroppedMeshesGiveTheirRoomBack) {
    struct Case {
        const char* what;
        // Makes one more copy. The number lets the second case drop id 100 + n - 1 and set 100 +
        // n, so after each call only the newest of its copies is alive.
        std::function<void(Renderer&, MeshId)> again;
    };
    const Case cases[] = {
        {"replaced",
         [](Renderer& r, MeshId) { ASSERT_TRUE(r.set_mesh(kCube, icosphere_mesh(1.0f, 5))); }},
        {"dropped and made under another id",
         [](Renderer& r, MeshId n) {
             r.remove_mesh(100 + n - 1);
             ASSERT_TRUE(r.set_mesh(100 + n, icosphere_mesh(1.0f, 5)));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One copy is made before the size is read, so room for the first one does not count as
        // growth.
        c.again(*renderer_, 0);
        const size_t bytes = renderer_->mesh_pool_bytes();
        // 200 copies of 560 vertices and 2,160 indices would outgrow the first room.
        for (MeshId n = 1; n <= 200; ++n) c.again(*renderer_, n);
        EXPECT_EQ(renderer_->mesh_pool_bytes(), bytes);
    }
}

TEST_F(SceneTest, ShadowsOffLeavesGroundEvenlyLit) {
    std::vector<DrawItem> items = {di(kPlane, kGround, glm::mat4(1.0f)),
                                   di(kCube, kRed, at({0, 1, 0}))};
    FrameInput frame = lit_frame(items);
    // The sun still shines and only its shadows are off, so the spot that lies behind the cube in
    // the shadow test must be as bright as the open ground.
    frame.sun->light.shadows_enabled = false;
    FrameStats stats;
    Shot shot = render_and_capture(frame, "no_shadows", &stats);
    EXPECT_EQ(stats.shadow_draws, 0u);
    Rgb shadow = shot.around(project(frame.camera, {1.2f, 0, 1.9f}));
    Rgb open = shot.around(project(frame.camera, {-4, 0, 3}));
    // Summed over three channels, 6 is about two steps a channel, room for rounding; the shadow
    // test asks for a difference of more than 90.
    EXPECT_LE(std::abs(shadow.sum() - open.sum()), 6);
}

TEST_F(SceneTest, NonReceiverAndNonCasterSwitches) {
    // A ground that receives no shadow, and a cube that casts none, both leave no shadow.
    for (int variant = 0; variant < 2; ++variant) {
        std::vector<DrawItem> items = {di(kPlane, kGround, glm::mat4(1.0f)),
                                       di(kCube, kRed, at({0, 1, 0}))};
        // Variant 0 leaves the cube a caster and stops the ground from looking the shadow up;
        // variant 1 leaves the ground a receiver and takes the cube out of the casters. The two
        // switches act at opposite ends, hence a picture for each.
        if (variant == 0) items[0].receives_shadows = false;
        if (variant == 1) items[1].casts_shadows = false;
        FrameInput frame = lit_frame(items);
        Shot shot = render_and_capture(frame, "switch_" + std::to_string(variant));
        Rgb shadow = shot.around(project(frame.camera, {1.2f, 0, 1.9f}));
        Rgb open = shot.around(project(frame.camera, {-4, 0, 3}));
        EXPECT_LE(std::abs(shadow.sum() - open.sum()), 6) << "variant " << variant;
    }
}

TEST_F(SceneTest, VisibilityRangeHidesObjectBeyondIt) {
    // Camera to cube origin is about 14.4; to the box centre too.
    std::vector<DrawItem> items = {di(kPlane, kGround, glm::mat4(1.0f)),
                                   di(kCube, kRed, at({0, 1, 0})), di(kCube, kRed, at({-6, 1, 0}))};
    items[1].visibility_range = VisibilityRange::abrupt(0.0f, 10.0f);        // too far: hidden
    items[2].visibility_range = VisibilityRange::abrupt(5.0f, 30.0f, true);  // inside: shown
    FrameInput frame = lit_frame(items);
    // Off, so that a shadow cannot darken the ground where the hidden cube's colour is read.
    frame.sun->light.shadows_enabled = false;
    FrameStats stats;
    Shot shot = render_and_capture(frame, "visibility_range", &stats);
    EXPECT_EQ(stats.out_of_range, 1u);
    // The point on top of the hidden cube. Nothing is drawn there, so the pixel is ground seen
    // through it: grey, with red and green nearly equal. On a red cube the red channel is far
    // above the green.
    Rgb hidden = shot.around(project(frame.camera, {0, 2, 0}));
    Rgb shown = shot.around(project(frame.camera, {-6, 2, 0}));
    EXPECT_LT(hidden.r, hidden.g + 15) << "the hidden cube shows the grey ground behind it";
    EXPECT_GT(shown.r, shown.g + 60) << "the cube in range is drawn red";
}

TEST_F(SceneTest, CullingSkipsObjectsOutsideTheView) {
    // The eye is at z = 12 and looks towards -z, so the second cube at z = 40 is behind it.
    std::vector<DrawItem> items = {di(kCube, kRed, at({0, 1, 0})), di(kCube, kRed, at({0, 1, 40}))};
    FrameInput frame = lit_frame(items);
    FrameStats stats;
    render_and_capture(frame, "culling", &stats);
    EXPECT_EQ(stats.drawn, 1u);
    EXPECT_EQ(stats.culled, 1u);
}

TEST_F(SceneTest, TransparentObjectsBlendBackToFront) {
    StandardMaterial glass_red, glass_blue;
    glass_red.base_color = Color::linear(1, 0, 0, 0.5f);
    glass_red.alpha_mode = AlphaMode::Blend;
    glass_red.unlit = true;
    // Copied after blend mode and unlit are set, so the two panes differ in colour only.
    glass_blue = glass_red;
    glass_blue.base_color = Color::linear(0, 0, 1, 0.5f);
    renderer_->set_material(20, glass_red);
    renderer_->set_material(21, glass_blue);
    StandardMaterial black;
    black.base_color = Color::black();
    black.unlit = true;
    renderer_->set_material(22, black);
    // Submitted front first: the renderer must still draw the far (blue) one first.
    glm::mat4 upright = glm::rotate(glm::mat4(1.0f), glm::radians(90.0f), glm::vec3(1, 0, 0));
    std::vector<DrawItem> items = {di(kPlane, 20, at({0, 0, 2}) * upright),
                                   di(kPlane, 21, at({0, 0, 0}) * upright),
                                   di(kPlane, 22, at({0, 0, -5}) * upright)};
    // The panes are to mix by alpha alone, so none of them takes part in shadows.
    for (auto& i : items) i.casts_shadows = false;
    FrameInput frame;
    frame.camera = look_at({0, 0, 10}, {0, 0, 0}, Color::black());
    frame.items = items;
    Shot shot = render_and_capture(frame, "transparency");
    // Red over (blue over black): red 0.5, blue 0.25 in linear light.
    Rgb expected = srgb_bytes(Color::linear(0.5f, 0.0f, 0.25f));
    EXPECT_LE(shot.around({kWidth / 2, kHeight / 2}).distance(expected), 6);
}

TEST_F(SceneTest, MaterialWithMissingTextureIsNotDrawnUntilUploaded) {
    StandardMaterial textured;
    textured.unlit = true;
    renderer_->set_material(30, textured, ImageId{77});
    std::vector<DrawItem> items = {di(kCube, 30, at({0, 1, 0}))};
    FrameInput frame = lit_frame(items);
    FrameStats stats;
    render_and_capture(frame, "missing_texture", &stats);
    EXPECT_EQ(stats.not_ready, 1u);
    EXPECT_EQ(stats.drawn, 0u);

    // The material is not set again: the upload alone has to make the waiting item drawable.
    // Opaque green on an unlit material must reach the screen unchanged.
    ASSERT_TRUE(renderer_->set_image(77, Image::solid(4, 4, 0, 255, 0, 255)));
    Shot shot = render_and_capture(frame, "uploaded_texture", &stats);
    EXPECT_EQ(stats.drawn, 1u);
    Rgb c = shot.around(project(frame.camera, {0, 2, 0}));
    EXPECT_LE(c.distance({0, 255, 0}), 6);
}

TEST_F(SceneTest, InvalidMeshesAndImagesAreRefusedWithTheReason) {
    const std::size_t meshes = renderer_->mesh_count(), images = renderer_->image_count();
    Mesh bad_index = box_mesh(1, 1, 1);
    // The box has 24 vertices, so 23 is the highest valid index and 24 the first one past the end.
    bad_index.indices.back() = 24;
    const Status mesh = renderer_->set_mesh(90, bad_index);
    EXPECT_FALSE(mesh);
    EXPECT_NE(mesh.error().find("out of range"), std::string::npos) << mesh.error();
    Image short_data = Image::solid(4, 4, 0, 0, 0, 0);
    // Three levels of a 4 x 4 image take 16 + 4 + 1 = 21 pixels or 84 bytes, while the data holds
    // the 64 bytes of the first level.
    short_data.mip_levels = 3;
    const Status image = renderer_->set_image(91, short_data);
    EXPECT_FALSE(image);
    EXPECT_NE(image.error().find("needed"), std::string::npos) << image.error();
    // A refused upload leaves no entry behind, and the same key takes a good mesh afterwards.
    EXPECT_EQ(renderer_->mesh_count(), meshes);
    EXPECT_EQ(renderer_->image_count(), images);
    const Status good = renderer_->set_mesh(90, box_mesh(1, 1, 1));
    EXPECT_TRUE(good) << good.error();
    EXPECT_TRUE(good.error().empty());
}

TEST_F(SceneTest, ExtensionFragmentStageWritesItsUniformColour) {
    // Returns the colour directly and not through post_lighting(), so what the uniform holds is
    // what the pixel must show.
    const char* body = R"(
layout(std140, binding = VELTROCK_BINDING_100) uniform TestBlock { vec4 color; } test_block;
vec4 fragment() {
    StandardInput s = standard_input();
    return vec4(test_block.color.rgb, s.base_color.a);
}
)";
    const Result<ExtensionId> registered = renderer_->register_extension("test::Flat", body);
    ASSERT_TRUE(registered) << registered.error();
    const ExtensionId ext = registered.value();
    // A material with the standard id would be drawn by the standard shader, and the checks below
    // would not test the extension.
    ASSERT_NE(ext, kStandardMaterial);
    EXPECT_EQ(renderer_->find_extension("test::Flat"), ext);

    ExtensionBinding binding;
    float colour[4] = {0.2f, 0.5f, 0.8f, 1.0f};
    // Four floats make 16 bytes, the size of the block's one vec4 under std140.
    binding.uniforms.resize(sizeof colour);
    std::memcpy(binding.uniforms.data(), colour, sizeof colour);
    renderer_->set_material(40, StandardMaterial{}, std::nullopt, ext, &binding);
    std::vector<DrawItem> items = {di(kCube, 40, at({0, 1, 0}))};
    FrameInput frame = lit_frame(items);
    Shot shot = render_and_capture(frame, "extension_uniform");
    Rgb expected = srgb_bytes(Color::linear(0.2f, 0.5f, 0.8f));
    // The same colour on a lit and an unlit face: the stage alone decides the colour.
    EXPECT_LE(shot.around(project(frame.camera, {0, 2, 0})).distance(expected), 4);
    EXPECT_LE(shot.around(project(frame.camera, {0, 1, 1})).distance(expected), 4);
}

TEST_F(SceneTest, ExtensionTexturesReachTheirSlots) {
    // Each output channel has a source of its own: red from the first texture, green from the
    // second, blue from the uniform block. A mixed-up slot shows as a wrong channel.
    const char* body = R"(
layout(std140, binding = VELTROCK_BINDING_100) uniform TestBlock { vec4 color; } test_block;
layout(binding = VELTROCK_TEXTURE_101) uniform sampler2D first_tex;
layout(binding = VELTROCK_TEXTURE_103) uniform sampler2D second_tex;
vec4 fragment() {
    vec4 a = texture(first_tex, vec2(0.5));
    vec4 b = texture(second_tex, vec2(0.5));
    return vec4(a.r, b.g, test_block.color.b, 1.0);
}
)";
    const Result<ExtensionId> registered = renderer_->register_extension("test::Textured", body);
    ASSERT_TRUE(registered) << registered.error();
    const ExtensionId ext = registered.value();
    ASSERT_NE(ext, kStandardMaterial);
    // Unorm, so the bytes are read as plain fractions without sRGB decoding: 128 becomes 128 /
    // 255, about 0.502, the linear value expected below.
    Image first = Image::solid(8, 8, 255, 0, 0, 255, ImageFormat::Rgba8Unorm);
    Image second = Image::solid(8, 8, 0, 128, 0, 255, ImageFormat::Rgba8Unorm);
    // Only the first image gets a mip chain, so both a texture with levels and one without are
    // sampled.
    generate_mip_chain(first);
    ASSERT_TRUE(renderer_->set_image(101, first));
    ASSERT_TRUE(renderer_->set_image(103, second));
    ExtensionBinding binding;
    float colour[4] = {0.0f, 0.0f, 0.25f, 1.0f};
    binding.uniforms.resize(sizeof colour);
    std::memcpy(binding.uniforms.data(), colour, sizeof colour);
    // By position: the first entry goes to slot 101 and the second to 103. That the image ids are
    // the same numbers is a choice of this test and not what links them.
    binding.textures = {ImageId{101}, ImageId{103}};
    renderer_->set_material(41, StandardMaterial{}, std::nullopt, ext, &binding);
    std::vector<DrawItem> items = {di(kCube, 41, at({0, 1, 0}))};
    FrameInput frame = lit_frame(items);
    Shot shot = render_and_capture(frame, "extension_textures");
    Rgb expected = srgb_bytes(Color::linear(1.0f, 128.0f / 255.0f, 0.25f));
    EXPECT_LE(shot.around(project(frame.camera, {0, 2, 0})).distance(expected), 4);
}

TEST_F(SceneTest, ExtensionStageReadsTheLightAndTheShadowLookup) {
    // White where the sun reaches, black in the cube's shadow, from the shared include alone.
    const char* body = R"(
vec4 fragment() {
    StandardInput s = standard_input();
    if (!has_directional_light() || !directional_light_casts_shadows()) return vec4(1, 0, 1, 1);
    float lit = s.receives_shadows
        ? directional_shadow(s.world_position, s.world_normal, view_z(s.world_position)) : 1.0;
    float facing = dot(s.N, directional_light_direction()) > 0.0 ? 1.0 : 0.5;
    return vec4(vec3(lit * facing), 1.0);
}
)";
    const Result<ExtensionId> registered = renderer_->register_extension("test::ShadowProbe", body);
    ASSERT_TRUE(registered) << registered.error();
    const ExtensionId ext = registered.value();
    ASSERT_NE(ext, kStandardMaterial);
    // The body declares no uniform block or texture of its own, so there is nothing to bind.
    renderer_->set_material(42, StandardMaterial{}, std::nullopt, ext, nullptr);
    std::vector<DrawItem> items = {di(kPlane, 42, glm::mat4(1.0f)), di(kCube, kRed, at({0, 1, 0}))};
    FrameInput frame = lit_frame(items);
    Shot shot = render_and_capture(frame, "extension_shadow_probe");
    // The same two spots as in the lit cube test: the first lies behind the cube as seen from the
    // sun, the second in the open.
    EXPECT_LE(shot.around(project(frame.camera, {1.2f, 0, 1.9f})).distance({0, 0, 0}), 6);
    EXPECT_LE(shot.around(project(frame.camera, {-4, 0, 3})).distance({255, 255, 255}), 6);
}

TEST_F(SceneTest, ExtensionWithBrokenShaderReportsTheCompilerLog) {
    const Result<ExtensionId> registered =
        renderer_->register_extension("test::Broken", "vec4 fragment() { oops }");
    ASSERT_FALSE(registered);
    // A failed registration must not leave its name behind, or a later lookup would find an
    // extension with no working shader.
    EXPECT_FALSE(renderer_->find_extension("test::Broken"));
    // The driver's log, numbered by the body's own lines (source string 1, line 1).
    EXPECT_NE(registered.error().find("1:1("), std::string::npos) << registered.error();
}

TEST_F(SceneTest, OverlayPassDrawsAfterTheView) {
    int calls = 0;
    glm::ivec2 seen{0};
    // The pass stays with the renderer and writes to locals of this test, so nothing may be
    // rendered after the test body ends.
    renderer_->add_overlay_pass([&](const OverlayContext& ctx) {
        ++calls;
        seen = ctx.size;
        // glClear() keeps to the scissor box, so only a 10 x 10 corner turns yellow. The test is
        // switched off again because GL state outlives the callback and would clip whatever is
        // drawn next.
        glEnable(GL_SCISSOR_TEST);
        glScissor(0, 0, 10, 10);
        glClearColor(1, 1, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
    });
    FrameInput frame;
    frame.camera = look_at({0, 8, 12}, {0, 0, 0}, kSky);
    Shot shot = render_and_capture(frame, "overlay");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, glm::ivec2(kWidth, kHeight));
    // GL counts rows from the bottom and the picture from the top: the box covers picture rows 350
    // to 359, and row 357 lies in it. The overlay in the file also shows that the screenshot is
    // taken after the overlay passes.
    EXPECT_LE(shot.at(2, kHeight - 3).distance({255, 255, 0}), 0);  // bottom left, over the view
    EXPECT_LE(shot.at(kWidth / 2, kHeight / 2).distance(srgb_bytes(kSky)), 3);
}

TEST_F(SceneTest, ScreenshotToUnknownFormatFailsWithAMessage) {
    // Starts as true, so the check below passes only if the callback ran and reported the failure.
    bool ok = true;
    std::string message;
    renderer_->request_screenshot((shot_dir_ / "shot.xyz").string(),
                                  [&](const ImageWrite& w) {
                                      ok = w.ok;
                                      message = w.message;
                                  });
    FrameInput frame;
    // The request alone writes nothing. The outcome arrives through the callback during a render,
    // here of an empty frame.
    renderer_->render(frame, window_->drawable_size());
    EXPECT_FALSE(ok);
    EXPECT_NE(message.find("unknown image format"), std::string::npos) << message;
}

// The test display is Mesa's llvmpipe, which offers 16x anisotropy but takes minutes per
// grazing frame with it: the renderer keeps it off there.
TEST_F(SceneTest, SoftwareRasterizerGetsNoAnisotropicFiltering) {
    const char* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    ASSERT_NE(name, nullptr);
    // Fatal, since on another kind of renderer the rule tested here does not apply and the last
    // check would mean nothing.
    ASSERT_TRUE(is_software_rasterizer(name)) << name;
    float driver_max = 0.0f;
    glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY, &driver_max);
    EXPECT_GT(driver_max, 1.0f);  // otherwise this test shows nothing
    // A value of 1 means one sample along the slope, which is filtering without anisotropy, though
    // the driver offers more.
    EXPECT_EQ(renderer_->max_anisotropy(), 1.0f);
}

}  // namespace
}  // namespace veltrock::engine::testing
