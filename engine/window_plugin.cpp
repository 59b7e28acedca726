/*
 * Connects the native window to the world's resources in two steps per frame. In PreUpdate the
 * input state is reset, then pending platform events are written into the input resources and the
 * Window. In Last the changes that systems made to the Window are applied and the frame is shown.
 * The input half does not need the window half, so code that reads input also runs without a
 * window.
 */
#include "engine/window_plugin.h"

#include <chrono>

#include "engine/log.h"
#include "engine/renderer.h"

namespace veltrock::engine {

// InputPlugin must be built first, since resource_mut aborts on a missing resource. Each call also
// stamps all five resources as changed, so their change ticks do not tell whether input arrived.
InputTargets input_targets(World& world) {
    return {world.resource_mut<ButtonInput<KeyCode>>(),
            world.resource_mut<ButtonInput<MouseButton>>(),
            world.resource_mut<AccumulatedMouseMotion>(), world.resource_mut<Events<KeyEvent>>(),
            world.resource_mut<Events<MouseWheelEvent>>()};
}

namespace {

void begin_input_frame(World& world) {
    input_targets(world).begin_frame();
}

}  // namespace

void InputPlugin::build(App& app) const {
    app.init_resource<ButtonInput<KeyCode>>();
    app.init_resource<ButtonInput<MouseButton>>();
    app.init_resource<AccumulatedMouseMotion>();
    app.init_resource<Clipboard>();
    app.add_event<KeyEvent>();
    app.add_event<MouseWheelEvent>();
    app.add_systems(Stage::PreUpdate, system(begin_input_frame).in_set<InputSystems>());
}

namespace {

void pump_window_events(World& world, bool exit_on_close) {
    PrimaryWindow* primary = world.get_resource_mut<PrimaryWindow>();
    Window* state = world.get_resource_mut<Window>();
    if (!primary || !primary->native || !state) return;
    InputTargets targets = input_targets(world);
    // Only a request that appears during this pump exits: false to true asks once, and while the
    // flag stays true later frames do not ask again.
    bool was_closing = state->close_requested;
    primary->native->pump_events(targets, *state);
    if (exit_on_close && state->close_requested && !was_closing)
        request_exit(world, AppExit::success());
}

void present_window(World& world) {
    PrimaryWindow* primary = world.get_resource_mut<PrimaryWindow>();
    Window* state = world.get_resource_mut<Window>();
    if (!primary || !primary->native || !state) return;
    primary->native->apply(*state);
    // Times the swap alone, including any wait inside it, and adds it to what the frame has
    // already counted.
    const auto start = std::chrono::steady_clock::now();
    primary->native->swap_buffers();
    if (FrameStats* stats = world.get_resource_mut<FrameStats>())
        stats->gl_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void WindowPlugin::build(App& app) const {
    if (!app.has_plugin<InputPlugin>()) app.add_plugin(InputPlugin{});
    app.init_resource<ClearColor>();
    Result<std::unique_ptr<NativeWindow>> opened = NativeWindow::open(primary);
    if (!opened) {
        log::error(kEngineTarget, "the window could not be opened: {}", opened.error());
        request_exit(app.world(), AppExit::failure());
        return;
    }
    std::unique_ptr<NativeWindow> native = std::move(opened).value();
    Window state;
    native->init_state(state);
    app.insert_resource(std::move(state));
    app.insert_resource(PrimaryWindow{std::move(native)});

    // Copied so that the system captures a plain bool and does not depend on this plugin's
    // lifetime.
    const bool exit_on_close = this->exit_on_close;
    // Must follow begin_input_frame, which would otherwise clear what this frame's events have
    // just written.
    app.add_systems(Stage::PreUpdate,
                    system([exit_on_close](World& w) { pump_window_events(w, exit_on_close); },
                           "pump_window_events")
                        .in_set<InputSystems>()
                        .after(begin_input_frame));
    app.add_systems(Stage::Last, system(present_window).in_set<PresentSystems>());
}

}  // namespace veltrock::engine
