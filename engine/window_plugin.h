// Plugins of the window shell: input resources (present with or without a window) and the
// primary window with its events, cursor options and frame presentation.
//
// Resources: ButtonInput<KeyCode>, ButtonInput<MouseButton>, AccumulatedMouseMotion,
// Events<KeyEvent>, Events<MouseWheelEvent> and Clipboard always (empty without a window);
// Window, ClearColor and PrimaryWindow only while a window is open.
#pragma once

#include <memory>

#include "engine/app.h"
#include "engine/clipboard.h"
#include "engine/input.h"
#include "engine/window.h"

namespace veltrock::engine {

// PreUpdate: where the frame's input is collected. Systems that read input run after it
// (Update does).
struct InputSystems {};
// Last: presenting the frame, after rendering.
struct PresentSystems {};

// The input resources, with their edges cleared at the start of every frame.
struct InputPlugin {
    void build(App& app) const;
};

// The platform's window behind the Window resource (owns the OpenGL context).
struct PrimaryWindow {
    std::shared_ptr<NativeWindow> native;
};

struct WindowPlugin {
    WindowSettings primary;
    bool exit_on_close = true;  // a close request ends the app with success
    void build(App& app) const;
};

// Gathers the input resources of a world as targets for the platform.
InputTargets input_targets(World& world);

}  // namespace veltrock::engine
