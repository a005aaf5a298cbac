// Calendar and dispatch-ledger workbooks: the sheet model cell by cell, and the saved
// file read back where the writer's output itself matters (titles, heights, breaks).
#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <pugixml.hpp>

#include "talvo/outputs/excel_out.h"
#include "talvo/rules/times.h"
#include "talvo/store/connection.h"
#include "talvo/store/db.h"
#include "talvo/support/errors.h"
#include "test_support.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using detail::_box;
using detail::_safe_sheet_title;
using xlsx::Line;
using xlsx::Sheet;

// ---- Reading the saved file ------------------------------------------------------------------

pugi::xml_node load_entry(pugi::xml_document& doc, const fs::path& file, const std::string& name) {
    // Reads one zip entry whole and parses it into the caller's document. The returned node is the
    // root element, because the parser's default options drop the XML declaration. The node points
    // into doc, so doc must outlive it, and loading a second entry into the same doc invalidates
    // the nodes of the first. Each failure it tests for is thrown, which ends the calling test
    // with a message.
    int err = 0;
    zip_t* za = zip_open(file.string().c_str(), ZIP_RDONLY, &err);
    if (!za) throw std::runtime_error("not a zip file");
    zip_stat_t st;
    if (zip_stat(za, name.c_str(), 0, &st) != 0) {
        zip_close(za);
        throw std::runtime_error("no entry " + name);
    }
    // The stat size is the uncompressed length, so the buffer holds the entire entry and one read
    // is enough.
    std::string xml(st.size, '\0');
    zip_file_t* f = zip_fopen(za, name.c_str(), 0);
    zip_fread(f, xml.data(), st.size);
    zip_fclose(f);
    zip_close(za);
    if (!doc.load_buffer(xml.data(), xml.size())) throw std::runtime_error("bad XML in " + name);
    return doc.first_child();
}

// Titles come back in workbook order, so the tests compare the sheet order as well as the names.
std::vector<std::string> saved_sheet_names(const fs::path& file) {
    pugi::xml_document doc;
    std::vector<std::string> out;
    for (auto s : load_entry(doc, file, "xl/workbook.xml").child("sheets").children("sheet"))
        out.push_back(s.attribute("name").value());
    return out;
}

// ---- Fixture ------------------------------------------------------------------------------------

class ExcelOutTest : public testing::DbTest {
protected:
    // Inserts one visit and commits it. The key, type number and helper code are the same in each
    // row, so helpers differ by name alone, while user_code can be varied to get two people with
    // one name. The bound values follow the column list, where the service type stands before the
    // two names, and not the order of the parameters.
    void add(const std::string& date, const std::string& start, const std::string& end, const std::string& user,
             const std::string& helper, const std::string& type = "身体", const std::string& note = "",
             const std::string& user_code = "0001") {
        conn_of(d()).execute(
            "INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
            " user_name, helper_name, note) VALUES ('k', ?, ?, '1', ?, ?, 'h', ?, ?, ?, ?)",
            {date, user_code, start, end, type, user, helper, note});
        d().commit();
    }
    // The name is the same for each holiday, since the tests look only at the date. The date
    // column is what turns a day red in the calendars.
    void holiday(const std::string& date) {
        conn_of(d()).execute("INSERT INTO holidays (date, name) VALUES (?, '祝日')", {date});
        d().commit();
    }
};

// Gives an empty string for a cell that does not exist, is blank or holds a number. To prove that
// a cell is blank, use empty_at instead.
std::string text_at(const Sheet& s, const char* ref) {
    const xlsx::Cell* c = s.find(ref);
    const auto* t = c ? std::get_if<std::string>(&c->value) : nullptr;
    return t ? *t : std::string();
}
// Gives nullopt for a cell holding text, so a check against a number also proves the type: day 1
// stored as the text "1" would fail.
std::optional<double> number_at(const Sheet& s, const char* ref) {
    const xlsx::Cell* c = s.find(ref);
    const auto* n = c ? std::get_if<double>(&c->value) : nullptr;
    return n ? std::optional<double>(*n) : std::nullopt;
}
// A cell may exist just to carry a border or font. It counts as empty as long as it has no value.
bool empty_at(const Sheet& s, int row, int col) {
    const xlsx::Cell* c = s.find(row, col);
    return !c || std::holds_alternative<std::monostate>(c->value);
}
// Returns a reference into the sheet, or to one static default style when the cell does not exist.
// The default is static so that the reference stays valid after the return.
const xlsx::Style& style_at(const Sheet& s, int row, int col) {
    static const xlsx::Style none{};
    const xlsx::Cell* c = s.find(row, col);
    return c ? c->style : none;
}
const xlsx::Style& style_at(const Sheet& s, const char* ref) {
    const auto r = xlsx::parse_ref(ref);
    return style_at(s, r.row, r.col);
}

