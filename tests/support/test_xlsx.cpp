// The workbook model and its writer, checked by unzipping the saved file and reading its XML.
#include <gtest/gtest.h>
#include <zip.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <sstream>

#include "talvo/support/errors.h"
#include "talvo/support/files.h"
#include "talvo/support/xlsx.h"
#include "test_support.h"

namespace talvo::xlsx {
namespace {

namespace fs = std::filesystem;
using talvo::testing::TempDir;

// ---- Reading a saved workbook back ------------------------------------------------------

std::string zip_entry(const fs::path& file, const std::string& name) {
    int err = 0;
    // Opened for reading only, so looking at the file cannot change it.
    zip_t* za = zip_open(file.string().c_str(), ZIP_RDONLY, &err);
    if (!za) throw std::runtime_error("not a zip file: " + file.string());
    zip_stat_t st;
    std::string out;
    if (zip_stat(za, name.c_str(), 0, &st) == 0) {
        zip_file_t* f = zip_fopen(za, name.c_str(), 0);
        // The size given is that of the unpacked entry, so one read fetches it whole.
        out.resize(st.size);
        zip_fread(f, out.data(), st.size);
        zip_fclose(f);
    }
    // Closed before the check below throws, so the archive is released on both ways out.
    zip_close(za);
    // A missing entry and an empty one are reported alike; has_entry relies on this exception.
    if (out.empty()) throw std::runtime_error("no entry " + name);
    return out;
}

// A cell's format with its indexes resolved to the stored values. Empty text or an empty size
// means that the file does not state the property.
struct XStyle {
    std::optional<double> size;
    bool bold = false;
    std::string color, fill_type, fill_color;
    std::string left, right, top, bottom;
    std::string horizontal, vertical;
    bool shrink = false, wrap = false;
    int num_fmt = 0;
};

// A cell as stored in the sheet. A cell that has only a style leaves both the text and the number
// empty.
struct XCell {
    std::string type;  // "s" for shared text, "n" or empty for a number
    std::string text;
    std::optional<double> number;
    int xf = 0;
};

// Reads a saved workbook with libzip and pugixml, independently of the writer being tested. The
// workbook, styles and shared texts are loaded at once, each sheet when first asked for. A missing
// part or broken XML throws std::runtime_error.
class Book {
public:
    explicit Book(const fs::path& file) : file_(file) {
        load(workbook_, "xl/workbook.xml");
        load(styles_, "xl/styles.xml");
        pugi::xml_document sst;
        // The part is optional in the format, as a workbook holding no text does not need it.
        if (has_entry("xl/sharedStrings.xml")) load(sst, "xl/sharedStrings.xml");
        // Cells refer to shared texts by position, so each si must add exactly one entry, in file
        // order.
        for (auto si : sst.child("sst").children("si")) shared_.push_back(si.child("t").text().get());
    }

