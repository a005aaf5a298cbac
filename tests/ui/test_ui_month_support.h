#pragma once
// The month windows' tests: a database with a few people, records written directly,
// a recording stand-in for the browser and the default application, and the
// plugins' month warnings on demand.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "talvo/platform/platform.h"
#include "talvo/rules/month_checks.h"
#include "talvo/store/connection.h"
#include "test_ui_support.h"

namespace talvo::testing {

// Month warnings that the test sets.
class FakeMonthWarnings final : public ui::PluginHost {
public:
    std::vector<std::string> lines;
    std::vector<std::pair<int, int>> asked;
    std::vector<std::string> month_warnings(int year, int month) override {
        asked.emplace_back(year, month);
        return lines;
    }
};

class MonthUiTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        d().save_person(PersonKind::User, 1, "0001", "田中　健一", "たなか");
        d().save_person(PersonKind::User, 2, "0002", "佐藤　花子", "さとう");
        d().save_person(PersonKind::Helper, 1, "0001", "山田　太郎", "やまだ");
        d().save_person(PersonKind::Helper, 2, "0002", "高橋　次郎", "たかはし");
        // Printable pages go to a print folder under this test's own temporary folder.
        if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
        ::setenv("TMPDIR", dir.path().string().c_str(), 1);
        platform::set_opener_for_tests([this](const std::filesystem::path& p) {
            opened.push_back(p);
            return true;
        });
    }
    void TearDown() override {
        UiTest::TearDown();
        platform::set_opener_for_tests({});
        if (saved_tmpdir_)
            ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    ui::MainMenu& month_menu(bool modal = true) { return make_menu(modal); }

    // One record written directly; returns its id.
    std::int64_t record(const std::string& date, const std::string& start, const std::string& end,
                        const std::string& user_code = "0001", const std::string& helper_code = "0001",
                        const std::string& note = "", const std::string& type = "身1") {
        return testing::add_record_row(d(), date, start, end, user_code, helper_code, note, type,
                                       std::to_string(d().type_no(type).value_or(0)));
    }

    std::string name_of(const std::string& table, const std::string& code) {
        return testing::name_of(d(), table, code);
    }
    std::int64_t count(const std::string& sql, const sqlite::Params& params = {}) {
        return conn_of(d()).scalar(sql, params).integer();
    }
    std::int64_t record_count() { return count("SELECT COUNT(*) FROM records"); }

    std::vector<std::filesystem::path> opened;

private:
    std::optional<std::string> saved_tmpdir_;
};

}  // namespace talvo::testing