// ---- Short names and sheet titles -------------------------------------------------------------------

TEST(ExcelOutNames, ShortNames) {
    struct Case {
        std::vector<std::string> names;
        std::map<std::string, std::string> labels;
    } cases[] = {
        {{"田中　健一", "田中　花子"}, {{"田中　健一", "田中健"}, {"田中　花子", "田中花"}}},
        {{"田中　健一", "田中　健二"}, {{"田中　健一", "田中健一"}, {"田中　健二", "田中健二"}}},
        {{"鈴木　一郎", "田中　健一", "田中　健二"},
         {{"鈴木　一郎", "鈴木"}, {"田中　健一", "田中健一"}, {"田中　健二", "田中健二"}}},
        {{"山本"}, {{"山本", "山本"}}},
        {{"田中", "田中　健一"}, {{"田中", "田中"}, {"田中　健一", "田中健"}}},
        // A half-width blank splits like a full-width one; duplicates count once.
        {{"佐藤 一郎", "佐藤　次郎", "佐藤 一郎"}, {{"佐藤 一郎", "佐藤一"}, {"佐藤　次郎", "佐藤次"}}},
        // Three pieces: the given name is the rest joined.
        {{"林　ア　リ", "林　イ"}, {{"林　ア　リ", "林ア"}, {"林　イ", "林イ"}}},
    };
    // The whole map is compared, so a repeated name must give one entry and no extra keys may
    // appear.
    for (const auto& c : cases) EXPECT_EQ(short_names(c.names), c.labels) << c.names.front();
}

TEST(ExcelOutNames, SafeSheetTitlesInOneWorkbook) {
    // Forty characters, well over the 31 that a sheet title may have. The plain cut keeps 31,
    // while the numbered one keeps 28 so that "(2)" still fits: 28 + 3 = 31.
    const std::string a40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    std::string kana30;
    for (int i = 0; i < 30; ++i) kana30 += "あ";
    // Names in the order they come, and the titles they must get.
    const std::pair<std::string, std::string> steps[] = {
        {"A/B", "A_B"},
        {"A_B", "A_B(2)"},
        {"a_b", "a_b(3)"},  // the same sheet as A_B to a spreadsheet program
        {a40, a40.substr(0, 31)},
        {a40 + "x", a40.substr(0, 28) + "(2)"},
        {"", "シート"},
        {"[]:*?/\\", "_______"},
        {"'引用'", "_引用_"},
        {"History", "History(2)"},
        {kana30 + "𠮷", kana30},  // 𠮷 takes two UTF-16 units and does not fit
        {kana30 + "い", kana30 + "い"},
        {kana30 + "𠮷𠮷", kana30.substr(0, 28 * 3) + "(2)"},
    };
    // The set is shared by the whole list, so the order of the steps matters: a_b gets (3) because
    // A_B and A_B(2) are already taken when case is ignored. The limit counts UTF-16 units. Thirty
    // kana plus 𠮷 make 32, so the pair is dropped whole and not split, whereas thirty kana plus い
    // make exactly 31. In the last step the cut title is taken, so 28 kana remain, at three UTF-8
    // bytes each.
    std::set<std::string> used;
    for (const auto& [name, title] : steps) {
        const std::string got = _safe_sheet_title(name, used);
        EXPECT_EQ(got, title) << name;
        EXPECT_TRUE(xlsx::valid_title(got)) << got;
    }
}

// ---- Sheet building blocks ---------------------------------------------------------------------------

TEST(ExcelOutCalendar, BoxSetsOnlyTheOutlineEdges) {
    // The cells start with dotted lines on all four sides, so an edge that the box should have
    // left alone shows up as a change.
    Sheet s("x");
    for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 3; ++c) s.cell(r, c).style.border = {DOT, DOT, DOT, DOT};
    _box(s, xlsx::parse_range("A1:C3"));
    using B = xlsx::Border;
    // The four values are left, right, top and bottom. A corner gets two thin edges, a side cell
    // one and the centre none.
    EXPECT_EQ(style_at(s, "A1").border, (B{THIN, DOT, THIN, DOT}));
    EXPECT_EQ(style_at(s, "B1").border, (B{DOT, DOT, THIN, DOT}));
    EXPECT_EQ(style_at(s, "C3").border, (B{DOT, THIN, DOT, THIN}));
    EXPECT_EQ(style_at(s, "B2").border, (B{DOT, DOT, DOT, DOT}));
    // In a range of one cell the same cell is first and last in both directions, so it gets all
    // four edges. The cell does not exist beforehand, so the box has to create it.
    Sheet one("y");
    _box(one, xlsx::parse_range("B2"));
    EXPECT_EQ(style_at(one, "B2").border, (B{THIN, THIN, THIN, THIN}));
}

