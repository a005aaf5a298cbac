// The CSV import window driven as the office registers its people and plans in bulk.
#include <sys/stat.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <QGroupBox>
#include <QLabel>
#include <filesystem>
#include <fstream>
#include <functional>

#include "talvo/exchange/csv_import.h"
#include "talvo/platform/platform.h"
#include "talvo/store/connection.h"
#include "talvo/support/codec.h"
#include "talvo/ui/csv_import_win.h"
#include "test_ui_support.h"

namespace talvo::testing {
namespace {

namespace fs = std::filesystem;
using ui::CsvImportWin;

// Drives the bulk registration window through its three frames, one each for service users,
// helpers and plans. Every frame can save a template and import a file; a test queues a path,
// presses a button found by frame title and text, and reads the message and the table counts.
// Plans refer to users and helpers, so those have to be stored before a plan file is accepted. A
// file with faults is refused as a whole and its faults are listed by line number. Files that the
// system refuses are simulated by a lock on Windows and by a child process without permission
// elsewhere.
const QString USERS = QStringLiteral("① 利用者マスタ");
const QString HELPERS = QStringLiteral("② ヘルパーマスタ");
const QString PLANS = QStringLiteral("③ 利用者計画");

void write_bytes(const fs::path& file, const std::string& bytes) {
    // Binary mode, so line ends and encoded bytes reach the disk unchanged. The stream closes on
    // return, and the file is complete when the import reads it.
    std::ofstream out(file, std::ios::binary);
    out << bytes;
}

#ifdef _WIN32
// Runs `fn` while another handle holds `file` open and shares it with nobody, as a program
// that keeps it locked does. 0 when `fn` held.
int run_refused(const fs::path& file, const std::function<bool()>& fn) {
    int fd = -1;
    // -1 means that the lock could not be taken, which stays apart from 1, where the check itself
    // did not hold.
    if (_wsopen_s(&fd, file.c_str(), _O_RDWR | _O_BINARY, _SH_DENYRW, _S_IREAD | _S_IWRITE) != 0) return -1;
    const bool held = fn();
    // Released before returning, so the file can be used again by the next call.
    _close(fd);
    return held ? 0 : 1;
}
#else
// Runs `fn` in a child process to which the system refuses `file`: the file loses its
// permissions and a root child drops to an unprivileged user (root ignores permissions).
// Returns the child's exit code: 0 when `fn` held, 77 when the child could not drop.
int run_refused(const fs::path& file, const std::function<bool()>& fn) {
    ::chmod(file.c_str(), 0);
    // The child works on its own copy of the window and the prompter. What it does to them is not
    // seen by the parent, so the exit code is the only result that comes back.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group is dropped before the user, because a process that has given up root may no
        // longer change its group.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
        ::_exit(fn() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::chmod(file.c_str(), 0644);
    // A child ended by a signal has no exit code, and -1 keeps a crash from passing as success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

// Opens the window for each test and records the files it asks the system to open.
class GuiCsvImport : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        make_menu();
        // The function keeps a pointer to this fixture, so TearDown() has to take it away before
        // the fixture is gone. Returning true reports the file as opened.
        platform::set_opener_for_tests([this](const fs::path& p) {
            opened.push_back(p);
            return true;
        });
        win = static_cast<CsvImportWin*>(menu->openers.at("csv_import")());
    }
    void TearDown() override {
        platform::set_opener_for_tests({});
        UiTest::TearDown();
    }

    QGroupBox* frame(const QString& title) {
        // Frames are told apart by title, because the buttons inside them have the same texts.
        for (auto* g : win->findChildren<QGroupBox*>())
            if (g->title() == title) return g;
        ADD_FAILURE() << "no frame " << title.toStdString();
        return nullptr;
    }
    // Picks `file` in the next file dialog and presses the button of the frame.
    void press(const QString& frame_title, const QString& button_text, const fs::path& file) {
        // Queued before the click, since the dialog asks for its file while the click is being
        // handled. A press that opens no dialog would leave the path for the next one.
        prompter->files.push_back(QString::fromStdString(file.string()));
        click(frame(frame_title), button_text);
    }
    void import(const QString& frame_title, const fs::path& file) { press(frame_title, "CSVを取り込む", file); }
    long long count(const char* table) {
        // The table name is pasted into the statement, as a name cannot be bound; callers pass
        // fixed names.
        return conn_of(*db).scalar(std::string("SELECT COUNT(*) FROM ") + table).integer();
    }

    CsvImportWin* win = nullptr;
    std::vector<fs::path> opened;
};

TEST_F(GuiCsvImport, ThreeFramesInImportOrderWithTheirHelp) {
    EXPECT_EQ(win->windowTitle(), QStringLiteral("CSVで一括登録"));
    const std::vector<std::pair<QString, QString>> frames = {
        {USERS,
         "列：利用者コード, 利用者名, カナ\n同じコードがあれば名前・カナを上書きします。"
         "コードは空でもかまいません（自動で番号を振ります）。"},
        {HELPERS,
         "列：ヘルパーコード, ヘルパー名, カナ\n同じコードがあれば名前・カナを上書きします。"
         "コードは空でもかまいません（自動で番号を振ります）。"},
        {PLANS,
         "列：利用者コード, 週目, 曜日, 種別, 開始, 終了, ヘルパー\n週目は「1」「1,3」「1-5」「毎週」、"
         "曜日は「月」「月水金」「平日」「毎日」のように1行でまとめて書けます。\n"
         "ヘルパーは名前かヘルパーコード。先に利用者・ヘルパーのマスタを取り込んでください。"},
    };
    // Comes in the order of creation, so comparing by index checks the import order too: the
    // masters first, then the plans that refer to them.
    const auto groups = win->findChildren<QGroupBox*>();
    ASSERT_EQ(groups.size(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(frames[i].first.toStdString());
        EXPECT_EQ(groups[i]->title(), frames[i].first);
        const auto labels = groups[i]->findChildren<QLabel*>();
        // One label per frame, so the help text cannot be mixed up with another.
        ASSERT_EQ(labels.size(), 1);
        EXPECT_EQ(labels[0]->text(), frames[i].second);
        EXPECT_TRUE(button(groups[i], "ひな形を保存"));
        EXPECT_TRUE(button(groups[i], "CSVを取り込む"));
    }
    click(win, "閉じる");
    EXPECT_FALSE(win->isVisible());
}

TEST_F(GuiCsvImport, TemplateIsSavedReportedAndOpened) {
    const fs::path file = dir / "計画.csv";
    press(PLANS, "ひな形を保存", file);
    ASSERT_EQ(prompter->file_requests.size(), 1u);
    const auto& req = prompter->file_requests[0];
    EXPECT_EQ(prompter->shown[0].kind, "save");
    EXPECT_EQ(req.suggested_name, QStringLiteral("利用者計画_ひな形.csv"));
    EXPECT_EQ(req.default_suffix, QStringLiteral("csv"));
    EXPECT_EQ(req.filters, (std::vector<std::pair<QString, QString>>{{"CSV", "*.csv"}}));
    // The header of the template, read back as the import reads it.
    const auto rows = read_rows(file);
    // A template is the heading line alone, without sample rows that might be imported by mistake.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].cells, TEMPLATES.at("plans"));
    EXPECT_EQ(prompter->texts("info"), std::vector<std::string>{"ひな形を保存しました。\n" + file.string()});
    EXPECT_EQ(opened, std::vector<fs::path>{file});

    // Cancelling the dialog does nothing more.
    prompter->shown.clear();
    // No file is queued, so the dialog comes back cancelled: there is no message, and the list of
    // opened files stays at one.
    click(frame(USERS), "ひな形を保存");
    ASSERT_EQ(prompter->shown.size(), 1u);
    EXPECT_EQ(prompter->file_requests.back().suggested_name, QStringLiteral("利用者マスタ_ひな形.csv"));
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(GuiCsvImport, RefusedFilesAskToCloseThemInTheSpreadsheet) {
    const fs::path held = dir / "held.csv";
    // The file has to exist beforehand, since a refusal is arranged on a file that is already
    // there.
    write_bytes(held, "利用者コード,利用者名,カナ\n0001,山田 花子,ヤマダ ハナコ\n");
    // Answers with a bool instead of using EXPECT, because a failure recorded inside a forked
    // child would not reach the test's own result.
    const auto last_warning_is = [this](const char* text) {
        return !prompter->shown.empty() && prompter->shown.back().kind == "warn" &&
               prompter->shown.back().text == QString::fromUtf8(text) && prompter->texts("info").empty();
    };
    // The template is saved over the refused file, and nothing may be opened afterwards.
    const int save = run_refused(held, [&] {
        press(HELPERS, "ひな形を保存", held);
        return last_warning_is("保存できませんでした。同じ名前のファイルをExcelで開いていたら閉じてください。") &&
               opened.empty();
    });
    // Skipped when the child could not give up root, because permissions would not stop it and the
    // refusal would not happen.
    if (save == 77) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(save, 0) << "template save refused";
    const int read = run_refused(held, [&] {
        import(USERS, held);
        return last_warning_is("CSVを開けませんでした。Excelで開いていたら閉じてください。");
    });
    EXPECT_EQ(read, 0) << "import refused";
    EXPECT_EQ(count("users"), 0);
}

TEST_F(GuiCsvImport, SameMasterFileTwiceAddsThenUpdatesEveryone) {
    const fs::path file = dir / "ヘルパー.csv";
    // Code page 932, as a spreadsheet program saves it.
    write_bytes(file, *codec::encode_cp932("ヘルパーコード,ヘルパー名,カナ\r\n0001,鈴木 一,スズキ ハジメ\r\n"
                                           "0002,田中　二郎,タナカ ジロウ\r\n,高橋 三郎,\r\n"));
    import(HELPERS, file);
    ASSERT_EQ(prompter->file_requests.size(), 1u);
    EXPECT_EQ(prompter->file_requests[0].title, QStringLiteral("ヘルパーマスタのCSVを選択してください"));
    EXPECT_EQ(prompter->file_requests[0].filters, (std::vector<std::pair<QString, QString>>{{"CSVファイル", "*.csv"}}));
    import(HELPERS, file);
    ASSERT_EQ(prompter->texts("info").size(), 2u);
    // Entry 0 is the file dialog of the first import and entry 1 its result.
    EXPECT_EQ(prompter->shown[1].title, QStringLiteral("ヘルパーマスタの取り込み"));
    EXPECT_EQ(prompter->texts("info")[0], "ヘルパーマスタを取り込みました。\n新規 3人／上書き 0人");
    // The line without code got 0003 the first time; the second time it is new again.
    EXPECT_EQ(prompter->texts("info")[1], "ヘルパーマスタを取り込みました。\n新規 1人／上書き 2人");
    // Three people from the first import plus the line without a code, added again by the second:
    // 3 + 1 = 4.
    EXPECT_EQ(count("helpers"), 4);

    // Written as UTF-8, unlike the helper file above, so both encodings go through the import
    // here. Each line has a code, so the second import finds both people and adds nobody.
    const fs::path with_codes = dir / "利用者.csv";
    write_bytes(with_codes, "利用者コード,利用者名,カナ\n0001,山田 花子,\n0002,佐藤 一郎,\n");
    import(USERS, with_codes);
    import(USERS, with_codes);
    EXPECT_EQ(prompter->texts("info").back(), "利用者マスタを取り込みました。\n新規 0人／上書き 2人");
    // The file separates the names with a half-width space; the stored name has a full-width one.
    EXPECT_EQ(db->people(PersonKind::User)[0].name, "山田　花子");
}

TEST_F(GuiCsvImport, PlansBeforeMastersListBothFaultsPerLineAndStoreNothing) {
    const fs::path plans = dir / "計画.csv";
    write_bytes(plans,
                "利用者コード,週目,曜日,種別,開始,終了,ヘルパー\n"
                "0001,毎週,月水金,身1,9:00,10:00,鈴木 一\n"
                "\n"
                "0002,1-2,火,身1,13:00,14:00,0001\n");
    import(PLANS, plans);
    ASSERT_EQ(prompter->shown.back().kind, "warn");
    EXPECT_EQ(prompter->shown.back().title, QStringLiteral("利用者計画の取り込み"));
    EXPECT_EQ(prompter->shown.back().text.toStdString(),
              "取り込みませんでした（1件も登録していません）。次の点を直してから、もう一度取り込んでください。\n\n"
              "2行目：利用者コード「0001」が利用者マスタにありません／ヘルパー「鈴木 一」がヘルパーマスタにありません"
              "（名前かヘルパーコードで書いてください）\n"
              "4行目：利用者コード「0002」が利用者マスタにありません／ヘルパー「0001」がヘルパーマスタにありません"
              "（名前かヘルパーコードで書いてください）");
    // No plan is stored from a file that has faults.
    EXPECT_EQ(count("plans"), 0);

    // With the masters in, the same file registers: 5 weeks × 3 days and 2 weeks × 1 day.
    db->save_person(PersonKind::User, 1, "0001", "山田　花子", "");
    db->save_person(PersonKind::User, 2, "0002", "佐藤　一郎", "");
    // One helper answers both lines: the first names 鈴木 一 with a half-width space, the other gives
    // the code 0001.
    db->save_person(PersonKind::Helper, 1, "0001", "鈴木　一", "");
    import(PLANS, plans);
    EXPECT_EQ(prompter->shown.back().kind, "info");
    EXPECT_EQ(prompter->shown.back().text,
              QStringLiteral("利用者計画を取り込みました。\n新規 17件の計画／上書き 0件の計画"));
    // 5 × 3 = 15 plans from the first line and 2 × 1 = 2 from the other, so one line of the file
    // can become many rows.
    EXPECT_EQ(count("plans"), 17);
}

TEST_F(GuiCsvImport, TwentyFaultyLinesShowFifteenAndCountTheRest) {
    std::string csv = "利用者コード,利用者名,カナ\n";
    for (int i = 1; i <= 20; ++i) csv += std::to_string(i) + ",,カナ\n";
    const fs::path file = dir / "users.csv";
    write_bytes(file, csv);
    import(USERS, file);
    const std::string text = prompter->shown.back().text.toStdString();
    std::vector<std::string> lines;
    // Splits the message at line breaks and keeps empty lines, because the blank line under the
    // heading is checked too. Without a further break, nl becomes the text's size, and the next
    // start lies past the end and stops the loop.
    for (std::size_t at = 0, nl; at <= text.size(); at = nl + 1) {
        nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(at, nl - at));
    }
    // An opening line and a blank one, then 15 faults, then the line that counts the rest.
    ASSERT_EQ(lines.size(), 2u + 15u + 1u);
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "2行目：名前が空です（コードだけでなく名前も書いてください）");
    EXPECT_EQ(lines[16], "16行目：名前が空です（コードだけでなく名前も書いてください）");
    EXPECT_EQ(lines[17], "…ほか5件");
    EXPECT_EQ(count("users"), 0);
}

TEST_F(GuiCsvImport, OtherFailuresBecomeAWarningInsteadOfEndingTheProgram) {
    import(USERS, dir / "missing.csv");
    // A file that does not exist is reported by one warning, and the window stays open for another
    // try.
    ASSERT_EQ(prompter->texts("warn").size(), 1u);
    EXPECT_TRUE(prompter->texts("info").empty());
    EXPECT_TRUE(win->isVisible());
}

}  // namespace
}  // namespace talvo::testing
