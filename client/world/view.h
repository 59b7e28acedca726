// The world view's shared names: the marker that ties an entity to the drawn world.
#pragma once

namespace veltrock::view {

// On every root of the 3-D world: the world view despawns each marked entity with its
// descendants when the session's world changes or the session is gone.
struct GameScene {};

}  // namespace veltrock::view
