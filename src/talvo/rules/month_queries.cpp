#include "talvo/rules/month_queries.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "talvo/rules/logic_internal.h"
#include "talvo/store/db.h"
#include "talvo/support/text.h"

namespace talvo {

ListedRecord listed(Record&& r) {
    return {r.id,
            std::move(r.date),
            std::move(r.start),
            std::move(r.end),
            std::move(r.service_type),
            std::move(r.user_code),
            std::move(r.user_name),
            std::move(r.helper_code),
            std::move(r.helper_name),
            std::move(r.note)};
}

std::vector<ListedRecord> month_records(DB& db, int year, int month) {
    const auto [first, last] = month_range(year, month);
    // Only the shown columns, read by position: a busy month has thousands of records.
    // The ids come from the date index and the rows are then read in storage order,
    // which is quicker than letting SQLite sort rows it has to jump to.
    sqlite::Statement& st = db.conn.prepare(
        "SELECT id, date, start, \"end\", service_type, user_code, user_name, helper_code, helper_name, note"
        " FROM records WHERE id IN (SELECT id FROM records WHERE date BETWEEN ? AND ?) ORDER BY id");
    st.bind_all({first, last});
    std::vector<ListedRecord> rows;
    while (st.step()) {
        ListedRecord& r = rows.emplace_back();
        r.id = st.column_int(0);
        r.date = st.column_text(1);
        r.start = st.column_text(2);
        r.end = st.column_text(3);
        r.service_type = st.column_text(4);
        r.user_code = st.column_text(5);
        r.user_name = st.column_text(6);
        r.helper_code = st.column_text(7);
        r.helper_name = st.column_text(8);
        r.note = st.column_text(9);
    }
    st.reset();
    std::sort(rows.begin(), rows.end(), [](const ListedRecord& a, const ListedRecord& b) {
        return std::tie(a.date, a.start, a.end, a.id) < std::tie(b.date, b.start, b.end, b.id);
    });
    return rows;
}

std::optional<Record> record_by_id(DB& db, std::int64_t id) {
    auto rows = detail::read_records<Record>(db.conn, "SELECT * FROM records WHERE id = ?", {id});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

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
    sqlite::Transaction tx(db.conn);
    for (const std::int64_t id : ids) db.conn.execute("DELETE FROM records WHERE id = ?", {id});
    tx.commit();
}

std::string one_line_note(std::string_view note) {
    std::vector<char32_t> out;
    bool pending_blank = false;
    for (const char32_t cp : text::code_points(note)) {
        if (text::is_space(cp)) {
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out.push_back(U' ');
        pending_blank = false;
        out.push_back(cp);
    }
    return text::encode(out);
}

bool day_in_month(int year, int month, int day) {
    return month >= 1 && month <= 12 && day >= 1 && day <= last_day_of(year, month);
}

std::string year_month_text(int year, int month) { return std::to_string(year) + "年" + std::to_string(month) + "月"; }

}  // namespace talvo
