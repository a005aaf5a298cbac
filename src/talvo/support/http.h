#pragma once
// The one HTTP(S) client of the program, over libcurl. JSON goes out and comes back through
// nlohmann's ordered_json so that field orders stay as written. TLS is always verified, only
// https addresses are reached (plain http only on the loopback), an error status is a reply
// like any other and a running transfer can be ended from another thread at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvo::http {

using Json = nlohmann::ordered_json;

// The transfer did not give a reply.
class TransferError : public std::runtime_error {
public:
    enum class Kind {
        refused_address,  // not https, and not http to the loopback
        network,          // name resolution, connection, TLS, a dropped connection
        timeout,
        aborted,  // abort() was called
    };
    TransferError(Kind kind, const std::string& detail) : std::runtime_error(detail), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

struct Options {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds timeout{30'000};  // the whole transfer; zero: no limit
    // Ends a transfer during which nothing arrived for this long; zero: no such limit.
    std::chrono::milliseconds stall_timeout{0};
    // An extra certificate file to trust besides the system's (a test's own certificate).
    std::string ca_file;
};

struct Response {
    long status = 0;
    std::string body;
    std::optional<std::uint64_t> content_length;  // as the server announced it
};

// True for https addresses and for http to 127.0.0.0/8 or ::1.
bool allowed_address(std::string_view url);

// The form-encoded query of the pairs in order ("a=1&b=x+y"), as HTML forms send them.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// The JSON value of a reply body, its invalid UTF-8 bytes replaced by U+FFFD; none when it is not JSON
// or nests deeper than json_limits allow.
std::optional<Json> parse_json(std::string_view body);
// A reply body as parse_json reads it: invalid UTF-8 bytes replaced by U+FFFD (the text itself when valid).
std::string valid_utf8(std::string body);

class Client {
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // POSTs `body` as UTF-8 JSON (non-ASCII as it is). Never follows a redirect: such a POST
    // carries a token or a password.
    Response post_json(const std::string& url, const Json& body, const Options& options = {});
    // The same with a body already written as JSON text.
    Response post_json_text(const std::string& url, std::string_view body, const Options& options = {});
    // GETs the address, following up to five redirects to https addresses.
    Response get(const std::string& url, const Options& options = {});
    // The same, handing the body to `sink` piece by piece as it arrives instead of keeping it;
    // `head` carries the status and the announced length. An exception from `sink` ends the
    // transfer and passes through.
    using BodySink = std::function<void(const Response& head, std::string_view piece)>;
    Response get(const std::string& url, const Options& options, const BodySink& sink);

    // Ends the running transfer at once and refuses further ones until reset_abort(); any thread.
    void abort();
    void reset_abort();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvo::http
