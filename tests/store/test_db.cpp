/*
 * Checks how a database file is created, upgraded or refused on opening, and how settings,
 * holidays and default rows behave afterwards. The DbOpen tests each prepare their own file in a
 * temporary folder, since the state before opening is what they vary; write_old_file gives them
 * one in the old shape. They open it through the DB constructor and then look behind it with SQL
 * on conn_of. The DbSettings tests begin with a database that is already seeded. The path and
 * clock tests change state outside the database and must put it back before they end.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "talvo/store/connection.h"
#include "talvo/store/db.h"
#include "talvo/support/clock.h"
#include "test_support.h"

namespace talvo {
namespace {

using testing::DbTest;
using testing::TempDir;

// Binary mode keeps line ends as they are on disk, which a byte-for-byte comparison needs. A file
// that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> columns(DB& db, const char* table) { return conn_of(db).table_columns(table); }

// A file as an older version wrote it: base tables only, a shared code, plans without helper codes.
void write_old_file(const std::filesystem::path& file) {
    // A bare connection, so none of the upgrade in DB runs while the old shape is being written.
    // It closes on return, before the caller opens the file again.
    sqlite::Connection c(file);
    // The rows are chosen to force decisions. Two users share 0001 while 0002 is taken, so the
    // second must become 0003. Two helpers are called 高橋, and the name 不明 in the second plan
    // matches no helper. None of this could be stored if the code columns were already unique.
    c.execute_script(R"SQL(
CREATE TABLE users (id INTEGER PRIMARY KEY, code TEXT NOT NULL, name TEXT NOT NULL, kana TEXT NOT NULL DEFAULT '', updated_at TEXT);
CREATE TABLE helpers (id INTEGER PRIMARY KEY, code TEXT NOT NULL, name TEXT NOT NULL, kana TEXT NOT NULL DEFAULT '', updated_at TEXT);
CREATE TABLE service_types (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, category TEXT NOT NULL);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE plans (id INTEGER PRIMARY KEY AUTOINCREMENT, user_code TEXT NOT NULL, user_name TEXT NOT NULL, seq INTEGER,
  week_no INTEGER NOT NULL, day_name TEXT NOT NULL, service_type TEXT NOT NULL, start TEXT NOT NULL, "end" TEXT NOT NULL,
  helper_name TEXT NOT NULL);
CREATE TABLE records (id INTEGER PRIMARY KEY AUTOINCREMENT, "key" TEXT NOT NULL, date TEXT NOT NULL, user_code TEXT NOT NULL,
  type_no TEXT NOT NULL DEFAULT '', start TEXT NOT NULL, "end" TEXT NOT NULL, helper_code TEXT NOT NULL,
  service_type TEXT NOT NULL, user_name TEXT NOT NULL, helper_name TEXT NOT NULL);
CREATE INDEX idx_records_date ON records(date);
CREATE TABLE holidays (date TEXT PRIMARY KEY, name TEXT NOT NULL);
INSERT INTO users VALUES (1, '0001', '山田　花子', 'やまだ', NULL), (2, '0001', '鈴木　一郎', 'すずき', NULL),
  (3, '0002', '佐藤', '', NULL);
INSERT INTO helpers VALUES (1, '0001', '田中', '', NULL), (2, '0005', '高橋', '', NULL), (3, '0006', '高橋', '', NULL);
INSERT INTO plans (user_code, user_name, seq, week_no, day_name, service_type, start, "end", helper_name)
  VALUES ('0001', '山田　花子', 1, 1, '月', '身1', '09:30', '10:30', '高橋'),
         ('0001', '鈴木　一郎', 1, 1, '火', '身1', '09:30', '10:30', '不明');
INSERT INTO records ("key", date, user_code, type_no, start, "end", helper_code, service_type, user_name, helper_name)
  VALUES ('2026120700011009:3010:300001', '2026-12-07', '0001', '10', '09:30', '10:30', '0001', '身1', '山田　花子', '田中'),
         ('2026120800011009:3010:300001', '2026-12-08', '0001', '10', '09:30', '10:30', '0001', '身1', '鈴木　一郎', '田中');
)SQL");
}

// The column lists are compared as vectors, so the order counts as well as the names: a new column
// has to be added here at its exact place.
TEST(DbOpen, NewFileHasEveryTableInItsShape) {
    TempDir dir;
    DB db(dir / "new.db");
    EXPECT_EQ(columns(db, "users"), (std::vector<std::string>{"id", "code", "name", "kana", "updated_at", "web_id"}));
    EXPECT_EQ(columns(db, "plans"),
              (std::vector<std::string>{"id", "user_code", "user_name", "seq", "week_no", "day_name", "service_type",
                                        "start", "end", "helper_name", "helper_code", "uid", "updated_at", "dirty"}));
    EXPECT_EQ(columns(db, "records"), (std::vector<std::string>{"id", "key", "date", "user_code", "type_no", "start",
                                                                "end", "helper_code", "service_type", "user_name",
                                                                "helper_name", "note", "uid", "updated_at", "dirty"}));
    EXPECT_EQ(columns(db, "sync_tombstones"), (std::vector<std::string>{"kind", "uid", "deleted_at"}));
    EXPECT_EQ(conn_of(db).scalar("PRAGMA journal_mode").text(), "wal");
    const auto triggers = conn_of(db).query("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
    EXPECT_EQ(triggers.size(), 6u);
    EXPECT_FALSE(conn_of(db).in_transaction());
    // Opening creates tables but no default service types. Those would make is_empty false, as
    // IsEmptyLooksAtEveryDataTable shows.
    EXPECT_TRUE(db.is_empty());
}

TEST(DbOpen, UpgradesAnOlderFileKeepingEveryRow) {
    TempDir dir;
    write_old_file(dir / "old.db");
    DB db(dir / "old.db");

    EXPECT_EQ(columns(db, "helpers").back(), "web_id");
    EXPECT_EQ(conn_of(db).scalar("SELECT COUNT(*) FROM records").integer(), 2);
    const std::regex uid("[0-9a-f]{32}");
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    for (const char* table : {"records", "plans"}) {
        for (const auto& r : conn_of(db).query(std::string("SELECT uid, dirty, updated_at FROM ") + table)) {
            EXPECT_TRUE(std::regex_match(r.text("uid"), uid)) << table;
            // Rows from before the upgrade begin as dirty, so the sync treats them as still to be
            // sent.
            EXPECT_EQ(r.integer("dirty"), 1) << table;
            EXPECT_TRUE(std::regex_match(r.text("updated_at"), stamp)) << table;
        }
    }
    // The helper code comes from the first helper of that name; an unknown name stays empty.
    const auto plans = conn_of(db).query("SELECT helper_code FROM plans ORDER BY id");
    EXPECT_EQ(plans[0].text("helper_code"), "0005");
    // Empty means NULL here, not an empty text.
    EXPECT_TRUE(plans[1]["helper_code"].is_null());
    EXPECT_EQ(conn_of(db).scalar("SELECT note FROM records WHERE id = 1").text(), "");

    // The second holder of 0001 gets the next free code; its rows follow it by name.
    EXPECT_EQ(db.get_setting("dedupe_notice"), "利用者「鈴木　一郎」のコードを 0001 から 0003 に変えました");
    EXPECT_EQ(db.find_user("0003")->name, "鈴木　一郎");
    EXPECT_EQ(conn_of(db).scalar("SELECT user_code FROM plans WHERE id = 2").text(), "0003");
    auto moved = conn_of(db).query_one("SELECT user_code, \"key\" FROM records WHERE id = 2");
    EXPECT_EQ(moved->text("user_code"), "0003");
    // The key is the date without dashes, user code, type number, start, end and helper code run
    // together: 20261208 + 0003 + 10 + 09:30 + 10:30 + 0001. A changed user code therefore means a
    // new key, while record 1 below keeps its code and its key.
    EXPECT_EQ(moved->text("key"), "2026120800031009:3010:300001");
    EXPECT_EQ(conn_of(db).scalar("SELECT \"key\" FROM records WHERE id = 1").text(), "2026120700011009:3010:300001");
    // Code 0002 already belongs to 佐藤. The refusal comes from a unique index, which can exist only
    // once the shared codes have been separated.
    EXPECT_THROW(conn_of(db).execute("INSERT INTO users (id, code, name) VALUES (9, '0002', 'x')"), sqlite::Error);
}

TEST(DbOpen, SecondOpeningChangesNothing) {
    TempDir dir;
    write_old_file(dir / "old.db");
    // Dumps whole rows, uid and updated_at included, so a second opening that filled these in
    // again would show up even if the row counts stayed the same. Sorting by the first column
    // keeps the two dumps comparable.
    auto dump = [&](DB& db) {
        std::string out;
        for (const char* t : {"users", "helpers", "plans", "records", "settings", "sync_tombstones"})
            for (const auto& r : conn_of(db).query(std::string("SELECT * FROM ") + t + " ORDER BY 1"))
                for (const auto& v : r.values()) out += v.text() + "|";
        return out;
    };
    std::string first;
    {
        // The inner block closes this database before the second opening, so the two never hold
        // the file at the same time.
        DB db(dir / "old.db");
        first = dump(db);
    }
    DB again(dir / "old.db");
    EXPECT_EQ(dump(again), first);
}

TEST(DbOpen, RefusedFilesStayByteForByte) {
    TempDir dir;
    const auto text_file = dir / "notes.txt";
    // The unnamed stream closes at the end of this statement, so the text is on disk before it is
    // read back.
    std::ofstream(text_file) << "これはデータベースではありません\n";
    const std::string before = read_file(text_file);
    try {
        DB db(text_file);
        // FAIL returns from the test, so the checks below run only after a refusal.
        FAIL() << "a text file was opened";
    } catch (const sqlite::Error& e) {
        EXPECT_NE(open_error_message(text_file, e).find("データファイル（SQLite）ではありません"), std::string::npos);
    }
    EXPECT_EQ(read_file(text_file), before);
    // A leftover -wal file would mean that the journal mode was switched before the file was
    // recognised as no database.
    EXPECT_FALSE(std::filesystem::exists(dir / "notes.txt-wal"));

    EXPECT_THROW(DB(dir / "missing" / "x.db"), sqlite::Error);
    // Opening must not create the parent folder of a mistyped path.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(DbOpen, LockedFileFailsWithoutPartialUpgrade) {
    TempDir dir;
    write_old_file(dir / "old.db");
    sqlite::Connection other(dir / "old.db");
    {
        // SQLite allows one writer at a time, so the upgrade cannot write while this transaction
        // lives. The inner block ends it before the file is checked.
        sqlite::Transaction holding(other);  // holds the write lock
        other.execute("INSERT INTO settings (key, value) VALUES ('x', '1')");
        try {
            DB db(dir / "old.db");
            FAIL() << "opened a locked file";
        } catch (const sqlite::Error& e) {
            // The error has to be recognisable as busy, which tells a locked file from a damaged
            // or foreign one.
            EXPECT_TRUE(e.busy());
        }
    }
    sqlite::Connection check(dir / "old.db");
    // The old records table has 11 columns and the current one 15 (note, uid, updated_at and dirty
    // are added), so any number between would betray a half-done upgrade.
    EXPECT_EQ(check.table_columns("records").size(), 11u);  // no column was added
}

TEST(DbPath, AppDataThenHomeFolder) {
    // The home folder is USERPROFILE on Windows.
#ifdef _WIN32
    const char* home_var = "USERPROFILE";
#else
    const char* home_var = "HOME";
#endif
    TempDir dir;
    // Copied into strings at once, because the pointer from getenv may become invalid when setenv
    // changes the variable.
    const std::string old_appdata = getenv("APPDATA") ? getenv("APPDATA") : "";
    const std::string old_home = getenv(home_var) ? getenv(home_var) : "";
    setenv("APPDATA", (dir / "appdata").string().c_str(), 1);
    EXPECT_EQ(default_db_path(), dir / "appdata" / "Talvo" / "talvo.db");
    // Asking for the path also creates the folder.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "appdata" / "Talvo"));
    // An empty APPDATA counts as not set, so the home folder is used.
    setenv("APPDATA", "", 1);
    setenv(home_var, (dir / "home").string().c_str(), 1);
    EXPECT_EQ(default_db_path(), dir / "home" / "Talvo" / "talvo.db");
    // A variable that was not set before is removed again instead of being left behind as an empty
    // one.
    old_appdata.empty() ? unsetenv("APPDATA") : setenv("APPDATA", old_appdata.c_str(), 1);
    setenv(home_var, old_home.c_str(), 1);
}

class DbSettings : public DbTest {};

TEST_F(DbSettings, GetSetAndNumbers) {
    EXPECT_EQ(d().get_setting("nothing", "dflt"), "dflt");
    EXPECT_EQ(d().get_setting("nothing"), std::nullopt);
    d().set_setting("web_url", "https://a");
    d().set_setting("web_url", "https://b");
    EXPECT_EQ(d().get_setting("web_url"), "https://b");
    // set_setting commits by itself, so the caller has no transaction to finish.
    EXPECT_FALSE(conn_of(d()).in_transaction());
    d().set_setting("sync_rev", 42);
    EXPECT_EQ(d().get_setting("sync_rev"), "42");
    d().set_setting("daicho_row_height", 12.5);
    EXPECT_DOUBLE_EQ(d().daicho_row_height(), 12.5);
    // What the writer stores, the reader reads back: no exponent on the way.
    for (const auto& [value, stored] : {std::pair{100000.0, "100000.0"}, {0.0001, "0.0001"}, {25.0, "25.0"}}) {
        d().set_setting("daicho_row_height", value);
        EXPECT_EQ(d().get_setting("daicho_row_height"), stored);
        EXPECT_EQ(d().daicho_row_height(), value);
    }
    // The reader accepts an exponent although the writer never produces one in the cases above.
    d().set_setting("daicho_row_height", "1e2");
    EXPECT_DOUBLE_EQ(d().daicho_row_height(), 100.0);
    // Text that is no number reads as 0.0, the same as a missing setting, so callers cannot tell
    // the two apart.
    d().set_setting("daicho_row_height", "abc");
    EXPECT_DOUBLE_EQ(d().daicho_row_height(), 0.0);
    d().delete_setting("daicho_row_height");
    EXPECT_DOUBLE_EQ(d().daicho_row_height(), 0.0);
    // An empty stored mode falls back to MODE_KOUREI.
    d().set_setting("mode", "");
    EXPECT_EQ(d().mode(), MODE_KOUREI);
    d().set_mode(MODE_SHOUGAI);
    EXPECT_EQ(d().mode(), MODE_SHOUGAI);
}

TEST_F(DbSettings, SeedsOnceEvenAfterTheOfficeDeletesEverything) {
    EXPECT_EQ(d().service_types().size(), 17u);
    EXPECT_EQ(d().service_types().front().name, "身体");
    EXPECT_EQ(d().get_setting("daicho_row_height"), "25");
    EXPECT_EQ(d().get_setting("mode"), MODE_KOUREI);
    conn_of(d()).execute("DELETE FROM service_types");
    conn_of(d()).execute("DELETE FROM settings WHERE key IN ('mode', 'daicho_row_height')");
    d().commit();
    // Seeding again must not take an empty table as a sign of a new file, or whatever the office
    // removed would come back.
    d().seed_defaults();
    EXPECT_TRUE(d().service_types().empty());
    EXPECT_EQ(d().get_setting("mode"), std::nullopt);
}

TEST_F(DbSettings, NowStrUsesTheClock) {
    using namespace std::chrono;
    const auto t = sys_days{2026y / 12 / 7} + hours(12);
    clock::set_now_for_tests(t);
    const std::string s = d().now_str();
    // Cleared before the checks so that later tests get the real time; timestamp(t) is handed its
    // time and does not need the override.
    clock::set_now_for_tests(std::nullopt);
    EXPECT_EQ(s, clock::timestamp(t));
    EXPECT_TRUE(std::regex_match(s, std::regex(R"(2026-12-0[67] \d{2}:00:00)")));
}

TEST_F(DbSettings, HolidayFileLines) {
    const auto file = dir / "holidays.csv";
    // Eight lines, three rows. The comment, the blank line, the line of spaces and the date
    // without a comma are skipped. Only the first comma separates, so the name こども,の日 keeps its
    // own, and the carriage return is cut off. The last line repeats a date and changes nothing.
    std::ofstream(file) << "# comment\n"
                           "2026-01-01,元日\n"
                           "\n"
                           "   \n"
                           " #2026-02-11,建国記念の日\n"
                           "2026-12-31\n"
                           "2026-05-05,こども,の日\r\n"
                           "2026-01-01,別名\n";
    d().load_holidays_from(file);
    // '#' sorts before the digits, which puts the odd date first.
    const auto rows = conn_of(d()).query("SELECT date, name FROM holidays ORDER BY date");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].text("date"), "#2026-02-11");  // only a line that begins with # is a comment
    EXPECT_EQ(rows[1].text("name"), "元日");         // an existing date keeps its name
    EXPECT_EQ(rows[2].text("date"), "2026-05-05");
    EXPECT_EQ(rows[2].text("name"), "こども,の日");
    d().load_holidays_from(dir / "absent.csv");  // no error
}

TEST_F(DbSettings, ShippedHolidaysCoverTheYears) {
    d().load_bundled_holidays();
    const auto dates = d().holiday_dates();
    EXPECT_GT(dates.size(), 50u);
    // Mostly days that a fixed month-and-day rule would miss: 2026-05-06 stands in for a holiday
    // that falls on a Sunday, and 2026-09-22 is a holiday only because it lies between two others.
    for (const char* day : {"2020-07-24", "2021-08-09", "2026-05-06", "2026-09-22", "2026-09-23", "2040-11-23"})
        EXPECT_TRUE(dates.count(day)) << day;
    EXPECT_FALSE(dates.count("2021-10-11"));  // the moved sports day of 2021
}

TEST_F(DbSettings, IsEmptyLooksAtEveryDataTable) {
    EXPECT_FALSE(d().is_empty());  // seeded service types
    // The seeded settings are still there when is_empty turns true, so settings do not count as
    // data.
    conn_of(d()).execute("DELETE FROM service_types");
    EXPECT_TRUE(d().is_empty());
    conn_of(d()).execute("INSERT INTO helpers (id, code, name) VALUES (1, '0001', 'x')");
    EXPECT_FALSE(d().is_empty());
}

}  // namespace
}  // namespace talvo
