/*
 * Tests boxes and points against a view volume, and fits a directional light's shadow map to a
 * slice of the camera's view. Planes here have inward normals, so a negative signed distance means
 * outside. For shadows, fit_cascade() sets up the light space and extent of a slice;
 * cascade_receivers() and light_space_box() then bring view faces and world boxes into that space,
 * where caster_reaches() compares them. The receivers and boxes given to that test must therefore
 * come from the same fit. clip_from_world() turns the fit into a matrix once the caller has chosen
 * the near depth.
 */
#include "engine/frustum.h"

#include <algorithm>
#include <cmath>
#include <glm/common.hpp>
#include <glm/ext/matrix_clip_space.hpp>
#include <glm/ext/matrix_transform.hpp>
#include <glm/geometric.hpp>
#include <glm/vector_relational.hpp>

#include "engine/render_types.h"

namespace veltrock::engine {

// A point is inside when -w <= x <= w, -w <= y <= w and 0 <= z <= w in clip space. Each
// inequality, written as "something >= 0", is a sum or difference of matrix rows: x >= -w gives
// row 3 + row 0. GLM stores columns, so `row` collects one element from each.
Frustum Frustum::from_clip(const glm::mat4& m) {
    auto row = [&](int r) { return glm::vec4(m[0][r], m[1][r], m[2][r], m[3][r]); };
    Frustum f;
    f.planes[0] = row(3) + row(0);  // left
    f.planes[1] = row(3) - row(0);  // right
    f.planes[2] = row(3) + row(1);  // bottom
    f.planes[3] = row(3) - row(1);  // top
    f.planes[4] = row(2);           // near (depth 0)
    f.planes[5] = row(3) - row(2);  // far (depth 1)
    // Only the normal's length divides the plane, which makes dot(n, p) + w a distance in world
    // units.
    for (glm::vec4& p : f.planes) p /= glm::length(glm::vec3(p));
    return f;
}

bool Frustum::intersects(const Aabb& b) const {
    for (const glm::vec4& p : planes) {
        glm::vec3 n(p);
        // The box's reach along the normal: for n = (0.6, 0.8, 0) and half extents of 1, r is 1.4,
        // so a centre 1 unit outside still touches the plane and one 2 units outside does not. A
        // box beyond a corner of the volume can pass all six tests, so true means "maybe visible".
        float r = glm::dot(glm::abs(n), b.half_extents);
        if (glm::dot(n, b.center) + p.w + r < 0.0f) return false;
    }
    return true;
}

bool Frustum::contains(glm::vec3 q) const {
    for (const glm::vec4& p : planes)
        if (glm::dot(glm::vec3(p), q) + p.w < 0.0f) return false;
    return true;
}

CascadeShadowConfig CascadeShadowConfig::build(uint32_t num, float minimum_distance,
                                               float maximum_distance, float first_far_bound,
                                               float overlap_proportion) {
    CascadeShadowConfig c;
    c.minimum_distance = minimum_distance;
    c.overlap_proportion = overlap_proportion;
    c.bounds.clear();
    // One cascade has no ratio to compute, and num - 1 would be zero or wrap around below. A count
    // of 0 also gives one bound.
    if (num <= 1) {
        c.bounds.push_back(maximum_distance);
        return c;
    }
    // The bounds grow by a constant factor, from the first bound to the maximum distance: 4
    // cascades from 5 to 320 give a base of 64^(1/3) = 4 and bounds 5, 20, 80, 320.
    float base = std::pow(maximum_distance / first_far_bound, 1.0f / static_cast<float>(num - 1));
    for (uint32_t i = 0; i < num; ++i)
        c.bounds.push_back(first_far_bound * std::pow(base, static_cast<float>(i)));
    return c;
}

// Switches halfway through each margin, so a margin of 10 to 20 switches at 15. The half-open test
// lets two ranges that share a margin meet without a gap or an overlap.
bool VisibilityRange::visible_at(float d) const {
    float start = (start_margin_begin + start_margin_end) * 0.5f;
    float end = (end_margin_begin + end_margin_end) * 0.5f;
    return d >= start && d < end;
}

glm::mat4 CascadeFit::clip_from_world(float near_z) const {
    // Light space looks along -z: the depth range runs from -near_z to -receiver_min_z.
    glm::mat4 proj =
        glm::orthoRH_ZO(min_xy.x, max_xy.x, min_xy.y, max_xy.y, -near_z, -receiver_min_z);
    return proj * light_from_world;
}

namespace {

// Corners of a view slice in world space: near then far, each (-x -y), (-x +y), (+x -y), (+x +y).
std::array<glm::vec3, 8> slice_corners(const glm::mat4& world_from_view, float fov_y, float aspect,
                                       float near_d, float far_d) {
    std::array<glm::vec3, 8> corners;
    float t = std::tan(fov_y * 0.5f);
    // The loop order makes the index a bit pattern that the face table in cascade_receivers()
    // depends on: +4 for far, +2 for +x, +1 for +y.
    int k = 0;
    for (float d : {near_d, far_d}) {
        float hy = d * t, hx = hy * aspect;
        for (float sx : {-1.0f, 1.0f})
            for (float sy : {-1.0f, 1.0f})
                corners[k++] = glm::vec3(world_from_view * glm::vec4(sx * hx, sy * hy, -d, 1.0f));
    }
    return corners;
}

}  // namespace

glm::mat4 light_view(glm::vec3 dir_to_light) {
    // lookAt needs an up vector that is not parallel to the view direction, so a nearly vertical
    // light uses z instead. With the eye at the origin the result is a pure rotation: lengths are
    // kept, and the texel grid does not depend on the camera's position.
    glm::vec3 up = std::abs(dir_to_light.y) > 0.99f ? glm::vec3(0, 0, 1) : glm::vec3(0, 1, 0);
    return glm::lookAtRH(glm::vec3(0.0f), -dir_to_light, up);
}

CascadeFit fit_cascade(const glm::mat4& world_from_view, float fov_y, float aspect, float near_d,
                       float far_d, glm::vec3 dir_to_light, uint32_t map_size) {
    const std::array<glm::vec3, 8> corners =
        slice_corners(world_from_view, fov_y, aspect, near_d, far_d);
    glm::vec3 center(0.0f);
    for (const glm::vec3& c : corners) center += c;
    center /= 8.0f;
    // A sphere around the slice, unlike a tight box, keeps its size whichever way the camera
    // turns.
    float radius = 0.0f;
    for (const glm::vec3& c : corners) radius = std::max(radius, glm::length(c - center));
    // A radius that only changes in steps keeps the texel grid still while the camera turns.
    radius = std::ceil(radius * 16.0f) / 16.0f;

    CascadeFit fit;
    fit.light_from_world = light_view(dir_to_light);
    glm::vec3 lc = glm::vec3(fit.light_from_world * glm::vec4(center, 1.0f));
    fit.texel_size = 2.0f * radius / static_cast<float>(map_size);
    // Snap the centre to whole texels so that shadows do not shimmer as the camera moves.
    lc.x = std::floor(lc.x / fit.texel_size) * fit.texel_size;
    // With a texel of 0.02, a centre at 1.237 moves to 1.22. z is left as it is, because it does
    // not decide which texel a point falls in.
    lc.y = std::floor(lc.y / fit.texel_size) * fit.texel_size;
    fit.min_xy = glm::vec2(lc.x - radius, lc.y - radius);
    fit.max_xy = glm::vec2(lc.x + radius, lc.y + radius);
    fit.receiver_min_z = lc.z - radius;
    fit.receiver_max_z = lc.z + radius;
    fit.far_bound = far_d;
    return fit;
}

// Gives the box in the form that caster_reaches() takes as `caster`.
Aabb light_space_box(const CascadeFit& fit, const Aabb& world_box) {
    return world_box.transformed(fit.light_from_world);
}

CascadeReceivers cascade_receivers(const CascadeFit& fit, const glm::mat4& world_from_view,
                                   float fov_y, float aspect, float near_d, float far_d,
                                   float slack) {
    std::array<glm::vec3, 8> c = slice_corners(world_from_view, fov_y, aspect, near_d, far_d);
    CascadeReceivers r;
    glm::vec3 centre(0.0f);
    for (glm::vec3& p : c) {
        p = glm::vec3(fit.light_from_world * glm::vec4(p, 1.0f));
        centre += p * 0.125f;
    }
    r.min = r.max = c[0];
    for (const glm::vec3& p : c) {
        r.min = glm::min(r.min, p - slack);
        r.max = glm::max(r.max, p + slack);
    }
    // Faces by three corners each (the sides by two far ones): near, far, left, right, bottom,
    // top.
    const int faces[6][3] = {{0, 1, 2}, {4, 5, 6}, {0, 4, 5}, {2, 6, 7}, {0, 4, 6}, {1, 5, 7}};
    // The corner order in the table does not give consistent winding, so the normals are turned
    // inwards afterwards. The side faces use two far corners because the near ones coincide when
    // near_d is 0.
    for (const auto& f : faces) {
        glm::vec3 n = glm::cross(c[f[1]] - c[f[0]], c[f[2]] - c[f[0]]);
        float len = glm::length(n);
        if (len < 1e-12f) continue;  // the near face of a slice from the eye
        n /= len;
        float d = -glm::dot(n, c[f[0]]);
        // The mean of the corners lies inside the slice, so a negative distance there shows that
        // the normal points outwards.
        if (glm::dot(n, centre) + d < 0.0f) n = -n, d = -d;  // inside is positive
        // As n is a unit vector and points inwards, adding slack to d moves the face outwards by
        // exactly that distance.
        r.planes[r.plane_count++] = glm::vec4(n, d + slack);
    }
    return r;
}

bool caster_reaches(const CascadeFit& fit, const CascadeReceivers& receivers, const Aabb& caster,
                    float reach) {
    glm::vec3 lo = caster.min() - glm::vec3(reach, reach, 0.0f);
    glm::vec3 hi = caster.max() + glm::vec3(reach);
    // Larger z is nearer the light, so the shadow extends towards smaller z. A caster at z 40 to
    // 42 with receiver_min_z at -10 is tested as a box from -10 to 42, and so meets receivers
    // lying below it.
    lo.z = std::min(lo.z, fit.receiver_min_z);  // swept along the light to the far side
    // The cheap comparison of bounds comes first; the planes then refuse boxes that overlap the
    // bounds but miss the slanted slice.
    if (glm::any(glm::lessThan(hi, receivers.min)) || glm::any(glm::greaterThan(lo, receivers.max)))
        return false;
    const glm::vec3 center = (lo + hi) * 0.5f, half = (hi - lo) * 0.5f;
    for (uint32_t i = 0; i < receivers.plane_count; ++i) {
        const glm::vec4& p = receivers.planes[i];
        const glm::vec3 n(p);
        if (glm::dot(n, center) + p.w + glm::dot(glm::abs(n), half) < 0.0f) return false;
    }
    return true;
}

}  // namespace veltrock::engine
