// The heightfield's internal-edge tables built from the grid equal Bullet's generic ones.
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/tests/edges_reference.h"

namespace veltrock::sim {
namespace {

struct FieldCase {
    const char* name;
    std::size_t rows, cols;
    Vec3 scale;
    float roughness;  // height amplitude of the bumps
    float flat_share;  // part of the vertices set to one height (planar edges)
};

// The heights are pseudo-random but come from a fixed seed, so a failing field can be rebuilt
// exactly. The unsigned multiplication wraps around by design.
std::unique_ptr<HeightfieldData> make_field(const FieldCase& c) {
    auto field = std::make_unique<HeightfieldData>();
    HeightfieldData& h = *field;
    h.rows = c.rows;
    h.cols = c.cols;
    h.scale = c.scale;
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < c.rows * c.cols; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^24 give a value from 0 up to but not including 1, and 24
        // bits fit a float without rounding.
        const float u = static_cast<float>(seed >> 8) / 16777216.0f;
        // Works in tenths: a share of 0.8 flattens the vertices whose index ends in 0 to 7. The
        // others spread around 2 by half the roughness, so 40 gives heights from -18 to just under
        // 22.
        const bool flat = static_cast<float>(i % 10) < c.flat_share * 10.0f;
        h.heights.push_back(flat ? 2.0f : 2.0f + c.roughness * (u - 0.5f));
    }
    return field;
}

TEST(RigidBodyEdges, GridTablesMatchBulletOnVariousFields) {
    const FieldCase cases[] = {
        {"tiny", 2, 2, {1.0f, 1.0f, 1.0f}, 1.0f, 0.0f},
        {"bumpy square", 17, 17, {24.0f, 1.0f, 24.0f}, 3.0f, 0.0f},
        {"wide, uneven scale", 9, 23, {66.0f, 0.5f, 12.0f}, 8.0f, 0.3f},
        {"cliffs", 12, 12, {11.0f, 2.0f, 11.0f}, 40.0f, 0.0f},
        {"mostly flat", 15, 11, {20.0f, 1.0f, 14.0f}, 0.2f, 0.8f},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::expect_grid_edges_match_bullet(*make_field(c));
    }
}

// A NaN height marks a hole. The tiny field spreads four cells over 0.001 units, or 0.00025 a
// cell. Both must be refused by the grid builder, while the plain field shows that the size of 5
// by 5 is not the reason.
TEST(RigidBodyEdges, HolesAndTinyCellsTakeTheGenericBuilder) {
    const auto holes = make_field({"holes", 5, 5, {4.0f, 1.0f, 4.0f}, 1.0f, 0.0f});
    holes->heights[7] = std::nanf("");
    EXPECT_FALSE(grid_edges_apply(*holes));
    const auto tiny = make_field({"tiny cells", 5, 5, {0.001f, 1.0f, 0.001f}, 1.0f, 0.0f});
    EXPECT_FALSE(grid_edges_apply(*tiny));
    EXPECT_TRUE(grid_edges_apply(*make_field({"plain", 5, 5, {4.0f, 1.0f, 4.0f}, 1.0f, 0.0f})));
}

// Bullet's table arrays, for comparing layouts.
template <typename Map>
struct TableView : Map {
    // Deriving from the map opens its protected arrays, and this-> is needed because the base
    // depends on the template parameter.
    std::vector<int> heads() const { return ints(this->m_hashTable); }
    std::vector<int> next() const { return ints(this->m_next); }
    std::vector<int> keys() const {
        std::vector<int> out;
        for (int i = 0; i < this->m_keyArray.size(); ++i) {
            out.push_back(this->m_keyArray[i].getUid1());
        }
        return out;
    }
    // Bullet masks the hash with the capacity minus one to choose a bucket, so equal chains need
    // equal capacities.
    int capacity() const { return this->m_valueArray.capacity(); }
    const btTriangleInfo& value(int i) const { return this->m_valueArray[i]; }

