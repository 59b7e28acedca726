// Namespaced test networks for tests run as root: a lab of routers and players built by
// tests/netlab/netlab.sh, removed when the Lab goes (also when the test process aborts or is
// interrupted; labs of processes that died harder are swept by the next Lab), and run-time
// threads that live inside one of its namespaces.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef VELTROCK_NETLAB_SCRIPT
#error "VELTROCK_NETLAB_SCRIPT must name tests/netlab/netlab.sh"
#endif

namespace veltrock::netlab {

enum class Node : std::uint8_t { Public, Cone, ConeAnswering, Symmetric };

inline const char* kind_name(Node n) {
    switch (n) {
        case Node::Public: return "public";
        case Node::Cone: return "cone";
        case Node::ConeAnswering: return "cone-answering";
        case Node::Symmetric: return "symmetric";
    }
    return "public";
}

namespace detail {

// Runs the script with these arguments, without a shell; true when it exits with 0.
inline bool run_script(const std::vector<std::string>& args, bool quiet = false) {
    std::vector<char*> argv;
    std::string script = VELTROCK_NETLAB_SCRIPT;
    argv.push_back(script.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Lab names for the emergency clean-up, readable from a signal handler.
constexpr int kMaxLabs = 8;
inline char live_labs[kMaxLabs][32];

inline void emergency_down(int sig) {
    for (auto& name : live_labs) {
        if (name[0] == 0) continue;
        pid_t pid = fork();
        if (pid == 0) {
            char script[] = VELTROCK_NETLAB_SCRIPT;
            char down[] = "down";
            char* argv[] = {script, down, name, nullptr};
            execv(script, argv);
            _exit(127);
        }
        if (pid > 0) waitpid(pid, nullptr, 0);
        name[0] = 0;
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

inline void install_handlers() {
    static bool done = false;
    if (done) return;
    done = true;
    for (int sig : {SIGABRT, SIGINT, SIGTERM, SIGSEGV}) std::signal(sig, emergency_down);
}

}  // namespace detail

// Why no lab can be built here, or nothing when one can.
inline std::optional<std::string> unavailable() {
    static std::optional<std::optional<std::string>> cached;
    if (cached) return *cached;
    if (geteuid() != 0) {
        cached = std::optional<std::string>("network namespaces need root; not running as root");
        return *cached;
    }
    std::string probe = "nl" + std::to_string(getpid()) + "x0";
    bool ok = detail::run_script({"up", probe, "cone"}, true);
    detail::run_script({"down", probe}, true);
    cached = ok ? std::optional<std::string>()
                : std::optional<std::string>(
                      "can't build a namespaced network here (needs ip, nft and netns support)");
    return *cached;
}

class Lab {
  public:
    explicit Lab(const std::vector<Node>& nodes) {
        static std::atomic<int> counter{0};
        name_ = "nl" + std::to_string(getpid()) + "x" + std::to_string(++counter);
        detail::run_script({"sweep"}, true);
        detail::install_handlers();
        for (auto& slot : detail::live_labs) {
            if (slot[0] == 0) {
                std::snprintf(slot, sizeof slot, "%s", name_.c_str());
                slot_ = slot;
                break;
            }
        }
        std::vector<std::string> args{"up", name_};
        for (Node n : nodes) args.push_back(kind_name(n));
        if (!detail::run_script(args)) {
            release();
            throw std::runtime_error("couldn't build the namespaced network " + name_);
        }
    }
    ~Lab() { release(); }
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    // Node numbers count from 1 in the order given.
    std::string player_ns(int node) const { return name_ + "-p" + std::to_string(node); }
    std::string core_ns() const { return name_ + "-core"; }
    static constexpr const char* kRelayAddress = "198.18.0.1";

    bool set_loss(int node, int percent) {
        return detail::run_script({"loss", name_, std::to_string(node), std::to_string(percent)});
    }
    // Blocks or opens every path between nodes; the relay in the core stays reachable.
    bool set_blocked(bool blocked) {
        return detail::run_script({"block", name_, blocked ? "on" : "off"});
    }

  private:
    void release() {
        if (name_.empty()) return;
        detail::run_script({"down", name_}, true);
        if (slot_) slot_[0] = 0;
        slot_ = nullptr;
        name_.clear();
    }
    std::string name_;
    char* slot_ = nullptr;
};

// Moves the calling thread into namespace `ns`; the sockets it opens from then on live there.
inline void enter(const std::string& ns) {
    std::string path = "/run/netns/" + ns;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "couldn't enter network namespace %s: %s\n", ns.c_str(),
                     std::strerror(errno));
        std::abort();
    }
    close(fd);
}

// A run time whose worker threads live in one namespace of a lab.
class NsIoPool {
  public:
    NsIoPool(std::string ns, int threads = 2) : guard_(asio::make_work_guard(io)) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this, ns] {
                enter(ns);
                io.run();
            });
    }
    ~NsIoPool() {
        guard_.reset();
        io.stop();
        for (auto& t : threads_) t.join();
    }
    asio::io_context io;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace veltrock::netlab
