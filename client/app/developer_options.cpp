#include "client/app/developer_options.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include "client/session/controls.h"
#include "client/session/session.h"
#include "engine/log.h"
#include "engine/system.h"
#include "net/utf8.h"
#include "sim/items.h"

namespace veltrock::session {
namespace {

constexpr std::string_view kDevTarget = "veltrock";

// The code point starting at text[i] and its length; a stray byte counts as itself.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) len = 1;
    if (len == 1) return {b, 1};
    char32_t c = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return {c, len};
}

// A signed 64-bit decimal: optional sign, then digits only, no overflow.
std::optional<std::int64_t> parse_i64(std::string_view token) {
    std::size_t i = 0;
    const bool negative = !token.empty() && token[0] == '-';
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) i = 1;
    if (i == token.size()) return std::nullopt;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    for (; i < token.size(); ++i) {
        const unsigned digit = static_cast<unsigned char>(token[i]) - '0';
        if (digit > 9) return std::nullopt;
        if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
            __builtin_add_overflow(magnitude, digit, &magnitude))
            return std::nullopt;
    }
    if (magnitude > limit) return std::nullopt;
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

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

// Lets go of the climber's current item through the simulation's own drop.
void drop_current_item(sim::Sim& sim, sim::Avatar& avatar) {
    if (!avatar.held_item) return;
    const sim::TickInput none;
    sim::Avatar::UpdateContext ctx{none,
                                   sim.integration.dt,
                                   sim.items,
                                   sim.ropes,
                                   sim.next_rope_id,
                                   sim.physics.rotation(avatar.body),
                                   sim.physics.linvel(avatar.body),
                                   sim.physics.angvel(avatar.body)};
    avatar.drop_held_item(sim, ctx);
}

void hand_item(sim::Sim& sim, sim::Avatar& avatar, std::uint64_t index) {
    if (index >= sim.items.size()) {
        engine::log::warn(kDevTarget, "--hold: the world has no item {}", index);
        return;
    }
    sim::Item& item = sim.items[index];
    if (item.held || item.rope || !item.body) {
        engine::log::warn(kDevTarget, "--hold: item {} is not lying in the world", index);
        return;
    }
    drop_current_item(sim, avatar);
    item.pick_up(sim, avatar.id);
    avatar.held_item = index;
    avatar.pole_lowering = 0.0f;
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
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        numbers.clear();
        for_each_number(line, [&](std::int64_t n) {
            if (numbers.size() < 9) numbers.push_back(n);
        });
        // Replays are written in tick order: the end is the usual place.
        if (auto entry = replay_entry(numbers))
            map.insert_or_assign(map.end(), static_cast<std::uint64_t>(numbers[0]), *entry);
    }
    return map;
}

std::optional<float> parse_script_number(std::string_view text) {
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text[0] == '-') return std::nullopt;
    }
    float value = 0.0f;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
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

void feed_replay(engine::SystemContext& ctx) {
    auto* replay = ctx.get_resource_mut<ReplayInputs>();
    auto* session = ctx.get_resource_mut<Session>();
    if (!replay || !replay->inputs || !session || session->backdrop) return;
    session->replay = std::move(*replay->inputs);
    replay->inputs.reset();
}

void apply_start_at(engine::SystemContext& ctx) {
    const auto* start = ctx.get_resource<StartAt>();
    auto* session = ctx.get_resource_mut<Session>();
    if (!start || !session) return;
    if (session->net) {
        engine::log::warn(kDevTarget,
                          "--at: a networked game starts every climber in its own place; ignored");
        ctx.commands().remove_resource<StartAt>();
        return;
    }
    const auto found = session->sim.avatars.find(session->local_player);
    if (found == session->sim.avatars.end()) return;  // wait for the local climber
    sim::Sim& sim = session->sim;
    sim::Avatar& avatar = found->second;
    sim.physics.set_translation(avatar.body, start->position, sim::Activation::Wake);
    if (start->item) hand_item(sim, avatar, *start->item);
    ctx.commands().remove_resource<StartAt>();
}

void force_walk(engine::SystemContext& ctx) {
    auto* controls = ctx.get_resource_mut<LocalControls>();
    if (!controls) return;
    controls->scripted = true;
    controls->forward = 1;
}

}  // namespace veltrock::session
