// Printable pages: the documents parsed back as XML (they are well-formed after the
// doctype line), and the print folder with a test opener that starts no browser.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <pugixml.hpp>
#include <regex>
#include <sstream>

#include "private_files_support.h"
#include "talvo/outputs/print_html.h"
#include "talvo/platform/platform.h"
#include "talvo/store/connection.h"
#include "talvo/store/db.h"
#include "talvo/support/errors.h"
#include "test_support.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Checks the doctype line, parses the rest as XML and throws if either fails, so building an
// object is itself a test that the page is well-formed. Nodes handed out point into doc, so the
// object has to outlive them.
struct Html {
    explicit Html(const std::string& text) : raw(text) {
        const std::string doctype = "<!doctype html>\n";
        if (text.rfind(doctype, 0) != 0) throw std::runtime_error("no doctype");
        // The parser's default options drop text that is just white space. That is why first_child
        // and last_child in the tests reach elements and not the line feeds between them.
        const auto result = doc.load_string(text.c_str() + doctype.size());
        if (!result) throw std::runtime_error(std::string("not well-formed: ") + result.description());
    }
    pugi::xpath_node_set all(const char* xpath) const { return doc.select_nodes(xpath); }
    // When nothing matches, the node is empty and its text and attributes read as "". A search
    // that finds nothing therefore fails the comparison that follows and does not crash.
    pugi::xml_node one(const char* xpath) const { return doc.select_node(xpath).node(); }
    std::string style() const { return one("/html/head/style").text().get(); }

    std::string raw;
    pugi::xml_document doc;
};

// Takes the height from the calendar cell rule. The pattern can't cross a closing brace, so a
// height in a later rule is not picked up by mistake. An empty string means that no such rule was
// found.
std::string cell_height(const Html& h) {
    std::smatch m;
    const std::string style = h.style();
    return std::regex_search(style, m, std::regex(R"(\.cal td \{[^}]*height: ([^;]+);)")) ? m[1].str() : "";
}
// Here the height has to be the first declaration of the rule, directly after the brace.
std::string row_height(const Html& h) {
    std::smatch m;
    const std::string style = h.style();
    return std::regex_search(style, m, std::regex(R"(\.dai tr\.row td \{ height: ([^;]+);)")) ? m[1].str() : "";
}

// Text of a node with its <br/> elements as line feeds.
std::string text_of(pugi::xml_node n) {
    // Goes through the children in document order and calls itself for elements other than br, so
    // text inside nested markup is kept. This lets a test compare a note, line breaks included,
    // with the string that was stored.
    std::string out;
    for (auto c : n.children()) {
        if (c.type() == pugi::node_pcdata)
            out += c.value();
        else if (std::string(c.name()) == "br")
            out += "\n";
        else
            out += text_of(c);
    }
    return out;
}

// Two digits for each part keep the times in order when they are compared as text, so 09:00 comes
// before 10:00.
std::string hhmm(int h, int m) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", h, m);
    return buf;
}

class PrintHtmlTest : public testing::DbTest {
protected:
    // Inserts and commits one visit. User code and helper code are the same in each row, so the
    // tests tell people apart by name alone.
    void add(const std::string& date, const std::string& start, const std::string& end, const std::string& user,
             const std::string& helper, const std::string& type = "身体", const std::string& note = "") {
        conn_of(d()).execute(
            "INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
            " user_name, helper_name, note) VALUES ('k', ?, 'u', '1', ?, ?, 'h', ?, ?, ?, ?)",
            {date, start, end, type, user, helper, note});
        d().commit();
    }
};

// ---- The document ---------------------------------------------------------------------------------------

