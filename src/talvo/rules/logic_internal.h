#pragma once
// Helpers shared by the rules' .cpp files; not part of any rules header's interface.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvo/rules/month.h"
#include "talvo/support/sqlite.h"

namespace talvo::detail {

// Runs a prepared write statement to its end; the statement stays cached for the next row.
inline void run(sqlite::Statement& st) {
    while (st.step()) {
    }
}

// yyyymmdd of a yyyy-mm-dd date (the dashes removed).
std::string compact_date(std::string_view iso);

// Column positions of a records query, found once per statement rather than per row.
class RecordColumns {
public:
    explicit RecordColumns(sqlite::Statement& st);
    void fill(Record& r, const sqlite::Statement& st) const;

private:
    std::array<int, RECORD_FIELDS.size()> fields_{};
    int id_ = 0, uid_ = 0, updated_at_ = 0, dirty_ = 0;
};

// Every row of a `SELECT * FROM records …` query, as R (Record or a type derived from it);
// `expected` rows are reserved up front, which spares large reads the copies of a growing vector.
template <typename R>
std::vector<R> read_records(sqlite::Connection& conn, std::string_view sql, const sqlite::Params& params = {},
                            std::size_t expected = 0) {
    std::vector<R> out;
    out.reserve(expected);
    sqlite::Statement& st = conn.prepare(sql);
    st.bind_all(params);
    std::optional<RecordColumns> cols;
    while (st.step()) {
        if (!cols) cols.emplace(st);
        cols->fill(out.emplace_back(), st);
    }
    st.reset();
    return out;
}

// `SELECT * FROM records` of the rows meeting `condition` (all rows when empty), in id order. The ids
// are taken from the indexes first, so that the rows are then read in storage order rather than
// jumping about the file (a regenerated month is stored in plan order, not date order).
std::string select_records_by_id(std::string_view condition);

// "date BETWEEN ? AND ?" of a month, with the user filter as further bound parameters.
struct MonthSelection {
    MonthSelection(int year, int month, const UserFilter& filter);
    std::string where;  // condition on records, without WHERE
    sqlite::Params params;
};

}  // namespace talvo::detail
