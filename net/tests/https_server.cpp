/*
 * Serves canned responses over TLS from one background thread, which accepts a connection,
 * completes the handshake, reads the request head, records the path, sends the response stored for
 * it and closes. The constructor prepares key, certificate, credentials and listening socket
 * before it starts that thread, and the destructor joins the thread before it frees them. One
 * mutex guards the routes, the recorded paths and the stop flag, which the test and the serving
 * thread share. The plain listener uses the same loopback socket setup but speaks no TLS.
 */
#include "https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace veltrock::net::test {
namespace {

// Only negative codes throw, with `what` naming the step that failed.
void check(int rc, const char* what) {
    if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

int listen_on_loopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so getsockname must come after bind to learn which
    // one it was.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// Writes to a client that has gone must fail, not raise SIGPIPE in the test process.
ssize_t push_no_signal(gnutls_transport_ptr_t ptr, const void* data, std::size_t n) {
    return ::send(static_cast<int>(reinterpret_cast<std::intptr_t>(ptr)), data, n, MSG_NOSIGNAL);
}

// A call may take only part of the data, as a TLS record carries at most 16384 bytes, so a
// 20000-byte body needs at least two passes. False means the connection is of no further use.
bool send_all(gnutls_session_t s, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t sent = gnutls_record_send(s, data, n);
        if (sent == GNUTLS_E_AGAIN || sent == GNUTLS_E_INTERRUPTED) continue;
        if (sent <= 0) return false;
        data += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

HttpsServer::HttpsServer() {
    check(gnutls_x509_privkey_init(&key_), "privkey_init");
    check(gnutls_x509_privkey_generate(key_, GNUTLS_PK_ECDSA,
                                       GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "privkey_generate");
    check(gnutls_x509_crt_init(&cert_), "crt_init");
    check(gnutls_x509_crt_set_version(cert_, 3), "set_version");
    const unsigned char serial[] = {0x01, 0x23, 0x45};
    check(gnutls_x509_crt_set_serial(cert_, serial, sizeof serial), "set_serial");
    const std::time_t now = std::time(nullptr);
    // Valid from an hour before now until a day after, so the certificate is already in force at
    // the first handshake.
    check(gnutls_x509_crt_set_activation_time(cert_, now - 3600), "activation");
    check(gnutls_x509_crt_set_expiration_time(cert_, now + 86400), "expiration");
    const char cn[] = "127.0.0.1";
    check(gnutls_x509_crt_set_dn_by_oid(cert_, GNUTLS_OID_X520_COMMON_NAME, 0, cn, sizeof cn - 1),
          "set_dn");
    check(gnutls_x509_crt_set_key(cert_, key_), "set_key");
    // An address entry holds the four raw bytes, not the text. The first call sets the alternative
    // names and the second appends to them, so both the address and localhost match.
    const unsigned char ip[] = {127, 0, 0, 1};
    check(gnutls_x509_crt_set_subject_alt_name(cert_, GNUTLS_SAN_IPADDRESS, ip, sizeof ip,
                                               GNUTLS_FSAN_SET),
          "set_san");
    const char dns[] = "localhost";
    check(gnutls_x509_crt_set_subject_alt_name(cert_, GNUTLS_SAN_DNSNAME, dns, sizeof dns - 1,
                                               GNUTLS_FSAN_APPEND),
          "set_san");
    // Marked as a CA without a path length limit, and allowed to sign certificates below, so that
    // a client can take this same certificate as its trust root.
    check(gnutls_x509_crt_set_basic_constraints(cert_, 1, -1), "basic_constraints");
    check(gnutls_x509_crt_set_key_usage(cert_,
                                        GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN),
          "key_usage");
    // Issuer and subject are the same certificate. The signature covers the fields set above, so
    // it has to follow them.
    check(gnutls_x509_crt_sign2(cert_, cert_, key_, GNUTLS_DIG_SHA256, 0), "sign");
    gnutls_datum_t pem{};
    // The export allocates the PEM buffer, which has to be released with gnutls_free once it is
    // copied.
    check(gnutls_x509_crt_export2(cert_, GNUTLS_X509_FMT_PEM, &pem), "export");
    cert_pem_.assign(reinterpret_cast<const char*>(pem.data), pem.size);
    gnutls_free(pem.data);

    check(gnutls_certificate_allocate_credentials(&creds_), "credentials");
    check(gnutls_certificate_set_x509_key(creds_, &cert_, 1, key_), "set_x509_key");

    // The socket listens before the thread runs, so url() has its port when the constructor
    // returns, and early connections wait in the backlog.
    listen_fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
    {
        // Set under the mutex so that a thread between testing the flag and going to sleep cannot
        // miss the wake-up.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stop_cv_.notify_all();
    // The thread uses the socket and the credentials until it ends, so they are released only
    // after the join.
    thread_.join();
    ::close(listen_fd_);
    gnutls_certificate_free_credentials(creds_);
    gnutls_x509_crt_deinit(cert_);
    gnutls_x509_privkey_deinit(key_);
}

void HttpsServer::route(const std::string& path, Response r) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(r);
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HttpsServer::requested_paths() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

// A sleep that a stop cuts short: true means stopping, false that the time has passed. With a zero
// duration it just reads the flag under the lock.
bool HttpsServer::wait_or_stop(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return stop_cv_.wait_for(lock, d, [this] { return stop_; });
}

void HttpsServer::serve() {
    while (!wait_or_stop(std::chrono::milliseconds(0))) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The stop flag does not wake poll, so the wait is cut into 50 ms pieces to look at the
        // flag between them.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counted before the handshake, so a client that rejects the certificate counts too.
        ++connections_;
        timeval tv{2, 0};  // a silent client cannot hold the server
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        handle(fd);
        ::close(fd);
    }
}

void HttpsServer::handle(int fd) {
    gnutls_session_t s;
    if (gnutls_init(&s, GNUTLS_SERVER) < 0) return;
    gnutls_set_default_priority(s);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds_);
    gnutls_transport_set_int(s, fd);
    gnutls_transport_set_push_function(s, push_no_signal);
    gnutls_handshake_set_timeout(s, 2000);
    int rc;
    do {
        rc = gnutls_handshake(s);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    if (rc < 0) {
        gnutls_deinit(s);
        return;
    }

    std::string request;
    char buf[2048];
    // The blank line may arrive split over records, so the whole text is searched each time. The
    // size is tested before a read, so the text can end up to 2047 bytes above the limit.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        const ssize_t n = gnutls_record_recv(s, buf, sizeof buf);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    std::string path;
    // For "GET /v HTTP/1.1" the second space is at 6, so two characters from 4 give "/v". Any
    // other method leaves the path empty, and it is still recorded and looked up.
    if (request.rfind("GET ", 0) == 0) path = request.substr(4, request.find(' ', 4) - 4);

    Response r{404, "no such page"};
    {
        // The response is copied out so that sending needs no lock. wait_or_stop below takes this
        // same mutex and would deadlock if it were still held.
        std::lock_guard lock(mutex_);
        requested_.push_back(path);
        if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    }

    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    if (r.content_length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    head += "Connection: close\r\n";
    for (const auto& h : r.headers) head += h + "\r\n";
    head += "\r\n";

    // With a stall, a 10-byte body and stall_after 4 go out as 4 bytes, the wait, then 6. Without
    // one, everything is in the first part.
    const std::size_t first =
        r.stall.count() > 0 ? std::min(r.stall_after, r.body.size()) : r.body.size();
    bool ok = send_all(s, head.data(), head.size()) && send_all(s, r.body.data(), first);
    // A stop during the stall leaves the rest unsent.
    if (ok && first < r.body.size() && !wait_or_stop(r.stall)) {
        ok = send_all(s, r.body.data() + first, r.body.size() - first);
    }
    // Sends the TLS close notice without waiting for the client's. It marks the end of a body that
    // has no Content-Length.
    if (ok) gnutls_bye(s, GNUTLS_SHUT_WR);
    gnutls_deinit(s);
}

PlainListener::PlainListener() {
    fd_ = listen_on_loopback(port_);
}

PlainListener::~PlainListener() {
    ::close(fd_);
}

// Each call takes one waiting connection off the queue, so two connections give true twice and
// then false. It does not wait for one to come.
bool PlainListener::was_connected() {
    // The kernel completes a TCP handshake before connect() returns, so a connection attempt
    // that has already happened is waiting here.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace veltrock::net::test
