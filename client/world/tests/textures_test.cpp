// Texture painter: paint rule, lines, rectangles, noises, bark, byte conversion and mip chains.
#include "client/world/textures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace tx = veltrock::textures;
namespace engine = veltrock::engine;

namespace {

// Checks the texture painter on small canvases against values worked out by hand. The line and
// rectangle tests paint white on a clear canvas, so a pixel's alpha tells how much of it was
// covered, and they compare untouched pixels exactly. The noise tests set lattice points against a
// hash written out again here and look for tiling by moving the coordinates one whole unit. The
// byte and mip tests carry canvases on into image data and read each level through its offset.
// Tests share only constants and helper functions, and each makes its own canvases.
constexpr glm::vec4 kClear{0.0f, 0.0f, 0.0f, 0.0f};
constexpr glm::vec4 kWhite{1.0f, 1.0f, 1.0f, 1.0f};

// On a clear canvas painted white at opacity 1, a pixel's alpha is its coverage.
float coverage(const tx::Canvas& c, std::uint64_t x, std::uint64_t y) {
    // One coat of weight w on alpha 0 leaves 0 + (1 - 0) x w = w. With paint of opacity 0.5, or
    // after a second coat, the value is no longer the plain coverage.
    return c.at(x, y).a;
}

TEST(TexturesPaint, MovesColourTowardsPaintAndAlphaTowardsOne) {
    glm::vec4 p{0.2f, 0.4f, 0.6f, 0.5f};
    tx::paint_pixel(p, 0.5f, {1.0f, 0.0f, 0.5f, 0.8f});  // weight 0.4
    // Each channel moves by the weight's share of its distance: 0.2 + 0.8 x 0.4 = 0.52, 0.4 - 0.4
    // x 0.4 = 0.24 and 0.6 - 0.1 x 0.4 = 0.56. Alpha heads for 1 and not for the paint's 0.8, so
    // it is 0.5 + 0.5 x 0.4 = 0.7.
    EXPECT_FLOAT_EQ(p.r, 0.52f);
    EXPECT_FLOAT_EQ(p.g, 0.24f);
    EXPECT_FLOAT_EQ(p.b, 0.56f);
    EXPECT_FLOAT_EQ(p.a, 0.7f);
}

TEST(TexturesPaint, ValuesStayUnclampedAndZeroCoverageTouchesNothing) {
    glm::vec4 p{1.5f, -0.5f, 0.0f, 0.0f};
    tx::paint_pixel(p, 1.0f, {2.0f, -1.0f, 0.0f, 0.5f});
    // The weight is 0.5, so red goes half-way from 1.5 to 2 and green half-way from -0.5 to -1.
    // Clamping is left to the conversion to bytes.
    EXPECT_FLOAT_EQ(p.r, 1.75f);
    EXPECT_FLOAT_EQ(p.g, -0.75f);
    EXPECT_FLOAT_EQ(p.a, 0.5f);
    const glm::vec4 before = p;
    tx::paint_pixel(p, 0.0f, kWhite);
    EXPECT_EQ(p, before);
}

TEST(TexturesLine, WideLineWithoutWrap) {
    tx::Canvas c = tx::Canvas::filled(16, 4, kClear);
    tx::draw_line(c, 0.0f, 0.5f, 10.0f, 0.5f, 2.0f, kWhite, tx::Wrap::Clip);
    for (std::uint64_t x = 0; x < 16; ++x) {
        SCOPED_TRACE("column " + std::to_string(x));
        // Coverage is half the width plus 0.5 less the distance from the pixel's centre to the
        // line, held between 0 and 1. Column 10 has its centre at 10.5, which is 0.5 past the end:
        // 1 + 0.5 - 0.5 = 1. Column 11 is 1.5 away and gets 0.
        EXPECT_FLOAT_EQ(coverage(c, x, 0), x <= 10 ? 1.0f : 0.0f);
        // Row 1 lies 1 below the axis; past the end the round cap is further away.
        const float row1 = x < 10 ? 0.5f : x == 10 ? 1.5f - std::sqrt(1.25f) : 0.0f;
        EXPECT_FLOAT_EQ(coverage(c, x, 1), row1);
        EXPECT_EQ(c.at(x, 2), kClear);
        EXPECT_EQ(c.at(x, 3), kClear);
    }
}

TEST(TexturesLine, WrappedLineReappearsOnTheFarEdge) {
    tx::Canvas c = tx::Canvas::filled(16, 4, kClear);
    tx::draw_line(c, -4.0f, 1.5f, 4.0f, 1.5f, 1.0f, kWhite, tx::Wrap::Around);
    for (std::uint64_t x = 0; x < 16; ++x) {
        SCOPED_TRACE("column " + std::to_string(x));
        // The part from -4 to 0 shows up 16 columns further on, in columns 12 to 15. The centres
        // of columns 4 and 11 lie 0.5 beyond the two ends, so with width 1 they get 0.5 + 0.5 -
        // 0.5 = 0.5.
        const float want = (x <= 3 || x >= 12) ? 1.0f : (x == 4 || x == 11) ? 0.5f : 0.0f;
        EXPECT_FLOAT_EQ(coverage(c, x, 1), want);
        EXPECT_EQ(c.at(x, 0), kClear);
        EXPECT_EQ(c.at(x, 2), kClear);
    }
}

TEST(TexturesLine, JointsOfAPolylineArePaintedTwice) {
    tx::Canvas c = tx::Canvas::filled(16, 4, kClear);
    const glm::vec4 half{1.0f, 1.0f, 1.0f, 0.5f};
    tx::draw_line(c, 2.0f, 1.5f, 6.0f, 1.5f, 1.0f, half, tx::Wrap::Clip);
    // Each call is a coat of its own. Beside the shared end at 6, a pixel gets weight 0.5 from the
    // line it lies on and 0.25 from the round cap of the other, whichever is drawn first.
    tx::draw_line(c, 6.0f, 1.5f, 10.0f, 1.5f, 1.0f, half, tx::Wrap::Clip);
    EXPECT_FLOAT_EQ(coverage(c, 4, 1), 0.5f);
    EXPECT_FLOAT_EQ(coverage(c, 5, 1), 0.625f);  // 1 - (1 - 0.5)(1 - 0.25)
    EXPECT_FLOAT_EQ(coverage(c, 6, 1), 0.625f);
    EXPECT_FLOAT_EQ(coverage(c, 7, 1), 0.5f);
}

TEST(TexturesLine, WrappedOverlapIsPaintedTwice) {
    tx::Canvas c = tx::Canvas::filled(16, 4, kClear);
    // The line is 24 long on a canvas 16 wide, so 4 columns at either end are covered a second
    // time. Column 0 gets two coats of 0.5, 1 - 0.5 x 0.5 = 0.75; column 4 gets one full coat and
    // a cap of 0.25, which makes 0.625.
    tx::draw_line(c, -4.0f, 1.5f, 20.0f, 1.5f, 1.0f, {1.0f, 1.0f, 1.0f, 0.5f}, tx::Wrap::Around);
    struct Case {
        std::uint64_t x;
        float alpha;
    };
    const Case cases[] = {{0, 0.75f}, {3, 0.75f},   {4, 0.625f}, {5, 0.5f},
                          {10, 0.5f}, {11, 0.625f}, {12, 0.75f}, {15, 0.75f}};
    for (const Case& k : cases) {
        SCOPED_TRACE("column " + std::to_string(k.x));
        EXPECT_FLOAT_EQ(coverage(c, k.x, 1), k.alpha);
    }
}

TEST(TexturesLine, FarOutsideTheCanvasWithoutWrapPaintsOnlyWhatShows) {
    tx::Canvas c = tx::Canvas::filled(16, 4, kClear);
    tx::draw_line(c, -1.0e5f, 1.5f, 1.0e5f, 1.5f, 1.0f, kWhite, tx::Wrap::Clip);
    // With ends 100000 away, float rounding disturbs the computed distance a little, hence the
    // loose tolerance.
    for (std::uint64_t x = 0; x < 16; ++x) EXPECT_NEAR(coverage(c, x, 1), 1.0f, 0.02f);
    // The square of such a length is beyond a float's range, and no loop could walk its columns.
    // The line lies about 50 above the canvas, so row 0, the row nearest to it, must stay as it
    // was.
    tx::draw_line(c, -1.0e30f, -50.0f, 1.0e30f, -50.0f, 4.0f, kWhite, tx::Wrap::Clip);
    for (std::uint64_t x = 0; x < 16; ++x) EXPECT_EQ(c.at(x, 0), kClear);
}

TEST(TexturesLine, NonFiniteInputDrawsNothing) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float x0, y0, x1, y1, width;
    };
    // One value in each case is not finite, and together the cases reach all five parameters. The
    // remaining values describe a line that would show on the canvas, so an empty result is due to
    // the bad value.
    const Case cases[] = {{nan, 1, 4, 1, 2}, {0, inf, 4, 1, 2}, {0, 1, -inf, 1, 2},
                          {0, 1, 4, nan, 2}, {0, 1, 4, 1, inf}, {0, 1, 4, 1, nan}};
    for (const Case& k : cases) {
        for (tx::Wrap wrap : {tx::Wrap::Clip, tx::Wrap::Around}) {
            // A new canvas for each case and mode keeps them apart, and the assertion stops at the
            // first stray pixel instead of reporting up to 64.
            tx::Canvas c = tx::Canvas::filled(16, 4, kClear);
            tx::draw_line(c, k.x0, k.y0, k.x1, k.y1, k.width, kWhite, wrap);
            for (const glm::vec4& p : c.pixels) ASSERT_EQ(p, kClear);
        }
    }
    tx::Canvas c = tx::Canvas::filled(16, 4, kClear);
    // An infinite width is not cut down to the canvas: like NaN, it makes the call draw nothing.
    tx::fill_rect(c, 0, 0, inf, 2, kWhite);
    tx::fill_rect(c, nan, 0, 4, 2, kWhite);
    for (const glm::vec4& p : c.pixels) ASSERT_EQ(p, kClear);
}

