/*
 * Tests the exchange of files with the web version in both directions: export_pc_file writes plans
 * and records out, and read_web_month turns a downloaded month back into record rows. The fixture
 * issues web IDs to four persons before each test; the tests then add plans and records under
 * local codes and expect the file to carry web IDs in their place. The reading tests build JSON
 * text around those fresh IDs, write it to month.json and check the rows or the kind of error.
 * WebSyncError stands for a file of the wrong kind or shape or with unknown persons,
 * InvalidValueError for a month, date or time in another form.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "deep_json.h"
#include "talvo/rules/month.h"
#include "talvo/rules/records.h"
#include "talvo/store/connection.h"
#include "talvo/store/record_key.h"
#include "talvo/support/files.h"
#include "talvo/web/errors.h"
#include "talvo/web/ids.h"
#include "talvo/web/pc_export.h"
#include "test_support.h"

namespace talvo {
namespace {

using nlohmann::ordered_json;
using testing::DbTest;
using testing::name_of;

// The message for text that parses as JSON but is not an object of type talvo_web_month. The cases
// below compare it as the beginning of the error line.
const std::string NOT_WEB_MONTH =
    "WEBの「PC（Talvo）とのデータ連携」→「WEB → PC（書き出し）」でダウンロードしたファイルを選んでください。";
// Expected as the last line of the error about unknown IDs, once, after the lines of the single
// records.
const std::string REISSUED = "（IDを付け直した後なら、先にPCから「WEBへ書き出し」を行ってください）";

// Every text value anywhere in the document.
std::vector<std::string> string_values(const ordered_json& j) {
    // A string gives itself, arrays and objects are walked recursively, and numbers, booleans and
    // null give an empty list. Object keys are not collected.
    if (j.is_string()) return {j.get<std::string>()};
    std::vector<std::string> out;
    if (j.is_structured())
        for (const auto& item : j) {
            auto inner = string_values(item);
            out.insert(out.end(), inner.begin(), inner.end());
        }
    return out;
}

// ordered_json keeps keys in the order they were written, so the result can be compared with the
// exact key order of the file.
std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

// Users U1 and U2 and helpers H1 and H2 exist in every test, each with a web ID.
class WebExport : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        d().save_person(PersonKind::User, 1, "U1", "山田花子", "");
        d().save_person(PersonKind::User, 2, "U2", "佐藤一郎", "");
        d().save_person(PersonKind::Helper, 1, "H1", "鈴木次郎", "");
        d().save_person(PersonKind::Helper, 2, "H2", "高橋三枝", "");
        // Must follow the four saves: web_id() reads the column directly and would find no ID for
        // a person added later.
        ensure_web_ids(d());
    }
    // A table name cannot be bound as a parameter, so it is joined into the SQL text; the code is
    // bound.
    std::string web_id(const std::string& table, const std::string& code) {
        return conn_of(d()).scalar("SELECT web_id FROM " + table + " WHERE code = ?", {code}).text();
    }
    // Writes the plan row directly. The helper is given by name with no code beside it, so the
    // export has to find the helper's web ID through the name. The name need not exist, which is
    // how a plan without a web ID is made.
    void add_plan(const std::string& user_code, const std::string& user_name, int week, const std::string& day,
                  const std::string& helper_name) {
        conn_of(d()).execute(
            "INSERT INTO plans (user_code, user_name, seq, week_no, day_name, service_type, start, \"end\", "
            "helper_name) VALUES (?, ?, 1, ?, ?, '身体介護', '09:00', '10:00', ?)",
            {user_code, user_name, week, day, helper_name});
        d().commit();
    }
    // Takes codes and looks the names up. A helper code that is not in the table gives an empty
    // name, which is replaced by 退職者 so that the row still has a name to show in an error.
    void add_record(const std::string& date, const std::string& start, const std::string& user_code,
                    const std::string& helper_code, const std::string& note = "") {
        RecordRow row;
        row.date = date;
        row.start = start;
        row.end = "23:59";
        row.user_code = user_code;
        row.helper_code = helper_code;
        row.service_type = "身体介護";
        row.user_name = name_of(d(), "users", user_code);
        row.helper_name = name_of(d(), "helpers", helper_code);
        if (row.helper_name.empty()) row.helper_name = "退職者";
        // A simple key for the tests: it is distinct as long as date, user, start and helper are
        // not all the same as in another record.
        row.key = date + user_code + start + helper_code;
        row.note = note;
        insert_records(d(), {row});
    }
    std::filesystem::path write_month(const std::string& content) {
        const auto path = dir / "month.json";
        files::write_file(path, content);
        return path;
    }
    std::int64_t record_count() { return conn_of(d()).scalar("SELECT COUNT(*) FROM records").integer(); }
};

// The records go in with the latest date first and the later start first, so the order checked
// below cannot come from the order of insertion.
TEST_F(WebExport, FileCarriesPlansAndRecordsAsWebIdsInOrderWithoutNamesOrNotes) {
    add_plan("U1", "山田花子", 2, "火", "鈴木次郎");
    add_record("2026-05-03", "09:00", "U2", "H2", "鍵は郵便受けの中");
    add_record("2026-04-10", "14:00", "U1", "H1");
    add_record("2026-04-10", "08:30", "U2", "H1");
    // A second type of the same name is listed once.
    conn_of(d()).execute("INSERT INTO service_types (name, category) VALUES ('身体', '高齢者福祉')");
    d().commit();

    const auto path = dir / "export.json";
    const auto returned = export_pc_file(d(), path);
    const std::string text = files::read_file(path, 1 << 20);
    const auto file = ordered_json::parse(text);
    // The returned document and the one parsed back from disk must be equal, so callers can use
    // the return value without reading the file.
    EXPECT_EQ(file, returned);

    // The file starts directly with the brace, without a UTF-8 byte order mark, and is indented by
    // one space.
    EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
    EXPECT_TRUE(text.starts_with("{\n \"type\": \"talvo_pc_export\",\n \"version\": 2,")) << text.substr(0, 60);
    EXPECT_EQ(keys_of(file), (std::vector<std::string>{"type", "version", "exported_at", "roster_key", "users",
                                                       "helpers", "service_types", "plans", "records", "months"}));
    EXPECT_EQ(file["roster_key"], roster_key(d()));
    // The time of export changes from run to run, so just its length is compared, 19 characters.
    EXPECT_EQ(file["exported_at"].get<std::string>().size(), std::string("2026-05-03 09:00:00").size());
    EXPECT_EQ(file["users"], (ordered_json{web_id("users", "U1"), web_id("users", "U2")}));
    EXPECT_EQ(file["helpers"], (ordered_json{web_id("helpers", "H1"), web_id("helpers", "H2")}));

    // The table now holds one row more than the defaults, a second 身体, yet the list has the length
    // of the defaults.
    ASSERT_EQ(file["service_types"].size(), std::size(DEFAULT_SERVICE_TYPES));
    EXPECT_EQ(file["service_types"][0], "身体");
    EXPECT_EQ(file["service_types"][1], "家事");

    ASSERT_EQ(file["plans"].size(), 1u);
    const auto& plan = file["plans"][0];
    EXPECT_EQ(keys_of(plan), (std::vector<std::string>{"user_pid", "week_no", "day_name", "service_type", "start",
                                                       "end", "helper_pid"}));
    EXPECT_EQ(plan["user_pid"], web_id("users", "U1"));
    EXPECT_EQ(plan["week_no"], 2);
    EXPECT_EQ(plan["helper_pid"], web_id("helpers", "H1"));

    ASSERT_EQ(file["records"].size(), 3u);
    EXPECT_EQ(keys_of(file["records"][0]),
              (std::vector<std::string>{"date", "user_pid", "helper_pid", "start", "end", "service_type"}));
    std::vector<std::string> order;
    for (const auto& r : file["records"])
        order.push_back(r["date"].get<std::string>() + " " + r["start"].get<std::string>());
    // Sorted by date, then start: the record of 08:30 was added last and comes out first.
    EXPECT_EQ(order, (std::vector<std::string>{"2026-04-10 08:30", "2026-04-10 14:00", "2026-05-03 09:00"}));
    // U2's record of May was added first and is now last, which shows that each row kept its own
    // person through the sorting.
    EXPECT_EQ(file["records"][2]["user_pid"], web_id("users", "U2"));
    // The two April records give one month. The plan has a week number and no date, so it adds
    // none.
    EXPECT_EQ(file["months"], (ordered_json{"2026-04", "2026-05"}));

    // Searches the raw text, so a name or the note would be found in whatever field it stood. The
    // last fragment comes from the note of the May record.
    for (const char* secret : {"山田", "佐藤", "鈴木", "高橋", "花子", "鍵は"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // Person codes are short enough to stand inside a random ID by chance: no value may be one.
    for (const std::string& value : string_values(file))
        for (const char* code : {"U1", "U2", "H1", "H2"}) EXPECT_NE(value, code);
}

// The record is added before the plans, yet the plan's line has to come first. U2's plan resolves
// completely and therefore gets no line.
TEST_F(WebExport, RowsWithoutWebIdsAreNamedPlansFirstAndNoFileIsWritten) {
    // No helper has the code H9, so add_record stores the name 退職者, which is what the second line
    // of the error shows.
    add_record("2026-04-10", "08:30", "U1", "H9");
    add_plan("U1", "山田花子", 3, "金", "誰でもない");
    add_plan("U2", "佐藤一郎", 1, "月", "高橋三枝");
    const auto path = dir / "export.json";
    try {
        export_pc_file(d(), path);
        FAIL() << "exported";
    } catch (const WebSyncError& e) {
        EXPECT_EQ(e.lines(), (std::vector<std::string>{"計画：山田花子 の 3週目金曜（ヘルパー 誰でもない）",
                                                       "予定：2026-04-10 08:30 山田花子（ヘルパー 退職者）"}));
    }
    // After the refusal not even an empty or partial file is left behind.
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Besides the known fields the body carries "extra" at the top and "note" in the second record;
// neither makes the reader refuse the file.
TEST_F(WebExport, WebMonthBecomesRowsOfLocalPersonsThatReplaceTheMonth) {
    const std::string body = R"({"type": "talvo_web_month", "month": "2026-06", "extra": 1, "records": [
        {"user_pid": ")" + web_id("users", "U2") +
                             R"(", "helper_pid": ")" + web_id("helpers", "H1") +
                             R"(", "date": "2026-06-02", "start": "09:00", "end": "10:30", "service_type": "家事"},
        {"user_pid": ")" + web_id("users", "U1") +
                             R"(", "helper_pid": ")" + web_id("helpers", "H2") +
                             R"(", "date": "2026-07-01", "start": "13:00", "end": "14:00", "note": "x"}]})";
    const auto plain = read_web_month(d(), write_month(body));
    // The same text behind a UTF-8 byte order mark has to be read just the same.
    const auto with_bom = read_web_month(d(), write_month("\xEF\xBB\xBF" + body));
    EXPECT_EQ(plain.year, 2026);
    EXPECT_EQ(plain.month, 6);
    ASSERT_EQ(plain.rows.size(), 2u);
    ASSERT_EQ(with_bom.rows.size(), 2u);

    const auto& first = plain.rows[0];
    const std::string type_no = "2";  // 家事 is the second type
    EXPECT_EQ(first.user_code, "U2");
    EXPECT_EQ(first.user_name, "佐藤一郎");
    EXPECT_EQ(first.helper_code, "H1");
    EXPECT_EQ(first.helper_name, "鈴木次郎");
    EXPECT_EQ(first.type_no, type_no);
    // The date goes into the key without hyphens: 2026-06-02 becomes 20260602. The type number
    // goes in, not the type's name.
    EXPECT_EQ(first.key, make_key("20260602", "U2", type_no, "09:00", "10:30", "H1"));
    EXPECT_EQ(first.key, with_bom.rows[0].key);
    // The note is absent, which is not the same as an empty text.
    EXPECT_FALSE(first.note.has_value());
    // No service type: no type number; a date outside the month is passed on as it is.
    EXPECT_EQ(plain.rows[1].service_type, "");
    EXPECT_EQ(plain.rows[1].type_no, "");
    EXPECT_EQ(plain.rows[1].date, "2026-07-01");

    add_record("2026-06-15", "08:00", "U1", "H1");
    // Just the June row is passed in. The record of 15 June added above has to disappear, so the
    // month ends up with one row and the key of the imported one.
    replace_month_records(d(), plain.year, plain.month, {first});
    const auto stored =
        conn_of(d()).query("SELECT \"key\", user_code, helper_code FROM records WHERE date LIKE '2026-06%'");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text("key"), first.key);
}

// Records 1, 3 and 4 are good and 2 and 5 are bad, so the numbers in the error must be positions
// in the whole array, counted from 1.
TEST_F(WebExport, UnknownIdsAreNamedByRecordNumberWithTheReissueHint) {
    const std::string u = web_id("users", "U1"), h = web_id("helpers", "H1");
    auto record = [](const std::string& user, const std::string& helper) {
        return R"({"user_pid": ")" + user + R"(", "helper_pid": ")" + helper +
               R"(", "date": "2026-06-02", "start": "09:00", "end": "10:00"})";
    };
    // A helper's ID used as a user's is not a user.
    const std::string body = R"({"type": "talvo_web_month", "month": "2026-06", "records": [)" + record(u, h) + "," +
                             record(h, h) + "," + record(u, h) + "," + record(u, h) + "," + record(u, "HZZZZZZZ") +
                             "]}";
    try {
        read_web_month(d(), write_month(body));
        FAIL() << "read";
    } catch (const WebSyncError& e) {
        // All bad records are gathered before the error is raised. Record 5 quotes both of its IDs
        // although the user's is known.
        EXPECT_EQ(e.lines(), (std::vector<std::string>{
                                 "2件目：利用者ID " + h + "・ヘルパーID " + h + " がこのPCにありません",
                                 "5件目：利用者ID " + u + "・ヘルパーID HZZZZZZZ がこのPCにありません", REISSUED}));
    }
}

TEST_F(WebExport, FilesOfOtherKindsOrShapesAreRefusedAsWebSyncErrors) {
    const std::string u = web_id("users", "U1"), h = web_id("helpers", "H1");
    struct Case {
        std::string body, first_line;
    };
    // The text after the opening bracket varies with the fault, so the cases compare the beginning
    // and, for this message, the closing bracket.
    const std::string format = "ファイルの形式が正しくありません（";
    // The first three bodies are valid JSON of another kind. The others fail in parsing or in
    // shape: for instance, two bytes of the three-byte order mark do not count as a mark, and
    // 1e400 exceeds the largest double, about 1.8e308.
    const std::vector<Case> cases = {
        {R"({"type": "talvo_pc_export", "month": "2026-06", "records": []})", NOT_WEB_MONTH},
        {R"({"month": "2026-06", "records": []})", NOT_WEB_MONTH},
        {R"([1, 2])", NOT_WEB_MONTH},
        {"", format},
        {"{\"type\": \"talvo_web_month\", ", format},
        {"\xEF\xBB{}", format},
        {R"({"type": "talvo_web_month", "month": "2026-06"})", format},
        {R"({"type": "talvo_web_month", "month": "2026-06", "records": {"a": 1}})", format},
        {R"({"type": "talvo_web_month", "month": "2026-06", "records": [7]})", format},
        {R"({"type": "talvo_web_month", "month": "2026-06", "records": [{"user_pid": 1, "helper_pid": "x"}]})", format},
        {R"({"type": "talvo_web_month", "month": "2026-06", "records": [{"user_pid": ")" + u + R"(", "helper_pid": ")" +
             h + R"(", "date": "2026-06-02", "start": ["09:00"], "end": "10:00"}]})",
         format},
        // Numbers beyond the range of double, and nesting deeper than any real file.
        {R"({"type": "talvo_web_month", "month": "2026-06", "n": 1e400, "records": []})", format},
        {R"({"type": "talvo_web_month", "month": "2026-06", "records": [{"user_pid": -1e999}]})", format},
        {R"({"type": "talvo_web_month", "month": )" + testing::nested_arrays() + R"(, "records": []})", format},
        {R"({"type": "talvo_web_month", "month": "2026-06", "records": [)" + testing::nested_arrays() + "]}", format},
        {testing::nested_arrays(testing::HOSTILE_DEPTH, true), format},
    };
    for (const auto& c : cases) {
        try {
            read_web_month(d(), write_month(c.body));
            ADD_FAILURE() << "read: " << c.body.substr(0, 200);
        } catch (const WebSyncError& e) {
            // An ASSERT, because lines()[0] is read next and needs at least one line.
            ASSERT_EQ(e.lines().size(), 1u) << c.body.substr(0, 200);
            EXPECT_TRUE(e.lines()[0].starts_with(c.first_line)) << c.body.substr(0, 200) << " -> " << e.lines()[0];
            if (c.first_line == format) {
                EXPECT_TRUE(e.lines()[0].ends_with("）")) << e.lines()[0];
            }
        }
    }
}

// Here the JSON has the right shape and the persons are known; one value at a time departs from
// the form YYYY-MM, YYYY-MM-DD or HH:MM, or names a month, day or hour that does not exist.
TEST_F(WebExport, MonthsDatesAndTimesWithoutTheirStoredFormsAreOrdinaryErrors) {
    const std::string u = web_id("users", "U1"), h = web_id("helpers", "H1");
    auto file = [&](const std::string& month, const std::string& date, const std::string& start) {
        return R"({"type": "talvo_web_month", "month": ")" + month + R"(", "records": [{"user_pid": ")" + u +
               R"(", "helper_pid": ")" + h + R"(", "date": ")" + date + R"(", "start": ")" + start +
               R"(", "end": "10:00"}]})";
    };
    // The same builder with good values is accepted, so each refusal below is due to the one value
    // changed. 30 June passes here and 31 June fails below.
    ASSERT_NO_THROW(read_web_month(d(), write_month(file("2026-06", "2026-06-30", "09:00"))));
    for (const auto& body :
         {file("2026-6", "2026-06-02", "09:00"), file("2026-13", "2026-06-02", "09:00"),
          file("June", "2026-06-02", "09:00"), file("2026-06", "2026-06-31", "09:00"),
          file("2026-06", "2026/06/02", "09:00"), file("2026-06", "", "09:00"), file("2026-06", "2026-06-02", "9:00"),
          file("2026-06", "2026-06-02", "24:00"), file("2026-06", "2026-06-02", "")}) {
        // The inner catch reports a WebSyncError with its body and then throws a different type,
        // so EXPECT_THROW cannot pass on it, however the two error classes are related.
        EXPECT_THROW(
            {
                try {
                    read_web_month(d(), write_month(body));
                } catch (const WebSyncError&) {
                    ADD_FAILURE() << "WebSyncError for " << body;
                    throw Error("wrong kind");
                }
            },
            InvalidValueError)
            << body;
    }
}

TEST_F(WebExport, OversizedMonthFileIsRefusedUnread) {
    const auto path = dir / "huge.json";
    { std::ofstream(path) << R"({"type": "talvo_web_month", "month": "2026-06", "records": []})"; }
    // Grows the file with zero bytes to one byte past the limit. The stream above is a temporary
    // and is closed at the end of its statement, so the text is already on disk.
    std::filesystem::resize_file(path, WEB_MONTH_MAX_BYTES + 1);
    EXPECT_THROW(read_web_month(d(), path), Error);
    EXPECT_EQ(record_count(), 0);
}

}  // namespace
}  // namespace talvo
