// The version check: fetches the published version text once per run on a thread of its own.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltrock::net {

// The game's own version, thousandths (shown as 0.009); also the protocol version of Join.
inline constexpr std::uint32_t GAME_VERSION = 9;

struct VersionInfo {
    std::uint32_t number = 0;  // major x 1000 + minor
    std::string message;       // the update notice; empty when the text has none
    bool operator==(const VersionInfo&) const = default;
};

// The download page (the build setting VELTROCK_DOWNLOAD_URL, empty when the build has none),
// also opened by the menu's Download button.
std::string_view download_url();

// The address of the published version text: `variable` when it is valid UTF-8 (even empty),
// else `download_page` + "/version.txt", or empty (no check) when there is no download page.
std::string version_url_from(const char* variable, std::string_view download_page);

// version_url_from(GXR_VERSION_URL, download_url()).
std::string version_url();

// "9" -> "0.009", 1200 -> "1.200".
std::string format_version(std::uint32_t number);

// The version of a first line such as " v1.2 ", or nothing. A major whose x 1000 does not fit
// 32 bits is no version.
[[nodiscard]] std::optional<std::uint32_t> parse_version_line(std::string_view line);

// A whole version text: the version from its first line, the message from the others.
[[nodiscard]] std::optional<VersionInfo> parse_version_text(std::string_view text);

// The PEM roots servers are checked against (built in, not the system's store).
std::string_view builtin_root_certs();

struct FetchRequest {
    std::string url;
    std::string_view root_certs_pem;
    std::chrono::milliseconds time_limit{4000};  // for the whole request, body included
    std::size_t max_body = 64 * 1024;            // a longer body fails the fetch
};

// GET over https only, certificates verified against the request's roots, redirects followed to
// https only, 2xx only; the body as UTF-8 with invalid sequences replaced. Throws
// std::runtime_error on any failure.
asio::awaitable<std::string> fetch_text(FetchRequest request);

// Sets up the HTTPS client once per process; throws std::runtime_error when it cannot.
// fetch_text calls it too.
void init_fetch_library();

// fetch_text of version_url() against the built-in roots.
asio::awaitable<std::string> fetch_version_text();

namespace detail {
struct VersionSlot;
}

// The sending end of the check's one result.
class VersionSender {
  public:
    explicit VersionSender(std::shared_ptr<detail::VersionSlot> slot);
    VersionSender(VersionSender&&) noexcept = default;
    VersionSender& operator=(VersionSender&&) noexcept = default;
    ~VersionSender();
    // Delivers the result; dropped when the receiver is gone. Only the first send counts.
    // Returns whether this send delivered it.
    bool send(std::optional<VersionInfo> info);

  private:
    std::shared_ptr<detail::VersionSlot> slot_;
};

// The receiving end, polled without waiting.
class VersionReceiver {
  public:
    explicit VersionReceiver(std::shared_ptr<detail::VersionSlot> slot);
    VersionReceiver(VersionReceiver&&) noexcept = default;
    VersionReceiver& operator=(VersionReceiver&&) noexcept = default;
    ~VersionReceiver();
    // The result once it has come (an absent VersionInfo when the check failed), taken once.
    [[nodiscard]] std::optional<std::optional<VersionInfo>> try_recv();
    // True when no result will come any more: already taken, or the sender left without one.
    bool disconnected() const;

  private:
    std::shared_ptr<detail::VersionSlot> slot_;
};

// A connected pair.
std::pair<VersionSender, VersionReceiver> version_channel();

// Starts the "version-check" thread and returns at once. Without an address (version_url()
// empty), or if the thread cannot start, the receiver reports disconnected and nothing else
// happens: no thread, no name looked up.
VersionReceiver spawn_version_check();

// The thread's body: fetch, parse, send one result.
void run_version_check(VersionSender sender);

}  // namespace veltrock::net
