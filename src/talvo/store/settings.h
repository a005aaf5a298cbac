#pragma once
// The program's own settings, one typed accessor each; the keys are this unit's business.
// Plugins keep their own keys through DB::get_setting and DB::set_setting.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {
class DB;
}

namespace talvo::settings {

// The web service's address as the office stored it; empty when none.
std::string web_url(DB& db);
void set_web_url(DB& db, std::string_view url);

void set_daicho_row_height(DB& db, double height);

// The report of repaired duplicate codes, until it was shown once.
std::optional<std::string> dedupe_notice(DB& db);
void clear_dedupe_notice(DB& db);

// The roster key text; none when missing or empty.
std::optional<std::string> roster_key(DB& db);
// Stores `fresh` unless a key is there already (the other connection may have stored one first);
// returns the key stored afterwards.
std::string keep_roster_key(DB& db, std::string_view fresh);
void delete_roster_key(DB& db);

// The pairing token as stored (protected or, from earlier versions, plain); empty when unpaired.
std::string sync_token(DB& db);
// Replaces the stored token by `to` only while it is still `from`.
void replace_sync_token(DB& db, std::string_view from, std::string_view to);
// A new pairing: its token, revision 0, a full run next, the login ID.
void store_pairing(DB& db, std::string_view token, std::string_view login_id);
// Forgets the pairing and the state of the sync.
void clear_pairing(DB& db);

// The service's revision last received (0 when none or unreadable).
std::int64_t sync_rev(DB& db);
void set_sync_rev(DB& db, std::string_view rev);
bool sync_needs_full(DB& db);
// A paired office's next run sends and receives everything.
void ask_full_sync_if_paired(DB& db);
void clear_sync_needs_full(DB& db);

// The local time of the last sync run that ended well.
std::optional<std::string> sync_last_ok(DB& db);
// A run ended well at `when`: the last error is forgotten.
void record_sync_ok(DB& db, std::string_view when);
void record_sync_error(DB& db, std::string_view message);

}  // namespace talvo::settings
