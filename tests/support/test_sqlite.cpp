/*
 * Checks the SQLite wrapper on a real database file, often by writing through one connection and
 * looking through another. The fixture makes a new file for each test, switches it to WAL and
 * creates the table t. A connection sees its own uncommitted rows, so it is the counts read
 * through b that show whether a commit has taken place. A Transaction takes the write lock when it
 * is made, becomes a savepoint inside another one, and undoes its work unless commit is called.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "talvo/support/sqlite.h"
#include "test_support.h"

namespace talvo::sqlite {
namespace {

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // WAL lets b read the last committed state while a is writing, which the visibility checks
        // need. The mode is kept in the file, so connections opened later use it too.
        a.execute_script("PRAGMA journal_mode=WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, n INTEGER);");
    }
    // Declared before the connection, so the folder exists when the database is opened and is
    // removed only after it has been closed.
    talvo::testing::TempDir dir;
    Connection a{dir / "x.db"};
};

TEST_F(SqliteTest, ABareWriteCommitsOnItsOwnAndATransactionOnlyWhenCommitted) {
    Connection b(dir / "x.db");
    a.execute("INSERT INTO t (name) VALUES (?)", {"山田"});
    EXPECT_FALSE(a.in_transaction());
    EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM t").integer(), 1);
    {
        Transaction tx(a);
        a.execute("INSERT INTO t (name) VALUES (?)", {"佐藤"});
        EXPECT_TRUE(a.in_transaction());
        EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM t").integer(), 1);  // not yet visible
        tx.commit();
    }
    EXPECT_FALSE(a.in_transaction());
    EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM t").integer(), 2);
}

TEST_F(SqliteTest, ClosingWithoutCommitRollsBack) {
    {
        Connection c(dir / "x.db");
        // Begun by plain SQL with no Transaction object, so the rollback has to come from closing
        // the connection.
        c.execute_script("BEGIN IMMEDIATE");
        c.execute("INSERT INTO t (name) VALUES ('lost')");
    }
    EXPECT_EQ(a.scalar("SELECT COUNT(*) FROM t").integer(), 0);
}

TEST_F(SqliteTest, ParametersAreBoundNeverSpliced) {
    // Spliced into the statement, the quote would end the text and the rest would run as SQL that
    // drops the table.
    const std::string hostile = "x'); DROP TABLE t; --";
    a.execute("INSERT INTO t (name, n) VALUES (?, ?)", {hostile, 7});
    // The insert has already committed on its own; a commit with nothing open must pass without an
    // error.
    a.commit();
    auto row = a.query_one("SELECT * FROM t WHERE name = ?", {hostile});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text("name"), hostile);
    EXPECT_EQ(row->integer("n"), 7);
    EXPECT_TRUE((*row)["id"].is_int());
    // A misspelt column name throws instead of looking like a NULL.
    EXPECT_THROW((*row)["nope"], std::out_of_range);
    EXPECT_THROW(a.query("SELECT ? , ?", {1}), Error);  // wrong parameter count
}

TEST_F(SqliteTest, NullAndOptionalValues) {
    // An empty optional is bound as NULL, a filled one as its value.
    a.execute("INSERT INTO t (name, n) VALUES (?, ?)", {std::optional<std::string>{}, std::optional<long long>{3}});
    auto row = a.query_one("SELECT name, n FROM t");
    EXPECT_FALSE(row->operator[]("name").opt_text());
    EXPECT_EQ(row->operator[]("n").opt_integer(), 3);
}

TEST_F(SqliteTest, SecondWriterWaitsForTheFirstThenSucceeds) {
    Connection b(dir / "x.db");
    // Kept in an optional built in place, so that the thread below can commit this very object
    // while it is still in scope.
    std::optional<Transaction> holding(std::in_place, a);  // holds the write lock
    a.execute("INSERT INTO t (name) VALUES ('a')");
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Until join, the main thread leaves connection a alone, so the two threads do not use it
        // at the same time.
        holding->commit();
    });
    const auto t0 = std::chrono::steady_clock::now();
    {
        Transaction tx(b);  // waits through the busy timeout
        b.execute("INSERT INTO t (name) VALUES ('b')");
        tx.commit();
    }
    release.join();
    // The clock starts after the thread does, so the wait measured may fall a little short of 300
    // ms; 250 leaves room for that and still proves that b waited.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM t").integer(), 2);
}

TEST_F(SqliteTest, WriterGivesUpWithBusyAfterTheTimeout) {
    Connection b(dir / "x.db", Connection::Options{200, true});
    // Held to the end of the test, so the lock is not released while b tries.
    Transaction holding(a);
    a.execute("INSERT INTO t (name) VALUES ('a')");
    for (const Behavior behavior : {Behavior::Immediate, Behavior::Exclusive}) {
        try {
            Transaction tx(b, behavior);
            FAIL() << "expected a busy error";
        } catch (const Error& e) {
            EXPECT_TRUE(e.busy());
        }
        // A begin that failed must not leave b believing that it is inside a transaction.
        EXPECT_FALSE(b.in_transaction());
    }
    // A bare write meets the same lock.
    EXPECT_THROW(b.execute("INSERT INTO t (name) VALUES ('b')"), Error);
}

TEST_F(SqliteTest, TransactionBeginsAtOnceAndRollsBackUnlessCommitted) {
    Connection b(dir / "x.db", Connection::Options{200, true});
    {
        Transaction tx(a);
        EXPECT_TRUE(a.in_transaction()) << "begun before any statement";
        // Another writer is held off from the start, not only from the first write.
        EXPECT_THROW(b.execute("INSERT INTO t (name) VALUES ('b')"), Error);
        a.execute("INSERT INTO t (name) VALUES ('gone')");
    }
    EXPECT_FALSE(a.in_transaction());
    // Zero covers both inserts: a's was rolled back at the end of the block, and b's was refused.
    EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM t").integer(), 0);
    {
        Transaction tx(a);
        a.execute("INSERT INTO t (name) VALUES ('kept')");
        tx.commit();
    }
    EXPECT_EQ(b.scalar("SELECT name FROM t").text(), "kept");
}

TEST_F(SqliteTest, NestedTransactionIsASavepointOfTheOuterWork) {
    Connection b(dir / "x.db");
    {
        Transaction outer(a);
        a.execute("INSERT INTO t (name) VALUES ('outer')");
        {
            // Leaves its block without a commit, which undoes 'taken back' but keeps the 'outer'
            // row written before it.
            Transaction failed(a);
            EXPECT_TRUE(failed.nested());
            a.execute("INSERT INTO t (name) VALUES ('taken back')");
        }
        {
            Transaction inner(a);
            a.execute("INSERT INTO t (name) VALUES ('inner')");
            inner.commit();
        }
        EXPECT_TRUE(a.in_transaction());
        EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM t").integer(), 0) << "released into the outer work, not committed";
        outer.commit();
    }
    EXPECT_EQ(b.query("SELECT name FROM t ORDER BY id").size(), 2u);
    EXPECT_EQ(b.scalar("SELECT group_concat(name, ',') FROM t").text(), "outer,inner");

    // A caller's own uncommitted statement (a guard row) is not committed from below.
    Transaction guarded(a);
    a.execute("INSERT INTO t (name) VALUES ('guard')");
    {
        Transaction tx(a);
        EXPECT_TRUE(tx.nested());
        a.execute("INSERT INTO t (name) VALUES ('work')");
        tx.commit();
    }
    EXPECT_TRUE(a.in_transaction());
    // Still just 'outer' and 'inner': neither the guard row nor the nested work has reached the
    // file.
    EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM t").integer(), 2);
    a.execute("DELETE FROM t WHERE name = 'guard'");
    guarded.commit();
    // 'outer', 'inner' and 'work'. The guard row was deleted before the commit, so no other
    // connection ever saw it.
    EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM t").integer(), 3);
}

TEST_F(SqliteTest, ADeferredSnapshotReadsOneStateWhileAnotherConnectionCommits) {
    a.execute("INSERT INTO t (name) VALUES ('before')");
    Connection b(dir / "x.db");
    {
        const ReadSnapshot snapshot(b);
        // A deferred transaction in SQLite fixes its view at the first read, so this count has to
        // come before a's insert.
        EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM t").integer(), 1);
        a.execute("INSERT INTO t (name) VALUES ('meanwhile')");  // a deferred snapshot holds no lock
        EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM t").integer(), 1);
    }
    EXPECT_FALSE(b.in_transaction());
    // The snapshot has ended, so the same connection now sees the row committed meanwhile.
    EXPECT_EQ(b.scalar("SELECT COUNT(*) FROM t").integer(), 2);
}

TEST_F(SqliteTest, ASavepointUndoesOnlyItsOwnPart) {
    Transaction tx(a);
    a.execute("INSERT INTO t (name) VALUES ('kept')");
    {
        // Ends without a commit: only the row of this block goes, while 'kept' and the transaction
        // around it stay.
        Savepoint part(a);
        a.execute("INSERT INTO t (name) VALUES ('undone')");
    }
    {
        Savepoint part(a);
        a.execute("INSERT INTO t (name) VALUES ('released')");
        part.commit();
    }
    tx.commit();
    EXPECT_EQ(a.scalar("SELECT group_concat(name, ',') FROM t").text(), "kept,released");
}

TEST_F(SqliteTest, TableColumnsInOrder) {
    // The order is that of the CREATE TABLE in SetUp.
    EXPECT_EQ(a.table_columns("t"), (std::vector<std::string>{"id", "name", "n"}));
}

}  // namespace
}  // namespace talvo::sqlite
