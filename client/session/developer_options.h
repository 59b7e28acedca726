// The developer options' data and systems: a replayed input file as the local player's input, a
// start position with an item in hand, and a forced walk forward. The entry point parses their
// values at start (launch.h) and adds each system only when its option is given.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>
#include "sim/input.h"
#include "sim/vec.h"

namespace veltrock::engine {
class App;
class SystemContext;
}  // namespace veltrock::engine

namespace veltrock {

// Where to put the local climber at start and which item of the world to hand it (0 the pole,
// 1 the rope). Removed once applied.
struct StartAt {
    std::optional<std::uint64_t> item;
    sim::Vec3 position;
};

}  // namespace veltrock

namespace veltrock::session {

using ReplayMap = std::map<std::uint64_t, sim::TickInput>;

// The parsed replay until feed_replay moves it into the first real session; empty afterwards.
struct ReplayInputs {
    std::optional<ReplayMap> inputs;
};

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

// Moves ReplayInputs into the first session that is not the backdrop, once.
void feed_replay(engine::SystemContext& ctx);
// Puts the local climber at StartAt (and hands it the item), then removes StartAt.
void apply_start_at(engine::SystemContext& ctx);
// Walks the local climber forward whatever the keys say.
void force_walk(engine::SystemContext& ctx);

}  // namespace veltrock::session
