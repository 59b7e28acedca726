// Limits and timings of the endpoint.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace veltrock::p2p::detail {

using namespace std::chrono_literals;

constexpr std::size_t kCidLen = 18;
// QUIC packets stay at the size every path must carry, so that a relay header still fits.
constexpr std::size_t kMaxQuicPacket = 1200;
constexpr std::uint64_t kMaxDatagramFrame = 65535;
constexpr std::uint64_t kStreamWindow = 4u << 20;
constexpr std::uint64_t kConnectionWindow = 16u << 20;
constexpr std::uint64_t kMaxStreams = 16;
// write_all waits while more than this is written but not yet acknowledged.
constexpr std::uint64_t kSendHighWater = 2u << 20;
constexpr std::size_t kDatagramQueue = 256;
constexpr std::size_t kStreamQueue = 16;
constexpr std::size_t kIncomingQueue = 16;
constexpr std::size_t kMaxConnections = 256;
constexpr int kMaxBurst = 64;

// Keep-alives every second; a peer silent for 7 s is gone (noticed within 10 s).
constexpr auto kKeepAliveInterval = 1s;
constexpr auto kIdleTimeout = 7s;
constexpr auto kHandshakeTimeout = 20s;
constexpr auto kCloseLinger = 2s;

// Path finding: a direct path must answer a probe within this, else the relay carries packets.
constexpr auto kDirectWait = 1000ms;
constexpr auto kProbeInterval = 200ms;
constexpr auto kLookupWait = 1000ms;
constexpr auto kLanQueryInterval = 300ms;

// Local-network answers: kept only for keys being looked up, a few addresses per key, for a
// while; an address a handshake has proven is never replaced by an answer.
constexpr std::size_t kLanTableMax = 64;
constexpr std::size_t kLanCandidates = 4;
constexpr auto kLanHeardLifetime = 60s;

// Incoming handshakes. Beyond kRetryAbove half-open connections in all, or kUnvalidatedPerSource
// from one source, an Initial must come back with a Retry token (proving its address) before it
// gets a connection; no source holds more than kHalfOpenPerSource. A source is an IP address, or
// the key a relay forwards for (the relay has checked it; no Retry goes through a relay).
constexpr std::size_t kRetryAbove = 16;
constexpr std::size_t kUnvalidatedPerSource = 4;
constexpr std::size_t kHalfOpenPerSource = 32;
constexpr auto kRetryTokenLifetime = 10s;

// Relay registration.
constexpr auto kRelayAnswerWait = 1000ms;
constexpr auto kRelayRetry = 1000ms;

}  // namespace veltrock::p2p::detail
