#pragma once
// Requests to the web service: one POST with the application key, its reply or a SyncError.
#include <chrono>
#include <string>

#include "talvo/store/db.h"
#include "talvo/support/http.h"
#include "talvo/web/errors.h"

namespace talvo {

inline constexpr const char* MSG_OFFLINE = "サーバーにつながりませんでした。インターネットの接続を確認してください。";
inline constexpr const char* MSG_UNREADABLE =
    "サーバーからの返事を読めませんでした。しばらくしてからもう一度お試しください。";
inline constexpr const char* MSG_SYNC_FAILED = "同期できませんでした。";
inline constexpr const char* MSG_NOT_CONFIGURED = "スマホ連携のサーバーが設定されていません。";
inline constexpr const char* MSG_INSECURE_URL =
    "スマホ連携のサーバーのアドレスが正しくありません。https:// で始まるアドレスを設定してください。";

namespace detail {

// POSTs `payload` plus `appkey` to web_url(db) + path and returns the reply object. Raises SyncError:
// "OFFLINE" when the service cannot be reached (or `client` was aborted), the empty code for an
// unreadable reply, the reply's own message and code when `ok` is not true, and "NOT_CONFIGURED"
// without calling anything when no address is set or it is not https (plain http only to the loopback).
http::Json _post(DB& db, const std::string& path, const http::Json& payload,
                 std::chrono::seconds timeout = std::chrono::seconds(30), http::Client* client = nullptr);
// The same to the service at `base_url`, for a thread that holds no database connection.
http::Json _post(const std::string& base_url, const std::string& path, const http::Json& payload,
                 std::chrono::seconds timeout = std::chrono::seconds(30), http::Client* client = nullptr);

// The same for a body already written as JSON text: `members` is an object without its closing
// brace, holding at least one member. Returns the reply body as it came; the caller reads it and
// checks it with _check_reply. Raises the errors of the transfer only.
std::string _post_text(DB& db, const std::string& path, std::string members, std::chrono::seconds timeout,
                       http::Client* client = nullptr);

// Raises the SyncError of a reply that is not an object or whose `ok` is not true.
void _check_reply(const http::Json& reply);

}  // namespace detail
}  // namespace talvo
