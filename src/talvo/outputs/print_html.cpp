/*
 * Builds a month's calendars and its dispatch ledger as complete HTML documents and shows such a
 * document in the browser. calendar_html and daicho_html read the database and turn each person or
 * each day into one page block; _doc then wraps the blocks in a document whose style sheet carries
 * the paper orientation and row heights. Text from the database is escaped where it enters a
 * block, so _doc takes its body as ready HTML. open_in_browser writes the finished text into the
 * folder that _print_folder has checked, then hands the file to the default program.
 */
#include "talvo/outputs/print_html.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "talvo/platform/platform.h"
#include "talvo/rules/month.h"
#include "talvo/rules/times.h"
#include "talvo/store/db.h"
#include "talvo/support/errors.h"
#include "talvo/support/files.h"
#include "talvo/support/text.h"

namespace talvo {

namespace fs = std::filesystem;

// Entries never wrap and are clipped at the cell's edge, so one entry takes one line and
// cell_height can judge the space by counting entries. A placeholder renamed here must be renamed
// in _doc too, or it stays in the page as text.
const std::string_view STYLE = R"(@page { size: A4 {orientation}; margin: 10mm; }
* { box-sizing: border-box; }
body { font-family: "Yu Gothic UI", "Meiryo", sans-serif; margin: 0; color: #000; }
.bar { position: sticky; top: 0; background: #1F2937; color: #fff; padding: 10px 16px; display: flex; gap: 12px; align-items: center; font-size: 15px; }
.bar button { font-size: 15px; padding: 6px 18px; background: #F2DA34; border: 0; border-radius: 4px; cursor: pointer; }
.page { page-break-after: always; padding: 8px 4px; }
.page:last-child { page-break-after: auto; }
h1 { font-size: 18px; margin: 0 0 6px; font-weight: normal; }
table { border-collapse: collapse; width: 100%; table-layout: fixed; }
th, td { border: 1px solid #000; }
.cal th { background: #C0C0C0; font-size: 15px; padding: 2px; }
.cal td { vertical-align: top; padding: 1px 3px; height: {cell_height}; }
.cal .d { font-size: 15px; }
.cal .e { font-size: 12px; white-space: nowrap; overflow: hidden; text-overflow: clip; line-height: 1.35; }
.red { color: #C00000; }
.blue { color: #0040C0; }
.dai td, .dai th { border-style: dotted; padding: 4px 6px; font-size: 13px; }
.dai { border: 1px solid #000; }
.dai tr.row td { height: {row_height}; }
.dai td.nt { font-size: 11px; line-height: 1.3; }
@media print { .bar { display: none; } }
)";

namespace {

// With 8 lines on the fullest day the cells keep a fixed height; a ninth switches the whole
// document to growing rows.
constexpr int MOST_FIXED_LINES = 8;

// Going through char8_t makes the path read the bytes as UTF-8; a plain narrow string would be
// taken in the ANSI code page on Windows.
fs::path utf8_path(std::string_view s) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string utf8_text(const fs::path& p) {
    const std::u8string s = p.u8string();
    return {s.begin(), s.end()};
}

// A day of 0 marks a grid cell outside the month. The count matches the rows _calendar_page draws,
// since that skips weeks made up of zeros.
int weeks_with_days(const MonthGrid& grid) {
    return static_cast<int>(std::count_if(grid.begin(), grid.end(), [](const auto& week) {
        return std::any_of(week.begin(), week.end(), [](int d) { return d != 0; });
    }));
}

// Fixed cells while every day fits in the base lines; otherwise the rows grow with their content.
std::string cell_height(const std::vector<CalendarPage>& pages, int weeks) {
    // The maximum runs over all pages because they share one style sheet: one crowded day on one
    // page changes the height for everybody.
    std::size_t most = 0;
    for (const auto& page : pages) {
        most = std::max(most, static_cast<std::size_t>(page.base_lines));
        for (const auto& [day, texts] : page.entries) most = std::max(most, texts.size());
    }
    if (most > MOST_FIXED_LINES) return "auto";
    // About 160 mm is shared among the weeks, with 36 mm as the ceiling: 4 weeks give 36mm (40 is
    // capped), 5 give 32mm, 6 give 27mm (26.67 rounded). A month has at least one week with days,
    // so the divisor is not zero.
    return std::to_string(std::lround(std::min(36.0, 160.0 / weeks))) + "mm";
}

std::string ledger_row_height(double points) {
    // Written as a negation so that NaN ends up at auto together with zero and negative values.
    if (!(points > 0)) return "auto";
    char buf[32];
    // %g drops trailing zeros: 24.0 becomes 24pt and 22.5 becomes 22.5pt.
    std::snprintf(buf, sizeof buf, "%g", points);
    return std::string(buf) + "pt";
}

std::string ym_text(int year, int month) { return std::to_string(year) + "年" + std::to_string(month) + "月"; }

// The holiday test comes first, so a holiday on a Saturday is red, not blue. Column 0 is Sunday
// and 6 Saturday. Without color_weekend only holidays are coloured.
const char* day_class(const std::string& date, int col, const std::set<std::string>& holidays, bool color_weekend) {
    if (holidays.count(date) || (color_weekend && col == 0)) return "red";
    if (color_weekend && col == 6) return "blue";
    return "";
}

void append_calendar_cell(std::string& out, int year, int month, int col, int day,
                          const std::map<int, std::vector<std::string>>& entries, const std::set<std::string>& holidays,
                          bool color_weekend) {
    // The empty cell is still written, as it keeps the following days under their weekday.
    if (day == 0) {
        out += "<td></td>";
        return;
    }
    // Holidays are looked up by ISO date text, so the set must hold dates in the form iso_date
    // gives.
    const std::string date = iso_date(date_of(year, month, day));
    out += "<td><div class=\"d ";
    out += day_class(date, col, holidays, color_weekend);
    out += "\">" + std::to_string(day) + "</div>";
    if (const auto it = entries.find(day); it != entries.end())
        for (const auto& e : it->second) out += "<div class=\"e\">" + detail::_escape(e) + "</div>";
    out += "</td>";
}

// The note keeps its line breaks.
std::string note_html(std::string_view note) { return text::replace_all(detail::_escape(note), "\n", "<br/>"); }

// A day without records still gets its page, with the title and header row only.
std::string daicho_page(int year, int month, int day, const std::vector<Record>& records) {
    std::string out = "<div class=\"page\"><h1>派遣台帳NO." + std::to_string(day) + "　　" + std::to_string(year) +
                      "/" + std::to_string(month) + "/" + std::to_string(day) + "（" +
                      detail::_weekday_name(year, month, day) + "）</h1>\n<table class=\"dai\">";
    // The six widths follow the header's columns and add up to 100%.
    for (const char* w : {"20%", "9%", "9%", "9%", "33%", "20%"})
        out += std::string("<col style=\"width:") + w + "\"/>";
    out += "\n<tr><th>利用者</th><th>開始</th><th>終了</th><th>種別</th><th>備考</th><th>ヘルパー</th></tr>\n";
    using detail::_escape;
    for (const Record& r : records)
        out += "<tr class=\"row\"><td>" + _escape(r.user_name) + "</td><td>" + _escape(r.start) + "</td><td>" +
               _escape(r.end) + "</td><td>" + _escape(r.service_type) + "</td><td class=\"nt\">" + note_html(r.note) +
               "</td><td>" + _escape(r.helper_name) + "</td></tr>\n";
    out += "</table></div>\n";
    return out;
}

// A link, or something another user owns, is never written through.
[[noreturn]] void refuse(const fs::path& path) {
    throw FileAccessError("印刷用のページを書き込めません（リンクか、別のユーザーのものです）: " + utf8_text(path),
                          utf8_text(path));
}

}  // namespace

namespace detail {

std::string _escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // A single pass over the input keeps the ampersand of an inserted reference from being escaped
    // again. Working by bytes is fine for UTF-8, where the bytes of a multi-byte character never
    // equal an ASCII one.
    for (char ch : s) {
        switch (ch) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            default:
                out += ch;
        }
    }
    return out;
}

std::string _doc(std::string_view title, std::string_view body, std::string_view orientation,
                 std::string_view cell_height, std::string_view row_height) {
    // Placeholders are filled in before the body is added, so a note that happens to contain
    // {row_height} prints unchanged.
    std::string style = text::replace_all(STYLE, "{orientation}", orientation);
    style = text::replace_all(style, "{cell_height}", cell_height);
    style = text::replace_all(style, "{row_height}", row_height);
    std::string out;
    out.reserve(body.size() + style.size() + 1024);
    out += "<!doctype html>\n<html lang=\"ja\">\n<head>\n<meta charset=\"utf-8\"/>\n<title>";
    out += _escape(title);
    out += "</title>\n<style>\n" + style + "</style>\n</head>\n<body>\n";
    out +=
        "<div class=\"bar\"><button type=\"button\" onclick=\"window.print()\">印刷する</button>"
        "<span>印刷画面の「送信先」で「PDFに保存」を選ぶと、PDFにもできます。</span></div>\n";
    // The pages have a parent of their own, so that the last page is a last child and
    // the printout ends without a blank sheet; the script stays last in body.
    out += "<div class=\"pages\">\n";
    out += body;
    out +=
        "</div>\n<script>window.addEventListener(\"load\", function () { "
        "setTimeout(function () { window.print(); }, 300); });</script>\n</body>\n</html>\n";
    return out;
}

std::string _calendar_page(int year, int month, std::string_view title,
                           const std::map<int, std::vector<std::string>>& entries,
                           const std::set<std::string>& holidays, bool color_weekend) {
    std::string out = "<div class=\"page\"><h1>" + _escape(title) + "</h1>\n<table class=\"cal\">\n<tr>";
    for (const auto& name : WEEKDAY_NAMES) out += "<th>" + name + "</th>";
    out += "</tr>\n";
    for (const auto& week : month_grid(year, month)) {
        if (std::all_of(week.begin(), week.end(), [](int d) { return d == 0; })) continue;
        out += "<tr>";
        for (int c = 0; c < 7; ++c)
            append_calendar_cell(out, year, month, c, week[static_cast<std::size_t>(c)], entries, holidays,
                                 color_weekend);
        out += "</tr>\n";
    }
    out += "</table></div>\n";
    return out;
}

fs::path _print_folder() {
    const fs::path dir = platform::user_temp_folder(utf8_path(PRINT_FOLDER));
    const std::error_code made = platform::create_private_folder(dir);
    std::error_code ec;
    const auto st = fs::symlink_status(dir, ec);
    // Checked before the creation error, so that a link or a plain file under this name raises
    // FileAccessError, and the general error is left for a folder that could not be made.
    if (fs::is_symlink(st) || (fs::exists(st) && !fs::is_directory(st))) refuse(dir);
    if (made) throw Error("印刷用のフォルダを作れませんでした：" + utf8_text(dir));
    // Even our own folder may have been left open by an older version; one of another user's is refused.
    if (!platform::make_private(dir) || !platform::is_private_folder(dir)) refuse(dir);
    return dir;
}

}  // namespace detail

std::string calendar_html(DB& db, int year, int month, const std::vector<std::string>& names, CalendarKind kind) {
    // Weekend colours belong to the service users' calendars; the helpers' show holidays only.
    const bool user = kind == CalendarKind::user;
    const auto holidays = db.holiday_dates();
    const auto pages = calendar_pages(db, year, month, names, kind);
    std::string body;
    for (const auto& page : pages)
        body += detail::_calendar_page(year, month, page.title, page.entries, holidays, user);
    const std::string title =
        std::string(user ? "利用者カレンダー" : "ヘルパーカレンダー") + " " + ym_text(year, month);
    return detail::_doc(title, body, "landscape", cell_height(pages, weeks_with_days(month_grid(year, month))));
}

std::string daicho_html(DB& db, int year, int month) {
    const auto days = detail::_daicho_days(db, year, month);
    const std::string row_height = ledger_row_height(db.daicho_row_height());
    std::string body;
    // Index 0 holds day 1, hence d + 1.
    for (std::size_t d = 0; d < days.size(); ++d) body += daicho_page(year, month, static_cast<int>(d + 1), days[d]);
    return detail::_doc("派遣台帳 " + ym_text(year, month), body, "portrait", "auto", row_height);
}

fs::path open_in_browser(std::string_view text, std::string_view file_name, platform::OpenDone done) {
    const fs::path name = utf8_path(file_name);
    // A name with a folder in it differs from its own filename(), which keeps the page inside the
    // print folder. "." and ".." equal theirs and need a test of their own.
    if (name.empty() || name != name.filename() || name == "." || name == "..")
        throw std::invalid_argument("not a plain file name: " + std::string(file_name));
    const fs::path file = detail::_print_folder() / name;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(file, ec))) refuse(file);
    files::write_replacing(file, [&](const fs::path& temp) {
        // Binary mode keeps the line ends and UTF-8 bytes as built.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes the buffer, so a full disk may show only now; the stream is therefore
        // tested after it. The exception leaves the callback before it reports success.
        out.close();
        if (!out) throw Error("印刷用のページを書き込めませんでした: " + utf8_text(file));
    });
    if (!platform::open_with_default_app(file, std::move(done)))
        throw Error("ブラウザでページを開けませんでした: " + utf8_text(file));
    return file;
}

}  // namespace talvo
