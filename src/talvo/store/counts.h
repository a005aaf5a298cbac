#pragma once
// Small reads the windows make: how far the office has come, which masters are
// still empty, one person by system ID, who has plan rows.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "talvo/support/background_task.h"

namespace talvo {

class DB;
struct Person;
enum class PersonKind;

// Rows of helpers, users and plans, and the records dated `from_date` (yyyy-mm-dd) or
// later, keyed by table name.
std::map<std::string, long long> progress_counts(DB& db, std::string_view from_date);

// progress_counts read on a thread with a connection of its own, so that whoever needs them
// later (the main window, once built) does not wait for a year of records to be counted.
class ProgressCountsAhead {
public:
    ProgressCountsAhead(DB& db, std::string from_date);
    ~ProgressCountsAhead();
    ProgressCountsAhead(const ProgressCountsAhead&) = delete;
    ProgressCountsAhead& operator=(const ProgressCountsAhead&) = delete;

    // The counts, waiting for them if need be; none when they may be out of date (the
    // database's connection wrote meanwhile, or another date is asked) or could not be read.
    std::optional<std::map<std::string, long long>> take(std::string_view from_date);

private:
    DB& db_;
    std::string from_date_;
    std::int64_t changes_at_start_ = 0;
    bool started_ = false;
    // None when they could not be read.
    BackgroundTask<std::optional<std::map<std::string, long long>>> counts_;
};

// The names of the people masters that have nobody yet: "利用者マスタ", "ヘルパーマスタ".
std::vector<std::string> missing_masters(DB& db);

// The service user or helper with that system ID.
std::optional<Person> person_by_id(DB& db, PersonKind kind, std::int64_t id);

// The codes of the service users that have plan rows.
std::set<std::string> planned_user_codes(DB& db);

}  // namespace talvo
