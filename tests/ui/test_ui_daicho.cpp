// The dispatch ledger dialog: the month's check, printing and saving.
#include <QComboBox>
#include <QPushButton>

#include "talvo/ui/window.h"
#include "test_ui_month_support.h"

namespace talvo::testing {
namespace {

namespace fs = std::filesystem;

// Drives the ledger dialog through its widgets: a test stores records, opens the dialog from the
// menu, picks a year and month, and clicks a button by its caption. What happened is then read
// from prompter, which holds the messages and file questions, and from opened, which holds the
// files passed on for opening. Both keep growing within a test, so counts and indexes depend on
// when they were last cleared.
const QString PRINT = QStringLiteral("印刷（ブラウザで開く）");
const QString SAVE = QStringLiteral("Excelファイルで保存");

class GuiDaicho : public MonthUiTest {
protected:
    void SetUp() override {
        MonthUiTest::SetUp();
        month_menu();
    }
    ui::Window* open_dialog() { return menu->openers.at("daicho")(); }
    // The pickers are the dialog's two drop-downs: year, then month.
    static void pick(ui::Window* w, int year, int month) {
        // The boxes are told apart by position alone. A failed ASSERT here leaves pick() but not
        // the calling test, which carries on with the old month.
        const auto boxes = w->findChildren<QComboBox*>();
        ASSERT_EQ(boxes.size(), 2);
        // findText gives -1 for a year the box does not offer, and that index clears the
        // selection, so callers must pick a year and month on offer.
        boxes[0]->setCurrentIndex(boxes[0]->findText(QString::number(year)));
        boxes[1]->setCurrentIndex(boxes[1]->findText(QString::number(month)));
    }
    static std::pair<QString, QString> picked(ui::Window* w) {
        const auto boxes = w->findChildren<QComboBox*>();
        return {boxes[0]->currentText(), boxes[1]->currentText()};
    }
};

TEST_F(GuiDaicho, AMonthWithoutRecordsStopsBothActions) {
    // The single record lies in November while the tests' today is in December, so the dialog must
    // open at the recorded month.
    record("2026-11-02", "09:00", "10:00");
    auto* w = open_dialog();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("派遣台帳"));
    EXPECT_EQ(picked(w), std::make_pair(QStringLiteral("2026"), QStringLiteral("11")));
    pick(w, 2027, 1);
    click(w, PRINT);
    click(w, SAVE);
    // One identical warning per click: neither button goes ahead without records.
    EXPECT_EQ(
        prompter->texts("warn"),
        std::vector<std::string>(2, "2027年1月の予定がまだありません。先に「予定表作成」で予定を作ってください。"));
    // The month is checked before the user is asked for a file name.
    EXPECT_TRUE(prompter->file_requests.empty());
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(w->isVisible());
}

TEST_F(GuiDaicho, AnEmptyDatabaseOpensAtTodaysMonth) {
    auto* w = open_dialog();
    EXPECT_EQ(picked(w), std::make_pair(QStringLiteral("2026"), QStringLiteral("12")));
    click(w, PRINT);
    EXPECT_EQ(prompter->texts("warn"),
              std::vector<std::string>{"2026年12月の予定がまだありません。先に「予定表作成」で予定を作ってください。"});
}

TEST_F(GuiDaicho, PrintingKeepsTheDialogAndSavingReportsTheDaysClosesAndOpens) {
    struct Case {
        int year, month;
        const char* date;
        const char* info;
    };
    // The day count follows the calendar, not the number of records: one record each, yet 31 days
    // for December and 28 for February 2026.
    const Case cases[] = {
        {2026, 12, "2026-12-07", "2026年12月の派遣台帳を作成しました（31日分）"},
        {2026, 2, "2026-02-03", "2026年2月の派遣台帳を作成しました（28日分）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info);
        record(c.date, "09:00", "10:00");
        // Left uncleared, the first pass's entries would upset the counts and the [0] lookups of
        // the second.
        opened.clear();
        prompter->shown.clear();
        prompter->file_requests.clear();
        auto* w = open_dialog();
        pick(w, c.year, c.month);
        click(w, PRINT);
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].filename().string(),
                  "派遣台帳" + std::to_string(c.year) + "年" + std::to_string(c.month) + "月.html");
        EXPECT_TRUE(w->isVisible());
        EXPECT_TRUE(prompter->shown.empty());

        const fs::path target = dir / ("台帳" + std::to_string(c.month) + ".xlsx");
        // The answer must be waiting before the click, which asks for the path at once.
        prompter->files = {QString::fromStdString(target.string())};
        click(w, SAVE);
        ASSERT_EQ(prompter->file_requests.size(), 1u);
        const auto& req = prompter->file_requests[0];
        EXPECT_EQ(req.suggested_name, QStringLiteral("派遣台帳%1年%2月.xlsx").arg(c.year).arg(c.month));
        EXPECT_EQ(req.default_suffix, QStringLiteral("xlsx"));
        ASSERT_EQ(req.filters.size(), 1u);
        EXPECT_EQ(req.filters[0], std::make_pair(QStringLiteral("Excelブック"), QStringLiteral("*.xlsx")));
        EXPECT_EQ(prompter->texts("info"), std::vector<std::string>{c.info});
        EXPECT_EQ(prompter->shown.back().title, QStringLiteral("Talvo"));
        EXPECT_FALSE(w->isVisible()) << "saving closes the dialog";
        // The printed page is still at index 0, so the saved workbook comes second.
        ASSERT_EQ(opened.size(), 2u);
        EXPECT_EQ(opened[1], target);
        EXPECT_GT(fs::file_size(target), 0u);
        flush_deletes();
    }
}

TEST_F(GuiDaicho, ACancelledOrRefusedSaveKeepsTheDialog) {
    record("2026-12-07", "09:00", "10:00");
    auto* w = open_dialog();
    click(w, SAVE);  // cancelled
    // The file question itself is logged as a "save" entry; a single entry therefore means that
    // cancelling brought no message.
    EXPECT_TRUE(prompter->shown.size() == 1 && prompter->shown[0].kind == "save");
    EXPECT_TRUE(w->isVisible());

    const auto refused = refused_path(dir.path(), "台帳.xlsx");
    // The cancelled half has already been checked by here; the skip drops just the refused half.
    if (refused.empty()) GTEST_SKIP() << "no path here that the system refuses";
    prompter->files = {QString::fromStdString(refused.string())};
    click(w, SAVE);
    EXPECT_EQ(prompter->texts("warn"),
              std::vector<std::string>{
                  "ファイルを保存できませんでした。同じ名前のファイルをExcelで開いていたら閉じてください。"});
    EXPECT_TRUE(prompter->texts("info").empty());
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(w->isVisible());
}

}  // namespace
}  // namespace talvo::testing
