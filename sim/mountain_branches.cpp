// Tree roots, limbs and twigs, grown from the tree generator's state.
#include <array>
#include <vector>

#include "sim/mountain.h"
#include "sim/numeric.h"
#include "sim/pmath.h"

namespace veltrock::sim::mountain {

namespace {
// Grows the roots, limbs and twigs of one tree as point-and-radius paths appended to its
// LedgeColumn. Roots follow the ground outward from the trunk; limbs and twigs are random walks
// built by the same path function, with twigs forking off a finished limb. One generator state
// runs through all of it, so the order of draws is part of the result. A walk that meets the
// ground stops drawing early, so the terrain also decides which draws later parts receive.
constexpr float kPi2 = 6.2831855f;

// v times the reciprocal of its length.
Vec3 scaled_to_unit(Vec3 v) {
    return v * (1.0f / pm::sqrt((v.x * v.x + v.y * v.y) + v.z * v.z));
}

// Used on reciprocals of lengths: a zero-length vector gives infinity, which this rejects along
// with NaN and zero.
bool finite_positive(float v) {
    return pm::is_finite(v) && v > 0.0f;
}

// Path radii and root shapes raise the same few fractions to fixed powers: i / m along a path
// of m segments, i / 7 along a root. The powers are taken once, with the portable pow, into
// read-only tables.
constexpr std::uint32_t kTabledSegments = 64;

struct PowTables {
    // pow(i / m, 0.85) at entry m * (m - 1) / 2 + (i - 1), for 1 <= i <= m <= kTabledSegments.
    std::vector<float> path_radius;
    std::array<float, 8> root_radius{};  // pow(1 - i / 7, 1.1)
    std::array<float, 8> root_lift{};    // pow(1 - i / 7, 3)

