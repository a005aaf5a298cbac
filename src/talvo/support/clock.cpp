/*
 * Gives the current time, the local date and a local time as text. today() asks now(), so a time
 * fixed by set_now_for_tests reaches both, while timestamp() formats whatever time it is handed.
 */
#include "talvo/support/clock.h"

#include <atomic>
#include <ctime>

namespace talvo::clock {

namespace {
// Ticks since the epoch; min() means "use the system clock".
std::atomic<TimePoint::rep> fixed_ticks{TimePoint::duration::min().count()};

std::tm local_tm(TimePoint t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
#ifdef _WIN32
    // The two platforms take the arguments in opposite order; both fill the caller's tm instead of
    // a shared static one.
    localtime_s(&tm, &tt);
#else
    localtime_r(&tt, &tm);
#endif
    return tm;
}
}  // namespace

TimePoint now() {
    const auto ticks = fixed_ticks.load();
    if (ticks == TimePoint::duration::min().count()) return std::chrono::system_clock::now();
    return TimePoint(TimePoint::duration(ticks));
}

std::chrono::year_month_day today() {
    const std::tm tm = local_tm(now());
    // tm counts years from 1900 and months from 0: March 2024 arrives as 124 and 2.
    return std::chrono::year_month_day{std::chrono::year(tm.tm_year + 1900),
                                       std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                       std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
}

std::string timestamp(TimePoint t) {
    const std::tm tm = local_tm(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

void set_now_for_tests(std::optional<TimePoint> t) {
    // None stores the min() marker again, which returns now() to the system clock.
    fixed_ticks.store(t ? t->time_since_epoch().count() : TimePoint::duration::min().count());
}

}  // namespace talvo::clock
