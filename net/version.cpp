/*
 * Finds out the published version without holding up the caller. spawn_version_check makes a
 * sender and a receiver that share one mutex-guarded slot, and gives the sender to a background
 * thread. That thread builds the address, runs the fetch on an io_context of its own, parses the
 * text and sends one result, which is empty on failure. The receiver polls the slot, whose flags
 * tell a result still to come from one already taken or one that will never come.
 */
#include "net/version.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "net/background_thread.h"
#include "net/utf8.h"

#ifndef VELTROCK_DOWNLOAD_URL
#error "VELTROCK_DOWNLOAD_URL must be set by the build"
#endif

namespace veltrock::net {

std::string_view download_url() {
    return VELTROCK_DOWNLOAD_URL;
}

std::string version_url_from(const char* variable, std::string_view download_page) {
    // A variable that is set but empty yields an empty address, which turns the check off; a null
    // or malformed one falls through to the download page.
    if (variable && is_valid_utf8(variable)) return variable;
    if (download_page.empty()) return {};
    return std::string(download_page) + "/version.txt";
}

std::string version_url() {
    return version_url_from(std::getenv("GXR_VERSION_URL"), download_url());
}

std::string format_version(std::uint32_t number) {
    std::string minor = std::to_string(number % 1000);
    // The remainder has one to three digits, so the subtraction cannot go below zero. 1045 leaves
    // "45", padded to "045", and gives "1.045".
    minor.insert(0, 3 - minor.size(), '0');
    return std::to_string(number / 1000) + "." + minor;
}

namespace {

bool all_ascii_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    // One plus sign is accepted; a second one fails the digit check.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !all_ascii_digits(s)) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so v is at most 32 bits wide before the next multiplication and
        // the 64-bit sum cannot overflow.
        if (v > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// Lines split at "\n", each without a trailing "\r"; a final line break starts no new line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Needed before the next line: npos + 1 wraps to 0, which would remove nothing and loop
        // forever.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace

std::optional<std::uint32_t> parse_version_line(std::string_view line) {
    line = trim_unicode_space(line);
    while (!line.empty() && (line.front() == 'v' || line.front() == 'V')) line.remove_prefix(1);
    const std::size_t dot = line.find('.');
    const std::string_view major_text = line.substr(0, dot);
    // Without a dot the minor part is zero, so "2" means 2000. A dot with nothing after it leaves
    // an empty minor part, which is rejected below.
    const std::string_view minor_text = dot == std::string_view::npos ? "0" : line.substr(dot + 1);

    const std::optional<std::uint32_t> major = parse_u32(major_text);
    if (!major) return std::nullopt;
    if (minor_text.empty() || minor_text.size() > 3 || !all_ascii_digits(minor_text)) {
        return std::nullopt;
    }
    std::uint32_t minor = 0;
    // The minor digits are decimals and are padded on the right: "1.2" gives 200 and so 1200,
    // while "1.05" gives 050 and so 1050.
    for (std::size_t i = 0; i < 3; ++i) {
        minor = minor * 10 +
                (i < minor_text.size() ? static_cast<std::uint32_t>(minor_text[i] - '0') : 0);
    }
    // A number that does not fit is no version, rather than a wrapped (and wrongly small) one.
    const std::uint64_t number = std::uint64_t{*major} * 1000 + minor;
    // The largest version that passes is 4294967.295.
    if (number > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

std::optional<VersionInfo> parse_version_text(std::string_view text) {
    const std::vector<std::string_view> lines = split_lines(text);
    if (lines.empty()) return std::nullopt;
    // Only the first line may hold the version, so a text that opens with a blank line is
    // rejected.
    const std::optional<std::uint32_t> number = parse_version_line(lines.front());
    if (!number) return std::nullopt;
    VersionInfo info{*number, {}};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = trim_unicode_space(lines[i]);
        if (line.empty()) continue;
        // Blank lines vanish and the rest are joined by single spaces: "1.2\n a \n\nb" has the
        // message "a b".
        if (!info.message.empty()) info.message.push_back(' ');
        info.message.append(line);
    }
    return info;
}

asio::awaitable<std::string> fetch_version_text() {
    FetchRequest request;
    request.url = version_url();
    request.root_certs_pem = builtin_root_certs();
    co_return co_await fetch_text(request);
}

namespace detail {
// State shared by both ends, read and written under the mutex. The outer optional of value says
// whether a result is waiting, the inner one whether the check found a version. sent stays true
// after the value is taken, so a second send cannot refill the slot.
struct VersionSlot {
    std::mutex mutex;
    std::optional<std::optional<VersionInfo>> value;
    bool sent = false;
    bool sender_gone = false;
    bool receiver_gone = false;
    bool taken = false;
};
}  // namespace detail

VersionSender::VersionSender(std::shared_ptr<detail::VersionSlot> slot) : slot_(std::move(slot)) {}

VersionSender::~VersionSender() {
    // A moved-from sender has a null slot and must not report the live sender as gone.
    if (!slot_) return;
    std::lock_guard lock(slot_->mutex);
    slot_->sender_gone = true;
}

bool VersionSender::send(std::optional<VersionInfo> info) {
    std::lock_guard lock(slot_->mutex);
    if (slot_->sent || slot_->receiver_gone) return false;
    slot_->sent = true;
    // An empty info still fills the outer optional, so a failed check arrives as a result and is
    // not mistaken for one still pending.
    slot_->value = std::move(info);
    return true;
}

VersionReceiver::VersionReceiver(std::shared_ptr<detail::VersionSlot> slot)
    : slot_(std::move(slot)) {}

VersionReceiver::~VersionReceiver() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mutex);
    slot_->receiver_gone = true;
}

std::optional<std::optional<VersionInfo>> VersionReceiver::try_recv() {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->value) return std::nullopt;
    slot_->taken = true;
    return std::exchange(slot_->value, std::nullopt);
}

bool VersionReceiver::disconnected() const {
    std::lock_guard lock(slot_->mutex);
    // A sender that has left is not enough: it normally goes right after sending, while the value
    // still waits to be taken.
    return slot_->taken || (slot_->sender_gone && !slot_->value);
}

std::pair<VersionSender, VersionReceiver> version_channel() {
    auto slot = std::make_shared<detail::VersionSlot>();
    return {VersionSender(slot), VersionReceiver(slot)};
}

void run_version_check(VersionSender sender) {
    std::optional<VersionInfo> result;
    try {
        asio::io_context io(1);
        // Declared after io so that it is destroyed first; its callback refers to io.
        const BackgroundStop stop_at_exit([&io] { io.stop(); });  // an exit ends the request
        std::optional<std::string> text;
        // A failed fetch arrives here as an exception pointer and leaves text unset, as does a
        // stop before completion; the result then stays empty.
        asio::co_spawn(io, fetch_version_text(), [&](std::exception_ptr e, std::string body) {
            if (!e) text = std::move(body);
        });
        io.run();
        if (text) result = parse_version_text(*text);
    } catch (const std::exception&) {
        result.reset();  // every failure is simply no version
    }
    sender.send(std::move(result));  // nobody to tell when the game stopped waiting
}

VersionReceiver spawn_version_check() {
    auto [sender, receiver] = version_channel();
    // The explicit move is needed: receiver is a structured binding, which a return does not move
    // by itself, and its type cannot be copied.
    if (version_url().empty()) return std::move(receiver);  // the sender leaves without a result
    try {
        init_fetch_library();  // here, so that its exit handlers run after the wait for the thread
    } catch (const std::runtime_error&) {
        // The thread's fetch fails in turn and sends no version.
    }
    // The sender can only be moved; holding it through a shared_ptr keeps the lambda below
    // copyable.
    auto shared_sender = std::make_shared<VersionSender>(std::move(sender));
    const std::error_code failed = start_background_thread("version-check", [shared_sender] {
        // Moves the sender out, so what stays behind has a null slot and its destructor does
        // nothing.
        run_version_check(std::move(*shared_sender));
    });
    // No thread, no result: the sender is released here.
    if (failed) shared_sender.reset();
    return std::move(receiver);
}

}  // namespace veltrock::net
