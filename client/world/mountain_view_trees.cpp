// The column trees of the mountain view: the leaf texture and every tree at three levels of
// detail. A tree depends only on its column, its index and the ground under it, so trees can be
// built in any order and on any thread.
#include <algorithm>
#include <cmath>
#include <glm/geometric.hpp>
#include <numbers>

#include "client/world/mountain_view.h"
#include "client/world/to_glm.h"
#include "engine/check.h"

namespace veltrock::mountain_view {

using view::to_glm;

namespace {

// Grows a tree from a ledge column: a trunk tube, a crown of leaf cards, then for each path that
// the level keeps a tube, leaf cards at the tip and smaller twigs. One TreeBasics is passed by
// reference through these steps and carries the random state, so adding, removing or moving a draw
// changes everything grown after it. Each level starts that state afresh from the tree's index.
// The pieces gather in body, shell and leaf lists, which tree_level_meshes turns into meshes.
// Apart from this, leaf_canvas paints the leaf image and tree_level_range gives the distances at
// which a level shows.
constexpr float kPi = std::numbers::pi_v<float>;

// One row per level of detail. trunk_segment is measured in trunk radii, card_scale multiplies the
// tree's crown scale, and limb_shell_above is the starting radius a limb must exceed to get an
// outline.
struct LevelTable {
    float range_start, range_end;
    float trunk_segment;
    std::uint32_t trunk_sides, tall_trunk_sides;
    std::uint32_t crown_cards;
    float card_scale;
    float limb_shell_above;
    std::uint32_t tip_cards;  // on a kind-1 limb; a kind-2 limb has its own count at level 0
};
// Each range starts where the one before ends, so no distance is left without a level. Larger
// cards make up for fewer: the crown goes from 9 at scale 1 to 4 at 2.8.
constexpr std::array<LevelTable, kTreeLevels> kLevels{{
    {0.0f, 150.0f, 0.8f, 16, 28, 9, 1.0f, 0.15f, 8},
    {150.0f, 420.0f, 1.6f, 10, 14, 6, 1.7f, 0.5f, 5},
    {420.0f, 1000000.0f, 3.0f, 8, 8, 4, 2.8f, 0.5f, 3},
}};
// Fewer than the 8 of tip_cards, since each twig that add_near_twig grows brings eight more cards.
constexpr std::uint32_t kTwigTipCardsNear = 6;

// What every level of a tree shares.
struct TreeBasics {
    float crown_scale;  // S
    bool tall;
    float brightness;
    sim::Mulberry32 rng;  // the state after the brightness draw
};

// Takes the same first draw at every level, so a tree keeps its brightness and crown scale when
// the level changes.
TreeBasics tree_basics(const sim::LedgeColumn& column, std::uint32_t index, float ground) {
    const float height = column.top_y - ground;
    // A height of 60 gives a crown scale of 3; the clamp takes hold below 32 and above 90. The
    // seed's product wraps at 32 bits, which sets neighbouring indices far apart.
    TreeBasics b{std::clamp(0.05f * height, 1.6f, 4.5f), height > 70.0f, 0.0f,
                 sim::Mulberry32{(index * 0x9E3779B1u) ^ 0x7EE00000u}};
    b.brightness = 0.88f + (1.08f - 0.88f) * b.rng.next();
    return b;
}

glm::vec3 unit_or(glm::vec3 v, glm::vec3 fallback) {
    const float length = glm::length(v);
    if (!(length > 0.0f)) return fallback;
    return v / length;
}

// Stacks rings from the base to one unit above the column's top and closes them with a point. It
// draws no random numbers, so the number of rings leaves the crown and limbs unchanged.
void add_trunk(TreeParts& tree, const sim::LedgeColumn& c, const LevelTable& lod,
               const TreeBasics& b, const sim::Noise& bark) {
    const float length = (c.top_y + 1.0f) - c.base_y;
    // The floor of 0.9 stops thin trunks from getting very many rings. At level 0 a radius of 2
    // gives 1.6, and a length of 21 then makes ceil(13.1) = 14 segments.
    const float segment = std::max(lod.trunk_segment * c.radius, 0.9f);
    // A length that is not positive gives k = 0: one ring at the base and the closing point. The k
    // == 0 tests below avoid dividing by zero.
    const std::uint32_t k =
        length > 0.0f ? static_cast<std::uint32_t>(std::ceil(length / segment)) : 0;
    std::vector<glm::vec3> points;
    std::vector<float> radii;
    points.reserve(k + 2);
    radii.reserve(k + 2);
    for (std::uint32_t i = 0; i <= k; ++i) {
        const float y =
            k == 0 ? c.base_y : c.base_y + static_cast<float>(i) * length / static_cast<float>(k);
        const float f = k == 0 ? 0.0f : std::clamp((y - c.base_y) / length, 0.0f, 1.0f);
        // A column with paths widens at the foot: 1.5 times up to 0.6 above the base, then fading
        // over 1.3 radii. With a radius of 2, the factor 3.2 above the base is 1 + 0.5 / e, about
        // 1.18.
        const float flare =
            c.paths.empty()
                ? 1.0f
                : 1.0f + 0.5f * std::exp(-std::max(y - c.base_y - 0.6f, 0.0f) / (1.3f * c.radius));
        points.emplace_back(c.center_x, y, c.center_z);
        // Narrows linearly to top_taper of the radius at the top. The 1.02 holds the bark slightly
        // outside the column's own radius.
        radii.push_back(c.radius * (1.0f - f * (1.0f - c.top_taper)) * flare * 1.02f);
    }
    // A ring of radius 0 half a radius higher closes the trunk with a cone.
    points.emplace_back(c.center_x, c.top_y + 1.0f + 0.5f * c.radius, c.center_z);
    radii.push_back(0.0f);
    add_tree_limb(tree, points, radii, b.tall ? lod.tall_trunk_sides : lod.trunk_sides,
                  b.brightness, 1.0f, bark, true);
}

void add_crown(TreeParts& tree, const sim::LedgeColumn& c, const LevelTable& lod, TreeBasics& b) {
    const std::uint32_t n = lod.crown_cards;
    const float size = lod.card_scale * b.crown_scale * 1.1f;
    for (std::uint32_t j = 0; j < n; ++j) {
        // Separate declarators run from left to right, so the draws keep their order. As arguments
        // of one call they could be evaluated in any order.
        const float da = b.rng.next(), db = b.rng.next(), dc = b.rng.next();
        // Even steps round the circle, each shifted by up to 0.25 radians; nine cards stand 40
        // degrees apart.
        const float yaw =
            2.0f * kPi * static_cast<float>(j) / static_cast<float>(n) + 0.5f * da - 0.25f;
        const glm::vec3 position(
            c.center_x, c.top_y + 1.0f + 0.4f * c.radius + size * (0.4f * db - 0.2f), c.center_z);
        add_leaf_card(tree, b.rng, position, yaw, 0.7f * dc - 0.25f, size);
    }
}

// Twigs stay even at the last level, however thin, because they carry leaves.
bool limb_left_out(std::uint32_t level, sim::PathKind kind, float r0) {
    if (level != 2) return false;
    return kind == sim::PathKind::Root || (kind == sim::PathKind::Limb && r0 < 0.25f);
}

// 0: no tube.
std::uint32_t limb_sides(std::uint32_t level, float r0) {
    switch (level) {
        case 0:
            return r0 > 1.2f ? 14 : r0 > 0.5f ? 9 : 6;
        case 1:
            return r0 > 1.2f ? 8 : r0 > 0.5f ? 6 : 4;
        default:
            // At the last level a limb with a radius from 0.25 up to 0.3 is kept without a tube,
            // so just its leaves show.
            return r0 < 0.3f ? 0 : r0 > 0.8f ? 5 : 3;
    }
}

// A limb's polyline with its tip appended.
struct ExtendedLimb {
    std::vector<glm::vec3> points;
    std::vector<float> radii;
    glm::vec3 direction{0.0f, 1.0f, 0.0f};  // of the last segment
    float length = 0.0f;
};

// Needs at least one point and a radius for each, which add_limb checks first. The added tip has
// radius 0 and closes the tube.
ExtendedLimb extend_limb(const sim::ColumnPath& path) {
    ExtendedLimb limb;
    for (const sim::Vec3& p : path.points) limb.points.push_back(to_glm(p));
    limb.radii.assign(path.radii.begin(), path.radii.begin() + path.points.size());
    const std::size_t n = limb.points.size();
    const glm::vec3 last = limb.points[n - 1];
    // A single point has no segment, so its direction stays straight up.
    if (n >= 2) limb.direction = unit_or(last - limb.points[n - 2], {0.0f, 1.0f, 0.0f});
    // The minimum of 0.05 gives the last segment a length even where the limb has thinned to
    // nothing.
    limb.points.push_back(last + limb.direction * std::max(limb.radii[n - 1], 0.05f));
    limb.radii.push_back(0.0f);
    for (std::size_t i = 1; i < limb.points.size(); ++i)
        limb.length += glm::length(limb.points[i] - limb.points[i - 1]);
    return limb;
}

void add_tip_cards(TreeParts& tree, const ExtendedLimb& limb, std::uint32_t n, float card,
                   TreeBasics& b) {
    const float a = std::atan2(limb.direction.z, limb.direction.x);
    // The last entry is the added tip; the one before it is the end of the path itself.
    const glm::vec3 last = limb.points[limb.points.size() - 2];
    for (std::uint32_t m = 0; m < n; ++m) {
        const float a1 = b.rng.next(), b1 = b.rng.next(), c1 = b.rng.next();
        const float yaw =
            a + 2.0f * kPi * static_cast<float>(m) / static_cast<float>(n) + 0.5f * a1 - 0.25f;
        add_leaf_card(tree, b.rng, last + glm::vec3(0.0f, card * (0.4f * b1 - 0.2f), 0.0f), yaw,
                      0.7f * c1 - 0.25f, card);
    }
}

// The point at u along the limb and the direction of its segment (zero when it has no length).
struct LimbPoint {
    glm::vec3 point;
    glm::vec3 direction;
};
// u runs over the path's own points without the added tip, and by point index rather than by
// distance. With four path points the span is 3, so u = 0.5 gives t = 1.5, halfway between points
// 1 and 2.
LimbPoint point_along(const ExtendedLimb& limb, float u) {
    const float span = static_cast<float>(limb.points.size() - 2);
    const float t = u * span;
    // Held to the last segment so that i + 1 exists. A path of one point has a span of 0 and
    // yields that point.
    const auto i =
        std::min(static_cast<std::size_t>(std::max(std::floor(t), 0.0f)), limb.points.size() - 2);
    const float f = t - std::floor(t);
    const glm::vec3 a = limb.points[i], b = limb.points[i + 1];
    return {a + f * (b - a), unit_or(b - a, glm::vec3(0.0f))};
}

struct TwigContext {
    TreeParts& tree;
    TreeBasics& basics;
    const sim::Noise& bark;
};

// Leans 0.6 along the limb and 0.8 to the side that sigma picks. For d = (1, 0, 0), sigma 1 and no
// lift, the result is (0.6, 0, 0.8).
glm::vec3 twig_direction(glm::vec3 d, float sigma, float lift) {
    // A vertical or zero direction has no heading to divide out, so x stands in for it.
    const glm::vec2 h = d.x != 0.0f || d.z != 0.0f
                            ? glm::vec2(d.x, d.z) / std::sqrt(d.x * d.x + d.z * d.z)
                            : glm::vec2(1.0f, 0.0f);
    // A zero direction comes from a segment without length and is given the rise of a limb that
    // points straight up.
    const bool zero = d == glm::vec3(0.0f);
    const float v = zero ? 0.6f : 0.6f * d.y;
    return unit_or({0.6f * d.x - 0.8f * sigma * h.y, lift + v, 0.6f * d.z + 0.8f * sigma * h.x},
                   {0.0f, 1.0f, 0.0f});
}

// Grows a thin tube out of the limb with seven cards at its end and one halfway along.
void add_near_twig(TwigContext& ctx, const ExtendedLimb& limb) {
    TreeBasics& b = ctx.basics;
    const float s = b.crown_scale;
    const float p1 = b.rng.next(), p2 = b.rng.next(), p3 = b.rng.next(), p4 = b.rng.next(),
                p5 = b.rng.next();
    // Between 0.3 and 0.95 of the way, which leaves the first part of the limb bare.
    const LimbPoint at = point_along(limb, 0.3f + 0.65f * p1);
    const glm::vec3 t = twig_direction(at.direction, p2 < 0.5f ? 1.0f : -1.0f, 0.5f * p3 - 0.1f);
    const float length = (0.6f + 0.6f * p4) * s;
    // The end is raised by a further 0.15 of the length, so the tube does not run exactly along t.
    const glm::vec3 end = at.point + length * t + glm::vec3(0.0f, 0.15f * length, 0.0f);
    const std::array<glm::vec3, 2> points{at.point, end};
    const std::array<float, 2> radii{b.tall ? 0.08f : 0.05f, 0.025f};
    add_tree_limb(ctx.tree, points, radii, 4, b.brightness, 0.0f, ctx.bark, false);
    const float alpha = std::atan2(t.z, t.x);
    for (std::uint32_t q = 0; q < 7; ++q) {
        const float a2 = b.rng.next(), b2 = b.rng.next(), c2 = b.rng.next();
        // p5 is drawn once, so the seven cards share one layout: a fan within 1.3 radians of the
        // twig's heading, or a full ring. Both use a single a2, so the choice does not disturb
        // later draws.
        const float yaw =
            p5 >= 0.5f ? alpha + 2.6f * a2 - 1.3f
                       : alpha + 2.0f * kPi * static_cast<float>(q) / 7.0f + 0.5f * a2 - 0.25f;
        add_leaf_card(ctx.tree, b.rng, end + glm::vec3(0.0f, 0.95f * s * (0.4f * b2 - 0.2f), 0.0f),
                      yaw, 0.7f * c2 - 0.25f, 0.95f * s);
    }
    add_leaf_card(ctx.tree, b.rng, 0.5f * (at.point + end), alpha + 1.3f, 0.1f, 0.85f * s);
}

// Stands in for a whole twig with one card and no tube, turned 0.7 to 1.7 radians to either side
// of the limb.
void add_far_twig(TwigContext& ctx, const ExtendedLimb& limb, float card) {
    TreeBasics& b = ctx.basics;
    const float p1 = b.rng.next(), p2 = b.rng.next(), p3 = b.rng.next(), p4 = b.rng.next();
    const LimbPoint at = point_along(limb, 0.3f + 0.65f * p1);
    const float yaw =
        std::atan2(at.direction.z, at.direction.x) + (p2 < 0.5f ? 1.2f : -1.2f) + p3 - 0.5f;
    add_leaf_card(ctx.tree, b.rng, at.point, yaw, 0.5f * p4 - 0.1f, card);
}

std::uint32_t twig_count(float quotient, std::uint32_t lo, std::uint32_t hi) {
    const float t = std::trunc(quotient);
    // Written as a negation so that a quotient that is not a number also gives lo. Large values
    // return hi on the next line, so the cast gets a number in range.
    if (!(t > static_cast<float>(lo))) return lo;
    if (t >= static_cast<float>(hi)) return hi;
    return static_cast<std::uint32_t>(t);
}

void add_twigs(TwigContext& ctx, const ExtendedLimb& limb, std::uint32_t level, float card) {
    const float s = ctx.basics.crown_scale;
    if (level == 0) {
        // With a crown scale of 2, a limb 10 long gives 10 / 2.2 = 4.5 and so 4 twigs; one 20 long
        // gives 9.1 and is held to 8.
        const std::uint32_t count = twig_count(limb.length / (1.1f * s), 2, 8);
        for (std::uint32_t i = 0; i < count; ++i) add_near_twig(ctx, limb);
        return;
    }
    // Wider spacing at the last level. For the same limb 10 long, level 1 has cards of 3.4 and
    // places 3, while level 2 has cards of 5.6 and places 1.
    const float c = level == 1 ? 0.9f : 1.6f;
    const std::uint32_t count = twig_count(limb.length / (c * card), 1, 6);
    for (std::uint32_t i = 0; i < count; ++i) add_far_twig(ctx, limb, card);
}

void add_limb(TreeParts& tree, const sim::ColumnPath& path, std::uint32_t level, TreeBasics& b,
              const sim::Noise& bark) {
    if (path.radii.size() < path.points.size()) {
        engine::broken_invariant("a tree limb's path with fewer radii than points");
    }
    // An empty path must stop here, because the code below reads radii[0] and the last point.
    if (path.points.empty() || path.radii.size() < path.points.size()) return;
    const float r0 = path.radii[0];
    // Returns before any draw, so a dropped limb leaves the random state as it was.
    if (limb_left_out(level, path.kind, r0)) return;
    const LevelTable& lod = kLevels[level];
    const ExtendedLimb limb = extend_limb(path);
    const std::uint32_t sides = limb_sides(level, r0);
    if (sides > 0) {
        add_tree_limb(tree, limb.points, limb.radii, sides, b.brightness,
                      path.kind == sim::PathKind::Root ? 0.6f : 1.0f, bark,
                      r0 > lod.limb_shell_above);
    }
    // Roots get bark but neither leaves nor draws.
    if (path.kind == sim::PathKind::Root) return;
    const float card = lod.card_scale * b.crown_scale;
    const std::uint32_t tips =
        level == 0 && path.kind == sim::PathKind::Twig ? kTwigTipCardsNear : lod.tip_cards;
    // The tip cards draw before the twigs; swapping the two would change the shape of both.
    add_tip_cards(tree, limb, tips, card, b);
    if (path.kind != sim::PathKind::Twig) return;
    TwigContext ctx{tree, b, bark};
    add_twigs(ctx, limb, level, card);
}

}  // namespace

textures::Canvas leaf_canvas() {
    constexpr std::uint64_t kWidth = 128, kHeight = 256;
    // The clear background has a pale leaf colour instead of black, so filtering across the edge
    // does not mix in black.
    textures::Canvas canvas =
        textures::Canvas::filled(kWidth, kHeight, glm::vec4(0.93f, 0.95f, 0.88f, 0.0f));
    for (std::uint64_t y = 0; y < kHeight; ++y) {
        // Row 0 is the tip, with t near 1, and the last row is the foot of the stalk.
        const float t = 1.0f - (static_cast<float>(y) + 0.5f) / 256.0f;
        const float s = (t - 0.1f) / 0.9f;
        // Below t = 0.1 there is only stalk. The test also keeps a negative s out of pow, which
        // would give not-a-number.
        const float profile =
            s < 0.0f ? 0.0f
                     : 0.5f * std::pow(std::max(std::sin(std::pow(s, 0.8f) * kPi), 0.0f), 0.75f);
        // The cosine ripples the edge between 0.6 and 1 of the profile. The floor of 0.035 keeps
        // the tip from vanishing.
        float hw = std::max(profile * (0.8f + 0.2f * std::cos(7.0f * kPi * s + 0.9f)), 0.035f);
        if (t < 0.1f) hw = 0.035f;
        const float brightness = 0.92f + 0.08f * t;
        for (std::uint64_t x = 0; x < kWidth; ++x) {
            const float c = std::fabs((static_cast<float>(x) + 0.5f) / 128.0f - 0.5f);
            // Distance inside the edge in pixels. A pixel centred on the edge has e = 0 and a
            // coverage of one half, which smooths the outline.
            const float e = (hw - c) * 128.0f;
            if (e <= -0.5f) continue;
            const float coverage = std::clamp(e + 0.5f, 0.0f, 1.0f);
            // Full strength within one pixel of the centre line, gone after another 1.5.
            const float midrib =
                std::clamp(1.0f - std::max(128.0f * c - 1.0f, 0.0f) / 1.5f, 0.0f, 1.0f);
            // Subtracting 0.8 c tilts the veins: further from the centre the same value needs a
            // larger t, so they climb toward the tip.
            const float along = 7.0f * (t - 0.8f * c);
            const bool on_vein = t > 0.15f && c < hw - 0.03f && along - std::trunc(along) < 0.07f;
            const float m = std::max(midrib, on_vein ? 0.6f : 0.0f);
            // The outermost three pixels are a dark rim.
            const glm::vec4 paint = e < 3.0f ? glm::vec4(0.17f, 0.2f, 0.1f, 1.0f)
                                             : glm::vec4((0.93f - 0.2f * m) * brightness,
                                                         (0.95f - 0.16f * m) * brightness,
                                                         (0.88f - 0.18f * m) * brightness, 1.0f);
            glm::vec4& px = canvas.at(x, y);
            px = px + coverage * (paint - px);
        }
    }
    return canvas;
}

engine::VisibilityRange tree_level_range(std::uint32_t level) {
    // A level past the last gets the range of the last.
    const LevelTable& lod = kLevels[std::min(level, kTreeLevels - 1)];
    return engine::VisibilityRange::abrupt(lod.range_start, lod.range_end);
}

namespace {

// The record is used again for the next tree, so a list left out here would carry old vertices or
// indices over.
void clear_parts(mesh_builders::MeshParts& parts) {
    parts.positions.clear();
    parts.normals.clear();
    parts.uvs.clear();
    parts.colors.clear();
    parts.indices.clear();
}

// Fills `tree` (emptied first, its capacity kept).
void fill_tree_level(TreeParts& tree, const sim::LedgeColumn& column, std::uint32_t index,
                     float ground, std::uint32_t level, const sim::Noise& bark_noise) {
    if (level >= kTreeLevels) engine::broken_invariant("a tree level beyond the last");
    // Holds the index inside kLevels even if the report returns.
    level = std::min(level, kTreeLevels - 1);
    clear_parts(tree.body);
    clear_parts(tree.shell);
    clear_parts(tree.leaves);
    TreeBasics basics = tree_basics(column, index, ground);
    const LevelTable& lod = kLevels[level];
    // The crown must come before the limbs, since both draw from basics and the limbs continue
    // where the crown stopped.
    add_trunk(tree, column, lod, basics, bark_noise);
    add_crown(tree, column, lod, basics);
    for (const sim::ColumnPath& path : column.paths)
        add_limb(tree, path, level, basics, bark_noise);
}

}  // namespace

TreeParts tree_level_parts(const sim::LedgeColumn& column, std::uint32_t index, float ground,
                           std::uint32_t level, const sim::Noise& bark_noise) {
    TreeParts tree;
    fill_tree_level(tree, column, index, ground, level, bark_noise);
    return tree;
}

TreeLevelMeshes tree_level_meshes(const sim::LedgeColumn& column, std::uint32_t index,
                                  glm::vec3 origin, std::uint32_t level,
                                  const sim::Noise& bark_noise) {
    // Growing fresh vectors tree after tree cost more than the geometry itself: each thread
    // builds into one record that keeps its capacity, and the meshes get exact-size copies.
    thread_local TreeParts scratch;
    // The height of the origin serves as the ground, so the crown scale follows the tree's height
    // above it.
    fill_tree_level(scratch, column, index, origin.y, level, bark_noise);
    TreeLevelMeshes m;
    m.bark = mesh_builders::mesh_from_parts(scratch.body, origin);
    // A tree without shell vertices keeps the default outline.
    if (!scratch.shell.positions.empty())
        m.outline = mesh_builders::mesh_from_parts(scratch.shell, origin);
    m.leaves = mesh_builders::mesh_from_parts(scratch.leaves, origin);
    return m;
}

glm::vec3 tree_origin(const sim::LedgeColumn& column, const sim::Terrain& terrain) {
    return {column.center_x, terrain.height_at(column.center_x, column.center_z), column.center_z};
}

TreeMeshes tree_meshes(const sim::LedgeColumn& column, std::uint32_t index,
                       const sim::Terrain& terrain, const sim::Noise& bark_noise,
                       std::uint32_t first_level) {
    TreeMeshes out;
    out.origin = tree_origin(column, terrain);
    // Levels below first_level keep their default value; a first_level past the last gives just
    // the origin.
    for (std::uint32_t l = first_level; l < kTreeLevels; ++l)
        out.levels[l] = tree_level_meshes(column, index, out.origin, l, bark_noise);
    return out;
}

}  // namespace veltrock::mountain_view