    std::vector<std::string> sheet_names() const {
        std::vector<std::string> out;
        for (auto s : workbook_.child("workbook").child("sheets").children("sheet"))
            out.push_back(s.attribute("name").value());
        return out;
    }
    pugi::xml_node sheet(int n) {
        // Creates an empty document on the first request, which the next line fills. Nodes are
        // handles into their document, and a std::map keeps its elements in place when others are
        // added, so a node stays usable as long as the Book lives.
        auto& doc = sheets_[n];
        if (!doc.first_child()) load(doc, "xl/worksheets/sheet" + std::to_string(n) + ".xml");
        return doc.child("worksheet");
    }
    std::optional<XCell> cell(int n, const std::string& ref) {
        // Looks the cell up by its A1 reference. An empty result means that the writer put no such
        // cell in the file, which differs from a cell without a value.
        auto c = sheet(n).select_node(("sheetData/row/c[@r='" + ref + "']").c_str()).node();
        if (!c) return std::nullopt;
        // A cell without an s attribute gets 0, the index of the default format.
        XCell x{c.attribute("t").value(), "", std::nullopt, c.attribute("s").as_int()};
        // For shared text, v holds a position in the list of texts. The at() call throws on a bad
        // index instead of reading past the end.
        if (x.type == "s")
            x.text = shared_.at(c.child("v").text().as_uint());
        else if (c.child("v"))
            x.number = c.child("v").text().as_double();
        return x;
    }
    // Follows the format's indirection: the cell's index selects an xf, whose fontId, fillId and
    // borderId select entries in three further lists. A missing node is a null node in pugixml,
    // which answers with empty text, 0 or false, so absent parts need no checks here.
    XStyle style(int xf_index) const {
        auto ss = styles_.child("styleSheet");
        // Counts i down to the wanted element: for i = 2 the first two fail the test and the third
        // is returned. Past the end the result is a null node.
        auto nth = [](pugi::xml_node parent, const char* name, int i) {
            for (auto n : parent.children(name))
                if (i-- == 0) return n;
            return pugi::xml_node{};
        };
        auto xf = nth(ss.child("cellXfs"), "xf", xf_index);
        XStyle s;
        auto font = nth(ss.child("fonts"), "font", xf.attribute("fontId").as_int());
        if (auto sz = font.child("sz")) s.size = sz.attribute("val").as_double();
        // The element's presence is what counts as bold here.
        s.bold = font.child("b");
        s.color = font.child("color").attribute("rgb").value();
        auto fill = nth(ss.child("fills"), "fill", xf.attribute("fillId").as_int()).child("patternFill");
        s.fill_type = fill.attribute("patternType").value();
        s.fill_color = fill.child("fgColor").attribute("rgb").value();
        auto border = nth(ss.child("borders"), "border", xf.attribute("borderId").as_int());
        s.left = border.child("left").attribute("style").value();
        s.right = border.child("right").attribute("style").value();
        s.top = border.child("top").attribute("style").value();
        s.bottom = border.child("bottom").attribute("style").value();
        auto al = xf.child("alignment");
        s.horizontal = al.attribute("horizontal").value();
        s.vertical = al.attribute("vertical").value();
        s.shrink = al.attribute("shrinkToFit").as_bool();
        s.wrap = al.attribute("wrapText").as_bool();
        s.num_fmt = xf.attribute("numFmtId").as_int();
        return s;
    }
    int xf_count() const {
        // Includes the default format, so a workbook with no styles of its own counts 1.
        return static_cast<int>(styles_.child("styleSheet").child("cellXfs").select_nodes("xf").size());
    }

private:
    bool has_entry(const std::string& name) const {
        // Reads the entry and takes the exception as the answer no.
        try {
            zip_entry(file_, name);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }
    void load(pugi::xml_document& doc, const std::string& name) {
        // A local copy is enough, because load_buffer copies the text into the document.
        const std::string xml = zip_entry(file_, name);
        if (!doc.load_buffer(xml.data(), xml.size())) throw std::runtime_error("bad XML in " + name);
    }

    fs::path file_;
    pugi::xml_document workbook_, styles_;
    std::map<int, pugi::xml_document> sheets_;
    std::vector<std::string> shared_;
};

// Plain stream reading, used to compare a file's bytes before and after a save.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> folder_entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Folder iteration has no fixed order, so the names are sorted to allow comparison with a
    // fixed list. Listing the whole folder shows any leftover temporary file.
    std::sort(out.begin(), out.end());
    return out;
}

// ---- References and titles ----------------------------------------------------------------

TEST(XlsxRefs, ReadAndWriteA1References) {
    // Rows and columns both count from 1, so G is 7.
    EXPECT_EQ(parse_ref("G57").row, 57);
    EXPECT_EQ(parse_ref("G57").col, 7);
    // Letters count in base 26 without a zero: AA is 1 × 26 + 1 = 27.
    EXPECT_EQ(parse_ref("AA10").col, 27);
    // The order is first row, first column, last row, last column.
    EXPECT_EQ(parse_range("A2:G57"), (Range{2, 1, 57, 7}));
    EXPECT_EQ(parse_range("D1"), (Range{1, 4, 1, 4}));
    // The row comes first in the arguments. Column 28 is 26 + 2, which gives AB.
    EXPECT_EQ(ref_text(3, 28), "AB3");
    // The last single letter; having no zero digit, the letter system makes 26 the border case.
    EXPECT_EQ(column_letters(26), "Z");
    // Lower case, row 0, a missing part and trailing characters are all refused. A reversed range
    // such as B2:A1 throws as well, instead of being turned round.
    for (const char* bad : {"", "a1", "A0", "1A", "A", "A1:", "B2:A1", "A1B"})
        EXPECT_THROW(parse_range(bad), std::invalid_argument) << bad;
}

TEST(XlsxTitles, TitlesASpreadsheetProgramRefuses) {
    // Thirty characters of three bytes each: 90 bytes but only 30 UTF-16 units, so a limit counted
    // in bytes would refuse them.
    const std::string k30 = [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "あ";
        return s;
    }();
    // The limit is 31 UTF-16 units. A quote is forbidden at either end but allowed inside, and
    // History is refused in any letter case, though only as the whole title.
    struct Case {
        std::string title;
        bool ok;
    } cases[] = {
        {"A_B", true},
        {"", false},
        {std::string(31, 'x'), true},
        {std::string(32, 'x'), false},
        {k30 + "い", true},
        {k30 + "𠮷", false},  // 31 characters but 32 UTF-16 units
        {"a[b", false},
        {"a:b", false},
        {"'x", false},
        {"x'", false},
        {"x'y", true},
        {"History", false},
        {"history", false},
        {"History1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_title(c.title), c.ok) << c.title;

    // The key ignores letter case, also for full-width letters, but keeps full-width and plain
    // letters apart.
    EXPECT_EQ(title_key("abc"), title_key("ABC"));
    EXPECT_EQ(title_key("ａｂｃ"), title_key("ＡＢＣ"));
    EXPECT_NE(title_key("ａｂｃ"), title_key("abc"));

    Workbook wb;
    wb.add_sheet("Tanaka");
    // Spreadsheet programs treat titles that differ only in case as the same sheet, so this one
    // clashes with "Tanaka".
    EXPECT_THROW(wb.add_sheet("TANAKA"), std::invalid_argument);
    EXPECT_THROW(wb.add_sheet("'q'"), std::invalid_argument);
    // Neither refused title left a half-made sheet behind.
    EXPECT_EQ(wb.sheets().size(), 1u);
}

// ---- Writing ----------------------------------------------------------------------------------

TEST(XlsxWrite, ValuesAndOneFormatPerDistinctStyle) {
    TempDir dir;
    Workbook wb;
    Sheet& s = wb.add_sheet("表");
    s.cell("A1").value = std::string("題");
    s.cell("A1").style.font.size = 14;

    Style boxed;
    boxed.font = {14.0, true, 0xFF0000};
    boxed.fill = 0xC0C0C0;
    // Thin and dotted alternate, so swapping left with right or top with bottom would show when
    // read back.
    boxed.border = {Line::thin, Line::dotted, Line::thin, Line::dotted};
    boxed.alignment.horizontal = HAlign::center;
    boxed.alignment.shrink = true;
    s.cell("B2") = {7.0, boxed};
    // A text cell with the style of the number cell B2: the kind of value must not lead to a
    // second format.
    s.cell("F6") = {std::string("同じ"), boxed};

    s.cell("C3").style.font.size = 10;  // a styled cell without value
    s.cell("D4").value = std::string("09:30");
    // The text format keeps a spreadsheet program from turning 09:30 into a time when the cell is
    // edited.
    s.cell("D4").style.number_format = "@";
    // Refers to the cell held by the sheet, so the changes below reach the saved file. The format
    // must therefore be worked out at saving, not when the value is set.
    Cell& note = s.cell("E5");
    note.value = std::string("一行目\n二行目");
    // Later steps change the style of a cell that already holds a value.
    note.style.font.size = 9;
    note.style.alignment.wrap = true;
    note.style.alignment.vertical = VAlign::center;
    s.cell("G7").value = std::string("plain");
    // Merely asking for a cell creates it in the model; with no value and no style, it must not
    // appear in the file.
    s.cell("H8");  // touched, nothing to write
    wb.save(dir / "v.xlsx");

    Book book(dir / "v.xlsx");
    EXPECT_EQ(book.sheet_names(), std::vector<std::string>{"表"});
    // Default plus five distinct styles; B2 and F6 share one.
    EXPECT_EQ(book.xf_count(), 6);
    // The five are A1, the boxed pair, C3, D4 and E5, while G7 uses the default.
    EXPECT_EQ(book.cell(1, "B2")->xf, book.cell(1, "F6")->xf);

    EXPECT_EQ(book.cell(1, "A1")->text, "題");
    EXPECT_EQ(book.style(book.cell(1, "A1")->xf).size, 14.0);

    const auto b2 = *book.cell(1, "B2");
    EXPECT_EQ(b2.number, 7.0);
    const XStyle st = book.style(b2.xf);
    EXPECT_EQ(st.size, 14.0);
    EXPECT_TRUE(st.bold);
    // The model's colour has no alpha part; the file gets FF for opaque in front of it.
    EXPECT_EQ(st.color, "FFFF0000");
    EXPECT_EQ(st.fill_type, "solid");
    EXPECT_EQ(st.fill_color, "FFC0C0C0");
    EXPECT_EQ(st.left + "," + st.right + "," + st.top + "," + st.bottom, "thin,dotted,thin,dotted");
    EXPECT_EQ(st.horizontal, "center");
    EXPECT_TRUE(st.shrink);
    EXPECT_FALSE(st.wrap);

    const auto c3 = *book.cell(1, "C3");
    // C3 is in the file for its style alone, so neither a number nor a text may be found.
    EXPECT_FALSE(c3.number);
    EXPECT_TRUE(c3.text.empty());
    EXPECT_EQ(book.style(c3.xf).size, 10.0);

    const auto d4 = *book.cell(1, "D4");
    // Stored as shared text, not as the fraction of a day that a time would be.
    EXPECT_EQ(d4.type, "s");
    EXPECT_EQ(d4.text, "09:30");
    EXPECT_EQ(book.style(d4.xf).num_fmt, 49);  // the built-in text format "@"

    const auto e5 = *book.cell(1, "E5");
    EXPECT_EQ(e5.text, "一行目\n二行目");
    const XStyle ns = book.style(e5.xf);
    EXPECT_EQ(ns.size, 9.0);
    EXPECT_TRUE(ns.wrap);
    EXPECT_EQ(ns.vertical, "center");

    EXPECT_EQ(book.cell(1, "G7")->xf, 0);
    // The cell is absent altogether, not just empty.
    EXPECT_FALSE(book.cell(1, "H8"));
}

TEST(XlsxWrite, ColumnsDrawTheWidthAsStoredByTheEarlierEdition) {
    // The expected pixels are seven for each unit of width, as a whole number: 20.6 × 7 = 144.2
    // gives 144, and 8.43 × 7 = 59.01 gives 59.
    struct Case {
        double width;
        int pixels;
    } cases[] = {{19, 133}, {20.6, 144}, {7, 49}, {7, 49}, {8, 56}, {10, 70}, {10, 70}, {8.43, 59}};
    TempDir dir;
    Workbook wb;
    Sheet& s = wb.add_sheet("w");
    // The table counts from 0 and columns from 1, hence i + 1 here and in the checks below.
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) s.set_column_width(i + 1, cases[i].width);
    wb.save(dir / "w.xlsx");

    Book book(dir / "w.xlsx");
    std::map<int, double> stored;
    // One col element may cover a run of columns from min to max, as neighbours with equal widths
    // can share it, so each run is spread out to single columns.
    for (auto col : book.sheet(1).child("cols").children("col"))
        for (int c = col.attribute("min").as_int(); c <= col.attribute("max").as_int(); ++c)
            stored[c] = col.attribute("width").as_double();
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        const auto& c = cases[i];
        // Stops before stored[i + 1] is read, since operator[] would quietly add a width of 0 for
        // a missing column.
        ASSERT_TRUE(stored.count(i + 1)) << c.width;
        EXPECT_EQ(detail::column_pixels(c.width), c.pixels) << c.width;
        // The stored width may differ from the one asked for, as long as it is drawn with the same
        // number of pixels.
        EXPECT_EQ(detail::column_pixels(stored[i + 1]), c.pixels) << c.width << " stored as " << stored[i + 1];
        // Whole widths have to come back unchanged, not merely with the same pixels.
        if (c.width == std::floor(c.width)) {
            EXPECT_EQ(stored[i + 1], c.width);
        }
    }
}

TEST(XlsxWrite, RowHeightsIncludingTheWritersDefault) {
    TempDir dir;
    Workbook wb;
    Sheet& s = wb.add_sheet("h");
    s.set_row_height(1, 15);
    s.set_row_height(2, 13.5);
    s.set_row_height(4, 30);
    // Puts a value into all four rows, so that row 3, which gets no height, is written too and can
    // be compared.
    for (int r = 1; r <= 4; ++r) s.cell(r, 1).value = std::string("x");
    wb.save(dir / "h.xlsx");

    Book book(dir / "h.xlsx");
    std::map<int, std::pair<std::string, bool>> rows;
    for (auto row : book.sheet(1).child("sheetData").children("row"))
        rows[row.attribute("r").as_int()] = {row.attribute("ht").value(), row.attribute("customHeight").as_bool()};
    // 15 is the height the writer would assume anyway. It must still be stored and marked as
    // custom, so that a row set to 15 is not taken for one left alone.
    EXPECT_EQ(rows[1], std::make_pair(std::string("15"), true));
    EXPECT_EQ(rows[2], std::make_pair(std::string("13.5"), true));
    // No height was set, so the row carries neither a value nor the custom mark.
    EXPECT_EQ(rows[3], std::make_pair(std::string(), false));
    EXPECT_EQ(rows[4], std::make_pair(std::string("30"), true));
}

TEST(XlsxWrite, MergesBreaksAndPageSetup) {
    TempDir dir;
    Workbook wb;
    Sheet& cal = wb.add_sheet("横");
    cal.cell("A1").value = std::string("派遣台帳NO.1");
    // Merged after the value was set; the checks below make sure that merging does not clear it.
    cal.merge("A1:B1");
    cal.cell("F3").value = std::string("備考");
    cal.merge("F3:H3");
    cal.add_row_break(7);
    cal.add_row_break(14);
    // Margins are stored in inches, hence the division by 2.54 for centimetres: 1.5 cm becomes
    // about 0.59. Their order is left, right, top, bottom, header, footer.
    cal.page_setup() = {Orientation::landscape, Margins{1.5 / 2.54, 0, 0.5 / 2.54, 0, 1.8 / 2.54, 1.8 / 2.54},
                        FitToPages{1, 1}, Paper::a4};
    Sheet& led = wb.add_sheet("縦");
    led.cell("A1").value = 1.0;
    // A page height of 0 means as many pages as needed, while the width is still held to one. The
    // empty values leave header, footer and paper size to the defaults checked at the end.
    led.page_setup() = {Orientation::portrait, Margins{0.5, 0.5, 0.5, 0.5, std::nullopt, std::nullopt},
                        FitToPages{1, 0}, std::nullopt};
    wb.save(dir / "p.xlsx");

    Book book(dir / "p.xlsx");
    EXPECT_EQ(book.sheet_names(), (std::vector<std::string>{"横", "縦"}));
    auto ws = book.sheet(1);
    std::vector<std::string> merges;
    for (auto m : ws.child("mergeCells").children("mergeCell")) merges.push_back(m.attribute("ref").value());
    EXPECT_EQ(merges, (std::vector<std::string>{"A1:B1", "F3:H3"}));
    // The merge keeps the value of its first cell.
    EXPECT_EQ(book.cell(1, "A1")->text, "派遣台帳NO.1");
    EXPECT_EQ(book.cell(1, "F3")->text, "備考");

    std::vector<int> breaks;
    for (auto b : ws.child("rowBreaks").children("brk")) {
        // Marks the break as set by hand, not computed by the program from the page size.
        EXPECT_TRUE(b.attribute("man").as_bool());
        breaks.push_back(b.attribute("id").as_int());
    }
    // A break's id is the row above it, so the new page starts at row 8 and then at row 15.
    EXPECT_EQ(breaks, (std::vector<int>{7, 14}));

    // Without this flag a spreadsheet program scales by percentage and ignores the page counts
    // below.
    EXPECT_TRUE(ws.child("sheetPr").child("pageSetUpPr").attribute("fitToPage").as_bool());
    auto setup = ws.child("pageSetup");
    EXPECT_STREQ(setup.attribute("orientation").value(), "landscape");
    // The default of 1 matches the format's own, so the check also passes if the writer omits the
    // attribute.
    EXPECT_EQ(setup.attribute("fitToWidth").as_int(1), 1);
    EXPECT_EQ(setup.attribute("fitToHeight").as_int(1), 1);
    // 9 is the format's code for A4.
    EXPECT_EQ(setup.attribute("paperSize").as_int(), 9);
    auto m = ws.child("pageMargins");
    EXPECT_NEAR(m.attribute("left").as_double(), 1.5 / 2.54, 1e-12);
    // The default of -1 tells a missing attribute from a stored 0.
    EXPECT_EQ(m.attribute("right").as_double(-1), 0.0);
    EXPECT_NEAR(m.attribute("top").as_double(), 0.5 / 2.54, 1e-12);
    EXPECT_EQ(m.attribute("bottom").as_double(-1), 0.0);
    EXPECT_NEAR(m.attribute("header").as_double(), 1.8 / 2.54, 1e-12);
    EXPECT_NEAR(m.attribute("footer").as_double(), 1.8 / 2.54, 1e-12);

    auto ws2 = book.sheet(2);
    // Breaks belong to one sheet; those of the first must not turn up in the second.
    EXPECT_FALSE(ws2.child("rowBreaks"));
    EXPECT_STREQ(ws2.child("pageSetup").attribute("orientation").value(), "portrait");
    // Here the default of 1 makes a missing attribute fail, because the 0 has to be written out.
    EXPECT_EQ(ws2.child("pageSetup").attribute("fitToHeight").as_int(1), 0);
    EXPECT_FALSE(ws2.child("pageSetup").attribute("paperSize"));  // the printer's default
    EXPECT_EQ(ws2.child("pageMargins").attribute("left").as_double(), 0.5);
    EXPECT_EQ(ws2.child("pageMargins").attribute("header").as_double(), 0.3);  // the writer's default
}

TEST(XlsxWrite, TextOverTheCellLimitIsCutWithAnEllipsis) {
    auto repeat = [](std::string_view piece, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += piece;
        return s;
    };
    // The limit counts UTF-16 units, and the ellipsis takes one of them, so cut text keeps
    // MAX_CELL_UNITS - 1. In the emoji case x and the ellipsis take two, and the rest is halved
    // and rounded down: a single unit left over stays unused, since half a pair would be invalid
    // text.
    const struct {
        const char* name;
        std::string text, expected;
    } cases[] = {
        {"at_the_limit", repeat("a", MAX_CELL_UNITS), repeat("a", MAX_CELL_UNITS)},
        {"japanese", repeat("あ", 40000), repeat("あ", MAX_CELL_UNITS - 1) + "…"},
        // Two units each: the cut never splits a pair.
        {"emoji", "x" + repeat("😀", 20000), "x" + repeat("😀", (MAX_CELL_UNITS - 2) / 2) + "…"},
    };
    TempDir dir;
    Workbook wb;
    Sheet& s = wb.add_sheet("s");
    for (int i = 0; i < 3; ++i) s.cell(i + 1, 1).value = cases[i].text;
    wb.save(dir / "long.xlsx");
    Book book(dir / "long.xlsx");
    for (int i = 0; i < 3; ++i) {
        const auto cell = book.cell(1, "A" + std::to_string(i + 1));
        ASSERT_TRUE(cell) << cases[i].name;
        // Compared inside EXPECT_TRUE, so a failure prints the size and not tens of thousands of
        // characters.
        EXPECT_TRUE(cell->text == cases[i].expected) << cases[i].name << ": " << cell->text.size() << " bytes";
    }
}

// ---- Saving over files ------------------------------------------------------------------------

bool can_create_in(const fs::path& dir) {
    // Tries to create a file instead of reading the permission bits, because the bits do not tell
    // what root may do. The probe is removed again, so the folder stays as it was.
    const fs::path probe = dir / "probe.tmp";
    std::FILE* f = std::fopen(probe.string().c_str(), "wb");
    if (!f) return false;
    std::fclose(f);
    fs::remove(probe);
    return true;
}

// A folder this process may not write into: read-only for an ordinary user; for root,
// which ignores permission bits, a sysfs folder.
std::optional<fs::path> refused_folder(const TempDir& dir) {
    const fs::path ro = dir / "ro";
    fs::create_directory(ro);
    // The folder can still be listed and entered, but no file can be made in it.
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
    if (!can_create_in(ro)) return ro;
    if (fs::is_directory("/sys/kernel") && !can_create_in("/sys/kernel")) return fs::path("/sys/kernel");
    // No folder refuses this process, and the caller then skips its test.
    return std::nullopt;
}

// A file the system will not let us write (as a spreadsheet program holding it open would).
class RefusedFile {
public:
    RefusedFile(const fs::path& path, const std::string& content) : path_(path) {
        // The content has to be written before the permission is taken away.
        std::ofstream(path, std::ios::binary) << content;
        fs::permissions(path, fs::perms::owner_read);
        // Only needed where the read-only bit does not hold, as for root. The immutable attribute
        // needs a file system that supports it, so success is noted, and writable() tells the test
        // whether either means worked.
        if (writable() && std::system(("chattr +i '" + path.string() + "' 2>/dev/null").c_str()) == 0)
            immutable_ = true;
    }
    ~RefusedFile() {
        // An immutable file cannot be deleted, so the attribute must be cleared before the folder
        // is removed. That works because the test declares this object after its TempDir, and it
        // is therefore destroyed first.
        if (immutable_) std::system(("chattr -i '" + path_.string() + "' 2>/dev/null").c_str());
    }
    bool writable() const {
        // Opened for appending, which tests the right to write without cutting off the content.
        std::FILE* f = std::fopen(path_.string().c_str(), "ab");
        if (f) std::fclose(f);
        return f != nullptr;
    }

private:
    fs::path path_;
    bool immutable_ = false;
};

// The smallest workbook whose content can be told from an earlier file's "old".
Workbook small_book() {
    Workbook wb;
    wb.add_sheet("s").cell("A1").value = std::string("new");
    return wb;
}

TEST(XlsxSave, RefusedFolderIsAFileAccessErrorAndLeavesNothing) {
    TempDir dir;
    const auto folder = refused_folder(dir);
    if (!folder) GTEST_SKIP() << "no folder refuses writing here";
    const fs::path target = *folder / "cal.xlsx";
    try {
        small_book().save(target);
        FAIL() << "saved into a refused folder";
    } catch (const FileAccessError& e) {
        // The error names the file the caller asked for, not a temporary name.
        EXPECT_EQ(e.path(), target.string());
        EXPECT_EQ(std::string(e.what()), "ファイルに書き込めませんでした：" + target.string());
    }
    EXPECT_FALSE(fs::exists(target));
}

TEST(XlsxSave, RefusedExistingFileKeepsItsContent) {
    TempDir dir;
    const fs::path target = dir / "held.xlsx";
    RefusedFile held(target, "old workbook");
    if (held.writable()) GTEST_SKIP() << "cannot make a file refuse writing here";
    // On Unix a rename needs rights on the folder, not on the file being replaced. A bare rename
    // would therefore replace a file that is merely read-only, so the save has to refuse by
    // itself.
    EXPECT_THROW(small_book().save(target), FileAccessError);
    EXPECT_EQ(read_file(target), "old workbook");
    // The refused save must not leave its temporary file beside the old one either.
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"held.xlsx"});
}

