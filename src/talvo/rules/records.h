#pragma once
// Editing single records, the month's checks (problems, overlaps) and the snapshots that undo edits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvo/rules/month.h"
#include "talvo/support/errors.h"
#include "talvo/support/sqlite.h"

namespace talvo {

class DB;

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
