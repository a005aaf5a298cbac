// The scheduling rules at office scale: generating, replacing and checking a month and
// numbering a year, each against its raw SQLite bound measured in the same run: the same
// rows read or written by plain statements prepared once, values by column index, and
// sorted by the same key where the job sorts.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <numeric>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "job_and_bound.h"
#include "office_fixture.h"
#include "talvo/rules/month.h"
#include "talvo/rules/records.h"
#include "talvo/rules/times.h"
#include "talvo/store/connection.h"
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
        conn_of(*db).execute("UPDATE records SET note = '鍵はポストの中' WHERE date BETWEEN ? AND ? AND id % 10 = 0",
                             {first, last});
        db->commit();
        // In id order, the order in which the replacement inserts them.
        for (const auto& row :
             conn_of(*db).query("SELECT * FROM records WHERE date BETWEEN ? AND ? ORDER BY id", {first, last})) {
            const Record r = record_from_row(row);
            stored.push_back({r.key, r.date, r.user_code, r.type_no, r.start, r.end, r.helper_code, r.service_type,
                              r.user_name, r.helper_name, r.note});
        }
        clear_tombstones();
    }

    void clear_tombstones() {
        conn_of(*db).execute("DELETE FROM sync_tombstones");
        db->commit();
    }

    // The natural lower bound of a replacement: delete the month, insert the same rows with one
    // prepared statement, one transaction, triggers on.
    void plain_replace() {
        auto& conn = conn_of(*db);
        const auto [first, last] = month_range(kYear, kMonth);
        sqlite::Transaction tx(conn);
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
        tx.commit();
    }
};

Office& office() {
    static Office o;
    return o;
}

using bench::job_and_bound;

// ---- Raw bounds: plain prepared statements, values by column index -------------------------

std::string_view view(sqlite3_stmt* st, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : std::string_view();
}

