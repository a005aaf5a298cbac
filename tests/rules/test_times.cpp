/*
 * Checks the pure date and time rules with tables of literal values: reading typed times,
 * validating a start and end pair, converting stored times to minutes, and the choices, weekday
 * numbers, month grids and record keys built on the calendar. Two readers are kept apart:
 * parse_time accepts many typed forms and answers nullopt for the rest, while to_minutes takes
 * only the stored form with a colon and throws. No test shares state with another, so their order
 * does not matter.
 */
#include <gtest/gtest.h>

#include "talvo/rules/month.h"
#include "talvo/rules/times.h"
#include "talvo/store/record_key.h"

namespace talvo {
namespace {

using namespace std::chrono;

// ---- parse_time ----

struct TimeCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    const char* typed;
    // nullopt means that the text is refused.
    std::optional<std::string> expected;
};

class ParseTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(ParseTime, ReadsTheOfficesForms) { EXPECT_EQ(parse_time(GetParam().typed), GetParam().expected); }

// Without a separator the last two of three or four digits are the minutes: "930" is 9:30, and
// "093" is refused as 0:93. One minute digit counts as units, so "9:5" is 09:05. An ASCII blank
// may separate the parts, but a full-width one is dropped only at the ends.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseTime,
    ::testing::Values(TimeCase{"colon", "9:00", "09:00"}, TimeCase{"fullwidth_colon", "09：00", "09:00"},
                      TimeCase{"three_digits", "930", "09:30"}, TimeCase{"four_digits", "0930", "09:30"},
                      TimeCase{"full_stop", "9.30", "09:30"}, TimeCase{"fullwidth_full_stop", "9．30", "09:30"},
                      TimeCase{"kanji", "9時30分", "09:30"}, TimeCase{"kanji_hour_only", "9時", "09:00"},
                      TimeCase{"kanji_without_fun", "9時5", "09:05"}, TimeCase{"hour_only", "14", "14:00"},
                      TimeCase{"single_minute_digit", "9:5", "09:05"}, TimeCase{"inner_blank", "9 30", "09:30"},
                      TimeCase{"blanks_around", " \t9:30\u3000", "09:30"},
                      TimeCase{"fullwidth_kanji", "９時３０分", "09:30"}, TimeCase{"last_minute", "23:59", "23:59"},
                      TimeCase{"midnight", "0:00", "00:00"}, TimeCase{"minute_93", "093", std::nullopt},
                      TimeCase{"hour_24", "24", std::nullopt}, TimeCase{"hour_2400", "2400", std::nullopt},
                      TimeCase{"minute_60", "1:60", std::nullopt}, TimeCase{"five_digits", "12345", std::nullopt},
                      TimeCase{"kanji_without_minute", "9時分", std::nullopt}, TimeCase{"empty", "", std::nullopt},
                      TimeCase{"inner_fullwidth_blank", "9\u300030", std::nullopt},
                      TimeCase{"three_hour_digits", "123:45", std::nullopt},
                      TimeCase{"three_minute_digits", "9:300", std::nullopt}, TimeCase{"letters", "9:3a", std::nullopt},
                      TimeCase{"colon_only", ":", std::nullopt}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Other full-width characters must come through unchanged, or text that is no time could turn into
// something readable.
TEST(ToHalf, FoldsOnlyDigitsColonAndFullStop) {
    EXPECT_EQ(_to_half("０１２３４５６７８９：．"), "0123456789:.");
    EXPECT_EQ(_to_half("９時　Ａ，"), "9時　Ａ，");  // full-width blank, letter and comma stay
}

// ---- check_times ----

std::string plan_error_of(std::string_view start, std::string_view end) {
    try {
        check_times(start, end);
    } catch (const PlanError& e) {
        // message() keeps the full length, whereas a C string from what() would end at the first
        // NUL, which one case below contains.
        return e.message();
    }
    return "(no error)";
}

TEST(CheckTimes, NormalisesBothTimes) {
    EXPECT_EQ(check_times("930", "１０時３０分"), (std::pair<std::string, std::string>{"09:30", "10:30"}));
}

// The order is start, end, then their comparison, which uses the normalised times. In the NUL case
// the length 10 is counted in bytes: three characters of three bytes each and the NUL itself.
TEST(CheckTimes, ReportsTheFirstFaultOnly) {
    struct Case {
        const char* start;
        const char* end;
        const char* message;
    } cases[] = {
        {"25:00", "9", "開始「25:00」が時刻として読めません（例：9:00、930）"},
        {"x", "y", "開始「x」が時刻として読めません（例：9:00、930）"},                    // the start is checked first
        {"9", " 10時ごろ", "終了「 10時ごろ」が時刻として読めません（例：10:30、1030）"},  // quoted as typed
        {"9", "9:00", "終了（09:00）が開始（09:00）と同じか、前になっています"},
        {"1030", "930", "終了（09:30）が開始（10:30）と同じか、前になっています"},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_error_of(c.start, c.end), c.message) << c.start << " / " << c.end;
    // A NUL in the input does not cut the message short.
    EXPECT_EQ(plan_error_of(std::string_view("\0", 1), "10:00"),
              std::string("開始「\0", 10) + "」が時刻として読めません（例：9:00、930）");
}

// ---- to_minutes ----

TEST(ToMinutes, ReadsStoredTimesOnly) {
    // 9 * 60 + 30 = 570.
    EXPECT_EQ(to_minutes("09:30"), 570);
    // Outer blanks and the full-width colon are accepted, and the hour may have a single digit.
    EXPECT_EQ(to_minutes(" 9：05 "), 545);
    EXPECT_EQ(to_minutes("23:59:59"), 1439);  // further parts are ignored
    // The hour is as wide as it is written: a huge one is still a number, so it can be reported.
    EXPECT_EQ(to_minutes("99999999999:00"), 5'999'999'999'940);
    // The last value has a valid form, but its hour times 60 is about 6 * 10^19 and exceeds 64
    // bits, so it must be refused and not wrap around.
    for (const char* bad : {"930", "", "9:xx", "a:30", "9時30分", "+-9:30", "9:+-30", "999999999999999999:00"}) {
        EXPECT_THROW(to_minutes(bad), InvalidValueError) << bad;
    }
    try {
        // The loop above already proves that this input throws; here only the text of the message
        // matters.
        to_minutes("930");
    } catch (const InvalidValueError& e) {
        EXPECT_EQ(std::string(e.what()), "時刻「930」が読めません");
    }
}

// ---- choices ----

TEST(TimeAndYearChoices, TimesEveryFiveMinutes) {
    const auto t = time_choices();
    // 24 hours of 12 steps each give 288. A wrong size ends the test before the elements are
    // indexed.
    ASSERT_EQ(t.size(), 288u);
    EXPECT_EQ(t.front(), "00:00");
    EXPECT_EQ(t[1], "00:05");
    EXPECT_EQ(t[12], "01:00");
    EXPECT_EQ(t.back(), "23:55");
}

TEST(TimeAndYearChoices, YearsFrom2026ToThreeAhead) {
    // The list runs from 2026 to three years after the given date. For 2020 that end, 2023, lies
    // before the first year, and 2026 alone remains instead of an empty list.
    EXPECT_EQ(year_choices(2026y / 6 / 1), (std::vector<int>{2026, 2027, 2028, 2029}));
    EXPECT_EQ(year_choices(2030y / 1 / 1), (std::vector<int>{2026, 2027, 2028, 2029, 2030, 2031, 2032, 2033}));
    EXPECT_EQ(year_choices(2020y / 1 / 1), (std::vector<int>{2026}));
    // Called without a date, only the first year can be checked without depending on the day of
    // the run.
    EXPECT_EQ(year_choices().front(), 2026);
}

// ---- weekdays and dates ----

TEST(Weekdays, TablesAgree) {
    // Weekday numbers start with Sunday as 1, plan positions with Monday as 1. Both are one above
    // the array index, so the two numberings must not be mixed.
    for (int wd = 1; wd <= 7; ++wd) EXPECT_EQ(VB_WEEKDAY.at(WEEKDAY_NAMES[wd - 1]), wd);
    for (int place = 1; place <= 7; ++place) EXPECT_EQ(PLAN_DAY_ORDER.at(PLAN_DAYS[place - 1]), place);
    EXPECT_EQ(PLAN_DAYS.front(), "月");
    EXPECT_EQ(WEEKDAY_NAMES.front(), "日");
}

TEST(Weekdays, VbWeekdayIsSundayOne) {
    EXPECT_EQ(vb_weekday(2026y / 12 / 6), 1);
    EXPECT_EQ(vb_weekday(2026y / 12 / 7), 2);
    EXPECT_EQ(vb_weekday(2026y / 8 / 1), 7);
}

TEST(Weekdays, NthWeekdayOfDecember2026) {
    // December 2026 has only four Mondays, so the fifth is January 4, 2027: the result is not held
    // within the month asked for.
    const year_month_day mondays[] = {2026y / 12 / 7, 2026y / 12 / 14, 2026y / 12 / 21, 2026y / 12 / 28, 2027y / 1 / 4};
    const year_month_day wednesdays[] = {2026y / 12 / 2, 2026y / 12 / 9, 2026y / 12 / 16, 2026y / 12 / 23,
                                         2026y / 12 / 30};
    for (int n = 1; n <= 5; ++n) {
        EXPECT_EQ(date_of_week_num(2026, 12, 2, n), mondays[n - 1]) << n;
        EXPECT_EQ(date_of_week_num(2026, 12, 4, n), wednesdays[n - 1]) << n;
    }
    EXPECT_EQ(date_of_week_num(2026, 12, 3, 1), 2026y / 12 / 1);  // the 1st itself
    // December 1 is a Tuesday, number 3. Sunday is number 1, so the distance is 1 - 3 + 7 = 5 days
    // and the first Sunday is the 6th.
    EXPECT_EQ(date_of_week_num(2026, 12, 1, 1), 2026y / 12 / 6);  // Sunday before Tuesday wraps
}

// ---- month grid ----

struct GridCase {
    int month;
    std::vector<std::array<int, 7>> rows;
};

// Zero marks a cell outside the month. The three months cover the extremes: August starts on a
// Saturday and needs all six rows, while February starts on a Sunday and fills exactly four, yet
// the grid keeps six.
TEST(MonthGrid, SixRowsSundayFirst) {
    const GridCase cases[] = {
        {12,
         {{0, 0, 1, 2, 3, 4, 5},
          {6, 7, 8, 9, 10, 11, 12},
          {13, 14, 15, 16, 17, 18, 19},
          {20, 21, 22, 23, 24, 25, 26},
          {27, 28, 29, 30, 31, 0, 0},
          {0, 0, 0, 0, 0, 0, 0}}},
        {8,
         {{0, 0, 0, 0, 0, 0, 1},
          {2, 3, 4, 5, 6, 7, 8},
          {9, 10, 11, 12, 13, 14, 15},
          {16, 17, 18, 19, 20, 21, 22},
          {23, 24, 25, 26, 27, 28, 29},
          {30, 31, 0, 0, 0, 0, 0}}},
        {2,
         {{1, 2, 3, 4, 5, 6, 7},
          {8, 9, 10, 11, 12, 13, 14},
          {15, 16, 17, 18, 19, 20, 21},
          {22, 23, 24, 25, 26, 27, 28},
          {0, 0, 0, 0, 0, 0, 0},
          {0, 0, 0, 0, 0, 0, 0}}},
    };
    for (const auto& c : cases) {
        const MonthGrid g = month_grid(2026, c.month);
        for (std::size_t r = 0; r < 6; ++r) EXPECT_EQ(g[r], c.rows[r]) << "month " << c.month << " row " << r;
    }
}

TEST(MonthRange, FirstAndLastDay) {
    EXPECT_EQ(month_range(2026, 12), (std::pair<std::string, std::string>{"2026-12-01", "2026-12-31"}));
    // 2028 is a leap year, so the last day has to come from the calendar and not from a fixed
    // table of lengths.
    EXPECT_EQ(month_range(2028, 2), (std::pair<std::string, std::string>{"2028-02-01", "2028-02-29"}));
    EXPECT_EQ(month_range(2026, 4).second, "2026-04-30");
}

TEST(MakeKey, ConcatenatesWithoutSeparators) {
    EXPECT_EQ(make_key("20261207", "0001", 10, "09:30", "10:30", "0001"), "2026120700011009:3010:300001");
    // A missing type number leaves no placeholder, so the key is two characters shorter and the
    // start time follows the user code directly.
    EXPECT_EQ(make_key("20261207", "0001", std::nullopt, "09:30", "10:30", "0001"), "20261207000109:3010:300001");
}

}  // namespace
}  // namespace talvo
