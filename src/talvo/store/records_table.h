#pragma once
// The records table: the one writer of visits (the editor's, a month's, a restore's and the
// sync's, told apart by their write policy) and the reads of stored records.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "talvo/store/db.h"
#include "talvo/store/tracking.h"
#include "talvo/support/sqlite.h"

namespace talvo {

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

// The texts of one record in RECORD_FIELDS order.
using RecordFields = std::array<std::string_view, RECORD_FIELDS.size()>;
RecordFields record_fields(const RecordRow& r);

// Records of the dates first … last (yyyy-mm-dd), and of only these user codes when given
// (an empty list selects none).
struct RecordSelection {
    std::string first, last;
    std::optional<std::vector<std::string>> user_codes;
};

// Writes records: every insert, update and deletion of a record goes through here. Part of the
// caller's transaction when one is open; each call otherwise commits on its own.
class RecordWriter {
public:
    // `office_rows`: how many office inserts are to come. Their uids are drawn at once, in
    // ascending order, so that the rows append to the uid index instead of landing at random pages.
    explicit RecordWriter(DB& db, std::size_t office_rows = 1);

    std::int64_t insert(const RecordFields& fields, const WritePolicy& policy = OfficeChange{});
    void update(std::int64_t id, const RecordFields& fields, const WritePolicy& policy = OfficeChange{});
    // Changes the named columns (any but id; std::invalid_argument otherwise, before writing)
    // and makes the key again; tracked as an office change.
    void update_columns(std::int64_t id, const std::vector<std::pair<std::string, sqlite::Value>>& changes);
    // Makes the key of a record again from its fields.
    void regenerate_key(std::int64_t id);
    // A deletion leaves a tombstone unless the tracking is paused.
    void remove(std::int64_t id);
    // Returns how many were deleted.
    std::int64_t remove(const RecordSelection& selection);

private:
    DB& db_;
    OfficeStamp stamp_;
};

// Stores `count` records, the i-th with the texts fields_of(i), as office changes; part of the
// caller's transaction when one is open, else committed.
void insert_record_fields(DB& db, std::size_t count, const std::function<RecordFields(std::size_t)>& fields_of);

// Deletes every record and stores `count` new ones in one transaction, as office changes (every
// old uid leaves a tombstone). `inserted` runs once the rows are in, before the indexes are built.
void replace_all_record_fields(DB& db, std::size_t count, const std::function<RecordFields(std::size_t)>& fields_of,
                               const std::function<void()>& inserted = {});

// The complete row of each id, none where no record has it; and those rows put back as they were
// (a missing one deleted), uid included, so that a deletion's tombstone is withdrawn.
using Snapshot = std::vector<std::pair<std::int64_t, std::optional<sqlite::Row>>>;
Snapshot snapshot_records(DB& db, const std::vector<std::int64_t>& ids);
void restore_records(DB& db, const Snapshot& snapshot);

namespace records_table {

std::optional<Record> by_id(DB& db, std::int64_t id);
// The records of one date by start, end and id.
std::vector<Record> on_date(DB& db, std::string_view date);
// Whole records of the selection (all when none) by date, start, end and id.
std::vector<Record> by_date(DB& db, const std::optional<RecordSelection>& selection = std::nullopt);
std::int64_t count(DB& db, const std::optional<RecordSelection>& selection = std::nullopt);
// The ids of the selected records, ascending.
std::vector<std::int64_t> ids(DB& db, const RecordSelection& selection);
// The texts of `columns` of the records with `ids` (ascending), in id order. A month lies together
// in the file but not in date order: the rows are read by ranges of ids in storage order, which
// costs less than jumping from the index to each row.
void read_columns(DB& db, const std::vector<std::int64_t>& ids, std::span<const char* const> columns,
                  const std::function<void(std::int64_t id, std::span<const std::string_view> texts)>& visit);
// The note of each key of the selection that has one; the highest id wins for a shared key.
std::unordered_map<std::string, std::string> notes_by_key(DB& db, const RecordSelection& selection);
// Every record's RECORD_FIELDS texts in id order; the views live for the call.
void each_fields(DB& db, const std::function<void(const RecordFields&)>& visit);
std::optional<std::string> latest_date(DB& db);

}  // namespace records_table

namespace detail {

// Column positions of a records query, found once per statement rather than per row.
class RecordColumns {
public:
    explicit RecordColumns(sqlite::Statement& st);
    void fill(Record& r, const sqlite::Statement& st) const;

private:
    std::array<int, RECORD_FIELDS.size()> fields_{};
    int id_ = 0, uid_ = 0, updated_at_ = 0, dirty_ = 0;
};

// Every row of a `SELECT * FROM records …` statement (prepared and bound), as R (Record or a type
// derived from it); `expected` rows are reserved up front, which spares large reads the copies of a
// growing vector.
template <typename R>
std::vector<R> read_records(sqlite::Statement& st, std::size_t expected = 0) {
    std::vector<R> out;
    out.reserve(expected);
    std::optional<RecordColumns> cols;
    while (st.step()) {
        if (!cols) cols.emplace(st);
        cols->fill(out.emplace_back(), st);
    }
    st.reset();
    return out;
}

// `SELECT * FROM records` of the selected rows (all when none), in id order, bound and ready to step.
sqlite::Statement& select_records_by_id(DB& db, const std::optional<RecordSelection>& selection);

}  // namespace detail

namespace records_table {

// Whole records of the selection (all when none) in id order, as R (Record or derived from it).
// The ids come from the indexes first, so that the rows are then read in storage order rather
// than jumping about the file (a regenerated month is stored in plan order, not date order).
template <typename R>
std::vector<R> read(DB& db, const std::optional<RecordSelection>& selection) {
    const auto expected = static_cast<std::size_t>(count(db, selection));
    return detail::read_records<R>(detail::select_records_by_id(db, selection), expected);
}

}  // namespace records_table

}  // namespace talvo
