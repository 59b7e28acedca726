// The window and renderer plugins in a running app, under Xvfb.
#include "engine/render_plugin.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <stb_image.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "engine/plugins.h"
#include "engine/window_plugin.h"

namespace veltrock::engine {

struct TintExtension {
    glm::vec4 color{1.0f};
};

// Tells the material plugin how to draw a material extended by TintExtension: the name and shader
// path that identify it, and the bytes its uniform block gets.
template <>
struct MaterialExtensionTraits<TintExtension> {
    static constexpr const char* type_path = "test::TintExtension";
    // The test must put the shader text into EmbeddedAssets under exactly this path, or there is
    // no source to be found.
    static constexpr const char* fragment_shader = "embedded://test/shaders/tint.glsl";
    static ExtensionBinding bind(const TintExtension& e) {
        ExtensionBinding b;
        // The block in the shader holds a single vec4, which takes 16 bytes in std140 just as in
        // glm, so a plain copy fits. A further member would have to follow std140's alignment in
        // both places.
        b.uniforms.resize(sizeof e.color);
        std::memcpy(b.uniforms.data(), &e.color, sizeof e.color);
        return b;
    }
};

namespace {

// The tint replaces the colour altogether and only alpha comes from the base colour. No lighting
// is computed, so a blue tint must come out as plain blue on whichever face the camera sees.
const char* kTintShader = R"(
layout(std140, binding = VELTROCK_BINDING_100) uniform Tint { vec4 color; } tint;
vec4 fragment() {
    StandardInput s = standard_input();
    return post_lighting(vec4(tint.color.rgb, s.base_color.a));
}
)";

struct Pixel {
    int r, g, b;
};

// Reads one pixel, decoding the whole file for each call. An unreadable file gives -1 in the
// channels, a value no byte can have, so a comparison with a real colour fails. Unlike Shot::at(),
// it does not clamp: x and y must lie inside the picture.
Pixel pixel_of(const std::string& path, int x, int y) {
    int w = 0, h = 0, comp = 0;
    uint8_t* data = stbi_load(path.c_str(), &w, &h, &comp, 4);
    if (!data) return {-1, -1, -1};
    const uint8_t* p = data + (static_cast<size_t>(y) * w + x) * 4;
    Pixel px{p[0], p[1], p[2]};
    stbi_image_free(data);
    return px;
}

// Runs a whole App with the core, window and render plugins at 320 x 180. The tests spawn
// entities, step frames and look at the screenshot, the renderer's counts or the world's
// resources.
class RenderPluginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        shots = std::filesystem::temp_directory_path();
        if (const char* d = std::getenv("VELTROCK_SHOT_DIR")) shots = d;
        std::filesystem::create_directories(shots);
        app.add_plugin(CorePlugins{});
        WindowSettings ws;
        ws.title = "plugin test";
        ws.width = 320;
        ws.height = 180;
        ws.vsync = false;
        app.add_plugin(WindowPlugin{ws});
        app.add_plugin(RenderPlugin{RendererSettings{512}});
        // Stops here when the render plugin made no context; renderer() reads this resource in the
        // tests.
        ASSERT_TRUE(app.world().has_resource<RenderContext>());
        app.insert_resource(ClearColor{Color::srgb(0.62f, 0.8f, 0.96f)});
    }
    Renderer& renderer() { return *app.world().resource_mut<RenderContext>().renderer; }
    void frames(int n) {
        // A fatal assertion in a helper leaves only the helper: when the app exits early, the loop
        // ends and the test goes on to its own checks.
        for (int i = 0; i < n; ++i) ASSERT_FALSE(app.update());
    }
    Entity spawn_camera() {
        // Looks straight at (0, 0.5, 0), where the tests put their cube, so the cube covers the
        // picture's centre, pixel (160, 90).
        return app.world().spawn(Camera3d{},
                                 Transform::from_xyz(0, 3, 6).looking_at(glm::vec3(0, 0.5f, 0)));
    }

    App app;
    std::filesystem::path shots;
};

