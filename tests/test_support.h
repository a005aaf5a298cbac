#pragma once
// Shared test fixtures: a temporary folder and a fresh database in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "talvo/rules/logic.h"
#include "talvo/store/db.h"

namespace talvo::testing {

// A folder of its own under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("talvo-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The name of the person with that code ("users" or "helpers"); empty when there is none.
inline std::string name_of(DB& db, const std::string& table, const std::string& code) {
    return db.conn.scalar("SELECT name FROM " + table + " WHERE code = ?", {code}).text();
}

// One record written directly, with the masters' current names and its key; returns its id.
inline std::int64_t add_record_row(DB& db, const std::string& date, const std::string& start, const std::string& end,
                                   const std::string& user_code, const std::string& helper_code,
                                   const std::string& note, const std::string& type, const std::string& type_no) {
    RecordRow r;
    r.date = date;
    r.start = start;
    r.end = end;
    r.user_code = user_code;
    r.helper_code = helper_code;
    r.service_type = type;
    r.type_no = type_no;
    r.user_name = name_of(db, "users", user_code);
    r.helper_name = name_of(db, "helpers", helper_code);
    r.key = make_key(date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2), user_code, type_no, start, end,
                     helper_code);
    r.note = note;
    insert_records(db, {r});
    return db.conn.last_insert_rowid();
}

// A fixture with a new, seeded database.
class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = std::make_unique<DB>(dir / "talvo.db");
        db->seed_defaults();
    }
    DB& d() { return *db; }

    TempDir dir;
    std::unique_ptr<DB> db;
};

}  // namespace talvo::testing
