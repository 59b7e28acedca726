// fetch_text: libcurl's multi interface driven by the calling coroutine's Asio executor, so the
// transfer waits on sockets and timers instead of blocking a thread.
#include <curl/curl.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "net/utf8.h"
#include "net/version.h"

namespace veltrock::net {
namespace {

// A longer chain of redirects fails the transfer.
constexpr long kMaxRedirects = 5;

}  // namespace

void init_fetch_library() {
    static std::once_flag once;
    // If the lambda throws, the flag stays unset and the next call tries again; after one success
    // later calls do nothing.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("curl_global_init failed");
        }
    });
}

namespace {

// One HTTPS request, driven by events. curl says through on_socket and on_timer what it waits for,
// Asio waits for it, and each completed wait goes back to curl through act(), which also notices
// the end and wakes run(). Objects must be owned by a shared_ptr, because the waits hold weak
// pointers to them. There is no locking, so the handlers and run() must not run at the same time.
class Transfer : public std::enable_shared_from_this<Transfer> {
  public:
    // done_ serves as an event and not as a clock: its expiry is never reached, so its wait
    // completes only when it is cancelled.
    Transfer(asio::any_io_executor ex, const FetchRequest& request)
        : ex_(ex),
          timer_(ex),
          done_(ex, asio::steady_timer::time_point::max()),
          max_body_(request.max_body) {
        multi_ = curl_multi_init();
        easy_ = curl_easy_init();
        if (!multi_ || !easy_) throw std::runtime_error("cannot create an HTTPS client");
        configure(request);
    }

    ~Transfer() {
        // The easy handle has to leave the multi handle before either is cleaned up; added_ is
        // false when run() never got that far.
        if (added_) curl_multi_remove_handle(multi_, easy_);
        if (easy_) curl_easy_cleanup(easy_);
        if (multi_) curl_multi_cleanup(multi_);  // may still close pooled sockets via close_socket
        // Runs after the cleanup, because close_socket still looks into watches_. Releasing the
        // descriptors that are left keeps their destructors from closing numbers that belong to
        // curl.
        for (auto& [fd, watch] : watches_) watch->descriptor.release();
    }

    asio::awaitable<std::string> run() {
        // The callbacks must be in place before the handle is added: adding it makes curl ask for
        // a timeout through on_timer, and the expiry of that timeout starts the transfer.
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Transfer::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
            throw std::runtime_error("cannot start the request");
        }
        added_ = true;
        // Waking by cancel completes the wait with an error; redirecting it into ec keeps it from
        // being thrown. The loop goes by result_ alone, so a transfer that has already ended is
        // not waited for.
        asio::error_code ec;
        while (!result_) co_await done_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (*result_ != CURLE_OK) {
            // curl fills error_ only when it has details; otherwise the general text for the code
            // is used.
            throw std::runtime_error(error_[0] ? error_ : curl_easy_strerror(*result_));
        }
        long status = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        // CURLOPT_FAILONERROR covers 400 and above, so this catches the other statuses outside
        // 2xx, such as 304.
        if (status < 200 || status > 299) throw std::runtime_error("unexpected HTTP status");
        co_return utf8_lossy(
            std::span(reinterpret_cast<const std::uint8_t*>(body_.data()), body_.size()));
    }

  private:
    // One registration of a socket with Asio. The descriptor only borrows the number, which curl
    // opens and closes. The generation is copied into each wait, so a completion that belongs to
    // an earlier registration of the same number can be recognised and dropped.
    struct Watch {
        explicit Watch(asio::any_io_executor ex, int fd) : descriptor(ex, fd) {}
        asio::posix::stream_descriptor descriptor;
        unsigned generation = 0;
    };

