// Bounds-checked reading and writing of the wire forms the network messages are made of: bytes,
// fixed big-endian integers, LEB128 varints (zigzag for signed), varint-counted byte strings and
// fixed arrays.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace veltrock::p2p {

enum class CodecError : std::uint8_t {
    UnexpectedEnd,  // the input ends inside a value
    BadVarint,      // longer than its type allows, or its last byte too large
    Rejected,       // the caller found a value it cannot take
};

// Appends to a byte vector it does not own.
class ByteWriter {
  public:
    explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    ByteWriter& u8(std::uint8_t v);
    ByteWriter& u16_be(std::uint16_t v);
    ByteWriter& u32_be(std::uint32_t v);
    ByteWriter& u64_be(std::uint64_t v);
    ByteWriter& varint(std::uint64_t v);
    ByteWriter& varint_i16(std::int16_t v);
    ByteWriter& bytes(std::span<const std::uint8_t> b);
    // A varint byte count, then the bytes.
    ByteWriter& counted(std::span<const std::uint8_t> b);
    ByteWriter& counted(std::string_view text);

  private:
    std::vector<std::uint8_t>& out_;
};

// Reads front to back. The first failure sticks: later reads return zeros and empty spans, and
// error() names it.
class ByteReader {
  public:
    explicit ByteReader(std::span<const std::uint8_t> in) : in_(in) {}

    std::uint8_t u8();
    std::uint16_t u16_be();
    std::uint32_t u32_be();
    std::uint64_t u64_be();
    // A varint of at most `bits` bits, in at most ceil(bits / 7) bytes (longer than the
    // shortest form is fine).
    std::uint64_t varint(unsigned bits);
    std::uint16_t varint_u16() { return static_cast<std::uint16_t>(varint(16)); }
    std::uint32_t varint_u32() { return static_cast<std::uint32_t>(varint(32)); }
    std::uint64_t varint_u64() { return varint(64); }
    std::int16_t varint_i16();
    // The next `n` bytes: the one bound check every read goes through.
    std::span<const std::uint8_t> bytes(std::uint64_t n);
    // A varint byte count, then that many bytes.
    std::span<const std::uint8_t> counted();
    template <std::size_t N>
    std::array<std::uint8_t, N> array() {
        std::array<std::uint8_t, N> a{};
        const auto b = bytes(N);
        if (!b.empty()) std::memcpy(a.data(), b.data(), N);
        return a;
    }
    // Everything left (nothing once failed).
    std::span<const std::uint8_t> rest() { return bytes(remaining()); }

    void fail(CodecError e);
    bool ok() const { return !error_; }
    std::optional<CodecError> error() const { return error_; }
    // Read without failure to the last byte.
    bool done() const { return ok() && pos_ == in_.size(); }
    std::size_t remaining() const { return in_.size() - pos_; }
    std::size_t position() const { return pos_; }

  private:
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    std::optional<CodecError> error_;
};

}  // namespace veltrock::p2p