  private:
    static std::vector<int> ints(const btAlignedObjectArray<int>& a) {
        std::vector<int> out;
        for (int i = 0; i < a.size(); ++i) out.push_back(a[i]);
        return out;
    }
};

struct TableCase {
    const char* name;
    int slots;
    int skip_every;  // 0: every slot set
};

// Filled by slots on several threads, the table has the very arrays that Bullet's inserts one
// after another leave: same buckets, chains, capacity and entries.
TEST(RigidBodyEdges, TableFilledBySlotsIsBulletsInsertedTable) {
    // With skip_every at 7, slots 0, 7, 14 and so on stay unset: 1286 of the 9000 are left out and
    // 7714 entries remain.
    const TableCase cases[] = {
        {"empty", 0, 0},
        {"one", 1, 0},
        {"a few", 5, 0},
        {"power of two", 4096, 0},
        {"uneven", 70001, 0},
        {"slots left out", 9000, 7},
    };
    for (const TableCase& c : cases) {
        std::vector<int> keys;
        std::vector<btTriangleInfo> infos;
        std::uint32_t seed = 99;
        for (int i = 0; i < c.slots; ++i) {
            seed = seed * 1664525u + 1013904223u;
            // Gives each slot its own key, for example (1 << 21) | 1 for slot 1601. The shift is
            // done unsigned because 1024 << 21 is already 2^31, too large for an int.
            keys.push_back(static_cast<int>((static_cast<std::uint32_t>(i % 1600) << 21) |
                                            static_cast<std::uint32_t>(i / 1600)));
            btTriangleInfo info;
            info.m_flags = static_cast<int>(seed & 63u);
            info.m_edgeV0V1Angle = static_cast<float>(seed >> 8) / 16777216.0f;
            // A different angle for each slot, so entries that swapped places are noticed.
            info.m_edgeV1V2Angle = -static_cast<float>(i);
            infos.push_back(info);
        }
        TableView<btTriangleInfoMap> bullet;
        for (int i = 0; i < c.slots; ++i) {
            if (c.skip_every == 0 || i % c.skip_every != 0) bullet.insert(keys[i], infos[i]);
        }
        for (unsigned threads : {1u, 2u, 8u}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            TableView<PresizedTriangleInfoMap> table;
            table.open_slots(c.slots);
            for (int i = c.slots - 1; i >= 0; --i) {  // any order: each slot knows its place
                if (c.skip_every == 0 || i % c.skip_every != 0) {
                    table.set_slot(i, keys[i], infos[i]);
                }
            }
            // Comes after the last set_slot. Unset slots may leave no gaps, since the inserted
            // table has none and the sizes and arrays must agree.
            table.finish(threads);
            ASSERT_EQ(table.size(), bullet.size());
            // Two empty tables are compared by size and keys only, not by their capacity or
            // buckets.
            if (bullet.size() > 0) {
                EXPECT_EQ(table.capacity(), bullet.capacity());
                EXPECT_EQ(table.heads(), bullet.heads());
                EXPECT_EQ(table.next(), bullet.next());
            }
            const std::vector<int> bullet_keys = bullet.keys();
            EXPECT_EQ(table.keys(), bullet_keys);
            // Counted first and checked once, so a broken table gives one failure and not
            // thousands.
            int differing = 0;
            for (int i = 0; i < bullet.size(); ++i) {
                differing += testing::same_info(table.value(i), bullet.value(i)) ? 0 : 1;
            }
            EXPECT_EQ(differing, 0);
            for (int i = 0; i < bullet.size(); ++i) {
                // Comparing addresses shows that the lookup follows the chains to this very entry,
                // not just to one with equal contents.
                ASSERT_EQ(table.find(bullet_keys[static_cast<std::size_t>(i)]), &table.value(i));
            }
        }
    }
}

}  // namespace
}  // namespace veltrock::sim
