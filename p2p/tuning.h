// Limits and timings of the endpoint.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace veltrock::p2p::detail {

using namespace std::chrono_literals;

// Our connection ids, which every packet the peer sends us carries: eight random bytes (QUIC's
// least for a dialler's first one) keep each packet short; each end picks its own length.
constexpr std::size_t kCidLen = 8;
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
// Received packets that call for an acknowledgement at once. A game sends something every tick,
// which carries the acknowledgement along; below this count one waits for that (or for the
// transport's maximum delay) instead of taking a packet of its own.
constexpr std::size_t kAckThreshold = 16;
// How long an acknowledgement due by the timer alone may wait for a packet of ours to carry it
// (the transport would send it after an eighth of the round trip). Below the 25 ms the peer
// allows for it.
constexpr auto kAckHold = 12ms;

// Datagrams leave the last of the congestion window to other frames. The transport arms no
// retransmission timer for packets that carry only datagrams; were the window full of them and
// their acknowledgement lost, nothing could be sent again.
constexpr std::uint64_t kDatagramCwndReserve = 2 * kMaxQuicPacket;

// Keep-alives every second; a peer silent for 7 s is gone (noticed within 10 s).
constexpr auto kKeepAliveInterval = 1s;
constexpr auto kIdleTimeout = 7s;
constexpr auto kHandshakeTimeout = 20s;
constexpr auto kCloseLinger = 2s;
// How long an endpoint's close waits for its peers to acknowledge the stream data they are owed.
constexpr auto kCloseDeliveryWait = 500ms;

// Path finding. The side the relay asks to punch first opens its own router with probes whose TTL
// runs out on the way (so they never reach, and spoil, the other side's router); the dialler
// probes after about one relay round trip, by when that has happened; full-TTL probes from the
// punched side follow later. A probe from the peer makes its source a candidate at once.
// Openers go only to the address the relay saw. When the peer's router is so near that they would
// reach it (it answers a scout sent as far, to a port nobody uses, with "port unreachable"), none
// go: a router that answers also keeps a record of them, which would make it move the peer's
// mapping toward us. Our full-TTL probes then follow the peer's, which opened its router.
constexpr int kOpenerTtl = 2;
constexpr int kOpenerRounds = 1;  // a fresh key's credit pays for it and one full probe
constexpr auto kOpenerInterval = 3ms;
constexpr std::uint16_t kScoutPort = 9;  // discard: a port no peer's mapping is likely to use
constexpr auto kScoutWait = 4ms;
// A dialler whose scout the peer's router answered holds its first probes this much longer.
constexpr auto kNearRouterWait = 30ms;
constexpr auto kMinDiallerWait = 8ms;
constexpr auto kMaxDiallerWait = 200ms;
constexpr auto kMinPunchedWait = 25ms;
constexpr auto kMaxPunchedWait = 400ms;
constexpr auto kFirstProbeInterval = 10ms;
constexpr auto kMaxProbeInterval = 200ms;
constexpr int kMaxProbeRounds = 12;
constexpr std::size_t kMaxCandidates = 16;
constexpr std::size_t kMaxProbeSessions = 64;
constexpr std::size_t kMaxProvenPaths = 64;
// Probes a relay's punch request makes us send (see probe_budget.h). Each punch is worth the
// Lookup that caused it; a key new to us, the registration it had to make first (a Hello and a
// Register cost it more than this). Beyond that, probes toward an address are paid for byte by
// byte by what it sent us.
constexpr std::size_t kPunchCredit = 42;                 // bytes: one Lookup
constexpr std::size_t kFreshKeyCredit = 156;             // bytes: two probes
constexpr std::size_t kMaxKeyCredit = 1024;              // bytes; also the most an answer pays for
constexpr std::size_t kMaxAnnouncedProbed = 2;           // announced addresses per punched session
constexpr int kAnnouncedProbes = 2;                      // unanswered probes per announced address
constexpr double kUnansweredProbeBytesPerSecond = 4096;  // over all askers
constexpr auto kProbeLedgerLifetime = 30s;
constexpr std::size_t kProbeLedgerMax = 512;  // keys, and addresses
// Connect: how long the direct path may take before the relay carries packets.
constexpr auto kDirectWait = 600ms;
constexpr auto kLookupWait = 1000ms;
constexpr auto kLookupResend = 150ms;
constexpr auto kRepunchInterval = 200ms;
constexpr auto kLanQueryInterval = 300ms;
// The handshake's first RTT guess comes from a measured round trip, within these bounds.
constexpr auto kMinInitialRtt = 10ms;
constexpr auto kMaxInitialRtt = 333ms;

