#pragma once
// The scheduling rules: times and weekdays, record keys, weekly plans, month
// generation, record editing, checks and undo. Plain functions on an open DB.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvo/store/record_key.h"
#include "talvo/store/plans_table.h"
#include "talvo/store/records_table.h"
#include "talvo/support/errors.h"
#include "talvo/support/sqlite.h"

namespace talvo {

class DB;
struct Person;

// ---- Times, weekdays and record keys ------------------------------------------

// Day name to weekday number, Sunday 1 … Saturday 7.
extern const std::map<std::string, int, std::less<>> VB_WEEKDAY;
// Day name to its place in a weekly plan, Monday 1 … Sunday 7.
extern const std::map<std::string, int, std::less<>> PLAN_DAY_ORDER;
// Day names in plan order (Monday first).
extern const std::array<std::string, 7> PLAN_DAYS;
// Day names by weekday number minus 1 (Sunday first).
extern const std::array<std::string, 7> WEEKDAY_NAMES;

std::vector<std::string> time_choices();
std::string _to_half(std::string_view s);
std::optional<std::string> parse_time(std::string_view typed);
// Whether a visit from start to end (both HH:MM) ends after it starts: the one time-order rule of
// the plan window, the import and the sync, which each say it in their own words.
inline bool ends_after_start(std::string_view start, std::string_view end) { return end > start; }
// Returns (start, end) as HH:MM; raises PlanError.
std::pair<std::string, std::string> check_times(std::string_view start, std::string_view end);
// Minutes since midnight of "H:M"; raises InvalidValueError when unreadable.
std::int64_t to_minutes(std::string_view time);
std::vector<int> year_choices(std::optional<std::chrono::year_month_day> today = std::nullopt);
int vb_weekday(std::chrono::year_month_day date);
std::chrono::year_month_day date_of_week_num(int year, int month, int weekday, int week);
using MonthGrid = std::array<std::array<int, 7>, 6>;
MonthGrid month_grid(int year, int month);

// The calendar date of a year, month and day given as numbers.
std::chrono::year_month_day date_of(int year, int month, int day);
// The last day of the month (28 to 31).
int last_day_of(int year, int month);
// yyyy-mm-dd of a calendar date.
std::string iso_date(std::chrono::year_month_day d);

// ---- Weekly plans ---------------------------------------------------------------

// The plan row with that id, if it still exists.
std::optional<PlanRow> plan_by_id(DB& db, std::int64_t id);

std::optional<Person> resolve_helper(DB& db, std::string_view code_or_name);
std::optional<PlanRow> find_plan(DB& db, std::string_view user_code, std::int64_t week_no, std::string_view day_name,
                                 std::string_view start, std::string_view helper_code);
// Returns (added, updated); raises PlanError before writing anything.
std::pair<int, int> bulk_register_plans(DB& db, std::string_view user_code, std::string_view user_name,
                                        const std::vector<int>& weeks, const std::vector<std::string>& days,
                                        std::string_view start, std::string_view end, std::string_view service_type,
                                        std::string_view helper);
// The arguments of one bulk_register_plans call; `helper` is a helper code or name.
struct PlanSlots {
    std::string user_code, user_name;
    std::vector<int> weeks;
    std::vector<std::string> days;
    std::string start, end, service_type, helper;
};
// Registers the entries in order as bulk_register_plans would, all or none, renumbering
// each user once at the end; returns the summed (added, updated).
std::pair<int, int> register_plan_slots(DB& db, const std::vector<PlanSlots>& entries);
void update_plan(DB& db, std::int64_t plan_id, std::int64_t week_no, std::string_view day_name,
                 std::string_view service_type, std::string_view start, std::string_view end, std::string_view helper);
// Renumbers the user's rows; part of the caller's transaction when one is open.
void resequence_plans(DB& db, std::string_view user_code);
// Deletes plan rows by id and renumbers the users who lost rows; one commit.
void delete_plan_rows(DB& db, const std::vector<std::int64_t>& ids);
std::vector<PlanRow> plans_for_user(DB& db, std::string_view user_code);

// ---- Month generation -------------------------------------------------------------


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

// ---- Record editing, checks and undo -----------------------------------------------

inline constexpr int NOTE_MAX = 200;

std::string clean_note(const std::optional<std::string>& note);
std::int64_t add_record(DB& db, std::string_view date, std::string_view start, std::string_view end,
                        std::string_view service_type, std::string_view user_code, std::string_view helper_code,
                        std::string_view note = "");
// Column names must be real columns of records other than id; raises std::invalid_argument otherwise.
void update_record(DB& db, std::int64_t id, const std::vector<std::pair<std::string, sqlite::Value>>& changes);
// Part of the caller's transaction when one is open, else committed.
void regenerate_key(DB& db, std::int64_t id);
std::vector<Record> records_on(DB& db, std::string_view date);

struct Problem {
    Record record;
    std::string reason;
};
std::vector<Problem> find_problems(DB& db, int year, int month);
std::vector<Record> find_overlaps(DB& db, int year, int month);


}  // namespace talvo
