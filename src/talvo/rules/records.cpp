// Editing single records, the month check for overlaps and reversed times, and the
// snapshots the schedule editor undoes with.
#include <algorithm>
#include <map>
#include <stdexcept>
#include <tuple>

#include "talvo/rules/logic.h"
#include "talvo/rules/logic_internal.h"
#include "talvo/store/db.h"
#include "talvo/support/text.h"

namespace talvo {

using sqlite::Row;
using sqlite::Statement;

namespace {

constexpr std::string_view kHelperOverlap = "ヘルパー重複";
constexpr std::string_view kUserOverlap = "利用者重複";
constexpr std::string_view kReversed = "時刻の逆転";

// Caller-given column names go into SQL only after this check against the table itself.
void check_record_columns(DB& db, const std::vector<std::string_view>& names) {
    const auto columns = db.conn.table_columns("records");
    for (const std::string_view name : names) {
        if (name == "id" || std::find(columns.begin(), columns.end(), name) == columns.end())
            throw std::invalid_argument("not a changeable column of records: " + std::string(name));
    }
}

std::string column_sql(std::string_view column) {
    std::string out(1, '"');
    out.append(column).push_back('"');
    return out;
}

// A record under check: its minutes and the reasons it has collected so far.
struct Checked {
    const Record* record;
    std::int64_t start = 0, end = 0;
    bool reversed = false;  // reversed visits take no part in the overlap checks
    std::vector<std::string_view> reasons;
};

class ProblemCollector {
public:
    explicit ProblemCollector(std::size_t n) { checked_.reserve(n); }

    void add(const Record& r, std::int64_t start, std::int64_t end) {
        Checked& c = checked_.emplace_back(Checked{&r, start, end, end <= start, {}});
        if (c.reversed) give(c, kReversed);
    }

    // Pairs of overlapping visits of one person on one day; persons are told apart by code.
    void overlaps(const std::string Record::*code, std::string_view reason) {
        // Groups in order of first appearance, so that ties keep the order of the records.
        std::map<std::pair<std::string_view, std::string_view>, std::size_t> index;
        std::vector<std::vector<Checked*>> groups;
        for (Checked& c : checked_) {
            if (c.reversed) continue;
            const auto [it, added] = index.try_emplace({c.record->*code, c.record->date}, groups.size());
            if (added) groups.emplace_back();
            groups[it->second].push_back(&c);
        }
        for (const auto& visits : groups)
            for (std::size_t i = 0; i < visits.size(); ++i)
                for (std::size_t j = i + 1; j < visits.size(); ++j) {
                    Checked& a = *visits[i];
                    Checked& b = *visits[j];
                    if (a.start < b.end && b.start < a.end) {
                        give(a, reason);
                        give(b, reason);
                    }
                }
    }

    // By date and start; ties in the order the records got their first reason.
    std::vector<Problem> result() const {
        std::vector<const Checked*> order(first_reason_order_.begin(), first_reason_order_.end());
        std::stable_sort(order.begin(), order.end(), [](const Checked* a, const Checked* b) {
            return std::tie(a->record->date, a->record->start) < std::tie(b->record->date, b->record->start);
        });
        std::vector<Problem> out;
        out.reserve(order.size());
        for (const Checked* c : order) {
            std::vector<std::string> words(c->reasons.begin(), c->reasons.end());
            out.push_back({*c->record, text::join(words, "・")});
        }
        return out;
    }

private:
    void give(Checked& c, std::string_view reason) {
        if (std::find(c.reasons.begin(), c.reasons.end(), reason) != c.reasons.end()) return;
        if (c.reasons.empty()) first_reason_order_.push_back(&c);
        c.reasons.push_back(reason);
    }

    std::vector<Checked> checked_;  // reserved up front: the pointers below stay valid
    std::vector<Checked*> first_reason_order_;
};

}  // namespace

std::string clean_note(const std::optional<std::string>& note) {
    std::string s = text::strip(note.value_or(std::string()));
    s = text::replace_all(text::replace_all(s, "\r\n", "\n"), "\r", "\n");
    const std::size_t length = text::length(s);
    if (length > static_cast<std::size_t>(NOTE_MAX))
        throw PlanError("備考は" + std::to_string(NOTE_MAX) + "文字までです（いま" + std::to_string(length) + "文字）");
    return s;
}

std::int64_t add_record(DB& db, std::string_view date, std::string_view start, std::string_view end,
                        std::string_view service_type, std::string_view user_code, std::string_view helper_code,
                        std::string_view note) {
    const auto [s, e] = check_times(start, end);
    const std::string cleaned = clean_note(std::string(note));
    const auto user = db.find_user(user_code);
    if (!user) throw PlanError("利用者を選んでください");
    const auto helper = db.find_helper(helper_code);
    if (!helper) throw PlanError("ヘルパーを選んでください");
    const auto type_no = db.type_no(service_type);
    if (!type_no) throw PlanError("種別を選んでください");

    sqlite::Transaction tx(db.conn);
    const std::string type_text = std::to_string(*type_no);
    db.conn.execute(
        "INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
        " user_name, helper_name, note) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {make_key(detail::compact_date(date), user->code, type_text, s, e, helper->code), date, user->code, type_text,
         s, e, helper->code, service_type, user->name, helper->name, cleaned});
    const std::int64_t id = db.conn.last_insert_rowid();
    tx.commit();
    return id;
}