TEST_F(ExcelOutTest, PagesTitlesEntriesAndLabels) {
    // The afternoon visit is stored first, so the entries come out in time order only if the pages
    // sort them.
    add("2026-12-07", "13:00", "14:00", "田中　健一", "田中　健二", "家事");
    add("2026-12-07", "09:30", "10:30", "田中　健一", "田中　健一", "身体");
    add("2026-12-08", "09:00", "10:00", "山田　花子", "鈴木　一郎");
    add("2026-11-30", "09:00", "10:00", "田中　健一", "佐藤　一郎");  // another month
    // Another person of the same name shares the page.
    add("2026-12-09", "08:00", "09:00", "田中　健一", "鈴木　一郎", "身体", "", "0099");

    // The second person has no visits but must still get a page, with no entries. User pages
    // reserve 7 entry lines per day, helper pages 8.
    const auto pages = calendar_pages(d(), 2026, 12, {"田中　健一", "居ない　人"}, CalendarKind::user);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].title, "2026年12月予定表　　　　田中　健一　様");
    EXPECT_EQ(pages[0].base_lines, 7);
    // Labels are unique among all helpers of the month, not only this user's.
    const std::map<int, std::vector<std::string>> expected = {
        {7, {"田中健一 09:30-10:30 身", "田中健二 13:00-14:00 家"}},
        {9, {"鈴木 08:00-09:00 身"}},
    };
    // The keys are days of the month. The November visit would show up as key 30, and the visit
    // under user code 0099 must appear on day 9, because people are matched by name and not by
    // code.
    EXPECT_EQ(pages[0].entries, expected);
    EXPECT_TRUE(pages[1].entries.empty());

    // A helper's page names the user in each entry, and its title has no 様. 山田 is the only user of
    // that family name, so the label stays short.
    const auto helper = calendar_pages(d(), 2026, 12, {"鈴木　一郎"}, CalendarKind::helper);
    EXPECT_EQ(helper[0].title, "2026年12月予定表　　　　鈴木　一郎");
    EXPECT_EQ(helper[0].base_lines, 8);
    EXPECT_EQ(helper[0].entries.at(8), std::vector<std::string>{"山田 09:00-10:00 身"});

    const auto [users, helpers] = people_in_month(d(), 2026, 12);
    EXPECT_EQ(users, (std::vector<std::string>{"山田　花子", "田中　健一"}));  // U+5C71 before U+7530
    EXPECT_EQ(helpers, (std::vector<std::string>{"田中　健一", "田中　健二", "鈴木　一郎"}));
}

// ---- One person's sheet --------------------------------------------------------------------------------

struct Layout {
    // The expected sizes that differ between user and helper sheets. Heights and fonts are in
    // points, widths in spreadsheet column units and margins in inches, which is why the callers
    // divide centimetres by 2.54.
    double height, weekday_font, width, title_height, title_font, left, top;
};

// Checks what the person sheets have in common, with last_row as 2 + 5 × (entry lines + 1). The
// ASSERT inside leaves this function only, so the calling test goes on after it.
void expect_layout(const Sheet& s, int last_row, const Layout& l) {
    EXPECT_EQ(s.row_height(1), l.title_height);
    EXPECT_EQ(style_at(s, "A1").font.size, l.title_font);
    EXPECT_EQ(style_at(s, "A1").alignment, xlsx::Alignment{});
    for (int r = 2; r <= last_row; ++r) EXPECT_EQ(s.row_height(r), l.height) << r;
    // The first row below the grid must have no height, which shows that the sheet ends where
    // expected.
    EXPECT_EQ(s.row_height(last_row + 1), std::nullopt);
    for (int c = 1; c <= 7; ++c) {
        EXPECT_EQ(s.column_width(c), l.width);
        EXPECT_EQ(style_at(s, 2, c).font.size, l.weekday_font);
        EXPECT_EQ(style_at(s, 2, c).fill, GRAY);
    }
    // One page wide and one page high: the whole month is scaled onto a single landscape sheet, so
    // there is no manual page break either.
    const auto& page = s.page_setup();
    EXPECT_EQ(page.orientation, xlsx::Orientation::landscape);
    ASSERT_TRUE(page.margins && page.fit);
    EXPECT_DOUBLE_EQ(page.margins->left, l.left);
    EXPECT_DOUBLE_EQ(page.margins->top, l.top);
    EXPECT_EQ(page.margins->right, 0.0);
    EXPECT_EQ(page.margins->bottom, 0.0);
    EXPECT_DOUBLE_EQ(*page.margins->header, 1.8 / 2.54);
    EXPECT_DOUBLE_EQ(*page.margins->footer, 1.8 / 2.54);
    EXPECT_EQ(page.fit->width, 1);
    EXPECT_EQ(page.fit->height, 1);
    EXPECT_TRUE(s.row_breaks().empty());
}

