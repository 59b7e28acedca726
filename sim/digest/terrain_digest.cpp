// Digests of terrain queries over a fixed battery, on a terrain built from a fixed formula.
#include "digest.h"
#include "sim/pmath.h"
#include "sim/terrain.h"

namespace veltrock::digest {
namespace {
namespace pm = sim::pm;

constexpr std::uint64_t kCells = 60;  // blocks of 8 with a narrower last one

// Builds 61 x 61 corner heights for 60 x 60 cells, row by row with ix running fastest. The
// remainder term adds steps of up to 1.8 on top of the smooth waves.
sim::Terrain make_terrain() {
    std::vector<float> heights;
    for (std::uint64_t iz = 0; iz <= kCells; ++iz) {
        for (std::uint64_t ix = 0; ix <= kCells; ++ix) {
            const float x = static_cast<float>(ix);
            const float z = static_cast<float>(iz);
            heights.push_back((pm::sin(x * 0.37f) * 8.0f + pm::cos(z * 0.23f) * 5.0f) +
                              static_cast<float>((ix * iz) % 7) * 0.3f);
        }
    }
    return sim::Terrain(kCells, 1.5f, std::move(heights));
}

// Points from beyond one border to beyond the other (the terrain spans -45..45).
template <typename F>
void points(F f) {
    // 130 steps reach about 49.3 in x and 45.7 in z, past the border at 45 on both axes.
    for (int i = -130; i <= 130; ++i) {
        for (int j = -130; j <= 130; ++j) {
            f(static_cast<float>(i) * 0.3791f, static_cast<float>(j) * 0.3517f);
        }
    }
}

// Hashes a hit flag for each ray, and the distance and normal only on a hit, so a hit turning into
// a miss changes the digest too.
std::uint64_t rays(const sim::Terrain& t) {
    Fnv1a h;
    for (int k = 0; k < 4000; ++k) {
        const float a = static_cast<float>(k) * 0.7853f;
        const float b = static_cast<float>(k % 37) * 0.11f - 1.5f;
        const sim::Vec3 o{pm::sin(a * 1.3f) * 50.0f, static_cast<float>(k % 23) - 2.0f,
                          pm::cos(a * 0.9f) * 50.0f};
        // Every eleventh ray points straight down with length 1; the others are at least 2.5 long,
        // so the battery covers directions that are not unit vectors.
        const sim::Vec3 d = k % 11 == 0 ? sim::Vec3{0.0f, -1.0f, 0.0f}
                                        : sim::Vec3{pm::cos(a), b, pm::sin(a)} * 2.5f;
        // Runs from -3.0 to 65.0; k % 41 of 0 or 1 gives a negative limit, -3.0 or -1.3.
        const float max_toi = static_cast<float>(k % 41) * 1.7f - 3.0f;
        const auto hit = t.raycast(o, d, max_toi);
        h.u64(hit.has_value() ? 1 : 0);
        if (hit) {
            h.f32(hit->toi);
            vec(h, hit->normal);
        }
    }
    return h.value();
}

std::uint64_t max_heights(const sim::Terrain& t) {
    Fnv1a h;
    for (int k = 0; k < 2000; ++k) {
        const float x0 = static_cast<float>(k % 53) * 2.1f - 60.0f;
        const float z0 = static_cast<float>(k % 47) * 2.3f - 60.0f;
        // Runs from -4.0 to 30.2. For k % 19 below 3 it is negative, so the second corner lies
        // before the first.
        const float w = static_cast<float>(k % 19) * 1.9f - 4.0f;
        h.f32(t.max_height_in(x0, z0, x0 + w, z0 + w * 0.5f));
    }
    return h.value();
}

const Register terrain_section("terrain", [](const Emit& emit) {
    const sim::Terrain t = make_terrain();
    Fnv1a blocks;
    for (float m : t.block_max) blocks.f32(m);
    emit("block_max", blocks.value());
    Fnv1a height;
    points([&](float x, float z) { height.f32(t.height_at(x, z)); });
    emit("height_at", height.value());
    Fnv1a gradient;
    points([&](float x, float z) {
        const sim::TerrainGradient g = t.gradient_at(x, z);
        gradient.f32(g.dx);
        gradient.f32(g.dz);
    });
    emit("gradient_at", gradient.value());
    emit("max_height_in", max_heights(t));
    emit("raycast", rays(t));
});

}  // namespace
}  // namespace veltrock::digest
