/*
 * Answers small questions about the store: row counts, empty masters, one person by ID and the
 * users that have plans. The counts can also be prepared ahead on a background thread, which opens
 * its own connection to the same file. ProgressCountsAhead notes the main connection's change
 * counter before that thread starts, and take() hands the result out only if the counter and the
 * date still match. When it hands out nothing, the caller can fall back on progress_counts(),
 * which runs the same queries on the main connection.
 */
#include "talvo/store/counts.h"

#include <sqlite3.h>

#include <utility>

#include "talvo/store/connection.h"
#include "talvo/store/db.h"
#include "talvo/support/errors.h"
#include "talvo/support/files.h"
#include "talvo/support/sqlite.h"

namespace talvo {

namespace {

long long count(sqlite::Connection& conn, const char* table) {
    // Table names come from the fixed lists of this file only.
    return conn.scalar(std::string("SELECT COUNT(*) FROM ") + table).integer();
}

long long count(DB& db, const char* table) { return count(conn_of(db), table); }

// Takes the connection as a parameter so that the main thread and the background thread run the
// same queries.
std::map<std::string, long long> progress_counts_on(sqlite::Connection& conn, std::string_view from_date) {
    std::map<std::string, long long> out;
    for (const char* table : {"helpers", "users", "plans"}) out[table] = count(conn, table);
    // Dates are compared as text, which for yyyy-mm-dd is calendar order: from 2026-12-01 on,
    // 2026-12-01 counts and 2026-11-30 does not.
    out["records"] = conn.scalar("SELECT COUNT(*) FROM records WHERE date >= ?", {std::string(from_date)}).integer();
    return out;
}

}  // namespace

std::map<std::string, long long> progress_counts(DB& db, std::string_view from_date) {
    return progress_counts_on(conn_of(db), from_date);
}

// The change counter is read before the thread starts, so a write through this connection at any
// later moment makes take() refuse the counts.
ProgressCountsAhead::ProgressCountsAhead(DB& db, std::string from_date)
    : db_(db), from_date_(std::move(from_date)), changes_at_start_(sqlite3_total_changes64(conn_of(db).handle())) {
    // A second connection sees only what is committed, and only in a database file.
    const char* file = sqlite3_db_filename(conn_of(db).handle(), "main");
    // An open transaction may hold rows the second connection cannot see, and an in-memory
    // database has no file name to open. started_ then stays false and take() returns none at
    // once.
    if (!sqlite3_get_autocommit(conn_of(db).handle()) || !file || !*file) return;
    started_ = true;
    // File and date are captured by value, so the thread touches neither this object nor the
    // caller's connection.
    counts_.start([file = files::utf8_path(file), from = from_date_](std::stop_token, const auto& post) {
        try {
            // A file that has gone meanwhile is an error here, not a reason to create an empty
            // one.
            sqlite::Connection conn(file, {.create = false});
            post(progress_counts_on(conn, from));
        } catch (const std::exception&) {
            post(std::nullopt);  // the caller counts on its own connection and meets the error there
        }
    });
}

// Counts nobody took are still waited for: the thread ends before its owner.
ProgressCountsAhead::~ProgressCountsAhead() = default;

// Works once: the exchange clears started_, so a second call returns none without waiting.
std::optional<std::map<std::string, long long>> ProgressCountsAhead::take(std::string_view from_date) {
    if (!std::exchange(started_, false)) return std::nullopt;
    counts_.wait();
    auto counts = counts_.take();
    // The counter is compared after the wait, so writes made while the thread was counting are
    // noticed too.
    if (!counts || from_date != from_date_ || sqlite3_total_changes64(conn_of(db_).handle()) != changes_at_start_)
        return std::nullopt;
    return std::move(*counts);
}

std::vector<std::string> missing_masters(DB& db) {
    std::vector<std::string> missing;
    if (count(db, "users") == 0) missing.emplace_back("利用者マスタ");
    if (count(db, "helpers") == 0) missing.emplace_back("ヘルパーマスタ");
    return missing;
}

std::optional<Person> person_by_id(DB& db, PersonKind kind, std::int64_t id) {
    // A table name cannot be bound as a parameter, so it comes from person_table(); the ID is
    // bound.
    const auto row = conn_of(db).query_one(
        "SELECT id, code, name, kana FROM " + std::string(person_table(kind).table) + " WHERE id = ?", {id});
    if (!row) return std::nullopt;
    Person p;
    p.id = row->integer("id");
    p.code = row->text("code");
    p.name = row->text("name");
    p.kana = row->text("kana");
    return p;
}

std::set<std::string> planned_user_codes(DB& db) {
    std::set<std::string> codes;
    for (const auto& r : conn_of(db).query("SELECT DISTINCT user_code FROM plans")) codes.insert(r.text("user_code"));
    return codes;
}

}  // namespace talvo
