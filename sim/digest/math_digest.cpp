// Digests of the portable math functions over a fixed battery of arguments.
#include "digest.h"
#include "sim/numeric.h"
#include "sim/pmath.h"
#include "sim/vec.h"

namespace veltrock::digest {
namespace {
namespace pm = sim::pm;

// Hashes the result bits of f at 4001 arguments from about -24.69 to 24.69. Each x is computed
// from i, not by adding up steps, so rounding doesn't pile up along the range.
template <typename F>
std::uint64_t battery(F f) {
    Fnv1a h;
    for (int i = -2000; i <= 2000; ++i) {
        const float x = static_cast<float>(i) * 0.01234567f;
        h.f32(f(x));
    }
    return h.value();
}

const Register math_section("math", [](const Emit& emit) {
    emit("sin", battery([](float x) { return pm::sin(x); }));
    emit("cos", battery([](float x) { return pm::cos(x); }));
    // The unequal weights tell the two results apart: at x = 0 the sum is 1, with sine and cosine
    // swapped it would be 3.
    emit("sincos", battery([](float x) {
        const pm::SinCos sc = pm::sincos(x);
        return sc.sin * 3.0f + sc.cos;
    }));
    emit("atan", battery([](float x) { return pm::atan(x); }));
    // The second argument turns negative once x passes 1.5, which brings in the quadrant
    // correction.
    emit("atan2", battery([](float x) { return pm::atan2(x, 1.5f - x); }));
    // Scaled to about -0.988 to 0.988, within acos's domain.
    emit("acos", battery([](float x) { return pm::acos(x * 0.04f); }));
    emit("exp", battery([](float x) { return pm::exp(x); }));
    emit("pow", battery([](float x) { return pm::pow(pm::abs(x), 1.7f); }));
    emit("hypot", battery([](float x) { return pm::hypot(x, 3.25f); }));
    emit("vec", battery([](float x) {
        const sim::Vec3 v{x, 1.0f - x, x * 0.5f};
        return v.normalized_or_zero().dot(sim::Vec3{0.3f, 0.4f, 0.5f}) + v.length();
    }));
    // The products reach about ±222 and ±74074, past both ends of int8 and uint16, so clamped
    // values are hashed along with those in range.
    emit("sat_cast", battery([](float x) {
        return static_cast<float>(sim::sat_cast<std::int8_t>(x * 9.0f)) +
               static_cast<float>(sim::sat_cast<std::uint16_t>(x * 3000.0f));
    }));
});
}  // namespace
}  // namespace veltrock::digest
