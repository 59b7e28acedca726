// Picks up the published-version check's one answer.
#include "client/menus/menu.h"
#include "engine/log.h"

namespace veltrock::menu {

void poll_version_check(engine::SystemContext& ctx) {
    engine::World& w = ctx.world();
    const VersionCheck* peek = w.get_resource<VersionCheck>();
    if (!peek || !peek->receiver) return;
    std::optional<std::optional<net::VersionInfo>> answer;
    {
        VersionCheck& check = w.resource_mut<VersionCheck>();
        answer = check.receiver->try_recv();
        if (!answer) {
            if (check.receiver->disconnected()) check.receiver.reset();
            return;
        }
        check.receiver.reset();
    }
    if (*answer)
        engine::log::info("veltrock::menu", "website has version {} (this is {})",
                          net::format_version((*answer)->number),
                          net::format_version(net::GAME_VERSION));
    w.resource_mut<VersionCheck>().latest = std::move(*answer);
    if (MenuState* s = w.get_resource_mut<MenuState>()) s->shown_hash.reset();
}

}  // namespace veltrock::menu
