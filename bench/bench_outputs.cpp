// The month's printed outputs at office scale: the calendars of 300 and of 1,000 service
// users in one workbook, and the dispatch ledger of a month of about 13,000 records. Each
// iteration also writes the same cells, styles, merges, heights and page setup straight
// through libxlsxwriter from the same data (the lower bound, without our sheet model), and
// the counters give both times, their ratio and the file sizes.
#include <benchmark/benchmark.h>
#include <xlsxwriter.h>

#include <array>
#include <chrono>
#include <cmath>

#include "office_fixture.h"
#include "talvo/outputs/excel_out.h"
#include "talvo/rules/times.h"
#include "talvo/store/connection.h"
#include "talvo/store/db.h"

namespace {

using talvo::DB;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int YEAR = 2026;
constexpr int MONTH = 1;

// 1,083 service users with 12 visits each in January: 12,996 records.
const fs::path& office_file() {
    return talvo::bench::office_db("outputs.db",
                                   {.users = 1083, .helpers = 300, .plans_per_user = 15, .record_months = 1});
}

// libxlsxwriter assembles and writes the file only on closing, so this is where a full disk or a
// bad path shows up. Throwing keeps a failed write from counting as a fast one. The call also
// frees the workbook with its sheets and formats.
void close_workbook(lxw_workbook* wb) {
    if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("workbook not written");
}

// The returned format belongs to the workbook and must not be used after close_workbook.
lxw_format* new_format(lxw_workbook* wb, double size, bool centred) {
    lxw_format* f = workbook_add_format(wb);
    format_set_font_size(f, size);
    if (centred) {
        format_set_align(f, LXW_ALIGN_CENTER);
        format_set_shrink(f);
    }
    return f;
}

void thin_sides(lxw_format* f) {
    format_set_left(f, LXW_BORDER_THIN);
    format_set_right(f, LXW_BORDER_THIN);
}

// ---- Calendars, written directly -------------------------------------------------------------------

struct CalendarFormats {
    lxw_format* title;
    lxw_format* weekday;
    std::array<lxw_format*, 3> day;  // no colour, red, blue
    lxw_format* entry;
    lxw_format* entry_last;

