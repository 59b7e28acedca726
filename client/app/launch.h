// The program's start: the configuration read from the command line (command_line.h), the
// application built on the engine with the client's plugins in their fixed order, the developer
// options it asks for, and the run to the exit status. client/app/main.cpp calls run_cragwend
// alone.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/command_line.h"

namespace veltrock::engine {
class App;
}

namespace veltrock::session {

enum class AppShell { Window, Windowless };

// The engine (a real window, or the input resources alone), the renderer, the UI and the sky
// blue clear colour.
void add_engine_plugins(engine::App& app, AppShell shell);
// The twelve client plugins, in their fixed order (those that exist so far).
void register_client_plugins(engine::App& app);
// The resources and systems of the developer options the configuration asks for.
void add_developer_options(engine::App& app, const LaunchConfig& config);

inline constexpr std::string_view kWindowTitle = "Cragwend";
inline constexpr std::uint32_t kWindowWidth = 1600;
inline constexpr std::uint32_t kWindowHeight = 900;

// Everything the entry point builds before the run: the engine plugins, LaunchOptions, the
// client plugins and the developer options. USE_PLAYGROUND must already be set.
void build_client_app(engine::App& app, const LaunchConfig& config, AppShell shell);

// The program: 0 when the window closes or the player quits, 2 for a command-line error before
// the window, 1 for a failure during the run.
int run_cragwend(std::span<const std::string> args, const EnvLookup& env);

}  // namespace veltrock::session
