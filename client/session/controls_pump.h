// The record the session tick and the controls-pump thread share (`PumpShared`), and the handle
// that owns the pump: the record behind one mutex, the stop flag and the thread. The pump stamps
// the latest packed local input onto every due tick on wall-clock time and queues it for the
// network; the session takes the stamped inputs once per frame.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "net/net.h"
#include "sim/input.h"

namespace veltrock::session {

// How many of the newest stamped inputs each datagram batch repeats.
inline constexpr std::size_t kRecentInputs = 12;
// The pump wakes this often.
inline constexpr std::chrono::milliseconds kPumpPeriod{2};
// The pump thread's name, as the OS shows it.
inline constexpr char kPumpThreadName[] = "controls-pump";

// The newest stamped inputs, oldest first, at most kRecentInputs: a fixed ring, so that
// stamping allocates nothing.
struct RecentInputs {
    std::array<sim::TickInput, kRecentInputs> ring{};
    std::size_t first = 0;  // ring index of the oldest
    std::size_t count = 0;

    std::size_t size() const { return count; }
    // i = 0 is the oldest.
    const sim::TickInput& operator[](std::size_t i) const {
        return ring[(first + i) % kRecentInputs];
    }
    // Appends, dropping the oldest when full.
    void push(const sim::TickInput& in) {
        if (count < kRecentInputs) {
            ring[(first + count) % kRecentInputs] = in;
            ++count;
            return;
        }
        ring[first] = in;
        first = (first + 1) % kRecentInputs;
    }
};

// Fields in this order, all behind PumpRecord::mu.
struct PumpShared {
    // Stamped since the session last took them, in tick order (pump appends, session takes all).
    std::vector<std::pair<std::uint64_t, sim::TickInput>> stamped;
    RecentInputs recent;
    double clock = 0.0;             // the pump's tick clock, fractional ticks
    double rate = 1.0;              // speed factor of the clock (the session's clock sync)
    std::uint64_t next_tick = 0;    // the next tick to stamp
    std::uint64_t input_delay = 0;  // the session's input delay, set once
    sim::TickInput latest;          // the latest packed local input (without press bits)
    std::uint16_t latched = 0;      // press-edge bits not yet stamped
    bool catching_up = false;       // the session is catching up
    // Set by a side that failed while holding the lock (std::mutex does not poison): the pump
    // ends, and the session's networked frame stops before it exchanges anything.
    bool failed = false;
};

// The record with its mutex. Shared (shared_ptr) between the game thread and the pump thread.
struct PumpRecord {
    std::mutex mu;
    PumpShared shared;
};

// Owns the pump: the shared record, the stop flag and the thread (none until one is started).
// Move-only. Destroying it sets the stop flag first, then joins the thread (one 2 ms cycle).
class PumpHandle {
  public:
    explicit PumpHandle(PumpShared initial = {})
        : record(std::make_shared<PumpRecord>()),
          pump_stop(std::make_shared<std::atomic<bool>>(false)) {
        record->shared = std::move(initial);
    }
    PumpHandle(PumpHandle&&) noexcept = default;
    PumpHandle& operator=(PumpHandle&& other) noexcept {
        if (this != &other) {
            stop();
            record = std::move(other.record);
            pump_stop = std::move(other.pump_stop);
            thread = std::move(other.thread);
        }
        return *this;
    }
    PumpHandle(const PumpHandle&) = delete;
    PumpHandle& operator=(const PumpHandle&) = delete;
    ~PumpHandle() { stop(); }

    // Sets the stop flag and waits for the thread, if one runs. Idempotent.
    void stop() {
        if (pump_stop) pump_stop->store(true);
        if (thread.joinable()) thread.join();
    }

    std::shared_ptr<PumpRecord> record;
    std::shared_ptr<std::atomic<bool>> pump_stop;
    std::thread thread;
};

// One cycle, with the record's lock held by the caller: the clock moves on by `elapsed_s` x 60 x
// `rate` (nothing for a negative or non-finite time), then every tick up to the whole part of the
// clock (saturated) + `input_delay` is stamped, oldest first, at most kRemoteHorizon of them (the
// rest in later cycles): `latest` with the latched press bits in the first of them only (only the
// look while catching up; latched bits are cleared either way), appended to `stamped` and
// `recent` and queued reliably as WireMsg::Input for `player`; then, when anything was stamped,
// one WireMsg::InputBatch of `recent` (oldest first, last_tick the newest) as a datagram. A closed
// queue drops the messages; stamping goes on. Returns how many ticks were stamped.
std::size_t pump_cycle(PumpShared& shared, double elapsed_s, const net::CommandSender& sender,
                       std::uint8_t player);

// The pump thread's body: every kPumpPeriod on the session clock, one pump_cycle with the time
// measured since the last one (0 when the clock reads earlier), until `stop` is seen at the top of
// a cycle or the record is `failed`. A cycle that throws marks the record failed and ends it.
void run_controls_pump(std::shared_ptr<const std::atomic<bool>> stop,
                       std::shared_ptr<PumpRecord> record, net::CommandSender sender,
                       std::uint8_t player);

// Starts the thread "controls-pump" running run_controls_pump over a new record holding
// `initial`, with its own sender of the network command queue (NetHandle::commands()) and the
// local player id. Aborts with "spawn controls pump: ..." when no thread can be made.
PumpHandle start_controls_pump(PumpShared initial, net::CommandSender sender,
                               std::uint8_t player);

}  // namespace veltrock::session
