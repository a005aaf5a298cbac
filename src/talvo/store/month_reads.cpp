/*
 * Summarises the records of a date span inside SQLite, so that only the grouped or distinct rows
 * reach the program.
 */
#include "talvo/store/month_reads.h"

#include "talvo/store/connection.h"
#include "talvo/store/db.h"
#include "talvo/store/sql_text.h"

namespace talvo {

std::vector<std::pair<std::string, std::int64_t>> records_per_date(DB& db, std::string_view first,
                                                                   std::string_view last) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    // BETWEEN includes both ends, and yyyy-mm-dd text compares in date order. A date without
    // records gets no pair rather than a zero.
    for (const auto& row : conn_of(db).query(
             "SELECT date, COUNT(*) AS n FROM records WHERE date BETWEEN ? AND ? GROUP BY date", {first, last}))
        out.emplace_back(row.text("date"), row.integer("n"));
    return out;
}

std::vector<std::string> names_in_records(DB& db, PersonKind kind, std::string_view first, std::string_view last) {
    std::vector<std::string> out;
    // A column name cannot be a bound parameter, so it is joined into the text.
    for (const auto& row : conn_of(db).query(detail::sql({"SELECT DISTINCT ", person_table(kind).name_column,
                                                          " FROM records WHERE date BETWEEN ? AND ?"}),
                                             {first, last}))
        out.push_back(row.at(0).text());
    return out;
}

}  // namespace talvo
