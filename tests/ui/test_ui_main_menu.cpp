// The main window: guide, button groups, banner, repair notice; and the window base
// as the main window's children use it.
#include <sqlite3.h>

#include <QApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QIcon>
#include <QPushButton>

#include "talvo/store/connection.h"
#include "talvo/ui/masters.h"
#include "test_ui_support.h"

namespace talvo::testing {
namespace {

using ui::MainMenu;

// Matches the exact title among all descendants and returns the first hit. ADD_FAILURE records a
// missing title without stopping the test, so the caller then receives null.
QGroupBox* group(QWidget* root, const QString& title) {
    for (auto* g : root->findChildren<QGroupBox*>())
        if (g->title() == title) return g;
    ADD_FAILURE() << "no group " << title.toStdString();
    return nullptr;
}

// The labels of a group's buttons by grid position, row by row.
std::vector<std::vector<QString>> grid_of(QGroupBox* g) {
    // The group must be laid out by a QGridLayout that holds only push buttons, because the
    // results of this cast and the one below are used directly.
    auto* grid = qobject_cast<QGridLayout*>(g->layout());
    std::vector<std::vector<QString>> rows(static_cast<std::size_t>(grid->rowCount()));
    // Empty cells are skipped, so a short row gives a shorter inner vector instead of blank
    // entries. A button spanning two columns would be listed twice, since itemAtPosition returns
    // the item for every cell it covers.
    for (int r = 0; r < grid->rowCount(); ++r)
        for (int c = 0; c < grid->columnCount(); ++c)
            if (auto* item = grid->itemAtPosition(r, c))
                rows[static_cast<std::size_t>(r)].push_back(qobject_cast<QPushButton*>(item->widget())->text());
    return rows;
}

// Tests seed the database with add_rows first and call make_menu afterwards, because the guide
// holds texts worked out when it was last refreshed and does not follow the tables by itself.
// guide_state then reads the outcome from the widgets, so the tests check what the user sees.
class GuiMainMenu : public UiTest {
protected:
    // Helpers and users get ids and codes counted from 1, so helpers = 3 gives H1 to H3. Every
    // plan and record refers to U1 and H1 as plain text, whatever the first two counts are, and
    // records differ only in their date.
    void add_rows(int helpers, int users, int plans, const std::vector<std::string>& record_dates) {
        for (int i = 1; i <= helpers; ++i)
            db->save_person(PersonKind::Helper, i, "H" + std::to_string(i), "ヘルパー", "");
        for (int i = 1; i <= users; ++i) db->save_person(PersonKind::User, i, "U" + std::to_string(i), "利用者", "");
        // Plans share week, day and times; only seq tells them apart, running from 1 to the count
        // asked for.
        for (int i = 0; i < plans; ++i)
            conn_of(*db).execute(
                "INSERT INTO plans (user_code, user_name, seq, week_no, day_name, service_type, start, \"end\","
                " helper_name, helper_code) VALUES ('U1', '利用者', ?, 1, '月', '身1', '09:00', '10:00', 'ヘルパー', "
                "'H1')",
                {i + 1});
        for (const auto& d : record_dates)
            conn_of(*db).execute(
                "INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
                " user_name, helper_name) VALUES ('k', ?, 'U1', '10', '09:00', '10:00', 'H1', '身1', '利用者', "
                "'ヘルパー')",
                {d});
        db->commit();
    }

