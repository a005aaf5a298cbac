#pragma once
// Times and weekdays: typed times, the day names of plans and of the calendar, month grids.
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

#include "talvo/support/errors.h"

namespace talvo {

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

}  // namespace talvo
