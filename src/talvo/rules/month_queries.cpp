#include "talvo/rules/month_queries.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <span>
#include <tuple>

#include "talvo/rules/month.h"
#include "talvo/rules/times.h"
#include "talvo/store/db.h"
#include "talvo/store/month_reads.h"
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
    // Only the shown columns: a busy month has thousands of records. The ids come from the date
    // index and the rows are then read in storage order, which is quicker than letting SQLite sort
    // rows it has to jump to.
    static constexpr std::array<const char*, 9> columns = {
        "date", "start", "end", "service_type", "user_code", "user_name", "helper_code", "helper_name", "note"};
    const std::vector<std::int64_t> ids = records_table::ids(db, month_selection(year, month));
    std::vector<ListedRecord> read;
    read.reserve(ids.size());
    records_table::read_columns(db, ids, columns, [&](std::int64_t id, std::span<const std::string_view> texts) {
        ListedRecord& r = read.emplace_back();
        r.id = id;
        r.date = texts[0];
        r.start = texts[1];
        r.end = texts[2];
        r.service_type = texts[3];
        r.user_code = texts[4];
        r.user_name = texts[5];
        r.helper_code = texts[6];
        r.helper_name = texts[7];
        r.note = texts[8];
    });
    // Positions are sorted rather than the rows themselves: a row is ten strings, a swap moves them all.
    std::vector<std::uint32_t> order(read.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const ListedRecord &x = read[a], &y = read[b];
        return std::tie(x.date, x.start, x.end, x.id) < std::tie(y.date, y.start, y.end, y.id);
    });
    std::vector<ListedRecord> rows;
    rows.reserve(read.size());
    for (const std::uint32_t i : order) rows.push_back(std::move(read[i]));
    return rows;
}

std::optional<Record> record_by_id(DB& db, std::int64_t id) {
    return records_table::by_id(db, id);
}

std::map<int, int> day_counts(DB& db, int year, int month) {
    const auto [first, last] = month_range(year, month);
    std::map<int, int> out;
    for (const auto& [date, n] : records_per_date(db, first, last)) {
        long long day = 0;
        // Dates are yyyy-mm-dd; anything else has no day to count on.
        if (date.size() == 10 && text::parse_int(date.substr(8, 2), day))
            out[static_cast<int>(day)] += static_cast<int>(n);
    }
    return out;
}

void delete_records(DB& db, const std::vector<std::int64_t>& ids) {
    auto tx = db.transaction();
    RecordWriter writer(db, 0);
    for (const std::int64_t id : ids) writer.remove(id);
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
