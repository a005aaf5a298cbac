#pragma once
// A seeded database with a few people, and direct writes of plan rows and records
// (as the sync or an import would leave them) for the scheduling-rule tests.
#include <memory>
#include <string>

#include "talvo/store/connection.h"
#include "talvo/store/db.h"
#include "test_support.h"

namespace talvo::testing {

class LogicTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        d().save_person(PersonKind::User, 1, "0001", "田中　健一", "たなか");
        d().save_person(PersonKind::User, 2, "0002", "佐藤　花子", "さとう");
        d().save_person(PersonKind::User, 3, "0003", "鈴木　一郎", "すずき");
        d().save_person(PersonKind::Helper, 1, "0001", "山田　太郎", "やまだ");
        d().save_person(PersonKind::Helper, 2, "0002", "高橋　次郎", "たかはし");
    }

    // One plan row written directly; returns its id.
    std::int64_t plan_row(const std::string& user_code, int week, const std::string& day, const std::string& start,
                          const std::string& end, const std::string& helper_code, const std::string& type = "身1",
                          const std::string& helper_name = "", const std::string& user_name = "") {
        conn_of(d()).execute(
            "INSERT INTO plans (user_code, user_name, seq, week_no, day_name, service_type, start, \"end\","
            " helper_name, helper_code) VALUES (?, ?, 0, ?, ?, ?, ?, ?, ?, ?)",
            {user_code, user_name.empty() ? name_of("users", user_code) : user_name, week, day, type, start, end,
             helper_name.empty() ? name_of("helpers", helper_code) : helper_name,
             helper_code.empty() ? sqlite::Value() : sqlite::Value(helper_code)});
        d().commit();
        return conn_of(d()).last_insert_rowid();
    }

    // One record written directly; returns its id.
    std::int64_t record(const std::string& date, const std::string& start, const std::string& end,
                        const std::string& user_code = "0001", const std::string& helper_code = "0001",
                        const std::string& note = "", const std::string& type = "身1") {
        return testing::add_record_row(d(), date, start, end, user_code, helper_code, note, type, "10");
    }

    std::string name_of(const std::string& table, const std::string& code) {
        return testing::name_of(d(), table, code);
    }

    std::int64_t count(const std::string& sql, const sqlite::Params& params = {}) {
        return conn_of(d()).scalar(sql, params).integer();
    }

    // A second connection to the same file, as the sync worker has.
    std::unique_ptr<DB> other() { return std::make_unique<DB>(dir / "talvo.db"); }
};

}  // namespace talvo::testing
