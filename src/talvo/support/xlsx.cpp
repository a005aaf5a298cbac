/*
 * Turns an in-memory model of sheets into an .xlsx file through libxlsxwriter. Callers fill the
 * model first: Workbook::add_sheet checks the title, and Sheet's setters grow dense vectors,
 * indexed from 0, for positions counted from 1. Workbook::save then runs one Writer over the
 * sheets in order, sending columns and merges before the cells. Cell styles pass through a cache
 * in the Writer, so equal styles share one libxlsxwriter format across sheets. Library error codes
 * become exceptions in the Writer, which save replaces with a message for the user.
 */
#include "talvo/support/xlsx.h"

#include <xlsxwriter.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "talvo/support/errors.h"
#include "talvo/support/files.h"
#include "talvo/support/text.h"

namespace talvo::xlsx {

namespace fs = std::filesystem;

// ---- References ----------------------------------------------------------------------

namespace {

// Both the parser and the Sheet setters hold to these bounds, so a reference that parses is also
// one that Sheet::cell accepts.
constexpr int MAX_ROWS = 1048576;
constexpr int MAX_COLS = 16384;

// Reads letters then digits from `s` at `pos`; raises on anything else.
CellRef read_ref(std::string_view s, std::size_t& pos, std::string_view whole) {
    auto bad = [&] { throw std::invalid_argument("not a cell reference: " + std::string(whole)); };
    int col = 0;
    const std::size_t col_start = pos;
    while (pos < s.size() && s[pos] >= 'A' && s[pos] <= 'Z') {
        // Letters are digits from 1 to 26 with no zero: "AB" gives 1, then 1 * 26 + 2 = 28.
        // Testing the limit after each letter keeps a long run of letters from overflowing the
        // int.
        col = col * 26 + (s[pos] - 'A' + 1);
        if (col > MAX_COLS) bad();
        ++pos;
    }
    int row = 0;
    const std::size_t row_start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        row = row * 10 + (s[pos] - '0');
        // Tested per digit for the same reason: the value before the test is at most ten times
        // MAX_ROWS plus 9, which fits an int.
        if (row > MAX_ROWS) bad();
        ++pos;
    }
    // Refuses "12" (no letters), "AB" (no digits) and "A0" (row zero). Leading zeros pass, so
    // "A01" is row 1.
    if (pos == col_start || pos == row_start || col == 0 || row == 0) bad();
    return {row, col};
}

}  // namespace

CellRef parse_ref(std::string_view a1) {
    std::size_t pos = 0;
    const CellRef r = read_ref(a1, pos, a1);
    // read_ref stops at the first character it can't use, so leftovers such as the ":C4" in
    // "B3:C4" have to be refused here.
    if (pos != a1.size()) throw std::invalid_argument("not a cell reference: " + std::string(a1));
    return r;
}

Range parse_range(std::string_view a1) {
    std::size_t pos = 0;
    const CellRef first = read_ref(a1, pos, a1);
    // Without a colon the range is one cell: "B3" gives {3, 2, 3, 2}.
    CellRef last = first;
    if (pos < a1.size() && a1[pos] == ':') {
        ++pos;
        last = read_ref(a1, pos, a1);
    }
    // Corners must run from top left to bottom right. "C1:A5" raises instead of being swapped, so
    // callers can rely on first <= last in both directions.
    if (pos != a1.size() || last.row < first.row || last.col < first.col)
        throw std::invalid_argument("not a cell range: " + std::string(a1));
    return {first.row, first.col, last.row, last.col};
}

std::string column_letters(int col) {
    std::string out;
    // Subtracting 1 first makes up for the missing zero digit. For 28, 27 % 26 = 1 gives 'B' and
    // 27 / 26 = 1 gives 'A', reversed below to "AB"; 26 gives just "Z". Zero or a negative number
    // gives an empty string.
    for (; col > 0; col = (col - 1) / 26) out.push_back(static_cast<char>('A' + (col - 1) % 26));
    return {out.rbegin(), out.rend()};
}

std::string ref_text(int row, int col) { return column_letters(col) + std::to_string(row); }

// ---- Sheet titles --------------------------------------------------------------------------

std::string title_key(std::string_view title) {
    // Works on code points because the full-width letters take several bytes each. Other letters
    // keep their case, so "é" and "É" give different keys.
    std::vector<char32_t> cps = text::code_points(title);
    for (char32_t& cp : cps) {
        if (cp >= U'a' && cp <= U'z')
            cp -= 0x20;
        else if (cp >= 0xFF41 && cp <= 0xFF5A)
            cp -= 0x20;  // full-width a–z
    }
    return text::encode(cps);
}

