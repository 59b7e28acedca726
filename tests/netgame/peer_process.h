// Child processes for tests that run veltrock-peer and veltrock-relay: output and error to
// files, waits with bounds, and the peer's hash and event lines read back.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace veltrock::testing {

namespace fs = std::filesystem;
using ProcessClock = std::chrono::steady_clock;

fs::path temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "veltrock-peers-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A child process whose standard output and error go to files; ended by the test at the latest
// when it is destroyed. It keeps traffic on loopback (GXR_NET_LOOPBACK=1) unless told otherwise.
enum class Loopback : std::uint8_t { No, Yes };

class Child {
  public:
    Child(const fs::path& dir, const std::string& label, std::vector<std::string> argv,
          const std::map<std::string, std::string>& env, Loopback loopback = Loopback::Yes)
        : out_(dir / (label + ".out")), err_(dir / (label + ".err")) {
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0) ::_exit(127);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::setenv("GXR_VERSION_URL", "", 1);
            if (loopback == Loopback::Yes) {
                ::setenv("GXR_NET_LOOPBACK", "1", 1);
            } else {
                ::unsetenv("GXR_NET_LOOPBACK");
            }
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits until the text shows in its output or error; false at the limit or when it ended.
    bool wait_for(const std::string& text, std::chrono::seconds limit) {
        const auto end = ProcessClock::now() + limit;
        while (ProcessClock::now() < end) {
            if (out().find(text) != std::string::npos || err().find(text) != std::string::npos)
                return true;
            if (ended()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Its exit status once it has ended; none when killed at the limit or by a signal.
    std::optional<int> wait(std::chrono::seconds limit) {
        const auto end = ProcessClock::now() + limit;
        while (!ended() && ProcessClock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!ended()) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            status_ = -1;
            return std::nullopt;
        }
        return *status_ >= 0 ? status_ : std::nullopt;
    }
    void stop() {
        if (ended()) return;
        ::kill(pid_, SIGTERM);
        (void)wait(std::chrono::seconds(10));
    }
    std::string out() const { return read_all(out_); }
    std::string err() const { return read_all(err_); }

  private:
    bool ended() {
        if (status_) return true;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return true;
    }
    fs::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct PeerOutput {
    std::map<std::uint64_t, std::string> hashes;
    std::vector<std::string> events;
};

PeerOutput parse(const std::string& out) {
    PeerOutput p;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("hash ", 0) == 0) {
            std::istringstream f(line.substr(5));
            std::uint64_t tick = 0;
            std::string hash;
            f >> tick >> hash;
            p.hashes[tick] = hash;
        } else if (line.rfind("event ", 0) == 0) {
            p.events.push_back(line);
        }
    }
    return p;
}

}  // namespace veltrock::testing