    // One guide step as displayed, copied out of the widgets so that a later refresh does not
    // change it.
    struct Row {
        QString mark, note;
        bool highlighted;
    };
    std::vector<Row> guide_state() {
        std::vector<Row> out;
        // The highlight is recognised by its colour: a step counts as highlighted when its
        // button's style sheet contains SELECT_BG. Changing how the highlight is drawn means
        // changing this test too.
        for (const auto& r : menu->guide_rows)
            out.push_back({r.mark->text(), r.note->text(), r.button->styleSheet().contains(ui::SELECT_BG)});
        return out;
    }
};

// Seed counts and the expected display for one state of the database. marks_and_notes needs one
// pair for each of the five steps, in guide order, because the test indexes it by step.
struct GuideCase {
    const char* name;
    int helpers, users, plans;
    std::vector<std::string> records;
    std::vector<std::pair<const char*, const char*>> marks_and_notes;
    int highlighted;  // index of the highlighted step
    const char* title;
};

TEST_F(GuiMainMenu, GuideMarksNotesAndTitle) {
    const char* start = "はじめての方へ：この順番で進めます";
    const char* done = "準備ができました。毎月の流れ：④→予定編集→⑤";
    // The arrow and highlight sit on the first step without data, so two users without a helper
    // still leave them on step 0. The record step counts from the first of the current month,
    // which these dates need to be December 2026: of 2026-11-30, 2026-12-01 and 2027-01-05 two
    // count, and 2025-12-20 does not count although its month number matches.
    const std::vector<GuideCase> cases = {
        {"empty_database", 0, 0, 0, {}, {{"▶", ""}, {"", ""}, {"", ""}, {"", ""}, {"", ""}}, 0, start},
        {"users_but_no_helpers", 0, 2, 0, {}, {{"▶", ""}, {"✓", "2人"}, {"", ""}, {"", ""}, {"", ""}}, 0, start},
        {"records_only_before_this_month",
         1,
         1,
         3,
         {"2026-11-30", "2025-12-20"},
         {{"✓", "1人"}, {"✓", "1人"}, {"✓", "3件"}, {"▶", ""}, {"", ""}},
         3,
         start},
        {"everything_present",
         3,
         2,
         12,
         {"2026-11-30", "2026-12-01", "2027-01-05"},
         {{"✓", "3人"}, {"✓", "2人"}, {"✓", "12件"}, {"✓", "2件（今月以降）"}, {"▶", ""}},
         4,
         done},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one database, so each starts by emptying the four tables; otherwise rows
        // of the previous case would be counted again.
        conn_of(*db).execute_script("DELETE FROM helpers; DELETE FROM users; DELETE FROM plans; DELETE FROM records;");
        add_rows(c.helpers, c.users, c.plans, c.records);
        make_menu();
        const auto rows = guide_state();
        // Stops here if the number of steps changes, before the loop can index past the expected
        // pairs.
        ASSERT_EQ(rows.size(), 5u);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rows[i].mark, QString::fromUtf8(c.marks_and_notes[i].first));
            EXPECT_EQ(rows[i].note, QString::fromUtf8(c.marks_and_notes[i].second));
            EXPECT_EQ(rows[i].highlighted, static_cast<int>(i) == c.highlighted);
        }
        EXPECT_EQ(menu->guide->title(), QString::fromUtf8(c.title));
    }
}

// Marks are worked out again on each refresh, but the title does not go back once it has reached
// the final wording. Losing the only record moves the arrow back to step index 3 and leaves the
// title alone.
TEST_F(GuiMainMenu, FinalTitleStaysWhenDataGoesAgain) {
    add_rows(1, 1, 1, {"2026-12-15"});
    make_menu();
    conn_of(*db).execute_script("DELETE FROM records;");
    menu->refresh_guide();
    EXPECT_EQ(menu->guide_rows[3].mark->text(), QStringLiteral("▶"));
    EXPECT_EQ(menu->guide->title(), QStringLiteral("準備ができました。毎月の流れ：④→予定編集→⑤"));
}

// SQLite calls this for each traced event. ctx is the pointer handed over at registration, here
// the counter of the test.
int count_statements(unsigned, void* ctx, void*, void*) {
    ++*static_cast<int*>(ctx);
    return 0;
}

// Guards the cost of a refresh: a query added to refresh_guide, or one run per step or per row,
// changes the count.
TEST_F(GuiMainMenu, GuideRefreshRunsFourQueries) {
    make_menu();
    int statements = 0;
    // Tracing starts after make_menu, so the statements run while building the window are not
    // counted.
    sqlite3_trace_v2(conn_of(*db).handle(), SQLITE_TRACE_STMT, count_statements, &statements);
    menu->refresh_guide();
    // An empty mask and a null callback end the tracing. Without this the connection would keep a
    // pointer to the local counter after the test returns.
    sqlite3_trace_v2(conn_of(*db).handle(), 0, nullptr, nullptr);
    EXPECT_EQ(statements, 4);
}