TEST_F(ExcelOutTest, AugustFoldsTheSixthWeekIntoTheFirst) {
    add("2026-08-30", "09:00", "10:00", "利用　者", "支援　者");
    add("2026-08-31", "11:00", "12:00", "利用　者", "支援　者");
    // August 2026 starts on a Saturday and has 31 days, so it touches six weeks, but the sheet has
    // five blocks. The 30th and 31st go into the free Sunday and Monday slots of the first block.
    const auto wb = detail::_calendar_workbook(d(), 2026, 8, {"利用　者"}, CalendarKind::user);
    const Sheet& s = wb.sheets().front();

    EXPECT_EQ(text_at(s, "A1"), "2026年8月予定表　　　　利用　者　様");
    // The folded days are text with the month in front, so they can't be mistaken for days at the
    // start of the month. The other days are numbers.
    EXPECT_EQ(text_at(s, "A3"), "8/30");
    EXPECT_EQ(text_at(s, "B3"), "8/31");
    EXPECT_EQ(style_at(s, "A3").font.color, RED);
    EXPECT_EQ(style_at(s, "B3").font.color, std::nullopt);
    // The visits have to move with their days: they appear under the folded dates in the first
    // block.
    EXPECT_EQ(text_at(s, "A4"), "支援 09:00-10:00 身");
    EXPECT_EQ(text_at(s, "B4"), "支援 11:00-12:00 身");
    EXPECT_EQ(number_at(s, "G3"), 1.0);
    EXPECT_EQ(style_at(s, "G3").font.color, BLUE);
    // Empty day cells are size 14 without colour; the fifth week is the last block.
    EXPECT_TRUE(empty_at(s, 3, 3));
    EXPECT_EQ(style_at(s, "C3").font.size, 14.0);
    // Blocks are 8 rows high here, one day row and 7 entry lines, so the fifth starts at 3 + 4 × 8
    // = 35 and the grid ends on row 42.
    EXPECT_EQ(number_at(s, "A35"), 23.0);
    EXPECT_EQ(number_at(s, "G35"), 29.0);
    // Row 20 is the first entry line of the third block, one below its day row 19. It carries the
    // entry style even though that day has no visit.
    EXPECT_EQ(style_at(s, "D20").alignment, (xlsx::Alignment{xlsx::HAlign::center, xlsx::VAlign::bottom, true, false}));
    EXPECT_EQ(style_at(s, "D20").font.size, 10.0);
    for (int c = 1; c <= 7; ++c) EXPECT_EQ(text_at(s, xlsx::ref_text(2, c).c_str()), WEEKDAY_NAMES[c - 1]);
    expect_layout(s, 42, {15, 14, 19, 30, 14, 1.5 / 2.54, 0.5 / 2.54});
}

TEST_F(ExcelOutTest, FebruaryKeepsAnEmptyFifthWeek) {
    Sheet s("x");
    // February 2026 starts on a Sunday and fills exactly four weeks. With 8 entry lines a block is
    // 9 rows high, so the unused fifth block starts at 3 + 4 × 9 = 39 and the grid still ends on
    // row 47. The last argument switches the weekend colours, which are off here.
    detail::_write_person_calendar(s, 2026, 2, "t", {}, 8, {}, false);
    EXPECT_EQ(number_at(s, "A3"), 1.0);
    EXPECT_EQ(number_at(s, "G30"), 28.0);  // fourth block: 3 + 3 × 9
    for (int c = 1; c <= 7; ++c) {
        // The unused week keeps its day row style and upper line, so the sheet has the same shape
        // in each month.
        EXPECT_TRUE(empty_at(s, 39, c));
        EXPECT_EQ(style_at(s, 39, c).font.size, 14.0);
        EXPECT_EQ(style_at(s, 39, c).border.top, THIN);
    }
    expect_layout(s, 47, {13.5, 13, 20.6, 14.25, 12, 0, 0});
}