TEST(TexturesRect, HalfCoveredColumnsAtFractionalEdges) {
    tx::Canvas c = tx::Canvas::filled(4, 3, kClear);
    // The arguments are a corner and a size, so the rectangle runs from 0.5 to 1.5 and takes half
    // of column 0 and half of column 1. Row 1 only touches its lower edge and stays exactly clear.
    tx::fill_rect(c, 0.5f, 0.0f, 1.0f, 1.0f, kWhite);
    EXPECT_FLOAT_EQ(coverage(c, 0, 0), 0.5f);
    EXPECT_FLOAT_EQ(coverage(c, 1, 0), 0.5f);
    EXPECT_EQ(c.at(2, 0), kClear);
    for (std::uint64_t x = 0; x < 4; ++x) EXPECT_EQ(c.at(x, 1), kClear);
}

TEST(TexturesRect, CoverageIsTheProductOfRowAndColumnOverlapAndClipsAtTheEdges) {
    tx::Canvas c = tx::Canvas::filled(4, 4, kClear);
    // It spans x from -1 to 1.5 and y from 2.25 to 7.25. Column 0 is full and column 1 half
    // covered, row 2 is covered by 0.75 and row 3 fully, so pixel (1, 2) gets 0.5 x 0.75 = 0.375.
    tx::fill_rect(c, -1.0f, 2.25f, 2.5f, 5.0f, kWhite);
    EXPECT_FLOAT_EQ(coverage(c, 0, 2), 0.75f);
    EXPECT_FLOAT_EQ(coverage(c, 1, 2), 0.375f);
    EXPECT_FLOAT_EQ(coverage(c, 0, 3), 1.0f);
    EXPECT_FLOAT_EQ(coverage(c, 1, 3), 0.5f);
    EXPECT_EQ(c.at(2, 3), kClear);
    EXPECT_EQ(c.at(0, 1), kClear);
}

