/*
 * Gives persons random web IDs, keeps the roster key as base64url text in the settings, and seals
 * notes with AES-GCM under the decoded key. Sealing a note may create the key through
 * roster_key(), while opening one only reads what is stored. reissue_ids() replaces IDs and key in
 * one transaction, after which notes sealed under the former key no longer open.
 */
#include "talvo/web/ids.h"

#include <set>
#include <stdexcept>

#include "talvo/store/settings.h"
#include "talvo/support/build_info.h"
#include "talvo/support/codec.h"
#include "talvo/support/crypto.h"
#include "talvo/support/errors.h"

namespace talvo {
namespace {

constexpr std::size_t WEB_ID_TAIL = 7;
constexpr std::size_t ROSTER_KEY_BYTES = 32;

void assign_ids(DB& db, PersonKind kind) {
    std::set<std::string> taken = taken_web_ids(db, kind);
    for (const std::int64_t person : ids_without_web_id(db, kind)) {
        std::string id;
        do {
            // A draw can hit an ID already in use, so it is repeated until free. The set covers
            // one kind only; the prefixes U and H keep the two kinds apart.
            id = new_web_id(kind == PersonKind::User ? "U" : "H");
        } while (taken.contains(id));
        taken.insert(id);
        set_missing_web_id(db, kind, person, id);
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
    // 32 characters in 7 places give about 34 billion tails; uniqueness is left to the caller.
    for (std::size_t i = 0; i < WEB_ID_TAIL; ++i) id.push_back(ID_CHARS[crypto::random_below(ID_CHARS.size())]);
    return id;
}

void ensure_web_ids(DB& db) {
    // Cheap read first: the sync calls this every run and should not take the write lock for nothing.
    if (!has_missing_web_ids(db, PersonKind::User) && !has_missing_web_ids(db, PersonKind::Helper)) return;
    // The set of taken IDs is read inside the write transaction, so the other connection cannot
    // hand out the same ID or overwrite one given here meanwhile.
    auto tx = db.transaction();
    for (const PersonKind kind : PERSON_KINDS) assign_ids(db, kind);
    tx.commit();
}

std::string roster_key(DB& db) {
    if (auto key = settings::roster_key(db)) return *key;
    return settings::keep_roster_key(db, crypto::base64url_encode(crypto::random_bytes(ROSTER_KEY_BYTES)));
}

void reissue_ids(DB& db) {
    // One unit, so that the sync on the other connection never reads persons without IDs or no key.
    auto tx = db.transaction();
    // IDs and key must go first: ensure_web_ids() returns early when nobody lacks an ID, and
    // roster_key() returns a stored key unchanged.
    clear_web_ids(db);
    settings::delete_roster_key(db);
    settings::ask_full_sync_if_paired(db);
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
    // Not roster_key(), which would create a key just to fail on this note; a damaged key gives
    // none here instead of an Error.
    const auto stored = settings::roster_key(db);
    if (!stored) return std::nullopt;
    const auto key = crypto::base64url_decode(*stored);
    if (!key || key->size() != ROSTER_KEY_BYTES) return std::nullopt;
    return detail::decrypt_note_with(*key, payload);
}

std::string web_url(DB& db) {
    auto url = settings::web_url(db);
    if (url.empty()) url = DEFAULT_WEB_URL;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

namespace detail {

std::string encrypt_note_with(const std::string& key, std::string_view text) {
    if (text.empty()) return {};
    // Each note needs its own nonce, as GCM breaks down when one repeats under the same key; it
    // goes in front because opening needs it.
    const std::string nonce = crypto::random_bytes(crypto::GCM_NONCE_BYTES);
    return crypto::base64url_encode(nonce + crypto::aes256gcm_encrypt(key, nonce, text));
}

std::optional<std::string> decrypt_note_with(const std::string& key, std::string_view payload) {
    if (payload.empty()) return std::string();
    const auto raw = crypto::base64url_decode(payload);
    // An empty ciphertext still has nonce and tag; the check also keeps both substr() calls below
    // in range.
    if (!raw || raw->size() < crypto::GCM_NONCE_BYTES + crypto::GCM_TAG_BYTES) return std::nullopt;
    const std::string_view view(*raw);
    auto text =
        crypto::aes256gcm_decrypt(key, view.substr(0, crypto::GCM_NONCE_BYTES), view.substr(crypto::GCM_NONCE_BYTES));
    if (!text || !codec::is_utf8(*text)) return std::nullopt;
    return text;
}

std::pair<CodeToWebId, CodeToWebId> _maps(DB& db) {
    auto read = [&db](PersonKind kind) {
        CodeToWebId m;
        // A person without a web ID maps to "", which callers must treat as missing.
        for (const Person& p : db.people(kind)) m.emplace(p.code, p.web_id.value_or(""));
        return m;
    };
    return {read(PersonKind::User), read(PersonKind::Helper)};
}

}  // namespace detail
}  // namespace talvo
