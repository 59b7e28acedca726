// The camera module's shared names. Only the marker of the one 3-D camera so far; the camera's
// plugin and systems join it here.
#pragma once

namespace veltrock::camera {

// On the one 3-D camera entity, which the camera systems move before transform propagation.
struct MainCamera {};

}  // namespace veltrock::camera
