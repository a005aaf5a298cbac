#include "talvo/web/sync.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <tuple>

#include "talvo/rules/plans.h"
#include "talvo/rules/records.h"
#include "talvo/rules/times.h"
#include "talvo/store/plans_table.h"
#include "talvo/store/record_key.h"
#include "talvo/store/records_table.h"
#include "talvo/store/service_types.h"
#include "talvo/store/settings.h"
#include "talvo/store/tracking.h"
#include "talvo/support/text.h"
#include "talvo/web/errors.h"
#include "talvo/web/ids.h"
#include "talvo/web/json_text.h"
#include "talvo/web/pairing.h"
#include "talvo/web/service.h"

namespace talvo {
namespace {

using http::Json;

// What one object of a year's run takes in the body, for sizing it at once (notes make shifts longer).
constexpr std::size_t BYTES_PER_SHIFT = 260;
constexpr std::size_t BYTES_PER_PLAN = 230;

detail::PersonMap read_people(DB& db, PersonKind kind) {
    detail::PersonMap map;
    // Persons added after ensure_web_ids have no ID yet: they are left out until the next run.
    for (Person& p : db.people(kind)) {
        if (!p.web_id || p.web_id->empty()) continue;
        map.by_code.emplace(p.code, map.rows.size());
        map.rows.push_back(std::move(p));
    }
    return map;
}

// ---- Collecting -----------------------------------------------------------------

// Writes the request body straight into one buffer: a year is 170,000 objects, and a tree of
// them costs more than all the reading. What is written is what the library's dump() writes.
struct Collector {
    DB& db;
    bool full;
    const detail::PersonMap& users;
    const detail::PersonMap& helpers;
    const std::string& key;
    detail::Collected& out;
    std::string& body;

    void text(std::string_view s) { json_text::append_string(body, s); }
    // The constant text before a value (names and punctuation), then the value as JSON text.
    void then(const char* between, std::string_view value) {
        body += between;
        text(value);
    }
    void separate(bool& first) {
        if (!first) body += ',';
        first = false;
    }

    void records(bool& first) {
        sync_rows::each_record(db, full, [&](const sync_rows::OutgoingRecord& r) {
            const Person* user = users.find(r.user_code);
            const Person* helper = helpers.find(r.helper_code);
            if (!user || !helper) {
                ++out.skipped;
                return;
            }
            separate(first);
            then("{\"uid\":", r.uid);
            then(",\"deleted\":false,\"date\":", r.date);
            then(",\"user_pid\":", *user->web_id);
            then(",\"helper_pid\":", *helper->web_id);
            then(",\"start\":", r.start);
            then(",\"end\":", r.end);
            then(",\"service_type\":", r.service_type);
            then(",\"note\":", detail::encrypt_note_with(key, r.note));
            then(",\"edited_at\":", r.updated_at.value_or(""));
            body += '}';
            ++out.sent;
            if (r.dirty) out.records.push_back(sent_row(r.id, r.updated_at, r.content));
        });
    }

    void plans(bool& first) {
        sync_rows::each_plan(db, full, [&](const sync_rows::OutgoingPlan& p) {
            const Person* user = users.find(p.user_code);
            const Person* helper = p.helper_code ? helpers.find(*p.helper_code) : nullptr;
            if (!user || !helper) {
                ++out.skipped;
                return;
            }
            separate(first);
            then("{\"uid\":", p.uid);
            then(",\"deleted\":false,\"user_pid\":", *user->web_id);
            body += ",\"week_no\":";
            json_text::append_int(body, p.week_no);
            then(",\"day_name\":", p.day_name);
            then(",\"service_type\":", p.service_type);
            then(",\"start\":", p.start);
            then(",\"end\":", p.end);
            then(",\"helper_pid\":", *helper->web_id);
            then(",\"edited_at\":", p.updated_at.value_or(""));
            body += '}';
            ++out.sent;
            if (p.dirty) out.plans.push_back(sent_row(p.id, p.updated_at, p.content));
        });
    }

    static detail::SentRow sent_row(std::int64_t id, std::optional<std::string_view> updated_at,
                                    std::string_view content) {
        return {id, updated_at ? std::optional<std::string>(*updated_at) : std::nullopt, std::string(content)};
    }