// Takes a cube all the way from assets and components to pixels. The material is unlit, so linear
// red 1 must arrive as byte 255 whatever the light does.
TEST_F(RenderPluginTest, EntitiesWithMeshAndMaterialAreDrawnAndCaptured) {
    World& w = app.world();
    Handle<Mesh> cube = w.resource_mut<Assets<Mesh>>().add(box_mesh(1, 1, 1));
    StandardMaterial red;
    red.base_color = Color::linear(1, 0, 0);
    red.unlit = true;
    Handle<StandardMaterial> mat = w.resource_mut<Assets<StandardMaterial>>().add(red);
    w.spawn(Mesh3d{cube}, MeshMaterial3d<StandardMaterial>{mat}, Transform::from_xyz(0, 0.5f, 0));
    spawn_camera();
    w.spawn(DirectionalLight{}, Transform::from_xyz(1, 2, 1).looking_at(glm::vec3(0)));
    frames(1);
    std::string path = (shots / "plugin_cube.png").string();
    // The request is an entity: the next frame takes the picture and removes it, so one request
    // gives one file.
    w.spawn(Screenshot{path});
    frames(1);
    EXPECT_TRUE(w.query<const Screenshot>().begin() == w.query<const Screenshot>().end())
        << "the request entity is gone once taken";
    Pixel centre = pixel_of(path, 160, 90);
    EXPECT_EQ(centre.r, 255);
    EXPECT_EQ(centre.g, 0);
    Pixel corner = pixel_of(path, 1, 1);
    // The clear colour's red is 0.62 in sRGB, and 0.62 * 255 is about 158. The other tests look
    // for the same 158 where nothing is drawn.
    EXPECT_NEAR(corner.r, 158, 2) << "clear colour";
}

TEST_F(RenderPluginTest, DroppedAssetsFreeTheirGpuCopies) {
    World& w = app.world();
    Entity e;
    {
        // The handles live only in this block. After it the entity's components hold the last
        // ones, so despawning the entity is what lets the assets go.
        Handle<Mesh> cube = w.resource_mut<Assets<Mesh>>().add(box_mesh(1, 1, 1));
        Handle<StandardMaterial> mat = w.resource_mut<Assets<StandardMaterial>>().add({});
        e = w.spawn(Mesh3d{cube}, MeshMaterial3d<StandardMaterial>{mat});
    }
    frames(2);
    EXPECT_EQ(renderer().mesh_count(), 1u);
    EXPECT_EQ(renderer().material_count(), 1u);
    w.despawn(e);
    // The frames are needed for the release to get through: the asset leaves its store and the
    // renderer then drops its copy.
    frames(2);
    EXPECT_EQ(w.resource<Assets<Mesh>>().size(), 0u);
    EXPECT_EQ(renderer().mesh_count(), 0u);
    EXPECT_EQ(renderer().material_count(), 0u);
}

