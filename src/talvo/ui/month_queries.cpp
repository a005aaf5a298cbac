/*
 * Reads, counts and deletes rows of the records table for the month windows, with a few date and
 * note helpers beside them. Both record lookups share one reader that maps columns by name, and
 * the month queries compare date text with the bounds from month_range. Deletion commits its own
 * transaction.
 */
#include "talvo/ui/month_queries.h"

#include <chrono>

#include "talvo/db.h"
#include "talvo/support/text.h"

namespace talvo::ui {

namespace {

// Column positions are looked up once per query, not once per row: a busy month has
// thousands of records.
std::vector<Record> read_records(DB& db, std::string_view sql, const sqlite::Params& params) {
    std::vector<Record> out;
    sqlite::Statement& st = db.conn.prepare(sql);
    st.bind_all(params);
    std::map<std::string, int> col;
    while (st.step()) {
        // Filled on the first row, so a query without rows looks up no names. The at() calls below
        // throw when the result lacks a column.
        if (col.empty())
            for (int i = 0; i < st.column_count(); ++i) col[st.column_name(i)] = i;
        auto text = [&](const char* name) { return st.column_text(col.at(name)); };
        // Keeps NULL apart from an empty string, a difference that the plain text fields do not
        // carry.
        auto opt_text = [&](const char* name) -> std::optional<std::string> {
            const int i = col.at(name);
            if (st.column_is_null(i)) return std::nullopt;
            return st.column_text(i);
        };
        Record& r = out.emplace_back();
        r.id = st.column_int(col.at("id"));
        r.key = text("key");
        r.date = text("date");
        r.user_code = text("user_code");
        r.type_no = text("type_no");
        r.start = text("start");
        r.end = text("end");
        r.helper_code = text("helper_code");
        r.service_type = text("service_type");
        r.user_name = text("user_name");
        r.helper_name = text("helper_name");
        r.note = text("note");
        r.uid = opt_text("uid");
        r.updated_at = opt_text("updated_at");
        r.dirty = st.column_int(col.at("dirty"));
    }
    st.reset();
    return out;
}

}  // namespace

std::vector<Record> month_records(DB& db, int year, int month) {
    const auto [first, last] = month_range(year, month);
    // END is an SQL keyword, hence the quotes around that column name. The id comes last to give
    // records with equal times a fixed order.
    return read_records(db, "SELECT * FROM records WHERE date BETWEEN ? AND ? ORDER BY date, start, \"end\", id",
                        {first, last});
}

std::optional<Record> record_by_id(DB& db, std::int64_t id) {
    auto rows = read_records(db, "SELECT * FROM records WHERE id = ?", {id});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// Days without records are absent from the map rather than zero. A date of 2024-05-07 is read from
// its ninth character on, "07", and counts under key 7.
std::map<int, int> day_counts(DB& db, int year, int month) {
    const auto [first, last] = month_range(year, month);
    std::map<int, int> out;
    for (const auto& row : db.conn.query(
             "SELECT date, COUNT(*) AS n FROM records WHERE date BETWEEN ? AND ? GROUP BY date", {first, last})) {
        long long day = 0;
        const std::string date = row.text("date");
        // Dates are yyyy-mm-dd; anything else has no day to count on.
        if (date.size() == 10 && text::parse_int(date.substr(8, 2), day))
            out[static_cast<int>(day)] += static_cast<int>(row.integer("n"));
    }
    return out;
}

void delete_records(DB& db, const std::vector<std::int64_t>& ids) {
    try {
        // An id that matches no row deletes nothing and raises no error. The commit stands after
        // the loop, so the deletions take effect together.
        for (const std::int64_t id : ids) db.conn.execute("DELETE FROM records WHERE id = ?", {id});
        db.commit();
    } catch (...) {
        // A half-done deletion must never be committed later by someone else.
        try {
            db.conn.rollback();
        } catch (...) {
        }
        // A failing rollback is swallowed above, so the caller still gets the error that stopped
        // the deletion.
        throw;
    }
}

std::string one_line_note(std::string_view note) {
    std::vector<char32_t> out;
    bool pending_blank = false;
    for (const char32_t cp : text::code_points(note)) {
        if (text::is_space(cp)) {
            // A blank is written only once a later character follows it, so runs shrink to one
            // space and both ends are trimmed: "  a \n b " becomes "a b".
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out.push_back(U' ');
        pending_blank = false;
        out.push_back(cp);
    }
    return text::encode(out);
}

// Needs a month from 1 to 12; February 2024 gives 29.
int last_day_of(int year, int month) {
    using namespace std::chrono;
    const year_month_day_last last{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                                   std::chrono::last};
    return static_cast<int>(static_cast<unsigned>(last.day()));
}

bool day_in_month(int year, int month, int day) {
    // The month is tested first, so last_day_of is not called with one outside its range.
    return month >= 1 && month <= 12 && day >= 1 && day <= last_day_of(year, month);
}

std::string year_month_text(int year, int month) { return std::to_string(year) + "年" + std::to_string(month) + "月"; }

}  // namespace talvo::ui