// The lattice hash written out from its constants.
float corner_hash(std::uint32_t cx, std::uint32_t cy, std::uint32_t seed) {
    // Unsigned 32-bit products wrap modulo 2^32, and the hash relies on that; a wider or signed
    // type would give other values.
    std::uint32_t h = (cx * 0x8DA6B343u) ^ (cy * 0xD8163841u) ^ (seed * 0xCB1AB31Fu);
    h ^= h >> 13;
    h *= 0x5BD1E995u;
    // The shifted half is below 2^17 and the masked half below 2^24, so their XOR is below 2^24. A
    // float holds such a number exactly, and dividing by 2^24 gives a value from 0 up to but not
    // including 1.
    return static_cast<float>((h >> 15) ^ (h & 0xFFFFFFu)) / 16777216.0f;
}

TEST(TexturesValueNoise, LatticePointsReturnTheirCornerHash) {
    struct Case {
        float x, y;
        std::int64_t period;
        std::uint32_t seed;
        std::uint32_t cx, cy;
    };
    // The corner is the coordinate times the period, wrapped into the period: 0.375 x 8 = 3, while
    // -0.25 x 4 = -1 wraps to 3 and 1.0 x 4 = 4 wraps to 0.
    const Case cases[] = {{0.0f, 0.0f, 4, 7, 0, 0},      {0.25f, 0.5f, 4, 7, 1, 2},
                          {0.375f, 0.625f, 8, 99, 3, 5}, {-0.25f, 0.0f, 4, 3, 3, 0},
                          {1.0f, 0.0f, 4, 12345, 0, 0},  {0.5f, 0.75f, 16, 0xFFFFFFFFu, 8, 12}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.x) + ", " + std::to_string(k.y));
        // Exact comparison is possible because these coordinates and periods multiply without
        // rounding, and on a lattice point the neighbouring corners have no weight.
        EXPECT_EQ(tx::value_noise(k.x, k.y, k.period, k.seed), corner_hash(k.cx, k.cy, k.seed));
        EXPECT_EQ(tx::lattice_value(k.cx, k.cy, k.seed), corner_hash(k.cx, k.cy, k.seed));
    }
}

