// The version fetch against a local HTTPS server. Nothing here leaves 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "https_server.h"
#include "net/version.h"
#include "run_awaitable.h"

namespace veltrock::net {
namespace {

using namespace std::chrono_literals;
using test::HttpsServer;
using test::PlainListener;
using test::Response;

class VersionFetch : public ::testing::Test {
  protected:
    void SetUp() override {
        // A proxy from the environment must not carry loopback requests elsewhere.
        setenv("no_proxy", "*", 1);
        setenv("NO_PROXY", "*", 1);
    }
    void TearDown() override { unsetenv("GXR_VERSION_URL"); }

    FetchRequest request(const std::string& path) const {
        FetchRequest r;
        r.url = server.url(path);
        r.root_certs_pem = server.certificate_pem();
        return r;
    }

    std::string fetch(const std::string& path) { return test::run(fetch_text(request(path))); }

    HttpsServer server;
};

TEST_F(VersionFetch, SuccessGivesTheBody) {
    server.route("/version.txt", Response{200, "v1.2\r\n\r\n  New  levels \r\nand fixes\r\n"});
    const std::string body = fetch("/version.txt");
    EXPECT_EQ(parse_version_text(body), VersionInfo(1200, "New  levels and fixes"));
    EXPECT_EQ(server.requested_paths(), std::vector<std::string>{"/version.txt"});
}

TEST_F(VersionFetch, HostNameIsResolved) {
    // localhost goes through the resolver (and possibly ::1 first, where nobody listens).
    server.route("/v", Response{200, "v5\n"});
    FetchRequest r = request("/v");
    r.url = "https://localhost:" + r.url.substr(r.url.rfind(':') + 1);
    EXPECT_EQ(test::run(fetch_text(r)), "v5\n");
}

TEST_F(VersionFetch, BodyIsLossyUtf8) {
    server.route("/v", Response{200,
                                "v2\nA\xFF"
                                "B\xE2\x82"});
    EXPECT_EQ(fetch("/v"),
              "v2\nA\xEF\xBF\xBD"
              "B\xEF\xBF\xBD");
}

TEST_F(VersionFetch, BodyEndingWithTheConnection) {
    Response r{200, "v3.1\n"};
    r.content_length = false;
    server.route("/v", r);
    EXPECT_EQ(fetch("/v"), "v3.1\n");
}

TEST_F(VersionFetch, StatusOutsideSuccessFails) {
    for (int status : {404, 500}) {
        server.route("/v", Response{status, "v9.0\n"});  // a valid text, which must not count
        EXPECT_THROW(fetch("/v"), std::runtime_error) << status;
    }
    EXPECT_EQ(server.requested_paths().size(), 2u);
}

TEST_F(VersionFetch, ServerTooSlowForTheTimeLimit) {
    // The head and part of the body come at once; the rest would come after 5 s.
    Response r{200, "v1.2\nthe rest of the message"};
    r.stall_after = 5;
    r.stall = 5000ms;
    server.route("/slow", r);
    EXPECT_THROW(fetch("/slow"), std::runtime_error);
}

TEST_F(VersionFetch, PlainHttpIsRefusedWithoutConnecting) {
    PlainListener plain;
    FetchRequest r = request("/");
    r.url = "http://127.0.0.1:" + std::to_string(plain.port()) + "/version.txt";
    EXPECT_THROW(test::run(fetch_text(r)), std::runtime_error);
    EXPECT_FALSE(plain.was_connected());
}

TEST_F(VersionFetch, RedirectsOnlyToHttps) {
    PlainListener plain;
    server.route(
        "/to-http",
        Response{302, "", {"Location: http://127.0.0.1:" + std::to_string(plain.port()) + "/v"}});
    EXPECT_THROW(fetch("/to-http"), std::runtime_error);
    EXPECT_FALSE(plain.was_connected());

    server.route("/to-https", Response{301, "", {"Location: " + server.url("/v")}});
    server.route("/v", Response{200, "v4\n"});
    EXPECT_EQ(fetch("/to-https"), "v4\n");
}

TEST_F(VersionFetch, BodyOfAtMost64KiB) {
    const std::string limit(64 * 1024, 'x');
    for (bool length_announced : {true, false}) {
        SCOPED_TRACE(length_announced);
        Response exact{200, limit};
        exact.content_length = length_announced;
        server.route("/exact", exact);
        EXPECT_EQ(fetch("/exact").size(), limit.size());

        Response over{200, limit + "x"};
        over.content_length = length_announced;
        server.route("/over", over);
        EXPECT_THROW(fetch("/over"), std::runtime_error);
    }
}

TEST_F(VersionFetch, ServerMustBeTrustedByTheGivenRoots) {
    server.route("/v", Response{200, "v1\n"});
    FetchRequest r = request("/v");
    r.root_certs_pem = builtin_root_certs();  // public roots: our self-signed server is unknown
    EXPECT_THROW(test::run(fetch_text(r)), std::runtime_error);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_TRUE(server.requested_paths().empty());  // refused during the handshake
}

TEST_F(VersionFetch, AddressesThatAreNoUrlFail) {
    for (const char* url : {"", "not a url", "https://", "https://[::1"}) {
        FetchRequest r = request("/");
        r.url = url;
        EXPECT_THROW(test::run(fetch_text(r)), std::runtime_error) << url;
    }
}

TEST_F(VersionFetch, BuiltInRootsArePem) {
    const std::string_view roots = builtin_root_certs();
    EXPECT_GT(roots.size(), 10000u);
    EXPECT_EQ(roots.substr(0, 27), "-----BEGIN CERTIFICATE-----");
}

// The whole check on its thread, pointed at the local server. Its built-in roots do not trust the
// test certificate, so the result is absent, but the server sees the connection.
TEST_F(VersionFetch, CheckThreadUsesTheVariableAndSendsOneResult) {
    server.route("/version.txt", Response{200, "v99\n"});
    setenv("GXR_VERSION_URL", server.url("/version.txt").c_str(), 1);
    VersionReceiver receiver = spawn_version_check();
    std::optional<std::optional<VersionInfo>> result;
    for (int i = 0; i < 1000 && !result; ++i) {  // at most 10 s
        result = receiver.try_recv();
        if (!result) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_TRUE(receiver.disconnected());
}

bool thread_named(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

TEST_F(VersionFetch, CheckRunsOnItsOwnNamedThread) {
    // A listener that never answers keeps the check waiting in its TLS handshake.
    std::optional<PlainListener> silent(std::in_place);
    setenv("GXR_VERSION_URL",
           ("https://127.0.0.1:" + std::to_string(silent->port()) + "/version.txt").c_str(), 1);
    VersionReceiver receiver = spawn_version_check();
    bool named = false;
    for (int i = 0; i < 200 && !named; ++i) {  // at most 2 s
        named = thread_named("version-check");
        if (!named) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(named);
    EXPECT_EQ(receiver.try_recv(), std::nullopt);  // still waiting

    silent.reset();  // the connection is reset and the check gives up
    std::optional<std::optional<VersionInfo>> result;
    for (int i = 0; i < 1000 && !result; ++i) {  // at most 10 s
        result = receiver.try_recv();
        if (!result) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::nullopt);
}

TEST_F(VersionFetch, NoAddressStartsNoCheck) {
    setenv("GXR_VERSION_URL", "", 1);
    VersionReceiver receiver = spawn_version_check();
    // At once: no thread holds the sending end.
    EXPECT_TRUE(receiver.disconnected());
    EXPECT_EQ(receiver.try_recv(), std::nullopt);
}

TEST_F(VersionFetch, EmptyVariableFailsWithoutTheBuiltInAddress) {
    setenv("GXR_VERSION_URL", "", 1);
    auto [sender, receiver] = version_channel();
    run_version_check(std::move(sender));  // on this thread: fails at once, reaching nothing
    const auto result = receiver.try_recv();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::nullopt);
}

}  // namespace
}  // namespace veltrock::net
