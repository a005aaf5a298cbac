// The plugin "利用者のサービス時間" as built and signed with the program: its limits window,
// its workbook and its month check on a fixture month.
#include <Python.h>

#include <QHeaderView>
#include <QLineEdit>
#include <QTreeWidget>
#include <cstdio>
#include <pugixml.hpp>

#include "plugin_test_support.h"
#include "talvo/platform/platform.h"
#include "talvo/plugin_host/manager.h"
#include "talvo/store/connection.h"
#include "talvo/support/zip.h"
#include "test_ui_support.h"

namespace talvo::testing {
namespace {

// Google Test cases that drive a packaged plugin through the real main menu and read the results
// from its window, the plugin manager and an exported file. SetUp fills a database with visits
// around December 2026 and copies the package into a temporary plugin folder; making the menu then
// loads that folder. Cases click through the window with the helpers, and limits set there are
// read back through the manager's month warnings. Two further fixtures reuse this setup to time
// the month check on a large month and the start up to the first paint.
const std::filesystem::path SAMPLE = std::filesystem::path(TALVO_BUILT_PLUGINS_DIR) / "service_hours-1.0.0.talvoplugin";
const QString TITLE = QStringLiteral("利用者のサービス時間");

// Fixture totals for December: 0001 has three visits of 2 hours, so 6 hours; 0002 has two of 1.5,
// so 3; 0003 has 1. The expected texts in the cases rest on these numbers.
class SamplePlugin : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        db->save_person(PersonKind::User, 1, "0001", "山田　花子", "やまだ");
        db->save_person(PersonKind::User, 2, "0002", "佐藤　一郎", "さとう");
        db->save_person(PersonKind::User, 3, "0003", "高橋　三郎", "たかはし");
        db->save_person(PersonKind::Helper, 1, "H1", "鈴木　ヘルパー", "すずき");
        for (const char* d : {"2026-12-01", "2026-12-02", "2026-12-31"}) add("0001", d, "09:00", "11:00");
        // These two visits lie one day outside December on either side. If the month's bounds
        // slipped, the total of 0001 would come out above 6 hours.
        add("0001", "2026-11-30", "09:00", "11:00");
        add("0001", "2027-01-01", "09:00", "11:00");
        add("0002", "2026-12-03", "13:00", "14:30");
        add("0002", "2026-12-04", "13:00", "14:30");
        add("0003", "2026-12-05", "08:00", "09:00");
        // The package must be in the folder before the menu is made, because the menu's plugin
        // factory loads whatever the folder holds at that moment.
        std::filesystem::create_directories(dir / "plugins");
        std::filesystem::copy_file(SAMPLE, dir / "plugins" / SAMPLE.filename());
        // Replaces the opening of files by a note of the path, so a case can check what would be
        // opened without starting another program. Returning true reports success.
        platform::set_opener_for_tests([this](const std::filesystem::path& p) {
            opened.push_back(p);
            return true;
        });
        // The virtual call works here because SetUp runs on the finished object; from a
        // constructor it would not reach the override of a derived fixture.
        if (menu_at_setup()) make_menu_with_sample();
    }
    virtual bool menu_at_setup() const { return true; }
    void make_menu_with_sample() {
        ui::MainMenuOptions o;
        o.prompter = prompter;
        o.later = timers.later();
        // The factory receives the menu under construction, so the manager works on the same
        // database as the menu. The lambda uses the fixture's folder and must not outlive the
        // fixture.
        o.plugins = [this](ui::MainMenu& m) -> std::unique_ptr<ui::PluginHost> {
            auto mgr = std::make_unique<host::Manager>(m.db);
            mgr->load_all(dir / "plugins");  // the built-in key
            return mgr;
        };
        menu = std::make_unique<ui::MainMenu>(*db, std::move(o));
    }
    void TearDown() override {
        UiTest::TearDown();
        // The opener set in SetUp captures this fixture, so it is cleared before the fixture is
        // destroyed; left in place, it would hold a dangling pointer.
        platform::set_opener_for_tests({});
    }
    void add(const char* user, const char* date, const char* start, const char* end) {
        add_record_row(*db, date, start, end, user, "H1", "", "身体", "1");
    }
    // The cast is unchecked: it holds because the factory above makes a host::Manager. Call it
    // only once the menu exists.
    host::Manager& manager() { return static_cast<host::Manager&>(*menu->plugin_mgr); }

