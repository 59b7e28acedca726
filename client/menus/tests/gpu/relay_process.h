// A veltrock-relay child on 127.0.0.1 with a port of the system's choosing, its output in a file,
// for tests that run cragwend processes (or a windowed app of their own) through it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "tests/hang_bound.h"

namespace veltrock::testing {

inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class RelayProcess {
  public:
    explicit RelayProcess(const std::filesystem::path& dir) : log_(dir / "relay.log") {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl(VELTROCK_RELAY_PATH, VELTROCK_RELAY_PATH, "--listen", "127.0.0.1:0",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~RelayProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    // The port from its "listening on" line, waiting at most `limit`.
    std::optional<int> port(std::chrono::seconds limit) const {
        const std::regex line("listening on 127\\.0\\.0\\.1:([0-9]+)");
        std::optional<int> found;
        veltrock::testing::eventually(
            [&] {
                std::smatch m;
                const std::string text = read_all(log_);
                if (std::regex_search(text, m, line)) found = std::stoi(m[1]);
                return found.has_value();
            },
            limit, std::chrono::milliseconds(20));
        return found;
    }
    std::string output() const { return read_all(log_); }

  private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

}  // namespace veltrock::testing
