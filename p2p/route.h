// How a connection's packets travel: straight to an address, or wrapped for a relay.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <optional>

#include "p2p/key.h"

namespace veltrock::p2p::detail {

using Clock = std::chrono::steady_clock;
using Udp = asio::ip::udp;

// Straight to `remote`, or wrapped for a relay at `remote` that forwards them to `relay_to`.
struct Route {
    Udp::endpoint remote;
    std::optional<PublicKey> relay_to;
    bool operator==(const Route&) const = default;
};

}  // namespace veltrock::p2p::detail
