// Bounds on hangs in tests (never speed checks), stretched only where the code is known to run
// slower: a lane whose build runs several times slower (scripts/tsan.sh) exports
// VELTROCK_HANG_SCALE, a whole factor, and gives CMake the same for the CTest time limits.
// Unset, every bound is as written. `eventually` is the one way a test waits for a condition.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace veltrock::testing {

inline int hang_scale() {
    static const int scale = [] {
        const char* text = std::getenv("VELTROCK_HANG_SCALE");
        if (!text || !*text) return 1;
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        // A lane that asks for a stretch it does not get would fail for the wrong reason.
        if (*end != '\0' || n < 1 || n > 100) {
            std::fprintf(stderr, "VELTROCK_HANG_SCALE must be a whole number 1 to 100, not '%s'\n",
                         text);
            std::abort();
        }
        return static_cast<int>(n);
    }();
    return scale;
}

template <typename Rep, typename Period>
std::chrono::duration<Rep, Period> hang_bound(std::chrono::duration<Rep, Period> limit) {
    return limit * hang_scale();
}

// Asks `predicate` until it holds (true) or `limit`, stretched as hang_bound does, has passed
// (false, after one last ask), sleeping `poll` between asks. The predicate may do the waiting's
// work itself (drain a queue, read a socket), and is asked on the calling thread.
template <typename Predicate, typename Rep, typename Period>
bool eventually(Predicate&& predicate, std::chrono::duration<Rep, Period> limit,
                std::chrono::nanoseconds poll = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + hang_bound(limit);
    for (;;) {
        const bool late = std::chrono::steady_clock::now() >= deadline;
        if (predicate()) return true;
        if (late) return false;
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace veltrock::testing
