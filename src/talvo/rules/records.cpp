// Editing single records, the month check for overlaps and reversed times, and the
// snapshots the schedule editor undoes with.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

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

// The month's records with every text in one buffer: the check reads thousands of rows, looks at
// five fields of each and needs whole records only for the few with a problem.
class MonthTexts {
public:
    // The selected columns, in this order: RECORD_FIELDS, then uid and updated_at.
    static constexpr std::size_t kTexts = RECORD_FIELDS.size() + 2;
    static constexpr std::size_t kUid = RECORD_FIELDS.size(), kUpdatedAt = kUid + 1;
    static std::size_t field(const char* name) {
        return static_cast<std::size_t>(std::find_if(RECORD_FIELDS.begin(), RECORD_FIELDS.end(),
                                                     [&](const char* f) { return f == std::string_view(name); }) -
                                        RECORD_FIELDS.begin());
    }

    MonthTexts(sqlite::Connection& conn, const detail::MonthSelection& sel) {
        std::string columns = "id, dirty";
        for (const char* f : RECORD_FIELDS) columns.append(", \"").append(f).append("\"");
        columns += ", uid, updated_at";
        // Ids from the date index first, then the rows in storage order (see select_records_by_id).
        Statement& st = conn.prepare("SELECT " + columns + " FROM records WHERE id IN (SELECT id FROM records WHERE " +
                                     sel.where + ") ORDER BY id");
        st.bind_all(sel.params);
        while (st.step()) {
            Row& r = rows_.emplace_back();
            r.id = st.column_int(0);
            r.dirty = st.column_int(1);
            for (std::size_t i = 0; i < kTexts; ++i) {
                const int c = static_cast<int>(i) + 2;
                r.null[i] = st.column_is_null(c);
                const std::string_view v = st.column_view(c);
                r.at[i] = buffer_.size();
                r.size[i] = static_cast<std::uint32_t>(v.size());
                buffer_.append(v);
            }
        }
        st.reset();
    }

    std::size_t size() const { return rows_.size(); }
    std::string_view text(std::size_t row, std::size_t i) const {
        const Row& r = rows_[row];
        return std::string_view(buffer_).substr(r.at[i], r.size[i]);
    }
    std::int64_t id(std::size_t row) const { return rows_[row].id; }

    Record record(std::size_t row) const {
        const Row& r = rows_[row];
        Record rec;
        rec.id = r.id;
        for (std::size_t i = 0; i < RECORD_FIELDS.size(); ++i) rec.*RECORD_MEMBERS[i] = text(row, i);
        if (!r.null[kUid]) rec.uid = std::string(text(row, kUid));
        if (!r.null[kUpdatedAt]) rec.updated_at = std::string(text(row, kUpdatedAt));
        rec.dirty = r.dirty;
        return rec;
    }

private:
    struct Row {
        std::int64_t id = 0, dirty = 0;
        std::array<std::size_t, kTexts> at{};
        std::array<std::uint32_t, kTexts> size{};
        std::array<bool, kTexts> null{};
    };
    std::string buffer_;
    std::vector<Row> rows_;
};

// Which reasons a record has. The check gives them in this order (the reversal excludes the
// others), so a record's reason text follows from the set.
enum Reason : unsigned { kReversedBit = 1, kHelperBit = 2, kUserBit = 4 };

class ProblemCollector {
public:
    explicit ProblemCollector(const MonthTexts& month) : month_(month) { checked_.reserve(month.size()); }

    void add(std::size_t row, std::int64_t start, std::int64_t end) {
        checked_.push_back(Checked{row, start, end});
        if (end <= start) give(checked_.size() - 1, kReversedBit);
    }