TEST(PrintHtmlDoc, StructureStyleSheetAndLastPage) {
    // The title is given raw and has to come back unchanged from the parser, which works only if
    // it was escaped on the way out. The body is ready markup and goes in as it is.
    const Html h(detail::_doc("題<&>", "<div class=\"page\">1</div>\n<div class=\"page\">2</div>\n", "portrait"));
    EXPECT_STREQ(h.one("/html").attribute("lang").value(), "ja");
    EXPECT_STREQ(h.one("/html/head/meta").attribute("charset").value(), "utf-8");
    EXPECT_STREQ(h.one("/html/head/title").text().get(), "題<&>");

    // Toolbar first, script last, and the pages in a parent of their own so that the
    // last page is its parent's last child.
    auto body = h.one("/html/body");
    auto bar = body.first_child();
    EXPECT_STREQ(bar.attribute("class").value(), "bar");
    EXPECT_STREQ(bar.child("button").text().get(), "印刷する");
    EXPECT_NE(std::string(bar.child("button").attribute("onclick").value()).find("print()"), std::string::npos);
    EXPECT_STREQ(bar.child("span").text().get(), "印刷画面の「送信先」で「PDFに保存」を選ぶと、PDFにもできます。");
    EXPECT_STREQ(body.last_child().name(), "script");
    // Looks for one number in the script's text. The script itself is not run here.
    EXPECT_NE(std::string(body.last_child().text().get()).find("300"), std::string::npos);
    const auto pages = h.all("//div[@class='page']");
    ASSERT_EQ(pages.size(), 2u);
    // The style rule .page:last-child removes the page break after the last page. It takes effect
    // only if nothing follows that page inside its parent. With the script as a later sibling,
    // printing would end with a blank sheet.
    EXPECT_EQ(pages[1].node().parent().last_child(), pages[1].node());
    EXPECT_EQ(pages[0].node().parent(), pages[1].node().parent());

    // The rules in their order, with the parameters filled in.
    const std::string style = h.style();
    std::vector<std::string> selectors;
    // A selector counts only at the start of the text or of a line. The .bar rule inside @media
    // print stands on the same line as its parent, so it isn't listed a second time.
    const std::regex rule(R"((^|\n)([^{}\n]+?) \{)");
    for (auto it = std::sregex_iterator(style.begin(), style.end(), rule); it != std::sregex_iterator(); ++it)
        selectors.push_back((*it)[2]);
    // The order is part of the check, because of two rules with equal weight the later one wins.
    EXPECT_EQ(selectors, (std::vector<std::string>{"@page",
                                                   "*",
                                                   "body",
                                                   ".bar",
                                                   ".bar button",
                                                   ".page",
                                                   ".page:last-child",
                                                   "h1",
                                                   "table",
                                                   "th, td",
                                                   ".cal th",
                                                   ".cal td",
                                                   ".cal .d",
                                                   ".cal .e",
                                                   ".red",
                                                   ".blue",
                                                   ".dai td, .dai th",
                                                   ".dai",
                                                   ".dai tr.row td",
                                                   ".dai td.nt",
                                                   "@media print"}));
    EXPECT_NE(style.find("@page { size: A4 portrait; margin: 10mm; }"), std::string::npos);
    EXPECT_NE(style.find(".page:last-child { page-break-after: auto; }"), std::string::npos);
    EXPECT_NE(style.find("@media print { .bar { display: none; } }"), std::string::npos);
    // Without height arguments both heights fall back to auto, so rows grow with their content.
    EXPECT_EQ(cell_height(h), "auto");
    EXPECT_EQ(row_height(h), "auto");
    // No placeholder may be left in the finished style sheet. The other checks would not notice
    // one that remained beside the text put in.
    EXPECT_EQ(style.find('{' + std::string("orientation}")), std::string::npos);
}

