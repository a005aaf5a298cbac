// The plan window driven as the office keeps a weekly plan, and the main window's
// buttons that open the plan, schedule creation and CSV import windows.
#include <QCheckBox>
#include <QGroupBox>
#include <QItemSelectionModel>
#include <QTreeWidget>
#include <chrono>
#include <iostream>

#include "talvo/rules/plans.h"
#include "talvo/store/connection.h"
#include "talvo/ui/csv_import_win.h"
#include "talvo/ui/plan_win.h"
#include "talvo/ui/schedule_create_win.h"
#include "talvo/ui/widgets.h"
#include "test_ui_support.h"

namespace talvo::testing {
namespace {

using ui::FilterCombo;
using ui::PlanWin;
using ui::TimeCombo;

// These three constants must match the window's captions character for character, full-width
// brackets and tildes included. USER_LABEL finds the people selector by its label, while BULK and
// EDIT are group box titles compared with == in frame().
const QString USER_LABEL = QStringLiteral("利用者（名前・カナを打つと絞り込めます）");
const QString BULK = QStringLiteral("一括登録（チェックした週×曜日に、同じ内容の計画を作る）");
const QString EDIT = QStringLiteral("選択した行の変更・削除（削除は複数選択可：Ctrl／Shift＋クリック）");

class GuiPlanWin : public UiTest {
protected:
    // The base SetUp has to come first because the next lines already use db. The people are saved
    // before the menu is built, so a window opened from it finds both masters filled.
    void SetUp() override {
        UiTest::SetUp();
        db->save_person(PersonKind::User, 1, "0001", "山田　花子", "ヤマダ ハナコ");
        db->save_person(PersonKind::User, 2, "0002", "佐藤　一郎", "サトウ イチロウ");
        db->save_person(PersonKind::Helper, 1, "0001", "鈴木　一", "スズキ ハジメ");
        db->save_person(PersonKind::Helper, 2, "0002", "田中　二郎", "タナカ ジロウ");
        make_menu();
    }

    // at() throws if the menu has no "plan" opener. The cast is unchecked and holds only as long
    // as that opener creates a PlanWin.
    PlanWin* open_plan() { return static_cast<PlanWin*>(menu->openers.at("plan")()); }

