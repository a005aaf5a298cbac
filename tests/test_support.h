#pragma once
// Shared test fixtures: a temporary folder and a fresh database in it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "talvo/rules/month.h"
#include "talvo/store/connection.h"
#include "talvo/store/db.h"
#include "talvo/store/record_key.h"
#include "talvo/support/files.h"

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
    // The name is UTF-8 on every system (Windows reads a plain string in its ANSI code page).
    std::filesystem::path operator/(const std::string& name) const { return path_ / files::utf8_path(name); }

private:
    std::filesystem::path path_;
};

// The name of the person with that code ("users" or "helpers"); empty when there is none.
inline std::string name_of(DB& db, const std::string& table, const std::string& code) {
    return conn_of(db).scalar("SELECT name FROM " + table + " WHERE code = ?", {code}).text();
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
    return conn_of(db).last_insert_rowid();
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

// Runs `long_write` on `db` while a second connection to the same file (as the sync
// worker has) runs `other_write` on a thread of its own. The other side starts once the
// long write has changed its first row, so it meets the write lock; it must wait for the
// commit and then succeed. Reports when the other side failed or did not wait.
inline void write_alongside(DB& db, const std::function<void()>& long_write,
                            const std::function<void(DB&)>& other_write) {
    using Clock = std::chrono::steady_clock;
    struct Shared {
        DB* other;
        std::function<void(DB&)> write;
        std::thread thread;
        std::exception_ptr error;
        Clock::time_point committed{}, other_done{};
    };
    auto other = std::make_unique<DB>(db.path);
    Shared shared{other.get(), other_write, {}, {}, {}, {}};
    const auto on_change = [](void* p, int, const char*, const char*, sqlite3_int64) {
        auto& sh = *static_cast<Shared*>(p);
        if (sh.thread.joinable()) return;
        sh.thread = std::thread([&sh] {
            try {
                sh.write(*sh.other);
            } catch (...) {
                sh.error = std::current_exception();
            }
            sh.other_done = Clock::now();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the other side is waiting by now
    };
    const auto on_commit = [](void* p) {
        static_cast<Shared*>(p)->committed = Clock::now();
        return 0;
    };
    sqlite3_update_hook(conn_of(db).handle(), on_change, &shared);
    sqlite3_commit_hook(conn_of(db).handle(), on_commit, &shared);
    try {
        long_write();
    } catch (...) {
        ADD_FAILURE() << "the long write failed";
    }
    sqlite3_update_hook(conn_of(db).handle(), nullptr, nullptr);
    sqlite3_commit_hook(conn_of(db).handle(), nullptr, nullptr);
    if (!shared.thread.joinable()) {
        ADD_FAILURE() << "the long write changed no row";
        return;
    }
    shared.thread.join();
    if (shared.error) {
        try {
            std::rethrow_exception(shared.error);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the other connection failed: " << e.what();
        }
    }
    EXPECT_GE(shared.other_done, shared.committed) << "the other connection did not wait for the commit";
}

}  // namespace talvo::testing
