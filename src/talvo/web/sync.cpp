#include "talvo/web/sync.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <tuple>

#include "talvo/rules/logic.h"
#include "talvo/support/text.h"
#include "talvo/web/errors.h"
#include "talvo/web/ids.h"
#include "talvo/web/pairing.h"
#include "talvo/web/service.h"

namespace talvo {
namespace {

using http::Json;
using sqlite::Statement;

// What a shift or plan object carries of its row, joined; compared again before the mark is cleared.
constexpr const char* RECORD_CONTENT =
    "date || char(31) || user_code || char(31) || helper_code || char(31) || start || char(31) || \"end\""
    " || char(31) || service_type || char(31) || note";
constexpr const char* PLAN_CONTENT =
    "user_code || char(31) || week_no || char(31) || day_name || char(31) || service_type || char(31) || start"
    " || char(31) || \"end\" || char(31) || IFNULL(helper_code, '')";

// A consistent view of the file for several reads: rows and tombstones are taken at one moment.
class ReadSnapshot {
public:
    explicit ReadSnapshot(sqlite::Connection& conn) : conn_(conn), own_(!conn.in_transaction()) {
        if (own_) conn_.execute_script("BEGIN");
    }
    ~ReadSnapshot() {
        try {
            if (own_) conn_.rollback();
        } catch (...) {  // nothing was written
        }
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

private:
    sqlite::Connection& conn_;
    bool own_;
};

std::optional<std::string> opt_column(Statement& st, int i) {
    if (st.column_is_null(i)) return std::nullopt;
    return st.column_text(i);
}

detail::PersonMap read_people(DB& db, const char* table) {
    detail::PersonMap map;
    // Persons added after ensure_web_ids have no ID yet: they are left out until the next run.
    for (Person& p : db.people(table)) {
        if (!p.web_id || p.web_id->empty()) continue;
        map.by_code.emplace(p.code, map.rows.size());
        map.rows.push_back(std::move(p));
    }
    return map;
}

Json web_ids(const detail::PersonMap& map) {
    Json out = Json::array();
    for (const Person& p : map.rows) out.push_back(*p.web_id);
    return out;
}

// ---- Collecting -----------------------------------------------------------------

// Builds an object field by field in the given order; a year of rows makes 170,000 of them, and
// the initializer-list form would build and take apart a pair array for every field.
class Fields {
public:
    explicit Fields(std::size_t n) { map().reserve(n); }
    template <typename T>
    Fields& add(const char* name, T&& value) {
        map().emplace_back(name, Json(std::forward<T>(value)));
        return *this;
    }
    Json take() { return std::move(json_); }

private:
    Json::object_t& map() { return json_.get_ref<Json::object_t&>(); }
    Json json_ = Json::object();
};

struct Collector {
    DB& db;
    bool full;
    const detail::PersonMap& users;
    const detail::PersonMap& helpers;
    const std::string& key;
    detail::Collected& out;

    void records(Json& shifts) {
        Statement& st = db.conn.prepare(
            std::string("SELECT id, uid, date, user_code, helper_code, start, \"end\", service_type, note, updated_at,"
                        " dirty, CASE WHEN dirty = 1 THEN ") +
            RECORD_CONTENT + " END FROM records" + (full ? "" : " WHERE dirty = 1") + " ORDER BY id");
        while (st.step()) {
            const Person* user = users.find(st.column_text(3));
            const Person* helper = helpers.find(st.column_text(4));
            if (!user || !helper) {
                ++out.skipped;
                continue;
            }
            auto updated_at = opt_column(st, 9);
            shifts.push_back(Fields(10)
                                 .add("uid", st.column_text(1))
                                 .add("deleted", false)
                                 .add("date", st.column_text(2))
                                 .add("user_pid", *user->web_id)
                                 .add("helper_pid", *helper->web_id)
                                 .add("start", st.column_text(5))
                                 .add("end", st.column_text(6))
                                 .add("service_type", st.column_text(7))
                                 .add("note", detail::encrypt_note_with(key, st.column_text(8)))
                                 .add("edited_at", updated_at.value_or(""))
                                 .take());
            if (st.column_int(10) == 1)
                out.records.push_back({st.column_int(0), std::move(updated_at), st.column_text(11)});
        }
        st.reset();
    }

