// The program's composition: the engine, the client's plugins in their order, the developer
// options, and the run.
#include "client/app/launch.h"

#include <memory>

#include "client/figures/camera.h"
#include "client/figures/character.h"
#include "client/figures/rope_view.h"
#include "client/menus/hud.h"
#include "client/menus/menu.h"
#include "client/menus/players.h"
#include "client/session/controls.h"
#include "client/session/session.h"
#include "client/session/session_tick.h"
#include "client/world/foliage.h"
#include "client/world/props.h"
#include "client/world/toon.h"
#include "client/world/view.h"
#include "engine/log.h"
#include "engine/plugins.h"
#include "engine/render_plugin.h"
#include "engine/system.h"
#include "engine/ui.h"
#include "engine/window_plugin.h"

namespace veltrock::session {
namespace {

constexpr std::string_view kLaunchTarget = "veltrock";

// Said as the first frame begins, once: a run that ends before it (no window) never ran.
void announce_running(engine::SystemContext& ctx) {
    // State the engine keeps for this system between frames, which is what limits the message to
    // the first call.
    bool& said = ctx.local<bool>();
    if (said) return;
    said = true;
    engine::log::info(kLaunchTarget, "{} is running", kWindowTitle);
}

}  // namespace

// Both shells get the same core, renderer, UI and clear colour; they differ only in where input
// comes from.
void add_engine_plugins(engine::App& app, AppShell shell) {
    app.add_plugin(engine::CorePlugins{});
    if (shell == AppShell::Window) {
        engine::WindowPlugin window;
        window.primary.title = std::string(kWindowTitle);
        window.primary.width = kWindowWidth;
        window.primary.height = kWindowHeight;
        window.primary.scale_factor = 1.0f;
        app.add_plugin(std::move(window));
    } else {
        // Without a window plugin the input resources have to be added on their own.
        app.add_plugin(engine::InputPlugin{});
    }
    app.add_plugin(engine::RenderPlugin{});
    app.add_plugin(engine::ui::UiPlugin{});
    app.insert_resource(engine::ClearColor{engine::Color::srgb(0.62f, 0.8f, 0.96f, 1.0f)});
}

void register_client_plugins(engine::App& app) {
    app.add_plugin(toon::ToonPlugin{});                   // 1
    app.add_plugin(props::PropsPlugin{});                 // 2
    app.add_plugin(character::CharacterPlugin{});         // 3
    app.add_plugin(ControlsPlugin{});                     // 4
    app.add_plugin(SessionPlugin{});                      // 5
    app.add_plugin(menu::MenuPlugin{});                   // 6
    app.add_plugin(camera::CameraPlugin{});               // 7
    app.add_plugin(view::ViewPlugin{});                   // 8
    app.add_plugin(rope_view::RopeViewPlugin{});          // 9
    app.add_plugin(hud::HudPlugin{});                     // 10
    app.add_plugin(players::PlayersPlugin{});             // 11
    app.add_plugin(mountain_view::MountainViewPlugin{});  // 12
}

// An option that was not given leaves neither a resource nor a system behind. The resources are
// copies, since the configuration is const and stays with the caller.
void add_developer_options(engine::App& app, const LaunchConfig& config) {
    using engine::Stage;
    using engine::system;
    if (config.frame_times)
        app.add_systems(Stage::Last, system(log_frame_times, "log_frame_times"));
    if (config.walk)
        app.add_systems(Stage::Update,
                        system(force_walk, "force_walk").after<ControlsSet>().before<SessionSet>());
    if (config.replay) {
        app.insert_resource(ReplayInputs{config.replay});
        // Runs ahead of SessionSet so that the replay is in place before the session's systems run
        // in that frame.
        app.add_systems(Stage::Update, system(feed_replay, "feed_replay").before<SessionSet>());
    }
    if (config.start_at) {
        app.insert_resource(*config.start_at);
        app.add_systems(Stage::Update,
                        system(apply_start_at, "apply_start_at").before<SessionSet>());
    }
    if (config.script) {
        app.insert_resource(*config.script);
        // The "cam=" action only writes to a FixedCam that already exists, so one is put in place
        // here; without it the action would do nothing.
        app.insert_resource(camera::FixedCam{});
        app.add_systems(Stage::Update,
                        system(run_script, "run_script").after<ControlsSet>().before<SessionSet>());
    }
    if (config.shot) {
        // The delay is used only here, so --shot-after without --shot has no effect.
        app.insert_resource(ShotRequest{*config.shot, config.shot_after});
        app.add_systems(Stage::Update, system(take_screenshot, "take_screenshot"));
    }
}

// LaunchOptions goes in before the client plugins, so it is already there while they are being
// added. The developer options come last because their systems are ordered against ControlsSet and
// SessionSet and their FixedCam is meant to follow the camera plugin.
void build_client_app(engine::App& app, const LaunchConfig& config, AppShell shell) {
    add_engine_plugins(app, shell);
    app.insert_resource(config.launch);
    register_client_plugins(app);
    add_developer_options(app, config);
}

int run_cragwend(std::span<const std::string> args, const EnvLookup& env) {
    ParsedCommandLine parsed = parse_command_line(args, env);
    if (parsed.error) {
        // No application has been built at this point, so logging is started by hand; otherwise
        // the error would be reported before logging runs.
        engine::init_logging(engine::LogSettings{});
        engine::log::error(kLaunchTarget, "{}", *parsed.error);
        return 2;
    }
    // Has to precede build_client_app, which expects the flag to be settled.
    if (parsed.config.playground) USE_PLAYGROUND = true;
    engine::App app;
    build_client_app(app, parsed.config, AppShell::Window);
    // The warnings were collected during parsing and are logged only now, after the engine's
    // plugins have been added.
    for (const std::string& warning : parsed.warnings)
        engine::log::warn(kLaunchTarget, "{}", warning);
    app.add_systems(engine::Stage::First, engine::system(announce_running, "announce_running"));
    // A --shot capture that could not be written asks for a failure exit, so it ends in 1 as well.
    return app.run().is_success() ? 0 : 1;
}

}  // namespace veltrock::session
