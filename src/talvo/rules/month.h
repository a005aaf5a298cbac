#pragma once
// Records and the month: generating a month from the plans, storing and numbering its records.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvo/store/records_table.h"
#include "talvo/support/sqlite.h"

namespace talvo {

class DB;

// A month row: a record with its four running numbers.
struct NumberedRecord : Record {
    int user_seq = 0;
    int helper_seq = 0;
    int record_seq = 0;
    int record_seq2 = 0;
};

// None: all service users; a list (possibly empty): only those codes.
using UserFilter = std::optional<std::vector<std::string>>;

std::pair<std::string, std::string> month_range(int year, int month);
// The records of a month, of the filter's users only when given.
RecordSelection month_selection(int year, int month, const UserFilter& filter = std::nullopt);
std::vector<RecordRow> generate_month_records(DB& db, int year, int month, const UserFilter& filter = std::nullopt);
std::int64_t count_month_records(DB& db, int year, int month, const UserFilter& filter = std::nullopt);
// Returns (deleted, inserted); one transaction, committed once.
std::pair<std::int64_t, std::int64_t> replace_month_records(DB& db, int year, int month, std::vector<RecordRow> rows,
                                                            const UserFilter& filter = std::nullopt);
// Part of the caller's transaction when one is open, else committed.
void insert_records(DB& db, const std::vector<RecordRow>& rows);
// The selected records (all when none), numbered.
std::vector<NumberedRecord> numbered_records(DB& db, const std::optional<RecordSelection>& selection = std::nullopt);
// The texts (in RECORD_FIELDS order) and running numbers of one record; the views live as long as the call.
struct NumberedRecordView {
    std::array<std::string_view, RECORD_FIELDS.size()> fields;
    int user_seq = 0, helper_seq = 0, record_seq = 0, record_seq2 = 0;
};
// Every record, numbered and ordered as numbered_records gives them, handed to `visit` one at a
// time; a year of records is held as bare texts only, a fraction of the memory of Records.
void for_each_numbered_record(DB& db, const std::function<void(const NumberedRecordView&)>& visit);
std::optional<std::pair<int, int>> latest_record_month(DB& db);

}  // namespace talvo
