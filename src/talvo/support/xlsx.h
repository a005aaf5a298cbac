#pragma once
// A workbook as a model: every cell has a value and a style that later steps may
// change, plus merges, widths, heights, row breaks and page setup. Nothing reaches
// libxlsxwriter until save(), which writes one format per distinct style.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvo::xlsx {

// 0xRRGGBB.
using Color = std::uint32_t;

enum class Line : std::uint8_t { none, thin, dotted };
enum class HAlign : std::uint8_t { general, left, center, right };
enum class VAlign : std::uint8_t { bottom, top, center };
enum class Orientation : std::uint8_t { portrait, landscape };

struct Font {
    std::optional<double> size;  // none: the workbook's default size
    bool bold = false;
    std::optional<Color> color;  // none: automatic
    bool operator==(const Font&) const = default;
};

struct Border {
    Line left = Line::none;
    Line right = Line::none;
    Line top = Line::none;
    Line bottom = Line::none;
    bool operator==(const Border&) const = default;
};

struct Alignment {
    HAlign horizontal = HAlign::general;
    VAlign vertical = VAlign::bottom;
    bool shrink = false;
    bool wrap = false;
    bool operator==(const Alignment&) const = default;
};

struct Style {
    Font font;
    std::optional<Color> fill;  // a solid pattern fill
    Border border;
    Alignment alignment;
    std::string number_format;  // empty: General
    bool operator==(const Style&) const = default;
};

// No value, text or a number.
using Value = std::variant<std::monostate, std::string, double>;

struct Cell {
    Value value;
    Style style;
};

// Rows and columns count from 1, as a spreadsheet program shows them (A = 1).
struct CellRef {
    int row = 1;
    int col = 1;
};
struct Range {
    int first_row = 1;
    int first_col = 1;
    int last_row = 1;
    int last_col = 1;
    bool operator==(const Range&) const = default;
};

// "B3" → {3, 2}; "A2:G57" or a single cell → a range. Raises std::invalid_argument.
CellRef parse_ref(std::string_view a1);
Range parse_range(std::string_view a1);
std::string column_letters(int col);
std::string ref_text(int row, int col);

// Inches, as the workbook stores them; header and footer left to the writer's defaults when none.
struct Margins {
    double left = 0.7;
    double right = 0.7;
    double top = 0.75;
    double bottom = 0.75;
    std::optional<double> header;
    std::optional<double> footer;
};

struct FitToPages {
    int width = 1;
    int height = 1;  // 0: as many pages as needed
};

// Paper sizes by the workbook format's numbers.
enum class Paper : std::uint8_t { letter = 1, a4 = 9 };

struct PageSetup {
    std::optional<Orientation> orientation;
    std::optional<Margins> margins;
    std::optional<FitToPages> fit;
    std::optional<Paper> paper;  // none: the printer's default
};

// A cell holds at most this many characters (UTF-16 units, as a spreadsheet program counts).
inline constexpr std::size_t MAX_CELL_UNITS = 32767;

// Sheet titles as a spreadsheet program takes them: at most 31 UTF-16 units, none of
// []:*?/\, no apostrophe at either end, not empty and not the reserved "History".
inline constexpr std::size_t MAX_TITLE_UNITS = 31;
bool valid_title(std::string_view title);
// Titles with the same key are the same sheet to a spreadsheet program (Latin letters
// compare without case, also in their full-width forms).
std::string title_key(std::string_view title);

class Sheet {
public:
    explicit Sheet(std::string title) : title_(std::move(title)) {}

    const std::string& title() const { return title_; }

    // The cell, created empty with the default style when new.
    Cell& cell(int row, int col);
    Cell& cell(std::string_view a1) {
        const CellRef r = parse_ref(a1);
        return cell(r.row, r.col);
    }
    // The cell when it was ever touched, else none.
    const Cell* find(int row, int col) const;
    const Cell* find(std::string_view a1) const {
        const CellRef r = parse_ref(a1);
        return find(r.row, r.col);
    }
    int row_count() const { return static_cast<int>(rows_.size()); }

    void merge(const Range& range) { merges_.push_back(range); }
    void merge(std::string_view a1) { merge(parse_range(a1)); }
    const std::vector<Range>& merges() const { return merges_; }

    // The width a spreadsheet program keeps for the column (padding included, as it stores it).
    void set_column_width(int col, double width);
    std::optional<double> column_width(int col) const;
    const std::vector<std::optional<double>>& column_widths() const { return widths_; }

    void set_row_height(int row, double points);
    std::optional<double> row_height(int row) const;

    // A manual page break below `row`.
    void add_row_break(int row) { breaks_.push_back(row); }
    const std::vector<int>& row_breaks() const { return breaks_; }

    PageSetup& page_setup() { return page_; }
    const PageSetup& page_setup() const { return page_; }

    struct Row {
        std::vector<Cell> cells;  // index col - 1
        std::optional<double> height;
    };
    const std::vector<Row>& rows() const { return rows_; }

private:
    Row& row(int r);

    std::string title_;
    std::vector<Row> rows_;  // index row - 1
    std::vector<Range> merges_;
    std::vector<std::optional<double>> widths_;  // index col - 1
    std::vector<int> breaks_;
    PageSetup page_;
};

class Workbook {
public:
    // Titles must be ones the workbook format accepts and not yet in use (case-insensitively);
    // raises std::invalid_argument otherwise.
    Sheet& add_sheet(std::string title);
    const std::deque<Sheet>& sheets() const { return sheets_; }

    // Writes the workbook to `path` through a temporary sibling, so that a failure leaves
    // any earlier file untouched. A refused write raises talvo::FileAccessError; other
    // failures raise talvo::Error.
    void save(const std::filesystem::path& path) const;

private:
    std::deque<Sheet> sheets_;
};

namespace detail {
// Pixels a spreadsheet program draws for a stored column width (Calibri 11: 7 px per digit).
int column_pixels(double stored_width);
// The width to hand libxlsxwriter, which adds its own padding, so that the stored
// width draws as many pixels as `width` would.
double writer_width(double width);
// A height the writer keeps: it drops exactly its default of 15.
double writer_height(double points);
// The text a cell can hold: cut to MAX_CELL_UNITS with "…" at the end when longer.
std::string cell_text(std::string_view text);
}  // namespace detail

}  // namespace talvo::xlsx
