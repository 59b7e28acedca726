// The heap's free pages go back where a game is left: once for each session that held a game, not
// for the shells it was moved out of, and on the host once for each guest that leaves the game.
#include "client/session/heap_return.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "client/session/session.h"
#include "client/session/tests/session_test_support.h"
#include "client/session/tests/wired_session.h"

namespace veltrock::session {
namespace {

using net::NetEvent;

class HeapReturn : public testing::PlaygroundTest {};

TEST_F(HeapReturn, OnceForEachSessionThatHeldAGameHoweverOftenItMoved) {
    const std::uint64_t before = heap_give_backs();
    {
        std::optional<Session> kept;
        kept.emplace(Session::create(std::nullopt, 0, {"Ann"}, 0, {}));
        Session moved(std::move(*kept));
        kept.reset();
        Session solo = Session::solo();
        EXPECT_EQ(heap_give_backs(), before);
    }
    EXPECT_EQ(heap_give_backs(), before + 2);
}

TEST_F(HeapReturn, OnTheHostForEachGuestThatLeaves) {
    struct Case {
        const char* what;
        net::PeerId peer;
        std::uint64_t give_backs;
    };
    const Case cases[] = {
        {"a guest of the game", 2, 1},
        {"a peer that never played", 9, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::Wired host(0, {"Hal", "Ann", "Bo"}, 4, {1, 2});
        const std::uint64_t before = heap_give_backs();
        host.s().handle_net_event(NetEvent::PeerDisconnected{"left the game", c.peer});
        EXPECT_EQ(heap_give_backs() - before, c.give_backs);
    }
}

#if defined(__GLIBC__)
// Kept where the compiler cannot see through it, so that no allocation below is left out.
void* volatile g_block = nullptr;

std::size_t mapped_bytes() {
    return mallinfo2().hblkhd;
}

// A big block freed would raise glibc's threshold past a game's big blocks, which then come from
// the heap and split its holes; once held apart, each of them is mapped alone.
TEST(LargeBlocks, StayMappedOnTheirOwnAfterABiggerOneIsFreed) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer's allocator stands in for glibc's, whose mappings this counts";
#endif
    constexpr std::size_t kBig = 24u << 20;
    constexpr std::size_t kGameSized = 1u << 20;
    keep_large_blocks_apart();
    g_block = std::malloc(kBig);
    ASSERT_NE(g_block, nullptr);
    std::free(g_block);
    const std::size_t before = mapped_bytes();
    g_block = std::malloc(kGameSized);
    ASSERT_NE(g_block, nullptr);
    EXPECT_GE(mapped_bytes(), before + kGameSized);
    std::free(g_block);
    g_block = nullptr;
}
#endif

}  // namespace
}  // namespace veltrock::session
