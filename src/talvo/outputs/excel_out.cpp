/*
 * Turns a month's stored records into two workbooks: calendars with one sheet per person, and a
 * ledger with one block per day on a single sheet. For calendars, the month is read once, grouped
 * into pages of ready-made cell texts, and then drawn sheet by sheet under titles kept unique
 * through a shared set. For the ledger, records are first sorted into day buckets and then written
 * downwards with a running row number. In both, cell styles are laid down in a fixed order, since
 * later steps override or add to earlier ones. The two build functions at the end save the result
 * and return a count.
 */
#include "talvo/outputs/excel_out.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "talvo/rules/month.h"
#include "talvo/rules/times.h"
#include "talvo/store/db.h"
#include "talvo/store/month_reads.h"
#include "talvo/support/text.h"

namespace talvo {

namespace fs = std::filesystem;
using xlsx::Sheet;

namespace {

constexpr char32_t IDEOGRAPHIC_SPACE = 0x3000;

// ---- Short names ------------------------------------------------------------------------

struct SplitName {
    std::string surname;
    std::string given;
};

// Half-width blanks count as full-width ones; a name without two pieces is all surname.
SplitName split_name(const std::string& name) {
    // A piece is stored only when it holds something, so leading, trailing and repeated blanks
    // make no empty pieces. All pieces after the first are joined into the given name: "AB  CD EF"
    // becomes surname "AB" and given name "CDEF".
    std::vector<std::string> pieces;
    std::vector<char32_t> piece;
    for (char32_t cp : text::code_points(name)) {
        if (cp == U' ' || cp == IDEOGRAPHIC_SPACE) {
            if (!piece.empty()) pieces.push_back(text::encode(piece));
            piece.clear();
        } else {
            piece.push_back(cp);
        }
    }
    if (!piece.empty()) pieces.push_back(text::encode(piece));
    if (pieces.size() < 2) return {name, ""};
    SplitName out{pieces.front(), ""};
    for (std::size_t i = 1; i < pieces.size(); ++i) out.given += pieces[i];
    return out;
}

// Takes a whole code point rather than a byte, so a Japanese character is not split; empty text
// gives empty text.
std::string first_char(std::string_view s) {
    const auto cps = text::code_points(s);
    return cps.empty() ? std::string() : text::encode(cps.front());
}

std::string without_blanks(std::string_view s) {
    std::vector<char32_t> kept;
    for (char32_t cp : text::code_points(s))
        if (cp != U' ' && cp != IDEOGRAPHIC_SPACE) kept.push_back(cp);
    return text::encode(kept);
}

// ---- Dates -----------------------------------------------------------------------------------

// The day of a stored yyyy-mm-dd date; none for text of another form.
std::optional<int> day_of(std::string_view date) {
    // Only the length and the last two characters are examined: "2024-05-07" gives 7. Year and
    // month are not compared with anything, so callers depend on having selected the right month
    // beforehand.
    if (date.size() != 10) return std::nullopt;
    int day = 0;
    const auto [p, ec] = std::from_chars(date.data() + 8, date.data() + 10, day);
    // Both characters must be used up by the number, which turns away endings such as "7x"; the
    // range test turns away 00 and 32.
    if (ec != std::errc{} || p != date.data() + 10 || day < 1 || day > 31) return std::nullopt;
    return day;
}

// ---- Sheet titles ---------------------------------------------------------------------------

// The longest start of `s` that keeps within `units` UTF-16 units, whole characters only.
std::string cut_units(std::string_view s, std::size_t units) {
    std::vector<char32_t> kept;
    std::size_t n = 0;
    for (char32_t cp : text::code_points(s)) {
        // Code points from 0x10000 up take a surrogate pair in UTF-16, hence two units. With a
        // limit of 3 and two such characters, the second would bring the count to 4, so one is
        // kept.
        n += cp >= 0x10000 ? 2 : 1;
        if (n > units) break;
        kept.push_back(cp);
    }
    return text::encode(kept);
}

// An invalid title counts as taken, so the numbering loop in _safe_sheet_title moves on from it
// just as from a duplicate. The set holds title_key results, not titles, and must be searched with
// the same key.
bool title_taken(const std::string& title, const std::set<std::string>& used) {
    return used.count(xlsx::title_key(title)) > 0 || !xlsx::valid_title(title);
}

// ---- Calendar layout --------------------------------------------------------------------------

struct CalendarLayout {
    double row_height;
    double weekday_font;
    double width;
    double title_height;
    double title_font;
    double left_margin;
    double top_margin;
};
// Values follow the field order of CalendarLayout. Dividing by 2.54 turns centimetres into inches,
// so the left margin of 1.5 cm becomes about 0.59.
constexpr CalendarLayout USER_LAYOUT{15, 14, 19, 30, 14, 1.5 / 2.54, 0.5 / 2.54};
constexpr CalendarLayout HELPER_LAYOUT{13.5, 13, 20.6, 14.25, 12, 0, 0};
constexpr double HEADER_FOOTER_MARGIN = 1.8 / 2.54;
constexpr int CAL_COLS = 7;
// The sheet draws five week blocks although the month grid has six; day_slot finds a place for the
// days of the sixth.
constexpr int CAL_WEEKS = 5;

std::optional<xlsx::Color> day_color(const std::string& date, int col, const std::set<std::string>& holidays,
                                     bool color_weekend) {
    // The holiday test comes first, so a holiday on a Saturday is red, not blue. Holidays are
    // coloured even when color_weekend is false; columns 1 and 7 are Sunday and Saturday.
    if (holidays.count(date) || (color_weekend && col == 1)) return RED;
    if (color_weekend && col == CAL_COLS) return BLUE;
    return std::nullopt;
}

// Step 1: every table cell centred and shrunk to fit, size 10, with the layout's row heights.
void prepare_table(Sheet& sheet, int last_row, const CalendarLayout& layout) {
    // Row 1 is left out because it holds the title. This must run before the weekday row and day
    // numbers are written, as it sets size 10 on the whole table and would undo their larger
    // fonts.
    for (int r = 2; r <= last_row; ++r) {
        sheet.set_row_height(r, layout.row_height);
        for (int c = 1; c <= CAL_COLS; ++c) {
            auto& style = sheet.cell(r, c).style;
            style.alignment.horizontal = xlsx::HAlign::center;
            style.alignment.shrink = true;
            style.font.size = 10;
        }
    }
}

void write_weekday_row(Sheet& sheet, const CalendarLayout& layout) {
    for (int c = 1; c <= CAL_COLS; ++c) {
        auto& cell = sheet.cell(2, c);
        cell.value = WEEKDAY_NAMES[static_cast<std::size_t>(c - 1)];
        cell.style.fill = GRAY;
        cell.style.font.size = layout.weekday_font;
    }
}

// The day a week-block cell stands for: a sixth week folds into the first week's Sunday
// and Monday, which such a month always leaves empty.
struct DaySlot {
    int day = 0;
    bool folded = false;
};
// In a 31-day month that starts on a Saturday, the 30th and 31st fall in the sixth week. Week 0 is
// empty in columns 0 and 1, so these return {30, true} and {31, true}; the flag lets the caller
// write such days differently.
DaySlot day_slot(const MonthGrid& grid, int week, int col) {
    const int day = grid[static_cast<std::size_t>(week)][static_cast<std::size_t>(col)];
    const int sixth = grid[5][static_cast<std::size_t>(col)];
    if (week == 0 && day == 0 && sixth != 0) return {sixth, true};
    return {day, false};
}

void set_page(Sheet& sheet, const CalendarLayout& layout) {
    xlsx::Margins margins{layout.left_margin, 0, layout.top_margin, 0, HEADER_FOOTER_MARGIN, HEADER_FOOTER_MARGIN};
    // Fitting to one page by one keeps a calendar on a single sheet of paper, even when busy days
    // have added rows.
    sheet.page_setup() = {xlsx::Orientation::landscape, margins, xlsx::FitToPages{1, 1}, xlsx::Paper::a4};
}

// ---- Ledger layout -------------------------------------------------------------------------------

constexpr int DAI_COLS = 10;
// Widths are for columns 1 to 10, so column c reads index c - 1.
constexpr double DAI_WIDTHS[DAI_COLS] = {7, 7, 8, 8, 8, 10, 10, 10, 7, 7};

void put(Sheet& sheet, int row, int col, std::string value) { sheet.cell(row, col).value = std::move(value); }

// Each text goes into the first cell of the range merged below, since a merged range shows its
// top-left cell. For 7 May 2024 the row reads "派遣台帳NO.7" and "2024/5/7（火）".
void write_daicho_title(Sheet& sheet, int row, int year, int month, int day) {
    put(sheet, row, 1, "派遣台帳NO." + std::to_string(day));
    put(sheet, row, 4,
        std::to_string(year) + "/" + std::to_string(month) + "/" + std::to_string(day) + "（" +
            detail::_weekday_name(year, month, day) + "）");
    sheet.cell(row, 1).style.font.size = 12;
    sheet.cell(row, 4).style.font.size = 12;
    sheet.merge({row, 1, row, 2});
    sheet.merge({row, 4, row, 6});
}

void write_daicho_header(Sheet& sheet, int row) {
    // The column numbers skip 2, 7, 8 and 10 because the merges below cover them. Records use the
    // same merges, so a change to the columns must be made in both functions.
    const std::pair<int, const char*> heads[] = {{1, "利用者"}, {3, "開始"}, {4, "終了"},
                                                 {5, "種別"},   {6, "備考"}, {9, "ヘルパー"}};
    for (const auto& [col, head] : heads) {
        put(sheet, row, col, head);
        sheet.cell(row, col).style.font.bold = true;
    }
    sheet.merge({row, 1, row, 2});
    sheet.merge({row, 6, row, 8});
    sheet.merge({row, 9, row, 10});
}

void write_daicho_record(Sheet& sheet, int row, const Record& rec, double row_height) {
    put(sheet, row, 1, rec.user_name);
    put(sheet, row, 3, rec.start);
    put(sheet, row, 4, rec.end);
    // Times stay text such as 09:30, never a time of day.
    sheet.cell(row, 3).style.number_format = "@";
    sheet.cell(row, 4).style.number_format = "@";
    put(sheet, row, 5, rec.service_type);
    // An empty note leaves its cell with no value and no special style; a filled one is wrapped in
    // smaller type to fit the three merged columns.
    if (!rec.note.empty()) {
        auto& note = sheet.cell(row, 6);
        note.value = rec.note;
        note.style.font.size = 9;
        note.style.alignment.wrap = true;
        note.style.alignment.vertical = xlsx::VAlign::center;
    }
    put(sheet, row, 9, rec.helper_name);
    sheet.merge({row, 1, row, 2});
    sheet.merge({row, 6, row, 8});
    sheet.merge({row, 9, row, 10});
    // A height of zero or less means that no height is set for the row.
    if (row_height > 0) sheet.set_row_height(row, row_height);
}

// A thin outline and dotted lines between every row and column of the day's table.
void grid_daicho_table(Sheet& sheet, int first_row, int last_row) {
    // Cells get their whole border replaced here. When a day has no records, first_row equals
    // last_row and the header row gets thin lines at both top and bottom.
    for (int r = first_row; r <= last_row; ++r)
        for (int c = 1; c <= DAI_COLS; ++c)
            sheet.cell(r, c).style.border = {c == 1 ? THIN : DOT, c == DAI_COLS ? THIN : DOT,
                                             r == first_row ? THIN : DOT, r == last_row ? THIN : DOT};
}

}  // namespace

// ---- Shared reads ------------------------------------------------------------------------------

namespace detail {

std::vector<NumberedRecord> _month_rows(DB& db, int year, int month) {
    return numbered_records(db, month_selection(year, month));
}

std::vector<std::vector<Record>> _daicho_days(DB& db, int year, int month) {
    // One bucket per day of the month, with day d at index d - 1; days without records keep an
    // empty bucket, so the ledger still shows them. A record whose day is unreadable or past the
    // month's end is left out, for example day 30 in February.
    std::vector<std::vector<Record>> days(static_cast<std::size_t>(last_day_of(year, month)));
    for (Record& rec : records_table::by_date(db, month_selection(year, month))) {
        if (const auto day = day_of(rec.date); day && *day <= static_cast<int>(days.size()))
            days[static_cast<std::size_t>(*day - 1)].push_back(std::move(rec));
    }
    return days;
}

const std::string& _weekday_name(int year, int month, int day) {
    // The weekday number starts at 1 for Sunday and the array at 0, hence the subtraction. The
    // returned reference points into a constant table and stays valid.
    return WEEKDAY_NAMES[static_cast<std::size_t>(vb_weekday(date_of(year, month, day)) - 1)];
}

}  // namespace detail

// ---- People and pages ----------------------------------------------------------------------------

std::pair<std::vector<std::string>, std::vector<std::string>> people_in_month(DB& db, int year, int month) {
    // Not a structured binding: clang 14 (the fuzz build) cannot capture one in a lambda.
    const auto range = month_range(year, month);
    auto distinct = [&](PersonKind kind) {
        std::vector<std::string> out = names_in_records(db, kind, range.first, range.second);
        // UTF-8 byte order is code point order.
        std::sort(out.begin(), out.end());
        return out;
    };
    return {distinct(PersonKind::User), distinct(PersonKind::Helper)};
}

// Picks the shortest label that tells people apart: the surname if nobody shares it, else the
// surname with the first character of the given name, else the full name without blanks. "AB CD",
// "AB EF" and "GH IJ" give "ABC", "ABE" and "GH"; adding "AB CX" turns the first into "ABCD".
std::map<std::string, std::string> short_names(const std::vector<std::string>& names) {
    std::vector<std::string> sorted(names);
    std::sort(sorted.begin(), sorted.end());
    // Callers may pass a name once per record. Without this step a repeated name would count as
    // several holders of its surname and get a longer label than it needs.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

    std::map<std::string, SplitName> parts;
    std::map<std::string, int> per_surname;
    std::map<std::pair<std::string, std::string>, int> per_candidate;  // (surname, candidate)
    auto candidate = [](const SplitName& p) { return p.surname + first_char(p.given); };
    for (const auto& name : sorted) {
        // All names must be counted before the second loop chooses labels, because a label depends
        // on names that sort later too.
        const SplitName& p = parts[name] = split_name(name);
        ++per_surname[p.surname];
        ++per_candidate[{p.surname, candidate(p)}];
    }

    std::map<std::string, std::string> labels;
    for (const auto& name : sorted) {
        const SplitName& p = parts[name];
        const std::string cand = candidate(p);
        if (per_surname[p.surname] == 1)
            labels[name] = p.surname;
        else if (per_candidate[{p.surname, cand}] == 1)
            labels[name] = cand;
        else
            labels[name] = without_blanks(name);
    }
    return labels;
}

std::vector<CalendarPage> calendar_pages(DB& db, int year, int month, const std::vector<std::string>& names,
                                         CalendarKind kind) {
    const bool user = kind == CalendarKind::user;
    const auto rows = detail::_month_rows(db, year, month);
    // These three helpers choose the side of a record: own is the person the page belongs to,
    // other the person named in its entries, and seq the matching sequence number. The code below
    // can then serve both kinds of calendar.
    auto own = [user](const NumberedRecord& r) -> const std::string& { return user ? r.user_name : r.helper_name; };
    auto other = [user](const NumberedRecord& r) -> const std::string& { return user ? r.helper_name : r.user_name; };
    auto seq = [user](const NumberedRecord& r) { return user ? r.user_seq : r.helper_seq; };

    // Labels come from the whole month's records, not from one page's, so a person is shortened
    // the same way on each page of the run. It also means that labels.at below finds an entry for
    // any record.
    std::vector<std::string> others;
    for (const auto& r : rows) others.push_back(other(r));
    const auto labels = short_names(others);

    const std::string ym = std::to_string(year) + "年" + std::to_string(month) + "月予定表　　　　";
    std::vector<CalendarPage> pages;
    // Pages follow the order of the names given, and a name without records still gets a page with
    // no entries.
    for (const auto& name : names) {
        std::vector<const NumberedRecord*> mine;
        for (const auto& r : rows)
            if (own(r) == name) mine.push_back(&r);
        // Sorts by date, then by sequence number; records equal in both keep the order in which
        // they were read. The tuples refer to temporaries returned by seq, so they must be built
        // and compared within one expression.
        std::stable_sort(mine.begin(), mine.end(), [&](const NumberedRecord* a, const NumberedRecord* b) {
            return std::forward_as_tuple(a->date, seq(*a)) < std::forward_as_tuple(b->date, seq(*b));
        });
        // The last value is the smallest number of entry lines per day, 7 for users and 8 for
        // helpers. _write_person_calendar also chooses its layout by this number, so changing it
        // here affects more than the row count.
        CalendarPage page{name, ym + name + (user ? "　様" : ""), {}, user ? 7 : 8};
        for (const NumberedRecord* r : mine)
            if (const auto day = day_of(r->date))
                page.entries[*day].push_back(detail::_entry_text(*r, labels.at(other(*r))));
        pages.push_back(std::move(page));
    }
    return pages;
}

// ---- The calendar workbook -------------------------------------------------------------------------

namespace detail {

// Gives a title the workbook format accepts and that is not yet in the set. The caller must pass
// the same set for all sheets of a workbook, since the chosen title is recorded there.
std::string _safe_sheet_title(std::string_view name, std::set<std::string>& used) {
    std::vector<char32_t> cps = text::code_points(name);
    // The ASCII test has to come before the narrowing to char: U+012F would otherwise shrink to
    // 0x2F and be taken for a slash. Forbidden characters are replaced one for one, so "a/b"
    // becomes "a_b".
    for (char32_t& cp : cps)
        if (cp < 0x80 && std::string_view("[]:*?/\\").find(static_cast<char>(cp)) != std::string_view::npos) cp = U'_';
    std::string base = cut_units(text::encode(cps), xlsx::MAX_TITLE_UNITS);
    if (base.empty()) base = "シート";
    // The workbook format refuses an apostrophe at either end of a title.
    if (base.front() == '\'') base.front() = '_';
    if (base.back() == '\'') base.back() = '_';

    std::string title = base;
    // The plain title is tried first, then "(2)", "(3)" and so on.
    for (int n = 2; title_taken(title, used); ++n) {
        const std::string suffix = "(" + std::to_string(n) + ")";
        // The base is shortened afresh on each try to leave room for the suffix: with a limit of
        // 31, "(2)" leaves 28 units and "(10)" leaves 27. The suffix is ASCII, so its byte size
        // equals its UTF-16 length.
        title = cut_units(base, xlsx::MAX_TITLE_UNITS - suffix.size()) + suffix;
    }
    used.insert(xlsx::title_key(title));
    return title;
}

// Sets just the outward sides of the edge cells and leaves their other sides alone, so overlapping
// boxes add up instead of erasing one another.
void _box(Sheet& sheet, const xlsx::Range& range) {
    for (int c = range.first_col; c <= range.last_col; ++c) {
        sheet.cell(range.first_row, c).style.border.top = THIN;
        sheet.cell(range.last_row, c).style.border.bottom = THIN;
    }
    for (int r = range.first_row; r <= range.last_row; ++r) {
        sheet.cell(r, range.first_col).style.border.left = THIN;
        sheet.cell(r, range.last_col).style.border.right = THIN;
    }
}

// Keeps an entry short enough for a calendar cell: label "AB", 09:30 to 10:30 and type "身体" give
// "AB 09:30-10:30 身".
std::string _entry_text(const NumberedRecord& row, std::string_view other_label) {
    std::string out(other_label);
    out += ' ';
    out += row.start;
    out += '-';
    out += row.end;
    out += ' ';
    out += first_char(row.service_type);
    return out;
}

void _write_person_calendar(Sheet& sheet, int year, int month, std::string_view title,
                            const std::map<int, std::vector<std::string>>& entries, int base_lines,
                            const std::set<std::string>& holidays, bool color_weekend) {
    const CalendarLayout& layout = base_lines == 8 ? HELPER_LAYOUT : USER_LAYOUT;
    std::size_t most = static_cast<std::size_t>(base_lines);
    // The busiest day sets the number of entry lines for all five weeks, so the blocks stay
    // equally high and no entry runs into the next week.
    for (const auto& [day, texts] : entries) most = std::max(most, texts.size());
    const int lines = static_cast<int>(most);
    // Two rows for title and weekdays, then five blocks of one day row plus the entry lines: 7
    // lines end at row 42, 9 lines at row 52.
    const int last_row = 2 + CAL_WEEKS * (lines + 1);
    const MonthGrid grid = month_grid(year, month);
    const std::string month_prefix = std::to_string(month) + "/";

    prepare_table(sheet, last_row, layout);
    sheet.cell("A1").value = std::string(title);
    write_weekday_row(sheet, layout);

    for (int w = 0; w < CAL_WEEKS; ++w) {
        // With 7 entry lines the day rows are 3, 11, 19, 27 and 35.
        const int day_row = 3 + w * (lines + 1);
        for (int c = 1; c <= CAL_COLS; ++c) {
            const DaySlot slot = day_slot(grid, w, c - 1);
            auto& cell = sheet.cell(day_row, c);
            cell.style.font.size = 14;
            cell.style.font.color.reset();
            if (slot.day == 0) {
                cell.value = std::monostate{};
                continue;
            }
            // A folded day is written as text with its month, such as 5/31, to set it apart from
            // the first week's own days; other days are stored as numbers.
            if (slot.folded)
                cell.value = month_prefix + std::to_string(slot.day);
            else
                cell.value = static_cast<double>(slot.day);
            // The ISO form is needed because the holiday set is searched by date text. An ordinary
            // day returns no colour and leaves the default.
            cell.style.font.color = day_color(iso_date(date_of(year, month, slot.day)), c, holidays, color_weekend);
            if (const auto it = entries.find(slot.day); it != entries.end())
                for (std::size_t k = 0; k < it->second.size(); ++k)
                    sheet.cell(day_row + 1 + static_cast<int>(k), c).value = it->second[k];
        }
        // The row boxes draw lines above and below the day numbers, while the column boxes after
        // the loop add the vertical lines and the outer frame. Entry lines within a week have no
        // rule between them.
        _box(sheet, {day_row, 1, day_row, CAL_COLS});
    }
    for (int c = 1; c <= CAL_COLS; ++c) {
        _box(sheet, {2, c, last_row, c});
        sheet.set_column_width(c, layout.width);
    }
    sheet.set_row_height(1, layout.title_height);
    sheet.cell("A1").style.font.size = layout.title_font;
    set_page(sheet, layout);
}

xlsx::Workbook _calendar_workbook(DB& db, int year, int month, const std::vector<std::string>& names,
                                  CalendarKind kind) {
    const auto holidays = db.holiday_dates();
    xlsx::Workbook wb;
    // Lives outside the loop so that people with the same name, or names that become equal once
    // cleaned, get different sheet titles.
    std::set<std::string> used;
    for (const auto& page : calendar_pages(db, year, month, names, kind)) {
        Sheet& sheet = wb.add_sheet(_safe_sheet_title(page.name, used));
        // Weekend colours are switched on for user calendars only; helper calendars still show
        // holidays in red.
        _write_person_calendar(sheet, year, month, page.title, page.entries, page.base_lines, holidays,
                               kind == CalendarKind::user);
    }
    return wb;
}

// ---- The dispatch ledger ----------------------------------------------------------------------------

xlsx::Workbook _haken_daicho_workbook(DB& db, int year, int month) {
    const auto days = _daicho_days(db, year, month);
    const double row_height = db.daicho_row_height();
    xlsx::Workbook wb;
    Sheet& sheet = wb.add_sheet("派遣台帳" + std::to_string(year) + "年" + std::to_string(month) + "月");
    for (int c = 1; c <= DAI_COLS; ++c) sheet.set_column_width(c, DAI_WIDTHS[c - 1]);

    // The row number always points at the row last written, or at the next title when a day
    // begins. Day 1 with three records has its title in row 1, header in 2 and records in 3 to 5;
    // the break is set at row 7 and day 2 starts at row 8.
    int row = 1;
    for (int d = 1; d <= static_cast<int>(days.size()); ++d) {
        write_daicho_title(sheet, row, year, month, d);
        const int header = ++row;
        write_daicho_header(sheet, header);
        for (const Record& rec : days[static_cast<std::size_t>(d - 1)])
            write_daicho_record(sheet, ++row, rec, row_height);
        // Drawn after the records because the last row is known only then; the title row stays
        // outside the grid.
        grid_daicho_table(sheet, header, row);
        row += 2;  // two empty rows
        // The last day gets no break, as nothing follows it.
        if (d < static_cast<int>(days.size())) sheet.add_row_break(row);
        ++row;
    }
    // One page wide with 0 for the height leaves the number of pages open, so the row breaks can
    // start each day on a new page.
    sheet.page_setup() = {xlsx::Orientation::portrait, xlsx::Margins{0.5, 0.5, 0.5, 0.5, std::nullopt, std::nullopt},
                          xlsx::FitToPages{1, 0}, xlsx::Paper::a4};
    return wb;
}

}  // namespace detail

int build_calendars(DB& db, int year, int month, const std::vector<std::string>& names, CalendarKind kind,
                    const fs::path& path) {
    detail::_calendar_workbook(db, year, month, names, kind).save(path);
    // Counts sheets, one for each name given, including people with no records that month.
    return static_cast<int>(names.size());
}

int build_haken_daicho(DB& db, int year, int month, const fs::path& path) {
    detail::_haken_daicho_workbook(db, year, month).save(path);
    // The result is the number of day blocks written, which is the length of the month and does
    // not depend on how many records there are.
    return last_day_of(year, month);
}

}  // namespace talvo