TEST_F(ExcelOutTest, GridLinesOutlineColumnsAndDayRowsOnly) {
    Sheet s("x");
    detail::_write_person_calendar(s, 2026, 12, "t", {}, 7, {}, true);
    // Day rows are 8 apart because 7 entry lines follow each. They have a line above and below,
    // while entry rows have side lines only, so the visits of a day read as one box. Row 2 has no
    // lower line of its own, since the upper line of row 3 serves for both, and row 42 closes the
    // grid.
    const std::set<int> day_rows = {3, 11, 19, 27, 35};
    for (int r = 2; r <= 42; ++r)
        for (int c = 1; c <= 7; ++c) {
            const auto& b = style_at(s, r, c).border;
            EXPECT_EQ(b.left, THIN);
            EXPECT_EQ(b.right, THIN);
            EXPECT_EQ(b.top, r == 2 || day_rows.count(r) ? THIN : Line::none) << r;
            EXPECT_EQ(b.bottom, r == 42 || day_rows.count(r) ? THIN : Line::none) << r;
        }
    // The title lies outside the grid and gets no lines.
    EXPECT_EQ(style_at(s, "A1").border, xlsx::Border{});
}

TEST_F(ExcelOutTest, DayColoursByKind) {
    // September 2026: Sunday 6, Saturday 5, Monday 21 a holiday, Saturday 19 made a holiday.
    holiday("2026-09-21");
    // The 19th is also a Saturday, so it shows which rule wins: a holiday is red even where the
    // weekend colour would be blue.
    holiday("2026-09-19");
    const auto holidays = d().holiday_dates();
    struct Case {
        bool weekend;
        const char* ref;  // day cells: rows 3, 11, 19, 27, 35 (L = 7)
        std::optional<xlsx::Color> color;
    } cases[] = {
        {true, "A11", RED},          {true, "G3", BLUE},          {true, "B27", RED},
        {true, "G19", RED},          {true, "C11", std::nullopt}, {false, "A11", std::nullopt},
        {false, "G3", std::nullopt}, {false, "B27", RED},         {false, "G19", RED},
    };
    // Both settings run over the same month. Without weekend colours, Sundays and Saturdays lose
    // theirs, but the two holidays stay red. C11 is Tuesday the 8th, an ordinary day without
    // colour.
    for (bool weekend : {true, false}) {
        Sheet s("x");
        detail::_write_person_calendar(s, 2026, 9, "t", {}, 7, holidays, weekend);
        for (const auto& c : cases) {
            if (c.weekend != weekend) continue;
            EXPECT_EQ(style_at(s, c.ref).font.color, c.color) << c.ref << weekend;
        }
    }
}

TEST_F(ExcelOutTest, TenVisitsOnOneDayGrowOnlyThatSheet) {
    // The index is both the hour and the visit's place in the day, so the tenth visit starts at
    // 09:00. Each text is five characters plus the terminator and fits the buffer.
    for (int i = 0; i < 10; ++i) {
        char start[8], end[8];
        std::snprintf(start, sizeof start, "%02d:00", i);
        std::snprintf(end, sizeof end, "%02d:30", i);
        add("2026-12-02", start, end, "多い　人", "支援　者");
    }
    add("2026-12-02", "09:00", "10:00", "普通　人", "支援　者");
    const fs::path file = dir / "cal.xlsx";
    // The return value is the number of sheets written. The file is read back further down, while
    // the cell checks use a workbook built in memory from the same arguments.
    EXPECT_EQ(build_calendars(d(), 2026, 12, {"多い　人", "普通　人"}, CalendarKind::user, file), 2);

    const auto wb = detail::_calendar_workbook(d(), 2026, 12, {"多い　人", "普通　人"}, CalendarKind::user);
    const Sheet& big = wb.sheets()[0];
    // December 2026 starts on a Tuesday, so Wednesday the 2nd is in column D. Its ten visits fill
    // rows 4 to 13, which needs 10 entry lines in place of 7.
    EXPECT_EQ(number_at(big, "D3"), 2.0);
    EXPECT_EQ(text_at(big, "D13"), "支援 09:00-09:30 身");
    EXPECT_EQ(number_at(big, "A14"), 6.0);  // second block starts after eleven rows
    // With blocks of 11 rows the grid ends at 2 + 5 × 11 = 57.
    EXPECT_EQ(style_at(big, 57, 1).border.bottom, THIN);

    // Read back: the last row of each sheet and its height as written.
    EXPECT_EQ(saved_sheet_names(file), (std::vector<std::string>{"多い　人", "普通　人"}));
    // The sheet number in the file and its expected last row. The second person has one visit and
    // keeps 42 rows, so one person's busy day does not stretch the others' sheets.
    for (const auto& [n, last] : {std::pair{1, 57}, std::pair{2, 42}}) {
        pugi::xml_document doc;
        auto rows = load_entry(doc, file, "xl/worksheets/sheet" + std::to_string(n) + ".xml")
                        .child("sheetData")
                        .children("row");
        // Counting the rows as well as taking the highest number shows that there are no gaps:
        // with equal values, each row up to the last was written with its height.
        int count = 0, max_row = 0;
        for (auto row : rows) {
            const int r = row.attribute("r").as_int();
            max_row = std::max(max_row, r);
            ++count;
            // Row 1 holds the title and has a height of its own. The others stay at 15 points on
            // the long sheet too, since it grows by adding rows.
            if (r >= 2) {
                EXPECT_STREQ(row.attribute("ht").value(), "15") << r;
                EXPECT_TRUE(row.attribute("customHeight").as_bool()) << r;
            }
        }
        EXPECT_EQ(max_row, last);
        EXPECT_EQ(count, last);
        // Loading into the same document discards the tree that rows points into, so this has to
        // come after the loop.
        EXPECT_EQ(load_entry(doc, file, "xl/worksheets/sheet" + std::to_string(n) + ".xml")
                      .child("pageSetup")
                      .attribute("paperSize")
                      .as_int(),
                  9);  // A4, whatever the printer's default
    }
}

