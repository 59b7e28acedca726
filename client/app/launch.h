// The program's start: the command line and environment read into a configuration, the
// application built on the engine with the client's plugins in their fixed order, the developer
// options it asks for, and the run to the exit status. client/app/main.cpp calls run_cragwend alone.
//
// Every option is looked up in the whole argument list by itself: the first element equal to
// the option word byte for byte; a value is the element after it, whatever it is; none when the
// match is the last element.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "client/app/developer_options.h"
#include "client/session/launch_options.h"

namespace veltrock::engine {
class App;
}

namespace veltrock::session {

enum class AppShell { Window, Windowless };

// The whole configuration of one run.
struct LaunchConfig {
    LaunchOptions launch;
    bool playground = false;    // --playground: every session on the playground level
    bool walk = false;          // --walk
    bool frame_times = false;   // GXR_FPS present, empty or not
    std::optional<std::string> replay_path;
    std::optional<ReplayMap> replay;  // read and parsed at start when --replay has a value
    std::optional<StartAt> start_at;  // --at with exactly three numbers, item from --hold
    std::optional<ScriptSteps> script;  // --script, read into steps at start
    std::optional<std::string> shot;
    float shot_after = 3.0f;  // --shot-after, finite and from 0 up
};

// The configuration, the warnings to log once logging runs, or the one error that stops the
// start ("--replay {path}: {system error}").
struct ParsedCommandLine {
    LaunchConfig config;
    std::vector<std::string> warnings;
    std::optional<std::string> error;
};

// An environment variable's value; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Index of the first element equal to `word`, searching from the program path on.
std::optional<std::size_t> find_option(std::span<const std::string> args, std::string_view word);
bool has_flag(std::span<const std::string> args, std::string_view word);
// The element after the first match; none when absent or last.
std::optional<std::string_view> option_value(std::span<const std::string> args,
                                             std::string_view word);
// "+"? digits, within 64 bits; none otherwise.
std::optional<std::uint64_t> parse_player_count(std::string_view text);

// Reads the whole configuration before anything opens (the replay file included).
ParsedCommandLine parse_command_line(std::span<const std::string> args, const EnvLookup& env);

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
