#pragma once
// The calendar and dispatch-ledger workbooks, and what the calendar outputs share:
// the people of a month, their short labels and each person's calendar content.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvo/rules/month.h"
#include "talvo/support/xlsx.h"

namespace talvo {

class DB;

// Lines, fills and colours of the forms; the ledger uses the lines too.
inline constexpr xlsx::Line THIN = xlsx::Line::thin;
inline constexpr xlsx::Line DOT = xlsx::Line::dotted;
inline constexpr xlsx::Color GRAY = 0xC0C0C0;  // solid pattern fill
inline constexpr xlsx::Color RED = 0xFF0000;   // font colour
inline constexpr xlsx::Color BLUE = 0x0000FF;  // font colour
inline constexpr std::string_view COLS = "ABCDEFG";

// `user`: a service user's calendar showing helpers; `helper`: the reverse.
enum class CalendarKind { user, helper };

struct CalendarPage {
    std::string name;
    std::string title;
    std::map<int, std::vector<std::string>> entries;  // day of month → entry texts in display order
    int base_lines = 7;
};

// (service user names, helper names) with visits in the month, each sorted by code point.
std::pair<std::vector<std::string>, std::vector<std::string>> people_in_month(DB& db, int year, int month);
// Full name → short label, unique among the given names.
std::map<std::string, std::string> short_names(const std::vector<std::string>& names);
// One page per name, in the order of `names`.
std::vector<CalendarPage> calendar_pages(DB& db, int year, int month, const std::vector<std::string>& names,
                                         CalendarKind kind);
// Writes one sheet per name; returns the number of names. Raises FileAccessError when refused.
int build_calendars(DB& db, int year, int month, const std::vector<std::string>& names, CalendarKind kind,
                    const std::filesystem::path& path);
// Writes the month's dispatch ledger; returns the number of days. Raises FileAccessError when refused.
int build_haken_daicho(DB& db, int year, int month, const std::filesystem::path& path);

namespace detail {

// The month's records with their running numbers.
std::vector<NumberedRecord> _month_rows(DB& db, int year, int month);
// The ledger's records: index day − 1, each day in date, start, end and id order.
std::vector<std::vector<Record>> _daicho_days(DB& db, int year, int month);
// The one-character weekday name of a day, e.g. "月".
const std::string& _weekday_name(int year, int month, int day);

// A title the workbook accepts and not yet in `used`, which holds title_key() of the titles so far.
std::string _safe_sheet_title(std::string_view name, std::set<std::string>& used);
// A thin outline around `range`; the other edges of each cell stay as they were.
void _box(xlsx::Sheet& sheet, const xlsx::Range& range);
std::string _entry_text(const NumberedRecord& row, std::string_view other_label);
void _write_person_calendar(xlsx::Sheet& sheet, int year, int month, std::string_view title,
                            const std::map<int, std::vector<std::string>>& entries, int base_lines,
                            const std::set<std::string>& holidays, bool color_weekend);

// The workbooks as models, before saving.
xlsx::Workbook _calendar_workbook(DB& db, int year, int month, const std::vector<std::string>& names,
                                  CalendarKind kind);
xlsx::Workbook _haken_daicho_workbook(DB& db, int year, int month);

}  // namespace detail

}  // namespace talvo
