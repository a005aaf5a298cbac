#pragma once
// Weekly plans: the plan rows of each service user, registered, edited and renumbered.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvo/store/plans_table.h"
#include "talvo/support/errors.h"
#include "talvo/support/sqlite.h"

namespace talvo {

class DB;
struct Person;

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
// One plan line, checked: times as HH:MM, the helper as found in the master.
struct PlanSlots {
    std::string user_code, user_name;
    std::vector<int> weeks;
    std::vector<std::string> days;
    std::string start, end, service_type, helper_code, helper_name;
};
// The arguments of bulk_register_plans as a checked line; raises PlanError.
PlanSlots check_plan_slots(DB& db, std::string_view user_code, std::string_view user_name,
                           const std::vector<int>& weeks, const std::vector<std::string>& days, std::string_view start,
                           std::string_view end, std::string_view service_type, std::string_view helper);
// Registers checked lines in order as bulk_register_plans would, all or none, renumbering
// each user once at the end; returns the summed (added, updated).
std::pair<int, int> register_plan_slots(DB& db, const std::vector<PlanSlots>& entries);
void update_plan(DB& db, std::int64_t plan_id, std::int64_t week_no, std::string_view day_name,
                 std::string_view service_type, std::string_view start, std::string_view end, std::string_view helper);
// Renumbers the user's rows; part of the caller's transaction when one is open.
void resequence_plans(DB& db, std::string_view user_code);
// Deletes plan rows by id and renumbers the users who lost rows; one commit.
void delete_plan_rows(DB& db, const std::vector<std::int64_t>& ids);
std::vector<PlanRow> plans_for_user(DB& db, std::string_view user_code);

}  // namespace talvo
