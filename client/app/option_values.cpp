// The readers of the developer options' values: replay text, --at, --hold and the script.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <string>

#include "client/app/command_line.h"
#include "net/utf8.h"
#include "sim/input.h"

namespace veltrock::session {
namespace {

namespace Buttons = sim::Buttons;

// The code point starting at text[i] and its length; a stray byte counts as itself.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
    // The lead byte's high bits give the length. For C2 A0 it is 2: the mask 0x7F >> 2 keeps 0x02
    // of the first byte, and adding the low six bits of the second gives U+00A0.
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80           ? 1
                      : (b >> 5) == 0x6  ? 2
                      : (b >> 4) == 0xE  ? 3
                      : (b >> 3) == 0x1E ? 4
                                         : 1;
    // A sequence cut off by the end of the text is taken as a single byte, which keeps the reads
    // below inside the text.
    if (i + len > text.size()) len = 1;
    if (len == 1) return {b, 1};
    char32_t c = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return {c, len};
}

// A signed 64-bit decimal: optional sign, then digits only, no overflow.
std::optional<std::int64_t> parse_i64(std::string_view token) {
    std::size_t i = 0;
    const bool negative = !token.empty() && token[0] == '-';
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) i = 1;
    if (i == token.size()) return std::nullopt;
    // The negative side reaches one further: "-9223372036854775808" reads, while the same digits
    // without the sign do not.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    for (; i < token.size(); ++i) {
        // A character below '0' wraps round to a large unsigned value, so the one comparison
        // refuses characters on both sides of the digits.
        const unsigned digit = static_cast<unsigned char>(token[i]) - '0';
        if (digit > 9) return std::nullopt;
        // Guards the 64-bit accumulator itself; the tighter signed limit is checked once all
        // digits are in.
        if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
            __builtin_add_overflow(magnitude, digit, &magnitude))
            return std::nullopt;
    }
    if (magnitude > limit) return std::nullopt;
    // Negated while still unsigned, because 2^63 has no positive signed counterpart to negate.
    return negative ? static_cast<std::int64_t>(0 - magnitude)
                    : static_cast<std::int64_t>(magnitude);
}

// Sets `len` whatever the answer, and to at least 1, so a caller can step over the character
// either way and its loop moves on.
bool is_space_at(std::string_view text, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
        len = 1;
        return b == ' ' || (b >= '\t' && b <= '\r');
    }
    const auto [c, n] = decode_at(text, i);
    len = n;
    return net::is_unicode_space(c);
}

// Calls f with each token of the line that reads as a signed 64-bit decimal.
template <class F>
void for_each_number(std::string_view line, F&& f) {
    // Each round takes one run of non-space characters, then the spaces after it. A token that is
    // not a number is passed over without ending the line, so "5 x 7" yields 5 and 7.
    std::size_t i = 0;
    std::size_t len = 0;
    while (i < line.size()) {
        const std::size_t start = i;
        while (i < line.size() && !is_space_at(line, i, len)) i += len;
        if (i > start)
            if (auto n = parse_i64(line.substr(start, i - start))) f(*n);
        while (i < line.size() && is_space_at(line, i, len)) i += len;
    }
}

// Takes the fields from numbers 1 to 7; number 0 is the tick, which parse_replay uses as the key.
// Values too wide for a field keep their low bits and are not refused: 300 in move_x becomes 44,
// and 200 becomes -56.
std::optional<sim::TickInput> replay_entry(const std::vector<std::int64_t>& n) {
    if (n.size() != 8) return std::nullopt;
    auto low = [&](std::size_t i) { return static_cast<std::uint64_t>(n[i]); };
    sim::TickInput in;
    in.move_x = static_cast<std::int8_t>(static_cast<std::uint8_t>(low(1)));
    in.move_z = static_cast<std::int8_t>(static_cast<std::uint8_t>(low(2)));
    in.forward = static_cast<std::int8_t>(static_cast<std::uint8_t>(low(3)));
    in.right = static_cast<std::int8_t>(static_cast<std::uint8_t>(low(4)));
    in.yaw = static_cast<std::uint16_t>(low(5));
    in.pitch = static_cast<std::int16_t>(static_cast<std::uint16_t>(low(6)));
    in.buttons = static_cast<std::uint16_t>(low(7));
    return in;
}

// Longest "hang=" that still fits a nanosecond duration.
constexpr double kMaxHangSeconds = 9.0e9;
constexpr float kDefaultHangSeconds = 1.0f;

// Text that is not valid UTF-8 comes back untouched, with its outer spaces, so a number or action
// in it may then fail to read.
std::string_view trimmed(std::string_view text) {
    return net::is_valid_utf8(text) ? net::trim_unicode_space(text) : text;
}

struct KeyAction {
    std::string_view text;
    ScriptAction act;
};

