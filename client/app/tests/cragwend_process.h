// Runs the built cragwend program as a child process for tests: in a fresh temporary directory,
// with GXR_NET_LOOPBACK=1 and GXR_VERSION_URL empty (nothing leaves the machine), collecting the
// exit status, standard output and standard error. A run that outlives the hang limit is killed
// and reported as hung. Optionally sends a signal once standard error holds a marker text (the
// window is up) or once the test says so, so a test waits on a condition, never on a fixed sleep.
//
// Header-only so that both client_tests and client_gpu_tests can use it.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/hang_bound.h"

namespace veltrock::testing {

struct CragwendRun {
    std::vector<std::string> args;  // after the program path
    // Extra environment: a value sets the variable, none removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::string> signal_on_stderr;  // send `signal` once stderr holds this text
    // Polled (about every 200 ms, from the thread running the child): send `signal` once it
    // returns true; for a test that chooses the moment itself.
    std::function<bool()> signal_when;
    int signal = SIGTERM;
    std::chrono::seconds hang_limit{120};
    // Called from the thread running the child: with its pid once it runs, and with standard
    // error each time more of it came; for a test that signals the child itself.
    std::function<void(pid_t)> on_start;
    std::function<void(const std::string&)> on_stderr;
};

struct CragwendResult {
    std::optional<int> exit_status;  // none when ended by a signal or hung
    std::optional<int> end_signal;
    bool hung = false;
    bool signal_sent = false;
    std::string out;
    std::string err;
    std::filesystem::path workdir;  // kept for the test to read files written there
};

// The built program's path (a compile definition of the test targets).
inline std::string cragwend_path() {
#ifdef VELTROCK_CRAGWEND_PATH
    return VELTROCK_CRAGWEND_PATH;
#else
    return {};
#endif
}

// A fresh directory under the system's temporary directory.
inline std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cragwend-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

// Writes `content` to `name` inside a fresh temporary directory and returns the full path.
inline std::filesystem::path write_temp_file(const std::string& name, const std::string& content) {
    const std::filesystem::path path = make_temp_dir() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

namespace detail {


inline std::vector<std::string> child_environment(const CragwendRun& run) {
    std::map<std::string, std::optional<std::string>> vars;
    for (char** e = ::environ; *e; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    vars["GXR_NET_LOOPBACK"] = "1";
    vars["GXR_VERSION_URL"] = "";
    for (const auto& [name, value] : run.env) vars[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : vars)
        if (value) out.push_back(name + "=" + *value);
    return out;
}

inline std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Reads what is there from fd into text; false once the pipe is closed.
inline bool drain(int fd, std::string& text) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    return n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
}

}  // namespace detail

inline CragwendResult run_cragwend_process(const CragwendRun& run) {
    CragwendResult result;
    result.workdir = make_temp_dir();
    std::vector<std::string> argv{cragwend_path()};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    std::vector<std::string> envp = detail::child_environment(run);
    std::vector<char*> argv_ptrs = detail::pointers(argv);
    std::vector<char*> envp_ptrs = detail::pointers(envp);
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        if (::chdir(result.workdir.c_str()) != 0) ::_exit(127);
        ::execve(argv_ptrs[0], argv_ptrs.data(), envp_ptrs.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (run.on_start) run.on_start(pid);
    const auto deadline = std::chrono::steady_clock::now() + hang_bound(run.hang_limit);
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.hung = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                         {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 200))) < 0 &&
            errno != EINTR)
            break;
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP)))
            out_open = detail::drain(out_pipe[0], result.out);
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) {
            err_open = detail::drain(err_pipe[0], result.err);
            if (run.on_stderr) run.on_stderr(result.err);
        }
        const bool marker = run.signal_on_stderr &&
                            result.err.find(*run.signal_on_stderr) != std::string::npos;
        if (!result.signal_sent && (marker || (run.signal_when && run.signal_when()))) {
            ::kill(pid, run.signal);
            result.signal_sent = true;
        }
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (result.hung) return result;
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.end_signal = WTERMSIG(status);
    return result;
}

}  // namespace veltrock::testing