TEST_F(ExcelOutTest, CalendarSheetTitlesInTheSavedWorkbook) {
    const fs::path file = dir / "t.xlsx";
    // None of these names has a visit, yet each gets a sheet. Titles are made unique across the
    // workbook: A/B turns into A_B first, so the real A_B has to take the number.
    EXPECT_EQ(build_calendars(d(), 2026, 12, {"A/B", "A_B", "History"}, CalendarKind::helper, file), 3);
    EXPECT_EQ(saved_sheet_names(file), (std::vector<std::string>{"A_B", "A_B(2)", "History(2)"}));
}

// ---- Dispatch ledger -------------------------------------------------------------------------------------

TEST_F(ExcelOutTest, LedgerDayBlocksMergesAndBreaks) {
    add("2026-12-01", "09:30", "10:30", "利用　一", "支援　一", "身1", "鍵は\nポスト");
    add("2026-12-01", "08:00", "09:00", "利用　二", "支援　二", "生2");
    add("2026-12-01", "08:00", "09:00", "利用　三", "支援　三", "生3");  // same times: id order
    add("2026-12-03", "10:00", "11:00", "利用　一", "支援　一");
    const auto wb = detail::_haken_daicho_workbook(d(), 2026, 12);
    // The whole month is one sheet with the days below each other, unlike the calendars with a
    // sheet per person.
    ASSERT_EQ(wb.sheets().size(), 1u);
    const Sheet& s = wb.sheets().front();
    EXPECT_EQ(s.title(), "派遣台帳2026年12月");

    EXPECT_EQ(text_at(s, "A1"), "派遣台帳NO.1");
    EXPECT_EQ(text_at(s, "D1"), "2026/12/1（火）");
    EXPECT_EQ(style_at(s, "A1").font.size, 12.0);
    EXPECT_EQ(style_at(s, "D1").font.size, 12.0);
    const char* heads[][2] = {{"A2", "利用者"}, {"C2", "開始"}, {"D2", "終了"},
                              {"E2", "種別"},   {"F2", "備考"}, {"I2", "ヘルパー"}};
    for (const auto& [ref, head] : heads) {
        EXPECT_EQ(text_at(s, ref), head);
        EXPECT_TRUE(style_at(s, ref).font.bold) << ref;
    }
    EXPECT_EQ(text_at(s, "A3"), "利用　二");
    EXPECT_EQ(text_at(s, "A4"), "利用　三");
    EXPECT_EQ(text_at(s, "A5"), "利用　一");
    EXPECT_EQ(text_at(s, "C5"), "09:30");
    // The text format keeps a time as typed, where a spreadsheet might otherwise turn 09:30 into a
    // time value when the cell is edited.
    EXPECT_EQ(style_at(s, "C5").number_format, "@");
    EXPECT_EQ(style_at(s, "D5").number_format, "@");
    EXPECT_EQ(text_at(s, "E5"), "身1");
    EXPECT_EQ(text_at(s, "F5"), "鍵は\nポスト");
    EXPECT_EQ(style_at(s, "F5").font.size, 9.0);
    EXPECT_TRUE(style_at(s, "F5").alignment.wrap);
    EXPECT_EQ(style_at(s, "F5").alignment.vertical, xlsx::VAlign::center);
    EXPECT_EQ(text_at(s, "I5"), "支援　一");
    // A record without a note leaves F4 blank and without the small wrapped style, which belongs
    // to cells with a note only.
    EXPECT_TRUE(empty_at(s, 4, 6));
    EXPECT_EQ(style_at(s, "F4").font.size, std::nullopt);
    EXPECT_FALSE(style_at(s, "F4").alignment.wrap);

    // Day 2 has no records: its title on row 8, header on 9, then its own break.
    EXPECT_EQ(text_at(s, "A8"), "派遣台帳NO.2");
    EXPECT_EQ(text_at(s, "A9"), "利用者");
    EXPECT_EQ(text_at(s, "A12"), "派遣台帳NO.3");
    std::vector<int> breaks = s.row_breaks();
    // Thirty breaks for 31 days, because none follows the last. A day takes a title, a header, its
    // records and two blank rows: 2 + 3 + 2 = 7 for day 1, then 4 more to 11 for the empty day 2,
    // then 5 more to 16 for day 3 with one record.
    ASSERT_EQ(breaks.size(), 30u);
    EXPECT_EQ(std::vector<int>(breaks.begin(), breaks.begin() + 3), (std::vector<int>{7, 11, 16}));

    // Merges that end by row 5 belong to day 1. The lists are compared in order: the two title
    // merges come first, then three for each header or record row, from left to right.
    std::vector<xlsx::Range> first_day;
    for (const auto& m : s.merges())
        if (m.last_row <= 5) first_day.push_back(m);
    std::vector<xlsx::Range> expected = {xlsx::parse_range("A1:B1"), xlsx::parse_range("D1:F1")};
    for (int r = 2; r <= 5; ++r)
        for (const auto& span : {"A%d:B%d", "F%d:H%d", "I%d:J%d"}) {
            char buf[16];
            std::snprintf(buf, sizeof buf, span, r, r);
            expected.push_back(xlsx::parse_range(buf));
        }
    EXPECT_EQ(first_day, expected);

    const double widths[] = {7, 7, 8, 8, 8, 10, 10, 10, 7, 7};
    for (int c = 1; c <= 10; ++c) EXPECT_EQ(s.column_width(c), widths[c - 1]);
    const auto& page = s.page_setup();
    EXPECT_EQ(page.orientation, xlsx::Orientation::portrait);
    EXPECT_EQ(page.fit->width, 1);
    // Height 0 leaves the number of pages open, so a month may run over as many as it needs. Only
    // the width is fitted to one page.
    EXPECT_EQ(page.fit->height, 0);
    EXPECT_EQ(page.margins->left + page.margins->right + page.margins->top + page.margins->bottom, 2.0);
    EXPECT_FALSE(page.margins->header || page.margins->footer);
}

