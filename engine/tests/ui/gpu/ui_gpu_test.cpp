// The UI drawn over a cleared 3-D view in a running app with a real window (under Xvfb): a
// rounded panel with a border and a shadowed text line, and a button that takes its hover
// colour after a synthetic mouse move onto it.
#include <SDL.h>
#include <gtest/gtest.h>
#include <stb_image.h>

#include <filesystem>

#include "engine/plugins.h"
#include "engine/render_plugin.h"
#include "engine/ui.h"
#include "engine/ui_gpu.h"
#include "engine/window_plugin.h"
#include "fonts/embedded_fonts.h"

namespace veltrock::engine::ui {
namespace {

const Color kSky = Color::srgb(0.62f, 0.8f, 0.96f);
const Color kCream = Color::srgb(1.0f, 0.98f, 0.94f);
const Color kBrown = Color::srgb_u8(43, 34, 25);
const Color kIdle = Color::srgb_u8(255, 181, 71);
const Color kHover = Color::srgb(0.2f, 0.8f, 0.3f);

struct ButtonLook {
    Color idle, hover;
};

// Tints buttons from their interaction, writing only on a change.
void tint_buttons(World& w) {
    for (auto [e, look, interaction] : w.query<const ButtonLook, const Interaction>()) {
        const Color want = interaction == Interaction::None ? look.idle : look.hover;
        if (w.get<BackgroundColor>(e)->color != want) w.get_mut<BackgroundColor>(e)->color = want;
    }
}

struct Rgb {
    int r = 0, g = 0, b = 0;
    int sum() const { return r + g + b; }
};

int encode(float linear) {
    return static_cast<int>(std::lround(std::clamp(linear_to_srgb(linear), 0.0f, 1.0f) * 255));
}

int distance(Rgb a, const Color& c) {
    return std::abs(a.r - encode(c.r)) + std::abs(a.g - encode(c.g)) + std::abs(a.b - encode(c.b));
}

struct Image {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    Rgb at(float fx, float fy) const {
        const int x = std::clamp(static_cast<int>(fx), 0, width - 1);
        const int y = std::clamp(static_cast<int>(fy), 0, height - 1);
        const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
        return {p[0], p[1], p[2]};
    }
};

Image load(const std::string& path) {
    Image img;
    int comp = 0;
    std::uint8_t* data = stbi_load(path.c_str(), &img.width, &img.height, &comp, 4);
    if (!data) return img;
    img.rgba.assign(data, data + static_cast<std::size_t>(img.width) * img.height * 4);
    stbi_image_free(data);
    return img;
}

class UiGpuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        shots_ = std::filesystem::temp_directory_path();
        if (const char* d = std::getenv("VELTROCK_SHOT_DIR")) shots_ = d;
        std::filesystem::create_directories(shots_);
        app_.add_plugin(CorePlugins{});
        WindowSettings ws;
        ws.title = "ui test";
        ws.width = 640;
        ws.height = 360;
        ws.vsync = false;
        app_.add_plugin(WindowPlugin{ws});
        app_.add_plugin(RenderPlugin{RendererSettings{512}});
        ASSERT_TRUE(app_.world().has_resource<RenderContext>());
        app_.add_plugin(UiPlugin{});
        ASSERT_TRUE(app_.world().has_resource<UiGpuContext>()) << "the UI pass did not build";
        app_.add_systems(Stage::Update, tint_buttons);
        app_.insert_resource(ClearColor{kSky});
        ASSERT_TRUE(app_.world().resource_mut<UiFonts>().insert(FontId{3}, fonts::fredoka_700()));
        app_.world().spawn(Camera3d{}, Transform::from_xyz(0, 2, 6));
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) ASSERT_FALSE(app_.update());
    }
    SDL_Window* sdl() { return app_.world().resource<PrimaryWindow>().native->sdl(); }

    App app_;
    std::filesystem::path shots_;
};

