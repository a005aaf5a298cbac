/*
 * Checks the CSV backup from end to end: export_backup_csv writes the stored records to a file,
 * read_backup_csv turns a file into rows, and replace_all_records puts such rows in place of the
 * stored ones. The fixture reads the tables through SQL of its own, so the results are not judged
 * by the code under test. A round trip takes stored() first, exports, reads, replaces and
 * compares. The choice of encoding runs through many of the tests: code page 932 where the texts
 * allow it, otherwise UTF-8 with a BOM for the whole file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "private_files_support.h"
#include "talvo/exchange/backup.h"
#include "talvo/rules/month.h"
#include "talvo/store/connection.h"
#include "talvo/store/db.h"
#include "talvo/store/record_key.h"
#include "talvo/support/codec.h"
#include "talvo/support/csv.h"
#include "talvo/support/errors.h"
#include "talvo/support/files.h"
#include "talvo/support/text.h"
#include "test_support.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Builds a record whose codes are fixed, so two calls with the same date and times give the same
// key even if the names differ. For 2026-12-07, 09:30 to 10:30, the key is
// 2026120700011009:3010:300001: date, user 0001, type 10, start, end, helper 0001.
RecordRow row(std::string date, std::string start, std::string end, std::string note = "",
              std::string user = "山田　花子", std::string helper = "佐藤　次郎", std::string type = "身1") {
    RecordRow r;
    // The key is built from date, start and end before they are moved into the record; after the
    // moves these parameters no longer hold their texts.
    const std::string compact = text::replace_all(date, "-", "");
    r.key = make_key(compact, "0001", "10", start, end, "0001");
    r.date = std::move(date);
    r.user_code = "0001";
    r.type_no = "10";
    r.start = std::move(start);
    r.end = std::move(end);
    r.helper_code = "0001";
    r.service_type = std::move(type);
    r.user_name = std::move(user);
    r.helper_name = std::move(helper);
    r.note = std::move(note);
    return r;
}

// The eleven stored fields, comparable.
std::vector<std::string> fields(const RecordRow& r) {
    // An absent note and an empty one look alike here; a test that cares about the difference has
    // to look at r.note itself.
    return {r.key,          r.date,      r.user_code,   r.type_no,          r.start, r.end, r.helper_code,
            r.service_type, r.user_name, r.helper_name, r.note.value_or("")};
}

class WebioTest : public testing::DbTest {
protected:
    // Binary mode keeps line ends and NUL bytes as given on every system. The stream is a
    // temporary, so the file is closed and complete before its path is returned.
    fs::path file(const std::string& bytes, const std::string& name = "backup.csv") {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    // The stored records in date order, as eleven fields each.
    std::vector<std::vector<std::string>> stored() {
        // Leaves out id, uid and dirty, which a restore changes, so the lists before and after it
        // can be compared directly. The id still breaks ties, which gives records of the same date
        // and times a fixed order.
        std::vector<std::vector<std::string>> out;
        for (const auto& r : conn_of(d()).query("SELECT * FROM records ORDER BY date, start, \"end\", id"))
            out.push_back({r.text("key"), r.text("date"), r.text("user_code"), r.text("type_no"), r.text("start"),
                           r.text("end"), r.text("helper_code"), r.text("service_type"), r.text("user_name"),
                           r.text("helper_name"), r.text("note")});
        return out;
    }

    // Name and definition of every index on records.
    std::vector<std::pair<std::string, std::string>> record_indexes() {
        // The definitions are compared as text, so an index rebuilt with other columns or without
        // UNIQUE is noticed as well as a missing one.
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& r : conn_of(d()).query(
                 "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'records' ORDER BY name"))
            out.emplace_back(r.text("name"), r.text("sql"));
        return out;
    }

    // Exports and returns the file's bytes.
    std::string exported() {
        // The name is the same on each call, so a second export in one test replaces the first
        // file.
        const fs::path p = dir / "out.csv";
        export_backup_csv(d(), p);
        return files::read_file(p, std::size_t{1} << 30);
    }
};

// ---- Writing --------------------------------------------------------------------------

TEST_F(WebioTest, WritesSeventeenColumnsInDateOrderAsShiftJis) {
    // Stored out of date order, and the first and last rows are equal in all their fields. Both
    // must be exported, told apart just by their running numbers.
    insert_records(d(), {row("2026-12-09", "09:00", "10:00", "", "山田　花子", "田中", "身2"),
                         row("2026-12-07", "13:00", "14:00"), row("2026-12-07", "09:30", "10:30", "メモ"),
                         row("2026-12-09", "09:00", "10:00", "", "山田　花子", "田中", "身2")});
    EXPECT_EQ(export_backup_csv(d(), dir / "out.csv"), 4);
    const std::string bytes = files::read_file(dir / "out.csv", std::size_t{1} << 30);
    // Must hold before decoding: it shows that the Japanese text was not simply written as UTF-8.
    // In the lines below, column 13 restarts at 1 for 田中 on 9 December, while column 12 goes on to
    // 3 because the user is still the same.
    EXPECT_FALSE(codec::is_utf8(bytes));
    const auto text = codec::decode_cp932(bytes);
    ASSERT_TRUE(text);
    // Columns 12-16: running numbers by user; by helper; by user and type; empty; by user. The last two
    // ignore the start time, so on 7 December the 13:00 record (stored first) comes first there.
    EXPECT_EQ(*text,
              "2026120700011009:3010:300001,20261207,0001,10,09:30,10:30,0001,身1,山田　花子,佐藤　次郎,2026/12/07,"
              "1,1,2,,2,メモ\r\n"
              "2026120700011013:0014:000001,20261207,0001,10,13:00,14:00,0001,身1,山田　花子,佐藤　次郎,2026/12/07,"
              "2,2,1,,1,\r\n"
              "2026120900011009:0010:000001,20261209,0001,10,09:00,10:00,0001,身2,山田　花子,田中,2026/12/09,"
              "3,1,1,,3,\r\n"
              "2026120900011009:0010:000001,20261209,0001,10,09:00,10:00,0001,身2,山田　花子,田中,2026/12/09,"
              "4,2,2,,4,\r\n");
}

TEST_F(WebioTest, AnyTextOutsideCodePage932MakesTheWholeFileUtf8WithBom) {
    for (const char* note : {"¥500", "😀", "9時〜10時", "‾", "—", "€"}) {
        // Each round starts from an empty table, so the one note under test decides the encoding.
        conn_of(d()).execute("DELETE FROM records");
        // The first record fits code page 932 and the second does not, so text that comes before
        // the odd character has to change its encoding too.
        insert_records(d(),
                       {row("2026-12-07", "09:00", "10:00", "山田さん"), row("2026-12-08", "09:00", "10:00", note)});
        const std::string bytes = exported();
        ASSERT_TRUE(bytes.starts_with(codec::UTF8_BOM)) << note;
        EXPECT_TRUE(codec::is_utf8(bytes)) << note;
        EXPECT_NE(bytes.find("山田さん"), std::string::npos);
        // Some of these characters have near twins in code page 932, such as the full-width yen
        // sign. Finding the note's own bytes shows that no twin was put in its place.
        EXPECT_NE(bytes.find(std::string(",") + note + "\r\n"), std::string::npos) << note;
    }
}

#ifndef _WIN32  // file modes are Unix's
TEST_F(WebioTest, TheBackupHoldsNamesSoOnlyTheUserMayReadIt) {
    insert_records(d(), {row("2026-12-07", "09:00", "10:00", "山田さん")});
    // Under this mask a file created in the ordinary way would get mode 0644, so 0600 has to come
    // from the export itself.
    testing::Umask umask(0022);
    const fs::path p = dir / "out.csv";
    exported();
    EXPECT_EQ(testing::mode_of(p), 0600);
    // Written again in UTF-8 over an earlier file that everyone could read.
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
    // The emoji makes this export drop code page 932, so the mode is checked on the path that
    // writes UTF-8 as well.
    insert_records(d(), {row("2026-12-08", "09:00", "10:00", "😀")});
    ASSERT_TRUE(exported().starts_with(codec::UTF8_BOM));
    EXPECT_EQ(testing::mode_of(p), 0600);
}

// A year is written a piece at a time: text that does not fit code page 932 near the end must
// still make the whole file UTF-8, with no code page 932 piece left before it.
#endif

TEST_F(WebioTest, ABackupOfManyPiecesIsWrittenInOneEncoding) {
    // Two decimal digits, for 0 to 99.
    const auto two = [](int n) { return std::string{char('0' + n / 10), char('0' + n % 10)}; };
    // Turns minutes since midnight into a time: 125 gives "02:05".
    const auto hm = [&](int m) { return two(m / 60) + ":" + two(m % 60); };
    // 28 days with 500 one-minute records each make 14000 lines. The last one of a day starts at
    // 499 minutes, 08:19, and ends at 08:20.
    std::vector<RecordRow> rows;
    for (int day = 1; day <= 28; ++day)
        for (int minute = 0; minute < 500; ++minute)
            rows.push_back(row("2026-12-" + two(day), hm(minute), hm(minute + 1), "山田さん"));
    insert_records(d(), rows);
    const std::string shift_jis = exported();
    ASSERT_GT(shift_jis.size(), std::size_t{1} << 20);  // more than one piece
    const auto decoded = codec::decode_cp932(shift_jis);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::count(decoded->begin(), decoded->end(), '\n'), 14000);

    // The rows were inserted in date order, so the highest id is also the last line of the file.
    // The text before it fits code page 932, and the change of encoding comes as late as it can.
    conn_of(d()).execute("UPDATE records SET note = '😀' WHERE id = (SELECT MAX(id) FROM records)");
    const std::string utf8 = exported();
    ASSERT_TRUE(utf8.starts_with(codec::UTF8_BOM));
    EXPECT_TRUE(codec::is_utf8(utf8));
    // The same lines, the last (the latest record) with its new note.
    std::string want = *decoded;
    const std::size_t last_note = want.rfind("山田さん\r\n");
    // Makes sure that the note found is the end of the file, so the replacement below touches the
    // last line and nothing else.
    ASSERT_EQ(last_note + std::string("山田さん\r\n").size(), want.size());
    want.replace(last_note, want.size() - last_note, "😀\r\n");
    // Compares the texts without the BOM: apart from the changed note, both encodings must carry
    // the same lines.
    EXPECT_EQ(utf8.substr(codec::UTF8_BOM.size()), want);
    EXPECT_EQ(read_backup_csv(dir / "out.csv").size(), 14000u);
    // The dropped code page 932 attempt leaves no temporary file behind.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
}

TEST_F(WebioTest, AnEmptyScheduleWritesAnEmptyFile) {
    // No heading line and no BOM are written, so an empty schedule is a file of zero bytes, and
    // that file is accepted when read back.
    EXPECT_EQ(export_backup_csv(d(), dir / "out.csv"), 0);
    EXPECT_EQ(files::read_file(dir / "out.csv", std::size_t{1} << 30), "");
    EXPECT_TRUE(read_backup_csv(dir / "out.csv").empty());
}

// ---- Round trip ---------------------------------------------------------------------

TEST_F(WebioTest, WriteThenRestoreKeepsAllElevenFields) {
    // The notes hold what CSV has to quote: quotation marks, a comma, and both CRLF and LF breaks
    // inside one note, which must not be made alike. Half-width kana and ① go through code page
    // 932.
    insert_records(d(), {row("2026-12-08", "09:00", "10:00", "鍵は\"ポスト\"の中, 右"),
                         row("2026-12-07", "09:00", "10:00", "1行目\r\n2行目\n3行目"),
                         row("2026-11-30", "18:00", "19:00", ""), row("2026-12-07", "08:00", "09:00", "半角ｶﾅと①")});
    const auto before = stored();
    const auto indexes = record_indexes();
    ASSERT_EQ(indexes.size(), 3u);  // date, uid, dirty
    // Fetched before the replace, which is the last moment the old identities can be read from the
    // records.
    const auto old_uids = conn_of(d()).query("SELECT uid FROM records");
    const fs::path p = dir / "out.csv";
    export_backup_csv(d(), p);
    const auto read = read_backup_csv(p);
    ASSERT_EQ(read.size(), 4u);
    replace_all_records(d(), read);
    EXPECT_EQ(stored(), before);
    // The indexes the restore rebuilt are the schema's own, the uid one still unique.
    EXPECT_EQ(record_indexes(), indexes);
    // Copies the uid of a stored record and gives the other listed columns plain values, so that
    // the repeated uid is what gets the insert refused.
    EXPECT_ANY_THROW(conn_of(d()).execute(
        "INSERT INTO records (\"key\", date, user_code, start, \"end\", helper_code, service_type, user_name,"
        " helper_name, uid) SELECT 'K', date, '', '', '', '', '', '', '', uid FROM records LIMIT 1"));
    // Ends any transaction that the refused insert began, so the checks that follow start from the
    // committed state.
    conn_of(d()).rollback();
    // New identities, and a tombstone for every old record.
    EXPECT_EQ(conn_of(d()).scalar("SELECT MIN(id) FROM records").integer(), 5);
    EXPECT_EQ(conn_of(d()).scalar("SELECT COUNT(*) FROM sync_tombstones WHERE kind = 'shift'").integer(), 4);
    EXPECT_EQ(conn_of(d()).scalar("SELECT COUNT(*) FROM records WHERE dirty = 1").integer(), 4);
    for (const auto& u : old_uids) {
        EXPECT_EQ(conn_of(d()).scalar("SELECT COUNT(*) FROM records WHERE uid = ?", {u.text("uid")}).integer(), 0);
        EXPECT_EQ(conn_of(d()).scalar("SELECT COUNT(*) FROM sync_tombstones WHERE uid = ?", {u.text("uid")}).integer(),
                  1);
    }
    // Each ? in a GLOB pattern stands for exactly one character, so this counts the uids that are
    // 32 characters long.
    EXPECT_EQ(
        conn_of(d()).scalar("SELECT COUNT(*) FROM records WHERE uid GLOB '" + std::string(32, '?') + "'").integer(), 4);
    // The restore's bookkeeping leaves the change tracking on: a later edit is tracked.
    EXPECT_EQ(conn_of(d()).scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'").integer(), 6);
    // The restore left the four records dirty. Without clearing the flag first, the edit below
    // would prove nothing.
    conn_of(d()).execute("UPDATE records SET dirty = 0");
    // Id 5 is the first restored record: the four old ones had ids 1 to 4, and the numbers are not
    // used again.
    conn_of(d()).execute("UPDATE records SET note = 'x' WHERE id = 5");
    d().commit();
    EXPECT_EQ(conn_of(d()).scalar("SELECT dirty FROM records WHERE id = 5").integer(), 1);
    // Stored in date order under the new ids.
    EXPECT_EQ(conn_of(d()).scalar("SELECT group_concat(date, ' ') FROM (SELECT date FROM records ORDER BY id)").text(),
              "2026-11-30 2026-12-07 2026-12-07 2026-12-08");
}

TEST_F(WebioTest, Utf8BackupRoundTripsToo) {
    // ¥ and the emoji force UTF-8, so the quoting of commas, quotation marks and line breaks is
    // tried on that path too.
    insert_records(d(), {row("2026-12-07", "09:00", "10:00", "¥と😀, \"引用\"\n改行")});
    const auto before = stored();
    const fs::path p = dir / "out.csv";
    export_backup_csv(d(), p);
    replace_all_records(d(), read_backup_csv(p));
    EXPECT_EQ(stored(), before);
}

TEST_F(WebioTest, ShiftJisThatWouldReadAsUtf8IsWrittenAsUtf8) {
    // In an office whose other texts are ASCII, the code page 932 bytes of ﾃｽﾄｳ are valid UTF-8
    // (they would come back as ýĳ); those of ｱｲ are not, and plain ASCII is the same either way.
    const struct {
        // The case rests on the bytes. ﾃｽﾄｳ is C3 BD C4 B3 in code page 932, which is also two
        // well-formed UTF-8 characters; ｱｲ is B1 B2, two continuation bytes without a lead byte,
        // which UTF-8 does not allow.
        const char* note;
        bool utf8;
    } cases[] = {{"ﾃｽﾄｳ", true}, {"ｱｲ", false}, {"memo", false}};
    for (const auto& c : cases) {
        conn_of(d()).execute("DELETE FROM records");
        // Names and type are ASCII here in place of row()'s Japanese defaults, whose bytes would
        // settle the question whatever the note holds.
        insert_records(d(), {row("2026-12-07", "09:00", "10:00", c.note, "Yamada", "Sato", "A")});
        const auto before = stored();
        EXPECT_EQ(exported().starts_with(codec::UTF8_BOM), c.utf8) << c.note;
        replace_all_records(d(), read_backup_csv(dir / "out.csv"));
        EXPECT_EQ(stored(), before) << c.note;
    }
}

// ---- Reading ----------------------------------------------------------------------------

std::string line16(const std::string& col2, const std::string& col11, const std::string& key = "K") {
    // Sixteen columns, without the note and without a line end. A caller adds "," and a text to
    // get the seventeenth column. The date stands in column 2 as eight digits and in column 11
    // with separators.
    return key + "," + col2 + ",0001,10,09:00,10:00,0001,身1,山田,佐藤," + col11 + ",1,1,1,,1";
}

TEST_F(WebioTest, DateFromColumnElevenOrColumnTwo) {
    // A readable column 11 wins: 19990101 beside 2026/1/2 gives 2026-01-02. If it cannot be read,
    // as with 12/07/2026 or the mixed separators of 2026/12-07, column 2 is used. That one needs
    // eight digits, so 2026127 is dropped. Both must name a real day: 20240229 is kept, 20230229
    // and 2026/02/30 are not.
    const struct {
        const char* col2;
        const char* col11;
        const char* date;  // empty: the line is dropped
    } cases[] = {
        {"", "2026/12/7", "2026-12-07"},
        {"", "2026/12/07", "2026-12-07"},
        {"", "2026-12-07", "2026-12-07"},
        {"", " 2026/12/07 0:00:00 ", "2026-12-07"},
        {"20261207", "", "2026-12-07"},
        {"20261207", "12/07/2026", "2026-12-07"},
        {"19990101", "2026/1/2", "2026-01-02"},
        {" 20240229 ", "", "2024-02-29"},
        {"20261207", "2026/12-07", "2026-12-07"},
        {"", "2026/02/30", ""},
        {"20230229", "", ""},
        {"2026127", "", ""},
        {"", "26/12/07", ""},
        {"", "", ""},
        {"abcdefgh", "x", ""},
        {"", "2026/123/1", ""},
    };
    std::string text;
    std::vector<std::string> want;
    for (const auto& c : cases) {
        text += line16(c.col2, c.col11) + "\r\n";
        // Dropped lines add nothing here, so a line wrongly kept or lost makes the two lists
        // differ.
        if (*c.date) want.push_back(c.date);
    }
    std::vector<std::string> got;
    for (const RecordRow& r : read_backup_csv(file(text))) got.push_back(r.date);
    EXPECT_EQ(got, want);
}

TEST_F(WebioTest, ReadsSixteenColumnFilesAndSkipsIrregularLines) {
    // The heading line has a key and enough fields but no date that can be read. Of the others, K1
    // to K4 remain. Their lines end in CRLF, LF, a lone CR and CRLF, so each kind of line end has
    // to separate records within one file.
    const std::string text =
        "キー,日付,利用者コード,種別番号,開始,終了,ヘルパーコード,種別,利用者名,ヘルパー名,日付2\r\n"  // header
        "a,b,c\r\n"                                                                                    // too short
        "\r\n"
        "  ,20261207,0001,10,09:00,10:00,0001,身1,山田,佐藤\r\n"     // no key
        " K1 ,20261207,0001,10,9：30,10：30,0001,身1,山田,佐藤\r\n"  // ten fields are enough
        + line16("20261208", "", "K2") + "\n" + line16("20261209", "", "K3") + ",メモ,extra\r" +
        "K4,20261210, 0002 ,,9時,x,,,,,,\r\n";
    const auto read = read_backup_csv(file(text));
    ASSERT_EQ(read.size(), 4u);
    // The key and the other fields stay as written; only full-width colons in the times change.
    EXPECT_EQ(fields(read[0]), (std::vector<std::string>{" K1 ", "2026-12-07", "0001", "10", "9:30", "10:30", "0001",
                                                         "身1", "山田", "佐藤", ""}));
    // Compared as an optional: the missing seventeenth column must give a note that is set and
    // empty, not an absent one, which fields() would hide.
    EXPECT_EQ(read[1].note, "");
    // The eighteenth field, "extra", is ignored rather than making the line irregular.
    EXPECT_EQ(read[2].note, "メモ");
    // Times are not checked on reading: "9時" and "x" come through as they are, and the user code
    // keeps its spaces.
    EXPECT_EQ(fields(read[3]),
              (std::vector<std::string>{"K4", "2026-12-10", " 0002 ", "", "9時", "x", "", "", "", "", ""}));
}

struct BadBackup {
    const char* name;
    std::string bytes;
    // The keys that must still be delivered, in file order; what the damage took with it is not
    // listed.
    std::vector<std::string> keys;
    // GoogleTest finds this through the argument's type and prints the case's name in messages
    // instead of the raw bytes.
    friend void PrintTo(const BadBackup& c, std::ostream* os) { *os << c.name; }
};

class BadBackups : public WebioTest, public ::testing::WithParamInterface<BadBackup> {};

TEST_P(BadBackups, AreReadAsFarAsTheyGo) {
    std::vector<std::string> keys;
    for (const RecordRow& r : read_backup_csv(file(GetParam().bytes))) keys.push_back(r.key);
    EXPECT_EQ(keys, GetParam().keys);
}

// The open quotation mark in B's note runs to the end of the file, so the line of C becomes part
// of that note and the keys are A and B. The NUL key is built with its length, since a plain
// literal would end at the NUL. The twenty NULs after it form a line without commas, too short for
// a record. The case names become test names, so they must stay unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadBackups,
    ::testing::Values(BadBackup{"empty", "", {}},
                      BadBackup{"mixed_line_ends",
                                line16("20261207", "", "A") + "\r" + line16("20261207", "", "B") + "\n" +
                                    line16("20261207", "", "C") + "\r\n" + line16("20261207", "", "D"),
                                {"A", "B", "C", "D"}},
                      BadBackup{"unterminated_quote_swallows_the_rest",
                                line16("20261207", "", "A") + "\r\n" + line16("20261207", "", "B") + ",\"note\r\n" +
                                    line16("20261207", "", "C") + "\r\n",
                                {"A", "B"}},
                      BadBackup{"nul_bytes",
                                line16("20261207", "", std::string("A\0B", 3)) + "\r\n" + std::string(20, '\0'),
                                {std::string("A\0B", 3)}},
                      BadBackup{"ten_thousand_fields", line16("20261207", "", "A") + std::string(10000, ','), {"A"}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(WebioTest, AnUndecodableFileIsRefused) {
    insert_records(d(), {row("2026-12-07", "09:00", "10:00")});
    try {
        // 0x81 opens a two-byte character in code page 932 and nothing follows it. It cannot start
        // a character in UTF-8 either, so neither encoding fits.
        read_backup_csv(file("K,\x81"));
        FAIL() << "not refused";
    } catch (const InvalidValueError& e) {
        EXPECT_STREQ(e.what(), "CSVファイルの文字コードを読み取れませんでした。");
    }
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(WebioTest, ReadsShiftJisWithWindowsOnlyBytes) {
    // 0x80 in a note: Excel writes it, glibc alone would refuse the file.
    const auto bytes = codec::encode_cp932(line16("20261207", "", "K") + ",メモ\r\n");
    ASSERT_TRUE(bytes);
    // The byte is added after the encoding step, so the file holds 0x80 whatever encode_cp932
    // would make of U+0080. The commas before it place it in column 17, the note.
    const auto read = read_backup_csv(file(*bytes + "K2,20261207,,,,,,,,,,,,,,,\x80\r\n"));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].note, "メモ");
    EXPECT_EQ(read[1].note, "\u0080");
}

TEST_F(WebioTest, EitherEncodingReadsAlikeWhereverAPieceEnds) {
    // The file is read a megabyte at a time, each piece ending after a CR or LF byte. The first
    // piece is made to end after each line end byte of the probe in turn (inside the quoted
    // note, between CR and LF), and once to hold no line end at all.
    constexpr std::size_t piece = std::size_t{1} << 20;
    // The note as it must come back: each kind of line break unchanged and the doubled quotation
    // marks of the file made single.
    const std::string note = "山田\r\n様\n宅\r\"鍵\"";
    const struct {
        const char* name;
        std::string (*encode)(const std::string&);
        std::string_view start;
    } encodings[] = {
        {"cp932", [](const std::string& s) { return codec::encode_cp932(s).value(); }, ""},
        {"utf8 with BOM", [](const std::string& s) { return s; }, codec::UTF8_BOM},
    };
    for (const auto& e : encodings) {
        // The record that the end of the piece is moved through. Its quoted note and its line end
        // hold the CR and LF bytes that are tried in turn.
        const std::string probe = e.encode(line16("20261207", "", "K2") + ",\"山田\r\n様\n宅\r\"\"鍵\"\"\"\r\n");
        const std::string tail = e.encode(line16("20261208", "", "K3") + ",メモ\r\n");
        const std::string head = std::string(e.start) + e.encode(line16("20261206", "", "K1") + ",");
        // This first filler is longer than a piece, so the first piece contains no line end and
        // the reader has to go on to find one.
        std::vector<std::size_t> filler_notes{piece + 10};
        // The file is head, filler, CR LF, probe, so probe[at] lies at head.size() + n + 2 + at.
        // Solved for n, that puts the byte at piece - 1, the last place in the first piece.
        // Looking at single bytes is sound: neither encoding uses the values of CR and LF inside a
        // longer character.
        for (std::size_t at = 0; at < probe.size(); ++at)
            if (probe[at] == '\r' || probe[at] == '\n') filler_notes.push_back(piece - 1 - at - head.size() - 2);
        for (const std::size_t n : filler_notes) {
            const auto read = read_backup_csv(file(head + std::string(n, 'x') + "\r\n" + probe + tail));
            ASSERT_EQ(read.size(), 3u) << e.name << " " << n;
            // The filler may cross the end of the piece and must still arrive whole, with no byte
            // lost or doubled at the joint.
            EXPECT_EQ(read[0].note, std::string(n, 'x')) << e.name;
            EXPECT_EQ(read[0].key, "K1") << e.name;
            EXPECT_EQ(read[0].user_name, "山田") << e.name;
            EXPECT_EQ(read[1].key, "K2") << e.name;
            EXPECT_EQ(read[1].note, note) << e.name << " " << n;
            EXPECT_EQ(fields(read[2]), (std::vector<std::string>{"K3", "2026-12-08", "0001", "10", "09:00", "10:00",
                                                                 "0001", "身1", "山田", "佐藤", "メモ"}))
                << e.name;
        }
    }
}

// ---- Replacing ---------------------------------------------------------------------------

TEST_F(WebioTest, ReplacingWithNothingEmptiesTheSchedule) {
    insert_records(d(), {row("2026-12-07", "09:00", "10:00"), row("2026-12-08", "09:00", "10:00")});
    replace_all_records(d(), {});
    EXPECT_TRUE(stored().empty());
    // Removed records leave their tombstones even when nothing takes their place.
    EXPECT_EQ(conn_of(d()).scalar("SELECT COUNT(*) FROM sync_tombstones").integer(), 2);
}

TEST_F(WebioTest, ASecondConnectionWritingDuringTheRestoreWaitsAndKeepsItsRecord) {
    insert_records(d(), {row("2026-12-07", "09:00", "10:00", "消える")});
    // 28 days with two starts each, 56 records. Restoring them gives the second connection
    // something to run into.
    std::vector<RecordRow> year;
    for (int day = 1; day <= 28; ++day)
        for (const char* start : {"09:00", "13:00"})
            year.push_back(row("2026-11-" + std::string(day < 10 ? "0" : "") + std::to_string(day), start, "18:00"));
    // The restore runs on this connection while the second function writes through another one.
    testing::write_alongside(
        d(), [&] { replace_all_records(d(), year); },
        [](DB& other) { insert_records(other, {row("2027-01-05", "09:00", "10:00", "同期から")}); });
    const auto now = stored();
    // The 56 restored records and the one written alongside make 57. The old record is gone, but
    // the other connection's record must be neither lost nor cleared away by the restore.
    ASSERT_EQ(now.size(), year.size() + 1);
    // January 2027 is the latest date, so that record sorts last. Index 10 is the note, the last
    // of the eleven fields.
    EXPECT_EQ(now.back()[10], "同期から");
    EXPECT_EQ(conn_of(d()).scalar("SELECT COUNT(*) FROM records WHERE note = '消える'").integer(), 0);
}

TEST_F(WebioTest, AFailedReplaceLeavesEveryRecord) {
    insert_records(d(), {row("2026-12-07", "09:00", "10:00", "残る")});
    const auto before = stored();
    const auto indexes = record_indexes();
    // A temporary trigger belongs to this connection and is not listed in sqlite_master, so it
    // does not disturb the count of triggers below. RAISE(ABORT) undoes just the failing statement
    // and leaves the transaction open, so the rollback has to come from replace_all_records.
    conn_of(d()).execute_script(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON records WHEN NEW.\"key\" = 'boom'"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    RecordRow bad = row("2026-12-09", "09:00", "10:00");
    bad.key = "boom";
    // The good row stands before the refused one, so there is work to undo when the failure comes.
    EXPECT_ANY_THROW(replace_all_records(d(), {row("2026-12-08", "09:00", "10:00"), bad}));
    EXPECT_FALSE(conn_of(d()).in_transaction());
    // Were any part of the failed replace still pending, this commit would make it permanent and
    // the comparison below would show it.
    d().commit();
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(conn_of(d()).scalar("SELECT COUNT(*) FROM sync_tombstones").integer(), 0);
    // The three triggers that track changes to records must be in place after a failure too, or
    // later edits would go unnoticed.
    EXPECT_EQ(conn_of(d()).scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'trg_records_sync_%'").integer(),
              3);
    EXPECT_EQ(record_indexes(), indexes);
}

}  // namespace
}  // namespace talvo
