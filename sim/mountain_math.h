// Faster evaluations of the portable math that return exactly pm's bits, for the generator's
// hot loops (tens of millions of calls).
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "sim/pmath.h"

namespace veltrock::sim::mountain {

// pm::hypot's result. SLEEF's hypot is within 0.5001 ulp of the true value, so when the true
// value lies well inside the rounding interval of its nearest float (distance at most 0.45 of
// the smaller neighbouring spacing), that float is the only candidate SLEEF can return. The true
// value is computed in double: the squares are exact and the sum and the root are rounded once
// each, an error far below 2^-40 float ulps. Near a rounding boundary, at the ends of the range
// and for non-finite input the portable routine answers.
inline float hypot(float x, float y) {
    const double xd = x, yd = y;
    const double r = std::sqrt(xd * xd + yd * yd);
    const float f = static_cast<float>(r);
    if (f >= 2.0f * FLT_MIN && f <= FLT_MAX / 2.0f) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        std::uint32_t up_bits = bits + 1, down_bits = bits - 1;
        float up, down;
        std::memcpy(&up, &up_bits, 4);
        std::memcpy(&down, &down_bits, 4);
        const double above = double{up} - double{f}, below = double{f} - double{down};
        const double spacing = above < below ? above : below;
        if (std::fabs(r - double{f}) <= 0.45 * spacing) return f;
    }
    return pm::hypot(x, y);
}

// pm::pow's result, skipping the call where IEEE fixes it: pow(+-0, y) = +0 for y > 0 that is
// not an odd integer (every exponent the generator uses at a zero base).
inline float pow_nonneg(float base, float exponent) {
    if (base == 0.0f && exponent > 0.0f && exponent != std::trunc(exponent)) return 0.0f;
    return pm::pow(base, exponent);
}

}  // namespace veltrock::sim::mountain
