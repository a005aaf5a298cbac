#pragma once
// The office's data store: one SQLite file, its schema, settings, people,
// service types and the change tracking that feeds the web sync.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "talvo/store/people.h"
#include "talvo/support/sqlite.h"

namespace talvo {

inline constexpr const char* MODE_KOUREI = "高齢者福祉";
inline constexpr const char* MODE_SHOUGAI = "障がい者福祉";

struct ServiceType {
    std::int64_t id = 0;
    std::string name;
    std::string category;
};

// The default database file; creates its folder.
std::filesystem::path default_db_path();

// A Japanese message for a database file that could not be opened or brought up to date.
std::string open_error_message(const std::filesystem::path& file, const sqlite::Error& e);

// A sync uid: 32 lowercase hex digits, the form lower(hex(randomblob(16))) gives.
struct Uid {
    std::array<char, 32> digits;
    std::string_view view() const { return {digits.data(), digits.size()}; }
};

// Fresh uids from SQLite's random source, in ascending order: rows inserted with them append
// to the uid index instead of landing at random pages of it. Kept as numbers, 16 bytes each.
class FreshUids {
public:
    explicit FreshUids(std::size_t count);
    std::size_t size() const { return values_.size(); }
    Uid operator[](std::size_t i) const;

private:
    // Two 64-bit halves compare as numbers in the order of their hex digits.
    std::vector<std::array<std::uint64_t, 2>> values_;
};

class DB {
public:
    // Opens (creating when missing) and brings the file up to date.
    explicit DB(std::optional<std::filesystem::path> path = std::nullopt);
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;

    std::filesystem::path path;

private:
    // The layers above reach the tables through the store's functions; the store's own units and
    // the tests reach the connection through store/connection.h.
    friend struct DBAccess;
    sqlite::Connection conn;

public:
    void close();
    // Every operation below commits its own writes (or, inside a caller's open transaction,
    // leaves them to it); this ends whatever transaction is open, keeping its work.
    void commit() { conn.commit(); }
    // Whether a transaction is open, and its end undoing its work (none open: no effect), for
    // callers that must not leave one behind code they do not control: a plugin's callback, a
    // failed sync turn.
    bool in_transaction() const { return conn.in_transaction(); }
    void rollback() { conn.rollback(); }
    // Units of work on this connection for the layers above the store, which reach the tables
    // only through the store's functions.
    [[nodiscard]] sqlite::Transaction transaction(sqlite::Behavior behavior = sqlite::Behavior::Immediate) {
        return sqlite::Transaction(conn, behavior);
    }
    [[nodiscard]] sqlite::ReadSnapshot snapshot() { return sqlite::ReadSnapshot(conn); }

    // Settings.
    std::optional<std::string> get_setting(std::string_view key, std::optional<std::string> def = std::nullopt);
    void set_setting(std::string_view key, std::string_view value);
    void set_setting(std::string_view key, const char* value) { set_setting(key, std::string_view(value)); }
    void set_setting(std::string_view key, long long value);
    void set_setting(std::string_view key, int value) { set_setting(key, static_cast<long long>(value)); }
    void set_setting(std::string_view key, double value);
    void delete_setting(std::string_view key);
    std::string mode();
    void set_mode(std::string_view mode);
    double daicho_row_height();

    // Data helpers.
    std::string now_str() const;
    bool is_empty();
    void seed_defaults();
    void load_bundled_holidays();
    // Reads one holiday file; a missing file is no error.
    void load_holidays_from(const std::filesystem::path& file);
    std::set<std::string> holiday_dates();
    // Fills missing plan helper codes from the helpers' names; part of the caller's
    // transaction when one is open.
    void fill_plan_helper_codes();

    // People (defined in people.cpp).
    std::vector<Person> people(PersonKind kind);
    std::vector<Person> people_sorted(PersonKind kind);
    std::int64_t next_person_id(PersonKind kind);
    std::string next_person_code(PersonKind kind);
    std::optional<std::int64_t> code_owner(PersonKind kind, std::string_view code);
    std::string save_person(PersonKind kind, std::int64_t id, std::string_view code, std::string_view name,
                            std::string_view kana);
    // The one way a person's plan rows and records follow a change of the person's code or name.
    void carry_person(PersonKind kind, std::string_view old_code, std::string_view new_code, std::string_view new_name);
    std::int64_t plan_count_for(PersonKind kind, std::string_view code);
    void delete_person(PersonKind kind, std::int64_t id);
    std::optional<Person> find_helper(std::string_view code);
    std::optional<Person> find_user(std::string_view code);
    std::optional<Person> find_helper_by_name(std::string_view name);
    std::optional<Person> find_user_by_name(std::string_view name);

    // Service types.
    std::vector<ServiceType> service_types();
    std::vector<std::string> type_names_for_mode(std::optional<std::string_view> mode = std::nullopt);
    std::optional<int> type_no(std::string_view name);

    std::vector<std::string> dedupe_codes();
    // The names of the triggers the schema holds, in name order.
    std::vector<std::string> trigger_names();

    // A bulk write of records (a restored year) does the sync bookkeeping set-wise between
    // these two, inside one open transaction (suspending refuses outside one): a trigger run per row costs more than
    // the row. Schema changes are transactional, so another connection never sees the triggers gone, and a rollback
    // brings them back.
    void suspend_record_tracking();
    void resume_record_tracking();
    // The same for the secondary indexes of records: a year of rows inserted into the uid index one
    // at a time costs more than building it once from the finished table.
    void suspend_record_indexes();
    void resume_record_indexes();

private:
    void open_sequence();
    void create_base_tables();
    void add_column_if_missing(std::string_view table, std::string_view column, std::string_view decl);
    void setup_change_tracking();
    void create_tracking_triggers(const std::string& table, const std::string& kind);
    void rebuild_keys_for(std::string_view code_column, std::string_view code);
    std::optional<Person> find_person(PersonKind kind, std::string_view column, std::string_view value);
};

// The 17 service types a new database starts with, in list order.
struct DefaultServiceType {
    const char* name;
    const char* category;
};
extern const DefaultServiceType DEFAULT_SERVICE_TYPES[17];

}  // namespace talvo
