// The player list's open flag (data only), shared by the list, the cursor grab and the script
// runner's Tab step; the list itself lives in client/menus/players.h.
#pragma once

namespace veltrock::players {

// Whether the Tab player list is shown; forced closed while no game runs or the menu is open.
struct ListOpen {
    bool value = false;
};

}  // namespace veltrock::players
