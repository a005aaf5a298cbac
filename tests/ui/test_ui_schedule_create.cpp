// The schedule creation window driven as the office makes a month's schedule.
#include <QComboBox>
#include <QListWidget>
#include <QRadioButton>
#include <chrono>
#include <iostream>

#include "talvo/rules/month.h"
#include "talvo/rules/month_checks.h"
#include "talvo/rules/plans.h"
#include "talvo/rules/times.h"
#include "talvo/store/connection.h"
#include "talvo/ui/schedule_create_win.h"
#include "test_ui_support.h"

namespace talvo::testing {
namespace {

using ui::ScheduleCreateWin;

// Runs the window that turns weekly plans into a month's records, first on four users in December
// 2026 and at the end on a thousand. A test opens the window through the menu, picks everyone or
// some users, queues yes or no answers in the prompter and clicks; the shown prompts and the
// records table then tell the outcome. Answers have to be queued before the click, because the
// question is asked and answered inside it. Hand-made records have keys that begin with 手, which
// is how a test tells them from generated ones.
const QString ALL_USERS = QStringLiteral("全員（この月の予定を、計画から作り直す）");
const QString CHOSEN_USERS = QStringLiteral("選んだ利用者だけ（月の途中で増えた人など。ほかの人の予定はそのまま）");

// Month warnings as the add-ons would give them; records what it was asked.
class FakeWarnings final : public ui::PluginHost {
public:
    std::vector<std::string> lines;
    // When set, month_warnings throws instead of returning lines, as a check that breaks down
    // would.
    bool fail = false;
    std::vector<std::pair<int, int>> asked;
    std::vector<std::string> month_warnings(int year, int month) override {
        // Noted before the throw, so a failing check still shows that it was asked, and for which
        // month.
        asked.emplace_back(year, month);
        if (fail) throw std::runtime_error("チェックが止まりました");
        return lines;
    }
};

class GuiScheduleCreate : public UiTest {
protected:
    // The codes do not follow the kana order: sorted by kana the list begins with 0004, so sorting
    // by code would show up. User 0003 gets no plans and must stay out of the list. The others get
    // plans for two weekdays in five weeks, of which December 2026 has four Mondays and five
    // Wednesdays, so nine visits each.
    void SetUp() override {
        UiTest::SetUp();
        // Kana order: 伊藤 (イトウ), 佐藤 (サトウ), 高橋 (タカハシ, no plan), 山田 (ヤマダ).
        db->save_person(PersonKind::User, 1, "0001", "山田　花子", "ヤマダ ハナコ");
        db->save_person(PersonKind::User, 2, "0002", "佐藤　一郎", "サトウ イチロウ");
        db->save_person(PersonKind::User, 3, "0003", "高橋　三郎", "タカハシ サブロウ");
        db->save_person(PersonKind::User, 4, "0004", "伊藤　四郎", "イトウ シロウ");
        db->save_person(PersonKind::Helper, 1, "0001", "鈴木　一", "スズキ ハジメ");
        // December 2026: Mondays 7 14 21 28, Wednesdays 2 9 16 23 30.
        for (const char* user : {"0001", "0002", "0004"})
            bulk_register_plans(*db, user, "", {1, 2, 3, 4, 5}, {"月", "水"}, "09:00", "10:00", "身1", "0001");
        make_menu();
    }