    // Every tombstone of this moment is remembered; only a run that is not full sends them, after
    // the rows of their kind.
    void read_tombstones() { out.tombstones = sync_rows::tombstones(db); }
    void deletions(bool plan_kind, bool& first) {
        if (full) return;
        for (const detail::SentTombstone& t : out.tombstones) {
            if ((t.kind == "plan") != plan_kind) continue;
            separate(first);
            then("{\"uid\":", t.uid);
            then(",\"deleted\":true,\"edited_at\":", t.deleted_at);
            body += '}';
            ++out.sent;
        }
    }
};

// ---- Applying ---------------------------------------------------------------------

using detail::Field;
using detail::Received;

bool digits_at(std::string_view s, std::size_t from, std::size_t n) {
    return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(from + n),
                       [](char c) { return c >= '0' && c <= '9'; });
}

int number_at(std::string_view s, std::size_t from, std::size_t n) {
    int v = 0;
    std::from_chars(s.data() + from, s.data() + from + n, v);
    return v;
}

bool is_date(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !digits_at(s, 0, 4) || !digits_at(s, 5, 2) ||
        !digits_at(s, 8, 2))
        return false;
    const std::chrono::year_month_day d{std::chrono::year(number_at(s, 0, 4)),
                                        std::chrono::month(static_cast<unsigned>(number_at(s, 5, 2))),
                                        std::chrono::day(static_cast<unsigned>(number_at(s, 8, 2)))};
    return d.ok();
}

bool is_time(std::string_view s) {
    return s.size() == 5 && s[2] == ':' && digits_at(s, 0, 2) && digits_at(s, 3, 2) && number_at(s, 0, 2) < 24 &&
           number_at(s, 3, 2) < 60;
}

// The week of a received plan: a whole number, as a number or as decimal text.
std::optional<std::int64_t> week_of(const Received& s) {
    if (const auto n = s.whole_number(Field::week_no)) return n;
    const auto text = s.text(Field::week_no);
    if (!text) return std::nullopt;
    long long n = 0;
    if (text::parse_int(*text, n)) return n;
    if (const auto d = text::parse_decimal(*text)) return detail::whole_of(*d);
    return std::nullopt;
}

// A received field as a message shows it: short, on one line, "？" when it is missing or empty.
std::string shown(const Received& object, Field f) {
    constexpr std::size_t LONGEST = 20;
    const auto kind = object.kind(f);
    if (!object.is_object() || kind == Received::Kind::missing || kind == Received::Kind::null) return "？";
    const std::string raw = kind == Received::Kind::string ? std::string(*object.text(f)) : object.json(f);
    if (raw.empty()) return "？";
    std::string out;
    std::size_t n = 0;
    for (const char32_t cp : text::code_points(raw)) {
        if (n++ == LONGEST) return out + "…";
        out += cp < 0x20 || cp == 0x7f ? std::string(" ") : text::encode(cp);
    }
    return out;
}

struct Applier {
    // Web IDs are looked up as the reply holds them, without a copy.
    using ById = std::unordered_map<std::string, const Person*, detail::PersonMap::Hash, std::equal_to<>>;

    DB& db;
    const TrackingPause& pause;
    RecordWriter records{db, 0};
    PlanWriter plans{db, 0};
    ById users, helpers;
    std::unordered_map<std::string, std::string> type_nos = type_numbers(db);
    std::optional<std::string> key;
    int changes = 0;
    std::set<std::string> resequence;

    Applier(DB& database, const TrackingPause& paused, const std::vector<Person>& user_rows,
            const std::vector<Person>& helper_rows)
        : db(database), pause(paused), users(by_web_id(user_rows)), helpers(by_web_id(helper_rows)) {
        try {
            key = roster_key_bytes(db);
        } catch (const Error&) {  // a damaged key opens no note: every received note keeps the local one
        }
    }

    static ById by_web_id(const std::vector<Person>& rows) {
        ById m;
        for (const Person& p : rows)
            if (p.web_id && !p.web_id->empty()) m.emplace(*p.web_id, &p);
        return m;
    }

