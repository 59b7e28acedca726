// Whether something covers the game: the menu overlay and the Tab player list (data only). The
// menus own and write them; the camera reads them to free the cursor, which is why they live here.
#pragma once

namespace veltrock::menu {

// Whether the menu overlay is shown over the game; while set the cursor is free, the HUD hidden,
// the player list closed and the away tags off screen.
struct MenuOpen {
    bool value = true;
};

}  // namespace veltrock::menu

namespace veltrock::players {

// Whether the Tab player list is shown; forced closed while no game runs or the menu is open.
struct ListOpen {
    bool value = false;
};

}  // namespace veltrock::players
