// The menu plugin: its resources, the start-up root and the chain of ten systems.
#include "client/menus/menu.h"
#include "client/session/controls.h"
#include "engine/process.h"

namespace veltrock::menu {

namespace {

// Keeps a resource that was inserted before the plugin, so an app can put in its own starter or
// download page first; a plain insert_resource would overwrite it.
template <class T>
void insert_default(engine::App& app, T value) {
    if (!app.world().has_resource<T>()) app.insert_resource(std::move(value));
}

}  // namespace

void MenuPlugin::build(engine::App& app) const {
    app.insert_resource(MenuState{});
    app.insert_resource(MenuOpen{true});
    VersionCheck check;
    if (version_receiver) {
        // The receiver can be handed over once. It is moved out and then reset, so a further build
        // would start a check of its own instead of using an emptied receiver.
        check.receiver.emplace(std::move(*version_receiver));
        version_receiver.reset();
    } else {
        check.receiver.emplace(net::spawn_version_check());
    }
    app.insert_resource(std::move(check));
    insert_default(app,
                   NetStarter{[](net::NetMode mode) { return net::start_net(std::move(mode)); }});
    insert_default(app, DownloadPage{std::string(net::download_url())});
    insert_default(app, BrowserStart{engine::start_program});
    insert_default(app, HostedGameStart{start_hosted_game});
    app.add_systems(engine::Stage::Startup, VELTROCK_SYSTEM(spawn_menu_root));
    // The chain fixes the order: input and session events change MenuState first, then
    // rebuild_menu_page compares the result with what is shown, and the tint comes last. The whole
    // set runs before the controls.
    app.add_systems(
        engine::Stage::Update,
        engine::chain(VELTROCK_SYSTEM(apply_launch_options),
                      VELTROCK_SYSTEM(start_backdrop_session), VELTROCK_SYSTEM(poll_version_check),
                      VELTROCK_SYSTEM(toggle_game_menu), VELTROCK_SYSTEM(handle_connection_loss),
                      VELTROCK_SYSTEM(handle_lobby_events), VELTROCK_SYSTEM(handle_menu_buttons),
                      VELTROCK_SYSTEM(edit_menu_text), VELTROCK_SYSTEM(rebuild_menu_page),
                      VELTROCK_SYSTEM(style_menu_buttons))
            .in_set<MenuSet>()
            .before<session::ControlsSet>());
}

}  // namespace veltrock::menu
