#include "talvo/web/ids.h"

#include <set>
#include <stdexcept>

#include "talvo/support/build_info.h"
#include "talvo/support/codec.h"
#include "talvo/support/crypto.h"
#include "talvo/support/errors.h"

namespace talvo {
namespace {

constexpr std::size_t WEB_ID_TAIL = 7;
constexpr std::size_t ROSTER_KEY_BYTES = 32;

bool has_missing_ids(DB& db, const std::string& table) {
    return db.conn.query_one("SELECT 1 FROM " + table + " WHERE web_id IS NULL OR web_id = '' LIMIT 1").has_value();
}

void assign_ids(DB& db, const std::string& table, std::string_view prefix) {
    std::set<std::string> taken;
    for (const auto& row : db.conn.query("SELECT web_id FROM " + table + " WHERE web_id IS NOT NULL"))
        taken.insert(row.text("web_id"));
    for (const auto& row :
         db.conn.query("SELECT id FROM " + table + " WHERE web_id IS NULL OR web_id = '' ORDER BY id")) {
        std::string id;
        do {
            id = new_web_id(prefix);
        } while (taken.contains(id));
        taken.insert(id);
        db.conn.execute("UPDATE " + table + " SET web_id = ? WHERE id = ? AND (web_id IS NULL OR web_id = '')",
                        {id, row.integer("id")});
    }
}

}  // namespace

std::string roster_key_bytes(DB& db) {
    auto key = crypto::base64url_decode(roster_key(db));
    if (!key || key->size() != ROSTER_KEY_BYTES)
        throw Error("保存されている名簿のカギが壊れています。名簿とIDを発行し直してください。");
    return *key;
}

std::string new_web_id(std::string_view prefix) {
    std::string id(prefix);
    for (std::size_t i = 0; i < WEB_ID_TAIL; ++i) id.push_back(ID_CHARS[crypto::random_below(ID_CHARS.size())]);
    return id;
}

void ensure_web_ids(DB& db) {
    // Cheap read first: the sync calls this every run and should not take the write lock for nothing.
    if (!has_missing_ids(db, "users") && !has_missing_ids(db, "helpers")) return;
    // The set of taken IDs is read inside the write transaction, so the other connection cannot
    // hand out the same ID or overwrite one given here meanwhile.
    sqlite::Transaction tx(db.conn);
    assign_ids(db, "users", "U");
    assign_ids(db, "helpers", "H");
    tx.commit();
}

std::string roster_key(DB& db) {
    if (auto key = db.get_setting("roster_key"); key && !key->empty()) return *key;
    const std::string fresh = crypto::base64url_encode(crypto::random_bytes(ROSTER_KEY_BYTES));
    // Only fills a missing key: when the other connection stored one first, that one is kept and returned.
    sqlite::Transaction tx(db.conn);
    db.conn.execute(
        "INSERT INTO settings (key, value) VALUES ('roster_key', ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value WHERE settings.value IS NULL OR settings.value = ''",
        {fresh});
    const std::string stored = db.conn.scalar("SELECT value FROM settings WHERE key = 'roster_key'").text();
    tx.commit();
    return stored;
}

void reissue_ids(DB& db) {
    // One unit, so that the sync on the other connection never reads persons without IDs or no key.
    sqlite::Transaction tx(db.conn);
    db.conn.execute("UPDATE users SET web_id = NULL");
    db.conn.execute("UPDATE helpers SET web_id = NULL");
    db.conn.execute("DELETE FROM settings WHERE key = 'roster_key'");
    if (!db.conn.scalar("SELECT value FROM settings WHERE key = 'sync_token'").text().empty())
        db.conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('sync_needs_full', '1')");
    ensure_web_ids(db);
    roster_key(db);
    tx.commit();
}

std::string encrypt_note(DB& db, std::string_view text) {
    if (text.empty()) return {};
    return detail::encrypt_note_with(roster_key_bytes(db), text);
}

std::optional<std::string> decrypt_note(DB& db, std::string_view payload) {
    if (payload.empty()) return std::string();
    const auto stored = db.get_setting("roster_key");
    if (!stored) return std::nullopt;
    const auto key = crypto::base64url_decode(*stored);
    if (!key || key->size() != ROSTER_KEY_BYTES) return std::nullopt;
    return detail::decrypt_note_with(*key, payload);
}

std::string web_url(DB& db) {
    auto url = db.get_setting("web_url").value_or("");
    if (url.empty()) url = DEFAULT_WEB_URL;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

namespace detail {

std::string encrypt_note_with(const std::string& key, std::string_view text) {
    if (text.empty()) return {};
    const std::string nonce = crypto::random_bytes(crypto::GCM_NONCE_BYTES);
    return crypto::base64url_encode(nonce + crypto::aes256gcm_encrypt(key, nonce, text));
}

std::optional<std::string> decrypt_note_with(const std::string& key, std::string_view payload) {
    if (payload.empty()) return std::string();
    const auto raw = crypto::base64url_decode(payload);
    if (!raw || raw->size() < crypto::GCM_NONCE_BYTES + crypto::GCM_TAG_BYTES) return std::nullopt;
    const std::string_view view(*raw);
    auto text =
        crypto::aes256gcm_decrypt(key, view.substr(0, crypto::GCM_NONCE_BYTES), view.substr(crypto::GCM_NONCE_BYTES));
    if (!text || !codec::is_utf8(*text)) return std::nullopt;
    return text;
}

std::pair<CodeToWebId, CodeToWebId> _maps(DB& db) {
    auto read = [&db](const std::string& table) {
        CodeToWebId m;
        for (const auto& row : db.conn.query("SELECT code, web_id FROM " + table + " ORDER BY id"))
            m.emplace(row.text("code"), row.text("web_id"));
        return m;
    };
    return {read("users"), read("helpers")};
}

}  // namespace detail
}  // namespace talvo
