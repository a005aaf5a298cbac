/*
 * Turns persons into links that carry their names encrypted. roster_urls drives the path:
 * roster_names picks the entries, split_roster packs them into parts by size, encrypt_roster
 * writes each part as JSON and seals it with AES-256-GCM, and the result goes behind the # of a
 * URL. decrypt_roster undoes the sealing with the key the database holds at that moment, so a
 * payload made under another key does not open. An unknown code, an unusable payload and a missing
 * address end in RosterError.
 */
#include "talvo/web/roster.h"

#include <map>
#include <stdexcept>

#include "talvo/rules/month.h"
#include "talvo/rules/times.h"
#include "talvo/support/clock.h"
#include "talvo/support/crypto.h"
#include "talvo/support/json_limits.h"
#include "talvo/support/text.h"
#include "talvo/web/ids.h"

namespace talvo {
namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t SET_ID_BYTES = 6;

// Where the clerk sets the address, as the web link window labels it.
constexpr const char* MSG_NO_WEB_URL =
    "WEB版のアドレスが設定されていないため、名簿QRを作れません（スマホで開けないQRになります）。\n"
    "「WEB版（スマホ）との連携・名簿QR」の「③ 設定」にある「WEB版のアドレス」に https:// から始まるアドレスを入れ、"
    "「保存」を押してから、もう一度選んでください。";

// Later rows win over earlier ones with the same code, as a lookup by code would find them.
std::map<std::string, RosterEntry> by_code(const std::vector<Person>& people) {
    std::map<std::string, RosterEntry> out;
    for (const auto& p : people) out.insert_or_assign(p.code, RosterEntry{p.web_id.value_or(""), p.name});
    return out;
}

// The first day of today's month to the last day of the month after it.
std::pair<std::string, std::string> record_window(std::chrono::year_month_day today) {
    const int year = static_cast<int>(today.year());
    const int month = static_cast<int>(static_cast<unsigned>(today.month()));
    // December rolls into the next year: for 2024-12-15 the window runs from 2024-12-01 to
    // 2025-01-31.
    const int next_year = month == 12 ? year + 1 : year;
    const int next_month = month == 12 ? 1 : month + 1;
    return {month_range(year, month).first, month_range(next_year, next_month).second};
}

// One entry as the JSON text {"id": "name"} counts it: both strings quoted and escaped, the
// braces, the colon and the space after it.
std::size_t entry_size(const RosterEntry& e) { return json(e.web_id).dump().size() + json(e.name).dump().size() + 4; }

std::string plaintext(const Roster& names, const std::optional<RosterPart>& part) {
    json doc;
    // A part of a split roster gets 2 here and the members s, i and c below; a whole roster gets 1
    // and none of them.
    doc["v"] = part ? 2 : 1;
    doc["t"] = iso_date(clock::today());
    json n = json::object();
    // Web IDs become object keys, so two entries with the same ID leave one member holding the
    // later name.
    for (const auto& e : names) n[e.web_id] = e.name;
    doc["n"] = std::move(n);
    if (part) {
        doc["s"] = part->set_id;
        doc["i"] = part->number;
        doc["c"] = part->count;
    }
    return doc.dump();
}

// A browser does not send what follows the # with its request, and base64url text needs no
// escaping there.
std::string url_of(const std::string& base, const std::string& ciphertext) {
    return base + "/roster.php#r=" + ciphertext;
}

}  // namespace

Roster roster_names(DB& db, const std::optional<std::string>& helper_code,
                    std::optional<std::chrono::year_month_day> today, const std::optional<std::string>& user_code) {
    // Must run before the two reads below: the rows bring their web IDs along, so an ID assigned
    // later would be missing from the roster.
    ensure_web_ids(db);
    const auto users = db.people(PersonKind::User);
    const auto helpers = db.people(PersonKind::Helper);
    if (!helper_code && !user_code) {
        Roster all;
        for (const auto* people : {&users, &helpers})
            for (const auto& p : *people) all.push_back({p.web_id.value_or(""), p.name});
        return all;
    }
    const bool by_helper = helper_code.has_value();
    const PersonKind own = by_helper ? PersonKind::Helper : PersonKind::User;
    const std::string& code = by_helper ? *helper_code : *user_code;
    const auto own_people = by_code(by_helper ? helpers : users);
    const auto partners = by_code(by_helper ? users : helpers);

    const auto subject = own_people.find(code);
    if (subject == own_people.end())
        throw RosterError(std::string(person_table(own).word) + "（コード：" + code + "）が見つかりません。");
    Roster roster{subject->second};
    const auto [first, last] = record_window(today.value_or(clock::today()));
    // Partners follow the person asked for, in the order of their codes here; a code without a
    // person is left out silently.
    for (const auto& partner_code : partner_codes(db, own, code, first, last))
        if (const auto found = partners.find(partner_code); found != partners.end()) roster.push_back(found->second);
    return roster;
}

