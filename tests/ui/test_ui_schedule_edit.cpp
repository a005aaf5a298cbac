// The schedule editor driven as the office uses it: days, the list and its problems,
// the change form, deletion, undo and the plugins' banner.
#include <QCheckBox>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "talvo/rules/month_queries.h"
#include "talvo/rules/records.h"
#include "talvo/rules/times.h"
#include "talvo/store/connection.h"
#include "talvo/support/text.h"
#include "talvo/ui/calendar_win.h"
#include "talvo/ui/schedule_calendar.h"
#include "talvo/ui/schedule_edit_win.h"
#include "talvo/ui/schedule_list_model.h"
#include "talvo/ui/widgets.h"
#include "test_ui_month_support.h"

namespace talvo::testing {
namespace {

using ui::ScheduleEditWin;

// Works the editor of a month's records through its calendar, list, form and undo, and compares
// the widgets with the stored rows. A test writes records, opens the editor, acts on it and reads
// back the list model, the day buttons, the status line or the database. Records written behind an
// open editor show up after a data_changed notice or a refresh, so the order of these calls
// matters. Changes and deletions go on an undo stack that the tests unwind by button, key or
// direct call. Rows are addressed by record id, because their positions shift whenever the list is
// refilled.
const QString NO_DAY = QStringLiteral("選択日: -（日付を押すと、その日の予定が出ます）");
const QString CHANGE = QStringLiteral("変更する");
const QString DELETE = QStringLiteral("選んだ行を削除（複数選択可）");
const QString CHECK = QStringLiteral("チェック（重なり・時刻の逆転）");

class GuiScheduleEdit : public MonthUiTest {
protected:
    void SetUp() override {
        MonthUiTest::SetUp();
        month_menu();
    }

    // The cast is unchecked, so the "edit" opener has to return this window type.
    ScheduleEditWin* open_editor() { return static_cast<ScheduleEditWin*>(menu->openers.at("edit")()); }

