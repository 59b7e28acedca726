// The packing rule shared by the game's controls and test scripts. Every step is f32 in the
// written order, so a script and the live controls give the same bits.
#include "sim/input.h"

#include "sim/numeric.h"
#include "sim/pmath.h"

namespace veltrock::sim {

namespace {

std::int8_t pack_axis(float v) {
    const float r = pm::round(clampf(v, -1.0f, 1.0f) * 127.0f);
    return sat_cast<std::int8_t>(clampf(r, -128.0f, 127.0f));
}

}  // namespace

std::uint16_t yaw_units(float yaw) {
    float f = pm::fmod(yaw / 6.2831855f, 1.0f);
    if (f < 0.0f) f += 1.0f;
    const std::uint32_t v = sat_cast<std::uint32_t>(pm::round(f * 65536.0f));
    return static_cast<std::uint16_t>(v & 0xffffu);
}

std::int16_t pitch_units(float pitch) {
    const float p = pm::round(clampf(pitch, -3.0f, 3.0f) * 10000.0f);
    return sat_cast<std::int16_t>(p);
}

std::pair<std::int8_t, std::int8_t> pack_move(float x, float z) {
    const float len = pm::sqrt(x * x + z * z);
    if (len > 1.0f) {
        x = x / len;
        z = z / len;
    }
    return {pack_axis(x), pack_axis(z)};
}

std::pair<std::int8_t, std::int8_t> pack_keys(int forward, int right, float yaw) {
    const pm::SinCos sc = pm::sincos(yaw);
    const float f = static_cast<float>(forward), r = static_cast<float>(right);
    return pack_move(sc.cos * r - sc.sin * f, -sc.cos * f - sc.sin * r);
}

}  // namespace veltrock::sim
