#pragma once
// Reads and writes of a month's records that the schedule windows need beside the
// other scheduling rules: the month's records, one record, the count per day, deletion
// by id, and the one-line form of a note. No widgets here.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvo/rules/month.h"

namespace talvo {

class DB;

// What a list of records shows of each, and the codes its filters match.
struct ListedRecord {
    std::int64_t id = 0;
    std::string date, start, end, service_type, user_code, user_name, helper_code, helper_name, note;
};
ListedRecord listed(Record&& r);

// The records of the month, ordered by date, start, end and id.
std::vector<ListedRecord> month_records(DB& db, int year, int month);
std::optional<Record> record_by_id(DB& db, std::int64_t id);
// Day of month → number of records on that day (days without records are absent).
std::map<int, int> day_counts(DB& db, int year, int month);
// Deletes the records with these ids in one transaction and commits.
void delete_records(DB& db, const std::vector<std::int64_t>& ids);

// White space dropped at both ends and every inner run of it (line breaks and
// full-width blanks too) made one half-width blank, so that a note fits one line.
std::string one_line_note(std::string_view note);

// True when the month (1–12) of that year has that day.
bool day_in_month(int year, int month, int day);

// A month as "{y}年{m}月" without leading zeros.
std::string year_month_text(int year, int month);

}  // namespace talvo