    // Copies the list as displayed, in model order. The columns are day, start, end, type, user,
    // helper, note and the reason for a mark, so column 1 is the start time and column 7 the
    // reason.
    static std::vector<QStringList> rows(ScheduleEditWin* w) {
        std::vector<QStringList> out;
        auto* m = w->model();
        for (int r = 0; r < m->rowCount(); ++r) {
            QStringList row;
            for (int c = 0; c < m->columnCount(); ++c) row << m->data(m->index(r, c), Qt::DisplayRole).toString();
            out.push_back(row);
        }
        return out;
    }
    static std::vector<QString> column(ScheduleEditWin* w, int c) {
        std::vector<QString> out;
        for (const auto& r : rows(w)) out.push_back(r[c]);
        return out;
    }
    // Looks at the first cell only and takes it for the whole row. A row without a background of
    // its own gives an invalid value and counts as unmarked.
    static bool orange(ScheduleEditWin* w, int r) {
        const QVariant bg = w->model()->data(w->model()->index(r, 0), Qt::BackgroundRole);
        return bg.isValid() && bg.value<QColor>() == QColor(QLatin1String(ui::OVERLAP_BG));
    }
    static std::vector<std::int64_t> ids(ScheduleEditWin* w) {
        std::vector<std::int64_t> out;
        for (int r = 0; r < w->model()->rowCount(); ++r) out.push_back(w->model()->row(r).record.id);
        return out;
    }
    // The calendar button whose first line is the day.
    static QPushButton* day_button(ScheduleEditWin* w, int day) {
        for (int i = 0; i < ui::ScheduleCalendar::CELLS; ++i) {
            auto* b = w->calendar()->button(i);
            // Compares the whole first line, so 7 matches "7\n3件" but not 17 or 27. Blank cells
            // before and after the month are skipped.
            if (!b->text().isEmpty() && b->text().section('\n', 0, 0) == QString::number(day)) return b;
        }
        ADD_FAILURE() << "no button for day " << day;
        return nullptr;
    }
    // Colours and backgrounds are asked for by cell index, not by button, hence this second
    // lookup. The result is -1 if the day is not laid out.
    static int day_index(ScheduleEditWin* w, int day) {
        for (int i = 0; i < ui::ScheduleCalendar::CELLS; ++i)
            if (w->calendar()->button(i) == day_button(w, day)) return i;
        return -1;
    }
    static void press_day(ScheduleEditWin* w, int day) {
        // A missing day has already been recorded as a failure by day_button; the check just
        // avoids a null call.
        if (auto* b = day_button(w, day)) b->click();
    }
    // Selects the rows of these records, as Ctrl-clicks would.
    static void select(ScheduleEditWin* w, const std::vector<std::int64_t>& record_ids) {
        auto* sel = w->list()->selectionModel();
        sel->clearSelection();
        for (const auto id : record_ids) {
            // Looked up anew for each id, because a row number from before a refill may point to
            // another record.
            const auto r = w->model()->row_of(id);
            ASSERT_TRUE(r) << "record " << id << " not in the list";
            // Rows extends the selection from this one cell to the full row, and Select adds it to
            // the rows chosen before.
            sel->select(w->model()->index(*r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
    static QString status(ScheduleEditWin* w) { return w->status_bar()->text(); }
    // Moves the picker without pressing 表示, so the calendar keeps its old layout until a test asks
    // for the new one.
    static void pick_month(ScheduleEditWin* w, int month) {
        w->pickers().month->setCurrentIndex(w->pickers().month->findText(QString::number(month)));
    }
    std::string stored(std::int64_t id, const char* column) {
        // A column name cannot be bound as a parameter, so it is put into the text. The quotes are
        // needed because names such as end and key are SQL keywords.
        return conn_of(d()).scalar(std::string("SELECT \"") + column + "\" FROM records WHERE id = ?", {id}).text();
    }
};

TEST_F(GuiScheduleEdit, OpensAtTheLatestMonthWithAnEmptyListAndJoinsTheEditors) {
    record("2026-12-07", "09:00", "10:00");
    record("2027-01-04", "09:00", "10:00");
    auto* w = open_editor();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("予定編集"));
    EXPECT_EQ(w->year(), 2027);
    EXPECT_EQ(w->month(), 1);
    EXPECT_EQ(w->day_label()->text(), NO_DAY);
    EXPECT_EQ(w->model()->rowCount(), 0);
    // January 2027 starts on a Friday: the first five buttons are empty and disabled.
    EXPECT_EQ(w->calendar()->button(5)->text(), QStringLiteral("1"));
    // The columns begin with Sunday, so a Friday is cell 5 and cell 4 is the last blank one.
    EXPECT_FALSE(w->calendar()->button(4)->isEnabled());
    EXPECT_EQ(w->calendar()->button(4)->text(), QString());
    EXPECT_EQ(day_button(w, 4)->text(), QStringLiteral("4\n1件"));
    EXPECT_FALSE(w->undo_button()->isEnabled());
    EXPECT_EQ(w->undo_button()->text(), QStringLiteral("元に戻す（Ctrl+Z）"));

    // Whole month shows the month's records; without a day and without it, nothing.
    w->whole_month()->setChecked(true);
    EXPECT_EQ(rows(w).size(), 1u);
    w->whole_month()->setChecked(false);
    EXPECT_EQ(rows(w).size(), 0u);
    // It hears the change notice of records, and only that one.
    record("2027-01-04", "11:00", "12:00");
    // The table already holds two visits for the 4th, so the count of one below shows that this
    // notice was ignored and not that there was nothing to see.
    menu->data_changed(ui::Data::plans);
    EXPECT_EQ(day_button(w, 4)->text(), QStringLiteral("4\n1件"));
    menu->data_changed(ui::Data::records);
    EXPECT_EQ(day_button(w, 4)->text(), QStringLiteral("4\n2件"));
    // The starting month is chosen on opening, so the second half of the test needs a new window.
    w->destroy();

    // Without records: today's month.
    conn_of(d()).execute("DELETE FROM records");
    d().commit();
    auto* empty = open_editor();
    EXPECT_EQ(empty->year(), 2026);
    EXPECT_EQ(empty->month(), 12);
}

TEST_F(GuiScheduleEdit, DayCountFollowsDeleteAndUndo) {
    const auto a = record("2026-12-07", "09:00", "10:00");
    record("2026-12-07", "11:00", "12:00", "0002", "0002");
    record("2026-12-07", "13:00", "14:00", "0001", "0002", "鍵あり");
    auto* w = open_editor();
    EXPECT_EQ(day_button(w, 7)->text(), QStringLiteral("7\n3件"));
    EXPECT_EQ(day_button(w, 8)->text(), QStringLiteral("8"));

    press_day(w, 7);
    EXPECT_EQ(w->day_label()->text(), QStringLiteral("選択日: 2026/12/7"));
    // The pressed day has the selection colour while its neighbour keeps the plain face, so the
    // highlight is shown to be on one of the two only.
    EXPECT_EQ(w->calendar()->background(day_index(w, 7)), QLatin1String(ui::SELECT_BG));
    EXPECT_EQ(w->calendar()->background(day_index(w, 8)), w->calendar()->face());
    EXPECT_EQ(rows(w)[0], (QStringList{"7", "09:00", "10:00", "身1", "田中　健一", "山田　太郎", "", ""}));

    select(w, {a});
    prompter->answers = {true};
    click(w, DELETE);
    ASSERT_EQ(prompter->shown.back().kind, "ask");
    EXPECT_TRUE(prompter->shown.back().destructive);
    EXPECT_EQ(prompter->shown.back().title, QStringLiteral("予定の削除"));
    EXPECT_EQ(prompter->shown.back().text,
              QStringLiteral(
                  "以下の予定を削除しますか？\n\n2026/12/07　09:00〜10:00\n利用者：田中　健一\nヘルパー：山田　太郎"));
    EXPECT_EQ(day_button(w, 7)->text(), QStringLiteral("7\n2件"));
    EXPECT_EQ(rows(w).size(), 2u);
    EXPECT_EQ(status(w), QStringLiteral("1件削除しました（「元に戻す」で取り消せます）"));
    EXPECT_EQ(w->undo_button()->text(), QStringLiteral("元に戻す：予定の削除（Ctrl+Z）"));

    // Ctrl+Z from the note box, which has an undo of its own.
    auto* note = field<QPlainTextEdit>(w, "備考");
    // Qt offers a key as ShortcutOverride before it delivers the key press, so the two events are
    // sent by hand in that order.
    QKeyEvent over(QEvent::ShortcutOverride, Qt::Key_Z, Qt::ControlModifier);
    send(note, over);
    EXPECT_TRUE(over.isAccepted()) << "the key is claimed from the field's own undo";
    QKeyEvent ctrl_z(QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier);
    send(note, ctrl_z);
    EXPECT_EQ(day_button(w, 7)->text(), QStringLiteral("7\n3件"));
    EXPECT_EQ(rows(w).size(), 3u);
    EXPECT_EQ(record_count(), 3);
    EXPECT_EQ(status(w), QStringLiteral("「予定の削除」を元に戻しました"));
    // The deletion was the only entry, so one undo empties the stack and the button loses its
    // label.
    EXPECT_FALSE(w->undo_button()->isEnabled());
    EXPECT_EQ(w->undo_button()->text(), QStringLiteral("元に戻す（Ctrl+Z）"));

    // Answering no deletes nothing; no row selected is refused.
    select(w, {a});
    prompter->answers = {false};
    click(w, DELETE);
    EXPECT_EQ(record_count(), 3);
    w->list()->selectionModel()->clearSelection();
    // No answer is queued here: with no row selected the warning has to come before a question is
    // asked.
    click(w, DELETE);
    EXPECT_EQ(prompter->texts("warn"), std::vector<std::string>{"削除したい行を選択してください（複数選択可）"});
}

TEST_F(GuiScheduleEdit, DeletingFiveAtOnceIsOneUndoThatRestoresTheirIds) {
    std::vector<std::int64_t> five;
    for (int i = 0; i < 5; ++i) five.push_back(record("2026-12-0" + std::to_string(i + 1), "09:00", "10:00"));
    // Taken before the deletion, in the order of the ids, so entry i here can be compared with
    // entry i after the undo.
    const auto before = snapshot_records(d(), five);
    auto* w = open_editor();
    w->whole_month()->setChecked(true);
    select(w, five);
    prompter->answers = {true};
    click(w, DELETE);
    EXPECT_EQ(prompter->shown.back().text, QStringLiteral("5件の予定を削除しますか？"));
    EXPECT_EQ(record_count(), 0);
    EXPECT_EQ(status(w), QStringLiteral("5件削除しました（「元に戻す」で取り消せます）"));
    // Five rows went in one action, so a single undo step must bring back all five.
    EXPECT_EQ(w->undo_stack().size(), 1u);

    click(w, QStringLiteral("元に戻す：予定の削除（Ctrl+Z）"));
    // The same ids in the same order: the undo puts the old rows back instead of inserting new
    // ones with fresh ids.
    EXPECT_EQ(ids(w), five);
    const auto after = snapshot_records(d(), five);
    for (std::size_t i = 0; i < five.size(); ++i) {
        // The second half of a snapshot entry is empty when the record does not exist, so it is
        // checked before it is read.
        ASSERT_TRUE(after[i].second);
        EXPECT_EQ(after[i].second->text("key"), before[i].second->text("key"));
        EXPECT_EQ(after[i].second->text("uid"), before[i].second->text("uid"));
    }
}

TEST_F(GuiScheduleEdit, OnlyTheLastThirtyChangesUndoEachNamingTheNextLabel) {
    // 31 visits on the 7th; even steps change a note, odd steps delete a visit.
    std::vector<std::int64_t> visits;
    for (int i = 0; i < 31; ++i) {
        char start[8], end[8];
        // Three ten-minute visits an hour, twenty minutes apart, so none overlap: index 4 runs
        // from 07:20 to 07:30 and index 30 starts at 16:00.
        std::snprintf(start, sizeof start, "%02d:%02d", 6 + i / 3, (i % 3) * 20);
        std::snprintf(end, sizeof end, "%02d:%02d", 6 + i / 3, (i % 3) * 20 + 10);
        visits.push_back(record("2026-12-07", start, end));
    }
    auto* w = open_editor();
    press_day(w, 7);
    auto* note = field<QPlainTextEdit>(w, "備考");
    std::vector<std::string> labels;
    for (int i = 0; i < 31; ++i) {
        // Each step has a visit of its own, so a deletion at one step does not remove a row that a
        // later step needs.
        select(w, {visits[static_cast<std::size_t>(i)]});
        if (i % 2 == 0) {
            note->setPlainText(QStringLiteral("n%1").arg(i));
            click(w, CHANGE);
            labels.push_back("予定の変更");
        } else {
            prompter->answers = {true};
            click(w, DELETE);
            labels.push_back("予定の削除");
        }
    }
    ASSERT_TRUE(prompter->texts("warn").empty()) << prompter->texts("warn")[0];
    EXPECT_EQ(w->undo_stack().size(), 30u);
    for (int k = 0; k < 30; ++k) {
        // The newest change is undone first: k = 0 reads labels[30] and k = 29 reads labels[1].
        // labels[0] is left out, because the 31st change pushed it off the stack.
        const auto& label = labels[static_cast<std::size_t>(30 - k)];
        EXPECT_EQ(w->undo_button()->text(), QStringLiteral("元に戻す：%1（Ctrl+Z）").arg(ui::qs(label)));
        w->undo();
    }
    EXPECT_FALSE(w->undo_button()->isEnabled());
    EXPECT_EQ(w->undo_button()->text(), QStringLiteral("元に戻す（Ctrl+Z）"));
    w->undo();  // nothing left: nothing happens
    // The fifteen visits deleted at the odd steps are all back.
    EXPECT_EQ(record_count(), 31);
    EXPECT_EQ(stored(visits[0], "note"), "n0") << "the oldest change is beyond the stack";
    // The fifteen later notes are undone, and just n0 from the dropped first change remains.
    EXPECT_EQ(count("SELECT COUNT(*) FROM records WHERE note <> ''"), 1);
    EXPECT_EQ(day_button(w, 7)->text(), QStringLiteral("7\n31件"));
}

TEST_F(GuiScheduleEdit, DayColoursFollowWeekdaysAndHolidays) {
    // One holiday falls on a Saturday, where two colour rules meet and the holiday has to win; the
    // other is on an ordinary Wednesday.
    conn_of(d()).execute(
        "INSERT INTO holidays (date, name) VALUES ('2026-12-26', '土曜の祝日'), ('2026-12-23', '水曜の祝日')");
    d().commit();
    auto* w = open_editor();
    const struct {
        int day;
        const char* color;
    } cases[] = {
        {26, "#C00000"},  // a holiday on a Saturday is red
        {23, "#C00000"},  // a weekday holiday
        {27, "#C00000"},  // Sunday
        {19, "#0040C0"},  // Saturday
        {22, "black"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.day);
        EXPECT_EQ(w->calendar()->text_color(day_index(w, c.day)), QLatin1String(c.color));
    }
}

// One month for the check: the visits on the 10th and the reason expected on each listed row. A
// case without reasons must end in the message that nothing was found.
struct CheckCase {
    const char* name;
    std::vector<std::array<const char*, 4>> visits;  // user, helper, start, end
    std::vector<const char*> reasons;                // in list order; empty: none found
};

TEST_F(GuiScheduleEdit, CheckMarksOverlapsAndReversedTimes) {
    // Touching times are no overlap: 10:00 may end one visit and start the next. A reversed visit,
    // 10:00 to 09:30, is reported for the reversal alone and does not also count as overlapping
    // the 09:00 to 11:00 visit around it, so that case lists one row.
    const std::vector<CheckCase> cases = {
        {"helper_overlap",
         {{"0001", "0001", "09:00", "10:00"}, {"0002", "0001", "09:30", "10:30"}},
         {"ヘルパー重複", "ヘルパー重複"}},
        {"both_overlaps",
         {{"0001", "0001", "09:00", "10:00"}, {"0001", "0001", "09:30", "10:30"}},
         {"ヘルパー重複・利用者重複", "ヘルパー重複・利用者重複"}},
        {"reversed_inside_another",
         {{"0001", "0001", "09:00", "11:00"}, {"0001", "0001", "10:00", "09:30"}},
         {"時刻の逆転"}},
        {"back_to_back", {{"0001", "0001", "09:00", "10:00"}, {"0001", "0001", "10:00", "11:00"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        conn_of(d()).execute("DELETE FROM records");
        d().commit();
        record("2026-12-03", "08:00", "08:30", "0002", "0002");  // an untouched visit elsewhere
        // The table gives user and helper first while record takes the times first, hence the
        // changed order of the indexes.
        for (const auto& v : c.visits) record("2026-12-10", v[2], v[3], v[0], v[1]);
        prompter->shown.clear();
        auto* w = open_editor();
        press_day(w, 3);
        const QString before = w->day_label()->text();
        // The check ignores the filters.
        retype(w->helper_filter(), QStringLiteral("高橋"));
        // Leaving the field applies the filter. It names helper 0002, who has the visit on the 3rd
        // but none on the 10th, so a check that obeyed it would miss the problems.
        leave_field(w->helper_filter());
        click(w, CHECK);
        if (c.reasons.empty()) {
            EXPECT_FALSE(w->check_mode());
            EXPECT_EQ(prompter->texts("info"),
                      std::vector<std::string>{"2026年12月は、時間の重なりや時刻の逆転は見つかりませんでした"});
            EXPECT_EQ(w->day_label()->text(), before);
            // This is the visit of the 3rd, which fits both the chosen day and the helper filter.
            EXPECT_EQ(rows(w).size(), 1u) << "the list is filled as before";
        } else {
            EXPECT_TRUE(w->check_mode());
            EXPECT_TRUE(prompter->texts("info").empty());
            std::vector<QString> expected;
            for (const char* r : c.reasons) expected.push_back(QString::fromUtf8(r));
            EXPECT_EQ(column(w, 7), expected);
            for (int r = 0; r < w->model()->rowCount(); ++r) EXPECT_TRUE(orange(w, r));
            EXPECT_EQ(w->day_label()->text(),
                      QStringLiteral("チェック結果： 2026年12月　%1件（オレンジの行。「注意」欄に理由）")
                          .arg(c.reasons.size()));
            // The result covers the month and not one day, so the chosen day and its highlight are
            // given up.
            EXPECT_FALSE(w->selected_day());
            EXPECT_EQ(w->calendar()->background(day_index(w, 3)), w->calendar()->face());
        }
        // The next case starts with a new window, without this one's filter, day or check mode.
        w->destroy();
        flush_deletes();
    }
}

TEST_F(GuiScheduleEdit, AChangeThatClearsTheLastProblemLeavesCheckModeQuietly) {
    record("2026-12-10", "09:00", "10:00");
    const auto late = record("2026-12-10", "09:30", "10:30");
    auto* w = open_editor();
    click(w, CHECK);
    ASSERT_TRUE(w->check_mode());
    select(w, {late});
    EXPECT_EQ(field<QComboBox>(w, "開始")->currentText(), QStringLiteral("09:30"));
    // Typed without a colon and stored as 10:00. With the end at 11:00 the visit now starts
    // exactly when the other one ends, so neither overlaps.
    retype(field<QComboBox>(w, "開始"), QStringLiteral("1000"));
    retype(field<QComboBox>(w, "終了"), QStringLiteral("11:00"));
    click(w, CHANGE);
    EXPECT_FALSE(w->check_mode());
    // Pressing the check button with no problems gives a message; leaving check mode through a
    // change must not.
    EXPECT_TRUE(prompter->texts("info").empty());
    EXPECT_TRUE(prompter->texts("warn").empty());
    EXPECT_EQ(stored(late, "start"), "10:00");
    EXPECT_EQ(status(w), QStringLiteral("変更しました（「元に戻す」で取り消せます）"));
    // Undo brings the problem back; the list is the normal one until the next check.
    w->undo();
    EXPECT_EQ(stored(late, "start"), "09:30");
    // No day is chosen after the check, so the whole month has to be switched on for the two rows
    // to appear. The marks belong to the normal list as well.
    w->whole_month()->setChecked(true);
    EXPECT_TRUE(orange(w, 0));
    EXPECT_TRUE(orange(w, 1));
}

TEST_F(GuiScheduleEdit, FiltersNarrowTheDayAndAllShowsEverythingAgain) {
    record("2026-12-07", "09:00", "10:00", "0001", "0001");
    record("2026-12-07", "11:00", "12:00", "0002", "0002");
    record("2026-12-07", "13:00", "14:00", "0001", "0002");
    auto* w = open_editor();
    press_day(w, 7);
    EXPECT_EQ(w->helper_filter()->text(), QStringLiteral("（すべて）"));
    // Typed in kana, and resolved to the full name of helper 0002 when the field is left.
    retype(w->helper_filter(), QStringLiteral("たかはし"));
    leave_field(w->helper_filter());
    EXPECT_EQ(w->helper_filter()->text(), QStringLiteral("高橋　次郎"));
    EXPECT_EQ(column(w, 1), (std::vector<QString>{"11:00", "13:00"}));

    retype(w->user_filter(), QStringLiteral("0001"));
    leave_field(w->user_filter());
    // Both filters apply together: helper 0002 leaves 11:00 and 13:00, and user 0001 keeps only
    // the latter.
    EXPECT_EQ(column(w, 1), (std::vector<QString>{"13:00"}));

    // "（すべて）" picked from the drop-down lifts the filter.
    for (auto* f : {w->helper_filter(), w->user_filter()}) {
        const int all = f->findText(QStringLiteral("（すべて）"));
        f->setCurrentIndex(all);
        // QComboBox emits activated for a choice by the user and not for setCurrentIndex, so the
        // signal is sent by hand to act as the pick.
        emit f->activated(all);
    }
    EXPECT_EQ(column(w, 1), (std::vector<QString>{"09:00", "11:00", "13:00"}));
}

TEST_F(GuiScheduleEdit, PickersChangedWithoutShowWorkOnThePickedMonth) {
    // This visit and the next overlap in time but share neither user nor helper, so the check
    // below has nothing to report.
    const auto nov = record("2026-11-30", "09:00", "10:00");
    record("2026-11-30", "09:30", "10:30", "0002", "0002");
    record("2026-12-31", "09:00", "10:00");
    auto* w = open_editor();
    ASSERT_EQ(w->month(), 12);
    pick_month(w, 11);

    // The calendar still shows December; its 31st does nothing for November.
    press_day(w, 31);
    // The day is judged by the picked month and not by the layout on screen, and November has no
    // 31st.
    EXPECT_FALSE(w->selected_day());
    EXPECT_EQ(w->day_label()->text(), NO_DAY);

    w->whole_month()->setChecked(true);  // refreshes: list and counts are November's
    EXPECT_EQ(column(w, 0), (std::vector<QString>{"30", "30"}));
    EXPECT_EQ(day_button(w, 30)->text(), QStringLiteral("30\n2件"));
    // December's 31st has a record, but the counts are now November's, so its button shows the
    // bare number.
    EXPECT_EQ(day_button(w, 31)->text(), QStringLiteral("31"));

    click(w, CHECK);
    EXPECT_EQ(prompter->texts("info"),
              std::vector<std::string>{"2026年11月は、時間の重なりや時刻の逆転は見つかりませんでした"});

    // A change takes the picked month with the chosen day; a day November lacks is refused.
    w->whole_month()->setChecked(false);
    press_day(w, 30);
    EXPECT_EQ(w->day_label()->text(), QStringLiteral("選択日: 2026/11/30"));
    select(w, {nov});
    auto* day = field<QComboBox>(w, "日");
    // The form's day box still comes from December and offers 31, so the refusal has to come from
    // the change itself.
    day->setCurrentIndex(day->findText("31"));
    click(w, CHANGE);
    EXPECT_EQ(prompter->texts("warn"), std::vector<std::string>{"日を選んでください"});
    day->setCurrentIndex(day->findText("15"));
    click(w, CHANGE);
    // The form gave the 15th and the picker gave November; the December layout on screen had no
    // part in the date.
    EXPECT_EQ(stored(nov, "date"), "2026-11-15");

    // "表示" lays out November.
    click(w, QStringLiteral("表示"));
    EXPECT_EQ(day_button(w, 15)->text(), QStringLiteral("15\n1件"));
    // The day box is rebuilt together with the calendar, so 31 can no longer be chosen.
    EXPECT_EQ(field<QComboBox>(w, "日")->count(), 30);
    EXPECT_EQ(w->day_label()->text(), QStringLiteral("選択日: 2026/11/30")) << "the chosen day stays chosen";
}

TEST_F(GuiScheduleEdit, AChangeWritesEveryFieldAndUndoRestoresTheRecord) {
    const auto id = record("2026-12-07", "09:00", "10:00", "0001", "0001", "元の備考");
    const auto before = snapshot_records(d(), {id});
    auto* w = open_editor();
    press_day(w, 7);
    select(w, {id});
    EXPECT_EQ(field<QComboBox>(w, "日")->currentText(), QStringLiteral("7"));
    EXPECT_EQ(field<QComboBox>(w, "種別")->currentText(), QStringLiteral("身1"));
    EXPECT_EQ(field<QComboBox>(w, "利用者")->currentText(), QStringLiteral("田中　健一"));
    EXPECT_EQ(field<QComboBox>(w, "ヘルパー")->currentText(), QStringLiteral("山田　太郎"));
    EXPECT_EQ(field<QPlainTextEdit>(w, "備考")->toPlainText(), QStringLiteral("元の備考"));

    auto* day = field<QComboBox>(w, "日");
    day->setCurrentIndex(day->findText("20"));
    // Full-width digits without a colon, expected to be stored as 13:00.
    retype(field<QComboBox>(w, "開始"), QStringLiteral("１３００"));
    retype(field<QComboBox>(w, "終了"), QStringLiteral("14:00"));
    auto* type = field<QComboBox>(w, "種別");
    type->setCurrentIndex(type->findText(QStringLiteral("生2")));
    retype(field<QComboBox>(w, "利用者"), QStringLiteral("佐藤"));
    // Leaving the field turns the typed part of a name into the full entry, which supplies the
    // code and the name stored below.
    leave_field(field<QComboBox>(w, "利用者"));
    retype(field<QComboBox>(w, "ヘルパー"), QStringLiteral("高橋"));
    leave_field(field<QComboBox>(w, "ヘルパー"));
    // Blanks and line breaks at both ends are cut and the CR LF inside becomes a single LF, so the
    // stored note is two lines.
    field<QPlainTextEdit>(w, "備考")->setPlainText(QStringLiteral("  鍵\r\nあり \n"));
    click(w, CHANGE);
    ASSERT_TRUE(prompter->texts("warn").empty()) << prompter->texts("warn")[0];

    const auto row = *conn_of(d()).query_one("SELECT * FROM records WHERE id = ?", {id});
    EXPECT_EQ(row.text("date"), "2026-12-20");
    EXPECT_EQ(row.text("start"), "13:00");
    EXPECT_EQ(row.text("end"), "14:00");
    EXPECT_EQ(row.text("service_type"), "生2");
    // The number has to follow the type's name, or the record would carry a number that belongs to
    // its old type.
    EXPECT_EQ(row.text("type_no"), std::to_string(*d().type_no("生2")));
    EXPECT_EQ(row.text("user_code"), "0002");
    EXPECT_EQ(row.text("user_name"), "佐藤　花子");
    EXPECT_EQ(row.text("helper_code"), "0002");
    EXPECT_EQ(row.text("helper_name"), "高橋　次郎");
    EXPECT_EQ(row.text("note"), "鍵\nあり");
    // The key is made from the new date, user, type number, times and helper, so it has to change
    // along with them.
    EXPECT_EQ(row.text("key"), make_key("20261220", "0002", row.text("type_no"), "13:00", "14:00", "0002"));
    EXPECT_EQ(day_button(w, 7)->text(), QStringLiteral("7"));
    EXPECT_EQ(day_button(w, 20)->text(), QStringLiteral("20\n1件"));

    // Shown on its new day, the changed record is selected and loaded.
    press_day(w, 20);
    // The row has to be in the list before it can be focused, hence the press on the new day
    // first.
    w->focus_record(id);
    EXPECT_EQ(w->list()->selected_ids(), std::vector<std::int64_t>{id});
    EXPECT_EQ(field<QPlainTextEdit>(w, "備考")->toPlainText(), QStringLiteral("鍵\nあり"));

    w->undo();
    const auto after = snapshot_records(d(), {id});
    // Covers the derived columns too: an undo that restored just the form's fields would leave the
    // new key and type number behind.
    for (const char* col : {"key", "date", "start", "end", "service_type", "type_no", "user_code", "user_name",
                            "helper_code", "helper_name", "note", "uid"})
        EXPECT_EQ(after[0].second->text(col), before[0].second->text(col)) << col;
}

TEST_F(GuiScheduleEdit, RefusedChangesWarnAndWriteNothing) {
    const auto id = record("2026-12-07", "09:00", "10:00");
    record("2026-12-07", "11:00", "12:00");
    auto* w = open_editor();
    press_day(w, 7);
    // Takes the wording from the rule function itself, so the test follows when that text changes.
    // Without an exception the result is empty, which the assertion below catches.
    const std::string time_message = [] {
        try {
            check_times("25:00", "10:00");
        } catch (const PlanError& e) {
            return std::string(e.what());
        }
        return std::string();
    }();
    ASSERT_FALSE(time_message.empty());

    struct Case {
        const char* name;
        // Breaks one thing in a form that is otherwise valid, so the warning can be traced to that
        // one field.
        std::function<void()> spoil;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no_row", [&] { w->list()->selectionModel()->clearSelection(); }, "変更したい行を1つ選択してください"},
        {"two_rows", [&] { select(w, ids(w)); }, "変更したい行を1つ選択してください"},
        {"unreadable_start", [&] { retype(field<QComboBox>(w, "開始"), "25:00"); }, time_message},
        {"note_of_201", [&] { field<QPlainTextEdit>(w, "備考")->setPlainText(QString(201, QChar(0x3042))); },
         "備考は200文字までです（いま201文字）"},
        {"no_day", [&] { field<QComboBox>(w, "日")->setCurrentIndex(-1); }, "日を選んでください"},
        {"no_user", [&] { retype(field<QComboBox>(w, "利用者"), {}); }, "種別・利用者・ヘルパーを選んでください"},
        {"unknown_helper", [&] { retype(field<QComboBox>(w, "ヘルパー"), "だれか"); },
         "種別・利用者・ヘルパーを選んでください"},
    };
    const auto before = snapshot_records(d(), {id});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompter->shown.clear();
        // Selecting again refills the form from the stored record, which removes what the previous
        // case had spoilt; the spoiling therefore has to come after it.
        select(w, {id});
        c.spoil();
        click(w, CHANGE);
        EXPECT_EQ(prompter->texts("warn"), std::vector<std::string>{c.message});
        EXPECT_EQ(prompter->shown.back().title, QStringLiteral("Talvo"));
        EXPECT_EQ(snapshot_records(d(), {id}), before);
        EXPECT_TRUE(w->undo_stack().empty());
    }

    // Exactly 200 characters are taken.
    select(w, {id});
    // The limit counts characters and not bytes: 200 of these take 600 bytes in UTF-8 and are
    // still accepted.
    field<QPlainTextEdit>(w, "備考")->setPlainText(QString(200, QChar(0x3042)));
    click(w, CHANGE);
    EXPECT_EQ(text::length(stored(id, "note")), 200u);
}

TEST_F(GuiScheduleEdit, ARecordGoneMeanwhileIsNeitherChangedNorReportedChanged) {
    const auto id = record("2026-12-07", "09:00", "10:00");
    auto* w = open_editor();
    press_day(w, 7);
    select(w, {id});
    // No notice follows, so the list still shows the row and the form still holds its values when
    // the change is clicked.
    conn_of(d()).execute("DELETE FROM records WHERE id = ?", {id});  // as the sync would
    d().commit();
    retype(field<QComboBox>(w, "開始"), "0930");
    click(w, CHANGE);
    EXPECT_EQ(prompter->texts("warn"), std::vector<std::string>{"変更したい行を1つ選択してください"});
    EXPECT_EQ(record_count(), 0) << "not brought back";
    EXPECT_TRUE(w->undo_stack().empty());
    EXPECT_EQ(status(w), QString());
    // The refused change also refills the list, so the vanished row cannot be tried again.
    EXPECT_EQ(w->model()->rowCount(), 0) << "the list no longer offers it";
}

TEST_F(GuiScheduleEdit, AChosenDayKeepsItsOwnProblemsWhenAnotherMonthIsPicked) {
    record("2026-12-07", "09:00", "10:00");
    record("2026-12-07", "09:30", "10:30");
    auto* w = open_editor();
    press_day(w, 7);
    ASSERT_TRUE(orange(w, 0));
    pick_month(w, 11);
    // The chosen day stays in December while the picker is on November. Problems looked up for the
    // picked month would leave both rows unmarked.
    w->refresh();
    EXPECT_EQ(column(w, 0), (std::vector<QString>{"7", "7"}));
    EXPECT_TRUE(orange(w, 0));
    EXPECT_TRUE(orange(w, 1));
    // Both visits use the default user and helper, so each row names both reasons.
    EXPECT_EQ(column(w, 7), (std::vector<QString>{"ヘルパー重複・利用者重複", "ヘルパー重複・利用者重複"}));
}

TEST_F(GuiScheduleEdit, NoteLineBreaksShowAsOneBlankInTheListButNotInTheForm) {
    const auto id = record("2026-12-07", "09:00", "10:00", "0001", "0001", "朝\n  鍵は\u3000\u3000ポスト");
    auto* w = open_editor();
    press_day(w, 7);
    // The list folds the line break, the indent and the two ideographic spaces into single blanks.
    // The form must keep them, or saving an unrelated change would flatten the note.
    EXPECT_EQ(rows(w)[0][6], QStringLiteral("朝 鍵は ポスト"));
    select(w, {id});
    EXPECT_EQ(field<QPlainTextEdit>(w, "備考")->toPlainText(), QStringLiteral("朝\n  鍵は\u3000\u3000ポスト"));
}

TEST_F(GuiScheduleEdit, ARefreshFromOutsideReloadsTheListAndEmptiesTheForm) {
    const auto id = record("2026-12-07", "09:00", "10:00");
    auto* w = open_editor();
    press_day(w, 7);
    select(w, {id});
    // Typed but not saved; the refresh below has to discard it instead of leaving it over a record
    // that has changed.
    retype(field<QComboBox>(w, "開始"), "0930");
    // The sync writes through its own connection, then the main window refreshes.
    {
        // A second connection to the same file, closed at the end of the block, so its writes are
        // committed and released before the editor reads.
        DB other(dir / "talvo.db");
        conn_of(other).execute("UPDATE records SET note = 'スマホから' WHERE id = ?", {id});
        conn_of(other).execute(
            "INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
            " user_name, helper_name, note) VALUES ('k', '2026-12-07', '0002', '10', '15:00', '16:00', '0002', '身1',"
            " '佐藤　花子', '高橋　次郎', '')");
        other.commit();
    }
    menu->data_changed(ui::Data::records);
    EXPECT_EQ(column(w, 6), (std::vector<QString>{"スマホから", ""}));
    // The form is emptied, so the half-typed start time cannot be written over the other side's
    // version.
    EXPECT_EQ(field<QComboBox>(w, "開始")->currentText(), QString());
    EXPECT_EQ(day_button(w, 7)->text(), QStringLiteral("7\n2件"));
}

TEST_F(GuiScheduleEdit, BannerShowsThePluginsWarningsOfThePickedMonth) {
    auto fake = std::make_unique<FakeMonthWarnings>();
    // Kept so that the lines can be changed between refreshes, after the menu has taken ownership.
    auto* warnings = fake.get();
    menu->plugin_mgr = std::move(fake);
    auto* w = open_editor();
    // isHidden asks about the banner's own state, whereas isVisible would also depend on its
    // parents being shown.
    EXPECT_TRUE(w->banner()->isHidden());

    // Four of the six lines are shown and the remaining 6 - 4 = 2 are counted in a closing line.
    warnings->lines = {"a", "b", "c", "d", "e", "f"};
    pick_month(w, 11);
    w->refresh();
    EXPECT_FALSE(w->banner()->isHidden());
    EXPECT_EQ(w->banner()->text(), QStringLiteral("⚠ 2026年11月は時間オーバーです（6件）\na\nb\nc\nd\n"
                                                  "…ほか2件（追加機能の「利用者のサービス時間」で確認できます）"));
    EXPECT_EQ(warnings->asked.back(), std::make_pair(2026, 11));

    // A single line fits as it is, so the closing line with a count must be gone.
    warnings->lines = {"x"};
    w->refresh();
    EXPECT_EQ(w->banner()->text(), QStringLiteral("⚠ 2026年11月は時間オーバーです（1件）\nx"));
    // The banner has text from the refresh before, so this shows that it is hidden again once
    // there is nothing to warn about.
    warnings->lines.clear();
    w->refresh();
    EXPECT_TRUE(w->banner()->isHidden());
}

TEST_F(GuiScheduleEdit, MonthOpenersOpenTheThreeWindows) {
    EXPECT_EQ(menu->openers.at("edit")()->windowTitle(), QStringLiteral("予定編集"));
    // The calendar is recognised by its type, the other two by their titles.
    EXPECT_NE(dynamic_cast<ui::CalendarWin*>(menu->openers.at("calendar")()), nullptr);
    EXPECT_EQ(menu->openers.at("daicho")()->windowTitle(), QStringLiteral("派遣台帳"));
}

// Needs no window or database, so it runs without the fixture. Ideographic and no-break spaces
// count as white space like tabs and line breaks, runs at either end vanish, and a note of nothing
// but white space becomes empty.
TEST(GuiListNote, FoldsEveryRunOfWhiteSpaceIntoOneBlank) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"  \n", ""}, {"鍵\nあり", "鍵 あり"}, {"\u3000前後\u3000", "前後"}, {"a \r\n\t\u00a0b", "a b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(one_line_note(in), out) << in;
}

}  // namespace
}  // namespace talvo::testing
