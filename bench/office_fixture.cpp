/*
 * Fills a throw-away SQLite database with made-up rows for the benchmarks to run on. People are
 * inserted first, then plan rows that refer to them by code, and last the records, which one
 * INSERT ... SELECT per week and weekday copies out of the plans; the order matters because each
 * stage reads or names what the one before it wrote. The databases lie in one temporary folder per
 * process, and a name that was already built is handed out again without new work.
 */
#include "office_fixture.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "talvo/platform/platform.h"
#include "talvo/rules/times.h"
#include "talvo/store/connection.h"
#include "talvo/store/db.h"

namespace talvo::bench {

namespace fs = std::filesystem;

namespace {

// The jobs are measured with the allocator as the program sets it up at start.
[[maybe_unused]] const bool memory_tuned = (platform::tune_memory(), true);
// Pads to at least four digits: 7 gives "0007", while 12345 keeps all five. The buffer has room
// for any int.
std::string code4(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d", n);
    return buf;
}

// Removes the folder when the guard is destroyed. The error_code overload is used because an
// exception leaving a destructor would end the program.
struct DirGuard {
    fs::path path;
    ~DirGuard() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};
}  // namespace

fs::path bench_dir() {
    // A function-local static: the folder is made on the first call and removed when statics are
    // destroyed at exit.
    static DirGuard guard{[] {
        std::random_device rd;
        fs::path p = fs::temp_directory_path() / ("talvo-bench-" + std::to_string(rd()));
        fs::create_directories(p);
        return p;
    }()};
    return guard.path;
}

long long build_office(const fs::path& file, const OfficeSize& size) {
    // The -wal and -shm files must go too, or SQLite could take an old log as belonging to the new
    // database. A missing file is no error here.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    DB db(file);
    db.seed_defaults();
    auto& conn = conn_of(db);
    const auto types = db.type_names_for_mode();
    std::optional<sqlite::Transaction> tx(std::in_place, conn);
    for (int i = 1; i <= size.helpers; ++i)
        conn.execute("INSERT INTO helpers (id, code, name, kana) VALUES (?, ?, ?, ?)",
                     {i, code4(i), "ヘルパー" + std::to_string(i), "へるぱー" + std::to_string(i)});
    for (int i = 1; i <= size.users; ++i)
        conn.execute("INSERT INTO users (id, code, name, kana) VALUES (?, ?, ?, ?)",
                     {i, code4(i), "利用者" + std::to_string(i), "りようしゃ" + std::to_string(i)});
    // The fixed seed and the plain % below give the same draws on every run, so timings stay
    // comparable.
    std::mt19937 rng(42);
    auto& plan = conn.prepare(
        "INSERT INTO plans (user_code, user_name, seq, week_no, day_name, service_type, start, \"end\","
        " helper_name, helper_code) VALUES (?, ?, 0, ?, ?, ?, ?, ?, ?, ?)");
    for (int u = 1; u <= size.users; ++u) {
        // Weeks 1-5 on three weekdays: 15 rows.
        const int day0 = static_cast<int>(rng() % 5);
        for (int w = 1; w <= 5; ++w) {
            // Integer division: 15 gives 3 rows a week, 17 gives 3 as well, and fewer than 5 gives
            // none.
            for (int k = 0; k < size.plans_per_user / 5; ++k) {
                const int h = static_cast<int>(rng() % size.helpers) + 1;
                // Half-hour steps from 07:00 to 17:30 (420 + 21 * 30 = 1050 minutes); the visit
                // ends an hour later, so it never crosses midnight.
                const int start_min = 7 * 60 + static_cast<int>(rng() % 22) * 30;
                char start[6], end[6];
                std::snprintf(start, sizeof start, "%02d:%02d", start_min / 60, start_min % 60);
                std::snprintf(end, sizeof end, "%02d:%02d", (start_min + 60) / 60, (start_min + 60) % 60);
                plan.reset();
                plan.bind_all({code4(u), "利用者" + std::to_string(u), w, PLAN_DAYS[(day0 + 2 * k) % 7],
                               types[static_cast<std::size_t>(rng() % types.size())], start, end,
                               "ヘルパー" + std::to_string(h), code4(h)});
                while (plan.step()) {
                }
            }
        }
    }
    plan.reset();
    tx->commit();
    tx.emplace(conn);
    // Records written directly (the month generation has benchmarks of its own):
    // each plan row makes one visit a month, fifth weeks only in some months.
    auto& rec = conn.prepare(
        "INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
        " user_name, helper_name, note) SELECT ?1 || user_code || '10' || start || \"end\" || helper_code, ?2,"
        " user_code, '10', start, \"end\", helper_code, service_type, user_name, helper_name, ''"
        " FROM plans WHERE week_no = ?3 AND day_name = ?4");
    long long total = 0;
    for (int m = 1; m <= size.record_months; ++m) {
        const int year = 2026 + (m - 1) / 12, month = (m - 1) % 12 + 1;
        for (int w = 1; w <= 5; ++w) {
            if (w == 5 && m % 3 != 0) continue;
            for (int d = 0; d < 7; ++d) {
                // Stays within 1 to 28, so the date exists in every month: week 2 with d = 3 gives
                // 11, and week 5 gives 25 for all seven weekdays.
                const int day = std::min(28, (w - 1) * 7 + d + 1) - (w == 5 ? 3 : 0);
                char date[16], compact[16];
                std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, month, day);
                std::snprintf(compact, sizeof compact, "%04d%02d%02d", year, month, day);
                rec.reset();
                rec.bind_all({std::string(compact), std::string(date), w, PLAN_DAYS[static_cast<std::size_t>(d)]});
                while (rec.step()) {
                }
                total += conn.changes();
            }
        }
    }
    rec.reset();
    tx->commit();
    return total;
}

const fs::path& office_db(const char* name, const OfficeSize& size) {
    static std::map<std::string, fs::path> built;
    // Only the name is the key: a later call with the same name and another size gets the database
    // built first.
    auto [it, added] = built.try_emplace(name, bench_dir() / name);
    if (added) build_office(it->second, size);
    return it->second;
}

}  // namespace talvo::bench
