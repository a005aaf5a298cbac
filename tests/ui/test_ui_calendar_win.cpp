// The calendar window: choosing a month and people, printing through the browser and
// saving the workbook.
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "talvo/outputs/print_html.h"
#include "talvo/ui/calendar_win.h"
#include "talvo/ui/page_opener.h"
#include "test_ui_month_support.h"

namespace talvo::testing {
namespace {

using ui::CalendarWin;
namespace fs = std::filesystem;

// Works the calendar window from choosing a month and people to the two results, a page opened for
// printing and a saved workbook. The window has a service-user and a helper column with buttons of
// the same text, so the helpers pick a button by column. Timers do not run by themselves here:
// tests look at the pending ones and fire them by hand, which covers the delayed empty-month
// warning and the wait for the browser. Opened paths are collected in a list instead of reaching a
// real program, except in the test of a failing browser.
const std::string REFUSED = "ファイルを保存できませんでした。同じ名前のファイルをExcelで開いていたら閉じてください。";

// Adds the helpers that tell the two columns apart and a small set of visits over two months. A
// test that needs people in the lists calls some_visits() before open_win(), since the window
// fills its lists on opening.
class GuiCalendarWin : public MonthUiTest {
protected:
    void SetUp() override {
        MonthUiTest::SetUp();
        month_menu();
    }
    CalendarWin* open_win() { return static_cast<CalendarWin*>(menu->openers.at("calendar")()); }

    static QStringList names(QListWidget* list) {
        QStringList out;
        // Keeps the list's own order, so comparing the result checks the sorting as well.
        for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
        return out;
    }
    static void select_names(QListWidget* list, const QStringList& wanted) {
        // Sets each item either way, so a name that is not wanted is deselected and earlier
        // selections do not linger.
        for (int i = 0; i < list->count(); ++i) list->item(i)->setSelected(wanted.contains(list->item(i)->text()));
    }
    // The column's button with that text: the service-user column's first, the helper column's second.
    static QPushButton* column_button(CalendarWin* w, CalendarKind kind, const QString& text) {
        // findChildren gives the buttons in the order they were added, which is what tells the
        // columns apart. Exactly two are required, because one more button with the same text
        // would shift the choice without notice.
        std::vector<QPushButton*> found;
        for (auto* b : w->findChildren<QPushButton*>())
            if (b->text() == text) found.push_back(b);
        if (found.size() != 2) {
            ADD_FAILURE() << "expected two buttons " << text.toStdString();
            return nullptr;
        }
        return found[kind == CalendarKind::user ? 0 : 1];
    }
    static void press(CalendarWin* w, CalendarKind kind, const QString& text) {
        // When the button is missing, the failure is already recorded and nothing is clicked.
        if (auto* b = column_button(w, kind, text)) b->click();
    }
    static std::string read(const fs::path& p) {
        // Binary, so the page's bytes are compared as written, without line-end conversion.
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Two people on each side in December, but one user and one helper in November. The difference
    // shows which month a list or page was made from.
    void some_visits() {
        record("2026-12-07", "09:00", "10:00", "0001", "0001");
        record("2026-12-08", "09:00", "10:00", "0002", "0002");
        record("2026-11-30", "09:00", "10:00", "0002", "0001");
    }
};

TEST_F(GuiCalendarWin, OpensAtTheLatestMonthWithItsPeopleInTwoColumns) {
    some_visits();
    auto* w = open_win();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("カレンダー出力"));
    EXPECT_EQ(w->pickers().year_text(), QStringLiteral("2026"));
    EXPECT_EQ(w->pickers().month_text(), QStringLiteral("12"));
    // Code point order: 佐 (U+4F50) before 田 (U+7530), 山 (U+5C71) before 高 (U+9AD8).
    EXPECT_EQ(names(w->list(CalendarKind::user)), (QStringList{"佐藤　花子", "田中　健一"}));
    EXPECT_EQ(names(w->list(CalendarKind::helper)), (QStringList{"山田　太郎", "高橋　次郎"}));
    for (const char* label : {"利用者（複数選択可）", "ヘルパー（複数選択可）",
                              "「印刷」はブラウザで開いて印刷画面を出します（PDFにも保存できます）。"}) {
        // Each text may sit on any label of the window, so one match is enough.
        bool found = false;
        for (auto* l : w->findChildren<QLabel*>()) found |= l->text() == QString::fromUtf8(label);
        EXPECT_TRUE(found) << label;
    }
    // The empty-month warning is put on a 50 ms timer, so a month with records must leave no such
    // timer behind.
    EXPECT_EQ(std::count_if(timers.pending.begin(), timers.pending.end(), [](const auto& p) { return p.ms == 50; }), 0)
        << "no empty-month warning";