    explicit CalendarFormats(lxw_workbook* wb) {
        title = new_format(wb, 14, false);
        weekday = new_format(wb, 14, true);
        format_set_pattern(weekday, LXW_PATTERN_SOLID);
        format_set_fg_color(weekday, 0xC0C0C0);
        thin_sides(weekday);
        format_set_top(weekday, LXW_BORDER_THIN);
        // The position here is the colour index that bare_calendar_sheet works out for a day; a
        // zero leaves the font colour unset.
        const lxw_color_t colors[] = {0, 0xFF0000, 0x0000FF};
        for (int i = 0; i < 3; ++i) {
            day[i] = new_format(wb, 14, true);
            thin_sides(day[i]);
            format_set_top(day[i], LXW_BORDER_THIN);
            format_set_bottom(day[i], LXW_BORDER_THIN);
            if (colors[i]) format_set_font_color(day[i], colors[i]);
        }
        entry = new_format(wb, 10, true);
        thin_sides(entry);
        // Used in the sheet's bottom row. Higher up, the top border of the next week's date row
        // closes the block, so entry needs no bottom border.
        entry_last = new_format(wb, 10, true);
        thin_sides(entry_last);
        format_set_bottom(entry_last, LXW_BORDER_THIN);
    }
};

// Row 0 is the title and row 1 the weekday names; below them come five week blocks, each with one
// date row and then the same number of entry rows.
void bare_calendar_sheet(lxw_worksheet* ws, const CalendarFormats& f, const talvo::CalendarPage& page,
                         const talvo::MonthGrid& grid, const std::set<std::string>& holidays) {
    // The busiest day sets the number of entry rows for all weeks, with a minimum of 7: nine
    // visits on one day give nine rows everywhere.
    std::size_t most = 7;
    for (const auto& [day, texts] : page.entries) most = std::max(most, texts.size());
    const auto lines = static_cast<lxw_row_t>(most);
    // With 7 entry rows this is 1 + 5 * 8 = 41, the last entry row of the fifth week.
    const lxw_row_t last = 1 + 5 * (lines + 1);          // 0-based
    worksheet_set_column(ws, 0, 6, 128.0 / 7, nullptr);  // stored as 19
    worksheet_set_row(ws, 0, 30, nullptr);
    // The library's default height is 15, and setting exactly that does not count as a custom
    // height. The next double above it does, so the height is written out for each row.
    for (lxw_row_t r = 1; r <= last; ++r) worksheet_set_row(ws, r, std::nextafter(15.0, 16.0), nullptr);
    worksheet_write_string(ws, 0, 0, page.title.c_str(), f.title);
    for (lxw_col_t c = 0; c < 7; ++c) worksheet_write_string(ws, 1, c, talvo::WEEKDAY_NAMES[c].c_str(), f.weekday);
    char date[16], folded[16];
    for (int w = 0; w < 5; ++w) {
        // With 7 entry rows the weeks start at rows 2, 10, 18, 26 and 34.
        const lxw_row_t day_row = 2 + static_cast<lxw_row_t>(w) * (lines + 1);
        for (lxw_col_t c = 0; c < 7; ++c) {
            int day = grid[static_cast<std::size_t>(w)][c];
            // The sheet has room for five weeks, so a day in the grid's sixth row moves into the
            // empty cell of the first week in the same column. With grid[0][0] = 0 and grid[5][0]
            // = 30, that cell shows 1/30 instead of a blank.
            const bool fold = w == 0 && day == 0 && grid[5][c] != 0;
            if (fold) day = grid[5][c];
            if (day == 0) {
                worksheet_write_blank(ws, day_row, c, f.day[0]);
            } else {
                std::snprintf(date, sizeof date, "%04d-%02d-%02d", YEAR, MONTH, day);
                // The holiday test comes first, so a holiday in the last column is red, not blue.
                // The date is padded with zeros because it is looked up as text: 2026-01-01, not
                // 2026-1-1.
                const int color = holidays.count(date) || c == 0 ? 1 : c == 6 ? 2 : 0;
                if (fold) {
                    std::snprintf(folded, sizeof folded, "%d/%d", MONTH, day);
                    worksheet_write_string(ws, day_row, c, folded, f.day[static_cast<std::size_t>(color)]);
                } else {
                    worksheet_write_number(ws, day_row, c, day, f.day[static_cast<std::size_t>(color)]);
                }
            }
            // A folded day has its own number in day by now, so its entries are listed under the
            // first week. Day 0 takes end() and gets blank rows.
            const auto it = day ? page.entries.find(day) : page.entries.end();
            // Rows without an entry are written too, as blanks, because the side borders belong to
            // the cell formats.
            for (lxw_row_t k = 0; k < lines; ++k) {
                const lxw_row_t r = day_row + 1 + k;
                lxw_format* fmt = r == last ? f.entry_last : f.entry;
                if (it != page.entries.end() && k < it->second.size())
                    worksheet_write_string(ws, r, c, it->second[k].c_str(), fmt);
                else
                    worksheet_write_blank(ws, r, c, fmt);
            }
        }
    }
    worksheet_set_landscape(ws);
    // The library takes inches, so centimetres are divided by 2.54; the order is left, right, top,
    // bottom.
    worksheet_set_margins(ws, 1.5 / 2.54, 0, 0.5 / 2.54, 0);
    lxw_header_footer_options hf{};
    hf.margin = 1.8 / 2.54;
    // The header and footer have no text; the two calls are there for the margin they pass.
    worksheet_set_header_opt(ws, "", &hf);
    worksheet_set_footer_opt(ws, "", &hf);
    worksheet_fit_to_pages(ws, 1, 1);
}

// The holiday and page queries are the same two that BM_Calendars times separately as the shared
// reads. Keep them in step, or write_ratio subtracts the wrong time.
void bare_calendars(DB& db, const std::vector<std::string>& names, const fs::path& file) {
    const auto holidays = db.holiday_dates();
    const auto pages = talvo::calendar_pages(db, YEAR, MONTH, names, talvo::CalendarKind::user);
    const auto grid = talvo::month_grid(YEAR, MONTH);
    lxw_workbook* wb = workbook_new(file.c_str());
    // One set of formats serves all sheets of the workbook.
    const CalendarFormats formats(wb);
    for (const auto& page : pages)
        bare_calendar_sheet(workbook_add_worksheet(wb, page.name.c_str()), formats, page, grid, holidays);
    close_workbook(wb);
}

// ---- Ledger, written directly ------------------------------------------------------------------------

// Formats by content kind and the four edges (thin or dotted), made when first needed.
class LedgerFormats {
public:
    // The last enumerator is the number of kinds and sizes the cache: 4 * 16 = 64 slots.
    enum Kind { plain, bold, text, note, kinds };
    explicit LedgerFormats(lxw_workbook* wb) : wb_(wb), title(new_format(wb, 12, false)) {}

