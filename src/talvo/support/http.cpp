/*
 * Runs blocking HTTP transfers on one reused libcurl easy handle, driven through a multi handle so
 * that another thread can interrupt the wait. Each public request resets the easy handle, sets its
 * method and body, then calls Impl::perform, which checks the address, sets the common options and
 * lets run() drive the transfer. The body is either collected in the Response or handed to a sink.
 * Because the handles are shared by all requests of a Client, it carries one transfer at a time;
 * only the atomic abort flag and the wakeup are meant to cross threads.
 */
#include "talvo/support/http.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "talvo/support/codec.h"
#include "talvo/support/json_limits.h"
#include "talvo/support/text.h"

namespace talvo::http {
namespace {

using Kind = TransferError::Kind;

void global_init() {
    // libcurl's global setup must happen once per process, even when several threads create their
    // first Client together.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns a libcurl URL parser handle, which is null when allocation failed, so callers check h
// first.
struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
    std::optional<std::string> part(CURLUPart which) const {
        char* out = nullptr;
        if (curl_url_get(h, which, &out, 0) != CURLUE_OK) return std::nullopt;
        // libcurl allocated the text, so it is copied and then released with curl_free.
        std::string s(out);
        curl_free(out);
        return s;
    }
};

// Takes literal addresses only: a name such as "localhost" fails inet_pton and is not loopback,
// since what it resolves to is not known here.
bool is_loopback_host(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr a6{};
        // The URL parser keeps the brackets of an IPv6 host, inet_pton refuses them: "[::1]"
        // becomes "::1".
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
    }
    in_addr a4{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

std::string replace_invalid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t n = text::utf8_sequence(s, i, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Moving on by a single byte lets a valid sequence right after the bad byte survive;
            // two bad bytes in a row give two U+FFFD.
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// libcurl write callback; returning anything but the full byte count would make libcurl fail the
// transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Hands each piece of the body to a sink, with the status and length known by then.
struct Streaming {
    CURL* easy;
    const Client::BodySink* sink;
    // Holds what the sink threw until perform() is back in C++ code and can rethrow it.
    std::exception_ptr failure;
};

std::size_t stream(char* data, std::size_t size, std::size_t count, void* user) {
    auto* s = static_cast<Streaming*>(user);
    Response head;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &head.status);
    // libcurl reports -1 when the server announced no length; content_length then stays empty.
    curl_off_t length = -1;
    if (curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        head.content_length = static_cast<std::uint64_t>(length);
    try {
        (*s->sink)(head, std::string_view(data, size * count));
    } catch (...) {
        s->failure = std::current_exception();  // never through libcurl's C frames
        return CURL_WRITEFUNC_ERROR;
    }
    return size * count;
}

// Owns a header list; libcurl keeps only the pointer, so this must outlive the transfer.
struct Slist {
    curl_slist* list = nullptr;
    ~Slist() { curl_slist_free_all(list); }
    void add(const char* line) { list = curl_slist_append(list, line); }
};

}  // namespace

bool allowed_address(std::string_view url) {
    UrlHandle u;
    // Without flags the parser demands a scheme, so "example.com/x" is refused here rather than
    // guessed to be http.
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
    const auto scheme = u.part(CURLUPART_SCHEME);
    const auto host = u.part(CURLUPART_HOST);
    if (!scheme || !host) return false;
    if (*scheme == "https") return true;
    return *scheme == "http" && is_loopback_host(*host);
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    const auto encode = [](std::string_view text, std::string& out) {
        // The unsigned type matters: a byte such as 0xE3 must give 14 and 3 as indexes ("%E3"),
        // not negative ones.
        for (const unsigned char c : text) {
            const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            if (alnum || c == '-' || c == '.' || c == '_' || c == '~')
                out += static_cast<char>(c);
            else if (c == ' ')
                out += '+';
            else {
                out += '%';
                out += HEX[c >> 4];
                out += HEX[c & 15];
            }
        }
    };
    std::string out;
    for (const auto& [key, value] : pairs) {
        // After the first pair `out` holds at least "=", so the separator is right even for an
        // empty key and value.
        if (!out.empty()) out += '&';
        encode(key, out);
        out += '=';
        encode(value, out);
    }
    return out;
}

std::string valid_utf8(std::string body) {
    if (codec::is_utf8(body)) return body;
    return replace_invalid_utf8(body);
}

std::optional<Json> parse_json(std::string_view body) {
    // Has to come before the parse, whose recursion is what the limit guards against.
    if (!json_limits::nesting_within(body)) return std::nullopt;
    // With exceptions switched off, a syntax error yields a discarded value, which becomes nullopt
    // below.
    Json value = Json::parse(replace_invalid_utf8(body), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

struct Client::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    // Set by abort() from any thread and sticky: run() refuses new transfers until reset_abort()
    // clears it.
    std::atomic<bool> aborted{false};

    // Expects the caller to have reset the handle and set method and body; resetting here would
    // lose them. `streaming` and `response` are written through raw pointers, which holds because
    // run() returns only after the transfer has been detached.
    Response perform(const std::string& url, const Options& options, bool follow, const BodySink* sink = nullptr) {
        if (!allowed_address(url))
            throw TransferError(Kind::refused_address, "refused address (only https, or http to the loopback): " + url);
        const bool loopback = url.rfind("http://", 0) == 0;
        Response response;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
        // Applies to redirect targets only, so even a loopback http address cannot be reached
        // through a redirect.
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
        // A proxy must not see loopback traffic meant for the local stand-in.
        if (loopback) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
        if (options.stall_timeout.count() > 0) {
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
            // libcurl counts this in whole seconds and takes 0 as no limit: 2500 ms becomes 2, and
            // 500 ms is raised from 0 to 1.
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                             static_cast<long>(std::max<std::int64_t>(1, options.stall_timeout.count() / 1000)));
        }
        // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with
        // several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "Talvo");
        Streaming streaming{easy, sink, nullptr};
        if (sink) {
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &stream);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &streaming);
        } else {
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
        }

        const CURLcode rc = run();
        // Checked before rc: a throwing sink also makes libcurl report a write error, which would
        // otherwise hide the sink's exception behind a network error.
        if (streaming.failure) std::rethrow_exception(streaming.failure);
        if (rc != CURLE_OK) {
            // The connect, total and stall limits all end with this one code.
            const Kind kind = rc == CURLE_OPERATION_TIMEDOUT ? Kind::timeout : Kind::network;
            throw TransferError(kind, std::string(curl_easy_strerror(rc)) + ": " + url);
        }
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
        curl_off_t length = -1;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            response.content_length = static_cast<std::uint64_t>(length);
        return response;
    }

