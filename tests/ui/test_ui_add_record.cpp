// The add-record dialog over the schedule editor.
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "talvo/store/connection.h"
#include "talvo/ui/add_record_win.h"
#include "talvo/ui/schedule_calendar.h"
#include "talvo/ui/schedule_edit_win.h"
#include "talvo/ui/schedule_list_model.h"
#include "test_ui_month_support.h"

namespace talvo::testing {
namespace {

using ui::AddRecordWin;
using ui::ScheduleEditWin;

// Drives the add-record dialog as a user would: a test opens the editor from the menu, may press a
// calendar day, opens the dialog from the editor's add button, fills its fields by their labels
// and presses a button. Results are then read from three places: the records table, the messages
// the prompter collected, and the editor's list, calendar and undo stack. The editor has to be
// open before the dialog, because the dialog takes its starting day from the editor and a
// successful addition is selected there. The tests cover the starting day, refusals, additions
// with and without overlap, closing, and Tab in the note.
const QString ADD = QStringLiteral("＋ 予定を追加");

// Holds the steps the tests share. Widgets are found by visible text or label instead of by member
// access, so a changed label breaks these helpers before it breaks an expectation.
class GuiAddRecord : public MonthUiTest {
protected:
    void SetUp() override {
        MonthUiTest::SetUp();
        // Runs before a test body, since open_editor() and open_dialog() both go through the menu.
        month_menu();
    }

    // The cast is unchecked, so the key must name the opener that returns this window type.
    ScheduleEditWin* open_editor() { return static_cast<ScheduleEditWin*>(menu->openers.at("edit")()); }
    // Presses the editor's add button and returns the dialog it opened.
    AddRecordWin* open_dialog(ScheduleEditWin* editor) {
        // Counted relative to what is there already: a dialog closed earlier in the same test may
        // still be a child of the menu, so expecting exactly one would be wrong.
        const auto before = menu->findChildren<AddRecordWin*>().size();
        click(editor, ADD);
        const auto dialogs = menu->findChildren<AddRecordWin*>();
        if (dialogs.size() != before + 1) {
            ADD_FAILURE() << "no dialog opened";
            return nullptr;
        }
        // Qt lists children in the order they were added, so the newest dialog is the last one.
        return dialogs.back();
    }
    static void press_day(ScheduleEditWin* w, int day) {
        for (int i = 0; i < ui::ScheduleCalendar::CELLS; ++i) {
            auto* b = w->calendar()->button(i);
            // A cell's text may go on after the number, as in "7\n1件", so just its first line is
            // compared. Comparing it whole keeps day 7 from matching 17 or 27.
            if (b->text().section('\n', 0, 0) == QString::number(day)) return b->click();
        }
        // Reached when no cell of the month shown carries that number. The failure is recorded but
        // the test runs on.
        ADD_FAILURE() << "no day " << day;
    }
    static QComboBox* day_of(AddRecordWin* dlg) { return field<QComboBox>(dlg, "日付"); }
    // Fills every field of the dialog.
    static void fill(AddRecordWin* dlg, const QString& start, const QString& end, const QString& type,
                     const QString& user, const QString& helper) {
        retype(field<QComboBox>(dlg, "開始"), start);
        retype(field<QComboBox>(dlg, "終了"), end);
        auto* t = field<QComboBox>(dlg, "種別");
        // An empty type ends with no text chosen: findText gives -1 for an entry that is not in
        // the list, and setCurrentIndex(-1) clears the selection. That is how the case without a
        // type is made.
        t->setCurrentIndex(t->findText(type));
        for (auto [label, name] : {std::pair{"利用者", user}, std::pair{"ヘルパー", helper}}) {
            auto* f = field<QComboBox>(dlg, label);
            retype(f, name);
            leave_field(f);
        }
    }
};

// Goes through the three starting points in turn: a day pressed in the month picked, a day pressed
// in another month, and no day at all.
TEST_F(GuiAddRecord, TheDayStartsAtTheEditorsDayOfTheSameMonthElseAtTheFirst) {
    auto* editor = open_editor();
    press_day(editor, 14);
    auto* dlg = open_dialog(editor);
    ASSERT_TRUE(dlg);
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("予定を追加（臨時の訪問など）"));
    EXPECT_EQ(day_of(dlg)->currentText(), QStringLiteral("14"));
    EXPECT_EQ(day_of(dlg)->count(), 31);
    // The labels are searched by text, so each flag gathers matches over the whole loop and the
    // order of the labels does not matter.
    bool month_label = false, hint = false;
    for (auto* l : dlg->findChildren<QLabel*>()) {
        month_label |= l->text() == QStringLiteral("2026年12月");
        hint |= l->text() == QStringLiteral(
                                 "時刻は「930」「9:30」と打っても入ります。名前は1文字打つと絞り込めます。\n"
                                 "備考は200文字まで。派遣台帳の備考欄と、スマホの予定に出ます。");
    }
    EXPECT_TRUE(month_label);
    EXPECT_TRUE(hint);
    auto* start = field<QComboBox>(dlg, "開始");
    // An editable combo box may give the focus to its inner line edit, so a child of the field
    // counts as well.
    EXPECT_TRUE(dlg->focusWidget() == start || start->isAncestorOf(dlg->focusWidget()));
    EXPECT_EQ(start->currentText(), QString());
    EXPECT_EQ(field<QComboBox>(dlg, "種別")->currentText(), QString());
    click(dlg, QStringLiteral("閉じる"));