    // The bulk form and the change row share captions such as 種別, 開始 and ヘルパー, so a lookup by
    // caption has to start from the right frame to reach the right field.
    static QGroupBox* frame(QWidget* w, const QString& title) {
        for (auto* g : w->findChildren<QGroupBox*>())
            if (g->title() == title) return g;
        // ADD_FAILURE marks the test as failed but lets it run on; the fatal assertions cannot be
        // used here because the function returns a value.
        ADD_FAILURE() << "no frame " << title.toStdString();
        return nullptr;
    }
    // Types into a people selector and leaves it, which picks the only match.
    static void pick(FilterCombo* box, const QString& typed) {
        retype(box, typed);
        leave_field(box);
    }
    // findText gives -1 for a missing entry. The ASSERT then leaves only this helper, not the
    // calling test, so the box keeps its former choice and the test goes on as failed.
    static void choose(QComboBox* box, const QString& text) {
        const int i = box->findText(text);
        ASSERT_GE(i, 0) << text.toStdString();
        box->setCurrentIndex(i);
    }
    // Sets all seven boxes, not just the named ones, so days left checked by an earlier call are
    // cleared. An empty list therefore unchecks the whole week.
    static void check_only(QWidget* w, const QStringList& days) {
        for (const char* d : {"月", "火", "水", "木", "金", "土", "日"})
            static_cast<QCheckBox*>(button(w, d))->setChecked(days.contains(QString::fromUtf8(d)));
    }
    // Fills the bulk form: type, times and helper (typed as a person would).
    static void fill_bulk(QWidget* w, const QString& type, const QString& start, const QString& end,
                          const QString& helper) {
        // User, weeks and weekdays lie outside this helper and must be set by the test. Times go
        // in as typed, for example 930, so that reading and normalising them is left to the
        // window.
        auto* bulk = frame(w, BULK);
        choose(field<QComboBox>(bulk, "種別"), type);
        retype(field<TimeCombo>(bulk, "開始"), start);
        retype(field<TimeCombo>(bulk, "終了"), end);
        pick(field<FilterCombo>(bulk, "ヘルパー"), helper);
    }
    // Selects the rows in one step, as a click or a Ctrl-click ends up doing.
    static void select_rows(QWidget* w, std::initializer_list<int> indexes) {
        // The whole selection is built first and applied in one call. Selecting row by row would
        // pass through a state with a single row selected, and that fills the change row: for {0,
        // 1} row 0 would be loaded on the way. Indexes count from 0, while the list's first column
        // counts from 1.
        auto* t = list(w);
        QItemSelection sel;
        for (int i : indexes) {
            const QModelIndex first = t->model()->index(i, 0);
            sel.select(first, first.siblingAtColumn(t->columnCount() - 1));
        }
        t->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
    }
    static QString status(QWidget* w) { return static_cast<ui::Window*>(w)->status_bar()->text(); }
    // Without a user code this counts the plans of all users, which also catches rows written to
    // the wrong person.
    long long plan_count(const char* user = nullptr) {
        if (!user) return conn_of(*db).scalar("SELECT COUNT(*) FROM plans").integer();
        return conn_of(*db).scalar("SELECT COUNT(*) FROM plans WHERE user_code = ?", {user}).integer();
    }
};

TEST_F(GuiPlanWin, OpensWithWeeksCheckedWeekdaysUncheckedAndNoUserShown) {
    auto* w = open_plan();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("利用者計画一括作成"));
    for (const char* week : {"第1", "第2", "第3", "第4", "第5"})
        EXPECT_TRUE(static_cast<QCheckBox*>(button(w, week))->isChecked()) << week;
    for (const char* d : {"月", "火", "水", "木", "金", "土", "日"})
        EXPECT_FALSE(static_cast<QCheckBox*>(button(w, d))->isChecked()) << d;
    // An empty optional means that no user is shown yet, which is why the list has no rows even
    // though users exist.
    EXPECT_FALSE(w->shown_user());
    EXPECT_EQ(list(w)->topLevelItemCount(), 0);
    auto* types = field<QComboBox>(frame(w, BULK), "種別");
    ASSERT_GT(types->count(), 0);
    EXPECT_EQ(types->itemText(0).toStdString(), db->type_names_for_mode().front());
}

// A slot here is user, week, weekday and start. Five checked weeks times two weekdays give 10
// rows, and the same start again overwrites them whatever the end or type.
TEST_F(GuiPlanWin, RegisterAddsThenOverwritesTheSameSlotsThenAddsAnotherStart) {
    auto* w = open_plan();
    pick(field<FilterCombo>(w, USER_LABEL), QStringLiteral("ハナコ"));
    ASSERT_EQ(w->shown_user(), std::optional<std::string>("0001")) << "an unambiguous choice shows at once";
    check_only(w, {QStringLiteral("月"), QStringLiteral("木")});
    fill_bulk(w, QStringLiteral("身1"), QStringLiteral("930"), QStringLiteral("1030"), QStringLiteral("スズキ"));
    click(w, "計画に登録");
    EXPECT_EQ(status(w), QStringLiteral("計画に反映しました（新規 10 件／上書き 0 件）"));
    const auto shown = rows(w);
    ASSERT_EQ(shown.size(), 10u);
    // Rows are ordered by week, then weekday, then start, and numbered from 1. Index 1 is
    // therefore Thursday of week 1, and index 9 is Thursday of week 5.
    EXPECT_EQ(shown[0], (QStringList{"1", "1", "月", "身1", "09:30", "10:30", "鈴木　一"}));
    EXPECT_EQ(shown[1], (QStringList{"2", "1", "木", "身1", "09:30", "10:30", "鈴木　一"}));
    EXPECT_EQ(shown[9], (QStringList{"10", "5", "木", "身1", "09:30", "10:30", "鈴木　一"}));
    // The list alone would not show what was stored. The query checks that 930 was saved as 09:30
    // and that the user's name and the helper's code were written to each of the ten rows.
    EXPECT_EQ(conn_of(*db)
                  .scalar("SELECT COUNT(*) FROM plans WHERE start = '09:30' AND user_name = '山田　花子'"
                          " AND helper_code = '0001'")
                  .integer(),
              10);

    // The same slots with a later end and another type: only end and type change.
    fill_bulk(w, QStringLiteral("生2"), QStringLiteral("9:30"), QStringLiteral("1100"), QStringLiteral("スズキ"));
    click(w, "計画に登録");
    // 9:30 and the earlier 930 both become 09:30, so all ten slots are met again and the total
    // stays at 10.
    EXPECT_EQ(status(w), QStringLiteral("計画に反映しました（新規 0 件／上書き 10 件）"));
    EXPECT_EQ(plan_count(), 10);
    EXPECT_EQ(rows(w)[0], (QStringList{"1", "1", "月", "生2", "09:30", "11:00", "鈴木　一"}));

    // Another start is another slot.
    fill_bulk(w, QStringLiteral("身1"), QStringLiteral("1400"), QStringLiteral("1500"), QStringLiteral("スズキ"));
    click(w, "計画に登録");
    EXPECT_EQ(status(w), QStringLiteral("計画に反映しました（新規 10 件／上書き 0 件）"));
    EXPECT_EQ(plan_count("0001"), 20);
    // The 14:00 row of Monday sorts after Monday 09:30 but before Thursday, so it takes place 2
    // and the rows behind it move down.
    EXPECT_EQ(rows(w)[1], (QStringList{"2", "1", "月", "身1", "14:00", "15:00", "鈴木　一"}));
    EXPECT_TRUE(prompter->shown.empty());
}

TEST_F(GuiPlanWin, RegisterGoesToTheUserTheSelectorNamesAndShowsThem) {
    auto* w = open_plan();
    auto* user = field<FilterCombo>(w, USER_LABEL);
    pick(user, QStringLiteral("ハナコ"));
    // An exact label typed over it runs no callback: the list still shows 山田.
    retype(user, QStringLiteral("佐藤　一郎"));
    leave_field(user);
    // This pins the state the test depends on: the selector already reads 佐藤 while the list still
    // belongs to 0001. If the two agreed here, the checks below could not tell which of them
    // registration follows.
    ASSERT_EQ(w->shown_user(), std::optional<std::string>("0001"));
    check_only(w, {QStringLiteral("火")});
    fill_bulk(w, QStringLiteral("身1"), QStringLiteral("10:00"), QStringLiteral("11:00"), QStringLiteral("タナカ"));
    click(w, "計画に登録");
    // Five weeks times one weekday make 5 rows, all for the user named in the selector.
    // Registering also switches the list to that user, so the new rows are visible.
    EXPECT_EQ(plan_count("0002"), 5);
    EXPECT_EQ(plan_count("0001"), 0);
    EXPECT_EQ(w->shown_user(), std::optional<std::string>("0002"));
    EXPECT_EQ(rows(w).size(), 5u);
    EXPECT_EQ(conn_of(*db).scalar("SELECT DISTINCT user_name FROM plans").text(), "佐藤　一郎");
}

// One refusal. With user or type_and_helper false, those fields stay as the window opens them;
// no_weeks unchecks the five weeks that are checked at opening.
struct RefusalCase {
    const char* name;
    bool user;
    bool type_and_helper;
    QStringList days;
    bool no_weeks;
    QString start, end;
    QString warning;
};

TEST_F(GuiPlanWin, RegisterRefusalsWarnAndWriteNothing) {
    // Each case breaks one condition and keeps the others valid, so the warning can be traced to
    // it. A missing week and a missing weekday share one message. An equal start and end are
    // refused too: 10:00 to 10:00 has no length.
    const std::vector<RefusalCase> cases = {
        {"no_user", false, true, {"月"}, false, "9:00", "10:00", "利用者を選択してください"},
        {"no_type_or_helper", true, false, {"月"}, false, "9:00", "10:00", "種別とヘルパーを選択してください"},
        {"no_weekday", true, true, {}, false, "9:00", "10:00", "週・曜日を少なくとも1つずつ選択してください"},
        {"no_week", true, true, {"月"}, true, "9:00", "10:00", "週・曜日を少なくとも1つずつ選択してください"},
        {"unreadable_start",
         true,
         true,
         {"月"},
         false,
         "25:00",
         "10:00",
         "開始「25:00」が時刻として読めません（例：9:00、930）"},
        {"end_not_after_start",
         true,
         true,
         {"月"},
         false,
         "10:00",
         "10:00",
         "終了（10:00）が開始（10:00）と同じか、前になっています"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The prompter outlives the windows, so it is emptied for each case; otherwise the count
        // of exactly one warning below would include those of earlier cases.
        prompter->shown.clear();
        auto* w = open_plan();
        if (c.user) pick(field<FilterCombo>(w, USER_LABEL), QStringLiteral("ハナコ"));
        check_only(w, c.days);
        if (c.no_weeks)
            for (const char* week : {"第1", "第2", "第3", "第4", "第5"})
                static_cast<QCheckBox*>(button(w, week))->setChecked(false);
        auto* bulk = frame(w, BULK);
        // The times are typed here even when fill_bulk is skipped. Without them the case lacking
        // type and helper would run with whatever times the window opens with, not the valid ones
        // in its row.
        retype(field<TimeCombo>(bulk, "開始"), c.start);
        retype(field<TimeCombo>(bulk, "終了"), c.end);
        if (c.type_and_helper) fill_bulk(w, QStringLiteral("身1"), c.start, c.end, QStringLiteral("スズキ"));
        click(w, "計画に登録");
        ASSERT_EQ(prompter->shown.size(), 1u);
        EXPECT_EQ(prompter->shown[0].kind, "warn");
        EXPECT_EQ(prompter->shown[0].title, QStringLiteral("Talvo"));
        EXPECT_EQ(prompter->shown[0].text, c.warning);
        EXPECT_EQ(plan_count(), 0);
        // The text is compared as typed, so even the unreadable 25:00 must remain for the user to
        // correct.
        EXPECT_EQ(field<TimeCombo>(bulk, "開始")->currentText(), c.start) << "the inputs stay";
        w->destroy();
    }
}

TEST_F(GuiPlanWin, SelectingOneRowFillsTheChangeRowAndChangeMovesIt) {
    // Weeks 1 and 3 on one weekday give two rows, index 0 for week 1 and index 1 for week 3, so
    // the loaded week tells which row was read.
    bulk_register_plans(*db, "0001", "山田　花子", {1, 3}, {"水"}, "09:00", "10:00", "身1", "0001");
    auto* w = open_plan();
    pick(field<FilterCombo>(w, USER_LABEL), QStringLiteral("ハナコ"));
    auto* edit = frame(w, EDIT);
    select_rows(w, {1});  // week 3
    EXPECT_EQ(field<QComboBox>(edit, "週目")->currentText(), QStringLiteral("3"));
    EXPECT_EQ(field<QComboBox>(edit, "曜日")->currentText(), QStringLiteral("水"));
    EXPECT_EQ(field<QComboBox>(edit, "種別")->currentText(), QStringLiteral("身1"));
    EXPECT_EQ(field<TimeCombo>(edit, "開始")->currentText(), QStringLiteral("09:00"));
    EXPECT_EQ(field<TimeCombo>(edit, "終了")->currentText(), QStringLiteral("10:00"));
    EXPECT_EQ(field<FilterCombo>(edit, "ヘルパー")->text(), QStringLiteral("鈴木　一"));

    // Several rows selected leave the change row as it is, and change wants exactly one.
    select_rows(w, {0, 1});
    EXPECT_EQ(field<QComboBox>(edit, "週目")->currentText(), QStringLiteral("3"));
    click(w, "変更");
    EXPECT_EQ(prompter->texts("warn"), std::vector<std::string>{"変更したい行を1つ選択してください"});

    // The refused change left the selection at two rows, so a single row has to be selected again,
    // which also reloads the change row before it is edited.
    select_rows(w, {1});
    choose(field<QComboBox>(edit, "週目"), "1");
    choose(field<QComboBox>(edit, "曜日"), "月");
    retype(field<TimeCombo>(edit, "開始"), "1300");
    retype(field<TimeCombo>(edit, "終了"), "1400");
    pick(field<FilterCombo>(edit, "ヘルパー"), QStringLiteral("タナカ"));
    // Half-typed text in the top selector does not hide the user whose row was changed.
    retype(field<FilterCombo>(w, USER_LABEL), QStringLiteral("佐"));
    click(w, "変更");
    EXPECT_EQ(prompter->texts("warn").size(), 1u) << "only the earlier refusal";
    EXPECT_EQ(status(w), QStringLiteral("変更しました"));
    // The row moves from week 3 水 09:00 to week 1 月 13:00. Monday sorts before Wednesday, so it
    // becomes number 1 and the untouched row number 2: the order follows the new values, not the
    // order of creation.
    EXPECT_EQ(rows(w), (std::vector<QStringList>{{"1", "1", "月", "身1", "13:00", "14:00", "田中　二郎"},
                                                 {"2", "1", "水", "身1", "09:00", "10:00", "鈴木　一"}}));
    EXPECT_EQ(conn_of(*db).scalar("SELECT COUNT(*) FROM plans WHERE helper_code = '0002'").integer(), 1);
}

TEST_F(GuiPlanWin, ChangeOfARowWhoseHelperIsGoneWaitsForAHelper) {
    bulk_register_plans(*db, "0001", "山田　花子", {2}, {"金"}, "09:00", "10:00", "身1", "0001");
    // Helper code 0099 is not in the helper master, so the plan refers to someone who can no
    // longer be chosen. No WHERE is needed, as the table holds one row.
    conn_of(*db).execute("UPDATE plans SET helper_code = '0099', helper_name = '退職　者'");
    db->commit();
    auto* w = open_plan();
    pick(field<FilterCombo>(w, USER_LABEL), QStringLiteral("ハナコ"));
    auto* edit = frame(w, EDIT);
    select_rows(w, {0});
    // The selector stays blank instead of showing the stored name, so the change is refused until
    // a current helper is picked and the old code stays in the row meanwhile.
    EXPECT_EQ(field<FilterCombo>(edit, "ヘルパー")->text(), QString());
    click(w, "変更");
    EXPECT_EQ(prompter->texts("warn"), std::vector<std::string>{"週目・曜日・種別・ヘルパーをすべて選択してください"});
    EXPECT_EQ(conn_of(*db).scalar("SELECT helper_code FROM plans").text(), "0099");
    pick(field<FilterCombo>(edit, "ヘルパー"), QStringLiteral("スズキ"));
    click(w, "変更");
    // Joining code and name checks in one comparison that both were replaced together.
    EXPECT_EQ(conn_of(*db).scalar("SELECT helper_code || helper_name FROM plans").text(), "0001鈴木　一");
}

TEST_F(GuiPlanWin, ARowWhoseTypeIsNoLongerOfferedShowsItAndKeepsItOnChange) {
    bulk_register_plans(*db, "0001", "山田　花子", {1, 2}, {"金"}, "09:00", "10:00", "身1", "0001");
    // Only week 1 gets the type that is no longer offered; week 2 keeps a current one, so moving
    // between the rows shows whether the extra entry lingers.
    conn_of(*db).execute("UPDATE plans SET service_type = '旧い種別' WHERE week_no = 1");
    db->commit();
    auto* w = open_plan();
    pick(field<FilterCombo>(w, USER_LABEL), QStringLiteral("ハナコ"));
    auto* type = field<QComboBox>(frame(w, EDIT), "種別");
    select_rows(w, {0});
    EXPECT_EQ(type->currentText(), QStringLiteral("旧い種別"));
    // Only the end is edited. The old type must survive because it is still the box's current text
    // when the change is saved.
    retype(field<TimeCombo>(frame(w, EDIT), "終了"), QStringLiteral("11:00"));
    click(w, "変更");
    EXPECT_EQ(prompter->texts("warn"), std::vector<std::string>{});
    // "end" is quoted because END is an SQL keyword.
    EXPECT_EQ(conn_of(*db).scalar("SELECT service_type || \"end\" FROM plans WHERE week_no = 1").text(),
              "旧い種別11:00");
    // The next row offers the current types only.
    select_rows(w, {1});
    EXPECT_EQ(type->currentText(), QStringLiteral("身1"));
    EXPECT_EQ(type->findText(QStringLiteral("旧い種別")), -1);
}

TEST_F(GuiPlanWin, DeleteAsksAndRenumbersTheRest) {
    // Three weeks times two weekdays give six rows: index 0 is week 1 月, 1 is week 1 金, 2 is week
    // 2 月, and so on to 5, week 3 金. The second user's row is there to show that deleting and
    // renumbering stay within one user.
    bulk_register_plans(*db, "0001", "山田　花子", {1, 2, 3}, {"月", "金"}, "09:00", "10:30", "身1", "0001");
    bulk_register_plans(*db, "0002", "佐藤　一郎", {1}, {"月"}, "09:00", "10:30", "身1", "0001");
    auto* w = open_plan();
    click(w, "削除");
    EXPECT_EQ(prompter->texts("warn"), std::vector<std::string>{"削除したい行を選択してください（複数選択可）"});
    pick(field<FilterCombo>(w, USER_LABEL), QStringLiteral("ハナコ"));

    // One row: the question names it; no keeps it.
    select_rows(w, {1});
    // Answers are set before the click because the question is asked and answered while the click
    // is handled.
    prompter->answers = {false};
    click(w, "削除");
    ASSERT_EQ(prompter->shown.back().kind, "ask");
    EXPECT_TRUE(prompter->shown.back().destructive);
    EXPECT_EQ(prompter->shown.back().title, QStringLiteral("計画の削除"));
    EXPECT_EQ(
        prompter->shown.back().text,
        QStringLiteral("以下の計画を削除しますか？\n\n第1週　金曜日　09:00〜10:30\n種別：身1　ヘルパー：鈴木　一"));
    EXPECT_EQ(plan_count("0001"), 6);

    // Several rows: the count only; yes deletes and renumbers.
    select_rows(w, {0, 2, 5});
    prompter->answers = {true};
    click(w, "削除");
    EXPECT_EQ(prompter->shown.back().text, QStringLiteral("3件の計画を削除しますか？"));
    // Removing indexes 0, 2 and 5 leaves 金 of weeks 1 and 2 and 月 of week 3, whose numbers close
    // up to 1, 2, 3.
    EXPECT_EQ(rows(w), (std::vector<QStringList>{{"1", "1", "金", "身1", "09:00", "10:30", "鈴木　一"},
                                                 {"2", "2", "金", "身1", "09:00", "10:30", "鈴木　一"},
                                                 {"3", "3", "月", "身1", "09:00", "10:30", "鈴木　一"}}));
    // The stored seq is checked as well, since the numbers in the list alone would not prove that
    // the table was renumbered.
    EXPECT_EQ(conn_of(*db)
                  .scalar("SELECT group_concat(seq, ',') FROM (SELECT seq FROM plans WHERE user_code = '0001'"
                          " ORDER BY seq)")
                  .text(),
              "1,2,3");
    EXPECT_FALSE(conn_of(*db).in_transaction()) << "committed";
    EXPECT_EQ(plan_count("0002"), 1) << "another user's rows stay";
    EXPECT_EQ(status(w), QString()) << "no confirmation is flashed";
}

// One state of the two masters. The text in masters is placed between 「 and 」 in the expected
// warning, so the case with both missing carries the inner 」「 itself and reads 「利用者マスタ」「ヘルパーマスタ」.
struct ReadyCase {
    const char* name;
    bool users;
    bool helpers;
    const char* masters;  // empty: ready
};

TEST_F(GuiPlanWin, ReadinessCheckNamesTheMissingMastersAndCloses) {
    const std::vector<ReadyCase> cases = {
        {"both_present", true, true, ""},
        {"no_users", false, true, "利用者マスタ"},
        {"no_helpers", true, false, "ヘルパーマスタ"},
        {"neither", false, false, "利用者マスタ」「ヘルパーマスタ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the people from SetUp and from the previous case, so each case has just those
        // its flags add.
        conn_of(*db).execute_script("DELETE FROM users; DELETE FROM helpers;");
        if (c.users) db->save_person(PersonKind::User, 1, "0001", "山田　花子", "");
        if (c.helpers) db->save_person(PersonKind::Helper, 1, "0001", "鈴木　一", "");
        db->commit();
        prompter->shown.clear();
        // Timers from earlier work may still be in the list, so the check is for one more than
        // before, and the last entry is the one this window added.
        const auto before = timers.pending.size();
        // QPointer turns null when the window is deleted. A plain pointer could not be tested at
        // the end, as the window may have closed itself by then.
        QPointer<PlanWin> w = open_plan();
        ASSERT_EQ(timers.pending.size(), before + 1);
        EXPECT_EQ(timers.pending.back().ms, 50);
        EXPECT_TRUE(prompter->shown.empty()) << "nothing before the timer";
        timers.fire(timers.pending.size() - 1);
        if (std::string(c.masters).empty()) {
            EXPECT_TRUE(prompter->shown.empty());
            EXPECT_TRUE(w->isVisible());
            w->destroy();
        } else {
            EXPECT_EQ(prompter->texts("warn"),
                      std::vector<std::string>{std::string("先に「") + c.masters +
                                               "」で登録してください。\n計画は「どの利用者に・どのヘルパーが行くか」を"
                                               "決めるため、両方の登録が必要です。"});
            EXPECT_FALSE(w->isVisible());
        }
        // Deletion is deferred, so the pointer becomes null only after the flush, whether the test
        // destroyed the window or the readiness check closed it.
        flush_deletes();
        EXPECT_TRUE(w.isNull());
    }
}

TEST_F(GuiPlanWin, ADatabaseErrorInASelectorCallbackBecomesAWarning) {
    auto* w = open_plan();
    // With the table renamed, the query that picking a user sets off fails inside the selector's
    // callback. The name is restored before the checks, and the error must arrive as one warning
    // with the window still open.
    conn_of(*db).execute_script("ALTER TABLE plans RENAME TO plans_away;");
    pick(field<FilterCombo>(w, USER_LABEL), QStringLiteral("ハナコ"));
    conn_of(*db).execute_script("ALTER TABLE plans_away RENAME TO plans;");
    ASSERT_EQ(prompter->texts("warn").size(), 1u);
    EXPECT_NE(prompter->texts("warn")[0].find("plans"), std::string::npos);
    EXPECT_TRUE(w->isVisible());
}

// ---- Main window wiring ---------------------------------------------------------------

TEST_F(GuiPlanWin, MenuButtonsAndGuideStepsOpenTheWindowsAndClosingRefreshesTheGuide) {
    // A main button and its guide step lead to the same kind of window, and each click opens
    // another one, hence two after two clicks.
    click(menu.get(), "利用計画");
    click(menu.get(), "③ 利用計画（週ごとの予定）を作る");
    EXPECT_EQ(menu->findChildren<PlanWin*>().size(), 2);
    click(menu.get(), "予定表作成");
    click(menu.get(), "④ 予定表を作る（月の予定）");
    EXPECT_EQ(menu->findChildren<ui::ScheduleCreateWin*>().size(), 2);
    click(menu.get(), "CSVで一括登録");
    ASSERT_EQ(menu->findChildren<ui::CsvImportWin*>().size(), 1);
    EXPECT_EQ(menu->findChildren<ui::CsvImportWin*>()[0]->windowModality(), Qt::ApplicationModal);
    click(menu.get(), "CSVで一括登録");
    EXPECT_EQ(menu->findChildren<ui::CsvImportWin*>().size(), 2);
    // findChildren returns a list of its own, so windows can be destroyed while looping over it.
    // The flush then removes them before the guide is tested with a single window.
    for (auto* child : menu->findChildren<ui::Window*>()) child->destroy();
    flush_deletes();

    auto* w = menu->openers.at("plan")();
    bulk_register_plans(*db, "0001", "山田　花子", {1, 2}, {"月"}, "09:00", "10:00", "身1", "0001");
    // guide_rows counts from 0, so index 2 is step ③. The two plans were written directly to the
    // database, and the note stays empty until Escape closes the window and the guide is read
    // afresh.
    EXPECT_EQ(menu->guide_rows[2].note->text(), QString());
    press_key(w, Qt::Key_Escape);
    EXPECT_EQ(menu->guide_rows[2].note->text(), QStringLiteral("2件"));
    EXPECT_TRUE(prompter->shown.empty());
}

// ---- Speed ---------------------------------------------------------------------------

template <class F>
double best_ms(int runs, F&& f) {
    // Takes the fastest run, since other load on the machine can only add time. The start value is
    // far above any real run and is what comes back if runs is 0. The run's index is passed on so
    // that a run can vary its input.
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f(i);
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// The same fixture under another suite name, so a test filter can select or leave out the timing
// checks.
class GuiPlanWinPerf : public GuiPlanWin {};

TEST_F(GuiPlanWinPerf, ShowingFortyRowsAndRegisteringFiveWeeksBySevenDaysFeelInstant) {
    // Five weeks times four weekdays give 20 rows; a second start time makes another 20, for the
    // 40 rows shown.
    bulk_register_plans(*db, "0001", "山田　花子", {1, 2, 3, 4, 5}, {"月", "火", "水", "木"}, "09:00", "10:00", "身1",
                        "0001");
    bulk_register_plans(*db, "0001", "山田　花子", {1, 2, 3, 4, 5}, {"月", "火", "水", "木"}, "13:00", "14:00", "身1",
                        "0002");
    auto* w = open_plan();
    pick(field<FilterCombo>(w, USER_LABEL), QStringLiteral("ハナコ"));
    ASSERT_EQ(rows(w).size(), 40u);
    // Painted too: grabbing renders the whole window, as a screen update would at most.
    const double show = best_ms(5, [&](int) {
        click(w, "表示");
        (void)w->grab();
    });
    EXPECT_EQ(rows(w).size(), 40u);

    check_only(w, {"月", "火", "水", "木", "金", "土", "日"});
    fill_bulk(w, QStringLiteral("身1"), QStringLiteral("7:00"), QStringLiteral("8:00"), QStringLiteral("スズキ"));
    // Looked up once outside the timed function, so the search for the widget does not count
    // towards the result.
    auto* start = field<TimeCombo>(frame(w, BULK), "開始");
    // Each run registers new slots (another start time), so each adds 35 rows.
    const double reg = best_ms(3, [&](int i) {
        // The index is padded to two digits, giving 07:00, 07:10 and 07:20, all before the 8:00
        // end. With one fixed start, the later runs would time overwriting instead of adding.
        start->set_text(QStringLiteral("07:%1").arg(i * 10, 2, 10, QLatin1Char('0')));
        click(w, "計画に登録");
        (void)w->grab();
    });
    EXPECT_EQ(status(w), QStringLiteral("計画に反映しました（新規 35 件／上書き 0 件）"));
    // The 40 rows from the start plus three runs of 35 make 145; a smaller number would mean that
    // runs had met the same slots.
    EXPECT_EQ(plan_count("0001"), 40 + 3 * 35);
    std::cout << "[ timing ] show 40 rows: " << show << " ms; register 5x7: " << reg << " ms\n";
    // The limits apply to the best run and include painting the window.
    EXPECT_LT(show, 50.0);
    EXPECT_LT(reg, 50.0);
}

}  // namespace
}  // namespace talvo::testing
