// netlab-delay: holds every packet that the kernel routes into a TUN device for a delay with
// jitter, then hands it back to the kernel through the same device (the lab's policy routes send
// what comes out of the device on its way). For the namespaced test networks, where the kernel
// has no queueing discipline that delays packets.
//
//   netlab-delay TUN DELAY_MS JITTER_MS SECONDS [SEED]
//
// Each packet is held DELAY_MS plus a uniform draw from -JITTER_MS to +JITTER_MS (at least 0),
// so packets may overtake each other as on a real path. It ends after SECONDS, or when the
// device goes; beyond kMaxHeld packets waiting, new ones are dropped.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxHeld = 20000;
constexpr std::size_t kMaxPacket = 65536;

int open_tun(const std::string& name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq req{};
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(req.ifr_name, IFNAMSIZ, "%s", name.c_str());
    if (::ioctl(fd, TUNSETIFF, &req) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool parse_ms(const char* text, long max, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return end != text && *end == 0 && out >= 0 && out <= max;
}

// Sends every packet whose time has come; returns false when the device is gone.
bool release_due(int fd, std::multimap<Clock::time_point, std::vector<char>>& held) {
    const auto now = Clock::now();
    while (!held.empty() && held.begin()->first <= now) {
        const std::vector<char>& p = held.begin()->second;
        if (::write(fd, p.data(), p.size()) < 0 && errno != EINVAL && errno != EAGAIN) return false;
        held.erase(held.begin());
    }
    return true;
}

int poll_wait_ms(const std::multimap<Clock::time_point, std::vector<char>>& held) {
    if (held.empty()) return 100;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(held.begin()->first - Clock::now());
    return static_cast<int>(std::clamp<long>(wait.count(), 0, 100));
}

}  // namespace

int main(int argc, char** argv) {
    long delay = 0, jitter = 0, seconds = 0;
    if (argc < 5 || argc > 6 || std::strlen(argv[1]) >= IFNAMSIZ ||
        !parse_ms(argv[2], 60000, delay) || !parse_ms(argv[3], 60000, jitter) ||
        !parse_ms(argv[4], 86400, seconds)) {
        std::fprintf(stderr, "usage: netlab-delay TUN DELAY_MS JITTER_MS SECONDS [SEED]\n");
        return 2;
    }
    const int fd = open_tun(argv[1]);
    if (fd < 0) {
        std::perror("netlab-delay: TUN device");
        return 1;
    }
    std::mt19937 random(argc == 6 ? static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10))
                                  : std::random_device{}());
    std::uniform_int_distribution<long> spread(-jitter, jitter);
    std::multimap<Clock::time_point, std::vector<char>> held;
    std::vector<char> buffer(kMaxPacket);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, poll_wait_ms(held)) < 0 && errno != EINTR) break;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) break;
        if (p.revents & POLLIN) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            if (n > 0 && held.size() < kMaxHeld) {
                const long hold = std::max(0L, delay + spread(random));
                held.emplace(Clock::now() + std::chrono::milliseconds(hold),
                             std::vector<char>(buffer.begin(), buffer.begin() + n));
            }
        }
        if (!release_due(fd, held)) break;
    }
    ::close(fd);
    return 0;
}