    lxw_format* get(Kind kind, bool left, bool right, bool top, bool bottom) {
        // The kind picks a group of 16 and the edges a slot within it: bold with left and top is
        // 16 + 8 + 2 = 26. The variable is a reference to the slot, so assigning the new format
        // below also stores it for the next call.
        lxw_format*& f = cache_[static_cast<std::size_t>(kind) * 16 + (left ? 8 : 0) + (right ? 4 : 0) + (top ? 2 : 0) +
                                (bottom ? 1 : 0)];
        if (!f) {
            f = workbook_add_format(wb_);
            if (kind == bold) format_set_bold(f);
            if (kind == text) format_set_num_format_index(f, 49);
            if (kind == note) {
                format_set_font_size(f, 9);
                format_set_text_wrap(f);
                format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
            }
            format_set_left(f, left ? LXW_BORDER_THIN : LXW_BORDER_DOTTED);
            format_set_right(f, right ? LXW_BORDER_THIN : LXW_BORDER_DOTTED);
            format_set_top(f, top ? LXW_BORDER_THIN : LXW_BORDER_DOTTED);
            format_set_bottom(f, bottom ? LXW_BORDER_THIN : LXW_BORDER_DOTTED);
        }
        return f;
    }

private:
    lxw_workbook* wb_;
    // The braces set all slots to null, which get() takes to mean that the format has not been
    // made yet.
    std::array<lxw_format*, kinds * 16> cache_{};

public:
    lxw_format* title;
};

// Merges without text or format; bare_ledger writes the contents and, for the header and record
// rows, gives each covered cell its own border.
void merge_row(lxw_worksheet* ws, lxw_row_t r, std::initializer_list<std::pair<lxw_col_t, lxw_col_t>> spans) {
    for (const auto& [a, b] : spans) worksheet_merge_range(ws, r, a, r, b, "", nullptr);
}

// Writes one block per day, downwards on a single sheet: a title row, a header row, the day's
// records and two empty rows. r is the 0-based current row throughout.
void bare_ledger(DB& db, const fs::path& file) {
    const auto days = talvo::detail::_daicho_days(db, YEAR, MONTH);
    const double height = db.daicho_row_height();
    lxw_workbook* wb = workbook_new(file.c_str());
    LedgerFormats f(wb);
    lxw_worksheet* ws = workbook_add_worksheet(wb, "派遣台帳2026年1月");
    const double widths[] = {7, 7, 8, 8, 8, 10, 10, 10, 7, 7};
    // The library adds 5 pixels of padding at 7 pixels per character, so they are taken off first:
    // 7 becomes 44 / 7, which is stored as 7 again.
    for (lxw_col_t c = 0; c < 10; ++c) worksheet_set_column(ws, c, c, (widths[c] * 7 - 5) / 7, nullptr);
    // A null marks a column covered by the merge to its left; it is written as a blank so that its
    // borders are still drawn.
    const char* heads[] = {"利用者", nullptr, "開始", "終了", "種別", "備考", nullptr, nullptr, "ヘルパー", nullptr};
    std::vector<lxw_row_t> breaks;
    lxw_row_t r = 0;
    char buf[64];
    for (std::size_t d = 0; d < days.size(); ++d) {
        const int day = static_cast<int>(d + 1);
        merge_row(ws, r, {{0, 1}, {3, 5}});
        std::snprintf(buf, sizeof buf, "派遣台帳NO.%d", day);
        worksheet_write_string(ws, r, 0, buf, f.title);
        std::snprintf(buf, sizeof buf, "%d/%d/%d（%s）", YEAR, MONTH, day,
                      talvo::detail::_weekday_name(YEAR, MONTH, day).c_str());
        worksheet_write_string(ws, r, 3, buf, f.title);
        const lxw_row_t header = ++r;
        // For a day without records this equals header, and the header row then gets the thin
        // bottom edge that closes the table.
        const lxw_row_t last = header + static_cast<lxw_row_t>(days[d].size());
        merge_row(ws, header, {{0, 1}, {5, 7}, {8, 9}});
        for (lxw_col_t c = 0; c < 10; ++c) {
            lxw_format* fmt =
                f.get(heads[c] ? LedgerFormats::bold : LedgerFormats::plain, c == 0, c == 9, true, header == last);
            if (heads[c])
                worksheet_write_string(ws, header, c, heads[c], fmt);
            else
                worksheet_write_blank(ws, header, c, fmt);
        }
        for (const auto& rec : days[d]) {
            ++r;
            // A height of zero or less leaves the rows at the default height.
            if (height > 0) worksheet_set_row(ws, r, height, nullptr);
            merge_row(ws, r, {{0, 1}, {5, 7}, {8, 9}});
            const bool has_note = !rec.note.empty();
            // Pointers into rec, so no text is copied. An empty note becomes null and is written
            // as a blank in the plain format.
            const std::string* values[] = {
                &rec.user_name, nullptr, &rec.start,       &rec.end, &rec.service_type, has_note ? &rec.note : nullptr,
                nullptr,        nullptr, &rec.helper_name, nullptr};
            for (lxw_col_t c = 0; c < 10; ++c) {
                const auto kind = c == 2 || c == 3     ? LedgerFormats::text
                                  : c == 5 && has_note ? LedgerFormats::note
                                                       : LedgerFormats::plain;
                // The top edge is dotted on record rows, and the bottom one too except on the
                // day's last row, so thin lines frame the table and dotted ones divide it.
                lxw_format* fmt = f.get(kind, c == 0, c == 9, false, r == last);
                if (values[c])
                    worksheet_write_string(ws, r, c, values[c]->c_str(), fmt);
                else
                    worksheet_write_blank(ws, r, c, fmt);
            }
        }
        // Two empty rows; the break carries the 1-based number of the second.
        const lxw_row_t second_empty = r + 2;
        // Moves from the last written row to the next title. With two records on day 1, the title
        // is row 0, the records rows 2 and 3, the empty rows 4 and 5; the next title is row 6 and
        // the break is 6.
        r += 3;
        if (d + 1 < days.size()) breaks.push_back(second_empty + 1);
    }
    // The library reads the breaks up to a zero, so this must stay the last element.
    breaks.push_back(0);
    worksheet_set_h_pagebreaks(ws, breaks.data());
    worksheet_set_portrait(ws);
    worksheet_set_margins(ws, 0.5, 0.5, 0.5, 0.5);
    // One page wide, with zero leaving the number of pages downwards open.
    worksheet_fit_to_pages(ws, 1, 0);
    close_workbook(wb);
}

// ---- Benchmarks --------------------------------------------------------------------------------------------

// Runs both writers in every iteration, in alternating order so that neither always finds
// the caches warm; `read` alone times the database reads both of them share.
template <typename Ours, typename Bare, typename Read>
void compare(benchmark::State& state, const fs::path& ours_file, const fs::path& bare_file, Ours ours, Bare bare,
             Read read) {
    auto timed = [](auto&& f) {
        const auto t0 = Clock::now();
        f();
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    double ours_s = 0, bare_s = 0, read_s = 0;
    bool ours_first = true;
    for (auto _ : state) {
        double o = 0;
        if (ours_first) {
            o = timed(ours);
            bare_s += timed(bare);
        } else {
            bare_s += timed(bare);
            o = timed(ours);
        }
        ours_first = !ours_first;
        ours_s += o;
        // Only our writer's time is reported as the iteration time, so the minimum running time
        // counts it alone; the direct writer appears just in the counters.
        state.SetIterationTime(o);
        state.PauseTiming();
        read_s += timed(read);
        state.ResumeTiming();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours_s / n * 1e3;
    state.counters["bare_ms"] = bare_s / n * 1e3;
    state.counters["read_ms"] = read_s / n * 1e3;
    // For example, 120 ms for ours, 80 ms for the direct writer and 30 ms of reads give a ratio of
    // 1.5 here and 90 / 50 = 1.8 below.
    state.counters["ratio"] = ours_s / bare_s;
    // The same without the shared database reads: the model and its writing against direct writing.
    state.counters["write_ratio"] = (ours_s - read_s) / (bare_s - read_s);
    // Each iteration writes to the same two paths, so these are the sizes from the last one.
    state.counters["ours_KiB"] = static_cast<double>(fs::file_size(ours_file)) / 1024;
    state.counters["bare_KiB"] = static_cast<double>(fs::file_size(bare_file)) / 1024;
}

// The calendars of the first N service users of the month, each on a sheet of its own.
void BM_Calendars(benchmark::State& state) {
    DB db(office_file());
    auto users = talvo::people_in_month(db, YEAR, MONTH).first;
    // This cuts the list to N and relies on the month having at least that many service users; a
    // shorter list would be padded with empty names.
    users.resize(static_cast<std::size_t>(state.range(0)));
    const fs::path ours = talvo::bench::bench_dir() / "calendars.xlsx";
    const fs::path bare = talvo::bench::bench_dir() / "calendars_bare.xlsx";
    compare(
        state, ours, bare, [&] { talvo::build_calendars(db, YEAR, MONTH, users, talvo::CalendarKind::user, ours); },
        [&] { bare_calendars(db, users, bare); },
        [&] {
            benchmark::DoNotOptimize(db.holiday_dates());
            benchmark::DoNotOptimize(talvo::calendar_pages(db, YEAR, MONTH, users, talvo::CalendarKind::user));
        });
    state.counters["sheets"] = static_cast<double>(users.size());
}
BENCHMARK(BM_Calendars)->Arg(300)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_DaichoMonth(benchmark::State& state) {
    DB db(office_file());
    const fs::path ours = talvo::bench::bench_dir() / "daicho.xlsx";
    const fs::path bare = talvo::bench::bench_dir() / "daicho_bare.xlsx";
    compare(
        state, ours, bare, [&] { talvo::build_haken_daicho(db, YEAR, MONTH, ours); }, [&] { bare_ledger(db, bare); },
        [&] {
            benchmark::DoNotOptimize(talvo::detail::_daicho_days(db, YEAR, MONTH));
            benchmark::DoNotOptimize(db.daicho_row_height());
        });
    // Counts the whole table, which stands for the month because office_file asks for a single
    // month of records.
    state.counters["records"] = static_cast<double>(conn_of(db).scalar("SELECT COUNT(*) FROM records").integer());
}
BENCHMARK(BM_DaichoMonth)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