bool valid_title(std::string_view title) {
    // The empty test has to come first, since front() and back() below need at least one
    // character.
    if (title.empty() || text::utf16_length(title) > MAX_TITLE_UNITS) return false;
    if (title.find_first_of("[]:*?/\\") != std::string_view::npos) return false;
    if (title.front() == '\'' || title.back() == '\'') return false;
    // The key makes "history" and "History" equally reserved. A full-width spelling keeps
    // full-width capitals in its key and so is allowed.
    return title_key(title) != "HISTORY";
}

// ---- The sheet model ----------------------------------------------------------------------

Sheet::Row& Sheet::row(int r) {
    // Makes every row up to `r` exist, so writing to row 1000 of an empty sheet creates 1000 rows.
    // Growth can move the Row objects, so a Row reference must not be kept across calls.
    if (r < 1 || r > MAX_ROWS) throw std::out_of_range("row " + std::to_string(r));
    if (static_cast<std::size_t>(r) > rows_.size()) rows_.resize(static_cast<std::size_t>(r));
    return rows_[static_cast<std::size_t>(r - 1)];
}

Cell& Sheet::cell(int r, int c) {
    // The column is tested before row(r) runs, so a bad column throws without having grown the
    // sheet.
    if (c < 1 || c > MAX_COLS) throw std::out_of_range("column " + std::to_string(c));
    auto& cells = row(r).cells;
    // Widening a row may move its cells: a Cell reference from an earlier call can dangle once a
    // later call reaches further right in the same row.
    if (static_cast<std::size_t>(c) > cells.size()) cells.resize(static_cast<std::size_t>(c));
    return cells[static_cast<std::size_t>(c - 1)];
}

// Reads without growing anything. Cells filled in to the left of a written one count as present:
// after cell(5, 3) on an empty sheet, find(5, 1) returns an empty cell, while find(2, 1) returns
// null.
const Cell* Sheet::find(int r, int c) const {
    if (r < 1 || c < 1 || static_cast<std::size_t>(r) > rows_.size()) return nullptr;
    const auto& cells = rows_[static_cast<std::size_t>(r - 1)].cells;
    if (static_cast<std::size_t>(c) > cells.size()) return nullptr;
    return &cells[static_cast<std::size_t>(c - 1)];
}

void Sheet::set_column_width(int col, double width) {
    if (col < 1 || col > MAX_COLS) throw std::out_of_range("column " + std::to_string(col));
    // Columns skipped over are filled with "no width", which write_columns leaves at the library's
    // default.
    if (static_cast<std::size_t>(col) > widths_.size()) widths_.resize(static_cast<std::size_t>(col));
    widths_[static_cast<std::size_t>(col - 1)] = width;
}

std::optional<double> Sheet::column_width(int col) const {
    if (col < 1 || static_cast<std::size_t>(col) > widths_.size()) return std::nullopt;
    return widths_[static_cast<std::size_t>(col - 1)];
}

// Goes through row(), so a height alone makes the row exist and raises row_count().
void Sheet::set_row_height(int r, double points) { row(r).height = points; }

std::optional<double> Sheet::row_height(int r) const {
    if (r < 1 || static_cast<std::size_t>(r) > rows_.size()) return std::nullopt;
    return rows_[static_cast<std::size_t>(r - 1)].height;
}

Sheet& Workbook::add_sheet(std::string title) {
    if (!valid_title(title)) throw std::invalid_argument("sheet title not allowed: " + title);
    // Compared by key, not by spelling, so "Data" and "DATA" can't both be added.
    const std::string key = title_key(title);
    for (const Sheet& s : sheets_)
        if (title_key(s.title()) == key) throw std::invalid_argument("sheet title already used: " + title);
    // The deque keeps references to earlier sheets valid when more are added at the end.
    return sheets_.emplace_back(std::move(title));
}

// ---- Widths and heights as the writer keeps them ----------------------------------------