TEST_F(GuiMainMenu, ButtonGroupsAndWindowsToCome) {
    make_menu();
    using V = std::vector<std::vector<QString>>;
    // The outer vector is the grid's rows and the inner one the buttons from left to right, so the
    // comparison fixes position and order as well as the labels.
    EXPECT_EQ(grid_of(group(menu.get(), "マスタ")),
              (V{{"利用者マスタ", "ヘルパーマスタ"}, {"種別マスタ", "CSVで一括登録"}}));
    EXPECT_EQ(grid_of(group(menu.get(), "計画・予定")),
              (V{{"利用計画", "予定表作成", "予定編集（追加・変更・削除）"}}));
    // No plugin adds a menu entry: two buttons side by side.
    EXPECT_EQ(grid_of(group(menu.get(), "出力・印刷")), (V{{"カレンダー（利用者・ヘルパー）", "派遣台帳"}}));
    EXPECT_EQ(
        grid_of(group(menu.get(), "データ")),
        (V{{"バックアップ（CSV書き出し）", "バックアップから戻す（CSV取込）", "WEB版（スマホ）との連携・名簿QR"}}));
    // The label includes the version on display, so this line and the same label in the list below
    // must change together with it.
    EXPECT_EQ(grid_of(group(menu.get(), "その他")), (V{{"設定", "ソフトの更新（いまの版 2.6.0）"}}));

    // Covers the 14 buttons of the five groups and the five guide steps; the streamed label tells
    // which one is disabled.
    for (const char* working :
         {"利用者マスタ", "ヘルパーマスタ", "種別マスタ", "CSVで一括登録", "利用計画", "予定表作成",
          "バックアップ（CSV書き出し）", "バックアップから戻す（CSV取込）", "設定", "① ヘルパーを登録",
          "② 利用者を登録", "③ 利用計画（週ごとの予定）を作る", "④ 予定表を作る（月の予定）",
          "予定編集（追加・変更・削除）", "カレンダー（利用者・ヘルパー）", "派遣台帳", "⑤ カレンダー・派遣台帳を印刷",
          "WEB版（スマホ）との連携・名簿QR", "ソフトの更新（いまの版 2.6.0）"})
        EXPECT_TRUE(button(menu.get(), working)->isEnabled()) << working;
    EXPECT_EQ(menu->windowTitle(), QStringLiteral("Talvo　介護シフト管理"));
}