    // Goes the way a user does: main menu, then the plugin menu, then the entry with the plugin's
    // title. Returns null after recording a failure, so callers must check the result before using
    // it.
    QWidget* open_window() {
        click(menu.get(), QStringLiteral("帳票・集計（追加機能）"));
        click(menu->findChild<ui::PluginMenuWin*>(), TITLE);
        for (auto* w : menu->findChildren<ui::Window*>())
            if (w->windowTitle() == TITLE && w->isVisible()) return w;
        ADD_FAILURE() << "the plugin's window did not open";
        return nullptr;
    }
    // The window's entries: year, month, limit.
    QLineEdit* entry(QWidget* w, int i) { return w->findChildren<QLineEdit*>().at(i); }
    void show_month(QWidget* w, int year, int month) {
        entry(w, 0)->setText(QString::number(year));
        entry(w, 1)->setText(QString::number(month));
        click(w, QStringLiteral("表示"));
    }
    // The row is a position in the list as shown, not a user code. With December shown, row 0 is
    // 0002, row 1 is 0003 and row 2 is 0001.
    void set_limit(QWidget* w, int row, const QString& hours) {
        auto* t = w->findChild<QTreeWidget*>();
        t->setCurrentItem(t->topLevelItem(row));
        entry(w, 2)->setText(hours);
        click(w, QStringLiteral("上限を登録"));
    }

    std::vector<std::filesystem::path> opened;
};

TEST_F(SamplePlugin, LoadsWithTheBuiltInKeyAndAddsItsMenuAndCheck) {
    // The streamed message is evaluated only when the expectation fails, so front() is never
    // called on an empty list.
    EXPECT_TRUE(manager().problems.empty()) << manager().problems.front();
    // An assertion rather than an expectation, since the next line reads element 0.
    ASSERT_EQ(manager().menus.size(), 1u);
    EXPECT_EQ(manager().menus[0].label, TITLE.toStdString());
    EXPECT_EQ(manager().month_checks.size(), 1u);
    EXPECT_TRUE(manager().month_warnings(2026, 12).empty());  // no limits yet
}

TEST_F(SamplePlugin, TheWindowSetsLimitsAndTheCheckNamesEveryUserOverThem) {
    QWidget* w = open_window();
    ASSERT_NE(w, nullptr);
    show_month(w, 2026, 12);
    // In kana order, as every list of people.
    EXPECT_EQ(rows(w), (std::vector<QStringList>{{"0002", "佐藤　一郎", "3時間", "", ""},
                                                 {"0003", "高橋　三郎", "1時間", "", ""},
                                                 {"0001", "山田　花子", "6時間", "", ""}}));
    set_limit(w, 2, QStringLiteral("5"));
    set_limit(w, 0, QStringLiteral("3"));  // equal is within the limit
    EXPECT_EQ(rows(w)[0], (QStringList{"0002", "佐藤　一郎", "3時間", "3時間", "上限内"}));
    EXPECT_EQ(rows(w)[2], (QStringList{"0001", "山田　花子", "6時間", "5時間", "上限を超えています"}));
    // 0002 has 3 hours against a limit of 3 and 0003 has no limit, so only 0001 is named.
    EXPECT_EQ(manager().month_warnings(2026, 12),
              std::vector<std::string>{"山田　花子（0001）：予定 6時間／上限 5時間"});

    // Now 3 hours exceed 2.5. The warnings list 0001 before 0002, unlike the window, which shows
    // 0002 first.
    set_limit(w, 0, QStringLiteral("2.5"));
    EXPECT_EQ(manager().month_warnings(2026, 12),
              (std::vector<std::string>{"山田　花子（0001）：予定 6時間／上限 5時間",
                                        "佐藤　一郎（0002）：予定 3時間／上限 2時間30分"}));
    // Records of the months around it do not count.
    EXPECT_TRUE(manager().month_warnings(2026, 11).empty());
    // 0001 has 2 hours in each neighbouring month, under the limit of 5. Counting December's 6 as
    // well would give 8 and a warning.
    EXPECT_TRUE(manager().month_warnings(2027, 1).empty());

    // A limit that is no number is refused.
    set_limit(w, 1, QStringLiteral("たくさん"));
    EXPECT_EQ(prompter->texts("warn").back(), "上限は0から744までの時間数で入れてください。");
}