TEST(TexturesValueNoise, TilesOverEachUnitAndStaysInRange) {
    // Period 1 is the extreme case: every corner wraps to the same lattice point, so the noise is
    // constant. Period 3 is not a power of two, so wrapping by masking bits would fail there.
    for (std::int64_t period : {1, 3, 8, 64}) {
        for (std::uint32_t seed : {0u, 5u, 0x9E3779B9u}) {
            for (int i = 0; i < 40; ++i) {
                // The steps do not line up with the lattices, so the samples fall inside cells.
                // They reach 1.45 in x and 2.06 in y, beyond the first tile.
                const float x = static_cast<float>(i) * 0.0371f,
                            y = static_cast<float>(i) * 0.0529f;
                const float v = tx::value_noise(x, y, period, seed);
                ASSERT_GE(v, 0.0f);
                ASSERT_LT(v, 1.0f);
                // Adding a whole unit rounds off low bits of the coordinate, so the values agree
                // closely rather than exactly.
                EXPECT_NEAR(tx::value_noise(x + 1.0f, y, period, seed), v, 1e-4f);
                EXPECT_NEAR(tx::value_noise(x, y + 1.0f, period, seed), v, 1e-4f);
                EXPECT_NEAR(tx::value_noise(x - 1.0f, y, period, seed), v, 1e-4f);
            }
        }
    }
}

TEST(TexturesValueNoise, SmoothBetweenCornersAndSeedsDiffer) {
    const float a = tx::value_noise(0.25f, 0.25f, 4, 1), b = tx::value_noise(0.5f, 0.25f, 4, 1);
    // With period 4 the three x values are lattice positions 1, 2 and 1.5, and y lies on a lattice
    // row, so only two corners take part.
    const float mid = tx::value_noise(0.375f, 0.25f, 4, 1);
    EXPECT_NEAR(mid, (a + b) / 2.0f, 1e-6f);  // the smoothstep is 0.5 half-way
    EXPECT_NE(tx::value_noise(0.1f, 0.2f, 8, 1), tx::value_noise(0.1f, 0.2f, 8, 2));
}

// Samples at pixel centres of a tile 512 wide: pixel 0 is at 0.5 / 512 and pixel 511 at 511.5 /
// 512, so none falls on the tile's border.
tx::CellularSample cell_at_pixel(int x, int y, std::int64_t px, std::int64_t py,
                                 std::uint32_t seed) {
    return tx::cellular_noise((static_cast<float>(x) + 0.5f) / 512.0f,
                              (static_cast<float>(y) + 0.5f) / 512.0f, px, py, seed);
}

// Columns a set of positions on a circle of 512 spans: the circle less its largest empty gap.
int circular_extent(const std::vector<bool>& used) {
    int gap = 0, run = 0;
    // Going round twice lets a gap that crosses from index 511 to 0 be counted as one run. If
    // columns 500 to 511 and 0 to 9 are used, the gap from 10 to 499 is 490 long and the extent is
    // 22.
    for (int i = 0; i < 1024; ++i) {
        run = used[i % 512] ? 0 : run + 1;
        // The cap matters when no column is used: the run would reach 1024, and the extent must be
        // 0, not negative.
        gap = std::max(gap, std::min(run, 512));
    }
    return 512 - gap;
}