// Matched whole and case-sensitively. A "+" entry sets held bits that last until its "-" entry
// clears them; "L+" also sets the pressed bit, as a real press has both a start and a hold.
const KeyAction kKeyActions[] = {
    {"C", ScriptPress{Buttons::STAND_UP, 0}},
    {"E", ScriptPress{Buttons::USE, 0}},
    {"H", ScriptPress{Buttons::BUDDY, 0}},
    {"Q", ScriptPress{Buttons::DROP, 0}},
    {"R", ScriptPress{Buttons::RESTART, 0}},
    {"Space", ScriptPress{Buttons::JUMP, 0}},
    {"L+", ScriptPress{Buttons::PRIMARY_PRESSED, Buttons::PRIMARY}},
    {"L-", ScriptRelease{Buttons::PRIMARY}},
    {"R2+", ScriptPress{0, Buttons::SECONDARY}},
    {"R2-", ScriptRelease{Buttons::SECONDARY}},
    {"F+", ScriptPress{0, Buttons::THROW}},
    {"F-", ScriptRelease{Buttons::THROW}},
    {"Shift+", ScriptPress{0, Buttons::RUN}},
    {"Shift-", ScriptRelease{Buttons::RUN}},
    {"W+", ScriptWalk{1}},
    {"W-", ScriptWalk{0}},
    {"grapple", ScriptGrapple{}},
    {"Tab", ScriptToggleList{}},
};

// `rest` is written only on a match, so a failed test leaves the caller's value alone.
bool starts_with(std::string_view text, std::string_view prefix, std::string_view& rest) {
    if (text.substr(0, prefix.size()) != prefix) return false;
    rest = text.substr(prefix.size());
    return true;
}

// "+"? digits, at most 255.
std::optional<std::uint8_t> parse_player_id(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    // Three digits at most keep the sum within 999, so it cannot overflow. The limit counts
    // leading zeros: "007" reads as 7, "0007" does not read.
    if (text.empty() || text.size() > 3) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

ScriptAction camera_action(std::string_view value, std::string& warning) {
    const std::vector<float> n = split_parse_f32(value);
    // Counts the numbers that read, not the pieces: "1,2,x,3,4,5,6" passes with six, while "1,
    // 2,3,4,5,6" has only five because the space spoils the second piece.
    if (n.size() != 6) {
        warning = "not six numbers; the fixed camera stays as it is";
        return std::monostate{};
    }
    return ScriptFixedCam{{n[0], n[1], n[2]}, {n[3], n[4], n[5]}};
}

ScriptAction orbit_action(OrbitField field, std::string_view value, std::string& warning) {
    if (const auto number = parse_script_number(value)) return ScriptOrbit{field, *number};
    warning = "not a number; the value stays as it is";
    return std::monostate{};
}

// Two kinds of bad value end differently: text that is no number still waits the default second,
// whereas a negative, infinite, NaN or too long value does nothing.
ScriptAction hang_action(std::string_view value, std::string& warning) {
    const auto number = parse_script_number(value);
    if (!number) {
        warning = "not a number; the frame waits 1 s";
        return ScriptHang{std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<float>(kDefaultHangSeconds))};
    }
    // The upper bound has to come before the cast: a signed 64-bit count of nanoseconds ends near
    // 9.22e9 seconds, and a larger value would overflow it.
    if (!std::isfinite(*number) || *number < 0.0f || double{*number} > kMaxHangSeconds) {
        warning = "not a duration; ignored";
        return std::monostate{};
    }
    return ScriptHang{std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(*number))};
}

ScriptAction remove_action(std::string_view value, std::string& warning) {
    if (const auto player = parse_player_id(value)) return ScriptRemove{*player};
    warning = "not a player id; nobody is removed";
    return std::monostate{};
}

// Tried after the key table. The value is passed on untrimmed, so "yaw= 1" does not read as a
// number.
ScriptAction valued_action(std::string_view action, std::string& warning) {
    std::string_view value;
    if (starts_with(action, "cam=", value)) return camera_action(value, warning);
    if (starts_with(action, "yaw=", value)) return orbit_action(OrbitField::Yaw, value, warning);
    if (starts_with(action, "pitch=", value))
        return orbit_action(OrbitField::Pitch, value, warning);
    if (starts_with(action, "dist=", value))
        return orbit_action(OrbitField::Distance, value, warning);
    if (starts_with(action, "hang=", value)) return hang_action(value, warning);
    if (starts_with(action, "remove=", value)) return remove_action(value, warning);
    if (!action.empty()) warning = "no such action; it does nothing";
    return std::monostate{};
}

// Puts the trimmed halves together again, so a step written " 2 : W+ " is named "2:W+" in its
// warning.
std::string step_text(const ScriptPiece& piece) {
    if (!piece.colon) return std::string(piece.time);
    return std::string(piece.time) + ":" + std::string(piece.action);
}

}  // namespace