// The window opens wide enough for every column: 状態, the last, was once cut off at the right.
TEST_F(SamplePlugin, TheWindowShowsEveryColumnWhole) {
    QWidget* w = open_window();
    ASSERT_NE(w, nullptr);
    show_month(w, 2026, 12);
    set_limit(w, 2, QStringLiteral("5"));
    auto* t = w->findChild<QTreeWidget*>();
    const QString state = QStringLiteral("上限を超えています");
    // Makes sure the text measured below is the one really shown in the last column.
    ASSERT_EQ(t->topLevelItem(2)->text(4), state);
    const auto* header = t->header();
    const int last = header->count() - 1;
    EXPECT_EQ(t->headerItem()->text(last), QStringLiteral("状態"));
    // The right edge of the last column in viewport coordinates; beyond the viewport's width, part
    // of the column would be hidden.
    const int right = header->sectionViewportPosition(last) + header->sectionSize(last);
    EXPECT_LE(right, t->viewport()->width()) << "the 状態 column ends outside the list";
    EXPECT_GE(header->sectionSize(last), t->fontMetrics().horizontalAdvance(state)) << "its text does not fit";
}

TEST_F(SamplePlugin, ExportsTheMonthAsAWorkbookAndOpensIt) {
    QWidget* w = open_window();
    ASSERT_NE(w, nullptr);
    show_month(w, 2026, 12);
    set_limit(w, 2, QStringLiteral("5"));
    const auto path = dir / "時間.xlsx";
    // The answer to the file prompt is queued before the click, because the export asks for the
    // path while the click is being handled.
    prompter->files.push_back(QString::fromStdString(path.string()));
    click(w, QStringLiteral("Excelに書き出す"));
    ASSERT_TRUE(std::filesystem::exists(path))
        << (prompter->texts("warn").empty() ? "" : prompter->texts("warn").back());
    EXPECT_EQ(opened, std::vector<std::filesystem::path>{path});
    // Texts sit in the sheet or in the shared strings, as the writer chooses.
    const auto members = zip::read_members(read_file(path), {"xl/sharedStrings.xml", "xl/worksheets/sheet1.xml"});
    // Only the sheet is required; the shared strings may be absent.
    ASSERT_TRUE(members && members->contains("xl/worksheets/sheet1.xml"));
    std::string strings;
    for (const auto& [name, xml] : *members) {
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(xml.c_str())) << name;
        // Matching on the local name finds the text elements whatever namespace prefix the writer
        // uses. The line break after each text keeps two neighbours from forming a false match.
        for (const auto& t : doc.select_nodes("//*[local-name()='t']"))
            strings += std::string(t.node().text().get()) + "\n";
    }
    for (const char* text :
         {"利用者のサービス時間（2026年12月）", "山田　花子", "6時間", "5時間", "上限を超えています"})
        EXPECT_NE(strings.find(text), std::string::npos) << text;
}

class SamplePluginPerf : public SamplePlugin {
protected:
    // An office month: 1,000 service users with 13 visits each, every user with a limit.
    void fill_office_month() {
        // One transaction around the 14,000 inserts spares SQLite a commit for each of them.
        sqlite::Transaction t(conn_of(*db));
        auto& ins = conn_of(*db).prepare(
            "INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
            " user_name, helper_name) VALUES (?, ?, ?, '1', ?, ?, 'H1', '身体', ?, 'ヘルパー')");
        for (int u = 0; u < 1000; ++u) {
            char code_text[16];
            std::snprintf(code_text, sizeof code_text, "U%d", 1000 + u);
            const std::string code = code_text;
            // Nothing in this fixture creates the table, so it must already exist when the rows
            // are filled in.
            conn_of(*db).execute("INSERT INTO plugin_service_hours_limits (user_code, hours) VALUES (?, ?)",
                                 {code, 15.0});
            for (int v = 0; v < 13; ++v) {
                // Days run from 10 to 22, so they need no zero padding and the date stays in the
                // form YYYY-MM-DD.
                const std::string day = std::to_string(10 + v);
                // Users whose number divides by 3 get visits of 1.5 hours, 13 × 1.5 = 19.5 in the
                // month; the others get 13 hours. Code and day together keep the key unique.
                ins.bind_all({"k" + code + day, "2026-12-" + day, code, "09:00", u % 3 ? "10:00" : "10:30", "利用者"});
                while (ins.step()) {
                }
                // SQLite refuses new bindings on a statement that has been stepped and not reset.
                ins.reset();
            }
        }
        t.commit();
    }
};

