// Digests of the noise tables and of the generated mountain: heights, trees with their paths,
// rocks and the level's points.
#include "digest.h"
#include "sim/level.h"
#include "sim/mountain.h"

namespace veltrock::digest {
namespace {

// Hashes the permutation first, then all x gradients, then all z gradients; the gradients go in as
// float bits, so even 0.0 and -0.0 differ.
void table(const Emit& emit, const char* name, const sim::Noise& noise) {
    Fnv1a h;
    h.bytes(noise.perm.data(), noise.perm.size());
    for (const float g : noise.grad_x) h.f32(g);
    for (const float g : noise.grad_z) h.f32(g);
    emit(name, h.value());
}

const Register noise_section("noise", [](const Emit& emit) {
    const sim::Noise noise(sim::mountain::kNoiseSeed);
    table(emit, "table", noise);
    // The client's view tables.
    table(emit, "table_1782452721", sim::Noise(1782452721u));
    table(emit, "table_189418513", sim::Noise(189418513u));
    table(emit, "table_251730542", sim::Noise(251730542u));

    Fnv1a sample, fbm;
    // 601 by 201 points, x within ±51.9 and z within ±87.3, on both sides of zero.
    for (int i = -300; i <= 300; ++i) {
        for (int j = -300; j <= 300; j += 3) {
            const float x = static_cast<float>(i) * 0.173f, z = static_cast<float>(j) * 0.291f;
            sample.f32(noise.sample(x, z));
            // The last argument cycles through 1, 2 and 3 with i: -300 gives 1, -299 gives 2, -298
            // gives 3. Adding 300 keeps the remainder from going negative.
            fbm.f32(noise.fbm(x, z, static_cast<std::uint64_t>(1 + (i + 300) % 3)));
        }
    }
    emit("sample", sample.value());
    emit("fbm", fbm.value());

    Fnv1a draws;
    sim::Mulberry32 rng{0};
    // One generator runs through all the draws, so the digest covers how its state advances, not
    // just the first value from the seed.
    for (int i = 0; i < 10000; ++i) draws.f32(rng.next());
    emit("mulberry32", draws.value());
});

const Register mountain_section("mountain", [](const Emit& emit) {
    const sim::Level level = sim::mountain_level();

    Fnv1a heights;
    for (const float v : level.terrain->heights) heights.f32(v);
    emit("heights", heights.value());

    // Filled in the same pass but kept apart: a moved path point changes only the paths digest,
    // while a path added or dropped changes the columns digest too, through the count.
    Fnv1a columns, paths;
    for (const sim::LedgeColumn& c : level.columns) {
        for (const float v : {c.center_x, c.center_z, c.base_y, c.radius, c.top_y, c.top_taper}) {
            columns.f32(v);
        }
        columns.u64(c.paths.size());
        for (const sim::ColumnPath& p : c.paths) {
            paths.u64(static_cast<std::uint64_t>(p.kind));
            // The count marks where one path's points end, so a point shifted from one path to the
            // next can't go unnoticed.
            paths.u64(p.points.size());
            for (const sim::Vec3 q : p.points) vec(paths, q);
            for (const float r : p.radii) paths.f32(r);
        }
    }
    emit("columns", columns.value());
    emit("paths", paths.value());

    Fnv1a props;
    for (const sim::Prop& p : level.props) {
        vec(props, p.position);
        props.f32(p.radius);
    }
    emit("props", props.value());

    Fnv1a points;
    // Summit and marker are dereferenced unchecked, so mountain_level has to set both.
    vec(points, *level.summit);
    vec(points, *level.marker);
    vec(points, level.spawn);
    // The column and prop counts are hashed here because the loops above don't include them.
    points.u64(level.columns.size());
    points.u64(level.props.size());
    emit("points", points.value());
});

}  // namespace
}  // namespace veltrock::digest