    // Pairs of overlapping visits of one person on one day; persons are told apart by code.
    void overlaps(std::size_t code_field, Reason reason) {
        const std::size_t date_field = MonthTexts::field("date");
        // Group numbers in order of first appearance, so that ties keep the order of the records.
        std::unordered_map<std::pair<std::string_view, std::string_view>, std::uint32_t, PairHash> index;
        index.reserve(checked_.size());
        std::vector<std::uint32_t> group(checked_.size(), kNoGroup);
        for (std::size_t i = 0; i < checked_.size(); ++i) {
            if (checked_[i].reasons & kReversedBit) continue;
            const std::size_t row = checked_[i].row;
            const auto key = std::pair{month_.text(row, code_field), month_.text(row, date_field)};
            group[i] = index.try_emplace(key, static_cast<std::uint32_t>(index.size())).first->second;
        }
        // The members of each group, groups in order and members in record order (a counting sort).
        std::vector<std::uint32_t> first(index.size() + 1, 0);
        for (const std::uint32_t g : group)
            if (g != kNoGroup) ++first[g + 1];
        std::partial_sum(first.begin(), first.end(), first.begin());
        std::vector<std::uint32_t> members(first.back());
        std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
        for (std::size_t i = 0; i < group.size(); ++i)
            if (group[i] != kNoGroup) members[next[group[i]]++] = static_cast<std::uint32_t>(i);

        for (std::size_t g = 0; g + 1 < first.size(); ++g)
            for (std::uint32_t i = first[g]; i < first[g + 1]; ++i)
                for (std::uint32_t j = i + 1; j < first[g + 1]; ++j) {
                    const Checked& a = checked_[members[i]];
                    const Checked& b = checked_[members[j]];
                    if (a.start < b.end && b.start < a.end) {
                        give(members[i], reason);
                        give(members[j], reason);
                    }
                }
    }

    // By date and start; ties in the order the records got their first reason.
    std::vector<Problem> result() const {
        const std::size_t date = MonthTexts::field("date"), start = MonthTexts::field("start");
        std::vector<std::size_t> order(first_reason_order_);
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const std::size_t ra = checked_[a].row, rb = checked_[b].row;
            return std::pair{month_.text(ra, date), month_.text(ra, start)} <
                   std::pair{month_.text(rb, date), month_.text(rb, start)};
        });
        std::vector<Problem> out;
        out.reserve(order.size());
        for (const std::size_t c : order)
            out.push_back({month_.record(checked_[c].row), reason_text(checked_[c].reasons)});
        return out;
    }

private:
    static constexpr std::uint32_t kNoGroup = UINT32_MAX;
    struct Checked {
        std::size_t row;  // in the month's rows
        std::int64_t start = 0, end = 0;
        unsigned reasons = 0;
    };
    struct PairHash {
        std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
            const std::hash<std::string_view> h;
            return h(p.first) * 31 + h(p.second);
        }
    };

    static std::string reason_text(unsigned reasons) {
        if (reasons & kReversedBit) return std::string(kReversed);
        std::string out;
        if (reasons & kHelperBit) out = kHelperOverlap;
        if (reasons & kUserBit) out.append(out.empty() ? "" : "・").append(kUserOverlap);
        return out;
    }

    void give(std::size_t c, Reason reason) {
        unsigned& reasons = checked_[c].reasons;
        if (reasons == 0) first_reason_order_.push_back(c);
        reasons |= reason;
    }

    const MonthTexts& month_;
    std::vector<Checked> checked_;
    std::vector<std::size_t> first_reason_order_;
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
    const MonthTexts month_rows(db.conn, detail::MonthSelection(year, month, std::nullopt));
    const std::size_t start = MonthTexts::field("start"), end = MonthTexts::field("end");
    ProblemCollector check(month_rows);
    for (std::size_t row = 0; row < month_rows.size(); ++row) {
        std::int64_t s = 0, e = 0;
        try {
            s = to_minutes(month_rows.text(row, start));
            e = to_minutes(month_rows.text(row, end));
        } catch (const InvalidValueError&) {
            continue;  // unreadable stored times are left out of the check
        }
        check.add(row, s, e);
    }
    check.overlaps(MonthTexts::field("helper_code"), kHelperBit);
    check.overlaps(MonthTexts::field("user_code"), kUserBit);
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