namespace detail {

// A spreadsheet program keeps widths in 1/256 of a character and draws
// trunc((256·w + trunc(128/7)) / 256 · 7) pixels for Calibri 11.
int column_pixels(double stored_width) {
    if (stored_width <= 0) return 0;
    // The tiny addition keeps a product that lands just under a whole number of 1/256 units from
    // losing a unit to floor.
    const double units = std::floor(stored_width * 256.0 + 1e-9);
    // 18 is trunc(128/7). A width of 19 gives (4864 + 18) * 7 / 256 = 133.49, so 133 pixels.
    return static_cast<int>(std::floor((units + 18.0) * 7.0 / 256.0));
}

// libxlsxwriter stores (round(7·w) + 5) / 7 for w ≥ 1 and round(12·w) / 7 below 1.
// Asking for the pixel count minus its padding stores pixels / 7, which draws exactly
// those pixels (19 → 19, 20.6 → 20.5703125 = 144 px like 20.6).
double writer_width(double width) {
    const int px = column_pixels(width);
    if (px == 0) return 0.0;
    // 12 pixels is where the library's two formulas meet: (12 - 5) / 7 is exactly 1. For 144
    // pixels this asks for 139 / 7, which is stored as (139 + 5) / 7. Below 12, px / 12 stays
    // under 1 and is stored as px / 7.
    if (px >= 12) return (px - 5) / 7.0;
    return px / 12.0;
}

double writer_height(double points) {
    // nextafter gives the closest double above 15, too small a change to see but enough to fail
    // the library's equality test. 2 * points just sets the direction.
    return points == LXW_DEF_ROW_HEIGHT ? std::nextafter(points, 2 * points) : points;
}

std::string cell_text(std::string_view s) {
    if (text::utf16_length(s) <= MAX_CELL_UNITS) return std::string(s);
    constexpr std::string_view ellipsis = "…";
    std::string out;
    std::size_t units = 0;
    for (const char32_t cp : text::code_points(s)) {
        // Code points above 0xFFFF take a surrogate pair in UTF-16. Counting the pair as a whole
        // means the cut never splits one; the result may then end one unit short of the limit.
        const std::size_t n = cp > 0xFFFF ? 2 : 1;
        if (units + n > MAX_CELL_UNITS - 1) break;  // one unit is kept for the ellipsis
        units += n;
        out += text::encode(cp);
    }
    return out.append(ellipsis);
}

}  // namespace detail

// ---- Writing ---------------------------------------------------------------------------------

namespace {

struct StyleHash {
    // Equal styles must hash equally for the format cache to find them; unequal styles that
    // collide are still told apart by operator==. A new Style field may therefore be left out here
    // at the cost of more collisions, but not out of the comparison.
    std::size_t operator()(const Style& s) const noexcept {
        std::size_t h = std::hash<std::string>{}(s.number_format);
        auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
        mix(std::hash<double>{}(s.font.size.value_or(-1.0)));
        mix(s.font.bold);
        // Adding 1 keeps black, which is 0, apart from "no colour".
        mix(s.font.color ? *s.font.color + 1 : 0);
        mix(s.fill ? *s.fill + 1 : 0);
        // Two bits per side are enough for the three Line values.
        mix(static_cast<std::size_t>(s.border.left) | static_cast<std::size_t>(s.border.right) << 2 |
            static_cast<std::size_t>(s.border.top) << 4 | static_cast<std::size_t>(s.border.bottom) << 6);
        mix(static_cast<std::size_t>(s.alignment.horizontal) | static_cast<std::size_t>(s.alignment.vertical) << 2 |
            static_cast<std::size_t>(s.alignment.shrink) << 4 | static_cast<std::size_t>(s.alignment.wrap) << 5);
        return h;
    }
};

// 0 means "no colour" to libxlsxwriter; black has its own value.
lxw_color_t lxw_color(Color c) { return c == 0 ? static_cast<lxw_color_t>(LXW_COLOR_BLACK) : c; }

std::uint8_t lxw_line(Line l) {
    switch (l) {
        case Line::thin:
            return LXW_BORDER_THIN;
        case Line::dotted:
            return LXW_BORDER_DOTTED;
        case Line::none:
            break;
    }
    return LXW_BORDER_NONE;
}

// Unset fields make no call, which leaves the library's own default in the format.
void apply_font(lxw_format* f, const Font& font) {
    if (font.size) format_set_font_size(f, *font.size);
    if (font.bold) format_set_bold(f);
    if (font.color) format_set_font_color(f, lxw_color(*font.color));
}

void apply_border(lxw_format* f, const Border& b) {
    if (b.left != Line::none) format_set_left(f, lxw_line(b.left));
    if (b.right != Line::none) format_set_right(f, lxw_line(b.right));
    if (b.top != Line::none) format_set_top(f, lxw_line(b.top));
    if (b.bottom != Line::none) format_set_bottom(f, lxw_line(b.bottom));
}

// The same library call sets both directions and tells them apart by the constant, so the vertical
// call doesn't undo the horizontal one. General and bottom need no call because a new format
// already behaves that way.
void apply_alignment(lxw_format* f, const Alignment& a) {
    switch (a.horizontal) {
        case HAlign::left:
            format_set_align(f, LXW_ALIGN_LEFT);
            break;
        case HAlign::center:
            format_set_align(f, LXW_ALIGN_CENTER);
            break;
        case HAlign::right:
            format_set_align(f, LXW_ALIGN_RIGHT);
            break;
        case HAlign::general:
            break;
    }
    switch (a.vertical) {
        case VAlign::top:
            format_set_align(f, LXW_ALIGN_VERTICAL_TOP);
            break;
        case VAlign::center:
            format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
            break;
        case VAlign::bottom:
            break;
    }
    if (a.shrink) format_set_shrink(f);
    if (a.wrap) format_set_text_wrap(f);
}

// The text format has a built-in number that every spreadsheet program knows.
void set_number_format(lxw_format* f, const std::string& number_format) {
    if (number_format == "@")
        format_set_num_format_index(f, 49);
    else if (!number_format.empty())
        format_set_num_format(f, number_format.c_str());
}

// Frees the workbook without writing it, which is what happens when an exception ends a Writer
// before close().
struct WorkbookCloser {
    void operator()(lxw_workbook* wb) const { lxw_workbook_free(wb); }
};
using WorkbookPtr = std::unique_ptr<lxw_workbook, WorkbookCloser>;

void check(lxw_error rc, const char* what) {
    if (rc != LXW_NO_ERROR) throw std::runtime_error(std::string(what) + ": " + lxw_strerror(rc));
}

// One libxlsxwriter workbook being written; formats are made once per distinct style.
class Writer {
public:
    explicit Writer(const fs::path& file) {
        // Held in a variable so that the bytes outlive the call that reads them through a plain
        // char pointer.
        const std::u8string name = file.u8string();
        wb_.reset(workbook_new(reinterpret_cast<const char*>(name.c_str())));
        if (!wb_) throw std::runtime_error("libxlsxwriter could not start a workbook");
    }

