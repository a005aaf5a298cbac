// The data exchange at office scale: a year of records (about 160,000) written to and
// restored from the CSV backup, and plan files imported (15,000 lines over 1,000 users,
// and 5,000 lines of one user). Each benchmark
// reports the peak memory of its own work and the ratio to its natural lower bound.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "office_fixture.h"
#include "talvo/exchange/backup.h"
#include "talvo/exchange/csv_import.h"
#include "talvo/rules/month.h"
#include "talvo/store/connection.h"
#include "talvo/store/db.h"
#include "talvo/support/csv.h"
#include "talvo/support/files.h"

namespace {

using talvo::DB;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A line of /proc/self/status in megabytes ("VmHWM", "VmRSS").
double status_mb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return 0;
}

// Peak memory of the work that follows, measured from the moment of construction. The heap
// is trimmed first: memory freed by earlier work but still held would otherwise hide the growth.
class PeakMemory {
public:
    PeakMemory() {
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark
        base_ = status_mb("VmRSS");
        sqlite3_int64 now = 0, high = 0;
        sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &high, 1);
        sqlite_base_ = static_cast<double>(now) / (1 << 20);
    }
    // The SQLite share is its page cache and sorters: bounded by the connection's cache size,
    // not by the size of the file.
    void report(benchmark::State& state) const {
        state.counters["peak_MB"] = status_mb("VmHWM");
        state.counters["peak_over_start_MB"] = status_mb("VmHWM") - base_;
        sqlite3_int64 now = 0, high = 0;
        sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &high, 0);
        state.counters["sqlite_peak_over_start_MB"] = static_cast<double>(high) / (1 << 20) - sqlite_base_;
    }

private:
    double base_ = 0, sqlite_base_ = 0;
};