    void configure(const FetchRequest& r) {
        // curl copies the blob, so the PEM text need not outlive this call; the cast is there only
        // because the field is not const.
        curl_blob roots{const_cast<char*>(r.root_certs_pem.data()), r.root_certs_pem.size(),
                        CURL_BLOB_COPY};
        // The chain stops at the first option curl refuses, so no request goes out with part of
        // its settings, for instance when the TLS backend does not support CAINFO_BLOB. curl
        // copies the URL but keeps the plain pointers to error_ and this object, which must
        // therefore stay where it is for the whole transfer.
        const bool ok =
            curl_easy_setopt(easy_, CURLOPT_URL, r.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            // Only the given roots: neither the system's bundle nor its directory.
            curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &roots) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(r.time_limit.count())) ==
                CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_MAXFILESIZE_LARGE,
                             static_cast<curl_off_t>(r.max_body)) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::close_socket) ==
                CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, this) == CURLE_OK;
        if (!ok) throw std::runtime_error("cannot configure the HTTPS client");
    }

    // Any return value other than the number of bytes offered makes curl end the transfer with a
    // write error.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        long status = 0;
        curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status);
        // Not reading the body of a failure, nor more than the limit: both end the transfer.
        if (status < 200 || status > 299) return 0;
        // body_ never grows past max_body_, so the subtraction cannot wrap, while a sum could.
        // With a limit of 65536 and 65000 bytes stored, 536 are left and a chunk of 600 is
        // refused. This holds also when the server announces no length.
        if (n > self->max_body_ - self->body_.size()) return 0;
        self->body_.append(data, n);
        return n;
    }

    static int close_socket(void* user, curl_socket_t fd) {
        auto* self = static_cast<Transfer*>(user);
        self->forget(fd);  // out of the reactor before the number can be reused
        return ::close(fd);
    }

    // curl calls this from inside its own functions whenever its interest in a socket changes.
    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
        auto* self = static_cast<Transfer*>(user);
        if (what == CURL_POLL_REMOVE) {
            self->forget(fd);
            return 0;
        }
        // Register afresh on every change: should curl have closed a socket unseen and got the
        // same number back, a stale registration would never report anything.
        self->forget(fd);
        Watch* watch = nullptr;
        // An exception must not travel through curl's C code, so it becomes an error code. The old
        // entry is gone by now, so emplace does insert a new one.
        try {
            watch = self->watches_.emplace(fd, std::make_unique<Watch>(self->ex_, fd))
                        .first->second.get();
        } catch (const std::exception&) {
            return -1;  // curl fails the transfer
        }
        Watch& w = *watch;
        w.generation = ++self->watch_generation_;
        // Reading and writing are waited for separately; when curl wants both, two waits share one
        // generation.
        if (what & CURL_POLL_IN) self->arm(fd, w.generation, CURL_CSELECT_IN);
        if (what & CURL_POLL_OUT) self->arm(fd, w.generation, CURL_CSELECT_OUT);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto* self = static_cast<Transfer*>(user);
        // Cancelling does not reach a wait that has already completed and sits in the queue with
        // no error. The new generation makes its handler return without acting.
        ++self->timer_generation_;
        self->timer_.cancel();
        // A negative timeout means curl wants no timer, and the old one is already cancelled.
        if (timeout_ms < 0) return 0;
        self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        // Never act from inside curl's callback: the wait completes later on the executor.
        self->timer_.async_wait([weak = self->weak_from_this(),
                                 gen = self->timer_generation_](const asio::error_code& ec) {
            if (ec) return;
            auto me = weak.lock();
            if (!me || gen != me->timer_generation_) return;
            // Tells curl that time has passed and no particular socket is ready.
            me->act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    // Each wait reports once, so the handler arms the next one itself. It holds only a weak
    // pointer, so a pending wait does not keep the transfer alive.
    void arm(curl_socket_t fd, unsigned generation, int direction) {
        auto it = watches_.find(fd);
        if (it == watches_.end()) return;
        const auto wait = direction == CURL_CSELECT_IN ? asio::posix::descriptor_base::wait_read
                                                       : asio::posix::descriptor_base::wait_write;
        it->second->descriptor.async_wait(wait, [weak = weak_from_this(), fd, generation,
                                                 direction](const asio::error_code& ec) {
            // The descriptor was released or destroyed, so there is nothing to report to curl.
            if (ec == asio::error::operation_aborted) return;
            auto me = weak.lock();
            if (!me) return;
            auto w = me->watches_.find(fd);
            if (w == me->watches_.end() || w->second->generation != generation) return;
            // Other wait errors are passed on for curl to judge. During this call curl may run
            // on_socket or close_socket and erase or replace the entry, so w must be looked up
            // again afterwards.
            me->act(fd, ec ? CURL_CSELECT_ERR : direction);
            // Still wanted and unchanged by curl meanwhile: wait again.
            w = me->watches_.find(fd);
            if (w != me->watches_.end() && w->second->generation == generation && !me->result_) {
                me->arm(fd, generation, direction);
            }
        });
    }

    void act(curl_socket_t fd, int events) {
        int running = 0;
        // Before it returns, this may call back into on_socket, on_timer, on_body and
        // close_socket.
        curl_multi_socket_action(multi_, fd, events, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
                // Set before done_ is cancelled, since the loop in run() tests it on waking.
                result_ = msg->data.result;
                timer_.cancel();
                done_.cancel();
            }
        }
    }

    void forget(curl_socket_t fd) {
        auto it = watches_.find(fd);
        // Both on_socket and close_socket may ask for the same socket, so an unknown number is
        // simply ignored.
        if (it == watches_.end()) return;
        it->second->descriptor.release();  // cancels its waits and leaves the fd to curl
        watches_.erase(it);
    }

    asio::any_io_executor ex_;
    asio::steady_timer timer_;
    asio::steady_timer done_;
    unsigned timer_generation_ = 0;
    unsigned watch_generation_ = 0;  // never reused, so stale waits are told apart
    std::map<curl_socket_t, std::unique_ptr<Watch>> watches_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    bool added_ = false;
    // Empty until curl reports the end, so it also serves as the finished flag.
    std::optional<CURLcode> result_;
    std::string body_;
    std::size_t max_body_;
    char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace

asio::awaitable<std::string> fetch_text(FetchRequest request) {
    init_fetch_library();
    // The coroutine frame holds the only lasting owner. While run() is suspended the weak pointers
    // in the handlers can be locked, and destroying the frame early ends the transfer.
    auto transfer = std::make_shared<Transfer>(co_await asio::this_coro::executor, request);
    co_return co_await transfer->run();
}

}  // namespace veltrock::net