TEST(PrintHtmlDoc, EscapesTheFiveCharacters) {
    // The expected text also shows that each character is replaced just once: escaping the
    // ampersand after the others would turn &lt; into &amp;lt;.
    EXPECT_EQ(detail::_escape(R"(<a href="x">&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&amp;&#x27;&lt;/a&gt;");
    EXPECT_EQ(detail::_escape("田中　健一"), "田中　健一");
}

// ---- Calendars ----------------------------------------------------------------------------------------------

TEST_F(PrintHtmlTest, WeekRowsAndCellHeights) {
    // Unlike the workbook, the page gives each month the weeks it has: August 2026 touches six,
    // February exactly four and December five. The cells get lower as the weeks get more, so that
    // a month fits on one page.
    struct Case {
        int month;
        std::size_t weeks;
        const char* height;
    } cases[] = {{8, 6, "27mm"}, {2, 4, "36mm"}, {12, 5, "32mm"}};
    for (const auto& c : cases) {
        const Html h(calendar_html(d(), 2026, c.month, {"利用　者"}, CalendarKind::user));
        // One more table row than weeks, for the weekday names. The person has no visits, but the
        // page is still made.
        EXPECT_EQ(h.all("//table[@class='cal']/tr").size(), c.weeks + 1) << c.month;
        EXPECT_EQ(cell_height(h), c.height) << c.month;
        EXPECT_NE(h.style().find("size: A4 landscape"), std::string::npos);
    }
    const Html aug(calendar_html(d(), 2026, 8, {"利用　者"}, CalendarKind::user));
    // The sixth week is a row of its own: 30 and 31 on Sunday and Monday.
    auto last = aug.all("//table[@class='cal']/tr")[6].node();
    // Index 6 is the last row, after the header and five weeks. The 30th stands in the first cell
    // and the 31st in the one beside it, as plain numbers without the month.
    EXPECT_STREQ(last.child("td").child("div").text().get(), "30");
    EXPECT_STREQ(last.child("td").next_sibling("td").child("div").text().get(), "31");
    EXPECT_STREQ(aug.one("/html/head/title").text().get(), "利用者カレンダー 2026年8月");
}

TEST_F(PrintHtmlTest, CellHeightFollowsTheBusiestDayOfAllPages) {
    // Nine visits on one day for the first person and eight for the second lie on either side of
    // the limit: up to eight a day keeps the fixed height, and a ninth changes it to auto.
    for (int i = 0; i < 9; ++i) add("2026-12-02", hhmm(i, 0), "09:59", "多い　人", "支援　者");
    for (int i = 0; i < 8; ++i) add("2026-12-03", hhmm(10 + i, 0), "19:00", "普通　人", "支援　二");
    // Nine on one day of one page: every page of the document grows.
    const Html both(calendar_html(d(), 2026, 12, {"普通　人", "多い　人"}, CalendarKind::user));
    // The height sits in the one style sheet that both pages share, so it can't differ between
    // them. All 17 visits, 9 + 8, still have to be printed.
    EXPECT_EQ(cell_height(both), "auto");
    EXPECT_EQ(both.all("//div[@class='page']").size(), 2u);
    EXPECT_EQ(both.all("//div[@class='e']").size(), 17u);
    // A helper page alone with eight on a day: most is 8 and the fixed height holds.
    const Html helper(calendar_html(d(), 2026, 12, {"支援　二"}, CalendarKind::helper));
    // December has five weeks, which gives 32mm. The nine visits belong to another helper, who is
    // not in this document and so does not count.
    EXPECT_EQ(cell_height(helper), "32mm");
    EXPECT_STREQ(helper.one("/html/head/title").text().get(), "ヘルパーカレンダー 2026年12月");
}

TEST_F(PrintHtmlTest, DayColoursAndEntries) {
    conn_of(d()).execute("INSERT INTO holidays (date, name) VALUES ('2026-08-11', '山の日')");
    d().commit();
    // The later visit is stored first, so the entries below are in order only if the page sorts
    // them by start time.
    add("2026-08-03", "09:00", "10:00", "利用　者", "支援　者");
    add("2026-08-03", "08:00", "08:30", "利用　者", "支援　者", "家事");
    auto day_class = [](const Html& h, int day) {
        // The class is "d ", blank included, followed by the colour, so a day without colour has
        // the trailing blank alone. Comparing the whole text keeps day 1 from matching 11.
        const std::string xpath = "//div[starts-with(@class,'d ')][text()='" + std::to_string(day) + "']";
        return std::string(h.one(xpath.c_str()).attribute("class").value());
    };
    const Html user(calendar_html(d(), 2026, 8, {"利用　者"}, CalendarKind::user));
    EXPECT_EQ(day_class(user, 1), "d blue");  // Saturday
    EXPECT_EQ(day_class(user, 2), "d red");   // Sunday
    EXPECT_EQ(day_class(user, 3), "d ");
    EXPECT_EQ(day_class(user, 11), "d red");  // holiday
    // The day number and its visits are sibling blocks in one table cell, so the entries are found
    // through the parent.
    auto day3 = user.one("//div[text()='3']").parent();
    std::vector<std::string> entries;
    for (auto e : day3.children("div"))
        if (std::string(e.attribute("class").value()) == "e") entries.push_back(e.text().get());
    EXPECT_EQ(entries, (std::vector<std::string>{"支援 08:00-08:30 家", "支援 09:00-10:00 身"}));
    // An empty slot is an empty cell: August 2026 starts on a Saturday.
    auto first_week = user.all("//table[@class='cal']/tr")[1].node();
    // The Sunday cell of the first week must have no child at all, not even an empty day number.
    EXPECT_FALSE(first_week.child("td").first_child());

    // Helper pages leave Saturdays and Sundays without colour but still mark holidays in red, the
    // same split as in the workbook.
    const Html helper(calendar_html(d(), 2026, 8, {"支援　者"}, CalendarKind::helper));
    EXPECT_EQ(day_class(helper, 1), "d ");
    EXPECT_EQ(day_class(helper, 2), "d ");
    EXPECT_EQ(day_class(helper, 11), "d red");
}

// ---- Dispatch ledger --------------------------------------------------------------------------------------

TEST_F(PrintHtmlTest, LedgerPagesRowsAndNotes) {
    // The visit at 09:30 is stored before the one at 09:00, and the rows must come out the other
    // way round. Just one of the two has a note, and that note has a line break.
    add("2026-12-07", "09:30", "10:30", "利用　一", "支援　一", "身1", "一行目\n二行目");
    add("2026-12-07", "09:00", "10:00", "利用　二", "支援　二", "生2");
    const Html h(daicho_html(d(), 2026, 12));
    EXPECT_STREQ(h.one("/html/head/title").text().get(), "派遣台帳 2026年12月");
    EXPECT_NE(h.style().find("size: A4 portrait"), std::string::npos);
    EXPECT_EQ(cell_height(h), "auto");
    const auto pages = h.all("//div[@class='page']");
    // One page per day of the month, with or without visits, so day n is at index n - 1.
    ASSERT_EQ(pages.size(), 31u);

    auto day7 = pages[6].node();
    EXPECT_STREQ(day7.child("h1").text().get(), "派遣台帳NO.7　　2026/12/7（月）");
    std::vector<std::string> widths, heads;
    for (auto c : day7.child("table").children("col")) widths.push_back(c.attribute("style").value());
    // The widths add up to 100%: 20 + 3 × 9 + 33 + 20. The notes get the largest share.
    EXPECT_EQ(widths,
              (std::vector<std::string>{"width:20%", "width:9%", "width:9%", "width:9%", "width:33%", "width:20%"}));
    for (auto th : day7.select_nodes(".//tr/th")) heads.push_back(th.node().text().get());
    EXPECT_EQ(heads, (std::vector<std::string>{"利用者", "開始", "終了", "種別", "備考", "ヘルパー"}));

    const auto rows = day7.select_nodes(".//tr[@class='row']");
    ASSERT_EQ(rows.size(), 2u);
    std::vector<std::string> first;
    for (auto td : rows[0].node().children("td")) first.push_back(text_of(td));
    // A visit without a note still has its cell, with empty text, or the helper's name would slip
    // into the wrong column.
    EXPECT_EQ(first, (std::vector<std::string>{"利用　二", "09:00", "10:00", "生2", "", "支援　二"}));
    auto note = rows[1].node().select_node("td[@class='nt']").node();
    EXPECT_EQ(text_of(note), "一行目\n二行目");
    // The text alone would not prove this, since a raw line feed in the source would read the same
    // but be shown as a blank by the browser.
    EXPECT_TRUE(note.child("br"));

    // A day without records: the header row only.
    EXPECT_EQ(pages[0].node().select_nodes(".//tr").size(), 1u);
    EXPECT_STREQ(pages[0].node().child("h1").text().get(), "派遣台帳NO.1　　2026/12/1（火）");
}

TEST_F(PrintHtmlTest, LedgerRowHeightSetting) {
    // The same texts are accepted and refused as for the workbook, but the value ends up in a
    // style rule. It must be written in plain decimals: 1e2 becomes 100pt, and 100000.0 loses its
    // decimal and must not fall back to exponent form.
    struct Case {
        std::optional<std::string> setting;
        const char* height;
    } cases[] = {{"25", "25pt"},           {"25.5", "25.5pt"},    {"0", "auto"},     {"abc", "auto"},   {"inf", "auto"},
                 {"0x19", "auto"},         {"1e2", "100pt"},      {"2.5E1", "25pt"}, {"1e400", "auto"}, {"nan", "auto"},
                 {"100000.0", "100000pt"}, {std::nullopt, "auto"}};
    for (const auto& c : cases) {
        // The setting outlives each case in the database, so the last one has to delete it to test
        // its absence.
        if (c.setting)
            d().set_setting("daicho_row_height", *c.setting);
        else
            d().delete_setting("daicho_row_height");
        // February has no visits here. The height can still be checked, because the rule is in the
        // style sheet whether or not a row uses it.
        EXPECT_EQ(row_height(Html(daicho_html(d(), 2026, 2))), c.height) << c.setting.value_or("(none)");
    }
}

TEST_F(PrintHtmlTest, NamesAndNotesAreShownLiterally) {
    // Contains each of the five characters that need escaping. It goes into the user, helper, type
    // and note columns, so a single unescaped field is enough to fail the search for raw tags.
    const std::string odd = R"(<b>&"'山)";
    add("2026-12-01", "09:00", "10:00", odd, odd + "助", odd, odd + "\n<i>");
    const std::string cal = calendar_html(d(), 2026, 12, {odd}, CalendarKind::user);
    const std::string led = daicho_html(d(), 2026, 12);
    for (const std::string* doc : {&cal, &led}) {
        EXPECT_EQ(doc->find("<b>"), std::string::npos);
        EXPECT_EQ(doc->find("<i>"), std::string::npos);
        EXPECT_NE(doc->find("&lt;b&gt;&amp;&quot;&#x27;山"), std::string::npos);
    }
    // The search above shows that the text was escaped, and parsing it back shows that it was
    // escaped once. Text escaped twice would come back as &lt;b&gt; and not match.
    const Html c(cal);
    EXPECT_EQ(std::string(c.one("//h1").text().get()), "2026年12月予定表　　　　" + odd + "　様");
    const Html l(led);
    auto row = l.one("//tr[@class='row']");
    EXPECT_EQ(text_of(row.first_child()), odd);
    EXPECT_EQ(text_of(row.select_node("td[@class='nt']").node()), odd + "\n<i>");
}

// ---- The print folder ----------------------------------------------------------------------------------

#ifndef _WIN32  // the print folder's owner and modes are Unix's; Windows uses the user's temporary folder
// Points the system's temporary folder at a test folder and records what would be opened.
class PrintFolderTest : public ::testing::Test {
protected:
    // Runs after the fixture is constructed, and the earlier runtime folder was already stored by
    // a member initializer at that point. The temporary folder is stored here, before it is
    // overwritten. With the runtime folder unset, the tests start from the fallback in the
    // temporary folder.
    void SetUp() override {
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        ::setenv("TMPDIR", tmp.path().string().c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");
        // The replacement notes the path and reports success or failure as the test wishes. It
        // holds a pointer to this fixture, so TearDown must remove it before the object goes away.
        platform::set_opener_for_tests([this](const fs::path& p) {
            opened.push_back(p);
            return open_result;
        });
    }
    // A variable that was not set before is removed again and not set to an empty text, which
    // programs may treat differently. This also undoes changes that a test made itself.
    void TearDown() override {
        platform::set_opener_for_tests({});
        if (saved_)
            ::setenv("TMPDIR", saved_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        if (saved_runtime_)
            ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    // Without a runtime folder: this user's folder in the temporary folder, named with the user's number.
    fs::path folder() const { return tmp.path() / fs::path(u8"Talvo印刷-" + std::u8string(uid_.begin(), uid_.end())); }

    testing::TempDir tmp;
    std::vector<fs::path> opened;
    // Set to false, it makes the opener report that the page could not be shown.
    bool open_result = true;

private:
    std::optional<std::string> saved_;
    // Runs while the object is being constructed, so it sees the real value before SetUp removes
    // it.
    std::optional<std::string> saved_runtime_ = [] {
        const char* v = std::getenv("XDG_RUNTIME_DIR");
        return v ? std::optional<std::string>(v) : std::nullopt;
    }();
    // The effective user is the one the system checks for file access and records as owner of new
    // files.
    std::string uid_ = std::to_string(::geteuid());
};

// Binary mode keeps the bytes as they are, so a byte-order mark or changed line endings would
// show. A file that can't be opened reads as an empty string.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(PrintFolderTest, WritesOwnerOnlyFolderAndOpensThePage) {
    const std::string name = "利用者カレンダー_2026年12月.html";
    const fs::path file = open_in_browser("<p>一</p>", name);
    // The name is UTF-8. Going through char8_t says so to the path class, whatever the system's
    // own encoding is.
    EXPECT_EQ(file, folder() / fs::path(reinterpret_cast<const char8_t*>(name.c_str())));
    EXPECT_EQ(read_all(file), "<p>一</p>");  // UTF-8 as given, no byte-order mark
    EXPECT_EQ(opened, std::vector<fs::path>{file});
    // The mask keeps the nine read, write and enter bits and leaves out special bits that the
    // temporary folder may pass on.
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(testing::mode_of(file), 0600) << "the page holds names";

    // Opening it again replaces the earlier page and leaves no other file behind.
    open_in_browser("<p>二</p>", name);
    EXPECT_EQ(read_all(file), "<p>二</p>");
    // A count of one covers both cases: no second copy of the page and no temporary file from
    // writing it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(PrintFolderTest, AnExistingOpenFolderIsMadeOwnerOnly) {
    fs::create_directory(folder());
    // The permissions are set in a separate step because the process's umask would narrow those of
    // a newly created folder. The user's own folder is repaired here and not refused.
    fs::permissions(folder(), fs::perms::all);
    open_in_browser("x", "a.html");
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(PrintFolderTest, NeverWritesThroughALink) {
    const fs::path elsewhere = tmp.path() / "elsewhere";
    fs::create_directory(elsewhere);
    // First case: the print folder's name is itself a link to another folder. It has to be refused
    // before anything is written, which the empty target shows.
    fs::create_directory_symlink(elsewhere, folder());
    EXPECT_THROW(open_in_browser("x", "a.html"), FileAccessError);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // Removes the link and not the folder it points to, which clears the name for the second case.
    fs::remove(folder());

    fs::create_directory(folder());
    const fs::path target = tmp.path() / "target.txt";
    std::ofstream(target) << "keep";
    // Second case: the folder is genuine, but the page's own name is a link to a file elsewhere.
    // Writing through it would overwrite that file, so its content is read back afterwards.
    fs::create_symlink(target, folder() / "a.html");
    EXPECT_THROW(open_in_browser("x", "a.html"), FileAccessError);
    EXPECT_EQ(read_all(target), "keep");
    EXPECT_TRUE(opened.empty());
}

TEST_F(PrintFolderTest, RefusesAFolderWhosePermissionsItCannotChange) {
    // Only a folder's owner may change its permissions; an immutable folder stands in for
    // another user's folder when the tests run as root.
    fs::create_directory(folder());
    fs::permissions(folder(), fs::perms::all);
    const std::string quoted = "'" + folder().string() + "'";
    // The immutable flag makes a change of permissions fail even for root. Setting it needs
    // special rights and a file system that supports it, so where it fails the test is skipped.
    if (std::system(("chattr +i " + quoted + " 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "chattr unavailable";
    EXPECT_THROW(open_in_browser("x", "a.html"), FileAccessError);
    // The flag has to come off before the test ends, or the temporary folder could not be deleted.
    // EXPECT_THROW does not leave the test on failure, so this line is still reached.
    std::system(("chattr -i " + quoted).c_str());
    EXPECT_TRUE(fs::is_empty(folder()));
}

TEST_F(PrintFolderTest, AnotherUsersFolderIsRefusedAndTheirOldSharedOneIsNoObstacle) {
    // The folder every user once shared, made by another user.
    const fs::path shared = tmp.path() / fs::path(u8"Talvo印刷");
    fs::create_directory(shared);
    // Giving a folder to another user takes root's rights. The ASSERT ends the test here if that
    // fails, since the checks below would prove nothing.
    ASSERT_EQ(::chown(shared.c_str(), testing::OTHER_UID, testing::OTHER_UID), 0);
    const fs::path file = open_in_browser("x", "a.html");
    EXPECT_EQ(file.parent_path(), folder());
    EXPECT_TRUE(fs::is_empty(shared));

    // Another user's folder under this user's own name, whatever its permissions.
    fs::remove_all(folder());
    // Tried with closed and with open permissions, because the owner alone must decide: a folder
    // closed to others is still the wrong one if somebody else owns it.
    for (const fs::perms perms : {fs::perms::owner_all, fs::perms::all}) {
        fs::create_directory(folder());
        fs::permissions(folder(), perms, fs::perm_options::replace);
        ASSERT_EQ(::chown(folder().c_str(), testing::OTHER_UID, testing::OTHER_UID), 0);
        // Root could change the permissions of this folder, so a failing change can't be what
        // stops the call here. The refusal has to come from comparing the owner.
        EXPECT_THROW(open_in_browser("x", "a.html"), FileAccessError);
        EXPECT_TRUE(fs::is_empty(folder()));
        EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, perms) << "left to its owner";
        // Clears the name so that the next round can create the folder afresh.
        fs::remove(folder());
    }
    // Only the first call got as far as opening a page.
    EXPECT_EQ(opened, std::vector<fs::path>{file});
}

TEST_F(PrintFolderTest, TheSessionsRuntimeFolderIsUsedWhenItIsTheUsersOwn) {
    const fs::path runtime = tmp.path() / "run";
    fs::create_directory(runtime);
    // A runtime folder is accepted when it belongs to the user and nobody else may enter it. The
    // print folder inside needs no user number in its name, since the place is already private.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", runtime.string().c_str(), 1);
    EXPECT_EQ(open_in_browser("x", "a.html"), runtime / fs::path(u8"Talvo印刷") / "a.html");
    EXPECT_EQ(fs::status(runtime / fs::path(u8"Talvo印刷")).permissions() & fs::perms::all, fs::perms::owner_all);

    // One that others may enter is no private place.
    fs::permissions(runtime, fs::perms::all, fs::perm_options::replace);
    // Falls back to the numbered folder in the temporary folder, and does so without an error.
    EXPECT_EQ(open_in_browser("x", "a.html"), folder() / "a.html");
}

TEST_F(PrintFolderTest, FailuresReachTheCaller) {
    open_result = false;
    // The page can be written, but the opener reports failure. The caller has to hear of it, or
    // the user would wait for a window that never comes.
    EXPECT_THROW(open_in_browser("x", "a.html"), Error);
    // The name must be a plain file name. One with a folder part, a parent step or no text at all
    // could lead outside the print folder or name no file, and it is reported as a wrong argument
    // and not as an ordinary error.
    for (const char* bad : {"../a.html", "sub/a.html", "", ".."})
        EXPECT_THROW(open_in_browser("x", bad), std::invalid_argument) << bad;
}

TEST_F(PrintFolderTest, AFolderThatCannotBeMadeIsSaidInJapanese) {
    // A file stands where the temporary folder should be, so no folder can be created below it,
    // not even by root.
    const fs::path not_a_folder = tmp.path() / "file";
    std::ofstream(not_a_folder) << "x";
    ::setenv("TMPDIR", not_a_folder.string().c_str(), 1);
    try {
        open_in_browser("x", "a.html");
        // Without this line the test would pass if no exception came at all.
        ADD_FAILURE() << "no folder, yet the page was reported as written";
    } catch (const Error& e) {
        // The message names the full path. folder() still builds on the original temporary folder,
        // so only its last part is used, placed below the new one.
        EXPECT_EQ(e.message(), "印刷用のフォルダを作れませんでした：" + (not_a_folder / folder().filename()).string());
    }
    // The opener must not be called when there is no page to show.
    EXPECT_TRUE(opened.empty());
}
#endif

}  // namespace
}  // namespace talvo
