// Background threads and the process's exit: the exit stops and joins them, so that no thread
// runs on while the libraries it uses are torn down. The exits happen in forked children.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>

#include "net/background_thread.h"
#include "net/roles.h"
#include "net/version.h"

namespace veltrock::net {
namespace {

using namespace std::chrono_literals;

// A thread body that waits until told to go, by its stop hook or by the test.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return open; });
    }
};

// A TCP listener on 127.0.0.1 that never accepts: a request to it waits for an answer.
struct SilentListener {
    int fd = -1;
    int port = 0;
    SilentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "no listener on 127.0.0.1";
        }
        port = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd); }
    // True once a connection waits, within `limit`.
    bool wait_for_connection(std::chrono::milliseconds limit) const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }
};

// Runs `child` in a forked process, which then leaves through exit(0). The exit status, or -1 for
// a signal, or -2 when the child has not ended within 10 s (it is killed).
int exit_status_of(const std::function<void()>& child) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        child();
        std::exit(0);
    }
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        ::poll(nullptr, 0, 10);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -2;
}

TEST(BackgroundThread, FinishCallsTheStopHookAndJoinsTheThread) {
    const int status = exit_status_of([] {
        auto gate = std::make_shared<Gate>();
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        auto started = std::make_shared<Gate>();
        const std::error_code ec = start_background_thread("bg-test", [gate, stopped, started] {
            const BackgroundStop stop([gate] { gate->release(); });
            started->release();
            gate->wait();
            stopped->store(true);
        });
        if (ec) std::_Exit(3);
        started->wait();
        if (!finish_background_threads(5000ms)) std::_Exit(4);
        if (!stopped->load()) std::_Exit(5);
    });
    EXPECT_EQ(status, 0);
}

TEST(BackgroundThread, AThreadThatIgnoresTheStopIsLeftAfterTheLimit) {
    const int status = exit_status_of([] {
        auto gate = std::make_shared<Gate>();
        if (start_background_thread("bg-test", [gate] { gate->wait(); })) std::_Exit(3);
        if (finish_background_threads(50ms)) std::_Exit(4);
        gate->release();
        if (!finish_background_threads(5000ms)) std::_Exit(5);
    });
    EXPECT_EQ(status, 0);
}

TEST(BackgroundThread, AStopMadeDuringTheExitIsCalledAtOnce) {
    const int status = exit_status_of([] {
        if (!finish_background_threads(10ms)) std::_Exit(3);
        bool called = false;
        const BackgroundStop stop([&called] { called = true; });
        if (!called) std::_Exit(4);
    });
    EXPECT_EQ(status, 0);
}

// The version check waiting on a server that never answers while the program ends: before, the
// exit tore down the HTTPS client under the running thread now and then.
TEST(BackgroundThread, ExitDuringAVersionRequestEndsCleanly) {
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);
    const SilentListener listener;
    const std::string url = "https://127.0.0.1:" + std::to_string(listener.port) + "/version.txt";
    for (int run = 0; run < 12; ++run) {
        const int status = exit_status_of([&] {
            setenv("GXR_VERSION_URL", url.c_str(), 1);
            VersionReceiver receiver = spawn_version_check();
            // Half the runs leave at once, half once the request is under way.
            if (run % 2 == 1 && !listener.wait_for_connection(3000ms)) std::_Exit(3);
        });
        EXPECT_EQ(status, 0) << "run " << run;
    }
}

// Kept by a global, so that a leak checker counts it as reachable.
NetHandle* volatile g_never_released = nullptr;

asio::awaitable<void> wait_an_hour(std::shared_ptr<Gate> started, RoleIo) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    started->release();
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(BackgroundThread, ExitWithARoleStillRunningEndsCleanly) {
    for (int run = 0; run < 6; ++run) {
        const int status = exit_status_of([] {
            auto started = std::make_shared<Gate>();
            Role role = [started](RoleIo io) { return wait_an_hour(started, std::move(io)); };
            // The handle is never released: nothing but the exit ends the role.
            g_never_released = new NetHandle(start_net_role(std::move(role)));
            started->wait();
        });
        EXPECT_EQ(status, 0) << "run " << run;
    }
}

}  // namespace
}  // namespace veltrock::net
