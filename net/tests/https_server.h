// A small HTTPS server on 127.0.0.1 for the version-check tests: a fresh self-signed certificate,
// one connection at a time, canned responses per path. Everything it waits on is bounded.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrock::net::test {

struct Response {
    Response(int status = 200, std::string body = {}, std::vector<std::string> headers = {})
        : status(status), body(std::move(body)), headers(std::move(headers)) {}

    int status = 200;
    std::string body;
    std::vector<std::string> headers;  // extra header lines, without line breaks
    bool content_length = true;        // else the body ends with the connection
    // After this many body bytes, wait `stall` before sending the rest.
    std::size_t stall_after = 0;
    std::chrono::milliseconds stall{0};
};

class HttpsServer {
  public:
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    void route(const std::string& path, Response r);
    std::string url(const std::string& path) const;
    const std::string& certificate_pem() const { return cert_pem_; }
    std::vector<std::string> requested_paths() const;
    int connections() const { return connections_; }

  private:
    void serve();
    void handle(int fd);
    bool wait_or_stop(std::chrono::milliseconds d);

    gnutls_x509_privkey_t key_ = nullptr;
    gnutls_x509_crt_t cert_ = nullptr;
    gnutls_certificate_credentials_t creds_ = nullptr;
    std::string cert_pem_;
    int listen_fd_ = -1;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stop_ = false;
    std::map<std::string, Response> routes_;
    std::vector<std::string> requested_;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// A TCP listener on 127.0.0.1 that never accepts: it tells whether anyone connected.
class PlainListener {
  public:
    PlainListener();
    ~PlainListener();
    int port() const { return port_; }
    // True when a connection has completed its handshake with the listener.
    bool was_connected();

  private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace veltrock::net::test
