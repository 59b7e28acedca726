// The toon module without a window: plugin set-up, outline materials, parameter bytes, the fog
// synchronisation and the no-shadow marker.
#include "client/world/toon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/session/engine_names.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"

namespace veltrock::toon {
namespace {

// Leaves out ToonPlugin on purpose, so that a test can insert its own Fog between this call and
// adding that plugin.
void headless_app(App& app) {
    app.add_plugin(CorePlugins{});
    app.add_plugin(RenderPlugin{});
}

// In `params`, z and w are the fog's start and end, the pair that the synchronisation tests read
// back.
ToonMaterial toon_material(glm::vec4 params) {
    ToonMaterial m;
    m.extension.params = params;
    return m;
}

TEST(ToonPlugin, EmbedsBothShaderFilesUnderTheirPaths) {
    App app;
    headless_app(app);
    app.add_plugin(ToonPlugin{});
    const EmbeddedAssets& embedded = app.world().resource<EmbeddedAssets>();
    struct File {
        const char* path;
        std::string_view text;
    };
    for (const File& f :
         {File{"embedded://veltrock/shaders/toon.glsl", toon_shader_file()},
          File{"embedded://veltrock/shaders/terrain.glsl", terrain_shader_file()}}) {
        auto text = embedded.text(f.path);
        ASSERT_TRUE(text) << f.path;
        // Without this check, two empty strings would compare equal and the next line would pass
        // with no shader at all.
        ASSERT_FALSE(f.text.empty());
        EXPECT_EQ(*text, f.text) << f.path;
        EXPECT_NE(f.text.find("vec4 fragment()"), std::string::npos);
    }
}

TEST(ToonPlugin, MaterialStoresExistWithoutAWindow) {
    App app;
    headless_app(app);
    app.add_plugin(ToonPlugin{});
    World& w = app.world();
    EXPECT_FALSE(w.has_resource<RenderContext>());
    EXPECT_TRUE(w.has_resource<Assets<ToonMaterial>>());
    EXPECT_TRUE(w.has_resource<Assets<TerrainMaterial>>());
    EXPECT_TRUE(w.has_resource<Assets<StandardMaterial>>());
    Handle<ToonMaterial> h = w.resource_mut<Assets<ToonMaterial>>().add(ToonMaterial{});
    EXPECT_TRUE(w.resource<Assets<ToonMaterial>>().get(h));
    // A complete frame must also run with the material in its store and no render context present.
    EXPECT_FALSE(app.update());
}

TEST(ToonPlugin, FogDefaultsUnlessAlreadyPresent) {
    {
        App app;
        headless_app(app);
        app.add_plugin(ToonPlugin{});
        const Fog& fog = app.world().resource<Fog>();
        EXPECT_EQ(fog.start, 90.0f);
        EXPECT_EQ(fog.end, 260.0f);
    }
    App app;
    headless_app(app);
    // Must come before the plugin is added: the plugin supplies 90 and 260 only where no Fog
    // exists, and this half shows that it keeps the one it finds.
    app.insert_resource(Fog{700.0f, 5000.0f});
    app.add_plugin(ToonPlugin{});
    EXPECT_EQ(app.world().resource<Fog>().start, 700.0f);
    EXPECT_EQ(app.world().resource<Fog>().end, 5000.0f);
}

TEST(ToonPlugin, StartupSystemsFindTheOutlineMaterials) {
    App app;
    headless_app(app);
    app.add_plugin(ToonPlugin{});
    bool found = false;
    // The system runs inside the first update and writes to `found` through a reference, so the
    // outline materials have to exist by the time Startup systems run, not merely after the frame.
    app.add_systems(Stage::Startup, [&](World& w) {
        const OutlineMaterials* o = w.get_resource<OutlineMaterials>();
        // The resource pointer is tested first because it is null when the resource is missing.
        // Two separate handles are required, since shell and solid differ in which faces they
        // cull.
        found = o && o->shell && o->solid && !(o->shell == o->solid);
    });
    EXPECT_FALSE(app.update());
    EXPECT_TRUE(found);
}

TEST(ToonPlugin, OutlineMaterialSettings) {
    App app;
    headless_app(app);
    app.add_plugin(ToonPlugin{});
    EXPECT_FALSE(app.update());
    const OutlineMaterials& o = app.world().resource<OutlineMaterials>();
    const auto& store = app.world().resource<Assets<StandardMaterial>>();
    struct Row {
        const char* name;
        const Handle<StandardMaterial>& handle;
        // The shell culls its front faces, so only the faces turned away from the viewer are
        // drawn; the solid material culls back faces in the ordinary way.
        CullMode cull;
    };
    // About 43, 34 and 25 on the 0 to 255 scale.
    const Color brown = Color::srgb(0.169f, 0.133f, 0.098f);
    for (const Row& row :
         {Row{"shell", o.shell, CullMode::Front}, Row{"solid", o.solid, CullMode::Back}}) {
        const StandardMaterial* m = store.get(row.handle);
        ASSERT_NE(m, nullptr) << row.name;
        EXPECT_EQ(m->cull_mode, row.cull) << row.name;
        EXPECT_EQ(m->base_color, brown) << row.name;
        EXPECT_EQ(m->base_color.a, 1.0f) << row.name;
        EXPECT_TRUE(m->unlit) << row.name;
        EXPECT_TRUE(m->fog_enabled) << row.name;
        EXPECT_EQ(m->alpha_mode, AlphaMode::Opaque) << row.name;
        EXPECT_FALSE(m->double_sided) << row.name;
        EXPECT_FALSE(m->base_color_texture) << row.name;
        // The checks above name the field that went wrong. This comparison starts from a default
        // material and changes just three fields, so it also catches a difference in a field that
        // no line above mentions.
        StandardMaterial expected;
        expected.base_color = brown;
        expected.unlit = true;
        expected.cull_mode = row.cull;
        EXPECT_EQ(*m, expected) << row.name << ": everything else is the standard default";
    }
}

TEST(ToonMaterialBinding, ParamsPackAsFourLittleEndianFloats) {
    const std::array<std::byte, 16> bytes = pack_params({0.0f, 1.6f, 700.0f, 5000.0f});
    // Each float is written lowest byte first. 1.6 is 0x3fcccccd and becomes cd cc cc 3f; 700 is
    // 0x442f0000 and becomes 00 00 2f 44. Four values of 4 bytes fill the 16 bytes exactly.
    const uint8_t expected[16] = {0x00, 0x00, 0x00, 0x00, 0xcd, 0xcc, 0xcc, 0x3f,
                                  0x00, 0x00, 0x2f, 0x44, 0x00, 0x40, 0x9c, 0x45};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(static_cast<uint8_t>(bytes[i]), expected[i]) << i;

    ToonExtension toon;
    toon.params = {0.0f, 1.6f, 700.0f, 5000.0f};
    // The binding must carry the same bytes as pack_params and leave both texture slots empty, as
    // a toon material brings no textures of its own.
    ExtensionBinding b = MaterialExtensionTraits<ToonExtension>::bind(toon);
    ASSERT_EQ(b.uniforms.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(static_cast<uint8_t>(b.uniforms[i]), expected[i]) << i;
    EXPECT_FALSE(b.textures[0]);
    EXPECT_FALSE(b.textures[1]);
}

TEST(ToonMaterialBinding, TerrainBindsParamsThenDetailThenBumps) {
    Assets<Image> images;
    TerrainExtension t;
    t.params = {0.0f, 1.0f, 90.0f, 260.0f};
    // Two separate images, so that detail and bumps get different ids and swapping the two slots
    // would fail the checks below.
    t.detail = images.add(Image::solid(1, 1, 1, 2, 3, 4, ImageFormat::Rgba8Unorm));
    t.bumps = images.add(Image::solid(1, 1, 5, 6, 7, 8, ImageFormat::Rgba8Unorm));
    ExtensionBinding b = MaterialExtensionTraits<TerrainExtension>::bind(t);
    const std::array<std::byte, 16> params = pack_params(t.params);
    EXPECT_TRUE(std::equal(b.uniforms.begin(), b.uniforms.end(), params.begin(), params.end()));
    EXPECT_EQ(b.textures[0], image_id(t.detail));
    EXPECT_EQ(b.textures[1], image_id(t.bumps));
    EXPECT_NE(b.textures[0], b.textures[1]);
    EXPECT_STREQ(MaterialExtensionTraits<TerrainExtension>::type_path,
                 "veltrock::toon::TerrainExtension");
    EXPECT_STREQ(MaterialExtensionTraits<ToonExtension>::type_path,
                 "veltrock::toon::ToonExtension");
}

// ---- Fog synchronisation: a script of frames ----

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

enum class Action : uint8_t {
    Nothing,
    AddToon,          // a toon material with `params`
    AddTerrain,       // a terrain material with `params`
    SetFog,           // Fog = fog (written even when equal)
    TouchToon,        // get_mut on every toon material ("modified" events), params set
    SetCameraByHand,  // the camera's fog start/end set to camera
};

// One step of a script: `apply` carries out the action, one update runs, and then the last four
// fields are compared with the world. Rows are filled by position, so the order of the fields
// matters. An expected toon or terrain fog is ignored while no such material exists, which is why
// early rows leave it empty.
struct Frame {
    const char* what;
    Action action;
    glm::vec4 params{0.0f};
    Fog fog{};
    glm::vec2 camera{0.0f};
    // After the frame:
    glm::vec2 toon_fog;     // z, w of every toon material
    glm::vec2 terrain_fog;  // z, w of every terrain material (when any)
    glm::vec2 camera_fog;   // the camera's start, end
    // Counts only what the synchronisation raised; `run` subtracts the events that the test itself
    // causes.
    int toon_modified;      // "modified" events of the toon store raised in the frame
};

class FogSync : public ::testing::Test {
  protected:
    void SetUp() override {
        headless_app(app);
        // Inserted before the plugin, which would otherwise bring its default of 90 and 260. No
        // update runs during set-up, so the first frame of each script is also the app's first.
        app.insert_resource(Fog{700.0f, 5000.0f});
        app.add_plugin(ToonPlugin{});
        // Starts at 1 and 2, values that no world uses, so the first frame visibly has to write
        // the fog's range into the camera.
        camera = app.world().spawn(DistanceFog{kCameraColor, 1.0f, 2.0f});
    }

    // Runs before the frame's update, so the systems see the edit in that same frame. New handles
    // are kept in `toons` and `terrains`, so later frames check every material added so far.
    void apply(const Frame& f) {
        World& w = app.world();
        switch (f.action) {
            case Action::Nothing:
                break;
            case Action::AddToon:
                toons.push_back(
                    w.resource_mut<Assets<ToonMaterial>>().add(toon_material(f.params)));
                break;
            case Action::AddTerrain: {
                TerrainMaterial m;
                m.extension.params = f.params;
                terrains.push_back(w.resource_mut<Assets<TerrainMaterial>>().add(m));
                break;
            }
            case Action::SetFog:
                // Mutable access marks the resource as changed even if the value is the same,
                // which one of the scripts depends on.
                w.resource_mut<Fog>() = f.fog;
                break;
            case Action::TouchToon:
                // Each get_mut raises one modified event, so this action causes as many events as
                // there are toon materials.
                for (const auto& h : toons)
                    w.resource_mut<Assets<ToonMaterial>>().get_mut(h)->extension.params = f.params;
                break;
            case Action::SetCameraByHand: {
                DistanceFog* fog = w.get_mut<DistanceFog>(camera);
                fog->start = f.camera.x;
                fog->end = f.camera.y;
                break;
            }
        }
    }

    // The cursor keeps its place between calls, so an event is counted in one frame only. Events
    // of other kinds, such as the one for an added material, are read past but add nothing.
    int modified_since_last_look() {
        int n = 0;
        for (const auto& ev : app.world().resource<Assets<ToonMaterial>>().events().read(cursor))
            n += ev.kind == AssetEventKind::Modified;
        return n;
    }

    void run(const std::vector<Frame>& script) {
        for (const Frame& f : script) {
            apply(f);
            // With two toon materials, TouchToon raises two events of its own. The count is then 2
            // - 2 = 0 if the synchronisation stayed quiet, and anything above that is its work.
            const int by_test = f.action == Action::TouchToon ? static_cast<int>(toons.size()) : 0;
            ASSERT_FALSE(app.update());
            World& w = app.world();
            for (const auto& h : toons) {
                // Read through the const `get`, so that looking at a material raises no modified
                // event and cannot disturb the next frame's count. A NaN left in z or w fails the
                // comparison too.
                const glm::vec4 p = w.resource<Assets<ToonMaterial>>().get(h)->extension.params;
                EXPECT_EQ(glm::vec2(p.z, p.w), f.toon_fog) << f.what;
            }
            for (const auto& h : terrains) {
                const glm::vec4 p = w.resource<Assets<TerrainMaterial>>().get(h)->extension.params;
                EXPECT_EQ(glm::vec2(p.z, p.w), f.terrain_fog) << f.what;
            }
            const DistanceFog& cam = *w.get<DistanceFog>(camera);
            EXPECT_EQ(glm::vec2(cam.start, cam.end), f.camera_fog) << f.what;
            EXPECT_EQ(cam.color, kCameraColor) << f.what << ": the camera's colour is kept";
            EXPECT_EQ(modified_since_last_look() - by_test, f.toon_modified) << f.what;
        }
    }

    inline static const Color kCameraColor = Color::srgb(0.81f, 0.9f, 0.92f);
    App app;
    Entity camera;
    std::vector<Handle<ToonMaterial>> toons;
    std::vector<Handle<TerrainMaterial>> terrains;
    EventCursor<AssetEvent<ToonMaterial>> cursor;
};

// The same values as the fixture's Fog, so scripts that never set the fog expect these. The
// playground pair below equals the plugin's default.
const glm::vec2 kMountain{700.0f, 5000.0f};
const glm::vec2 kPlayground{90.0f, 260.0f};

TEST_F(FogSync, MaterialsFollowTheFogOnlyWhenSomethingHappened) {
    // A changed Fog or an added toon material starts a pass over all toon materials and the
    // camera; modified events do not. So hand-set camera values of 3 and 4 survive an idle frame
    // but are overwritten when a material is added. In the last frame two materials still hold 1
    // and 2 and the new one holds NaN, which makes three corrections.
    run({
        {"first run: Fog counts as changed", Action::Nothing, {}, {}, {}, {}, {}, kMountain, 0},
        {"a hand-set camera fog stays while nothing happens",
         Action::SetCameraByHand,
         {},
         {},
         {3.0f, 4.0f},
         {},
         {},
         {3.0f, 4.0f},
         0},
        {"a playground material is corrected on the mountain",
         Action::AddToon,
         {0, 1, 90, 260},
         {},
         {},
         kMountain,
         {},
         kMountain,
         1},
        {"no self-trigger: the sync's own modified event changes nothing",
         Action::Nothing,
         {},
         {},
         {},
         kMountain,
         {},
         kMountain,
         0},
        {"an added material already equal is not touched",
         Action::AddToon,
         {0, 1, 700, 5000},
         {},
         {},
         kMountain,
         {},
         kMountain,
         0},
        {"modified events alone change nothing",
         Action::SetCameraByHand,
         {},
         {},
         {5.0f, 6.0f},
         kMountain,
         {},
         {5.0f, 6.0f},
         0},
        {"...not even a wrong material",
         Action::TouchToon,
         {0, 1, 1, 2},
         {},
         {},
         {1.0f, 2.0f},
         {},
         {5.0f, 6.0f},
         0},
        {"a NaN fog differs and is corrected, with the wrong ones",
         Action::AddToon,
         {0, 1, kNaN, 5000},
         {},
         {},
         kMountain,
         {},
         kMountain,
         3},
    });
}

TEST_F(FogSync, SwitchingWorldsSetsEveryMaterialAndTheCameraInOneFrame) {
    // The first action replaces the fixture's mountain fog before any frame has run. Each later
    // switch corrects two toon materials and one terrain material, yet expects 2, because only the
    // toon store's events are counted. Materials already equal to the fog are not written, so
    // setting the same fog again expects 0.
    run({
        {"first run", Action::SetFog, {}, {90.0f, 260.0f}, {}, {}, {}, kPlayground, 0},
        {"playground toon material",
         Action::AddToon,
         {0, 1, 90, 260},
         {},
         {},
         kPlayground,
         {},
         kPlayground,
         0},
        {"second playground toon material",
         Action::AddToon,
         {0, 1.6f, 90, 260},
         {},
         {},
         kPlayground,
         {},
         kPlayground,
         0},
        {"terrain material",
         Action::AddTerrain,
         {0, 1, 90, 260},
         {},
         {},
         kPlayground,
         kPlayground,
         kPlayground,
         0},
        {"to the mountain",
         Action::SetFog,
         {},
         {700.0f, 5000.0f},
         {},
         kMountain,
         kMountain,
         kMountain,
         2},
        {"unchanged fog written again still counts as changed, nothing to correct",
         Action::SetFog,
         {},
         {700.0f, 5000.0f},
         {},
         kMountain,
         kMountain,
         kMountain,
         0},
        {"back to the playground",
         Action::SetFog,
         {},
         {90.0f, 260.0f},
         {},
         kPlayground,
         kPlayground,
         kPlayground,
         2},
    });
}

TEST_F(FogSync, TerrainMaterialAddedAloneIsCorrectedWithoutTouchingTheCamera) {
    // In the first script an added toon material pulled the camera back to the fog's values. A
    // terrain material must not: it is corrected from 90 and 260 to 700 and 5000 while the camera
    // keeps its 7 and 8.
    run({
        {"first run", Action::Nothing, {}, {}, {}, {}, {}, kMountain, 0},
        {"camera by hand", Action::SetCameraByHand, {}, {}, {7.0f, 8.0f}, {}, {}, {7.0f, 8.0f}, 0},
        {"terrain added: only the terrain sync runs",
         Action::AddTerrain,
         {0, 1, 90, 260},
         {},
         {},
         {},
         kMountain,
         {7.0f, 8.0f},
         0},
    });
}

TEST(FogSyncDeath, FogMustEndBeyondItsStart) {
    // The threadsafe style runs the test binary again for the child process instead of relying on
    // a bare fork, which is fragile once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The whole app is built inside the statement, so the child process that is expected to die
    // owns all of it. A start of 260 with an end of 90 must stop it with this message.
    EXPECT_DEATH(
        {
            App app;
            headless_app(app);
            app.insert_resource(Fog{260.0f, 90.0f});
            app.add_plugin(ToonPlugin{});
            (void)app.update();
        },
        "fog must end beyond its start");
}

// ---- The no-shadow marker ----

enum class Place : uint8_t {
    OnMarkedMesh,         // the mesh's own entity carries the marker
    FourLevelsBelow,      // item view > model root > part > body
    NoMarkedAncestor,     // a level box, trunk, crown
    SpawnedInPostUpdate,  // below a marked root, by a PostUpdate system
    MarkedAfterMeshes,    // the root gets the marker after its meshes were added
};

struct UnshadowCase {
    const char* name;
    Place place;
    // Counted from the end of each case's set-up. Two of the cases have already run one update by
    // then.
    bool receives_after_two_frames;
};

class Unshadow : public ::testing::TestWithParam<UnshadowCase> {};

TEST_P(Unshadow, MarksMeshesAddedBelowAMarkedEntity) {
    const UnshadowCase& c = GetParam();
    App app;
    headless_app(app);
    app.add_plugin(ToonPlugin{});
    World& w = app.world();
    Handle<Mesh> mesh = w.resource_mut<Assets<Mesh>>().add(box_mesh(1, 1, 1));
    Entity target;
    switch (c.place) {
        case Place::OnMarkedMesh:
            // The marker and the mesh arrive together, so the search for a marker has to include
            // the mesh's own entity and not just its parents.
            target = w.spawn(Mesh3d{mesh}, Unshadowed{});
            break;
        case Place::FourLevelsBelow: {
            // Only the top entity is marked and the two between carry no mesh, so the marker is
            // found only by following parents all the way up: target, part, model, view.
            Entity view = w.spawn(Unshadowed{}, Transform{});
            Entity model = w.spawn(Transform{});
            Entity part = w.spawn(Transform{});
            w.set_parent(model, view);
            w.set_parent(part, model);
            target = w.spawn(Mesh3d{mesh});
            w.set_parent(target, part);
            break;
        }
        // The crown hangs below a trunk that is a mesh itself, and the last mesh has no parent at
        // all. The search must end at a root without finding a marker, and the target goes on
        // receiving shadows.
        case Place::NoMarkedAncestor: {
            Entity tree = w.spawn(Transform{});
            Entity trunk = w.spawn(Mesh3d{mesh});
            w.set_parent(trunk, tree);
            target = w.spawn(Mesh3d{mesh});
            w.set_parent(target, trunk);
            w.spawn(Mesh3d{mesh});
            break;
        }
        case Place::SpawnedInPostUpdate: {
            Entity root = w.spawn(Unshadowed{}, Transform{});
            // The system keeps its own copies of what it captures, so the new entity's id travels
            // back to the test through shared storage. The same optional stops the system from
            // spawning again in later frames.
            auto spawned = std::make_shared<std::optional<Entity>>();
            app.add_systems(Stage::PostUpdate, [root, mesh, spawned](SystemContext& ctx) {
                if (*spawned) return;
                *spawned = ctx.commands().spawn(Mesh3d{mesh}).set_parent(root).id();
            });
            // This frame queues the spawn through commands. The mesh may appear after that frame's
            // marking has run, so the two updates after the switch must still pick it up.
            ASSERT_FALSE(app.update());
            ASSERT_TRUE(spawned->has_value());
            target = **spawned;
            ASSERT_TRUE(w.alive(target));
            break;
        }
        case Place::MarkedAfterMeshes: {
            Entity root = w.spawn(Transform{});
            target = w.spawn(Mesh3d{mesh});
            w.set_parent(target, root);
            // This frame deals with the mesh as newly added while its root is unmarked. Marking
            // the root afterwards does not reach back to it, so the case expects the mesh to keep
            // receiving shadows.
            ASSERT_FALSE(app.update());
            w.insert(root, Unshadowed{});
            break;
        }
    }
    ASSERT_FALSE(app.update());
    ASSERT_FALSE(app.update());
    // The component says that a mesh does not receive shadows, hence the negation before comparing
    // with the expected value.
    EXPECT_EQ(!w.has<NotShadowReceiver>(target), c.receives_after_two_frames) << c.name;
}

// Test names may hold only letters, digits and underscores, so the descriptive names with spaces
// cannot be used. The index becomes a letter instead, 0 giving a and 4 giving e, which works for
// up to 26 cases; the readable name appears in the failure message.
INSTANTIATE_TEST_SUITE_P(
    Cases, Unshadow,
    ::testing::Values(UnshadowCase{"marked mesh itself", Place::OnMarkedMesh, false},
                      UnshadowCase{"body four levels below", Place::FourLevelsBelow, false},
                      UnshadowCase{"box, trunk, crown", Place::NoMarkedAncestor, true},
                      UnshadowCase{"spawned in PostUpdate", Place::SpawnedInPostUpdate, false},
                      UnshadowCase{"root marked afterwards", Place::MarkedAfterMeshes, true}),
    [](const auto& info) { return std::string(1, static_cast<char>('a' + info.index)); });

}  // namespace
}  // namespace veltrock::toon