    struct Persons {
        const Person* user;
        const Person* helper;
    };
    // The local service user and helper the object names; none when either web ID is unknown here.
    std::optional<Persons> persons_of(const Received& s) const {
        const auto find = [&](const ById& by_id, Field field) -> const Person* {
            const auto pid = s.text(field);
            const auto it = pid ? by_id.find(*pid) : by_id.end();
            return it == by_id.end() ? nullptr : it->second;
        };
        const Person* user = find(users, Field::user_pid);
        const Person* helper = find(helpers, Field::helper_pid);
        if (!user || !helper) return std::nullopt;
        return Persons{user, helper};
    }

    // A received object the office cannot store fails the run: the revision is not taken, so the
    // service sends it again until it is corrected on the web, and the clerk sees which one it is.
    [[noreturn]] void refuse(const char* kind, const Received& object, const std::string& why) const {
        std::string what;
        if (std::string_view(kind) == "予定") {
            what = shown(object, Field::date) + " " + shown(object, Field::start) + "〜" + shown(object, Field::end);
        } else {
            const auto day = object.text(Field::day_name);
            const bool known_day =
                day && std::find(WEEKDAY_NAMES.begin(), WEEKDAY_NAMES.end(), *day) != WEEKDAY_NAMES.end();
            what = "第" + shown(object, Field::week_no) + "週 " +
                   (known_day ? std::string(*day) + "曜" : shown(object, Field::day_name)) + " " +
                   shown(object, Field::start) + "〜" + shown(object, Field::end);
        }
        if (const auto persons = object.is_object() ? persons_of(object) : std::nullopt)
            what += "　利用者：" + persons->user->name + "　ヘルパー：" + persons->helper->name;
        throw SyncError(std::string("スマホから届いた") + kind + "（" + what + "）の" + why + "。WEB版でこの" + kind +
                            "を直すと、次の同期で取り込みます。",
                        "BAD_CHANGE");
    }
    // Start and end as stored: both HH:MM, the end after the start (a visit never crosses midnight).
    void check_times(const char* kind, const Received& s, std::optional<std::string_view> start,
                     std::optional<std::string_view> end) const {
        if (!start || !is_time(*start)) refuse(kind, s, "開始時刻が正しくありません");
        if (!end || !is_time(*end)) refuse(kind, s, "終了時刻が正しくありません");
        if (!ends_after_start(*start, *end)) refuse(kind, s, "終了時刻が開始時刻と同じか、前になっています");
    }

    void shift(const Received& s) {
        const auto uid = s.text(Field::uid);
        if (!s.is_object()) refuse("予定", s, "形が正しくありません");
        if (!uid || uid->empty()) refuse("予定", s, "IDがありません");
        const auto row = sync_rows::record_by_uid(db, *uid);
        if (row && row->dirty) return;  // the office's unsent change wins
        if (s.is_true(Field::deleted)) {
            if (row) {
                records.remove(row->id);
                ++changes;
            }
            return;
        }
        // An office deletion not yet sent wins too: the visit does not come back.
        if (!row && sync_rows::tombstoned(db, "shift", *uid)) return;
        const auto persons = persons_of(s);
        if (!persons) return;
        const Person* user = persons->user;
        const Person* helper = persons->helper;
        const auto date = s.text(Field::date), start = s.text(Field::start), end = s.text(Field::end),
                   type = s.text(Field::service_type);
        if (!date || !is_date(*date)) refuse("予定", s, "日付が正しくありません");
        check_times("予定", s, start, end);
        if (!type) refuse("予定", s, "サービス内容がありません");
        std::optional<std::string> note = std::string();
        if (const auto kind = s.kind(Field::note); kind != Received::Kind::missing && kind != Received::Kind::null) {
            if (kind != Received::Kind::string) refuse("予定", s, "備考の形が正しくありません");
            note = key ? detail::decrypt_note_with(*key, *s.text(Field::note)) : std::nullopt;
        }
        if (note && static_cast<int>(text::length(*note)) > NOTE_MAX)
            refuse("予定", s, "備考が" + std::to_string(NOTE_MAX) + "文字を超えています");
        if (!note) note = row ? row->note : std::string();  // cannot be opened: the local note stays

        const auto no = type_nos.find(std::string(*type));
        const std::string type_no = no == type_nos.end() ? std::string() : no->second;
        const std::string record_key = talvo::record_key(*date, user->code, type_no, *start, *end, helper->code);
        const RecordFields fields{record_key, *date,   user->code, type_no,      *start,       *end,
                                  helper->code, *type, user->name, helper->name, std::string_view(*note)};
        const WritePolicy policy = pause.received(*uid, s.text(Field::edited_at).value_or(""));
        if (row)
            records.update(row->id, fields, policy);
        else
            records.insert(fields, policy);
        ++changes;
    }