// A statement prepared once for the whole program, straight on the C API.
class Raw {
public:
    Raw(DB& db, const char* sql) {
        if (sqlite3_prepare_v2(conn_of(db).handle(), sql, -1, &st_, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(conn_of(db).handle()));
    }
    ~Raw() { sqlite3_finalize(st_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    sqlite3_stmt* bind(std::initializer_list<std::string_view> texts) {
        sqlite3_reset(st_);
        int i = 0;
        for (std::string_view t : texts)
            sqlite3_bind_text(st_, ++i, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
        return st_;
    }

private:
    sqlite3_stmt* st_ = nullptr;
};

// The rows' positions sorted by a key of views into them (the rows themselves stay put).
template <typename Row, typename Key>
std::vector<std::uint32_t> sort_positions(const std::vector<Row>& rows, Key key) {
    std::vector<std::uint32_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return key(rows[a]) < key(rows[b]); });
    return order;
}

// Generation's bound: every plan row read, sorted by descending helper name and id, the masters
// read into maps, and each row's date computed.
std::size_t plain_generation(DB& db) {
    static Raw plans(db,
                     "SELECT id, user_code, week_no, day_name, service_type, start, \"end\", helper_code,"
                     " helper_name FROM plans");
    static Raw helpers(db, "SELECT code, name FROM helpers");
    static Raw users(db, "SELECT code, name FROM users");
    std::unordered_map<std::string, std::string> masters[2];
    for (int m = 0; m < 2; ++m) {
        sqlite3_stmt* st = (m ? users : helpers).bind({});
        while (sqlite3_step(st) == SQLITE_ROW) masters[m].emplace(view(st, 0), view(st, 1));
    }
    struct Plan {
        std::int64_t id;
        std::string user_code, service_type, start, end, helper_code, helper_name;
        std::chrono::year_month_day date;
    };
    std::vector<Plan> out;
    sqlite3_stmt* st = plans.bind({});
    while (sqlite3_step(st) == SQLITE_ROW) {
        const auto wd = VB_WEEKDAY.find(view(st, 3));
        if (wd == VB_WEEKDAY.end()) continue;
        const auto date = date_of_week_num(kYear, kMonth, wd->second, sqlite3_column_int(st, 2));
        if (date.month() != std::chrono::month(kMonth)) continue;
        out.push_back({sqlite3_column_int64(st, 0), std::string(view(st, 1)), std::string(view(st, 4)),
                       std::string(view(st, 5)), std::string(view(st, 6)), std::string(view(st, 7)),
                       std::string(view(st, 8)), date});
    }
    // Descending name, then ascending id.
    std::vector<std::uint32_t> order(out.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return std::tie(out[b].helper_name, out[a].id) < std::tie(out[a].helper_name, out[b].id);
    });
    benchmark::DoNotOptimize(order);
    return out.size() + masters[0].size() + masters[1].size();
}

// The check's bound: the month's rows with the columns the check looks at, sorted by
// (helper code, date, start).
std::size_t plain_check(DB& db) {
    static Raw st_rows(db,
                       "SELECT id, date, start, \"end\", helper_code, user_code FROM records"
                       " WHERE date BETWEEN ? AND ?");
    struct Row {
        std::int64_t id;
        std::string date, start, end, helper_code, user_code;
    };
    std::vector<Row> rows;
    const auto [first, last] = month_range(kYear, kMonth);
    sqlite3_stmt* st = st_rows.bind({first, last});
    while (sqlite3_step(st) == SQLITE_ROW)
        rows.push_back({sqlite3_column_int64(st, 0), std::string(view(st, 1)), std::string(view(st, 2)),
                        std::string(view(st, 3)), std::string(view(st, 4)), std::string(view(st, 5))});
    benchmark::DoNotOptimize(
        sort_positions(rows, [](const Row& r) { return std::tie(r.helper_code, r.date, r.start); }));
    return rows.size();
}

// The month rows' bound: every column of every record read, sorted by (date, start, end).
std::size_t plain_numbered(DB& db) {
    static Raw st_rows(db,
                       "SELECT id, \"key\", date, user_code, type_no, start, \"end\", helper_code,"
                       " service_type, user_name, helper_name, note, uid, updated_at, dirty FROM records");
    std::vector<Record> rows;
    sqlite3_stmt* st = st_rows.bind({});
    while (sqlite3_step(st) == SQLITE_ROW) {
        Record& r = rows.emplace_back();
        r.id = sqlite3_column_int64(st, 0);
        int i = 0;
        for (const auto member : RECORD_MEMBERS) r.*member = view(st, ++i);
        if (sqlite3_column_type(st, 12) != SQLITE_NULL) r.uid = view(st, 12);
        if (sqlite3_column_type(st, 13) != SQLITE_NULL) r.updated_at = view(st, 13);
        r.dirty = sqlite3_column_int64(st, 14);
    }
    benchmark::DoNotOptimize(sort_positions(rows, [](const Record& r) { return std::tie(r.date, r.start, r.end); }));
    return rows.size();
}

void BM_GenerateMonth(benchmark::State& state) {
    Office& o = office();
    job_and_bound(
        state, [&] { benchmark::DoNotOptimize(plain_generation(*o.db)); },
        [&] { benchmark::DoNotOptimize(generate_month_records(*o.db, kYear, kMonth)); });
    state.counters["records"] = static_cast<double>(o.generated.size());
}
BENCHMARK(BM_GenerateMonth)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReplaceMonth(benchmark::State& state) {
    Office& o = office();
    std::vector<RecordRow> rows;
    job_and_bound(
        state, [&] { o.plain_replace(); },
        [&] {
            rows = o.generated;
            benchmark::DoNotOptimize(replace_month_records(*o.db, kYear, kMonth, std::move(rows)));
        },
        [&] { o.clear_tombstones(); });
    const auto [first, last] = month_range(kYear, kMonth);
    state.counters["records"] = static_cast<double>(o.stored.size());
    state.counters["notes_kept"] = static_cast<double>(
        conn_of(*o.db)
            .scalar("SELECT COUNT(*) FROM records WHERE date BETWEEN ? AND ? AND note <> ''", {first, last})
            .integer());
}
// A second each: enough runs to average out the disk.
BENCHMARK(BM_ReplaceMonth)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_FindProblemsMonth(benchmark::State& state) {
    Office& o = office();
    std::size_t found = 0;
    job_and_bound(
        state, [&] { benchmark::DoNotOptimize(plain_check(*o.db)); },
        [&] { found = find_problems(*o.db, kYear, kMonth).size(); });
    state.counters["problems"] = static_cast<double>(found);
}
BENCHMARK(BM_FindProblemsMonth)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_NumberedRecordsYear(benchmark::State& state) {
    Office& o = office();
    std::size_t rows = 0;
    job_and_bound(
        state, [&] { benchmark::DoNotOptimize(plain_numbered(*o.db)); },
        [&] { rows = numbered_records(*o.db).size(); });
    state.counters["records"] = static_cast<double>(rows);
}
BENCHMARK(BM_NumberedRecordsYear)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