TEST(TexturesCellularNoise, CellsOfPeriodsSixByThirteenAreAbout85By39Pixels) {
    struct Cell {
        std::vector<bool> columns = std::vector<bool>(512);
        int area = 0;
    };
    std::map<std::pair<std::uint64_t, std::uint64_t>, Cell> cells;
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            const tx::CellularSample s = cell_at_pixel(x, y, 6, 13, 11);
            // Cell indices are already wrapped into the periods, so a cell cut by the tile's edge
            // is gathered under one key from both sides.
            ASSERT_LT(s.cell_x, 6u);
            ASSERT_LT(s.cell_y, 13u);
            Cell& cell = cells[{s.cell_x, s.cell_y}];
            cell.columns[x] = true;
            ++cell.area;
        }
    }
    // All 6 x 13 cells must own at least one pixel. Their mean area is then bound to be 512 x 512
    // / 78, so the loop below puts its limits on each cell instead.
    ASSERT_EQ(cells.size(), 78u);
    const double lattice_area = 512.0 / 6.0 * (512.0 / 13.0);  // 85.3 x 39.4
    double width = 0;
    for (const auto& [index, cell] : cells) {
        width += circular_extent(cell.columns);
        // The lattice area is about 3361 pixels, so a cell may have between roughly 1344 and 5377.
        EXPECT_GT(cell.area, 0.4 * lattice_area);
        EXPECT_LT(cell.area, 1.6 * lattice_area);
    }
    // Jittered rows slant the cells' borders, so only the width is near the lattice's.
    EXPECT_NEAR(width / 78.0, 512.0 / 6.0, 512.0 / 6.0 * 0.3);
}

TEST(TexturesCellularNoise, TilesAndWrapsNegativeCoordinates) {
    for (int i = 0; i < 50; ++i) {
        // x stays between 0 and 0.85, so the shift by -1 makes it negative for every sample; an
        // index found by truncating towards zero would then name the wrong cell.
        const float x = static_cast<float>(i) * 0.0173f, y = static_cast<float>(i) * 0.0311f;
        const tx::CellularSample a = tx::cellular_noise(x, y, 6, 13, 11);
        for (const auto& [dx, dy] : {std::pair{1.0f, 0.0f}, {0.0f, 1.0f}, {-1.0f, 0.0f}}) {
            const tx::CellularSample b = tx::cellular_noise(x + dx, y + dy, 6, 13, 11);
            EXPECT_EQ(b.cell_x, a.cell_x);
            EXPECT_EQ(b.cell_y, a.cell_y);
            EXPECT_NEAR(b.edge, a.edge, 2e-3f);
        }
    }
}

TEST(TexturesCellularNoise, EdgeIsZeroOnTheBorderBetweenTwoCells) {
    int borders = 0;
    // The limit is tested only between rows, so a row once begun is scanned to its end and the
    // count may pass 20.
    for (int row = 0; row < 512 && borders < 20; row += 37) {
        const float y = (static_cast<float>(row) + 0.5f) / 512.0f;
        for (int x = 0; x < 511; ++x) {
            const float lo0 = static_cast<float>(x) / 512.0f;
            const tx::CellularSample a = tx::cellular_noise(lo0, y, 6, 13, 23);
            const tx::CellularSample b = tx::cellular_noise(lo0 + 1.0f / 512.0f, y, 6, 13, 23);
            // Neighbouring samples in one cell have no border to find, so only pairs in different
            // cells go on to the bisection.
            if (a.cell_x == b.cell_x && a.cell_y == b.cell_y) continue;
            float lo = lo0, hi = lo0 + 1.0f / 512.0f;  // bisect to the change of cell
            // The lower end always stays in the first sample's cell and the upper end always
            // outside it, even if a third cell lies between. Thirty halvings shrink 1/512 to
            // 2^-39, finer than float spacing over nearly the whole row.
            for (int k = 0; k < 30; ++k) {
                const float mid = (lo + hi) / 2.0f;
                const tx::CellularSample m = tx::cellular_noise(mid, y, 6, 13, 23);
                (m.cell_x == a.cell_x && m.cell_y == a.cell_y ? lo : hi) = mid;
            }
            EXPECT_LT(tx::cellular_noise(lo, y, 6, 13, 23).edge, 0.01f);
            // Without this, an edge value of zero everywhere would pass the check above.
            EXPECT_GT(a.edge + b.edge, 0.0f);
            ++borders;
        }
    }
    // If no change of cell were found, the loops would check nothing and pass; this count prevents
    // that.
    EXPECT_GE(borders, 20);
}