    void plan(const Received& s) {
        const auto uid = s.text(Field::uid);
        if (!s.is_object()) refuse("計画", s, "形が正しくありません");
        if (!uid || uid->empty()) refuse("計画", s, "IDがありません");
        const auto row = sync_rows::plan_by_uid(db, *uid);
        if (row && row->dirty) return;
        if (s.is_true(Field::deleted)) {
            if (row) {
                plans.remove(row->id);
                resequence.insert(row->user_code);
                ++changes;
            }
            return;
        }
        if (!row && sync_rows::tombstoned(db, "plan", *uid)) return;
        const auto persons = persons_of(s);
        if (!persons) return;
        const Person* user = persons->user;
        const Person* helper = persons->helper;
        const auto week = week_of(s);
        if (!week || *week < 1 || *week > 5) refuse("計画", s, "週が正しくありません（第1〜第5週のどれかです）");
        const auto day = s.text(Field::day_name);
        if (!day || std::find(WEEKDAY_NAMES.begin(), WEEKDAY_NAMES.end(), *day) == WEEKDAY_NAMES.end())
            refuse("計画", s, "曜日が正しくありません");
        const auto start = s.text(Field::start), end = s.text(Field::end), type = s.text(Field::service_type);
        check_times("計画", s, start, end);
        if (!type) refuse("計画", s, "サービス内容がありません");

        const PlanFields fields{user->code, user->name,   *week, *day, *type, *start, *end, helper->name,
                                helper->code};
        const WritePolicy policy = pause.received(*uid, s.text(Field::edited_at).value_or(""));
        if (row) {
            resequence.insert(row->user_code);
            plans.update(row->id, fields, policy);
        } else {
            plans.insert(fields, 0, policy);
        }
        resequence.insert(user->code);
        ++changes;
    }
};

void each(const detail::SyncReply& reply, const char* list, const std::function<void(const Received&)>& f) {
    const auto& received = std::string_view(list) == "shifts" ? reply.shifts : reply.plans;
    if (!received) {
        // Anything but a list stayed with the reply's other members.
        const auto it = reply.head.find(list);
        if (it == reply.head.end() || it->is_null()) return;
        throw Error(std::string("同期の返事の ") + list + " が一覧ではありません。");
    }
    for (const Received& object : *received) f(object);
}

std::string rev_text(const Json& reply) {
    const auto it = reply.find("rev");
    if (it != reply.end()) {
        // An unsigned beyond the signed range would come back as a negative revision.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            throw Error("同期の返事に rev がありません。");
        if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
        long long n = 0;
        if (it->is_string() && text::parse_int(it->get<std::string>(), n)) return std::to_string(n);
    }
    throw Error("同期の返事に rev がありません。");
}

}  // namespace