double seconds_of(const std::function<void()>& work) {
    const auto t0 = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

const fs::path& backup_file() {
    static const fs::path file = [] {
        fs::path f = talvo::bench::bench_dir() / "backup.csv";
        DB db(talvo::bench::office_db());
        talvo::export_backup_csv(db, f);
        return f;
    }();
    return file;
}

void report_ratio(benchmark::State& state, double seconds, double lower_bound) {
    state.counters["lower_bound_ms"] = lower_bound * 1000;
    state.counters["ratio_to_lower_bound"] = seconds / static_cast<double>(state.iterations()) / lower_bound;
}

// The whole year written as a backup; the lower bound is reading the numbered records.
void BM_ExportBackup(benchmark::State& state) {
    DB db(talvo::bench::office_db());
    const fs::path out = talvo::bench::bench_dir() / "export.csv";
    std::int64_t n = 0;
    double seconds = 0;
    const PeakMemory peak;
    for (auto _ : state) seconds += seconds_of([&] { n = talvo::export_backup_csv(db, out); });
    peak.report(state);
    state.counters["records"] = static_cast<double>(n);
    state.counters["file_MB"] = static_cast<double>(fs::file_size(out)) / (1 << 20);
    report_ratio(state, seconds, seconds_of([&] { benchmark::DoNotOptimize(talvo::numbered_records(db)); }));
}
BENCHMARK(BM_ExportBackup)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reading that file alone, the part of the restore that comes before the user's confirmation.
void BM_ReadBackup(benchmark::State& state) {
    const fs::path& backup = backup_file();
    std::size_t n = 0;
    const PeakMemory peak;
    for (auto _ : state) n = talvo::read_backup(backup).size();
    peak.report(state);
    state.counters["records"] = static_cast<double>(n);
    state.counters["file_MB"] = static_cast<double>(fs::file_size(backup)) / (1 << 20);
}
BENCHMARK(BM_ReadBackup)->Unit(benchmark::kMillisecond)->Iterations(3);

// Restore of that file: reading it and replacing every record in one transaction.
// The lower bound is storing the same rows with insert_records into an empty table.
void BM_ReadAndReplaceAll(benchmark::State& state) {
    const fs::path file = talvo::bench::bench_dir() / "restore.db";
    for (const char* s : {"", "-wal", "-shm"}) fs::remove(file.string() + s);
    fs::copy_file(talvo::bench::office_db(), file);
    const fs::path& backup = backup_file();
    DB db(file);
    std::size_t n = 0;
    double seconds = 0;
    const PeakMemory peak;
    for (auto _ : state) {
        seconds += seconds_of([&] {
            auto records = talvo::read_backup(backup);
            n = records.size();
            talvo::replace_all_records(db, std::move(records));
        });
        state.PauseTiming();
        conn_of(db).execute("DELETE FROM sync_tombstones");
        db.commit();
        state.ResumeTiming();
    }
    peak.report(state);
    state.counters["records"] = static_cast<double>(n);
    state.counters["file_MB"] = static_cast<double>(fs::file_size(backup)) / (1 << 20);
    const auto records = talvo::read_backup_csv(backup);
    conn_of(db).execute("DELETE FROM records");
    db.commit();
    report_ratio(state, seconds, seconds_of([&] { talvo::insert_records(db, records); }));
}
BENCHMARK(BM_ReadAndReplaceAll)->Unit(benchmark::kMillisecond)->Iterations(3);

// A plan file and the plan rows its lines stand for (each week times each weekday).
struct PlanFile {
    fs::path path;
    struct Row {
        std::string user, user_name, day, start, end, helper_name, helper_code;
        int week = 0;
    };
    std::size_t lines = 0;
    std::vector<Row> rows;
};

// `users` service users with `lines_per_user` lines each, from 07:00 to 18:55 in 5-minute
// steps; helpers named by code, by a code without its zeros, or by name. With `spread`, a
// line covers several weeks and weekdays as offices write them ("毎週", "1,3", "月水").
PlanFile make_plan_file(const char* name, int users, int lines_per_user, bool spread) {
    struct Choice {
        const char* text;
        std::vector<int> weeks;
    };
    const std::vector<Choice> weeks =
        spread ? std::vector<Choice>{{"毎週", {1, 2, 3, 4, 5}}, {"1・3", {1, 3}}, {"2", {2}}, {"1-4", {1, 2, 3, 4}}}
               : std::vector<Choice>{{"1", {1}}, {"2", {2}}, {"3", {3}}, {"4", {4}}, {"5", {5}}};
    struct Days {
        const char* text;
        std::vector<std::string> days;
    };
    const std::vector<Days> days =
        spread ? std::vector<Days>{{"月", {"月"}}, {"月水", {"月", "水"}}, {"火木", {"火", "木"}}, {"金", {"金"}}}
               : std::vector<Days>{{"月", {"月"}}, {"火", {"火"}}, {"水", {"水"}},
                                   {"木", {"木"}}, {"金", {"金"}}, {"土", {"土"}}};
    PlanFile f{talvo::bench::bench_dir() / name, 0, {}};
    std::mt19937 rng(7);
    char code[8], helper[8], start[8], end[8];
    std::string text = "利用者コード,週目,曜日,種別,開始,終了,ヘルパー\r\n";
    for (int u = 1; u <= users; ++u) {
        std::snprintf(code, sizeof code, "%04d", u);
        for (int i = 0; i < lines_per_user; ++i) {
            const int h = static_cast<int>(rng() % 300) + 1, minute = 7 * 60 + static_cast<int>(rng() % 144) * 5;
            std::snprintf(start, sizeof start, "%d:%02d", minute / 60, minute % 60);
            std::snprintf(end, sizeof end, "%d%02d", (minute + 60) / 60, (minute + 60) % 60);
            std::snprintf(helper, sizeof helper, "%04d", h);
            const std::string helper_text =
                std::array<std::string, 3>{helper, std::to_string(h), "ヘルパー" + std::to_string(h)}[rng() % 3];
            const Choice& w = weeks[rng() % weeks.size()];
            const Days& d = days[rng() % days.size()];
            text += std::string(code) + "," + w.text + "," + d.text + ",身1," + start + "," + end + "," + helper_text +
                    "\r\n";
            ++f.lines;
            char start_hhmm[8], end_hhmm[8];
            std::snprintf(start_hhmm, sizeof start_hhmm, "%02d:%02d", minute / 60, minute % 60);
            std::snprintf(end_hhmm, sizeof end_hhmm, "%02d:%02d", (minute + 60) / 60, (minute + 60) % 60);
            for (const int week : w.weeks)
                for (const std::string& day : d.days)
                    f.rows.push_back({code, "利用者" + std::to_string(u), day, start_hhmm, end_hhmm,
                                      "ヘルパー" + std::to_string(h), helper, week});
        }
    }
    talvo::files::write_file(f.path, text);
    return f;
}

// The raw SQLite bound: the same rows stored by plain prepared inserts in one transaction.
double plain_inserts(DB& db, const PlanFile& plans) {
    return seconds_of([&] {
        talvo::sqlite::Transaction tx(conn_of(db));
        auto& ins = conn_of(db).prepare(
            "INSERT INTO plans (user_code, user_name, seq, week_no, day_name, service_type, start, \"end\","
            " helper_name, helper_code) VALUES (?, ?, 0, ?, ?, '身1', ?, ?, ?, ?)");
        for (const auto& r : plans.rows) {
            ins.reset();
            ins.bind_all({r.user, r.user_name, r.week, r.day, r.start, r.end, r.helper_name, r.helper_code});
            while (ins.step()) {
            }
        }
        ins.reset();
        tx.commit();
    });
}

// Imports the file into the office's masters with an empty plan table each time.
void import_plans(benchmark::State& state, const PlanFile& plans) {
    const fs::path file = talvo::bench::bench_dir() / "plans.db";
    talvo::bench::build_office(file, {.record_months = 0});
    DB db(file);
    auto clear = [&] {
        talvo::sqlite::Transaction tx(conn_of(db));
        conn_of(db).execute("DELETE FROM plans");
        conn_of(db).execute("DELETE FROM sync_tombstones");
        tx.commit();
    };
    clear();
    std::pair<int, int> counts;
    double seconds = 0;
    const PeakMemory peak;
    for (auto _ : state) {
        seconds += seconds_of([&] { counts = talvo::import_plans(db, plans.path); });
        state.PauseTiming();
        clear();
        state.ResumeTiming();
    }
    peak.report(state);
    state.counters["lines"] = static_cast<double>(plans.lines);
    state.counters["added"] = counts.first;
    state.counters["updated"] = counts.second;
    report_ratio(state, seconds, plain_inserts(db, plans));
}

// One service user with about 5,000 lines: every line lands in the same user's plan.
void BM_ImportPlansOneUser5000(benchmark::State& state) {
    static const PlanFile plans = make_plan_file("plans_one_user.csv", 1, 5000, false);
    import_plans(state, plans);
}
BENCHMARK(BM_ImportPlansOneUser5000)->Unit(benchmark::kMillisecond)->Iterations(2);

// 1,000 service users with 15 lines each, most lines covering several weeks and weekdays.
void BM_ImportPlans15000(benchmark::State& state) {
    static const PlanFile plans = make_plan_file("plans.csv", 1000, 15, true);
    import_plans(state, plans);
}
BENCHMARK(BM_ImportPlans15000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