TEST(TexturesCellularNoise, EdgeGrowsTowardsTheCellMiddle) {
    float widest = 0.0f;
    for (int x = 0; x < 512; x += 4)
        widest = std::max(widest, cell_at_pixel(x, 100, 6, 13, 11).edge);
    // The limits suit cells of about 85 by 39 pixels, whose half sizes are about 43 and 20.
    EXPECT_GT(widest, 10.0f);
    EXPECT_LT(widest, 60.0f);
}

TEST(TexturesBark, StrandPatternSizeStrandsAndBackground) {
    const tx::Canvas bark = tx::strand_pattern();
    ASSERT_EQ(bark.width, 128u);
    ASSERT_EQ(bark.height, 256u);
    ASSERT_EQ(bark.pixels.size(), 128u * 256u);
    const tx::Canvas between[] = {bark};
    const std::vector<std::uint8_t> bytes = tx::canvas_to_rgba8(between);
    auto byte_at = [&](std::uint64_t x, std::uint64_t y, int c) {
        // Row by row, four bytes a pixel, on the fixed width of 128 asserted above: the red of
        // pixel (10, 128) is byte 65576.
        return bytes[(x + 128 * y) * 4 + c];
    };
    // Half-way between strand 0 (x 6) and grain line 0 (x 15.5 at mid height).
    EXPECT_EQ(byte_at(10, 128, 0), 138);
    EXPECT_EQ(byte_at(10, 128, 1), 100);
    EXPECT_EQ(byte_at(10, 128, 2), 71);
    EXPECT_EQ(byte_at(10, 128, 3), 255);
    // The float colour has to match exactly, not only once rounded to bytes, so no strand or grain
    // line may tint this pixel even slightly.
    EXPECT_EQ(bark.at(10, 128), tx::srgb8(138, 100, 71));
    // On a strand: darker; the strands wrap across the top and bottom edges.
    EXPECT_LT(bark.at(6, 128).r, 138.0f / 255.0f - 0.1f);
    EXPECT_LT(bark.at(6, 0).r, 138.0f / 255.0f - 0.1f);
    EXPECT_LT(bark.at(6, 255).r, 138.0f / 255.0f - 0.1f);
}

TEST(TexturesBytes, ClampRoundHalfUpAndNaN) {
    struct Case {
        float value;
        std::uint8_t byte;
    };
    // The value is held to 0 to 1, multiplied by 255 and rounded: 0.5 gives 127.5 and goes up to
    // 128, 127.49 goes down to 127. Converting NaN to an integer is undefined in C++, so it needs
    // a fixed result of its own, which is 0.
    const Case cases[] = {{0.5f, 128},
                          {1.2f, 255},
                          {-0.1f, 0},
                          {1.0f, 255},
                          {0.0f, 0},
                          {127.49f / 255.0f, 127},
                          {254.6f / 255.0f, 255},
                          {std::numeric_limits<float>::quiet_NaN(), 0},
                          {std::numeric_limits<float>::infinity(), 255},
                          {-std::numeric_limits<float>::infinity(), 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value);
        tx::Canvas level = tx::Canvas::filled(1, 1, {k.value, k.value, k.value, k.value});
        const tx::Canvas levels[] = {level};
        const std::vector<std::uint8_t> bytes = tx::canvas_to_rgba8(levels);
        ASSERT_EQ(bytes.size(), 4u);
        for (std::uint8_t b : bytes) EXPECT_EQ(b, k.byte);
    }
    // Two levels of one pixel each come out one after the other in list order, channels in the
    // order red, green, blue, alpha.
    const tx::Canvas mixed[] = {tx::Canvas::filled(1, 1, {0.5f, 1.2f, -0.1f, 1.0f}),
                                tx::Canvas::filled(1, 1, {0.0f, 0.0f, 0.0f, 0.0f})};
    EXPECT_EQ(tx::canvas_to_rgba8(mixed),
              (std::vector<std::uint8_t>{128, 255, 0, 255, 0, 0, 0, 0}));
}

const std::uint8_t* level_bytes(const engine::Image& image, std::uint32_t level) {
    return image.data.data() + image.level_offset(level);
}

