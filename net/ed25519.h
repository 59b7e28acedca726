// Ed25519 point decompression (RFC 8032, 5.1.3), used to check that a friend code names a key.
#pragma once

#include <array>
#include <cstdint>

namespace veltrock::net {

using PublicKey = std::array<std::uint8_t, 32>;

// True when the 32 bytes decode as a compressed Edwards point. Small-order points (the all-zero
// key among them) count as points; a y coordinate of 2^255 - 19 or more does not.
bool is_ed25519_point(const PublicKey& key);

}  // namespace veltrock::net
