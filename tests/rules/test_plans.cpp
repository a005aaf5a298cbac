/*
 * Exercises the rules for weekly plan rows against a database: registering slots in bulk, editing
 * one row, renumbering, and looking up helpers and slots. Input passes through time and helper
 * checks first, then rows are written, and the user's rows get fresh seq numbers, which the list
 * order follows. Refused input surfaces as a PlanError whose text the tests compare word for word.
 * Raw UPDATE and DELETE statements prepare special states on the same connection, and each is
 * committed before a rule runs. One test replays random entries through a simple per-slot
 * registration on a copied database and expects identical results.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>

#include "logic_test_support.h"
#include "talvo/rules/plans.h"
#include "talvo/rules/times.h"
#include "talvo/store/connection.h"

namespace talvo {
namespace {

using testing::LogicTest;

class WeeklyPlans : public LogicTest {
protected:
    // Returns {added, updated}. The default weeks and days make 5 x 2 = 10 slots, the number most
    // expectations in the first test rest on.
    std::pair<int, int> register_slot(const std::string& start, const std::string& end, const std::string& type,
                                      const std::string& helper, std::vector<int> weeks = {1, 2, 3, 4, 5},
                                      std::vector<std::string> days = {"月", "水"}) {
        return bulk_register_plans(d(), "0001", "田中　健一", weeks, days, start, end, type, helper);
    }
    // "week day start helper" of each of the user's rows in list order.
    std::vector<std::string> listed(const std::string& user = "0001") {
        // Week and day are joined without a space, as in "1月 09:30 0001"; a row with a null helper
        // code shows "-".
        std::vector<std::string> out;
        for (const auto& p : plans_for_user(d(), user))
            out.push_back(std::to_string(p.week_no) + p.day_name + " " + p.start + " " + p.helper_code.value_or("-"));
        return out;
    }
    // Runs f and turns a refusal into its message. Only PlanError is caught, so another exception
    // type still fails the test, and the fallback text makes a refusal that did not happen visible
    // in the comparison.
    std::string plan_error(const std::function<void()>& f) {
        try {
            f();
        } catch (const PlanError& e) {
            return e.what();
        }
        return "(no error)";
    }
};

TEST_F(WeeklyPlans, RegisterOverwriteAndAnotherHelper) {
    // "930" is stored as "09:30", and ten empty slots give ten inserts and no updates.
    EXPECT_EQ(register_slot("930", "1030", "身1", "0001"), (std::pair{10, 0}));
    auto rows = plans_for_user(d(), "0001");
    ASSERT_EQ(rows.size(), 10u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].seq, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(rows[i].start, "09:30");
        EXPECT_EQ(rows[i].end, "10:30");
        EXPECT_EQ(rows[i].user_name, "田中　健一");
        EXPECT_EQ(rows[i].helper_name, "山田　太郎");
    }
    // Week sorts before day, so Monday and Wednesday alternate: index 0 and 1 are week 1, index 2
    // starts week 2, index 9 is Wednesday of week 5.
    EXPECT_EQ(listed()[0], "1月 09:30 0001");
    EXPECT_EQ(listed()[1], "1水 09:30 0001");
    EXPECT_EQ(listed()[2], "2月 09:30 0001");
    EXPECT_EQ(listed()[9], "5水 09:30 0001");

    // Same slots: only end and service type change, names stay as they were.
    conn_of(d()).execute("UPDATE plans SET user_name = '旧名'");
    d().commit();
    // The ids are kept to show that overwriting changes the rows in place instead of deleting and
    // inserting them again.
    const auto ids_before = plans_for_user(d(), "0001");
    // The slot key is user, week, day, start and helper code. "09:30" equals the earlier "930" and
    // the name resolves to 0001, so all ten slots match; the end time is not part of the key.
    EXPECT_EQ(register_slot("09:30", "11:00", "身2", "山田　太郎"), (std::pair{0, 10}));  // helper by name
    rows = plans_for_user(d(), "0001");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id, ids_before[i].id);
        EXPECT_EQ(rows[i].end, "11:00");
        EXPECT_EQ(rows[i].service_type, "身2");
        EXPECT_EQ(rows[i].user_name, "旧名");
    }

    // Another helper makes other slots; pairs of the same week, day and start stay in id order.
    EXPECT_EQ(register_slot("930", "1030", "身1", "0002"), (std::pair{10, 0}));
    const auto all = listed();
    ASSERT_EQ(all.size(), 20u);
    EXPECT_EQ(all[0], "1月 09:30 0001");
    EXPECT_EQ(all[1], "1月 09:30 0002");
    EXPECT_EQ(all[2], "1水 09:30 0001");
    EXPECT_EQ(all[19], "5水 09:30 0002");
}

TEST_F(WeeklyPlans, RefusalsWriteNothing) {
    plan_row("0001", 1, "月", "09:00", "10:00", "0001");
    // Every column is captured, so a stray renumbering would show up as well as a new or changed
    // row.
    const auto before = conn_of(d()).query("SELECT * FROM plans ORDER BY id");
    EXPECT_EQ(plan_error([&] { register_slot("10:00", "10:00", "身1", "0001"); }),
              "終了（10:00）が開始（10:00）と同じか、前になっています");
    EXPECT_EQ(plan_error([&] { register_slot("10:00", "11:00", "身1", "9999"); }),
              "ヘルパー「9999」がヘルパーマスタにいません");
    EXPECT_EQ(plan_error([&] { register_slot("ten", "11:00", "身1", "9999"); }),  // times are checked first
              "開始「ten」が時刻として読めません（例：9:00、930）");
    const auto id = conn_of(d()).scalar("SELECT id FROM plans").integer();
    EXPECT_EQ(plan_error([&] { update_plan(d(), id, 1, "月", "身1", "9", "8", "0001"); }),
              "終了（08:00）が開始（09:00）と同じか、前になっています");
    // Times are compared as times: as plain text "10" would sort before "9", yet this pair passes
    // and the helper check is the one that refuses.
    EXPECT_EQ(plan_error([&] { update_plan(d(), id, 1, "月", "身1", "9", "10", "誰か"); }),
              "ヘルパー「誰か」がヘルパーマスタにいません");
    // A refusal must not leave a transaction open, or later writes on this connection would join
    // it.
    EXPECT_FALSE(conn_of(d()).in_transaction());
    EXPECT_EQ(conn_of(d()).query("SELECT * FROM plans ORDER BY id"), before);
}

TEST_F(WeeklyPlans, UpdateMovesTheRowAndRenumbers) {
    // Two rows only, Monday of week 1 and of week 3, so index 1 is the week 3 row.
    register_slot("930", "1030", "身1", "0001", {1, 3}, {"月"});
    const auto week3 = plans_for_user(d(), "0001")[1];
    conn_of(d()).execute("UPDATE plans SET user_name = '旧名'");
    d().commit();
    // The full-width "８時" is read as 08:00, and the helper name is stored as both code and name.
    // The row moves from week 3 to week 1, so its place in the list must be worked out again.
    update_plan(d(), week3.id, 1, "日", "身2", "８時", "9:00", "高橋　次郎");
    const auto rows = plans_for_user(d(), "0001");
    ASSERT_EQ(rows.size(), 2u);
    // Week 1 Monday before week 1 Sunday, although 08:00 is earlier.
    EXPECT_EQ(rows[1].id, week3.id);
    EXPECT_EQ(rows[1].seq, 2);
    EXPECT_EQ(rows[1].week_no, 1);
    EXPECT_EQ(rows[1].day_name, "日");
    EXPECT_EQ(rows[1].service_type, "身2");
    EXPECT_EQ(rows[1].start, "08:00");
    EXPECT_EQ(rows[1].end, "09:00");
    EXPECT_EQ(rows[1].helper_code, "0002");
    EXPECT_EQ(rows[1].helper_name, "高橋　次郎");
    EXPECT_EQ(rows[1].user_name, "旧名");  // user columns stay

    // On the same week and day the start decides: 08:00 comes before the other row's 09:30.
    update_plan(d(), week3.id, 1, "月", "身2", "8:00", "9:00", "0002");
    EXPECT_EQ(plans_for_user(d(), "0001")[0].id, week3.id);  // now the top row
}

TEST_F(WeeklyPlans, UpdateOfAVanishedRowSaysSoAndWritesNothing) {
    const auto id = plan_row("0001", 1, "月", "09:00", "10:00", "0001");
    conn_of(d()).execute("DELETE FROM plans WHERE id = ?", {id});
    d().commit();
    // The new values are all valid, so the missing row alone causes the refusal.
    EXPECT_EQ(plan_error([&] { update_plan(d(), id, 2, "月", "身1", "9", "10", "0001"); }),
              "この計画の行は見つかりません。同期などで削除された可能性があります。\n"
              "一覧を表示し直してから、もう一度操作してください。");
    EXPECT_FALSE(conn_of(d()).in_transaction());
    // An update of a missing id must not insert a row in its place.
    EXPECT_EQ(count("SELECT COUNT(*) FROM plans"), 0);
}

TEST_F(WeeklyPlans, DisplayOrderPutsUnknownDayNamesAfterSunday) {
    // Rows go in out of order on purpose. The sort is week, then day from Monday to Sunday, then
    // start; "祝" is no weekday, so its 08:00 still lands after Sunday 09:00 but ahead of week 2.
    plan_row("0001", 2, "月", "09:00", "10:00", "0001");
    plan_row("0001", 1, "祝", "08:00", "09:00", "0001");
    plan_row("0001", 1, "日", "09:00", "10:00", "0001");
    plan_row("0001", 1, "月", "13:00", "14:00", "0001");
    plan_row("0001", 1, "月", "09:00", "10:00", "0001");
    plan_row("0002", 1, "月", "09:00", "10:00", "0001");  // another user is left alone
    resequence_plans(d(), "0001");
    EXPECT_FALSE(conn_of(d()).in_transaction());
    EXPECT_EQ(listed(), (std::vector<std::string>{"1月 09:00 0001", "1月 13:00 0001", "1日 09:00 0001",
                                                  "1祝 08:00 0001", "2月 09:00 0001"}));
    // Numbering starts at 1, so a seq of 0 shows that the other user's row was not renumbered.
    EXPECT_EQ(count("SELECT seq FROM plans WHERE user_code = '0002'"), 0);
}

TEST_F(WeeklyPlans, ListOrderTakesMissingSeqAsZero) {
    const auto a = plan_row("0001", 1, "月", "09:00", "10:00", "0001");
    const auto b = plan_row("0001", 1, "火", "09:00", "10:00", "0001");
    const auto c = plan_row("0001", 1, "水", "09:00", "10:00", "0001");
    // Gives a the seq 1, b NULL and c 0, so the expected order b, c, a differs from id order.
    conn_of(d()).execute("UPDATE plans SET seq = CASE id WHEN ? THEN 1 WHEN ? THEN NULL ELSE 0 END", {a, b});
    d().commit();
    const auto rows = plans_for_user(d(), "0001");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, b);  // NULL and 0 tie, id order
    // NULL counts as zero for sorting only; the returned row still has an empty seq.
    EXPECT_FALSE(rows[0].seq);
    EXPECT_EQ(rows[1].id, c);
    EXPECT_EQ(rows[2].id, a);
}

TEST_F(WeeklyPlans, RenumberingMarksRowsForTheSync) {
    register_slot("930", "1030", "身1", "0001", {1}, {"月", "火"});
    conn_of(d()).execute("UPDATE plans SET dirty = 0");
    d().commit();
    // Registration already numbered these rows 1 and 2, so the numbers stay the same, yet both
    // rows are expected to be marked.
    resequence_plans(d(), "0001");
    d().commit();
    EXPECT_EQ(count("SELECT COUNT(*) FROM plans WHERE dirty = 1"), 2);
}

// Registration the straightforward way, as the import once did it line by line: one
// lookup per slot, a write per change, the user renumbered after every entry.
std::pair<int, int> register_one_at_a_time(DB& db, const PlanSlots& e) {
    const auto [s, en] = check_times(e.start, e.end);
    // The entry must name a known helper, because h is dereferenced below; the caller passes
    // entries that came through check_plan_slots.
    const auto h = resolve_helper(db, e.helper_code);
    sqlite::Transaction tx(conn_of(db));
    int added = 0, updated = 0;
    for (const int week : e.weeks)
        for (const std::string& day : e.days) {
            // The lookup also sees rows inserted earlier in the same entry. Weeks {5, 5} with days
            // {"月", "月"} on an empty slot therefore count as 1 added and 3 updated.
            if (const auto same = find_plan(db, e.user_code, week, day, s, h->code)) {
                conn_of(db).execute("UPDATE plans SET \"end\" = ?, service_type = ? WHERE id = ?",
                                    {en, e.service_type, same->id});
                ++updated;
            } else {
                // The seq of 0 is a placeholder until the renumbering below, which runs before the
                // commit so that rows and numbers are stored together.
                conn_of(db).execute(
                    "INSERT INTO plans (user_code, user_name, seq, week_no, day_name, service_type, start, \"end\","
                    " helper_name, helper_code) VALUES (?, ?, 0, ?, ?, ?, ?, ?, ?, ?)",
                    {e.user_code, e.user_name, week, day, e.service_type, s, en, h->name, h->code});
                ++added;
            }
        }
    resequence_plans(db, e.user_code);
    tx.commit();
    return {added, updated};
}

// Registering many entries at once gives what registering them one at a time gives: the
// same rows, ids, numbering and list order.
TEST_F(WeeklyPlans, ManyEntriesAtOnceEqualOneAtATime) {
    // Rows already there: one a later entry overwrites, one whose week is stored as text,
    // one without helper code (never the same slot as a registration).
    plan_row("0001", 2, "水", "09:30", "10:00", "0001");
    const auto text_week = plan_row("0001", 3, "月", "09:30", "10:00", "0001");
    plan_row("0001", 4, "金", "09:30", "10:00", "");
    conn_of(d()).execute("UPDATE plans SET week_no = '3週' WHERE id = ?", {text_week});
    // The commit has to precede the checkpoint, which moves only committed pages from the
    // write-ahead log into the main file.
    d().commit();
    conn_of(d()).execute_script("PRAGMA wal_checkpoint(TRUNCATE)");  // the copy below reads the file alone
    std::vector<PlanSlots> entries;
    // The fixed seed yields the same entries on each run, so a failure can be repeated.
    std::mt19937 rng(3);
    const std::vector<std::string> days = {"日", "月", "水", "金"};
    for (int i = 0; i < 60; ++i) {
        // Yields 540, 570, 600 or 630 minutes. For 570 the start is written "930" and the end
        // "10:30", so both spellings of a time are covered.
        const int minute = 9 * 60 + static_cast<int>(rng() % 4) * 30;  // few starts: slots repeat
        char start[8], end[8];
        std::snprintf(start, sizeof start, "%d%02d", minute / 60, minute % 60);
        std::snprintf(end, sizeof end, "%d:%02d", minute / 60 + 1, minute % 60);
        // Week 5 is always present, so drawing a 5 repeats it inside one entry; the two days can
        // coincide as well.
        const std::vector<int> weeks = {static_cast<int>(rng() % 5) + 1, 5};
        const std::vector<std::string> slot_days = {days[rng() % days.size()], days[rng() % days.size()]};
        const char* type = i % 2 ? "身1" : "身2";
        // All entries are checked before any is registered, and the same checked list then feeds
        // both databases.
        entries.push_back(check_plan_slots(d(), i % 3 ? "0001" : "0002", "利用者", weeks, slot_days, start, end, type,
                                           rng() % 2 ? "0001" : "高橋　次郎"));
    }

    testing::TempDir other_dir;
    // Both databases start from the same rows, which lets the new ids be compared directly.
    std::filesystem::copy_file(dir / "talvo.db", other_dir / "talvo.db");
    DB one_by_one(other_dir / "talvo.db");
    std::pair<int, int> summed{0, 0};
    for (const PlanSlots& e : entries) {
        const auto [a, u] = register_one_at_a_time(one_by_one, e);
        summed.first += a;
        summed.second += u;
    }
    // Repeats must be counted as if written in turn: a new slot named by three entries is 1 added
    // and 2 updated, although it ends as one row.
    EXPECT_EQ(register_plan_slots(d(), entries), summed);
    EXPECT_GT(summed.second, 10) << "the entries overwrite slots too";

    const std::string columns =
        "SELECT id, user_code, user_name, seq, week_no, day_name, service_type, start, \"end\", helper_name,"
        " helper_code, dirty FROM plans ";
    EXPECT_EQ(conn_of(d()).query(columns + "ORDER BY id"), conn_of(one_by_one).query(columns + "ORDER BY id"));
    // Rows were compared by id above; this checks the order in which each user's list presents
    // them.
    for (const char* user : {"0001", "0002"}) {
        std::vector<std::int64_t> ids, other_ids;
        for (const auto& p : plans_for_user(d(), user)) ids.push_back(p.id);
        for (const auto& p : plans_for_user(one_by_one, user)) other_ids.push_back(p.id);
        EXPECT_EQ(ids, other_ids) << user;
    }
}

TEST_F(WeeklyPlans, HelperByCodeFirstThenLowestIdByName) {
    d().save_person(PersonKind::Helper, 3, "0003", "山田　太郎", "");  // shares 0001's name
    d().save_person(PersonKind::Helper, 4, "高橋　次郎", "別人", "");  // a code equal to 0002's name
    // No code equals this text and two helpers bear the name, so the lower id wins. In the next
    // line the text is both a code and another helper's name, and the code wins.
    EXPECT_EQ(resolve_helper(d(), "山田　太郎")->code, "0001");
    EXPECT_EQ(resolve_helper(d(), "高橋　次郎")->code, "高橋　次郎");
    EXPECT_EQ(resolve_helper(d(), "0003")->name, "山田　太郎");
    EXPECT_FALSE(resolve_helper(d(), "いない"));

    // Differs from the wanted slot only in the helper. The two rows after it share one slot with
    // different ends, and the lookup must return the earlier one.
    plan_row("0001", 1, "月", "09:00", "10:00", "0003");
    const auto first = plan_row("0001", 1, "月", "09:00", "11:00", "0001");
    plan_row("0001", 1, "月", "09:00", "12:00", "0001");
    EXPECT_EQ(find_plan(d(), "0001", 1, "月", "09:00", "0001")->id, first);
    // The start must match exactly; 09:30 lying inside a 09:00 to 11:00 plan is not enough.
    EXPECT_FALSE(find_plan(d(), "0001", 1, "月", "09:30", "0001"));
}

}  // namespace
}  // namespace talvo