    // Drives the transfer through the multi interface so that abort() can wake the wait.
    CURLcode run() {
        if (aborted) throw TransferError(Kind::aborted, "transfer aborted");
        curl_multi_add_handle(multi, easy);
        // Detaches on every way out, exceptions included; a handle still attached could not be
        // added again for the next request.
        struct Detach {
            CURLM* m;
            CURL* e;
            ~Detach() { curl_multi_remove_handle(m, e); }
        } detach{multi, easy};
        int running = 1;
        while (running) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
            if (aborted) throw TransferError(Kind::aborted, "transfer aborted");
            // Sleeps until there is socket activity, a wakeup from abort() or one second has
            // passed. The flag is tested again after the wait, so an abort starts no further work.
            if (running && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
            if (aborted) throw TransferError(Kind::aborted, "transfer aborted");
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
            if (msg->msg == CURLMSG_DONE) return msg->data.result;
        // Also stands for failures of the multi interface itself; perform() reports it as
        // Kind::network.
        return CURLE_FAILED_INIT;
    }
};

Client::Client() : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->easy = curl_easy_init();
    impl_->multi = curl_multi_init();
    if (!impl_->easy || !impl_->multi) throw std::runtime_error("libcurl could not be initialised");
}

Client::~Client() {
    // run() has already detached the easy handle, so neither cleanup finds a transfer in progress.
    curl_multi_cleanup(impl_->multi);
    curl_easy_cleanup(impl_->easy);
}

Response Client::post_json(const std::string& url, const Json& body, const Options& options) {
    return post_json_text(url, body.dump(), options);
}

Response Client::post_json_text(const std::string& url, std::string_view text, const Options& options) {
    Slist headers;
    headers.add("Content-Type: application/json");
    // An empty value removes the "Expect: 100-continue" header libcurl may add to larger bodies,
    // and with it the wait for the server's go-ahead.
    headers.add("Expect:");
    CURL* easy = impl_->easy;
    // Drops the options of the previous request, such as its header list and sink pointers, but
    // keeps open connections for reuse.
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl does not copy the body; `text` needs to stay valid until perform() returns. The
    // explicit size means it need not end in a NUL.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, text.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    return impl_->perform(url, options, false);
}

Response Client::get(const std::string& url, const Options& options) {
    curl_easy_reset(impl_->easy);
    curl_easy_setopt(impl_->easy, CURLOPT_HTTPGET, 1L);
    return impl_->perform(url, options, true);
}

Response Client::get(const std::string& url, const Options& options, const BodySink& sink) {
    curl_easy_reset(impl_->easy);
    curl_easy_setopt(impl_->easy, CURLOPT_HTTPGET, 1L);
    return impl_->perform(url, options, true, &sink);
}

void Client::abort() {
    // The flag goes first, so that the loop in run() sees it once woken. A wakeup sent while
    // nobody is polling makes the next poll return at once.
    impl_->aborted = true;
    curl_multi_wakeup(impl_->multi);
}

void Client::reset_abort() { impl_->aborted = false; }

}  // namespace talvo::http
