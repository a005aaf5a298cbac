/*
 * Asks the web service for an account token and keeps it in the settings in protected form. pair()
 * runs pair_request(), which needs no database, and then store_pairing(), so a failed request
 * stores nothing. Reading goes through paired_token(), which undoes the prefix, the base64url and
 * the platform protection in that order, and moves a plain token over to the protected form on the
 * way.
 */
#include "talvo/web/pairing.h"

#include <string_view>

#include "talvo/platform/platform.h"
#include "talvo/store/settings.h"
#include "talvo/support/build_info.h"
#include "talvo/support/crypto.h"
#include "talvo/web/ids.h"
#include "talvo/web/service.h"

namespace talvo {
namespace {

// Marks a stored token as protected; the service's tokens are base64url and never hold ":".
constexpr std::string_view PROTECTED_PREFIX = "protected:";

std::string protected_form(const std::string& token) {
    return std::string(PROTECTED_PREFIX) + crypto::base64url_encode(platform::protect(token));
}

// Stores a plain token protected, unless the other connection changed the setting meanwhile.
// A machine that cannot protect keeps the token as it was, as the earlier version did.
void reprotect(DB& db, const std::string& plain) {
    std::string sealed;
    try {
        sealed = protected_form(plain);
    } catch (const platform::ProtectError&) {
        // The plain token stays in the settings, and paired_token() tries again at its next call.
        return;
    }
    settings::replace_sync_token(db, plain, sealed);
}

}  // namespace

std::string machine_code() { return crypto::hex(crypto::hmac_sha256(APP_KEY, platform::machine_id())); }

http::Json pair(DB& db, const std::string& mode, const std::string& login_id, const std::string& password,
                const std::string& label) {
    http::Json reply = pair_request(web_url(db), mode, login_id, password, label);
    store_pairing(db, reply, login_id);
    return reply;
}

http::Json pair_request(const std::string& base_url, const std::string& mode, const std::string& login_id,
                        const std::string& password, const std::string& label, http::Client* client) {
    std::string sent_label = label.empty() ? platform::computer_name() : label;
    if (sent_label.empty()) sent_label = "PC";
    const http::Json request{{"mode", mode},
                             {"request_code", machine_code()},
                             {"login_id", login_id},
                             {"password", password},
                             {"label", sent_label}};
    http::Json reply = detail::_post(base_url, "/api_pair.php", request, std::chrono::seconds(30), client);
    // Checked here so that store_pairing(), which may run later, can take the token with at() and
    // get() without a test of its own.
    const auto token = reply.find("token");
    if (token == reply.end() || !token->is_string() || token->get<std::string>().empty())
        throw SyncError(MSG_UNREADABLE);
    return reply;
}

void store_pairing(DB& db, const http::Json& reply, const std::string& login_id) {
    settings::store_pairing(db, protected_form(reply.at("token").get<std::string>()), login_id);
}

void unpair(DB& db) { settings::clear_pairing(db); }

// Not a pure read: a plain token found here is stored protected through paired_token().
bool is_paired(DB& db) { return paired_token(db).has_value(); }

std::optional<std::string> paired_token(DB& db) {
    const std::string stored = settings::sync_token(db);
    if (stored.empty()) return std::nullopt;
    if (!stored.starts_with(PROTECTED_PREFIX)) {
        reprotect(db, stored);
        return stored;
    }
    // The prefix has to come off first, as its colon is not a base64url character.
    const auto sealed = crypto::base64url_decode(std::string_view(stored).substr(PROTECTED_PREFIX.size()));
    if (!sealed) return std::nullopt;
    auto token = platform::unprotect(*sealed);
    // A token that does not open reads as no pairing; the stored text is left alone.
    if (!token || token->empty()) return std::nullopt;
    return token;
}

}  // namespace talvo