TEST_F(ExcelOutTest, LedgerTableBorders) {
    add("2026-12-01", "09:00", "10:00", "利用　一", "支援　一");
    add("2026-12-01", "10:00", "11:00", "利用　二", "支援　二");
    const auto wb = detail::_haken_daicho_workbook(d(), 2026, 12);
    const Sheet& s = wb.sheets().front();
    for (int c = 1; c <= 10; ++c) EXPECT_EQ(style_at(s, 1, c).border, xlsx::Border{}) << c;  // title row
    // The outline runs around header and records together, rows 2 to 4. Cells on its rim are thin
    // on the outer side and dotted inside, so a corner such as A2 has thin left and top lines.
    for (int r = 2; r <= 4; ++r)
        for (int c = 1; c <= 10; ++c)
            EXPECT_EQ(style_at(s, r, c).border, (xlsx::Border{c == 1 ? THIN : DOT, c == 10 ? THIN : DOT,
                                                              r == 2 ? THIN : DOT, r == 4 ? THIN : DOT}))
                << r << "," << c;
    // Day 2 has no records (title 7, header 8): its header row alone carries the whole outline.
    const int header = 8;
    EXPECT_EQ(text_at(s, "A8"), "利用者");
    for (int c = 1; c <= 10; ++c)
        EXPECT_EQ(style_at(s, header, c).border, (xlsx::Border{c == 1 ? THIN : DOT, c == 10 ? THIN : DOT, THIN, THIN}));
}