TEST_F(GuiMainMenu, GuideAndMenuButtonsOpenTheMasters) {
    make_menu();
    click(menu.get(), "① ヘルパーを登録");
    click(menu.get(), "利用者マスタ");
    click(menu.get(), "種別マスタ");
    click(menu.get(), "設定");
    // Both people windows are of one class, so the indexes rely on children being listed in the
    // order they were created: the guide's helper step was clicked before the user master.
    const auto people = menu->findChildren<ui::PeopleMaster*>();
    ASSERT_EQ(people.size(), 2);
    EXPECT_EQ(people[0]->windowTitle(), QStringLiteral("ヘルパーマスタ"));
    EXPECT_EQ(people[1]->windowTitle(), QStringLiteral("利用者マスタ"));
    EXPECT_EQ(menu->findChildren<ui::TypeMaster*>().size(), 1);
    EXPECT_EQ(menu->findChildren<ui::SettingsWin*>().size(), 1);
    EXPECT_EQ(people[0]->windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(people[0]->isVisible());
    // A failure while opening would show up as a warning here, as ActionErrorsBecomeWarnings
    // demonstrates.
    EXPECT_TRUE(prompter->shown.empty());
}

TEST_F(GuiMainMenu, ClosingAChildRefreshesTheGuide) {
    make_menu();
    // The openers are keyed by name and return the window they opened, which spares the test from
    // searching for it.
    auto* w = menu->openers.at("helpers")();
    retype(field<QLineEdit>(w, "名前"), QStringLiteral("佐藤 次郎"));
    click(w, "登録（追加・上書き）");
    EXPECT_EQ(menu->guide_rows[0].note->text(), QString()) << "the guide follows only on closing";
    press_key(field<QLineEdit>(w, "名前"), Qt::Key_Escape);  // Escape in a field closes the window
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(menu->guide_rows[0].mark->text(), QStringLiteral("✓"));
    EXPECT_EQ(menu->guide_rows[0].note->text(), QStringLiteral("1人"));
    // Closing hides the window at once, but it leaves the menu's children only when the deferred
    // deletions are run.
    flush_deletes();
    EXPECT_TRUE(menu->findChildren<ui::PeopleMaster*>().isEmpty());

    // Closing through the window manager does the same.
    auto* u = menu->openers.at("users")();
    retype(field<QLineEdit>(u, "名前"), QStringLiteral("山田 花子"));
    click(u, "登録（追加・上書き）");
    u->close();
    EXPECT_EQ(menu->guide_rows[1].note->text(), QStringLiteral("1人"));
}

// Builds the menu by hand because this test needs child windows that are neither modal nor shown.
// They must still be created in full and be removable.
TEST_F(GuiMainMenu, SelfTestOpensChildrenHiddenWithoutGrab) {
    ui::MainMenuOptions o;
    o.prompter = prompter;
    o.later = timers.later();
    o.modal_children = false;
    o.show_children = false;
    menu = std::make_unique<MainMenu>(*db, std::move(o));
    auto* w = menu->openers.at("users")();
    EXPECT_EQ(w->windowModality(), Qt::NonModal);
    EXPECT_FALSE(w->isVisible());
    w->destroy();
    flush_deletes();
    EXPECT_TRUE(menu->findChildren<ui::PeopleMaster*>().isEmpty());
}

TEST_F(GuiMainMenu, FlashClearsOnlyItsOwnMessage) {
    make_menu();
    auto* w = menu->openers.at("users")();
    // Opening the windows may already have queued timers, so the indexes below count from this
    // point. They also rely on fired timers keeping their place in the list.
    const auto first_timer = timers.pending.size();
    auto* line = w->status_bar();
    w->flash("一つ目");
    w->flash("二つ目");
    ASSERT_EQ(timers.pending.size(), first_timer + 2);
    EXPECT_EQ(timers.pending[first_timer].ms, 6000);
    // The line already shows the second message, so the first timer must leave it alone.
    timers.fire(first_timer);  // the first message's timer
    EXPECT_EQ(line->text(), QStringLiteral("二つ目"));
    timers.fire(first_timer + 1);
    EXPECT_EQ(line->text(), QString());

    w->flash("同じ");
    // The timers go by the text on the line, not by which call set it. With two equal messages the
    // first timer therefore already clears the line.
    w->flash("同じ");
    timers.fire(first_timer + 2);  // six seconds after the first of the two
    EXPECT_EQ(line->text(), QString());
}

TEST_F(GuiMainMenu, RepairNoticeShownOnceAfterStart) {
    // Must be stored before make_menu, since the notice is looked for at the start of the window.
    db->set_setting("dedupe_notice", "利用者「山田　花子」のコードを 0003 から 0012 に変えました");
    make_menu();
    EXPECT_TRUE(prompter->shown.empty()) << "not before the window is up";
    ASSERT_FALSE(timers.pending.empty());
    EXPECT_EQ(timers.pending[0].ms, 300);
    timers.fire(0);
    ASSERT_EQ(prompter->shown.size(), 1u);
    EXPECT_EQ(prompter->shown[0].kind, "info");
    EXPECT_EQ(prompter->shown[0].title, QStringLiteral("コードを直しました"));
    EXPECT_EQ(
        prompter->shown[0].text,
        QStringLiteral(
            "同じコードが2人に付いていたため、次のように直しました。予定・計画もその人の分だけ付け替えています。\n\n"
            "利用者「山田　花子」のコードを 0003 から 0012 に変えました\n\n"
            "請求ソフトなど、ほかでコードを使っている場合は、そちらも合わせてください。"));
    // The setting is removed once the notice has been shown, which is what keeps it from appearing
    // at every start.
    EXPECT_EQ(db->get_setting("dedupe_notice"), std::nullopt);

    // The next start has nothing to show.
    timers.pending.clear();
    // The list of timers was emptied, so index 0 now belongs to the second window. The prompter
    // still holds the first notice, hence a count of one means nothing was added.
    make_menu();
    timers.fire(0);
    EXPECT_EQ(prompter->shown.size(), 1u);
}

TEST_F(GuiMainMenu, WhatTheStartCouldNotDoIsSaidOnceTheWindowIsUp) {
    ui::MainMenuOptions o;
    o.prompter = prompter;
    o.later = timers.later();
    // This text comes from whoever builds the menu, not from the database, and is shown as a
    // warning where the repair notice is plain information.
    o.start_notice = "次のデータは、このパソコンのほかのユーザーも読める状態です。";
    menu = std::make_unique<MainMenu>(*db, std::move(o));
    EXPECT_TRUE(prompter->shown.empty()) << "not before the window is up";
    // Picks the timer by its 300 ms delay instead of its index. The size is read again on each
    // pass because a fired timer may queue another.
    for (std::size_t i = 0; i < timers.pending.size(); ++i)
        if (timers.pending[i].ms == 300) timers.fire(i);
    ASSERT_EQ(prompter->shown.size(), 1u);
    EXPECT_EQ(prompter->shown[0].kind, "warn");
    EXPECT_EQ(prompter->shown[0].text, QStringLiteral("次のデータは、このパソコンのほかのユーザーも読める状態です。"));
}

TEST_F(GuiMainMenu, WindowIconArrivesRightAfterTheFirstPaint) {
    // The application icon is shared by the whole process and could remain from an earlier test,
    // so it is cleared before checking when it arrives.
    QApplication::setWindowIcon(QIcon());
    make_menu();
    const auto fire_immediate = [this] {
        for (std::size_t i = 0; i < timers.pending.size(); ++i)
            if (timers.pending[i].ms == 0) timers.fire(i);
    };
    fire_immediate();
    EXPECT_TRUE(QApplication::windowIcon().isNull()) << "not before the window has painted";
    menu->show();
    // Lets the pending paint event be delivered; the icon waits for that first paint.
    QCoreApplication::processEvents();
    fire_immediate();
    EXPECT_FALSE(QApplication::windowIcon().availableSizes().isEmpty());
    EXPECT_FALSE(menu->windowIcon().isNull()) << "every window takes it as its default";
}

TEST_F(GuiMainMenu, SyncLabelFollowsTheSettings) {
    make_menu();
    EXPECT_EQ(menu->sync_label->text(), QStringLiteral("スマホ：未連携"));
    // Storing a setting does not touch the label; it changes only when refresh_sync_label reads
    // the settings again. A token without a last success means the first sync is still to come.
    db->set_setting("sync_token", "protected-token");
    menu->sync->refresh_sync_label();
    EXPECT_EQ(menu->sync_label->text(), QStringLiteral("スマホと同期の準備中…"));
    // Only hours and minutes reach the label: 09:41:07 becomes 09:41.
    db->set_setting("sync_last_ok", "2026-12-15 09:41:07");
    menu->sync->refresh_sync_label();
    EXPECT_EQ(menu->sync_label->text(), QStringLiteral("スマホと同期済み（09:41）"));
    EXPECT_TRUE(menu->sync_label->styleSheet().contains("white"));

    // sync_last_ok is still stored, so this shows that a failed report takes precedence over an
    // earlier success.
    menu->sync->sync_state = SyncReport{false, {}, "接続できません", ""};
    menu->sync->refresh_sync_label();
    EXPECT_EQ(menu->sync_label->text(), QStringLiteral("スマホと同期できていません：接続できません"));
    EXPECT_TRUE(menu->sync_label->styleSheet().contains("#FFB4A8"));
    // The short reason above is shown in full, while this longer one gives way to the hint to
    // click for details.
    menu->sync->sync_state = SyncReport{false, {}, "サーバーが応答しませんでした（時間切れ）", ""};
    menu->sync->refresh_sync_label();
    EXPECT_EQ(menu->sync_label->text(), QStringLiteral("スマホと同期できていません（クリックで詳細）"));
}

TEST_F(GuiMainMenu, ActionErrorsBecomeWarnings) {
    make_menu();
    // Without its table the type master cannot load, so the click raises an error inside the
    // action. It must end as one warning and not escape through the button.
    conn_of(*db).execute_script("DROP TABLE service_types;");
    EXPECT_NO_THROW(click(menu.get(), "種別マスタ"));
    ASSERT_EQ(prompter->texts("warn").size(), 1u);
    EXPECT_EQ(prompter->shown[0].title, QStringLiteral("Talvo"));
}

}  // namespace
}  // namespace talvo::testing