TEST_F(SamplePluginPerf, MonthWarningsOfAnOfficeMonthTakeUnder50ms) {
    fill_office_month();
    std::vector<double> ms;
    std::size_t lines = 0;
    for (int i = 0; i < 7; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        lines = manager().month_warnings(2026, 12).size();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    // Of the numbers 0 to 999, 334 divide by 3. The three users from SetUp have no limit here and
    // add no line.
    EXPECT_EQ(lines, 334u);  // 13 visits of 1.5 hours pass the 15-hour limit; of 1 hour they do not
    std::sort(ms.begin(), ms.end());
    // The lower bound: the month's totals read by plain SQL.
    std::vector<double> sql_ms;
    for (int i = 0; i < 7; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        // Times are turned into minutes: 10:30 is 630, 09:00 is 540, so such a visit adds 90.
        // Dates compare correctly as text in this form.
        conn_of(*db).query(
            "SELECT user_code, SUM((CAST(substr(\"end\", 1, 2) AS INTEGER) * 60 + CAST(substr(\"end\", 4, 2) AS "
            "INTEGER))"
            " - (CAST(substr(start, 1, 2) AS INTEGER) * 60 + CAST(substr(start, 4, 2) AS INTEGER))) FROM records"
            " WHERE date BETWEEN '2026-12-01' AND '2026-12-31' GROUP BY user_code");
        sql_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(sql_ms.begin(), sql_ms.end());
    std::cout << "month_warnings on 13,000 records (ms): median " << ms[3] << ", max " << ms.back()
              << "; plain SQL totals: median " << sql_ms[3] << "\n";
    // With seven sorted runs, index 3 is the median, so a single slow run does not fail the case.
    // The plain SQL time is only printed for comparison.
    EXPECT_LT(ms[3], 50.0);
}

// Watches for the first paint of a widget.
class FirstPaint final : public QObject {
public:
    std::optional<std::chrono::steady_clock::time_point> at;
    // A filter sees the event before the widget handles it, so the time noted is the start of
    // painting. Later paints leave it unchanged, and the event is passed on as usual.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint && !at) at = std::chrono::steady_clock::now();
        return QObject::eventFilter(o, e);
    }
};

class SampleStartPerf : public SamplePlugin {
protected:
    // Keeps SetUp from making the menu, so that loading the plugin falls inside the measured time.
    bool menu_at_setup() const override { return false; }
};

TEST_F(SampleStartPerf, StartToFirstPaintWithThePluginInstalledTakesUnder300ms) {
    // ctest runs each case in a process of its own: the interpreter starts inside the timing.
    const bool cold = !Py_IsInitialized();
    FirstPaint watch;
    const auto t0 = std::chrono::steady_clock::now();
    make_menu_with_sample();
    menu->installEventFilter(&watch);
    menu->show();
    // Painting happens in the event loop, so events are processed in short slices until the filter
    // has noted one. The ten-second bound ends the wait if the window never paints.
    while (!watch.at && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    ASSERT_TRUE(watch.at);
    const double ms = std::chrono::duration<double, std::milli>(*watch.at - t0).count();
    std::cout << "main window with the sample plugin to first paint: " << ms << " ms"
              << (cold ? " (interpreter started inside)" : " (interpreter was running already)") << "\n";
    // A start that was quick only because the plugin failed to load must not pass.
    EXPECT_EQ(manager().menus.size(), 1u);
    EXPECT_LT(ms, 300.0);
}

}  // namespace
}  // namespace talvo::testing
