// Comparing vectors of the simulation in tests, component by component.
#pragma once

#include <gtest/gtest.h>

#include "sim/vec.h"

namespace veltrock::sim::testing {

inline void expect_near(Vec3 got, Vec3 want, float tol = 1e-5f) {
    EXPECT_NEAR(got.x, want.x, tol);
    EXPECT_NEAR(got.y, want.y, tol);
    EXPECT_NEAR(got.z, want.z, tol);
}

}  // namespace veltrock::sim::testing
