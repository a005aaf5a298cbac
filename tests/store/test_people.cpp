/*
 * Checks the rules for people's codes and how a change to a person reaches the plans and records
 * that name them. Those rows hold copies of the code and name, so save_person and dedupe_codes
 * have to rewrite them, and also the record key, which contains the codes. The tests add people
 * through save_person, with its conflict check, but insert plans and records by SQL and read them
 * back the same way. Display order and the numbering of service types are covered too.
 */
#include <gtest/gtest.h>

#include "talvo/rules/records.h"
#include "talvo/store/connection.h"
#include "talvo/store/db.h"
#include "talvo/support/errors.h"
#include "test_support.h"

namespace talvo {
namespace {

class People : public testing::DbTest {
protected:
    void add(const char* table, std::int64_t id, const char* code, const char* name, const char* kana = "") {
        d().save_person(person_kind(table), id, code, name, kana);
    }
    // The values are bound in column order, helper name before helper code, which is the reverse
    // of the parameters.
    void add_plan(const char* user_code, const char* user_name, const char* helper_code, const char* helper_name) {
        conn_of(d()).execute(
            "INSERT INTO plans (user_code, user_name, seq, week_no, day_name, service_type, start, \"end\","
            " helper_name, helper_code) VALUES (?, ?, 1, 1, '月', '身1', '09:30', '10:30', ?, ?)",
            {user_code, user_name, helper_name, helper_code});
    }
    // The key 'k' is nothing a rebuild would give, so a test can tell from it whether a record's
    // key was rewritten or left alone.
    void add_record(const char* date, const char* user_code, const char* user_name, const char* helper_code,
                    const char* helper_name) {
        conn_of(d()).execute(
            "INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
            " user_name, helper_name) VALUES ('k', ?, ?, '10', '09:30', '10:30', ?, '身1', ?, ?)",
            {date, user_code, helper_code, user_name, helper_name});
    }
    std::vector<std::string> codes(const char* table) {
        std::vector<std::string> out;
        for (const auto& p : d().people_sorted(person_kind(table))) out.push_back(p.code);
        return out;
    }
};

// The next code is the highest numeric value plus one, padded to the width of the code that held
// it: 0009 gives 0010, while 12 beside 0007 gives 13. Codes with letters are ignored. The twenty
// nines do not fit in 64 bits, so the sum cannot go through an ordinary integer.
TEST_F(People, NextCode) {
    struct Case {
        std::vector<const char*> codes;
        const char* next;
    } cases[] = {
        {{}, "0001"},
        {{"A01"}, "0001"},
        {{"0001", "0002", "A01"}, "0003"},
        {{"0009"}, "0010"},
        {{"99"}, "100"},
        {{"12", "0007"}, "13"},
        {{"5", "0005"}, "0006"},  // equal values: the longer text sets the width
        {{"０００８"}, "0009"},   // full-width digits count
        {{"99999999999999999999"}, "100000000000000000000"},
    };
    for (const auto& c : cases) {
        // Each case needs an empty table, as codes left from the case before would raise the
        // maximum.
        conn_of(d()).execute("DELETE FROM helpers");
        std::int64_t id = 1;
        for (const char* code : c.codes) add("helpers", id++, code, "x");
        EXPECT_EQ(d().next_person_code(PersonKind::Helper), c.next) << (c.codes.empty() ? "" : c.codes.back());
    }
}

TEST_F(People, DisplayOrderKanaFirstThenNameByCodePoint) {
    add("users", 1, "0001", "山田", "やまだ");
    add("users", 2, "0002", "阿部", "");
    add("users", 3, "0003", "伊藤", "いとう");
    add("users", 4, "0004", "Abe", "");
    add("users", 5, "0005", "井上", "いとう");
    // People with kana come first. 井上 and 伊藤 share いとう, so the name decides, and 井 (U+4E95)
    // precedes 伊 (U+4F0A). Without kana, Abe precedes 阿部 because Latin letters have lower code
    // points.
    EXPECT_EQ(codes("users"), (std::vector<std::string>{"0005", "0003", "0001", "0004", "0002"}));
    EXPECT_EQ(d().next_person_id(PersonKind::User), 6);
}

TEST_F(People, CodeConflictWritesNothing) {
    add("users", 1, "0001", "山田");
    add("users", 2, "0002", "鈴木");
    EXPECT_EQ(d().save_person(PersonKind::User, 1, "0001", "山田　花子", ""), "update");  // own code is fine
    try {
        d().save_person(PersonKind::User, 2, "0001", "変更", "");
        FAIL();
    } catch (const InvalidValueError& e) {
        EXPECT_STREQ(e.what(), "コード「0001」は、すでに別の人に使われています");
    }
    // The check covers a new person as well as a changed one.
    EXPECT_THROW(d().save_person(PersonKind::User, 3, "0002", "新人", ""), InvalidValueError);
    // A refused save must not leave a transaction open, or the next write would join it.
    EXPECT_FALSE(conn_of(d()).in_transaction());
    EXPECT_EQ(d().find_user("0002")->name, "鈴木");
    EXPECT_EQ(d().people(PersonKind::User).size(), 2u);
}

TEST_F(People, SavingAPersonCarriesNamesCodesAndKeysIntoPlansAndRecords) {
    add("users", 1, "0003", "山田");
    add("helpers", 1, "0001", "田中");
    add_plan("0003", "山田", "0001", "田中");
    add_record("2025-04-01", "0003", "山田", "0001", "田中");
    add_record("2026-12-07", "0003", "山田", "0001", "田中");
    add_record("2026-12-07", "0004", "別人", "0001", "田中");
    // Commits the rows inserted by SQL, so the saves below start with no transaction open.
    d().commit();

    d().save_person(PersonKind::Helper, 1, "0001", "田中　一子", "");
    // All three records carry helper 0001, so the new name reaches the other user's record too.
    EXPECT_EQ(conn_of(d()).scalar("SELECT COUNT(*) FROM records WHERE helper_name = '田中　一子'").integer(), 3);
    EXPECT_EQ(conn_of(d()).scalar("SELECT helper_name FROM plans").text(), "田中　一子");
    EXPECT_EQ(conn_of(d()).scalar("SELECT \"key\" FROM records WHERE id = 1").text(), "k");  // same code: keys stay

    d().save_person(PersonKind::User, 1, "0010", "山田　花子", "やまだ");
    const auto rows = conn_of(d()).query("SELECT user_code, user_name, \"key\" FROM records ORDER BY id");
    // Rebuilt from the record's fields with the new user code: 20250401 + 0010 + 10 + 09:30 +
    // 10:30 + 0001. The record from 2025 changes like the one from 2026, so age does not exempt a
    // row.
    EXPECT_EQ(rows[0].text("key"), "2025040100101009:3010:300001");
    EXPECT_EQ(rows[1].text("key"), "2026120700101009:3010:300001");
    EXPECT_EQ(rows[1].text("user_name"), "山田　花子");
    EXPECT_EQ(rows[2].text("user_code"), "0004");  // another user's record is untouched
    EXPECT_EQ(rows[2].text("key"), "k");
    EXPECT_EQ(conn_of(d()).scalar("SELECT user_code FROM plans").text(), "0010");
    EXPECT_EQ(d().plan_count_for(PersonKind::User, "0010"), 1);
    EXPECT_EQ(d().plan_count_for(PersonKind::Helper, "0001"), 1);
}

// The master window's save always rewrites the person's rows, so the sync resends them; the CSV
// import of the same name leaves them unmarked (CsvImportTest.ARenameReachesThePersonsPlansAndRecords).
TEST_F(People, SavingAnUnchangedPersonMarksOnlyThatPersonsRowsForTheSync) {
    add("users", 1, "0003", "山田");
    add("helpers", 1, "0001", "田中");
    add_plan("0003", "山田", "0001", "田中");
    add_record("2026-12-07", "0003", "山田", "0001", "田中");
    add_record("2026-12-07", "0004", "別人", "0002", "別人");
    // Cleared by hand, so a 1 found later can only come from the save below.
    conn_of(d()).execute("UPDATE plans SET dirty = 0");
    conn_of(d()).execute("UPDATE records SET dirty = 0");
    d().commit();

    d().save_person(PersonKind::User, 1, "0003", "山田", "");
    EXPECT_EQ(conn_of(d()).scalar("SELECT dirty FROM plans").integer(), 1);
    // The inner ORDER BY puts the records in id order: 1 for this person's row, 0 for the other
    // user's.
    EXPECT_EQ(conn_of(d()).scalar("SELECT group_concat(dirty) FROM (SELECT dirty FROM records ORDER BY id)").text(),
              "1,0");
}

TEST_F(People, DeleteKeepsPlansAndRecordsAndLookupsFindNothing) {
    add("users", 1, "0001", "山田");
    add("helpers", 1, "0001", "田中");
    add("helpers", 2, "0002", "田中");
    add_plan("0001", "山田", "0001", "田中");
    d().delete_person(PersonKind::User, 1);
    EXPECT_FALSE(d().find_user("0001"));
    // The count goes by the code in the plans, so it still finds the plan of a deleted user. This
    // lets a caller learn what a removed person leaves behind.
    EXPECT_EQ(d().plan_count_for(PersonKind::User, "0001"), 1);
    EXPECT_EQ(d().find_helper_by_name("田中")->code, "0001");  // lowest id wins
    EXPECT_FALSE(d().find_user_by_name("山田"));
    EXPECT_THROW(d().people(person_kind("records")), InvalidValueError);
}

TEST_F(People, ServiceTypeNumbersAndChoiceList) {
    EXPECT_EQ(d().type_names_for_mode(),
              (std::vector<std::string>{"身0", "身1", "身2", "身3", "身4", "生2", "生3", "実費", "身体", "家事", "通身",
                                        "通家", "重訪", "重移", "同行", "援護", "移動"}));
    EXPECT_EQ(d().type_no("身1"), 10);
    EXPECT_EQ(d().type_no("なし"), std::nullopt);
    conn_of(d()).execute(
        "INSERT INTO service_types (name, category) VALUES ('身体', '高齢者福祉'), ('夜間', 'その他')");
    EXPECT_EQ(d().type_no("身体"), 1);  // first row of that name, whatever its category
    const auto names = d().type_names_for_mode(MODE_SHOUGAI);
    EXPECT_EQ(names.front(), "身0");
    // The name now has two rows in the table but must be offered once.
    EXPECT_EQ(std::count(names.begin(), names.end(), "身体"), 1);
    EXPECT_EQ(names.back(), "夜間");
    conn_of(d()).execute("DELETE FROM service_types WHERE id = 3");
    // The number is a position, not an id: row 3 has just been deleted and 3 is still given out.
    // Deleting a type therefore shifts the numbers of those after it.
    EXPECT_EQ(d().type_no("通家"), 3);
}

TEST_F(People, DedupeOfSharedCodeAndName) {
    // Built without the unique index, as an older file would be.
    conn_of(d()).execute_script("DROP INDEX idx_helpers_code");
    // In each pair the lower id keeps its code. The highest code is 0007, so helper 2 gets 0008,
    // and helper 4 then gets 0009 because 0008 is taken by that time.
    conn_of(d()).execute(
        "INSERT INTO helpers (id, code, name) VALUES (1, '0005', '高橋'), (2, '0005', '高橋'),"
        " (3, '0007', '伊藤'), (4, '0007', '伊藤2')");
    add_plan("0001", "山田", "0005", "高橋");
    add_record("2026-12-07", "0001", "山田", "0005", "高橋");
    d().set_setting("dedupe_notice", "前回の行");
    const auto lines = d().dedupe_codes();
    EXPECT_EQ(lines, (std::vector<std::string>{"ヘルパー「高橋」のコードを 0005 から 0008 に変えました",
                                               "ヘルパー「伊藤2」のコードを 0007 から 0009 に変えました"}));
    // New lines are added below a notice that is already stored, so one that nobody has read yet
    // is not lost.
    EXPECT_EQ(d().get_setting("dedupe_notice"), "前回の行\n" + lines[0] + "\n" + lines[1]);
    // Same name: every row under that code and name moves to the later person's new code.
    EXPECT_EQ(conn_of(d()).scalar("SELECT helper_code FROM plans").text(), "0008");
    // The helper code is the last part of the key, so only its end changes to 0008.
    EXPECT_EQ(conn_of(d()).scalar("SELECT \"key\" FROM records").text(), "2026120700011009:3010:300008");
    EXPECT_TRUE(d().dedupe_codes().empty());
    // Giving out a new code does not stamp the person's row; updated_at stays NULL as inserted.
    EXPECT_TRUE(conn_of(d()).scalar("SELECT updated_at FROM helpers WHERE id = 2").is_null());
}

}  // namespace
}  // namespace talvo