namespace detail {

const Person* PersonMap::find(std::string_view code) const {
    const auto it = by_code.find(code);
    return it == by_code.end() ? nullptr : &rows[it->second];
}

Collected _collect(DB& db, bool full) {
    // Writes that may be needed come first; the reads below then see one moment of the file.
    ensure_web_ids(db);
    roster_key(db);
    const auto snapshot = db.snapshot();  // rows and tombstones are taken at one moment
    const auto [users, helpers] = std::pair(read_people(db, PersonKind::User), read_people(db, PersonKind::Helper));
    const std::string key = roster_key_bytes(db);
    Collected out;
    out.roster_key = roster_key(db);
    std::string& body = out.body;
    // Room for a year at once: a growing buffer would be copied a dozen times on the way.
    const std::size_t records = sync_rows::record_count(db, full), plans = sync_rows::plan_count(db, full);
    body.reserve(4096 + records * BYTES_PER_SHIFT + plans * BYTES_PER_PLAN);
    out.records.reserve(records);
    out.plans.reserve(plans);

    json_text::Writer w(body);
    w.begin_object().key("persons").begin_object();
    for (const auto& [name, map] : {std::pair("users", &users), std::pair("helpers", &helpers)}) {
        w.key(name).begin_array();
        for (const Person& p : map->rows) w.string(*p.web_id);
        w.end_array();
    }
    w.end_object().key("types").begin_array();
    for (const auto& name : db.type_names_for_mode()) w.string(name);
    w.end_array().key("roster_key").string(out.roster_key);

    Collector c{db, full, users, helpers, key, out, body};
    c.read_tombstones();
    bool first = true;
    w.key("shifts").begin_array();
    c.records(first);
    c.deletions(false, first);
    w.end_array().key("plans").begin_array();
    first = true;
    c.plans(first);
    c.deletions(true, first);
    w.end_array().key("full_replace").boolean(full);
    return out;
}

SyncReply _read_reply(std::string body) {
    auto reply = read_sync_reply(std::move(body));
    if (!reply) throw SyncError(MSG_UNREADABLE);
    _check_reply(reply->head);
    return std::move(*reply);
}

int _apply(DB& db, const SyncReply& reply) {
    const auto user_rows = db.people(PersonKind::User);
    const auto helper_rows = db.people(PersonKind::Helper);
    auto tx = db.transaction();
    TrackingPause pause(db);
    Applier a(db, pause, user_rows, helper_rows);
    const auto finish = [&] {
        pause.end();
        tx.commit();
    };
    try {
        each(reply, "shifts", [&](const Received& s) { a.shift(s); });
        each(reply, "plans", [&](const Received& s) { a.plan(s); });
        for (const auto& code : a.resequence) resequence_plans(db, code);
    } catch (const SyncError&) {
        // A refused object: what was written before it stays, numbered as always.
        for (const auto& code : a.resequence) resequence_plans(db, code);
        finish();
        throw;
    } catch (...) {
        finish();  // what was written so far stays; the guard never outlives the unit
        throw;
    }
    finish();
    return a.changes;
}

}  // namespace detail

bool has_local_changes(DB& db) { return sync_rows::has_unsent_changes(db); }

SyncResult run_once(DB& db, http::Client* client) {
    const auto token = paired_token(db);
    if (!token) throw SyncError(MSG_NOT_PAIRED, "NOT_PAIRED");
    // An unpairing, a new pairing or a reissue during the run changes one of these: it then wins.
    const std::string stored_token = settings::sync_token(db);
    const bool full = settings::sync_needs_full(db);
    const std::int64_t since = full ? 0 : settings::sync_rev(db);

    detail::Collected sent = detail::_collect(db, full);
    const std::string sent_key = sent.roster_key;
    json_text::Writer(sent.body).continue_after_member().key("token").string(*token).key("since_rev").integer(since);
    const detail::SyncReply reply = detail::_read_reply(
        detail::_post_text(db, "/api_sync.php", std::move(sent.body), std::chrono::seconds(60), client));
    const std::string rev = rev_text(reply.head);

    sync_rows::acknowledge(db, sent.records, sent.plans, sent.tombstones);
    const int received = detail::_apply(db, reply);

    {
        auto tx = db.transaction();
        if (settings::sync_token(db) == stored_token && settings::roster_key(db) == sent_key) {
            settings::set_sync_rev(db, rev);
            // A full run asked for after this one collected stays asked for.
            if (full) settings::clear_sync_needs_full(db);
        }
        tx.commit();
    }

    SyncResult result;
    result.sent = sent.sent;
    result.received = received;
    result.skipped = sent.skipped;
    if (const auto it = reply.head.find("rejected"); it != reply.head.end() && it->is_array())
        result.rejected = static_cast<int>(it->size());
    if (const auto it = reply.head.find("problems"); it != reply.head.end() && it->is_array())
        for (const Json& p : *it) result.problems.push_back(p.is_string() ? p.get<std::string>() : p.dump());
    return result;
}

}  // namespace talvo
