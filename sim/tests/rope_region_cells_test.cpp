// Thrown ropes landing among many small colliders: every node's every bit, tick by tick, is the
// same whether a rope's queries take their candidates from the region's cells or from its whole
// list, and with or without the point queries' shortcuts.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/rigid_body_internal.h"
#include "sim/sim.h"
#include "sim/tests/harness.h"

namespace veltrock::sim {
namespace {

// The playground with a field of stones around the spawn, where the crowd's ropes land.
struct StoneField {
    const char* name;
    float spacing;      // between stone centres (m)
    Vec3 half_extents;  // of each stone
    bool twins;         // every stone twice, at one place
};

Level stone_field_level(const StoneField& field) {
    Level level = testing::playground_with_ropes();
    for (float x = -14.0f; x <= 14.0f; x += field.spacing) {
        for (float z = -14.0f; z <= 14.0f; z += field.spacing) {
            if (x * x + z * z < 9.0f) continue;  // the spawn stays clear
            LevelStep stone;
            stone.center = {x, field.half_extents.y, z};
            stone.half_extents = field.half_extents;
            level.steps.push_back(stone);
            if (field.twins) level.steps.push_back(stone);
        }
    }
    return level;
}

// Every rope node's fields and taut span, as bits, after every tick, with `set(on)` called
// first.
std::vector<std::uint32_t> rope_node_bits_per_tick(const StoneField& field, void (*set)(bool),
                                                   bool on, std::uint64_t ticks) {
    set(on);
    testing::Harness h(stone_field_level(field));
    for (std::uint8_t id = 0; id < 8; ++id) h.add(id);
    h.script() = testing::throwing_crowd_script(8, ticks);
    std::vector<std::uint32_t> bits;
    h.on_tick([&](const Sim& sim) {
        for (const Rope& rope : sim.ropes) {
            for (const auto& [lower, upper] : rope.taut_spans) {
                bits.push_back(std::bit_cast<std::uint32_t>(lower));
                bits.push_back(std::bit_cast<std::uint32_t>(upper));
            }
            for (const RopeNode& n : rope.nodes) {
                for (const Vec3 v : {n.pos, n.prev, n.safe_pos, n.normal}) {
                    for (const float f : {v.x, v.y, v.z})
                        bits.push_back(std::bit_cast<std::uint32_t>(f));
                }
                bits.push_back(n.contact);
            }
        }
    });
    h.run(ticks);
    set(true);
    EXPECT_EQ(h.sim().ropes.size(), 8u) << field.name;
    return bits;
}

// Every node's bits agree tick by tick with `set(true)` and with `set(false)`.
void expect_nodes_agree(const StoneField& field, void (*set)(bool), std::uint64_t ticks = 420) {
    const std::vector<std::uint32_t> on = rope_node_bits_per_tick(field, set, true, ticks);
    const std::vector<std::uint32_t> off = rope_node_bits_per_tick(field, set, false, ticks);
    ASSERT_EQ(on.size(), off.size()) << field.name;
    EXPECT_TRUE(on == off) << field.name;
}

TEST(RopeRegionCells, NodesAgreeBitForBitWithTheWholeList) {
    const StoneField fields[] = {
        {"pebbles, close", 0.9f, {0.15f, 0.08f, 0.15f}, false},
        {"slabs meeting edge to edge", 1.5f, {0.75f, 0.05f, 0.75f}, false},
        {"twin stones (equal distances)", 1.3f, {0.3f, 0.12f, 0.3f}, true},
    };
    for (const StoneField& field : fields) expect_nodes_agree(field, set_region_cells);
}

void set_query_shortcuts(bool on) {
    set_identity_shortcut(on);
    set_exclusion_shortcut(on);
    set_region_boxes(on);
}

// The shortcuts of point queries (no rotation for unrotated statics, a region's boxes projected
// onto directly, nothing to find where the region's candidates are all excluded) against the
// queries in full.
TEST(RopeQueryShortcuts, NodesAgreeBitForBitWithoutThem) {
    const StoneField fields[] = {
        {"the bare playground (one far stone)", 100.0f, {0.3f, 0.12f, 0.3f}, false},
        {"slabs meeting edge to edge", 1.5f, {0.75f, 0.05f, 0.75f}, false},
    };
    for (const StoneField& field : fields) expect_nodes_agree(field, set_query_shortcuts);
}

// The coupling's shortcut for spans whose nodes already show them slack, against finding every
// span's path, while the crowd walks about and drags its ropes taut over stones and off them.
TEST(RopeSlackSpans, NodesAgreeBitForBitWithoutTheShortcut) {
    const StoneField fields[] = {
        {"the bare playground (one far stone)", 100.0f, {0.3f, 0.12f, 0.3f}, false},
        {"blocks the ropes bend over", 2.5f, {0.4f, 0.5f, 0.4f}, false},
    };
    for (const StoneField& field : fields) expect_nodes_agree(field, set_slack_span_shortcut, 900);
}

}  // namespace
}  // namespace veltrock::sim