    // A day chosen in another month than the pickers show: the 1st, and February's 28 days.
    editor->pickers().month->setCurrentIndex(editor->pickers().month->findText("2"));
    // The 14th is still chosen in December while the pickers say February, so the day must fall
    // back to 1 instead of carrying 14 over.
    dlg = open_dialog(editor);
    ASSERT_TRUE(dlg);
    EXPECT_EQ(day_of(dlg)->currentText(), QStringLiteral("1"));
    EXPECT_EQ(day_of(dlg)->count(), 28);
    // Index 27 is the 28th entry, the last one of February 2026.
    EXPECT_EQ(day_of(dlg)->itemText(27), QStringLiteral("28"));
    click(dlg, QStringLiteral("閉じる"));

    // No day chosen at all.
    click(editor, QStringLiteral("表示"));
    // Showing the month again drops the chosen day, so the dialog has nothing to start from but
    // the 1st.
    dlg = open_dialog(editor);
    EXPECT_EQ(day_of(dlg)->currentText(), QStringLiteral("1"));
}

TEST_F(GuiAddRecord, RefusalsComeInTheRulesOrderAndKeepTheDialog) {
    auto* editor = open_editor();
    auto* dlg = open_dialog(editor);
    ASSERT_TRUE(dlg);
    struct Case {
        const char* name;
        QString start, end, type, user, helper;
        // A std::string and not a char pointer, because one expected message contains a NUL.
        std::string message;
    };
    // The first case leaves user, helper and type empty as well, so its message shows that the
    // time is checked before them. The last three each lack one field. In the NUL case the length
    // 10 is given by hand: three characters of three bytes make 9, plus the NUL; without it the
    // string would end before the NUL.
    const std::vector<Case> cases = {
        {"time_before_user", "25:00", "10:00", "", "", "", "開始「25:00」が時刻として読めません（例：9:00、930）"},
        // The message goes on past a NUL typed into the time.
        {"nul_in_time", QString(QChar(0)) + "9", "10:00", "", "", "",
         std::string("開始「\0", 10) + "9」が時刻として読めません（例：9:00、930）"},
        {"no_user", "930", "1030", "身1", "", "山田", "利用者を選んでください"},
        {"no_helper", "930", "1030", "身1", "田中", "", "ヘルパーを選んでください"},
        {"no_type", "930", "1030", "", "田中", "山田", "種別を選んでください"},
    };
    // One dialog serves all the cases, so each pass also shows that the refusal before it left the
    // dialog usable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that the comparison below sees this case's warning alone.
        prompter->shown.clear();
        fill(dlg, c.start, c.end, c.type, c.user, c.helper);
        click(dlg, QStringLiteral("追加する"));
        EXPECT_EQ(prompter->texts("warn"), std::vector<std::string>{c.message});
        EXPECT_EQ(record_count(), 0);
        EXPECT_TRUE(dlg->isVisible());
        // Each case types a start, so this asks that the refused text is still in the field.
        EXPECT_EQ(field<QComboBox>(dlg, "開始")->currentText().isEmpty(), c.start.isEmpty());
    }
    // A refused addition must leave nothing to undo.
    EXPECT_TRUE(editor->undo_stack().empty());
}

