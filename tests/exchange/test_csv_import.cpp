/*
 * Runs the CSV import of people and plans against a real database: a test writes bytes to a file,
 * imports it, and compares the returned counts, the stored rows or the error texts. The counts are
 * a pair, rows added and then rows overwritten. A refused import is checked by dumping four tables
 * before and after it, so a partial store shows up as a difference. Plan tests first fill the
 * users and helpers that plan lines refer to by code or name. The functions that match codes and
 * read weeks, weekdays and names are also tested directly, without a database.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "talvo/exchange/csv_import.h"
#include "talvo/rules/plans.h"
#include "talvo/rules/times.h"
#include "talvo/store/connection.h"
#include "talvo/store/db.h"
#include "talvo/support/codec.h"
#include "talvo/support/csv.h"
#include "talvo/support/files.h"
#include "test_support.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// The header is record 1, so the first line a test appends to it is reported as "2行目".
const std::string kUsersHeader = "利用者コード,利用者名,カナ\r\n";
const std::string kHelpersHeader = "ヘルパーコード,ヘルパー名,カナ\r\n";
const std::string kPlansHeader = "利用者コード,週目,曜日,種別,開始,終了,ヘルパー\r\n";
const std::string kNoData = "取り込むデータがありません（見出しの次の行から書いてください）。";
const std::string kUnreadable = "CSVファイルの文字コードを読み取れませんでした（Shift_JISかUTF-8で保存してください）。";

class CsvImportTest : public testing::DbTest {
protected:
    // Binary mode keeps "\r\n" and other bytes exactly as given. The temporary stream closes at
    // the end of its statement, so the bytes are on disk before the path is returned. Calls that
    // keep the default name overwrite the same file.
    fs::path file(const std::string& bytes, const std::string& name = "in.csv") {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    // Stores one person with an empty kana. The table name is joined into the SQL because SQLite
    // cannot bind an identifier; the values are bound.
    void add(std::string_view table, const std::string& code, const std::string& name) {
        conn_of(d()).execute("INSERT INTO " + std::string(table) + " (id, code, name, kana) VALUES (?, ?, ?, '')",
                             {d().next_person_id(person_kind(table)), code, name});
        // Committed here so that the row lies outside the import's own transaction and survives
        // its rollback.
        d().commit();
    }

    // (code, name, kana) of every person, in id order.
    std::vector<std::vector<std::string>> people(std::string_view table) {
        std::vector<std::vector<std::string>> out;
        for (const Person& p : d().people(person_kind(table))) out.push_back({p.code, p.name, p.kana});
        return out;
    }

    // Everything a refused import must leave alone.
    std::string snapshot() {
        // Reads whole rows, so a change in any column counts, and sorts by id so that two dumps of
        // unchanged tables are equal.
        std::string s;
        for (const char* t : {"users", "helpers", "plans", "records"})
            for (const auto& r : conn_of(d()).query(std::string("SELECT * FROM ") + t + " ORDER BY id"))
                for (const auto& v : r.values()) s += v.text() + "|";
        return s;
    }

    // The error texts of a refused import; checks that nothing was stored.
    std::vector<std::string> refusal(const std::function<void()>& import) {
        // The dump is taken before the call and compared inside the handler. An exception of
        // another type is not caught here and fails the test. When nothing is thrown, the failure
        // is recorded and an empty list goes back, which also fails callers that expect an error
        // text.
        const std::string before = snapshot();
        try {
            import();
        } catch (const CsvImportError& e) {
            EXPECT_EQ(snapshot(), before);
            return e.errors();
        }
        ADD_FAILURE() << "the import was not refused";
        return {};
    }

    // Returns (added, overwritten): a file with one new and one known code gives (1, 1).
    std::pair<int, int> users(const std::string& bytes) { return import_people(d(), "users", file(bytes)); }
    std::vector<std::string> users_refused(const std::string& bytes) {
        return refusal([&] { users(bytes); });
    }
    std::vector<std::string> plans_refused(const std::string& bytes) {
        return refusal([&] { import_plans(d(), file(bytes)); });
    }
};

using Rows = std::vector<std::vector<std::string>>;

// ---- Templates and reading ---------------------------------------------------------

TEST_F(CsvImportTest, TemplatesAreHeaderOnlyCp932WithCrLf) {
    for (const auto& [kind, columns] : TEMPLATES) {
        const fs::path p = dir / (kind + ".csv");
        write_template(kind, p);
        const std::string bytes = files::read_file(p, std::size_t{1} << 20);
        // The Japanese headings in code page 932 are not valid UTF-8, so this check fails if a
        // template is written as UTF-8.
        EXPECT_FALSE(codec::is_utf8(bytes)) << kind;  // Shift_JIS, no byte-order mark
        std::string want;
        csv::append_record(want, columns);
        EXPECT_EQ(codec::decode_cp932(bytes), want) << kind;
    }
    EXPECT_EQ(LABELS.at("plans"), "利用者計画");
    // A template imports as "no data", not as a header error.
    write_template("users", dir / "t.csv");
    EXPECT_EQ(refusal([&] { import_people(d(), "users", dir / "t.csv"); }), std::vector<std::string>{kNoData});
}

TEST_F(CsvImportTest, ShiftJisUtf8AndUtf8WithBomImportAlike) {
    // Given as raw bytes, so the test does not depend on the project's own encoder.
    const std::string sjis =
        "\x97\x98\x97\x70\x8e\xd2\x83\x52\x81\x5b\x83\x68\x2c\x97\x98\x97\x70\x8e\xd2\x96\xbc\x2c\x83\x4a\x83\x69"
        "\x0d\x0a\x30\x30\x30\x31\x2c\x8e\x52\x93\x63\x20\x89\xd4\x8e\x71\x2c\x83\x84\x83\x7d\x83\x5f\x81\x40\x83"
        "\x6e\x83\x69\x83\x52\x0d\x0a";
    const std::string utf8 = kUsersHeader + "0001,山田 花子,ヤマダ　ハナコ\r\n";
    // Both spaces change on the way in: the half-width one in the name becomes full-width, and the
    // full-width one in the kana becomes half-width.
    const Rows want = {{"0001", "山田　花子", "ヤマダ ハナコ"}};
    int n = 0;
    for (const std::string& bytes : {sjis, utf8, std::string(codec::UTF8_BOM) + utf8}) {
        // A fresh database for each encoding. In a shared one the second import would find code
        // 0001 and return (0, 1) instead of (1, 0).
        db = std::make_unique<DB>(dir / ("alike" + std::to_string(++n) + ".db"));
        EXPECT_EQ(users(bytes), std::pair(1, 0));
        EXPECT_EQ(people("users"), want);
    }
}

TEST_F(CsvImportTest, ReadRowsTrimsCellsAndNumbersEveryRecord) {
    // The literal is split after the byte-order mark because a hex escape takes in every hex digit
    // that follows, and the "a" of the first cell would become part of it. The file holds five
    // records: "a, b", an empty one, one with just a comma and a full-width space, the quoted one,
    // and "last".
    const auto rows =
        read_rows(file("\xEF\xBB\xBF"
                       "a, b \r\n\r\n,\u3000\n\"x\ny\",z\nlast\n"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].line, 1);
    EXPECT_EQ(rows[0].cells, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(rows[1].line, 4);  // records 2 and 3 are empty after trimming
    EXPECT_EQ(rows[1].cells, (std::vector<std::string>{"x\ny", "z"}));
    EXPECT_EQ(rows[2].line, 5);  // a quoted line break does not start a record
}

TEST_F(CsvImportTest, HeaderMustMatchTheTemplate) {
    // Cuts the two bytes of "\r\n" off the header to append a fourth heading. Extra columns to the
    // right of the expected ones are accepted.
    EXPECT_EQ(users(kUsersHeader.substr(0, kUsersHeader.size() - 2) + ",備考\r\n0001,山田,\r\n"), std::pair(1, 0));
    const std::string wrong = "利用者名,利用者コード,カナ\r\n0002,佐藤,\r\n";
    const std::string msg =
        "1行目の見出しが違います。ひな形と同じ「利用者コード,利用者名,カナ」にしてください。"
        "（今の見出し：利用者名,利用者コード,カナ）";
    EXPECT_EQ(users_refused(wrong), std::vector<std::string>{msg});
    // Empty records ahead of the header are skipped, yet the message is the same as without them.
    EXPECT_EQ(users_refused("\r\n,,\r\n" + wrong), std::vector<std::string>{msg});  // always "1行目"
    EXPECT_EQ(users_refused("利用者コード,利用者名\r\n"),
              std::vector<std::string>{"1行目の見出しが違います。ひな形と同じ「利用者コード,利用者名,カナ」"
                                       "にしてください。（今の見出し：利用者コード,利用者名）"});
    // A users header is refused for helpers with a single error; the data line below it adds none.
    EXPECT_EQ(refusal([&] { import_people(d(), "helpers", file(kUsersHeader + "1,a,\r\n")); }).size(), 1u);
}

// ---- Bad files -----------------------------------------------------------------------

struct BadFile {
    const char* name;
    // A function rather than a string, so a large input such as the fifty megabytes is built when
    // its case runs and not when the cases are registered.
    std::function<std::string()> bytes;
    // The first error text, or empty when the file imports.
    std::string error;
    // Compared when error is empty; the refused cases leave it at {}.
    std::pair<int, int> counts;
    // GoogleTest finds this by argument-dependent lookup and prints the case name instead of a
    // byte dump of the struct.
    friend void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }
};

class BadFiles : public CsvImportTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadFiles, GiveAClearAnswerAndNeverAPartialStore) {
    const BadFile& c = GetParam();
    // One stored person gives a refused import something it could damage, and gives
    // "mixed_line_ends" a row to overwrite.
    add("users", "0001", "既存");
    if (c.error.empty()) {
        EXPECT_EQ(users(c.bytes()), c.counts);
    } else {
        const auto errors = users_refused(c.bytes());
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front(), c.error);
    }
}

// A PNG signature followed by a fixed byte pattern. The multiplier is odd, so each run of 256
// steps passes through all 256 byte values, and 4096 steps do so 16 times. The result is the same
// on every run.
std::string binary() {
    std::string b = "\x89PNG\r\n\x1a\n";
    for (int i = 0; i < 4096; ++i) b.push_back(static_cast<char>((i * 7919) % 256));
    return b;
}

// Some cases turn on detail. The NUL case passes length 6, since a plain literal would end at its
// first zero byte; the two NULs count as a code, hence the message for a code without a name. The
// open quote swallows the rest of the file, line breaks included, so 0003 becomes part of the name
// of 0002 and one person is added. In "mixed_line_ends" 0002 and 0003 are new and 0001 exists,
// which gives {2, 1}.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadFiles,
    ::testing::Values(
        BadFile{"binary", binary, kUnreadable, {}}, BadFile{"empty", [] { return std::string(); }, "CSVが空です。", {}},
        BadFile{"only_blank_records", [] { return std::string("\r\n , \r\n\n"); }, "CSVが空です。", {}},
        BadFile{"header_only", [] { return kUsersHeader; }, kNoData, {}},
        BadFile{"nul_bytes_are_kept",
                [] { return kUsersHeader + std::string("\0\0,,\r\n", 6); },
                std::string("2行目：名前が空です（コードだけでなく名前も書いてください）"),
                {}},
        BadFile{"unterminated_quote_runs_to_the_end",
                [] { return kUsersHeader + "0002,\"佐藤\r\n0003,鈴木\r\n"; },
                "",
                {1, 0}},
        BadFile{"ten_thousand_fields",
                [] {
                    std::string line = "0002,佐藤,サトウ";
                    // Starts at 3 because the line already has three fields, which makes 10000 in
                    // total. The surplus fields are ignored.
                    for (int i = 3; i < 10000; ++i) line += ",x";
                    return kUsersHeader + line + "\r\n";
                },
                "",
                {1, 0}},
        BadFile{
            "fifty_megabytes_of_blank_records", [] { return kUsersHeader + std::string(50 << 20, '\n'); }, kNoData, {}},
        BadFile{"mixed_line_ends",
                [] { return kUsersHeader + "0002,佐藤,\n0003,鈴木,\r\n\n0001,既存の人,\r\n"; },
                "",
                {2, 1}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// ---- People --------------------------------------------------------------------------

TEST_F(CsvImportTest, ErrorsNameEveryFaultyLineInFileOrderCountingEmptyRecords) {
    // The header is record 1 and the blank line record 2, so the line with just a kana is 3.
    // Reading goes on after a fault, and the second 0006 is still reported at 6. A line with
    // neither code nor name gets the shorter message.
    const auto errors = users_refused(kUsersHeader + "\r\n,,カナだけ\r\n0005,,\r\n0006,六,\r\n0006,六の二,\r\n");
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "3行目：名前が空です",
                          "4行目：名前が空です（コードだけでなく名前も書いてください）",
                          "6行目：コード「0006」がCSVの中で重複しています",
                      }));
}

TEST_F(CsvImportTest, DuplicateCodeAfterMatchingAndPadding) {
    add("users", "0001", "一");
    EXPECT_EQ(users_refused(kUsersHeader + "0013,十三,\r\n13,十三の二,\r\n1,一,\r\n0001,一,\r\n"),
              (std::vector<std::string>{"3行目：コード「0013」がCSVの中で重複しています",
                                        "5行目：コード「0001」がCSVの中で重複しています"}));
}

TEST_F(CsvImportTest, CodesMatchShortenedCodesAndNumberTheRest) {
    for (int i = 1; i <= 12; ++i) add("users", (i < 10 ? "000" : "00") + std::to_string(i), "人" + std::to_string(i));
    // "2" resolves to the stored 0002 and overwrites it. "13" matches nothing and is padded to the
    // four digits in use. The two lines without a code take the next numbers, 0014 and 0015, so
    // three rows are added and one is overwritten.
    EXPECT_EQ(users(kUsersHeader + "2,新しい 名前,シン\r\n13,十三,\r\n,名無し,\r\n,名無し,\r\n"), std::pair(3, 1));
    const auto all = people("users");
    ASSERT_EQ(all.size(), 15u);
    EXPECT_EQ(all[1], (std::vector<std::string>{"0002", "新しい　名前", "シン"}));
    EXPECT_EQ(all[12], (std::vector<std::string>{"0013", "十三", ""}));
    EXPECT_EQ(all[13], (std::vector<std::string>{"0014", "名無し", ""}));
    EXPECT_EQ(all[14], (std::vector<std::string>{"0015", "名無し", ""}));  // same name, no code: two people
    EXPECT_EQ(d().people(PersonKind::User)[14].id, 15);
    EXPECT_TRUE(d().people(PersonKind::User)[14].updated_at.has_value());
}

TEST_F(CsvImportTest, CodelessLinesFollowTheHighestNewCode) {
    add("helpers", "0003", "三");
    // The line without a code comes before 00050 but still gets 00051, so the highest code has to
    // be known from the whole file before numbers are given out. The new numbers also take its
    // width of five digits. Rows are stored in file order, which is why 00051 comes ahead of
    // 00050.
    EXPECT_EQ(import_people(d(), "helpers", file(kHelpersHeader + ",甲,\r\n00050,乙,\r\n,丙,\r\n")), std::pair(3, 0));
    EXPECT_EQ(people("helpers"),
              (Rows{{"0003", "三", ""}, {"00051", "甲", ""}, {"00050", "乙", ""}, {"00052", "丙", ""}}));
}

TEST_F(CsvImportTest, AmbiguousWidthsLeaveTheCodeAsWritten) {
    add("users", "0002", "二");
    add("users", "002", "二の二");
    // "2" has the same value as both 0002 and 002. With no single match and no single width to pad
    // to, it becomes a new person under the code "2".
    EXPECT_EQ(users(kUsersHeader + "2,新人,\r\n"), std::pair(1, 0));
    EXPECT_EQ(people("users").back(), (std::vector<std::string>{"2", "新人", ""}));
}

TEST_F(CsvImportTest, ARenameReachesThePersonsPlansAndRecords) {
    add("users", "0001", "旧姓　花子");
    add("helpers", "0001", "佐藤");
    conn_of(d()).execute(
        "INSERT INTO plans (user_code, user_name, seq, week_no, day_name, service_type, start, \"end\", helper_name,"
        " helper_code) VALUES ('0001', '旧姓　花子', 1, 1, '月', '身1', '09:00', '10:00', '佐藤', '0001')");
    conn_of(d()).execute(
        "INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
        " user_name, helper_name) VALUES ('k', '2026-12-07', '0001', '10', '09:00', '10:00', '0001', '身1',"
        " '旧姓　花子', '佐藤')");
    d().commit();
    // Clears the mark, so that the 1 seen after the import can come from the rename alone.
    conn_of(d()).execute("UPDATE records SET dirty = 0");
    d().commit();
    EXPECT_EQ(users(kUsersHeader + "1,新姓 花子,\r\n"), std::pair(0, 1));
    EXPECT_EQ(conn_of(d()).scalar("SELECT user_name FROM plans").text(), "新姓　花子");
    // Joins the name and the mark into one text, so one query checks both: the new name followed
    // by 1.
    EXPECT_EQ(conn_of(d()).scalar("SELECT user_name || dirty FROM records").text(), "新姓　花子1");
    EXPECT_EQ(conn_of(d()).scalar("SELECT helper_name FROM records").text(), "佐藤");
    // The same name again leaves the rows unmarked.
    conn_of(d()).execute("UPDATE records SET dirty = 0");
    d().commit();
    // The stored name comes in again, full-width space included. The person still counts as
    // overwritten, but the record stays at 0.
    EXPECT_EQ(users(kUsersHeader + "0001,新姓　花子,\r\n"), std::pair(0, 1));
    EXPECT_EQ(conn_of(d()).scalar("SELECT dirty FROM records").integer(), 0);
}

TEST_F(CsvImportTest, ADatabaseFailureMidwayStoresNothing) {
    add("users", "0001", "一");
    const std::string before = snapshot();
    // The import fails on its third line, after one update and one insert have gone through.
    // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so the
    // import itself must roll back the first two lines. A temporary trigger belongs to this
    // connection, which is the one the import uses.
    conn_of(d()).execute_script(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON users WHEN NEW.name = '三'"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_THROW(users(kUsersHeader + "0001,一の新名,\r\n0002,二,\r\n0003,三,\r\n"), sqlite::Error);
    EXPECT_FALSE(conn_of(d()).in_transaction());
    d().commit();  // a later commit on the connection must not store the first lines
    EXPECT_EQ(snapshot(), before);
}

TEST(CsvImportHelpers, MatchCode) {
    // The list holds 0001 to 0012 and two codes that are not plain numbers. An exact match wins;
    // otherwise digits are compared by value, so "2" finds 0002. Full-width digits and colons are
    // folded first. Letters get no such shortening: "A1" does not find A01. Two codes of equal
    // value give no match, and the result is spelled as in the list, even in full-width digits.
    std::vector<std::string> codes;
    for (int i = 1; i <= 12; ++i) codes.push_back((i < 10 ? "000" : "00") + std::to_string(i));
    codes.push_back("A01");
    codes.push_back("a:1");
    EXPECT_EQ(match_code("2", codes), "0002");
    EXPECT_EQ(match_code("０２", codes), "0002");
    EXPECT_EQ(match_code("0012", codes), "0012");
    EXPECT_EQ(match_code("A01", codes), "A01");
    EXPECT_EQ(match_code("a：1", codes), "a:1");
    EXPECT_EQ(match_code("13", codes), std::nullopt);
    EXPECT_EQ(match_code("A1", codes), std::nullopt);
    EXPECT_EQ(match_code("", codes), std::nullopt);
    EXPECT_EQ(match_code("2", {"0002", "002"}), std::nullopt);
    EXPECT_EQ(match_code("002", {"0002", "002"}), "002");
    EXPECT_EQ(match_code("2", {"０００２"}), "０００２");
}

TEST(CsvImportHelpers, NormalisationOfNamesAndHalfWidth) {
    // The flag picks the kind of space: true turns it full-width, as for names, and false
    // half-width, as for kana.
    EXPECT_EQ(detail::_normalize_name("山田 花子", true), "山田　花子");
    EXPECT_EQ(detail::_normalize_name("ヤマダ　ハナコ", false), "ヤマダ ハナコ");
    // Digits, colons and both the full-width comma and "、" are folded, the last two into a plain
    // comma. Letters and the full-width stop are left alone.
    EXPECT_EQ(detail::_to_half("１，３、５：０"), "1,3,5:0");
    EXPECT_EQ(detail::_to_half("Ａ．"), "Ａ．");
}

// ---- Weeks and weekdays ------------------------------------------------------------

TEST(CsvImportHelpers, ParseWeeks) {
    const std::vector<int> all = {1, 2, 3, 4, 5};
    // Results are sorted and free of duplicates, so "3 1  3" gives 1 and 3. Weeks run from 1 to 5,
    // and one value outside that refuses the whole text, as does a backward range such as "2-1".
    // "12" is the number twelve, not weeks 1 and 2. Date-like texts are read as month to day with
    // the year dropped, so "2024-1/3" gives 1, 2, 3, while the fully hyphenated "2024-01-03" is
    // refused.
    const struct {
        const char* in;
        std::optional<std::vector<int>> out;
    } cases[] = {
        {"1", std::vector{1}},
        {"1,3", std::vector{1, 3}},
        {"1・3", std::vector{1, 3}},
        {"1、3", std::vector{1, 3}},
        {"１，３", std::vector{1, 3}},
        {"3 1  3", std::vector{1, 3}},
        {"1週,3週", std::vector{1, 3}},
        {"1-5", all},
        {"1~5", all},
        {"1〜5", all},
        {"1～5", all},
        {"毎週", all},
        {"毎", all},
        {"全週", all},
        {"全て", all},
        {"すべて", all},
        {"1-2,4", std::vector{1, 2, 4}},
        {"2-2", std::vector{2}},
        // What a spreadsheet program makes of a range it took for a date.
        {"1/5", all},
        {"1月5日", all},
        {"2024/1/5", all},
        {"2024-1/3", std::vector{1, 2, 3}},
        {"2024-01-03", std::nullopt},
        {"02/03", std::vector{2, 3}},
        {"2-1", std::nullopt},
        {"6", std::nullopt},
        {"0", std::nullopt},
        {"1-6", std::nullopt},
        {"12", std::nullopt},
        {"1,x", std::nullopt},
        {"", std::nullopt},
        {"週", std::nullopt},
        {",", std::nullopt},
        {"1--3", std::nullopt},
        {"1/6", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_weeks(c.in), c.out) << c.in;
}

TEST(CsvImportHelpers, ParseDays) {
    using Days = std::vector<std::string>;
    // Days come back in order from Monday to Sunday without repeats, so "金月" gives 月, 金. The
    // full-width space and the full-width comma are not separators here, although parse_weeks
    // accepts that comma.
    const struct {
        const char* in;
        std::optional<Days> out;
    } cases[] = {
        {"月水金", Days{"月", "水", "金"}},
        {"土日", Days{"土", "日"}},
        {"金月", Days{"月", "金"}},
        {"月曜日,水曜日", Days{"月", "水"}},
        {"月・水、金 火曜", Days{"月", "火", "水", "金"}},
        {"月月", Days{"月"}},
        {"平日", Days{"月", "火", "水", "木", "金"}},
        {"毎日", Days{"月", "火", "水", "木", "金", "土", "日"}},
        {"月　水", std::nullopt},
        {"月，水", std::nullopt},
        {"Mon", std::nullopt},
        {"曜日", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_days(c.in), c.out) << c.in;
}

// ---- Plans ---------------------------------------------------------------------------

class PlanImportTest : public CsvImportTest {
protected:
    // The base SetUp comes first because add() needs the open database. Two helpers share a name
    // on purpose, so that a lookup by name has more than one candidate.
    void SetUp() override {
        CsvImportTest::SetUp();
        add("users", "0001", "山田　花子");
        add("users", "0002", "鈴木　一郎");
        add("helpers", "0001", "佐藤　次郎");
        add("helpers", "0002", "田中　三郎");
        add("helpers", "0003", "田中　三郎");
    }
};

TEST_F(PlanImportTest, EveryFaultOfALineIsJoined) {
    // The faults of a line are joined by "／" in column order. The blank line is record 3, so the
    // next fault is at 4; there the end equals the start, which is refused too. The last line has
    // no fault: "930" and "1030" are readable times.
    const auto errors = plans_refused(kPlansHeader + "9999,0,月　水,謎,25:00,abc,誰\r\n\r\n" +
                                      "1,1,月,身1,10:00,10:00,佐藤 次郎\r\n" + "2,毎週,平日,身1,930,1030,0001\r\n");
    EXPECT_EQ(
        errors,
        (std::vector<std::string>{
            "2行目：利用者コード「9999」が利用者マスタにありません／週目「0」が読めません（例：1、1,3、1-5、毎週）"
            "／曜日「月　水」が読めません（例：月、月水金、平日、毎日）／種別「謎」が種別マスタにありません"
            "／開始「25:00」が時刻として読めません（例：9:00）／終了「abc」が時刻として読めません（例：10:30）"
            "／ヘルパー「誰」がヘルパーマスタにありません（名前かヘルパーコードで書いてください）",
            "4行目：終了（10:00）が開始（10:00）より前になっています",
        }));
}

TEST_F(PlanImportTest, MissingCellsAndShortLinesAreFaults) {
    // Missing cells are read as empty ones and each gets its own fault. The user code 0001 exists,
    // so nothing is said about it.
    EXPECT_EQ(
        plans_refused(kPlansHeader + "0001\r\n"),
        (std::vector<std::string>{
            "2行目：週目「」が読めません（例：1、1,3、1-5、毎週）／曜日「」が読めません（例：月、月水金、平日、毎日）"
            "／種別「」が種別マスタにありません／開始「」が時刻として読めません（例：9:00）"
            "／終了「」が時刻として読めません（例：10:30）"
            "／ヘルパー「」がヘルパーマスタにありません（名前かヘルパーコードで書いてください）"}));
    EXPECT_EQ(plans_refused(kPlansHeader), std::vector<std::string>{kNoData});
}

TEST_F(PlanImportTest, EveryWeekOnMonWedFriAddsFifteenRows) {
    // Five weeks times three days make the 15 rows. The times are written in two other styles and
    // are stored as 09:30 and 10:30.
    const std::string line = "1,毎週,月水金,身1,9：30,10時30分,1\r\n";
    EXPECT_EQ(import_plans(d(), file(kPlansHeader + line)), std::pair(15, 0));
    const auto rows = plans_for_user(d(), "0001");
    ASSERT_EQ(rows.size(), 15u);
    for (const PlanRow& r : rows) {
        EXPECT_EQ(r.user_name, "山田　花子");
        EXPECT_EQ(r.start, "09:30");
        EXPECT_EQ(r.end, "10:30");
        EXPECT_EQ(r.helper_code, "0001");  // 1 was a shortened 0001
        EXPECT_EQ(r.service_type, "身1");
    }
    EXPECT_EQ(rows.front().day_name, "月");
    EXPECT_EQ(rows.back().day_name, "金");
    EXPECT_EQ(rows.back().week_no, 5);
    // The same line again only overwrites.
    EXPECT_EQ(import_plans(d(), file(kPlansHeader + line)), std::pair(0, 15));
}

// The name in the file has a half-width space and the stored one a full-width space, so the cell
// is normalised before the lookup.
TEST_F(PlanImportTest, HelperByNameFirstThenByCode) {
    // "田中 三郎" is the name of helpers 0002 and 0003: the first one wins. "3" is the code 0003.
    EXPECT_EQ(import_plans(d(), file(kPlansHeader + "0002,1,月,身体,9:00,10:00,田中 三郎\r\n"
                                                    "0002,2,月,身体,9:00,10:00,3\r\n")),
              std::pair(2, 0));
    const auto rows = plans_for_user(d(), "0002");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].helper_code, "0002");
    EXPECT_EQ(rows[1].helper_code, "0003");
}

TEST_F(PlanImportTest, ASecondConnectionWritingDuringTheImportWaitsAndKeepsItsRow) {
    std::string lines = kPlansHeader;
    // Gives 40 different start times, so that no line overwrites another: the hour runs from 6 to
    // 17 and the minutes move on every 12 lines. For example, i = 13 gives 7:15. Each line covers
    // 5 weeks and 5 days, which makes 1000 rows.
    for (int i = 0; i < 40; ++i)
        lines += "0001,毎週,平日," + std::string("身1,") + std::to_string(6 + i % 12) + ":" +
                 (i < 12   ? "00"
                  : i < 24 ? "15"
                  : i < 36 ? "30"
                           : "45") +
                 ",23:00,0001\r\n";
    std::pair<int, int> counts;
    testing::write_alongside(
        d(), [&] { counts = import_plans(d(), file(lines)); },
        [](DB& other) {
            // Writes for a different user than the import, so both sets of rows can be counted
            // separately afterwards.
            bulk_register_plans(other, "0002", "鈴木　一郎", {1}, {"土"}, "9:00", "10:00", "身1", "0002");
        });
    EXPECT_EQ(counts, std::pair(40 * 25, 0));
    EXPECT_EQ(plans_for_user(d(), "0001").size(), 1000u);
    EXPECT_EQ(plans_for_user(d(), "0002").size(), 1u);
}

TEST_F(PlanImportTest, CodesExactlyAsInTheMasterAreFound) {
    // Ａ０１ folds to no code; ０１ has the value of 1 and 0001 too, so no match decides it.
    add("users", "Ａ０１", "全角　太郎");
    add("users", "1", "一　一");
    add("users", "０１", "零一　一");
    // This is a helper's code and not a name, so the helper column also has to accept a code by
    // its exact spelling.
    add("helpers", "Ｈ０１", "全角　花子");
    EXPECT_EQ(import_plans(d(), file(kPlansHeader + "Ａ０１,1,月,身1,9:00,10:00,0001\r\n"
                                                    "０１,1,火,身1,9:00,10:00,Ｈ０１\r\n")),
              std::pair(2, 0));
    const auto a01 = plans_for_user(d(), "Ａ０１");
    ASSERT_EQ(a01.size(), 1u);
    EXPECT_EQ(a01[0].user_name, "全角　太郎");
    const auto z01 = plans_for_user(d(), "０１");
    ASSERT_EQ(z01.size(), 1u);
    EXPECT_EQ(z01[0].user_name, "零一　一");
    EXPECT_EQ(z01[0].helper_code, "Ｈ０１");
}

TEST_F(PlanImportTest, ShiftJisRangeMarkIsAccepted) {
    // "1～5" as a spreadsheet program saves "1〜5" in code page 932.
    const auto bytes = codec::encode_cp932(kPlansHeader + "0001,1～5,月,身1,9:00,10:00,0001\r\n");
    // An assertion and not an expectation, because the result is dereferenced on the next line.
    ASSERT_TRUE(bytes);
    EXPECT_EQ(import_plans(d(), file(*bytes)), std::pair(5, 0));
}

}  // namespace
}  // namespace talvo
