// Compares the grid-built internal-edge tables of a heightfield with Bullet's generic builder,
// entry for entry; shared by the small-field tests and the whole-mountain test.
#pragma once

#include <gtest/gtest.h>

#include <BulletCollision/CollisionDispatch/btInternalEdgeUtility.h>

#include <cstring>

#include "sim/rigid_body_internal.h"

namespace veltrock::sim::testing {

inline bool same_info(const btTriangleInfo& a, const btTriangleInfo& b) {
    return a.m_flags == b.m_flags &&
           std::memcmp(&a.m_edgeV0V1Angle, &b.m_edgeV0V1Angle, sizeof(float)) == 0 &&
           std::memcmp(&a.m_edgeV1V2Angle, &b.m_edgeV1V2Angle, sizeof(float)) == 0 &&
           std::memcmp(&a.m_edgeV2V0Angle, &b.m_edgeV2V0Angle, sizeof(float)) == 0;
}

// Every triangle's key, looked up in both tables: present in both with the same bits, or in
// neither; and no extra entries.
inline void expect_grid_edges_match_bullet(const HeightfieldData& data) {
    ASSERT_TRUE(grid_edges_apply(data));
    Pose pose;
    auto generic_field = make_bt_heightfield(data, pose);
    btTriangleInfoMap generic;
    btGenerateInternalEdgeInfo(generic_field.get(), &generic);
    auto grid_field = make_bt_heightfield(data, pose);
    PresizedTriangleInfoMap grid;
    build_grid_internal_edges(data, *grid_field, grid);
    ASSERT_EQ(grid.size(), generic.size());
    std::size_t mismatches = 0;
    for (int j = 0; j + 1 < static_cast<int>(data.rows); ++j) {
        for (int part = 0; part < 2 * (static_cast<int>(data.cols) - 1); ++part) {
            const int key = static_cast<int>((static_cast<std::uint32_t>(part) << 21) |
                                             static_cast<std::uint32_t>(j));
            const btTriangleInfo* a = generic.find(key);
            const btTriangleInfo* b = grid.find(key);
            const bool same = (a == nullptr && b == nullptr) ||
                              (a != nullptr && b != nullptr && same_info(*a, *b));
            if (!same && ++mismatches <= 5) {
                ADD_FAILURE() << "triangle part " << part << " row " << j << " differs";
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace veltrock::sim::testing
