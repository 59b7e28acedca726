// Numeric helpers with fixed semantics for lockstep code.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

namespace veltrock::sim {

inline constexpr float kInf = std::numeric_limits<float>::infinity();

// Float to integer: truncates toward zero, saturates at the type's limits, NaN gives 0.
namespace detail {
constexpr float pow2f(int n) {
    float r = 1.0f;
    for (int i = 0; i < n; ++i) r *= 2.0f;
    return r;
}
}  // namespace detail

template <typename I>
constexpr I sat_cast(float f) {
    static_assert(std::is_integral_v<I>);
    if (f != f) return 0;
    // 2^digits is exactly representable as a float for every integer width.
    constexpr float upper = detail::pow2f(std::numeric_limits<I>::digits);
    if (f >= upper) return std::numeric_limits<I>::max();
    if constexpr (std::is_signed_v<I>) {
        if (f <= -upper) return std::numeric_limits<I>::min();
    } else {
        if (f <= -1.0f) return 0;
    }
    return static_cast<I>(f);
}

// sat_cast<std::int64_t>(floor(f)) without the library's floor. Inside +-2^62 the cast
// truncates exactly (f's integer part is a float, and fits), and floor is one less where that
// rose above f; outside, f is an integer already (or infinite, or NaN).
constexpr std::int64_t floor_to_i64(float f) {
    constexpr float exact = detail::pow2f(62);
    if (!(f > -exact && f < exact)) return sat_cast<std::int64_t>(f);
    const auto truncated = static_cast<std::int64_t>(f);
    return static_cast<float>(truncated) > f ? truncated - 1 : truncated;
}

// min/max that return the other operand when one is NaN.
constexpr float fmin(float a, float b) {
    if (a != a) return b;
    if (b != b) return a;
    return b < a ? b : a;
}
constexpr float fmax(float a, float b) {
    if (a != a) return b;
    if (b != b) return a;
    return b > a ? b : a;
}
// x held within [lo, hi]; NaN stays NaN.
constexpr float clampf(float x, float lo, float hi) {
    if (x < lo) x = lo;
    if (x > hi) x = hi;
    return x;
}

}  // namespace veltrock::sim
