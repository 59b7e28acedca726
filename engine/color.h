// Colours: stored as linear RGBA, made from sRGB values where the caller has those.
#pragma once

#include <glm/vec4.hpp>

namespace veltrock::engine {

float srgb_to_linear(float c);
float linear_to_srgb(float v);

struct Color {
    // Linear RGBA.
    float r = 1.0f, g = 1.0f, b = 1.0f, a = 1.0f;

    static constexpr Color linear(float r, float g, float b, float a = 1.0f) {
        return Color{r, g, b, a};
    }
    // sRGB-encoded red, green and blue (alpha is never encoded).
    static Color srgb(float r, float g, float b, float a = 1.0f);
    static Color srgb_u8(unsigned r, unsigned g, unsigned b, float a = 1.0f);
    static constexpr Color white() { return Color{}; }
    static constexpr Color black() { return Color{0.0f, 0.0f, 0.0f, 1.0f}; }

    glm::vec4 vec4() const { return {r, g, b, a}; }
    bool operator==(const Color&) const = default;
};

}  // namespace veltrock::engine
