// The command line and the environment read into one run's configuration, with the readers of
// the developer options' values (the replay text, --at, --hold, the script), all at start before
// anything opens. Pure functions; the replay file is the only thing read.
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

namespace veltrock::session {

// The whole configuration of one run.
struct LaunchConfig {
    LaunchOptions launch;
    bool playground = false;   // --playground: every session on the playground level
    bool walk = false;         // --walk
    bool frame_times = false;  // GXR_FPS present, empty or not
    std::optional<std::string> replay_path;
    std::optional<ReplayMap> replay;    // read and parsed at start when --replay has a value
    std::optional<StartAt> start_at;    // --at with exactly three numbers, item from --hold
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

// ---- The developer options' values ----

// The tokens of one replay line (no line end) that read as signed 64-bit decimals, in order.
std::vector<std::int64_t> parse_replay_line(std::string_view line);
// Every line of a replay text with exactly eight numbers, cut to the fields' widths; a later
// line for the same tick replaces the earlier one.
ReplayMap parse_replay(std::string_view text);
// A finite f32 in the usual decimal notation, the whole text (a leading "+" allowed).
std::optional<float> parse_finite_f32(std::string_view text);
// The numbers of an --at value: pieces at ",", trimmed, read as finite f32; others skipped.
std::vector<float> parse_at_vector(std::string_view value);
// The item index of a --hold value: "pole" 0, "rope" 1, anything else none.
std::optional<std::uint64_t> hold_item(std::string_view value);

// One ";"-separated piece of a script that is not blank: `time` and `action` are the trimmed
// texts around its first ":"; `colon` is false when it has none (then `time` is the whole piece).
struct ScriptPiece {
    std::string_view time;
    std::string_view action;
    bool colon = false;
};

// The non-blank steps of a script in written order.
std::vector<ScriptPiece> split_script_steps(std::string_view script);
// The numbers of a "cam=" value: pieces at ",", not trimmed, those that do not read skipped.
std::vector<float> split_parse_f32(std::string_view value);
// A script number: optional sign, digits, fraction, exponent; "inf" and "nan" read too.
std::optional<float> parse_script_number(std::string_view text);
// A trimmed action text as its tagged value; `warning` says why it does nothing or falls back
// (left empty for the empty action and for every action that reads).
ScriptAction parse_script_action(std::string_view action, std::string& warning);
// The steps of a script, with one warning (naming --script and the step) per step that is
// dropped or whose action does not read.
ScriptSteps parse_script(std::string_view script, std::vector<std::string>& warnings);

}  // namespace veltrock::session