TEST_F(GuiAddRecord, AnOverlappingAdditionIsWrittenSelectedAndWarnedAndUndoTakesItBack) {
    // Runs 9:00 to 10:00; the addition below runs 9:30 to 10:30, so the two share the half hour
    // from 9:30.
    record("2026-12-07", "09:00", "10:00");
    auto* editor = open_editor();
    press_day(editor, 7);
    auto* dlg = open_dialog(editor);
    ASSERT_TRUE(dlg);
    fill(dlg, "930", "1030", "身1", "佐藤", "山田");
    field<QPlainTextEdit>(dlg, "備考")->setPlainText(QStringLiteral("臨時"));
    click(dlg, QStringLiteral("追加する"));

    ASSERT_EQ(record_count(), 2);
    // The other record was inserted before the dialog opened, so the highest id is the new one.
    const auto id = count("SELECT MAX(id) FROM records");
    const auto row = *conn_of(d()).query_one("SELECT * FROM records WHERE id = ?", {id});
    EXPECT_EQ(row.text("date"), "2026-12-07");
    // Typed as 930, stored in the padded form with a colon.
    EXPECT_EQ(row.text("start"), "09:30");
    EXPECT_EQ(row.text("user_name"), "佐藤　花子");
    EXPECT_EQ(row.text("note"), "臨時");
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(prompter->texts("warn"),
              std::vector<std::string>{"追加しました。ただし、ほかの予定と時間が重なっています（オレンジの行）。\n"
                                       "「チェック」で内容を確認してください。"});
    EXPECT_EQ(prompter->shown.back().title, QStringLiteral("Talvo"));
    EXPECT_EQ(editor->list()->selected_ids(), std::vector<std::int64_t>{id});
    // Overlap concerns both sides, so the older row has to be coloured as well as the added one.
    for (int r = 0; r < 2; ++r)
        EXPECT_EQ(editor->model()->data(editor->model()->index(r, 0), Qt::BackgroundRole).value<QColor>(),
                  QColor(QLatin1String(ui::OVERLAP_BG)));
    EXPECT_EQ(editor->day_label()->text(), QStringLiteral("選択日: 2026/12/7"));
    EXPECT_EQ(editor->undo_button()->text(), QStringLiteral("元に戻す：予定の追加（Ctrl+Z）"));
    EXPECT_EQ(field<QComboBox>(editor, "利用者")->currentText(), QStringLiteral("佐藤　花子"))
        << "loaded into the form";

    // Undo has to take out the added row alone; the record from the start of the test stays.
    editor->undo();
    EXPECT_EQ(record_count(), 1);
    EXPECT_EQ(editor->model()->rowCount(), 1);
    EXPECT_EQ(editor->calendar()->button(8)->text(), QStringLiteral("7\n1件")) << "second row, Monday";
}

TEST_F(GuiAddRecord, AnAdditionWithoutOverlapSelectsItsDayWithoutWarning) {
    auto* editor = open_editor();
    auto* dlg = open_dialog(editor);
    ASSERT_TRUE(dlg);
    // The day is chosen in the dialog and not on the calendar, so the editor has to move to the
    // 9th by itself after the addition.
    day_of(dlg)->setCurrentIndex(day_of(dlg)->findText("9"));
    fill(dlg, "13:00", "14:00", "身2", "田中", "高橋");
    click(dlg, QStringLiteral("追加する"));
    EXPECT_TRUE(prompter->texts("warn").empty());
    EXPECT_EQ(editor->day_label()->text(), QStringLiteral("選択日: 2026/12/9"));
    EXPECT_EQ(editor->model()->rowCount(), 1);
    EXPECT_EQ(editor->list()->selected_ids().size(), 1u);
}

