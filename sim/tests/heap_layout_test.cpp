// Results do not depend on where the heap puts things: the same play, tick by tick, in child
// processes whose heaps are laid out differently. Peers allocate alike only by luck: a joining
// peer replays from the start while the others played along with the renderer, the network and
// whatever else shares their heap.
//
// Bullet's allocations in a child come from an arena of its own, at rising or at falling
// addresses (so that every comparison of two Bullet addresses goes one way or the other); the
// falling layout also scatters the C heap and fills fresh and freed blocks with a pattern.
#include <LinearMath/btAlignedAllocator.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/tests/harness.h"

namespace veltrock::sim {
namespace {

enum class HeapLayout { Rising, Falling };

const char* name_of(HeapLayout layout) {
    return layout == HeapLayout::Rising ? "rising" : "falling";
}

constexpr std::size_t kArenaBytes = std::size_t{1} << 30;

struct Arena {
    char* base = nullptr;
    std::atomic<std::size_t> used{0};
    bool falling = false;
};

Arena& arena() {
    static Arena a;
    return a;
}

// Never reuses a block, so addresses follow the order of allocation (or its reverse).
void* arena_alloc(std::size_t bytes) {
    Arena& a = arena();
    const std::size_t n = (bytes + 15) & ~std::size_t{15};
    const std::size_t at = a.used.fetch_add(n);
    if (at + n > kArenaBytes) std::_Exit(3);
    return a.falling ? a.base + kArenaBytes - at - n : a.base + at;
}

// Blocks from before the arena was installed go back to the C heap.
void arena_free(void* p) {
    const char* c = static_cast<const char*>(p);
    const Arena& a = arena();
    if (c >= a.base && c < a.base + kArenaBytes) return;
    std::free(p);
}

// Holes of many sizes all over the C heap, so that later blocks land in a different order.
void scatter_c_heap() {
    static std::vector<void*> kept;
    std::uint32_t x = 2463534242u;
    for (int i = 0; i < 20000; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        void* p = std::malloc(16 + (x % 1500));
        if ((x >> 11) % 3 != 0) {
            kept.push_back(p);
        } else {
            std::free(p);
        }
    }
    for (std::size_t i = 0; i < kept.size(); i += 2) std::free(kept[i]);
}

bool install(HeapLayout layout) {
    Arena& a = arena();
    void* m = mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return false;
    a.base = static_cast<char*>(m);
    a.falling = layout == HeapLayout::Falling;
    if (a.falling) {
        mallopt(M_PERTURB, 0x5a);
        scatter_c_heap();
    }
    btAlignedAllocSetCustom(arena_alloc, arena_free);
    return true;
}

bool write_all(int fd, const void* data, std::size_t bytes) {
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::write(fd, p, bytes);
        if (n <= 0) return false;
        p += n;
        bytes -= static_cast<std::size_t>(n);
    }
    return true;
}

// The hashes `run` records, computed in a child process with the given layout. Empty, with
// `error` set, when the child fails.
std::vector<std::uint64_t> hashes_in_child(
    HeapLayout layout, const std::function<void(std::vector<std::uint64_t>&)>& run,
    std::string& error) {
    int fds[2];
    if (::pipe(fds) != 0) {
        error = "no pipe";
        return {};
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = "no fork";
        return {};
    }
    if (pid == 0) {
        ::close(fds[0]);
        if (!install(layout)) std::_Exit(2);
        std::vector<std::uint64_t> hashes;
        run(hashes);
        const bool ok = write_all(fds[1], hashes.data(), hashes.size() * sizeof hashes[0]);
        std::_Exit(ok ? 0 : 4);
    }
    ::close(fds[1]);
    std::string bytes;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = std::string(name_of(layout)) + " child failed, status " + std::to_string(status);
        return {};
    }
    std::vector<std::uint64_t> hashes(bytes.size() / sizeof(std::uint64_t));
    std::memcpy(hashes.data(), bytes.data(), hashes.size() * sizeof(std::uint64_t));
    return hashes;
}

// The first index where two runs differ, or -1 when they agree over the shorter one.
long first_difference(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] != b[i]) return static_cast<long>(i);
    }
    return -1;
}

void expect_same_in_every_layout(const std::function<void(std::vector<std::uint64_t>&)>& run) {
    std::vector<std::uint64_t> here;
    run(here);
    ASSERT_FALSE(here.empty());
    for (HeapLayout layout : {HeapLayout::Rising, HeapLayout::Falling}) {
        std::string error;
        const std::vector<std::uint64_t> there = hashes_in_child(layout, run, error);
        ASSERT_EQ(there.size(), here.size()) << name_of(layout) << ": " << error;
        EXPECT_EQ(first_difference(here, there), -1)
            << "first tick that differs with " << name_of(layout) << " addresses";
    }
}

TEST(HeapLayout, FullActivityIsTheSameTickByTickWhereverTheHeapPutsThings) {
    expect_same_in_every_layout([](std::vector<std::uint64_t>& hashes) {
        testing::run_full_activity(3600, [&](const Sim& s) { hashes.push_back(s.state_hash()); });
    });
}

// Climbers bump into each other and into the level's pieces, gaining several contacts at once.
TEST(HeapLayout, WalkingCrowdIsTheSameTickByTickWhereverTheHeapPutsThings) {
    expect_same_in_every_layout([](std::vector<std::uint64_t>& hashes) {
        testing::run_walking_crowd(900, [&](const Sim& s) { hashes.push_back(s.state_hash()); });
    });
}

}  // namespace
}  // namespace veltrock::sim