std::vector<std::int64_t> parse_replay_line(std::string_view line) {
    std::vector<std::int64_t> numbers;
    for_each_number(line, [&](std::int64_t n) { numbers.push_back(n); });
    return numbers;
}

ReplayMap parse_replay(std::string_view text) {
    ReplayMap map;
    std::vector<std::int64_t> numbers;
    // Takes one line off the front in each round; a last line without a line end is read like the
    // others.
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        numbers.clear();
        for_each_number(line, [&](std::int64_t n) {
            // Nine numbers are enough to show that a line has too many, so the rest of a long line
            // is not stored.
            if (numbers.size() < 9) numbers.push_back(n);
        });
        // Replays are written in tick order: the end is the usual place.
        if (auto entry = replay_entry(numbers))
            map.insert_or_assign(map.end(), static_cast<std::uint64_t>(numbers[0]), *entry);
    }
    return map;
}

std::optional<float> parse_script_number(std::string_view text) {
    // from_chars accepts a leading "-" but not a "+", so the plus is removed here. The second
    // check stops "+-5" from then reading as -5.
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text[0] == '-') return std::nullopt;
    }
    float value = 0.0f;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up the whole text and fit a float: "1.5s" and "1e50" both give none.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<float> parse_finite_f32(std::string_view text) {
    const auto value = parse_script_number(text);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

std::vector<float> parse_at_vector(std::string_view value) {
    std::vector<float> numbers;
    for (;;) {
        const std::size_t comma = value.find(',');
        const std::string_view piece = value.substr(0, comma);
        const std::string_view trimmed =
            net::is_valid_utf8(piece) ? net::trim_unicode_space(piece) : piece;
        // A piece that does not read leaves no gap: "1, x, 2" gives two numbers, 1 and 2.
        if (auto n = parse_finite_f32(trimmed)) numbers.push_back(*n);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return numbers;
}

std::optional<std::uint64_t> hold_item(std::string_view value) {
    // The first two items of every world: the pole, then a rope.
    if (value == "pole") return 0;
    if (value == "rope") return 1;
    return std::nullopt;
}

// The pieces are views into `script`, so its text must outlive them. Only the first colon of a
// step divides it: "2:a:b" has the time "2" and the action "a:b".
std::vector<ScriptPiece> split_script_steps(std::string_view script) {
    std::vector<ScriptPiece> pieces;
    for (;;) {
        const std::size_t semicolon = script.find(';');
        const std::string_view step = script.substr(0, semicolon);
        const std::size_t colon = step.find(':');
        ScriptPiece piece;
        piece.colon = colon != std::string_view::npos;
        piece.time = trimmed(step.substr(0, colon));
        if (piece.colon) piece.action = trimmed(step.substr(colon + 1));
        // A step with a colon is kept even when its time is empty, so that parse_script can warn
        // about it; blank pieces, as between the semicolons of ";;", vanish silently.
        if (piece.colon || !piece.time.empty()) pieces.push_back(piece);
        if (semicolon == std::string_view::npos) break;
        script.remove_prefix(semicolon + 1);
    }
    return pieces;
}

std::vector<float> split_parse_f32(std::string_view value) {
    std::vector<float> numbers;
    for (;;) {
        const std::size_t comma = value.find(',');
        if (auto n = parse_script_number(value.substr(0, comma))) numbers.push_back(*n);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return numbers;
}

ScriptAction parse_script_action(std::string_view action, std::string& warning) {
    warning.clear();
    // The table goes first and an exact match returns with `warning` empty; everything else, the
    // empty action included, goes on to valued_action.
    for (const KeyAction& k : kKeyActions)
        if (action == k.text) return k.act;
    return valued_action(action, warning);
}

ScriptSteps parse_script(std::string_view script, std::vector<std::string>& warnings) {
    ScriptSteps out;
    std::string warning;
    for (const ScriptPiece& piece : split_script_steps(script)) {
        const std::string named = "--script " + step_text(piece) + ": ";
        if (!piece.colon) {
            warnings.push_back(named + "no \":\" after the time; step dropped");
            continue;
        }
        const auto time = parse_script_number(piece.time);
        if (!time) {
            warnings.push_back(named + "the time is not a number; step dropped");
            continue;
        }
        // Only a warning: the step still goes into the list. With "nan" or "inf" as its time it is
        // never due, and run_script does not look past it.
        if (!std::isfinite(*time))
            warnings.push_back(named +
                               "the time is not finite; neither it nor any later step runs");
        ScriptStep step{*time, std::string(piece.action),
                        parse_script_action(piece.action, warning)};
        // A step whose action does not read is kept too. It holds its place in the order and does
        // nothing when due, apart from an unreadable "hang=", which waits its default.
        if (!warning.empty()) warnings.push_back(named + warning);
        out.steps.push_back(std::move(step));
    }
    return out;
}

}  // namespace veltrock::session