    // The cast is unchecked, so the "create" opener has to return this window type.
    ScheduleCreateWin* open_create() { return static_cast<ScheduleCreateWin*>(menu->openers.at("create")()); }
    static QListWidget* list(QWidget* w) { return w->findChild<QListWidget*>(); }
    static QRadioButton* radio(QWidget* w, const QString& text) { return static_cast<QRadioButton*>(button(w, text)); }
    // Relies on the year box being the first child and the month box the second. A text that is
    // not offered gives index -1, which clears the box instead of picking a month.
    static void pick_month(QWidget* w, const QString& year, const QString& month) {
        const auto boxes = w->findChildren<QComboBox*>();
        ASSERT_EQ(boxes.size(), 2);
        boxes[0]->setCurrentIndex(boxes[0]->findText(year));
        boxes[1]->setCurrentIndex(boxes[1]->findText(month));
    }
    // Sets each item on or off by its name, so a selection left from an earlier call does not
    // carry over. The radio button comes first because the list is disabled while everyone is
    // chosen.
    static void choose_users(QWidget* w, const QStringList& names) {
        radio(w, CHOSEN_USERS)->click();
        auto* l = list(w);
        for (int i = 0; i < l->count(); ++i) l->item(i)->setSelected(names.contains(l->item(i)->text()));
    }
    // Without a user this counts the whole table, other months included; that is why some
    // expectations below read 27 + 1.
    long long records(const char* user = nullptr) {
        if (!user) return conn_of(*db).scalar("SELECT COUNT(*) FROM records").integer();
        return conn_of(*db).scalar("SELECT COUNT(*) FROM records WHERE user_code = ?", {user}).integer();
    }
    // `n` hand-made records of a user in December 2026.
    void add_records(const std::string& user, int n) {
        std::vector<RecordRow> rows;
        for (int i = 0; i < n; ++i) {
            char date[16];
            // The day wraps after 28 and so stays a valid date: index 27 gives the 28th and index
            // 28 the 1st again. Records that share a day and time still differ in their key, which
            // holds the user and the index.
            std::snprintf(date, sizeof date, "2026-12-%02d", i % 28 + 1);
            rows.push_back({"手" + user + std::to_string(i), date, user, "10", "18:00", "19:00", "0001", "身1", "",
                            "鈴木　一", std::nullopt});
        }
        insert_records(*db, rows);
    }
};

TEST_F(GuiScheduleCreate, OpensAtTodaysMonthListingOnlyUsersWithPlans) {
    auto* w = open_create();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("予定表作成"));
    const auto boxes = w->findChildren<QComboBox*>();
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_EQ(boxes[0]->currentText(), QStringLiteral("2026"));
    EXPECT_EQ(boxes[1]->currentText(), QStringLiteral("12"));
    auto* l = list(w);
    ASSERT_EQ(l->count(), 3);
    EXPECT_EQ(l->item(0)->text(), QStringLiteral("伊藤　四郎"));
    EXPECT_EQ(l->item(1)->text(), QStringLiteral("佐藤　一郎"));
    EXPECT_EQ(l->item(2)->text(), QStringLiteral("山田　花子"));
    // The codes run parallel to the rows: row 0 is 伊藤, whose code is 0004.
    EXPECT_EQ(w->listed_codes(), (std::vector<std::string>{"0004", "0002", "0001"}));
    EXPECT_EQ(l->selectionMode(), QAbstractItemView::ExtendedSelection);