// Path upgrade: a relayed connection tries the direct path after each of these pauses, then
// every kUpgradeRarely; each try probes for kUpgradeWindow.
constexpr std::chrono::milliseconds kUpgradeSchedule[] = {500ms,  1500ms,  3000ms,
                                                          6000ms, 12000ms, 25000ms};
constexpr auto kUpgradeRarely = 120s;
constexpr auto kUpgradeWindow = 1000ms;
// A direct path with nothing from the peer for kDirectQuiet is probed; after kDirectLost without
// an answer the connection falls back to the relay (well inside the idle timeout).
constexpr auto kDirectQuiet = 1000ms;
constexpr auto kDirectLost = 3000ms;
// Data waiting this long while nothing but acknowledgements goes out is logged once.
constexpr auto kSendStallWarning = 2000ms;
constexpr auto kPathWatchInterval = 250ms;

// Local-network answers: kept only for keys being looked up, a few addresses per key, for a
// while; an address a handshake has proven is never replaced by an answer.
constexpr std::size_t kLanTableMax = 64;
constexpr std::size_t kLanCandidates = 4;
constexpr auto kLanHeardLifetime = 60s;

// Incoming handshakes. Beyond kRetryAbove half-open connections in all, or kUnvalidatedPerSource
// from one source, an Initial must come back with a Retry token (proving its address) before it
// gets a connection; no source holds more than kHalfOpenPerSource. A source is an IP address.
constexpr std::size_t kRetryAbove = 16;
constexpr std::size_t kUnvalidatedPerSource = 4;
constexpr std::size_t kHalfOpenPerSource = 32;
constexpr auto kRetryTokenLifetime = 10s;
// Through a relay, which vouches only for the key it forwards for, a key holds at most
// kHalfOpenPerRelayedKey half-open connections and one relay at most kHalfOpenPerRelay. Beyond
// kRelayedRetryAbove attempts through one relay an Initial must come back with a Retry token
// bound to that relay and key, so that replayed Initials take no place; each relayed key gets at
// most kRelayedRetriesPerSecond of those Retries (a burst of kRelayedRetryBurst), kept for at
// most kRelayedRetryKeys keys, so that a flood can't spend the endpoint's own rate at the relay.
// A full share makes room for a proven newcomer: first by dropping the oldest attempt of a key
// holding more than the newcomer's, else one chosen at random among the attempts that never
// proved their source, else among those older than kHalfOpenYieldAfter. A full table drops the
// oldest relayed attempt.
constexpr std::size_t kHalfOpenPerRelayedKey = 2;
constexpr std::size_t kHalfOpenPerRelay = 64;
constexpr std::size_t kRelayedRetryAbove = 8;
constexpr double kRelayedRetriesPerSecond = 1;
constexpr double kRelayedRetryBurst = 3;
constexpr std::size_t kRelayedRetryKeys = 1024;
constexpr auto kHalfOpenYieldAfter = 1s;
// An incoming handshake not done by then is dropped (a dialler waits longer, kHandshakeTimeout).
constexpr auto kIncomingHandshakeTimeout = 5s;

// Relay registration: a Hello or Register unanswered after kRelayFirstWait is sent again, each
// wait twice the one before up to kRelayMaxWait; after kRelayTries unanswered sends the round
// ends and the next starts after kRelayMaxWait.
constexpr auto kRelayFirstWait = 250ms;
constexpr auto kRelayMaxWait = 2000ms;
constexpr int kRelayTries = 8;

}  // namespace veltrock::p2p::detail