    // "表示" shows the month now picked; "すべて選択" selects a whole column.
    w->pickers().month->setCurrentIndex(w->pickers().month->findText("11"));
    click(w, QStringLiteral("表示"));
    // Just one of December's two users has a visit in November, so the list was rebuilt and not
    // merely kept.
    EXPECT_EQ(names(w->list(CalendarKind::user)), (QStringList{"佐藤　花子"}));
    press(w, CalendarKind::helper, QStringLiteral("すべて選択"));
    EXPECT_EQ(w->list(CalendarKind::helper)->selectedItems().size(), 1);
    // Selecting all the helpers must not touch the other column.
    EXPECT_TRUE(w->list(CalendarKind::user)->selectedItems().isEmpty());
}

TEST_F(GuiCalendarWin, AMonthWithoutRecordsWarnsJustAfterOpeningAndNothingCanBeMade) {
    auto* w = open_win();
    EXPECT_EQ(w->pickers().month_text(), QStringLiteral("12"));
    EXPECT_TRUE(prompter->shown.empty()) << "the warning waits until the window is up";
    // The warning exists so far as a pending timer only; firing the newest one shows it.
    ASSERT_FALSE(timers.pending.empty());
    EXPECT_EQ(timers.pending.back().ms, 50);
    timers.fire(timers.pending.size() - 1);
    EXPECT_EQ(
        prompter->texts("warn"),
        std::vector<std::string>{"2026年12月の予定がまだありません。\n先に「予定表作成」で予定を作ってください。"});

    const std::vector<std::pair<CalendarKind, std::string>> cases = {
        {CalendarKind::user, "利用者が選択されていません。利用者を選択してください（「すべて選択」もあります）。"},
        {CalendarKind::helper,
         "ヘルパーが選択されていません。ヘルパーを選択してください（「すべて選択」もあります）。"},
    };
    for (const auto& [kind, message] : cases) {
        const QString word = kind == CalendarKind::user ? QStringLiteral("利用者") : QStringLiteral("ヘルパー");
        prompter->shown.clear();
        // The print button's text names its column and is unique. The save button has the same
        // text in both columns and has to be found by position.
        click(w, word + QStringLiteral("カレンダーを印刷"));
        press(w, kind, QStringLiteral("Excelファイルで保存"));
        // Printing and saving must refuse with the same words, one warning from each click.
        EXPECT_EQ(prompter->texts("warn"), std::vector<std::string>(2, message));
    }
    EXPECT_TRUE(opened.empty());
}

TEST_F(GuiCalendarWin, ABrowserThatFailsToOpenIsReportedWithThePagesPath) {
    some_visits();
    auto* w = open_win();
    select_names(w->list(CalendarKind::user), {"田中　健一"});
    // The system's opener starts but fails, as xdg-open does when no browser works.
    platform::set_opener_for_tests({});
#ifdef _WIN32
    platform::set_opener_program_for_tests({"cmd.exe", "/c", "exit 4"});
#else
    // A shell that starts properly and then ends with a failure code. The failure is thus known
    // only after the click has returned.
    platform::set_opener_program_for_tests({"sh", "-c", "exit 4"});
#endif
    click(w, QStringLiteral("利用者カレンダーを印刷"));
    // Put back before the wait, because an ASSERT in the loop leaves the test early and would
    // otherwise let the override reach later tests.
    platform::set_opener_program_for_tests({});
    // The window looks on the UI thread, on its timer, until the opener has reported.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The opener ends in its own time, so each pass sleeps briefly in real time and then fires the
    // window's check by hand. The loop ends at the first message or after ten seconds, so a report
    // that does not come fails the test instead of hanging it.
    while (prompter->shown.empty() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_FALSE(timers.pending.empty());
        // Makes sure that the newest timer is the page check before it is fired.
        ASSERT_EQ(timers.pending.back().ms, ui::PAGE_CHECK_MS);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        timers.fire(timers.pending.size() - 1);
    }
    const auto page = talvo::detail::_print_folder() / files::utf8_path("利用者カレンダー_2026年12月.html");
    EXPECT_EQ(prompter->texts("warn"),
              std::vector<std::string>{"ブラウザでページを開けませんでした。次のファイルを開いて印刷してください：\n" +
                                       page.string()});
    // The message asks the user to open this file, so it must still be there after the failure.
    EXPECT_TRUE(std::filesystem::exists(page));
}

TEST_F(GuiCalendarWin, PrintingOpensThePageOfTheChosenPeopleOnly) {
    some_visits();
    auto* w = open_win();
    select_names(w->list(CalendarKind::user), {"田中　健一"});
    // People are chosen in both columns, yet the click below may use the users' column alone.
    select_names(w->list(CalendarKind::helper), {"山田　太郎", "高橋　次郎"});
    click(w, QStringLiteral("利用者カレンダーを印刷"));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].filename().string(), "利用者カレンダー_2026年12月.html");
    EXPECT_EQ(opened[0].parent_path(), talvo::detail::_print_folder());
    const std::string page = read(opened[0]);
    // The heading carries month and name, with 様 after a service user; the helper headings further
    // down go without it.
    EXPECT_NE(page.find("2026年12月予定表　　　　田中　健一　様"), std::string::npos);
    EXPECT_EQ(page.find("佐藤　花子　様"), std::string::npos) << "only the chosen service user";
    EXPECT_TRUE(prompter->shown.empty()) << "no message follows a print";

