// The data exchange at office scale: a year of records (about 160,000) written to and
// restored from the CSV backup, and a 15,000-line plan file imported. Each benchmark
// reports the peak memory of its own work and the ratio to its natural lower bound.
#include <benchmark/benchmark.h>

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
#include "talvo/rules/logic.h"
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

// Peak memory of the work that follows, measured from the moment of construction.
class PeakMemory {
public:
    PeakMemory() {
        std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark
        base_ = status_mb("VmRSS");
    }
    void report(benchmark::State& state) const {
        state.counters["peak_MB"] = status_mb("VmHWM");
        state.counters["peak_over_start_MB"] = status_mb("VmHWM") - base_;
    }

private:
    double base_ = 0;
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
            const auto records = talvo::read_backup_csv(backup);
            talvo::replace_all_records(db, records);
            n = records.size();
        });
        state.PauseTiming();
        db.conn.execute("DELETE FROM sync_tombstones");
        db.commit();
        state.ResumeTiming();
    }
    peak.report(state);
    state.counters["records"] = static_cast<double>(n);
    state.counters["file_MB"] = static_cast<double>(fs::file_size(backup)) / (1 << 20);
    const auto records = talvo::read_backup_csv(backup);
    db.conn.execute("DELETE FROM records");
    db.commit();
    report_ratio(state, seconds, seconds_of([&] { talvo::insert_records(db, records); }));
}
BENCHMARK(BM_ReadAndReplaceAll)->Unit(benchmark::kMillisecond)->Iterations(3);

// 1,000 service users with 15 plan lines each (one week and weekday per line), helpers
// named by code, by a code without its zeros, or by name.
struct PlanFile {
    fs::path path;
    struct Line {
        std::string user, weeks, day, type, start, end, helper, helper_code;
    };
    std::vector<Line> lines;
};

const PlanFile& plan_file() {
    static const PlanFile file = [] {
        PlanFile f{talvo::bench::bench_dir() / "plans.csv", {}};
        const char* days[] = {"月", "水", "金"};
        std::mt19937 rng(7);
        char code[8], helper[8], start[8], end[8];
        std::string text = "利用者コード,週目,曜日,種別,開始,終了,ヘルパー\r\n";
        for (int u = 1; u <= 1000; ++u) {
            std::snprintf(code, sizeof code, "%04d", u);
            for (int w = 1; w <= 5; ++w) {
                for (const char* day : days) {
                    const int h = static_cast<int>(rng() % 300) + 1,
                              minute = 7 * 60 + static_cast<int>(rng() % 22) * 30;
                    std::snprintf(start, sizeof start, "%d:%02d", minute / 60, minute % 60);
                    std::snprintf(end, sizeof end, "%d%02d", (minute + 60) / 60, (minute + 60) % 60);
                    std::snprintf(helper, sizeof helper, "%04d", h);
                    const std::string helper_text = std::array<std::string, 3>{
                        helper, std::to_string(h), "ヘルパー" + std::to_string(h)}[rng() % 3];
                    f.lines.push_back({code, std::to_string(w), day, "身1", start, end, helper_text, helper});
                    const auto& l = f.lines.back();
                    text += l.user + "," + l.weeks + "," + l.day + "," + l.type + "," + l.start + "," + l.end + "," +
                            l.helper + "\r\n";
                }
            }
        }
        talvo::files::write_file(f.path, text);
        return f;
    }();
    return file;
}

// The lower bound is registering the same lines directly, without the file and its checks.
void BM_ImportPlans15000(benchmark::State& state) {
    const fs::path file = talvo::bench::bench_dir() / "plans.db";
    talvo::bench::build_office(file, {.record_months = 0});
    DB db(file);
    auto clear = [&] {
        db.conn.execute("DELETE FROM plans");
        db.conn.execute("DELETE FROM sync_tombstones");
        db.commit();
    };
    clear();
    const PlanFile& plans = plan_file();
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
    state.counters["lines"] = static_cast<double>(plans.lines.size());
    state.counters["added"] = counts.first;
    report_ratio(state, seconds, seconds_of([&] {
                     for (const auto& l : plans.lines)
                         talvo::bulk_register_plans(db, l.user, "利用者", {std::stoi(l.weeks)}, {l.day}, l.start, l.end,
                                                    l.type, l.helper_code);
                 }));
}
BENCHMARK(BM_ImportPlans15000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
