// The built program on the generated mountain: `cragwend --solo --shot` under the test display
// (Mesa's llvmpipe), checked by regions of its capture. The frame at the spawn looks into the
// forest: canopy and trunks at the top, grass, ground and trunks in the middle, the HUD's height
// line at the top left and the control line at the bottom.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "client/app/tests/cragwend_process.h"
#include "engine/tests/gpu/gpu_fixture.h"

namespace veltrock::mountain_view {
namespace {

using engine::testing::Rgb;
using engine::testing::Shot;

// The window's clear colour, seen wherever nothing is drawn.
constexpr Rgb kClear{158, 204, 245};

struct Region {
    int x0, y0, x1, y1;
};

// Share of the region's pixels that `match`.
double share(const Shot& shot, Region r, const std::function<bool(Rgb)>& match) {
    int n = 0, total = 0;
    for (int y = r.y0; y < std::min(r.y1, shot.height); ++y)
        for (int x = r.x0; x < std::min(r.x1, shot.width); ++x) {
            ++total;
            n += match(shot.at(x, y));
        }
    return total > 0 ? static_cast<double>(n) / total : 0.0;
}

bool near_clear(Rgb c) {
    return c.distance(kClear) <= 40;
}
bool leaf_green(Rgb c) {
    return c.g > c.r + 12 && c.g > c.b + 12;
}
bool bark_brown(Rgb c) {
    return c.r > c.g && c.g > c.b && c.r - c.b >= 12 && c.r > 30 && c.r < 150;
}
bool tree_colour(Rgb c) {
    return leaf_green(c) || bark_brown(c);
}
bool hud_cream(Rgb c) {
    return c.r > 215 && c.g > 195 && c.b > 160;
}

// What the capture must show; each failed check is a line of the returned text.
std::string mountain_frame_faults(const Shot& shot) {
    std::string faults;
    auto expect = [&](bool ok, const std::string& what, double got) {
        if (!ok) faults += what + " (share " + std::to_string(got) + ")\n";
    };
    const Region top{0, 0, 1600, 225}, middle{0, 225, 1600, 675};
    const double clear_top = share(shot, top, near_clear);
    expect(clear_top < 0.05, "the top shows the clear colour", clear_top);
    const double trees_top = share(shot, top, tree_colour);
    expect(trees_top > 0.3, "no canopy or trunks at the top", trees_top);
    const double green = share(shot, middle, leaf_green);
    expect(green > 0.15, "too little green in the middle", green);
    const double bark = share(shot, middle, bark_brown);
    expect(bark > 0.03, "too little bark in the middle", bark);
    const double height = share(shot, {18, 14, 200, 54}, hud_cream);
    expect(height > 0.05, "no height line at the top left", height);
    const double beside = share(shot, {300, 14, 482, 54}, hud_cream);
    expect(beside < 0.01, "cream beside the height line", beside);
    const double controls = share(shot, {18, 868, 1582, 892}, hud_cream);
    expect(controls > 0.02, "no control line at the bottom", controls);
    const double mid_cream = share(shot, middle, hud_cream);
    expect(mid_cream < 0.01, "cream over the middle", mid_cream);
    return faults;
}

TEST(MountainProgramShot, TheSpawnShowsForestGroundAndHud) {
    veltrock::testing::CragwendRun run;
    run.args = {"--solo", "--shot", "mountain.png", "--shot-after", "2"};
    run.hang_limit = std::chrono::seconds(540);
    const veltrock::testing::CragwendResult r = veltrock::testing::run_cragwend_process(run);
    ASSERT_FALSE(r.hung) << r.err;
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::filesystem::path png = r.workdir / "mountain.png";
    const Shot shot = engine::testing::load_shot(png.string());
    ASSERT_EQ(shot.width, 1600) << r.err;
    ASSERT_EQ(shot.height, 900);
    if (const char* dir = std::getenv("VELTROCK_SHOT_DIR")) {
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(png, std::filesystem::path(dir) / "mountain_program.png",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    EXPECT_EQ(mountain_frame_faults(shot), "");
}

}  // namespace
}  // namespace veltrock::mountain_view