    void write(const Sheet& sheet) {
        lxw_worksheet* ws = workbook_add_worksheet(wb_.get(), sheet.title().c_str());
        if (!ws) throw std::invalid_argument("sheet title refused: " + sheet.title());
        write_columns(ws, sheet);
        // Merges first: libxlsxwriter writes blank cells into a merged range, which the
        // model's own cells then replace.
        for (const Range& m : sheet.merges())
            check(worksheet_merge_range(ws, row_index(m.first_row), col_index(m.first_col), row_index(m.last_row),
                                        col_index(m.last_col), "", nullptr),
                  "merge");
        write_rows(ws, sheet);
        write_breaks(ws, sheet);
        write_page_setup(ws, sheet.page_setup());
    }

    void close() {
        // workbook_close frees the workbook whether or not it succeeds, so ownership is given up
        // first; otherwise the deleter would free it again. No sheet can be written after this.
        const lxw_error rc = workbook_close(wb_.release());
        if (rc != LXW_NO_ERROR) throw std::runtime_error(std::string("workbook not written: ") + lxw_strerror(rc));
    }

private:
    // The model counts from 1 and the library from 0: B3 is (3, 2) here and (2, 1) there.
    static lxw_row_t row_index(int row) { return static_cast<lxw_row_t>(row - 1); }
    static lxw_col_t col_index(int col) { return static_cast<lxw_col_t>(col - 1); }

    lxw_format* format(const Style& style) {
        static const Style plain{};
        // A null format means the library's default. write_cell also relies on it to recognise
        // empty cells that need no output.
        if (style == plain) return nullptr;
        auto [it, fresh] = formats_.try_emplace(style, nullptr);
        if (fresh) {
            lxw_format* f = workbook_add_format(wb_.get());
            apply_font(f, style.font);
            if (style.fill) {
                // In a solid pattern the visible colour is the foreground one, so the fill goes
                // there and not into the background.
                format_set_pattern(f, LXW_PATTERN_SOLID);
                format_set_fg_color(f, lxw_color(*style.fill));
            }
            apply_border(f, style.border);
            apply_alignment(f, style.alignment);
            set_number_format(f, style.number_format);
            it->second = f;
        }
        return it->second;
    }

