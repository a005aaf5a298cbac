#include "talvo/web/service.h"

#include "talvo/web/build_config.h"
#include "talvo/web/ids.h"

namespace talvo::detail {
namespace {

std::string text_or_empty(const http::Json& reply, const char* name) {
    const auto it = reply.find(name);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

http::Json _post(DB& db, const std::string& path, const http::Json& payload, std::chrono::seconds timeout,
                 http::Client* client) {
    return _post(web_url(db), path, payload, timeout, client);
}

http::Json _post(const std::string& base, const std::string& path, const http::Json& payload,
                 std::chrono::seconds timeout, http::Client* client) {
    if (base.empty()) throw SyncError(MSG_NOT_CONFIGURED, "NOT_CONFIGURED");
    const std::string url = base + path;
    if (!http::allowed_address(url)) throw SyncError(MSG_INSECURE_URL, "NOT_CONFIGURED");

    http::Json body = payload;
    body["appkey"] = APP_KEY;
    http::Options options;
    options.timeout = timeout;
    std::optional<http::Client> own;
    if (!client) client = &own.emplace();
    http::Response response;
    try {
        response = client->post_json(url, body, options);
    } catch (const http::TransferError&) {
        throw SyncError(MSG_OFFLINE, "OFFLINE");
    }
    // An error status is read like any reply: the service explains itself in the body.
    const auto reply = http::parse_json(response.body);
    if (!reply || !reply->is_object()) throw SyncError(MSG_UNREADABLE);
    const auto ok = reply->find("ok");
    if (ok == reply->end() || *ok != true) {
        const std::string message = text_or_empty(*reply, "error");
        throw SyncError(message.empty() ? MSG_SYNC_FAILED : message, text_or_empty(*reply, "code"));
    }
    return *reply;
}

}  // namespace talvo::detail
