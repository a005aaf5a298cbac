// The main window's backup write and restore, through its dialogs.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "talvo/rules/records.h"
#include "talvo/store/connection.h"
#include "test_ui_support.h"

namespace talvo::testing {
namespace {

// Runs the main window's two backup buttons against a database that starts with two records, one
// from October and one from December 2026. Each test queues the paths its file dialogs will return
// and the answers to its questions, clicks a button, and then compares the messages shown with the
// records left in the database. An empty file queue stands for a cancelled dialog. Restoring is
// checked as all or nothing: either the file's contents replace every record, or the records stay
// as they were.
const QString RESTORE = QStringLiteral("バックアップから戻す（CSV取込）");
const QString WRITE = QStringLiteral("バックアップ（CSV書き出し）");

class GuiBackup : public UiTest {
protected:
    // The records go in before the menu is made, so the menu starts with them in the database.
    // They lie on either side of the current month's beginning, which makes it visible whether a
    // count covers everything or just this month onwards.
    void SetUp() override {
        UiTest::SetUp();
        add_record("2026-10-05", "古い予定");
        add_record("2026-12-20", "");
        make_menu();
    }
    void add_record(const std::string& date, const std::string& note) {
        // "key" and "end" are quoted because both are SQL keywords. Date and note are bound, so
        // they may contain quotes.
        conn_of(*db).execute(
            "INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
            " user_name, helper_name, note) VALUES ('k', ?, 'U1', '10', '09:00', '10:00', 'H1', '身1', '利用者',"
            " 'ヘルパー', ?)",
            {date, note});
        // Ends the transaction, so the window under test does not start inside one left open here.
        db->commit();
    }
    std::vector<std::string> stored() {
        std::vector<std::string> out;
        // Sorted by date, so expected lists need not follow the order of the file. An empty note
        // leaves a bare slash at the end, as in "2026-12-20/".
        for (const auto& r : conn_of(*db).query("SELECT date, note FROM records ORDER BY date"))
            out.push_back(r.text("date") + "/" + r.text("note"));
        return out;
    }
    QString write_file(const std::string& name, const std::string& bytes) {
        const auto path = dir / name;
        // Binary mode keeps CRLF and bytes that are not text unchanged on every platform. The
        // temporary stream closes at the end of the statement, so the file is complete before its
        // path is handed out.
        std::ofstream(path, std::ios::binary) << bytes;
        return QString::fromStdString(path.string());
    }
    // Builds one backup line of 17 columns with the date in two of them, the second and the
    // eleventh. The note is inserted as it is, so a caller must quote one that contains a comma.
    static std::string line(const char* yyyymmdd, const char* slash_date, const char* note) {
        return std::string("key,") + yyyymmdd + ",0001,10,09:00,10:00,0002,身1,山田　花子,田中　一," + slash_date +
               ",1,1,1,,1," + note + "\r\n";
    }
};

TEST_F(GuiBackup, RestoreReplacesAllRecordsAndNamesTheMonths) {
    // The lines are out of date order and write the later date column in three ways: without
    // padding, with hyphens, and with a time behind it. All three must end up stored as
    // YYYY-MM-DD.
    prompter->files = {write_file("b.csv", line("20261201", "2026/12/1", "鍵は玄関横") +
                                               line("20261130", "2026-11-30", "\"a,b\"") +
                                               line("20261202", "2026/12/02 0:00:00", ""))};
    prompter->answers = {true};
    click(menu.get(), RESTORE);
    // Three entries: the file dialog, the question and the closing message. It is an ASSERT
    // because entries are indexed below.
    ASSERT_EQ(prompter->shown.size(), 3u);
    EXPECT_EQ(prompter->shown[0].kind, "open");
    EXPECT_EQ(prompter->shown[0].title, QStringLiteral("CSVファイルの選択"));
    ASSERT_EQ(prompter->file_requests[0].filters.size(), 1u);
    EXPECT_EQ(prompter->file_requests[0].filters[0].first, QStringLiteral("CSVファイル"));
    EXPECT_EQ(prompter->file_requests[0].filters[0].second, QStringLiteral("*.csv"));
    EXPECT_EQ(prompter->shown[1].title, QStringLiteral("Talvo"));
    EXPECT_EQ(prompter->texts("ask"),
              std::vector<std::string>{"今の予定をすべて消して、CSVの内容（3件）に入れ替えます。\n続行しますか？"});
    EXPECT_TRUE(prompter->every_question_destructive());
    EXPECT_EQ(prompter->texts("info"), std::vector<std::string>{"2026-11, 2026-12 の予定を取り込みました（3件）"});
    // Both records from SetUp are gone, and the quoted note has lost its quotes but kept its
    // comma.
    EXPECT_EQ(stored(), (std::vector<std::string>{"2026-11-30/a,b", "2026-12-01/鍵は玄関横", "2026-12-02/"}));
    // Three records came in but two are counted: the one of 2026-11-30 lies before the current
    // month, while December 1 and 2 count although today is the 15th.
    EXPECT_EQ(menu->guide_rows[3].note->text(), QStringLiteral("2件（今月以降）")) << "the guide follows the restore";
}

// An empty file counts as a valid backup of no records, so it still asks first and then clears the
// table. With no month to name, the message has a hyphen in that place.
TEST_F(GuiBackup, EmptyFileAnnouncesNothingAndEmptiesTheSchedule) {
    prompter->files = {write_file("empty.csv", "")};
    prompter->answers = {true};
    click(menu.get(), RESTORE);
    EXPECT_EQ(prompter->texts("ask"),
              std::vector<std::string>{"今の予定をすべて消して、CSVの内容（0件）に入れ替えます。\n続行しますか？"});
    EXPECT_EQ(prompter->texts("info"), std::vector<std::string>{"- の予定を取り込みました（0件）"});
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(menu->guide_rows[3].note->text(), QString());
}

TEST_F(GuiBackup, AnsweringNoOrCancellingKeepsEverything) {
    const auto before = stored();
    // One file for two clicks: the first gets as far as the question, the second finds the queue
    // empty.
    prompter->files = {write_file("b.csv", line("20261201", "2026/12/01", ""))};
    prompter->answers = {false};
    click(menu.get(), RESTORE);
    click(menu.get(), RESTORE);  // dialog cancelled
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(prompter->texts("info").empty());
    EXPECT_EQ(prompter->shown.size(), 3u);  // open, ask, open
}

TEST_F(GuiBackup, UnreadableFileIsReportedAndChangesNothing) {
    const auto before = stored();
    // These bytes do not decode as text, so the restore has to stop before it asks anything. That
    // is why no answer is queued.
    prompter->files = {write_file("bad.csv", "\xff\xfe\x81\x20,\xfd\r\n")};
    click(menu.get(), RESTORE);
    EXPECT_EQ(prompter->texts("warn"), std::vector<std::string>{"CSVファイルの文字コードを読み取れませんでした。"});
    EXPECT_TRUE(prompter->texts("ask").empty());
    EXPECT_EQ(stored(), before);
}

// The count of 2 includes the October record: a backup covers all records, unlike the guide's
// count from this month on.
TEST_F(GuiBackup, WriteReportsTodayAndCount) {
    const auto path = dir / "out.csv";
    prompter->files = {QString::fromStdString(path.string())};
    click(menu.get(), WRITE);
    ASSERT_EQ(prompter->file_requests.size(), 1u);
    const auto& req = prompter->file_requests[0];
    EXPECT_EQ(prompter->shown[0].kind, "save");
    EXPECT_EQ(req.suggested_name, QStringLiteral("data.csv"));
    EXPECT_EQ(req.default_suffix, QStringLiteral("csv"));
    ASSERT_EQ(req.filters.size(), 1u);
    EXPECT_EQ(req.filters[0].first, QStringLiteral("CSV"));
    EXPECT_EQ(req.filters[0].second, QStringLiteral("*.csv"));
    EXPECT_EQ(prompter->texts("info"),
              std::vector<std::string>{"2026/12/15時点のバックアップファイルを作成しました（2件）"});
    EXPECT_EQ(prompter->shown.back().title, QStringLiteral("Talvo"));
    EXPECT_TRUE(std::filesystem::exists(path));

    // Cancelled: nothing more.
    click(menu.get(), WRITE);
    // Still the one message from the first write.
    EXPECT_EQ(prompter->texts("info").size(), 1u);
}

TEST_F(GuiBackup, WriteFailuresAreWarnings) {
    // Empty when the system refuses no path here, for instance to a user whom permissions do not
    // stop. The second half of the test depends on it.
    const auto refused = refused_path(dir.path(), "data.csv");
    // Another failure than a refusal (the path is a folder) shows its own message.
    prompter->files = {QString::fromStdString(dir.path().string())};
    // Queued behind the folder, so the first click meets the folder and the second the refused
    // file.
    if (!refused.empty()) prompter->files.push_back(QString::fromStdString(refused.string()));
    click(menu.get(), WRITE);
    ASSERT_EQ(prompter->texts("warn").size(), 1u);
    EXPECT_FALSE(prompter->texts("warn")[0].empty());
    // The wording may differ between systems, so just the path is looked for.
    EXPECT_NE(prompter->texts("warn")[0].find(dir.path().string()), std::string::npos) << prompter->texts("warn")[0];
    if (!refused.empty()) click(menu.get(), WRITE);
    ::chmod((dir.path() / "locked").string().c_str(), 0700);
    // Skips this late so that the folder case has been checked on every system and the permissions
    // of "locked" have been given back.
    if (refused.empty()) GTEST_SKIP() << "no path here that the system refuses";
    EXPECT_EQ(prompter->texts("warn").back(),
              "ファイルを保存できませんでした。同じ名前のファイルをExcelで開いていたら閉じてください。");
    EXPECT_TRUE(prompter->texts("info").empty());
}

}  // namespace
}  // namespace talvo::testing