    static void write_columns(lxw_worksheet* ws, const Sheet& sheet) {
        // Neighbouring columns of one width go out as one range.
        const auto& widths = sheet.column_widths();
        // Widths {8, 8, none, 10} go out as columns 0 to 1 and column 3. `last` is reset before
        // the skip so that the loop still advances past a column without a width.
        for (std::size_t first = 0, last = 0; first < widths.size(); first = last + 1) {
            last = first;
            if (!widths[first]) continue;
            while (last + 1 < widths.size() && widths[last + 1] == widths[first]) ++last;
            check(worksheet_set_column(ws, static_cast<lxw_col_t>(first), static_cast<lxw_col_t>(last),
                                       detail::writer_width(*widths[first]), nullptr),
                  "column width");
        }
    }

    void write_rows(lxw_worksheet* ws, const Sheet& sheet) {
        const auto& rows = sheet.rows();
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const auto ri = static_cast<lxw_row_t>(r);
            if (rows[r].height)
                check(worksheet_set_row(ws, ri, detail::writer_height(*rows[r].height), nullptr), "row height");
            const auto& cells = rows[r].cells;
            for (std::size_t c = 0; c < cells.size(); ++c) write_cell(ws, ri, static_cast<lxw_col_t>(c), cells[c]);
        }
    }

    void write_cell(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const Cell& cell) {
        lxw_format* f = format(cell.style);
        // Text is written as a string whatever it looks like, so "=A1" does not become a formula.
        // It is shortened first, because the library refuses longer strings and check would then
        // end the whole save.
        if (const auto* s = std::get_if<std::string>(&cell.value))
            check(worksheet_write_string(ws, r, c, detail::cell_text(*s).c_str(), f), "cell text");
        else if (const auto* n = std::get_if<double>(&cell.value))
            check(worksheet_write_number(ws, r, c, *n, f), "cell number");
        else if (f)
            check(worksheet_write_blank(ws, r, c, f), "cell style");
    }

    static void write_breaks(lxw_worksheet* ws, const Sheet& sheet) {
        if (sheet.row_breaks().empty()) return;
        // libxlsxwriter's list ends at 0 and names the row above which the page breaks,
        // counted from 0: the same number as the 1-based row the break follows.
        std::vector<lxw_row_t> breaks;
        // A break below row 20 is passed as 20, which is row 21 when counted from 0, and the page
        // breaks above it.
        for (int r : sheet.row_breaks()) breaks.push_back(static_cast<lxw_row_t>(r));
        breaks.push_back(0);
        check(worksheet_set_h_pagebreaks(ws, breaks.data()), "row breaks");
    }

    // Settings the model leaves unset make no call, so the library's defaults stand.
    static void write_page_setup(lxw_worksheet* ws, const PageSetup& page) {
        if (page.orientation == Orientation::landscape)
            worksheet_set_landscape(ws);
        else if (page.orientation == Orientation::portrait)
            worksheet_set_portrait(ws);
        if (const auto& m = page.margins) {
            worksheet_set_margins(ws, m->left, m->right, m->top, m->bottom);
            // The margins of header and footer come only with a (here empty) header or footer.
            if (m->header) {
                lxw_header_footer_options opt{};
                opt.margin = *m->header;
                check(worksheet_set_header_opt(ws, "", &opt), "header margin");
            }
            if (m->footer) {
                lxw_header_footer_options opt{};
                opt.margin = *m->footer;
                check(worksheet_set_footer_opt(ws, "", &opt), "footer margin");
            }
        }
        if (const auto& fit = page.fit)
            worksheet_fit_to_pages(ws, static_cast<std::uint16_t>(fit->width), static_cast<std::uint16_t>(fit->height));
        if (page.paper) worksheet_set_paper(ws, static_cast<std::uint8_t>(*page.paper));
    }

    WorkbookPtr wb_;
    // The map does not own the formats; they belong to the workbook and go with it.
    std::unordered_map<Style, lxw_format*, StyleHash> formats_;
};

}  // namespace

void Workbook::save(const fs::path& path) const {
    // The Writer gets the temporary path, while the error message below names the path the caller
    // asked for.
    files::write_replacing(path, [this, &path](const fs::path& temp) {
        try {
            // Declared inside the try block so that a failed Writer has let go of its workbook
            // before a handler runs.
            Writer writer(temp);
            for (const Sheet& s : sheets_) writer.write(s);
            // Has to be called explicitly: the destructor alone would throw the workbook away
            // unwritten.
            writer.close();
        } catch (const Error&) {
            throw;
        } catch (const std::exception&) {
            // The library's own text is English and means nothing to the office.
            throw Error("ファイルを書き込めませんでした：" + files::utf8_text(path) +
                        "（保存先のフォルダーとディスクの空きを確かめてください）");
        }
    });
}

}  // namespace talvo::xlsx
