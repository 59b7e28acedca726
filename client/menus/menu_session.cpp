// What the menu reads and does of the session resource.
#include "client/menus/menu_internal.h"
#include "client/session/session.h"

namespace veltrock::menu::detail {

using session::Session;

SessionView session_view(const engine::World& world) {
    const Session* s = world.get_resource<Session>();
    if (!s) return {};
    return {true, s->backdrop, s->net.has_value()};
}

void insert_solo_session(engine::Commands& commands) {
    commands.add([](engine::World& w) { w.insert_resource(Session::solo()); });
}

void remove_session(engine::Commands& commands) {
    commands.remove_resource<Session>();
}

}  // namespace veltrock::menu::detail
