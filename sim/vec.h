// 3-vector and unit quaternion for lockstep code. Every operation is f32 in the order written
// here; lengths are sqrt((x*x + y*y) + z*z).
#pragma once

#include "sim/pmath.h"

namespace veltrock::sim {

struct Vec3 {
    float x = 0.0f, y = 0.0f, z = 0.0f;

    constexpr Vec3() = default;
    constexpr Vec3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}

    constexpr Vec3 operator+(Vec3 o) const { return {x + o.x, y + o.y, z + o.z}; }
    constexpr Vec3 operator-(Vec3 o) const { return {x - o.x, y - o.y, z - o.z}; }
    constexpr Vec3 operator-() const { return {-x, -y, -z}; }
    constexpr Vec3 operator*(float s) const { return {x * s, y * s, z * s}; }
    constexpr Vec3 operator/(float s) const { return {x / s, y / s, z / s}; }
    constexpr Vec3& operator+=(Vec3 o) { return *this = *this + o; }
    constexpr Vec3& operator-=(Vec3 o) { return *this = *this - o; }
    constexpr Vec3& operator*=(float s) { return *this = *this * s; }
    constexpr Vec3& operator/=(float s) { return *this = *this / s; }
    constexpr bool operator==(const Vec3&) const = default;

    constexpr float dot(Vec3 o) const { return (x * o.x + y * o.y) + z * o.z; }
    constexpr Vec3 cross(Vec3 o) const {
        return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x};
    }
    constexpr float length_squared() const { return (x * x + y * y) + z * z; }
    float length() const { return pm::sqrt(length_squared()); }
    // Horizontal (x, z) length: sqrt(x*x + z*z).
    float length_xz() const { return pm::sqrt(x * x + z * z); }
    constexpr Vec3 xz() const { return {x, 0.0f, z}; }
    bool is_finite() const { return pm::is_finite(x) && pm::is_finite(y) && pm::is_finite(z); }

    // Divided by its length; not finite for a zero vector.
    Vec3 normalized() const { return *this / length(); }
    // Divided by its length, or zero when the length is zero or the result is not finite.
    Vec3 normalized_or_zero() const {
        const float len = length();
        if (!(len > 0.0f)) return {};
        const Vec3 n = *this / len;
        return n.is_finite() ? n : Vec3{};
    }
    // Whether normalized() gives a finite unit vector.
    bool can_normalize() const {
        const float len = length();
        return len > 0.0f && pm::is_finite(len);
    }
};

inline bool is_zero(Vec3 v) {
    return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f;
}
// Distance in the ground plane (x, z).
inline float horizontal_distance(Vec3 a, Vec3 b) {
    const float dx = b.x - a.x;
    const float dz = b.z - a.z;
    return pm::sqrt(dx * dx + dz * dz);
}

constexpr Vec3 operator*(float s, Vec3 v) { return v * s; }

// Unit quaternion (x, y, z, w).
struct Quat {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 1.0f;

    constexpr Quat() = default;
    constexpr Quat(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
    static constexpr Quat identity() { return {}; }

    // Rotation by angle (radians) about a unit axis.
    static Quat from_axis_angle(Vec3 axis, float angle) {
        const pm::SinCos sc = pm::sincos(angle * 0.5f);
        return {axis.x * sc.sin, axis.y * sc.sin, axis.z * sc.sin, sc.cos};
    }

    constexpr bool operator==(const Quat&) const = default;

    // Hamilton product: (this * o) applies o first, then this.
    constexpr Quat operator*(Quat o) const {
        return {
            ((w * o.x + x * o.w) + y * o.z) - z * o.y,
            ((w * o.y - x * o.z) + y * o.w) + z * o.x,
            ((w * o.z + x * o.y) - y * o.x) + z * o.w,
            ((w * o.w - x * o.x) - y * o.y) - z * o.z,
        };
    }
    constexpr Quat conjugate() const { return {-x, -y, -z, w}; }
    constexpr float length_squared() const { return ((x * x + y * y) + z * z) + w * w; }
    float length() const { return pm::sqrt(length_squared()); }
    Quat normalized() const {
        const float l = length();
        return {x / l, y / l, z / l, w / l};
    }

    // Rotates v: v + 2w (q x v) + 2 q x (q x v), with q the vector part.
    constexpr Vec3 rotate(Vec3 v) const {
        const Vec3 q{x, y, z};
        const Vec3 t = q.cross(v) * 2.0f;
        return (v + t * w) + q.cross(t);
    }
};

}  // namespace veltrock::sim
