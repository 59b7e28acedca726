// Portable single-precision math for everything the lockstep step and the mountain generator
// compute. Transcendentals come from SLEEF's deterministic scalar variants, which give the same
// bits on every machine; floor, ceil, fmod, round and sqrt are exact in the C library.
// Never call std::sin and friends in sim/.
#pragma once

#include <cmath>

#include <sleef.h>

namespace veltrock::sim::pm {

inline constexpr float kPi = 3.14159265358979323846f;
inline constexpr float kTau = 6.28318530717958647692f;

struct SinCos {
    float sin, cos;
};

inline float sin(float x) { return Sleef_cinz_sinf1_u10purec(x); }
inline float cos(float x) { return Sleef_cinz_cosf1_u10purec(x); }
inline SinCos sincos(float x) {
    const Sleef_float_2 r = Sleef_cinz_sincosf1_u10purec(x);
    return {r.x, r.y};
}
inline float atan(float x) { return Sleef_cinz_atanf1_u10purec(x); }
inline float atan2(float y, float x) { return Sleef_cinz_atan2f1_u10purec(y, x); }
inline float acos(float x) { return Sleef_cinz_acosf1_u10purec(x); }
inline float asin(float x) { return Sleef_cinz_asinf1_u10purec(x); }
inline float exp(float x) { return Sleef_cinz_expf1_u10purec(x); }
inline float pow(float x, float y) { return Sleef_cinz_powf1_u10purec(x, y); }
inline float hypot(float x, float y) { return Sleef_cinz_hypotf1_u05purec(x, y); }

// Correctly rounded in IEEE arithmetic, hence portable.
inline float sqrt(float x) { return std::sqrt(x); }
inline float floor(float x) { return std::floor(x); }
inline float ceil(float x) { return std::ceil(x); }
inline float fmod(float x, float y) { return std::fmod(x, y); }
inline float round(float x) { return std::round(x); }
inline float trunc(float x) { return std::trunc(x); }
inline float abs(float x) { return std::fabs(x); }
inline bool is_finite(float x) { return std::isfinite(x); }
inline bool is_nan(float x) { return x != x; }

}  // namespace veltrock::sim::pm
