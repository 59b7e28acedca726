/*
 * Turns messages into bytes and back. A message is its variant index followed by its fields in a
 * fixed order, with no field tags, so the writing and reading halves must agree on every index,
 * order and integer type. Encoding visits the message with FieldWriter; decoding reads the index
 * through a WireReader and switches to the matching list of reads. A read that fails throws
 * DecodeFailure from whatever depth it is at, and decode_wire_msg turns that into an error result.
 */
#include "net/wire.h"

#include "net/utf8.h"

namespace veltrock::net {
namespace {

// Most memory a single list may reserve ahead of its elements: 1 MiB.
constexpr std::size_t kMaxListReservationBytes = 1 << 20;

void write_i8(p2p::ByteWriter& w, std::int8_t v) {
    // Keeps the bit pattern, so -1 travels as 0xFF.
    w.u8(static_cast<std::uint8_t>(v));
}

void write_strings(p2p::ByteWriter& w, const std::vector<std::string>& v) {
    w.varint(v.size());
    for (const auto& s : v) w.counted(s);
}

void write_event_kind(p2p::ByteWriter& w, PlayerEventKind k) {
    // The enumerator's number goes on the wire, so renumbering the enum changes the format; the
    // reader accepts 0 to 3.
    w.varint(static_cast<std::uint32_t>(k));
}

// decode_tick_input mirrors this order. The four movement values take one byte each; pitch has a
// signed varint form of its own because it can be negative.
void write_tick_input(p2p::ByteWriter& w, const TickInput& in) {
    write_i8(w, in.move_x);
    write_i8(w, in.move_z);
    write_i8(w, in.forward);
    write_i8(w, in.right);
    w.varint(in.yaw);
    w.varint_i16(in.pitch);
    w.varint(in.buttons);
}

void write_player_inputs(p2p::ByteWriter& w, const std::vector<PlayerInput>& v) {
    w.varint(v.size());
    for (const auto& p : v) {
        w.u8(p.player);
        write_tick_input(w, p.input);
    }
}

// Writes the fields alone; encode_wire_msg has already written the index. std::visit needs a
// matching overload for every alternative, so a new message type without one does not compile.
struct FieldWriter {
    p2p::ByteWriter& w;

