/*
 * Sends JSON to the web service and turns failures of address, transfer and reply into SyncError.
 * Both ways in check the address, add the application key and hand the text to transfer. _post
 * also parses and checks the reply, while _post_text returns it raw, so its caller must run
 * _check_reply.
 */
#include "talvo/web/service.h"

#include "talvo/support/build_info.h"
#include "talvo/web/ids.h"
#include "talvo/web/json_text.h"

namespace talvo::detail {
namespace {

// A missing or non-string member counts as empty, so an odd error reply still ends in a SyncError,
// not a JSON exception.
std::string text_or_empty(const http::Json& reply, const char* name) {
    const auto it = reply.find(name);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The address of a call; checked before anything is written.
std::string address(const std::string& base, const std::string& path) {
    if (base.empty()) throw SyncError(MSG_NOT_CONFIGURED, "NOT_CONFIGURED");
    std::string url = base + path;
    if (!http::allowed_address(url)) throw SyncError(MSG_INSECURE_URL, "NOT_CONFIGURED");
    return url;
}

// Sends one JSON body and returns the reply's body, whatever its status.
std::string transfer(const std::string& url, std::string_view body, std::chrono::seconds timeout,
                     http::Client* client) {
    http::Options options;
    options.timeout = timeout;
    // Declared outside the branch so that a client made here lives until the request is done.
    std::optional<http::Client> own;
    if (!client) client = &own.emplace();
    try {
        // An error status is read like any reply: the service explains itself in the body.
        return client->post_json_text(url, body, options).body;
    } catch (const http::TransferError&) {
        throw SyncError(MSG_OFFLINE, "OFFLINE");
    }
}

}  // namespace

void _check_reply(const http::Json& reply) {
    if (!reply.is_object()) throw SyncError(MSG_UNREADABLE);
    const auto ok = reply.find("ok");
    // Only the JSON boolean true passes; 1 or "true" is treated as a failure.
    if (ok == reply.end() || *ok != true) {
        const std::string message = text_or_empty(reply, "error");
        throw SyncError(message.empty() ? MSG_SYNC_FAILED : message, text_or_empty(reply, "code"));
    }
}

http::Json _post(DB& db, const std::string& path, const http::Json& payload, std::chrono::seconds timeout,
                 http::Client* client) {
    return _post(web_url(db), path, payload, timeout, client);
}

http::Json _post(const std::string& base, const std::string& path, const http::Json& payload,
                 std::chrono::seconds timeout, http::Client* client) {
    const std::string url = address(base, path);
    http::Json body = payload;
    // Set on a copy, so the caller's payload stays unchanged; an appkey already in it is
    // overwritten.
    body["appkey"] = APP_KEY;
    const auto reply = http::parse_json(transfer(url, body.dump(), timeout, client));
    if (!reply) throw SyncError(MSG_UNREADABLE);
    _check_reply(*reply);
    return *reply;
}

std::string _post_text(DB& db, const std::string& path, std::string members, std::chrono::seconds timeout,
                       http::Client* client) {
    const std::string url = address(web_url(db), path);
    // Completes the caller's open object in place: {"a":1 gains a comma, the appkey member and the
    // closing brace.
    json_text::Writer(members).continue_after_member().key("appkey").string(APP_KEY).end_object();
    return transfer(url, members, timeout, client);
}

}  // namespace talvo::detail
