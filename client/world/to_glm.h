// The simulation's vectors and rotations as the views' glm types: the same floats, component by
// component (glm's quaternion takes w first).
#pragma once

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "sim/vec.h"

namespace veltrock::view {

inline glm::vec3 to_glm(sim::Vec3 v) {
    return {v.x, v.y, v.z};
}

inline glm::quat to_glm(sim::Quat q) {
    return glm::quat(q.w, q.x, q.y, q.z);
}

}  // namespace veltrock::view
