/*
 * Runs the rules for editing visit records and checking a month against a database, then compares
 * stored rows, error messages and transaction state with literal expectations. A typical test
 * stores visits through the fixture, calls one rule, and reads the result back as a row, a key or
 * a list of problems. The month check is also compared with a slow pairwise model written out in a
 * test, over 300 generated records. The undo tests need a fixed order: take the snapshot, change
 * or delete the records, then restore from it.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <random>
#include <tuple>

#include "logic_test_support.h"
#include "talvo/rules/month.h"
#include "talvo/rules/plans.h"
#include "talvo/rules/records.h"
#include "talvo/rules/times.h"
#include "talvo/store/connection.h"
#include "talvo/support/text.h"

namespace talvo {
namespace {

using testing::LogicTest;

// Fixture helpers that turn a rule's outcome into plain text, so that a failed comparison prints
// the whole difference.
class RecordEditing : public LogicTest {
protected:
    std::string plan_error(const std::function<void()>& f) {
        try {
            f();
        } catch (const PlanError& e) {
            // Other exception types are not caught and fail the test, so a matching text also
            // proves that the error was a PlanError.
            return e.what();
        }
        // A marker instead of an empty string, so a call that wrongly succeeds shows up clearly in
        // the comparison.
        return "(no error)";
    }
    // "day start-end reason" of each problem of December 2026.
    std::vector<std::string> problems() {
        std::vector<std::string> out;
        // substr(8) skips the year and month: "2026-12-07" becomes "07". The order of
        // find_problems is kept, so the tests check the sorting too.
        for (const auto& p : find_problems(d(), 2026, 12))
            out.push_back(p.record.date.substr(8) + " " + p.record.start + "-" + p.record.end + " " + p.reason);
        return out;
    }
    // The query result is dereferenced without a check, so the id must belong to an existing
    // record.
    sqlite::Row row(std::int64_t id) { return *conn_of(d()).query_one("SELECT * FROM records WHERE id = ?", {id}); }
};

// ---- notes ----

TEST_F(RecordEditing, CleanNote) {
    EXPECT_EQ(clean_note(std::nullopt), "");
    // Blanks go from both ends, the full-width space included, but not the line breaks inside.
    // Both "\r\n" and a lone "\r" become "\n".
    EXPECT_EQ(clean_note(" \u3000\r\n鍵は\r\nポスト\r横\n\t "), "鍵は\nポスト\n横");
    const std::string max(200, 'a');
    EXPECT_EQ(clean_note(max), max);
    std::string japanese;
    for (int i = 0; i < 200; ++i) japanese += "あ";  // characters, not bytes
    // 200 characters of three bytes each are 600 bytes and still fit. The two trailing blanks
    // would make 202 characters, so trimming has to come before counting.
    EXPECT_EQ(clean_note(japanese + "  "), japanese);
    EXPECT_EQ(plan_error([&] { clean_note(max + "b"); }), "備考は200文字までです（いま201文字）");
}

// ---- adding ----

TEST_F(RecordEditing, AddRecordStoresAWholeRecord) {
    // Times are given as typed and must be stored in the HH:MM form. The code 0001 is used for
    // both the user and the helper, so the two different names below show that each is looked up
    // among its own kind.
    const auto id = add_record(d(), "2026-12-07", "930", "10時30分", "身1", "0001", "0001", " 鍵あり\r\n");
    EXPECT_FALSE(conn_of(d()).in_transaction());
    const auto r = record_from_row(*conn_of(*other()).query_one("SELECT * FROM records WHERE id = ?", {id}));
    // The key is built from the normalised values: date 20261207, user 0001, type 10, start 09:30,
    // end 10:30, helper 0001, with nothing between them.
    EXPECT_EQ(r.key, "2026120700011009:3010:300001");
    EXPECT_EQ(r.date, "2026-12-07");
    EXPECT_EQ(r.type_no, "10");
    EXPECT_EQ(r.start, "09:30");
    EXPECT_EQ(r.end, "10:30");
    EXPECT_EQ(r.service_type, "身1");
    EXPECT_EQ(r.user_name, "田中　健一");
    EXPECT_EQ(r.helper_name, "山田　太郎");
    EXPECT_EQ(r.note, "鍵あり");
    EXPECT_EQ(r.dirty, 1);
}

// Each case mends the fault that the case before it reported and leaves the later ones in place.
// The messages therefore prove the order: times, note, user, helper, type.
TEST_F(RecordEditing, AddRecordChecksInOrderAndWritesNothing) {
    const std::string long_note(201, 'x');
    struct Case {
        const char* start;
        const char* end;
        // A reference, so the strings named in the table have to be declared before it and outlive
        // it.
        const std::string& note;
        const char* user;
        const char* helper;
        const char* type;
        const char* message;
    };
    const std::string none;
    const Case cases[] = {
        {"10:00", "9:00", long_note, "9999", "9999", "無", "終了（09:00）が開始（10:00）と同じか、前になっています"},
        {"9:00", "10:00", long_note, "9999", "9999", "無", "備考は200文字までです（いま201文字）"},
        {"9:00", "10:00", none, "9999", "9999", "無", "利用者を選んでください"},
        {"9:00", "10:00", none, "0001", "田中　健一", "無", "ヘルパーを選んでください"},  // a name is no code
        {"9:00", "10:00", none, "0001", "0001", "無", "種別を選んでください"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plan_error([&] { add_record(d(), "2026-12-07", c.start, c.end, c.type, c.user, c.helper, c.note); }),
                  c.message);
    // One count after all the cases is enough: a row left behind by any of them would show here.
    EXPECT_EQ(count("SELECT COUNT(*) FROM records"), 0);
    EXPECT_FALSE(conn_of(d()).in_transaction());
}

// ---- changing ----

TEST_F(RecordEditing, UpdateRecordSetsColumnsAndRebuildsTheKey) {
    const auto id = record("2026-12-07", "09:30", "10:30");
    // The key is not among the values passed, yet it must follow them. The empty type number adds
    // nothing to it, so 20261208, 0001, 13:00, 14:00 and 0002 stand directly side by side.
    update_record(d(), id,
                  {{"date", "2026-12-08"},
                   {"start", "13:00"},
                   {"end", "14:00"},
                   {"helper_code", "0002"},
                   {"helper_name", "高橋　次郎"},
                   {"type_no", ""},
                   {"note", "変更"}});
    EXPECT_FALSE(conn_of(d()).in_transaction());
    const auto r = record_from_row(row(id));
    EXPECT_EQ(r.key, "20261208000113:0014:000002");
    EXPECT_EQ(r.helper_name, "高橋　次郎");
    EXPECT_EQ(r.note, "変更");
}

// Column names cannot be bound as SQL parameters, so they have to match a real column exactly.
// SQLite itself would accept "NOTE" for "note"; update_record does not.
TEST_F(RecordEditing, UpdateRecordRefusesAnythingButRealColumns) {
    const auto id = record("2026-12-07", "09:30", "10:30");
    const auto before = row(id);
    // The valid note comes first in each list, so an update that wrote column by column before
    // checking all the names would leave it changed.
    for (const char* bad : {"id", "no_such", "NOTE", "note = 'x', \"key\"", "note\" = 'x' --", ""})
        EXPECT_THROW(update_record(d(), id, {{"note", "先に書かれない"}, {bad, "x"}}), std::invalid_argument) << bad;
    EXPECT_EQ(row(id), before);
    EXPECT_FALSE(conn_of(d()).in_transaction());
}

TEST_F(RecordEditing, RegenerateKeyJoinsTheCallersTransactionElseCommits) {
    const auto id = record("2026-12-07", "09:30", "10:30");
    // A second connection sees committed data only, which tells a finished write from one still
    // pending on d().
    const auto reader = std::make_unique<DB>(dir / "talvo.db");
    const auto key_seen = [&] {
        return conn_of(*reader).scalar("SELECT \"key\" FROM records WHERE id = ?", {id}).text();
    };
    {
        sqlite::Transaction caller(conn_of(d()));
        // A wrong key and a new user code make both outcomes visible: a rebuilt key would contain
        // 0002, while a rollback brings back the first key with 0001.
        conn_of(d()).execute("UPDATE records SET \"key\" = 'old', user_code = '0002'");
        regenerate_key(d(), id);
        EXPECT_TRUE(conn_of(d()).in_transaction()) << "the caller's own statement is still to be committed";
    }  // left without a commit
    // Had regenerate_key committed inside the caller's transaction, the key with user 0002 would
    // be seen here. Leaving the scope rolled back both the caller's statement and the new key.
    EXPECT_EQ(key_seen(), "2026120700011009:3010:300001");

    // The same change again, but committed before the call. With no transaction open,
    // regenerate_key has to commit its own write for the reader to see it.
    conn_of(d()).execute("UPDATE records SET \"key\" = 'old', user_code = '0002'");
    d().commit();
    regenerate_key(d(), id);
    EXPECT_FALSE(conn_of(d()).in_transaction());
    EXPECT_EQ(key_seen(), "2026120700021009:3010:300001");
}

// Stored in an order that differs from the expected one: b and c share a start and are split by
// their end, while c and e share both times and are split by id.
TEST_F(RecordEditing, RecordsOnOneDayByStartEndAndId) {
    const auto a = record("2026-12-07", "13:00", "14:00");
    const auto b = record("2026-12-07", "09:00", "11:00");
    const auto c = record("2026-12-07", "09:00", "10:00");
    const auto e = record("2026-12-07", "09:00", "10:00", "0002");
    record("2026-12-08", "08:00", "09:00");
    std::vector<std::int64_t> ids;
    for (const auto& r : records_on(d(), "2026-12-07")) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{c, e, b, a}));
}

// ---- the month check ----

TEST_F(RecordEditing, BackToBackVisitsAreFine) {
    // A visit's end does not belong to it: one ending at 10:30 and one starting at 10:30 share no
    // minute, even with the same helper and user.
    record("2026-12-07", "09:30", "10:30");
    record("2026-12-07", "10:30", "11:00");
    EXPECT_TRUE(problems().empty());
}

TEST_F(RecordEditing, AnAddedVisitOverlappingThePlannedOne) {
    // December 7, 2026 is a Monday, so the plan produces a visit that day from 09:30 to 10:30. The
    // added one shares its last half hour, and as both people are the same, each record gets both
    // reasons.
    bulk_register_plans(d(), "0001", "田中　健一", {1, 2, 3, 4, 5}, {"月", "水"}, "930", "1030", "身1", "0001");
    replace_month_records(d(), 2026, 12, generate_month_records(d(), 2026, 12));
    add_record(d(), "2026-12-07", "10:00", "11:00", "身1", "0001", "0001");
    EXPECT_EQ(problems(), (std::vector<std::string>{"07 09:30-10:30 ヘルパー重複・利用者重複",
                                                    "07 10:00-11:00 ヘルパー重複・利用者重複"}));
    EXPECT_EQ(find_overlaps(d(), 2026, 12).size(), 2u);
}

// Both pairs of visits are at overlapping times. Comparing names instead of codes would report the
// first pair, since the two helpers have the same name.
TEST_F(RecordEditing, PeopleAreToldApartByCode) {
    d().save_person(PersonKind::Helper, 3, "0003", "山田　太郎", "");  // same name as 0001
    record("2026-12-07", "09:00", "10:00", "0001", "0001");
    record("2026-12-07", "09:00", "10:00", "0002", "0003");
    EXPECT_TRUE(problems().empty());
    // One user, two helpers: only the user overlaps.
    record("2026-12-08", "09:00", "10:00", "0001", "0001");
    record("2026-12-08", "09:30", "10:30", "0001", "0002");
    EXPECT_EQ(problems(), (std::vector<std::string>{"08 09:00-10:00 利用者重複", "08 09:30-10:30 利用者重複"}));
    // find_overlaps looks at helpers only, so an overlap of the user alone does not appear in it
    // although find_problems reports it.
    EXPECT_TRUE(find_overlaps(d(), 2026, 12).empty());
}

TEST_F(RecordEditing, AReversedVisitTakesNoPartInOverlaps) {
    // This visit encloses the times of the two reversed ones below, and would be reported as well
    // if they took part in the overlap check.
    record("2026-12-07", "08:00", "12:00");
    record("2026-12-07", "10:00", "09:00");
    record("2026-12-07", "10:00", "10:00");
    record("2026-12-07", "9時", "10時");      // not a stored form: left out of the check
    record("2026-12-07", "+-9:30", "11:00");  // neither is a doubled sign
    // The huge hour is readable as a number, so the record is reported as reversed and not left
    // out like the two before it.
    record("2026-12-07", "99999999999:00", "10:00");
    EXPECT_EQ(problems(), (std::vector<std::string>{"07 10:00-09:00 時刻の逆転", "07 10:00-10:00 時刻の逆転",
                                                    "07 99999999999:00-10:00 時刻の逆転"}));
}

// Sorting is by date and start; where both are equal, the record that received a reason first
// comes first. Helpers are checked before users, hence 0003's pair precedes the pair of user 0002
// that was stored earlier.
TEST_F(RecordEditing, ProblemsByDateAndStartThenByFirstReason) {
    d().save_person(PersonKind::Helper, 3, "0003", "伊藤　三郎", "");
    record("2026-12-31", "09:15", "09:45", "0001", "0001");
    record("2026-12-31", "09:00", "09:30", "0001", "0001");
    // All on the 9th at 09:00: the user overlap of 0002 is found after the helper overlap of 0003,
    // so the later records come first.
    record("2026-12-09", "09:00", "10:00", "0002", "0001");
    record("2026-12-09", "09:00", "10:00", "0002", "0002");
    record("2026-12-09", "09:00", "10:00", "0001", "0003");
    record("2026-12-09", "09:00", "10:00", "0003", "0003");
    record("2026-12-02", "11:00", "10:00", "0001", "0001");
    record("2027-01-01", "09:00", "10:00", "0001", "0001");  // outside the month
    // Two equal visits, so they would be reported as overlapping if the month's limit were not
    // kept.
    record("2027-01-01", "09:00", "10:00", "0001", "0001");
    std::vector<std::string> found;
    for (const auto& p : find_problems(d(), 2026, 12))
        found.push_back(p.record.date.substr(8) + " " + p.record.start + " " + p.record.user_code + "/" +
                        p.record.helper_code + " " + p.reason);
    EXPECT_EQ(found,
              (std::vector<std::string>{"02 11:00 0001/0001 時刻の逆転", "09 09:00 0001/0003 ヘルパー重複",
                                        "09 09:00 0003/0003 ヘルパー重複", "09 09:00 0002/0001 利用者重複",
                                        "09 09:00 0002/0002 利用者重複", "31 09:00 0001/0001 ヘルパー重複・利用者重複",
                                        "31 09:15 0001/0001 ヘルパー重複・利用者重複"}));
}

TEST_F(RecordEditing, ProblemsMatchTheirDefinitionOnManyCrowdedDays) {
    // Few people, days and times, so that groups, overlaps, reversals and ties abound.
    std::mt19937 rng(11);
    const auto pick = [&](std::initializer_list<const char*> from) {
        // Takes the remainder of the raw generator value instead of a library distribution, whose
        // results differ between standard libraries.
        return std::string(*(from.begin() + static_cast<long>(rng() % from.size())));
    };
    // The order in which the arguments are evaluated is up to the compiler, so the records may
    // differ between builds. That does no harm, as the expectation is computed from whatever was
    // stored.
    for (int i = 0; i < 300; ++i)
        record(pick({"2026-12-01", "2026-12-02", "2026-12-31", "2027-01-01"}), pick({"09:00", "09:30", "10:00", "9時"}),
               pick({"09:30", "10:00", "10:30", "08:00"}), pick({"0001", "0002", "0003"}), pick({"0001", "0002"}));

    // The check as defined: every pair of each person's visits of a day, in record order.
    struct Entry {
        Record r;
        // Start and end in minutes since midnight; e <= s means a reversed visit.
        std::int64_t s = 0, e = 0;
        std::vector<std::string> reasons;
    };
    // Filled completely before any pointer to its elements is taken; growing it later would leave
    // the pointers in first_reason dangling.
    std::vector<Entry> all;
    for (const auto& row :
         conn_of(d()).query("SELECT * FROM records WHERE date BETWEEN '2026-12-01' AND '2026-12-31' ORDER BY id")) {
        Entry x;
        x.r = record_from_row(row);
        try {
            x.s = to_minutes(x.r.start);
            x.e = to_minutes(x.r.end);
        } catch (const InvalidValueError&) {
            // A record with an unreadable start or end drops out of the model altogether and gets
            // no reason, not even a reversal.
            continue;
        }
        all.push_back(x);
    }
    // Entries in the order in which they got their first reason, which decides ties in the final
    // sort.
    std::vector<Entry*> first_reason;
    // Adds a reason once per entry, however many visits it overlaps, and queues the entry on its
    // first reason only.
    const auto give = [&](Entry& x, const std::string& why) {
        if (std::find(x.reasons.begin(), x.reasons.end(), why) != x.reasons.end()) return;
        if (x.reasons.empty()) first_reason.push_back(&x);
        x.reasons.push_back(why);
    };
    for (auto& x : all)
        if (x.e <= x.s) give(x, "時刻の逆転");
    // Members are passed as pointers so that one loop serves both passes. The helper pass has to
    // run first: it fixes the order of the joined reasons and of the queue.
    for (const auto& [code, why] :
         {std::pair{&Record::helper_code, "ヘルパー重複"}, {&Record::user_code, "利用者重複"}}) {
        // Groups are visited by first appearance, not by code, because the order of visits decides
        // who is queued first.
        std::vector<std::pair<std::string, std::string>> groups;  // in order of first appearance
        for (auto& x : all)
            if (x.e > x.s && std::find(groups.begin(), groups.end(), std::pair{x.r.*code, x.r.date}) == groups.end())
                groups.emplace_back(x.r.*code, x.r.date);
        for (const auto& g : groups)
            for (std::size_t i = 0; i < all.size(); ++i)
                for (std::size_t j = i + 1; j < all.size(); ++j) {
                    Entry &a = all[i], &b = all[j];
                    const bool in_group = a.e > a.s && b.e > b.s && std::pair{a.r.*code, a.r.date} == g &&
                                          std::pair{b.r.*code, b.r.date} == g;
                    // Overlap needs both comparisons to be strict. 09:00-10:00 and 09:30-10:30 are
                    // 540-600 and 570-630: 540 < 630 and 570 < 600. For 09:00-09:30 and
                    // 09:30-10:00 the second one fails, as 570 < 570 is false.
                    if (in_group && a.s < b.e && b.s < a.e) {
                        give(a, why);
                        give(b, why);
                    }
                }
    }
    // Has to be stable: entries with the same date and start keep the order of their first
    // reasons.
    std::stable_sort(first_reason.begin(), first_reason.end(), [](const Entry* a, const Entry* b) {
        return std::tie(a->r.date, a->r.start) < std::tie(b->r.date, b->r.start);
    });

    const auto got = find_problems(d(), 2026, 12);
    // Stops the test on a different size, since the loop below uses one index for both lists.
    ASSERT_EQ(got.size(), first_reason.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].record.id, first_reason[i]->r.id) << i;
        EXPECT_EQ(got[i].record.uid, first_reason[i]->r.uid) << i;
        EXPECT_EQ(got[i].record.key, first_reason[i]->r.key) << i;
        EXPECT_EQ(got[i].reason, text::join(first_reason[i]->reasons, "・")) << i;
    }
}

TEST_F(RecordEditing, ProblemsAreFoundAmongRecordsOfOtherMonthsStoredBetween) {
    // Runs of January records of several lengths between December's: every December record counts.
    std::vector<std::int64_t> december;
    // The December visits are identical, so each overlaps the others and all five must be found,
    // in id order, whatever the length of the January run before them.
    for (const int between : {0, 1, 16, 17, 40}) {
        for (int i = 0; i < between; ++i) record("2027-01-01", "09:00", "10:00", "0001", "0001");
        december.push_back(record("2026-12-07", "09:00", "10:00", "0001", "0001"));
    }
    std::vector<std::int64_t> found;
    for (const auto& p : find_problems(d(), 2026, 12)) found.push_back(p.record.id);
    EXPECT_EQ(found, december);
}

// ---- undo ----

TEST_F(RecordEditing, UndoOfAnAdditionDeletesAndLeavesATombstone) {
    const auto id = add_record(d(), "2026-12-07", "9:00", "10:00", "身1", "0001", "0001");
    // Read before the undo, because the row is gone afterwards and the tombstone is looked up by
    // this uid.
    const std::string uid = row(id).text("uid");
    // An id without a row means that the record did not exist when the snapshot was taken, so
    // restoring it means deleting the record.
    const Snapshot snap = {{id, std::nullopt}};
    restore_records(d(), snap);
    EXPECT_FALSE(conn_of(d()).in_transaction());
    EXPECT_EQ(count("SELECT COUNT(*) FROM records"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_tombstones WHERE kind = 'shift' AND uid = ?", {uid}), 1);
}

int count_commits(void* n) {
    ++*static_cast<int*>(n);
    // Zero lets the commit go on; SQLite turns any other value into a rollback.
    return 0;
}

TEST_F(RecordEditing, UndoOfADeletionOfThreeBringsThemBackUnderTheirIds) {
    std::vector<std::int64_t> ids;
    for (const char* start : {"09:00", "11:00", "13:00"}) ids.push_back(record("2026-12-07", start, "14:00", "0001"));
    // A fourth record outside the snapshot, which must survive the undo: three restored and this
    // one make the final count of four.
    record("2026-12-07", "15:00", "16:00");
    const Snapshot snap = snapshot_records(d(), ids);
    std::vector<sqlite::Row> before;
    for (const auto id : ids) before.push_back(row(id));
    conn_of(d()).execute("DELETE FROM records WHERE id IN (?, ?, ?)", {ids[0], ids[1], ids[2]});
    conn_of(d()).execute("UPDATE records SET dirty = 0");
    d().commit();
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_tombstones"), 3);

    int commits = 0;
    // Counting commits shows that the three records come back in one transaction, not one by one.
    sqlite3_commit_hook(conn_of(d()).handle(), count_commits, &commits);
    restore_records(d(), snap);
    // The hook holds a pointer to a local variable, so it is removed before that variable goes out
    // of scope.
    sqlite3_commit_hook(conn_of(d()).handle(), nullptr, nullptr);
    EXPECT_EQ(commits, 1);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto r = row(ids[i]);
        EXPECT_EQ(r.text("uid"), before[i].text("uid"));
        EXPECT_EQ(r.text("key"), before[i].text("key"));
        EXPECT_EQ(r.integer("dirty"), 1);  // the web version gets the restored state
    }
    // The tombstones must go too, or the restored records would still be marked as deleted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_tombstones"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM records"), 4);
}

TEST_F(RecordEditing, UndoOfAChangeRestoresEveryColumn) {
    const auto id = record("2026-12-07", "09:30", "10:30", "0001", "0001", "元の備考");
    // No record has the id 999, so its entry stays empty. Restoring it then deletes nothing and
    // must leave no tombstone, as the last check of this test confirms.
    const Snapshot snap = snapshot_records(d(), {id, 999});
    ASSERT_TRUE(snap[0].second);
    EXPECT_FALSE(snap[1].second);
    const auto before = row(id);
    update_record(d(), id,
                  {{"date", "2026-12-09"},
                   {"start", "13:00"},
                   {"end", "15:00"},
                   {"service_type", "家事"},
                   {"type_no", "2"},
                   {"user_code", "0002"},
                   {"user_name", "佐藤　花子"},
                   {"helper_code", "0002"},
                   {"helper_name", "高橋　次郎"},
                   {"note", "変更後"}});
    restore_records(d(), snap);
    const auto after = row(id);
    // Goes through the columns of the row itself, so a column added to the table later is compared
    // without a change here.
    for (const auto& column : before.columns()) {
        if (column == "updated_at" || column == "dirty") continue;  // restoring is a change of its own
        EXPECT_EQ(after[column], before[column]) << column;
    }
    EXPECT_EQ(after.text("key"), "2026120700011009:3010:300001");
    EXPECT_EQ(after.integer("dirty"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_tombstones"), 0);
}

TEST_F(RecordEditing, RestoreRecreatesARecordDeletedMeanwhile) {
    const auto id = record("2026-12-07", "09:30", "10:30");
    const Snapshot snap = snapshot_records(d(), {id});
    update_record(d(), id, {{"note", "x"}});
    // With the row gone, restoring cannot be a plain update: it has to insert the record again
    // under its old id.
    conn_of(d()).execute("DELETE FROM records WHERE id = ?", {id});  // by the sync, say
    d().commit();
    restore_records(d(), snap);
    EXPECT_EQ(row(id).text("note"), "");
}

}  // namespace
}  // namespace talvo