    PowTables() {
        // The push order has to match the triangular index in path_radius_power: m = 1 fills entry
        // 0, m = 2 entries 1 and 2, m = 3 entries 3 to 5.
        for (std::uint32_t m = 1; m <= kTabledSegments; ++m) {
            for (std::uint32_t i = 1; i <= m; ++i) {
                path_radius.push_back(
                    pm::pow(static_cast<float>(i) / static_cast<float>(m), 0.85f));
            }
        }
        for (int i = 0; i < 8; ++i) {
            const float t = static_cast<float>(i) / 7.0f;
            root_radius[i] = pm::pow(1.0f - t, 1.1f);
            root_lift[i] = pm::pow(1.0f - t, 3.0f);
        }
    }
};

// Built on the first call; the language guarantees that initialising a local static happens once,
// even with concurrent callers.
const PowTables& pow_tables() {
    static const PowTables tables;
    return tables;
}

// pow(S, 0.85) for S = i / m.
float path_radius_power(std::uint32_t i, std::uint32_t m, float S) {
    // Longer paths take the same pow of the same quotient, so the table size affects speed but not
    // the result.
    if (m > kTabledSegments) return pm::pow(S, 0.85f);
    // For example i = 2, m = 3 reads entry 3 + 1 = 4. i must be at least 1.
    return pow_tables().path_radius[m * (m - 1) / 2 + (i - 1)];
}
}  // namespace

TreeSizes tree_sizes(float H) {
    // A height of exactly 70 takes the small table: 70 / 5 + 10 = 24 limbs. At 95 the big one
    // gives trunc(15.83) + 22 = 37.
    if (H > 70.0f)
        return {8, sat_cast<std::uint32_t>(H / 6.0f) + 22, 0.2f, 0.24f, 3.0f, 4.5f, 4.0f};
    return {6, sat_cast<std::uint32_t>(H / 5.0f) + 10, 0.22f, 0.3f, 2.0f, 3.2f, 2.5f};
}

// Reads base_y, top_y, top_taper and radius, so these must be set before limbs are grown.
float trunk_radius_at(const LedgeColumn& c, float y) {
    const float b = c.base_y;
    const float taper = clampf((y - b) / ((c.top_y + 1.0f) - b), 0.0f, 1.0f);
    const float r = (1.0f - taper * (1.0f - c.top_taper)) * c.radius;
    // The flare factor is 1.5 up to 0.6 above the base, then decays over a length of 1.3 R. With R
    // = 2, a point 3.2 above the base gets 1 + 0.5 * exp(-1), about 1.18.
    const float flare = pm::exp(fmax((y - b) - 0.6f, 0.0f) / (c.radius * -1.3f)) * 0.5f + 1.0f;
    return r * flare;
}

GrownPath build_column_path(Mulberry32& rng, const Terrain& terrain, Vec3 start, Vec3 d,
                            const PathShape& s) {
    // The length is split into equal segments no longer than the step: length 10 with step 3 gives
    // 4 segments of 2.5.
    std::uint32_t m = sat_cast<std::uint32_t>(pm::ceil(s.length / s.step));
    if (m < 3) m = 2;
    const float h = s.length / static_cast<float>(m);
    d = scaled_to_unit(d);

    GrownPath path;
    path.points.reserve(m + 1);
    path.radii.reserve(m + 1);
    path.points.push_back(start);
    path.radii.push_back(s.r0);
    Vec3 pos = start;
    for (std::uint32_t i = 1; i <= m; ++i) {
        // Every begun step takes its three draws, also the one that stops the path.
        const float r1 = rng.next();
        const float r2 = rng.next();
        const float r3 = rng.next();
        d.z += (r3 - 0.5f) * s.wobble;
        d.x += (r1 - 0.5f) * s.wobble;
        // S weights the vertical pull: droop fades linearly while lift grows with the square. With
        // a limb's 0.045 and 0.07 the pull is -0.005 at S = 0.5 and +0.07 at the end.
        const float S = static_cast<float>(i) / static_cast<float>(m);
        // Droops at first, curls upward toward the end.
        d.y += ((r2 - 0.5f) * s.wobble * 0.6f - (1.0f - S) * s.droop) + s.lift * S * S;
        d = scaled_to_unit(d);
        pos = Vec3{pos.x + d.x * h, pos.y + d.y * h, pos.z + d.z * h};
        const float radius = path_radius_power(i, m, S) * (s.r1 - s.r0) + s.r0;
        // The start point is not tested, so a path may come back with that point alone. A path cut
        // short keeps the radii of the full-length taper and ends thicker than r1.
        if ((terrain.height_at(pos.x, pos.z) + radius) + 0.4f > pos.y) break;
        path.points.push_back(pos);
        path.radii.push_back(radius);
    }
    return path;
}

namespace {

void grow_roots(Mulberry32& rng, const Terrain& terrain, LedgeColumn& column, std::uint32_t count) {
    const float x = column.center_x, z = column.center_z, R = column.radius;
    const float phi0 = rng.next() * kPi2;
    for (std::uint32_t k = 0; k < count; ++k) {
        const float a = ((static_cast<float>(k) / static_cast<float>(count)) * kPi2 + phi0) +
                        (rng.next() * 0.6f - 0.3f);
        // Between 1.7 and 2.8 trunk radii. The angle jitter is drawn before this; swapping the two
        // would change the tree.
        const float length = (rng.next() * 1.0999999f + 1.7f) * R;
        const float ca = pm::cos(a), sa = pm::sin(a);
        ColumnPath root;
        root.kind = PathKind::Root;
        root.points.reserve(8);
        root.radii.reserve(8);
        for (int i = 0; i < 8; ++i) {
            const float t = static_cast<float>(i) / 7.0f;
            // Starts half a radius from the axis, inside the trunk, so that no gap shows at the
            // joint.
            const float dist = t * length + R * 0.5f;
            const float px = ca * dist + x;
            const float pz = sa * dist + z;
            const float radius = pow_tables().root_radius[i] * (R * 0.36f) + 0.08f;
            // The lift raises the inner end by 0.9 R and is zero at the tip, where the centre lies
            // 0.024 - 0.2 = -0.176 from the ground and the 0.08 radius leaves the tip buried.
            const float py = ((radius * 0.3f + terrain.height_at(px, pz)) - 0.2f) +
                             pow_tables().root_lift[i] * R * 0.9f;
            root.points.push_back({px, py, pz});
            root.radii.push_back(radius);
        }
        column.paths.push_back(std::move(root));
    }
}

// length is the planned length, which a path stopped by the ground does not reach; theta is the
// limb's starting azimuth.
struct Limb {
    GrownPath path;
    float length;
    float theta;
};

// Twigs forking sideways off a limb, alternating sides.
void grow_twigs(Mulberry32& rng, const Terrain& terrain, LedgeColumn& column, const Limb& limb,
                const TreeSizes& sizes) {
    const auto& pts = limb.path.points;
    const auto& radii = limb.path.radii;
    // A planned length of 18 with spacing 4.5 gives 6 twigs, even if the limb was cut short.
    const std::uint32_t count = sat_cast<std::uint32_t>(limb.length / sizes.twig_spacing) + 2;
    float side = rng.next() < 0.5f ? 1.0f : -1.0f;
    for (std::uint32_t j = 0; j < count; ++j) {
        // Share of the grown path at which the twig forks. The 0.96 cap keeps k + 1 a valid point
        // index below, given the three or more points grow_limbs ensures.
        const float q = fmin(
            (((rng.next() * 0.6f - 0.3f) + static_cast<float>(j)) / static_cast<float>(count)) *
                    0.76f +
                0.22f,
            0.96f);
        const float f = fmax(q, 0.0f) * static_cast<float>(pts.size() - 1);
        const std::size_t k = sat_cast<std::uint32_t>(f);
        const float w = f - static_cast<float>(k);
        const Vec3 a = pts[k], b = pts[k + 1];
        const Vec3 base{b.x * w + a.x * (1.0f - w), b.y * w + a.y * (1.0f - w),
                        b.z * w + a.z * (1.0f - w)};
        const float base_radius = radii[k] + (radii[k + 1] - radii[k]) * w;

        const Vec3 seg = b - a;
        const float inv = 1.0f / pm::sqrt((seg.x * seg.x + seg.y * seg.y) + seg.z * seg.z);
        const Vec3 u = finite_positive(inv) ? seg * inv : Vec3{0.0f, 1.0f, 0.0f};
        const float hinv = 1.0f / pm::sqrt(u.x * u.x + u.z * u.z);
        float hx, hz;
        // A vertical segment has no horizontal heading, so the limb's azimuth stands in.
        if (finite_positive(hinv)) {
            hx = u.x * hinv;
            hz = u.z * hinv;
        } else {
            hx = pm::cos(limb.theta);
            hz = pm::sin(limb.theta);
        }

        const float lift = rng.next() * 0.5f - 0.15f;
        // (-hz, hx) is the horizontal perpendicular. For a level limb along +x this gives (0.55,
        // lift, 0.85 * side), about 57 degrees off the limb seen from above.
        const Vec3 dir{u.x * 0.55f - hz * side * 0.85f, u.y * 0.55f + lift,
                       u.z * 0.55f + hx * side * 0.85f};
        const float length = ((1.0f - q) * limb.length * 0.55f + sizes.twig_length) *
                             (rng.next() * 0.40000004f + 0.7f);
        const PathShape shape{
            length, fmax(base_radius * 0.55f, 0.12f), 0.06f, sizes.limb_step * 0.75f, 0.25f, 0.03f,
            0.08f};
        GrownPath twig = build_column_path(rng, terrain, base, dir, shape);
        // A twig stopped at its first step is dropped, but its draws are spent and the side still
        // flips.
        if (twig.points.size() >= 2) {
            column.paths.push_back(
                ColumnPath{std::move(twig.points), std::move(twig.radii), PathKind::Twig});
        }
        side = -side;
    }
}

void grow_limbs(Mulberry32& rng, const Terrain& terrain, LedgeColumn& column, float H, float h0,
                const TreeSizes& sizes) {
    const float x = column.center_x, z = column.center_z;
    const float phi1 = rng.next() * kPi2;
    // With H = 100 and h0 = 10 in the big table, limbs start between y = 30 and y = 107.
    const float ys = sizes.limb_height * H + h0;
    const float span = (H * 0.97f + h0) - ys;
    for (std::uint32_t i = 0; i < sizes.limbs; ++i) {
        const float fi = static_cast<float>(i);
        const float t = clampf(
            ((rng.next() * 0.7f - 0.35f) + fi) / static_cast<float>(sizes.limbs - 1), 0.0f, 1.0f);
        const float y = span * t + ys;
        const float rt = trunk_radius_at(column, y);
        // Golden-angle spiral around the trunk.
        const float theta = (fi * 2.39996f + (rng.next() * 0.6f - 0.3f)) + phi1;
        // Upper limbs point more upward.
        const float e = (rng.next() * 0.24f - 0.12f) + (t * 0.5f - 0.06f);
        const float ct = pm::cos(theta), st = pm::sin(theta), ce = pm::cos(e);
        const Vec3 dir{ct * ce, pm::sin(e), st * ce};
        // Limbs shorten with height to 0.4 of the lowest ones' length, before the random factor of
        // 0.82 to 1.15.
        const float L =
            ((t * -0.6f + 1.0f) * (sizes.limb_length * H)) * (rng.next() * 0.32999998f + 0.82f);
        const float r0 = fmax((1.0f - t * 0.3f) * (rt * 0.42f), 0.3f);
        // Half the trunk radius out from the axis, so the limb's base is sunk in the trunk.
        const Vec3 start{x + (rt * ct) * 0.5f, y, z + (rt * st) * 0.5f};

        Limb limb{build_column_path(rng, terrain, start, dir,
                                    PathShape{L, r0, 0.12f, sizes.limb_step, 0.16f, 0.045f, 0.07f}),
                  L, theta};
        // Fewer than two whole segments: the limb is dropped and no twig draws are taken for it.
        if (limb.path.points.size() <= 2) continue;
        // Must precede the push below, which moves the limb's points and radii away.
        grow_twigs(rng, terrain, column, limb, sizes);
        column.paths.push_back(
            ColumnPath{std::move(limb.path.points), std::move(limb.path.radii), PathKind::Limb});
    }
}

}  // namespace

void grow_tree(Mulberry32& rng, const Terrain& terrain, LedgeColumn& column, float H, float h0) {
    const TreeSizes sizes = tree_sizes(H);
    grow_roots(rng, terrain, column, sizes.roots);
    grow_limbs(rng, terrain, column, H, h0, sizes);
}

}  // namespace veltrock::sim::mountain
