// The menu's systems that start or end sessions without a button, and the lobby's half of the
// protocol. Not built yet: each does nothing.
#include "client/menus/menu.h"

namespace veltrock::menu {

void apply_launch_options(engine::SystemContext&) {}
void start_backdrop_session(engine::SystemContext&) {}
void handle_connection_loss(engine::SystemContext&) {}
void handle_lobby_events(engine::SystemContext&) {}

}  // namespace veltrock::menu
