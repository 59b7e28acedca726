// Namespaced test networks for tests run as root: a lab of routers and players built by
// tests/netlab/netlab.sh, removed when the Lab goes (also when the test process aborts or is
// interrupted; labs of processes that died harder are swept by the next Lab), and run-time
// threads that live inside one of its namespaces.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "p2p/tests/io_pool.h"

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

// A node of a lab: a public player, or a router of this kind with `players` players behind it.
// `link_of`: the number of an earlier node whose link to the core this node's outside end shares
// (the two then reach each other in one routed hop); 0: a link of its own.
struct NodeSpec {
    Node kind = Node::Public;
    int players = 1;
    int link_of = 0;
};

inline std::vector<NodeSpec> one_player_each(const std::vector<Node>& nodes) {
    std::vector<NodeSpec> specs;
    for (Node n : nodes) specs.push_back({n, 1});
    return specs;
}

class Lab {
  public:
    explicit Lab(const std::vector<Node>& nodes) : Lab(one_player_each(nodes)) {}
    explicit Lab(const std::vector<NodeSpec>& nodes) {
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
        for (const NodeSpec& n : nodes)
            args.push_back(std::string(kind_name(n.kind)) +
                           (n.players == 1 ? "" : ":" + std::to_string(n.players)) +
                           (n.link_of == 0 ? "" : "@" + std::to_string(n.link_of)));
        if (!detail::run_script(args)) {
            release();
            throw std::runtime_error("couldn't build the namespaced network " + name_);
        }
    }
    ~Lab() { release(); }
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    // Node numbers count from 1 in the order given; players behind a router from 1.
    std::string player_ns(int node, int player = 1) const {
        std::string ns = name_ + "-p" + std::to_string(node);
        return player == 1 ? ns : ns + "-" + std::to_string(player);
    }
    const std::string& name() const { return name_; }
    std::string core_ns() const { return name_ + "-core"; }
    static constexpr const char* kRelayAddress = "198.18.0.1";

    // Percent of the packets to and from the node dropped; 100 makes its link dark.
    bool set_loss(int node, int percent) {
        return detail::run_script({"loss", name_, std::to_string(node), std::to_string(percent)});
    }
    // Holds the node's packets ms +- jitter_ms each way through the TUN forwarder `tool` (0: none),
    // which ends after `seconds` at the latest.
    bool set_delay(int node, int ms, int jitter_ms, const std::string& tool, int seconds) {
        return detail::run_script({"delay", name_, std::to_string(node), std::to_string(ms),
                                   std::to_string(jitter_ms), tool, std::to_string(seconds)});
    }
    // Limits the node's link to kbit kbit/s each way (0: no limit).
    bool set_rate(int node, int kbit) {
        return detail::run_script({"rate", name_, std::to_string(node), std::to_string(kbit)});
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
class NsIoPool : public p2p::test::IoPool {
  public:
    explicit NsIoPool(const std::string& ns, int threads = 2)
        : IoPool(threads, [ns] { enter(ns); }) {}
};

}  // namespace veltrock::netlab

// In a GoogleTest test: skips it, saying why, where no lab can be built.
#define NETLAB_SKIP_WITHOUT_LAB()                                          \
    do {                                                                   \
        if (auto why = ::veltrock::netlab::unavailable()) {                \
            GTEST_SKIP() << "no namespaced network: " << *why;             \
        }                                                                  \
    } while (0)
