// The texture painter's costs while a world is built: a 512 x 512 mip chain, one height sign
// and 512 x 512 samples of each noise.
#include <benchmark/benchmark.h>

#include "client/world/textures.h"

namespace tx = veltrock::textures;

namespace {

// The rectangles and text positions in BM_HeightSign are written out for 512 and do not follow a
// change here.
constexpr int kSide = 512;

// Red rises with x, green with y, and blue repeats a 256-step pattern: pixel (1, 1) gets 20 / 255,
// about 0.08. Neighbouring pixels differ, so the mip levels have something to average.
tx::Canvas noisy_canvas() {
    tx::Canvas c = tx::Canvas::filled(kSide, kSide, {0.0f, 0.0f, 0.0f, 1.0f});
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            c.at(x, y) = {static_cast<float>(x) / kSide, static_cast<float>(y) / kSide,
                          static_cast<float>((x * 7 + y * 13) % 256) / 255.0f, 1.0f};
    return c;
}

// The canvas is painted once before the loop, so the time covers the mip chain alone.
// DoNotOptimize keeps the unused result from being optimised away.
void BM_MipmappedImage512(benchmark::State& state) {
    const tx::Canvas c = noisy_canvas();
    for (auto _ : state)
        benchmark::DoNotOptimize(tx::mipmapped_image(c, tx::Addressing::Repeat, 1.0f));
}
BENCHMARK(BM_MipmappedImage512)->Unit(benchmark::kMillisecond);

void BM_LinearMipmappedImage512(benchmark::State& state) {
    const tx::Canvas c = noisy_canvas();
    for (auto _ : state) benchmark::DoNotOptimize(tx::linear_mipmapped_image(c.pixels));
}
BENCHMARK(BM_LinearMipmappedImage512)->Unit(benchmark::kMillisecond);

// A height sign as the world view paints one: fill, frame, number, "yards", mips.
void BM_HeightSign(benchmark::State& state) {
    // Ink and frame share one colour and differ in alpha alone.
    const glm::vec4 ink = tx::srgb8(43, 34, 25, 0.75f);
    const glm::vec4 frame = tx::srgb8(43, 34, 25, 0.18f);
    for (auto _ : state) {
        tx::Canvas c = tx::Canvas::filled(kSide, kSide, tx::srgb8(214, 196, 160));
        // The four strips leave an 18-pixel margin, since 18 + 476 = 494 = 512 - 18. The upright
        // ones run from 38 to 474, between the other two, so no pixel is filled twice.
        tx::fill_rect(c, 18, 18, 476, 20, frame);
        tx::fill_rect(c, 18, 474, 476, 20, frame);
        tx::fill_rect(c, 18, 38, 20, 436, frame);
        tx::fill_rect(c, 474, 38, 20, 436, frame);
        tx::draw_text(c, tx::fredoka_700(), "12.5", 184.0f, 228.0f, ink);
        tx::draw_text(c, tx::fredoka_600(), "yards", 76.0f, 360.0f, ink);
        benchmark::DoNotOptimize(tx::mipmapped_image(c, tx::Addressing::ClampToEdge, 1.0f));
    }
}
BENCHMARK(BM_HeightSign)->Unit(benchmark::kMillisecond);

// Samples lie at pixel centres, from 0.5 / 512 to 511.5 / 512, so they stay strictly between 0 and
// 1. Summing them gives every call a use.
void BM_ValueNoise512(benchmark::State& state) {
    for (auto _ : state) {
        float sum = 0.0f;
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x)
                sum += tx::value_noise((x + 0.5f) / kSide, (y + 0.5f) / kSide, 32, 7);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_ValueNoise512)->Unit(benchmark::kMillisecond);

// Sampled like the value noise, but the call returns several values and the sum takes just the
// edge.
void BM_CellularNoise512(benchmark::State& state) {
    for (auto _ : state) {
        float sum = 0.0f;
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x)
                sum += tx::cellular_noise((x + 0.5f) / kSide, (y + 0.5f) / kSide, 6, 13, 11).edge;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_CellularNoise512)->Unit(benchmark::kMillisecond);

void BM_StrandPattern(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tx::strand_pattern());
}
BENCHMARK(BM_StrandPattern)->Unit(benchmark::kMillisecond);

}  // namespace
