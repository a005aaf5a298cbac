/*
 * Checks how a month's records are made from the weekly plans, put in place of the old ones, and
 * numbered. Plan rows go through generate_month_records, which gives back rows or throws one
 * PlanError naming the faults; replace_month_records then swaps the rows in within one transaction
 * and carries notes over by key. What is stored is read back by SQL and, where a commit matters,
 * through a second connection. The expected days and counts rest on December 2026, which begins on
 * a Tuesday. The last test compares the cost of a replacement with plain SQL.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <random>
#include <tuple>

#include "logic_test_support.h"
#include "talvo/rules/month.h"
#include "talvo/rules/plans.h"
#include "talvo/rules/records.h"
#include "talvo/store/connection.h"
#include "talvo/support/text.h"

namespace talvo {
namespace {

using testing::LogicTest;

class MonthGeneration : public LogicTest {
protected:
    // The self-test's plan: weeks 1-5 on Monday and Wednesday, 09:30-10:30, 身1, helper 0001.
    void selftest_plan(const std::string& user = "0001") {
        // Five weeks on two weekdays make ten plan rows, of which nine have a date in December
        // 2026: the Mondays from the 7th to the 28th and the Wednesdays from the 2nd to the 30th.
        bulk_register_plans(d(), user, name_of("users", user), {1, 2, 3, 4, 5}, {"月", "水"}, "930", "1030", "身1",
                            "0001");
    }
    static std::vector<std::string> days_of(const std::vector<RecordRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.date.substr(8));
        return out;
    }
    std::string generation_error(const UserFilter& filter = std::nullopt) {
        try {
            generate_month_records(d(), 2026, 12, filter);
        } catch (const PlanError& e) {
            return e.what();
        }
        return "(no error)";
    }
    std::int64_t month_count() { return count("SELECT COUNT(*) FROM records WHERE date LIKE '2026-12-%'"); }
};

// ---- generation ----

TEST_F(MonthGeneration, SelftestPlanGivesNineRecordsInPlanRowOrder) {
    selftest_plan();
    // The week number counts how often a weekday has come in the month, not calendar weeks: the
    // first Monday is the 7th and the first Wednesday the 2nd, so 07 comes before 02 in plan row
    // order.
    const auto rows = generate_month_records(d(), 2026, 12);
    // The fifth Monday (4 January) is dropped without a problem.
    EXPECT_EQ(days_of(rows), (std::vector<std::string>{"07", "02", "14", "09", "21", "16", "28", "23", "30"}));
    const RecordRow& first = rows.front();
    // The key joins the date without dashes, user 0001, type 10, start 09:30, end 10:30 and helper
    // 0001. Notes are carried over by this text, so a change to one of these parts loses them.
    EXPECT_EQ(first.key, "2026120700011009:3010:300001");
    EXPECT_EQ(first.date, "2026-12-07");
    EXPECT_EQ(first.type_no, "10");
    EXPECT_EQ(first.start, "09:30");
    EXPECT_EQ(first.end, "10:30");
    EXPECT_EQ(first.service_type, "身1");
    EXPECT_EQ(first.user_name, "田中　健一");
    EXPECT_EQ(first.helper_name, "山田　太郎");
    EXPECT_FALSE(first.note);
    EXPECT_EQ(month_count(), 0);  // generation stores nothing
}

TEST_F(MonthGeneration, RowsComeByHelperNameDescendingThenIdAndUseTheMastersNames) {
    plan_row("0001", 1, "月", "09:00", "10:00", "0001");                                   // 山田
    plan_row("0002", 1, "火", "09:00", "10:00", "0002", "身1", "古い名前", "旧姓　花子");  // sorts as 古い名前
    plan_row("0003", 1, "水", "09:00", "10:00", "0002");                                   // 高橋
    const auto rows = generate_month_records(d(), 2026, 12);
    ASSERT_EQ(rows.size(), 3u);
    // 高 > 山 > 古 in code point order.
    EXPECT_EQ(rows[0].user_code, "0003");
    EXPECT_EQ(rows[1].user_code, "0001");
    EXPECT_EQ(rows[2].user_code, "0002");
    EXPECT_EQ(rows[2].helper_name, "高橋　次郎");  // current master names, not the plan row's copies
    EXPECT_EQ(rows[2].user_name, "佐藤　花子");
}

TEST_F(MonthGeneration, FilterKeepsOnlyTheChosenUsers) {
    selftest_plan("0001");
    selftest_plan("0002");
    selftest_plan("0003");
    const auto rows = generate_month_records(d(), 2026, 12, std::vector<std::string>{"0002"});
    EXPECT_EQ(rows.size(), 9u);
    for (const auto& r : rows) EXPECT_EQ(r.user_code, "0002");
    // An empty list chooses nobody, whereas nullopt chooses everybody, so a caller must not pass
    // one for the other.
    EXPECT_TRUE(generate_month_records(d(), 2026, 12, std::vector<std::string>{}).empty());
}

TEST_F(MonthGeneration, EachFaultOfAPlanRowIsNamedWithItsPlace) {
    plan_row("0001", 1, "月", "09:30", "10:30", "0001", "消えた種別");
    plan_row("0001", 2, "月", "09:30", "10:30", "0009", "身1", "辞めた人");
    plan_row("0009", 3, "月", "09:30", "10:30", "0001", "身1", "", "いない人");
    plan_row("0001", 4, "月曜", "09:30", "10:30", "0001");
    plan_row("0001", 1, "水", "09:30", "10:30", "0001");  // a sound row makes no line
    // Only the first fault of a row is reported: unknown type before unknown helper.
    // Rows come by helper name descending: 辞めた人 before 山田.
    plan_row("0001", 5, "火", "11:00", "12:00", "0009", "なし", "辞めた人");
    // Rows under one helper name keep the order they were added in. The doubled 曜 comes from the
    // message adding it to the weekday text as stored, here "月曜".
    EXPECT_EQ(generation_error(),
              "計画に直す所があるため、予定を作れませんでした。利用計画を確認してください。\n\n"
              "田中　健一 の第2月曜 09:30：ヘルパー「辞めた人」がヘルパーマスタにいません\n"
              "田中　健一 の第5火曜 11:00：種別「なし」が種別マスタにありません\n"
              "田中　健一 の第1月曜 09:30：種別「消えた種別」が種別マスタにありません\n"
              "いない人 の第3月曜 09:30：利用者がマスタにいません\n"
              "田中　健一 の第4月曜曜 09:30：曜日「月曜」が読み取れません");
    // The filter decides which rows are looked at.
    EXPECT_EQ(generation_error(std::vector<std::string>{"0002"}), "(no error)");
}

TEST_F(MonthGeneration, SixteenFaultsListFifteenAndTheRest) {
    for (int i = 0; i < 16; ++i) plan_row("0001", 1, "月", "09:" + std::to_string(10 + i), "10:30", "0001", "無");
    const std::string msg = generation_error();
    const auto lines = text::split(msg, "\n");
    // The sentence and a blank line come first, then fifteen faults, then the rest as a count.
    // Index 16 is thus the fifteenth fault, 09:24, and only 09:25 is left for "ほか1件".
    ASSERT_EQ(lines.size(), 2u + 15u + 1u);
    EXPECT_EQ(lines[2], "田中　健一 の第1月曜 09:10：種別「無」が種別マスタにありません");
    EXPECT_EQ(lines[16], "田中　健一 の第1月曜 09:24：種別「無」が種別マスタにありません");
    EXPECT_EQ(lines.back(), "…ほか1件");
}

TEST_F(MonthGeneration, DeletedServiceTypeStopsTheWholeMonth) {
    selftest_plan();
    plan_row("0002", 1, "月", "09:30", "10:30", "0002", "身2");
    // User 0001's nine records would be sound, yet one bad row of another user stops everything:
    // no partial month is given out.
    conn_of(d()).execute("DELETE FROM service_types WHERE name = '身2'");
    d().commit();
    EXPECT_NE(generation_error().find("佐藤　花子 の第1月曜 09:30：種別「身2」が種別マスタにありません"),
              std::string::npos);
}

TEST_F(MonthGeneration, MissingHelperCodesAreResolvedWithoutWriting) {
    const auto id = plan_row("0001", 1, "月", "09:30", "10:30", "", "身1", "高橋　次郎");
    d().save_person(PersonKind::Helper, 3, "0003", "高橋　次郎", "");  // a later namesake: the lowest id wins
    const auto rows = generate_month_records(d(), 2026, 12);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].helper_code, "0002");
    EXPECT_FALSE(conn_of(d()).in_transaction()) << "no write lock held for the caller's question";
    replace_month_records(d(), 2026, 12, rows);
    // Even a replacement leaves the plan row as it was: the code is looked up for the result and
    // not written back.
    EXPECT_TRUE(conn_of(d()).scalar("SELECT helper_code FROM plans WHERE id = ?", {id}).is_null());
    // The fill itself is stored when the file is opened next.
    EXPECT_EQ(conn_of(*other()).scalar("SELECT helper_code FROM plans WHERE id = ?", {id}).text(), "0002");
}

TEST_F(MonthGeneration, ARefusedGenerationTakesItsFillBack) {
    const auto id = plan_row("0001", 1, "月", "09:30", "10:30", "", "身1", "高橋　次郎");
    plan_row("0001", 2, "月", "09:30", "10:30", "0001", "無");
    EXPECT_THROW(generate_month_records(d(), 2026, 12), PlanError);
    EXPECT_FALSE(conn_of(d()).in_transaction());  // no write lock left for the sync to wait on
    EXPECT_TRUE(conn_of(d()).scalar("SELECT helper_code FROM plans WHERE id = ?", {id}).is_null());
}

TEST_F(MonthGeneration, NothingToFillOpensNoTransaction) {
    selftest_plan();
    generate_month_records(d(), 2026, 12);
    EXPECT_FALSE(conn_of(d()).in_transaction());
}

// ---- replacing a month ----

int count_commits(void* n) {
    // Returning 0 lets the commit go on; SQLite turns any other value into a rollback.
    ++*static_cast<int*>(n);
    return 0;
}

TEST_F(MonthGeneration, ReplaceCarriesNotesByKeyAndLeavesTombstones) {
    selftest_plan();
    replace_month_records(d(), 2026, 12, generate_month_records(d(), 2026, 12));
    // This queries on each call and keeps no row, because the replacement deletes the old row and
    // stores a new one.
    const auto dec7 = [&] { return conn_of(d()).query_one("SELECT * FROM records WHERE date = '2026-12-07'"); };
    conn_of(d()).execute("UPDATE records SET note = '鍵を持参' WHERE date = '2026-12-07'");
    conn_of(d()).execute("UPDATE records SET note = '古い備考' WHERE date = '2026-12-14'");
    d().commit();
    // A second record with the 14th's key: the higher id's note wins.
    record("2026-12-14", "09:30", "10:30", "0001", "0001", "新しい備考");
    const std::string old_uid = dec7()->text("uid");
    // Cleared so that the ten tombstones counted below come from the replacement under test alone.
    conn_of(d()).execute("DELETE FROM sync_tombstones");
    d().commit();

    int commits = 0;
    // The hook also covers the generation in the argument, so one commit in total means that
    // generating commits nothing. It is taken off again because it points at a local variable.
    sqlite3_commit_hook(conn_of(d()).handle(), count_commits, &commits);
    const auto [deleted, inserted] = replace_month_records(d(), 2026, 12, generate_month_records(d(), 2026, 12));
    sqlite3_commit_hook(conn_of(d()).handle(), nullptr, nullptr);
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(deleted, 10);
    EXPECT_EQ(inserted, 9);
    EXPECT_EQ(dec7()->text("note"), "鍵を持参");
    EXPECT_EQ(conn_of(d()).scalar("SELECT note FROM records WHERE date = '2026-12-14'").text(), "新しい備考");
    EXPECT_EQ(count("SELECT COUNT(*) FROM records WHERE note = ''"), 7);
    EXPECT_NE(dec7()->text("uid"), old_uid);  // new rows get new identities
    EXPECT_EQ(dec7()->integer("dirty"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_tombstones WHERE kind = 'shift'"), 10);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_tombstones WHERE uid = ?", {old_uid}), 1);

    // Moving the plan's start changes the key: the note does not come back.
    conn_of(d()).execute("UPDATE plans SET start = '09:00'");
    d().commit();
    replace_month_records(d(), 2026, 12, generate_month_records(d(), 2026, 12));
    EXPECT_EQ(count("SELECT COUNT(*) FROM records WHERE note <> ''"), 0);
}

TEST_F(MonthGeneration, ASecondConnectionWritingDuringTheReplacementWaitsAndKeepsItsRecord) {
    for (const char* u : {"0001", "0002", "0003"}) selftest_plan(u);
    // This record has the same key as user 0001's generated one for the 7th, so it is deleted and
    // its note moves to the new row.
    record("2026-12-07", "09:30", "10:30", "0001", "0001", "手で足した");
    testing::write_alongside(
        d(), [&] { replace_month_records(d(), 2026, 12, generate_month_records(d(), 2026, 12)); },
        [](DB& other) { add_record(other, "2026-12-31", "20:00", "21:00", "身1", "0002", "0002", "同期から"); });
    // Three users with nine records each, and the one written alongside. That one lies in the same
    // month, so it would be lost had it been stored before the delete.
    EXPECT_EQ(month_count(), 27 + 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM records WHERE note = '同期から'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM records WHERE note = '手で足した'"), 1) << "the note was carried over";
}

TEST_F(MonthGeneration, ARowsOwnNoteStaysWhenNoOldNoteMatches) {
    // No stored record has the key "k", so the search for an old note finds nothing and must not
    // blank the row's own.
    RecordRow r;
    r.key = "k";
    r.date = "2026-12-01";
    r.note = "取り込んだ備考";
    replace_month_records(d(), 2026, 12, {r});
    EXPECT_EQ(conn_of(d()).scalar("SELECT note FROM records").text(), "取り込んだ備考");
}

TEST_F(MonthGeneration, FilterReplacesOnlyTheChosenUsersRecords) {
    for (const char* u : {"0001", "0002", "0003"}) selftest_plan(u);
    replace_month_records(d(), 2026, 12, generate_month_records(d(), 2026, 12));
    record("2026-11-30", "09:00", "10:00", "0001");  // another month stays too
    const UserFilter two = std::vector<std::string>{"0001", "0003"};
    EXPECT_EQ(count_month_records(d(), 2026, 12, two), 18);
    EXPECT_EQ(count_month_records(d(), 2026, 12), 27);
    EXPECT_EQ(count_month_records(d(), 2026, 12, std::vector<std::string>{}), 0);
    // Had these rows been deleted and inserted again, their highest id would have changed; the
    // count alone would not show it.
    const auto untouched = count("SELECT MAX(id) FROM records WHERE user_code = '0002'");

    const auto rows = generate_month_records(d(), 2026, 12, two);
    // The filter has to be the same for both steps. The replacement deletes by its filter, so a
    // wider one here would remove records for which `rows` holds nothing new.
    EXPECT_EQ(replace_month_records(d(), 2026, 12, rows, two), (std::pair<std::int64_t, std::int64_t>{18, 18}));
    EXPECT_EQ(count("SELECT MAX(id) FROM records WHERE user_code = '0002'"), untouched);
    EXPECT_EQ(count("SELECT COUNT(*) FROM records WHERE user_code = '0002'"), 9);
    EXPECT_EQ(count("SELECT COUNT(*) FROM records WHERE date = '2026-11-30'"), 1);
    EXPECT_EQ(count_month_records(d(), 2026, 12), 27);
}

TEST_F(MonthGeneration, AFailedReplacementLeavesTheMonthAsItWas) {
    selftest_plan();
    replace_month_records(d(), 2026, 12, generate_month_records(d(), 2026, 12));
    const auto before = conn_of(d()).query("SELECT id, uid FROM records ORDER BY id");
    // Plan row order puts the 30th last, so the delete and eight inserts have already gone through
    // when the trigger fires. RAISE(ABORT) undoes only its own statement, which leaves the
    // rollback of the rest to the code under test.
    conn_of(d()).execute_script(
        "CREATE TEMP TRIGGER boom BEFORE INSERT ON records WHEN NEW.date = '2026-12-30'"
        " BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
    EXPECT_THROW(replace_month_records(d(), 2026, 12, generate_month_records(d(), 2026, 12)), sqlite::Error);
    EXPECT_FALSE(conn_of(d()).in_transaction());
    // A later commit on the same connection cannot carry half a month.
    d().set_setting("x", "1");
    // Another connection sees only what is stored. Equal uids show that the old rows themselves
    // are still there, not new rows with the same content.
    EXPECT_EQ(conn_of(*other()).query("SELECT id, uid FROM records ORDER BY id"), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_tombstones"), 0);
}

// ---- storing ----

TEST_F(MonthGeneration, InsertRecordsStoresEveryFieldAndJoinsAnOpenTransaction) {
    const auto reader = other();
    RecordRow r{"k1", "2026-12-01", "0001", "", "09:00", "10:00", "0001", "身1", "田中", "山田", std::nullopt};
    {
        // insert_records must not commit inside a transaction it did not open; the reader's count
        // of 0 shows that nothing has been stored yet.
        sqlite::Transaction outer(conn_of(d()));
        insert_records(d(), {r});
        EXPECT_EQ(conn_of(*reader).scalar("SELECT COUNT(*) FROM records").integer(), 0) << "the caller commits";
        outer.commit();
    }
    EXPECT_EQ(conn_of(*reader).scalar("SELECT COUNT(*) FROM records").integer(), 1);
    // The same row goes in twice: the table does not demand unique keys, and the insert adds
    // without replacing.
    insert_records(d(), {r});
    EXPECT_FALSE(conn_of(d()).in_transaction());
    EXPECT_EQ(conn_of(*reader).scalar("SELECT COUNT(*) FROM records").integer(), 2) << "alone it commits";
    const auto row = conn_of(*reader).query_one("SELECT * FROM records ORDER BY id DESC");
    EXPECT_EQ(row->text("key"), "k1");
    EXPECT_EQ(row->text("type_no"), "");
    EXPECT_EQ(row->text("helper_name"), "山田");
    // A missing note is stored as empty text, not as NULL, so a condition such as note = '' finds
    // it.
    EXPECT_FALSE((*row)["note"].is_null());
    EXPECT_EQ(row->text("note"), "");
}

// ---- month rows ----

TEST_F(MonthGeneration, RunningNumbersFollowTheirOwnSortAndGroup) {
    d().save_person(PersonKind::User, 4, "0004", "田中　健一", "");  // same name, another code
    const auto a = record("2026-12-03", "08:00", "09:00", "0001", "0002", "", "身1");
    const auto b = record("2026-12-02", "13:00", "14:00", "0004", "0002", "", "家事");
    const auto c = record("2026-12-02", "09:00", "10:00", "0001", "0002", "", "身1");
    const auto e = record("2026-12-02", "07:00", "08:00", "0002", "0001", "", "身1");
    record("2027-01-05", "09:00", "10:00", "0001", "0002");  // outside the condition

    const auto rows = numbered_records(d(), month_selection(2026, 12));
    ASSERT_EQ(rows.size(), 4u);
    // Date, start, end.
    EXPECT_EQ(rows[0].id, e);
    EXPECT_EQ(rows[1].id, c);
    EXPECT_EQ(rows[2].id, b);
    EXPECT_EQ(rows[3].id, a);
    const auto seqs = [](const NumberedRecord& r) {
        return std::array<int, 4>{r.user_seq, r.helper_seq, r.record_seq, r.record_seq2};
    };
    EXPECT_EQ(seqs(rows[0]), (std::array<int, 4>{1, 1, 1, 1}));  // 佐藤 alone, helper 山田 alone
    // 田中 (two codes, one name) and helper 高橋: c 09:00 on the 2nd, b 13:00 on the 2nd, a on the 3rd.
    // 家事 (b) starts its own record_seq; record_seq2 orders the 2nd by id, so b comes before c.
    EXPECT_EQ(seqs(rows[1]), (std::array<int, 4>{1, 1, 1, 2}));
    EXPECT_EQ(seqs(rows[2]), (std::array<int, 4>{2, 2, 1, 1}));
    // The record `a` is the latest of 田中's three, hence 3, but only the second of 身1 after `c`,
    // hence 2 in record_seq.
    EXPECT_EQ(seqs(rows[3]), (std::array<int, 4>{3, 3, 2, 3}));
    EXPECT_EQ(rows[2].user_code, "0004");
    EXPECT_EQ(numbered_records(d()).size(), 5u);
}

// Many ties: the numbers and the order must match the plain definition (stable sorts by text).
TEST_F(MonthGeneration, RunningNumbersMatchTheirDefinitionOnManyTies) {
    std::mt19937 rng(7);
    const auto pick = [&](std::initializer_list<const char*> from) {
        return std::string(*(from.begin() + static_cast<long>(rng() % from.size())));
    };
    std::vector<RecordRow> rows;
    // 400 rows share 27 combinations of date, start and end, so ties cannot be avoided. The names
    // mix ASCII, kanji and half-width kana, so a sort that is not plain text order would show.
    for (int i = 0; i < 400; ++i) {
        RecordRow r;
        r.key = "k";
        r.date = pick({"2026-12-01", "2026-12-02", "2026-12-10"});
        r.start = pick({"09:00", "10:00", "13:30"});
        r.end = pick({"10:00", "11:00", "14:00"});
        r.user_name = pick({"田中", "佐藤", "Abe", "阿部"});
        r.helper_name = pick({"山田", "高橋", "ｱｲ"});
        r.service_type = pick({"身1", "家事", "生2"});
        rows.push_back(r);
    }
    insert_records(d(), rows);
    const auto got = numbered_records(d());

    std::vector<NumberedRecord> want;
    // Taken in id order, so the stable sorts below break each tie by the lower id.
    for (const auto& r : conn_of(d()).query("SELECT * FROM records ORDER BY id")) {
        NumberedRecord n;
        static_cast<Record&>(n) = record_from_row(r);
        want.push_back(n);
    }
    // Sorts by `sort_key` and counts within equal `group_key`. The sort key has to begin with the
    // group key, or a group would be torn apart and start again at 1. For users A, A, B the
    // numbers are 1, 2, 1.
    const auto number = [&](int NumberedRecord::*seq, auto sort_key, auto group_key) {
        std::vector<NumberedRecord*> order;
        // Sorting pointers leaves `want` itself alone, so each numbering starts from id order
        // again. They would go wrong if `want` were resized or sorted in the meantime.
        for (auto& n : want) order.push_back(&n);
        std::stable_sort(order.begin(), order.end(), [&](auto* a, auto* b) { return sort_key(*a) < sort_key(*b); });
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i]->*seq = i && group_key(*order[i - 1]) == group_key(*order[i]) ? order[i - 1]->*seq + 1 : 1;
    };
    using R = NumberedRecord;
    number(
        &R::user_seq, [](const R& r) { return std::tuple(r.user_name, r.date, r.start); },
        [](const R& r) { return r.user_name; });
    number(
        &R::helper_seq, [](const R& r) { return std::tuple(r.helper_name, r.date, r.start); },
        [](const R& r) { return r.helper_name; });
    // The start is left out of this key: two records of one day are numbered by id, even when the
    // later visit was entered first.
    number(
        &R::record_seq, [](const R& r) { return std::tuple(r.user_name, r.service_type, r.date); },
        [](const R& r) { return std::pair(r.user_name, r.service_type); });
    number(
        &R::record_seq2, [](const R& r) { return std::tuple(r.user_name, r.date); },
        [](const R& r) { return r.user_name; });
    std::stable_sort(want.begin(), want.end(), [](const R& a, const R& b) {
        return std::tie(a.date, a.start, a.end) < std::tie(b.date, b.start, b.end);
    });

    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << i;
        EXPECT_EQ(std::tie(got[i].user_seq, got[i].helper_seq, got[i].record_seq, got[i].record_seq2),
                  std::tie(want[i].user_seq, want[i].helper_seq, want[i].record_seq, want[i].record_seq2))
            << i;
    }

    // The streamed walk gives the same rows, numbers and order.
    std::size_t i = 0;
    for_each_numbered_record(d(), [&](const NumberedRecordView& v) {
        // A failed ASSERT leaves only this callback, not the test. It guards `want[i]` against a
        // walk that gives too many rows.
        ASSERT_LT(i, want.size());
        for (std::size_t f = 0; f < RECORD_FIELDS.size(); ++f)
            EXPECT_EQ(v.fields[f], want[i].*RECORD_MEMBERS[f]) << i << " " << RECORD_FIELDS[f];
        EXPECT_EQ(std::tie(v.user_seq, v.helper_seq, v.record_seq, v.record_seq2),
                  std::tie(want[i].user_seq, want[i].helper_seq, want[i].record_seq, want[i].record_seq2))
            << i;
        ++i;
    });
    EXPECT_EQ(i, want.size());
}

TEST_F(MonthGeneration, RecordSeqIgnoresTheStartWithinADay) {
    // The later visit is stored first and so has the lower id, which makes the order by start and
    // the order by id disagree.
    const auto late = record("2026-12-02", "15:00", "16:00");
    const auto early = record("2026-12-02", "08:00", "09:00");
    const auto rows = numbered_records(d());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, early);
    EXPECT_EQ(rows[0].user_seq, 1);    // by start
    EXPECT_EQ(rows[0].record_seq, 2);  // by id
    EXPECT_EQ(rows[0].record_seq2, 2);
    EXPECT_EQ(rows[1].id, late);
    EXPECT_EQ(rows[1].record_seq2, 1);
}

TEST_F(MonthGeneration, LatestRecordMonth) {
    EXPECT_EQ(latest_record_month(d()), std::nullopt);
    record("2026-12-07", "09:00", "10:00");
    // This record is neither the first nor the last stored, and its month number is the lowest, so
    // only a comparison of whole dates finds it.
    record("2027-01-04", "09:00", "10:00");
    record("2026-11-30", "09:00", "10:00");
    EXPECT_EQ(latest_record_month(d()), (std::pair<int, int>{2027, 1}));
}

// A busy month: the replacement should cost what deleting the month and inserting the same rows
// with one prepared statement costs (triggers on, one transaction), not a multiple of it. Times
// are the thread's CPU time, best of a few alternating runs, so a busy machine fails neither.
class MonthReplacementPerf : public LogicTest {
protected:
    static double cpu_ms(const std::function<void()>& work) {
        timespec a{}, b{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        work();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        // The nanosecond part may be negative: from 1.9 s to 2.1 s the sum is 1000 - 800 = 200 ms.
        return static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6;
    }
};

TEST_F(MonthReplacementPerf, ABusyMonthIsReplacedAboutAsFastAsByPlainDeleteAndInsert) {
    std::vector<RecordRow> rows;
    for (int i = 0; i < 13000; ++i) {
        char date[16], start[8], end[8];
        // Dates run through all 31 days and starts from 07:00 to 17:55, and each end is one hour
        // after its start.
        std::snprintf(date, sizeof date, "2026-12-%02d", i % 31 + 1);
        std::snprintf(start, sizeof start, "%02d:%02d", 7 + i % 11, i % 12 * 5);
        std::snprintf(end, sizeof end, "%02d:%02d", 8 + i % 11, i % 12 * 5);
        const std::string user = i % 2 ? "0001" : "0002", helper = i % 3 ? "0001" : "0002";
        // The dash at index 7 goes first, as erasing the one at 4 would shift it: 2026-12-01
        // becomes 20261201. Every tenth row has a note, so the replacement has notes to carry
        // over.
        rows.push_back({make_key(std::string(date).erase(7, 1).erase(4, 1), user, "10", start, end, helper), date, user,
                        "10", start, end, helper, "身1", name_of("users", user), name_of("helpers", helper),
                        i % 10 ? "" : "鍵はポスト"});
    }
    // The month is filled beforehand so that each timed run, of either kind, has 13,000 rows to
    // delete.
    replace_month_records(d(), 2026, 12, rows);
    const auto plain = [&] {
        sqlite::Transaction tx(conn_of(d()));
        conn_of(d()).execute("DELETE FROM records WHERE date BETWEEN '2026-12-01' AND '2026-12-31'");
        auto& ins = conn_of(d()).prepare(
            "INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
            " user_name, helper_name, note) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        for (const RecordRow& r : rows) {
            // SQLite refuses new bindings on a statement that has been stepped and not yet reset.
            ins.reset();
            ins.bind_all({r.key, r.date, r.user_code, r.type_no, r.start, r.end, r.helper_code, r.service_type,
                          r.user_name, r.helper_name, r.note.value_or("")});
            while (ins.step()) {
            }
        }
        ins.reset();
        tx.commit();
    };
    double best_plain = 1e9, best_replace = 1e9;
    for (int run = 0; run < 3; ++run) {
        best_plain = std::min(best_plain, cpu_ms(plain));
        best_replace = std::min(best_replace, cpu_ms([&] { replace_month_records(d(), 2026, 12, rows); }));
    }
    std::printf("replace %.1f ms, plain delete and insert %.1f ms (CPU)\n", best_replace, best_plain);
    // After seven fills the month still has 13,000 rows, so both kinds of run delete before they
    // insert.
    EXPECT_EQ(count("SELECT COUNT(*) FROM records"), 13000);
    EXPECT_LT(best_replace, 1.5 * best_plain);
}

}  // namespace
}  // namespace talvo
