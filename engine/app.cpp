/*
 * Drives the world through its stages and decides when the application ends. Systems ask for an
 * end by sending an AppExit event; after start-up and after each frame the new events are folded
 * into one stored exit. Once that is set, update() returns it without running a stage, which ends
 * the default loop in run().
 */
#include "engine/app.h"

#include "engine/log.h"

namespace veltrock::engine {

void request_exit(World& world, AppExit exit) {
    world.resource_mut<Events<AppExit>>().send(exit);
}

App::App() {
    add_event<AppExit>();
}

App::~App() = default;

void App::warn_duplicate_plugin(std::string_view name) {
    log::warn(kEngineTarget, "plugin {} was already added; ignored", name);
}

void App::run_stage(Stage stage) {
    schedule(stage).run(world_, queue_);
}

void App::collect_exit() {
    if (exit_) return;
    const auto& events = world_.resource<Events<AppExit>>();
    for (const AppExit& e : events.read(exit_cursor_)) {
        if (!exit_) exit_ = e;
        // A failure replaces a stored success, but nothing replaces a failure: codes 0, 3, 5 in
        // one read leave 3.
        if (exit_->is_success() && !e.is_success()) exit_ = e;
    }
}

void App::startup() {
    if (started_) return;
    started_ = true;
    run_stage(Stage::PreStartup);
    run_stage(Stage::Startup);
    collect_exit();
}

std::optional<AppExit> App::update() {
    if (exit_) return exit_;
    startup();
    // An exit requested during start-up ends the application before its first frame.
    if (exit_) return exit_;
    for (Stage stage :
         {Stage::First, Stage::PreUpdate, Stage::Update, Stage::PostUpdate, Stage::Last})
        run_stage(stage);
    collect_exit();
    return exit_;
}

App& App::set_runner(std::function<AppExit(App&)> runner) {
    runner_ = std::move(runner);
    return *this;
}

AppExit App::run() {
    if (runner_) return runner_(*this);
    while (true)
        if (auto exit = update()) return *exit;
}

}  // namespace veltrock::engine
