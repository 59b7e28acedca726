// The --script option: the script text read into steps at start, and the system that carries
// them out on game time.
#include <chrono>
#include <cmath>
#include <string>
#include "client/figures/camera.h"
#include "client/menus/players_state.h"
#include "client/session/clock.h"
#include "client/session/controls.h"
#include "client/app/developer_options.h"
#include "client/session/session.h"
#include "engine/system.h"
#include "net/utf8.h"
#include "sim/input.h"

namespace veltrock::session {
namespace {

namespace Buttons = sim::Buttons;

// Longest "hang=" that still fits a nanosecond duration.
constexpr double kMaxHangSeconds = 9.0e9;
constexpr float kDefaultHangSeconds = 1.0f;

std::string_view trimmed(std::string_view text) {
    return net::is_valid_utf8(text) ? net::trim_unicode_space(text) : text;
}

struct KeyAction {
    std::string_view text;
    ScriptAction act;
};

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

bool starts_with(std::string_view text, std::string_view prefix, std::string_view& rest) {
    if (text.substr(0, prefix.size()) != prefix) return false;
    rest = text.substr(prefix.size());
    return true;
}

// "+"? digits, at most 255.
std::optional<std::uint8_t> parse_player_id(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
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

ScriptAction hang_action(std::string_view value, std::string& warning) {
    const auto number = parse_script_number(value);
    if (!number) {
        warning = "not a number; the frame waits 1 s";
        return ScriptHang{std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<float>(kDefaultHangSeconds))};
    }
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

std::string step_text(const ScriptPiece& piece) {
    if (!piece.colon) return std::string(piece.time);
    return std::string(piece.time) + ":" + std::string(piece.action);
}

// --- carrying steps out ---

void press(engine::SystemContext& ctx, const ScriptPress& p) {
    if (auto* controls = ctx.get_resource_mut<LocalControls>()) {
        controls->pressed |= p.pressed;
        controls->script_held |= p.held;
    }
}

void set_orbit(engine::SystemContext& ctx, const ScriptOrbit& o) {
    auto* orbit = ctx.get_resource_mut<camera::OrbitCam>();
    if (!orbit) return;
    if (o.field == OrbitField::Yaw) orbit->yaw = o.value;
    if (o.field == OrbitField::Pitch) orbit->pitch = o.value;
    if (o.field == OrbitField::Distance) orbit->distance = o.value;
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void carry_out(engine::SystemContext& ctx, const ScriptAction& act) {
    auto* controls = ctx.get_resource_mut<LocalControls>();
    std::visit(
        Overloaded{
            [](std::monostate) {},
            [&](const ScriptPress& p) { press(ctx, p); },
            [&](const ScriptRelease& r) {
                if (controls) controls->script_held &= static_cast<std::uint16_t>(~r.held);
            },
            [&](const ScriptWalk& w) {
                if (controls) controls->forced_forward = w.forward;
            },
            [&](ScriptGrapple) {
                if (controls) controls->hook_mode = 1;
            },
            [&](ScriptToggleList) {
                if (auto* list = ctx.get_resource_mut<players::ListOpen>()) list->value = !list->value;
            },
            [&](const ScriptFixedCam& c) {
                if (auto* fixed = ctx.get_resource_mut<camera::FixedCam>())
                    *fixed = camera::FixedCam{true, c.eye, c.target};
            },
            [&](const ScriptOrbit& o) { set_orbit(ctx, o); },
            [](const ScriptHang& h) { clock::sleep_for(std::chrono::duration_cast<Duration>(h.duration)); },
            [&](const ScriptRemove& r) {
                if (auto* session = ctx.get_resource_mut<Session>()) session->remove_player(r.player);
            },
        },
        act);
}

float script_clock(const Session* session) {
    if (!session || session->backdrop) return 0.0f;
    return static_cast<float>(session->sim.tick) / 60.0f;
}

}  // namespace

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
        if (!std::isfinite(*time))
            warnings.push_back(named + "the time is not finite; neither it nor any later step runs");
        ScriptStep step{*time, std::string(piece.action), parse_script_action(piece.action, warning)};
        if (!warning.empty()) warnings.push_back(named + warning);
        out.steps.push_back(std::move(step));
    }
    return out;
}

void run_script(engine::SystemContext& ctx) {
    auto* script = ctx.get_resource_mut<ScriptSteps>();
    if (!script) return;
    if (auto* controls = ctx.get_resource_mut<LocalControls>()) controls->scripted = true;
    const float now = script_clock(ctx.get_resource<Session>());
    // A time that is not a number compares false and, like infinity, is never due.
    while (script->next < script->steps.size() && now >= script->steps[script->next].time) {
        const std::size_t due = script->next++;
        carry_out(ctx, script->steps[due].act);
    }
}

}  // namespace veltrock::session