std::vector<Roster> split_roster(const Roster& names, std::size_t budget) {
    std::vector<Roster> parts;
    Roster current;
    std::size_t count = 0;
    for (const auto& entry : names) {
        const std::size_t size = entry_size(entry);
        // With a budget of 600 and entries of 250 bytes, the third would make 750 and starts a new
        // part. The check for an empty part lets an oversized entry in without pushing out an
        // empty part first.
        if (!current.empty() && count + size > budget) {
            parts.push_back(std::move(current));
            // A moved-from vector has no guaranteed content, so it is emptied before reuse.
            current.clear();
            count = 0;
        }
        current.push_back(entry);
        count += size;
    }
    if (!current.empty() || parts.empty()) parts.push_back(std::move(current));
    return parts;
}

std::string encrypt_roster(DB& db, const Roster& names, const std::optional<RosterPart>& part) {
    // GCM must not use a nonce twice under one key, so each call draws a new one. It travels in
    // front of the ciphertext, where decrypt_roster cuts it off.
    const std::string nonce = crypto::random_bytes(crypto::GCM_NONCE_BYTES);
    return crypto::base64url_encode(nonce +
                                    crypto::aes256gcm_encrypt(roster_key_bytes(db), nonce, plaintext(names, part)));
}

json decrypt_roster(DB& db, std::string_view payload) {
    const auto raw = crypto::base64url_decode(payload);
    // Shorter data cannot hold a nonce and a tag, and without a full nonce the second substr below
    // would throw std::out_of_range.
    if (!raw || raw->size() < crypto::GCM_NONCE_BYTES + crypto::GCM_TAG_BYTES)
        throw RosterError("名簿のデータが読めません。");
    const std::string_view view(*raw);
    const auto text = crypto::aes256gcm_decrypt(roster_key_bytes(db), view.substr(0, crypto::GCM_NONCE_BYTES),
                                                view.substr(crypto::GCM_NONCE_BYTES));
    if (!text) throw RosterError("名簿を開けません（名簿のカギが違います）。");
    if (!json_limits::nesting_within(*text)) throw RosterError("名簿の中身が読めません。");
    try {
        return json::parse(*text);
    } catch (const json::exception&) {
        throw RosterError("名簿の中身が読めません。");
    }
}

RosterUrls roster_urls(DB& db, const std::optional<std::string>& helper_code, std::size_t budget,
                       const std::optional<std::string>& user_code) {
    // Without a host the links open nowhere; checked before anything is written.
    const std::string base = web_url(db);
    if (text::strip(base).empty()) throw RosterError(MSG_NO_WEB_URL);
    const Roster names = roster_names(db, helper_code, std::nullopt, user_code);
    const auto parts = split_roster(names, budget);
    RosterUrls out{{}, names.size()};
    if (parts.size() == 1) {
        out.urls.push_back(url_of(base, encrypt_roster(db, parts.front())));
        return out;
    }
    // Drawn once per call and shared by its parts; three parts are then numbered 1, 2 and 3 with a
    // count of 3.
    const std::string set_id = crypto::base64url_encode(crypto::random_bytes(SET_ID_BYTES));
    const int count = static_cast<int>(parts.size());
    for (int i = 0; i < count; ++i)
        out.urls.push_back(
            url_of(base, encrypt_roster(db, parts[static_cast<std::size_t>(i)], RosterPart{set_id, i + 1, count})));
    return out;
}

}  // namespace talvo
