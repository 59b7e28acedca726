// Friend codes: the host endpoint's public key written as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/ed25519.h"

namespace veltrock::net {

// The key as 52 lower-case characters of z-base-32.
std::string encode_friend_code(const PublicKey& key);

// The key named by a code: z-base-32 (52 characters), else 64 lower-case hex digits, else RFC 4648
// base32 without padding after upper-casing (52 characters). Nothing unless the 32 bytes are an
// Ed25519 point. The caller trims white space; nothing is trimmed here.
[[nodiscard]] std::optional<PublicKey> parse_friend_code(std::string_view text);

}  // namespace veltrock::net
