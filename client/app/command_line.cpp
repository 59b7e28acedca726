// Reading the command line and the environment into one run's configuration.
#include "client/app/command_line.h"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/result.h"
#include "net/utf8.h"

namespace veltrock::session {
namespace {

// option_value returns a view into the arguments; the configuration keeps its own copy and so does
// not depend on their lifetime.
std::optional<std::string> own(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    return std::string(*v);
}

// The whole file; the system's error text when it cannot be opened or read.
engine::Result<std::string> read_whole_file(const std::string& path) {
    // The deleter closes the file on every return below, and is not called when fopen gave null.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (!file) return engine::failure(std::strerror(errno));
    std::string text;
    char buffer[65536];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        text.append(buffer, n);
        // A short read means the end or an error. A file of exactly 65536 bytes fills the buffer
        // once and ends on a second read of 0.
        if (n < sizeof buffer) break;
    }
    // Tells a failed read from the plain end of the file, which both leave the loop the same way.
    if (std::ferror(file.get())) return engine::failure(std::strerror(errno));
    return text;
}

// A file that cannot be read or is not UTF-8 sets out.error and leaves the replay unset; a
// readable one without inputs only earns a warning.
void read_replay(const std::string& path, ParsedCommandLine& out) {
    const engine::Result<std::string> read = read_whole_file(path);
    if (!read) {
        out.error = "--replay " + path + ": " + read.error();
        return;
    }
    const std::string& text = read.value();
    if (!net::is_valid_utf8(text)) {
        out.error = "--replay " + path + ": " + std::strerror(EILSEQ);
        return;
    }
    out.config.replay = parse_replay(text);
    // Lines end at a line feed; the last one needs none.
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                              (!text.empty() && text.back() != '\n' ? 1 : 0);
    // An empty file has 0 lines and passes silently. "a\nb" counts one line feed plus the unended
    // last line, so 2.
    if (out.config.replay->empty() && lines > 0)
        out.warnings.push_back(
            fmt::format("--replay {}: {} {}, not one of them an input; every "
                        "local input is zero",
                        path, lines, lines == 1 ? "line" : "lines"));
}

std::string missing_value(std::string_view option) {
    return std::string(option) + ": no value given";
}

// Without the option the default count stays and nothing is said; a missing or unreadable value
// also keeps it, but with a warning.
void read_player_count(std::span<const std::string> args, ParsedCommandLine& out) {
    if (!has_flag(args, "--mp-players")) return;
    const auto value = option_value(args, "--mp-players");
    const auto count = value ? parse_player_count(*value) : std::nullopt;
    if (count) {
        out.config.launch.mp_players = *count;
        return;
    }
    out.warnings.push_back(value ? "--mp-players " + std::string(*value) + ": not a count; using 2"
                                 : missing_value("--mp-players"));
}

// start_at is set only when --at gives exactly three numbers. --hold is looked at only after that;
// with no start, warn_inert reports it instead.
void read_start_at(std::span<const std::string> args, ParsedCommandLine& out) {
    const bool present = has_flag(args, "--at");
    const auto value = option_value(args, "--at");
    if (present && !value) out.warnings.push_back(missing_value("--at"));
    if (!value) return;
    const std::vector<float> numbers = parse_at_vector(*value);
    if (numbers.size() != 3) {
        out.warnings.push_back("--at " + std::string(*value) +
                               ": not three numbers; the climber starts where it would");
        return;
    }
    StartAt start;
    start.position = sim::Vec3{numbers[0], numbers[1], numbers[2]};
    if (const auto hold = option_value(args, "--hold")) {
        start.item = hold_item(*hold);
        // An unknown item costs only the item: the start position is still used.
        if (!start.item)
            out.warnings.push_back("--hold " + std::string(*hold) +
                                   ": neither pole nor rope; no item");
    } else if (has_flag(args, "--hold")) {
        // Reached only when --hold is the last word, since option_value found nothing after it.
        out.warnings.push_back(missing_value("--hold"));
    }
    out.config.start_at = start;
}

void read_shot(std::span<const std::string> args, ParsedCommandLine& out) {
    out.config.shot = own(option_value(args, "--shot"));
    const auto after = option_value(args, "--shot-after");
    if (!after) return;
    const auto seconds = parse_finite_f32(*after);
    // 0 is accepted; a negative or unparsable value leaves the default in place.
    if (seconds && *seconds >= 0.0f)
        out.config.shot_after = *seconds;
    else
        out.warnings.push_back("--shot-after " + std::string(*after) +
                               ": not a number of seconds from 0 up; using 3");
}

void read_script(std::span<const std::string> args, ParsedCommandLine& out) {
    if (const auto script = option_value(args, "--script"))
        out.config.script = parse_script(*script, out.warnings);
}

// Options with a value that were given last, so without one.
void warn_valueless(std::span<const std::string> args, ParsedCommandLine& out) {
    // --mp-players, --at and --hold are not listed because their own readers report a missing
    // value, and a second warning would repeat it.
    for (std::string_view word :
         {"--mp-host", "--mp-join", "--name", "--replay", "--script", "--shot", "--shot-after"})
        if (has_flag(args, word) && !option_value(args, word))
            out.warnings.push_back(missing_value(word));
}

// The character after the name must be a space or a colon, so a warning about "--shot-after 5x"
// does not count as one about "--shot".
bool warned_about(const ParsedCommandLine& out, std::string_view option) {
    return std::any_of(out.warnings.begin(), out.warnings.end(), [&](const std::string& w) {
        return w.size() > option.size() && w.compare(0, option.size(), option) == 0 &&
               (w[option.size()] == ' ' || w[option.size()] == ':');
    });
}

// An option whose value is there but that cannot act beside the others: one warning naming what
// it waits for (none when the option was warned about already).
struct InertOption {
    std::string_view option;
    bool inert;
    std::string_view why;
};

// Judges by the finished configuration, not by the words given, so it has to run after all the
// readers. For example, --hold beside a malformed --at is inert too, because start_at was never
// set.
void warn_inert(std::span<const std::string> args, ParsedCommandLine& out) {
    const LaunchConfig& c = out.config;
    const InertOption cases[] = {
        {"--hold", !c.start_at, "only with --at x,y,z; no item"},
        {"--shot-after", !c.shot, "only with --shot; no capture"},
        {"--mp-players", !c.launch.mp_host, "only with --mp-host; ignored"},
        {"--mp-host", c.launch.solo, "--solo starts a solo game instead; not hosting"},
        {"--mp-join", c.launch.solo || c.launch.mp_host.has_value(),
         c.launch.solo ? "--solo starts a solo game instead; not joining"
                       : "--mp-host hosts instead; not joining"},
    };
    for (const InertOption& o : cases) {
        const auto value = option_value(args, o.option);
        // "--shot-after abc" without --shot has already been reported as not a number, so it gets
        // no second warning here.
        if (!o.inert || !value || warned_about(out, o.option)) continue;
        out.warnings.push_back(fmt::format("{} {}: {}", o.option, *value, o.why));
    }
}

}  // namespace

