#pragma once
// "Now" and "today" for the whole program; tests can set them.
#include <chrono>
#include <optional>
#include <string>

namespace talvo::clock {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint now();
std::chrono::year_month_day today();  // local date
// Local time as YYYY-MM-DD HH:MM:SS.
std::string timestamp(TimePoint t);

// Fixes "now" for tests; nullopt returns to the system clock.
void set_now_for_tests(std::optional<TimePoint> t);

}  // namespace talvo::clock
