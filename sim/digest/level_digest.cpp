// Digests of the playground's records and of its ledge-column geometry.
#include "digest.h"
#include "sim/level.h"

namespace veltrock::digest {
namespace {

// Feeds boxes, steps, bars and props into one running hash, so the order of the lists, of their
// elements and of the fields is part of the digest: swapping two boxes that differ changes it
// although the playground looks the same.
std::uint64_t static_geometry(const sim::Level& level) {
    Fnv1a h;
    for (const sim::LevelBox& b : level.boxes) {
        h.f32(b.size);
        h.f32(b.x);
        h.f32(b.z);
        for (float c : b.color) h.f32(c);
    }
    for (const sim::LevelStep& s : level.steps) {
        vec(h, s.center);
        vec(h, s.half_extents);
        // Widened to 64 bits, so the enum adds eight bytes whatever its underlying type.
        h.u64(static_cast<std::uint64_t>(s.style));
    }
    for (const sim::Bar& b : level.bars) vec(h, b.point);
    for (const sim::Prop& p : level.props) {
        vec(h, p.position);
        h.f32(p.radius);
    }
    return h.value();
}

// Both points of a spawn are hashed whatever its placement, and the level's own settings follow in
// the same hash.
std::uint64_t spawns(const sim::Level& level) {
    Fnv1a h;
    for (const sim::ItemSpawn& s : level.item_spawns) {
        h.u64(static_cast<std::uint64_t>(s.placement));
        h.u64(static_cast<std::uint64_t>(s.kind));
        h.u64(s.fixed);
        vec(h, s.a);
        vec(h, s.b);
    }
    vec(h, level.spawn);
    h.f32(level.max_throw_speed);
    h.f32(level.rope_length);
    h.u64(level.own_rope ? 1 : 0);
    return h.value();
}

// Hashes what column_ledge_boxes computes from each column, not stored records, so a change in
// that calculation shows here even with the columns untouched. The rotation goes in by component:
// q and -q turn a box the same way but give different digests.
std::uint64_t ledge_boxes(const sim::Level& level) {
    Fnv1a h;
    for (const sim::LedgeColumn& column : level.columns) {
        for (const sim::LedgeBox& b : sim::column_ledge_boxes(column)) {
            h.f32(b.rotation.x);
            h.f32(b.rotation.y);
            h.f32(b.rotation.z);
            h.f32(b.rotation.w);
            vec(h, b.inner);
            vec(h, b.outer);
            vec(h, b.dir);
            h.f32(b.half_length);
            h.f32(b.width);
            h.f32(b.height);
            vec(h, b.center);
        }
    }
    return h.value();
}

// The column's own numbers go in ahead of its spheres, so a column that yields no spheres still
// counts.
std::uint64_t crowns(const sim::Level& level) {
    Fnv1a h;
    for (const sim::LedgeColumn& column : level.columns) {
        h.f32(column.center_x);
        h.f32(column.center_z);
        h.f32(column.base_y);
        h.f32(column.radius);
        h.f32(column.top_y);
        h.f32(column.top_taper);
        for (const sim::CrownSphere& s : sim::column_top_boxes(column)) {
            vec(h, s.center);
            h.f32(s.radius);
        }
    }
    return h.value();
}

const Register playground_section("playground", [](const Emit& emit) {
    // Built once and shared, so the four digests describe the same level.
    const sim::Level level = sim::playground_level();
    emit("static", static_geometry(level));
    emit("spawns", spawns(level));
    emit("ledge_boxes", ledge_boxes(level));
    emit("crowns", crowns(level));
});

}  // namespace
}  // namespace veltrock::digest