TEST(XlsxSave, ReplacesAnEarlierFileAndCleansUpAfterAFailedWrite) {
    TempDir dir;
    const fs::path target = dir / "cal.xlsx";
    std::ofstream(target) << "old";
    small_book().save(target);
    EXPECT_EQ(Book(target).cell(1, "A1")->text, "new");
    // The temporary file has taken the final name, so only one entry remains.
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"cal.xlsx"});

    // A write that fails halfway leaves the earlier file and no temporary file.
    const std::string before = read_file(target);
    EXPECT_THROW(files::write_replacing(target,
                                        [](const fs::path& temp) {
                                            std::ofstream(temp) << "half";
                                            throw std::runtime_error("disk full");
                                        }),
                 std::runtime_error);
    // The bytes are compared with those saved before: "half" went to the temporary file only, and
    // the writer's own exception reached the caller unchanged.
    EXPECT_EQ(read_file(target), before);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"cal.xlsx"});
}

TEST(XlsxSave, SavingOverALinkWritesTheLinkedFile) {
    TempDir dir;
    const fs::path real = dir / "real.xlsx";
    std::ofstream(real) << "old";
    std::error_code no_link;
    // The form with an error code does not throw, so a system that refuses links can be told apart
    // below.
    fs::create_symlink(real, dir / "link.xlsx", no_link);
#ifdef _WIN32  // Windows lets only some accounts make symbolic links (Wine none)
    if (no_link) GTEST_SKIP() << "this account may not make symbolic links: " << no_link.message();
#endif
    ASSERT_FALSE(no_link) << no_link.message();
    small_book().save(dir / "link.xlsx");
    // symlink_status looks at the link itself, where status would follow it. Renaming onto the
    // link's own path would turn it into a plain file and leave real.xlsx with its old content, so
    // the save must go to the file behind the link.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link.xlsx")));
    EXPECT_EQ(Book(real).cell(1, "A1")->text, "new");
}

}  // namespace
}  // namespace talvo::xlsx
