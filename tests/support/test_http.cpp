/*
 * Runs the HTTP client against a real httplib server on the loopback address, and checks the
 * nesting limit that JSON text must keep. The fixture owns the server, its listener, the base
 * address and the client; a test sends a request to one of the paths and looks at the reply or at
 * the kind of TransferError. Handlers run on the server's threads, so what they share with the
 * test is atomic. The TLS test starts its own server with a test certificate. The JSON tests need
 * no server and pass text straight to nesting_within and parse_json.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>

#include "deep_json.h"
#include "loopback_server.h"
#include "talvo/support/http.h"
#include "talvo/support/json_limits.h"
#include "test_support.h"

namespace talvo::http {
namespace {

using namespace std::chrono_literals;
using talvo::testing::LoopbackServer;
using Kind = TransferError::Kind;

// Turns a thrown TransferError into a value that can be compared; an empty result means the call
// succeeded. Any other exception passes through and fails the test.
std::optional<Kind> failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const TransferError& e) {
        return e.kind();
    }
    return std::nullopt;
}

// Replies the way a web service may: echo, error status with JSON, a page that is not JSON, slowly, by redirect.
class HttpFace : public ::testing::Test {
protected:
    HttpFace() {
        server.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            // Lets a test prove that a request did not arrive here, which the reply alone cannot
            // show.
            ++echoes;
            Json seen;
            seen["body"] = req.body;
            seen["content_type"] = req.get_header_value("Content-Type");
            seen["user_agent"] = req.get_header_value("User-Agent");
            res.set_content(seen.dump(), "application/json");
        });
        server.Post("/refuse", [](const httplib::Request&, httplib::Response& res) {
            res.status = 403;
            res.set_content(R"({"ok":false,"error":"アプリキーが違います。","code":"APPKEY"})", "application/json");
        });
        server.Post("/gateway", [](const httplib::Request&, httplib::Response& res) {
            res.status = 502;
            // The byte \xff makes the page invalid UTF-8 as well as not JSON.
            res.set_content("<html>Bad Gateway \xff</html>", "text/html");
        });
        server.Post("/slow", [this](const httplib::Request&, httplib::Response& res) {
            // Takes up to 300 × 10 ms, about 3 seconds. The short sleeps let the handler notice
            // closing within about 10 ms, so a test that gave up on the reply does not wait out
            // the rest at its end.
            for (int i = 0; i < 300 && !closing; ++i) std::this_thread::sleep_for(10ms);
            res.set_content("{}", "application/json");
        });
        server.Post("/moved",
                    [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(base + "/echo"); });
        server.Get("/file",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("12345", "text/plain"); });
        server.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
            // Chunked replies carry no Content-Length header, which is the case the length test
            // needs.
            res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
                sink.write("abc", 3);
                // Marks the end of the chunks; without it the provider would be called again for
                // more data.
                sink.done();
                return true;
            });
        });
        server.Get("/moved-file",
                   [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(base + "/file"); });
    }
    // A destructor's body runs before the members are destroyed, so a handler still in /slow is
    // told to stop before the listener and the server go.
    ~HttpFace() override { closing = true; }

    // The order of these members matters: loop refers to server, and base asks loop for its
    // address. Destruction runs backwards, so the client goes first and the server outlives its
    // listener.
    httplib::Server server;
    std::atomic<int> echoes{0};
    std::atomic<bool> closing{false};
    LoopbackServer loop{server};
    std::string base = loop.url();
    Client client;
};

TEST_F(HttpFace, PostsJsonInItsFieldOrderAndReadsTheReply) {
    Json body;
    // Put in before alpha on purpose: a JSON type that sorts its keys would send alpha first and
    // fail the comparison below.
    body["zeta"] = "名前なし";
    body["alpha"] = 1;
    const Response r = client.post_json(base + "/echo", body);
    EXPECT_EQ(r.status, 200);
    const auto seen = parse_json(r.body);
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["body"], R"({"zeta":"名前なし","alpha":1})");
    EXPECT_EQ((*seen)["content_type"], "application/json");
    EXPECT_EQ((*seen)["user_agent"], "Talvo");
}

TEST_F(HttpFace, AnErrorStatusIsAReplyWhoseBodyIsRead) {
    // A status such as 403 does not throw. The caller gets the server's own error text and code,
    // while TransferError is kept for transfers that fail.
    const Response r = client.post_json(base + "/refuse", Json::object());
    EXPECT_EQ(r.status, 403);
    const auto reply = parse_json(r.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error"], "アプリキーが違います。");
    EXPECT_EQ((*reply)["code"], "APPKEY");

    const Response page = client.post_json(base + "/gateway", Json::object());
    EXPECT_EQ(page.status, 502);
    // Text that is not JSON gives an empty result instead of an exception.
    EXPECT_EQ(parse_json(page.body), std::nullopt);
    // Bytes that are not UTF-8 do not make a JSON reply unreadable.
    EXPECT_EQ(parse_json("{\"error\":\"a\xff\"}")->at("error"), "a\xEF\xBF\xBD");
}

TEST_F(HttpFace, TimeOutsRefusalsAndDeadPortsAreTransferErrors) {
    Options quick;
    // Far shorter than the 3 seconds of /slow, so the timeout is sure to come first.
    quick.timeout = 200ms;
    EXPECT_EQ(failure_of([&] { client.post_json(base + "/slow", Json::object(), quick); }), Kind::timeout);

    int dead_port = 0;
    {
        httplib::Server gone;
        // Takes a free port and gives it up at once: the temporary listener ends with this
        // statement, so nothing answers at that number afterwards.
        dead_port = LoopbackServer(gone).port();
    }
    EXPECT_EQ(failure_of([&] { client.get("http://127.0.0.1:" + std::to_string(dead_port) + "/"); }), Kind::network);
    EXPECT_EQ(failure_of([&] { client.post_json("http://example.com/api_sync.php", Json::object()); }),
              Kind::refused_address);
    // The client still works after failures.
    EXPECT_EQ(client.get(base + "/file").body, "12345");
}

TEST(HttpAddress, OnlyHttpsOrLoopbackHttpIsAllowed) {
    // The whole 127.x.x.x range counts as loopback, but the name localhost does not. The host
    // 127.0.0.1.example.com begins like a loopback address, so comparing only the start of the
    // host would wrongly accept it; [::2] is one off the IPv6 loopback.
    const std::pair<const char*, bool> cases[] = {
        {"https://example.com/api_pair.php", true},
        {"http://127.0.0.1:8080/api_pair.php", true},
        {"http://127.200.3.4/", true},
        {"http://[::1]:9000/", true},
        {"http://example.com/", false},
        {"http://localhost/", false},
        {"http://127.0.0.1.example.com/", false},
        {"http://[::2]/", false},
        {"http://10.0.0.1/", false},
        {"ftp://127.0.0.1/", false},
        {"file:///etc/passwd", false},
        {"not an address", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(allowed_address(url), allowed) << url;
}

TEST_F(HttpFace, PostsNeverFollowRedirectsAndDownloadsKnowTheirLength) {
    // The body holds a token, so following the redirect would hand it on to whatever address the
    // reply names. The 302 itself comes back as the result.
    const Response r = client.post_json(base + "/moved", Json{{"token", "secret"}});
    EXPECT_EQ(r.status, 302);
    // The redirect pointed to /echo, so zero calls there proves that the body was not sent again.
    EXPECT_EQ(echoes, 0);
    // Redirects lead only to https: a download moved to plain http fails instead.
    EXPECT_EQ(failure_of([&] { client.get(base + "/moved-file"); }), Kind::network);
    const Response file = client.get(base + "/file");
    // Five bytes, as announced by the server for "12345".
    EXPECT_EQ(file.content_length, 5u);
    const Response stream = client.get(base + "/stream");
    EXPECT_EQ(stream.body, "abc");
    // An unknown length is empty, not 0 and not the 3 bytes that arrived.
    EXPECT_EQ(stream.content_length, std::nullopt);
}

TEST_F(HttpFace, AbortEndsTheRunningTransferAndRefusesTheNext) {
    // The post needs its own thread because it blocks; with /slow it is still waiting for its
    // reply when abort is called.
    auto pending = std::async(std::launch::async,
                              [&] { return failure_of([&] { client.post_json(base + "/slow", Json::object()); }); });
    // Gives the post time to get under way, so that abort meets a running transfer.
    std::this_thread::sleep_for(100ms);
    client.abort();
    EXPECT_EQ(pending.get(), Kind::aborted);
    // The abort stays in force for later calls until reset_abort lifts it.
    EXPECT_EQ(failure_of([&] { client.get(base + "/file"); }), Kind::aborted);
    client.reset_abort();
    EXPECT_EQ(client.get(base + "/file").status, 200);
}

TEST(HttpTls, VerifiesTheCertificateAlways) {
    talvo::testing::TempDir dir;
    const talvo::testing::TestCertificate cert(dir.path());
    httplib::SSLServer server(cert.cert.string().c_str(), cert.key.string().c_str());
    server.Get("/file", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
    LoopbackServer loop(server);
    Client client;
    // Nothing vouches for the test certificate here, so the connection must fail.
    EXPECT_EQ(failure_of([&] { client.get(loop.url("https") + "/file"); }), Kind::network);
    Options trusted;
    // Naming the certificate as the trusted one is the only change, and the same address then
    // answers. The failure above was therefore due to the certificate, not to the server.
    trusted.ca_file = cert.cert.string();
    EXPECT_EQ(client.get(loop.url("https") + "/file", trusted).body, "tls");
}

}  // namespace
}  // namespace talvo::http

namespace talvo::json_limits {
namespace {

using talvo::testing::nested_arrays;

TEST(JsonLimits, CountsNestingOutsideStringsOnly) {
    // Opens MAX_DEPTH arrays and closes them again, so the deepest point is exactly the limit; one
    // more pair around it goes past.
    const std::string at_limit = std::string(MAX_DEPTH, '[') + std::string(MAX_DEPTH, ']');
    const std::string past_limit = "[" + at_limit + "]";
    struct Case {
        const char* name;
        std::string text;
        bool within;
    };
    const std::vector<Case> cases = {
        {"at the limit", at_limit, true},
        {"one past the limit", past_limit, false},
        {"objects count as arrays do", std::string(MAX_DEPTH + 1, '{'), false},
        {"hostile depth", nested_arrays(), false},
        {"hostile depth left open", nested_arrays(talvo::testing::HOSTILE_DEPTH, true), false},
        {"siblings do not add up", std::string(600, ' ').insert(0, 1, '[').append("[],[],[],[]]"), true},
        {"brackets in a string", "[\"" + std::string(1000, '[') + "\"]", true},
        {"an escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
        {"an escaped backslash ends before the quote", "[\"\\\\\"" + std::string(1000, '[') + "]", false},
        {"stray closers do not lend depth", std::string(1000, ']') + std::string(MAX_DEPTH + 1, '['), false},
    };
    for (const auto& c : cases) EXPECT_EQ(nesting_within(c.text), c.within) << c.name;
    // The second argument replaces the usual limit: three levels fit in 3 but not in 2.
    EXPECT_TRUE(nesting_within("[[[]]]", 3));
    EXPECT_FALSE(nesting_within("[[[]]]", 2));
}

}  // namespace
}  // namespace talvo::json_limits

namespace talvo::http {
namespace {

TEST(HttpJson, AReplyNestedTooDeepIsNotJson) {
    EXPECT_EQ(parse_json(talvo::testing::nested_arrays()), std::nullopt);
    // The depth also counts when it sits under a field of an otherwise ordinary reply.
    EXPECT_EQ(parse_json(R"({"problems":)" + talvo::testing::nested_arrays() + "}"), std::nullopt);
    const auto usual = parse_json(R"({"ok":true,"a":[[{"b":[1]}]]})");
    ASSERT_TRUE(usual);
    // Goes through both arrays, the object and its inner array, so ordinary nesting is still read
    // in full.
    EXPECT_EQ((*usual)["a"][0][0]["b"][0], 1);
}

}  // namespace
}  // namespace talvo::http
