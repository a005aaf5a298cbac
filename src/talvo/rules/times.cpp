/*
 * Turns typed or stored time text into comparable values and does the calendar arithmetic for
 * weekdays and month grids. Typed text goes through parse_time, which drops blanks, matches one of
 * a few forms, checks the range and writes HH:MM; check_times does this for both ends and then
 * compares them as strings, which works because both are zero-padded. Stored text takes the
 * separate path of to_minutes, which checks no range and throws instead of returning nothing. The
 * weekday functions number the days from Sunday, and the only shared data are constant name
 * tables.
 */
#include <cstdint>
#include <cstdio>

#include "talvo/rules/times.h"
#include "talvo/support/clock.h"
#include "talvo/support/text.h"

namespace talvo {

namespace {

using namespace std::chrono;

// Each mark is several bytes in UTF-8, so the matcher compares it as a whole string and skips it
// by its size().
constexpr std::string_view kHourMark = "時";
constexpr std::string_view kMinuteMark = "分";

// Length of the run of ASCII digits at the front of s.
std::size_t digit_run(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    return n;
}

// Does not guard against overflow or other characters: the matcher passes one or two digits that
// digit_run has already found.
int to_int(std::string_view digits) {
    int v = 0;
    for (const char c : digits) v = v * 10 + (c - '0');
    return v;
}

struct HourMinute {
    int hour = 0;
    int minute = 0;
};

// The forms a time may be typed in, tried in order; the whole text must match one.
std::optional<HourMinute> match_time_forms(std::string_view s) {
    const std::size_t h = digit_run(s);
    if (h < 1) return std::nullopt;
    const std::string_view hour = s.substr(0, h), rest = s.substr(h);
    if (h <= 2) {
        // "9:30", "9.30"
        if (!rest.empty() && (rest[0] == ':' || rest[0] == '.')) {
            const std::string_view minute = rest.substr(1);
            const std::size_t m = digit_run(minute);
            // The minute may have one digit, so "9:5" becomes 09:05, but "9:300" and "9:30x" are
            // refused because the digits must reach the end.
            if (m >= 1 && m <= 2 && m == minute.size()) return HourMinute{to_int(hour), to_int(minute)};
            return std::nullopt;
        }
        // "9時", "9時30", "9時30分"
        if (rest.starts_with(kHourMark)) {
            std::string_view after = rest.substr(kHourMark.size());
            const std::size_t m = digit_run(after);
            // Without digits only the bare hour is valid: "9時" is 9:00, while "9時半" leaves text
            // over and is refused.
            if (m == 0) return after.empty() ? std::optional(HourMinute{to_int(hour), 0}) : std::nullopt;
            if (m > 2) return std::nullopt;
            const std::string_view minute = after.substr(0, m);
            after.remove_prefix(m);
            if (after.starts_with(kMinuteMark)) after.remove_prefix(kMinuteMark.size());
            if (!after.empty()) return std::nullopt;
            return HourMinute{to_int(hour), to_int(minute)};
        }
    }
    // The forms with a separator have returned by now, so any text after the digits is a mismatch,
    // as in "930:00".
    if (!rest.empty()) return std::nullopt;
    // "930", "0930": the last two digits are the minute.
    if (h == 3 || h == 4) return HourMinute{to_int(hour.substr(0, h - 2)), to_int(hour.substr(h - 2))};
    // "14": the hour alone.
    if (h <= 2) return HourMinute{to_int(hour), 0};
    return std::nullopt;
}

std::string two_digits(int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// Whole number for to_minutes; blanks around it are allowed, as int() of a stored value allows them.
std::optional<long long> whole_number(std::string_view s) {
    long long v = 0;
    if (!text::parse_int(text::strip(s), v)) return std::nullopt;
    return v;
}

}  // namespace

// The parts are stored unchecked: 30 February gives a value whose ok() is false, so callers must
// pass a day that exists.
year_month_day date_of(int year, int month, int d) {
    return year_month_day{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                          day(static_cast<unsigned>(d))};
}

int last_day_of(int year, int month) {
    const year_month_day_last last{std::chrono::year(year) / std::chrono::month(static_cast<unsigned>(month)) /
                                   std::chrono::last};
    return static_cast<int>(static_cast<unsigned>(last.day()));
}

// Gives 288 texts in five-minute steps, from 00:00 to 23:55.
std::vector<std::string> time_choices() {
    std::vector<std::string> out;
    out.reserve(24 * 12);
    for (int h = 0; h < 24; ++h)
        for (int m = 0; m < 60; m += 5) out.push_back(two_digits(h) + ":" + two_digits(m));
    return out;
}

std::string _to_half(std::string_view s) { return text::to_half(s); }

std::optional<std::string> parse_time(std::string_view typed) {
    // Inner half-width blanks go ("9 30"); a full-width blank inside stays and spoils the text.
    const std::string s = text::replace_all(text::strip(_to_half(typed)), " ", "");
    const auto hm = match_time_forms(s);
    // The matcher looks at the shape alone, so the range is tested here: "2400" matches as 24 and
    // 0 and is refused.
    if (!hm || hm->hour > 23 || hm->minute > 59) return std::nullopt;
    return two_digits(hm->hour) + ":" + two_digits(hm->minute);
}

std::pair<std::string, std::string> check_times(std::string_view start, std::string_view end) {
    const auto s = parse_time(start);
    if (!s) throw PlanError("開始「" + std::string(start) + "」が時刻として読めません（例：9:00、930）");
    const auto e = parse_time(end);
    if (!e) throw PlanError("終了「" + std::string(end) + "」が時刻として読めません（例：10:30、1030）");
    // Must follow the parsing: as typed, "9:30" would sort after "10:30", but "09:30" sorts before
    // it. A visit across midnight, such as 23:00 to 01:00, is refused.
    if (!ends_after_start(*s, *e)) throw PlanError("終了（" + *e + "）が開始（" + *s + "）と同じか、前になっています");
    return {*s, *e};
}

std::int64_t to_minutes(std::string_view time) {
    // Stored times are HH:MM; the month check converts thousands of them, so they skip the general path.
    const auto digit = [&](std::size_t i) { return time[i] >= '0' && time[i] <= '9'; };
    // The length test comes first so that the indexes stay inside the text. "09:30" gives 9 * 60 +
    // 30 = 570; the range is not tested, so "25:10" gives 1510.
    if (time.size() == 5 && time[2] == ':' && digit(0) && digit(1) && digit(3) && digit(4))
        return ((time[0] - '0') * 10 + (time[1] - '0')) * 60 + (time[3] - '0') * 10 + (time[4] - '0');

    // Handles the remaining spellings, such as "9:30", a full-width colon or blanks around the
    // numbers. Parts after the second are ignored, so "9:30:00" is also 570.
    const std::string s = text::strip(text::replace_all(time, "：", ":"));
    const auto parts = text::split(s, ":");
    const auto fail = [&] { return InvalidValueError("時刻「" + std::string(time) + "」が読めません"); };
    if (parts.size() < 2) throw fail();
    const auto hour = whole_number(parts[0]), minute = whole_number(parts[1]);
    if (!hour || !minute) throw fail();
    // A stored hour of any size still orders against others; only what overflows 64 bits is unreadable.
    std::int64_t total = 0;
    if (__builtin_mul_overflow(*hour, std::int64_t{60}, &total) || __builtin_add_overflow(total, *minute, &total))
        throw fail();
    return total;
}

// Runs from 2026 to three years after the current one, and never comes out empty: a clock set to
// 2020 still gives 2026. Passing today replaces the clock.
std::vector<int> year_choices(std::optional<year_month_day> today) {
    const int current = static_cast<int>((today ? *today : clock::today()).year());
    std::vector<int> out;
    for (int y = 2026; y <= std::max(2026, current + 3); ++y) out.push_back(y);
    return out;
}

int vb_weekday(year_month_day date) { return static_cast<int>(weekday(sys_days(date)).c_encoding()) + 1; }

// The first step finds the first wanted weekday, the second adds whole weeks. 1 December 2026 is a
// Tuesday (3), so for Monday (2) diff goes from -1 to 6 and n = 1 gives the 7th. The result is not
// held to the month: n = 5 gives 4 January 2027, which the caller has to notice.
year_month_day date_of_week_num(int year, int month, int wd, int n) {
    const year_month_day first = date_of(year, month, 1);
    int diff = wd - vb_weekday(first);
    if (diff < 0) diff += 7;
    return year_month_day(sys_days(first) + days(diff + 7 * (n - 1)));
}

// p counts cells from the top left, with Sunday in column 0, and cells without a day stay 0. The
// latest start is cell 6, so a 31st lands at most in cell 36, in the sixth row.
MonthGrid month_grid(int year, int month) {
    MonthGrid grid{};
    int p = vb_weekday(date_of(year, month, 1)) - 1;
    for (int d = 1, last = last_day_of(year, month); d <= last; ++d, ++p)
        grid[static_cast<std::size_t>(p / 7)][static_cast<std::size_t>(p % 7)] = static_cast<int>(d);
    return grid;
}

// The two maps number the same names differently: "日" is 1 here and 7 in PLAN_DAY_ORDER, so their
// numbers must not be mixed. std::less<> allows lookups by string_view without building a string.
const std::map<std::string, int, std::less<>> VB_WEEKDAY = {{"日", 1}, {"月", 2}, {"火", 3}, {"水", 4},
                                                            {"木", 5}, {"金", 6}, {"土", 7}};
const std::map<std::string, int, std::less<>> PLAN_DAY_ORDER = {{"月", 1}, {"火", 2}, {"水", 3}, {"木", 4},
                                                                {"金", 5}, {"土", 6}, {"日", 7}};
const std::array<std::string, 7> PLAN_DAYS = {"月", "火", "水", "木", "金", "土", "日"};
const std::array<std::string, 7> WEEKDAY_NAMES = {"日", "月", "火", "水", "木", "金", "土"};

// Zero padding makes the texts of four-digit years sort in date order.
std::string iso_date(std::chrono::year_month_day d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return buf;
}

}  // namespace talvo
