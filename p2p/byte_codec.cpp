/*
 * Turns integers and byte strings into wire bytes and back. Wide integers are split into halves
 * down to single bytes, high half first, and rebuilt in the same order. Reads take their input
 * through ByteReader::bytes, which alone advances pos_. A failed read yields zero or an empty
 * span, just as valid data can, so callers must check ok() before trusting what they read.
 */
#include "p2p/byte_codec.h"

namespace veltrock::p2p {

ByteWriter& ByteWriter::u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
}
ByteWriter& ByteWriter::u16_be(std::uint16_t v) {
    return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v & 0xff));
}
ByteWriter& ByteWriter::u32_be(std::uint32_t v) {
    return u16_be(static_cast<std::uint16_t>(v >> 16)).u16_be(static_cast<std::uint16_t>(v));
}
ByteWriter& ByteWriter::u64_be(std::uint64_t v) {
    return u32_be(static_cast<std::uint32_t>(v >> 32)).u32_be(static_cast<std::uint32_t>(v));
}
ByteWriter& ByteWriter::varint(std::uint64_t v) {
    while (v >= 0x80) {
        // The cast keeps the low eight bits; bit 7 becomes the continuation flag and its data bit
        // goes out in the next round. 300 becomes AC 02.
        out_.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    return u8(static_cast<std::uint8_t>(v));
}
ByteWriter& ByteWriter::varint_i16(std::int16_t v) {
    // Zigzag keeps small magnitudes short whatever their sign.
    const auto zz = static_cast<std::uint16_t>((static_cast<std::uint16_t>(v) << 1) ^
                                               static_cast<std::uint16_t>(v >> 15));
    return varint(zz);
}
ByteWriter& ByteWriter::bytes(std::span<const std::uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
}
ByteWriter& ByteWriter::counted(std::span<const std::uint8_t> b) {
    return varint(b.size()).bytes(b);
}
ByteWriter& ByteWriter::counted(std::string_view text) {
    return counted({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::uint8_t ByteReader::u8() {
    const auto b = bytes(1);
    return b.empty() ? 0 : b[0];
}
std::uint16_t ByteReader::u16_be() {
    // A separate statement fixes the order: operands of | may be evaluated either way round.
    const std::uint16_t high = u8();
    return static_cast<std::uint16_t>((high << 8) | u8());
}
std::uint32_t ByteReader::u32_be() {
    const std::uint32_t high = u16_be();
    return (high << 16) | u16_be();
}
std::uint64_t ByteReader::u64_be() {
    const std::uint64_t high = u32_be();
    return (high << 32) | u32_be();
}

std::uint64_t ByteReader::varint(unsigned bits) {
    // For 16 bits: three bytes, the last carrying two bits, so at most 3.
    const unsigned max_bytes = (bits + 6) / 7;
    const unsigned last_bits = bits - 7 * (max_bytes - 1);
    const auto max_last = static_cast<std::uint8_t>((1u << last_bits) - 1);
    std::uint64_t v = 0;
    for (unsigned i = 0; i < max_bytes && ok(); ++i) {
        const std::uint8_t b = u8();
        if (i == max_bytes - 1) {
            if (b > max_last) break;  // also catches a set high bit
            return v | (static_cast<std::uint64_t>(b) << (7 * i));
        }
        v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        // A failed u8() returns 0, which looks like a final byte, so a partial value is discarded
        // here.
        if ((b & 0x80) == 0) return ok() ? v : 0;
    }
    fail(CodecError::BadVarint);  // keeps an earlier UnexpectedEnd
    return 0;
}

std::int16_t ByteReader::varint_i16() {
    const std::uint16_t n = varint_u16();
    // Undoes the zigzag: 3 gives 1 ^ 0xFFFF, which is -2.
    return static_cast<std::int16_t>((n >> 1) ^ static_cast<std::uint16_t>(0u - (n & 1u)));
}

std::span<const std::uint8_t> ByteReader::bytes(std::uint64_t n) {
    // Compared in 64 bits before narrowing, so a huge count can't wrap; pos_ stays put on failure.
    if (n > remaining()) fail(CodecError::UnexpectedEnd);
    if (!ok()) return {};
    const auto b = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += n;
    return b;
}

std::span<const std::uint8_t> ByteReader::counted() {
    return bytes(varint_u64());
}

void ByteReader::fail(CodecError e) {
    if (!error_) error_ = e;
}

}  // namespace veltrock::p2p