TEST_F(UiGpuTest, PanelTextAndHoveredButtonOverTheScene) {
    World& w = app_.world();
    Node panel;
    panel.position_type = PositionType::Absolute;
    panel.left = px(40);
    panel.top = px(40);
    panel.padding = UiRect::axes(px(28), px(18));
    panel.border = UiRect::all(px(3));
    const Entity p = w.spawn(panel, BackgroundColor{with_alpha(kBrown, 0.8f)}, BorderColor{kCream},
                             BorderRadius::all(22));
    const Entity text = w.spawn(Text{"Cragwend"}, TextFont{FontId{3}, 56}, TextColor{kCream},
                                TextShadow{kBrown, {0, 4}});
    w.set_parent(text, p);
    Node pill;
    pill.position_type = PositionType::Absolute;
    pill.left = px(380);
    pill.top = px(230);
    pill.width = px(200);
    pill.height = px(60);
    const Entity button = w.spawn(Button{}, pill, BackgroundColor{kIdle}, BorderRadius::all(999),
                                  ButtonLook{kIdle, kHover});

    frames(2);
    ASSERT_EQ(*w.get<Interaction>(button), Interaction::None);
    const std::string idle_path = (shots_ / "ui_button_idle.png").string();
    w.spawn(Screenshot{idle_path});
    frames(1);
    EXPECT_LT(distance(load(idle_path).at(480, 260), kIdle), 8);

    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.windowID = SDL_GetWindowID(sdl());
    motion.motion.x = 480;
    motion.motion.y = 260;
    ASSERT_EQ(SDL_PushEvent(&motion), 1) << SDL_GetError();
    for (int i = 0; i < 10 && *w.get<Interaction>(button) != Interaction::Hovered; ++i) frames(1);
    ASSERT_EQ(*w.get<Interaction>(button), Interaction::Hovered);
    const std::string path = (shots_ / "ui_panel_text_button.png").string();
    w.spawn(Screenshot{path});
    frames(1);
    const Image shot = load(path);
    ASSERT_EQ(shot.width, 640);

    const ComputedNode& pn = *w.get<ComputedNode>(p);
    const ComputedNode& tn = *w.get<ComputedNode>(text);
    // The cleared scene around everything.
    EXPECT_LT(distance(shot.at(620, 20), kSky), 6);
    // Rounded corners: the panel's very corner shows the scene; its border edge is cream.
    EXPECT_LT(distance(shot.at(pn.rect.x + 1, pn.rect.y + 1), kSky), 6);
    EXPECT_LT(distance(shot.at(pn.rect.x + 1, pn.rect.y + pn.rect.height / 2), kCream), 12);
    // Inside the panel, clear of the text: dark brown at 0.8 over the sky.
    EXPECT_LT(shot.at(pn.rect.x + 10, pn.rect.y + pn.rect.height / 2).sum(), 250);
    // The text's cream pixels lie inside the panel, and its shadow's dark ones show below.
    int cream = 0, cream_outside = 0, shadow = 0;
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x) {
            const Rgb px = shot.at(x, y);
            const bool in_panel = pn.rect.contains(x + 0.5f, y + 0.5f);
            const bool in_text = in_panel && x >= tn.rect.x - 2 && x <= tn.rect.right() + 2;
            if (distance(px, kCream) <= 24) {
                if (in_text)
                    ++cream;
                else if (!in_panel)
                    ++cream_outside;
            }
            if (in_text && distance(px, kBrown) <= 24) ++shadow;
        }
    EXPECT_GT(cream, 800);  // "Cragwend" at 56 px has well over that many solid pixels
    EXPECT_EQ(cream_outside, 0);
    EXPECT_GT(shadow, 100);
    // The button shows its hover colour, not its idle one, and its pill ends are round.
    EXPECT_LT(distance(shot.at(480, 260), kHover), 8);
    EXPECT_GT(distance(shot.at(480, 260), kIdle), 100);
    EXPECT_LT(distance(shot.at(382, 232), kSky), 6);
}

// A font replaced under its id frees its atlas and the atlas's texture; the text is drawn from
// the new font, with one atlas texture on the GPU, not one per font that ever was.
TEST_F(UiGpuTest, AtlasTexturesGoWithTheirFonts) {
    World& w = app_.world();
    w.spawn(Text{"Cragwend"}, TextFont{FontId{3}, 40}, TextColor{kCream});
    frames(2);
    const UiGpu& gpu = *w.resource<UiGpuContext>().gpu;
    ASSERT_EQ(gpu.atlas_textures(), 1u);

    for (const auto& font : {fonts::fredoka_500(), fonts::fredoka_600()}) {
        ASSERT_TRUE(w.resource_mut<UiFonts>().insert(FontId{3}, font));
        frames(2);
        const UiDrawData& draw = w.resource<UiDrawData>();
        ASSERT_EQ(draw.atlases.size(), 1u);
        draw.atlases.for_each([&](const GlyphAtlas& atlas) {
            EXPECT_EQ(atlas.font(), w.resource<UiFonts>().get(FontId{3}));
        });
        EXPECT_EQ(gpu.atlas_textures(), 1u);
    }
}

}  // namespace
}  // namespace veltrock::engine::ui
