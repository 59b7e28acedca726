// The playground as the world view draws it, at 1600 x 900 from a main camera at (0, 5, 12)
// looking along -z: sky, a box face against the toon reference, the wall's shadow, outlines,
// the sign digits, the unshadowed pole; a rebuilt world draws the same picture; rebuilds free
// the renderer's copies.
#include <glm/ext/matrix_transform.hpp>
#include <glm/matrix.hpp>
#include <optional>

#include "client/session/engine_names.h"
#include "client/session/session.h"
#include "client/world/props.h"
#include "client/world/tests/gpu/shader_reference.h"
#include "client/world/tests/gpu/toon_gpu_helpers.h"
#include "client/world/view.h"

namespace veltrock::view {
namespace {

using session::Session;
using toon::testing::channel_gap;
using toon::testing::median;
using toon::testing::Rgb;
using toon::testing::Shot;
namespace ref = toon::testing::reference;

constexpr int kViewShotWidth = 1600, kViewShotHeight = 900;
const glm::vec3 kSunDirection = glm::normalize(glm::vec3(1.0f, 2.0f, 0.7f));
const Rgb kOutline{43, 34, 25};

class WorldViewScene : public toon::testing::ToonAppTest {
  protected:
    void build_world_app() {
        build_app(std::nullopt, kViewShotWidth, kViewShotHeight);
        app().add_plugin(props::PropsPlugin{});
        app().add_plugin(ViewPlugin{});
        PerspectiveProjection projection;
        projection.fov_y = glm::radians(60.0f);
        projection.near = 0.1f;
        projection.far = 8000.0f;
        camera_ = world().spawn(
            Camera3d{projection, true}, Transform::from_xyz(0, 5, 12).looking_at({0, 5, 0}),
            DistanceFog{toon::testing::kFogColor, 90.0f, 260.0f}, view::MainCamera{});
        world().insert_resource(Session::create(std::nullopt, 0, {}, 0, {}));
        frames(2);  // built, then the no-shadow markers of the new meshes
    }

    toon::testing::ShaderCase seen(glm::vec3 p, glm::vec3 n, const Color& base) {
        const glm::mat4 view = glm::inverse(world().get<Transform>(camera_)->matrix());
        toon::testing::ShaderCase c;
        c.base_color = {base.r, base.g, base.b, base.a};
        c.N = c.mesh_normal = n;
        c.world_position = p;
        c.view_z_row = {view[0][2], view[1][2], view[2][2], view[3][2]};
        c.L = kSunDirection;
        return c;
    }
    static Rgb expected(const toon::testing::ShaderCase& c) {
        return toon::testing::srgb8(glm::dvec3(ref::toon(c)));
    }
    static std::string text(Rgb c) {
        return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
    }
};

TEST_F(WorldViewScene, PlaygroundFromTheMainCamera) {
    build_world_app();
    const Shot shot = capture("world_view_playground");
    ASSERT_EQ(shot.width, kViewShotWidth);

    // The top row looks 30 degrees up: the dome's zenith colour, unlit and unfogged.
    const Rgb zenith = toon::testing::srgb8(glm::dvec3(sky_color_at(6000.0f)));
    const Rgb top = median(shot, {kViewShotWidth / 2, 2}, 1);
    EXPECT_LE(channel_gap(top, zenith), 12) << text(top) << " want " << text(zenith);

    // The 12 box's +z face above its number: its colour through the toon shader in the sun.
    const glm::vec3 face{8.0f, 12.0f * (1.0f - 100.0f / 512.0f), -30.0f};
    const Rgb want_face = expected(seen(face, {0, 0, 1}, Color::srgb_u8(0xb7, 0x9c, 0xff)));
    const Rgb got_face = median(shot, project(face));
    EXPECT_LE(channel_gap(got_face, want_face), 8) << text(got_face) << " want " << text(want_face);

    // The wall (x 7.5 to 9.5, 12 high) shades the ground on its -x side.
    const Rgb lit = median(shot, project({-3, 0, 0}));
    const Rgb shaded = median(shot, project({3, 0, 0}));
    EXPECT_LE(shaded.sum(), 0.7 * lit.sum()) << text(shaded) << " vs " << text(lit);
}

TEST_F(WorldViewScene, OutlinesDigitsAndTheUnshadowedPole) {
    build_world_app();
    const Shot shot = capture("world_view_details");

    // Just above the wall's top edge the outline shell shows.
    const glm::ivec2 edge = project({7.5f, 12.0f, -7.0f});
    int outline = 0;
    for (int dx = -6; dx <= 6; ++dx)
        for (int dy = 1; dy <= 8; ++dy)
            outline += channel_gap(shot.at(edge.x + dx, edge.y - dy), kOutline) <= 12;
    EXPECT_GE(outline, 3);

    // Dark digit pixels on the 9 box's face around its number, none in the clear band above.
    const float face_z = -30.0f, centre_x = -10.5f;
    auto dark_pixels = [&](float y_lo, float y_hi) {
        const glm::ivec2 a = project({centre_x - 0.6f, y_hi, face_z});
        const glm::ivec2 b = project({centre_x + 0.6f, y_lo, face_z});
        int dark = 0;
        for (int y = a.y; y <= b.y; ++y)
            for (int x = a.x; x <= b.x; ++x) dark += shot.at(x, y).sum() < 300;
        return dark;
    };
    EXPECT_GT(dark_pixels(4.2f, 5.8f), 20);
    EXPECT_EQ(dark_pixels(7.0f, 8.0f), 0);

    // The pole leans in the wall's shadow, but item views receive none: its middle is sunlit.
    const glm::vec3 foot{5.9f, 0.1f, 1.0f}, head{7.42f, 9.85f, 1.0f};
    const glm::vec3 middle = 0.5f * (foot + head), axis = glm::normalize(head - foot);
    glm::vec3 to_eye = glm::vec3(0, 5, 12) - middle;
    const glm::vec3 n = glm::normalize(to_eye - glm::dot(to_eye, axis) * axis);
    toon::testing::ShaderCase sunlit = seen(middle, n, Color::srgb_u8(227, 180, 106));
    toon::testing::ShaderCase dark = sunlit;
    dark.casts = true;
    dark.shadow = 0.0f;
    const Rgb got = median(shot, project(middle), 1);
    EXPECT_LT(channel_gap(got, expected(sunlit)), channel_gap(got, expected(dark)))
        << text(got) << " sunlit " << text(expected(sunlit)) << " shaded " << text(expected(dark));
}

TEST_F(WorldViewScene, ANewBackdropSessionDrawsTheSamePictureAndFreesTheOld) {
    build_world_app();
    const Shot first = capture("world_view_first");
    const std::size_t meshes = renderer().mesh_count(), images = renderer().image_count();
    const std::size_t materials = renderer().material_count();
    world().insert_resource(Session::create(std::nullopt, 0, {}, 0, {}));
    frames(3);
    const Shot second = capture("world_view_second");
    ASSERT_EQ(first.rgba.size(), second.rgba.size());
    int worst = 0;
    for (std::size_t i = 0; i < first.rgba.size(); ++i)
        worst = std::max(worst, std::abs(int(first.rgba[i]) - int(second.rgba[i])));
    EXPECT_LE(worst, 1);
    EXPECT_EQ(renderer().mesh_count(), meshes);
    EXPECT_EQ(renderer().image_count(), images);
    EXPECT_EQ(renderer().material_count(), materials);
}

}  // namespace
}  // namespace veltrock::view