    // Another month picked without "表示": that month, with the names chosen before.
    w->pickers().month->setCurrentIndex(w->pickers().month->findText("11"));
    click(w, QStringLiteral("ヘルパーカレンダーを印刷"));
    // The lists were not reloaded, so the names chosen for December are still selected when
    // November is printed.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1].filename().string(), "ヘルパーカレンダー_2026年11月.html");
    const std::string helpers = read(opened[1]);
    EXPECT_NE(helpers.find("2026年11月予定表　　　　山田　太郎"), std::string::npos);
    // This helper has no visit in November and still gets a page, because the selection decides
    // who is printed.
    EXPECT_NE(helpers.find("2026年11月予定表　　　　高橋　次郎"), std::string::npos) << "an empty calendar";
}

TEST_F(GuiCalendarWin, SavingWritesTheWorkbookCountsThePeopleAndOpensIt) {
    some_visits();
    auto* w = open_win();
    press(w, CalendarKind::helper, QStringLiteral("すべて選択"));
    // Differs from the suggested name, so the check on the opened path shows that the chosen path
    // is used.
    const fs::path target = dir / "ヘルパー.xlsx";
    prompter->files = {QString::fromStdString(target.string())};
    press(w, CalendarKind::helper, QStringLiteral("Excelファイルで保存"));
    ASSERT_EQ(prompter->file_requests.size(), 1u);
    const auto& req = prompter->file_requests[0];
    EXPECT_EQ(req.suggested_name, QStringLiteral("ヘルパーカレンダー_2026年12月.xlsx"));
    EXPECT_EQ(req.default_suffix, QStringLiteral("xlsx"));
    ASSERT_EQ(req.filters.size(), 1u);
    EXPECT_EQ(req.filters[0], std::make_pair(QStringLiteral("Excelブック"), QStringLiteral("*.xlsx")));
    // Counts the people selected, not their visits.
    EXPECT_EQ(prompter->texts("info"), std::vector<std::string>{"選択されたヘルパーカレンダーを作成しました（2人分）"});
    EXPECT_GT(fs::file_size(target), 0u);
    EXPECT_EQ(opened, std::vector<fs::path>{target});

    // Cancelled: nothing is written or opened.
    press(w, CalendarKind::helper, QStringLiteral("Excelファイルで保存"));
    // The queue held one file, so the second dialog comes back cancelled and both counts stay at
    // one.
    EXPECT_EQ(prompter->texts("info").size(), 1u);
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(GuiCalendarWin, ARefusedSaveWarnsAndOpensNothing) {
    some_visits();
    const auto refused = refused_path(dir.path(), "カレンダー.xlsx");
    // Decided before the window opens, since without a refused path there is nothing to test.
    if (refused.empty()) GTEST_SKIP() << "no path here that the system refuses";
    auto* w = open_win();
    press(w, CalendarKind::user, QStringLiteral("すべて選択"));
    prompter->files = {QString::fromStdString(refused.string())};
    press(w, CalendarKind::user, QStringLiteral("Excelファイルで保存"));
    EXPECT_EQ(prompter->texts("warn"), std::vector<std::string>{REFUSED});
    EXPECT_TRUE(prompter->texts("info").empty());
    EXPECT_TRUE(opened.empty());
    // A refused save must leave the window open, so the user can close the file elsewhere and try
    // again.
    EXPECT_TRUE(w->isVisible());
}

}  // namespace
}  // namespace talvo::testing
