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

namespace talvo {

class DB;
struct Person;

// Rows of helpers, users and plans, and the records dated `from_date` (yyyy-mm-dd) or
// later, keyed by table name.
std::map<std::string, long long> progress_counts(DB& db, std::string_view from_date);

// The names of the people masters that have nobody yet: "利用者マスタ", "ヘルパーマスタ".
std::vector<std::string> missing_masters(DB& db);

// The person of "users" or "helpers" with that system ID.
std::optional<Person> person_by_id(DB& db, std::string_view table, std::int64_t id);

// The codes of the service users that have plan rows.
std::set<std::string> planned_user_codes(DB& db);

}  // namespace talvo
