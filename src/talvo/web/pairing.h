#pragma once
// Pairing the office with its web-service account, and the account token kept protected at rest.
#include <optional>
#include <string>

#include "talvo/store/db.h"
#include "talvo/support/http.h"

namespace talvo {

// This machine's identifier as the web service sees it: keyed with the application key, so that
// the machine's own identifier never leaves it.
std::string machine_code();

// Posts the pairing request ("create" or "login") and, on success, stores the protected token,
// sync_rev "0", sync_needs_full "1" and sync_login_id together; returns the reply. An empty
// label sends the computer's name. A SyncError leaves the settings as they were.
http::Json pair(DB& db, const std::string& mode, const std::string& login_id, const std::string& password,
                const std::string& label = {});
// The two halves of pair(), for a caller that waits for the service on another thread: the request
// to the service at `base_url` (a reply that carries a token, or a SyncError; `client`, when given,
// carries it so that another thread can abort it), then storing what it brought.
http::Json pair_request(const std::string& base_url, const std::string& mode, const std::string& login_id,
                        const std::string& password, const std::string& label = {}, http::Client* client = nullptr);
void store_pairing(DB& db, const http::Json& reply, const std::string& login_id);
// Forgets the pairing; the service is not told, the login ID, the marks and the tombstones stay.
void unpair(DB& db);
// True when a stored token opens on this machine for this user.
bool is_paired(DB& db);
// The stored token, opened; none when there is none or it was protected elsewhere. A plain token
// of an earlier version is returned and stored protected from now on.
std::optional<std::string> paired_token(DB& db);

}  // namespace talvo