TEST(TexturesMips, LevelCountsAndBufferLengths) {
    struct Case {
        std::uint64_t w, h;
        std::uint32_t levels;
    };
    // Sides are halved, rounding down, until the shorter one is 1. So 5x2 gives 2x1 and stops at
    // two levels, and 1x7 keeps only the canvas itself.
    const Case cases[] = {{512, 512, 10}, {64, 32, 6}, {3, 3, 2},     {1, 7, 1},
                          {7, 1, 1},      {1, 1, 1},   {256, 128, 8}, {5, 2, 2}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.w) + " x " + std::to_string(k.h));
        const engine::Image image = tx::mipmapped_image(
            tx::Canvas::filled(k.w, k.h, {0.3f, 0.6f, 0.9f, 1.0f}), tx::Addressing::Repeat, 1.0f);
        EXPECT_EQ(image.width, k.w);
        EXPECT_EQ(image.height, k.h);
        EXPECT_EQ(image.mip_levels, k.levels);
        // The offset of the level after the last one is the end of the data, so it must equal the
        // buffer's length.
        EXPECT_EQ(image.data.size(), image.level_offset(k.levels));
        const engine::Status valid = image.validate();
        EXPECT_TRUE(valid) << valid.error();
        EXPECT_EQ(image.format, engine::ImageFormat::Rgba8UnormSrgb);
    }
}

TEST(TexturesMips, ColourIsAveragedInLinearLight) {
    tx::Canvas c = tx::Canvas::filled(2, 2, {0.0f, 0.0f, 0.0f, 1.0f});
    c.at(1, 0) = kWhite;
    c.at(0, 1) = kWhite;
    const engine::Image image = tx::mipmapped_image(c, tx::Addressing::Repeat, 1.0f);
    ASSERT_EQ(image.mip_levels, 2u);
    const std::uint8_t* l1 = level_bytes(image, 1);
    // Two white and two black pixels average to 0.5 in linear light, which is 0.735 in sRGB and
    // byte 188. Averaging the stored values would give 128.
    EXPECT_EQ(l1[0], 188);
    EXPECT_EQ(l1[1], 188);
    EXPECT_EQ(l1[2], 188);
    EXPECT_EQ(l1[3], 255);
}

TEST(TexturesMips, AlphaScaleIsAppliedAtEveryLevelAndCapped) {
    const engine::Image image = tx::mipmapped_image(
        tx::Canvas::filled(8, 8, {0.6f, 0.6f, 0.6f, 0.6f}), tx::Addressing::ClampToEdge, 1.25f);
    ASSERT_EQ(image.mip_levels, 4u);
    EXPECT_EQ(level_bytes(image, 0)[3], 153);  // 0.6: level 0 is the canvas as it is
    // Each level is made from the one before, so the factor builds up: 0.6 x 1.25 = 0.75, then
    // 0.9375, then 1.171875. Colour is left out of the scaling.
    EXPECT_EQ(level_bytes(image, 1)[3], 191);  // 0.75
    EXPECT_EQ(level_bytes(image, 2)[3], 239);  // 0.9375
    EXPECT_EQ(level_bytes(image, 3)[3], 255);  // 1.171875 capped at 1
    EXPECT_EQ(level_bytes(image, 3)[0], 153);  // an even colour survives the round trips
}

TEST(TexturesMips, OddLastRowAndColumnAreDropped) {
    tx::Canvas c = tx::Canvas::filled(3, 3, kWhite);
    // Only the upper left 2x2 block stays white. Level 1 is a single pixel made from that block;
    // if the clear row and column counted too, its alpha would be 4/9, or byte 113.
    for (std::uint64_t i = 0; i < 3; ++i) {
        c.at(2, i) = {0.0f, 0.0f, 0.0f, 0.0f};
        c.at(i, 2) = {0.0f, 0.0f, 0.0f, 0.0f};
    }
    const engine::Image image = tx::mipmapped_image(c, tx::Addressing::Repeat, 1.0f);
    ASSERT_EQ(image.mip_levels, 2u);
    const std::uint8_t* l1 = level_bytes(image, 1);
    EXPECT_EQ(l1[0], 255);
    EXPECT_EQ(l1[3], 255);
}