    void plans(Json& list) {
        Statement& st = db.conn.prepare(
            std::string("SELECT id, uid, user_code, week_no, day_name, service_type, start, \"end\", helper_code,"
                        " updated_at, dirty, CASE WHEN dirty = 1 THEN ") +
            PLAN_CONTENT + " END FROM plans" + (full ? "" : " WHERE dirty = 1") + " ORDER BY id");
        while (st.step()) {
            const Person* user = users.find(st.column_text(2));
            const Person* helper = st.column_is_null(8) ? nullptr : helpers.find(st.column_text(8));
            if (!user || !helper) {
                ++out.skipped;
                continue;
            }
            auto updated_at = opt_column(st, 9);
            list.push_back(Fields(10)
                               .add("uid", st.column_text(1))
                               .add("deleted", false)
                               .add("user_pid", *user->web_id)
                               .add("week_no", st.column_int(3))
                               .add("day_name", st.column_text(4))
                               .add("service_type", st.column_text(5))
                               .add("start", st.column_text(6))
                               .add("end", st.column_text(7))
                               .add("helper_pid", *helper->web_id)
                               .add("edited_at", updated_at.value_or(""))
                               .take());
            if (st.column_int(10) == 1)
                out.plans.push_back({st.column_int(0), std::move(updated_at), st.column_text(11)});
        }
        st.reset();
    }