    void operator()(const WireMsg::Join& m) {
        w.counted(m.name);
        w.varint(m.version);
    }
    void operator()(const WireMsg::Lobby& m) {
        write_strings(w, m.names);
        // An optional is a tag byte and then the value if there is one: id 5 is written as 1, 5
        // and no id as a single 0. read_optional_u8 reverses this.
        if (m.your_id) {
            w.u8(1);
            w.u8(*m.your_id);
        } else {
            w.u8(0);
        }
        // The pings have a count of their own, so the format does not require as many pings as
        // names.
        w.varint(m.pings_ms.size());
        for (auto p : m.pings_ms) w.varint(p);
    }
    void operator()(const WireMsg::Refused& m) { w.counted(m.text); }
    void operator()(const WireMsg::Ping& m) { w.varint(m.ms); }
    void operator()(const WireMsg::Pong& m) { w.varint(m.ms); }
    void operator()(const WireMsg::Start& m) {
        write_strings(w, m.names);
        w.u8(m.your_id);
        w.u8(m.input_delay);
    }
    void operator()(const WireMsg::Input& m) {
        w.varint(m.tick);
        w.u8(m.player);
        write_tick_input(w, m.input);
    }
    void operator()(const WireMsg::StateHash& m) {
        w.varint(m.tick);
        w.u8(m.player);
        w.varint(m.hash);
    }
    void operator()(const WireMsg::PlayerEvent& m) {
        w.u8(m.player);
        w.counted(m.name);
        w.varint(m.tick);
        write_event_kind(w, m.kind);
    }
    // Has no fields: the index is the whole message.
    void operator()(const WireMsg::Removed&) {}
    void operator()(const WireMsg::InputLog& m) {
        w.varint(m.start_tick);
        // A list of lists: each tick writes its own count of inputs. The ticks carry no numbers,
        // only start_tick does, unlike the pending ticks of JoinState.
        w.varint(m.ticks.size());
        for (const auto& tick : m.ticks) write_player_inputs(w, tick);
    }
    void operator()(const WireMsg::JoinState& m) {
        write_strings(w, m.names);
        w.varint(m.events.size());
        for (const auto& e : m.events) {
            w.varint(e.tick);
            w.u8(e.player);
            write_event_kind(w, e.kind);
        }
        w.u8(m.your_id);
        w.u8(m.input_delay);
        w.varint(m.join_tick);
        w.varint(m.current_tick);
        w.varint(m.pending.size());
        // decode_input_log reads this part back, each entry being a tick number and its list of
        // inputs.
        for (const auto& p : m.pending) {
            w.varint(p.tick);
            write_player_inputs(w, p.inputs);
        }
    }
    void operator()(const WireMsg::Closing&) {}
    void operator()(const WireMsg::InputBatch& m) {
        w.u8(m.player);
        // The only tick number sent for the batch; the inputs that follow carry none.
        w.varint(m.last_tick);
        w.varint(m.inputs.size());
        for (const auto& in : m.inputs) write_tick_input(w, in);
    }
};

// Being noreturn, it can end a switch branch or a reading function that would otherwise have to
// return a value.
[[noreturn]] void fail(DecodeError e) {
    throw DecodeFailure{e};
}

// Reads a list whose count comes first; room grows with the elements that actually arrive.
template <typename T, typename ReadOne>
std::vector<T> read_list(WireReader& r, ReadOne read_one) {
    // The count is the sender's claim and is not used directly as a size. If it promises more than
    // the message holds, the loop below ends with a thrown UnexpectedEnd as soon as the bytes run
    // out.
    const std::uint64_t count = r.read_u64();
    std::vector<T> v;
    v.reserve(r.reservation(count, sizeof(T)));
    for (std::uint64_t i = 0; i < count; ++i) v.push_back(read_one(r));
    return v;
}

// The case numbers are the positions of the alternatives in the variant, because the encoder
// writes msg.index(). Reordering the alternatives means renumbering the cases. Every read moves
// the reader on, so the statements within a case must keep the order used by FieldWriter.
WireMsg decode_fields(WireReader& r, std::uint32_t index) {
    switch (index) {
        case 0: {
            WireMsg::Join m;
            m.name = r.read_string();
            m.version = r.read_u32();
            return m;
        }
        case 1: {
            WireMsg::Lobby m;
            m.names = decode_string_vec(r);
            m.your_id = r.read_optional_u8();
            m.pings_ms = read_list<std::uint32_t>(r, [](WireReader& rr) { return rr.read_u32(); });
            return m;
        }
        case 2:
            return WireMsg::Refused{r.read_string()};
        case 3:
            return WireMsg::Ping{r.read_u64()};
        case 4:
            return WireMsg::Pong{r.read_u64()};
        case 5: {
            WireMsg::Start m;
            m.names = decode_string_vec(r);
            m.your_id = r.read_u8();
            m.input_delay = r.read_u8();
            return m;
        }
        case 6: {
            WireMsg::Input m;
            m.tick = r.read_u64();
            m.player = r.read_u8();
            m.input = decode_tick_input(r);
            return m;
        }
        case 7: {
            WireMsg::StateHash m;
            m.tick = r.read_u64();
            m.player = r.read_u8();
            m.hash = r.read_u64();
            return m;
        }
        case 8: {
            WireMsg::PlayerEvent m;
            m.player = r.read_u8();
            m.name = r.read_string();
            m.tick = r.read_u64();
            m.kind = r.read_event_kind();
            return m;
        }
        case 9:
            return WireMsg::Removed{};
        case 10: {
            WireMsg::InputLog m;
            m.start_tick = r.read_u64();
            // The outer list holds one inner list per tick, and both levels pass through
            // read_list, so each reservation is limited separately.
            m.ticks = read_list<std::vector<PlayerInput>>(r, decode_player_inputs);
            return m;
        }
        case 11: {
            WireMsg::JoinState m;
            m.names = decode_string_vec(r);
            m.events = read_list<ScheduledEvent>(r, [](WireReader& rr) {
                ScheduledEvent e;
                e.tick = rr.read_u64();
                e.player = rr.read_u8();
                e.kind = rr.read_event_kind();
                return e;
            });
            m.your_id = r.read_u8();
            m.input_delay = r.read_u8();
            m.join_tick = r.read_u64();
            m.current_tick = r.read_u64();
            m.pending = decode_input_log(r);
            return m;
        }
        case 12:
            return WireMsg::Closing{};
        case 13: {
            WireMsg::InputBatch m;
            m.player = r.read_u8();
            m.last_tick = r.read_u64();
            m.inputs = read_list<TickInput>(r, decode_tick_input);
            return m;
        }
        default:
            // Reached for index 14 and above.
            fail(DecodeError::BadVariant);
    }
}

}  // namespace

std::string_view to_string(DecodeError e) {
    switch (e) {
        case DecodeError::UnexpectedEnd:
            return "unexpected end of message";
        case DecodeError::BadVarint:
            return "malformed varint";
        case DecodeError::BadUtf8:
            return "text is not valid UTF-8";
        case DecodeError::BadOptionTag:
            return "bad option tag";
        case DecodeError::BadVariant:
            return "unknown variant";
    }
    // Reached only by a value that is none of the enumerators. Leaving out a default case lets
    // compilers warn when a new enumerator has no text.
    return "unknown decode error";
}

void write_varint_u64(Bytes& out, std::uint64_t v) {
    p2p::ByteWriter(out).varint(v);
}

void encode_tick_input(Bytes& out, const TickInput& in) {
    p2p::ByteWriter w(out);
    write_tick_input(w, in);
}

Bytes encode_wire_msg(const WireMsg& msg) {
    Bytes out;
    p2p::ByteWriter w(out);
    w.varint(static_cast<std::uint32_t>(msg.index()));
    std::visit(FieldWriter{w}, msg.value);
    return out;
}

DecodeResult decode_wire_msg(std::span<const std::uint8_t> bytes) {
    WireReader r(bytes);
    try {
        const std::uint32_t index = r.read_u32();
        return decode_fields(r, index);
    } catch (const DecodeFailure& f) {
        return f.error;
    }
}

template <typename T>
T WireReader::checked(T value) const {
    // The argument is read before this body runs, so an error from that very read is already
    // recorded in in_. Every codec error other than BadVarint is reported as an unexpected end.
    // Checking after each read keeps the value of a failed read from being used.
    if (const auto e = in_.error())
        fail(*e == p2p::CodecError::BadVarint ? DecodeError::BadVarint
                                              : DecodeError::UnexpectedEnd);
    return value;
}

std::uint8_t WireReader::read_u8() {
    return checked(in_.u8());
}
std::uint16_t WireReader::read_u16() {
    return checked(in_.varint_u16());
}
std::int16_t WireReader::read_i16() {
    return checked(in_.varint_i16());
}
std::uint32_t WireReader::read_u32() {
    return checked(in_.varint_u32());
}
std::uint64_t WireReader::read_u64() {
    return checked(in_.varint_u64());
}

std::string WireReader::read_string() {
    const auto text = checked(in_.counted());
    // Checked before the copy, so a string that leaves the reader is well-formed; bad text is
    // refused here and not repaired as in utf8_lossy.
    if (!is_valid_utf8(text)) fail(DecodeError::BadUtf8);
    return std::string(text.begin(), text.end());
}

PlayerEventKind WireReader::read_event_kind() {
    const std::uint32_t v = read_u32();
    // Without this check the cast would produce a kind that has no enumerator.
    if (v > 3) fail(DecodeError::BadVariant);
    return static_cast<PlayerEventKind>(v);
}

std::optional<std::uint8_t> WireReader::read_optional_u8() {
    switch (read_u8()) {
        case 0:
            return std::nullopt;
        case 1:
            return read_u8();
        default:
            // A tag other than 0 or 1 is refused and not read as "present", so 2, 7 is an error
            // while 1, 7 gives 7.
            fail(DecodeError::BadOptionTag);
    }
}

std::size_t WireReader::reservation(std::uint64_t count, std::size_t element_size) const {
    // Each element read in this code takes at least one byte, so a count above the bytes left
    // cannot be met. Nothing is reserved then, and the read loop reports the error.
    if (count > remaining()) return 0;
    // For elements of 24 bytes the cap is 43690. A count of 50000 with enough bytes behind it
    // reserves that many, and the vector grows for the rest.
    const std::size_t cap = kMaxListReservationBytes / element_size;
    return count < cap ? static_cast<std::size_t>(count) : cap;
}

// Separate statements fix the order of the reads, which has to match write_tick_input.
TickInput decode_tick_input(WireReader& r) {
    TickInput in;
    in.move_x = r.read_i8();
    in.move_z = r.read_i8();
    in.forward = r.read_i8();
    in.right = r.read_i8();
    in.yaw = r.read_u16();
    in.pitch = r.read_i16();
    in.buttons = r.read_u16();
    return in;
}

std::vector<std::string> decode_string_vec(WireReader& r) {
    return read_list<std::string>(r, [](WireReader& rr) { return rr.read_string(); });
}

// Reads what write_player_inputs wrote; used for the ticks of an InputLog and for each pending
// tick of a JoinState.
std::vector<PlayerInput> decode_player_inputs(WireReader& r) {
    return read_list<PlayerInput>(r, [](WireReader& rr) {
        PlayerInput p;
        p.player = rr.read_u8();
        p.input = decode_tick_input(rr);
        return p;
    });
}

// Counterpart of the loop over pending in FieldWriter: the tick number comes before the inputs.
std::vector<PendingTick> decode_input_log(WireReader& r) {
    return read_list<PendingTick>(r, [](WireReader& rr) {
        PendingTick t;
        t.tick = rr.read_u64();
        t.inputs = decode_player_inputs(rr);
        return t;
    });
}

}  // namespace veltrock::net