TEST_F(GuiAddRecord, EveryWayOfClosingHandsTheInputBackToTheEditor) {
    record("2026-12-07", "09:00", "10:00");
    auto* editor = open_editor();
    press_day(editor, 7);
    // Taken before any dialog opens, to compare with after both ways of closing.
    const auto shown = editor->model()->rowCount();
    for (const char* how : {"close_button", "escape"}) {
        SCOPED_TRACE(how);
        auto* dlg = open_dialog(editor);
        ASSERT_TRUE(dlg);
        EXPECT_EQ(QApplication::activeModalWidget(), dlg);
        // Filled in completely, so that closing has valid input to discard; an empty form would
        // show little.
        fill(dlg, "13:00", "14:00", "身2", "田中", "高橋");
        if (std::string(how) == "escape")
            press_key(field<QComboBox>(dlg, "開始"), Qt::Key_Escape);
        else
            click(dlg, QStringLiteral("閉じる"));
        EXPECT_FALSE(dlg->isVisible());
        // The editor is modal too, so it has to become the active modal window again once the
        // dialog is gone.
        EXPECT_EQ(QApplication::activeModalWidget(), editor);
        flush_deletes();
    }
    EXPECT_EQ(record_count(), 1);
    EXPECT_EQ(editor->model()->rowCount(), shown);
    EXPECT_TRUE(editor->undo_stack().empty());
    EXPECT_TRUE(prompter->shown.empty());
}

// Tab in a note box goes to the next field, Shift+Tab back, in the dialog and in the editor;
// no tab character ends up in the note.
TEST_F(GuiAddRecord, TabInTheNoteMovesTheFocusInsteadOfTypingATab) {
    // Shared by both windows. An ASSERT inside the lambda leaves the lambda only, so the caller
    // goes on to the next window.
    const auto check = [](QWidget* w) {
        SCOPED_TRACE(w->windowTitle().toStdString());
        auto* note = field<QPlainTextEdit>(w, "備考");
        ASSERT_TRUE(note);
        note->setFocus(Qt::OtherFocusReason);
        ASSERT_EQ(w->focusWidget(), note);
        commit_text(note, QStringLiteral("鍵は玄関"));
        // The event carries the tab as its text, as a real key press does, so a note box that
        // accepted it would insert the character.
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier, QStringLiteral("\t"));
        send(note, tab);
        EXPECT_EQ(note->toPlainText(), QStringLiteral("鍵は玄関"));
        EXPECT_NE(w->focusWidget(), note);
        note->setFocus(Qt::OtherFocusReason);
        // Qt reports Shift+Tab as its own key, Key_Backtab, and not as Key_Tab with a modifier.
        QKeyEvent back(QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier, QStringLiteral("\t"));
        send(note, back);
        EXPECT_NE(w->focusWidget(), note);
        EXPECT_EQ(note->toPlainText(), QStringLiteral("鍵は玄関"));
        // Enter still makes a new line.
        note->setFocus(Qt::OtherFocusReason);
        // Puts the line break after the last character, where the expected text has it.
        note->moveCursor(QTextCursor::End);
        press_key(note, Qt::Key_Return);
        EXPECT_EQ(note->toPlainText(), QStringLiteral("鍵は玄関\n"));
        EXPECT_EQ(w->focusWidget(), note);
    };
    auto* editor = open_editor();
    press_day(editor, 7);
    // The editor goes first, because the dialog takes over as the active modal window once it
    // opens.
    check(editor);
    auto* dlg = open_dialog(editor);
    ASSERT_TRUE(dlg);
    check(dlg);
}

}  // namespace
}  // namespace talvo::testing
