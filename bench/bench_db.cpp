// Opening an office's year-sized database, and what the change-tracking triggers cost on insert.
#include <benchmark/benchmark.h>

#include "office_fixture.h"
#include "talvo/store/connection.h"
#include "talvo/store/db.h"

namespace {

using talvo::DB;
namespace fs = std::filesystem;

// The whole opening sequence on an up-to-date file.
void BM_OpenOfficeDb(benchmark::State& state) {
    const fs::path& file = talvo::bench::office_db();
    // An iteration covers both the constructor and the destructor of DB, so closing the file is
    // part of the measured time; finding the file happens before the loop and is not.
    for (auto _ : state) {
        DB db(file);
        benchmark::DoNotOptimize(conn_of(db).handle());
    }
    DB db(file);
    state.counters["records"] = static_cast<double>(conn_of(db).scalar("SELECT COUNT(*) FROM records").integer());
}
BENCHMARK(BM_OpenOfficeDb)->Unit(benchmark::kMillisecond);

// 13,000 records in one transaction: the records table with its triggers, against a
// copy of the same table without triggers (the lower bound).
void insert_month(benchmark::State& state, const char* table) {
    const fs::path file = talvo::bench::bench_dir() / "insert.db";
    // The benchmark library may call this function several times while it settles on an iteration
    // count. A database left by an earlier call would make CREATE TABLE plain_records fail;
    // removing a file that is absent is no error.
    for (const char* s : {"", "-wal", "-shm"}) fs::remove(file.string() + s);
    DB db(file);
    // Same columns and indexes as records, no triggers.
    conn_of(db).execute_script(
        "CREATE TABLE plain_records (id INTEGER PRIMARY KEY AUTOINCREMENT, \"key\" TEXT NOT NULL,"
        " date TEXT NOT NULL, user_code TEXT NOT NULL, type_no TEXT NOT NULL DEFAULT '', start TEXT NOT NULL,"
        " \"end\" TEXT NOT NULL, helper_code TEXT NOT NULL, service_type TEXT NOT NULL, user_name TEXT NOT NULL,"
        " helper_name TEXT NOT NULL, note TEXT NOT NULL DEFAULT '', uid TEXT, updated_at TEXT,"
        " dirty INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX plain_date ON plain_records(date); CREATE UNIQUE INDEX plain_uid ON plain_records(uid);");
    // A table name cannot be a bound parameter, so it is joined into the text. uid is not listed,
    // so in plain_records it stays NULL, and the unique index accepts many NULLs.
    const std::string sql =
        std::string("INSERT INTO ") + table +
        " (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
        " user_name, helper_name, note) VALUES (?, ?, ?, '10', '09:00', '10:00', ?, '身1', ?, ?, '')";
    for (auto _ : state) {
        state.PauseTiming();
        // Emptied outside the measured time, so that each iteration inserts into an empty table.
        conn_of(db).execute_script(std::string("DELETE FROM ") + table + "; DELETE FROM sync_tombstones;");
        state.ResumeTiming();
        talvo::sqlite::Transaction tx(conn_of(db));
        auto& st = conn_of(db).prepare(sql);
        for (int i = 0; i < 13000; ++i) {
            // The codes run from 1000 to 1999 and start again: i = 0 and i = 1000 both give 1000,
            // so 13 rows share each code and key.
            const std::string code = std::to_string(1000 + i % 1000);
            st.reset();
            st.bind_all({"2026120700011009:0010:00" + code, "2026-12-07", code, code, "利用者", "ヘルパー"});
            while (st.step()) {
            }
        }
        st.reset();
        // The commit is inside the measured time, so writing the transaction out counts towards
        // the result.
        tx.commit();
    }
    state.SetItemsProcessed(state.iterations() * 13000);
}
void BM_InsertWithTriggers(benchmark::State& state) { insert_month(state, "records"); }
void BM_InsertWithoutTriggers(benchmark::State& state) { insert_month(state, "plain_records"); }
BENCHMARK(BM_InsertWithTriggers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertWithoutTriggers)->Unit(benchmark::kMillisecond);

}  // namespace