    // Every tombstone of this moment is remembered; only a run that is not full sends them.
    void tombstones(Json& shifts, Json& plan_list) {
        for (const auto& row : db.conn.query("SELECT kind, uid, deleted_at FROM sync_tombstones ORDER BY rowid")) {
            detail::SentTombstone t{row.text("kind"), row.text("uid"), row.text("deleted_at")};
            if (!full)
                (t.kind == "plan" ? plan_list : shifts)
                    .push_back(Json{{"uid", t.uid}, {"deleted", true}, {"edited_at", t.deleted_at}});
            out.tombstones.push_back(std::move(t));
        }
    }
};

// ---- Applying ---------------------------------------------------------------------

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

// A whole number that a 64-bit integer holds; converting any other double is undefined.
std::optional<std::int64_t> whole_of(double d) {
    constexpr double BOUND = 9223372036854775808.0;  // 2^63
    if (!(d >= -BOUND && d < BOUND) || d != std::floor(d)) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> week_of(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        return n <= static_cast<std::uint64_t>(INT64_MAX) ? std::optional<std::int64_t>(static_cast<std::int64_t>(n))
                                                          : std::nullopt;
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return whole_of(v.get<double>());
    long long n = 0;
    if (v.is_string() && text::parse_int(v.get<std::string>(), n)) return n;
    if (v.is_string())
        if (auto d = text::parse_decimal(v.get<std::string>())) return whole_of(*d);
    return std::nullopt;
}

// A text field of a received object; none when it is missing or not text.
std::optional<std::string> text_of(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool is_deletion(const Json& object) {
    const auto it = object.find("deleted");
    return it != object.end() && *it == true;
}

// A received field as a message shows it: short, on one line, "？" when it is missing or empty.
std::string shown(const Json& object, const char* name) {
    constexpr std::size_t LONGEST = 20;
    const auto it = object.is_object() ? object.find(name) : object.end();
    if (it == object.end() || it->is_null()) return "？";
    const std::string raw = it->is_string() ? it->get<std::string>() : it->dump();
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
    DB& db;
    std::unordered_map<std::string, const Person*> users, helpers;  // by web ID
    std::unordered_map<std::string, int> type_nos;
    std::optional<std::string> key;
    int changes = 0;
    std::set<std::string> resequence;

    Applier(DB& database, const std::vector<Person>& user_rows, const std::vector<Person>& helper_rows)
        : db(database), users(by_web_id(user_rows)), helpers(by_web_id(helper_rows)) {
        int n = 0;
        for (const auto& t : db.service_types()) type_nos.emplace(t.name, ++n);  // the first of a name counts
        try {
            key = roster_key_bytes(db);
        } catch (const Error&) {  // a damaged key opens no note: every received note keeps the local one
        }
    }

    static std::unordered_map<std::string, const Person*> by_web_id(const std::vector<Person>& rows) {
        std::unordered_map<std::string, const Person*> m;
        for (const Person& p : rows)
            if (p.web_id && !p.web_id->empty()) m.emplace(*p.web_id, &p);
        return m;
    }

    struct Persons {
        const Person* user;
        const Person* helper;
    };
    // The local service user and helper the object names; none when either web ID is unknown here.
    std::optional<Persons> persons_of(const Json& s) const {
        const auto find = [&](const auto& by_id, const char* field) -> const Person* {
            const auto pid = text_of(s, field);
            const auto it = pid ? by_id.find(*pid) : by_id.end();
            return it == by_id.end() ? nullptr : it->second;
        };
        const Person* user = find(users, "user_pid");
        const Person* helper = find(helpers, "helper_pid");
        if (!user || !helper) return std::nullopt;
        return Persons{user, helper};
    }

    // A received object the office cannot store fails the run: the revision is not taken, so the
    // service sends it again until it is corrected on the web, and the clerk sees which one it is.
    [[noreturn]] void refuse(const char* kind, const Json& object, const std::string& why) const {
        std::string what;
        if (std::string_view(kind) == "予定") {
            what = shown(object, "date") + " " + shown(object, "start") + "〜" + shown(object, "end");
        } else {
            const auto day = object.is_object() ? text_of(object, "day_name") : std::nullopt;
            const bool known_day =
                day && std::find(WEEKDAY_NAMES.begin(), WEEKDAY_NAMES.end(), *day) != WEEKDAY_NAMES.end();
            what = "第" + shown(object, "week_no") + "週 " + (known_day ? *day + "曜" : shown(object, "day_name")) +
                   " " + shown(object, "start") + "〜" + shown(object, "end");
        }
        if (const auto persons = object.is_object() ? persons_of(object) : std::nullopt)
            what += "　利用者：" + persons->user->name + "　ヘルパー：" + persons->helper->name;
        throw SyncError(std::string("スマホから届いた") + kind + "（" + what + "）の" + why + "。WEB版でこの" + kind +
                            "を直すと、次の同期で取り込みます。",
                        "BAD_CHANGE");
    }
    // Start and end as stored: both HH:MM, the end after the start (a visit never crosses midnight).
    void check_times(const char* kind, const Json& s, const std::optional<std::string>& start,
                     const std::optional<std::string>& end) const {
        if (!start || !is_time(*start)) refuse(kind, s, "開始時刻が正しくありません");
        if (!end || !is_time(*end)) refuse(kind, s, "終了時刻が正しくありません");
        if (*end <= *start) refuse(kind, s, "終了時刻が開始時刻と同じか、前になっています");
    }

    // The local row with that uid: its id, whether it is marked, and one more column.
    struct Local {
        std::int64_t id;
        bool dirty;
        std::string extra;
    };
    std::optional<Local> local(const char* table, const std::string& uid, const char* extra) {
        Statement& st =
            db.conn.prepare(std::string("SELECT id, dirty, ") + extra + " FROM " + table + " WHERE uid = ?");
        st.bind(1, uid);
        std::optional<Local> found;
        if (st.step()) found = Local{st.column_int(0), st.column_int(1) == 1, st.column_text(2)};
        st.reset();
        return found;
    }
    bool tombstoned(const char* kind, const std::string& uid) {
        Statement& st = db.conn.prepare("SELECT 1 FROM sync_tombstones WHERE kind = ? AND uid = ?");
        st.bind_all({kind, uid});
        const bool found = st.step();
        st.reset();
        return found;
    }
    // A write statement kept prepared: 13,000 received rows run it 13,000 times.
    void write(const char* sql, const sqlite::Params& params) {
        Statement& st = db.conn.prepare(sql);
        st.bind_all(params);
        while (st.step()) {
        }
        st.reset();
    }

    void shift(const Json& s) {
        const auto uid = s.is_object() ? text_of(s, "uid") : std::nullopt;
        if (!s.is_object()) refuse("予定", s, "形が正しくありません");
        if (!uid || uid->empty()) refuse("予定", s, "IDがありません");
        const auto row = local("records", *uid, "note");
        if (row && row->dirty) return;  // the office's unsent change wins
        if (is_deletion(s)) {
            if (row) {
                write("DELETE FROM records WHERE id = ?", {row->id});
                ++changes;
            }
            return;
        }
        // An office deletion not yet sent wins too: the visit does not come back.
        if (!row && tombstoned("shift", *uid)) return;
        const auto persons = persons_of(s);
        if (!persons) return;
        const Person* user = persons->user;
        const Person* helper = persons->helper;
        const auto date = text_of(s, "date"), start = text_of(s, "start"), end = text_of(s, "end"),
                   type = text_of(s, "service_type");
        if (!date || !is_date(*date)) refuse("予定", s, "日付が正しくありません");
        check_times("予定", s, start, end);
        if (!type) refuse("予定", s, "サービス内容がありません");
        std::optional<std::string> note = std::string();
        if (const auto it = s.find("note"); it != s.end() && !it->is_null()) {
            if (!it->is_string()) refuse("予定", s, "備考の形が正しくありません");
            note = key ? detail::decrypt_note_with(*key, it->get<std::string>()) : std::nullopt;
        }
        if (note && static_cast<int>(text::length(*note)) > NOTE_MAX)
            refuse("予定", s, "備考が" + std::to_string(NOTE_MAX) + "文字を超えています");
        if (!note) note = row ? row->extra : std::string();  // cannot be opened: the local note stays

        const auto no = type_nos.find(*type);
        const std::string type_no = no == type_nos.end() ? std::string() : std::to_string(no->second);
        const std::string yyyymmdd = date->substr(0, 4) + date->substr(5, 2) + date->substr(8, 2);
        const sqlite::Params values{make_key(yyyymmdd, user->code, type_no, *start, *end, helper->code),
                                    *date,
                                    user->code,
                                    type_no,
                                    *start,
                                    *end,
                                    helper->code,
                                    *type,
                                    user->name,
                                    helper->name,
                                    *note,
                                    text_of(s, "edited_at").value_or("")};
        if (row) {
            sqlite::Params p = values;
            p.emplace_back(row->id);
            write(
                "UPDATE records SET \"key\" = ?, date = ?, user_code = ?, type_no = ?, start = ?, \"end\" = ?,"
                " helper_code = ?, service_type = ?, user_name = ?, helper_name = ?, note = ?, updated_at = ?,"
                " dirty = 0 WHERE id = ?",
                p);
        } else {
            sqlite::Params p = values;
            p.emplace_back(*uid);
            write(
                "INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
                " user_name, helper_name, note, updated_at, dirty, uid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, "
                "?)",
                p);
        }
        ++changes;
    }

    void plan(const Json& s) {
        const auto uid = s.is_object() ? text_of(s, "uid") : std::nullopt;
        if (!s.is_object()) refuse("計画", s, "形が正しくありません");
        if (!uid || uid->empty()) refuse("計画", s, "IDがありません");
        const auto row = local("plans", *uid, "user_code");
        if (row && row->dirty) return;
        if (is_deletion(s)) {
            if (row) {
                write("DELETE FROM plans WHERE id = ?", {row->id});
                resequence.insert(row->extra);
                ++changes;
            }
            return;
        }
        if (!row && tombstoned("plan", *uid)) return;
        const auto persons = persons_of(s);
        if (!persons) return;
        const Person* user = persons->user;
        const Person* helper = persons->helper;
        const auto week = s.contains("week_no") ? week_of(s["week_no"]) : std::nullopt;
        if (!week || *week < 1 || *week > 5) refuse("計画", s, "週が正しくありません（第1〜第5週のどれかです）");
        const auto day = text_of(s, "day_name");
        if (!day || std::find(WEEKDAY_NAMES.begin(), WEEKDAY_NAMES.end(), *day) == WEEKDAY_NAMES.end())
            refuse("計画", s, "曜日が正しくありません");
        const auto start = text_of(s, "start"), end = text_of(s, "end"), type = text_of(s, "service_type");
        check_times("計画", s, start, end);
        if (!type) refuse("計画", s, "サービス内容がありません");

        sqlite::Params p{user->code, user->name, *week,        *day,         *type,
                         *start,     *end,       helper->name, helper->code, text_of(s, "edited_at").value_or("")};
        if (row) {
            resequence.insert(row->extra);
            p.emplace_back(row->id);
            write(
                "UPDATE plans SET user_code = ?, user_name = ?, week_no = ?, day_name = ?, service_type = ?,"
                " start = ?, \"end\" = ?, helper_name = ?, helper_code = ?, updated_at = ?, dirty = 0 WHERE id = ?",
                p);
        } else {
            p.emplace_back(*uid);
            write(
                "INSERT INTO plans (user_code, user_name, week_no, day_name, service_type, start, \"end\", helper_name,"
                " helper_code, updated_at, dirty, uid, seq) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, 0)",
                p);
        }
        resequence.insert(user->code);
        ++changes;
    }
};

void each(const Json& reply, const char* list, const std::function<void(const Json&)>& f) {
    const auto it = reply.find(list);
    if (it == reply.end() || it->is_null()) return;
    if (!it->is_array()) throw Error(std::string("同期の返事の ") + list + " が一覧ではありません。");
    for (const Json& object : *it) f(object);
}

std::int64_t since_rev(DB& db) {
    long long n = 0;
    return text::parse_int(db.get_setting("sync_rev").value_or(""), n) ? n : 0;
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

// Clears the marks and tombstones of what the service took, unless the other connection changed them meanwhile.
void acknowledge(DB& db, const detail::Collected& sent) {
    sqlite::Transaction tx(db.conn);
    for (const auto& [rows, table, content] :
         {std::tuple(&sent.records, "records", RECORD_CONTENT), std::tuple(&sent.plans, "plans", PLAN_CONTENT)}) {
        Statement& st =
            db.conn.prepare(std::string("UPDATE ") + table +
                            " SET dirty = 0 WHERE id = ? AND dirty = 1 AND updated_at IS ? AND " + content + " = ?");
        for (const detail::SentRow& r : *rows) {
            st.reset();
            st.bind_all({r.id, r.updated_at, r.content});
            while (st.step()) {
            }
        }
        st.reset();
    }
    Statement& del = db.conn.prepare("DELETE FROM sync_tombstones WHERE kind = ? AND uid = ? AND deleted_at = ?");
    for (const detail::SentTombstone& t : sent.tombstones) {
        del.reset();
        del.bind_all({t.kind, t.uid, t.deleted_at});
        while (del.step()) {
        }
    }
    del.reset();
    tx.commit();
}

}  // namespace

namespace detail {

const Person* PersonMap::find(const std::string& code) const {
    const auto it = by_code.find(code);
    return it == by_code.end() ? nullptr : &rows[it->second];
}

Collected _collect(DB& db, bool full) {
    // Writes that may be needed come first; the reads below then see one moment of the file.
    ensure_web_ids(db);
    roster_key(db);
    ReadSnapshot snapshot(db.conn);
    const auto [users, helpers] = std::pair(read_people(db, "users"), read_people(db, "helpers"));
    const std::string key_text = roster_key(db);
    const std::string key = roster_key_bytes(db);
    Collected out;
    Json shifts = Json::array(), plans = Json::array();
    // Room for every object at once: growing a list of a year's shifts step by step moves it a dozen times.
    const auto waiting = [&](const char* table) {
        return static_cast<std::size_t>(
            db.conn.scalar(std::string("SELECT COUNT(*) FROM ") + table + (full ? "" : " WHERE dirty = 1")).integer());
    };
    const auto tombstones = static_cast<std::size_t>(db.conn.scalar("SELECT COUNT(*) FROM sync_tombstones").integer());
    shifts.get_ref<Json::array_t&>().reserve(waiting("records") + tombstones);
    plans.get_ref<Json::array_t&>().reserve(waiting("plans") + tombstones);
    Collector c{db, full, users, helpers, key, out};
    c.records(shifts);
    c.plans(plans);
    c.tombstones(shifts, plans);
    out.sent = static_cast<int>(shifts.size() + plans.size());
    Json types = Json::array();
    for (const auto& name : db.type_names_for_mode()) types.push_back(name);
    out.body = Json{{"persons", Json{{"users", web_ids(users)}, {"helpers", web_ids(helpers)}}},
                    {"types", std::move(types)},
                    {"roster_key", key_text},
                    {"shifts", std::move(shifts)},
                    {"plans", std::move(plans)},
                    {"full_replace", full}};
    return out;
}

int _apply(DB& db, const Json& reply) {
    const auto user_rows = db.people("users");
    const auto helper_rows = db.people("helpers");
    Applier a(db, user_rows, helper_rows);
    sqlite::Transaction tx(db.conn);
    db.conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('sync_applying', '1')");
    const auto finish = [&] {
        db.conn.execute("DELETE FROM settings WHERE key = 'sync_applying'");
        tx.commit();
    };
    try {
        each(reply, "shifts", [&](const Json& s) { a.shift(s); });
        each(reply, "plans", [&](const Json& s) { a.plan(s); });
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

bool has_local_changes(DB& db) {
    static constexpr const char* sql =
        "SELECT EXISTS (SELECT 1 FROM sync_tombstones)"
        " OR EXISTS (SELECT 1 FROM records r WHERE r.dirty = 1"
        "   AND EXISTS (SELECT 1 FROM users u WHERE u.code = r.user_code)"
        "   AND EXISTS (SELECT 1 FROM helpers h WHERE h.code = r.helper_code))"
        " OR EXISTS (SELECT 1 FROM plans p WHERE p.dirty = 1"
        "   AND EXISTS (SELECT 1 FROM users u WHERE u.code = p.user_code)"
        "   AND EXISTS (SELECT 1 FROM helpers h WHERE h.code = p.helper_code))";
    return db.conn.scalar(sql).integer() != 0;
}

SyncResult run_once(DB& db, http::Client* client) {
    const auto token = paired_token(db);
    if (!token) throw SyncError(MSG_NOT_PAIRED, "NOT_PAIRED");
    // An unpairing, a new pairing or a reissue during the run changes one of these: it then wins.
    const auto stored_token = db.get_setting("sync_token");
    const bool full = db.get_setting("sync_needs_full").value_or("") == "1";
    const std::int64_t since = full ? 0 : since_rev(db);

    detail::Collected sent = detail::_collect(db, full);
    const std::string sent_key = sent.body["roster_key"];
    Json body = std::move(sent.body);
    body["token"] = *token;
    body["since_rev"] = since;
    const Json reply = detail::_post(db, "/api_sync.php", body, std::chrono::seconds(60), client);
    const std::string rev = rev_text(reply);

    acknowledge(db, sent);
    const int received = detail::_apply(db, reply);

    {
        sqlite::Transaction tx(db.conn);
        if (db.get_setting("sync_token") == stored_token && db.get_setting("roster_key") == sent_key) {
            db.set_setting("sync_rev", rev);
            // A full run asked for after this one collected stays asked for.
            if (full) db.delete_setting("sync_needs_full");
        }
        tx.commit();
    }

    SyncResult result;
    result.sent = sent.sent;
    result.received = received;
    result.skipped = sent.skipped;
    if (const auto it = reply.find("rejected"); it != reply.end() && it->is_array())
        result.rejected = static_cast<int>(it->size());
    if (const auto it = reply.find("problems"); it != reply.end() && it->is_array())
        for (const Json& p : *it) result.problems.push_back(p.is_string() ? p.get<std::string>() : p.dump());
    return result;
}

}  // namespace talvo
