#include "net/wire.h"

#include "net/utf8.h"

namespace veltrock::net {
namespace {

constexpr std::size_t kMaxListReservationBytes = 1 << 20;

void write_u8(Bytes& out, std::uint8_t v) {
    out.push_back(v);
}
void write_i8(Bytes& out, std::int8_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
}
void write_u32(Bytes& out, std::uint32_t v) {
    write_varint_u64(out, v);
}
void write_u16(Bytes& out, std::uint16_t v) {
    write_varint_u64(out, v);
}

void write_i16(Bytes& out, std::int16_t v) {
    // Zigzag keeps small magnitudes short whatever their sign.
    const auto zz = static_cast<std::uint16_t>((static_cast<std::uint16_t>(v) << 1) ^
                                               static_cast<std::uint16_t>(v >> 15));
    write_u16(out, zz);
}

void write_len(Bytes& out, std::size_t n) {
    write_varint_u64(out, n);
}

void write_string(Bytes& out, const std::string& s) {
    write_len(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

void write_strings(Bytes& out, const std::vector<std::string>& v) {
    write_len(out, v.size());
    for (const auto& s : v) write_string(out, s);
}

void write_event_kind(Bytes& out, PlayerEventKind k) {
    write_u32(out, static_cast<std::uint32_t>(k));
}

void write_player_inputs(Bytes& out, const std::vector<PlayerInput>& v) {
    write_len(out, v.size());
    for (const auto& p : v) {
        write_u8(out, p.player);
        encode_tick_input(out, p.input);
    }
}

struct FieldWriter {
    Bytes& out;

    void operator()(const WireMsg::Join& m) {
        write_string(out, m.name);
        write_u32(out, m.version);
    }
    void operator()(const WireMsg::Lobby& m) {
        write_strings(out, m.names);
        if (m.your_id) {
            write_u8(out, 1);
            write_u8(out, *m.your_id);
        } else {
            write_u8(out, 0);
        }
        write_len(out, m.pings_ms.size());
        for (auto p : m.pings_ms) write_u32(out, p);
    }
    void operator()(const WireMsg::Refused& m) { write_string(out, m.text); }
    void operator()(const WireMsg::Ping& m) { write_varint_u64(out, m.ms); }
    void operator()(const WireMsg::Pong& m) { write_varint_u64(out, m.ms); }
    void operator()(const WireMsg::Start& m) {
        write_strings(out, m.names);
        write_u8(out, m.your_id);
        write_u8(out, m.input_delay);
    }
    void operator()(const WireMsg::Input& m) {
        write_varint_u64(out, m.tick);
        write_u8(out, m.player);
        encode_tick_input(out, m.input);
    }
    void operator()(const WireMsg::StateHash& m) {
        write_varint_u64(out, m.tick);
        write_u8(out, m.player);
        write_varint_u64(out, m.hash);
    }
    void operator()(const WireMsg::PlayerEvent& m) {
        write_u8(out, m.player);
        write_string(out, m.name);
        write_varint_u64(out, m.tick);
        write_event_kind(out, m.kind);
    }
    void operator()(const WireMsg::Removed&) {}
    void operator()(const WireMsg::InputLog& m) {
        write_varint_u64(out, m.start_tick);
        write_len(out, m.ticks.size());
        for (const auto& tick : m.ticks) write_player_inputs(out, tick);
    }
    void operator()(const WireMsg::JoinState& m) {
        write_strings(out, m.names);
        write_len(out, m.events.size());
        for (const auto& e : m.events) {
            write_varint_u64(out, e.tick);
            write_u8(out, e.player);
            write_event_kind(out, e.kind);
        }
        write_u8(out, m.your_id);
        write_u8(out, m.input_delay);
        write_varint_u64(out, m.join_tick);
        write_varint_u64(out, m.current_tick);
        write_len(out, m.pending.size());
        for (const auto& p : m.pending) {
            write_varint_u64(out, p.tick);
            write_player_inputs(out, p.inputs);
        }
    }
    void operator()(const WireMsg::Closing&) {}
    void operator()(const WireMsg::InputBatch& m) {
        write_u8(out, m.player);
        write_varint_u64(out, m.last_tick);
        write_len(out, m.inputs.size());
        for (const auto& in : m.inputs) encode_tick_input(out, in);
    }
};

[[noreturn]] void fail(DecodeError e) {
    throw DecodeFailure{e};
}

// Reads a list whose count comes first; room grows with the elements that actually arrive.
template <typename T, typename ReadOne>
std::vector<T> read_list(WireReader& r, ReadOne read_one) {
    const std::uint64_t count = r.read_u64();
    std::vector<T> v;
    v.reserve(r.reservation(count, sizeof(T)));
    for (std::uint64_t i = 0; i < count; ++i) v.push_back(read_one(r));
    return v;
}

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
    return "unknown decode error";
}

void write_varint_u64(Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

void encode_tick_input(Bytes& out, const TickInput& in) {
    write_i8(out, in.move_x);
    write_i8(out, in.move_z);
    write_i8(out, in.forward);
    write_i8(out, in.right);
    write_u16(out, in.yaw);
    write_i16(out, in.pitch);
    write_u16(out, in.buttons);
}

Bytes encode_wire_msg(const WireMsg& msg) {
    Bytes out;
    write_u32(out, static_cast<std::uint32_t>(msg.index()));
    std::visit(FieldWriter{out}, msg.value);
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

std::uint8_t WireReader::read_u8() {
    if (pos_ >= bytes_.size()) fail(DecodeError::UnexpectedEnd);
    return bytes_[pos_++];
}

std::uint64_t WireReader::read_varint(int max_bytes, std::uint8_t max_last) {
    std::uint64_t v = 0;
    for (int i = 0; i < max_bytes; ++i) {
        const std::uint8_t b = read_u8();
        if (i == max_bytes - 1) {
            if (b > max_last) fail(DecodeError::BadVarint);  // also catches a set high bit
            return v | (static_cast<std::uint64_t>(b) << (7 * i));
        }
        v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) return v;
    }
    fail(DecodeError::BadVarint);  // unreachable for max_bytes >= 1
}

std::uint16_t WireReader::read_u16() {
    return static_cast<std::uint16_t>(read_varint(3, 3));
}

std::int16_t WireReader::read_i16() {
    const std::uint16_t n = read_u16();
    return static_cast<std::int16_t>((n >> 1) ^ static_cast<std::uint16_t>(0u - (n & 1u)));
}

std::uint32_t WireReader::read_u32() {
    return static_cast<std::uint32_t>(read_varint(5, 15));
}
std::uint64_t WireReader::read_u64() {
    return read_varint(10, 1);
}

std::string WireReader::read_string() {
    const std::uint64_t len = read_u64();
    if (len > remaining()) fail(DecodeError::UnexpectedEnd);
    const auto text = bytes_.subspan(pos_, static_cast<std::size_t>(len));
    if (!is_valid_utf8(text)) fail(DecodeError::BadUtf8);
    pos_ += text.size();
    return std::string(text.begin(), text.end());
}

PlayerEventKind WireReader::read_event_kind() {
    const std::uint32_t v = read_u32();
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
            fail(DecodeError::BadOptionTag);
    }
}

std::size_t WireReader::reservation(std::uint64_t count, std::size_t element_size) const {
    if (count > remaining()) return 0;
    const std::size_t cap = kMaxListReservationBytes / element_size;
    return count < cap ? static_cast<std::size_t>(count) : cap;
}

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

std::vector<PlayerInput> decode_player_inputs(WireReader& r) {
    return read_list<PlayerInput>(r, [](WireReader& rr) {
        PlayerInput p;
        p.player = rr.read_u8();
        p.input = decode_tick_input(rr);
        return p;
    });
}

std::vector<PendingTick> decode_input_log(WireReader& r) {
    return read_list<PendingTick>(r, [](WireReader& rr) {
        PendingTick t;
        t.tick = rr.read_u64();
        t.inputs = decode_player_inputs(rr);
        return t;
    });
}

}  // namespace veltrock::net
