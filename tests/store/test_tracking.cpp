/*
 * Checks that local changes to the records and plans tables are marked for the sync and that
 * received ones are not. The first suite writes raw SQL to both tables and reads back uid, dirty,
 * updated_at and the sync_tombstones rows. The next tests use TrackingPause, which holds the
 * sync_applying setting inside a transaction and removes it before the commit, across two
 * connections and through an exception. The last ones go through RecordWriter, PlanWriter and
 * insert_records, where the write policy decides whose uid and time a row carries.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

#include "talvo/rules/month.h"
#include "talvo/store/connection.h"
#include "talvo/store/db.h"
#include "talvo/store/plans_table.h"
#include "talvo/store/records_table.h"
#include "talvo/store/tracking.h"
#include "test_support.h"

namespace talvo {
namespace {

// The change-tracking triggers, for records ("shift") and plan rows ("plan") alike.
struct Tracked {
    const char* table;
    // Value of sync_tombstones.kind for this table; it differs from the table name, so a deleted
    // records row is looked up under "shift".
    const char* kind;
    const char* insert_sql;  // one row; ?1 is the uid (NULL for none)
};

// The column lists leave out dirty and updated_at, so what the tests read there was not supplied
// by the insert.
const Tracked kTracked[] = {
    {"records", "shift",
     "INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type, user_name,"
     " helper_name, uid) VALUES ('k', '2026-12-07', '0001', '10', '09:30', '10:30', '0001', '身1', 'u', 'h', ?)"},
    {"plans", "plan",
     "INSERT INTO plans (user_code, user_name, seq, week_no, day_name, service_type, start, \"end\", helper_name,"
     " helper_code, uid) VALUES ('0001', 'u', 1, 1, '月', '身1', '09:30', '10:30', 'h', '0001', ?)"},
};

// Runs each test body once per entry of kTracked, so both tables are held to the same rules.
class Tracking : public testing::DbTest, public ::testing::WithParamInterface<Tracked> {
protected:
    const Tracked& t() const { return GetParam(); }
    std::string table() const { return t().table; }
    // Without an argument the uid is bound as NULL. The rowid is still that of this row even if a
    // trigger inserts elsewhere, because SQLite restores it when the trigger ends.
    std::int64_t insert(const sqlite::Value& uid = {}) {
        conn_of(d()).execute(t().insert_sql, {uid});
        d().commit();
        return conn_of(d()).last_insert_rowid();
    }
    sqlite::Row row(std::int64_t id) {
        // The result is dereferenced unchecked, so the id must belong to an existing row.
        return *conn_of(d()).query_one("SELECT uid, dirty, updated_at FROM " + table() + " WHERE id = ?", {id});
    }
    // Puts a row into the state of one already sent. Writing dirty and updated_at directly keeps
    // the update trigger from marking it again, and the year 2000 differs from whatever time a
    // later trigger stamps.
    void clean(std::int64_t id) {
        conn_of(d()).execute("UPDATE " + table() + " SET dirty = 0, updated_at = '2000-01-01 00:00:00' WHERE id = ?",
                             {id});
        d().commit();
    }
    std::int64_t tombstones(const std::string& uid) {
        return conn_of(d())
            .scalar("SELECT COUNT(*) FROM sync_tombstones WHERE kind = ? AND uid = ?", {t().kind, uid})
            .integer();
    }
    // Switches the setting directly, without TrackingPause and its need for a transaction. Off
    // means the setting is deleted, not given another value.
    void guard(bool on) {
        if (on)
            d().set_setting("sync_applying", "1");
        else
            d().delete_setting("sync_applying");
    }
};

TEST_P(Tracking, InsertGivesUidTimestampAndDirty) {
    const auto r = row(insert());
    EXPECT_TRUE(std::regex_match(r.text("uid"), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(r.integer("dirty"), 1);
    // Comparing just the year keeps the test from failing when a second passes between the insert
    // and this call.
    EXPECT_EQ(r.text("updated_at").substr(0, 4), d().now_str().substr(0, 4));
}

TEST_P(Tracking, InsertWithUidKeepsItAndWithdrawsItsTombstone) {
    const auto id = insert("feedfacefeedfacefeedfacefeedface");
    conn_of(d()).execute("DELETE FROM " + table() + " WHERE id = ?", {id});
    d().commit();
    EXPECT_EQ(tombstones("feedfacefeedfacefeedfacefeedface"), 1);
    // Inserting the deleted uid again must remove its tombstone; otherwise the same uid would be
    // listed as deleted while its row exists.
    const auto again = insert("feedfacefeedfacefeedfacefeedface");
    EXPECT_EQ(row(again).text("uid"), "feedfacefeedfacefeedfacefeedface");
    EXPECT_EQ(row(again).integer("dirty"), 1);
    EXPECT_EQ(tombstones("feedfacefeedfacefeedfacefeedface"), 0);
}

TEST_P(Tracking, UpdatesMarkChangedUnlessTheyWriteTheBookkeepingThemselves) {
    const auto id = insert();
    clean(id);
    conn_of(d()).execute("UPDATE " + table() + " SET start = start WHERE id = ?", {id});  // same value still counts
    d().commit();
    EXPECT_EQ(row(id).integer("dirty"), 1);
    EXPECT_NE(row(id).text("updated_at"), "2000-01-01 00:00:00");

    // An update that names dirty is taken at its word: the 0 stays, where the trigger would
    // otherwise have set 1.
    conn_of(d()).execute("UPDATE " + table() + " SET dirty = 0 WHERE id = ?", {id});
    d().commit();
    EXPECT_EQ(row(id).integer("dirty"), 0);

    // Naming updated_at has the same effect even though start really changes: the given time
    // stands and dirty stays 0.
    conn_of(d()).execute("UPDATE " + table() + " SET start = '08:00', updated_at = '2030-01-01 00:00:00' WHERE id = ?",
                         {id});
    d().commit();
    EXPECT_EQ(row(id).integer("dirty"), 0);
    EXPECT_EQ(row(id).text("updated_at"), "2030-01-01 00:00:00");
}

TEST_P(Tracking, DeleteLeavesOneTombstoneReplacingAnEarlierOne) {
    const auto id = insert("00000000000000000000000000000001");
    conn_of(d()).execute("DELETE FROM " + table() + " WHERE id = ?", {id});
    // Same uid under another kind. The tombstones of the two kinds must be able to exist side by
    // side.
    conn_of(d()).execute("INSERT INTO sync_tombstones VALUES ('other', '00000000000000000000000000000001', 'x')");
    d().commit();
    // Marks the first tombstone, so that the final check can tell a replaced one from one left as
    // it was.
    conn_of(d()).execute("UPDATE sync_tombstones SET deleted_at = 'old' WHERE kind = ?", {t().kind});
    d().commit();
    d().set_setting("sync_applying", "1");
    // An unguarded insert would withdraw the tombstone, and the second delete would then have
    // nothing to replace.
    const auto id2 = insert("00000000000000000000000000000001");  // guarded: the tombstone stays
    // The guard has to go before the delete, or the delete would leave no tombstone.
    guard(false);
    conn_of(d()).execute("DELETE FROM " + table() + " WHERE id = ?", {id2});
    d().commit();
    const auto stones = conn_of(d()).query("SELECT deleted_at FROM sync_tombstones WHERE kind = ?", {t().kind});
    ASSERT_EQ(stones.size(), 1u);
    EXPECT_NE(stones[0].text("deleted_at"), "old");
}

TEST_P(Tracking, GuardSuppressesAllThree) {
    // Inserted before the guard is set, so it has a uid. A row without one leaves no tombstone
    // anyway, and deleting it would prove nothing about the guard.
    const auto kept = insert();
    clean(kept);
    guard(true);
    const auto id = insert();
    EXPECT_TRUE(row(id)["uid"].is_null());
    EXPECT_EQ(row(id).integer("dirty"), 0);
    conn_of(d()).execute("UPDATE " + table() + " SET start = '11:00' WHERE id = ?", {kept});
    // Has to be read before the delete; afterwards there is no row to take the uid from.
    const std::string uid = row(kept).text("uid");
    conn_of(d()).execute("DELETE FROM " + table() + " WHERE id = ?", {kept});
    d().commit();
    EXPECT_EQ(tombstones(uid), 0);
    guard(false);
    conn_of(d()).execute("DELETE FROM " + table() + " WHERE id = ?", {id});  // no uid: no tombstone
    d().commit();
    EXPECT_EQ(conn_of(d()).scalar("SELECT COUNT(*) FROM sync_tombstones").integer(), 0);
}

// The table name becomes the suffix of the test name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(RecordsAndPlans, Tracking, ::testing::ValuesIn(kTracked),
                         [](const auto& test_case) { return std::string(test_case.param.table); });

TEST(TrackingGuard, SecondConnectionNeverSeesTheGuardAndStillTracks) {
    testing::TempDir dir;
    DB sync(dir / "t.db");
    DB ui(dir / "t.db");
    // The sync writes its guard, a received row and removes the guard in one transaction.
    sqlite::Transaction tx(conn_of(sync));
    // Created after the transaction began, so the guard is uncommitted and the other connection
    // cannot read it.
    TrackingPause pause(sync);
    conn_of(sync).execute(kTracked[0].insert_sql, {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"});
    EXPECT_FALSE(ui.get_setting("sync_applying"));
    // Ends before the commit, so that the guard's removal is committed together with the received
    // row.
    pause.end();
    tx.commit();
    EXPECT_EQ(conn_of(ui).scalar("SELECT dirty FROM records").integer(), 0);
    // No WHERE is needed, as the received row is the only one. It turns dirty because this
    // connection has no guard in sight.
    conn_of(ui).execute("UPDATE records SET note = 'x'");
    ui.commit();
    EXPECT_EQ(conn_of(sync).scalar("SELECT dirty FROM records").integer(), 1);
}

TEST(TrackingGuard, PauseNeedsATransactionAndIsGoneWhenItsScopeFails) {
    testing::TempDir dir;
    DB db(dir / "t.db");
    // Outside a transaction the guard would be visible to other connections, so the constructor
    // refuses with a logic_error.
    EXPECT_THROW(TrackingPause{db}, std::logic_error);
    sqlite::Transaction tx(conn_of(db));
    try {
        // end() is not reached here: leaving the scope through the exception has to remove the
        // guard, while the outer transaction stays open.
        TrackingPause pause(db);
        throw std::runtime_error("refused object");
    } catch (const std::runtime_error&) {
    }
    // The sync keeps what it wrote before an error; the guard must not be committed with it, or
    // nothing would be tracked any more.
    tx.commit();
    EXPECT_FALSE(db.get_setting("sync_applying"));
    insert_records(db, {{"k", "2026-12-07", "0001", "10", "09:30", "10:30", "0001", "身1", "u", "h", std::nullopt}});
    EXPECT_EQ(conn_of(db).scalar("SELECT dirty FROM records").integer(), 1);
}

// The two writers with each write policy: what the sync sees of the rows they write.
struct WriterCase {
    const char* table;
    std::function<std::int64_t(DB&, const WritePolicy&)> insert;
    std::function<void(DB&, std::int64_t, const WritePolicy&)> update;
};

const RecordRow kRecord{"k", "2026-12-07", "0001", "10", "09:30", "10:30", "0001", "身1", "u", "h", "メモ"};
constexpr PlanFields kPlan{"0001", "u", 1, "月", "身1", "09:30", "10:30", "h", "0001"};

// Each call builds its own writer, so no state carries over from one write to the next.
const WriterCase kWriters[] = {
    {"records", [](DB& db, const WritePolicy& p) { return RecordWriter(db).insert(record_fields(kRecord), p); },
     [](DB& db, std::int64_t id, const WritePolicy& p) { RecordWriter(db).update(id, record_fields(kRecord), p); }},
    {"plans", [](DB& db, const WritePolicy& p) { return PlanWriter(db).insert(kPlan, 3, p); },
     [](DB& db, std::int64_t id, const WritePolicy& p) { PlanWriter(db).update(id, kPlan, p); }},
};

class Writers : public testing::DbTest, public ::testing::WithParamInterface<WriterCase> {
protected:
    sqlite::Row row(std::int64_t id) {
        return *conn_of(d()).query_one(
            std::string("SELECT uid, dirty, updated_at FROM ") + GetParam().table + " WHERE id = ?", {id});
    }
    // Writes under the pause, as the sync does.
    template <typename F>
    void received(F&& write) {
        // The order matters: the pause needs an open transaction, and it must end before the
        // commit so that the guard is not stored. The callback gets the pause because the policy
        // for received rows is made from it.
        sqlite::Transaction tx(conn_of(d()));
        TrackingPause pause(d());
        write(pause);
        pause.end();
        tx.commit();
    }
};

TEST_P(Writers, OfficeChangesAreMarkedWithAFreshUidAndReceivedOnesKeepTheirs) {
    const auto office = GetParam().insert(d(), OfficeChange{});
    const auto r = row(office);
    EXPECT_TRUE(std::regex_match(r.text("uid"), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(r.integer("dirty"), 1);
    EXPECT_TRUE(std::regex_match(r.text("updated_at"), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));

    // Declared outside the callback because the checks after the commit need the id.
    std::int64_t web = 0;
    received([&](const TrackingPause& pause) {
        web = GetParam().insert(d(), pause.received("0123456789abcdef0123456789abcdef", "2026-05-01 08:00:00"));
        // An office row the web changed: its own uid stays, the web's time comes, the mark goes.
        GetParam().update(d(), office, pause.received("ignored", "2026-05-02 09:00:00"));
    });
    EXPECT_EQ(row(web).text("uid"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(row(web).text("updated_at"), "2026-05-01 08:00:00");
    EXPECT_EQ(row(web).integer("dirty"), 0);
    // r was read before the received update, so this compares with the uid drawn at the insert.
    EXPECT_EQ(row(office).text("uid"), r.text("uid"));
    EXPECT_EQ(row(office).text("updated_at"), "2026-05-02 09:00:00");
    EXPECT_EQ(row(office).integer("dirty"), 0);

    // The office changing a received row marks it to be sent again.
    GetParam().update(d(), web, OfficeChange{});
    EXPECT_EQ(row(web).integer("dirty"), 1);
    EXPECT_NE(row(web).text("updated_at"), "2026-05-01 08:00:00");
    EXPECT_EQ(row(web).text("uid"), "0123456789abcdef0123456789abcdef");
}

INSTANTIATE_TEST_SUITE_P(RecordsAndPlans, Writers, ::testing::ValuesIn(kWriters),
                         [](const auto& test_case) { return std::string(test_case.param.table); });

TEST(TrackingBulk, AWriterDrawsMoreUidsThanItReserved) {
    testing::TempDir dir;
    DB db(dir / "t.db");
    // One uid is reserved and three rows follow, so the second and third insert need uids beyond
    // the reserve.
    RecordWriter writer(db, 1);
    for (int i = 0; i < 3; ++i) writer.insert(record_fields(kRecord));
    EXPECT_EQ(conn_of(db).scalar("SELECT COUNT(DISTINCT uid) FROM records WHERE uid IS NOT NULL").integer(), 3);
}

TEST(TrackingBulk, EachBulkInsertedRowGetsItsOwnUidAscendingWithinItsBatch) {
    testing::TempDir dir;
    DB db(dir / "t.db");
    const RecordRow row{"k", "2026-12-07", "0001", "10", "09:30", "10:30", "0001", "身1", "u", "h", std::nullopt};
    constexpr std::size_t batch = 300;
    for (int i = 0; i < 2; ++i) insert_records(db, std::vector<RecordRow>(batch, row));
    const auto rows = conn_of(db).query("SELECT uid, dirty, updated_at FROM records ORDER BY id");
    ASSERT_EQ(rows.size(), 2 * batch);
    std::set<std::string> seen;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string uid = rows[i].text("uid");
        EXPECT_TRUE(std::regex_match(uid, std::regex("[0-9a-f]{32}"))) << uid;
        EXPECT_EQ(rows[i].integer("dirty"), 1);
        EXPECT_TRUE(std::regex_match(rows[i].text("updated_at"), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
        // Order is promised within a batch only. With 300 rows per batch, i = 0 has no predecessor
        // and i = 300 starts the second batch, so both are skipped.
        if (i % batch != 0) {
            EXPECT_LT(rows[i - 1].text("uid"), uid) << i;
        }
        seen.insert(uid);
    }
    // All 600 uids differ, across the two batches as well.
    EXPECT_EQ(seen.size(), rows.size());
    EXPECT_EQ(FreshUids(0).size(), 0u);
}

}  // namespace
}  // namespace talvo