    EXPECT_TRUE(radio(w, ALL_USERS)->isChecked());
    EXPECT_FALSE(l->isEnabled());
    radio(w, CHOSEN_USERS)->click();
    EXPECT_TRUE(l->isEnabled());
    // Selected while the list is enabled, to see below that disabling it does not drop the
    // selection.
    l->item(1)->setSelected(true);
    radio(w, ALL_USERS)->click();
    EXPECT_FALSE(l->isEnabled());
    EXPECT_TRUE(l->item(1)->isSelected()) << "switching back keeps the selection";
}

TEST_F(GuiScheduleCreate, AllUsersAskWithTheCountAndReplaceTheMonthOnYes) {
    add_records("0001", 120);
    // Lies just past the end of December, so a replacement that reached into the next month would
    // remove it.
    insert_records(*db, {{"k", "2027-01-04", "0001", "10", "09:00", "10:00", "0001", "身1", "", "", std::nullopt}});
    auto* w = open_create();
    prompter->answers = {true};
    click(w, "予定作成");
    // Stops the test here if a prompt is missing, because the lines below index both of them.
    ASSERT_EQ(prompter->shown.size(), 2u);
    EXPECT_EQ(prompter->shown[0].kind, "ask");
    EXPECT_TRUE(prompter->shown[0].destructive);
    EXPECT_EQ(prompter->shown[0].title, QStringLiteral("Talvo"));
    EXPECT_EQ(prompter->shown[0].text,
              QStringLiteral("2026年12月には、すでに予定が120件あります。\n計画から作り直すと、この月に手で変更した"
                             "内容は失われます。\n\n続行しますか？"));
    // Three users × 9 visits.
    EXPECT_EQ(prompter->shown[1].kind, "info");
    EXPECT_EQ(prompter->shown[1].text, QStringLiteral("2026年12月の予定を作成しました（27件）"));
    EXPECT_EQ(records(), 27 + 1) << "the January record stays";
    // The total alone could hide a leftover; this shows that the 120 hand-made records are gone.
    EXPECT_EQ(conn_of(*db).scalar("SELECT COUNT(*) FROM records WHERE \"key\" LIKE '手%'").integer(), 0);
    EXPECT_FALSE(w->isVisible()) << "the window closes itself";
    EXPECT_EQ(menu->guide_rows[3].note->text(), QStringLiteral("28件（今月以降）")) << "closing refreshed the guide";
}

TEST_F(GuiScheduleCreate, NoKeepsTheMonthTheWindowAndNoOpenTransaction) {
    add_records("0001", 5);
    // A plan row without helper code: generation fills it in a transaction of its own.
    conn_of(*db).execute("UPDATE plans SET helper_code = NULL WHERE id = 1");
    // Committed before the click, so a transaction found open further down can only come from the
    // window.
    db->commit();
    auto* w = open_create();
    choose_users(w, {QStringLiteral("山田　花子")});
    prompter->answers = {false};
    click(w, "予定作成");
    EXPECT_EQ(prompter->texts("ask").size(), 1u);
    EXPECT_TRUE(prompter->texts("info").empty());
    EXPECT_EQ(records("0001"), 5);
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(radio(w, CHOSEN_USERS)->isChecked());
    // Row 2 is 山田 in kana order, the user chosen above.
    EXPECT_TRUE(list(w)->item(2)->isSelected());
    EXPECT_FALSE(conn_of(*db).in_transaction()) << "nothing holds the database for the sync";
    EXPECT_TRUE(conn_of(*db).scalar("SELECT helper_code FROM plans WHERE id = 1").is_null()) << "nothing was written";
}

TEST_F(GuiScheduleCreate, AnotherConnectionWritesWhileTheQuestionIsOpen) {
    add_records("0001", 5);
    // A plan row without helper code is resolved from its helper name.
    conn_of(*db).execute("UPDATE plans SET helper_code = NULL WHERE id = 1");
    db->commit();
    auto* w = open_create();
    // The sync's connection, with a short wait so that a held lock shows as an error at once.
    sqlite::Connection sync(db->path, sqlite::Connection::Options{300, false});
    // Runs inside the click, while the question waits for its answer. If the window held a write
    // lock at that point, the insert would fail.
    prompter->while_asking = [&](const QString&) {
        try {
            sqlite::Transaction tx(sync);
            sync.execute(
                "INSERT INTO records (\"key\", date, user_code, start, \"end\", helper_code, service_type,"
                " user_name, helper_name, note) VALUES ('s', '2027-01-05', '0004', '20:00', '21:00', '0001',"
                " '身1', '', '', '同期から')");
            // Committed before the answer is given, so the window's own replacement starts with
            // this record already in the table. Its January date keeps it out of the month being
            // replaced.
            tx.commit();
        } catch (const std::exception& e) {
            // The failure is recorded here instead of letting the exception travel through the
            // window's click handling.
            ADD_FAILURE() << "the other connection could not write: " << e.what();
        }
    };
    prompter->answers = {true};
    click(w, "予定作成");
    EXPECT_EQ(prompter->texts("info"), std::vector<std::string>{"2026年12月の予定を作成しました（27件）"});
    EXPECT_EQ(records(), 27 + 1) << "the other side's record stays";
    // Four Mondays and five Wednesdays; had the plan row without a helper code been skipped, there
    // would be fewer than nine.
    EXPECT_EQ(records("0001"), 9) << "the row without helper code made its records";
}

TEST_F(GuiScheduleCreate, ChosenUsersCountAndReplaceOnlyTheirRecords) {
    add_records("0001", 4);
    add_records("0002", 3);
    add_records("0004", 6);
    auto* w = open_create();
    // Nothing is selected yet, so the click must end in a warning without a question, and the
    // window stays open for the second try.
    radio(w, CHOSEN_USERS)->click();
    click(w, "予定作成");
    EXPECT_EQ(prompter->texts("warn"),
              std::vector<std::string>{"予定を作る利用者を、一覧から選んでください（複数選択可）"});
    EXPECT_TRUE(w->isVisible());

    // The two chosen users hold 4 + 3 = 7 records, the number the question must name. The 6 of
    // user 0004 are left out of it.
    choose_users(w, {QStringLiteral("山田　花子"), QStringLiteral("佐藤　一郎")});
    prompter->answers = {true};
    click(w, "予定作成");
    EXPECT_EQ(prompter->texts("ask"),
              std::vector<std::string>{"2026年12月には、すでに選んだ2人の予定が7件あります。\n計画から作り直すと、"
                                       "選んだ2人のこの月に手で変更した内容は失われます。\n\n続行しますか？"});
    EXPECT_EQ(prompter->texts("info"), std::vector<std::string>{"2026年12月の選んだ2人の予定を作成しました（18件）"});
    EXPECT_EQ(records("0001"), 9);
    EXPECT_EQ(records("0002"), 9);
    EXPECT_EQ(
        conn_of(*db).scalar("SELECT COUNT(*) FROM records WHERE user_code = '0004' AND \"key\" LIKE '手%'").integer(),
        6)
        << "the other user's records are untouched";
    // The total equals the hand-made count above, so no generated record was added for this user
    // either.
    EXPECT_EQ(records("0004"), 6);
}

TEST_F(GuiScheduleCreate, EmptyMonthIsWrittenWithoutAQuestion) {
    auto* w = open_create();
    // February 2027 has four Mondays and four Wednesdays, so three users get 3 × 8 = 24 records
    // and the plans of week five yield none.
    pick_month(w, "2027", "2");
    click(w, "予定作成");
    // February 2027: Mondays 1 8 15 22, Wednesdays 3 10 17 24.
    EXPECT_EQ(prompter->texts("info"), std::vector<std::string>{"2027年2月の予定を作成しました（24件）"});
    EXPECT_TRUE(prompter->texts("ask").empty());
    EXPECT_EQ(records(), 24);
    EXPECT_FALSE(w->isVisible());
}

TEST_F(GuiScheduleCreate, PlanProblemsWarnWriteNothingAndKeepTheWindow) {
    add_records("0001", 2);
    // Only one user's first week is spoilt, yet nobody's records may be written: the month is made
    // as a whole or not at all.
    conn_of(*db).execute("UPDATE plans SET service_type = '廃止' WHERE user_code = '0002' AND week_no = 1");
    db->commit();
    auto* w = open_create();
    click(w, "予定作成");
    const auto warnings = prompter->texts("warn");
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 looks at the start of the text alone, so this tests the beginning of
    // the message.
    EXPECT_EQ(warnings[0].rfind("計画に直す所があるため、予定を作れませんでした。", 0), 0u);
    EXPECT_NE(warnings[0].find("種別「廃止」が種別マスタにありません"), std::string::npos);
    EXPECT_EQ(prompter->shown[0].title, QStringLiteral("Talvo"));
    EXPECT_EQ(records(), 2);
    EXPECT_TRUE(w->isVisible());
}

// One row for the warning test: how many lines the host returns or whether it throws, and how the
// message must end. Fifteen lines fit and the text ends with the fifteenth; of twenty, fifteen are
// shown and 20 - 15 = 5 are counted.
struct WarningCase {
    const char* name;
    int lines;
    bool fail;
    std::optional<std::string> tail;  // last line of the warning; none: no warning
};

TEST_F(GuiScheduleCreate, AddOnMonthWarningsShowFifteenLinesAndTheRestCounted) {
    const std::vector<WarningCase> cases = {
        {"none", 0, false, std::nullopt},
        {"fifteen", 15, false, "上限超過15"},
        {"twenty", 20, false, "…ほか5件"},
        {"check_fails", 0, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompter->shown.clear();
        auto fake = std::make_unique<FakeWarnings>();
        for (int i = 1; i <= c.lines; ++i) fake->lines.push_back("上限超過" + std::to_string(i));
        fake->fail = c.fail;
        // Taken before the move, which leaves the unique_ptr empty; the menu owns the host from
        // then on.
        auto* source = fake.get();
        menu->plugin_mgr = std::move(fake);
        // A QPointer turns null when the window is deleted, so the visibility check below works
        // whether the window was merely closed or is already gone.
        QPointer<ScheduleCreateWin> w = open_create();
        // The first case finds an empty month and is asked nothing, while later cases replace the
        // 27 records of the one before. Assigning afresh drops whatever answers were left over.
        prompter->answers = {true, true};
        click(w, "予定作成");
        EXPECT_EQ(source->asked, (std::vector<std::pair<int, int>>{{2026, 12}}));
        EXPECT_EQ(records(), 27) << "records are written regardless";
        EXPECT_FALSE(w && w->isVisible()) << "the window closes regardless";
        // The month's report or warning comes last, after a possible question, so its position
        // from the front differs between cases.
        const auto& last = prompter->shown.back();
        if (c.fail) {
            EXPECT_EQ(last.kind, "warn");
            EXPECT_EQ(last.text, QStringLiteral("チェックが止まりました"));
        } else if (!c.tail) {
            EXPECT_EQ(last.kind, "info");
        } else {
            EXPECT_EQ(last.kind, "warn");
            EXPECT_EQ(last.title, QStringLiteral("サービス時間のオーバー"));
            const std::string text = last.text.toStdString();
            EXPECT_EQ(
                text.rfind("2026年12月は、登録した月の上限を超えています。\n予定は作成しました。予定編集で直せます。"
                           "\n\n上限超過1\n上限超過2\n",
                           0),
                0u);
            // Takes what follows the last line break, which is the fifteenth warning or the count
            // of the rest.
            EXPECT_EQ(text.substr(text.rfind('\n') + 1), *c.tail);
            EXPECT_EQ(text.find("上限超過16"), std::string::npos);
        }
        // Finishes pending deletions, so the next case does not start with this window still
        // around.
        flush_deletes();
    }
}

// ---- Speed at office scale --------------------------------------------------------------

// 1,000 service users with 15 plan rows each (weeks 1-5 on three weekdays), 300 helpers.
void build_office(DB& db) {
    auto& conn = conn_of(db);
    // Used as a divisor when types are handed out below, so it must not be empty.
    const auto types = db.type_names_for_mode();
    // Pads to four digits, as in 0007, while 1000 fills them exactly.
    auto code = [](int n) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04d", n);
        return std::string(buf);
    };
    for (int i = 1; i <= 300; ++i)
        conn.execute("INSERT INTO helpers (id, code, name, kana) VALUES (?, ?, ?, '')",
                     {i, code(i), "ヘルパー" + std::to_string(i)});
    for (int u = 1; u <= 1000; ++u) {
        conn.execute("INSERT INTO users (id, code, name, kana) VALUES (?, ?, ?, '')",
                     {u, code(u), "利用者" + std::to_string(u)});
        for (int w = 1; w <= 5; ++w)
            for (int k = 0; k < 3; ++k) {
                // Spreads the visits over helpers 1 to 300: user 1, week 1, first visit gives 10 %
                // 300 + 1 = 11.
                const int h = (u * 7 + w * 3 + k) % 300 + 1;
                // Minutes since midnight in 22 half-hour slots from 07:00 to 17:30, so the hour
                // added below stays within the day. User 1, week 1, first visit lands in slot 2,
                // at 08:00.
                const int start = 7 * 60 + ((u + w + k * 5) % 22) * 30;
                // Five characters and the terminating zero fill these exactly, so the hours must
                // stay at two digits.
                char s[6], e[6];
                std::snprintf(s, sizeof s, "%02d:%02d", start / 60, start % 60);
                std::snprintf(e, sizeof e, "%02d:%02d", (start + 60) / 60, (start + 60) % 60);
                // The weekday index moves by 0, 2 and 4 modulo 7, so a user's three visits in a
                // week fall on three different days.
                conn.execute(
                    "INSERT INTO plans (user_code, user_name, seq, week_no, day_name, service_type, start, \"end\","
                    " helper_name, helper_code) VALUES (?, ?, 0, ?, ?, ?, ?, ?, ?, ?)",
                    {code(u), "利用者" + std::to_string(u), w, PLAN_DAYS[static_cast<std::size_t>((u + 2 * k) % 7)],
                     types[static_cast<std::size_t>(u + k) % types.size()], std::string(s), std::string(e),
                     "ヘルパー" + std::to_string(h), code(h)});
            }
    }
    db.commit();
}

// Adds nothing to the fixture; the separate suite name lets a test filter select or leave out the
// timing run.
class GuiScheduleCreatePerf : public GuiScheduleCreate {};

// End to end on the UI thread: generation, the count, the question, the replacement, the
// report and the month warnings. The absolute budget holds for the UI thread's CPU time (best
// of five), so that other programs on a busy machine do not fail it; wall time is printed.
TEST_F(GuiScheduleCreatePerf, OfficeScaleMonthTakesUnder400msAndLittleMoreThanTheRulesThemselves) {
    // The small office made by SetUp uses the same ids and codes as the large one, so its rows
    // have to go before the new ones are inserted.
    conn_of(*db).execute_script("DELETE FROM plans; DELETE FROM users; DELETE FROM helpers;");
    build_office(*db);
    const auto ms_since = [](auto t0) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    // Each run replaces a month that already holds its records, as the office's monthly rerun does.
    // The tombstones of earlier runs are cleared first, so that every run deletes into the same table.
    const auto clear_tombstones = [&] {
        conn_of(*db).execute("DELETE FROM sync_tombstones");
        db->commit();
    };
    // Fills the month once before timing, so that the first run replaces existing records like the
    // later ones.
    replace_month_records(*db, 2026, 12, generate_month_records(*db, 2026, 12));
    // Start values larger than a real measurement, so the first run sets each minimum.
    double rules = 1e9, window = 1e9, window_cpu = 1e9, opening = 1e9;
    long long inserted = 0;
    for (int run = 0; run < 5; ++run) {
        clear_tombstones();
        // The baseline calls the same rule functions directly, without a window, and gives the
        // time against which the window is judged.
        auto t0 = std::chrono::steady_clock::now();
        auto rows = generate_month_records(*db, 2026, 12);
        (void)count_month_records(*db, 2026, 12);
        inserted = replace_month_records(*db, 2026, 12, std::move(rows)).second;
        rules = std::min(rules, ms_since(t0));

        t0 = std::chrono::steady_clock::now();
        auto* w = open_create();
        // Opening is timed by itself and is not part of the window's figure.
        opening = std::min(opening, ms_since(t0));
        // The baseline's replacement has just left tombstones of its own; without this the
        // window's run would delete into a fuller table than the baseline did.
        clear_tombstones();
        prompter->answers = {true};
        const Timing create = timed([&] { click(w, "予定作成"); });
        window = std::min(window, create.wall);
        window_cpu = std::min(window_cpu, create.cpu);
        flush_deletes();
    }
    // Guards against a quick result from too little work. Three weekly visits for 1,000 users give
    // 12,000 records in four weeks, and December 2026 adds a fifth Tuesday, Wednesday and
    // Thursday.
    ASSERT_GT(inserted, 12000);
    EXPECT_EQ(prompter->texts("info").back(), "2026年12月の予定を作成しました（" + std::to_string(inserted) + "件）");
    std::cout << "[ timing ] " << inserted << " records: rules " << rules << " ms, window create " << window
              << " ms (CPU " << window_cpu << " ms), opening with 1,000 users " << opening << " ms\n";
    // Relative to the baseline of the same machine, so what is bounded is the window's own share:
    // questions, counting and display.
    EXPECT_LE(window, rules + 100.0);
    EXPECT_LT(window_cpu, 400.0);
}

}  // namespace
}  // namespace talvo::testing
