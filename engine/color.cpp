/*
 * Converts channel values between sRGB and linear with the piecewise sRGB curve, which the Color
 * factories use for decoding.
 */
#include "engine/color.h"

#include <cmath>

namespace veltrock::engine {

float srgb_to_linear(float c) {
    // Negative input stays on this straight segment, so pow never gets a negative base.
    if (c <= 0.04045f) return c / 12.92f;
    return std::pow((c + 0.055f) / 1.055f, 2.4f);
}

float linear_to_srgb(float v) {
    if (v <= 0.0031308f) return v * 12.92f;
    return 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

Color Color::srgb(float r, float g, float b, float a) {
    return Color{srgb_to_linear(r), srgb_to_linear(g), srgb_to_linear(b), a};
}

Color Color::srgb_u8(unsigned r, unsigned g, unsigned b, float a) {
    return srgb(static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f,
                static_cast<float>(b) / 255.0f, a);
}

}  // namespace veltrock::engine