void update_record(DB& db, std::int64_t id, const std::vector<std::pair<std::string, sqlite::Value>>& changes) {
    std::vector<std::string_view> names;
    for (const auto& [name, value] : changes) names.push_back(name);
    check_record_columns(db, names);

    sqlite::Transaction tx(db.conn);
    if (!changes.empty()) {
        std::string sql = "UPDATE records SET ";
        sqlite::Params params;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            sql += (i ? ", " : "") + column_sql(changes[i].first) + " = ?";
            params.push_back(changes[i].second);
        }
        sql += " WHERE id = ?";
        params.emplace_back(id);
        db.conn.execute(sql, params);
    }
    regenerate_key(db, id);
    tx.commit();
}

void regenerate_key(DB& db, std::int64_t id) {
    sqlite::Transaction tx(db.conn);
    const auto r = db.conn.query_one(
        "SELECT date, user_code, type_no, start, \"end\", helper_code FROM records WHERE id = ?", {id});
    if (!r) return;
    db.conn.execute("UPDATE records SET \"key\" = ? WHERE id = ?",
                    {make_key(detail::compact_date(r->text("date")), r->text("user_code"), r->text("type_no"),
                              r->text("start"), r->text("end"), r->text("helper_code")),
                     id});
    tx.commit();
}

std::vector<Record> records_on(DB& db, std::string_view date) {
    return detail::read_records<Record>(db.conn, "SELECT * FROM records WHERE date = ? ORDER BY start, \"end\", id",
                                        {date});
}

std::vector<Problem> find_problems(DB& db, int year, int month) {
    const detail::MonthSelection sel(year, month, std::nullopt);
    const auto records = detail::read_records<Record>(db.conn, detail::select_records_by_id(sel.where), sel.params);
    ProblemCollector check(records.size());
    for (const Record& r : records) {
        std::int64_t start = 0, end = 0;
        try {
            start = to_minutes(r.start);
            end = to_minutes(r.end);
        } catch (const InvalidValueError&) {
            continue;  // unreadable stored times are left out of the check
        }
        check.add(r, start, end);
    }
    check.overlaps(&Record::helper_code, kHelperOverlap);
    check.overlaps(&Record::user_code, kUserOverlap);
    return check.result();
}

std::vector<Record> find_overlaps(DB& db, int year, int month) {
    std::vector<Record> out;
    for (Problem& p : find_problems(db, year, month))
        if (p.reason.find(kHelperOverlap) != std::string::npos) out.push_back(std::move(p.record));
    return out;
}

Snapshot snapshot_records(DB& db, const std::vector<std::int64_t>& ids) {
    Snapshot snap;
    snap.reserve(ids.size());
    for (const std::int64_t id : ids)
        snap.emplace_back(id, db.conn.query_one("SELECT * FROM records WHERE id = ?", {id}));
    return snap;
}

void restore_records(DB& db, const Snapshot& snapshot) {
    for (const auto& [id, row] : snapshot)
        if (row) {
            std::vector<std::string_view> names(row->columns().begin(), row->columns().end());
            names.erase(std::remove(names.begin(), names.end(), "id"), names.end());
            check_record_columns(db, names);
        }

    auto& conn = db.conn;
    sqlite::Transaction tx(conn);
    for (const auto& [id, row] : snapshot) {
        Statement& del = conn.prepare("DELETE FROM records WHERE id = ?");
        del.bind_all({id});
        detail::run(del);
        if (!row) continue;
        // Every column goes back, id and uid included: the uid withdraws the deletion's tombstone.
        std::string cols, marks;
        for (const std::string& c : row->columns()) {
            cols += (cols.empty() ? "" : ", ") + column_sql(c);
            marks += marks.empty() ? "?" : ", ?";
        }
        Statement& ins = conn.prepare("INSERT INTO records (" + cols + ") VALUES (" + marks + ")");
        ins.bind_all(row->values());
        detail::run(ins);
    }
    tx.commit();
}

}  // namespace talvo