TEST_F(ExcelOutTest, LedgerRowHeightSetting) {
    add("2026-12-01", "09:00", "10:00", "利用　一", "支援　一");
    // A height is used if the text, without surrounding blanks, is a finite decimal number above
    // zero, and an exponent is allowed. Zero, negative numbers, words, hexadecimal and values too
    // large for a double leave the height unset, so the spreadsheet program sizes the row.
    struct Case {
        std::optional<std::string> setting;
        std::optional<double> height;
    } cases[] = {{"25", 25.0},          {"25.5", 25.5},          {" 12 ", 12.0},
                 {"0", std::nullopt},   {"abc", std::nullopt},   {std::nullopt, std::nullopt},
                 {"inf", std::nullopt}, {"0x19", std::nullopt},  {"1e2", 100.0},
                 {"2.5E1", 25.0},       {"1e400", std::nullopt}, {"-1e2", std::nullopt},
                 {"nan", std::nullopt}};
    for (const auto& c : cases) {
        // The setting stays in the database from one case to the next, so the case without a
        // setting has to delete it.
        if (c.setting)
            d().set_setting("daicho_row_height", *c.setting);
        else
            d().delete_setting("daicho_row_height");
        const auto wb = detail::_haken_daicho_workbook(d(), 2026, 12);
        const Sheet& s = wb.sheets().front();
        EXPECT_EQ(s.row_height(3), c.height) << c.setting.value_or("(none)");
        // Row 3 holds the month's one record. Titles, headers and blank rows must stay without a
        // height whatever the setting is.
        for (int r = 1; r <= s.row_count(); ++r) {
            if (r == 3) continue;
            EXPECT_EQ(s.row_height(r), std::nullopt) << r;
        }
    }
}

TEST_F(ExcelOutTest, LedgerWorkbookAsSaved) {
    add("2026-12-07", "09:30", "10:30", "利用　一", "支援　一");
    d().set_setting("daicho_row_height", "25");
    const fs::path file = dir / "d.xlsx";
    // The return value is the number of days in the month, not of records: the February file holds
    // no record and still gives 28.
    EXPECT_EQ(build_haken_daicho(d(), 2026, 12, file), 31);
    EXPECT_EQ(build_haken_daicho(d(), 2026, 2, dir / "f.xlsx"), 28);
    EXPECT_EQ(saved_sheet_names(file), std::vector<std::string>{"派遣台帳2026年12月"});

    // Two documents are needed, because the nodes of the sheet are still in use when the styles
    // are loaded.
    pugi::xml_document doc, styles;
    auto ws = load_entry(doc, file, "xl/worksheets/sheet1.xml");
    std::vector<int> breaks;
    for (auto b : ws.child("rowBreaks").children("brk")) breaks.push_back(b.attribute("id").as_int());
    ASSERT_EQ(breaks.size(), 30u);
    // A day without records takes four rows; day 7 has one more.
    for (int d = 1; d <= 30; ++d) EXPECT_EQ(breaks[d - 1], 4 * d + (d >= 7 ? 1 : 0)) << d;
    // Each day merges two title ranges and three header ranges, which makes 31 × 5. The one record
    // adds three more.
    EXPECT_EQ(ws.child("mergeCells").attribute("count").as_int(), 31 * 5 + 3);
    EXPECT_EQ(ws.child("pageSetup").attribute("paperSize").as_int(), 9);

    // Day 7's record sits on row 27 (title 25, header 26): 25 pt; no other row has a height.
    auto row27 = ws.select_node("sheetData/row[@r='27']").node();
    EXPECT_STREQ(row27.attribute("ht").value(), "25");
    EXPECT_EQ(ws.select_nodes("sheetData/row[@ht]").size(), 1u);
    // Its start time is text in the text format.
    auto c27 = row27.select_node("c[@r='C27']").node();
    // The type "s" marks a shared string, which proves that the time was stored as text and not as
    // a fraction of a day.
    EXPECT_STREQ(c27.attribute("t").value(), "s");
    // The cell's style number counts from zero and XPath positions count from one, hence the + 1.
    // Format 49 is the built-in text format "@".
    auto xf = load_entry(styles, file, "xl/styles.xml")
                  .child("cellXfs")
                  .select_node(("xf[" + std::to_string(c27.attribute("s").as_int() + 1) + "]").c_str());
    EXPECT_EQ(xf.node().attribute("numFmtId").as_int(), 49);
}

}  // namespace
}  // namespace talvo