// The draw list is kept between frames: after any change it is what a full pass over the world
// gives.
TEST_F(RenderPluginTest, KeptDrawListFollowsEveryChange) {
    // `entities` holds by index: 0 the parent of 3, 1 and 2 without parent or child, 4 a hidden
    // one. The scene also holds the other mesh and material, so they are still alive when a change
    // points an entity at them.
    struct Scene {
        std::vector<Entity> entities;
        Handle<Mesh> other_mesh;
        Handle<StandardMaterial> other_material;
    };
    struct Case {
        const char* what;
        std::function<void(World&, Scene&)> change;
    };
    // The changes are one step each, so a failure names the kind of change that was missed. Those
    // made to entity 0 have to reach its child 3 as well, though no component of 3 is written.
    const Case cases[] = {
        {"nothing", [](World&, Scene&) {}},
        {"an entity spawned",
         [](World& w, Scene& s) {
             w.spawn(Mesh3d{s.other_mesh}, MeshMaterial3d<StandardMaterial>{s.other_material},
                     Transform::from_xyz(1, 0, 0));
         }},
        {"an entity despawned", [](World& w, Scene& s) { w.despawn(s.entities[1]); }},
        {"a transform",
         [](World& w, Scene& s) { w.get_mut<Transform>(s.entities[2])->translation.x = 4; }},
        {"a parent's transform",
         [](World& w, Scene& s) { w.get_mut<Transform>(s.entities[0])->translation.y = 2; }},
        {"hidden", [](World& w, Scene& s) { *w.get_mut<Visibility>(s.entities[1]) = Visibility::Hidden; }},
        {"a parent hidden",
         [](World& w, Scene& s) { *w.get_mut<Visibility>(s.entities[0]) = Visibility::Hidden; }},
        {"a mesh", [](World& w, Scene& s) { w.get_mut<Mesh3d>(s.entities[2])->mesh = s.other_mesh; }},
        {"a material",
         [](World& w, Scene& s) {
             w.get_mut<MeshMaterial3d<StandardMaterial>>(s.entities[2])->material =
                 s.other_material;
         }},
        {"a hidden one moved",
         [](World& w, Scene& s) { w.get_mut<Transform>(s.entities[4])->translation.z = 1; }},
        {"a hidden one shown",
         [](World& w, Scene& s) { *w.get_mut<Visibility>(s.entities[4]) = Visibility::Inherited; }},
        {"a caster no more", [](World& w, Scene& s) { w.insert(s.entities[2], NotShadowCaster{}); }},
        {"a range", [](World& w, Scene& s) {
             w.insert(s.entities[1], VisibilityRange::abrupt(0.0f, 3.0f));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World& w = app.world();
        // Each case on a scene of its own.
        std::vector<Entity> all;
        // Collected first and despawned afterwards, since despawning changes the very storage that
        // the query walks.
        for (auto [e, m] : w.query<const Mesh3d>()) all.push_back(e);
        for (Entity e : all) w.despawn(e);
        auto& meshes = w.resource_mut<Assets<Mesh>>();
        auto& materials = w.resource_mut<Assets<StandardMaterial>>();
        const Handle<Mesh> cube = meshes.add(box_mesh(1, 1, 1));
        const Handle<StandardMaterial> grey = materials.add({});
        // Braces fill the members in order: no entities yet, then the mesh and the material that
        // no entity uses so far.
        Scene scene{{}, meshes.add(icosphere_mesh(0.5f, 1)), materials.add({})};
        // The four cubes stand at x = -1, 0, 1 and 2. Number 3 becomes a child of number 0 below,
        // so its translation then counts from its parent.
        for (int i = 0; i < 4; ++i)
            scene.entities.push_back(w.spawn(Mesh3d{cube}, MeshMaterial3d<StandardMaterial>{grey},
                                             Transform::from_xyz(-1.0f + i, 0.5f, 0)));
        w.set_parent(scene.entities[3], scene.entities[0]);
        scene.entities.push_back(w.spawn(Mesh3d{cube}, MeshMaterial3d<StandardMaterial>{grey},
                                         Transform::from_xyz(0, 1.5f, 0), Visibility::Hidden));
        // Only entities with a mesh are despawned between cases, so the camera spawned in the
        // first case serves the later ones too.
        if (w.query<const Camera3d>().begin() == w.query<const Camera3d>().end()) spawn_camera();
        // Two frames let the list be built and then carried over once. The single frame after the
        // change must already show it.
        frames(2);
        c.change(w, scene);
        frames(1);
        // A reference to the plugin's own list. The full pass below writes into a separate
        // KeptDraws, so the two can be compared side by side.
        const std::vector<DrawItem>& kept = w.resource<RenderContext>().draw_items;
        detail::KeptDraws full;
        detail::extract_all<StandardMaterial>(w, 0, full);
        // Fatal, because the loop indexes both lists by the same `i`. Comparing by index also
        // means that the kept list must have the order of the full pass.
        ASSERT_EQ(kept.size(), full.items.size());
        for (size_t i = 0; i < kept.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(kept[i].mesh, full.items[i].mesh);
            EXPECT_EQ(kept[i].material, full.items[i].material);
            EXPECT_EQ(kept[i].world_from_local, full.items[i].world_from_local);
            EXPECT_EQ(kept[i].casts_shadows, full.items[i].casts_shadows);
            EXPECT_EQ(kept[i].visibility_range.has_value(),
                      full.items[i].visibility_range.has_value());
        }
    }
}

// The entity and its handle stay as they are and only the asset behind the id changes, so the
// renderer has to notice the new content under a key it already holds.
TEST_F(RenderPluginTest, ModifiedMeshIsUploadedAgain) {
    World& w = app.world();
    Handle<Mesh> mesh = w.resource_mut<Assets<Mesh>>().add(box_mesh(1, 1, 1));
    StandardMaterial green;
    green.base_color = Color::linear(0, 1, 0);
    green.unlit = true;
    Handle<StandardMaterial> mat = w.resource_mut<Assets<StandardMaterial>>().add(green);
    w.spawn(Mesh3d{mesh}, MeshMaterial3d<StandardMaterial>{mat}, Transform::from_xyz(0, 0.5f, 0));
    spawn_camera();
    frames(1);
    // Replace the cube by one far off to the side: the centre shows the sky afterwards.
    Mesh moved = box_mesh(1, 1, 1);
    // The box now spans x from 49.5 to 50.5, far outside the picture. If the old copy were still
    // used, the centre would stay green with red 0 instead of the sky's 158.
    for (glm::vec3& p : moved.positions) p.x += 50.0f;
    w.resource_mut<Assets<Mesh>>().replace(mesh.id(), moved);
    std::string path = (shots / "plugin_modified.png").string();
    w.spawn(Screenshot{path});
    frames(1);
    Pixel centre = pixel_of(path, 160, 90);
    EXPECT_NEAR(centre.r, 158, 2);
}

TEST_F(RenderPluginTest, ExtensionMaterialFromEmbeddedSource) {
    World& w = app.world();
    // Put in before the plugin is added and before the first frame, so the text is there when the
    // shader is asked for.
    w.resource_mut<EmbeddedAssets>().insert_text("embedded://test/shaders/tint.glsl", kTintShader);
    app.add_plugin(MaterialPlugin<TintExtension>{});
    ExtendedMaterial<TintExtension> m;
    m.extension.color = glm::vec4(0.0f, 0.0f, 1.0f, 1.0f);
    auto mat = w.resource_mut<Assets<ExtendedMaterial<TintExtension>>>().add(m);
    Handle<Mesh> cube = w.resource_mut<Assets<Mesh>>().add(box_mesh(1, 1, 1));
    w.spawn(Mesh3d{cube}, MeshMaterial3d<ExtendedMaterial<TintExtension>>{mat},
            Transform::from_xyz(0, 0.5f, 0));
    spawn_camera();
    std::string path = (shots / "plugin_extension.png").string();
    w.spawn(Screenshot{path});
    // One frame has to do it all: build the shader, upload mesh and material, draw, and write the
    // picture.
    frames(1);
    Pixel centre = pixel_of(path, 160, 90);
    EXPECT_EQ(centre.r, 0);
    EXPECT_EQ(centre.b, 255);
}

TEST_F(RenderPluginTest, HiddenEntitiesAreNotDrawn) {
    World& w = app.world();
    Handle<Mesh> cube = w.resource_mut<Assets<Mesh>>().add(box_mesh(1, 1, 1));
    StandardMaterial red;
    red.base_color = Color::linear(1, 0, 0);
    red.unlit = true;
    auto mat = w.resource_mut<Assets<StandardMaterial>>().add(red);
    // The same scene as the visible red cube, except for Visibility::Hidden: the centre shows the
    // sky's red of 158 and not 255.
    w.spawn(Mesh3d{cube}, MeshMaterial3d<StandardMaterial>{mat}, Transform::from_xyz(0, 0.5f, 0),
            Visibility::Hidden);
    spawn_camera();
    std::string path = (shots / "plugin_hidden.png").string();
    w.spawn(Screenshot{path});
    frames(1);
    EXPECT_NEAR(pixel_of(path, 160, 90).r, 158, 2);
}

TEST_F(RenderPluginTest, EachFrameLeavesItsStatsAndTimes) {
    World& w = app.world();
    // The resource appears with the first frame, so code that runs earlier must expect it to be
    // absent.
    EXPECT_FALSE(w.has_resource<FrameStats>());
    Handle<Mesh> cube = w.resource_mut<Assets<Mesh>>().add(box_mesh(1, 1, 1));
    auto mat = w.resource_mut<Assets<StandardMaterial>>().add({});
    w.spawn(Mesh3d{cube}, MeshMaterial3d<StandardMaterial>{mat}, Transform::from_xyz(0, 0.5f, 0));
    // The camera stands at z = 6 and looks towards -z, so this cube at z = 50 lies behind it. One
    // cube drawn and one culled account for both.
    w.spawn(Mesh3d{cube}, MeshMaterial3d<StandardMaterial>{mat}, Transform::from_xyz(0, 0, 50));
    spawn_camera();
    DirectionalLight sun;
    sun.shadows_enabled = true;
    w.spawn(sun, Transform::from_xyz(1, 2, 1).looking_at(glm::vec3(0)));
    frames(2);
    const FrameStats* stats = w.get_resource<FrameStats>();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->drawn, 1u);
    EXPECT_EQ(stats->culled, 1u) << "the cube behind the camera";
    EXPECT_GT(stats->shadow_draws, 0u);
    EXPECT_GT(stats->extract_seconds, 0.0);
    EXPECT_GT(stats->prepare_seconds, 0.0);
    EXPECT_GT(stats->gl_seconds, 0.0);
    // The fields are in seconds; a frame time of a few units, as milliseconds would give, fails
    // this bound.
    EXPECT_LT(stats->extract_seconds + stats->prepare_seconds, 1.0);
}

TEST_F(RenderPluginTest, AReleasedMeshKeepsItsBoxAndStaysDrawn) {
    World& w = app.world();
    Mesh big = box_mesh(1, 2, 3);
    big.release_after_upload = true;
    // Taken before the mesh is moved into the assets. For a box of 1 x 2 x 3 the half extents are
    // 0.5, 1 and 1.5, and the released mesh must still report them with its positions gone.
    const Aabb box = big.compute_aabb();
    Handle<Mesh> released = w.resource_mut<Assets<Mesh>>().add(std::move(big));
    Handle<Mesh> kept = w.resource_mut<Assets<Mesh>>().add(box_mesh(1, 1, 1));
    StandardMaterial red;
    red.base_color = Color::linear(1, 0, 0);
    red.unlit = true;
    auto mat = w.resource_mut<Assets<StandardMaterial>>().add(red);
    w.spawn(Mesh3d{released}, MeshMaterial3d<StandardMaterial>{mat},
            Transform::from_xyz(0, 0.5f, 0));
    w.spawn(Mesh3d{kept}, MeshMaterial3d<StandardMaterial>{mat}, Transform::from_xyz(0, 0, 50));
    spawn_camera();
    frames(1);
    const Mesh* m = w.resource<Assets<Mesh>>().get(released);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->released());
    EXPECT_TRUE(m->positions.empty());
    EXPECT_TRUE(m->indices.empty());
    EXPECT_EQ(m->compute_aabb().half_extents, box.half_extents);
    // Without the flag the data stays: six faces with four vertices of their own make 24.
    EXPECT_EQ(w.resource<Assets<Mesh>>().get(kept)->positions.size(), 24u);
    EXPECT_EQ(renderer().mesh_count(), 2u);
    std::string path = (shots / "plugin_released.png").string();
    w.spawn(Screenshot{path});
    // The frames after the release have only the uploaded copy and the remembered box to work
    // with. The second cube behind the camera shows that culling still tells the two apart.
    frames(2);
    EXPECT_EQ(w.resource<FrameStats>().drawn, 1u);
    EXPECT_EQ(w.resource<FrameStats>().culled, 1u);
    EXPECT_EQ(pixel_of(path, 160, 90).r, 255) << "still drawn from the GPU copy";
    EXPECT_EQ(renderer().mesh_count(), 2u);
}

TEST_F(RenderPluginTest, CloseRequestEndsTheApp) {
    frames(1);
    SDL_Event q{};
    q.type = SDL_QUIT;
    // Goes through SDL's own queue, as a click on the window's close button does. The very next
    // update must return the exit.
    SDL_PushEvent(&q);
    std::optional<AppExit> exit = app.update();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->is_success());
    EXPECT_TRUE(app.world().resource<Window>().close_requested);
}

TEST_F(RenderPluginTest, KeyPressReachesTheInputResources) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.scancode = SDL_SCANCODE_SPACE;
    e.key.keysym.sym = SDLK_SPACE;
    SDL_PushEvent(&e);
    frames(1);
    // just_pressed() holds for a single frame, while pressed() stays true because no key-up event
    // follows.
    EXPECT_TRUE(app.world().resource<ButtonInput<KeyCode>>().just_pressed(KeyCode::Space));
    frames(1);
    EXPECT_FALSE(app.world().resource<ButtonInput<KeyCode>>().just_pressed(KeyCode::Space));
    EXPECT_TRUE(app.world().resource<ButtonInput<KeyCode>>().pressed(KeyCode::Space));
}

}  // namespace
}  // namespace veltrock::engine