TEST(TexturesMips, SamplerFollowsTheAddressingFlag) {
    for (tx::Addressing a : {tx::Addressing::Repeat, tx::Addressing::ClampToEdge}) {
        const engine::Image image = tx::mipmapped_image(tx::Canvas::filled(4, 4, kWhite), a, 1.0f);
        const engine::ImageSampler& s = image.sampler;
        const engine::AddressMode uv = a == tx::Addressing::Repeat
                                           ? engine::AddressMode::Repeat
                                           : engine::AddressMode::ClampToEdge;
        EXPECT_EQ(s.address_u, uv);
        EXPECT_EQ(s.address_v, uv);
        // The third axis is clamped whichever flag is given; the flag governs only u and v.
        EXPECT_EQ(s.address_w, engine::AddressMode::ClampToEdge);
        EXPECT_EQ(s.mag_filter, engine::FilterMode::Linear);
        EXPECT_EQ(s.min_filter, engine::FilterMode::Linear);
        EXPECT_EQ(s.mipmap_filter, engine::FilterMode::Linear);
        EXPECT_EQ(s.anisotropy, 16.0f);
        EXPECT_EQ(s.lod_min, 0.0f);
        // The limit lies above the number of levels any image here has, ten at 512x512, so no
        // level is shut out.
        EXPECT_EQ(s.lod_max, 32.0f);
    }
}

TEST(TexturesMips, LinearImageAveragesPlainValuesOverTenLevels) {
    // Blue is 2 on purpose: values beyond 1 are averaged as they are and clamped only in the
    // bytes, to 255. Red differs in two pixels of the first 2x2 block, so only the first pixel of
    // level 1 has a mean of 0.5.
    tx::Canvas c = tx::Canvas::filled(512, 512, {0.0f, 0.25f, 2.0f, 0.6f});
    c.at(1, 0) = {1.0f, 0.25f, 2.0f, 0.6f};
    c.at(0, 1) = {1.0f, 0.25f, 2.0f, 0.6f};
    const engine::Image image = tx::linear_mipmapped_image(c.pixels);
    EXPECT_EQ(image.format, engine::ImageFormat::Rgba8Unorm);
    EXPECT_EQ(image.mip_levels, 10u);
    EXPECT_EQ(image.data.size(), image.level_offset(10));
    const engine::Status valid = image.validate();
    EXPECT_TRUE(valid) << valid.error();
    EXPECT_EQ(image.sampler.address_u, engine::AddressMode::Repeat);
    EXPECT_EQ(image.sampler.address_v, engine::AddressMode::Repeat);
    EXPECT_EQ(image.sampler.anisotropy, 16.0f);
    const std::uint8_t* l1 = level_bytes(image, 1);
    EXPECT_EQ(l1[0], 128);  // plain mean 0.5, no sRGB decoding
    EXPECT_EQ(l1[1], 64);
    EXPECT_EQ(l1[2], 255);
    EXPECT_EQ(l1[3], 153);  // no alpha scale
    // Level 9 is the last, 1x1 pixel, and after nine halvings an even alpha of 0.6 still gives
    // byte 153.
    EXPECT_EQ(level_bytes(image, 9)[3], 153);
}

TEST(TexturesMipsDeathTest, LinearImageRefusesOtherSizes) {
    const tx::Canvas c = tx::Canvas::filled(256, 256, kWhite);
    // The function receives the pixels without a width or height, so a 256x256 canvas differs from
    // a valid one only by holding 65536 pixels instead of 262144. The expected text must occur in
    // what the dying process prints.
    EXPECT_DEATH((void)tx::linear_mipmapped_image(c.pixels), "512 x 512");
}

TEST(TexturesMips, PaintingTwiceGivesEqualBytes) {
    auto paint = [] {
        tx::Canvas c = tx::Canvas::filled(64, 32, tx::srgb8(210, 173, 116));
        // Eight diagonals start every 16 columns. Modulo the width of 64 the last four repeat the
        // first four, so with wrapping each stripe is painted twice.
        for (float x0 = -32.0f; x0 < 96.0f; x0 += 16.0f)
            tx::draw_line(c, x0, 0, x0 + 32, 32, 6, tx::srgb8(165, 125, 71), tx::Wrap::Around);
        // Fractional edges and an opacity of 0.4 bring in values that need rounding, where two
        // runs would most easily differ.
        tx::fill_rect(c, 3.3f, 4.7f, 20.1f, 9.2f, tx::srgb8(10, 20, 30, 0.4f));
        return tx::mipmapped_image(c, tx::Addressing::Repeat, 1.0f).data;
    };
    // Each call paints from an empty start, so leftover state or uninitialised memory in the
    // painter could show up as differing bytes.
    EXPECT_EQ(paint(), paint());
    EXPECT_EQ(tx::mipmapped_image(tx::strand_pattern(), tx::Addressing::Repeat, 1.0f).data,
              tx::mipmapped_image(tx::strand_pattern(), tx::Addressing::Repeat, 1.0f).data);
}

}  // namespace