// Compares whole words and returns the first match, so a repeated option counts by its first
// occurrence and "--name=x" is not found as "--name".
std::optional<std::size_t> find_option(std::span<const std::string> args, std::string_view word) {
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i] == word) return i;
    return std::nullopt;
}

bool has_flag(std::span<const std::string> args, std::string_view word) {
    return find_option(args, word).has_value();
}

// Gives the word after the option, or nothing when the option is absent or last. The view points
// into args and must not outlive them.
std::optional<std::string_view> option_value(std::span<const std::string> args,
                                             std::string_view word) {
    const auto i = find_option(args, word);
    if (!i || *i + 1 >= args.size()) return std::nullopt;
    return std::string_view(args[*i + 1]);
}

// Takes digits with at most one leading plus: "+8" gives 8, while "", "+", "++8", "-1" and "8 "
// give nothing.
std::optional<std::uint64_t> parse_player_count(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still be too many: a number beyond 64 bits is refused here, not wrapped.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Problems do not stop the parsing: warnings pile up in the order of the calls, and out.error is
// set only by a failed replay. The caller has to look at both.
ParsedCommandLine parse_command_line(std::span<const std::string> args, const EnvLookup& env) {
    ParsedCommandLine out;
    LaunchConfig& config = out.config;
    config.playground = has_flag(args, "--playground");
    config.launch.solo = has_flag(args, "--solo");
    config.launch.mp_host = own(option_value(args, "--mp-host"));
    config.launch.mp_join = own(option_value(args, "--mp-join"));
    if (const auto name = option_value(args, "--name"))
        config.launch.name = net::utf8_lossy(
            std::span(reinterpret_cast<const std::uint8_t*>(name->data()), name->size()));
    read_player_count(args, out);
    read_shot(args, out);
    read_script(args, out);
    warn_valueless(args, out);
    // An empty lookup function is allowed and counts as unset. Only the variable's presence
    // matters, not its value.
    config.frame_times = env && env("GXR_FPS").has_value();
    config.walk = has_flag(args, "--walk");
    config.replay_path = own(option_value(args, "--replay"));
    if (config.replay_path) read_replay(*config.replay_path, out);
    read_start_at(args, out);
    // Last, because it needs the shot, start and launch settings complete and the earlier warnings
    // in place to avoid repeating them.
    warn_inert(args, out);
    return out;
}

}  // namespace veltrock::session
