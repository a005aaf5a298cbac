// The scheduling rules at office scale: generating and replacing a month (against the
// plain delete-and-insert of the same rows), checking a month, numbering a year.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

#include "office_fixture.h"
#include "talvo/rules/logic.h"
#include "talvo/store/db.h"

namespace {

using namespace talvo;
namespace fs = std::filesystem;

constexpr int kYear = 2026, kMonth = 12;

// The office with December already generated once and notes on a tenth of its records,
// as a month looks when the office generates it again.
struct Office {
    std::unique_ptr<DB> db;
    std::vector<RecordRow> generated;  // what generation gives
    std::vector<RecordRow> stored;     // what the replacement stores: the same rows with their notes

    Office() {
        const fs::path file = bench::bench_dir() / "logic.db";
        bench::build_office(file);
        db = std::make_unique<DB>(file);
        generated = generate_month_records(*db, kYear, kMonth);
        replace_month_records(*db, kYear, kMonth, generated);
        const auto [first, last] = month_range(kYear, kMonth);
        db->conn.execute("UPDATE records SET note = '鍵はポストの中' WHERE date BETWEEN ? AND ? AND id % 10 = 0",
                         {first, last});
        db->commit();
        // In id order, the order in which the replacement inserts them.
        for (const auto& row :
             db->conn.query("SELECT * FROM records WHERE date BETWEEN ? AND ? ORDER BY id", {first, last})) {
            const Record r = record_from_row(row);
            stored.push_back({r.key, r.date, r.user_code, r.type_no, r.start, r.end, r.helper_code, r.service_type,
                              r.user_name, r.helper_name, r.note});
        }
        clear_tombstones();
    }

    void clear_tombstones() {
        db->conn.execute("DELETE FROM sync_tombstones");
        db->commit();
    }

    // The natural lower bound of a replacement: delete the month, insert the same rows with one
    // prepared statement, one transaction, triggers on.
    void plain_replace() {
        auto& conn = db->conn;
        const auto [first, last] = month_range(kYear, kMonth);
        conn.execute("DELETE FROM records WHERE date BETWEEN ? AND ?", {first, last});
        auto& ins = conn.prepare(
            "INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
            " user_name, helper_name, note) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        for (const RecordRow& r : stored) {
            ins.reset();
            ins.bind_all({r.key, r.date, r.user_code, r.type_no, r.start, r.end, r.helper_code, r.service_type,
                          r.user_name, r.helper_name, r.note.value_or("")});
            while (ins.step()) {
            }
        }
        ins.reset();
        conn.commit();
    }
};

Office& office() {
    static Office o;
    return o;
}

double seconds_of(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs the operation against the lower bound, alternating, so both see the same file state;
// the benchmark's time is the operation's, the counters give the bound and the ratio.
void against_bound(benchmark::State& state, const std::function<void()>& prepare, const std::function<void()>& op) {
    Office& o = office();
    double op_total = 0, bound_total = 0;
    for (auto _ : state) {
        bound_total += seconds_of([&] { o.plain_replace(); });
        o.clear_tombstones();
        prepare();
        const double t = seconds_of(op);
        o.clear_tombstones();
        op_total += t;
        state.SetIterationTime(t);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["bound_ms"] = bound_total / n * 1e3;
    state.counters["ratio_to_bound"] = op_total / bound_total;
    state.counters["records"] = static_cast<double>(o.stored.size());
}

void BM_GenerateMonth(benchmark::State& state) {
    Office& o = office();
    against_bound(
        state, [] {}, [&] { benchmark::DoNotOptimize(generate_month_records(*o.db, kYear, kMonth)); });
}
BENCHMARK(BM_GenerateMonth)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReplaceMonth(benchmark::State& state) {
    Office& o = office();
    std::vector<RecordRow> rows;
    against_bound(
        state, [&] { rows = o.generated; },
        [&] { benchmark::DoNotOptimize(replace_month_records(*o.db, kYear, kMonth, std::move(rows))); });
    const auto [first, last] = month_range(kYear, kMonth);
    state.counters["notes_kept"] = static_cast<double>(
        o.db->conn.scalar("SELECT COUNT(*) FROM records WHERE date BETWEEN ? AND ? AND note <> ''", {first, last})
            .integer());
}
// A second each: enough runs to average out the disk.
BENCHMARK(BM_ReplaceMonth)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_FindProblemsMonth(benchmark::State& state) {
    Office& o = office();
    std::size_t found = 0;
    for (auto _ : state) found = find_problems(*o.db, kYear, kMonth).size();
    state.counters["problems"] = static_cast<double>(found);
}
BENCHMARK(BM_FindProblemsMonth)->Unit(benchmark::kMillisecond);

void BM_NumberedRecordsYear(benchmark::State& state) {
    Office& o = office();
    std::size_t rows = 0;
    for (auto _ : state) rows = numbered_records(*o.db).size();
    state.counters["records"] = static_cast<double>(rows);
}
BENCHMARK(BM_NumberedRecordsYear)->Unit(benchmark::kMillisecond);

}  // namespace
