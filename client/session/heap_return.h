// Giving the allocator's free pages back to the system where a game is left. A game's world and
// logs are hundreds of MB of small blocks; once freed the allocator keeps them resident, and the
// next game's blocks never fit the old holes exactly, so each game left would stay resident in
// part. Game thread; the call takes each malloc arena's lock in turn.
#pragma once

#include <cstdint>
#include <utility>

namespace veltrock::session {

// Returns the free pages of every malloc arena to the system; what is in use stays where it is.
// Some tens of ms once a mountain game is freed, well under 1 ms during one (bench_heap_return).
// Nothing where the C library has no such call.
void give_back_free_heap();

// From the first call on, blocks of 128 KiB and more get a mapping of their own, given
// back whole when freed, for the rest of the process (glibc would otherwise raise that threshold
// as big blocks are freed, and a next game's big blocks would then split the holes of the last).
void keep_large_blocks_apart();

// How many times this process has given its free heap back (for tests).
std::uint64_t heap_give_backs();

// True while its owner still holds a game; moving it clears the source.
class GameHeld {
  public:
    GameHeld() = default;
    GameHeld(GameHeld&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    GameHeld& operator=(GameHeld&&) = delete;
    GameHeld(const GameHeld&) = delete;
    GameHeld& operator=(const GameHeld&) = delete;

    explicit operator bool() const { return held_; }

  private:
    bool held_ = true;
};

}  // namespace veltrock::session
