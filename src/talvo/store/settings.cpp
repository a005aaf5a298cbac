/*
 * Reads and writes single rows of the settings table, turning a missing value into an empty
 * string, 0, false or none. Functions that change several rows, or read back what they wrote, do
 * so in one transaction on the connection behind the DB. The sync rows form one state:
 * store_pairing starts it, the revision, full-run and result functions move it on, and
 * clear_pairing removes all of it but the login ID.
 */
#include "talvo/store/settings.h"

#include "talvo/store/connection.h"
#include "talvo/store/db.h"
#include "talvo/support/text.h"

namespace talvo::settings {

namespace {

constexpr std::string_view WEB_URL = "web_url";
constexpr std::string_view DAICHO_ROW_HEIGHT = "daicho_row_height";
constexpr std::string_view DEDUPE_NOTICE = "dedupe_notice";
constexpr std::string_view ROSTER_KEY = "roster_key";
constexpr std::string_view SYNC_TOKEN = "sync_token";
constexpr std::string_view SYNC_REV = "sync_rev";
constexpr std::string_view SYNC_NEEDS_FULL = "sync_needs_full";
constexpr std::string_view SYNC_LOGIN_ID = "sync_login_id";
constexpr std::string_view SYNC_LAST_OK = "sync_last_ok";
constexpr std::string_view SYNC_LAST_ERROR = "sync_last_error";

// Makes a stored empty string look like a missing row, so callers test only for presence.
std::optional<std::string> non_empty(std::optional<std::string> v) {
    if (v && v->empty()) return std::nullopt;
    return v;
}

}  // namespace

std::string web_url(DB& db) { return db.get_setting(WEB_URL).value_or(""); }
void set_web_url(DB& db, std::string_view url) { db.set_setting(WEB_URL, url); }

void set_daicho_row_height(DB& db, double height) { db.set_setting(DAICHO_ROW_HEIGHT, height); }

std::optional<std::string> dedupe_notice(DB& db) { return non_empty(db.get_setting(DEDUPE_NOTICE)); }
void clear_dedupe_notice(DB& db) { db.delete_setting(DEDUPE_NOTICE); }

std::optional<std::string> roster_key(DB& db) { return non_empty(db.get_setting(ROSTER_KEY)); }

// The upsert overwrites only a NULL or empty value: with "A" stored and "B" as `fresh`, "A" stays
// and is returned. Reading back inside the transaction gives the key that really counts, so
// callers must go on with the result and not with `fresh`.
std::string keep_roster_key(DB& db, std::string_view fresh) {
    sqlite::Transaction tx(conn_of(db));
    conn_of(db).execute(
        "INSERT INTO settings (key, value) VALUES (?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value WHERE settings.value IS NULL OR settings.value = ''",
        {ROSTER_KEY, fresh});
    std::string stored = db.get_setting(ROSTER_KEY).value_or("");
    tx.commit();
    return stored;
}

void delete_roster_key(DB& db) { db.delete_setting(ROSTER_KEY); }

std::string sync_token(DB& db) { return db.get_setting(SYNC_TOKEN).value_or(""); }

// Compare and write are one statement, so no other write can come between them. When the token has
// changed or is gone, no row matches and nothing happens; the caller is not told.
void replace_sync_token(DB& db, std::string_view from, std::string_view to) {
    conn_of(db).execute("UPDATE settings SET value = ? WHERE key = ? AND value = ?", {to, SYNC_TOKEN, from});
}

void store_pairing(DB& db, std::string_view token, std::string_view login_id) {
    sqlite::Transaction tx(conn_of(db));
    db.set_setting(SYNC_TOKEN, token);
    db.set_setting(SYNC_REV, "0");
    db.set_setting(SYNC_NEEDS_FULL, "1");
    db.set_setting(SYNC_LOGIN_ID, login_id);
    tx.commit();
}

void clear_pairing(DB& db) {
    sqlite::Transaction tx(conn_of(db));
    // SYNC_LOGIN_ID is not in this list, so the login ID outlives the pairing.
    for (const std::string_view key : {SYNC_TOKEN, SYNC_REV, SYNC_NEEDS_FULL, SYNC_LAST_OK, SYNC_LAST_ERROR})
        db.delete_setting(key);
    tx.commit();
}

std::int64_t sync_rev(DB& db) {
    long long n = 0;
    // The parse result decides, so unreadable text gives 0 whatever was left in n.
    return text::parse_int(db.get_setting(SYNC_REV).value_or(""), n) ? n : 0;
}

void set_sync_rev(DB& db, std::string_view rev) { db.set_setting(SYNC_REV, rev); }

bool sync_needs_full(DB& db) { return db.get_setting(SYNC_NEEDS_FULL).value_or("") == "1"; }

void ask_full_sync_if_paired(DB& db) {
    if (!sync_token(db).empty()) db.set_setting(SYNC_NEEDS_FULL, "1");
}

void clear_sync_needs_full(DB& db) { db.delete_setting(SYNC_NEEDS_FULL); }

std::optional<std::string> sync_last_ok(DB& db) { return db.get_setting(SYNC_LAST_OK); }

void record_sync_ok(DB& db, std::string_view when) {
    // One transaction, so no other connection sees the new time beside the old error.
    sqlite::Transaction tx(conn_of(db));
    db.set_setting(SYNC_LAST_OK, when);
    db.delete_setting(SYNC_LAST_ERROR);
    tx.commit();
}

void record_sync_error(DB& db, std::string_view message) { db.set_setting(SYNC_LAST_ERROR, message); }

}  // namespace talvo::settings
