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

#include "talvo/support/sqlite.h"

namespace talvo {

class DB;

inline constexpr std::array<const char*, 11> RECORD_FIELDS = {"key",       "date",        "user_code",   "type_no",
                                                              "start",     "end",         "helper_code", "service_type",
                                                              "user_name", "helper_name", "note"};

// A record row as generated, imported or restored; a missing note is stored as empty text.
struct RecordRow {
    std::string key, date, user_code, type_no, start, end, helper_code, service_type, user_name, helper_name;
    std::optional<std::string> note;
};

// A stored record with every column.
struct Record {
    std::int64_t id = 0;
    std::string key, date, user_code, type_no, start, end, helper_code, service_type, user_name, helper_name, note;
    std::optional<std::string> uid, updated_at;
    std::int64_t dirty = 0;
};
// The members of RECORD_FIELDS in a Record, in the same order: every way of reading a record uses them.
inline constexpr std::array<std::string Record::*, RECORD_FIELDS.size()> RECORD_MEMBERS = {
    &Record::key,         &Record::date,         &Record::user_code, &Record::type_no,     &Record::start, &Record::end,
    &Record::helper_code, &Record::service_type, &Record::user_name, &Record::helper_name, &Record::note};
Record record_from_row(const sqlite::Row& r);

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
std::vector<RecordRow> generate_month_records(DB& db, int year, int month, const UserFilter& filter = std::nullopt);
std::int64_t count_month_records(DB& db, int year, int month, const UserFilter& filter = std::nullopt);
// Returns (deleted, inserted); one transaction, committed once.
std::pair<std::int64_t, std::int64_t> replace_month_records(DB& db, int year, int month, std::vector<RecordRow> rows,
                                                            const UserFilter& filter = std::nullopt);
// Part of the caller's transaction when one is open, else committed.
void insert_records(DB& db, const std::vector<RecordRow>& rows);
// The texts of one record in RECORD_FIELDS order.
using RecordFields = std::array<std::string_view, RECORD_FIELDS.size()>;
RecordFields record_fields(const RecordRow& r);
// Stores `count` records, the i-th with the texts fields_of(i), as insert_records does.
void insert_record_fields(DB& db, std::size_t count, const std::function<RecordFields(std::size_t)>& fields_of);
// `condition` is an SQL condition on records written by the program, never by a user.
std::vector<NumberedRecord> numbered_records(DB& db, std::string_view condition = {},
                                             const sqlite::Params& params = {});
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
