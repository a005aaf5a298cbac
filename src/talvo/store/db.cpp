/*
 * Opens the SQLite database, brings its schema up to date and serves settings, holidays, service
 * types and the repair of duplicate person codes. The constructor creates the file privately,
 * refuses a read-only one and runs open_sequence(), which upgrades everything in one transaction.
 * From then on triggers on records and plans stamp changed rows as dirty and leave a tombstone for
 * deleted ones, which is what the sync goes by. A bulk load can drop the triggers and indexes of
 * records inside its own transaction, number its rows with FreshUids, and call the resume methods
 * before it commits.
 */
#include "talvo/store/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "talvo/platform/platform.h"
#include "talvo/store/person_codes.h"
#include "talvo/store/record_key.h"
#include "talvo/store/service_types.h"
#include "talvo/store/sql_text.h"
#include "talvo/store/tracking.h"
#include "talvo/support/clock.h"
#include "talvo/support/errors.h"
#include "talvo/support/files.h"
#include "talvo/support/text.h"

namespace talvo {

namespace fs = std::filesystem;
using detail::sql;
using sqlite::Params;
using sqlite::Row;

// seed_defaults() inserts these in this order, so on a fresh database the order here becomes the
// order of the ids, by which service_types() sorts.
const DefaultServiceType DEFAULT_SERVICE_TYPES[17] = {
    {"身体", MODE_SHOUGAI}, {"家事", MODE_SHOUGAI}, {"通身", MODE_SHOUGAI}, {"通家", MODE_SHOUGAI},
    {"重訪", MODE_SHOUGAI}, {"重移", MODE_SHOUGAI}, {"同行", MODE_SHOUGAI}, {"援護", MODE_SHOUGAI},
    {"身0", MODE_KOUREI},   {"身1", MODE_KOUREI},   {"身2", MODE_KOUREI},   {"身3", MODE_KOUREI},
    {"身4", MODE_KOUREI},   {"生2", MODE_KOUREI},   {"生3", MODE_KOUREI},   {"実費", MODE_KOUREI},
    {"移動", MODE_SHOUGAI},
};

namespace {

// True while settings has no value under the pause key: a subquery that finds no row yields NULL.
// The triggers carry this text in their WHEN clause, so storing a value under the key silences
// them without dropping them.
const std::string kTriggerGuard =
    "(SELECT value FROM settings WHERE key = '" + std::string(detail::kTrackingPauseKey) + "') IS NULL";

// The name serves to drop the index and the statement to make it again.
struct IndexDef {
    std::string name, create;
};

// The indexes of the sync columns of records or plans.
std::vector<IndexDef> tracking_indexes(const std::string& table) {
    // For records these are idx_records_uid and idx_records_dirty. The unique index accepts
    // several NULLs, so a row may be inserted without a uid and get one from the insert trigger.
    const std::string uid = "idx_" + table + "_uid", dirty = "idx_" + table + "_dirty";
    return {{uid, "CREATE UNIQUE INDEX IF NOT EXISTS " + uid + " ON " + table + "(uid)"},
            // The sync asks every few seconds whether anything waits; this keeps that from reading a year of rows.
            {dirty, "CREATE INDEX IF NOT EXISTS " + dirty + " ON " + table + "(dirty) WHERE dirty = 1"}};
}

// Kept apart from the sync indexes because create_base_tables() needs it before the uid and dirty
// columns exist.
const IndexDef& records_by_date() {
    static const IndexDef def{"idx_records_date", "CREATE INDEX IF NOT EXISTS idx_records_date ON records(date)"};
    return def;
}

// Every secondary index of records. The schema is made from these and a bulk load rebuilds them
// from the same list, so the two cannot drift apart.
const std::vector<IndexDef>& record_indexes() {
    static const std::vector<IndexDef> all = [] {
        std::vector<IndexDef> v{records_by_date()};
        for (IndexDef& d : tracking_indexes("records")) v.push_back(std::move(d));
        return v;
    }();
    return all;
}

void require_transaction(sqlite::Connection& conn, const char* what) {
    // Outside a transaction the schema change would be seen by everyone until undone.
    if (!conn.in_transaction()) throw std::logic_error(std::string(what) + " only inside a transaction");
}

}  // namespace

// The parent folder is made with ordinary permissions; only the Talvo folder itself is created
// private. Throws filesystem_error when that fails, so a returned path has its folder.
fs::path default_db_path() {
    const fs::path dir = platform::app_data_dir() / "Talvo";
    std::error_code parents;  // a parent that cannot be made shows in the folder's own error
    fs::create_directories(dir.parent_path(), parents);
    // The office's names and its roster key: no other account on the machine may look in.
    if (const auto ec = platform::create_private_folder(dir)) throw fs::filesystem_error("create_directory", dir, ec);
    return dir / "talvo.db";
}

// Turns an SQLite error into a message for the user: which file, what is wrong and what to do
// about it.
std::string open_error_message(const fs::path& file, const sqlite::Error& e) {
    std::string why;
    // The low byte of an extended code is its primary code: 266 (a failed read) & 0xFF is 10,
    // SQLITE_IOERR. Without the mask the extended codes would all fall through to the default
    // text.
    switch (e.code() & 0xFF) {
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            why = "フォルダーがないか、開く権限がありません。フォルダーがあることと権限を確かめてください。";
            break;
        case SQLITE_NOTADB:
            why =
                "Talvoのデータファイル（SQLite）ではありません。ファイルは変更していません。"
                "データファイルの場所を確かめてください。";
            break;
        case SQLITE_CORRUPT:
            why = "ファイルが壊れています。ファイルは変更していません。以前のコピーがあれば、そちらを使ってください。";
            break;
        case SQLITE_READONLY:
            why = "書き込みできません（読み取り専用です）。ファイルとフォルダーに書き込めるようにしてください。";
            break;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            why = "ほかのプログラムが使用中です。しばらくしてからやり直してください。";
            break;
        case SQLITE_FULL:
            why = "ディスクがいっぱいです。空きを作ってからやり直してください。";
            break;
        case SQLITE_IOERR:
            why = "ディスクの読み書きに失敗しました。ディスクと接続を確かめてからやり直してください。";
            break;
        default:
            // SQLite's own text is English; its number still helps whoever looks into it.
            why = "データファイルとして使えません（SQLiteのエラー " + std::to_string(e.code()) +
                  "）。別の場所のデータファイルを指定してください。";
            break;
    }
    const std::string name = file.empty() ? std::string("既定のデータファイル") : files::utf8_text(file);
    return "データファイルを開けませんでした：" + name + "\n" + why;
}

// ---- Opening -----------------------------------------------------------------

namespace {

// A new database file starts owner-only: SQLite gives its -wal and -shm the file's own mode.
const fs::path& created_private(const fs::path& file) {
    // An in-memory database and a "file:" URI are not plain paths; creating them here would leave
    // a stray file of that name.
    const std::string name = file.string();
    if (name != ":memory:" && !name.starts_with("file:")) platform::create_private_file(file);
    return file;
}

}  // namespace

// The connection is opened on the path member, so path has to be initialised before conn. The file
// is created private first and opened by SQLite afterwards.
DB::DB(std::optional<fs::path> p) : path(p ? *p : default_db_path()), conn(created_private(path)) {
    // SQLite quietly opens a write-protected file read-only; refuse it before the first read
    // makes -wal and -shm files that a read-only connection cannot clean up.
    if (sqlite3_db_readonly(conn.handle(), "main") == 1)
        throw sqlite::Error(SQLITE_READONLY, "attempt to write a readonly database");
    open_sequence();
}

void DB::close() { conn.close(); }

// Brings a new or older file to the current schema; every step can be repeated, since this runs at
// each opening. The steps open transactions of their own inside this one, so sqlite::Transaction
// has to nest.
void DB::open_sequence() {
    // SQLite cannot switch to WAL inside a transaction, so this comes before tx.
    conn.execute_script("PRAGMA journal_mode=WAL");
    // Bulk inserts append to the uid index (their uids come sorted), so a modest cache does;
    // a larger one only fills with a year's pages and holds several times the backup's size.
    // The triggers' statement journals would otherwise spill to temporary files.
    conn.execute_script("PRAGMA cache_size=-16384; PRAGMA temp_store=MEMORY");
    // The whole upgrade is one transaction: a failure leaves the file as it was.
    sqlite::Transaction tx(conn);
    // The tables come first because the steps below alter them. plans.helper_code must exist
    // before fill_plan_helper_codes() fills it and dedupe_codes() rewrites it.
    create_base_tables();
    add_column_if_missing("users", "web_id", "TEXT");
    add_column_if_missing("helpers", "web_id", "TEXT");
    add_column_if_missing("plans", "helper_code", "TEXT");
    add_column_if_missing("records", "note", "TEXT NOT NULL DEFAULT ''");
    fill_plan_helper_codes();
    // The triggers are in place before dedupe_codes(), so records and plans whose codes it changes
    // are marked for the sync.
    setup_change_tracking();
    dedupe_codes();
    tx.commit();
}

// IF NOT EXISTS leaves a table of an existing file as it is, so a column added only to this text
// would not reach older files; it also needs add_column_if_missing(). AUTOINCREMENT keeps the id
// of a deleted row from being given out again; users and helpers go without it.
void DB::create_base_tables() {
    conn.execute_script(R"SQL(
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY, code TEXT NOT NULL, name TEXT NOT NULL,
    kana TEXT NOT NULL DEFAULT '', updated_at TEXT);
CREATE TABLE IF NOT EXISTS helpers (
    id INTEGER PRIMARY KEY, code TEXT NOT NULL, name TEXT NOT NULL,
    kana TEXT NOT NULL DEFAULT '', updated_at TEXT);
CREATE TABLE IF NOT EXISTS service_types (
    id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, category TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS plans (
    id INTEGER PRIMARY KEY AUTOINCREMENT, user_code TEXT NOT NULL, user_name TEXT NOT NULL,
    seq INTEGER, week_no INTEGER NOT NULL, day_name TEXT NOT NULL, service_type TEXT NOT NULL,
    start TEXT NOT NULL, "end" TEXT NOT NULL, helper_name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS records (
    id INTEGER PRIMARY KEY AUTOINCREMENT, "key" TEXT NOT NULL, date TEXT NOT NULL,
    user_code TEXT NOT NULL, type_no TEXT NOT NULL DEFAULT '', start TEXT NOT NULL,
    "end" TEXT NOT NULL, helper_code TEXT NOT NULL, service_type TEXT NOT NULL,
    user_name TEXT NOT NULL, helper_name TEXT NOT NULL);
-- A user's plan rows are looked up on every registration and renumbering.
CREATE INDEX IF NOT EXISTS idx_plans_user_code ON plans(user_code);
CREATE TABLE IF NOT EXISTS holidays (date TEXT PRIMARY KEY, name TEXT NOT NULL);
)SQL");
    conn.execute_script(records_by_date().create);
}

// SQLite has no "ADD COLUMN IF NOT EXISTS", so the column list is read first. A NOT NULL
// declaration must bring a default that is not NULL, or SQLite refuses to add it.
void DB::add_column_if_missing(std::string_view table, std::string_view column, std::string_view decl) {
    const auto cols = conn.table_columns(table);
    if (std::find(cols.begin(), cols.end(), column) != cols.end()) return;
    // Table, column and declaration are this unit's own constants, never input.
    conn.execute_script(sql({"ALTER TABLE ", table, " ADD COLUMN \"", column, "\" ", decl}));
}

// The order matters: the columns first, then a uid for rows without one, then the unique index
// over the uids, and last the triggers that write to these columns.
void DB::setup_change_tracking() {
    for (const char* table : {"records", "plans"}) {
        add_column_if_missing(table, "uid", "TEXT");
        add_column_if_missing(table, "updated_at", "TEXT");
        add_column_if_missing(table, "dirty", "INTEGER NOT NULL DEFAULT 0");
        // randomblob() runs anew for each row, giving 16 bytes as 32 hex digits. Rows from before
        // tracking start out dirty, so the sync treats them as changes still to be passed on; on
        // later starts the WHERE finds no such rows.
        conn.execute(sql({"UPDATE ", table,
                          " SET uid = lower(hex(randomblob(16))), dirty = 1,"
                          " updated_at = datetime('now', 'localtime') WHERE uid IS NULL"}));
        for (const IndexDef& index : tracking_indexes(table)) conn.execute_script(index.create);
    }
    // The key is kind and uid together, so one deleted row leaves one tombstone however often it
    // is deleted again.
    conn.execute_script(
        "CREATE TABLE IF NOT EXISTS sync_tombstones (kind TEXT NOT NULL, uid TEXT NOT NULL,"
        " deleted_at TEXT NOT NULL, PRIMARY KEY (kind, uid))");
    create_tracking_triggers("records", "shift");
    create_tracking_triggers("plans", "plan");
}

// Creates the insert, update and delete triggers of one table; kind is the name its rows go by in
// sync_tombstones. Since IF NOT EXISTS keeps a trigger the file already has, a changed body here
// does not replace it there.
void DB::create_tracking_triggers(const std::string& table, const std::string& kind) {
    // Gives a new row a uid unless it brings one, and marks it dirty. A row that returns under a
    // uid deleted earlier also removes that tombstone, so the same uid is not both present and
    // deleted.
    conn.execute_script("CREATE TRIGGER IF NOT EXISTS trg_" + table + "_sync_ins AFTER INSERT ON " + table + " WHEN " +
                        kTriggerGuard +
                        " BEGIN"
                        // An insert that already carries what the trigger would write needs no second write.
                        "  UPDATE " +
                        table +
                        " SET uid = COALESCE(NEW.uid, lower(hex(randomblob(16)))),"
                        "   updated_at = datetime('now', 'localtime'), dirty = 1 WHERE id = NEW.id"
                        "   AND (NEW.uid IS NULL OR NEW.dirty IS NOT 1"
                        "        OR NEW.updated_at IS NOT datetime('now', 'localtime'));"
                        "  DELETE FROM sync_tombstones WHERE kind = '" +
                        kind +
                        "' AND uid = NEW.uid;"
                        " END");
    // Fires only when the statement left updated_at and dirty as they were. An edit of a note is
    // therefore stamped and marked, while a write that itself takes dirty from 1 to 0 stands;
    // otherwise the flag could not be cleared.
    conn.execute_script("CREATE TRIGGER IF NOT EXISTS trg_" + table + "_sync_upd AFTER UPDATE ON " + table + " WHEN " +
                        kTriggerGuard +
                        "  AND NEW.updated_at IS OLD.updated_at AND NEW.dirty IS OLD.dirty"
                        " BEGIN"
                        "  UPDATE " +
                        table +
                        " SET updated_at = datetime('now', 'localtime'), dirty = 1"
                        "   WHERE id = NEW.id;"
                        " END");
    // A tombstone needs a uid, so a row without one goes without a trace. REPLACE renews the time
    // when the same uid is deleted again.
    conn.execute_script("CREATE TRIGGER IF NOT EXISTS trg_" + table + "_sync_del AFTER DELETE ON " + table + " WHEN " +
                        kTriggerGuard +
                        " AND OLD.uid IS NOT NULL"
                        " BEGIN"
                        "  INSERT OR REPLACE INTO sync_tombstones (kind, uid, deleted_at)"
                        "   VALUES ('" +
                        kind +
                        "', OLD.uid, datetime('now', 'localtime'));"
                        " END");
}

// ---- Settings ------------------------------------------------------------------

std::optional<std::string> DB::get_setting(std::string_view key, std::optional<std::string> def) {
    // def is used only when the key has no row at all, not when the stored value is empty.
    auto row = conn.query_one("SELECT value FROM settings WHERE key = ?", {key});
    if (!row) return def;
    return (*row)["value"].opt_text();
}

void DB::set_setting(std::string_view key, std::string_view value) {
    sqlite::Transaction tx(conn);
    // key is the primary key, so REPLACE overwrites the earlier value instead of adding a second
    // row.
    conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
    tx.commit();
}

// Numbers are stored as text, like every other setting, and the readers parse them again.
void DB::set_setting(std::string_view key, long long value) { set_setting(key, std::to_string(value)); }
void DB::set_setting(std::string_view key, double value) { set_setting(key, text::format_double(value)); }

void DB::delete_setting(std::string_view key) {
    sqlite::Transaction tx(conn);
    conn.execute("DELETE FROM settings WHERE key = ?", {key});
    tx.commit();
}

// An empty value counts as unset, so callers get a usable mode even before seed_defaults() has
// run.
std::string DB::mode() {
    auto v = get_setting("mode");
    return v && !v->empty() ? *v : MODE_KOUREI;
}

void DB::set_mode(std::string_view m) { set_setting("mode", m); }

// 0.0 stands for "no usable height", both when the setting is missing and when it is not a number.
// The seeded "25" gives 25.0.
double DB::daicho_row_height() {
    const auto v = get_setting("daicho_row_height");
    if (!v) return 0.0;
    // A decimal, also with an exponent ("1e2"); "inf" or "0x19" would reach the workbook as a height.
    return text::parse_number(text::strip(*v)).value_or(0.0);
}

// ---- Data helpers --------------------------------------------------------------

std::string DB::now_str() const { return clock::timestamp(clock::now()); }

// LIMIT 1 stops at the first row found, so this stays quick on a full database. Settings and
// holidays do not count as content, but service types do: ask before seed_defaults(), which fills
// them.
bool DB::is_empty() {
    for (const char* table : {"users", "helpers", "plans", "records", "service_types"}) {
        if (conn.query_one(sql({"SELECT 1 FROM ", table, " LIMIT 1"}))) return false;
    }
    return true;
}

// Runs once per database: the "initialized" mark, written in the same transaction as the defaults,
// makes later calls return at once. Default service types that were deleted since do not come
// back.
void DB::seed_defaults() {
    const auto init = get_setting("initialized");
    if (init && !init->empty()) return;
    sqlite::Transaction tx(conn);
    conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('initialized', '1')");
    // Types that are already there are kept and none are added to them.
    if (!conn.query_one("SELECT 1 FROM service_types LIMIT 1")) {
        for (const auto& t : DEFAULT_SERVICE_TYPES)
            conn.execute("INSERT INTO service_types (name, category) VALUES (?, ?)", {t.name, t.category});
    }
    // IGNORE keeps a mode or row height that was set before the seeding.
    conn.execute("INSERT OR IGNORE INTO settings (key, value) VALUES ('mode', ?)", {MODE_KOUREI});
    conn.execute("INSERT OR IGNORE INTO settings (key, value) VALUES ('daicho_row_height', '25')");
    tx.commit();
}

void DB::load_bundled_holidays() { load_holidays_from(platform::shipped_dir() / "talvo" / "holidays.csv"); }

// A missing or unreadable file leaves the holidays as they are, without an error. Dates already in
// the table keep their names, so loading the same file again changes nothing.
void DB::load_holidays_from(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::string line;
    sqlite::Transaction tx(conn);
    auto& insert = conn.prepare("INSERT OR IGNORE INTO holidays (date, name) VALUES (?, ?)");
    while (std::getline(in, line)) {
        // The file is read in binary mode, so a Windows line ending leaves its carriage return at
        // the end of the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines and comments are skipped; a comment has its # in the very first column.
        if (text::strip(line).empty() || line.front() == '#') continue;
        const std::string trimmed = text::strip(line);
        const auto comma = trimmed.find(',');
        if (comma == std::string::npos) continue;  // not a holiday line
        // The statement is prepared once and used for each line; SQLite refuses new bindings until
        // it has been reset.
        insert.reset();
        // Only the first comma divides: "2026-01-01,元日" gives the date and the name, and any later
        // comma stays in the name.
        insert.bind_all({trimmed.substr(0, comma), trimmed.substr(comma + 1)});
        while (insert.step()) {
        }
    }
    tx.commit();
}

std::set<std::string> DB::holiday_dates() {
    std::set<std::string> out;
    for (const Row& r : conn.query("SELECT date FROM holidays")) out.insert(r.text("date"));
    return out;
}

void DB::fill_plan_helper_codes() {
    sqlite::Transaction tx(conn);
    // Every start asks; this index holds only the rows without a code, so the answer does not read every plan.
    conn.execute_script(
        "CREATE INDEX IF NOT EXISTS idx_plans_no_helper_code ON plans(helper_name)"
        " WHERE helper_code IS NULL OR helper_code = ''");
    // Finds the code by the helper's name; of several helpers with that name the one with the
    // lowest id wins. The EXISTS leaves out plans whose name matches nobody: they would be set to
    // NULL and, once the triggers exist, be marked dirty at every start for no change.
    conn.execute(
        "UPDATE plans SET helper_code ="
        " (SELECT h.code FROM helpers h WHERE h.name = plans.helper_name ORDER BY h.id LIMIT 1)"
        " WHERE (helper_code IS NULL OR helper_code = '')"
        " AND EXISTS (SELECT 1 FROM helpers h WHERE h.name = plans.helper_name)");
    tx.commit();
}

// ---- Record keys of a person whose code changed ---------------------------------

void DB::rebuild_keys_for(std::string_view code_column, std::string_view code) {
    // code_column is user_code or helper_code, and code is the new value: the key is computed from
    // the columns as stored, so the records must have been updated before this is called.
    auto rows = conn.query(sql({"SELECT id, date, user_code, type_no, start, \"end\", helper_code FROM records WHERE ",
                                code_column, " = ? ORDER BY id"}),
                           {code});
    auto& update = conn.prepare("UPDATE records SET \"key\" = ? WHERE id = ?");
    for (const Row& r : rows) {
        // One prepared statement serves all the rows and has to be reset before it is bound again.
        update.reset();
        update.bind(1, record_key(r.text("date"), r.text("user_code"), r.text("type_no"),
                                r.text("start"), r.text("end"), r.text("helper_code")));
        update.bind(2, r.integer("id"));
        while (update.step()) {
        }
    }
}

// ---- Service types ----------------------------------------------------------------

std::vector<ServiceType> DB::service_types() {
    std::vector<ServiceType> out;
    for (const Row& r : conn.query("SELECT id, name, category FROM service_types ORDER BY id"))
        out.push_back({r.integer("id"), r.text("name"), r.text("category")});
    return out;
}

std::vector<std::string> DB::type_names_for_mode(std::optional<std::string_view>) {
    const auto types = service_types();
    std::vector<std::string> out;
    // Adds the names of the wanted categories in id order and skips those already listed, so a
    // name used in two categories appears once, at its first place.
    auto collect = [&](auto&& wanted) {
        for (const auto& t : types)
            if (wanted(t.category) && std::find(out.begin(), out.end(), t.name) == out.end()) out.push_back(t.name);
    };
    // Three passes set the order. With the defaults the MODE_KOUREI names come first, from 身0 to
    // 実費, then the MODE_SHOUGAI ones, from 身体 to 移動; the last pass adds names of any other
    // category so that none is lost.
    collect([](const std::string& c) { return c == MODE_KOUREI; });
    collect([](const std::string& c) { return c == MODE_SHOUGAI; });
    collect([](const std::string&) { return true; });
    return out;
}

// Looks the name up among the numbers type_numbers() assigns and returns none for a name that is
// not there.
std::optional<int> DB::type_no(std::string_view name) {
    const auto numbers = type_numbers(*this);
    const auto it = numbers.find(std::string(name));
    if (it == numbers.end()) return std::nullopt;
    return std::stoi(it->second);
}

// ---- Repair of duplicated codes ---------------------------------------------------

std::vector<std::string> DB::dedupe_codes() {
    // Codes, records, plans, indexes and the notice change together or not at all. The lines
    // returned tell what was changed and are empty when no code was shared.
    sqlite::Transaction tx(conn);
    std::vector<std::string> lines;
    for (const PersonKind kind : PERSON_KINDS) {
        const PersonTable* t = &person_table(kind);
        const auto dups =
            conn.query(sql({"SELECT code FROM ", t->table, " GROUP BY code HAVING COUNT(*) > 1 ORDER BY code"}));
        for (const Row& d : dups) {
            const std::string old_code = d.text("code");
            const auto holders =
                conn.query(sql({"SELECT id, name FROM ", t->table, " WHERE code = ? ORDER BY id"}), {old_code});
            // Starts at 1 because the holder with the lowest id keeps the code: if ids 3, 7 and 9
            // share a code, 7 and 9 get new ones.
            for (std::size_t i = 1; i < holders.size(); ++i) {
                const std::string name = holders[i].text("name");
                // Asked for inside the loop, after the previous person's new code has been stored,
                // so that two holders do not end up with the same one.
                const std::string new_code = next_person_code(kind);
                conn.execute(sql({"UPDATE ", t->table, " SET code = ? WHERE id = ?"}),
                             {new_code, holders[i].integer("id")});
                // The old code is shared, so the code alone cannot tell whose rows these are; the
                // name must match as well. Rows under another name stay with the old code.
                for (const std::string_view other : {"records", "plans"}) {
                    conn.execute(sql({"UPDATE ", other, " SET ", t->code_column, " = ? WHERE ", t->code_column,
                                      " = ? AND ", t->name_column, " = ?"}),
                                 {new_code, old_code, name});
                }
                // A record's key contains both codes, so it is rebuilt once the rows carry the new
                // one.
                rebuild_keys_for(t->code_column, new_code);
                lines.push_back(std::string(t->word) + "「" + name + "」のコードを " + old_code + " から " + new_code +
                                " に変えました");
            }
        }
    }
    // A unique index cannot be built over duplicates, so it comes after the repair; from then on
    // the database itself refuses a second holder of a code.
    conn.execute_script(
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_users_code ON users(code);"
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_helpers_code ON helpers(code);");
    // Appended to an earlier notice still stored there, so that one is not lost. Nothing is
    // written when nothing was repaired.
    if (!lines.empty()) {
        const std::string before = get_setting("dedupe_notice").value_or("");
        const std::string joined = text::join(lines, "\n");
        conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('dedupe_notice', ?)",
                     {before.empty() ? joined : before + "\n" + joined});
    }
    tx.commit();
    return lines;
}

std::vector<std::string> DB::trigger_names() {
    std::vector<std::string> out;
    for (const Row& row : conn.query("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"))
        out.push_back(row.text("name"));
    return out;
}

// ---- Bulk writes without per-row tracking ---------------------------------------------

FreshUids::FreshUids(std::size_t count) : values_(count) {
    // With a length of zero sqlite3_randomness() would reset its generator instead of filling
    // anything, so an empty set skips the call.
    if (count > 0) sqlite3_randomness(static_cast<int>(count * sizeof values_[0]), values_.data());
    // Rows inserted in this order go to the end of the uid index one after another instead of all
    // over it.
    std::sort(values_.begin(), values_.end());
}

// Writes the two 64-bit halves as 32 hex digits, highest digit first: d = 0 shifts by 60 bits, d =
// 15 by 0. That makes the text sort like the numbers, which the sorting in the constructor relies
// on.
Uid FreshUids::operator[](std::size_t i) const {
    constexpr std::string_view hex = "0123456789abcdef";
    Uid uid;
    for (std::size_t half = 0; half < 2; ++half)
        for (std::size_t d = 0; d < 16; ++d) uid.digits[half * 16 + d] = hex[(values_[i][half] >> (60 - 4 * d)) & 0xF];
    return uid;
}

// While the triggers are gone nothing fills in uid, updated_at and dirty or leaves tombstones; the
// writer has to supply these itself. SQLite undoes the drop on a rollback, so a failed load gets
// its triggers back.
void DB::suspend_record_tracking() {
    require_transaction(conn, "record tracking is suspended");
    conn.execute_script(
        "DROP TRIGGER IF EXISTS trg_records_sync_ins; DROP TRIGGER IF EXISTS trg_records_sync_upd;"
        " DROP TRIGGER IF EXISTS trg_records_sync_del;");
}

// Must name the same table and kind as setup_change_tracking(), or later deletions would be filed
// under another kind.
void DB::resume_record_tracking() { create_tracking_triggers("records", "shift"); }

// Spares a large load from updating each index row by row. Until resume_record_indexes() runs,
// nothing refuses a duplicate uid and lookups by date read the whole table.
void DB::suspend_record_indexes() {
    require_transaction(conn, "record indexes are dropped");
    for (const IndexDef& index : record_indexes()) conn.execute_script("DROP INDEX IF EXISTS " + index.name);
}

void DB::resume_record_indexes() {
    // Building the uid index checks all rows at once, so a duplicate uid brought in by the load
    // shows up here as an error, while the transaction can still be rolled back.
    for (const IndexDef& index : record_indexes()) conn.execute_script(index.create);
}

}  // namespace talvo
