/*
 * Runs tables of cases through the two functions that choose texture anisotropy: one tells
 * software rasterizers by their renderer string, the other limits the driver's maximum
 * accordingly.
 */
#include <gtest/gtest.h>

#include "engine/renderer.h"

namespace veltrock::engine {
namespace {

// The Radeon string mentions LLVM and the Intel one Mesa, yet both are hardware, so neither word
// alone may decide.
TEST(Anisotropy, SoftwareRasterizersAreKnownByTheirRendererString) {
    const struct {
        const char* renderer;
        bool software;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Mesa DRI swrast", true},
        {"AMD Radeon Graphics (radeonsi, renoir, LLVM 15.0.6, DRM 3.49)", false},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"NVIDIA GeForce GTX 1060/PCIe/SSE2", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_software_rasterizer(c.renderer), c.software) << c.renderer;
}

// The result stays between 1 and 16: a driver maximum of 32 gives 16, and 0 gives 1. Software gets
// 1 even when the driver offers 16.
TEST(Anisotropy, TheDriverMaximumCapsItAndSoftwareUsesOne) {
    const struct {
        float driver_max;
        bool software;
        float usable;
    } cases[] = {
        {16.0f, false, 16.0f}, {8.0f, false, 8.0f}, {32.0f, false, 16.0f},
        {1.0f, false, 1.0f},   {0.0f, false, 1.0f}, {16.0f, true, 1.0f},
    };
    for (const auto& c : cases)
        EXPECT_EQ(usable_anisotropy(c.driver_max, c.software), c.usable)
            << c.driver_max << (c.software ? " software" : " hardware");
}

}  // namespace
}  // namespace veltrock::engine
