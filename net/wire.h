// The messages peers exchange, and their compact binary encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "net/one_of.h"
#include "p2p/byte_codec.h"
#include "sim/input.h"

namespace veltrock::net {

using sim::TickInput;

enum class PlayerEventKind : std::uint8_t { Joined = 0, Disconnected = 1, Back = 2, Left = 3 };

// One player's input within a tick.
struct PlayerInput {
    std::uint8_t player = 0;
    TickInput input;
    bool operator==(const PlayerInput&) const = default;
};

// A player event at the tick it takes effect.
struct ScheduledEvent {
    std::uint64_t tick = 0;
    std::uint8_t player = 0;
    PlayerEventKind kind = PlayerEventKind::Joined;
    bool operator==(const ScheduledEvent&) const = default;
};

// The inputs already filed for one tick.
struct PendingTick {
    std::uint64_t tick = 0;
    std::vector<PlayerInput> inputs;
    bool operator==(const PendingTick&) const = default;
};

// The fields of each message, in wire order. Defined outside WireMsg so that they are complete
// types where the variant needs them; use them as WireMsg::Join and so on.
namespace msg {

struct Join {
    std::string name;
    std::uint32_t version = 0;
    bool operator==(const Join&) const = default;
};
struct Lobby {
    std::vector<std::string> names;
    std::optional<std::uint8_t> your_id;
    std::vector<std::uint32_t> pings_ms;
    bool operator==(const Lobby&) const = default;
};
struct Refused {
    std::string text;
    bool operator==(const Refused&) const = default;
};
struct Ping {
    std::uint64_t ms = 0;
    bool operator==(const Ping&) const = default;
};
struct Pong {
    std::uint64_t ms = 0;
    bool operator==(const Pong&) const = default;
};
struct Start {
    std::vector<std::string> names;
    std::uint8_t your_id = 0;
    std::uint8_t input_delay = 0;
    bool operator==(const Start&) const = default;
};
struct Input {
    std::uint64_t tick = 0;
    std::uint8_t player = 0;
    TickInput input;
    bool operator==(const Input&) const = default;
};
struct StateHash {
    std::uint64_t tick = 0;
    std::uint8_t player = 0;
    std::uint64_t hash = 0;
    bool operator==(const StateHash&) const = default;
};
struct PlayerEvent {
    std::uint8_t player = 0;
    std::string name;
    std::uint64_t tick = 0;
    PlayerEventKind kind = PlayerEventKind::Joined;
    bool operator==(const PlayerEvent&) const = default;
};
struct Removed {
    bool operator==(const Removed&) const = default;
};
// Entry i of `ticks` holds the inputs of tick start_tick + i.
struct InputLog {
    std::uint64_t start_tick = 0;
    std::vector<std::vector<PlayerInput>> ticks;
    bool operator==(const InputLog&) const = default;
};
struct JoinState {
    std::vector<std::string> names;
    std::vector<ScheduledEvent> events;
    std::uint8_t your_id = 0;
    std::uint8_t input_delay = 0;
    std::uint64_t join_tick = 0;
    std::uint64_t current_tick = 0;
    std::vector<PendingTick> pending;
    bool operator==(const JoinState&) const = default;
};
struct Closing {
    bool operator==(const Closing&) const = default;
};
// The sender's latest inputs for consecutive ticks, oldest first; the last is for last_tick.
struct InputBatch {
    std::uint8_t player = 0;
    std::uint64_t last_tick = 0;
    std::vector<TickInput> inputs;
    bool operator==(const InputBatch&) const = default;
};

}  // namespace msg

// Everything peers say to each other. The order of the alternatives is the variant index on the
// wire.
struct WireMsg : OneOf<msg::Join, msg::Lobby, msg::Refused, msg::Ping, msg::Pong, msg::Start,
                       msg::Input, msg::StateHash, msg::PlayerEvent, msg::Removed, msg::InputLog,
                       msg::JoinState, msg::Closing, msg::InputBatch> {
    using Join = msg::Join;
    using Lobby = msg::Lobby;
    using Refused = msg::Refused;
    using Ping = msg::Ping;
    using Pong = msg::Pong;
    using Start = msg::Start;
    using Input = msg::Input;
    using StateHash = msg::StateHash;
    using PlayerEvent = msg::PlayerEvent;
    using Removed = msg::Removed;
    using InputLog = msg::InputLog;
    using JoinState = msg::JoinState;
    using Closing = msg::Closing;
    using InputBatch = msg::InputBatch;

    static constexpr std::size_t kVariantCount = std::variant_size_v<Variant>;

    // Made from any message; index() is its variant index on the wire.
    using OneOf::OneOf;

    // An independent deep copy (texts and lists included), one per receiver of a fan-out.
    WireMsg clone() const { return *this; }

    bool operator==(const WireMsg&) const = default;
};

static_assert(WireMsg::kVariantCount == 14);

enum class DecodeError : std::uint8_t {
    UnexpectedEnd,  // the input ends inside a value
    BadVarint,      // longer than its type allows, or its last byte too large
    BadUtf8,
    BadOptionTag,  // neither 0 nor 1
    BadVariant,    // a message index above 13, or a player event kind above 3
};

std::string_view to_string(DecodeError e);

using Bytes = std::vector<std::uint8_t>;

// Either the decoded message or the first error met.
using DecodeResult = std::variant<WireMsg, DecodeError>;

Bytes encode_wire_msg(const WireMsg& msg);

// Reads one message from the front of `bytes`; bytes after it are not looked at.
[[nodiscard]] DecodeResult decode_wire_msg(std::span<const std::uint8_t> bytes);

// Building blocks of the encoding.
void write_varint_u64(Bytes& out, std::uint64_t v);
void encode_tick_input(Bytes& out, const TickInput& input);

// Reads values front to back; every read throws DecodeFailure on malformed or missing input.
class WireReader {
  public:
    explicit WireReader(std::span<const std::uint8_t> bytes) : in_(bytes) {}

    std::size_t remaining() const { return in_.remaining(); }
    std::size_t position() const { return in_.position(); }

    std::uint8_t read_u8();
    std::int8_t read_i8() { return static_cast<std::int8_t>(read_u8()); }
    std::uint16_t read_u16();
    std::int16_t read_i16();
    std::uint32_t read_u32();
    std::uint64_t read_u64();
    std::string read_string();
    PlayerEventKind read_event_kind();
    std::optional<std::uint8_t> read_optional_u8();

    // Room to reserve for a list of `count` elements of `element_size` bytes each: at most 1 MiB,
    // and nothing when the count cannot be met by the bytes left.
    std::size_t reservation(std::uint64_t count, std::size_t element_size) const;

  private:
    // The value read, or DecodeFailure when the read failed.
    template <typename T>
    T checked(T value) const;

    p2p::ByteReader in_;
};

struct DecodeFailure {
    DecodeError error;
};

[[nodiscard]] TickInput decode_tick_input(WireReader& r);
[[nodiscard]] std::vector<std::string> decode_string_vec(WireReader& r);
[[nodiscard]] std::vector<PlayerInput> decode_player_inputs(WireReader& r);
[[nodiscard]] std::vector<PendingTick> decode_input_log(WireReader& r);

}  // namespace veltrock::net
